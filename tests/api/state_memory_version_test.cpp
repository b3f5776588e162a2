// The instance state, loading a slot from a memory block, and the version call.
#include "api_fixture.h"

#include <cstring>
#include <memory>
#include <cctype>
#include <cstdint>

namespace brellow::testing {
namespace {

// The tests go through the exports and check the error text along with the return value, because a
// successful call must also leave LastError() empty.
class MoreExports : public ApiTest {
protected:
    static int32_t LoadBytes(uint32_t slot, const Bytes& bytes) {
        return BrellowLoadFromMemory(slot, bytes.data(), bytes.size());
    }
    // The audio of the one buffer the next one-shot submits, read where the voice reads it.
    Bytes PlayedAudio(uint32_t slot) {
        const size_t mark = Mark();
        SoundEffectPlayVolPtchPan(slot, 1, 0, 0);
        // Takes the first submission that succeeded and has a buffer. The bytes are copied at
        // once, since the pointer leads into memory that the next load or engine may free.
        for (const FakeCall& c : SourceCalls("SubmitSourceBuffer", mark)) {
            if (c.result != S_OK || !c.buffer) continue;
            const auto* at = static_cast<const uint8_t*>(c.buffer->pAudioData);
            return Bytes(at, at + c.buffer->AudioBytes);
        }
        // Nothing was submitted; the empty result then fails a caller's comparison with the
        // expected samples.
        return {};
    }
};

// --- the instance state -------------------------------------------------------------

TEST_F(MoreExports, InstanceStateFollowsPlayPauseResumeStop) {
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    ASSERT_EQ(Load(1, fileB), 1);
    struct Step {
        void (*call)(uint32_t);
        // 0 is stopped, 1 playing and 2 paused.
        int32_t state;
    };
    // Play continues a paused instance just as Resume does. The last three steps cover the stopped
    // state: after Stop, neither Resume nor Pause moves it away from 0, so only Play starts it
    // again.
    const Step steps[] = {
        {SoundEffectInstancePlay, 1},  {SoundEffectInstancePause, 2},
        {SoundEffectInstancePlay, 1},  {SoundEffectInstancePause, 2},
        {SoundEffectInstanceResume, 1}, {SoundEffectInstanceStop, 0},
        {SoundEffectInstanceResume, 0}, {SoundEffectInstancePause, 0},
    };
    EXPECT_EQ(BrellowInstanceState(0), 0);
    for (size_t i = 0; i < std::size(steps); ++i) {
        steps[i].call(0);
        EXPECT_EQ(BrellowInstanceState(0), steps[i].state) << "after step " << i;
        EXPECT_EQ(LastError(), "");
        EXPECT_EQ(BrellowInstanceState(1), 0) << "the other slot is untouched";
    }
}

// The state export answers for the slot's one instance, so a sounding one-shot leaves it at 0.
TEST_F(MoreExports, OneShotsAreNotTheInstance) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(BrellowInstanceState(0), 0);
}

TEST_F(MoreExports, InstanceStateOfADetachedSlotIsStopped) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstancePlay(0);
    ASSERT_EQ(BrellowInstanceState(0), 1);
    ASSERT_EQ(CreateAudioEngine(1), 1);
    // The state is 0 and not -1, because a detached slot still counts as loaded. The play that was
    // under way does not carry over; the host has to start it again.
    EXPECT_EQ(BrellowInstanceState(0), 0);
    SoundEffectInstancePlay(0);
    EXPECT_EQ(BrellowInstanceState(0), 1) << "reloaded and playing: " << LastError();
}

// The reasons are checked in a fixed order: no engine, then a slot out of range, then an empty
// slot. Each step below removes one obstacle to reach the next message.
TEST_F(MoreExports, InstanceStateOfNoSlotIsMinusOneWithTheReason) {
    EXPECT_EQ(BrellowInstanceState(0), -1);
    EXPECT_NE(LastError().find("No audio engine"), std::string::npos) << LastError();
    ASSERT_EQ(CreateAudioEngine(2), 1);
    EXPECT_EQ(BrellowInstanceState(2), -1);
    EXPECT_NE(LastError().find("Slot 2 is out of range (2 slots)"), std::string::npos) << LastError();
    // The largest slot number, which a host gets by passing -1. A bounds check that added one to
    // it would wrap around to 0 and let it through.
    EXPECT_EQ(BrellowInstanceState(0xFFFFFFFFu), -1);
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();
    EXPECT_EQ(BrellowInstanceState(1), -1);
    EXPECT_NE(LastError().find("Slot 1 is empty"), std::string::npos) << LastError();
    ASSERT_EQ(Load(1, fileA), 1);
    EXPECT_EQ(BrellowInstanceState(1), 0);
    EXPECT_EQ(LastError(), "");
}

