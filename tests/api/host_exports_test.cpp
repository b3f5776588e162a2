// The exports for hosts beyond C and for whole-game control, on the fake platform: UTF-8
// paths, error codes, copied texts, master volume, pause of everything, stopping
// one-shots and sound info, with the platform calls each makes.
#include "api_fixture.h"

#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <limits>

namespace brellow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Calls of `op` on the mastering voices since `from`.
std::vector<float> MasterVolumes(const FakePlatform& fake, size_t from) {
    std::vector<float> out;
    for (const FakeCall& c : fake.Calls(Since(from, {}, {"SetVolume"})))
        if (c.object.rfind("Master#", 0) == 0) out.push_back(c.value);
    return out;
}

class HostExportsTest : public ApiTest {};

// ---------------------------------------------------------------------------------
// UTF-8 paths

TEST_F(HostExportsTest, AUtf8PathLoadsAsItsUtf16FormDoes) {
    ASSERT_EQ(CreateAudioEngine(2), 1);
    // Two-byte, three-byte and four-byte characters in the name.
    const std::filesystem::path dir = std::filesystem::path(fileA.path()).parent_path();
    const std::filesystem::path named = dir / std::filesystem::path(u8"s\u00e9on-\u266b-\U0001F600.wav");
    std::filesystem::copy_file(fileB.path(), named, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(BrellowLoadFileUtf8(1, Utf8(named).c_str()), 1) << LastError();
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(BrellowLastErrorCode(), 0);
    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesB});
    std::filesystem::remove(named);
}

// A missing file, a folder and a null path give the texts and codes of the UTF-16 load.
TEST_F(HostExportsTest, FailedUtf8LoadsMatchTheUtf16Load) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    const std::string dir = Utf8(std::filesystem::path(fileA.path()).parent_path());
    const std::string missing = dir + "/no-such-\u00e9.wav";
    struct Case {
        const char* utf8;
        std::u16string utf16;
    } cases[] = {
        {missing.c_str(), std::filesystem::path(std::u8string(missing.begin(), missing.end())).u16string()},
        {dir.c_str(), std::filesystem::path(dir).u16string()},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8 ? c.utf8 : "null");
        const auto* wide = c.utf8 ? reinterpret_cast<const brellow_char16*>(c.utf16.c_str()) : nullptr;
        ASSERT_EQ(CreateSoundEffectInstance(0, wide), -1);
        const std::string text = LastError();
        const int32_t code = BrellowLastErrorCode();
        EXPECT_NE(code, 0);
        EXPECT_EQ(BrellowLoadFileUtf8(0, c.utf8), -1);
        EXPECT_EQ(LastError(), text);
        EXPECT_EQ(BrellowLastErrorCode(), code);
    }
    ASSERT_EQ(CreateSoundEffectInstance(0, reinterpret_cast<const brellow_char16*>(cases[0].utf16.c_str())), -1);
    EXPECT_EQ(BrellowLastErrorCode(), static_cast<int32_t>(0x80070002u));
}

// Invalid UTF-8 is refused with its reason and changes nothing: the slot keeps its sound.
TEST_F(HostExportsTest, InvalidUtf8IsRefusedAndTheSlotKeepsItsSound) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    const std::string good = fileB.path();
    struct Case {
        const char* label;
        std::string suffix;  // after the good path's folder
    } cases[] = {
        {"overlong slash", "\xC0\xAF" "x.wav"},
        {"overlong three bytes", "\xE0\x80\xAF.wav"},
        {"surrogate", "\xED\xA0\x80.wav"},
        {"past U+10FFFF", "\xF4\x90\x80\x80.wav"},
        {"lead F5", "\xF5\x80\x80\x80.wav"},
        {"stray continuation", "\x80.wav"},
        {"cut at the end", "x\xE2\x82"},
        {"Latin-1 e acute", "s\xE9on.wav"},
    };
    const std::string dir = Utf8(std::filesystem::path(good).parent_path()) + "/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir + c.suffix;
        EXPECT_EQ(BrellowLoadFileUtf8(0, path.c_str()), -1);
        const size_t at = c.label == std::string("cut at the end") || c.label == std::string("Latin-1 e acute")
                              ? dir.size() + 1
                              : dir.size();
        EXPECT_EQ(LastError(), "Path is not valid UTF-8 (byte " + std::to_string(at) +
                                   "): pass the file name as UTF-8, or as UTF-16 to "
                                   "CreateSoundEffectInstance");
        EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_INVALID_UTF8);
    }
    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
}

