// Calls that cannot be carried out: no engine, bad or empty slots, engines that fail to
// start, platform failures while playing. Each is refused with a reason and changes
// nothing; nothing ever escapes as an exception.
#include "api_fixture.h"

#include <ostream>

#include "platform/system.h"

#include <filesystem>
#include <functional>
#include <thread>

namespace brellow::testing {
namespace {

// The slot functions, each as a call on a slot.
struct SlotCall {
    const char* name;
    std::function<void(uint32_t)> call;
};

// The list is built on the first call and shared by reference afterwards. An export added here is
// run against each row of kRefusals, so it has to refuse all four cases.
const std::vector<SlotCall>& SlotCalls() {
    static const std::vector<SlotCall> calls = {
        {"SoundEffectPlayVolPtchPan", [](uint32_t s) { SoundEffectPlayVolPtchPan(s, 0.5, 0.5, 0.5); }},
        {"SoundEffectInstanceSetVolume", [](uint32_t s) { SoundEffectInstanceSetVolume(s, 0.5); }},
        {"SoundEffectInstanceSetPitch", [](uint32_t s) { SoundEffectInstanceSetPitch(s, 0.5); }},
        {"SoundEffectInstanceSetPan", [](uint32_t s) { SoundEffectInstanceSetPan(s, 0.5); }},
        {"SoundEffectInstancePlay", [](uint32_t s) { SoundEffectInstancePlay(s); }},
        {"SoundEffectInstancePause", [](uint32_t s) { SoundEffectInstancePause(s); }},
        {"SoundEffectInstanceResume", [](uint32_t s) { SoundEffectInstanceResume(s); }},
        {"SoundEffectInstanceStop", [](uint32_t s) { SoundEffectInstanceStop(s); }},
        {"BrellowSoundInfo", [](uint32_t s) {
             // The loop that runs these calls sees no return value, so the -1 is checked in here.
             // The record starts zeroed: frames still being 0 shows that the refused call filled
             // nothing in.
             BrellowSoundInfoData info = {};
             // The call also refuses a record whose size is too small, with a different code.
             // Setting the size leaves the slot or the engine as the only reason to refuse.
             info.size = sizeof(info);
             EXPECT_EQ(BrellowSoundInfo(s, &info), -1);
             EXPECT_EQ(info.frames, 0u);
         }},
    };
    return calls;
}

struct Refusal {
    const char* name;
    bool engine;        // create an engine with 3 slots, slot 1 loaded and playing
    // Passed to the call even when no engine exists.
    uint32_t slot;
    const char* reason;  // part of BrellowLastError()
    int32_t code;        // BrellowLastErrorCode()
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// With three slots the valid indexes are 0 to 2. So 3 is the first one out of range, 0xFFFFFFFF
// would wrap to 0 if a bounds check added one to it, and 2 is in range but was never loaded.
const Refusal kRefusals[] = {
    {"NoEngine", false, 0, "No audio engine", BRELLOW_E_NO_ENGINE},
    {"SlotAtTheCount", true, 3, "out of range", BRELLOW_E_BAD_SLOT},
    {"LargestSlot", true, 0xFFFFFFFFu, "out of range", BRELLOW_E_BAD_SLOT},
    {"EmptySlot", true, 2, "empty", BRELLOW_E_EMPTY_SLOT},
};

class Refused : public ApiTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, EverySlotCallIsIgnoredWithAReason) {
    const Refusal& r = GetParam();
    if (r.engine) {
        ASSERT_EQ(CreateAudioEngine(3), 1);
        ASSERT_EQ(Load(1, fileA), 1);
        SoundEffectInstancePlay(1);
        ASSERT_EQ(LastError(), "");
    }
    for (const SlotCall& c : SlotCalls()) {
        SCOPED_TRACE(c.name);
        // Only platform calls logged after this mark count, which keeps the setup's own voice and
        // buffer calls out of the check for an empty log.
        const size_t mark = Mark();
        c.call(r.slot);
        EXPECT_NE(LastError().find(r.reason), std::string::npos) << LastError();
        EXPECT_EQ(BrellowLastErrorCode(), r.code);
        EXPECT_TRUE(fake->Calls(Since(mark)).empty()) << ::testing::PrintToString(fake->Log(Since(mark)));
        // A good call afterwards clears the failure.
        if (r.engine) {
            // This also resets the text between rounds: the reason found in the next round must
            // come from that round's call and not from this one.
            SoundEffectInstanceSetVolume(1, 1.0);
            EXPECT_EQ(LastError(), "");
        }
    }
    // Loading is refused for the same reasons, except that an empty slot in range loads.
    const bool loadable = r.engine && r.slot == 2;
    // A successful load returns the slot's index, so the empty slot 2 gives 2 where the other
    // cases give -1.
    EXPECT_EQ(CreateSoundEffectInstance(r.slot, fileB.widePath().c_str()), loadable ? 2 : -1);
    if (!loadable) {
        EXPECT_NE(LastError().find(r.reason), std::string::npos) << LastError();
        EXPECT_EQ(BrellowLastErrorCode(), r.code);
    }
    // The UTF-8 load refuses the same way.
    if (!loadable) {
        EXPECT_EQ(BrellowLoadFileUtf8(r.slot, fileB.path().c_str()), -1);
        EXPECT_NE(LastError().find(r.reason), std::string::npos) << LastError();
        EXPECT_EQ(BrellowLastErrorCode(), r.code);
    }
}

// The row's name becomes the end of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Api, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, BrellowEndLeavesEngineAndSlotsWorking) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    BrellowEnd();
    EXPECT_EQ(LastError(), "");
    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    SoundEffectInstancePlay(0);
    EXPECT_EQ(LastError(), "");
    // One submission from the one-shot and one from the instance, each with the whole of file A.
    EXPECT_EQ(SubmittedBytes(mark), (std::vector<UINT32>{kBytesA, kBytesA}));
    EXPECT_EQ(Load(0, fileB), 0);
    BrellowEnd();
    BrellowEnd();  // more often than the engine was created: still harmless
    EXPECT_EQ(LastError(), "");
    const size_t later = Mark();
    SoundEffectInstancePlay(0);
    EXPECT_EQ(SubmittedBytes(later), std::vector<UINT32>{kBytesB});
}

TEST_F(ApiTest, BrellowEndWithoutAnEngineIsHarmless) {
    BrellowEnd();
    EXPECT_EQ(LastError(), "");
    // Not one platform call is logged, so ending without an engine does not create one on the way.
    EXPECT_EQ(fake->Calls().size(), 0u);
}

// --- CreateAudioEngine that fails: 0, and the previous engine and slots stay ---------------

struct EngineFailure {
    const char* name;
    // Run after the first engine is up and loaded, so that the failure meets only the second
    // CreateAudioEngine.
    std::function<void(FakePlatform&)> arrange;
    const char* reason;
};
void PrintTo(const EngineFailure& c, std::ostream* os) { *os << c.name; }

const EngineFailure kEngineFailures[] = {
    // (0x88960004, a device that is already open, has a second try: guest_test.cpp.)
    {"MasteringVoice", [](FakePlatform& f) { f.FailNext("CreateMasteringVoice", E_FAIL); },
     "AudioEngine failed (80004005) to initialize"},
    {"PlatformObject", [](FakePlatform& f) {
         // Both creation functions are made to fail, because an engine could still be had from the
         // other if only one did.
         f.FailNext("XAudio2CreateWithVersionInfo", E_OUTOFMEMORY);
         f.FailNext("XAudio2Create", E_OUTOFMEMORY);
     }, "AudioEngine"},
#if !defined(_WIN32)  // Windows events come straight from the system
    {"Event", [](FakePlatform&) { brellow::platform::testing::FailEventCreations(1); }, "CreateEvent"},
#endif
};

class EngineFails : public ApiTest, public ::testing::WithParamInterface<EngineFailure> {
protected:
    // The event failure is set outside the fake platform, so a fresh fake would not clear it.
    // Resetting it in the destructor covers tests that an ASSERT ends early, and keeps a leftover
    // failure from reaching the next test.
    ~EngineFails() override { brellow::platform::testing::FailEventCreations(0); }
};

TEST_P(EngineFails, ReturnsZeroAndChangesNothing) {
    const EngineFailure& c = GetParam();
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    ASSERT_EQ(Load(1, fileB), 1);
    SoundEffectInstancePlay(1);
    ASSERT_EQ(LastError(), "");
    // Voices are compared by name, so an old voice replaced by a new one would show even though
    // the number stayed the same.
    const auto voices = fake->LiveSourceVoices();

    c.arrange(*fake);
    const size_t mark = Mark();
    // Five slots are asked for where two exist, so that a count changed by mistake can be seen at
    // the end of the test.
    EXPECT_EQ(CreateAudioEngine(5), 0);
    EXPECT_NE(LastError().find(c.reason), std::string::npos) << LastError();
    EXPECT_EQ(fake->LiveEngines(), 1u) << "the failed engine left nothing behind";
    EXPECT_EQ(fake->LiveSourceVoices(), voices) << "the old engine's voices stay";
    // No Stop was sent, so slot 1's instance plays on through the failed call.
    EXPECT_TRUE(SourceCalls("Stop", mark).empty());

    // Same two slots, still made by the first engine: they play without a reload.
    const size_t after = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(after), std::vector<UINT32>{kBytesA});
    // Two voices in all on the first engine: slot 1's instance and the one-shot just played on
    // slot 0.
    EXPECT_EQ(fake->Count("CreateSourceVoice", "XAudio2#1"), 2u);
    // Had the count become 5, slot 2 would be in range and the reason would be "empty" instead.
    SoundEffectPlayVolPtchPan(2, 1, 0, 0);
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << "still two slots: " << LastError();
}

