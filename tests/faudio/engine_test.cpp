// The engine, sounds and instances on the real back end, with the output captured
// through SDL's disk driver and measured.
#include "captured_engine.h"

#include "engine/audio_engine.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using namespace std::chrono_literals;
using brellow::testing::Bytes;
using brellow::testing::SampleKind;
using brellow::testing::TempFile;
using brellow::testing::WavBuilder;
using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes SineWav(double hz, uint32_t frames, uint32_t rate = 44100, uint16_t channels = 1) {
    return WavBuilder()
        .Add("fmt ", brellow::testing::FmtPcm(rate, channels, 16))
        .Add("data", brellow::testing::SineSamples(SampleKind::Pcm16, channels, rate, frames, hz))
        .Build();
}

using EngineTest = CapturedEngineTest;

// ---------------------------------------------------------------------------
// One-shots.

struct OneShotCase {
    const char* name;
    float volume, pitch, pan;
    double hz;
    double left, right;  // amplitudes
    double seconds;
};

void PrintTo(const OneShotCase& c, std::ostream* os) { *os << c.name; }

class OneShotTest : public EngineTest, public ::testing::WithParamInterface<OneShotCase> {};

TEST_P(OneShotTest, PlaysAsAsked) {
    const OneShotCase& c = GetParam();
    SoundEffect& sound = Load(SineWav(440, 22050));  // half a second
    sound.PlayOneShot(c.volume, c.pitch, c.pan);
    ASSERT_TRUE(WaitUntilQuiet(sound));
    std::vector<float> left, right;
    Finish(left, right);

    const auto& loud = c.left >= c.right ? left : right;
    const Span played = ActiveSpan(loud);
    ASSERT_FALSE(played.empty()) << "nothing was played";
    EXPECT_NEAR(played.size() / double(kCaptureRate), c.seconds, c.seconds * 0.05 + 0.01);
    const Span inner = Inner(played);
    EXPECT_NEAR(ZeroCrossingHz(loud, inner, kCaptureRate), c.hz, c.hz * 0.01);
    EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, c.hz), c.left, 0.02);
    EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, c.hz), c.right, 0.02);
    if (c.left == 0) { EXPECT_LT(Peak(left, played), 1e-4) << "left must be silent"; }
    if (c.right == 0) { EXPECT_LT(Peak(right, played), 1e-4) << "right must be silent"; }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, OneShotTest,
    ::testing::Values(OneShotCase{"Unchanged", 1, 0, 0, 440, 0.5, 0.5, 0.5},
                      OneShotCase{"PitchUp", 1, 1, 0, 880, 0.5, 0.5, 0.25},
                      OneShotCase{"PitchDown", 1, -1, 0, 220, 0.5, 0.5, 1.0},
                      OneShotCase{"PanLeft", 1, 0, -1, 440, 0.5, 0, 0.5},
                      OneShotCase{"PanRight", 1, 0, 1, 440, 0, 0.5, 0.5},
                      OneShotCase{"PanHalfRight", 1, 0, 0.5f, 440, 0.25, 0.5, 0.5},
                      OneShotCase{"HalfVolume", 0.5f, 0, 0, 440, 0.25, 0.25, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, OverlappingOneShotsSum) {
    SoundEffect& low = Load(SineWav(441, 44100));
    SoundEffect& high = Load(SineWav(1000, 44100));
    low.PlayOneShot(1, 0, 0);
    high.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(low));
    ASSERT_TRUE(WaitUntilQuiet(high));
    std::vector<float> left, right;
    Finish(left, right);
    const Span inner = Inner(ActiveSpan(left));
    ASSERT_GT(inner.size(), kCaptureRate / 2);
    EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 441), 0.5, 0.02);
    EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 1000), 0.5, 0.02);
    // Two unrelated tones of 0.5 each: 0.5 RMS together, where one alone gives 0.35.
    EXPECT_NEAR(Rms(left, inner), 0.5, 0.02);
}

// Destroying a sound stops its one-shots, also one submitted a moment before, whose
// buffer the platform has not begun to mix yet.
class DestroyWhilePlayingTest : public EngineTest, public ::testing::WithParamInterface<double> {};

