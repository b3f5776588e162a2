// The lock-free hand-over of one-shot plays from the host to the audio thread.
#pragma once

#include "engine/one_shot_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace DirectX {
namespace engine_detail {

// The platform calls of one play, in the order a play has always made them.
enum class PlayCall : int { None = -1, SetVolume, SetFrequencyRatio, SetOutputMatrix, Start, Submit };
inline constexpr const char* kPlayCallNames[] = {"SetVolume", "SetFrequencyRatio", "SetOutputMatrix",
                                                 "Start", "SubmitSourceBuffer"};

// Returns the call that failed, with its result in `hr`.
inline PlayCall ApplyOneShot(IXAudio2SourceVoice* voice, uint32_t calls, float volume,
                             float pitch, const float* matrix, uint32_t sources, uint32_t outputs,
                             const XAUDIO2_BUFFER& buffer, const XAUDIO2_BUFFER_WMA* wma,
                             HRESULT& hr) noexcept {
    if (calls & kAdjustedVolume) {
        hr = voice->SetVolume(volume, XAUDIO2_COMMIT_NOW);
        if (FAILED(hr)) return PlayCall::SetVolume;
    }
    if (calls & kAdjustedFrequencyRatio) {
        hr = voice->SetFrequencyRatio(std::pow(2.0f, pitch), XAUDIO2_COMMIT_NOW);
        if (FAILED(hr)) return PlayCall::SetFrequencyRatio;
    }
    if (calls & kAdjustedOutputMatrix) {
        hr = voice->SetOutputMatrix(nullptr, sources, outputs, matrix, XAUDIO2_COMMIT_NOW);
        if (FAILED(hr)) return PlayCall::SetOutputMatrix;
    }
    hr = voice->Start(0, XAUDIO2_COMMIT_NOW);
    if (FAILED(hr)) return PlayCall::Start;
    hr = voice->SubmitSourceBuffer(&buffer, wma);
    if (FAILED(hr)) return PlayCall::Submit;
    return PlayCall::None;
}

// The OneShotAdjustment bit of a level call, 0 for Start and SubmitSourceBuffer.
constexpr uint32_t AdjustmentOf(PlayCall call) {
    switch (call) {
        case PlayCall::SetVolume: return kAdjustedVolume;
        case PlayCall::SetFrequencyRatio: return kAdjustedFrequencyRatio;
        case PlayCall::SetOutputMatrix: return kAdjustedOutputMatrix;
        default: return 0;
    }
}

// Room for a mono or stereo source on up to eight outputs; wider plays are made directly.
constexpr size_t kHandOverGains = 16;
// Plays of one pass; more (a storm faster than some 100,000 a second) are made directly.
// Cancelled commands keep their slot until the audio thread passes them.
constexpr size_t kHandOverSlots = 1024;
static_assert((kHandOverSlots & (kHandOverSlots - 1)) == 0);

// Up to kHandOverGains gains copied inline: the C library's copy would be one more code
// page for a play to touch after the host's sleep.
inline void CopyGains(const float* from, size_t count, float* to) noexcept {
    if (count > kHandOverGains) count = kHandOverGains;
    size_t at = 0;
    for (; at + 4 <= count; at += 4) {
        to[at] = from[at];
        to[at + 1] = from[at + 1];
        to[at + 2] = from[at + 2];
        to[at + 3] = from[at + 3];
    }
    switch (count - at) {
        case 3: to[at + 2] = from[at + 2]; [[fallthrough]];
        case 2: to[at + 1] = from[at + 1]; [[fallthrough]];
        case 1: to[at] = from[at]; break;
        default: break;
    }
}

// Written by the host only, but for `cancelled`, which the host may set while the
// command waits or is being applied.
struct HandOverCommand {
    IXAudio2SourceVoice* voice = nullptr;
    OneShotEntry* entry = nullptr;
    IVoiceNotify* owner = nullptr;
    uint64_t player = 0;
    uint32_t calls = 0;
    uint16_t sources = 0;
    uint16_t outputs = 0;
    float volume = 1.0f;
    float pitch = 0.0f;
    float matrix[kHandOverGains] = {};
    XAUDIO2_BUFFER buffer = {};
    XAUDIO2_BUFFER_WMA wma = {};
    bool hasWma = false;
    std::atomic<bool> cancelled{false};
};

constexpr uint32_t kLevelCalls = kAdjustedVolume | kAdjustedFrequencyRatio | kAdjustedOutputMatrix;

// One-shot plays handed from the host to the audio thread: one producer (the host,
// which the library serialises), one consumer (the pass start). The audio thread writes
// no line the host writes on a play, since that transfer is what a play used to wait on.
// A command, once handed over, is the audio thread's to finish: a cancelled one it gives
// back, and one cancelled while it was being applied it stops before the pass mixes it.
// The host never waits for it (but at teardown, see Close).
class HandOverQueue {
public:
    // Host. False when there is no room (or no memory for the queue).
    bool Push(OneShotEntry* entry, const OneShotStart& start, uint32_t calls) noexcept {
        const size_t gains = static_cast<size_t>(start.sourceChannels) * start.outputChannels;
        if ((calls & kAdjustedOutputMatrix) && gains > kHandOverGains) return false;
        if (closed_.load(std::memory_order_relaxed)) return false;
        if (!slots_) {
            slots_.reset(new (std::nothrow) HandOverCommand[kHandOverSlots]);
            if (!slots_) return false;
        }
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - seenHead_ >= kHandOverSlots) {
            seenHead_ = head_.load(std::memory_order_acquire);
            if (tail - seenHead_ >= kHandOverSlots) return false;
        }
        HandOverCommand& c = slots_[tail & (kHandOverSlots - 1)];
        c.voice = entry->voice;
        c.entry = entry;
        c.owner = start.owner;
        c.player = start.player;
        c.calls = calls;
        c.sources = static_cast<uint16_t>(start.sourceChannels);
        c.outputs = static_cast<uint16_t>(start.outputChannels);
        c.volume = start.volume;
        c.pitch = start.pitch;
        if (calls & kAdjustedOutputMatrix) CopyGains(start.matrix, gains, c.matrix);
        c.buffer = start.buffer;
        c.hasWma = start.wma != nullptr;
        if (c.hasWma) c.wma = *start.wma;
        c.cancelled.store(false, std::memory_order_relaxed);
        tail_.store(tail + 1, std::memory_order_release);
        // The next command's slot, last read by the audio thread: owned here again before
        // the next play writes it.
        const auto* next = reinterpret_cast<const char*>(&slots_[(tail + 1) & (kHandOverSlots - 1)]);
        for (size_t at = 0; at < sizeof(HandOverCommand) + 63; at += 64) __builtin_prefetch(next + at, 1);
        return true;
    }

