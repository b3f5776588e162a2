// Tests of the exported C functions on the fake platform. The exported layer's state is
// process-wide, so every test starts and ends with ShutdownLibrary.
#pragma once

#include "brellow.h"

#include "api/library_state.h"
#include "fake_platform.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brellow::testing {

// Mono 16-bit files whose data sizes tell them apart in a submitted buffer.
inline Bytes MonoWav(uint32_t frames) { return SimpleWav(SampleKind::Pcm16, 1, 44100, frames); }
constexpr uint32_t kFramesA = 100, kFramesB = 300;
constexpr uint32_t kBytesA = kFramesA * 2, kBytesB = kFramesB * 2;

// Log entries since `from` (see FakePlatform::Mark), optionally of one object and some ops.
inline LogFilter Since(size_t from, std::string object = {}, std::vector<std::string> ops = {}) {
    LogFilter filter;
    filter.object = std::move(object);
    filter.ops = std::move(ops);
    filter.callbacks = false;
    filter.from = from;
    return filter;
}

class ApiTest : public ::testing::Test {
protected:
    ApiTest() { brellow::api::ShutdownLibrary(false); }
    // Before the guard goes, so that its leak check sees the library's teardown done.
    ~ApiTest() override { brellow::api::ShutdownLibrary(false); }

    static int32_t Load(uint32_t slot, const TempFile& file) {
        return CreateSoundEffectInstance(slot, file.widePath().c_str());
    }
    static std::string LastError() { return BrellowLastError(); }

    // Calls of `op` on source voices since `from`.
    std::vector<FakeCall> SourceCalls(const std::string& op, size_t from) const {
        std::vector<FakeCall> out;
        for (const FakeCall& c : fake->Calls(Since(from, {}, {op})))
            if (c.object.rfind("Source#", 0) == 0) out.push_back(c);
        return out;
    }
    // AudioBytes of every buffer submitted since `from`.
    std::vector<UINT32> SubmittedBytes(size_t from) const {
        std::vector<UINT32> out;
        for (const FakeCall& c : SourceCalls("SubmitSourceBuffer", from))
            if (c.result == S_OK && c.buffer) out.push_back(c.buffer->AudioBytes);
        return out;
    }
    // The operations made on one object since `from`, in order.
    std::vector<std::string> Ops(const std::string& object, size_t from) const {
        std::vector<std::string> out;
        for (const FakeCall& c : fake->Calls(Since(from, object)))
            out.push_back(c.op);
        return out;
    }
    size_t Mark() const { return fake->Mark(); }

    // Plays slot 0's instance and checks that it sends volume 0.25, pitch +1 (ratio 2) and
    // pan -1 (the mono matrix 1 0), each once: the levels a test gave it before a reload.
    void ExpectPlaySendsQuarterOctaveLeft() {
        const size_t mark = Mark();
        SoundEffectInstancePlay(0);
        ASSERT_EQ(LastError(), "");
        const auto volumes = SourceCalls("SetVolume", mark);
        const auto ratios = SourceCalls("SetFrequencyRatio", mark);
        const auto matrices = SourceCalls("SetOutputMatrix", mark);
        ASSERT_EQ(volumes.size(), 1u);
        ASSERT_EQ(ratios.size(), 1u);
        ASSERT_EQ(matrices.size(), 1u);
        EXPECT_EQ(volumes[0].value, 0.25f);
        EXPECT_EQ(ratios[0].value, 2.0f);
        EXPECT_EQ(matrices[0].matrix, (std::vector<float>{1.0f, 0.0f}));
    }

    FakePlatformGuard fake;
    TempFile fileA{MonoWav(kFramesA)};
    TempFile fileB{MonoWav(kFramesB)};
};

// Float equality that also holds between two NaNs.
inline bool SameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace brellow::testing