TEST_P(DestroyWhilePlayingTest, SilencesTheSoundsOneShots) {
    const double after = GetParam();
    SoundEffect& other = Load(SineWav(440, 4410));
    SoundEffect& sound = Load(SineWav(440, 88200));  // two seconds
    WaitAudioSeconds(0.1);
    sound.PlayOneShot(1, 0, 0);
    sound.PlayOneShot(1, 0, 0);
    if (after > 0) WaitAudioSeconds(after);
    sounds_.pop_back();
    WaitAudioSeconds(0.5);
    // The flushed buffers have been reported, so the next voice request frees the record.
    other.PlayOneShot(0, 0, 0);
    EXPECT_EQ(engine_->RetiredSoundCount(), 0u);
    std::vector<float> left, right;
    Finish(left, right);
    const Span played = ActiveSpan(left);
    // At most a mixing pass or two (10 ms each) after the destruction.
    EXPECT_LT(played.size() / double(kCaptureRate), after + 0.05);
}

INSTANTIATE_TEST_SUITE_P(Engine, DestroyWhilePlayingTest, ::testing::Values(0.0, 0.3),
                         [](const auto& info) { return info.param > 0 ? "Later" : "AtOnce"; });

// A sound whose one-shots have all ended is freed at once without asking the voices
// about it, and the voices it leaves idle play the next sound whole.
TEST_F(EngineTest, VoicesOfAFreedSoundWhosePlaysEndedPlayTheNextSound) {
    const float third = 1.0f / 3;
    SoundEffect& next = Load(SineWav(1000, 22050));  // half a second
    SoundEffect& freed = Load(SineWav(440, 11025));  // a quarter of a second
    for (int i = 0; i < 3; ++i) freed.PlayOneShot(third, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(freed));
    sounds_.pop_back();
    EXPECT_EQ(engine_->RetiredSoundCount(), 0u);
    WaitAudioSeconds(0.2);  // a gap between the two sounds
    for (int i = 0; i < 3; ++i) next.PlayOneShot(third, 0, 0);
    // These plays resample, so each takes a fresh voice while the used ones go on the
    // library's thread: the pool holds the three playing and at most the one played last.
    EXPECT_LE(engine_->OneShotVoiceCount(), 3u + 1) << "the pool grew";
    ASSERT_TRUE(WaitUntilQuiet(next));
    std::vector<float> left, right;
    Finish(left, right);

    const auto plays = Bursts(left, kCaptureRate / 20);
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_NEAR(plays[0].size() / double(kCaptureRate), 0.25, 0.02);
    const Span inner = Inner(plays[1]);
    EXPECT_NEAR(plays[1].size() / double(kCaptureRate), 0.5, 0.035);
    EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 1000), 0.5, 0.02);
    EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, 1000), 0.5, 0.02);
    EXPECT_LT(ToneAmplitude(left, inner, kCaptureRate, 440), 0.01) << "the freed sound is heard";
}

// A voice given back to a later play must not keep the earlier play's settings.
TEST_F(EngineTest, ReusedVoicePlaysLikeAFreshOne) {
    SoundEffect& sound = Load(SineWav(440, 22050));
    sound.PlayOneShot(0.5f, 1, -1);
    ASSERT_TRUE(WaitUntilQuiet(sound));
    WaitAudioSeconds(0.2);  // a gap between the two plays
    sound.PlayOneShot(1, 0, 0);
    // A fresh voice for a resampling play, the used one going on the library's thread.
    EXPECT_LE(engine_->OneShotVoiceCount(), 1u + 1) << "the pool grew";
    ASSERT_TRUE(WaitUntilQuiet(sound));
    std::vector<float> left, right;
    Finish(left, right);

    // The first play was on the left only; the second must be on both sides again.
    const auto plays = Bursts(left, kCaptureRate / 20);
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_NEAR(plays[0].size() / double(kCaptureRate), 0.25, 0.02);
    const Span second = plays[1];
    const Span inner = Inner(second);
    EXPECT_NEAR(second.size() / double(kCaptureRate), 0.5, 0.035);
    EXPECT_NEAR(ZeroCrossingHz(left, inner, kCaptureRate), 440, 4.4);
    EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 440), 0.5, 0.02);
    EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, 440), 0.5, 0.02);
}

