// Opening and closing the output: step order, every undo path, the silent state,
// loading the platform once, teardown order, and the exception types.
#include "engine/audio_engine.h"
#include "fake_platform.h"
#include "probe_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using brellow::testing::FakeOptions;
using brellow::testing::FakePlatformGuard;
using brellow::testing::IndexOf;
using brellow::testing::LogFilter;
using brellow::testing::ProbeNotify;
using DirectX::AudioEngine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Of the failures tried in this file, this is the one that turns a failed open into a silent
// engine. The log prints it as 0x80070490.
constexpr HRESULT kNoDevice = brellow::platform::kNoDevice;

// The complete host log of a default open against a stereo fake. ElementsAreArray compares it
// entry by entry, so an added, dropped or reordered platform call fails the test even when the
// engine ends up in the right state.
const std::vector<std::string> kOpenCalls = {
    "LoadEntryPoints()",
    "XAudio2CreateWithVersionInfo(0, 1, 0xA000007) -> XAudio2#1",
    "XAudio2#1.RegisterForCallbacks(cb)",
    "XAudio2#1.CreateMasteringVoice(0, 0, 0, default, null, 6) -> Master#1",
    "Master#1.GetChannelMask()",
    "Master#1.GetVoiceDetails()",
    "X3DAudioInitialize(0x3, 343.5)",
};

TEST(OpenOutput, MakesEveryStepInOrderAndStoresTheOutput) {
    FakePlatformGuard fake;
    // The fake is declared before the engine, so it is destroyed after it: the engine's closing
    // calls still reach a live platform. The other tests keep the same order.
    AudioEngine engine;
    EXPECT_THAT(fake->HostCalls(), ElementsAreArray(kOpenCalls));
    EXPECT_FALSE(engine.IsSilent());
    EXPECT_EQ(engine.OutputChannelMask(), 0x3u);
    EXPECT_EQ(engine.OutputChannelCount(), 2u);
    EXPECT_EQ(fake->NameOf(engine.OutputMasteringVoice()), "Master#1");
    // A default engine opens no reverb, which also shows in the log: the mastering voice is the
    // only voice created.
    EXPECT_EQ(engine.OutputReverbVoice(), nullptr);
    // The master volume stays 1: the mastering voice's SetVolume is never called.
    EXPECT_EQ(fake->Count("SetVolume"), 0u);
}

TEST(OpenOutput, PassesTheDeviceAndCategoryAndReadsAWideOutput) {
    // The options go into the guard's constructor, so they have to be filled in before the guard
    // is made.
    FakeOptions options;
    options.outputChannels = 6;
    options.outputChannelMask = 0x3F;
    options.outputSampleRate = 44100;
    FakePlatformGuard fake(options);
    const char16_t device[] = u"speakers";
    // The cast hands the UTF-16 literal over as PathChar, which works only while PathChar is 16
    // bits wide. The log must print the name back as "speakers".
    AudioEngine engine(reinterpret_cast<const brellow::platform::PathChar*>(device),
                       AudioCategory_Media);
    const auto log = fake->HostCalls();
    // Only the device and the category differ from the default open: the category is 11 here
    // instead of 6. The three zeros stay, so the fake's six channels and 44100 Hz are read from
    // the output and not requested by the engine.
    EXPECT_NE(IndexOf(log, "XAudio2#1.CreateMasteringVoice(0, 0, 0, \"speakers\", null, 11) -> Master#1"), -1);
    EXPECT_NE(IndexOf(log, "X3DAudioInitialize(0x3F, 343.5)"), -1);
    EXPECT_EQ(engine.OutputChannelMask(), 0x3Fu);
    EXPECT_EQ(engine.OutputChannelCount(), 6u);
}

// The two flags say which creation functions the loader hands out, and expectedCall is the one log
// entry that must follow the load.
struct CreationCase {
    const char* name;
    bool create;
    bool versioned;
    const char* expectedCall;  // null: construction fails
};

// The class adds nothing of its own; TEST_P needs a named fixture type to attach the rows to.
class CreationFunction : public ::testing::TestWithParam<CreationCase> {};