// ---------------------------------------------------------------------------------
// Error codes and copied texts

TEST_F(HostExportsTest, TheCodeNamesWhatFailedAndIsZeroAfterASuccess) {
    EXPECT_EQ(BrellowInstanceState(0), -1);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_NO_ENGINE);
    ASSERT_EQ(CreateAudioEngine(2), 1);
    EXPECT_EQ(BrellowLastErrorCode(), 0);
    SoundEffectInstancePlay(7);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_BAD_SLOT);
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_EMPTY_SLOT);
    EXPECT_EQ(CreateAudioEngine(BRELLOW_MAX_SLOTS + 1), 0);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_INVALIDARG);
    const Bytes notWave(64, 0x11);
    EXPECT_EQ(BrellowLoadFromMemory(0, notWave.data(), notWave.size()), -1);
    EXPECT_NE(BrellowLastErrorCode(), 0);
    EXPECT_THAT(LastError(), HasSubstr(HresultText(BrellowLastErrorCode()).substr(2)));
    // A device another program holds: the platform's own code.
    fake->FailNext("CreateMasteringVoice", static_cast<HRESULT>(0x88960004u));
    fake->FailNext("CreateMasteringVoice", static_cast<HRESULT>(0x88960004u));
    EXPECT_EQ(CreateAudioEngine(2), 0);
    EXPECT_EQ(BrellowLastErrorCode(), static_cast<int32_t>(0x88960004u));
    ASSERT_EQ(CreateAudioEngine(2), 1);
    // A platform call refused on an instance.
    ASSERT_EQ(Load(0, fileA), 0);
    fake->FailNext("SetVolume", E_OUTOFMEMORY);
    SoundEffectInstancePlay(0);
    SoundEffectInstanceSetVolume(0, 0.5);
    EXPECT_EQ(BrellowLastErrorCode(), E_OUTOFMEMORY);
    EXPECT_NE(LastError(), "");
    // Codes are per thread, as texts are.
    int32_t other = 1;
    std::thread([&] { other = BrellowLastErrorCode(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(BrellowLastErrorCode(), E_OUTOFMEMORY);
}

// A note after a call that did what it was asked (a dropped one-shot) is no failure.
TEST_F(HostExportsTest, ADroppedOneShotLeavesTheCodeZero) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    for (int i = 0; i < 1024; ++i) SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(LastError(), "One-shot dropped: 1023 one-shots are playing");
    EXPECT_EQ(BrellowLastErrorCode(), 0);
}

TEST_F(HostExportsTest, CopyLastErrorCutsOnACharacterBoundaryAndReturnsTheFullLength) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    // "é" is two bytes and "♫" three: a cut inside either backs up to its start.
    ASSERT_EQ(BrellowLoadFileUtf8(0, "/nonexistent/\xC3\xA9\xE2\x99\xAB.wav"), -1);
    const std::string text = LastError();
    const size_t e = text.find("\xC3\xA9");
    ASSERT_NE(e, std::string::npos) << text;
    struct Case {
        size_t size;
        size_t copied;
    } cases[] = {
        {text.size() + 1, text.size()}, {text.size() + 10, text.size()},
        {e + 1, e},       // room for everything before the é only
        {e + 2, e},       // half the é
        {e + 3, e + 2},   // the é
        {e + 4, e + 2}, {e + 5, e + 2},  // parts of the ♫
        {e + 6, e + 5}, {1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buffer(c.size + 4, '#');
        EXPECT_EQ(BrellowCopyLastError(buffer.data(), c.size), text.size());
        EXPECT_EQ(std::string(buffer.data()), text.substr(0, c.copied));
        EXPECT_EQ(buffer[c.size], '#') << "written past the size";
    }
    char untouched = '#';
    EXPECT_EQ(BrellowCopyLastError(&untouched, 0), text.size());
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(BrellowCopyLastError(nullptr, 100), text.size());
    // Copying is no call: the text and code stay.
    EXPECT_EQ(LastError(), text);
    EXPECT_EQ(BrellowLastErrorCode(), static_cast<int32_t>(0x80070003u));
    ASSERT_EQ(CreateAudioEngine(1), 1);
    char empty[4] = "xyz";
    EXPECT_EQ(BrellowCopyLastError(empty, sizeof(empty)), 0u);
    EXPECT_STREQ(empty, "");
}

// ---------------------------------------------------------------------------------
// Master volume

TEST_F(HostExportsTest, MasterVolumeReachesEveryEngineAndClampsLikeOtherVolumes) {
    EXPECT_EQ(BrellowGetMasterVolume(), 1.0);
    // Before any engine: kept for the first.
    BrellowSetMasterVolume(0.5);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(BrellowGetMasterVolume(), 0.5);
    size_t mark = Mark();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_THAT(MasterVolumes(*fake, mark), ElementsAre(0.5f));
    EXPECT_THAT(fake->HostCalls("Master#1", mark), ::testing::Contains("Master#1.SetVolume(0.5, 0)"));

    struct Case {
        double set;
        float sent;  // NaN: nothing sent
        double read;
    } cases[] = {
        {0.25, 0.25f, 0.25},
        {kNaN, std::numeric_limits<float>::quiet_NaN(), 0.25},
        {1e12, 16777216.0f, 16777216.0},
        {-1e12, -16777216.0f, -16777216.0},
        {0.0, 0.0f, 0.0},
        {1.0, 1.0f, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        mark = Mark();
        BrellowSetMasterVolume(c.set);
        EXPECT_EQ(LastError(), "");
        if (std::isnan(c.sent))
            EXPECT_THAT(MasterVolumes(*fake, mark), IsEmpty());
        else
            EXPECT_THAT(MasterVolumes(*fake, mark), ElementsAre(c.sent));
        EXPECT_EQ(BrellowGetMasterVolume(), c.read);
    }

    // Across a new engine; the volume back at 1 is not sent at all.
    BrellowSetMasterVolume(0.125);
    mark = Mark();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_THAT(MasterVolumes(*fake, mark), ElementsAre(0.125f));
    BrellowSetMasterVolume(1.0);
    mark = Mark();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_THAT(MasterVolumes(*fake, mark), IsEmpty());

    // A refused change keeps the old value, and says why.
    BrellowSetMasterVolume(0.75);
    fake->FailNext("SetVolume", E_FAIL);
    BrellowSetMasterVolume(0.3);
    EXPECT_NE(LastError(), "");
    EXPECT_EQ(BrellowLastErrorCode(), E_FAIL);
    EXPECT_EQ(BrellowGetMasterVolume(), 0.75);
}

TEST_F(HostExportsTest, MasterVolumeIsKeptWhenTheLostOutputReopens) {
    brellow::api::testing::SetReopenInterval(std::chrono::milliseconds(0));
    // The reopening is waited for, so that it comes within the next call.
    brellow::api::testing::SetRecoveryWait(std::chrono::seconds(10));
    ASSERT_EQ(CreateAudioEngine(1), 1);
    BrellowSetMasterVolume(0.4);
    fake->RaiseCriticalError(static_cast<HRESULT>(0x88890004u));
    const size_t mark = Mark();
    EXPECT_EQ(BrellowInstanceState(0), -1);  // any call: the output is reopened first
    EXPECT_THAT(MasterVolumes(*fake, mark), ElementsAre(0.4f));
    EXPECT_EQ(fake->LiveMasteringVoices(), 1u);
    EXPECT_EQ(BrellowGetMasterVolume(), 0.4f);
    brellow::api::testing::SetRecoveryWait(std::chrono::milliseconds(0));
    brellow::api::testing::SetReopenInterval(std::chrono::milliseconds(250));
}

// ---------------------------------------------------------------------------------
// Pause and resume of everything

// Slot 0's one-shot and slot 1's instance play; slot 2's instance was paused by the host.
class PauseAllTest : public HostExportsTest {
protected:
    void StartScene() {
        ASSERT_EQ(CreateAudioEngine(4), 1);
        ASSERT_EQ(Load(0, fileA), 0);
        ASSERT_EQ(Load(1, fileB), 1);
        ASSERT_EQ(Load(2, fileA), 2);
        ASSERT_EQ(Load(3, fileB), 3);
        SoundEffectPlayVolPtchPan(0, 1, 0, 0);
        SoundEffectInstancePlay(1);
        SoundEffectInstancePlay(2);
        SoundEffectInstancePause(2);
        ASSERT_EQ(LastError(), "");
        // Source#1: the one-shot, Source#2 and Source#3: the instances.
        ASSERT_EQ(fake->LiveSourceVoices(), (std::vector<std::string>{"Source#1", "Source#2", "Source#3"}));
    }
};

TEST_F(PauseAllTest, PauseStopsWhatPlaysAndResumeStartsExactlyThat) {
    StartScene();
    size_t mark = Mark();
    BrellowPauseAll();
    EXPECT_EQ(LastError(), "");
    EXPECT_THAT(fake->HostCalls("Source#1", mark), ElementsAre("Source#1.GetState(0x100)", "Source#1.Stop(0, 0)"));
    EXPECT_THAT(fake->HostCalls("Source#2", mark), ElementsAre("Source#2.Stop(0, 0)"));
    EXPECT_THAT(fake->HostCalls("Source#3", mark), IsEmpty());
    EXPECT_EQ(BrellowInstanceState(1), 2);
    EXPECT_EQ(BrellowInstanceState(2), 2);
    // A second pause changes nothing.
    mark = Mark();
    BrellowPauseAll();
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());

    mark = Mark();
    BrellowResumeAll();
    EXPECT_EQ(LastError(), "");
    EXPECT_THAT(fake->HostCalls("Source#1", mark), ElementsAre("Source#1.GetState(0x100)", "Source#1.Start(0, 0)"));
    EXPECT_THAT(fake->HostCalls("Source#2", mark), ElementsAre("Source#2.Start(0, 0)"));
    EXPECT_THAT(fake->HostCalls("Source#3", mark), IsEmpty()) << "the host's own pause stays";
    EXPECT_EQ(BrellowInstanceState(1), 1);
    EXPECT_EQ(BrellowInstanceState(2), 2);
    // Resumed where it was: no buffer was flushed or submitted again.
    EXPECT_THAT(fake->Calls(Since(mark, {}, {"SubmitSourceBuffer", "FlushSourceBuffers"})), IsEmpty());
    mark = Mark();
    BrellowResumeAll();
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
}

// During the pause: one-shots are dropped, an instance's Play and Resume wait for the
// resume, its own Pause and Stop are kept.
TEST_F(PauseAllTest, CallsDuringThePause) {
    StartScene();
    BrellowPauseAll();
    size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    SoundEffectPlayVolPtchPan(3, 0.5, 0, 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_THAT(SubmittedBytes(mark), IsEmpty()) << "a one-shot played during the pause";

    SoundEffectInstancePlay(3);  // from stopped: made ready, not started
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(BrellowInstanceState(3), 2);
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesB});
    EXPECT_THAT(SourceCalls("Start", mark), IsEmpty());
    SoundEffectInstanceResume(2);  // the host's paused instance: waits for the resume
    EXPECT_EQ(BrellowInstanceState(2), 2);
    SoundEffectInstancePause(1);  // its own pause now: stays paused after the resume
    EXPECT_EQ(BrellowInstanceState(1), 2);
    EXPECT_THAT(SourceCalls("Start", mark), IsEmpty());

    mark = Mark();
    BrellowResumeAll();
    std::vector<std::string> started;
    for (const FakeCall& c : SourceCalls("Start", mark)) started.push_back(c.object);
    std::sort(started.begin(), started.end());
    EXPECT_THAT(started, ElementsAre("Source#1", "Source#3", "Source#4"));
    EXPECT_EQ(BrellowInstanceState(1), 2);
    EXPECT_EQ(BrellowInstanceState(2), 1);
    EXPECT_EQ(BrellowInstanceState(3), 1);
    // One-shots play again once resumed.
    mark = Mark();
    SoundEffectPlayVolPtchPan(3, 1, 0, 0);
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesB});
}

