// The fake platform's own behaviour where the engine and sound tests depend on it
// being like the real platforms, and its misuse reports, which must fire.
#include "engine/audio_engine.h"
#include "fake_platform.h"
#include "probe_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using brellow::testing::FakeOptions;
using brellow::testing::FakePlatformGuard;
using brellow::testing::LogFilter;
using brellow::testing::ProbeNotify;
using DirectX::AudioEngine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Gives each test a fake, one probe and an open engine. Members are destroyed in reverse order, so
// the engine closes first, while the probe, the audio bytes and the fake are still there.
class Fake : public ::testing::Test {
protected:
    static FakeOptions Quiet() {
        FakeOptions options;
        options.failOnMisuse = false;  // these tests look at the reports themselves
        return options;
    }

    // Asks for an instance voice, not a one-shot, so the test that calls this has to hand it back
    // through ReleaseVoice.
    IXAudio2SourceVoice* Voice() {
        IXAudio2SourceVoice* voice = nullptr;
        const WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
        engine->AcquireVoice(&format, 0, false, &voice);
        return voice;
    }
    // The context pointer is what buffer-end reports are delivered to. The ASSERT leaves only this
    // helper when it fails; the calling test carries on.
    void Queue(IXAudio2SourceVoice* voice, void* context, UINT32 loopCount = 0) {
        XAUDIO2_BUFFER buffer = {};
        // 32 bytes are 16 frames of 16-bit mono. The bytes are a fixture member because the voice
        // refers to them after this function has returned.
        buffer.AudioBytes = sizeof(audio);
        buffer.pAudioData = audio;
        buffer.LoopCount = loopCount;
        buffer.pContext = context;
        ASSERT_EQ(voice->SubmitSourceBuffer(&buffer, nullptr), S_OK);
    }

    FakePlatformGuard fake{Quiet()};
    ProbeNotify probe{"A"};
    uint8_t audio[32] = {};
    std::unique_ptr<AudioEngine> engine = std::make_unique<AudioEngine>();
};

