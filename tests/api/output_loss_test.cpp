// The output going away under a host: the platform reports a critical error, the
// exported layer keeps every call working, tries a new engine now and then, and once one
// opens puts back what was playing, with its settings.
#include "api_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace brellow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kLost = "audio output lost; trying to reopen";
const HRESULT kInvalidated = brellow::platform::kDeviceInvalidated;

// Engine XAudio2#1 with slot 0 (file A) looping with its own settings, slot 1 (file B)
// paused, slot 2 (file A) loaded and never played; slot 3 stays empty.
class OutputLossTest : public ApiTest {
protected:
    // Each reopening is waited for, so that its calls come in the call that made it.
    OutputLossTest() {
        SetInterval(std::chrono::milliseconds(0));
        brellow::api::testing::SetRecoveryWait(std::chrono::seconds(10));
    }
    ~OutputLossTest() override {
        SetInterval(std::chrono::milliseconds(250));
        brellow::api::testing::SetRecoveryWait(std::chrono::milliseconds(0));
    }

    static void SetInterval(std::chrono::milliseconds interval) {
        brellow::api::testing::SetReopenInterval(interval);
    }

    void StartSession() {
        ASSERT_EQ(CreateAudioEngine(4), 1);
        ASSERT_EQ(Load(0, fileA), 0);
        ASSERT_EQ(Load(1, fileB), 1);
        ASSERT_EQ(Load(2, fileA), 2);
        SoundEffectInstanceSetVolume(0, 0.5);
        SoundEffectInstanceSetPitch(0, 1.0);
        SoundEffectInstanceSetPan(0, -1.0);
        SoundEffectInstancePlay(0);
        SoundEffectInstancePlay(1);
        SoundEffectInstancePause(1);
        ASSERT_EQ(LastError(), "");
        ASSERT_EQ(fake->LiveSourceVoices(), (std::vector<std::string>{"Source#1", "Source#2"}));
    }

    // The platform calls of one open attempt that fails at CreateMasteringVoice.
    static std::vector<std::string> FailedOpen(int engine, HRESULT hr) {
        const std::string e = "XAudio2#" + std::to_string(engine);
        return {"XAudio2CreateWithVersionInfo(0, 1, 0xA000007) -> " + e,
                e + ".RegisterForCallbacks(cb)",
                e + ".CreateMasteringVoice(0, 0, 0, default, null, 6) -> " + HresultText(hr),
                e + ".Release()"};
    }
};