    // Audio thread, at the start of a pass: where the platforms take voice calls.
    void Drain() noexcept {
        // Teardown waits for this flag (Close); the pair is a handshake, so one side
        // always sees the other.
        draining_.store(true, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst)) {
            draining_.store(false, std::memory_order_release);
            return;
        }
        size_t head = head_.load(std::memory_order_relaxed);
        const size_t tail = tail_.load(std::memory_order_acquire);
        for (; head != tail; ++head) {
            HandOverCommand& c = slots_[head & (kHandOverSlots - 1)];
            if (c.cancelled.load(std::memory_order_seq_cst)) {
                GiveBack(c);
            } else if (Apply(c) && c.cancelled.load(std::memory_order_seq_cst)) {
                // Cancelled while it was applied: the host may have looked at the voice
                // before the buffer was on it. Stopped here, it is never mixed; the flushed
                // buffer's end gives the voice and the count back.
                c.voice->Stop(0, XAUDIO2_COMMIT_NOW);
                c.voice->FlushSourceBuffers();
            }
            head_.store(head + 1, std::memory_order_release);
        }
        draining_.store(false, std::memory_order_release);
    }

    // Host: cancels the commands of `owner` not yet finished. Returns at once: the audio
    // thread gives back or stops each one in its next pass.
    // A null owner cancels every command (a pause of everything).
    void Cancel(const IVoiceNotify* owner) noexcept {
        if (!slots_) return;
        const size_t tail = tail_.load(std::memory_order_relaxed);
        for (size_t i = head_.load(std::memory_order_acquire); i != tail; ++i) {
            HandOverCommand& c = slots_[i & (kHandOverSlots - 1)];
            if (!owner || c.owner == owner) c.cancelled.store(true, std::memory_order_seq_cst);
        }
    }

    // Host, at teardown, once the platform runs no more passes: no command is applied
    // from now on. Waits for a pass that is still applying one, so that no
    // voice call comes after the voices go; a thread stuck longer than the bound is left
    // behind, as there is no other way out. The commands left give their counts back.
    void Close() noexcept {
        closed_.store(true, std::memory_order_seq_cst);
        // A pass applies its commands in microseconds: yielded for the first 2 ms, slept
        // after that (a host thread's first sleep leaves a handle behind under Wine).
        const auto start = std::chrono::steady_clock::now();
        while (draining_.load(std::memory_order_seq_cst)) {
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited > std::chrono::milliseconds(200)) break;
            if (waited < std::chrono::milliseconds(2))
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!slots_) return;
        const size_t tail = tail_.load(std::memory_order_relaxed);
        for (size_t i = head_.load(std::memory_order_acquire); i != tail; ++i)
            slots_[i & (kHandOverSlots - 1)].owner->NotifyBufferEnd();
        head_.store(tail, std::memory_order_release);
    }

    // Host. Cheap when there is none: every export asks.
    bool TakeDeferred(uint64_t& player, const char*& call, HRESULT& result) noexcept {
        const size_t head = failureHead_.load(std::memory_order_relaxed);
        if (head == failureTail_.load(std::memory_order_acquire)) return false;
        const DeferredFailure& f = failures_[head % kKeptFailures];
        player = f.player;
        call = kPlayCallNames[f.call];
        result = f.result;
        failureHead_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    // True when the calls went through.
    bool Apply(HandOverCommand& c) noexcept {
        HRESULT hr = S_OK;
        const PlayCall failed = ApplyOneShot(c.voice, c.calls, c.volume, c.pitch, c.matrix,
                                             c.sources, c.outputs, c.buffer,
                                             c.hasWma ? &c.wma : nullptr, hr);
        if (failed == PlayCall::None) return true;
        // Level calls before the failed one went through; GiveBack marks them all unknown.
        Keep(c.player, failed, hr);
        GiveBack(c);
        return false;
    }

    // Audio thread. Past the bound (a platform failing every play of a storm) the oldest
    // are kept: the later ones are likely their echo.
    void Keep(uint64_t player, PlayCall call, HRESULT hr) noexcept {
        const size_t tail = failureTail_.load(std::memory_order_relaxed);
        if (tail - failureHead_.load(std::memory_order_acquire) >= kKeptFailures) return;
        failures_[tail % kKeptFailures] = {player, static_cast<uint32_t>(call), hr};
        failureTail_.store(tail + 1, std::memory_order_release);
    }

    // Nothing was queued on the voice: no buffer end will count it or free it. What the
    // host recorded as the voice's levels for this play was not set (or not all of it).
    static void GiveBack(HandOverCommand& c) noexcept {
        if (c.calls & kLevelCalls) c.entry->levelsUnknown.store(true, std::memory_order_relaxed);
        c.owner->NotifyBufferEnd();
        c.entry->PushIdle();
    }

    struct DeferredFailure {
        uint64_t player;
        uint32_t call;
        HRESULT result;
    };
    static constexpr size_t kKeptFailures = 64;

    std::unique_ptr<HandOverCommand[]> slots_;
    size_t seenHead_ = 0;  // host's last look at head_
    alignas(64) std::atomic<size_t> tail_{0};
    std::atomic<bool> closed_{false};
    // The audio thread's: the next command it has not finished.
    alignas(64) std::atomic<size_t> head_{0};
    std::atomic<bool> draining_{false};
    alignas(64) std::atomic<size_t> failureTail_{0};
    DeferredFailure failures_[kKeptFailures] = {};
    alignas(64) std::atomic<size_t> failureHead_{0};
};

}  // namespace engine_detail
}  // namespace DirectX