// A one-shot handed to the audio thread but not started when the pause comes is dropped
// (its voice and count given back), not started later.
TEST_F(PauseAllTest, AQueuedOneShotIsDroppedByThePause) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);  // made here: no pass has run yet
    fake->EndAllBuffers();
    ASSERT_EQ(fake->RunProcessingPass(), 1u);
    size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);  // handed over now
    EXPECT_THAT(SubmittedBytes(mark), IsEmpty());
    BrellowPauseAll();
    fake->RunProcessingPass();
    BrellowResumeAll();
    fake->RunProcessingPass();
    EXPECT_THAT(SubmittedBytes(mark), IsEmpty());
    // The voice is free again: the next play reuses it.
    mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    fake->RunProcessingPass();
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
    EXPECT_EQ(fake->LiveSourceVoices(), std::vector<std::string>{"Source#1"});
}

// The pause is the library's: a new engine is paused too, until the resume.
TEST_F(PauseAllTest, ThePauseOutlivesANewEngine) {
    BrellowPauseAll();  // no engine yet: fine
    EXPECT_EQ(LastError(), "");
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    SoundEffectInstancePlay(0);
    EXPECT_EQ(BrellowInstanceState(0), 2);
    EXPECT_THAT(SourceCalls("Start", mark), IsEmpty());
    ASSERT_EQ(CreateAudioEngine(1), 1);
    SoundEffectInstancePlay(0);  // reloaded on the new engine, still paused
    EXPECT_EQ(BrellowInstanceState(0), 2);
    mark = Mark();
    BrellowResumeAll();
    EXPECT_EQ(SourceCalls("Start", mark).size(), 1u);
    EXPECT_EQ(BrellowInstanceState(0), 1);
}

