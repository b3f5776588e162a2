// The one-shot voice pool: its voices and the thread that keeps fresh ones.
#pragma once

#include "engine/engine_callbacks.h"
#include "platform/hot_path.h"
#include "platform/system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace DirectX {
namespace engine_detail {

constexpr float kMaxFrequencyRatio = 2.0f;
// Idle voices are reused, so the list holds only what plays at once. This bounds a host
// that fires faster than sounds end: past it a one-shot is quietly refused, where an
// unbounded list slowed the audio thread, which made sounds end later still (a storm of
// a million 10 ms sounds reached 89,304 voices and 160 MB).
constexpr size_t kOneShotVoiceLimit = 1024;

// Held only for a few list operations, never across a wait. Not a std::mutex: on Windows
// a contended one makes a handle the first time, at no predictable moment, which a host
// counting its handles sees as a leak.
class SpinLock {
public:
    bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
    void lock() noexcept {
        while (!try_lock()) {
            waited_.store(true, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }
    // Whether a lock() waited since the last ask. A background holder that sees it yields
    // once it has let go: on a shared CPU the waiter yielded to it, and would otherwise
    // wait for the rest of its work.
    bool TakeWaited() noexcept { return waited_.exchange(false, std::memory_order_relaxed); }
    void NoteWaited() noexcept { waited_.store(true, std::memory_order_relaxed); }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> waited_{false};
};

// How long an idle one-shot voice is kept, and how many of each class are kept however
// long they idle. The platform walks every voice it has on every pass, playing or not, so
// the voices a storm left would cost the mixer for the rest of the engine's life. A voice
// no play took for that long was beyond what the recent peak needed: plays take the
// newest idle voice of their class first.
struct IdleTrimPolicy {
    uint64_t afterMs = 10000;
    size_t keptPerClass = 8;
    size_t batch = 32;  // voices destroyed per look, each taking the platform's mixing lock
};
IdleTrimPolicy CurrentIdleTrimPolicy() noexcept;

// What a trim found: nothing left to look at, voices that may become trimmable later, or
// more already due.
enum class TrimOutlook { Settled, Later, Due };
using IdleTrimFn = TrimOutlook (*)(void* context, uint64_t nowMs);
using IdleCollectFn = void (*)(void* context, uint64_t nowMs);

}  // namespace engine_detail

// One voice of the one-shot list. It is also that voice's callback: the platform says
// which voice ended a buffer only through the callback object it was given, and the
// engine needs that to hand idle voices out again without polling each one.
struct OneShotEntry final : IXAudio2VoiceCallback {
    // Set once: read by both threads, so these lines stay in both caches.
    VoiceCallback* shared = nullptr;
    std::atomic<OneShotEntry*>* idleHead = nullptr;
    IXAudio2SourceVoice* voice = nullptr;
    // The host's alone. A line the audio thread has read or written costs the host a
    // transfer from the other core, so nothing here is touched by that thread.
    alignas(64) uint32_t key = 0;
    uint64_t reuseClass = 0;
    uint32_t sourceChannels = 0;
    uint32_t sampleRate = 0;           // the source rate a keyed voice is set to
    uint32_t adjustments = 0;          // what the last play changed (OneShotAdjustment)
    // What the voice holds for each adjusted value; NaN (no matrix) when unknown.
    float heldVolume = 1.0f;
    float heldPitch = 0.0f;            // the frequency ratio's, as 2^heldPitch
    uint32_t heldMatrixCount = 0;      // 0: unknown, or wider than heldMatrix
    float heldMatrix[16] = {};
    uint64_t idleOrder = 0;            // when the host saw it go idle (see CollectIdle)
    uint64_t idleSinceMs = 0;          // the clock at that collection
    std::vector<uint8_t> formatBytes;  // unkeyed voices only
    size_t listIndex = 0;              // where the engine's list holds it
    // A play on it resampled: its resampler may hold a fraction from that play, which a
    // later play would start with (on platforms whose voices keep that state).
    bool resampled = false;
    // Written by the audio thread.
    alignas(64) OneShotEntry* nextIdle = nullptr;  // link in the idle stack while there
    // Set when a handed-over level call failed: the held values are then not what the
    // voice holds.
    std::atomic<bool> levelsUnknown{false};

    OneShotEntry() = default;
    OneShotEntry(const OneShotEntry&) = delete;
    OneShotEntry& operator=(const OneShotEntry&) = delete;
    virtual ~OneShotEntry() = default;

