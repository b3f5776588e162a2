// The slot tables: sizing, loading and reloading, and what a new engine does to them.
#include "api_fixture.h"

#include <ostream>

#include <cstdio>
#include <memory>

namespace brellow::testing {
namespace {

// Which file a slot plays now: the AudioBytes of the one buffer a one-shot submits.
class SlotTest : public ApiTest {
protected:
    // Submitted sizes stand in for the file's identity, so files A and B must differ in length. A
    // slot that is empty or out of range submits nothing and gives an empty vector.
    std::vector<UINT32> PlayOnce(uint32_t slot) {
        const size_t mark = Mark();
        SoundEffectPlayVolPtchPan(slot, 1, 0, 0);
        return SubmittedBytes(mark);
    }
    // Engine objects made by the platform since `from` ("XAudio2#2", ...) for source
    // voices, by the engine they were created on.
    std::vector<std::string> CreatedOn(const std::string& engine, size_t from) const {
        std::vector<std::string> out;
        // Failed calls carry no voice, so they are skipped: a result of size 1 means that one
        // voice really was created on the named engine after the mark.
        for (const FakeCall& c : fake->Calls(Since(from, engine, {"CreateSourceVoice"})))
            if (c.result == S_OK) out.push_back(c.created);
        return out;
    }
};

// Zero slots is a valid size and not a shutdown. The call succeeds and one engine stays live, but
// slot 0, which was loaded a moment before, is now out of range for playing and for loading alike.
TEST_F(SlotTest, CountZeroEmptiesBothTables) {
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    ASSERT_EQ(Load(1, fileB), 1);
    SoundEffectInstancePlay(1);
    ASSERT_EQ(CreateAudioEngine(0), 1);
    EXPECT_EQ(LastError(), "");
    // Slot 1 was playing when the engine was replaced, so this shows that its voice went away
    // together with its slot.
    EXPECT_TRUE(fake->LiveSourceVoices().empty());
    EXPECT_EQ(fake->LiveEngines(), 1u);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();
    EXPECT_EQ(Load(0, fileA), -1);
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();
}

TEST_F(SlotTest, GrowingKeepsTheLoadedSlotsAndAddsEmptyOnes) {
    ASSERT_EQ(CreateAudioEngine(4), 1);
    // Even slots take file A and odd ones file B, so a table that shifted or mixed up its entries
    // while growing would submit the wrong size below.
    for (uint32_t s = 0; s < 4; ++s) ASSERT_EQ(Load(s, s % 2 ? fileB : fileA), static_cast<int32_t>(s));
    ASSERT_EQ(CreateAudioEngine(8), 1);
    for (uint32_t s = 0; s < 4; ++s) {
        EXPECT_EQ(PlayOnce(s), std::vector<UINT32>{s % 2 ? kBytesB : kBytesA}) << "slot " << s;
        EXPECT_EQ(LastError(), "");
    }
    for (uint32_t s = 4; s < 8; ++s) {
        // The play has to come before the error check, because LastError() tells of the latest
        // export call. A new slot answers "empty", which is a different failure from "out of
        // range".
        EXPECT_TRUE(PlayOnce(s).empty());
        EXPECT_NE(LastError().find("empty"), std::string::npos) << "slot " << s << ": " << LastError();
    }
    EXPECT_EQ(Load(7, fileB), 7);
    EXPECT_EQ(PlayOnce(7), std::vector<UINT32>{kBytesB});
    // Slot 8 is the first index past a table of eight, so this pins the upper bound exactly.
    EXPECT_EQ(PlayOnce(8), std::vector<UINT32>{});
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();
}

// 8 -> 4 with every slot playing: the new engine is up before the old one goes (so its
// voices, the playing ones included, are all gone), slots 4..7 are cut, 0..3 play again.
TEST_F(SlotTest, ShrinkingCutsTheHighSlotsAndKeepsTheLowOnesPlayable) {
    ASSERT_EQ(CreateAudioEngine(8), 1);
    for (uint32_t s = 0; s < 8; ++s) {
        ASSERT_EQ(Load(s, fileA), static_cast<int32_t>(s));
        SoundEffectInstancePlay(s);
        SoundEffectPlayVolPtchPan(s, 1, 0, 0);
    }
    ASSERT_EQ(LastError(), "");
    const auto oldVoices = fake->LiveSourceVoices();
    // Eight slots with one instance voice and one one-shot voice each make 16.
    ASSERT_EQ(oldVoices.size(), 16u);

    const size_t mark = Mark();
    ASSERT_EQ(CreateAudioEngine(4), 1);
    const auto log = fake->HostCalls({}, mark);
    const long created = IndexOf(log, "XAudio2#2.CreateMasteringVoice*");
    const long released = IndexOf(log, "XAudio2#1.Release()");
    ASSERT_GE(created, 0) << ::testing::PrintToString(log);
    ASSERT_GE(released, 0) << ::testing::PrintToString(log);
    // Both indexes come from one log, so comparing them compares call order. If the old engine
    // were released first, an open that failed would leave the host without the engine it had.
    EXPECT_LT(created, released);
    // None of the 16 old voices is left, and the new engine has none yet: slots get their voices
    // when they are next played, not when the engine is made.
    EXPECT_TRUE(fake->LiveSourceVoices().empty());
    EXPECT_EQ(fake->LiveEngines(), 1u);

    for (uint32_t s = 4; s < 8; ++s) {
        SoundEffectInstanceStop(s);
        EXPECT_NE(LastError().find("out of range"), std::string::npos) << "slot " << s << ": " << LastError();
    }
    for (uint32_t s = 0; s < 4; ++s) {
        const size_t before = Mark();
        // This first play after the switch reloads file A and makes its voice on the second
        // engine. The mark taken just before it keeps the other slots' calls out of the counts.
        SoundEffectInstancePlay(s);
        EXPECT_EQ(LastError(), "") << "slot " << s;
        EXPECT_EQ(SubmittedBytes(before), std::vector<UINT32>{kBytesA}) << "slot " << s;
        EXPECT_EQ(CreatedOn("XAudio2#2", before).size(), 1u) << "slot " << s << " plays on the new engine";
    }
}

// Loading a slot whose instance plays: the old voice goes silent and away, the slot holds
// a stopped instance of the new file, and the call returns the slot.
TEST_F(SlotTest, ReloadingAPlayingSlotSilencesItAndTakesTheNewFile) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    // Each start gets its own mark, so the single Start found after it names the voice of that
    // play: first the instance's, then the one-shot's.
    size_t mark = Mark();
    SoundEffectInstancePlay(0);
    const auto starts = SourceCalls("Start", mark);
    ASSERT_EQ(starts.size(), 1u);
    const std::string oldVoice = starts[0].object;
    mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    const auto oneShotStarts = SourceCalls("Start", mark);
    ASSERT_EQ(oneShotStarts.size(), 1u);
    const std::string oneShotVoice = oneShotStarts[0].object;

