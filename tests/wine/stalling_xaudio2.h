// Forwarding wrappers over the real XAudio2 and its source voices, put under the engine
// through the entry-point loader: a test can hold the audio thread inside one
// SubmitSourceBuffer (before or after the real call queues the buffer) and see what the
// voice it was made on played afterwards.
#pragma once

#include "platform/xaudio2.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace brellow_wine::stalling {

// Puts forwarding wrappers between the engine and XAudio2 so that a test can delay one buffer
// submission and then measure what that voice played. Loader swaps the creation entry points, the
// swapped functions return a Graph, and Graph hands out a SourceVoice around each real source
// voice. ArmStall sets up the shared one-shot state here; the first submission from another thread
// claims it, records its voice in Stalled() and sleeps. StalledVoicePlayed reads that record, and
// Forget must come last, once nothing uses the wrappers any more.
struct ArmedStall {
    // One-shot: the submission that swaps this to false is the one that stalls.
    std::atomic<bool> armed{false};
    std::atomic<bool> reached{false};
    // True from just before the delay until the submission is about to return, so a test can check
    // that the other thread is still held.
    std::atomic<bool> stalling{false};
    // This and the two fields below are plain data, written before armed is set and read by the
    // stalling thread after it has seen armed.
    DWORD armingThread = 0;
    DWORD ms = 0;
    bool beforeQueueing = false;
};

inline ArmedStall& Stall() {
    static ArmedStall stall;
    return stall;
}

class SourceVoice;

// What became of the voice whose SubmitSourceBuffer stalled.
struct StalledVoice {
    // Guards the fields below, which the submitting, destroying and testing threads share. It is
    // not held during the sleep, so the voice can be queried or destroyed while its submission is
    // stalled.
    std::mutex lock;
    // Not owned: MadeVoices() keeps the wrapper alive, and Forget clears this pointer before
    // freeing it.
    SourceVoice* voice = nullptr;
    UINT64 samplesBefore = 0;  // SamplesPlayed just before the stalled buffer was queued
    bool destroyed = false;
    // Meaningful only while destroyed is true, which is why a new stall resets the flag and not
    // this count.
    UINT64 samplesAtDestroy = 0;
};

inline StalledVoice& Stalled() {
    static StalledVoice stalled;
    return stalled;
}

// The engine holds this object in place of the real voice. Only SubmitSourceBuffer and
// DestroyVoice add behaviour; the other interface methods pass their arguments straight on.
class SourceVoice final : public IXAudio2SourceVoice {
public:
    explicit SourceVoice(IXAudio2SourceVoice* real) : real_(real) {}

    void STDMETHODCALLTYPE GetVoiceDetails(XAUDIO2_VOICE_DETAILS* d) override { real_->GetVoiceDetails(d); }
    HRESULT STDMETHODCALLTYPE SetOutputVoices(const XAUDIO2_VOICE_SENDS* s) override {
        return real_->SetOutputVoices(s);
    }
    HRESULT STDMETHODCALLTYPE SetEffectChain(const XAUDIO2_EFFECT_CHAIN* c) override {
        return real_->SetEffectChain(c);
    }
    HRESULT STDMETHODCALLTYPE EnableEffect(UINT32 i, UINT32 op) override { return real_->EnableEffect(i, op); }
    HRESULT STDMETHODCALLTYPE DisableEffect(UINT32 i, UINT32 op) override { return real_->DisableEffect(i, op); }
    void STDMETHODCALLTYPE GetEffectState(UINT32 i, WINBOOL* on) override { real_->GetEffectState(i, on); }
    HRESULT STDMETHODCALLTYPE SetEffectParameters(UINT32 i, const void* p, UINT32 n, UINT32 op) override {
        return real_->SetEffectParameters(i, p, n, op);
    }
    HRESULT STDMETHODCALLTYPE GetEffectParameters(UINT32 i, void* p, UINT32 n) override {
        return real_->GetEffectParameters(i, p, n);
    }
    HRESULT STDMETHODCALLTYPE SetFilterParameters(const XAUDIO2_FILTER_PARAMETERS* p, UINT32 op) override {
        return real_->SetFilterParameters(p, op);
    }
    void STDMETHODCALLTYPE GetFilterParameters(XAUDIO2_FILTER_PARAMETERS* p) override {
        real_->GetFilterParameters(p);
    }
    HRESULT STDMETHODCALLTYPE SetOutputFilterParameters(IXAudio2Voice* v, const XAUDIO2_FILTER_PARAMETERS* p,
                                                        UINT32 op) override {
        return real_->SetOutputFilterParameters(v, p, op);
    }
    void STDMETHODCALLTYPE GetOutputFilterParameters(IXAudio2Voice* v, XAUDIO2_FILTER_PARAMETERS* p) override {
        real_->GetOutputFilterParameters(v, p);
    }
    HRESULT STDMETHODCALLTYPE SetVolume(float v, UINT32 op) override { return real_->SetVolume(v, op); }
    void STDMETHODCALLTYPE GetVolume(float* v) override { real_->GetVolume(v); }
    HRESULT STDMETHODCALLTYPE SetChannelVolumes(UINT32 n, const float* v, UINT32 op) override {
        return real_->SetChannelVolumes(n, v, op);
    }
    void STDMETHODCALLTYPE GetChannelVolumes(UINT32 n, float* v) override { real_->GetChannelVolumes(n, v); }
    HRESULT STDMETHODCALLTYPE SetOutputMatrix(IXAudio2Voice* to, UINT32 in, UINT32 out, const float* m,
                                              UINT32 op) override {
        return real_->SetOutputMatrix(to, in, out, m, op);
    }
    void STDMETHODCALLTYPE GetOutputMatrix(IXAudio2Voice* to, UINT32 in, UINT32 out, float* m) override {
        real_->GetOutputMatrix(to, in, out, m);
    }
    void STDMETHODCALLTYPE DestroyVoice() override {
        {
            StalledVoice& s = Stalled();
            std::lock_guard<std::mutex> hold(s.lock);
            if (s.voice == this) {
                // The count has to be taken before the real voice goes, since GetState can't be
                // called on it afterwards. Setting destroyed under the same lock keeps
                // StalledVoicePlayed from reaching the real voice once it is gone.
                s.samplesAtDestroy = SamplesPlayed();
                s.destroyed = true;
            }
        }
        real_->DestroyVoice();
        destroyed_ = true;  // the wrapper itself lives until Forget()
    }

