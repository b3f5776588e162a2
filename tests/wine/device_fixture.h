// A fixture for in-process tests on the real XAudio2 with a sound device (under Wine in
// CI: a PulseAudio null sink): one engine, sounds loaded from temporary files.
#pragma once

#include "engine/audio_engine.h"
#include "platform/system.h"
#include "sound/sound_effect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class WindowsDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        engine_ = std::make_unique<DirectX::AudioEngine>();
        ASSERT_FALSE(engine_->IsSilent()) << "no sound device: is the test's sound server running?";
    }
    void TearDown() override {
        instances_.clear();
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

    // Waits up to `ms` for `count` more passes to finish. A one-shot is reported ended
    // inside its buffer-end callback, just before its voice is marked idle, so a pass
    // that finishes after the report has marked it.
    bool PassesFinish(uint64_t count, DWORD ms) const {
        const uint64_t target = engine_->FinishedProcessingPasses() + count;
        const ULONGLONG until = GetTickCount64() + ms;
        while (engine_->FinishedProcessingPasses() < target) {
            if (GetTickCount64() > until) return false;
            Sleep(1);
        }
        return true;
    }

    std::unique_ptr<DirectX::AudioEngine> engine_;
    std::vector<std::unique_ptr<DirectX::SoundEffect>> sounds_;
    std::vector<std::unique_ptr<DirectX::SoundEffectInstance>> instances_;
    std::vector<std::wstring> files_;
};
