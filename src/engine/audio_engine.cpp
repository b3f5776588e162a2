#include "engine/audio_engine.h"

#include "wave/wave_format.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace DirectX {

void TraceDiagnostic(const char*, ...) noexcept {}

const char* com_exception::what() const noexcept {
    static char text[64] = {};
    std::snprintf(text, sizeof(text), "Failure with HRESULT of %08X",
                  static_cast<unsigned int>(result));
    return text;
}

namespace {

constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
constexpr float kMaxFrequencyRatio = 2.0f;
// Idle voices are reused, so the list holds only what plays at once. This bounds a host
// that fires faster than sounds end: past it a one-shot is quietly refused, where an
// unbounded list slowed the audio thread, which made sounds end later still (a storm of
// a million 10 ms sounds reached 89,304 voices and 160 MB).
constexpr size_t kOneShotVoiceLimit = 1024;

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

uint16_t ReadU16(const void* at) {
    uint16_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

// The bytes that make up a record: plain PCM and float records may lack cbSize.
size_t FormatRecordBytes(const WAVEFORMATEX* format) {
    const uint32_t tag = format->wFormatTag;
    return tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT ? 16u : 18u + format->cbSize;
}

uint32_t ComputeFormatKey(const WAVEFORMATEX* format) {
    const uint32_t channels = format->nChannels;
    if (channels > 127) return 0;
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        auto ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        const uint32_t valid = ext->Samples.wValidBitsPerSample;
        if (valid != 0 && valid != format->wBitsPerSample) return 0;
        const uint32_t mask = ext->dwChannelMask;
        if (mask != 0 && mask != ChannelMaskForCount(channels)) return 0;
    }
    switch (EffectiveFormatTag(format)) {
        case WAVE_FORMAT_PCM:
            return ((format->wBitsPerSample & 0xFFu) << 16) | (channels << 9) | WAVE_FORMAT_PCM;
        case WAVE_FORMAT_ADPCM: {
            const uint32_t samplesPerBlock =
                ReadU16(reinterpret_cast<const uint8_t*>(format) + sizeof(WAVEFORMATEX));
            return (samplesPerBlock << 16) | (channels << 9) | WAVE_FORMAT_ADPCM;
        }
        case WAVE_FORMAT_IEEE_FLOAT:
            if (format->wBitsPerSample != 32) return 0;
            return (32u << 16) | (channels << 9) | WAVE_FORMAT_IEEE_FLOAT;
        default:
            return 0;
    }
}

// Where reuse looks for an idle voice: the key, or for unkeyed formats a hash of the
// record, whose bytes are then compared.
uint64_t ReuseClass(uint32_t key, const uint8_t* bytes, size_t size) {
    if (key != 0) return key;
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h | (1ull << 63);
}

}  // namespace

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
    float heldFrequencyRatio = 1.0f;
    uint32_t heldMatrixCount = 0;      // 0: unknown, or wider than heldMatrix
    float heldMatrix[16] = {};
    uint64_t idleOrder = 0;            // when the host saw it go idle (see CollectIdle)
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

