// A fixture for tests of the engine, sounds and instances on the real back end: an engine
// whose output SDL's disk driver captures, sounds loaded from temporary files, and the two
// captured sides once the device is closed.
#pragma once

#include "capture.h"

#include "engine/audio_engine.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace brellow::test {

class CapturedEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<DirectX::AudioEngine>();
        ASSERT_FALSE(engine_->IsSilent());
        ASSERT_EQ(engine_->OutputChannelCount(), kCaptureChannels);
    }

    DirectX::SoundEffect& Load(const brellow::testing::Bytes& wav) {
        files_.push_back(std::make_unique<brellow::testing::TempFile>(wav));
        sounds_.push_back(std::make_unique<DirectX::SoundEffect>(
            engine_.get(), files_.back()->widePath().c_str()));
        return *sounds_.back();
    }

    static bool WaitUntilQuiet(const DirectX::SoundEffect& sound,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (sound.PendingOneShots() != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void WaitAudioSeconds(double seconds) {
        ASSERT_TRUE(capture_.WaitForAudio(seconds)) << "the device stopped taking output";
    }

    // Closes the device (sounds first, then the engine) and returns the two sides.
    void Finish(std::vector<float>& left, std::vector<float>& right) {
        instances_.clear();
        sounds_.clear();
        engine_.reset();
        const auto out = capture_.Read();
        left = Channel(out, kCaptureChannels, 0);
        right = Channel(out, kCaptureChannels, 1);
    }

    DiskCapture capture_;  // before the engine: SDL takes its driver then
    std::unique_ptr<DirectX::AudioEngine> engine_;
    std::vector<std::unique_ptr<brellow::testing::TempFile>> files_;
    std::vector<std::unique_ptr<DirectX::SoundEffect>> sounds_;
    std::vector<std::unique_ptr<DirectX::SoundEffectInstance>> instances_;
};

}  // namespace brellow::test