// --- loading from memory ------------------------------------------------------------

TEST_F(MoreExports, AMemoryBlockPlaysFromTheLibrarysOwnCopy) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    const Bytes samples = SineSamples(SampleKind::Pcm16, 1, 44100, kFramesB);
    auto block = std::make_unique<Bytes>(
        WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", samples).Build());
    // Kept as numbers: the block is gone by the time they are compared.
    const auto callerStart = reinterpret_cast<uintptr_t>(block->data());
    const auto callerEnd = callerStart + block->size();
    ASSERT_EQ(LoadBytes(0, *block), 0);
    EXPECT_EQ(LastError(), "");
    // The caller reuses and frees its block at once.
    std::memset(block->data(), 0, block->size());
    block.reset();

    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    const std::vector<FakeCall> submits = SourceCalls("SubmitSourceBuffer", mark);
    ASSERT_EQ(submits.size(), 1u);
    const auto* audio = static_cast<const uint8_t*>(submits[0].buffer->pAudioData);
    const auto at = reinterpret_cast<uintptr_t>(audio);
    EXPECT_FALSE(at >= callerStart && at < callerEnd) << "the voice reads the caller's block";
    // The address check alone would accept a wrong copy, so the bytes are compared too.
    EXPECT_EQ(Bytes(audio, audio + submits[0].buffer->AudioBytes), samples);

    SoundEffectInstancePlay(0);
    EXPECT_EQ(BrellowInstanceState(0), 1);
    EXPECT_EQ(LastError(), "");
}

TEST_F(MoreExports, ADetachedMemorySlotReloadsFromTheCopyWithItsSettings) {
    ASSERT_EQ(CreateAudioEngine(2), 1);
    const Bytes samples = SineSamples(SampleKind::Pcm16, 1, 44100, kFramesA);
    {
        Bytes block = WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", samples).Build();
        ASSERT_EQ(LoadBytes(1, block), 1);
    }
    SoundEffectInstanceSetVolume(1, 0.25);
    ASSERT_EQ(CreateAudioEngine(2), 1);
    EXPECT_EQ(PlayedAudio(1), samples);
    EXPECT_EQ(LastError(), "");
    SoundEffectInstancePlay(1);
    EXPECT_EQ(LastError(), "");
    // The one-shot may have set a volume as well; the last call logged is the one that belongs to
    // the instance just played.
    EXPECT_FLOAT_EQ(fake->Calls(Since(0, {}, {"SetVolume"})).back().value, 0.25f);
}

// A slot remembers only where its current sound came from.
TEST_F(MoreExports, ASlotReloadsFromWhereItsCurrentSoundCameFrom) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    const Bytes memorySamples = SineSamples(SampleKind::Pcm16, 1, 44100, 40);
    const Bytes memoryWav =
        WavBuilder().Add("fmt ", FmtPcm(44100, 1, 16)).Add("data", memorySamples).Build();

    // File, then memory: the file may go.
    auto file = std::make_unique<TempFile>(MonoWav(kFramesB));
    ASSERT_EQ(Load(0, *file), 0);
    ASSERT_EQ(LoadBytes(0, memoryWav), 0);
    // With the file gone, a slot that still went back to it could not load, and the play below
    // would submit nothing.
    file.reset();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_EQ(PlayedAudio(0), memorySamples) << LastError();

    // Memory, then file: a re-created engine reads the file again.
    TempFile fileAgain(MonoWav(kFramesA));
    ASSERT_EQ(Load(0, fileAgain), 0);
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_EQ(PlayedAudio(0).size(), kBytesA) << LastError();
}

TEST_F(MoreExports, AFailedMemoryLoadLeavesTheSlotAsItWas) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstancePlay(0);
    const Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};
    // The mark follows the instance's start, so what the loop below finds can come only from the
    // failed load.
    const size_t mark = Mark();
    EXPECT_EQ(LoadBytes(0, text), -1);
    EXPECT_EQ(LastError(), "SoundEffect failed (80004005) to load from memory (12 bytes): it is 12 "
                           "bytes long; a WAV file has at least 34");
    for (const char* op : {"Stop", "FlushSourceBuffers", "DestroyVoice"})
        EXPECT_TRUE(SourceCalls(op, mark).empty()) << op << " after a failed load";
    EXPECT_EQ(BrellowInstanceState(0), 1);
    EXPECT_EQ(PlayedAudio(0).size(), kBytesA);
    // The source record is unchanged too: a re-created engine reloads the file.
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_EQ(PlayedAudio(0).size(), kBytesA) << LastError();
}

