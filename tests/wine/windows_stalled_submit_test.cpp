// A sound reloaded while the audio thread is held inside the SubmitSourceBuffer of one
// of its one-shots, on the real XAudio2 (under Wine in CI, into the private null sink).
// stalled-submit.sh runs each case while the sink's monitor is recorded and checks that
// only the marker tones were heard.
#include "device_fixture.h"
#include "riff_files.h"
#include "stalling_xaudio2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace brellow_wine;

bool WaitFor(const std::function<bool()>& done, DWORD ms = 10000) {
    const ULONGLONG until = GetTickCount64() + ms;
    while (!done()) {
        if (GetTickCount64() > until) return false;
        Sleep(1);
    }
    return true;
}

// The most the stalled voice is seen to have played of the replaced sound, looked at
// every millisecond until Stop.
class PlayedWatch {
public:
    PlayedWatch() : thread_([this] {
        while (on_) {
            most_ = std::max(most_.load(), stalling::StalledVoicePlayed());
            Sleep(1);
        }
    }) {}
    ~PlayedWatch() { Stop(); }
    int64_t Stop() {
        on_ = false;
        if (thread_.joinable()) thread_.join();
        return most_;
    }

private:
    std::atomic<int64_t> most_{0};
    std::atomic<bool> on_{true};
    std::thread thread_;
};

class StalledSubmit : public WindowsDeviceTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        brellow::platform::testing::SetEntryPointLoader(&stalling::Loader);
        WindowsDeviceTest::SetUp();
    }
    void TearDown() override {
        WindowsDeviceTest::TearDown();
        stalling::Forget();
        brellow::platform::testing::SetEntryPointLoader(nullptr);
    }
    bool WaitForFinishedPasses(uint64_t more) {
        const uint64_t target = engine_->FinishedProcessingPasses() + more;
        return WaitFor([&] { return engine_->FinishedProcessingPasses() >= target; });
    }
    // A 0.2 s stereo marker at 0.2, followed by enough quiet to stand apart in the capture.
    void PlayMarker(DirectX::SoundEffect& marker) {
        marker.PlayOneShot(1, 0, 0);
        ASSERT_TRUE(OneShotsEnd(marker, 3000));
        Sleep(100);
    }
};

TEST_P(StalledSubmit, TheReplacedSoundIsNeverHeard) {
    const bool beforeQueueing = GetParam();
    // Stereo and mono: the marker never takes the replaced sound's voice.
    auto& marker = Load(L"marker.wav", ToneWavChannels(1000, 0.2, 0.2, 2, 48000));
    ASSERT_TRUE(WaitForFinishedPasses(1));
    PlayMarker(marker);

    auto loud = std::make_unique<DirectX::SoundEffect>(
        engine_.get(), Write(L"loud.wav", ToneWavChannels(440, 1.0, 0.5, 1, 48000)).c_str());
    stalling::ArmStall(300, beforeQueueing);
    loud->PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitFor([] { return stalling::Stall().reached.load(); }));
    PlayedWatch watch;
    const ULONGLONG reloadStart = GetTickCount64();
    loud.reset();
    const ULONGLONG reloadMs = GetTickCount64() - reloadStart;
    EXPECT_TRUE(stalling::Stall().stalling) << "the reload waited for the audio thread (" << reloadMs << " ms)";
    // A reload that waited a bounded while (200 ms, as one did) still returns inside the
    // stall; one that does not wait takes well under a millisecond.
    EXPECT_LT(reloadMs, 150u) << "the reload waited for the audio thread";
    ASSERT_TRUE(WaitFor([] { return !stalling::Stall().stalling; }));
    ASSERT_TRUE(WaitForFinishedPasses(3));

    // The voice and the record come back: the next plays reap the record.
    PlayMarker(marker);
    marker.PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine_->RetiredSoundCount(), 0u);
    ASSERT_TRUE(OneShotsEnd(marker, 3000));
    Sleep(1200);  // longer than the replaced sound
    const int64_t played = watch.Stop();
    uint32_t queued = 0;
    stalling::StalledVoicePlayed(&queued);
    EXPECT_EQ(played, 0) << "samples of the replaced sound played";
    EXPECT_EQ(queued, 0u) << "the replaced sound's buffer was never given back";
    std::printf("reload took %llu ms; the stalled voice played %lld samples after the stall\n",
                static_cast<unsigned long long>(reloadMs), static_cast<long long>(played));

    // Later plays still work, and one of the replaced sound's format gets its voice back.
    Sleep(100);
    PlayMarker(marker);
    auto again = std::make_unique<DirectX::SoundEffect>(
        engine_.get(), Write(L"again.wav", ToneWavChannels(1000, 0.2, 0.2, 1, 48000)).c_str());
    const uint64_t created = stalling::SourceVoicesCreated();
    PlayMarker(*again);
    EXPECT_EQ(stalling::SourceVoicesCreated(), created) << "the stalled voice was not given back";
    EXPECT_EQ(engine_->RetiredSoundCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Wine, StalledSubmit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnItsWayIn" : "OnItsWayOut"; });

}  // namespace
