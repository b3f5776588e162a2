// What a host sees of the one-shot bound and of NaN levels through the C functions.
#include "api_fixture.h"

#include <limits>

namespace brellow::testing {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A refused one-shot is no failure: the call returns as usual, and the text says why
// nothing was heard. The next one-shot that plays clears it.
TEST_F(ApiTest, ADroppedOneShotSaysSoAndTheNextPlayClearsIt) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    for (int i = 0; i < 1023; ++i) {
        SoundEffectPlayVolPtchPan(0, 1, 0, 0);
        ASSERT_EQ(LastError(), "") << i;
    }
    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(LastError(), "One-shot dropped: 1023 one-shots are playing");
    EXPECT_TRUE(SubmittedBytes(mark).empty());
    // Other calls are unaffected and report their own result.
    SoundEffectInstanceSetVolume(0, 0.5);
    EXPECT_EQ(LastError(), "");

    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(LastError(), "One-shot dropped: 1023 one-shots are playing");
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#1"));
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
}

// NaN means "unchanged", also across a new engine, whose reload of the slot copies the
// instance's levels: what was set before the NaN is what the next play sends.
TEST_F(ApiTest, NaNLevelsLeaveTheInstanceLevelsAcrossANewEngine) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstanceSetVolume(0, 0.25);
    SoundEffectInstanceSetPitch(0, 1.0);
    SoundEffectInstanceSetPan(0, -1.0);
    SoundEffectInstanceSetVolume(0, kNaN);
    SoundEffectInstanceSetPitch(0, kNaN);
    SoundEffectInstanceSetPan(0, kNaN);
    ASSERT_EQ(CreateAudioEngine(1), 1);
    // And once more on the detached instance.
    SoundEffectInstanceSetVolume(0, kNaN);
    SoundEffectInstanceSetPitch(0, kNaN);
    SoundEffectInstanceSetPan(0, kNaN);
    ASSERT_EQ(LastError(), "");
    ExpectPlaySendsQuarterOctaveLeft();
}

// Once the platform runs passes, a one-shot's calls are made on the audio thread after
// the play has returned. A failure there is told by the playing thread's next call, once.
TEST_F(ApiTest, AOneShotThatFailsOnTheAudioThreadIsToldByTheNextCall) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    ASSERT_EQ(fake->RunProcessingPass(), 1u);
    fake->FailNext("SubmitSourceBuffer", E_OUTOFMEMORY);
    SoundEffectPlayVolPtchPan(0, 0.5, 0, 0);
    EXPECT_EQ(LastError(), "");
    ASSERT_EQ(fake->RunProcessingPass(), 1u);

    SoundEffectInstanceSetVolume(0, 0.5);
    EXPECT_EQ(LastError(), "One-shot did not play: SubmitSourceBuffer failed with HRESULT 8007000E");
    SoundEffectInstanceSetVolume(0, 0.5);
    EXPECT_EQ(LastError(), "");

    // The voice is not lost: the next one-shot plays on it.
    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 0.5, 0, 0);
    ASSERT_EQ(fake->RunProcessingPass(), 1u);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
    EXPECT_EQ(fake->SourceVoices().size(), 1u) << "one one-shot voice, used twice";
}

}  // namespace
}  // namespace brellow::testing