    HRESULT STDMETHODCALLTYPE Start(UINT32 f, UINT32 op) override { return real_->Start(f, op); }
    HRESULT STDMETHODCALLTYPE Stop(UINT32 f, UINT32 op) override { return real_->Stop(f, op); }
    HRESULT STDMETHODCALLTYPE SubmitSourceBuffer(const XAUDIO2_BUFFER* b, const XAUDIO2_BUFFER_WMA* w) override {
        ArmedStall& stall = Stall();
        // The order matters: the thread test comes before the exchange, so the arming thread's own
        // submissions don't use up the stall. If two other threads both see armed as true, the
        // exchange lets just one of them through and the other submits normally.
        if (!stall.armed.load() || GetCurrentThreadId() == stall.armingThread || !stall.armed.exchange(false))
            return real_->SubmitSourceBuffer(b, w);
        {
            StalledVoice& s = Stalled();
            std::lock_guard<std::mutex> hold(s.lock);
            s.voice = this;
            // Read before the real call, so whatever the voice plays of the new buffer counts as
            // played since the stall.
            s.samplesBefore = SamplesPlayed();
            s.destroyed = false;
        }
        // Set before reached, so a test that waits for reached doesn't find stalling still false
        // from before the delay began.
        stall.stalling = true;
        stall.reached = true;
        // Exactly one of the two sleeps runs. With ms = 200 and beforeQueueing true, the voice
        // goes 200 ms without the new buffer; with false, it can already play the buffer while the
        // caller is still held here.
        if (stall.beforeQueueing) Sleep(stall.ms);
        const HRESULT hr = real_->SubmitSourceBuffer(b, w);
        if (!stall.beforeQueueing) Sleep(stall.ms);
        stall.stalling = false;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE FlushSourceBuffers() override { return real_->FlushSourceBuffers(); }
    HRESULT STDMETHODCALLTYPE Discontinuity() override { return real_->Discontinuity(); }
    HRESULT STDMETHODCALLTYPE ExitLoop(UINT32 op) override { return real_->ExitLoop(op); }
    void STDMETHODCALLTYPE GetState(XAUDIO2_VOICE_STATE* st, UINT32 f) override { real_->GetState(st, f); }
    HRESULT STDMETHODCALLTYPE SetFrequencyRatio(float r, UINT32 op) override {
        return real_->SetFrequencyRatio(r, op);
    }
    void STDMETHODCALLTYPE GetFrequencyRatio(float* r) override { real_->GetFrequencyRatio(r); }
    HRESULT STDMETHODCALLTYPE SetSourceSampleRate(UINT32 rate) override { return real_->SetSourceSampleRate(rate); }

    UINT64 SamplesPlayed() {
        XAUDIO2_VOICE_STATE state{};
        real_->GetState(&state, 0);
        return state.SamplesPlayed;
    }
    UINT32 BuffersQueued() {
        XAUDIO2_VOICE_STATE state{};
        // The flag skips the sample count, which isn't needed here; SamplesPlayed passes 0 because
        // it does need it.
        real_->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
        return state.BuffersQueued;
    }
    // Turns true only after the real DestroyVoice has returned, and can be read without a lock.
    bool Destroyed() const { return destroyed_; }

private:
    // Freed by DestroyVoice, not by the wrapper's destructor.
    IXAudio2SourceVoice* real_;
    std::atomic<bool> destroyed_{false};
};

// Every wrapper made, kept until Forget() so that a destroyed voice's record stays readable.
struct Made {
    std::mutex lock;
    std::vector<std::unique_ptr<SourceVoice>> voices;
    // Not reset by Forget, so it counts over the whole process; compare two readings to get the
    // voices made in between.
    uint64_t created = 0;
};

inline Made& MadeVoices() {
    static Made made;
    return made;
}

// Each reference to this wrapper is matched by one on the real object, so both counts move
// together. The count starts at 1 for the reference that creation returned, which the wrapper
// takes over.
class Graph final : public IXAudio2 {
public:
    explicit Graph(IXAudio2* real) : real_(real) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
        if (!out) return E_POINTER;
        // Returning the wrapper keeps callers from getting past it to the real object; for the
        // same reason other interfaces are refused and not forwarded.
        if (id == __uuidof(IXAudio2) || id == __uuidof(IUnknown)) {
            *out = static_cast<IXAudio2*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        real_->AddRef();
        return ++refs_;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        real_->Release();
        // The result is kept in a local because refs_ no longer exists after the delete.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE RegisterForCallbacks(IXAudio2EngineCallback* c) override {
        return real_->RegisterForCallbacks(c);
    }
    void STDMETHODCALLTYPE UnregisterForCallbacks(IXAudio2EngineCallback* c) override {
        real_->UnregisterForCallbacks(c);
    }
    HRESULT STDMETHODCALLTYPE CreateSourceVoice(IXAudio2SourceVoice** out, const WAVEFORMATEX* format, UINT32 flags,
                                                float maxRatio, IXAudio2VoiceCallback* callback,
                                                const XAUDIO2_VOICE_SENDS* sends,
                                                const XAUDIO2_EFFECT_CHAIN* effects) override {
        // The real voice goes into a local so that the caller sees only the wrapper; on failure
        // the result and pointer are passed on unchanged.
        IXAudio2SourceVoice* real = nullptr;
        const HRESULT hr = real_->CreateSourceVoice(&real, format, flags, maxRatio, callback, sends, effects);
        if (FAILED(hr) || !real) {
            if (out) *out = real;
            return hr;
        }
        Made& made = MadeVoices();
        std::lock_guard<std::mutex> hold(made.lock);
        // The list owns the wrapper through a unique_ptr, so the address given to the engine stays
        // valid when the vector grows.
        made.voices.push_back(std::make_unique<SourceVoice>(real));
        ++made.created;
        *out = made.voices.back().get();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CreateSubmixVoice(IXAudio2SubmixVoice** out, UINT32 channels, UINT32 rate, UINT32 flags,
                                                UINT32 stage, const XAUDIO2_VOICE_SENDS* sends,
                                                const XAUDIO2_EFFECT_CHAIN* effects) override {
        // Submix and mastering voices are not wrapped, so a SourceVoice can pass them on as send
        // targets without translating the pointers.
        return real_->CreateSubmixVoice(out, channels, rate, flags, stage, sends, effects);
    }
    HRESULT STDMETHODCALLTYPE CreateMasteringVoice(IXAudio2MasteringVoice** out, UINT32 channels, UINT32 rate,
                                                   UINT32 flags, LPCWSTR device,
                                                   const XAUDIO2_EFFECT_CHAIN* effects,
                                                   AUDIO_STREAM_CATEGORY category) override {
        return real_->CreateMasteringVoice(out, channels, rate, flags, device, effects, category);
    }
    HRESULT STDMETHODCALLTYPE StartEngine() override { return real_->StartEngine(); }
    void STDMETHODCALLTYPE StopEngine() override { real_->StopEngine(); }
    HRESULT STDMETHODCALLTYPE CommitChanges(UINT32 op) override { return real_->CommitChanges(op); }
    void STDMETHODCALLTYPE GetPerformanceData(XAUDIO2_PERFORMANCE_DATA* d) override { real_->GetPerformanceData(d); }
    void STDMETHODCALLTYPE SetDebugConfiguration(const XAUDIO2_DEBUG_CONFIGURATION* c, void* r) override {
        real_->SetDebugConfiguration(c, r);
    }

private:
    // Private, so that the object can only end through Release.
    ~Graph() = default;
    IXAudio2* real_;
    std::atomic<ULONG> refs_{1};
};

// Filled by Loader and read by the two creation functions below. They replace plain function
// pointers and can't carry state of their own, so the real entry points have to live in a static.
inline brellow::platform::AudioEntryPoints& RealEntryPoints() {
    static brellow::platform::AudioEntryPoints real;
    return real;
}

// Takes over the caller's reference to real without an extra AddRef. A failed creation, or one
// without an object, is reported as it came and nothing is wrapped.
inline HRESULT WrapCreated(HRESULT hr, IXAudio2* real, IXAudio2** out) {
    if (FAILED(hr) || !real) {
        *out = real;
        return hr;
    }
    *out = new Graph(real);
    return hr;
}

inline HRESULT CreateWrapped(IXAudio2** out, UINT32 flags, XAUDIO2_PROCESSOR processor) {
    IXAudio2* real = nullptr;
    const HRESULT hr = RealEntryPoints().create(&real, flags, processor);
    return WrapCreated(hr, real, out);
}

inline HRESULT CreateWrappedWithVersion(IXAudio2** out, UINT32 flags, XAUDIO2_PROCESSOR processor, DWORD version) {
    IXAudio2* real = nullptr;
    const HRESULT hr = RealEntryPoints().createWithVersionInfo(&real, flags, processor, version);
    return WrapCreated(hr, real, out);
}

// The loader the test gives the engine: the back end's own, with creation wrapped.
inline HRESULT Loader(brellow::platform::AudioEntryPoints& out) {
    brellow::platform::AudioEntryPoints found;
    const HRESULT hr = brellow::platform::LoadPlatformEntryPoints(found);
    if (FAILED(hr)) return hr;
    // Saved before the pointers are replaced; otherwise CreateWrapped would find itself here and
    // call itself without end.
    RealEntryPoints() = found;
    // An entry point that wasn't found stays null, so the engine sees the same set as without the
    // wrappers.
    if (found.create) found.create = &CreateWrapped;
    if (found.createWithVersionInfo) found.createWithVersionInfo = &CreateWrappedWithVersion;
    out = found;
    return S_OK;
}

// The next SubmitSourceBuffer made on a thread other than the caller's sleeps `ms`,
// before the buffer is queued or after.
inline void ArmStall(DWORD ms, bool beforeQueueing) {
    ArmedStall& stall = Stall();
    stall.armingThread = GetCurrentThreadId();
    stall.ms = ms;
    stall.beforeQueueing = beforeQueueing;
    stall.reached = false;
    stall.stalling = false;
    // Set last, because from here another thread may claim the stall and read the fields above.
    stall.armed = true;
}

// Samples the stalled voice has played since its stalled buffer was queued (up to its
// destruction; the count starts again after an end of stream, so watch it while it could
// play), and whether any buffer is still queued on it. -1 before the stall.
inline int64_t StalledVoicePlayed(uint32_t* buffersQueued = nullptr) {
    StalledVoice& s = Stalled();
    std::lock_guard<std::mutex> hold(s.lock);
    // A destroyed voice reports 0, since its real voice can't be asked any more.
    if (buffersQueued) *buffersQueued = (s.destroyed || !s.voice) ? 0 : s.voice->BuffersQueued();
    if (!s.voice) return -1;
    const UINT64 now = s.destroyed ? s.samplesAtDestroy : s.voice->SamplesPlayed();
    // Subtracted as signed values, so a count that started again gives a negative number and not a
    // huge one: 48000 before and 52800 now give 4800, but 100 now gives -47900.
    return static_cast<int64_t>(now) - static_cast<int64_t>(s.samplesBefore);
}

// After the engine has gone: every wrapper is freed.
inline void Forget() {
    // Disarmed first, so that a stall nobody claimed doesn't hit a later test.
    Stall().armed = false;
    {
        StalledVoice& s = Stalled();
        std::lock_guard<std::mutex> hold(s.lock);
        // Cleared before the wrappers are freed, so StalledVoicePlayed returns -1 from here on and
        // doesn't follow a dangling pointer. The two locks are taken one after the other, never
        // nested.
        s.voice = nullptr;
        s.destroyed = false;
    }
    Made& made = MadeVoices();
    std::lock_guard<std::mutex> hold(made.lock);
    made.voices.clear();
}

inline uint64_t SourceVoicesCreated() {
    Made& made = MadeVoices();
    std::lock_guard<std::mutex> hold(made.lock);
    return made.created;
}

}  // namespace brellow_wine::stalling
