// Whole-game controls on the real back end, heard through SDL's disk driver: master
// volume, pause and resume of everything, stopping a slot's one-shots, and a UTF-8 load.
#include "captured_exports.h"

#include "api/library_state.h"
#include "brellow.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellow::test {
namespace {

using brellow::testing::Bytes;
using brellow::testing::TempFile;

using HostControlsOnFAudio = CapturedExportsTest;

// The master volume scales the whole output, set before the engine and after.
TEST_F(HostControlsOnFAudio, MasterVolumeScalesWhatIsHeard) {
    BrellowSetMasterVolume(0.5);
    ASSERT_EQ(CreateAudioEngine(1), 1) << BrellowLastError();
    const Bytes tone = SineWav(440, 13230);  // 0.3 s
    ASSERT_EQ(BrellowLoadFromMemory(0, tone.data(), tone.size()), 0) << BrellowLastError();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    WaitAudioSeconds(0.5);
    BrellowSetMasterVolume(0.125);
    EXPECT_STREQ(BrellowLastError(), "");
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    WaitAudioSeconds(0.5);
    const std::vector<float> left = FinishLeft();
    const std::vector<Span> bursts = Bursts(left, kCaptureRate / 10);
    ASSERT_EQ(bursts.size(), 2u);
    // The sine is at half scale: 0.25 and 0.0625 after the master volume.
    EXPECT_NEAR(ToneAmplitude(left, Inner(bursts[0]), kCaptureRate, 440), 0.25, 0.01);
    EXPECT_NEAR(ToneAmplitude(left, Inner(bursts[1]), kCaptureRate, 440), 0.0625, 0.004);
}

// A paused scene is silent and goes on from where it was: a looping instance and a
// long one-shot, each heard for as long as it played in all.
TEST_F(HostControlsOnFAudio, PauseSilencesEverythingAndResumeGoesOnFromThere) {
    ASSERT_EQ(CreateAudioEngine(2), 1) << BrellowLastError();
    const Bytes shot = SineWav(660, 26460);  // 0.6 s
    ASSERT_EQ(BrellowLoadFromMemory(0, shot.data(), shot.size()), 0) << BrellowLastError();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    WaitAudioSeconds(0.2);
    BrellowPauseAll();
    EXPECT_STREQ(BrellowLastError(), "");
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);  // dropped
    WaitAudioSeconds(0.5);
    BrellowResumeAll();
    EXPECT_STREQ(BrellowLastError(), "");
    WaitAudioSeconds(0.8);
    const std::vector<float> left = FinishLeft();
    const std::vector<Span> bursts = Bursts(left, kCaptureRate / 10);
    ASSERT_EQ(bursts.size(), 2u) << "the pause is not silent, or the dropped one-shot played";
    // 0.6 s of sound in all, split by the pause, at the one-shot's own level.
    const double heard = (bursts[0].size() + bursts[1].size()) / double(kCaptureRate);
    EXPECT_NEAR(heard, 0.6, 0.03);
    // The driver runs ahead of real time, so a slow host only lengthens the pause.
    EXPECT_GE((bursts[1].begin - bursts[0].end) / double(kCaptureRate), 0.45);
    EXPECT_NEAR(ToneAmplitude(left, Inner(bursts[1]), kCaptureRate, 660), 0.5, 0.03);
}

TEST_F(HostControlsOnFAudio, AnInstanceIsHeldByThePauseAndPlayedDuringItWaits) {
    ASSERT_EQ(CreateAudioEngine(2), 1) << BrellowLastError();
    const Bytes loop = SineWav(440, 4410);
    const Bytes other = SineWav(880, 4410);
    ASSERT_EQ(BrellowLoadFromMemory(0, loop.data(), loop.size()), 0);
    ASSERT_EQ(BrellowLoadFromMemory(1, other.data(), other.size()), 1);
    SoundEffectInstancePlay(0);
    WaitAudioSeconds(0.3);
    BrellowPauseAll();
    SoundEffectInstancePlay(1);
    EXPECT_EQ(BrellowInstanceState(0), 2);
    EXPECT_EQ(BrellowInstanceState(1), 2);
    WaitAudioSeconds(0.4);
    BrellowResumeAll();
    EXPECT_EQ(BrellowInstanceState(0), 1);
    EXPECT_EQ(BrellowInstanceState(1), 1);
    WaitAudioSeconds(0.3);
    const std::vector<float> left = FinishLeft();
    const std::vector<Span> bursts = Bursts(left, kCaptureRate / 10);
    ASSERT_EQ(bursts.size(), 2u);
    // At least as long as waited for; a slow host only lengthens them.
    EXPECT_GE(bursts[0].size() / double(kCaptureRate), 0.27);
    EXPECT_GE((bursts[1].begin - bursts[0].end) / double(kCaptureRate), 0.35);
    // Both loops after the resume, none before it.
    EXPECT_LT(ToneAmplitude(left, Inner(bursts[0]), kCaptureRate, 880), 0.01);
    EXPECT_NEAR(ToneAmplitude(left, Inner(bursts[1]), kCaptureRate, 440), 0.5, 0.03);
    EXPECT_NEAR(ToneAmplitude(left, Inner(bursts[1]), kCaptureRate, 880), 0.5, 0.03);
}