TEST_P(CreationFunction, PrefersTheVersionedOne) {
    const CreationCase& c = GetParam();
    FakeOptions options;
    options.provideCreate = c.create;
    options.provideCreateWithVersionInfo = c.versioned;
    FakePlatformGuard fake(options);
    if (!c.expectedCall) {
        EXPECT_THROW(AudioEngine{}, std::exception);
        // The load itself succeeds in this row, so its entry carries no error code. Construction
        // fails afterwards, because neither function pointer was set.
        EXPECT_THAT(fake->HostCalls(), ElementsAre("LoadEntryPoints()"));
        // Nothing usable was found, so nothing was kept: the next engine looks again.
        EXPECT_THROW(AudioEngine{}, std::exception);
        // One load for each of the two attempts. A cached empty result would leave the count at 1.
        EXPECT_EQ(fake->LoaderCalls(), 2);
        return;
    }
    AudioEngine engine;
    const auto log = fake->HostCalls();
    // This has to be an ASSERT, because log[1] below would read past the end of a shorter log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], c.expectedCall);
    // The sum shows that the engine does not call both functions. In the "Both" row it is 0 + 1
    // and in "PlainOnly" 1 + 0. This relies on Count matching the whole operation name, since one
    // name is a prefix of the other.
    EXPECT_EQ(fake->Count("XAudio2Create") + fake->Count("XAudio2CreateWithVersionInfo"), 1u);
}