// A reused voice that already holds a play's levels gets no call for them: the platform
// must keep them across the buffer end, or the repeat would play centred, full and at
// the file's pitch.
TEST_F(EngineTest, ARepeatOnAReusedVoiceKeepsTheLevelsItWasNotSentAgain) {
    SoundEffect& sound = Load(SineWav(440, 22050));
    const size_t voicesBefore = engine_->OneShotVoiceCount();
    for (float pan : {-1.0f, -1.0f, 1.0f}) {
        sound.PlayOneShot(0.5f, 1, pan);
        ASSERT_TRUE(WaitUntilQuiet(sound));
        WaitAudioSeconds(0.2);
    }
    EXPECT_EQ(engine_->OneShotVoiceCount(), voicesBefore + 1) << "the idle voice was not reused";
    std::vector<float> left, right;
    Finish(left, right);

    const auto onLeft = Bursts(left, kCaptureRate / 20);
    const auto onRight = Bursts(right, kCaptureRate / 20);
    ASSERT_EQ(onLeft.size(), 2u);
    ASSERT_EQ(onRight.size(), 1u);
    for (const Span& play : onLeft) {
        const Span inner = Inner(play);
        EXPECT_NEAR(play.size() / double(kCaptureRate), 0.25, 0.02);
        EXPECT_NEAR(ZeroCrossingHz(left, inner, kCaptureRate), 880, 8.8);
        EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 880), 0.25, 0.02);
        EXPECT_LT(Peak(right, play), 1e-4) << "right must be silent";
    }
    const Span inner = Inner(onRight[0]);
    EXPECT_NEAR(ZeroCrossingHz(right, inner, kCaptureRate), 880, 8.8);
    EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, 880), 0.25, 0.02);
    EXPECT_LT(Peak(left, onRight[0]), 1e-4) << "left must be silent";
}

// ---------------------------------------------------------------------------
// Every format the reader accepts.

struct FormatCase {
    const char* name;
    Bytes fmt;
    Bytes data;
    double tolerance;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

Bytes Samples(SampleKind kind, uint16_t channels, uint32_t rate) {
    return brellow::testing::SineSamples(kind, channels, rate, rate / 2, 440.0, 0.5);
}

Bytes AdpcmData(uint16_t channels, uint32_t rate, uint16_t samplesPerBlock) {
    return EncodeMsAdpcm(SinePcm16(440, 0.5, rate, rate / 2, channels), channels, samplesPerBlock);
}

// 24-bit samples in 32-bit containers, as an extensible file holds them.
Bytes Pcm24In32(uint16_t channels, uint32_t rate) {
    Bytes out;
    const auto wave = SineFloat(440, 0.5, rate, rate / 2, channels);
    for (float v : wave) {
        const int32_t s = static_cast<int32_t>(std::lround(v * 8388607.0)) * 256;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(uint32_t(s) >> (8 * i)));
    }
    return out;
}

class FormatTest : public EngineTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, OneShotAndInstanceBothPlayTheTone) {
    const FormatCase& c = GetParam();
    SoundEffect& sound = Load(WavBuilder().Add("fmt ", c.fmt).Add("data", c.data).Build());
    sound.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(sound));
    WaitAudioSeconds(0.1);
    // The instance's voice is made from the file's own record, not a canonical one.
    instances_.push_back(sound.MakeInstance());
    SoundEffectInstance& instance = *instances_.back();
    instance.Play(false);
    ASSERT_TRUE(instance.HasVoice());
    WaitAudioSeconds(0.7);
    std::vector<float> left, right;
    Finish(left, right);

    // Two plays of half a second, split by the silence between them.
    const auto plays = Bursts(left, kCaptureRate / 50);
    ASSERT_EQ(plays.size(), 2u);
    for (size_t p = 0; p < 2; ++p) {
        EXPECT_NEAR(plays[p].size() / double(kCaptureRate), 0.5, 0.05) << "play " << p;
        const Span inner = Inner(plays[p]);
        for (const auto* side : {&left, &right}) {
            EXPECT_NEAR(ZeroCrossingHz(*side, inner, kCaptureRate), 440, 4.4) << "play " << p;
            EXPECT_NEAR(ToneAmplitude(*side, inner, kCaptureRate, 440), 0.5, c.tolerance)
                << "play " << p;
        }
    }
}

using brellow::testing::FmtAdpcm;
using brellow::testing::FmtExtensible;
using brellow::testing::FmtFloat;
using brellow::testing::FmtPcm;

