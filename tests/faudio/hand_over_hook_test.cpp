// The one-shot hand-over on the real back end with FAudio's own calls failing or stalling
// on the audio thread (platform_hook.h), captured through SDL's disk driver.
#include "captured_engine.h"
#include "platform_hook.h"

#include "api/library_state.h"
#include "brellow.h"
#include "engine/audio_engine.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using brellow::testing::Bytes;
using brellow::testing::SampleKind;
using brellow::testing::WavBuilder;

Bytes Tone(uint16_t channels, uint32_t frames, double amplitude) {
    return WavBuilder()
        .Add("fmt ", brellow::testing::FmtPcm(48000, channels, 16))
        .Add("data", brellow::testing::SineSamples(SampleKind::Pcm16, channels, 48000, frames, 440, amplitude))
        .Build();
}

bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class HookedHandOver : public CapturedEngineTest {
protected:
    bool WaitForFinishedPasses(uint64_t more) {
        const uint64_t target = engine_->FinishedProcessingPasses() + more;
        return WaitFor([&] { return engine_->FinishedProcessingPasses() >= target; });
    }
};

// A play handed over and cancelled (its sound reloaded before the pass reached it)
// never set its volume on the voice: the next play on that voice, at the cancelled
// play's volume, is heard at that volume and not at the one the voice still has.
TEST_F(HookedHandOver, ACancelledPlayDoesNotLeaveItsVolumeBehind) {
    DirectX::SoundEffect& a = Load(Tone(1, 4800, 0.5));
    DirectX::SoundEffect& blocker = Load(Tone(2, 2400, 0.0));  // silent, another voice
    ASSERT_TRUE(WaitForFinishedPasses(1));
    a.PlayOneShot(0.25f, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(a));

    // Holds the audio thread inside a pass, so that B's play is cancelled before one
    // reaches it.
    hook::StallNextSubmitOffThisThread(50);
    blocker.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitFor([] { return hook::ArmedCallReached(); }));
    {
        auto b = std::make_unique<DirectX::SoundEffect>(engine_.get(), files_[0]->widePath().c_str());
        b->PlayOneShot(0.75f, 0, 0);  // takes A's idle voice
        EXPECT_TRUE(hook::Stalling()) << "the play is cancelled while the pass is held";
    }
    ASSERT_TRUE(WaitForFinishedPasses(2));  // the cancelled play's voice is given back
    const uint64_t created = hook::SourceVoicesCreated();
    a.PlayOneShot(0.75f, 0, 0);
    EXPECT_EQ(hook::SourceVoicesCreated(), created) << "the voice was reused";
    ASSERT_TRUE(WaitUntilQuiet(a));

    std::vector<float> left, right;
    Finish(left, right);
    const auto bursts = Bursts(left, kCaptureRate / 100);
    ASSERT_EQ(bursts.size(), 2u);
    const double ratio = Peak(left, Inner(bursts[1])) / Peak(left, Inner(bursts[0]));
    EXPECT_NEAR(ratio, 3.0, 0.1) << "the second play was heard at the first one's volume";
}

// A sound reloaded while the audio thread is stalled inside the platform call that
// queues one of its plays (on its way in, or on its way out): the reload does not wait
// for that thread, and the replaced sound is never heard.
class StalledSubmit : public HookedHandOver, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledSubmit, TheReplacedSoundIsNeverHeard) {
    const bool beforeFAudio = GetParam();
    DirectX::SoundEffect& quiet = Load(Tone(1, 480, 0.0));
    ASSERT_TRUE(WaitForFinishedPasses(1));
    auto loud = std::make_unique<DirectX::SoundEffect>(
        engine_.get(), (files_.emplace_back(std::make_unique<brellow::testing::TempFile>(Tone(1, 48000, 0.5))),
                        files_.back()->widePath().c_str()));
    if (beforeFAudio)
        hook::StallBeforeNextSubmitOffThisThread(300);
    else
        hook::StallNextSubmitOffThisThread(300);
    loud->PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitFor([] { return hook::ArmedCallReached(); }));
    loud.reset();
    EXPECT_TRUE(hook::Stalling()) << "the reload waited for the audio thread";
    ASSERT_TRUE(WaitFor([] { return !hook::Stalling(); }));
    ASSERT_TRUE(WaitForFinishedPasses(3));
    // The voice and the record come back: the next plays reap the record.
    quiet.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(quiet));
    quiet.PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine_->RetiredSoundCount(), 0u);
    WaitAudioSeconds(1.2);  // longer than the replaced sound

    std::vector<float> left, right;
    Finish(left, right);
    ASSERT_GT(left.size(), kCaptureRate);
    EXPECT_LT(Peak(left, Span{0, left.size()}), 1e-3) << "the replaced sound was heard";
}

INSTANTIATE_TEST_SUITE_P(FAudio, StalledSubmit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnItsWayIn" : "OnItsWayOut"; });

// Through the exported functions: a play on one thread whose SubmitSourceBuffer fails on
// the audio thread is told to that thread's next call, even after another thread's
// CreateAudioEngine replaced the engine in between; the other thread hears nothing of it.
class HookedExports : public ::testing::Test {
protected:
    HookedExports() { brellow::api::ShutdownLibrary(false); }
    ~HookedExports() override { brellow::api::ShutdownLibrary(false); }
    DiskCapture capture_;
};

TEST_F(HookedExports, AFailureReachesThePlayingThreadAcrossANewEngine) {
    ASSERT_EQ(CreateAudioEngine(1), 1) << BrellowLastError();
    brellow::testing::TempFile file(Tone(1, 480, 0.5));
    ASSERT_EQ(CreateSoundEffectInstance(0, file.widePath().c_str()), 0) << BrellowLastError();
    DirectX::AudioEngine* engine = brellow::api::testing::CurrentEngine();
    ASSERT_TRUE(WaitFor([&] { return engine->FinishedProcessingPasses() > 0; }));

    hook::FailNextSubmitOffThisThread(0x88960001u);
    std::atomic<bool> played{false}, go{false};
    std::string playText = "unset", nextText = "unset";
    std::thread player([&] {
        SoundEffectPlayVolPtchPan(0, 1, 0, 0);
        playText = BrellowLastError();
        played = true;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SoundEffectInstanceSetVolume(0, 0.5);
        nextText = BrellowLastError();
    });
    ASSERT_TRUE(WaitFor([&] { return played && hook::ArmedCallReached(); }));
    const uint64_t passes = engine->FinishedProcessingPasses();
    ASSERT_TRUE(WaitFor([&] { return engine->FinishedProcessingPasses() > passes; }));

    ASSERT_EQ(CreateAudioEngine(1), 1) << BrellowLastError();
    EXPECT_STREQ(BrellowLastError(), "");
    go = true;
    player.join();
    EXPECT_EQ(playText, "");
    EXPECT_EQ(nextText, "One-shot did not play: SubmitSourceBuffer failed with HRESULT 88960001");
    SoundEffectInstanceSetVolume(0, 0.5);
    EXPECT_STREQ(BrellowLastError(), "");
}

}  // namespace
}  // namespace brellow::test
