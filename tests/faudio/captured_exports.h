// A fixture for the exported functions on the real back end, heard through SDL's disk
// driver: every test starts and ends with no engine, and FinishLeft closes everything so
// the capture is complete.
#pragma once

#include "capture.h"

#include "api/library_state.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <vector>

namespace brellow::test {

// A mono 16-bit tone at 44.1 kHz.
inline brellow::testing::Bytes SineWav(double hz, uint32_t frames) {
    return brellow::testing::WavBuilder()
        .Add("fmt ", brellow::testing::FmtPcm(44100, 1, 16))
        .Add("data", brellow::testing::SineSamples(brellow::testing::SampleKind::Pcm16, 1, 44100,
                                                   frames, hz))
        .Build();
}

class CapturedExportsTest : public ::testing::Test {
protected:
    CapturedExportsTest() { brellow::api::ShutdownLibrary(false); }
    ~CapturedExportsTest() override { brellow::api::ShutdownLibrary(false); }

    // Everything goes, so the device closes and the capture is complete.
    std::vector<float> FinishLeft() {
        brellow::api::ShutdownLibrary(false);
        return Channel(capture_.Read(), kCaptureChannels, 0);
    }
    void WaitAudioSeconds(double seconds) {
        ASSERT_TRUE(capture_.WaitForAudio(seconds)) << "the device stopped taking output";
    }

    DiskCapture capture_;  // before the engine: SDL takes its driver then
};

}  // namespace brellow::test