namespace {

// The platform calls of one play, in the order a play has always made them.
enum class PlayCall : int { None = -1, SetVolume, SetFrequencyRatio, SetOutputMatrix, Start, Submit };
constexpr const char* kPlayCallNames[] = {"SetVolume", "SetFrequencyRatio", "SetOutputMatrix",
                                          "Start", "SubmitSourceBuffer"};

// Returns the call that failed, with its result in `hr`.
PlayCall ApplyOneShot(IXAudio2SourceVoice* voice, uint32_t calls, float volume, float ratio,
                      const float* matrix, uint32_t sources, uint32_t outputs,
                      const XAUDIO2_BUFFER& buffer, const XAUDIO2_BUFFER_WMA* wma,
                      HRESULT& hr) noexcept {
    if (calls & kAdjustedVolume) {
        hr = voice->SetVolume(volume, XAUDIO2_COMMIT_NOW);
        if (FAILED(hr)) return PlayCall::SetVolume;
    }
    if (calls & kAdjustedFrequencyRatio) {
        hr = voice->SetFrequencyRatio(ratio, XAUDIO2_COMMIT_NOW);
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
    float ratio = 1.0f;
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
        c.ratio = start.frequencyRatio;
        if (calls & kAdjustedOutputMatrix) std::copy_n(start.matrix, gains, c.matrix);
        c.buffer = start.buffer;
        c.hasWma = start.wma != nullptr;
        if (c.hasWma) c.wma = *start.wma;
        c.cancelled.store(false, std::memory_order_relaxed);
        tail_.store(tail + 1, std::memory_order_release);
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
        const PlayCall failed = ApplyOneShot(c.voice, c.calls, c.volume, c.ratio, c.matrix,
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

OneShotFailureSink g_failureSink = nullptr;

// The format a keyed voice is created from: the class's canonical record at 44100 Hz.
void BuildCanonicalFormat(uint32_t key, const WAVEFORMATEX* format, int rate,
                          uint8_t (&canonical)[64]) {
    std::memset(canonical, 0, sizeof(canonical));
    auto wfx = reinterpret_cast<WAVEFORMATEX*>(canonical);
    const int channels = format->nChannels;
    switch (key & 0x1FF) {
        case WAVE_FORMAT_PCM:
            MakePcmFormat(wfx, rate, channels, format->wBitsPerSample);
            break;
        case WAVE_FORMAT_ADPCM:
            MakeAdpcmFormat(canonical, sizeof(canonical), rate, channels, key >> 16);
            break;
        default:
            MakeFloatFormat(wfx, rate, channels);
            break;
    }
}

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
    // play makes its own voice.
    void Start(IXAudio2* xaudio2, VoiceCallback* shared, std::atomic<OneShotEntry*>* idleHead,
               int canonicalRate) noexcept {
        Worker& w = TheWorker();
        try {
            auto state = std::make_shared<State>();
            state->xaudio2 = xaudio2;
            state->shared = shared;
            state->idleHead = idleHead;
            state->canonicalRate = canonicalRate;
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
    std::unique_ptr<OneShotEntry> Take(uint64_t reuseClass, uint32_t key, const WAVEFORMATEX* format,
                                       size_t formatSize) noexcept {
        if (!state_) return nullptr;
        State& s = *state_;
        Worker& w = TheWorker();
        std::unique_lock<SpinLock> hold(w.mutex, std::try_to_lock);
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
            }
            ++w.takes;
            // While plays come, the thread looks by itself every few milliseconds: a
            // wake-up is a system call the play would pay for.
            wake = w.parked || stock.ready.empty();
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
    // How often the thread looks while plays come, and how long it keeps looking after
    // the last one before it waits to be woken.
    static constexpr DWORD kLookEveryMs = 2;
    static constexpr uint64_t kIdleLooks = 500;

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
    };

    // Held only for a few list operations, never across a platform call or a wait. Not a
    // std::mutex: on Windows a contended one makes a handle the first time, at no
    // predictable moment, which a host counting its handles sees as a leak.
    class SpinLock {
    public:
        bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
        void lock() noexcept {
            while (!try_lock()) std::this_thread::yield();
        }
        void unlock() noexcept { held_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> held_{false};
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

private:
    // Never destroyed: a thread still running at process exit must find it.
    static Worker*& WorkerSlot() {
        static Worker* worker = new Worker;
        return worker;
    }
    static Worker& TheWorker() { return *WorkerSlot(); }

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
                for (auto& entry : batch) entry->voice->DestroyVoice();
                batch.clear();
                hold.lock();
                w.busy = nullptr;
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
                quietLooks = w.takes == seenTakes ? std::min(quietLooks + 1, kIdleLooks) : 0;
                seenTakes = w.takes;
                const bool park = quietLooks >= kIdleLooks;
                w.parked = park;
                hold.unlock();
                // A wake-up set before the wait is kept by the event.
                WaitForSingleObject(w.wake, park ? INFINITE : kLookEveryMs);
                hold.lock();
                w.parked = false;
                if (park) quietLooks = 0;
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

}  // namespace

std::string DescribeOneShotFailure(const char* call, HRESULT hr) {
    char text[96];
    std::snprintf(text, sizeof(text), "One-shot did not play: %s failed with HRESULT %08X", call,
                  static_cast<unsigned int>(hr));
    return text;
}

one_shot_failure::one_shot_failure(const char* call, HRESULT hr) : com_exception(hr) {
    std::snprintf(text, sizeof(text), "%s", DescribeOneShotFailure(call, hr).c_str());
}

void EngineCallback::OnProcessingPassStart() {
    passes.fetch_add(1, std::memory_order_release);
    if (handOvers) handOvers->Drain();
}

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
    void CollectIdle();
    OneShotEntry* TakeOldestIdle() noexcept;
    void DestroyEntry(OneShotEntry* entry) noexcept;
    std::unique_ptr<OneShotEntry> Unlist(OneShotEntry* entry) noexcept;
    void List(std::unique_ptr<OneShotEntry> entry);
    void Dispose(OneShotEntry* entry) noexcept;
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

// Passes are what an output that runs does every 10 ms, with or without voices. Until the
// output has run a while it gets longer: a new stream on an idle sound server may stall
// at its start (some 1.5 s), and an output opened on a dead server may never start. A suspect stall is confirmed only by a second look some time later, so a
// process that was itself stopped (a debugger, SIGSTOP) does not count it against the
// output: its audio thread runs a pass as soon as it runs again.
namespace {
std::atomic<bool> g_watchStartingOutputs{true};
}  // namespace

namespace testing {
void WatchStartingOutputs(bool on) noexcept { g_watchStartingOutputs.store(on); }
}  // namespace testing

bool AudioEngine::Impl::PassesStalled() noexcept {
    constexpr uint64_t kRunningAfterPasses = 50;
    constexpr uint64_t kConfirmMs = 60;
    if (!xaudio2) return false;
    const uint64_t passes = engineCallback.passes.load(std::memory_order_relaxed);
    const uint64_t now = brellow::platform::CoarseMilliseconds();
    if (watchedSinceMs == 0 || passes != watchedPasses) {
        watchedPasses = passes;
        watchedSinceMs = now;
        suspectedAtMs = 0;
        return false;
    }
    if (passes == 0 && !g_watchStartingOutputs.load(std::memory_order_relaxed)) return false;
    const uint64_t limit = passes < kRunningAfterPasses ? AudioEngine::kStartingOutputMs
                                                        : AudioEngine::kStalledOutputMs;
    if (now - watchedSinceMs < limit) return false;
    if (suspectedAtMs == 0) {
        suspectedAtMs = now;
        return false;
    }
    return now - suspectedAtMs >= kConfirmMs;
}

HRESULT AudioEngine::Impl::OpenOutput(const brellow::platform::PathChar* deviceId) {
    masterChannelMask = masterChannels = masterRate = 0;
    std::memset(x3DAudio, 0, sizeof(x3DAudio));
    criticalError = false;
    engineCallback.raised.store(false, std::memory_order_relaxed);
    ReleaseXAudio2();

    const brellow::platform::AudioEntryPoints* entry = nullptr;
    HRESULT hr = brellow::platform::FindAudioEntryPoints(entry);
    if (FAILED(hr)) return hr;

    if (entry->createWithVersionInfo) {
        hr = entry->createWithVersionInfo(
            &xaudio2, 0, static_cast<XAUDIO2_PROCESSOR>(brellow::platform::kDefaultProcessor),
            brellow::platform::kSystemVersion);
    } else {
        hr = entry->create(&xaudio2, 0,
                           static_cast<XAUDIO2_PROCESSOR>(brellow::platform::kDefaultProcessor));
    }
    if (FAILED(hr)) {
        xaudio2 = nullptr;
        return hr;
    }

    hr = xaudio2->RegisterForCallbacks(&engineCallback);
    if (FAILED(hr)) {
        ReleaseXAudio2();
        return hr;
    }

    // Some platforms crash in CreateMasteringVoice when there is no device; ask first.
    if (entry->probeOutputDevice) {
        hr = entry->probeOutputDevice();
        if (hr == brellow::platform::kNoDevice) {
            ReleaseXAudio2();
            return hr;
        }
    }

    hr = xaudio2->CreateMasteringVoice(&masteringVoice, XAUDIO2_DEFAULT_CHANNELS,
                                       XAUDIO2_DEFAULT_SAMPLERATE, 0,
                                       reinterpret_cast<LPCWSTR>(deviceId), nullptr, category);
    if (FAILED(hr)) {
        masteringVoice = nullptr;
        if (entry->openFailureReason) {
            if (const char* said = entry->openFailureReason()) openFailure = said;
        }
        ReleaseXAudio2();
        return hr;
    }

    DWORD mask = 0;
    hr = brellow::platform::GetChannelMask(masteringVoice, &mask);
    if (FAILED(hr)) {
        DestroyMastering();
        ReleaseXAudio2();
        return hr;
    }
    masterChannelMask = mask;

    XAUDIO2_VOICE_DETAILS details = {};
    masteringVoice->GetVoiceDetails(&details);
    masterChannels = details.InputChannels;
    masterRate = details.InputSampleRate;

    if (masterVolume != 1.0f) {
        hr = masteringVoice->SetVolume(masterVolume, XAUDIO2_COMMIT_NOW);
        if (FAILED(hr)) {
            DestroyMastering();
            ReleaseXAudio2();
            return hr;
        }
    }

    hr = entry->x3dAudioInitialize
             ? entry->x3dAudioInitialize(masterChannelMask, X3DAUDIO_SPEED_OF_SOUND, x3DAudio)
             : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    if (FAILED(hr)) {
        DestroyMastering();
        ReleaseXAudio2();
        return hr;
    }

    keepsResamplerState = entry->voicesKeepResamplerState;
    if (keepsResamplerState && entry->voiceThreadAllowed)
        keeper.Start(xaudio2, &voiceCallback, &idleHead, static_cast<int>(defaultSampleRate));

    for (IVoiceNotify* notify : notifyObjects) notify->NotifyReset();
    return S_OK;
}

void AudioEngine::Impl::CloseOutput() noexcept {
    for (IVoiceNotify* notify : notifyObjects) notify->NotifyEngineDestroyed();

    if (!xaudio2) {
        ReapRetired(true);
        return;
    }

    xaudio2->UnregisterForCallbacks(&engineCallback);
    xaudio2->StopEngine();
    // No play is applied from here on; failures of those that were go to their players.
    handOvers.Close();
    ReportDeferredFailures();
    keeper.Stop(abandonOutput);

    for (auto& entry : pendingDisposal) entry->voice->DestroyVoice();
    pendingDisposal.clear();
    for (auto& entry : oneShots)
        if (entry) entry->voice->DestroyVoice();
    oneShots.clear();
    liveOneShots = listHoles = 0;
    reusable.clear();
    idleHead.store(nullptr, std::memory_order_relaxed);
    lastOneShot = nullptr;
    // No voice is left to read a retired sound's audio or to report its buffers.
    ReapRetired(true);

    voiceInstances = 0;

    if (reverbVoice) {
        reverbVoice->DestroyVoice();
        reverbVoice = nullptr;
    }
    if (abandonOutput) {
        // Destroying these waits for the audio thread, which cannot finish here.
        masteringVoice = nullptr;
        xaudio2 = nullptr;
    }
    DestroyMastering();
    ReleaseXAudio2();

    masterChannels = masterRate = masterChannelMask = 0;
    criticalError = false;
    engineCallback.raised.store(false, std::memory_order_relaxed);
    std::memset(x3DAudio, 0, sizeof(x3DAudio));
}

// A retired record is freed only when it reports no pending one-shot buffer: each
// pending buffer ends with exactly one report (flushed ones too), and that report's
// atomic decrement is the record's last access on the audio thread. Teardown frees
// the rest once every voice is destroyed. Nothing here waits.
void AudioEngine::Impl::ReapRetired(bool all) noexcept {
    if (all) {
        retired.clear();
        return;
    }
    auto idle = [](const std::unique_ptr<IVoiceNotify>& record) {
        EngineStatistics stats = {};
        record->CollectStatistics(stats);
        return stats.playingOneShots == 0;
    };
    retired.erase(std::remove_if(retired.begin(), retired.end(), idle), retired.end());
}

void AudioEngine::Impl::CollectIdle() {
    OneShotEntry* entry = idleHead.exchange(nullptr, std::memory_order_acquire);
    // The stack is newest first; number it so that the oldest gets the lowest order. The
    // walk is the only read of the lines the audio thread wrote; each entry is pushed at
    // most once, so the list never holds more than the engine's voices.
    OneShotEntry* walked[kOneShotVoiceLimit];
    size_t count = 0;
    for (; entry && count < kOneShotVoiceLimit; entry = entry->nextIdle) walked[count++] = entry;
    uint64_t order = idleCount + count;
    idleCount = order;
    uint64_t lastClass = 0;
    std::vector<OneShotEntry*>* list = nullptr;
    for (size_t i = 0; i < count; ++i) {
        OneShotEntry* idle = walked[i];
        if (idle->resampled) {
            Dispose(idle);
            continue;
        }
        idle->idleOrder = order--;
        if (!list || idle->reuseClass != lastClass) {
            lastClass = idle->reuseClass;
            list = &reusable[lastClass];
        }
        list->push_back(idle);
    }
    // Only a list past its bound could leave some: they wait for the next collection.
    while (entry) {
        OneShotEntry* next = entry->nextIdle;
        entry->PushIdle();
        entry = next;
    }
}

// The voice that has been idle longest, of any class, taken out of the idle lists.
OneShotEntry* AudioEngine::Impl::TakeOldestIdle() noexcept {
    std::vector<OneShotEntry*>* from = nullptr;
    size_t at = 0;
    for (auto& [reuseClass, idle] : reusable) {
        for (size_t i = 0; i < idle.size(); ++i) {
            if (!from || idle[i]->idleOrder < (*from)[at]->idleOrder) {
                from = &idle;
                at = i;
            }
        }
    }
    if (!from) return nullptr;
    OneShotEntry* oldest = (*from)[at];
    from->erase(from->begin() + static_cast<std::ptrdiff_t>(at));
    return oldest;
}

// An idle entry (no buffer queued, so no callback can come for it) leaves the list.
void AudioEngine::Impl::DestroyEntry(OneShotEntry* entry) noexcept {
    entry->voice->DestroyVoice();
    if (lastOneShot == entry) lastOneShot = nullptr;
    // A class with no idle voice left keeps no slot, so that a session of ever new
    // formats does not grow the map.
    auto idle = reusable.find(entry->reuseClass);
    if (idle != reusable.end() && idle->second.empty()) reusable.erase(idle);
    Unlist(entry);
}

std::unique_ptr<OneShotEntry> AudioEngine::Impl::Unlist(OneShotEntry* entry) noexcept {
    // A voice paused by PauseOneShots whose sound went is not there to resume.
    if (!pausedOneShots.empty())
        pausedOneShots.erase(std::remove(pausedOneShots.begin(), pausedOneShots.end(), entry->voice),
                             pausedOneShots.end());
    std::unique_ptr<OneShotEntry> owned = std::move(oneShots[entry->listIndex]);
    --liveOneShots;
    // Holes are closed once they are most of the list: amortised, and order is kept.
    if (++listHoles > 64 && listHoles * 2 > oneShots.size()) {
        oneShots.erase(std::remove(oneShots.begin(), oneShots.end(), nullptr), oneShots.end());
        for (size_t i = 0; i < oneShots.size(); ++i) oneShots[i]->listIndex = i;
        listHoles = 0;
    }
    return owned;
}

void AudioEngine::Impl::List(std::unique_ptr<OneShotEntry> entry) {
    entry->listIndex = oneShots.size();
    oneShots.push_back(std::move(entry));
    ++liveOneShots;
}

// An idle voice that resampled goes to the keeper, which destroys it off the play path.
void AudioEngine::Impl::Dispose(OneShotEntry* entry) noexcept {
    if (lastOneShot == entry) lastOneShot = nullptr;
    std::unique_ptr<OneShotEntry> owned = Unlist(entry);
    // With no keeper (none may run, or none could be started) the host destroys it.
    if (!keeper.Running()) {
        owned->voice->DestroyVoice();
        return;
    }
    try {
        pendingDisposal.push_back(std::move(owned));
    } catch (...) {
        owned->voice->DestroyVoice();
        return;
    }
    keeper.Dispose(pendingDisposal);
}

OneShotEntry* AudioEngine::Impl::TakeIdle(uint64_t reuseClass, const WAVEFORMATEX* format,
                                          size_t formatSize) {
    if (OneShotEntry* entry = TakeCollected(reuseClass, format, formatSize)) return entry;
    // The stack is the audio thread's memory: it is read only when the host has no idle
    // voice of the class left.
    if (!idleHead.load(std::memory_order_relaxed)) return nullptr;
    CollectIdle();
    return TakeCollected(reuseClass, format, formatSize);
}

OneShotEntry* AudioEngine::Impl::TakeCollected(uint64_t reuseClass, const WAVEFORMATEX* format,
                                               size_t formatSize) {
    auto found = reusable.find(reuseClass);
    if (found == reusable.end()) return nullptr;
    auto& idle = found->second;
    for (size_t i = idle.size(); i-- > 0;) {
        OneShotEntry* entry = idle[i];
        if (entry->key == 0 &&
            (entry->formatBytes.size() != formatSize ||
             std::memcmp(entry->formatBytes.data(), format, formatSize) != 0))
            continue;  // a different record with the same hash
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        if (entry->levelsUnknown.load(std::memory_order_relaxed)) {
            entry->levelsUnknown.store(false, std::memory_order_relaxed);
            entry->heldVolume = entry->heldFrequencyRatio = std::numeric_limits<float>::quiet_NaN();
            entry->heldMatrixCount = 0;
        }
        return entry;
    }
    return nullptr;
}

void AudioEngine::Impl::RestoreDefaults(OneShotEntry& entry, uint32_t following) {
    // What the caller sets anyway stays marked until it has.
    const uint32_t changed = entry.adjustments & ~following;
    if (changed & kAdjustedVolume) ThrowOnFailure(entry.voice->SetVolume(1.0f, XAUDIO2_COMMIT_NOW));
    if (changed & kAdjustedFrequencyRatio)
        ThrowOnFailure(entry.voice->SetFrequencyRatio(1.0f, XAUDIO2_COMMIT_NOW));
    if (changed & kAdjustedOutputMatrix) {
        const auto& matrix = defaultMatrix[entry.sourceChannels];
        ThrowOnFailure(entry.voice->SetOutputMatrix(
            nullptr, entry.sourceChannels,
            static_cast<UINT32>(matrix.size() / entry.sourceChannels), matrix.data(),
            XAUDIO2_COMMIT_NOW));
    }
    entry.adjustments &= following;
}

void AudioEngine::Impl::AcquireOneShot(const WAVEFORMATEX* format, uint32_t flags,
                                       IXAudio2SourceVoice** voice, uint32_t following) {
    if (flags & 0x7) throw std::runtime_error("Invalid flags for one-shot voice");

    if (!retired.empty()) ReapRetired(false);
    if (!pendingDisposal.empty()) keeper.Dispose(pendingDisposal);

    const uint32_t key = ComputeFormatKey(format);
    const size_t formatSize = key ? 0 : FormatRecordBytes(format);
    const uint64_t reuseClass =
        ReuseClass(key, reinterpret_cast<const uint8_t*>(format), formatSize);
    // At the output's own rate and pitch 0 no resampling runs, and any voice plays the
    // file's samples exactly; otherwise this voice is not reused after this play.
    const bool resamples = keepsResamplerState &&
                           (format->nSamplesPerSec != masterRate || (following & kAdjustedFrequencyRatio));

    if (OneShotEntry* idle = TakeIdle(reuseClass, format, formatSize)) {
        try {
            // A voice already at the sound's rate is left as it is.
            if (key != 0 && idle->sampleRate != format->nSamplesPerSec) {
                const HRESULT hr = idle->voice->SetSourceSampleRate(format->nSamplesPerSec);
                if (FAILED(hr)) throw std::runtime_error("SetSourceSampleRate");
                idle->sampleRate = format->nSamplesPerSec;
            }
            if (idle->adjustments & ~following) RestoreDefaults(*idle, following);
        } catch (...) {
            idle->PushIdle();
            throw;
        }
        idle->resampled = resamples;
        lastOneShot = idle;
        *voice = idle->voice;
        return;
    }

    // A full list makes room by replacing the voice idle longest, whatever its format:
    // the bound limits what plays at once, not which formats may play. The old voice
    // goes only once the new one is in the list, so a failure leaves the pool as it was.
    struct Replaced {
        Impl& impl;
        OneShotEntry* entry = nullptr;
        ~Replaced() {
            // Back where it came from: that list has room for it, so this cannot throw.
            if (entry) impl.reusable[entry->reuseClass].push_back(entry);
        }
    } replaced{*this};
    if (liveOneShots + 1 >= maxVoiceOneshots) {
        if (idleHead.load(std::memory_order_relaxed)) CollectIdle();
        replaced.entry = TakeOldestIdle();
        if (!replaced.entry) {
            ++droppedOneShots;
            return;
        }
    }

    // A fresh voice: made off the play path when there is one, else here.
    std::unique_ptr<OneShotEntry> entry = keeper.Take(reuseClass, key, format, formatSize);
    IXAudio2SourceVoice* created = nullptr;
    if (entry) {
        created = entry->voice;
        if (key != 0 && entry->sampleRate != format->nSamplesPerSec) {
            const HRESULT hr = created->SetSourceSampleRate(format->nSamplesPerSec);
            if (FAILED(hr)) {
                created->DestroyVoice();
                throw std::runtime_error("SetSourceSampleRate");
            }
            entry->sampleRate = format->nSamplesPerSec;
        }
    } else {
        entry = std::make_unique<OneShotEntry>();
        entry->shared = &voiceCallback;
        entry->idleHead = &idleHead;
        entry->key = key;
        entry->reuseClass = reuseClass;
        entry->sourceChannels = format->nChannels;
        if (key != 0) {
            alignas(8) uint8_t canonical[64];
            BuildCanonicalFormat(key, format, static_cast<int>(defaultSampleRate), canonical);
            HRESULT hr = xaudio2->CreateSourceVoice(&created, reinterpret_cast<WAVEFORMATEX*>(canonical), 0,
                                                    kMaxFrequencyRatio, entry.get(), nullptr, nullptr);
            if (FAILED(hr)) throw std::runtime_error("CreateSourceVoice");
            hr = created->SetSourceSampleRate(format->nSamplesPerSec);
            if (FAILED(hr)) {
                created->DestroyVoice();
                throw std::runtime_error("SetSourceSampleRate");
            }
            entry->sampleRate = format->nSamplesPerSec;
        } else {
            entry->formatBytes.assign(reinterpret_cast<const uint8_t*>(format),
                                      reinterpret_cast<const uint8_t*>(format) + formatSize);
            const HRESULT hr = xaudio2->CreateSourceVoice(&created, format, 0, kMaxFrequencyRatio,
                                                          entry.get(), nullptr, nullptr);
            if (FAILED(hr)) throw std::runtime_error("CreateSourceVoice");
        }
        entry->voice = created;
    }
    entry->resampled = resamples;

    try {
        // The default matrix is what a reused voice gets back after a panned play.
        const uint32_t channels = entry->sourceChannels;
        if ((channels == 1 || channels == 2) && masterChannels > 0 &&
            defaultMatrix[channels].empty()) {
            std::vector<float> matrix(static_cast<size_t>(channels) * masterChannels, 0.0f);
            // Named: some platforms answer only for a destination they are given.
            created->GetOutputMatrix(masteringVoice, channels, masterChannels, matrix.data());
            if (std::all_of(matrix.begin(), matrix.end(), [](float v) { return v == 0.0f; })) {
                // No answer: restoring zeros would silence the voice. The centre of the
                // pan law is what a fresh voice plays with where the platform answers.
                float centre[kPanMatrixEntries] = {};
                BuildPanMatrix(0.0f, channels, centre);
                std::copy_n(centre, std::min(matrix.size(), kPanMatrixEntries), matrix.begin());
            }
            defaultMatrix[channels] = std::move(matrix);
        }
        OneShotEntry* raw = entry.get();
        List(std::move(entry));
        lastOneShot = raw;
    } catch (...) {
        if (entry) created->DestroyVoice();
        throw;
    }
    if (replaced.entry) {
        DestroyEntry(replaced.entry);
        replaced.entry = nullptr;
    }
    *voice = created;
}

AudioEngine::AudioEngine(const brellow::platform::PathChar* deviceId,
                         AUDIO_STREAM_CATEGORY category)
    : pImpl(std::make_unique<Impl>(category)) {
    pImpl->spareNotifyNodes.reserve(4);
    const HRESULT hr = pImpl->OpenOutput(deviceId);
    if (SUCCEEDED(hr) || hr == brellow::platform::kNoDevice) return;

    std::string reason = std::move(pImpl->openFailure);
    TraceDiagnostic("ERROR: AudioEngine failed (%08X) to initialize using device [%ls]\n",
                    static_cast<unsigned int>(hr),
                    deviceId ? static_cast<const void*>(deviceId)
                             : static_cast<const void*>(L"default"));
    char detail[96];
    std::snprintf(detail, sizeof(detail), "AudioEngine failed (%08X) to initialize",
                  static_cast<unsigned int>(hr));
    pImpl.reset();
    throw detailed_failure("AudioEngine", hr, detail, std::move(reason));
}

AudioEngine::AudioEngine(NoOutput) : pImpl(std::make_unique<Impl>(AudioCategory_GameEffects)) {
    pImpl->spareNotifyNodes.reserve(4);
}

AudioEngine::~AudioEngine() {
    if (pImpl) pImpl->CloseOutput();
}

void AudioEngine::AcquireVoice(const WAVEFORMATEX* format, uint32_t flags, bool oneshot,
                               IXAudio2SourceVoice** voice, uint32_t followingAdjustments) {
    if (!format) throw std::runtime_error("Wave format is required\n");
    if (!voice) throw std::runtime_error("Voice pointer must be non-null");
    *voice = nullptr;
    Impl& impl = *pImpl;
    if (!impl.xaudio2 || impl.NoticeCriticalError()) return;

    if (oneshot) {
        if (AllPaused()) return;  // a one-shot fired during a pause is dropped
        impl.AcquireOneShot(format, flags, voice, followingAdjustments);
        return;
    }

    if (impl.voiceInstances + 1 >= impl.maxVoiceInstances)
        throw std::runtime_error("Too many instance voices");
    IXAudio2SourceVoice* created = nullptr;
    const HRESULT hr = impl.xaudio2->CreateSourceVoice(&created, format, 0, kMaxFrequencyRatio,
                                                       &impl.voiceCallback, nullptr, nullptr);
    if (FAILED(hr)) throw std::runtime_error("CreateSourceVoice");
    ++impl.voiceInstances;
    *voice = created;
}

void AudioEngine::ReleaseVoice(IXAudio2SourceVoice* voice) noexcept {
    if (!voice) return;
    --pImpl->voiceInstances;
    voice->DestroyVoice();
}

void AudioEngine::AttachNotify(IVoiceNotify* notify, bool usesUpdate) {
    Impl& impl = *pImpl;
    if (impl.spareNotifyNodes.empty()) {
        impl.notifyObjects.insert(notify);
    } else {
        auto node = std::move(impl.spareNotifyNodes.back());
        impl.spareNotifyNodes.pop_back();
        node.value() = notify;
        impl.notifyObjects.insert(std::move(node));
    }
    if (usesUpdate) pImpl->notifyUpdates.insert(notify);
}

void AudioEngine::DetachNotify(IVoiceNotify* notify, bool cancelOneShots,
                               bool usesUpdate) noexcept {
    Impl& impl = *pImpl;
    auto node = impl.notifyObjects.extract(notify);
    if (node && impl.spareNotifyNodes.size() < impl.spareNotifyNodes.capacity())
        impl.spareNotifyNodes.push_back(std::move(node));
    if (cancelOneShots) StopOneShots(notify);
    if (usesUpdate) impl.notifyUpdates.erase(notify);
}

void AudioEngine::StopOneShots(const IVoiceNotify* owner) noexcept {
    Impl& impl = *pImpl;
    if (!impl.xaudio2) return;
    impl.handOvers.Cancel(owner);
    bool stopped = false;
    for (auto& entry : impl.oneShots) {
        if (!entry) continue;  // a hole left by a voice that went
        XAUDIO2_VOICE_STATE state = {};
        entry->voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
        if (state.BuffersQueued == 0) continue;
        if (!owner || state.pCurrentBufferContext == owner) {
            entry->voice->Stop(0, XAUDIO2_COMMIT_NOW);
            entry->voice->FlushSourceBuffers();
            stopped = true;
        }
    }
    if (stopped) SetEvent(impl.voiceCallback.bufferEndEvent);
}

uint32_t AudioEngine::OutputChannelMask() const noexcept { return pImpl->masterChannelMask; }
IXAudio2MasteringVoice* AudioEngine::OutputMasteringVoice() const noexcept {
    return pImpl->masteringVoice;
}
uint32_t AudioEngine::OutputChannelCount() const noexcept { return pImpl->masterChannels; }
IXAudio2SubmixVoice* AudioEngine::OutputReverbVoice() const noexcept {
    return pImpl->reverbVoice;
}
bool AudioEngine::IsSilent() const noexcept { return pImpl->xaudio2 == nullptr; }
bool AudioEngine::OutputLost() noexcept {
    return pImpl->xaudio2 != nullptr && pImpl->NoticeCriticalError();
}

void AudioEngine::NoteOneShotAdjusted(IXAudio2SourceVoice* voice, uint32_t adjustments) noexcept {
    OneShotEntry* entry = pImpl->lastOneShot;
    if (!entry || entry->voice != voice) return;
    entry->adjustments |= adjustments;
    if (adjustments & kAdjustedVolume) entry->heldVolume = std::numeric_limits<float>::quiet_NaN();
    if (adjustments & kAdjustedFrequencyRatio)
        entry->heldFrequencyRatio = std::numeric_limits<float>::quiet_NaN();
    if (adjustments & kAdjustedOutputMatrix) entry->heldMatrixCount = 0;
}

bool AudioEngine::OneShotLevelDue(IXAudio2SourceVoice* voice, uint32_t adjustment,
                                  const float* values, size_t count) noexcept {
    OneShotEntry* entry = pImpl->lastOneShot;
    if (!entry || entry->voice != voice || count == 0) return true;
    const bool held = (entry->adjustments & adjustment) != 0;
    entry->adjustments |= adjustment;
    switch (adjustment) {
        case kAdjustedVolume:
            if (held && entry->heldVolume == values[0]) return false;
            entry->heldVolume = values[0];
            return true;
        case kAdjustedFrequencyRatio:
            if (held && entry->heldFrequencyRatio == values[0]) return false;
            entry->heldFrequencyRatio = values[0];
            return true;
        case kAdjustedOutputMatrix:
            if (held && entry->heldMatrixCount == count &&
                std::equal(values, values + count, entry->heldMatrix))
                return false;
            // Wider than the record: unknown, so the next play sends its matrix again.
            entry->heldMatrixCount = count <= std::size(entry->heldMatrix) ? static_cast<uint32_t>(count) : 0;
            if (entry->heldMatrixCount) std::copy_n(values, count, entry->heldMatrix);
            return true;
        default:
            return true;
    }
}

void AudioEngine::StartOneShot(IXAudio2SourceVoice* voice, const OneShotStart& start) {
    Impl& impl = *pImpl;
    OneShotEntry* entry = impl.lastOneShot;
    if (!entry || entry->voice != voice) entry = nullptr;
    const size_t gains = static_cast<size_t>(start.sourceChannels) * start.outputChannels;
    uint32_t calls = 0;
    if ((start.levels & kAdjustedVolume) &&
        OneShotLevelDue(voice, kAdjustedVolume, &start.volume, 1))
        calls |= kAdjustedVolume;
    if ((start.levels & kAdjustedFrequencyRatio) &&
        OneShotLevelDue(voice, kAdjustedFrequencyRatio, &start.frequencyRatio, 1))
        calls |= kAdjustedFrequencyRatio;
    if ((start.levels & kAdjustedOutputMatrix) && start.matrix &&
        OneShotLevelDue(voice, kAdjustedOutputMatrix, start.matrix, gains))
        calls |= kAdjustedOutputMatrix;

    if (!impl.passesRunning)
        impl.passesRunning = impl.engineCallback.passes.load(std::memory_order_relaxed) != 0;
    if (entry && impl.passesRunning && impl.handOvers.Push(entry, start, calls)) {
        ++impl.handedOver;
        return;
    }

    HRESULT hr = S_OK;
    const PlayCall failed =
        ApplyOneShot(voice, calls, start.volume, start.frequencyRatio, start.matrix,
                     start.sourceChannels, start.outputChannels, start.buffer, start.wma, hr);
    if (failed == PlayCall::None) return;
    // What the voice holds is unknown now, for the failed call and those not made after it.
    if (const uint32_t bit = AdjustmentOf(failed)) NoteOneShotAdjusted(voice, calls & ~(bit - 1));
    // Nothing is queued on the voice, so no buffer end will free it or count it.
    start.owner->NotifyBufferEnd();
    AbandonOneShot(voice);
    throw one_shot_failure(kPlayCallNames[static_cast<int>(failed)], hr);
}

uint64_t AudioEngine::FinishedProcessingPasses() const noexcept {
    return pImpl->engineCallback.finishedPasses.load(std::memory_order_acquire);
}

uint64_t AudioEngine::HandedOverOneShots() const noexcept { return pImpl->handedOver; }

bool AudioEngine::TakeDeferredFailure(uint64_t& player, const char*& call,
                                      HRESULT& result) noexcept {
    return pImpl->handOvers.TakeDeferred(player, call, result);
}

void AudioEngine::SetFailureSink(OneShotFailureSink sink) noexcept { g_failureSink = sink; }

void AudioEngine::ForgetParentsThreads() noexcept { FreshVoiceKeeper::ForgetParentsWorker(); }

uint64_t AudioEngine::ProcessingPasses() const noexcept {
    return pImpl->engineCallback.passes.load(std::memory_order_acquire);
}

void AudioEngine::AbandonOneShot(IXAudio2SourceVoice* voice) noexcept {
    OneShotEntry* entry = pImpl->lastOneShot;
    if (entry && entry->voice == voice) entry->PushIdle();
}

void AudioEngine::RetireSound(std::unique_ptr<IVoiceNotify> record) noexcept {
    if (!record) return;
    Impl& impl = *pImpl;
    try {
        impl.retired.push_back(std::move(record));
    } catch (...) {
        // Out of memory: keeping the record alive is the only safe choice left.
        (void)record.release();
        return;
    }
    impl.ReapRetired(false);
}

void AudioEngine::AbandonOutput() noexcept { pImpl->abandonOutput = true; }

size_t AudioEngine::OneShotVoiceCount() const noexcept { return pImpl->liveOneShots; }
size_t AudioEngine::DroppedOneShots() const noexcept { return pImpl->droppedOneShots; }
size_t AudioEngine::RetiredSoundCount() const noexcept { return pImpl->retired.size(); }

namespace {
// Host threads only, under the library's lock.
float g_masterVolume = 1.0f;
bool g_allPaused = false;
}  // namespace

float AudioEngine::MasterVolume() noexcept { return g_masterVolume; }
void AudioEngine::SetSharedMasterVolume(float volume) noexcept {
    if (!std::isnan(volume)) g_masterVolume = volume;
}
bool AudioEngine::AllPaused() noexcept { return g_allPaused; }
void AudioEngine::SetAllPaused(bool paused) noexcept { g_allPaused = paused; }

void AudioEngine::SetMasterVolume(float volume) {
    if (std::isnan(volume)) return;
    Impl& impl = *pImpl;
    if (impl.masteringVoice && !impl.NoticeCriticalError())
        ThrowOnFailure(impl.masteringVoice->SetVolume(volume, XAUDIO2_COMMIT_NOW));
    impl.masterVolume = volume;
    g_masterVolume = volume;
}

void AudioEngine::PauseOneShots() noexcept {
    Impl& impl = *pImpl;
    if (!impl.xaudio2) return;
    // Not yet started: dropped, as the plays that come during the pause are.
    impl.handOvers.Cancel(nullptr);
    for (auto& entry : impl.oneShots) {
        if (!entry) continue;  // a hole left by a voice that went
        XAUDIO2_VOICE_STATE state = {};
        entry->voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
        if (state.BuffersQueued == 0) continue;
        if (SUCCEEDED(entry->voice->Stop(0, XAUDIO2_COMMIT_NOW))) {
            try {
                impl.pausedOneShots.push_back(entry->voice);
            } catch (...) {
                // No room to remember it: it plays on rather than stays stopped for good.
                entry->voice->Start(0, XAUDIO2_COMMIT_NOW);
            }
        }
    }
}

void AudioEngine::ResumeOneShots() {
    Impl& impl = *pImpl;
    std::vector<IXAudio2SourceVoice*> paused = std::move(impl.pausedOneShots);
    impl.pausedOneShots.clear();
    HRESULT failed = S_OK;
    for (IXAudio2SourceVoice* voice : paused) {
        // Stopped and flushed during the pause (its sound went): idle, nothing to start.
        XAUDIO2_VOICE_STATE state = {};
        voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
        if (state.BuffersQueued == 0) continue;
        const HRESULT hr = voice->Start(0, XAUDIO2_COMMIT_NOW);
        if (FAILED(hr) && SUCCEEDED(failed)) failed = hr;
    }
    ThrowOnFailure(failed);
}

}  // namespace DirectX
