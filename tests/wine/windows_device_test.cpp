// The engine, sounds and instances on the real XAudio2 with a sound device (under
// Wine in CI: a PulseAudio null sink).
#include "device_fixture.h"
#include "riff_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using WindowsDevice = WindowsDeviceTest;

TEST_F(WindowsDevice, OpensTheDefaultOutput) {
    EXPECT_NE(engine_->OutputMasteringVoice(), nullptr);
    EXPECT_EQ(engine_->OutputChannelCount(), 2u);
    EXPECT_EQ(engine_->OutputChannelMask(), static_cast<uint32_t>(SPEAKER_STEREO));
}

// The audio thread's buffer-end callback reaches the sound: one per one-shot.
TEST_F(WindowsDevice, OneShotBufferEndsArrive) {
    auto& pcm = Load(L"short.wav", brellow_wine::ToneWav(440, 0.1, 0.3));
    for (int i = 0; i < 3; ++i) pcm.PlayOneShot(0.5f, i * 0.2f, 0.0f);
    EXPECT_EQ(pcm.PendingOneShots(), 3u);
    EXPECT_TRUE(OneShotsEnd(pcm, 3000)) << pcm.PendingOneShots() << " still pending";
}

// A sound whose one-shots have ended is freed at once, asking no voice about it, and the
// voices it leaves idle take the next sound's one-shots, which end as they should.
TEST_F(WindowsDevice, VoicesOfAFreedSoundWhosePlaysEndedPlayTheNextSound) {
    auto& next = Load(L"next.wav", brellow_wine::ToneWav(880, 0.1, 0.3));
    auto& freed = Load(L"freed.wav", brellow_wine::ToneWav(440, 0.1, 0.3));
    for (int i = 0; i < 3; ++i) freed.PlayOneShot(0.5f, 0.0f, 0.0f);
    ASSERT_TRUE(OneShotsEnd(freed, 3000)) << freed.PendingOneShots() << " still pending";
    ASSERT_TRUE(PassesFinish(2, 1000)) << "the output stopped";
    const size_t voices = engine_->OneShotVoiceCount();
    sounds_.pop_back();
    EXPECT_EQ(engine_->RetiredSoundCount(), 0u);
    for (int i = 0; i < 3; ++i) next.PlayOneShot(0.5f, 0.0f, 0.0f);
    EXPECT_EQ(engine_->OneShotVoiceCount(), voices) << "the idle voices were not reused";
    EXPECT_EQ(next.PendingOneShots(), 3u);
    EXPECT_TRUE(OneShotsEnd(next, 3000)) << next.PendingOneShots() << " still pending";
}

// xWMA goes out with its packet table; the platform ends the buffer by that table.
// (Whether it is audible is not checked: the packets are no real encoding.)
TEST_F(WindowsDevice, XwmaSubmitsWithItsPacketTable) {
    auto& wma = Load(L"packets.xwma", brellow_wine::XwmaFile(8, true));
    wma.PlayOneShot(0.5f, 0.0f, 0.0f);
    EXPECT_EQ(wma.PendingOneShots(), 1u);
    EXPECT_TRUE(OneShotsEnd(wma, 5000)) << "the xWMA buffer never ended";

    auto instance = wma.MakeInstance();
    ASSERT_NE(instance, nullptr);
    instance->Play(true);
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
    EXPECT_TRUE(instance->HasVoice());
    Sleep(200);
    instance->Pause();
    EXPECT_EQ(instance->GetState(), DirectX::Paused);
    instance->Resume();
    instance->Stop(true);
    EXPECT_EQ(instance->GetState(), DirectX::Stopped);
}

}  // namespace
