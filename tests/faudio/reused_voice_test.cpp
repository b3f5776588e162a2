// A one-shot on a reused voice is sample for sample what it is on a fresh voice. FAudio's
// voices keep resampler state from one buffer to the next, so the engine never hands a
// voice that resampled to another play; at the output's own rate with pitch 0 no
// resampling runs, and such voices are reused. Captured through SDL's disk driver.
#include "captured_engine.h"
#include "platform_hook.h"

#include "engine/audio_engine.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace brellow::test {
namespace {

using brellow::testing::Bytes;
using brellow::testing::WavBuilder;

// A sweep from 200 Hz to 8 kHz: bright content shows a resampler's leftover fraction.
std::vector<int16_t> Sweep(unsigned rate, double seconds) {
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> out(frames);
    double phase = 0;
    for (size_t k = 0; k < frames; ++k) {
        const double hz = 200.0 + (8000.0 - 200.0) * double(k) / double(frames);
        phase += 2 * M_PI * hz / rate;
        out[k] = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(phase)));
    }
    return out;
}

Bytes SweepWav(bool adpcm, unsigned rate) {
    const auto pcm = Sweep(rate, 0.15);
    if (adpcm) {
        constexpr unsigned kSamplesPerBlock = 500;
        return WavBuilder()
            .Add("fmt ", brellow::testing::FmtAdpcm(rate, 1, kSamplesPerBlock))
            .Add("data", EncodeMsAdpcm(pcm, 1, kSamplesPerBlock))
            .Build();
    }
    Bytes data(pcm.size() * 2);
    std::memcpy(data.data(), pcm.data(), data.size());
    return WavBuilder().Add("fmt ", brellow::testing::FmtPcm(rate, 1, 16)).Add("data", data).Build();
}

struct ReuseCase {
    const char* name;
    bool adpcm;
    unsigned rate;
    float pitch;  // of the compared plays; the plays between them use others
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class ReusedVoice : public CapturedEngineTest, public ::testing::WithParamInterface<ReuseCase> {
protected:
    bool WaitForFinishedPasses(uint64_t more) {
        const uint64_t target = engine_->FinishedProcessingPasses() + more;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (engine_->FinishedProcessingPasses() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
};

// The same request before and after plays at other pitches, each alone: the two are
// heard identically (each starts at a pass boundary once plays are handed over).
TEST_P(ReusedVoice, PlaysTheSameRequestSampleForSample) {
    const ReuseCase& c = GetParam();
    DirectX::SoundEffect& sweep = Load(SweepWav(c.adpcm, c.rate));
    ASSERT_TRUE(WaitForFinishedPasses(1));
    const float between[] = {0.31f, -0.47f, 0.5f, -0.13f, 0.77f};
    sweep.PlayOneShot(1, c.pitch, 0);
    ASSERT_TRUE(WaitUntilQuiet(sweep));
    ASSERT_TRUE(WaitForFinishedPasses(3));
    for (float pitch : between) {
        sweep.PlayOneShot(1, pitch, 0);
        ASSERT_TRUE(WaitUntilQuiet(sweep));
        ASSERT_TRUE(WaitForFinishedPasses(3));
    }
    sweep.PlayOneShot(1, c.pitch, 0);
    ASSERT_TRUE(WaitUntilQuiet(sweep));
    WaitAudioSeconds(0.05);

    std::vector<float> left, right;
    Finish(left, right);
    const auto bursts = Bursts(left, kCaptureRate / 50);
    ASSERT_EQ(bursts.size(), 7u);
    const Span first = bursts.front(), last = bursts.back();
    ASSERT_EQ(first.size(), last.size());
    double worst = 0;
    for (size_t k = 0; k < first.size(); ++k)
        worst = std::max(worst, double(std::fabs(left[first.begin + k] - left[last.begin + k])));
    EXPECT_LT(worst, 1e-6) << "the later play differs by " << worst << " of full scale";
}

INSTANTIATE_TEST_SUITE_P(
    FAudio, ReusedVoice,
    ::testing::Values(ReuseCase{"Pcm44100", false, 44100, 0.0f}, ReuseCase{"Pcm48000Pitched", false, 48000, 0.25f},
                      ReuseCase{"Adpcm44100", true, 44100, 0.0f}, ReuseCase{"Pcm48000", false, 48000, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// At the output's rate and pitch 0 a voice is reused as before: one voice serves a
// series of plays, also after plays of the same sound at other pitches.
TEST_F(CapturedEngineTest, PlaysThatDoNotResampleReuseTheirVoice) {
    DirectX::SoundEffect& blip = Load(SweepWav(false, 48000));
    blip.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(blip));
    const uint64_t created = hook::SourceVoicesCreated();
    for (int i = 0; i < 5; ++i) {
        blip.PlayOneShot(0.5f, 0, 0);
        ASSERT_TRUE(WaitUntilQuiet(blip));
    }
    EXPECT_EQ(hook::SourceVoicesCreated(), created) << "the one voice was reused";
}

}  // namespace
}  // namespace brellow::test
