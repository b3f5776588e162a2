// AudioEngine's state, shared by the files of the engine.
#pragma once

#include "engine/hand_over_queue.h"

#include <limits>
#include <set>
#include <string>

namespace DirectX {
namespace engine_detail {
extern OneShotFailureSink g_failureSink;
}  // namespace engine_detail

struct AudioEngine::Impl {
    IXAudio2* xaudio2 = nullptr;
    IXAudio2MasteringVoice* masteringVoice = nullptr;
    IXAudio2SubmixVoice* reverbVoice = nullptr;
    uint32_t masterChannelMask = 0;
    uint32_t masterChannels = 0;
    uint32_t masterRate = 0;
    uint32_t defaultSampleRate = 44100;
    size_t maxVoiceOneshots = kOneShotVoiceLimit;
    size_t maxVoiceInstances = std::numeric_limits<size_t>::max();
    float masterVolume = AudioEngine::MasterVolume();
    X3DAUDIO_HANDLE x3DAudio = {};
    bool criticalError = false;
    // The watchdog over the passes (see PassesStalled).
    uint64_t watchedPasses = 0;
    uint64_t watchedSinceMs = 0;
    uint64_t suspectedAtMs = 0;
    // The platform's words for a failed CreateMasteringVoice.
    std::string openFailure;
    AUDIO_STREAM_CATEGORY category;
    bool abandonOutput = false;

    // Creation order; teardown destroys front to back. Entries never move.
    std::vector<std::unique_ptr<OneShotEntry>> oneShots;
    std::set<IVoiceNotify*> notifyObjects;
    // Nodes of objects that left, for the next to come: a load attaches one sound and
    // detaches another, and the allocator was a tenth of its cost.
    std::vector<std::set<IVoiceNotify*>::node_type> spareNotifyNodes;
    std::set<IVoiceNotify*> notifyUpdates;
    size_t voiceInstances = 0;

    VoiceCallback voiceCallback;
    EngineCallback engineCallback;

    // Voices whose buffer ended, pushed from the audio thread (on a line of its own)...
    alignas(64) std::atomic<OneShotEntry*> idleHead{nullptr};
    // ...and moved here by the host, per reuse class.
    alignas(64) std::unordered_map<uint64_t, std::vector<OneShotEntry*>> reusable;
    // Guards the one-shot list, the idle lists and their counts: the keeper's thread trims
    // idle voices from them (see TrimIdle). The host holds it through a play's voice
    // choice; the thread only tries it, and holds it for list operations alone.
    engine_detail::SpinLock poolLock;
    // Set once the audio thread has been seen running passes: then plays are handed over.
    bool passesRunning = false;
    OneShotEntry* lastOneShot = nullptr;
    uint64_t idleCount = 0;
    // One-shots refused because every voice of the full list was playing.
    size_t droppedOneShots = 0;
    // The platform's own output matrix of a fresh voice, per source channel count (1, 2).
    std::vector<float> defaultMatrix[3];
    // Destroyed sounds whose buffers may still be reported (see RetireSound).
    std::vector<std::unique_ptr<IVoiceNotify>> retired;
    HandOverQueue handOvers;
    uint64_t handedOver = 0;
    // One-shot voices PauseOneShots stopped, for ResumeOneShots to start again.
    std::vector<IXAudio2SourceVoice*> pausedOneShots;
    // The platform's voices keep resampler state: a voice that resampled is not reused.
    bool keepsResamplerState = false;
    // Entries of oneShots that are not empty; an entry that leaves leaves a hole, so that
    // the rest keep their order (see Unlist).
    size_t liveOneShots = 0;
    size_t listHoles = 0;
    // Voices that resampled, idle, waiting to be handed to the keeper.
    std::vector<std::unique_ptr<OneShotEntry>> pendingDisposal;
    // Last: it goes (and stops its thread) before anything it uses.
    FreshVoiceKeeper keeper;

    explicit Impl(AUDIO_STREAM_CATEGORY streamCategory) : category(streamCategory) {
        engineCallback.handOvers = &handOvers;
        voiceCallback.bufferEndEvent = CreateEventExW(nullptr, nullptr, 0, kEventAccess);
        if (!voiceCallback.bufferEndEvent) throw std::runtime_error("CreateEvent");
        engineCallback.criticalErrorEvent = CreateEventExW(nullptr, nullptr, 0, kEventAccess);
        if (!engineCallback.criticalErrorEvent) throw std::runtime_error("CreateEvent");
    }

    HRESULT OpenOutput(const brellow::platform::PathChar* deviceId);
    void CloseOutput() noexcept;
    // Raises the flag once the platform has reported the output dead, or its passes stopped.
    bool NoticeCriticalError() noexcept {
        if (!criticalError &&
            (engineCallback.raised.load(std::memory_order_acquire) || PassesStalled()))
            criticalError = true;
        return criticalError;
    }
    bool PassesStalled() noexcept;
    void ReleaseXAudio2() noexcept {
        if (xaudio2) {
            xaudio2->Release();
            xaudio2 = nullptr;
        }
    }
    void DestroyMastering() noexcept {
        if (masteringVoice) {
            masteringVoice->DestroyVoice();
            masteringVoice = nullptr;
        }
    }

    void AcquireOneShot(const WAVEFORMATEX* format, uint32_t flags, IXAudio2SourceVoice** voice,
                        uint32_t following);
    OneShotEntry* TakeIdle(uint64_t reuseClass, const WAVEFORMATEX* format, size_t formatSize);
    OneShotEntry* TakeCollected(uint64_t reuseClass, const WAVEFORMATEX* format, size_t formatSize);
    // `victims`: voices that resampled go there rather than to the keeper.
    void CollectIdle(uint64_t nowMs, std::vector<std::unique_ptr<OneShotEntry>>* victims = nullptr);
    // Destroys idle voices the policy no longer keeps, a batch at a time. `wait`: takes the
    // pool's lock even when the host holds it (tests); otherwise a busy pool is left.
    TrimOutlook TrimIdle(uint64_t nowMs, bool wait, size_t* destroyed = nullptr) noexcept;
    static TrimOutlook TrimIdleOf(void* impl, uint64_t nowMs) noexcept {
        return static_cast<Impl*>(impl)->TrimIdle(nowMs, false);
    }
    void CollectIdleOffPlayPath(uint64_t nowMs) noexcept;
    static void CollectIdleOf(void* impl, uint64_t nowMs) noexcept {
        static_cast<Impl*>(impl)->CollectIdleOffPlayPath(nowMs);
    }
    OneShotEntry* TakeOldestIdle() noexcept;
    void DestroyEntry(OneShotEntry* entry) noexcept;
    std::unique_ptr<OneShotEntry> Unlist(OneShotEntry* entry) noexcept;
    void List(std::unique_ptr<OneShotEntry> entry);
    bool Dispose(OneShotEntry* entry) noexcept;
    void RestoreDefaults(OneShotEntry& entry, uint32_t following);
    void ReapRetired(bool all) noexcept;
    void ReportDeferredFailures() noexcept {
        uint64_t player = 0;
        const char* call = nullptr;
        HRESULT result = S_OK;
        while (handOvers.TakeDeferred(player, call, result))
            if (g_failureSink) g_failureSink(player, call, result);
    }
};

}  // namespace DirectX