INSTANTIATE_TEST_SUITE_P(
    Engine, FormatTest,
    ::testing::Values(
        FormatCase{"Pcm8", FmtPcm(22050, 1, 8), Samples(SampleKind::Pcm8, 1, 22050), 0.02},
        FormatCase{"Pcm16", FmtPcm(44100, 2, 16), Samples(SampleKind::Pcm16, 2, 44100), 0.02},
        FormatCase{"Pcm24", FmtPcm(48000, 1, 24), Samples(SampleKind::Pcm24, 1, 48000), 0.02},
        FormatCase{"Pcm32", FmtPcm(32000, 2, 32), Samples(SampleKind::Pcm32, 2, 32000), 0.02},
        FormatCase{"Float", FmtFloat(44100, 1), Samples(SampleKind::Float32, 1, 44100), 0.02},
        FormatCase{"AdpcmMono", FmtAdpcm(22050, 1, 512), AdpcmData(1, 22050, 512), 0.05},
        FormatCase{"AdpcmStereo", FmtAdpcm(44100, 2, 500), AdpcmData(2, 44100, 500), 0.05},
        FormatCase{"ExtensiblePcm16", FmtExtensible(44100, 2, 16, 16, 3, 1),
                   Samples(SampleKind::Pcm16, 2, 44100), 0.02},
        FormatCase{"ExtensiblePcm24In32", FmtExtensible(44100, 1, 32, 24, 0, 1),
                   Pcm24In32(1, 44100), 0.02},
        FormatCase{"ExtensibleFloat", FmtExtensible(48000, 2, 32, 32, 3, 3),
                   Samples(SampleKind::Float32, 2, 48000), 0.02}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, XwmaWhosePacketsDoNotDecodeIsRefusedAtLoad) {
    // FAudio cannot play xWMA, so the library decodes it at load: packets that do not
    // decode are refused there, with a reason, instead of playing silence.
    const Bytes packets(4460, 0);
    try {
        Load(WavBuilder("XWMA")
                 .Add("fmt ", brellow::testing::FmtXwma(44100, 2))
                 .Add("dpds", brellow::testing::SeekPayload({4096, 8192}))
                 .Add("data", packets)
                 .Build());
        ADD_FAILURE() << "loaded";
    } catch (const DirectX::detailed_failure& e) {
        EXPECT_EQ(e.get_result(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        EXPECT_NE(e.detail().find("xWMA"), std::string::npos) << e.detail();
    }

    // The engine is unharmed: the next sound plays.
    SoundEffect& tone = Load(SineWav(440, 22050));
    tone.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(tone));
    std::vector<float> left, right;
    Finish(left, right);
    EXPECT_NEAR(ToneAmplitude(left, Inner(ActiveSpan(left)), kCaptureRate, 440), 0.5, 0.02);
}

// ---------------------------------------------------------------------------
// Instances: loops, stopping, pausing.

// Tones with whole periods at 44100 Hz, so that loop seams stay clean.
constexpr double kIntroHz = 441, kLoopHz = 882, kTailHz = 220.5;
constexpr uint32_t kSection = 8820;  // 0.2 s

enum Tone { kSilent, kIntro, kLoop, kTail, kOther };

// Which tone each 20 ms window of the capture carries.
std::vector<Tone> Tones(const std::vector<float>& samples) {
    std::vector<Tone> out;
    const size_t window = kCaptureRate / 50;
    for (size_t at = 0; at + window <= samples.size(); at += window) {
        const Span w{at, at + window};
        if (Rms(samples, w) < 0.01) {
            out.push_back(kSilent);
            continue;
        }
        const double a[3] = {ToneAmplitude(samples, w, kCaptureRate, kIntroHz),
                             ToneAmplitude(samples, w, kCaptureRate, kLoopHz),
                             ToneAmplitude(samples, w, kCaptureRate, kTailHz)};
        int best = 0;
        for (int i = 1; i < 3; ++i) best = a[i] > a[best] ? i : best;
        out.push_back(a[best] > 0.4 ? static_cast<Tone>(kIntro + best) : kOther);
    }
    return out;
}

// The runs of the window sequence, ignoring single transition windows.
std::vector<std::pair<Tone, size_t>> Runs(const std::vector<Tone>& tones) {
    std::vector<std::pair<Tone, size_t>> runs;
    for (Tone t : tones) {
        if (!runs.empty() && runs.back().first == t) {
            ++runs.back().second;
        } else {
            runs.push_back({t, 1});
        }
    }
    std::vector<std::pair<Tone, size_t>> kept;
    for (const auto& r : runs) {
        if (r.first == kOther && r.second <= 1) continue;
        if (!kept.empty() && kept.back().first == r.first) {
            kept.back().second += r.second;
        } else {
            kept.push_back(r);
        }
    }
    return kept;
}

Bytes ThreeSectionWav(bool withLoop) {
    using brellow::testing::SineSamples;
    WavBuilder wav;
    wav.Add("fmt ", FmtPcm(44100, 1, 16))
        .Add("data", Concat({SineSamples(SampleKind::Pcm16, 1, 44100, kSection, kIntroHz),
                             SineSamples(SampleKind::Pcm16, 1, 44100, kSection, kLoopHz),
                             SineSamples(SampleKind::Pcm16, 1, 44100, kSection, kTailHz)}));
    if (withLoop)
        wav.Add("smpl", brellow::testing::SmplPayload({{0, kSection, 2 * kSection - 1}}));
    return wav.Build();
}

struct LoopCase {
    const char* name;
    bool immediate;  // Stop(true), or Stop(false): leave the loop and play the rest
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class LoopTest : public EngineTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopTest, FileLoopRegionRepeatsUntilStopped) {
    SoundEffect& sound = Load(ThreeSectionWav(true));
    instances_.push_back(sound.MakeInstance());
    SoundEffectInstance& instance = *instances_.back();
    instance.Play(true);
    WaitAudioSeconds(2.0);  // more than three times the whole file
    EXPECT_EQ(instance.GetState(), DirectX::Playing);
    instance.Stop(GetParam().immediate);
    WaitAudioSeconds(0.6);
    std::vector<float> left, right;
    Finish(left, right);

    auto runs = Runs(Tones(left));
    while (!runs.empty() && runs.front().first == kSilent) runs.erase(runs.begin());
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0].first, kIntro);
    EXPECT_NEAR(double(runs[0].second), 10, 1.5);  // the intro, once
    EXPECT_EQ(runs[1].first, kLoop);
    EXPECT_GE(runs[1].second, 70u) << "the loop region should have repeated for ~1.6 s";
    if (GetParam().immediate) {
        EXPECT_EQ(runs[2].first, kSilent) << "nothing after an immediate stop";
    } else {
        EXPECT_EQ(runs[2].first, kTail) << "leaving the loop plays the rest of the file";
        EXPECT_NEAR(double(runs[2].second), 10, 1.5);
        ASSERT_GE(runs.size(), 4u);
        EXPECT_EQ(runs[3].first, kSilent);
    }
    for (size_t i = 2; i < runs.size(); ++i) {
        EXPECT_NE(runs[i].first, kIntro) << "the file start must not repeat";
        EXPECT_NE(runs[i].first, kLoop) << "the loop must end with the stop";
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, LoopTest,
                         ::testing::Values(LoopCase{"StopNow", true}, LoopCase{"ExitLoop", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, LoopWithoutRegionRepeatsTheWholeFile) {
    SoundEffect& sound = Load(ThreeSectionWav(false));
    instances_.push_back(sound.MakeInstance());
    instances_.back()->Play(true);
    WaitAudioSeconds(1.5);
    instances_.back()->Stop(true);
    WaitAudioSeconds(0.2);
    std::vector<float> left, right;
    Finish(left, right);

    auto runs = Runs(Tones(left));
    size_t intros = 0, tails = 0;
    for (const auto& r : runs) {
        intros += r.first == kIntro;
        tails += r.first == kTail;
    }
    EXPECT_GE(intros, 2u) << "the whole file, intro included, repeats";
    EXPECT_GE(tails, 2u);
}

TEST_F(EngineTest, PauseHoldsThePositionAndResumeContinues) {
    SoundEffect& sound = Load(ThreeSectionWav(false));
    instances_.push_back(sound.MakeInstance());
    SoundEffectInstance& instance = *instances_.back();
    instance.Play(false);
    WaitAudioSeconds(0.3);  // into the second section
    instance.Pause();
    EXPECT_EQ(instance.GetState(), DirectX::Paused);
    WaitAudioSeconds(0.5);
    instance.Resume();
    EXPECT_EQ(instance.GetState(), DirectX::Playing);
    WaitAudioSeconds(0.6);
    std::vector<float> left, right;
    Finish(left, right);

    auto runs = Runs(Tones(left));
    while (!runs.empty() && runs.front().first == kSilent) runs.erase(runs.begin());
    // intro, part of the loop section, the pause, the rest of it, the tail.
    ASSERT_GE(runs.size(), 5u);
    EXPECT_EQ(runs[0].first, kIntro);
    EXPECT_EQ(runs[1].first, kLoop);
    EXPECT_EQ(runs[2].first, kSilent);
    EXPECT_GE(runs[2].second, 20u) << "the pause should leave ~0.5 s of silence";
    EXPECT_EQ(runs[3].first, kLoop) << "resume continues where the pause left off";
    EXPECT_EQ(runs[4].first, kTail);
    // Nothing skipped, nothing repeated: the two halves of the loop section add up.
    EXPECT_NEAR(double(runs[1].second + runs[3].second), 10, 2);
    EXPECT_NEAR(double(runs[4].second), 10, 1.5);
}

}  // namespace
}  // namespace brellow::test
