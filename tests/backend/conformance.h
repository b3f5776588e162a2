// The back end a conformance run tests, and how audio time passes on it. Each run links
// the suite (conformance_test.cpp) with one harness that defines TheBackend().
#pragma once

#include "platform/xaudio2.h"

#include <string>
#include <vector>

namespace brellow::conformance {

class Backend {
public:
    virtual ~Backend() = default;

    virtual const platform::BackendFacts& Facts() const = 0;
    // Around each test, outside every platform object the test makes.
    virtual void SetUp() {}
    virtual void TearDown() {}
    // The entry points, as the engine would find them.
    virtual HRESULT Load(platform::AudioEntryPoints& out) = 0;
    // Returns once `seconds` of audio time have passed on the open output (a capture
    // that runs faster than real time, or the wall clock); false when the output stops
    // taking audio.
    virtual bool WaitForAudio(double seconds) = 0;
    // Whether Captured() has what was played; the output is then 2 channels at 48000 Hz.
    virtual bool CanCapture() const { return false; }
    // Everything played since SetUp, once the mastering voice is gone.
    virtual std::vector<float> Captured() { return {}; }
    // A test that knowingly does what the fake records as misuse says so first.
    virtual void ExpectMisuse(const std::string& /*what*/) {}
};

Backend& TheBackend();

}  // namespace brellow::conformance
