// What a host learns of its output (BrellowOutputState), and how the library gets an
// output by itself: a silent engine that finds a device later, an output whose passes
// stopped without a word from the platform, and an open that does not answer.
#include "api_fixture.h"

#include "engine/audio_engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brellow::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* kLost = "audio output lost; trying to reopen";

class OutputStateTest : public ApiTest {
protected:
    ~OutputStateTest() override {
        brellow::api::testing::SetReopenInterval(250ms);
        brellow::api::testing::SetRecoveryWait(0ms);
    }

    // Calls an export (the state) until `done` or `limit` passes.
    template <typename Done>
    static bool PollUntil(Done done, std::chrono::milliseconds limit = 3s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return done();
    }
};

TEST_F(OutputStateTest, EachStateAsTheHostSeesIt) {
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_NO_ENGINE);
    EXPECT_EQ(LastError(), "");  // an answer, not a failure

    fake->FailNext("CreateMasteringVoice", brellow::platform::kNoDevice);
    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_SILENT);
    EXPECT_EQ(LastError(), "");

    ASSERT_EQ(CreateAudioEngine(1), 1);
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_PLAYING);

    brellow::api::testing::SetReopenInterval(1h);
    fake->FailAlways("CreateMasteringVoice", static_cast<HRESULT>(0x88960004u));
    fake->RaiseCriticalError(static_cast<HRESULT>(0x88960004u));
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_LOST);
    EXPECT_EQ(LastError(), kLost);
}

// A device that appears after the engine came up silent is used without any call from
// the host but its usual ones: a loop it started plays, and one-shots get voices.
TEST_F(OutputStateTest, ASilentEngineOpensTheDeviceOnceItAppears) {
    brellow::api::testing::SetReopenInterval(20ms);
    fake->FailAlways("CreateMasteringVoice", brellow::platform::kNoDevice);
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    ASSERT_EQ(Load(1, fileB), 1);
    SoundEffectInstanceSetVolume(0, 0.5);
    SoundEffectInstancePlay(0);  // no voice yet: plays once there is an output
    EXPECT_EQ(BrellowInstanceState(0), 0);

    // Tries come every interval, each on a thread of its own, and find nothing yet.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(PollUntil([this] {
        SoundEffectInstanceSetVolume(0, 0.5);  // the host's usual calls drive the tries
        return fake->Count("CreateMasteringVoice") >= 4;
    }));
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_SILENT);
    EXPECT_TRUE(fake->LiveSourceVoices().empty());

    fake->ClearFailures();
    const size_t mark = Mark();
    ASSERT_TRUE(PollUntil([] { return BrellowOutputState() == BRELLOW_OUTPUT_PLAYING; }));
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(BrellowInstanceState(0), 1);
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
    ASSERT_EQ(SourceCalls("SetVolume", mark).size(), 1u);
    EXPECT_EQ(SourceCalls("SetVolume", mark)[0].value, 0.5f);
    const size_t shot = Mark();
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(shot), std::vector<UINT32>{kBytesB});
    EXPECT_EQ(fake->LiveEngines(), 1u);
}

// A machine without a device pays for a try only once per interval, and the host's calls
// never wait for one.
TEST_F(OutputStateTest, WithoutADeviceTriesComeOncePerInterval) {
    brellow::api::testing::SetReopenInterval(100ms);
    fake->FailAlways("CreateMasteringVoice", brellow::platform::kNoDevice);
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    const auto start = std::chrono::steady_clock::now();
    size_t calls = 0;
    while (std::chrono::steady_clock::now() - start < 450ms) {
        SoundEffectPlayVolPtchPan(0, 1, 0, 0);
        ASSERT_EQ(LastError(), "");
        ++calls;
        std::this_thread::sleep_for(200us);
    }
    PollUntil([] { return false; }, 50ms);  // a try under way ends
    const size_t tries = fake->Count("CreateMasteringVoice") - 1;
    EXPECT_GT(calls, 200u);
    // None in the first interval after CreateAudioEngine's own, then one per 100 ms.
    EXPECT_GE(tries, 2u);
    EXPECT_LE(tries, 4u);
}

// No pass for a while, though the output had been running them: a loss, whatever the
// platform says (some never report one), recovered the usual way.
TEST_F(OutputStateTest, AnOutputWhosePassesStopIsLost) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstancePlay(0);
    brellow::api::testing::SetReopenInterval(1h);
    fake->FailAlways("CreateMasteringVoice", static_cast<HRESULT>(0x88960004u));

    // Passes that run keep it playing, and an output that never ran any is not watched.
    for (int i = 0; i < 100; ++i) {
        fake->RunProcessingPass();
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_PLAYING) << "pass " << i;
    }
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(PollUntil([] { return BrellowOutputState() != BRELLOW_OUTPUT_PLAYING; }));
    const auto noticed = std::chrono::steady_clock::now() - stopped;
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_LOST);
    EXPECT_GE(noticed, 400ms);
    EXPECT_LT(noticed, 1500ms);

    // And it comes back with the loop.
    fake->ClearFailures();
    brellow::api::testing::SetRecoveryWait(10s);
    brellow::api::testing::SetReopenInterval(0ms);
    const size_t mark = Mark();
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_PLAYING);
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
    EXPECT_EQ(fake->LiveEngines(), 1u);
}

