// The exported functions on the real back end, captured through SDL's disk driver:
// the instance state against what is heard, and slots loaded from memory.
#include "captured_exports.h"

#include "api/library_state.h"
#include "brellow.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace brellow::test {
namespace {

using brellow::testing::Bytes;
using brellow::testing::TempFile;

using ExportsOnFAudio = CapturedExportsTest;

// The state the call reports is the one heard: a tone while playing, silence while
// paused or stopped.
TEST_F(ExportsOnFAudio, InstanceStateMatchesWhatIsHeard) {
    ASSERT_EQ(CreateAudioEngine(1), 1) << BrellowLastError();
    TempFile file(SineWav(440, 44100));
    ASSERT_EQ(CreateSoundEffectInstance(0, file.widePath().c_str()), 0) << BrellowLastError();
    EXPECT_EQ(BrellowInstanceState(0), 0);

    SoundEffectInstancePlay(0);
    EXPECT_EQ(BrellowInstanceState(0), 1);
    WaitAudioSeconds(0.3);
    SoundEffectInstancePause(0);
    EXPECT_EQ(BrellowInstanceState(0), 2);
    WaitAudioSeconds(0.4);
    SoundEffectInstanceResume(0);
    EXPECT_EQ(BrellowInstanceState(0), 1);
    WaitAudioSeconds(0.3);
    SoundEffectInstanceStop(0);
    EXPECT_EQ(BrellowInstanceState(0), 0);
    EXPECT_STREQ(BrellowLastError(), "");
    WaitAudioSeconds(0.4);
    const std::vector<float> left = FinishLeft();

    // Two stretches of sound with the pause between them, and quiet after the stop.
    const std::vector<Span> bursts = Bursts(left, kCaptureRate / 10);
    ASSERT_EQ(bursts.size(), 2u);
    for (const Span& b : bursts) {
        EXPECT_NEAR(ZeroCrossingHz(left, Inner(b), kCaptureRate), 440, 5);
        EXPECT_NEAR(b.size() / double(kCaptureRate), 0.3, 0.08);
    }
    EXPECT_NEAR((bursts[1].begin - bursts[0].end) / double(kCaptureRate), 0.4, 0.08);
    EXPECT_GT((left.size() - bursts[1].end) / double(kCaptureRate), 0.3) << "sound after the stop";
}

// A memory-loaded slot plays the caller's sound after the caller has scribbled over
// and freed its block.
TEST_F(ExportsOnFAudio, AMemorySlotPlaysFromTheLibrarysCopy) {
    ASSERT_EQ(CreateAudioEngine(1), 1) << BrellowLastError();
    auto block = std::make_unique<Bytes>(SineWav(660, 22050));
    ASSERT_EQ(BrellowLoadFromMemory(0, block->data(), block->size()), 0) << BrellowLastError();
    std::memset(block->data() + 44, 0x7F, block->size() - 44);
    block.reset();

    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_STREQ(BrellowLastError(), "");
    WaitAudioSeconds(0.8);
    const std::vector<float> left = FinishLeft();
    const Span played = ActiveSpan(left);
    ASSERT_FALSE(played.empty()) << "nothing was played";
    EXPECT_NEAR(played.size() / double(kCaptureRate), 0.5, 0.03);
    EXPECT_NEAR(ZeroCrossingHz(left, Inner(played), kCaptureRate), 660, 6);
    EXPECT_NEAR(ToneAmplitude(left, Inner(played), kCaptureRate, 660), 0.5, 0.03);
}

// After a re-created engine the slot is loaded again from the library's copy: there is
// no file to read and the caller's block is long gone.
TEST_F(ExportsOnFAudio, AMemorySlotReloadsAfterANewEngine) {
    ASSERT_EQ(CreateAudioEngine(2), 1) << BrellowLastError();
    {
        const Bytes block = SineWav(880, 22050);
        ASSERT_EQ(BrellowLoadFromMemory(1, block.data(), block.size()), 1) << BrellowLastError();
    }
    SoundEffectInstanceSetVolume(1, 0.5);
    // The new engine opens the device again, which starts the capture afresh.
    ASSERT_EQ(CreateAudioEngine(2), 1) << BrellowLastError();
    SoundEffectInstancePlay(1);
    EXPECT_STREQ(BrellowLastError(), "");
    EXPECT_EQ(BrellowInstanceState(1), 1);
    WaitAudioSeconds(0.6);
    const std::vector<float> left = FinishLeft();
    const Span played = ActiveSpan(left);
    ASSERT_FALSE(played.empty()) << "nothing was played after the reload";
    EXPECT_NEAR(ZeroCrossingHz(left, Inner(played), kCaptureRate), 880, 8);
    EXPECT_NEAR(ToneAmplitude(left, Inner(played), kCaptureRate, 880), 0.25, 0.03)
        << "the instance keeps its volume across the reload";
}

// The instance's controls leave the slot's one-shots alone: they keep their own levels.
// Loading another sound into the slot is what silences them.
TEST_F(ExportsOnFAudio, OneShotsIgnoreTheInstanceAndEndWithTheirSound) {
    ASSERT_EQ(CreateAudioEngine(1), 1) << BrellowLastError();
    const Bytes tone = SineWav(660, 22050);  // half a second
    ASSERT_EQ(BrellowLoadFromMemory(0, tone.data(), tone.size()), 0) << BrellowLastError();
    SoundEffectInstanceSetVolume(0, 0);  // the instance plays, silently
    SoundEffectInstancePlay(0);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    WaitAudioSeconds(0.1);
    SoundEffectInstanceSetPan(0, -1);
    SoundEffectInstanceSetPitch(0, 1);
    SoundEffectInstanceStop(0);
    EXPECT_EQ(BrellowInstanceState(0), 0);
    WaitAudioSeconds(0.2);
    const Bytes other = SineWav(220, 4410);
    ASSERT_EQ(BrellowLoadFromMemory(0, other.data(), other.size()), 0) << BrellowLastError();
    EXPECT_STREQ(BrellowLastError(), "");
    WaitAudioSeconds(0.5);
    brellow::api::ShutdownLibrary(false);
    const std::vector<float> out = capture_.Read();
    for (unsigned side = 0; side < 2; ++side) {
        const std::vector<float> channel = Channel(out, kCaptureChannels, side);
        const Span played = ActiveSpan(channel);
        ASSERT_FALSE(played.empty()) << "side " << side;
        // Past the instance's Stop at 0.1 s, up to the reload at 0.3 s.
        EXPECT_NEAR(played.size() / double(kCaptureRate), 0.3, 0.08) << "side " << side;
        EXPECT_NEAR(ZeroCrossingHz(channel, Inner(played), kCaptureRate), 660, 6) << "side " << side;
        EXPECT_NEAR(ToneAmplitude(channel, Inner(played), kCaptureRate, 660), 0.5, 0.03) << "side " << side;
    }
}

}  // namespace
}  // namespace brellow::test