// A lost output reopened during the pause: the instance the pause holds is still the
// pause's (BrellowResumeAll starts it), the one the host paused stays the host's.
TEST_F(PauseAllTest, AReopenedOutputKeepsWhatThePauseHolds) {
    brellow::api::testing::SetReopenInterval(std::chrono::milliseconds(0));
    brellow::api::testing::SetRecoveryWait(std::chrono::seconds(10));
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    ASSERT_EQ(Load(1, fileB), 1);
    SoundEffectInstancePlay(0);
    SoundEffectInstancePlay(1);
    SoundEffectInstancePause(1);  // the host's own
    BrellowPauseAll();
    fake->RaiseCriticalError(static_cast<HRESULT>(0x88890004u));
    EXPECT_EQ(BrellowInstanceState(0), 2);  // reopened in this call
    EXPECT_EQ(fake->LiveMasteringVoices(), 1u);
    EXPECT_EQ(BrellowInstanceState(1), 2);
    const size_t mark = Mark();
    BrellowResumeAll();
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SourceCalls("Start", mark).size(), 1u);
    EXPECT_EQ(BrellowInstanceState(0), 1);
    EXPECT_EQ(BrellowInstanceState(1), 2);
    brellow::api::testing::SetRecoveryWait(std::chrono::milliseconds(0));
    brellow::api::testing::SetReopenInterval(std::chrono::milliseconds(250));
}