    mark = Mark();
    ASSERT_EQ(Load(0, fileB), 0);
    EXPECT_EQ(LastError(), "");
    // The order matters as much as the calls: the voice must be stopped before it is destroyed.
    const auto ops = Ops(oldVoice, mark);
    EXPECT_TRUE(ContainsInOrder(ops, {"Stop", "DestroyVoice"})) << ::testing::PrintToString(ops);
    // The old sound's audio is about to go: its one-shot must stop reading it.
    const auto oneShotOps = Ops(oneShotVoice, mark);
    EXPECT_TRUE(ContainsInOrder(oneShotOps, {"Stop", "FlushSourceBuffers"})) << ::testing::PrintToString(oneShotOps);
    EXPECT_EQ(fake->LiveSourceVoices(), std::vector<std::string>{oneShotVoice})
        << "the new instance holds no voice until it plays; one-shot voices stay the engine's";

    mark = Mark();
    SoundEffectInstancePlay(0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesB});
    // One-shots must take the new file as well, not just the instance; both are checked because a
    // slot keeps a sound and an instance.
    EXPECT_EQ(PlayOnce(0), std::vector<UINT32>{kBytesB});
}

// --- a load that fails changes nothing ---------------------------------------------------

struct BadLoad {
    // Becomes the last part of the test's name, so it may hold only what GoogleTest accepts there:
    // letters, digits and underscores.
    const char* name;
    Bytes contents;          // written to a file unless `missing`
    bool missing;
    std::string errorStart;  // BrellowLastError() up to the file name
};
// GoogleTest finds this by argument-dependent lookup and prints the short name for a failing case
// instead of dumping the whole struct with its file bytes.
void PrintTo(const BadLoad& c, std::ostream* os) { *os << c.name; }

