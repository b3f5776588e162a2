// The one-shot voice pool and quick instance restarts on the real back end, with the
// output captured through SDL's disk driver and measured.
#include "captured_engine.h"

#include "engine/audio_engine.h"
#include "engine/one_shot_pool.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using namespace std::chrono_literals;
using brellow::testing::Bytes;
using brellow::testing::FmtExtensible;
using brellow::testing::FmtPcm;
using brellow::testing::SampleKind;
using brellow::testing::SineSamples;
using brellow::testing::TempFile;
using brellow::testing::WavBuilder;
using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;

constexpr size_t kBound = 1023;  // one-shots that can play at once

Bytes ToneWav(double hz, double seconds, uint16_t channels, double amplitude, uint32_t rate = 44100) {
    const auto frames = static_cast<uint32_t>(seconds * rate);
    return WavBuilder()
        .Add("fmt ", FmtPcm(rate, channels, 16))
        .Add("data", SineSamples(SampleKind::Pcm16, channels, rate, frames, hz, amplitude))
        .Build();
}

// 24-bit samples in 32-bit containers: an extensible record whose valid bits differ from
// its container has no format key, so each rate is a voice class of its own.
Bytes Unkeyed24In32Wav(uint32_t rate, double hz, double seconds) {
    const auto frames = static_cast<size_t>(seconds * rate);
    Bytes data;
    for (float v : SineFloat(hz, 0.5, rate, frames)) {
        const int32_t s = static_cast<int32_t>(std::lround(v * 8388607.0)) * 256;
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(uint32_t(s) >> (8 * i)));
    }
    return WavBuilder().Add("fmt ", FmtExtensible(rate, 1, 32, 24, 0, 1)).Add("data", data).Build();
}

class VoicesTest : public CapturedEngineTest {
protected:
    // Fires `count` one-shots of `sound` at once and waits until every one has ended. The
    // sound must outlast the firing, also on a loaded machine, or voices come back early.
    void Storm(SoundEffect& sound, size_t count) {
        for (size_t i = 0; i < count; ++i) sound.PlayOneShot(1, 0, 0);
        ASSERT_EQ(engine_->OneShotVoiceCount(), kBound);
        ASSERT_TRUE(WaitUntilQuiet(sound));
    }
};

// ---------------------------------------------------------------------------
// The one-shot pool.

// A storm of one mono sound fills the list; once it has ended, a stereo sound is heard.
TEST_F(VoicesTest, AfterAStormOfOneFormatAnotherFormatIsHeard) {
    // Quiet enough that a thousand of them add up to less than full scale, and long
    // enough that none ends while the storm is fired, even under a sanitizer.
    // At the output's rate: voices that resampled are not kept once they end.
    SoundEffect& storm = Load(ToneWav(440, 3.0, 1, 0.0004, 48000));
    SoundEffect& stereo = Load(ToneWav(1000, 0.3, 2, 0.5));
    for (int i = 0; i < 1300; ++i) storm.PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine_->OneShotVoiceCount(), kBound);
    const size_t dropped = engine_->DroppedOneShots();
    EXPECT_GT(dropped, 0u) << "the storm must pass the bound";
    ASSERT_TRUE(WaitUntilQuiet(storm));
    WaitAudioSeconds(0.1);

    stereo.PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine_->DroppedOneShots(), dropped) << "the stereo one-shot was refused";
    EXPECT_EQ(engine_->OneShotVoiceCount(), kBound);
    ASSERT_TRUE(WaitUntilQuiet(stereo));
    std::vector<float> left, right;
    Finish(left, right);

    const auto bursts = Bursts(left, kCaptureRate / 20);
    ASSERT_EQ(bursts.size(), 2u) << "the storm, then the stereo sound";
    const Span last = bursts.back();
    EXPECT_NEAR(last.size() / double(kCaptureRate), 0.3, 0.02);
    const Span inner = Inner(last);
    EXPECT_NEAR(ZeroCrossingHz(left, inner, kCaptureRate), 1000, 10);
    EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 1000), 0.5, 0.02);
    EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, 1000), 0.5, 0.02);
}

