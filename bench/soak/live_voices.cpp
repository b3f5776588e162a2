/*
 * Puts forwarding proxies between the engine and the audio back end and counts what passes through
 * them. CountingLoader stores the real entry points in g_real and hands out replacements whose
 * result is wrapped in CountingAudio; that object wraps the source voices created through it,
 * their callbacks and one engine callback. A submitted buffer raises its voice's count on the
 * submitting thread, and the buffer-end callback lowers it again. The totals are atomics shared by
 * every wrapped engine, so the getters at the end take no lock.
 */
#include "live_voices.h"

#include "platform/xaudio2.h"

#include <atomic>

namespace brellow::soak {
namespace {

std::atomic<long> g_playing{0};  // voices with at least one buffer queued
// Raised by the CountingVoice constructor and lowered in DestroyVoice, whether or not the voice
// has a buffer queued.
std::atomic<long> g_allocated{0};
std::atomic<uint64_t> g_passes{0};
// Filled by CountingLoader before it hands out the two create functions, which call through it.
platform::AudioEntryPoints g_real;

// One per voice: passes every callback on and keeps the voice's queued-buffer count.
class CountingCallback final : public IXAudio2VoiceCallback {
public:
    // inner may be null: the voice is counted all the same, and each forward tests for it.
    explicit CountingCallback(IXAudio2VoiceCallback* inner) : inner_(inner) {}
    void Submitted() {
        // fetch_add returns the old value, so only the step from 0 to 1 touches g_playing. Three
        // submits take queued_ to 3 but add one playing voice; of the three ends, only the one
        // that finds 1 takes it off again.
        if (queued_.fetch_add(1, std::memory_order_relaxed) == 0) g_playing.fetch_add(1, std::memory_order_relaxed);
    }
    void Ended() {
        if (queued_.fetch_sub(1, std::memory_order_relaxed) == 1) g_playing.fetch_sub(1, std::memory_order_relaxed);
    }
    // After DestroyVoice: no callback comes any more, and queued buffers are dropped silently.
    void Dropped() {
        // Takes off one voice however many buffers were left: with 2 queued g_playing falls by 1,
        // with none it stays.
        if (queued_.exchange(0, std::memory_order_relaxed) > 0) g_playing.fetch_sub(1, std::memory_order_relaxed);
    }
    void OnVoiceProcessingPassStart(UINT32 bytes) override { if (inner_) inner_->OnVoiceProcessingPassStart(bytes); }
    void OnVoiceProcessingPassEnd() override { if (inner_) inner_->OnVoiceProcessingPassEnd(); }
    void OnStreamEnd() override { if (inner_) inner_->OnStreamEnd(); }
    void OnBufferStart(void* context) override { if (inner_) inner_->OnBufferStart(context); }
    void OnBufferEnd(void* context) override {
        // Lowered before the inner handler runs, so a buffer submitted from inside that handler is
        // counted on top of the remaining ones, not of the one that just ended.
        Ended();
        if (inner_) inner_->OnBufferEnd(context);
    }
    void OnLoopEnd(void* context) override { if (inner_) inner_->OnLoopEnd(context); }
    void OnVoiceError(void* context, HRESULT error) override { if (inner_) inner_->OnVoiceError(context, error); }
    virtual ~CountingCallback() = default;

private:
    IXAudio2VoiceCallback* inner_;
    std::atomic<long> queued_{0};
};

// Owns its callback and itself: the destructor is private, so DestroyVoice is the one way to end
// it.
class CountingVoice final : public IXAudio2SourceVoice {
public:
    CountingVoice(IXAudio2SourceVoice* real, CountingCallback* callback)
        : real_(real), callback_(callback) {
        g_allocated.fetch_add(1, std::memory_order_relaxed);
    }
    void GetVoiceDetails(XAUDIO2_VOICE_DETAILS* details) override { real_->GetVoiceDetails(details); }
    HRESULT SetVolume(float volume, UINT32 set) override { return real_->SetVolume(volume, set); }
    HRESULT SetOutputMatrix(IXAudio2Voice* destination, UINT32 sources, UINT32 destinations,
                            const float* matrix, UINT32 set) override {
        return real_->SetOutputMatrix(destination, sources, destinations, matrix, set);
    }
    void GetOutputMatrix(IXAudio2Voice* destination, UINT32 sources, UINT32 destinations,
                         float* matrix) override {
        real_->GetOutputMatrix(destination, sources, destinations, matrix);
    }
    void DestroyVoice() override {
        // The real voice goes first because it still holds callback_ and may call it until this
        // returns. Only then can the leftover count be dropped and the callback deleted; nothing
        // may touch a member after the last delete.
        real_->DestroyVoice();
        callback_->Dropped();
        g_allocated.fetch_sub(1, std::memory_order_relaxed);
        delete callback_;
        delete this;
    }
    HRESULT Start(UINT32 flags, UINT32 set) override { return real_->Start(flags, set); }
    HRESULT Stop(UINT32 flags, UINT32 set) override { return real_->Stop(flags, set); }
    HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer, const XAUDIO2_BUFFER_WMA* wma) override {
        // Counted before the call: the audio thread may end the buffer before it returns.
        callback_->Submitted();
        const HRESULT hr = real_->SubmitSourceBuffer(buffer, wma);
        // A refused buffer never gets an OnBufferEnd, so the count is taken back here; otherwise
        // the voice would stay in g_playing.
        if (FAILED(hr)) callback_->Ended();
        return hr;
    }
    // No count changes here: XAudio2 reports flushed buffers through OnBufferEnd, which lowers it.
    HRESULT FlushSourceBuffers() override { return real_->FlushSourceBuffers(); }
    HRESULT ExitLoop(UINT32 set) override { return real_->ExitLoop(set); }
    void GetState(XAUDIO2_VOICE_STATE* state, UINT32 flags) override { real_->GetState(state, flags); }
    HRESULT SetFrequencyRatio(float ratio, UINT32 set) override { return real_->SetFrequencyRatio(ratio, set); }
    HRESULT SetSourceSampleRate(UINT32 rate) override { return real_->SetSourceSampleRate(rate); }

private:
    ~CountingVoice() = default;
    IXAudio2SourceVoice* real_;
    CountingCallback* callback_;
};

// Between the engine's pass callback and the platform: counts passes whose start the
// engine has handled, which is where it applies the one-shots handed to it.
class CountingEngineCallback final : public IXAudio2EngineCallback {
public:
    // Null means that no callback is wrapped yet. The methods below use it unchecked, so it must
    // be set for as long as this object is registered.
    IXAudio2EngineCallback* inner = nullptr;
    void OnProcessingPassStart() override {
        inner->OnProcessingPassStart();
        // Counted after the handler returns, with release order: whoever reads the new number
        // through PassesStarted also sees the voice counts the handler changed.
        g_passes.fetch_add(1, std::memory_order_release);
    }
    void OnProcessingPassEnd() override { inner->OnProcessingPassEnd(); }
    void OnCriticalError(HRESULT error) override { inner->OnCriticalError(error); }
};

class CountingAudio final : public IXAudio2 {
public:
    explicit CountingAudio(IXAudio2* real) : real_(real) {}
    ULONG AddRef() override { return real_->AddRef(); }
    ULONG Release() override {
        // The wrapper keeps no reference count of its own; it lives exactly as long as the real
        // object's count is above zero.
        const ULONG left = real_->Release();
        if (left == 0) delete this;
        return left;
    }
    // The engine registers one callback; any other goes straight through.
    HRESULT RegisterForCallbacks(IXAudio2EngineCallback* callback) override {
        if (!callback || engineCallback_.inner) return real_->RegisterForCallbacks(callback);
        // Set before registering, since a pass may start on the audio thread before the call
        // returns. A failure clears it, so a later callback can still be wrapped.
        engineCallback_.inner = callback;
        const HRESULT hr = real_->RegisterForCallbacks(&engineCallback_);
        if (FAILED(hr)) engineCallback_.inner = nullptr;
        return hr;
    }
    void UnregisterForCallbacks(IXAudio2EngineCallback* callback) override {
        if (callback && callback == engineCallback_.inner) {
            // The back end knows only the wrapper's address, so that is what must be unregistered.
            // inner is cleared afterwards, as a pass may use it until then.
            real_->UnregisterForCallbacks(&engineCallback_);
            engineCallback_.inner = nullptr;
            return;
        }
        real_->UnregisterForCallbacks(callback);
    }
    HRESULT CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, UINT32 flags,
                              float maxRatio, IXAudio2VoiceCallback* callback,
                              const XAUDIO2_VOICE_SENDS* sends,
                              const XAUDIO2_EFFECT_CHAIN* effects) override {
        // Made before the voice, because the real call takes the callback's address. If no voice
        // results, nothing else owns it and it is deleted below.
        auto* counting = new CountingCallback(callback);
        IXAudio2SourceVoice* real = nullptr;
        const HRESULT hr = real_->CreateSourceVoice(&real, format, flags, maxRatio, counting, sends, effects);
        if (FAILED(hr) || !real) {
            delete counting;
            if (voice) *voice = nullptr;
            // Success without a voice is turned into E_FAIL, so a caller that tests only the
            // result never goes on with a null voice.
            return FAILED(hr) ? hr : E_FAIL;
        }
        *voice = new CountingVoice(real, counting);
        return hr;
    }
    HRESULT CreateMasteringVoice(IXAudio2MasteringVoice** voice, UINT32 channels, UINT32 rate,
                                 UINT32 flags, LPCWSTR device, const XAUDIO2_EFFECT_CHAIN* effects,
                                 AUDIO_STREAM_CATEGORY category) override {
        // Mastering voices come back unwrapped, so the destination given to SetOutputMatrix can be
        // passed on as it is.
        return real_->CreateMasteringVoice(voice, channels, rate, flags, device, effects, category);
    }
    HRESULT StartEngine() override { return real_->StartEngine(); }
    void StopEngine() override { real_->StopEngine(); }

private:
    ~CountingAudio() = default;
    IXAudio2* real_;
    CountingEngineCallback engineCallback_;
};