// Pointer and size are separate, so a case can claim far more bytes than exist behind the pointer.
struct BadBlock {
    const char* name;
    const void* data;
    uint64_t bytes;
    std::string error;
};

TEST_F(MoreExports, BlocksThatCannotBeCopiedAreRefusedBeforeAnyCopy) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    // This single byte backs the cases that claim 4 GiB and more, so copying even a little of the
    // claimed size would read past it.
    const uint8_t one = 0;
    // The null check comes before the size checks, which is why a null block of 0 bytes is
    // reported as null and not as too short. 4294967296 is 2 to the power of 32, the smallest size
    // refused as too large.
    const BadBlock cases[] = {
        {"Null", nullptr, 100,
         "SoundEffect failed (80004003) to load from memory (100 bytes): no data was given (a null pointer)"},
        {"NullEmpty", nullptr, 0,
         "SoundEffect failed (80004003) to load from memory (0 bytes): no data was given (a null pointer)"},
        // Never read: the size is judged first.
        {"FourGiB", &one, uint64_t{1} << 32,
         "SoundEffect failed (80004005) to load from memory (4294967296 bytes): the block is "
         "4294967296 bytes; a WAV file is under 4 GiB"},
        {"Huge", &one, ~uint64_t{0},
         "SoundEffect failed (80004005) to load from memory (18446744073709551615 bytes): the "
         "block is 18446744073709551615 bytes; a WAV file is under 4 GiB"},
    };
    for (const BadBlock& c : cases) {
        EXPECT_EQ(BrellowLoadFromMemory(0, c.data, c.bytes), -1) << c.name;
        EXPECT_EQ(LastError(), c.error) << c.name;
    }
    // The slot is still empty after all the refusals.
    EXPECT_EQ(BrellowInstanceState(0), -1);
}

TEST_F(MoreExports, LoadFromMemoryChecksTheSlotAndTheEngineFirst) {
    // The block itself is valid, and the last load proves it, so the two failures before that can
    // come only from the missing engine and the slot number.
    const Bytes wav = MonoWav(kFramesA);
    EXPECT_EQ(LoadBytes(0, wav), -1);
    EXPECT_NE(LastError().find("No audio engine"), std::string::npos) << LastError();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_EQ(LoadBytes(1, wav), -1);
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();
    EXPECT_EQ(LoadBytes(0, wav), 0);
    EXPECT_EQ(LastError(), "");
}

// --- the version --------------------------------------------------------------------

TEST_F(MoreExports, VersionIsTheHeadersAndClearsTheLastError) {
    // Fails because there is no engine, which leaves an error for the version call to clear.
    SoundEffectInstancePlay(3);
    ASSERT_NE(LastError(), "");
    const std::string version = BrellowVersion();
    EXPECT_EQ(LastError(), "");
    // MAJOR.MINOR.PATCH: three runs of digits between two dots.
    int dots = 0;
    // The start value covers a trailing dot, and the loop rejects a leading dot or two in a row:
    // in "1..2" the second dot finds another dot before it.
    bool digitsBetween = !version.empty() && std::isdigit(static_cast<unsigned char>(version.back()));
    for (size_t i = 0; i < version.size(); ++i) {
        const char c = version[i];
        if (c == '.') {
            ++dots;
            digitsBetween = digitsBetween && i > 0 && version[i - 1] != '.';
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            digitsBetween = false;
        }
    }
    // front() is reached only when two dots were counted, so it is not called on an empty string.
    EXPECT_TRUE(dots == 2 && digitsBetween && version.front() != '.') << version;
#ifdef BRELLOW_VERSION_STRING
    EXPECT_EQ(version, BRELLOW_VERSION_STRING);
#endif
#ifdef BRELLOW_VERSION_MAJOR
    EXPECT_EQ(version, std::to_string(BRELLOW_VERSION_MAJOR) + "." +
                           std::to_string(BRELLOW_VERSION_MINOR) + "." +
                           std::to_string(BRELLOW_VERSION_PATCH));
#endif
}

}  // namespace
}  // namespace brellow::testing