// On a full list of idle voices, sounds of many formats without a key, one after another:
// each takes the place of an idle voice and is heard in full.
TEST_F(VoicesTest, ManyUnkeyedFormatsInTurnEachPlayOnAFullList) {
    // Silent, long enough to outlast the storm, and at the output's rate so that its
    // voices stay idle in the list.
    Storm(Load(ToneWav(440, 3.0, 1, 0.0, 48000)), 1100);
    const size_t dropped = engine_->DroppedOneShots();
    constexpr int kFormats = 12;
    for (int i = 0; i < kFormats; ++i) {
        SoundEffect& sound = Load(Unkeyed24In32Wav(16000 + 2000 * i, 440, 0.1));
        sound.PlayOneShot(1, 0, 0);
        ASSERT_TRUE(WaitUntilQuiet(sound)) << i;
        // It took an idle voice's place (its own, resampled, may go once it idles).
        ASSERT_LE(engine_->OneShotVoiceCount(), kBound) << i;
        WaitAudioSeconds(0.1);
    }
    EXPECT_EQ(engine_->DroppedOneShots(), dropped);
    std::vector<float> left, right;
    Finish(left, right);

    const auto bursts = Bursts(left, kCaptureRate / 20);
    ASSERT_EQ(bursts.size(), size_t(kFormats));
    for (int i = 0; i < kFormats; ++i) {
        EXPECT_NEAR(bursts[i].size() / double(kCaptureRate), 0.1, 0.01) << i;
        const Span inner = Inner(bursts[i]);
        EXPECT_NEAR(ZeroCrossingHz(left, inner, kCaptureRate), 440, 4.4) << i;
        EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 440), 0.5, 0.02) << i;
        EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, 440), 0.5, 0.02) << i;
    }
}

// With every voice playing the list stays at its bound and refuses the rest, of any
// format, until voices end.
TEST_F(VoicesTest, TheBoundHoldsWhileEveryVoicePlays) {
    SoundEffect& mono = Load(ToneWav(440, 3.0, 1, 0.0));
    SoundEffect& stereo = Load(ToneWav(440, 3.0, 2, 0.0));
    for (size_t i = 0; i < kBound; ++i) mono.PlayOneShot(1, 0, 0);
    ASSERT_EQ(engine_->OneShotVoiceCount(), kBound);
    const size_t before = engine_->DroppedOneShots();
    if (mono.PendingOneShots() < kBound) GTEST_SKIP() << "the storm began to end before it was fired";
    for (int i = 0; i < 50; ++i) stereo.PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine_->OneShotVoiceCount(), kBound);
    // Only what had ended meanwhile could be replaced.
    EXPECT_EQ(engine_->DroppedOneShots() - before + stereo.PendingOneShots(), 50u);
    ASSERT_TRUE(WaitUntilQuiet(mono));
    ASSERT_TRUE(WaitUntilQuiet(stereo));
    // These voices resampled: the library's thread may destroy them as soon as they idle.
    EXPECT_LE(engine_->OneShotVoiceCount(), kBound);
}

// A constant level: overlapping one-shots add up exactly, whatever their phase.
Bytes ConstantWav(int16_t value, double seconds) {
    const auto frames = static_cast<size_t>(seconds * 48000);
    Bytes data;
    for (size_t i = 0; i < frames; ++i) {
        data.push_back(static_cast<uint8_t>(uint16_t(value) & 0xFF));
        data.push_back(static_cast<uint8_t>(uint16_t(value) >> 8));
    }
    return WavBuilder().Add("fmt ", FmtPcm(48000, 1, 16)).Add("data", data).Build();
}