    void BRELLOW_PLATFORM_CALL OnVoiceProcessingPassStart(UINT32) override {}
    void BRELLOW_PLATFORM_CALL OnVoiceProcessingPassEnd() override {}
    void BRELLOW_PLATFORM_CALL OnStreamEnd() override {}
    void BRELLOW_PLATFORM_CALL OnBufferStart(void*) override {}
    void BRELLOW_PLATFORM_CALL OnBufferEnd(void* context) override {
        // A one-shot voice holds one buffer at a time: after its end the voice is idle.
        shared->OnBufferEnd(context);
        PushIdle();
    }
    void BRELLOW_PLATFORM_CALL OnLoopEnd(void*) override {}
    void BRELLOW_PLATFORM_CALL OnVoiceError(void*, HRESULT) override {}

    // Lock-free push; the host takes the whole stack at once, so there is no ABA.
    void PushIdle() noexcept {
        OneShotEntry* head = idleHead->load(std::memory_order_relaxed);
        do {
            nextIdle = head;
        } while (!idleHead->compare_exchange_weak(head, this, std::memory_order_release,
                                                  std::memory_order_relaxed));
    }
};

namespace engine_detail {

void BuildCanonicalFormat(uint32_t key, const WAVEFORMATEX* format, int rate,
                          uint8_t (&canonical)[64]);

// Makes fresh one-shot voices off the play path, and destroys used ones there, on a thread
// of the library's own. On platforms whose voices keep resampler state only a fresh voice
// plays a resampled one-shot as written, and creating or destroying a voice takes the
// platform's mixing lock (on FAudio 5 and 9 us median, 60 and 75 us at p99), which a play
// must not wait for. The host takes from a small stock per class and never waits for this
// thread: when it is busy or the stock is empty, the play makes its voice itself.
//
// One thread serves every engine and lives while any engine does: a new engine is made
// before the old one goes, so re-creating the engine keeps the thread (on Windows each
// thread that ended left a handle behind).
class FreshVoiceKeeper {
public:
    FreshVoiceKeeper() = default;
    FreshVoiceKeeper(const FreshVoiceKeeper&) = delete;
    FreshVoiceKeeper& operator=(const FreshVoiceKeeper&) = delete;
    ~FreshVoiceKeeper() { Stop(false); }

    // Host, once the output is open. Without a thread (none could be started) every
    // play makes its own voice, and idle voices are kept. `trim` is called from the thread
    // now and then while the engine has voices beyond those it keeps idle, `collect` every
    // few milliseconds while plays come and the audio thread has given voices back.
    void Start(IXAudio2* xaudio2, VoiceCallback* shared, std::atomic<OneShotEntry*>* idleHead,
               int canonicalRate, IdleTrimFn trim, IdleCollectFn collect, void* trimContext) noexcept {
        Worker& w = TheWorker();
        try {
            auto state = std::make_shared<State>();
            state->xaudio2 = xaudio2;
            state->shared = shared;
            state->idleHead = idleHead;
            state->canonicalRate = canonicalRate;
            state->trim = trim;
            state->collect = collect;
            state->trimContext = trimContext;
            if (!w.wake) return;
            std::lock_guard<SpinLock> hold(w.mutex);
            w.states.push_back(state);
            if (!w.thread.joinable()) {
                w.stop = false;
                try {
                    w.thread = std::thread([&w] { Run(w); });
                } catch (...) {
                    w.states.pop_back();
                    return;
                }
            }
            state_ = std::move(state);
        } catch (...) {
            state_.reset();
        }
    }
    bool Running() const noexcept { return state_ != nullptr; }