// An output that never runs a pass (opened on a sound server that is gone, which some
// platforms allow) is lost too, after the longer wait a starting output gets.
TEST_F(OutputStateTest, AnOutputThatNeverStartsIsLost) {
    DirectX::testing::WatchStartingOutputs(true);
    brellow::api::testing::SetReopenInterval(1h);
    ASSERT_EQ(CreateAudioEngine(1), 1);
    fake->FailAlways("CreateMasteringVoice", static_cast<HRESULT>(0x88960004u));
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(PollUntil([] { return BrellowOutputState() == BRELLOW_OUTPUT_LOST; }, 4s));
    const auto noticed = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(noticed, 2000ms);
    EXPECT_LT(noticed, 3000ms);
    DirectX::testing::WatchStartingOutputs(false);
}

// A process that was itself stopped runs no passes either; the audio thread's first pass
// after it goes on must keep the output from counting as lost.
TEST_F(OutputStateTest, AGapInTheHostsOwnCallsIsNoLoss) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    for (int i = 0; i < 60; ++i) fake->RunProcessingPass();
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_PLAYING);
    std::this_thread::sleep_for(600ms);  // no call, no pass: as if stopped
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_PLAYING);
    fake->RunProcessingPass();  // the audio thread runs again
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_PLAYING);
}

// An open that does not answer (a sound server that was stopped) holds CreateAudioEngine
// for a bounded time; the engine the host had stays and keeps working, and the open, once
// it answers, is used only if the engine needs it.
std::mutex g_gateLock;
std::condition_variable g_gateOpened;
bool g_gateOpen = true;
brellow::platform::XAudio2CreateWithVersionInfoFn g_realCreate = nullptr;

HRESULT GatedCreate(IXAudio2** out, UINT32 flags, XAUDIO2_PROCESSOR processor, DWORD version) {
    {
        std::unique_lock<std::mutex> hold(g_gateLock);
        g_gateOpened.wait(hold, [] { return g_gateOpen; });
    }
    return g_realCreate(out, flags, processor, version);
}

HRESULT GatedLoader(brellow::platform::AudioEntryPoints& out) {
    const HRESULT hr = FakePlatform::Loader(out);
    g_realCreate = out.createWithVersionInfo;
    out.createWithVersionInfo = GatedCreate;
    return hr;
}

void SetGate(bool open) {
    std::lock_guard<std::mutex> hold(g_gateLock);
    g_gateOpen = open;
    g_gateOpened.notify_all();
}

TEST_F(OutputStateTest, AnOpenThatDoesNotAnswerNeitherBlocksNorTakesTheEngine) {
    brellow::platform::testing::SetEntryPointLoader(&GatedLoader);
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstancePlay(0);

    SetGate(false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CreateAudioEngine(4), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2500ms);
    EXPECT_GE(took, 1900ms);
    EXPECT_EQ(LastError().rfind("AudioEngine failed (800705B4) to initialize: the audio output did "
                                "not open within 2 s",
                                0),
              0u)
        << LastError();
    // The engine it had: its two slots, its loop, its output.
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_PLAYING);
    EXPECT_EQ(BrellowInstanceState(0), 1);
    SoundEffectInstanceStop(3);
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();

    // Other threads' calls did not wait for it either.
    SetGate(false);
    std::atomic<bool> creating{true};
    std::thread other([&] {
        CreateAudioEngine(4);
        creating = false;
    });
    std::this_thread::sleep_for(100ms);
    const auto call = std::chrono::steady_clock::now();
    SoundEffectInstanceSetVolume(0, 0.5);  // waits for the export lock, at most the bound
    EXPECT_LT(std::chrono::steady_clock::now() - call, 2500ms);
    other.join();

    // Once it answers, the working engine has no use for it: it is closed, not kept.
    SetGate(true);
    ASSERT_TRUE(PollUntil([this] {
        BrellowOutputState();
        return fake->LiveEngines() == 1u && fake->Count("CreateMasteringVoice") == 2u;
    }));
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_PLAYING);
    brellow::platform::testing::SetEntryPointLoader(&FakePlatform::Loader);
}

// With no engine to fall back on, the open that did not answer in time leaves no engine,
// and what it opens later is closed again rather than kept.
TEST_F(OutputStateTest, AnOpenGivenUpOnWithNoEngineIsNotKept) {
    brellow::platform::testing::SetEntryPointLoader(&GatedLoader);
    SetGate(false);
    EXPECT_EQ(CreateAudioEngine(1), 0);
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_NO_ENGINE);
    SetGate(true);
    ASSERT_TRUE(PollUntil([this] {
        BrellowOutputState();
        return fake->Count("CreateMasteringVoice") == 1u && fake->LiveEngines() == 0u;
    }));
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_NO_ENGINE);
    brellow::platform::testing::SetEntryPointLoader(&FakePlatform::Loader);
}

}  // namespace
}  // namespace brellow::testing
