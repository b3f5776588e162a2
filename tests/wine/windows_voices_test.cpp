// The one-shot voice pool and quick instance restarts on the real XAudio2 with a sound
// device (under Wine in CI: a PulseAudio null sink).
#include "device_fixture.h"
#include "riff_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace brellow_wine;

std::vector<uint8_t> Tone(double frequency, double seconds, double peak, uint16_t channels,
                          uint32_t rate = 44100) {
    return ToneWavChannels(frequency, seconds, peak, channels, rate);
}

using WindowsVoices = WindowsDeviceTest;

// Quick restarts, faster than the platform reports flushed buffers: none fails.
TEST_F(WindowsVoices, QuickRestartsAllSucceedAndTheLastPlays) {
    auto& sound = Load(L"restart.wav", Tone(440, 0.5, 0.3, 1));
    instances_.push_back(sound.MakeInstance());
    DirectX::SoundEffectInstance& instance = *instances_.back();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_NO_THROW(instance.Play(true)) << i;
        instance.Stop(true);
    }
    ASSERT_NO_THROW(instance.Play(true));
    EXPECT_EQ(instance.GetState(), DirectX::Playing);
    EXPECT_TRUE(instance.HasVoice());
}

// A storm of one mono sound fills the list; once it has ended a stereo one-shot gets a voice.
TEST_F(WindowsVoices, AfterAStormOfOneFormatAnotherFormatPlays) {
    // At the output's rate: voices that resampled are not kept once they end.
    auto& storm = Load(L"storm.wav", Tone(440, 1.0, 0.0, 1, 48000));
    auto& stereo = Load(L"stereo.wav", Tone(1000, 0.2, 0.3, 2));
    for (int i = 0; i < 1300; ++i) storm.PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine_->OneShotVoiceCount(), 1023u);
    const size_t dropped = engine_->DroppedOneShots();
    EXPECT_GT(dropped, 0u);
    ASSERT_TRUE(OneShotsEnd(storm, 10000)) << storm.PendingOneShots() << " still pending";
    stereo.PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine_->DroppedOneShots(), dropped);
    EXPECT_EQ(stereo.PendingOneShots(), 1u);
    EXPECT_EQ(engine_->OneShotVoiceCount(), 1023u);
    EXPECT_TRUE(OneShotsEnd(stereo, 3000));
}

// Once the platform runs passes, one-shots are handed to the audio thread, and each is
// still applied by the first pass that starts after its play: a sound far shorter than
// a pass has ended by the time that pass ends.
TEST_F(WindowsVoices, HandedOverOneShotsStartInTheNextPass) {
    auto& blip = Load(L"blip.wav", Tone(1000, 0.0005, 0.3, 1));
    auto waitFor = [&](uint64_t count, bool finished) {
        const ULONGLONG until = GetTickCount64() + 5000;
        while ((finished ? engine_->FinishedProcessingPasses() : engine_->ProcessingPasses()) < count) {
            if (GetTickCount64() > until) return false;
            Sleep(0);
        }
        return true;
    };
    ASSERT_TRUE(waitFor(1, false)) << "the platform runs no processing passes";
    for (int i = 0; i < 20; ++i) {
        const uint64_t handed = engine_->HandedOverOneShots();
        blip.PlayOneShot(0.5f, 0.25f, -0.5f);
        // Counted once the call has returned: one that makes a voice can outlast a pass.
        const uint64_t started = engine_->ProcessingPasses();
        EXPECT_EQ(engine_->HandedOverOneShots(), handed + 1);
        ASSERT_TRUE(waitFor(started + 1, true));
        EXPECT_EQ(blip.PendingOneShots(), 0u) << "play " << i << " was not mixed in the next pass";
        ASSERT_TRUE(OneShotsEnd(blip, 3000));
    }
}

}  // namespace
