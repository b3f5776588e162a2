// One-shots of one sound with changing pans on the real back end, each ending before the
// next so that every play after the first reuses the voice the one before panned. The
// output is captured through SDL's disk driver: every tone must be heard, panned as asked.
#include "capture.h"

#include "engine/audio_engine.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using namespace std::chrono_literals;
using brellow::testing::Bytes;
using brellow::testing::TempFile;
using brellow::testing::WavBuilder;
using DirectX::AudioEngine;
using DirectX::SoundEffect;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrames = kRate / 5;  // 0.2 s

// 440 Hz at peak 0.5 (mono), or 0.5 on the left and 0.25 on the right (stereo), so that
// a matrix that swaps or mixes the sides shows in the levels.
Bytes ToneWav(uint16_t channels) {
    const auto left = SinePcm16(440, 0.5, kRate, kFrames);
    const auto right = SinePcm16(440, 0.25, kRate, kFrames);
    Bytes data;
    auto put = [&](int16_t v) {
        data.push_back(static_cast<uint8_t>(v));
        data.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    };
    for (size_t i = 0; i < kFrames; ++i) {
        put(left[i]);
        if (channels == 2) put(right[i]);
    }
    return WavBuilder().Add("fmt ", brellow::testing::FmtPcm(kRate, channels, 16)).Add("data", data).Build();
}

struct Tone {
    float pan;
    double left, right;  // wanted amplitudes
};

struct PanSequenceCase {
    const char* name;
    uint16_t channels;
    std::vector<Tone> tones;
};

void PrintTo(const PanSequenceCase& c, std::ostream* os) { *os << c.name; }

class PanSequenceTest : public ::testing::TestWithParam<PanSequenceCase> {
protected:
    DiskCapture capture_;  // before the engine: SDL takes its driver then
};

TEST_P(PanSequenceTest, EveryToneIsHeardPannedAsAsked) {
    const PanSequenceCase& c = GetParam();
    auto engine = std::make_unique<AudioEngine>();
    ASSERT_FALSE(engine->IsSilent());
    ASSERT_EQ(engine->OutputChannelCount(), kCaptureChannels);
    TempFile file(ToneWav(c.channels));
    auto sound = std::make_unique<SoundEffect>(engine.get(), file.widePath().c_str());

    for (const Tone& tone : c.tones) {
        sound->PlayOneShot(1, 0, tone.pan);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sound->PendingOneShots() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(sound->PendingOneShots(), 0u) << "the one-shot did not end";
        ASSERT_TRUE(capture_.WaitForAudio(0.15)) << "the device stopped taking output";
    }
    EXPECT_EQ(engine->OneShotVoiceCount(), 1u) << "the voice was not reused";
    sound.reset();
    engine.reset();

    const auto out = capture_.Read();
    const auto left = Channel(out, kCaptureChannels, 0);
    const auto right = Channel(out, kCaptureChannels, 1);
    std::vector<float> either(left.size());
    for (size_t i = 0; i < left.size(); ++i) either[i] = std::max(std::fabs(left[i]), std::fabs(right[i]));
    const auto tones = Bursts(either, kCaptureRate / 20);
    ASSERT_EQ(tones.size(), c.tones.size()) << "a tone is missing or split";
    for (size_t i = 0; i < tones.size(); ++i) {
        SCOPED_TRACE("tone " + std::to_string(i) + ", pan " + std::to_string(c.tones[i].pan));
        const Span inner = Inner(tones[i]);
        EXPECT_NEAR(tones[i].size() / double(kCaptureRate), 0.2, 0.02);
        EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 440), c.tones[i].left, 0.01);
        EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, 440), c.tones[i].right, 0.01);
        if (c.tones[i].left == 0) { EXPECT_LT(Peak(left, tones[i]), 1e-4) << "left must be silent"; }
        if (c.tones[i].right == 0) { EXPECT_LT(Peak(right, tones[i]), 1e-4) << "right must be silent"; }
    }
}

// Mono: (1, 1 + pan) left of centre, (1 - pan, 1) right of it. Stereo, 0.5 and 0.25 in:
// (1 + pan/2, -pan/2; 0, 1 + pan) left of centre, (1 - pan, 0; pan/2, 1 - pan/2) right.
INSTANTIATE_TEST_SUITE_P(
    Engine, PanSequenceTest,
    ::testing::Values(
        PanSequenceCase{"MonoCentreRightCentreLeft", 1,
                        {{0, 0.5, 0.5}, {1, 0, 0.5}, {0, 0.5, 0.5}, {-1, 0.5, 0}}},
        PanSequenceCase{"MonoMixed", 1,
                        {{1, 0, 0.5}, {1, 0, 0.5}, {-1, 0.5, 0}, {0.5f, 0.25, 0.5}, {0, 0.5, 0.5},
                         {-0.5f, 0.5, 0.25}}},
        PanSequenceCase{"StereoCentreRightCentreLeft", 2,
                        {{0, 0.5, 0.25}, {1, 0, 0.375}, {0, 0.5, 0.25}, {-1, 0.375, 0}}},
        PanSequenceCase{"StereoMixed", 2,
                        {{1, 0, 0.375}, {1, 0, 0.375}, {-1, 0.375, 0}, {0.5f, 0.25, 0.3125},
                         {0, 0.5, 0.25}, {-0.5f, 0.4375, 0.125}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brellow::test