    // Host: a fresh voice of the class, or null. The first take of a class only asks.
    BRELLOW_HOT std::unique_ptr<OneShotEntry> Take(uint64_t reuseClass, uint32_t key, const WAVEFORMATEX* format,
                                       size_t formatSize) noexcept {
        if (!state_) return nullptr;
        State& s = *state_;
        Worker& w = TheWorker();
        // The thread holds the lock for list work only; making the voice here instead costs
        // far more than a short wait. It may have been preempted holding it (on the same CPU),
        // hence the yields before giving up.
        std::unique_lock<SpinLock> hold(w.mutex, std::try_to_lock);
        for (int attempt = 0; !hold.owns_lock() && attempt < kTakeAttempts; ++attempt) {
            if (attempt >= kTakeAttempts - kTakeYields) {
                w.mutex.NoteWaited();
                std::this_thread::yield();
            }
            (void)hold.try_lock();
        }
        if (!hold.owns_lock()) return nullptr;
        std::unique_ptr<OneShotEntry> taken;
        bool wake = false;
        try {
            auto [it, added] = s.stocks.try_emplace(reuseClass);
            Stock& stock = it->second;
            if (added) {
                stock.key = key;
                stock.channels = format->nChannels;
                if (key != 0) {
                    uint8_t canonical[64];
                    BuildCanonicalFormat(key, format, s.canonicalRate, canonical);
                    stock.format.assign(canonical, canonical + sizeof(canonical));
                } else {
                    const auto* bytes = reinterpret_cast<const uint8_t*>(format);
                    stock.format.assign(bytes, bytes + formatSize);
                }
            }
            // The next ones are made at the rate asked for last.
            stock.rate = format->nSamplesPerSec;
            stock.wanted = true;
            if (!stock.ready.empty()) {
                taken = std::move(stock.ready.back());
                stock.ready.pop_back();
                // The next play's voice was made on the thread's CPU: fetched now, its
                // record is in this one's cache when that play comes.
                if (!stock.ready.empty()) {
                    const auto* next = reinterpret_cast<const char*>(stock.ready.back().get());
                    __builtin_prefetch(next);
                    __builtin_prefetch(next + 64);
                    __builtin_prefetch(next + 128);
                }
            }
            ++w.takes;
            // While plays come, the thread looks by itself every few milliseconds: a
            // wake-up is a system call the play would pay for. A burst that runs the stock
            // low wakes it once before it runs dry.
            wake = w.parked || stock.ready.empty() || stock.ready.size() == kStockLowWater;
        } catch (...) {
            return nullptr;
        }
        hold.unlock();
        if (wake) SetEvent(w.wake);
        return taken;
    }

    // Host: hands idle voices over to be destroyed. False (the list is left as it was)
    // when the thread is busy: the caller tries again later. No wake-up: the thread does
    // it when it next looks.
    bool Dispose(std::vector<std::unique_ptr<OneShotEntry>>& entries) noexcept {
        if (!state_) return false;
        State& s = *state_;
        std::unique_lock<SpinLock> hold(TheWorker().mutex, std::try_to_lock);
        if (!hold.owns_lock()) return false;
        // Swapped when the thread has taken the last batch: the vectors' memory goes round
        // between the host and the thread, and the play allocates nothing.
        if (s.doomed.empty()) {
            s.doomed.swap(entries);
            return true;
        }
        try {
            s.doomed.reserve(s.doomed.size() + entries.size());
        } catch (...) {
            return false;
        }
        for (auto& entry : entries) s.doomed.push_back(std::move(entry));
        entries.clear();
        return true;
    }

    // Host, at teardown, before the voices and the output go: waits for the thread to
    // finish a call it makes for this engine, then destroys what it made. `abandon`: the
    // output stays open for good (an unload that cannot wait for threads), so what was
    // made is left with it, and a thread no engine needs any more is left waiting.
    void Stop(bool abandon) noexcept {
        if (!state_) return;
        Worker& w = TheWorker();
        std::thread ending;
        {
            std::unique_lock<SpinLock> hold(w.mutex);
            w.states.erase(std::remove(w.states.begin(), w.states.end(), state_), w.states.end());
            // At most one platform call of the thread's (tens of microseconds). Yielded, not
            // waited on a condition: a host thread's first wait makes the threads library
            // keep a handle for it, which shows as a leak to a host counting its handles.
            while (w.busy == state_.get()) {
                hold.unlock();
                std::this_thread::yield();
                hold.lock();
            }
            if (w.states.empty() && !abandon) {
                w.stop = true;
                ending = std::move(w.thread);
            }
        }
        if (ending.joinable()) {
            SetEvent(w.wake);
            ending.join();
        }
        State& s = *state_;
        for (auto& [reuseClass, stock] : s.stocks)
            for (auto& entry : stock.ready) {
                if (abandon)
                    (void)entry.release();
                else
                    entry->voice->DestroyVoice();
            }
        for (auto& entry : s.doomed) {
            if (abandon)
                (void)entry.release();
            else
                entry->voice->DestroyVoice();
        }
        s.stocks.clear();
        s.doomed.clear();
        state_.reset();
    }