// Stopping a slot's one-shots silences that slot's at once; another slot's play on.
TEST_F(HostControlsOnFAudio, StopOneShotsSilencesOneSlotThenEvery) {
    ASSERT_EQ(CreateAudioEngine(2), 1) << BrellowLastError();
    const Bytes low = SineWav(440, 44100);
    const Bytes high = SineWav(1320, 44100);
    ASSERT_EQ(BrellowLoadFromMemory(0, low.data(), low.size()), 0);
    ASSERT_EQ(BrellowLoadFromMemory(1, high.data(), high.size()), 1);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);
    WaitAudioSeconds(0.3);
    BrellowStopOneShots(0);
    EXPECT_STREQ(BrellowLastError(), "");
    WaitAudioSeconds(0.3);
    BrellowStopOneShots(BRELLOW_ALL_SLOTS);
    EXPECT_STREQ(BrellowLastError(), "");
    WaitAudioSeconds(0.4);
    const std::vector<float> left = FinishLeft();
    const Span played = ActiveSpan(left);
    ASSERT_FALSE(played.empty());
    // Stopped at 0.6 s or a little later (a slow host), well before the 1 s each plays.
    EXPECT_GE(played.size() / double(kCaptureRate), 0.57);
    EXPECT_LT(played.size() / double(kCaptureRate), 0.9);
    // Both tones before the first stop, the high one alone in the 0.3 s between them.
    const size_t tenth = kCaptureRate / 10;
    const Span both{played.begin + tenth / 2, played.begin + 2 * tenth};
    const Span highOnly{played.end - 2 * tenth, played.end - tenth / 2};
    EXPECT_NEAR(ToneAmplitude(left, both, kCaptureRate, 440), 0.5, 0.05);
    EXPECT_NEAR(ToneAmplitude(left, both, kCaptureRate, 1320), 0.5, 0.05);
    EXPECT_LT(ToneAmplitude(left, highOnly, kCaptureRate, 440), 0.01);
    EXPECT_NEAR(ToneAmplitude(left, highOnly, kCaptureRate, 1320), 0.5, 0.05);
}

// A file named in UTF-8 with characters beyond ASCII plays.
TEST_F(HostControlsOnFAudio, AUtf8PathPlays) {
    ASSERT_EQ(CreateAudioEngine(1), 1) << BrellowLastError();
    TempFile file(SineWav(550, 13230), "-\xC3\xA9\xE2\x99\xAB.wav");
    ASSERT_EQ(BrellowLoadFileUtf8(0, file.path().c_str()), 0) << BrellowLastError();
    BrellowSoundInfoData info = {};
    info.size = sizeof(info);
    ASSERT_EQ(BrellowSoundInfo(0, &info), 0) << BrellowLastError();
    EXPECT_EQ(info.frames, 13230u);
    EXPECT_DOUBLE_EQ(info.seconds, 0.3);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    WaitAudioSeconds(0.5);
    const std::vector<float> left = FinishLeft();
    const Span played = ActiveSpan(left);
    ASSERT_FALSE(played.empty());
    EXPECT_NEAR(played.size() / double(kCaptureRate), info.seconds, 0.02);
    EXPECT_NEAR(ZeroCrossingHz(left, Inner(played), kCaptureRate), 550, 6);
}

}  // namespace
}  // namespace brellow::test
