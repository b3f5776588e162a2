// The platform callbacks the engine registers, shared by its parts.
#pragma once

#include "engine/audio_engine.h"

#include <atomic>

namespace DirectX {
namespace engine_detail {

constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

struct VoiceCallback final : IXAudio2VoiceCallback {
    HANDLE bufferEndEvent = nullptr;

    VoiceCallback() = default;
    VoiceCallback(const VoiceCallback&) = delete;
    VoiceCallback& operator=(const VoiceCallback&) = delete;
    virtual ~VoiceCallback() {
        if (bufferEndEvent) CloseHandle(bufferEndEvent);
    }

    void BRELLOW_PLATFORM_CALL OnVoiceProcessingPassStart(UINT32) override {}
    void BRELLOW_PLATFORM_CALL OnVoiceProcessingPassEnd() override {}
    void BRELLOW_PLATFORM_CALL OnStreamEnd() override {}
    void BRELLOW_PLATFORM_CALL OnBufferStart(void*) override {}
    void BRELLOW_PLATFORM_CALL OnBufferEnd(void* context) override {
        if (!context) return;
        static_cast<IVoiceNotify*>(context)->NotifyBufferEnd();
        SetEvent(bufferEndEvent);
    }
    void BRELLOW_PLATFORM_CALL OnLoopEnd(void*) override {}
    void BRELLOW_PLATFORM_CALL OnVoiceError(void*, HRESULT) override {}
};

class HandOverQueue;

// Its own lines: the pass counters are written by the audio thread every pass, and the
// host would take a miss on anything it reads from a line they share.
struct alignas(64) EngineCallback final : IXAudio2EngineCallback {
    HANDLE criticalErrorEvent = nullptr;
    // Read by the host on every call; the event alone would cost a lock to poll.
    std::atomic<bool> raised{false};
    HandOverQueue* handOvers = nullptr;
    alignas(64) std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> finishedPasses{0};

    EngineCallback() = default;
    EngineCallback(const EngineCallback&) = delete;
    EngineCallback& operator=(const EngineCallback&) = delete;
    virtual ~EngineCallback() {
        if (criticalErrorEvent) CloseHandle(criticalErrorEvent);
    }

    void BRELLOW_PLATFORM_CALL OnProcessingPassStart() override;
    void BRELLOW_PLATFORM_CALL OnProcessingPassEnd() override {
        finishedPasses.fetch_add(1, std::memory_order_release);
    }
    void BRELLOW_PLATFORM_CALL OnCriticalError(HRESULT) override {
        raised.store(true, std::memory_order_release);
        SetEvent(criticalErrorEvent);
    }
};

}  // namespace engine_detail
using namespace engine_detail;
}  // namespace DirectX
