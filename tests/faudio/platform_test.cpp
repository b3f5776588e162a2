// The POSIX events and the back end on a machine without an output device.
// Nothing here needs a sound server or an audio driver.
#include "capture.h"

#include "engine/audio_engine.h"
#include "platform/system.h"
#include "platform/xaudio2.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kManualReset = 0x1, kInitialSet = 0x2;
constexpr DWORD kAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

// The second wait shows whether the first one consumed the signal: an auto-reset event set once
// gives WAIT_OBJECT_0 and then WAIT_TIMEOUT, a manual-reset one gives WAIT_OBJECT_0 twice.
struct EventCase {
    const char* name;
    DWORD flags;
    bool setBeforeFirstWait;
    DWORD firstWait, secondWait;  // results of two zero-timeout waits in a row
};

class EventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventTest, ResetAndInitialStateFollowTheFlags) {
    const EventCase& c = GetParam();
    HANDLE event = CreateEventExW(nullptr, nullptr, c.flags, kAccess);
    ASSERT_NE(event, nullptr);
    if (c.setBeforeFirstWait) { ASSERT_TRUE(SetEvent(event)); }
    // A zero timeout polls the state without blocking, so the unset cases cost no time.
    EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
    EXPECT_TRUE(CloseHandle(event));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, EventTest,
    ::testing::Values(EventCase{"AutoStartsUnset", 0, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      EventCase{"AutoResetsOnWait", 0, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
                      EventCase{"AutoInitialSet", kInitialSet, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
                      EventCase{"ManualStaysSet", kManualReset, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
                      EventCase{"ManualInitialSet", kManualReset | kInitialSet, false,
                                WAIT_OBJECT_0, WAIT_OBJECT_0},
                      EventCase{"ManualStartsUnset", kManualReset, false, WAIT_TIMEOUT,
                                WAIT_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Events, TimedWaitTimesOutThenSetFromAnotherThreadWakesIt) {
    HANDLE event = CreateEventExW(nullptr, nullptr, 0, kAccess);
    ASSERT_NE(event, nullptr);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    // Only the lower bound is checked, because a busy machine may wake the thread much later than
    // 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);

    // The order of set and wait does not matter: an auto-reset event keeps its signal until a wait
    // takes it, so a set that comes first still releases the wait below.
    std::thread setter([event] {
        std::this_thread::sleep_for(20ms);
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_TRUE(CloseHandle(event));
}

// The audio thread signals while the host waits: every signal must be seen, none lost
// between a wait that just returned and the next one.
TEST(Events, ManySignalsFromAnotherThreadEachReleaseOneWait) {
    HANDLE produced = CreateEventExW(nullptr, nullptr, 0, kAccess);
    // The second event makes this a handshake. An event holds one signal, not a count, so two sets
    // without a wait between them would merge into one and seen would fall short of 2000.
    HANDLE consumed = CreateEventExW(nullptr, nullptr, 0, kAccess);
    ASSERT_NE(produced, nullptr);
    ASSERT_NE(consumed, nullptr);
    constexpr int kRounds = 2000;
    std::thread audio([&] {
        for (int i = 0; i < kRounds; ++i) {
            SetEvent(produced);
            // The time limit lets this thread end when the other side has given up, so the join
            // below returns and a lost signal shows as a low count instead of a hang.
            if (WaitForSingleObject(consumed, 5000) != WAIT_OBJECT_0) return;
        }
    });
    int seen = 0;
    for (int i = 0; i < kRounds; ++i) {
        if (WaitForSingleObject(produced, 5000) != WAIT_OBJECT_0) break;
        ++seen;
        SetEvent(consumed);
    }
    audio.join();
    EXPECT_EQ(seen, kRounds);
    CloseHandle(produced);
    CloseHandle(consumed);
}

TEST(Events, ManualResetReleasesEveryWaiter) {
    HANDLE event = CreateEventExW(nullptr, nullptr, kManualReset, kAccess);
    ASSERT_NE(event, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // A waiter that is not released gives up after 5 s and leaves the count below 4, so
            // the joins still return.
            if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) ++released;
        });
    // Gives the waiters time to block, so that one set has to wake several at once. The result
    // does not hang on it: the event stays set, and a thread that arrives late passes straight
    // through.
    std::this_thread::sleep_for(20ms);
    SetEvent(event);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 4);
    CloseHandle(event);
}

TEST(Events, FailuresReportTheirErrors) {
    // Resets the thread's error first, so a code left by an earlier call cannot satisfy the check.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    const char16_t name[] = u"shared";
    // The name alone causes this refusal, as flags and access are the ones that succeed in the
    // other tests.
    EXPECT_EQ(CreateEventExW(nullptr, name, 0, kAccess), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // 0x4 lies outside the two flag bits, 0x1 for manual reset and 0x2 for initially set, and must
    // be refused rather than ignored.
    EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0x4, kAccess), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Events, InjectedCreationFailuresCountDown) {
    // The count is used up by creations: two fail, and the third, after the loop, succeeds.
    platform::testing::FailEventCreations(2);
    for (int i = 0; i < 2; ++i) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0, kAccess), nullptr) << i;
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY) << i;
    }
    HANDLE event = CreateEventExW(nullptr, nullptr, 0, kAccess);
    EXPECT_NE(event, nullptr);
    CloseHandle(event);

    // A later call replaces the count instead of adding to it, so 0 cancels the five failures
    // before any is used.
    platform::testing::FailEventCreations(5);
    platform::testing::FailEventCreations(0);
    event = CreateEventExW(nullptr, nullptr, 0, kAccess);
    EXPECT_NE(event, nullptr);
    CloseHandle(event);
}

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    // Starts at 1 so that the ERROR_SUCCESS expected below, which is 0, must have come from the
    // new thread's own GetLastError.
    DWORD other = 1;
    std::thread t([&] {
        other = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    t.join();
    EXPECT_EQ(other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Apartment, EnteringAndLeavingSucceed) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Entering again on the same thread also gives S_OK here, where Windows would answer S_FALSE;
    // each entry is paired with one CoUninitialize.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    CoUninitialize();
}

// ---------------------------------------------------------------------------

class NoDeviceTest : public ::testing::Test {
protected:
    // Called from the test body rather than SetUp, because each test has to choose its audio
    // driver through the environment first.
    void Open() {
        ASSERT_EQ(platform::LoadPlatformEntryPoints(entry_), S_OK);
        ASSERT_EQ(entry_.create(&audio_, 0, platform::kDefaultProcessor), S_OK);
    }
    void TearDown() override {
        // A count of 0 shows that this was the last reference, so the failed creation kept none.
        // The pointer is still null if Open stopped early.
        if (audio_ != nullptr) { EXPECT_EQ(audio_->Release(), 0u); }
    }
    platform::AudioEntryPoints entry_;
    IXAudio2* audio_ = nullptr;
};

TEST_F(NoDeviceTest, NoDriverIsReportedAsNotFound) {
    SelectMissingAudioDriver();
    Open();
    // A non-null start value, never dereferenced, so the null check below proves that the failed
    // call cleared the pointer itself.
    IXAudio2MasteringVoice* master = reinterpret_cast<IXAudio2MasteringVoice*>(this);
    EXPECT_EQ(audio_->CreateMasteringVoice(&master, 0, 0, 0, nullptr, nullptr,
                                           AudioCategory_GameEffects),
              platform::kNoDevice);
    EXPECT_EQ(master, nullptr);
}

// A device that is listed but cannot be opened is a real failure, not a missing device.
TEST_F(NoDeviceTest, DeviceThatCannotOpenStaysAFailure) {
    DiskCapture capture;
    const std::string unwritable =
        (std::filesystem::temp_directory_path() / "brellow-no-such-dir" / "out.raw").string();
    // Replaces the capture's output path with one in a directory that is not expected to exist, so
    // the disk driver is present but its open fails. It has to be set before the device is opened.
    setenv("SDL_DISKAUDIOFILE", unwritable.c_str(), 1);
    Open();
    IXAudio2MasteringVoice* master = nullptr;
    const HRESULT hr = audio_->CreateMasteringVoice(&master, 0, 0, 0, nullptr, nullptr,
                                                    AudioCategory_GameEffects);
    EXPECT_EQ(hr, platform::kDeviceInvalidated);
    EXPECT_EQ(master, nullptr);
}

// The whole engine on that machine: silent, and nothing raised anywhere.
TEST(NoDeviceEngine, IsSilentAndPlaysNothingQuietly) {
    SelectMissingAudioDriver();
    std::unique_ptr<DirectX::AudioEngine> engine;
    ASSERT_NO_THROW(engine = std::make_unique<DirectX::AudioEngine>());
    EXPECT_TRUE(engine->IsSilent());
    EXPECT_EQ(engine->OutputMasteringVoice(), nullptr);
    EXPECT_EQ(engine->OutputChannelCount(), 0u);

    using namespace brellow::testing;
    // 4410 frames at 44100 Hz are 0.1 s of valid sound, so the file gives no reason for the
    // silence checked below.
    TempFile file(SimpleWav(SampleKind::Pcm16, 1, 44100, 4410));
    DirectX::SoundEffect sound(engine.get(), file.widePath().c_str());
    EXPECT_NO_THROW(sound.PlayOneShot(1, 0, 0));
    EXPECT_NO_THROW(sound.PlayOneShot(0.5f, 1, -1));
    // Checked right after the plays: they were dropped, not queued for a device that might appear
    // later.
    EXPECT_EQ(sound.PendingOneShots(), 0u);
    EXPECT_EQ(engine->OneShotVoiceCount(), 0u);

    auto instance = sound.MakeInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_NO_THROW(instance->Play(true));
    EXPECT_EQ(instance->GetState(), DirectX::Stopped);
    EXPECT_FALSE(instance->HasVoice());
    // The setters have no voice to act on, so the getters must return values kept by the instance
    // itself.
    instance->SetVolume(0.5f);
    instance->SetPitch(1);
    instance->SetPan(-1);
    EXPECT_EQ(instance->GetVolume(), 0.5f);
    EXPECT_EQ(instance->GetPitch(), 1.0f);
    EXPECT_EQ(instance->GetPan(), -1.0f);
    instance->Pause();
    instance->Resume();
    instance->Stop(true);
    EXPECT_EQ(instance->GetState(), DirectX::Stopped);
    // The instance goes before the engine, but sound lives to the end of the scope, so its
    // destructor runs after the engine is gone and must cope with that.
    instance.reset();
    engine.reset();
}

}  // namespace
}  // namespace brellow::test
