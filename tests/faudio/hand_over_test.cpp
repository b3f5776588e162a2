// One-shots handed to the audio thread, on the real back end: each still starts in the
// next mixing pass, with its levels, and nothing is lost when sounds go mid-queue.
#include "captured_engine.h"

#include "engine/audio_engine.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using brellow::testing::SampleKind;
using brellow::testing::SimpleWav;

class HandOverTest : public CapturedEngineTest {
protected:
    // Waits until `count` passes have started (or, with `finished`, ended).
    bool WaitForPasses(uint64_t count, bool finished = false) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((finished ? engine_->FinishedProcessingPasses() : engine_->ProcessingPasses()) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
};

// A sound far shorter than a pass ends in the pass it starts in. A play is applied by
// the first pass that starts after it, so once that pass has ended the sound has too; a
// play left for a later pass would still be pending there. (The device's driver waits
// between passes, so the check comes well before the pass after.)
TEST_F(HandOverTest, AOneShotStartsInTheNextPass) {
    DirectX::SoundEffect& blip = Load(SimpleWav(SampleKind::Pcm16, 1, 44100, 16));
    ASSERT_TRUE(WaitForPasses(1));
    for (int i = 0; i < 20; ++i) {
        const uint64_t handed = engine_->HandedOverOneShots();
        blip.PlayOneShot(0.5f, 0.25f, -0.5f);
        // Counted once the call has returned: one that makes a voice can outlast a pass.
        const uint64_t started = engine_->ProcessingPasses();
        EXPECT_EQ(engine_->HandedOverOneShots(), handed + 1) << "made on the audio thread";
        ASSERT_TRUE(WaitForPasses(started + 1, true));
        EXPECT_EQ(blip.PendingOneShots(), 0u) << "play " << i << " was not mixed in the next pass";
        ASSERT_TRUE(WaitUntilQuiet(blip));
    }
}

// A burst of plays of different levels, all handed over within one pass: each is heard
// with its own level. Left-only tones of growing volume, one per 0.1 s, measured.
TEST_F(HandOverTest, EveryHandedOverPlayIsHeardWithItsOwnLevels) {
    constexpr uint32_t kRate = 48000;
    DirectX::SoundEffect& tone =
        Load(SimpleWav(SampleKind::Pcm16, 1, kRate, kRate / 20));  // 50 ms sine
    ASSERT_TRUE(WaitForPasses(1));
    const uint64_t handed = engine_->HandedOverOneShots();
    const float volumes[] = {0.2f, 0.4f, 0.6f, 0.8f};
    for (float volume : volumes) {
        tone.PlayOneShot(volume, 0, -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(engine_->HandedOverOneShots(), handed + 4);
    ASSERT_TRUE(WaitUntilQuiet(tone));
    std::vector<float> left, right;
    Finish(left, right);
    // The captured clock is the device's, not the wall's: split the left side into the
    // stretches of sound between silences, and take each one's peak.
    std::vector<float> peaks;
    float rightPeak = 0;
    size_t quiet = kRate;
    for (size_t k = 0; k < left.size(); ++k) {
        rightPeak = std::max(rightPeak, std::fabs(right[k]));
        if (std::fabs(left[k]) < 1e-3f) {
            ++quiet;
            continue;
        }
        if (quiet > kRate / 100) peaks.push_back(0);  // 10 ms of silence: a new tone
        quiet = 0;
        peaks.back() = std::max(peaks.back(), std::fabs(left[k]));
    }
    EXPECT_NEAR(rightPeak, 0.0f, 1e-4f) << "panned full left";
    ASSERT_EQ(peaks.size(), 4u);
    ASSERT_GT(peaks[0], 0.05f);
    for (int i = 1; i < 4; ++i)
        EXPECT_NEAR(peaks[i] / peaks[0], volumes[i] / volumes[0], 0.05 * volumes[i] / volumes[0]) << "tone " << i;
}

// Sounds destroyed with plays still queued or being applied, while the audio thread
// runs: every record goes, and the voices serve later plays.
TEST_F(HandOverTest, SoundsDestroyedMidQueueLeaveNothingBehind) {
    ASSERT_TRUE(WaitForPasses(1));
    const auto wav = SimpleWav(SampleKind::Pcm16, 1, 44100, 4410);
    for (int round = 0; round < 200; ++round) {
        DirectX::SoundEffect& sound = Load(wav);
        for (int i = 0; i < 8; ++i) sound.PlayOneShot(0.5f, 0, 0.5f);
        sounds_.pop_back();
        if (round % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    DirectX::SoundEffect& last = Load(wav);
    last.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(last));
    last.PlayOneShot(1, 0, 0);  // reaps records whose buffers have all been reported
    EXPECT_EQ(engine_->RetiredSoundCount(), 0u);
    EXPECT_LE(engine_->OneShotVoiceCount(), 1023u);
}

}  // namespace
}  // namespace brellow::test
