// An engine on the fake platform plus WAV files written for the test.
#pragma once

#include "engine/audio_engine.h"
#include "fake_platform.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brellow::testing {

// The acquisition calls the engine makes before a play: left out of play tables.
inline bool IsAcquisitionCall(const FakeCall& call) {
    return call.op == "GetState" || call.op == "SetSourceSampleRate" || call.op == "GetOutputMatrix";
}

class SoundFixture : public ::testing::Test {
protected:
    explicit SoundFixture(const FakeOptions& options = {}) : fake(options) {}

    // A sound of the file; the file stays until the test ends.
    std::unique_ptr<DirectX::SoundEffect> Load(const Bytes& file) {
        files.push_back(std::make_unique<TempFile>(file));
        return std::make_unique<DirectX::SoundEffect>(engine.get(), files.back()->widePath().c_str());
    }
    std::unique_ptr<DirectX::SoundEffect> LoadPcm(uint16_t channels = 1, uint32_t rate = 22050,
                                                  uint32_t frames = 100) {
        return Load(SimpleWav(SampleKind::Pcm16, channels, rate, frames));
    }

    // Platform calls on one object since `mark`, as texts.
    std::vector<std::string> CallsOn(const std::string& object, size_t mark, bool withAcquisition = false) {
        std::vector<std::string> out;
        for (const FakeCall& c : fake->Calls(LogFilter().Of(object).From(mark).HostOnly()))
            if (withAcquisition || !IsAcquisitionCall(c)) out.push_back(c.Text());
        return out;
    }

    // The last call of `op` (on any object) since `mark`.
    FakeCall Last(const std::string& op, size_t mark = 0) {
        const auto calls = fake->Calls(LogFilter().Ops({op}).From(mark));
        EXPECT_FALSE(calls.empty()) << "no " << op;
        return calls.empty() ? FakeCall{} : calls.back();
    }

    FakePlatformGuard fake;
    std::vector<std::unique_ptr<TempFile>> files;
    std::unique_ptr<DirectX::AudioEngine> engine = std::make_unique<DirectX::AudioEngine>();
};

// The data chunk of a file made by SimpleWav: what a buffer must point at.
inline Bytes SimpleWavSamples(SampleKind kind, uint16_t channels, uint32_t rate, uint32_t frames) {
    return SineSamples(kind, channels, rate, frames);
}

// A mono 16-bit file with a "smpl" loop [start, end].
inline Bytes LoopedWav(uint32_t frames, uint32_t loopStart, uint32_t loopEnd) {
    return WavBuilder()
        .Add("fmt ", FmtPcm(22050, 1, 16))
        .Add("data", SineSamples(SampleKind::Pcm16, 1, 22050, frames))
        .Add("smpl", SmplPayload({SmplLoop{0, loopStart, loopEnd}}))
        .Build();
}

// An xWMA file with a packet table of `packets` entries (none: no "dpds" chunk).
inline Bytes XwmaWav(const std::vector<uint32_t>& packets) {
    WavBuilder builder("XWMA");
    builder.Add("fmt ", FmtXwma(44100, 2)).Add("data", Bytes(4460, 0x5A));
    if (!packets.empty()) builder.Add("dpds", SeekPayload(packets));
    return builder.Build();
}

}  // namespace brellow::testing