std::vector<BadLoad> BadLoads() {
    const Bytes samples = SineSamples(SampleKind::Pcm16, 1, 44100, 50);
    // Two different ways to have no audio: here the data chunk is absent, in the next file it is
    // present with zero bytes. Both are expected to fail with the same code.
    const Bytes noData = WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Build();
    const Bytes emptyData = WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", {}).Build();
    const Bytes mpeg = WavBuilder().Add("fmt ", FmtRaw(0x50, 1, 44100, 16000, 1, 0)).Add("data", samples).Build();
    // Readable, but not something a voice may be given.
    const Bytes twelveBit = WavBuilder().Add("fmt ", FmtRaw(1, 1, 44100, 88200, 2, 12)).Add("data", samples).Build();
    const Bytes xwmaNoSeek = WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("data", samples).Build();
    // A failure to read or parse the file ends in the first text, a format that parses but is
    // refused for a voice in the second. Both are compared character for character, so they must
    // be spelled as the library spells them.
    const std::string load = ") to load from .wav file \"";
    const std::string init = ") to intialize from .wav file \"";
    // The 33 bytes of TooShort are one fewer than the 34 that the loader's own message gives as
    // the minimum for a WAV file.
    return {
        {"MissingFile", {}, true, "SoundEffect failed (80070002" + load},
        {"TooShort", Bytes(33, 0), false, "SoundEffect failed (80004005" + load},
        {"NoDataChunk", noData, false, "SoundEffect failed (8007000D" + load},
        {"EmptyData", emptyData, false, "SoundEffect failed (8007000D" + load},
        {"UnsupportedTag", mpeg, false, "SoundEffect failed (80070032" + load},
        {"TwelveBitPcm", twelveBit, false, "SoundEffect failed (80070057" + init},
        {"XwmaWithoutSeekTable", xwmaNoSeek, false, "SoundEffect failed (80004005" + init},
    };
}

class FailedLoad : public SlotTest, public ::testing::WithParamInterface<BadLoad> {};

TEST_P(FailedLoad, ReturnsMinusOneNamesTheFileAndLeavesTheSlotPlaying) {
    const BadLoad& c = GetParam();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstancePlay(0);
    ASSERT_EQ(LastError(), "");

    // The file is created even for the missing case, which gives a well-formed path. Both
    // spellings of the path are copied out before reset() deletes the file, since the object
    // cannot be asked afterwards.
    std::unique_ptr<TempFile> bad = std::make_unique<TempFile>(c.contents);
    const PathString path = bad->widePath();
    const std::string utf8 = bad->path();
    if (c.missing) bad.reset();

    const size_t mark = Mark();
    EXPECT_EQ(CreateSoundEffectInstance(0, path.c_str()), -1);
    const std::string error = LastError();
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with the expected text.
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
    EXPECT_NE(error.find(utf8 + "\""), std::string::npos) << "the file as given: " << error;
    // These calls would show that the playing voice was touched. A load therefore has to succeed
    // completely before the slot's old sound is given up.
    for (const char* op : {"Stop", "FlushSourceBuffers", "DestroyVoice"})
        EXPECT_TRUE(SourceCalls(op, mark).empty()) << op << " after a failed load";

    EXPECT_EQ(PlayOnce(0), std::vector<UINT32>{kBytesA});
    EXPECT_EQ(LastError(), "");
    // Pausing and resuming without an error shows that the slot still has its instance, which the
    // one-shot above does not prove.
    SoundEffectInstancePause(0);
    SoundEffectInstanceResume(0);
    EXPECT_EQ(LastError(), "");
}

INSTANTIATE_TEST_SUITE_P(Api, FailedLoad, ::testing::ValuesIn(BadLoads()),
                         [](const auto& info) { return std::string(info.param.name); });

// The path of a failed load must not be remembered as the slot's source. If it were, the play
// would try to reload it and report a load error instead of an empty slot.
TEST_F(SlotTest, AFailedLoadIntoAnEmptySlotLeavesItEmpty) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    TempFile bad(Bytes(20, 0));
    EXPECT_EQ(Load(0, bad), -1);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_NE(LastError().find("empty"), std::string::npos) << LastError();
}

TEST_F(SlotTest, APathThatIsNotUtf16IsAFailedLoad) {
#if defined(_WIN32)
    GTEST_SKIP() << "a lone surrogate is a legal Windows file name";
#endif
    ASSERT_EQ(CreateAudioEngine(1), 1);
    // 0xD800 is the first half of a surrogate pair, but a full stop follows it instead of the
    // second half, so the name has no valid UTF-8 form.
    const brellow_char16 loneSurrogate[] = {u'a', 0xD800, u'.', u'w', 0};
    EXPECT_EQ(CreateSoundEffectInstance(0, loneSurrogate), -1);
    EXPECT_NE(LastError().find("SoundEffect failed (80070057) to load"), std::string::npos) << LastError();
}

TEST_F(SlotTest, ANullPathIsAFailedLoad) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    EXPECT_EQ(CreateSoundEffectInstance(0, nullptr), -1);
    EXPECT_NE(LastError(), "");
    EXPECT_EQ(PlayOnce(0), std::vector<UINT32>{kBytesA});
}

// --- slots left behind by a new engine ---------------------------------------------------

enum class PlayKind { OneShot, Instance };