    // Voices made and not yet taken (for tests).
    size_t Stocked() const noexcept {
        if (!state_) return 0;
        std::lock_guard<SpinLock> hold(TheWorker().mutex);
        size_t count = 0;
        for (auto& [reuseClass, stock] : state_->stocks) count += stock.ready.size();
        return count;
    }

private:
    // Per class: enough for the bursts of a few passes.
    static constexpr size_t kStockTarget = 16;
    static constexpr size_t kStockLowWater = kStockTarget / 4;
    // A take's tries for the thread's lock, the last of them after a yield.
    static constexpr int kTakeAttempts = 64;
    static constexpr int kTakeYields = 4;
    // How often the thread looks while plays come, and how long it keeps looking after
    // the last one before it waits to be woken.
    static constexpr DWORD kLookEveryMs = 2;
    static constexpr uint64_t kIdleLooks = 500;
    // How often an engine's idle voices are looked at, and soon after a full batch.
    static constexpr uint64_t kTrimLookMs = 1000;
    static constexpr uint64_t kTrimDueMs = 20;

    struct Stock {
        uint32_t key = 0;
        uint32_t channels = 0;
        uint32_t rate = 0;
        bool wanted = false;
        std::vector<uint8_t> format;  // canonical for a keyed class, the sound's own otherwise
        std::vector<std::unique_ptr<OneShotEntry>> ready;
    };

    // One engine's part; guarded by the worker's mutex.
    struct State {
        IXAudio2* xaudio2 = nullptr;
        VoiceCallback* shared = nullptr;
        std::atomic<OneShotEntry*>* idleHead = nullptr;
        int canonicalRate = 44100;
        std::unordered_map<uint64_t, Stock> stocks;
        std::vector<std::unique_ptr<OneShotEntry>> doomed;
        IdleTrimFn trim = nullptr;
        IdleCollectFn collect = nullptr;
        void* trimContext = nullptr;
        uint64_t nextCollectMs = 0;
        uint64_t nextTrimMs = 0;
        bool trimWanted = false;  // the last trim left voices to look at again
    };

    struct Worker {
        Worker() : wake(CreateEventExW(nullptr, nullptr, 0, kEventAccess)) {}
        SpinLock mutex;
        HANDLE wake;  // auto-reset; the thread waits on it
        std::vector<std::shared_ptr<State>> states;
        const State* busy = nullptr;  // the engine the thread makes a call for, unlocked
        bool stop = false;
        bool parked = false;  // waiting to be woken rather than looking by itself
        uint64_t takes = 0;
        std::thread thread;
    };

public:
    // In a forked child: the worker's thread is the parent's, and its lock may have been
    // held at the fork. The child's engines get a worker of their own.
    static void ForgetParentsWorker() noexcept {
        if (Worker* fresh = new (std::nothrow) Worker) WorkerSlot() = fresh;
    }

    // Once no engine uses it (the library unloading, BrellowShutdown): its memory and
    // event go, and the next engine makes a new one. Host, under the export lock.
    static void ReleaseIdleWorker() noexcept {
        Worker* w = WorkerSlot();
        if (!w) return;
        {
            std::lock_guard<SpinLock> hold(w->mutex);
            if (!w->states.empty() || w->thread.joinable()) return;
        }
        if (w->wake) CloseHandle(w->wake);
        WorkerSlot() = nullptr;
        delete w;
    }

private:
    // Kept while any engine may use it: a thread still running at process exit must find it.
    static Worker*& WorkerSlot() {
        static Worker* worker = nullptr;
        return worker;
    }
    static Worker& TheWorker() {
        Worker*& w = WorkerSlot();
        if (!w) w = new Worker;
        return *w;
    }