// ---------------------------------------------------------------------------------
// Stopping one-shots

TEST_F(HostExportsTest, StopOneShotsStopsOneSlotsOrEverySlotsAndLeavesInstances) {
    ASSERT_EQ(CreateAudioEngine(3), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    ASSERT_EQ(Load(1, fileB), 1);
    ASSERT_EQ(Load(2, fileA), 2);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);  // Source#1
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);  // Source#2
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);  // Source#3
    SoundEffectInstancePlay(0);             // Source#4
    size_t mark = Mark();
    BrellowStopOneShots(0);
    EXPECT_EQ(LastError(), "");
    EXPECT_THAT(SourceCalls("FlushSourceBuffers", mark).size(), 2u);
    for (const char* voice : {"Source#1", "Source#3"})
        EXPECT_THAT(fake->HostCalls(voice, mark),
                    ElementsAre(std::string(voice) + ".GetState(0x100)", std::string(voice) + ".Stop(0, 0)",
                                std::string(voice) + ".FlushSourceBuffers()"));
    EXPECT_THAT(fake->HostCalls("Source#2", mark), ElementsAre("Source#2.GetState(0x100)"));
    EXPECT_THAT(fake->HostCalls("Source#4", mark), IsEmpty());
    EXPECT_EQ(BrellowInstanceState(0), 1);
    fake->DeliverFlushed();

    // A slot with nothing playing does not ask the pool.
    mark = Mark();
    BrellowStopOneShots(2);
    EXPECT_EQ(LastError(), "");
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());

    mark = Mark();
    BrellowStopOneShots(BRELLOW_ALL_SLOTS);
    EXPECT_EQ(LastError(), "");
    EXPECT_THAT(fake->HostCalls("Source#2", mark),
                ElementsAre("Source#2.GetState(0x100)", "Source#2.Stop(0, 0)", "Source#2.FlushSourceBuffers()"));
    EXPECT_THAT(fake->HostCalls("Source#4", mark), IsEmpty());
    fake->DeliverFlushed();
    // The voices are idle again and serve the next plays.
    mark = Mark();
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesB});
    EXPECT_EQ(fake->LiveSourceVoices().size(), 4u);
}