// The lambda turns each row's name into the test's suffix, so names must be unique and made of
// characters that GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(
    Engine, CreationFunction,
    ::testing::Values(
        CreationCase{"Both", true, true, "XAudio2CreateWithVersionInfo(0, 1, 0xA000007) -> XAudio2#1"},
        CreationCase{"VersionedOnly", false, true, "XAudio2CreateWithVersionInfo(0, 1, 0xA000007) -> XAudio2#1"},
        CreationCase{"PlainOnly", true, false, "XAudio2Create(0, 1) -> XAudio2#1"},
        CreationCase{"Neither", false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// One row per step that can fail: what is undone, and whether the engine is silent.
struct UndoCase {
    const char* name;
    // Must match the operation name the fake uses for its failure rules, which is the name in the
    // log without object or arguments.
    const char* op;
    HRESULT result;
    bool probe;  // give the loader a ProbeOutputDevice
    bool silent;
    // The whole host log, from the load through the failing call to the last undo call, not just
    // the undo part.
    std::vector<std::string> expected;
};

class OpenOutputUndo : public ::testing::TestWithParam<UndoCase> {};

// Each row makes one operation fail for good, then checks three things: how the failure reaches
// the caller, the exact calls that undo the earlier steps, and that no graph or mastering voice is
// left alive.
TEST_P(OpenOutputUndo, ReleasesWhatEarlierStepsMadeInOrder) {
    const UndoCase& c = GetParam();
#if defined(_WIN32)
    // The toolchain declares the mastering voice's GetChannelMask without a result.
    if (std::string(c.op) == "GetChannelMask") GTEST_SKIP() << "its failure cannot be seen there";
#endif
    FakeOptions options;
    options.provideProbe = c.probe;
    FakePlatformGuard fake(options);
    // The rule is set before the engine exists because the whole open sequence runs inside the
    // constructor.
    fake->FailAlways(c.op, c.result);

    std::unique_ptr<AudioEngine> engine;
    // Silent rows must construct normally and report an empty output: mask 0, no channels and no
    // mastering voice. The other rows must throw.
    if (c.silent) {
        EXPECT_NO_THROW(engine = std::make_unique<AudioEngine>());
        ASSERT_TRUE(engine);
        EXPECT_TRUE(engine->IsSilent());
        EXPECT_EQ(engine->OutputChannelMask(), 0u);
        EXPECT_EQ(engine->OutputChannelCount(), 0u);
        EXPECT_EQ(engine->OutputMasteringVoice(), nullptr);
    } else {
        // A hand-written try block is used because the exception's type, text and carried result
        // are all checked. The com_exception handler has to come first: the type derives from
        // std::exception, so the general handler would otherwise catch it.
        try {
            AudioEngine failed;
            ADD_FAILURE() << "construction succeeded";
        } catch (const DirectX::com_exception&) {
            ADD_FAILURE() << "a com_exception instead of std::exception \"AudioEngine\"";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "AudioEngine");
            // The result travels in a second type, detailed_failure, reached by a cast from the
            // std::exception. Callers that only know std::exception still see the plain text
            // "AudioEngine".
            if (auto* detailed = dynamic_cast<const DirectX::detailed_failure*>(&e))
                EXPECT_EQ(detailed->get_result(), c.result);
            else
                ADD_FAILURE() << "the HRESULT is not carried along";
        }
    }
    EXPECT_THAT(fake->HostCalls(), ElementsAreArray(c.expected));
    // These counts look at the fake's objects instead of its log, so they would also catch
    // something that was created but never undone.
    EXPECT_EQ(fake->LiveEngines(), 0u);
    EXPECT_EQ(fake->LiveMasteringVoices(), 0u);

    // A silent engine goes without a platform call.
    const size_t mark = fake->Mark();
    // Does something only in the silent rows. In the throwing rows the pointer was never set, and
    // resetting a null unique_ptr has no effect.
    engine.reset();
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
}

// The log shared by the rows that fail after callback registration has succeeded.
const std::vector<std::string> kUpToRegister = {
    "LoadEntryPoints()", "XAudio2CreateWithVersionInfo(0, 1, 0xA000007) -> XAudio2#1",
    "XAudio2#1.RegisterForCallbacks(cb)"};

// Both lists are taken by value, so appending to head changes a copy and kUpToRegister can be
// reused by every row. For "MasteringFails" the 3 shared entries and 2 further ones give an
// expected log of 5.
std::vector<std::string> Steps(std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Rows follow the order of the opening steps, and the undo runs backwards: the mastering voice, if
// made, is destroyed before the graph is released. No row expects UnregisterForCallbacks, which
// belongs to a normal close. "MasteringFails" and "NoDevice" fail the same call and differ only in
// the result, E_FAIL against kNoDevice, and that alone decides between throwing and silence. In
// "ProbeFindsNoDevice" the probe comes before CreateMasteringVoice, so that call is never made.
INSTANTIATE_TEST_SUITE_P(
    Engine, OpenOutputUndo,
    ::testing::Values(
        UndoCase{"LoadFails", "LoadEntryPoints", E_FAIL, false, false,
                 {"LoadEntryPoints() -> 0x80004005"}},
        UndoCase{"CreateFails", "XAudio2CreateWithVersionInfo", E_OUTOFMEMORY, false, false,
                 {"LoadEntryPoints()", "XAudio2CreateWithVersionInfo(0, 1, 0xA000007) -> 0x8007000E"}},
        UndoCase{"RegisterFails", "RegisterForCallbacks", E_FAIL, false, false,
                 {"LoadEntryPoints()", "XAudio2CreateWithVersionInfo(0, 1, 0xA000007) -> XAudio2#1",
                  "XAudio2#1.RegisterForCallbacks(cb) -> 0x80004005", "XAudio2#1.Release()"}},
        UndoCase{"MasteringFails", "CreateMasteringVoice", E_FAIL, false, false,
                 Steps(kUpToRegister, {"XAudio2#1.CreateMasteringVoice(0, 0, 0, default, null, 6) -> 0x80004005",
                                       "XAudio2#1.Release()"})},
        UndoCase{"NoDevice", "CreateMasteringVoice", kNoDevice, false, true,
                 Steps(kUpToRegister, {"XAudio2#1.CreateMasteringVoice(0, 0, 0, default, null, 6) -> 0x80070490",
                                       "XAudio2#1.Release()"})},
        UndoCase{"ProbeFindsNoDevice", "ProbeOutputDevice", kNoDevice, true, true,
                 Steps(kUpToRegister, {"ProbeOutputDevice() -> 0x80070490", "XAudio2#1.Release()"})},
        UndoCase{"ChannelMaskFails", "GetChannelMask", E_FAIL, false, false,
                 Steps(kUpToRegister, {"XAudio2#1.CreateMasteringVoice(0, 0, 0, default, null, 6) -> Master#1",
                                       "Master#1.GetChannelMask() -> 0x80004005", "Master#1.DestroyVoice()",
                                       "XAudio2#1.Release()"})},
        UndoCase{"X3DAudioFails", "X3DAudioInitialize", E_INVALIDARG, false, false,
                 Steps(kUpToRegister, {"XAudio2#1.CreateMasteringVoice(0, 0, 0, default, null, 6) -> Master#1",
                                       "Master#1.GetChannelMask()", "Master#1.GetVoiceDetails()",
                                       "X3DAudioInitialize(0x3, 343.5) -> 0x80070057", "Master#1.DestroyVoice()",
                                       "XAudio2#1.Release()"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenOutput, NoDeviceStillTellsRegisteredObjectsAtTeardown) {
    FakePlatformGuard fake;
    fake->FailAlways("CreateMasteringVoice", kNoDevice);
    auto engine = std::make_unique<AudioEngine>();
    ProbeNotify probe("A");
    engine->AttachNotify(&probe, false);
    // Starts as a non-null address that is never used as a voice, so the null check below proves
    // that AcquireVoice overwrote the pointer and did not merely leave it alone.
    IXAudio2SourceVoice* voice = reinterpret_cast<IXAudio2SourceVoice*>(&probe);
    // One 16-bit channel takes 2 bytes per frame, so 22050 frames per second make 44100 bytes per
    // second.
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
    engine->AcquireVoice(&format, 0, true, &voice);
    EXPECT_EQ(voice, nullptr);
    const size_t mark = fake->Mark();
    engine.reset();
    // The log is not limited to host calls here, so the single note also proves that closing a
    // silent engine calls nothing on the platform.
    EXPECT_THAT(fake->Log(LogFilter().From(mark)), ElementsAre("Note(A.NotifyEngineDestroyed)"));
}

TEST(OpenOutput, EventCreationFailureRaisesCreateEventBeforeAnyPlatformCall) {
#if defined(_WIN32)
    GTEST_SKIP() << "only the portable events can be made to fail";
#else
    // Each count gets a fresh fake, so the checks for zero loader calls are not disturbed by the
    // previous round.
    for (int count : {1, 2}) {
        SCOPED_TRACE(count);
        FakePlatformGuard fake;
        brellow::platform::testing::FailEventCreations(count);
        try {
            AudioEngine engine;
            ADD_FAILURE() << "construction succeeded";
        } catch (const std::exception& e) {
            // The text differs from the "AudioEngine" raised by a failed open, so a caller can
            // tell the two kinds of failure apart.
            EXPECT_STREQ(e.what(), "CreateEvent");
        }
        // The failure setting lives outside the fake, so a new guard is not relied on to clear it.
        // It is reset before the engine further down is constructed.
        brellow::platform::testing::FailEventCreations(0);
        // Events are created before the library is loaded, so a failure here has nothing on the
        // platform to undo.
        EXPECT_EQ(fake->LoaderCalls(), 0);
        EXPECT_THAT(fake->HostCalls(), IsEmpty());
        // Nothing is left failing for the next engine.
        EXPECT_NO_THROW(AudioEngine{});
    }
#endif
}

TEST(PlatformLibrary, IsLoadedOnceForTwoEngines) {
    FakePlatformGuard fake;
    {
        AudioEngine first;
        AudioEngine second;
        EXPECT_EQ(fake->LoaderCalls(), 1);
        EXPECT_EQ(fake->LiveEngines(), 2u);
        // Only the loaded entry points are shared; each engine opens a graph and a mastering voice
        // of its own.
        EXPECT_NE(first.OutputMasteringVoice(), second.OutputMasteringVoice());
    }
    // Both earlier engines are gone by now and the count still stays at 1, so the loaded entry
    // points outlive the engines that used them.
    AudioEngine third;
    EXPECT_EQ(fake->LoaderCalls(), 1);
}

TEST(PlatformLibrary, AFailedLoadIsTriedAgainByTheNextEngine) {
    FakePlatformGuard fake;
    // FailNext affects one load only, so the second engine can succeed without the rule being
    // removed.
    fake->FailNext("LoadEntryPoints", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_THROW(AudioEngine{}, std::exception);
    EXPECT_EQ(fake->LoaderCalls(), 1);
    AudioEngine engine;
    EXPECT_EQ(fake->LoaderCalls(), 2);
    EXPECT_FALSE(engine.IsSilent());
    AudioEngine another;
    // The successful second load is kept, unlike the failed first one, so the third engine adds no
    // call.
    EXPECT_EQ(fake->LoaderCalls(), 2);
}

TEST(CloseOutput, NotifiesEveryObjectBeforeStoppingThenDestroysVoicesThenReleases) {
    FakePlatformGuard fake;
    // Held by pointer so that the test decides when the engine closes. The probes are declared
    // later and would be destroyed first at the end of the scope, so the explicit reset must run
    // while they still exist.
    auto engine = std::make_unique<AudioEngine>();
    std::vector<std::unique_ptr<ProbeNotify>> probes;
    for (const char* name : {"P", "Q", "R"}) probes.push_back(std::make_unique<ProbeNotify>(name));
    for (auto& p : probes) engine->AttachNotify(p.get(), false);

    WAVEFORMATEX mono = {WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
    // Two 16-bit channels take 4 bytes per frame, and 22050 times 4 gives 88200 bytes per second.
    // The different format keeps this voice distinct from the mono one.
    WAVEFORMATEX stereo = {WAVE_FORMAT_PCM, 2, 22050, 88200, 4, 16, 0};
    IXAudio2SourceVoice* voice = nullptr;
    // The pointer is overwritten by the next call and never released here; destroying one-shot
    // voices is the engine's job when it closes.
    engine->AcquireVoice(&mono, 0, true, &voice);    // Source#1
    engine->AcquireVoice(&stereo, 0, true, &voice);  // Source#2
    // An instance voice, which its owner destroys when told the engine goes.
    engine->AcquireVoice(&mono, 0, false, &probes[1]->ownVoice);  // Source#3
    // The expected log below is written with these names, so the numbering has to hold before the
    // comparison means anything.
    ASSERT_THAT(fake->SourceVoices(), ElementsAre("Source#1", "Source#2", "Source#3"));

    // The set is walked in ascending address order.
    std::vector<ProbeNotify*> byAddress;
    // Heap addresses need not follow the order of creation, so the expected order is worked out
    // from the actual addresses and not written down as P, Q, R.
    for (auto& p : probes) byAddress.push_back(p.get());
    std::sort(byAddress.begin(), byAddress.end());
    std::vector<std::string> expected;
    for (ProbeNotify* p : byAddress) {
        expected.push_back("Note(" + p->name() + ".NotifyEngineDestroyed)");
        // The owner's own DestroyVoice falls directly after its note, wherever Q lands in the
        // address order, and so before the engine is stopped.
        if (p == probes[1].get()) expected.push_back("Source#3.DestroyVoice()");
    }
    // Callbacks are unregistered before the graph stops. Source voices go before the mastering
    // voice they feed, and the graph is released last.
    for (const char* call : {"XAudio2#1.UnregisterForCallbacks(cb)", "XAudio2#1.StopEngine()",
                             "Source#1.DestroyVoice()", "Source#2.DestroyVoice()", "Master#1.DestroyVoice()",
                             "XAudio2#1.Release()"})
        expected.push_back(call);

    const size_t mark = fake->Mark();
    engine.reset();
    EXPECT_THAT(fake->Log(LogFilter().From(mark)), ElementsAreArray(expected));
    EXPECT_THAT(fake->Leaks(), IsEmpty());
}

TEST(CloseOutput, AttachingTwiceRegistersOnceAndDetachedObjectsAreNotTold) {
    FakePlatformGuard fake;
    auto engine = std::make_unique<AudioEngine>();
    // Objects on the stack are registered by address and die before the engine pointer does, so
    // the reset below has to come first or the engine would notify dead objects.
    ProbeNotify kept("Kept"), gone("Gone"), never("Never");
    engine->AttachNotify(&kept, false);
    engine->AttachNotify(&kept, false);
    engine->AttachNotify(&gone, false);
    engine->DetachNotify(&gone, false, false);
    engine->DetachNotify(&never, true, false);  // not registered: changes nothing
    const size_t mark = fake->Mark();
    engine.reset();
    // Filtering on notes keeps the platform's closing calls out of the comparison, which is only
    // about who is told.
    EXPECT_THAT(fake->Log(LogFilter().Ops({"Note"}).From(mark)),
                ElementsAre("Note(Kept.NotifyEngineDestroyed)"));
}

// A load attaches one object and detaches another; the registry reuses what left.
TEST(CloseOutput, ObjectsAttachedAfterOthersLeftAreToldAndTheLeftAreNot) {
    FakePlatformGuard fake;
    auto engine = std::make_unique<AudioEngine>();
    std::vector<std::unique_ptr<ProbeNotify>> probes;
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G"})
        probes.push_back(std::make_unique<ProbeNotify>(name));
    // More leave than are kept for reuse, then more come than were kept.
    for (int i = 0; i < 6; ++i) engine->AttachNotify(probes[i].get(), false);
    for (int i = 0; i < 6; ++i) engine->DetachNotify(probes[i].get(), false, false);
    // The registry is empty at this point, so G and B are the first to be added after the six
    // removals.
    engine->AttachNotify(probes[6].get(), false);
    engine->AttachNotify(probes[1].get(), false);
    engine->AttachNotify(probes[6].get(), false);  // already there: still once
    engine->AttachNotify(probes[3].get(), false);
    // B leaves a second time, after being added again, so it must not be told although it was
    // registered twice.
    engine->DetachNotify(probes[1].get(), false, false);
    for (int i : {0, 2, 4, 5}) engine->AttachNotify(probes[i].get(), false);

    std::vector<ProbeNotify*> told;
    // G and D are still registered from above and A, C, E and F have just joined, which leaves
    // index 1, B, as the only one missing.
    for (int i : {0, 2, 3, 4, 5, 6}) told.push_back(probes[i].get());
    std::sort(told.begin(), told.end());
    std::vector<std::string> expected;
    for (ProbeNotify* p : told) expected.push_back("Note(" + p->name() + ".NotifyEngineDestroyed)");
    const size_t mark = fake->Mark();
    engine.reset();
    EXPECT_THAT(fake->Log(LogFilter().Ops({"Note"}).From(mark)), ElementsAreArray(expected));
}

TEST(CloseOutput, FreesRetiredRecordsOnlyAfterEveryVoiceIsDestroyed) {
    FakePlatformGuard fake;
    auto engine = std::make_unique<AudioEngine>();
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
    IXAudio2SourceVoice* voice = nullptr;
    engine->AcquireVoice(&format, 0, true, &voice);
    auto record = std::make_unique<ProbeNotify>("Retired");
    // With a pending count of 1 the record stays on the engine's retired list, as the count of 1
    // below confirms, so closing the engine is what frees it.
    record->pending = 1;
    record->noteDestruction = true;
    // Ownership moves to the engine here. From now on the test can follow the record only through
    // the note its destructor writes.
    engine->RetireSound(std::move(record));
    EXPECT_EQ(engine->RetiredSoundCount(), 1u);

    const size_t mark = fake->Mark();
    engine.reset();
    const auto log = fake->Log(LogFilter().From(mark));
    const long freed = IndexOf(log, "Note(Retired.~ProbeNotify)");
    // IndexOf gives -1 for a missing entry, so the test stops here if the record was never freed.
    ASSERT_NE(freed, -1);
    EXPECT_GT(freed, IndexOf(log, "Source#1.DestroyVoice()"));
    EXPECT_GT(freed, IndexOf(log, "XAudio2#1.StopEngine()"));
}

TEST(CloseOutput, AbandonedOutputLeavesTheMasteringVoiceAndTheGraphOpen) {
    FakeOptions options;
    options.failOnLeaks = false;  // leaking those two is the point
    FakePlatformGuard fake(options);
    auto engine = std::make_unique<AudioEngine>();
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
    IXAudio2SourceVoice* voice = nullptr;
    engine->AcquireVoice(&format, 0, true, &voice);
    // Changes what closing does: the callback is still unregistered, the graph stopped and the
    // source voice destroyed, but the two final steps, destroying the mastering voice and
    // releasing the graph, are left out.
    engine->AbandonOutput();
    const size_t mark = fake->Mark();
    engine.reset();
    EXPECT_THAT(fake->HostCalls({}, mark), ElementsAre("XAudio2#1.UnregisterForCallbacks(cb)", "XAudio2#1.StopEngine()",
                                                       "Source#1.DestroyVoice()"));
    // No callback is listed as still registered, because unregistering does happen even for an
    // abandoned output.
    EXPECT_THAT(fake->Leaks(), ElementsAre("Master#1 not destroyed", "XAudio2#1 not released"));
}

// A critical error from the platform marks the output dead: no more voices, one-shot or
// instance, and nothing else changes until a new engine replaces this one.
TEST(EngineCallback, CriticalErrorOnTheAudioThreadStopsHandingOutVoices) {
    FakePlatformGuard fake;
    AudioEngine engine;
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
    IXAudio2SourceVoice* before = nullptr;
    // An instance voice taken before the error, used below to show that a voice already handed out
    // can still be given back to a lost engine.
    engine.AcquireVoice(&format, 0, false, &before);
    ASSERT_NE(before, nullptr);
    EXPECT_FALSE(engine.OutputLost());

    fake->RaiseCriticalError(E_FAIL);
    EXPECT_EQ(fake->Count("OnCriticalError"), 1u);
    const size_t mark = fake->Mark();
    EXPECT_TRUE(engine.OutputLost());
    // Lost and silent are separate states: this engine did open an output, so it does not turn
    // silent when that output fails.
    EXPECT_FALSE(engine.IsSilent());
    for (bool oneshot : {true, false}) {
        // Any non-null address will do; it makes the null result visible as a write by
        // AcquireVoice.
        IXAudio2SourceVoice* voice = reinterpret_cast<IXAudio2SourceVoice*>(&format);
        engine.AcquireVoice(&format, 0, oneshot, &voice);
        EXPECT_EQ(voice, nullptr) << oneshot;
    }
    // Refusing both voices must happen inside the engine, without asking the platform.
    EXPECT_TRUE(fake->HostCalls({}, mark).empty());
    engine.ReleaseVoice(before);

    // The next engine starts with a working output.
    AudioEngine next;
    // The lost state belongs to one engine. The old engine still exists here and does not affect
    // the new one.
    EXPECT_FALSE(next.OutputLost());
    IXAudio2SourceVoice* voice = nullptr;
    next.AcquireVoice(&format, 0, true, &voice);
    EXPECT_NE(voice, nullptr);
}

// A silent engine has no output to lose.
TEST(EngineCallback, ASilentEngineIsNeverLost) {
    FakePlatformGuard fake;
    fake->FailNext("CreateMasteringVoice", kNoDevice);
    AudioEngine engine;
    ASSERT_TRUE(engine.IsSilent());
    // The open had registered its callback before it failed and released the graph, so raising an
    // error now must find no way to mark this engine as lost.
    fake->RaiseCriticalError(E_FAIL);
    EXPECT_FALSE(engine.OutputLost());
}

struct HresultCase {
    HRESULT hr;
    const char* text;  // null: ThrowOnFailure returns
};

TEST(ComException, ThrowOnFailureRaisesOnlyNegativeResultsWithTheirText) {
    // The first three rows are non-negative and must pass, up to 0x7FFFFFFF, the largest such
    // value. S_FALSE counts as success too. The last row ends in a letter digit, which pins the
    // text to eight upper-case hex digits without a 0x prefix.
    const HresultCase cases[] = {
        {S_OK, nullptr},
        {S_FALSE, nullptr},
        {0x7FFFFFFF, nullptr},
        {kNoDevice, "Failure with HRESULT of 80070490"},
        {E_FAIL, "Failure with HRESULT of 80004005"},
        {brellow::platform::kInvalidCall, "Failure with HRESULT of 88960001"},
        {static_cast<HRESULT>(0x8000000Au), "Failure with HRESULT of 8000000A"},
    };
    for (const HresultCase& c : cases) {
        SCOPED_TRACE(c.hr);
        if (!c.text) {
            EXPECT_NO_THROW(DirectX::ThrowOnFailure(c.hr));
            continue;
        }
        try {
            DirectX::ThrowOnFailure(c.hr);
            ADD_FAILURE() << "returned";
        } catch (const DirectX::com_exception& e) {
            // The exception must carry the original result as well as the text, so callers need
            // not parse the message.
            EXPECT_EQ(e.get_result(), c.hr);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(ComException, AllExceptionsShareOneTextBuffer) {
    const DirectX::com_exception first(E_FAIL);
    const DirectX::com_exception second(kNoDevice);
    // Both texts are fetched before either is compared, which is what exposes the sharing: the
    // second what() overwrites the text that firstText points to, so it now reads 80070490.
    const char* firstText = first.what();
    const char* secondText = second.what();
    EXPECT_EQ(firstText, secondText);
    EXPECT_STREQ(firstText, "Failure with HRESULT of 80070490");
    // Calling what() again through the base class writes the first exception's own text back, so
    // the text is formatted on each call. Copy it if another exception's what() may run before it
    // is used.
    const std::exception& base = first;
    EXPECT_STREQ(base.what(), "Failure with HRESULT of 80004005");
}

}  // namespace