INSTANTIATE_TEST_SUITE_P(Api, EngineFails, ::testing::ValuesIn(kEngineFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, FailedFirstEngineLeavesNoEngine) {
    // With an old engine holding the device this code earns a second try. Here there is none to
    // close, so a single failure is enough to make the call return 0, and it is used up by the
    // time of the next create.
    fake->FailNext("CreateMasteringVoice", brellow::platform::kDeviceInvalidated);
    EXPECT_EQ(CreateAudioEngine(1), 0);
    EXPECT_EQ(Load(0, fileA), -1);
    EXPECT_NE(LastError().find("No audio engine"), std::string::npos) << LastError();
    EXPECT_EQ(CreateAudioEngine(1), 1);
    EXPECT_EQ(Load(0, fileA), 0);
}

// No output device is not a failure: the engine is silent and every call succeeds.
TEST_F(ApiTest, WithoutAnOutputDeviceEveryCallSucceedsSilently) {
    // The failure has to stand: one that applied only once would let a later attempt to open the
    // output succeed.
    fake->FailAlways("CreateMasteringVoice", brellow::platform::kNoDevice);
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(Load(0, fileA), 0);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    SoundEffectInstanceSetVolume(0, 0.5);
    SoundEffectInstancePlay(0);
    SoundEffectInstancePause(0);
    SoundEffectInstanceResume(0);
    SoundEffectInstanceStop(0);
    EXPECT_EQ(LastError(), "");
    // The calls above succeed without a single source voice being made.
    EXPECT_EQ(fake->Count("CreateSourceVoice"), 0u);
}

// --- platform failures while playing ----------------------------------------------------

struct PlayFailure {
    const char* name;
    // The platform call that is made to fail, by its name in the fake's log.
    const char* op;
    bool oneShot;
    const char* text;
};
void PrintTo(const PlayFailure& c, std::ostream* os) { *os << c.name; }

// The same failing call reads differently by path: a refused Start gives "One-shot did not play"
// for a one-shot and the plain HRESULT text for an instance. 80004005 is E_FAIL in hex.
const PlayFailure kPlayFailures[] = {
    {"OneShotVolume", "SetVolume", true, "One-shot did not play: SetVolume failed with HRESULT 80004005"},
    {"OneShotStart", "Start", true, "One-shot did not play: Start failed with HRESULT 80004005"},
    {"OneShotSubmit", "SubmitSourceBuffer", true,
     "One-shot did not play: SubmitSourceBuffer failed with HRESULT 80004005"},
    {"OneShotVoice", "CreateSourceVoice", true, "CreateSourceVoice"},
    {"InstanceStart", "Start", false, "Failure with HRESULT of 80004005"},
    {"InstanceVoice", "CreateSourceVoice", false, "CreateSourceVoice"},
};

class PlayFails : public ApiTest, public ::testing::WithParamInterface<PlayFailure> {};

TEST_P(PlayFails, IsReportedAndTheNextPlayWorks) {
    const PlayFailure& c = GetParam();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    // Armed after the load, so the failure is met by the first play; the second play finds it used
    // up.
    fake->FailNext(c.op, E_FAIL);
    auto play = [&] {
        if (c.oneShot) SoundEffectPlayVolPtchPan(0, 0.5, 0, 0);
        else SoundEffectInstancePlay(0);
    };
    play();
    EXPECT_NE(LastError().find(c.text), std::string::npos) << LastError();
    // Marked after the failed play, which may have submitted its buffer before Start was refused.
    // Exactly one submission is then expected from the second play.
    const size_t mark = Mark();
    play();
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
}

INSTANTIATE_TEST_SUITE_P(Api, PlayFails, ::testing::ValuesIn(kPlayFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the failure text -------------------------------------------------------------------

TEST_F(ApiTest, LastErrorBelongsToTheCallingThread) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_EQ(LastError(), "");
    std::string otherThread;
    std::thread([&] {
        SoundEffectInstancePlay(7);
        // Copied into a string while the thread still runs, since the text belongs to that thread.
        // The join that follows makes reading the copy here free of a race.
        otherThread = BrellowLastError();
    }).join();
    EXPECT_NE(otherThread.find("out of range"), std::string::npos) << otherThread;
    EXPECT_EQ(LastError(), "") << "a failure on another thread is not this thread's";
}

// The whole file name reaches the host, however long the path.
TEST_F(ApiTest, LastErrorKeepsALongFileName) {
#if defined(_WIN32)
    GTEST_SKIP() << "paths over 260 characters need the long-path prefix there";
#endif
    ASSERT_EQ(CreateAudioEngine(1), 1);
    const std::string top = TestTempDir() + "/" + std::string(200, 'a');
    std::string dir = top;
    // Five folder names of 200 characters make a path of over 1000, while each single name stays
    // below the usual limit of 255.
    for (char c = 'b'; c <= 'e'; ++c) dir += "/" + std::string(200, c);
    // The folders must exist so that only the file is missing. That gives 80070002, file not
    // found; a missing folder would give 80070003.
    std::filesystem::create_directories(dir);
    const std::string name = dir + "/missing.wav";
    const PathString path = ToPathString(name);
    EXPECT_EQ(CreateSoundEffectInstance(0, path.c_str()), -1);
    std::filesystem::remove_all(top);
    // The whole text is compared, so a name shortened at any point fails the test.
    EXPECT_EQ(LastError(), "SoundEffect failed (80070002) to load from .wav file \"" + name +
                               "\": the file does not exist");
}

}  // namespace
}  // namespace brellow::testing