TEST_F(OutputLossTest, ReopenFailuresThenSuccessWithTheExactCalls) {
    StartSession();
    fake->RaiseCriticalError(kInvalidated);

    // No device yet (the silent state) and a device that will not open are both no recovery.
    fake->FailNext("CreateMasteringVoice", brellow::platform::kNoDevice);
    size_t mark = Mark();
    SoundEffectPlayVolPtchPan(2, 1, 0, 0);
    EXPECT_EQ(LastError(), kLost);
    // The one-shot got no voice from the dead engine.
    EXPECT_EQ(fake->HostCalls({}, mark), FailedOpen(2, brellow::platform::kNoDevice));

    fake->FailNext("CreateMasteringVoice", kInvalidated);
    mark = Mark();
    SoundEffectInstanceSetVolume(0, 0.25);  // a setting changed while the output is gone
    EXPECT_EQ(LastError(), kLost);
    EXPECT_EQ(fake->HostCalls({}, mark),
              [&] {
                  auto calls = FailedOpen(3, kInvalidated);
                  calls.push_back("Source#1.SetVolume(0.25, 0)");  // the dead engine's voice
                  return calls;
              }());

    mark = Mark();
    SoundEffectInstanceSetPan(2, 0.0);
    EXPECT_EQ(LastError(), "");
    // The dead engine tells its registered objects in address order, so the two
    // instances' voices may go in either order: put slot 0's first.
    const std::vector<std::string> dropTwo = {"Source#2.Stop(0, 0)", "Source#2.FlushSourceBuffers()",
                                              "Source#2.DestroyVoice()"};
    std::vector<std::string> calls = fake->HostCalls({}, mark);
    ASSERT_GE(calls.size(), 12u);
    const auto drops = calls.begin() + 6;
    if (std::equal(dropTwo.begin(), dropTwo.end(), drops)) {
        std::swap_ranges(drops, drops + 3, drops + 3);
    }
    EXPECT_THAT(
        calls,
        ElementsAre(
            // The new engine opens first...
            "XAudio2CreateWithVersionInfo(0, 1, 0xA000007) -> XAudio2#4",
            "XAudio2#4.RegisterForCallbacks(cb)",
            "XAudio2#4.CreateMasteringVoice(0, 0, 0, default, null, 6) -> Master#2",
            "Master#2.GetChannelMask()", "Master#2.GetVoiceDetails()",
            "X3DAudioInitialize(0x3, 343.5)",
            // ...then the dead one goes, with the instances' voices on it...
            "Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()", "Source#1.DestroyVoice()",
            "Source#2.Stop(0, 0)", "Source#2.FlushSourceBuffers()", "Source#2.DestroyVoice()",
            "XAudio2#1.UnregisterForCallbacks(cb)", "XAudio2#1.StopEngine()",
            "Master#1.DestroyVoice()", "XAudio2#1.Release()",
            // ...slot 0 plays again with its volume, pitch and pan...
            "XAudio2#4.CreateSourceVoice({tag=1 ch=1 rate=44100 bits=16}, 0, 2, cb, null, null) -> Source#3",
            "Source#3.SetVolume(0.25, 0)", "Source#3.SetFrequencyRatio(2, 0)",
            "Source#3.SetOutputMatrix(null, 1, 2, [1 0], 0)", "Source#3.Start(0, 0)",
            "Source#3.SubmitSourceBuffer({flags=0x40 bytes=200 data=ptr play=0,0 loop=0,0,255 ctx=null}, null)",
            // ...slot 1 is queued again and paused, slot 2 waits for its next play.
            "XAudio2#4.CreateSourceVoice({tag=1 ch=1 rate=44100 bits=16}, 0, 2, cb, null, null) -> Source#4",
            "Source#4.Start(0, 0)",
            "Source#4.SubmitSourceBuffer({flags=0x40 bytes=600 data=ptr play=0,0 loop=0,0,255 ctx=null}, null)",
            "Source#4.Stop(0, 0)"));
    EXPECT_EQ(fake->LiveEngines(), 1u);

    // Slot 1 resumes from where it was put back; slot 2 is reloaded on its next play.
    mark = Mark();
    SoundEffectInstanceResume(1);
    SoundEffectPlayVolPtchPan(2, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(fake->HostCalls("Source#4", mark), std::vector<std::string>{"Source#4.Start(0, 0)"});
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
}

TEST_F(OutputLossTest, WhileLostEveryCallWorksAndNoVoiceIsMade) {
    StartSession();
    fake->RaiseCriticalError(kInvalidated);
    fake->FailAlways("CreateMasteringVoice", kInvalidated);
    SetInterval(std::chrono::hours(1));
    SoundEffectInstanceSetVolume(0, 1.0);  // the one attempt this hour
    ASSERT_EQ(fake->Count("XAudio2CreateWithVersionInfo"), 2u);

    const size_t mark = Mark();
    for (int i = 0; i < 200; ++i) {
        SoundEffectPlayVolPtchPan(static_cast<uint32_t>(i % 3), 1, 0, 0);
        EXPECT_EQ(LastError(), kLost);
    }
    SoundEffectInstanceStop(0);
    EXPECT_EQ(LastError(), kLost);
    SoundEffectInstancePlay(2);  // no voice on a dead engine
    EXPECT_EQ(LastError(), kLost);
    // A call that fails for its own reason says that reason.
    SoundEffectInstancePlay(3);
    EXPECT_NE(LastError().find("empty"), std::string::npos) << LastError();
    EXPECT_EQ(Load(9, fileA), -1);
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();
    // Loading still works, onto the dead engine, and reports the loss.
    EXPECT_EQ(Load(3, fileB), 3);
    EXPECT_EQ(LastError(), kLost);

    // No new engine was tried, and no voice made: the one-shots did not pile up.
    EXPECT_EQ(fake->Count("XAudio2CreateWithVersionInfo"), 2u);
    EXPECT_THAT(fake->Calls(Since(mark, {}, {"CreateSourceVoice"})), IsEmpty());
    EXPECT_EQ(fake->Calls(Since(mark, "Source#1")).size(), 2u);  // the Stop: Stop + Flush
}

TEST_F(OutputLossTest, ReopeningIsTriedOnlyOncePerInterval) {
    StartSession();
    fake->RaiseCriticalError(kInvalidated);
    fake->FailAlways("CreateMasteringVoice", kInvalidated);
    SetInterval(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    size_t calls = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(350)) {
        SoundEffectInstanceSetVolume(0, 0.5);
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t attempts = fake->Count("XAudio2CreateWithVersionInfo") - 1;
    EXPECT_GT(calls, 50u);
    // One at once, then one every 100 ms: 4 in 350 ms (a slow machine may make fewer).
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 4u);
}

TEST_F(OutputLossTest, ASlotWhoseFileIsGoneStaysSilentAndTheOthersComeBack) {
    TempFile doomed{MonoWav(kFramesB)};
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    ASSERT_EQ(Load(1, doomed), 1);
    SoundEffectInstancePlay(0);
    SoundEffectInstancePlay(1);
    fake->RaiseCriticalError(kInvalidated);
    std::filesystem::remove(doomed.path());

    const size_t mark = Mark();
    SoundEffectInstanceSetVolume(0, 1.0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
    SoundEffectInstancePlay(1);
    EXPECT_NE(LastError().find("SoundEffect failed (80070002)"), std::string::npos) << LastError();
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
}

TEST_F(OutputLossTest, ALaterLossRecoversAgainAndAStoppedLoopStaysStopped) {
    StartSession();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        fake->RaiseCriticalError(kInvalidated);
        fake->FailNext("CreateMasteringVoice", kInvalidated);
        SoundEffectInstanceStop(1);  // stopped while the output is gone: not put back
        EXPECT_EQ(LastError(), kLost);
        const size_t mark = Mark();
        SoundEffectInstanceSetPitch(0, 1.0);
        EXPECT_EQ(LastError(), "");
        EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
        EXPECT_EQ(fake->LiveEngines(), 1u);
        EXPECT_EQ(fake->LiveSourceVoices().size(), 1u);
    }
}

// A loop started while the output is gone gets no voice, and plays once it is back; one
// started and stopped (or paused) meanwhile does not.
TEST_F(OutputLossTest, ALoopStartedWhileLostPlaysOnceTheOutputIsBack) {
    StartSession();
    ASSERT_EQ(Load(3, fileB), 3);
    fake->RaiseCriticalError(kInvalidated);
    // One failed attempt, then none until the interval is short again.
    SetInterval(std::chrono::hours(1));
    fake->FailNext("CreateMasteringVoice", kInvalidated);
    SoundEffectInstancePlay(2);
    EXPECT_EQ(LastError(), kLost);
    EXPECT_EQ(BrellowInstanceState(2), 0);
    SoundEffectInstancePlay(3);
    SoundEffectInstanceStop(3);
    EXPECT_EQ(LastError(), kLost);
    SetInterval(std::chrono::milliseconds(0));
    const size_t mark = Mark();
    SoundEffectInstanceSetPitch(0, 1.0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(BrellowInstanceState(0), 1);
    EXPECT_EQ(BrellowInstanceState(1), 2);
    EXPECT_EQ(BrellowInstanceState(2), 1);
    EXPECT_EQ(BrellowInstanceState(3), 0);
    EXPECT_EQ(SubmittedBytes(mark), (std::vector<UINT32>{kBytesA, kBytesB, kBytesA}));

    // Played once: a later loss and recovery does not start it again after a stop.
    SoundEffectInstanceStop(2);
    fake->RaiseCriticalError(kInvalidated);
    SoundEffectInstanceSetPitch(0, 0.0);
    EXPECT_EQ(BrellowInstanceState(2), 0);
}

TEST_F(OutputLossTest, CreateAudioEngineWhileLostReplacesTheDeadEngine) {
    StartSession();
    fake->RaiseCriticalError(kInvalidated);
    fake->FailNext("CreateMasteringVoice", kInvalidated);  // the attempt inside the call
    EXPECT_EQ(CreateAudioEngine(4), 1);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(fake->LiveEngines(), 1u);
    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(2, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
}


// Losses, failed and successful reopenings among every kind of call, in a fixed random
// order: no platform misuse, no leak (the guard checks both), and in the end the sound
// comes back.
TEST_F(OutputLossTest, LossesAmongEveryKindOfCall) {
    fake->StartAutoDelivery();
    std::mt19937 random(13);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto missing = fileA.widePath() + ToPathString("-missing");
    bool failing = false;
    int losses = 0, recoveries = 0;
    ASSERT_EQ(CreateAudioEngine(3), 1);
    for (int step = 0; step < 3000; ++step) {
        const uint32_t slot = static_cast<uint32_t>(pick(4));  // 3 is out of range mostly
        const int op = pick(14);
        const bool wasLost = LastError() == kLost;
        const size_t mark = Mark();
        switch (op) {
            case 0: fake->RaiseCriticalError(kInvalidated); break;
            case 1:
                failing = !failing;
                fake->ClearFailures();
                if (failing) fake->FailAlways("CreateMasteringVoice", kInvalidated);
                break;
            case 2: CreateAudioEngine(static_cast<uint32_t>(pick(4))); break;
            case 3: Load(slot, pick(2) ? fileA : fileB); break;
            case 4: CreateSoundEffectInstance(slot, missing.c_str()); break;
            case 5: SoundEffectInstancePlay(slot); break;
            case 6: SoundEffectInstancePause(slot); break;
            case 7: SoundEffectInstanceResume(slot); break;
            case 8: SoundEffectInstanceStop(slot); break;
            case 9: SoundEffectInstanceSetVolume(slot, 0.5); break;
            case 10: SoundEffectInstanceSetPitch(slot, -0.5); break;
            case 11: SoundEffectInstanceSetPan(slot, 0.25); break;
            default: SoundEffectPlayVolPtchPan(slot, 1, 0, 0); break;
        }
        if (!wasLost && LastError() == kLost) ++losses;
        if (op > 2)
            for (const FakeCall& c : fake->Calls(Since(mark, {}, {"CreateMasteringVoice"})))
                if (c.result == S_OK) ++recoveries;
    }
    // The mix reached both sides often.
    EXPECT_GT(losses, 20);
    EXPECT_GT(recoveries, 20);
    fake->ClearFailures();
    ASSERT_EQ(CreateAudioEngine(3), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstancePlay(0);
    fake->RaiseCriticalError(kInvalidated);
    const size_t mark = Mark();
    SoundEffectInstanceSetVolume(0, 1.0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
    fake->StopAutoDelivery();
    EXPECT_EQ(fake->LiveEngines(), 1u);
}

}  // namespace
}  // namespace brellow::testing
