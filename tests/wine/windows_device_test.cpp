// The engine, sounds and instances on the real XAudio2 with a sound device (under
// Wine in CI: a PulseAudio null sink).
#include "engine/audio_engine.h"
#include "platform/system.h"
#include "riff_files.h"
#include "sound/sound_effect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class WindowsDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        engine_ = std::make_unique<DirectX::AudioEngine>();
        ASSERT_FALSE(engine_->IsSilent()) << "no sound device: is the test's sound server running?";
    }
    void TearDown() override {
        sounds_.clear();
        engine_.reset();
        for (const auto& file : files_) DeleteFileW(file.c_str());
        CoUninitialize();
    }

    std::wstring Write(const wchar_t* name, const std::vector<uint8_t>& bytes) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        const std::wstring path = std::wstring(temp) + std::to_wstring(GetCurrentProcessId()) + name;
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(file);
        files_.push_back(path);
        return path;
    }

    DirectX::SoundEffect& Load(const wchar_t* name, const std::vector<uint8_t>& bytes) {
        sounds_.push_back(std::make_unique<DirectX::SoundEffect>(engine_.get(), Write(name, bytes).c_str()));
        return *sounds_.back();
    }

    // Waits up to `ms` for the sound's one-shots to be reported finished.
    static bool OneShotsEnd(const DirectX::SoundEffect& sound, DWORD ms) {
        const ULONGLONG until = GetTickCount64() + ms;
        while (sound.PendingOneShots() != 0) {
            if (GetTickCount64() > until) return false;
            Sleep(10);
        }
        return true;
    }

    std::unique_ptr<DirectX::AudioEngine> engine_;
    std::vector<std::unique_ptr<DirectX::SoundEffect>> sounds_;
    std::vector<std::wstring> files_;
};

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