// Follows three buffers through two flushes. Flushed buffers leave the queue at once but stay in
// BuffersQueued until their end is reported.
TEST_F(Fake, FlushKeepsThePlayingBufferOfAStartedVoiceAndReportsTheRestLater) {
    IXAudio2SourceVoice* voice = Voice();
    voice->Start(0, 0);
    for (int i = 0; i < 3; ++i) Queue(voice, &probe);
    voice->FlushSourceBuffers();
    auto state = fake->Source("Source#1");
    EXPECT_THAT(state->queued, SizeIs(1));
    EXPECT_EQ(state->flushedUnreported, 2u);
    XAUDIO2_VOICE_STATE s = {};
    voice->GetState(&s, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    // One buffer still playing and two flushed but unreported add up to 3.
    EXPECT_EQ(s.BuffersQueued, 3u);
    EXPECT_EQ(s.pCurrentBufferContext, &probe);

    EXPECT_EQ(fake->DeliverFlushed(), 2u);
    EXPECT_EQ(probe.bufferEnds, 2);
    // Stopped first, the flush takes everything.
    voice->Stop(0, 0);
    voice->FlushSourceBuffers();
    voice->GetState(&s, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    EXPECT_EQ(s.pCurrentBufferContext, nullptr);
    // The last buffer was flushed by the second call and has not been reported yet, so it still
    // counts although nothing is current.
    EXPECT_EQ(s.BuffersQueued, 1u);
    engine->ReleaseVoice(voice);
}

TEST_F(Fake, DestroyVoiceDropsQueuedAndFlushedBuffersWithoutReports) {
    IXAudio2SourceVoice* voice = Voice();
    Queue(voice, &probe);
    Queue(voice, &probe);
    // The voice was never started, so this flush takes both buffers. The one queued afterwards
    // means the voice is destroyed holding both kinds, flushed and queued.
    voice->FlushSourceBuffers();
    Queue(voice, &probe);
    engine->ReleaseVoice(voice);
    EXPECT_EQ(fake->EndAllBuffers(), 0u);
    EXPECT_EQ(fake->DeliverFlushed(), 0u);
    EXPECT_EQ(probe.bufferEnds, 0);
}

TEST_F(Fake, AutomaticDeliveryEndsBuffersButLeavesEndlessLoopsUntilExitLoop) {
    IXAudio2SourceVoice* once = Voice();
    IXAudio2SourceVoice* looped = Voice();
    once->Start(0, 0);
    looped->Start(0, 0);
    Queue(once, &probe);
    Queue(looped, &probe, XAUDIO2_LOOP_INFINITE);
    fake->StartAutoDelivery(std::chrono::microseconds(100), std::chrono::microseconds(100));
    while (probe.bufferEnds < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Leaves time for many delivery rounds of 100 microseconds, so a loop that was wrongly ended
    // would show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(probe.bufferEnds, 1);
    EXPECT_THAT(fake->Source("Source#2")->queued, SizeIs(1));
    looped->ExitLoop(0);
    while (probe.bufferEnds < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Delivery stops before the voices are released, so no automatic round is running while they
    // go away.
    fake->StopAutoDelivery();
    EXPECT_EQ(probe.offHostBufferEnds, 2);
    engine->ReleaseVoice(once);
    engine->ReleaseVoice(looped);
}

// A callback's owner may free it once UnregisterForCallbacks has returned: FAudio waits
// there for a callback in progress, and so must the fake.
TEST_F(Fake, UnregisterForCallbacksWaitsForTheCallbackInProgress) {
    IXAudio2SourceVoice* voice = Voice();
    brellow::platform::AudioEntryPoints entry;
    ASSERT_EQ(brellow::testing::FakePlatform::Loader(entry), S_OK);
    // A second graph, separate from the engine's, so the test can register and unregister a
    // callback of its own. The local name hides the fixture's audio bytes.
    IXAudio2* audio = nullptr;
    const auto processor = static_cast<XAUDIO2_PROCESSOR>(brellow::platform::kDefaultProcessor);
    ASSERT_EQ(entry.createWithVersionInfo
                  ? entry.createWithVersionInfo(&audio, 0, processor, brellow::platform::kSystemVersion)
                  : entry.create(&audio, 0, processor),
              S_OK);
    // Its pass-start callback calls SetVolume, which gives the fake a point inside a running
    // callback where the audio thread can be held.
    class Counting : public IXAudio2EngineCallback {
    public:
        explicit Counting(IXAudio2SourceVoice* voice) : voice_(voice) {}
        virtual ~Counting() = default;
        void OnProcessingPassStart() override {
            ++calls;
            voice_->SetVolume(0.5f, 0);  // where the fake's audio thread pauses
        }
        void OnProcessingPassEnd() override {}
        void OnCriticalError(HRESULT) override {}
        std::atomic<int> calls{0};

    private:
        IXAudio2SourceVoice* voice_;
    } callback(voice);
    ASSERT_EQ(audio->RegisterForCallbacks(&callback), S_OK);

    // Has to be set before the pass starts, or the callback could run through SetVolume without
    // stopping.
    fake->PauseNextOnAudioThread("SetVolume");
    std::thread pass([&] { fake->RunProcessingPass(); });
    ASSERT_TRUE(fake->WaitUntilPaused(std::chrono::seconds(5)));
    std::atomic<bool> returned{false};
    std::thread unregister([&] {
        audio->UnregisterForCallbacks(&callback);
        returned = true;
    });
    // Gives the unregistering thread time to return too early. A correct fake is still blocked
    // after the wait, because the callback is held in SetVolume.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "UnregisterForCallbacks returned while the callback was running";
    // Resuming must come before the joins: unregister waits for the callback and the callback
    // waits for this call, so joining first would never end.
    fake->ResumeAudioThread();
    unregister.join();
    pass.join();
    EXPECT_TRUE(returned);
    // The graph is still alive, so a second pass would raise the count to 2 if the callback were
    // still registered.
    fake->RunProcessingPass();
    EXPECT_EQ(callback.calls, 1) << "called after UnregisterForCallbacks";
    audio->Release();
    engine->ReleaseVoice(voice);
}

TEST_F(Fake, FailureRulesCountFromWhenTheyAreSetAndCanPickAnObject) {
    IXAudio2SourceVoice* first = Voice();
    IXAudio2SourceVoice* second = Voice();
    // The last argument lets one call through first, so of the three SetVolume calls below only
    // the second fails.
    fake->FailNext("SetVolume", E_FAIL, 1);
    // Limited to Source#2, with no calls let through and no end to the failures: Start works on
    // the first voice and fails both times on the second.
    fake->Fail({"Start", E_OUTOFMEMORY, "Source#2", 0, -1});
    EXPECT_EQ(first->SetVolume(0.5f, 0), S_OK);
    EXPECT_EQ(first->SetVolume(0.5f, 0), E_FAIL);
    EXPECT_EQ(first->SetVolume(0.5f, 0), S_OK);
    EXPECT_EQ(first->Start(0, 0), S_OK);
    EXPECT_EQ(second->Start(0, 0), E_OUTOFMEMORY);
    EXPECT_EQ(second->Start(0, 0), E_OUTOFMEMORY);
    // A failed call changes nothing.
    EXPECT_EQ(fake->Source("Source#1")->volume, 0.5f);
    EXPECT_FALSE(fake->Source("Source#2")->started);
    EXPECT_THAT(fake->Log(LogFilter().Of("Source#2")), ElementsAre("Source#2.Start(0, 0) -> 0x8007000E",
                                                                   "Source#2.Start(0, 0) -> 0x8007000E"));
    engine->ReleaseVoice(first);
    engine->ReleaseVoice(second);
}

TEST_F(Fake, ReportsCallsThePlatformsForbid) {
    IXAudio2SourceVoice* voice = Voice();
    voice->Start(0, 0);
    Queue(voice, &probe);
    // The voice has a buffer queued, and XAudio2 refuses a new source rate in that state.
    EXPECT_EQ(voice->SetSourceSampleRate(48000), brellow::platform::kInvalidCall);
    float wrong[4] = {};
    // The matrix has the 4 entries that 2 by 2 needs, but the voice is mono, so a source channel
    // count of 2 does not fit it.
    EXPECT_EQ(voice->SetOutputMatrix(nullptr, 2, 2, wrong, 0), E_INVALIDARG);
    XAUDIO2_BUFFER_WMA wma = {};
    XAUDIO2_BUFFER buffer = {};
    EXPECT_NE(voice->SubmitSourceBuffer(&buffer, &wma), S_OK);
    engine->ReleaseVoice(voice);
    // This is the fourth report, after the rate, the matrix and the WMA buffer. Being the newest,
    // it is the one misuse.back() returns.
    voice->Start(0, 0);
    EXPECT_THAT(fake->Misuse(), SizeIs(4));
    const auto misuse = fake->Misuse();
    EXPECT_NE(misuse.back().find("after DestroyVoice"), std::string::npos) << misuse.back();
}

TEST_F(Fake, LeaksListWhatWasNeitherDestroyedNorReleased) {
    IXAudio2SourceVoice* voice = Voice();
    // The open engine accounts for three of the four entries: its mastering voice, its graph and
    // the callback registered on it. The first is the instance voice taken above.
    EXPECT_THAT(fake->Leaks(), ElementsAre("Source#1 not destroyed", "Master#1 not destroyed",
                                           "XAudio2#1 not released",
                                           "XAudio2#1 still has an engine callback registered"));
    // The instance voice goes back first, since closing the engine leaves such voices to their
    // owners.
    engine->ReleaseVoice(voice);
    engine.reset();
    EXPECT_THAT(fake->Leaks(), IsEmpty());
}

}  // namespace
