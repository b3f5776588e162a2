// A one-shot whose platform call fails on the audio thread, after its play returned: the
// failure is told to the thread that played it, by that thread's next call, never to
// another thread; it survives a new engine and a lost output; and it reads the same as
// when the play made the call itself.
#include "api_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace brellow::testing {
namespace {

constexpr const char* kSubmitFailed = "One-shot did not play: SubmitSourceBuffer failed with HRESULT 80004005";

class OneShotFailureTest : public ApiTest {
protected:
    void SetUp() override {
        ASSERT_EQ(CreateAudioEngine(2), 1);
        ASSERT_EQ(Load(0, fileA), 0);
        ASSERT_EQ(Load(1, fileB), 1);
        ASSERT_EQ(fake->RunProcessingPass(), 1u);  // plays are handed over from now on
    }

    // Plays slot 0 on its own thread, with its SubmitSourceBuffer failing on the audio
    // thread; the pass has run when this returns. The thread waits until told to make
    // its next call and returns that call's text.
    std::thread PlayFailingOnAnotherThread(std::string& nextText, std::atomic<bool>& go) {
        fake->FailNext("SubmitSourceBuffer", E_FAIL);
        std::thread player([this, &nextText, &go] {
            SoundEffectPlayVolPtchPan(0, 1, 0, 0);
            played = true;
            while (!go) std::this_thread::yield();
            SoundEffectInstanceSetVolume(1, 0.5);
            nextText = BrellowLastError();
        });
        while (!played) std::this_thread::yield();
        EXPECT_EQ(fake->RunProcessingPass(), 1u);
        return player;
    }

    std::atomic<bool> played{false};
};

TEST_F(OneShotFailureTest, IsToldToThePlayingThreadOnly) {
    std::string playerText;
    std::atomic<bool> go{false};
    std::thread player = PlayFailingOnAnotherThread(playerText, go);
    // Another thread's successful calls read "" (this one never played).
    EXPECT_EQ(Load(1, fileB), 1);
    EXPECT_EQ(LastError(), "");
    SoundEffectInstanceSetVolume(0, 0.5);
    EXPECT_EQ(LastError(), "");
    go = true;
    player.join();
    EXPECT_EQ(playerText, kSubmitFailed);
    EXPECT_EQ(LastError(), "");
}

// Another thread replaces the engine before the playing thread calls again.
TEST_F(OneShotFailureTest, SurvivesANewEngine) {
    std::string playerText;
    std::atomic<bool> go{false};
    std::thread player = PlayFailingOnAnotherThread(playerText, go);
    ASSERT_EQ(CreateAudioEngine(2), 1);
    EXPECT_EQ(LastError(), "");
    go = true;
    player.join();
    EXPECT_EQ(playerText, kSubmitFailed);
}

// While the output is lost the failure is said once, before the lost output's text,
// which every later call says.
TEST_F(OneShotFailureTest, IsToldWhileTheOutputIsLost) {
    fake->FailNext("SubmitSourceBuffer", E_FAIL);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    ASSERT_EQ(fake->RunProcessingPass(), 1u);
    fake->RaiseCriticalError(static_cast<HRESULT>(0x88960004u));
    fake->FailAlways("CreateMasteringVoice", static_cast<HRESULT>(0x88960004u));
    brellow::api::testing::SetReopenInterval(std::chrono::hours(1));
    SoundEffectInstanceSetVolume(1, 0.5);
    EXPECT_EQ(LastError(), kSubmitFailed);
    SoundEffectInstanceSetVolume(1, 0.5);
    EXPECT_EQ(LastError(), "audio output lost; trying to reopen");
    brellow::api::testing::SetReopenInterval(std::chrono::milliseconds(250));
}

// The output comes back on another thread's call, which replaces the dead engine while
// it still keeps the failure: the playing thread hears of it all the same.
TEST_F(OneShotFailureTest, SurvivesTheLostOutputComingBack) {
    std::string playerText;
    std::atomic<bool> go{false};
    std::thread player = PlayFailingOnAnotherThread(playerText, go);
    fake->RaiseCriticalError(static_cast<HRESULT>(0x88960004u));
    brellow::api::testing::SetReopenInterval(std::chrono::milliseconds(0));
    brellow::api::testing::SetRecoveryWait(std::chrono::seconds(10));
    SoundEffectInstanceSetVolume(0, 0.5);  // reopens
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(fake->Count("XAudio2CreateWithVersionInfo"), 2u) << "a new engine took over";
    go = true;
    player.join();
    EXPECT_EQ(playerText, kSubmitFailed);
    brellow::api::testing::SetRecoveryWait(std::chrono::milliseconds(0));
    brellow::api::testing::SetReopenInterval(std::chrono::milliseconds(250));
}

// One failure, one text, whichever thread made the call: before passes run (and with a
// full queue) the play makes it and says so itself; after, its thread's next call does.
struct SameTextCase {
    const char* op;
    double volume;
};

class OneShotFailureText : public ApiTest, public ::testing::WithParamInterface<SameTextCase> {};

TEST_P(OneShotFailureText, IsTheSameOnBothPaths) {
    const SameTextCase& c = GetParam();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    fake->FailNext(c.op, E_FAIL);
    SoundEffectPlayVolPtchPan(0, c.volume, 0, 0);  // no pass yet: made here
    const std::string direct = LastError();
    EXPECT_EQ(direct, std::string("One-shot did not play: ") + c.op + " failed with HRESULT 80004005");

    ASSERT_EQ(fake->RunProcessingPass(), 1u);
    fake->FailNext(c.op, E_FAIL);
    SoundEffectPlayVolPtchPan(0, c.volume == 1 ? 1 : c.volume / 2, 0, 0);
    EXPECT_EQ(LastError(), "");
    ASSERT_EQ(fake->RunProcessingPass(), 1u);
    SoundEffectInstanceStop(0);
    EXPECT_EQ(LastError(), direct);
}

INSTANTIATE_TEST_SUITE_P(Api, OneShotFailureText,
                         ::testing::Values(SameTextCase{"SetVolume", 0.5}, SameTextCase{"Start", 1},
                                           SameTextCase{"SubmitSourceBuffer", 1}),
                         [](const auto& info) { return std::string(info.param.op); });

}  // namespace
}  // namespace brellow::testing