// The idle voices a storm left are destroyed by the library's own thread once they have
// idled for the policy's time, down to the floor; a storm fired right after still plays
// every shot, all of them at once.
TEST_F(VoicesTest, AStormsIdleVoicesGoAndTheNextStormPlaysEveryShot) {
    constexpr size_t kKept = 8;
    constexpr int kShots = 300;
    DirectX::testing::SetIdleTrimPolicy(200, kKept);
    struct Restore {
        ~Restore() {
            const DirectX::engine_detail::IdleTrimPolicy defaults;
            DirectX::testing::SetIdleTrimPolicy(defaults.afterMs, defaults.keptPerClass);
        }
    } restore;
    constexpr int16_t kLevel = 33;  // 300 of them: 0.302 of full scale
    SoundEffect& first = Load(ConstantWav(kLevel, 0.5));
    SoundEffect& second = Load(ConstantWav(kLevel, 0.5));
    for (int i = 0; i < kShots; ++i) first.PlayOneShot(1, 0, 0);
    EXPECT_GT(engine_->OneShotVoiceCount(), kKept);
    ASSERT_TRUE(WaitUntilQuiet(first));

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (engine_->OneShotVoiceCount() > kKept && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine_->OneShotVoiceCount(), kKept);

    const size_t dropped = engine_->DroppedOneShots();
    for (int i = 0; i < kShots; ++i) second.PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine_->DroppedOneShots(), dropped);
    ASSERT_TRUE(WaitUntilQuiet(second));
    WaitAudioSeconds(0.1);
    std::vector<float> left, right;
    Finish(left, right);

    const auto bursts = Bursts(left, kCaptureRate / 20);
    ASSERT_EQ(bursts.size(), 2u) << "the two storms";
    const float all = kShots * kLevel / 32768.0f;
    for (const Span& burst : bursts) {
        float peak = 0;
        for (size_t i = burst.begin; i < burst.end; ++i) peak = std::max(peak, left[i]);
        EXPECT_NEAR(peak, all, all * 0.01);
    }
}