// A detached slot is one loaded under an earlier engine: it keeps its source and settings, but has
// to load its sound again. Each test runs once per play kind, because either kind may be the first
// to need the reload.
class DetachedSlot : public SlotTest, public ::testing::WithParamInterface<PlayKind> {
protected:
    void Play(uint32_t slot) {
        if (GetParam() == PlayKind::OneShot) SoundEffectPlayVolPtchPan(slot, 1, 0, 0);
        else SoundEffectInstancePlay(slot);
    }
};

TEST_P(DetachedSlot, IsReloadedFromItsFileOnItsNextPlay) {
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(1, fileB), 1);
    ASSERT_EQ(CreateAudioEngine(2), 1);
    const size_t mark = Mark();
    Play(1);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesB});
    EXPECT_EQ(CreatedOn("XAudio2#2", mark).size(), 1u);
    // Reloaded once: a second reload would replace the sound and instance, stopping
    // and destroying what the first play started.
    const size_t again = Mark();
    Play(1);
    EXPECT_EQ(LastError(), "");
    EXPECT_TRUE(SourceCalls("Stop", again).empty());
    EXPECT_TRUE(SourceCalls("DestroyVoice", again).empty());
}

TEST_P(DetachedSlot, WhoseFileIsGoneDoesNothingAndSaysWhy) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    // The test needs a file of its own that it can delete, since fileA belongs to the fixture.
    auto file = std::make_unique<TempFile>(MonoWav(kFramesB));
    const std::string utf8 = file->path();
    ASSERT_EQ(Load(0, *file), 0);
    file.reset();
    ASSERT_EQ(CreateAudioEngine(1), 1);

    const size_t mark = Mark();
    Play(0);
    EXPECT_EQ(LastError(), "SoundEffect failed (80070002) to load from .wav file \"" + utf8 +
                               "\": the file does not exist");
    // The missing file is noticed before the platform is called at all, so a failed reload leaves
    // no voice behind.
    EXPECT_EQ(fake->Calls(Since(mark)).size(), 0u) << ::testing::PrintToString(fake->Log(Since(mark)));

    // The slot still remembers its file: once it is back, the slot plays again.
    ASSERT_TRUE(WriteFile(utf8, MonoWav(kFramesB)));
    Play(0);
    // The rewritten file belongs to no TempFile, so it is removed by hand, ahead of the checks.
    std::remove(utf8.c_str());
    EXPECT_EQ(LastError(), "");
    // The mark from before the failed play still serves, because that play was shown to make no
    // platform calls.
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesB});
}

INSTANTIATE_TEST_SUITE_P(Api, DetachedSlot, ::testing::Values(PlayKind::OneShot, PlayKind::Instance),
                         [](const auto& info) {
                             return std::string(info.param == PlayKind::OneShot ? "OneShot" : "Instance");
                         });

// Volume, pitch and pan set on the instance, before or after the new engine, survive the
// reload and reach the new voice.
TEST_F(SlotTest, DetachedInstanceSettingsCarryOverToTheReloadedOne) {
    for (bool setAfterNewEngine : {false, true}) {
        SCOPED_TRACE(setAfterNewEngine ? "set on the detached instance" : "set before the new engine");
        ASSERT_EQ(CreateAudioEngine(1), 1);
        ASSERT_EQ(Load(0, fileA), 0);
        if (!setAfterNewEngine) {
            SoundEffectInstanceSetVolume(0, 0.25);
            SoundEffectInstanceSetPitch(0, 1.0);
            SoundEffectInstanceSetPan(0, -1.0);
        }
        ASSERT_EQ(CreateAudioEngine(1), 1);
        if (setAfterNewEngine) {
            SoundEffectInstanceSetVolume(0, 0.25);
            SoundEffectInstanceSetPitch(0, 1.0);
            SoundEffectInstanceSetPan(0, -1.0);
        }
        ASSERT_EQ(LastError(), "");
        // The helper takes no arguments, so the volume, pitch and pan set above must stay the
        // values it checks for.
        ExpectPlaySendsQuarterOctaveLeft();
        // Ends the round's engine, so that the second round does not start from the settings of
        // the first and pass because of them.
        brellow::api::ShutdownLibrary(false);
    }
}

// Controls on a detached slot only store: no engine is needed and nothing fails.
TEST_F(SlotTest, DetachedSlotControlsNeedNoEngine) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstancePlay(0);
    ASSERT_EQ(CreateAudioEngine(1), 1);
    // Taken after the second engine is up, so the calls that closed the first one and its playing
    // voice are not counted.
    const size_t mark = Mark();
    SoundEffectInstancePause(0);
    EXPECT_EQ(LastError(), "");
    SoundEffectInstanceResume(0);
    EXPECT_EQ(LastError(), "");
    SoundEffectInstanceStop(0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(fake->Calls(Since(mark)).size(), 0u) << ::testing::PrintToString(fake->Log(Since(mark)));
}

}  // namespace
}  // namespace brellow::testing