HRESULT Wrap(HRESULT hr, IXAudio2** audio) {
    // Takes over the caller's reference without an AddRef, so the caller's last Release frees both
    // objects.
    if (SUCCEEDED(hr) && audio && *audio) *audio = new CountingAudio(*audio);
    return hr;
}

HRESULT CreateCounting(IXAudio2** audio, UINT32 flags, XAUDIO2_PROCESSOR processor) {
    return Wrap(g_real.create(audio, flags, processor), audio);
}

HRESULT CreateCountingWithVersion(IXAudio2** audio, UINT32 flags, XAUDIO2_PROCESSOR processor,
                                  DWORD version) {
    return Wrap(g_real.createWithVersionInfo(audio, flags, processor, version), audio);
}

HRESULT CountingLoader(platform::AudioEntryPoints& out) {
    const HRESULT hr = platform::LoadPlatformEntryPoints(g_real);
    if (FAILED(hr)) return hr;
    out = g_real;
    // A missing entry point stays null, so the platform shows the same choice as without the
    // counter.
    out.create = g_real.create ? &CreateCounting : nullptr;
    out.createWithVersionInfo = g_real.createWithVersionInfo ? &CreateCountingWithVersion : nullptr;
    return S_OK;
}

}  // namespace

void InstallVoiceCounter() { platform::testing::SetEntryPointLoader(&CountingLoader); }

size_t LiveVoices() {
    const long n = g_playing.load(std::memory_order_relaxed);
    // A negative count would turn into a huge size_t, so it reads as 0. queued_ and g_playing
    // change in two steps, so a reading taken in between can be off for a moment.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

uint64_t PassesStarted() { return g_passes.load(std::memory_order_acquire); }

size_t AllocatedVoices() {
    const long n = g_allocated.load(std::memory_order_relaxed);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace brellow::soak