// Trims while plays come: with no idle time and no floor the voices of each burst are
// destroyed a batch at a time while the next bursts take idle voices and the fresh ones
// the thread makes. Every shot is heard once and whole. (When its shots start is not
// checked here: on a loaded machine the host may be held up mid-burst and the audio
// thread may run several passes back to back, so bursts may split or merge.)
TEST_F(VoicesTest, TrimmingWhilePlaysComeLosesNoShot) {
    DirectX::testing::SetIdleTrimPolicy(0, 0);
    struct Restore {
        ~Restore() {
            const DirectX::engine_detail::IdleTrimPolicy defaults;
            DirectX::testing::SetIdleTrimPolicy(defaults.afterMs, defaults.keptPerClass);
        }
    } restore;
    constexpr int kBursts = 50, kShots = 40;
    constexpr int16_t kLevel = 200;
    constexpr double kShotSeconds = 0.03;
    SoundEffect& shot = Load(ConstantWav(kLevel, kShotSeconds));
    const size_t dropped = engine_->DroppedOneShots();
    for (int i = 0; i < kBursts; ++i) {
        for (int j = 0; j < kShots; ++j) shot.PlayOneShot(1, 0, 0);
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_EQ(engine_->DroppedOneShots(), dropped);
    ASSERT_TRUE(WaitUntilQuiet(shot));
    WaitAudioSeconds(0.1);
    std::vector<float> left, right;
    Finish(left, right);

    // The capture holds exactly that many shots' worth: one lost, cut short or played twice
    // moves the sum by a whole shot or a part of one.
    const double shotSum =
        kLevel / 32768.0 * static_cast<double>(static_cast<size_t>(kShotSeconds * 48000));
    const double sum = std::accumulate(left.begin(), left.end(), 0.0);
    EXPECT_NEAR(sum / shotSum, double(kBursts * kShots), 0.25);
    EXPECT_GE(Bursts(left, kCaptureRate / 200).size(), size_t(kBursts) / 2) << "the bursts";
}

// One-shots that resample (a 44.1 kHz file on the 48 kHz output) each take a fresh voice;
// the library's thread sorts out the used ones while plays come, so they go without a
// play collecting them, and every shot is heard once at its level.
TEST_F(VoicesTest, ResamplingPlaysAreHeardAndTheirUsedVoicesGoWithoutAPlay) {
    constexpr int kShots = 20;
    constexpr int16_t kLevel = 3000;
    const auto frames = static_cast<size_t>(0.02 * 44100);
    Bytes data;
    for (size_t i = 0; i < frames; ++i) {
        data.push_back(static_cast<uint8_t>(uint16_t(kLevel) & 0xFF));
        data.push_back(static_cast<uint8_t>(uint16_t(kLevel) >> 8));
    }
    SoundEffect& shot = Load(WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", data).Build());
    const size_t dropped = engine_->DroppedOneShots();
    for (int i = 0; i < kShots; ++i) {
        shot.PlayOneShot(1, 0, 0);
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(engine_->DroppedOneShots(), dropped);
    ASSERT_TRUE(WaitUntilQuiet(shot));
    // The voice played last is the host's until its next play; every other one goes.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (engine_->OneShotVoiceCount() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_LE(engine_->OneShotVoiceCount(), 1u);
    WaitAudioSeconds(0.1);
    std::vector<float> left, right;
    Finish(left, right);

    const auto bursts = Bursts(left, kCaptureRate / 200);
    ASSERT_EQ(bursts.size(), size_t(kShots));
    const float level = kLevel / 32768.0f;
    for (const Span& burst : bursts) EXPECT_NEAR(left[(burst.begin + burst.end) / 2], level, level * 0.02);
}

// ---------------------------------------------------------------------------
// Quick restarts of a looped instance: every Play succeeds and the last one is heard.

struct RestartCase {
    const char* name;
    int cycles;
    bool atOnce;  // right after the engine opened, before any mixing pass has run
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartTest : public VoicesTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, LastPlayWinsAndIsHeard) {
    const RestartCase& c = GetParam();
    // 220 whole periods in the file, so the loop seam is clean.
    SoundEffect& sound = Load(ToneWav(440, 0.5, 1, 0.5));
    instances_.push_back(sound.MakeInstance());
    SoundEffectInstance& instance = *instances_.back();
    if (!c.atOnce) WaitAudioSeconds(0.1);
    int failures = 0;
    std::string firstFailure;
    for (int i = 0; i < c.cycles; ++i) {
        try {
            instance.Play(true);
        } catch (const std::exception& e) {
            if (failures++ == 0) firstFailure = std::to_string(i) + ": " + e.what();
        }
        instance.Stop(true);
    }
    EXPECT_NO_THROW(instance.Play(true));
    EXPECT_EQ(failures, 0) << "first failed Play: " << firstFailure;
    EXPECT_EQ(instance.GetState(), DirectX::Playing);
    WaitAudioSeconds(1.2);
    // Where the output stood while the loop surely played: the teardown that follows may
    // run silent passes of its own, the more the busier the machine.
    const size_t reached = capture_.Read().size() / kCaptureChannels;
    std::vector<float> left, right;
    Finish(left, right);

    // The loop plays on, steady, to the end of the capture: one voice, not several.
    const Span played = ActiveSpan(left);
    ASSERT_FALSE(played.empty()) << "the last Play was not heard";
    EXPECT_GT(played.size() / double(kCaptureRate), 1.0);
    EXPECT_GT(played.end + kCaptureRate / 50, reached) << "the loop stopped before the end";
    const Span inner = Inner(played);
    EXPECT_NEAR(ZeroCrossingHz(left, inner, kCaptureRate), 440, 4.4);
    EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 440), 0.5, 0.02);
    EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, 440), 0.5, 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Voices, RestartTest,
    ::testing::Values(RestartCase{"Cycles200", 200, false}, RestartCase{"Cycles1000", 1000, false},
                      RestartCase{"Cycles200AtOnce", 200, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same on real-time output: SDL's dummy device, and a sound server when the test
// step has started one (PULSE_SERVER). A sound server takes a while to begin mixing, so
// the first restarts all come before any flushed buffer has been reported.
class RealTimeRestartTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RealTimeRestartTest, EveryPlaySucceedsBeforeAndAfterMixingStarts) {
    const std::string driver = GetParam();
    if (driver == "pulseaudio" && !std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "no sound server (PULSE_SERVER unset)";
    setenv("SDL_AUDIODRIVER", driver.c_str(), 1);
    AudioEngine engine;
    ASSERT_FALSE(engine.IsSilent()) << driver << " gave no output device";
    TempFile file(ToneWav(440, 0.5, 1, 0.1));
    SoundEffect sound(&engine, file.widePath().c_str());
    auto instance = sound.MakeInstance();
    int failures = 0;
    std::string firstFailure;
    // Half a second of rounds: at once, and on into the time the output mixes.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 200; ++i) {
            try {
                instance->Play(true);
            } catch (const std::exception& e) {
                if (failures++ == 0)
                    firstFailure = std::to_string(round) + "/" + std::to_string(i) + ": " + e.what();
            }
            instance->Stop(true);
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NO_THROW(instance->Play(true));
    EXPECT_EQ(failures, 0) << "first failed Play: " << firstFailure;
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
    instance.reset();
}

INSTANTIATE_TEST_SUITE_P(Voices, RealTimeRestartTest, ::testing::Values("dummy", "pulseaudio"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------
// A NaN level leaves the instance's earlier level, which is what is heard.

struct NaNCase {
    const char* name;
    void (*set)(SoundEffectInstance&, float);
    float value;
    bool withVoice;  // set while a voice exists, then stop and play again
    double hz, left, right;
};

void PrintTo(const NaNCase& c, std::ostream* os) { *os << c.name; }

class NaNLevelTest : public VoicesTest, public ::testing::WithParamInterface<NaNCase> {};

TEST_P(NaNLevelTest, TheEarlierLevelIsHeard) {
    const NaNCase& c = GetParam();
    SoundEffect& sound = Load(ToneWav(440, 0.5, 1, 0.5));
    instances_.push_back(sound.MakeInstance());
    SoundEffectInstance& instance = *instances_.back();
    if (c.withVoice) instance.Play(true);
    c.set(instance, c.value);
    c.set(instance, std::numeric_limits<float>::quiet_NaN());
    if (c.withVoice) instance.Stop(true);
    instance.Play(true);
    WaitAudioSeconds(0.6);
    std::vector<float> left, right;
    Finish(left, right);

    const auto& loud = c.left >= c.right ? left : right;
    const Span inner = Inner(ActiveSpan(loud));
    ASSERT_GT(inner.size(), kCaptureRate / 3) << "nothing was played";
    EXPECT_NEAR(ZeroCrossingHz(loud, inner, kCaptureRate), c.hz, c.hz * 0.01);
    EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, c.hz), c.left, 0.01);
    EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, c.hz), c.right, 0.01);
}

void SetVolume(SoundEffectInstance& i, float v) { i.SetVolume(v); }
void SetPitch(SoundEffectInstance& i, float v) { i.SetPitch(v); }
void SetPan(SoundEffectInstance& i, float v) { i.SetPan(v); }

INSTANTIATE_TEST_SUITE_P(
    Voices, NaNLevelTest,
    ::testing::Values(NaNCase{"Volume", SetVolume, 0.25f, false, 440, 0.125, 0.125},
                      NaNCase{"VolumeWithAVoice", SetVolume, 0.25f, true, 440, 0.125, 0.125},
                      NaNCase{"Pitch", SetPitch, 1.0f, false, 880, 0.5, 0.5},
                      NaNCase{"PitchWithAVoice", SetPitch, 1.0f, true, 880, 0.5, 0.5},
                      NaNCase{"Pan", SetPan, -1.0f, false, 440, 0.5, 0.0},
                      NaNCase{"PanWithAVoice", SetPan, -1.0f, true, 440, 0.5, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brellow::test