TEST_F(HostExportsTest, StopOneShotsRefusesWhatOtherSlotCallsRefuse) {
    BrellowStopOneShots(0);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_NO_ENGINE);
    BrellowStopOneShots(BRELLOW_ALL_SLOTS);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_NO_ENGINE);
    ASSERT_EQ(CreateAudioEngine(2), 1);
    BrellowStopOneShots(1);
    EXPECT_EQ(LastError(), "Slot 1 is empty: load a sound into it first");
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_EMPTY_SLOT);
    BrellowStopOneShots(2);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_BAD_SLOT);
    BrellowStopOneShots(BRELLOW_ALL_SLOTS);
    EXPECT_EQ(LastError(), "");
}

// ---------------------------------------------------------------------------------
// Sound info

TEST_F(HostExportsTest, SoundInfoDescribesEachKindOfSound) {
    using namespace brellow::testing;
    Bytes looped = WavBuilder()
                       .Add("fmt ", FmtPcm(48000, 1, 16))
                       .Add("data", SineSamples(SampleKind::Pcm16, 1, 48000, 4800))
                       .Add("smpl", SmplPayload({{0, 1000, 2999}}))  // the end is inclusive
                       .Build();
    Bytes loopPastEnd = WavBuilder()
                            .Add("fmt ", FmtPcm(48000, 1, 16))
                            .Add("data", SineSamples(SampleKind::Pcm16, 1, 48000, 4800))
                            .Add("smpl", SmplPayload({{0, 4000, 90000}}))
                            .Build();
    Bytes adpcm = WavBuilder().Add("fmt ", FmtAdpcm(22050, 1, 64)).Add("data", Bytes(38 * 8 + 5, 0)).Build();
    Bytes xwma = WavBuilder("XWMA")
                     .Add("fmt ", FmtXwma(44100, 2))
                     .Add("dpds", SeekPayload({4096, 8192}))
                     .Add("data", Bytes(4460, 0))
                     .Build();
    struct Case {
        const char* label;
        Bytes bytes;
        uint32_t tag, channels, rate, bits;
        uint64_t frames;
        uint32_t loopStart, loopLength;
    } cases[] = {
        {"pcm16 mono", SimpleWav(SampleKind::Pcm16, 1, 44100, 4410), 1, 1, 44100, 16, 4410, 0, 0},
        {"pcm24 stereo", SimpleWav(SampleKind::Pcm24, 2, 96000, 960), 1, 2, 96000, 24, 960, 0, 0},
        {"pcm8", SimpleWav(SampleKind::Pcm8, 1, 8000, 801), 1, 1, 8000, 8, 801, 0, 0},
        {"float", SimpleWav(SampleKind::Float32, 2, 48000, 480), 3, 2, 48000, 32, 480, 0, 0},
        {"extensible float", WavBuilder().Add("fmt ", FmtExtensible(44100, 2, 32, 32, 0x3, 3))
                                 .Add("data", SineSamples(SampleKind::Float32, 2, 44100, 100)).Build(),
         3, 2, 44100, 32, 100, 0, 0},
        // Eight whole blocks of 64; the five bytes after them do not play.
        {"ms-adpcm", adpcm, 2, 1, 22050, 4, 8 * 64, 0, 0},
        // 8192 bytes of decoded 16-bit stereo.
        {"xwma", xwma, 0x161, 2, 44100, 16, 2048, 0, 0},
        {"loop region", looped, 1, 1, 48000, 16, 4800, 1000, 2000},
        {"loop past the end is cut", loopPastEnd, 1, 1, 48000, 16, 4800, 4000, 800},
    };
    ASSERT_EQ(CreateAudioEngine(1), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(BrellowLoadFromMemory(0, c.bytes.data(), c.bytes.size()), 0) << LastError();
        BrellowSoundInfoData info = {};
        info.size = sizeof(info);
        ASSERT_EQ(BrellowSoundInfo(0, &info), 0) << LastError();
        EXPECT_EQ(LastError(), "");
        EXPECT_EQ(info.size, 48u);
        EXPECT_EQ(info.formatTag, c.tag);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.bitsPerSample, c.bits);
        EXPECT_EQ(info.frames, c.frames);
        EXPECT_DOUBLE_EQ(info.seconds, double(c.frames) / c.rate);
        EXPECT_EQ(info.loopStart, c.loopStart);
        EXPECT_EQ(info.loopLength, c.loopLength);
        EXPECT_EQ(info.reserved, 0u);
    }
}