    static void Run(Worker& w) noexcept {
        std::unique_lock<SpinLock> hold(w.mutex);
        // Waits to be woken until the first take.
        uint64_t seenTakes = 0, quietLooks = kIdleLooks;
        while (!w.stop) {
            std::shared_ptr<State> doomedOf;
            for (auto& state : w.states)
                if (!state->doomed.empty()) doomedOf = state;
            if (doomedOf) {
                std::vector<std::unique_ptr<OneShotEntry>> batch;
                batch.swap(doomedOf->doomed);
                w.busy = doomedOf.get();
                hold.unlock();
                if (w.mutex.TakeWaited()) std::this_thread::yield();
                for (auto& entry : batch) entry->voice->DestroyVoice();
                batch.clear();
                hold.lock();
                w.busy = nullptr;
                if (doomedOf->doomed.empty()) doomedOf->doomed.swap(batch);
                continue;
            }
            std::shared_ptr<State> lowOf;
            uint64_t reuseClass = 0;
            for (auto& state : w.states) {
                for (auto& [cls, stock] : state->stocks) {
                    if (stock.wanted && stock.ready.size() < kStockTarget) {
                        lowOf = state;
                        reuseClass = cls;
                        break;
                    }
                }
                if (lowOf) break;
            }
            if (!lowOf) {
                const uint64_t now = brellow::platform::CoarseMilliseconds();
                std::shared_ptr<State> collectOf;
                if (quietLooks < kIdleLooks) {
                    for (auto& state : w.states)
                        if (state->collect && state->nextCollectMs <= now &&
                            state->idleHead->load(std::memory_order_relaxed)) {
                            collectOf = state;
                            break;
                        }
                }
                if (collectOf) {
                    w.busy = collectOf.get();
                    hold.unlock();
                    collectOf->collect(collectOf->trimContext, now);
                    hold.lock();
                    w.busy = nullptr;
                    collectOf->nextCollectMs = now + kLookEveryMs;
                    continue;
                }
                std::shared_ptr<State> trimOf;
                uint64_t nextTrim = UINT64_MAX;
                for (auto& state : w.states) {
                    if (!state->trim) continue;
                    if (state->nextTrimMs <= now) {
                        trimOf = state;
                        break;
                    }
                    if (state->trimWanted) nextTrim = std::min(nextTrim, state->nextTrimMs);
                }
                if (trimOf) {
                    w.busy = trimOf.get();
                    hold.unlock();
                    const TrimOutlook outlook = trimOf->trim(trimOf->trimContext, now);
                    hold.lock();
                    w.busy = nullptr;
                    trimOf->trimWanted = outlook != TrimOutlook::Settled;
                    trimOf->nextTrimMs = now + (outlook == TrimOutlook::Due ? kTrimDueMs : kTrimLookMs);
                    continue;
                }
                quietLooks = w.takes == seenTakes ? std::min(quietLooks + 1, kIdleLooks) : 0;
                seenTakes = w.takes;
                const bool park = quietLooks >= kIdleLooks;
                w.parked = park;
                DWORD waitMs = kLookEveryMs;
                if (park) {
                    // Parked, the thread wakes only for a trim that is wanted, or a take.
                    waitMs = nextTrim == UINT64_MAX
                                 ? INFINITE
                                 : static_cast<DWORD>(std::min<uint64_t>(nextTrim - now, kTrimLookMs));
                }
                hold.unlock();
                // A wake-up set before the wait is kept by the event.
                WaitForSingleObject(w.wake, waitMs);
                hold.lock();
                w.parked = false;
                continue;
            }
            std::unique_ptr<OneShotEntry> made;
            try {
                const Stock& low = lowOf->stocks.at(reuseClass);
                Stock recipe;
                recipe.key = low.key;
                recipe.channels = low.channels;
                recipe.rate = low.rate;
                recipe.format = low.format;
                w.busy = lowOf.get();
                hold.unlock();
                if (w.mutex.TakeWaited()) std::this_thread::yield();
                made = Make(*lowOf, reuseClass, recipe);
            } catch (...) {
            }
            if (!hold.owns_lock()) hold.lock();
            auto it = lowOf->stocks.find(reuseClass);
            if (!made) {
                // Nothing to make now (a platform or memory failure): the next take asks again.
                if (it != lowOf->stocks.end()) it->second.wanted = false;
            } else {
                // Kept with the engine's state even if it is stopping: its Stop destroys it.
                try {
                    if (it != lowOf->stocks.end())
                        it->second.ready.push_back(std::move(made));
                    else
                        lowOf->doomed.push_back(std::move(made));
                } catch (...) {
                    if (made) made->voice->DestroyVoice();
                }
            }
            w.busy = nullptr;
        }
    }

    static std::unique_ptr<OneShotEntry> Make(State& s, uint64_t reuseClass, const Stock& recipe) {
        auto entry = std::make_unique<OneShotEntry>();
        entry->shared = s.shared;
        entry->idleHead = s.idleHead;
        entry->key = recipe.key;
        entry->reuseClass = reuseClass;
        entry->sourceChannels = recipe.channels;
        if (recipe.key == 0) entry->formatBytes = recipe.format;
        IXAudio2SourceVoice* created = nullptr;
        HRESULT hr = s.xaudio2->CreateSourceVoice(
            &created, reinterpret_cast<const WAVEFORMATEX*>(recipe.format.data()), 0,
            kMaxFrequencyRatio, entry.get(), nullptr, nullptr);
        if (FAILED(hr)) return nullptr;
        if (recipe.key != 0) {
            hr = created->SetSourceSampleRate(recipe.rate);
            if (FAILED(hr)) {
                created->DestroyVoice();
                return nullptr;
            }
            entry->sampleRate = recipe.rate;
        }
        entry->voice = created;
        return entry;
    }

    std::shared_ptr<State> state_;
};

}  // namespace engine_detail
}  // namespace DirectX
