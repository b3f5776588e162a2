// What the files of the exported layer share: the library's state, the boundary every
// export runs through, and the slot and recovery steps the exports call.
#pragma once

#include "api/export_support.h"
#include "api/output_opener.h"
#include "engine/audio_engine.h"
#include "platform/xaudio2.h"
#include "sound/sound_effect.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace brellow::api {
namespace detail {

using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;
using brellow::platform::PathChar;

// Where a slot's sound came from: a file, or the library's copy of a memory block.
struct SlotSource {
    std::u16string path;
    std::shared_ptr<const DirectX::WaveBytes> bytes;
    // The instance was asked to play while the output was lost and got no voice: it plays
    // once the output is back, as one that was playing does.
    bool playWhenBack = false;
};

struct LibraryState {
    std::unique_ptr<AudioEngine> engine;
    std::vector<std::unique_ptr<SoundEffect>> effects;
    std::vector<std::unique_ptr<SoundEffectInstance>> instances;
    // For reloading a slot the engine left.
    std::vector<SlotSource> paths;
};

extern unsigned char g_stateStorage[sizeof(LibraryState)];
extern LibraryState* g_state;
LibraryState& State();

void KeepOneShotFailure(uint64_t player, const char* call, HRESULT result) noexcept;

// The calling thread's state, declared hidden, local-dynamic and constant-initialised: an
// export then reaches it through the library's one thread-block entry, without the
// wrapper calls an `extern thread_local` otherwise costs on every access.
#if defined(__GNUC__) && !defined(_WIN32)
#define BRELLOW_THREAD_STATE __attribute__((visibility("hidden"), tls_model("local-dynamic")))
#else
#define BRELLOW_THREAD_STATE
#endif
extern constinit thread_local char t_lastError[4096] BRELLOW_THREAD_STATE;
extern constinit thread_local HRESULT t_lastErrorCode BRELLOW_THREAD_STATE;
void SetLastErrorText(const char* text) noexcept;
extern std::mutex g_exportLock;
extern bool g_inheritedFromParent;
extern constinit thread_local bool t_insideExport BRELLOW_THREAD_STATE;
constexpr char kReenteredText[] =
    "brellow was called again on a thread that is already inside a brellow call (from a "
    "signal handler?): nothing was done";

struct InsideExport {
    InsideExport() noexcept {
        t_insideExport = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~InsideExport() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_insideExport = false;
    }
    InsideExport(const InsideExport&) = delete;
    InsideExport& operator=(const InsideExport&) = delete;
};

void LeaveParentsState() noexcept;

bool RecoverOutputIfLost() noexcept;
bool OutputStillLost() noexcept;
// Said after every call while the output is gone, so it is copied, not formatted.
constexpr char kOutputLostText[] = "audio output lost; trying to reopen";

bool NoteDeferredFailure() noexcept;

extern constinit thread_local uint64_t t_player BRELLOW_THREAD_STATE;
uint64_t CurrentPlayer() noexcept;

// `recover`: whether a lost output may be reopened first (not for a call that closes it).
template <typename Operation>
bool Boundary(Operation&& operation, bool recover = true) noexcept {
    if (t_insideExport) {
        std::memcpy(t_lastError, kReenteredText, sizeof(kReenteredText));
        t_lastErrorCode = E_FAIL;
        return false;
    }
    const InsideExport inside;
    try {
        std::lock_guard<std::mutex> hold(g_exportLock);
        if (g_inheritedFromParent) LeaveParentsState();
        const bool lost = recover && RecoverOutputIfLost();
        operation();
        t_lastErrorCode = S_OK;
        // An earlier one-shot's failure first: it is said once, the lost output every call.
        // Asked again: CreateAudioEngine may have replaced the dead engine.
        if (!NoteDeferredFailure()) {
            if (lost && OutputStillLost())
                std::memcpy(t_lastError, kOutputLostText, sizeof(kOutputLostText));
            else
                t_lastError[0] = '\0';
        }
        return true;
    } catch (const DirectX::detailed_failure& failure) {
        SetLastErrorText(failure.detail().c_str());
        t_lastErrorCode = failure.get_result();
    } catch (const std::bad_alloc&) {
        SetLastErrorText("Out of memory");
        t_lastErrorCode = E_OUTOFMEMORY;
    } catch (const std::exception& failure) {
        SetLastErrorText(failure.what());
        t_lastErrorCode = FailureCode(failure);
    } catch (...) {
        SetLastErrorText("Unknown failure");
        t_lastErrorCode = E_FAIL;
    }
    return false;
}

[[noreturn]] inline void Refuse(HRESULT code, const char* format, unsigned a = 0, unsigned b = 0) {
    char text[128];
    std::snprintf(text, sizeof(text), format, a, b);
    throw refusal(code, text);
}

// For refusals with no code of their own (E_FAIL).
[[noreturn, maybe_unused]] inline void Refuse(const char* format, unsigned a = 0,
                                              unsigned b = 0) {
    Refuse(E_FAIL, format, a, b);
}

void CheckSlotInRange(uint32_t slot);
void CheckSlot(uint32_t slot);

// Narrow to single precision and clamp; NaN passes unchanged. Clamping before the
// narrowing gives the same result (the bounds are exact floats) without an
// out-of-range conversion.
inline float ConvertLevel(double value, float lower, float upper) {
    if (std::isnan(value)) return static_cast<float>(value);
    if (value < lower) return lower;
    if (value > upper) return upper;
    return static_cast<float>(value);
}

constexpr float kMaxVolume = 16777216.0f;

std::string DescribeEngineFailure(HRESULT hr);
DirectX::detailed_failure Described(const DirectX::detailed_failure& failure);

std::u16string CopyPath(const PathChar* fileName);
void LoadSlot(uint32_t slot, std::unique_ptr<SoundEffect> sound, SlotSource source);
void ReloadIfDetached(uint32_t slot);
SoundEffect& LoadedSound(uint32_t slot);
SoundEffectInstance& LoadedInstance(uint32_t slot);
void NoteDroppedOneShot(size_t playing) noexcept;
extern size_t g_pendingCount;

extern uint64_t g_reopenIntervalMs;
extern uint64_t g_lastReopenMs;
extern bool g_reopenTried;
extern std::chrono::milliseconds g_recoveryWait;
extern std::unique_ptr<OutputOpening> g_opening;
std::unique_ptr<AudioEngine> NewEngine();

void ResizeTables(uint32_t count);

// The engine on a device that opens once (a raw sound card, SDL's dummy driver) refuses
// a second output while the first one is open.
constexpr HRESULT kDeviceInUse = platform::kDeviceInvalidated;

void DestroyEverything(bool abandonOutput) noexcept;

}  // namespace detail
using namespace detail;
}  // namespace brellow::api