TEST_F(HostExportsTest, SoundInfoRefusesBadCallsAndLeavesTheRecord) {
    static_assert(sizeof(BrellowSoundInfoData) == 48);
    BrellowSoundInfoData info;
    std::memset(&info, 0x5A, sizeof(info));
    info.size = sizeof(info);
    const auto unchanged = [&](uint32_t size) {
        BrellowSoundInfoData want;
        std::memset(&want, 0x5A, sizeof(want));
        want.size = size;
        return std::memcmp(&want, &info, sizeof(info)) == 0;
    };
    EXPECT_EQ(BrellowSoundInfo(0, &info), -1);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_NO_ENGINE);
    ASSERT_EQ(CreateAudioEngine(2), 1);
    EXPECT_EQ(BrellowSoundInfo(1, &info), -1);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_EMPTY_SLOT);
    EXPECT_EQ(BrellowSoundInfo(5, &info), -1);
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_BAD_SLOT);
    EXPECT_TRUE(unchanged(48));
    ASSERT_EQ(Load(0, fileA), 0);
    EXPECT_EQ(BrellowSoundInfo(0, nullptr), -1);
    EXPECT_EQ(LastError(), "BrellowSoundInfo: info is null");
    EXPECT_EQ(BrellowLastErrorCode(), BRELLOW_E_INVALIDARG);
    for (uint32_t size : {0u, 4u, 47u}) {
        info.size = size;
        EXPECT_EQ(BrellowSoundInfo(0, &info), -1);
        EXPECT_EQ(LastError(), "BrellowSoundInfo: info->size is " + std::to_string(size) +
                                   ", smaller than the 48 bytes of BrellowSoundInfoData: set it to "
                                   "sizeof(BrellowSoundInfoData)");
        EXPECT_TRUE(unchanged(size));
    }
    // A newer host's larger record: the first 48 bytes are filled, the rest kept.
    unsigned char larger[64];
    std::memset(larger, 0xA5, sizeof(larger));
    const uint32_t size = sizeof(larger);
    std::memcpy(larger, &size, 4);
    ASSERT_EQ(BrellowSoundInfo(0, reinterpret_cast<BrellowSoundInfoData*>(larger)), 0);
    BrellowSoundInfoData filled;
    std::memcpy(&filled, larger, sizeof(filled));
    EXPECT_EQ(filled.size, 48u);
    EXPECT_EQ(filled.frames, kFramesA);
    for (size_t i = 48; i < sizeof(larger); ++i) EXPECT_EQ(larger[i], 0xA5) << i;
}

}  // namespace
}  // namespace brellow::testing
