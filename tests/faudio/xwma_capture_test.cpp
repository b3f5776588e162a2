// xWMA on FAudio, which has no WMA decoder: the library decodes it at load, and the
// captured output is the tone the real encodings hold, as one-shots and looped.
#include "captured_engine.h"
#include "xwma_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace brellow::test {
namespace {

using brellow::testing::FitTone;
using brellow::testing::ReadBytes;
using brellow::testing::ToneFit;
using brellow::testing::ToneFixture;
using brellow::testing::XwmaFixture;

class XwmaCapture : public CapturedEngineTest, public ::testing::WithParamInterface<ToneFixture> {};

// The bursts of tone in one captured channel, each checked against the ideal tone.
void ExpectTones(const std::vector<float>& channel, size_t expectedBursts, const char* what) {
    const auto bursts = Bursts(channel, kCaptureRate / 20);
    ASSERT_EQ(bursts.size(), expectedBursts) << what;
    for (size_t i = 0; i < bursts.size(); ++i) {
        const double seconds = double(bursts[i].size()) / kCaptureRate;
        EXPECT_NEAR(seconds, 2.0, 0.03) << what << " burst " << i;
        const Span inner = Inner(bursts[i]);
        const ToneFit fit = FitTone(channel, inner.begin, inner.end, kCaptureRate);
        EXPECT_GE(fit.correlation, 0.999) << what << " burst " << i;
        const double rms = brellow::testing::kTonePeak / std::sqrt(2.0);
        EXPECT_NEAR(fit.rms, rms, 0.01 * rms) << what << " burst " << i;
        EXPECT_NEAR(ZeroCrossingHz(channel, inner, kCaptureRate), 440.0, 0.5) << what << " burst " << i;
        std::printf("%s burst %zu: %.4f s, correlation %.6f, rms %.5f\n", what, i, seconds,
                    fit.correlation, fit.rms);
    }
}

TEST_P(XwmaCapture, OneShotPlaysTheToneOnce) {
    const ToneFixture& f = GetParam();
    DirectX::SoundEffect& sound = Load(ReadBytes(XwmaFixture(f.file)));
    sound.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(sound));
    WaitAudioSeconds(0.2);
    std::vector<float> left, right;
    Finish(left, right);
    ExpectTones(left, 1, "left");
    ExpectTones(right, 1, "right");  // a mono file on both sides
}

TEST_P(XwmaCapture, LoopedInstanceRepeatsTheWholeSound) {
    const ToneFixture& f = GetParam();
    DirectX::SoundEffect& sound = Load(ReadBytes(XwmaFixture(f.file)));
    instances_.push_back(sound.MakeInstance());
    DirectX::SoundEffectInstance& instance = *instances_.back();
    const double cycle = double(f.decodedFrames) / f.rate;
    instance.Play(true);
    // Three whole cycles, stopped in the silence that ends the third.
    WaitAudioSeconds(3 * cycle - 0.05);
    EXPECT_EQ(instance.GetState(), DirectX::Playing);
    instance.Stop(true);
    WaitAudioSeconds(0.2);
    std::vector<float> left, right;
    Finish(left, right);
    ExpectTones(left, 3, "left");
    const auto bursts = Bursts(left, kCaptureRate / 20);
    for (size_t i = 1; i < bursts.size(); ++i)
        EXPECT_NEAR(double(bursts[i].begin - bursts[i - 1].begin) / kCaptureRate, cycle, 0.002)
            << "each cycle is the whole decoded sound";
}

INSTANTIATE_TEST_SUITE_P(Xwma, XwmaCapture, ::testing::ValuesIn(brellow::testing::ToneFixtures()),
                         [](const auto& info) {
                             return "Rate" + std::to_string(info.param.rate) + "Channels" +
                                    std::to_string(info.param.channels);
                         });

}  // namespace
}  // namespace brellow::test
