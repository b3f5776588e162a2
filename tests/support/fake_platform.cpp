#include "fake_platform.h"

#include "platform/wma_decoder.h"
#include "platform/little_endian.h"
#include "engine/audio_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace brellow::testing {

namespace {

using Clock = std::chrono::steady_clock;

using brellow::platform::kInvalidCall;
using brellow::platform::kUnsupportedFormat;
constexpr size_t kMaxQueuedBuffers = 64;

thread_local bool t_onAudioThread = false;
thread_local const void* t_inCallbackOf = nullptr;
// Inside OnProcessingPassStart, where the platforms take voice calls.
thread_local bool t_inPassStart = false;

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

std::string Hex(UINT32 v) { return v == 0 ? "0" : Printf("0x%X", v); }
std::string U(UINT32 v) { return std::to_string(v); }
std::string F(float v) { return Printf("%g", static_cast<double>(v)); }

constexpr auto ReadU16 = brellow::platform::ReadLe16;
constexpr auto ReadU32 = brellow::platform::ReadLe32;

// The bytes the platform reads of a record: plain PCM and float records are read as
// their 18-byte header, every other tag with its extra bytes.
std::vector<uint8_t> CopyFormat(const WAVEFORMATEX* format) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(format);
    const uint16_t tag = ReadU16(bytes);
    size_t size = sizeof(WAVEFORMATEX);
    if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_IEEE_FLOAT)
        size += std::min<size_t>(ReadU16(bytes + 16), 256);
    return std::vector<uint8_t>(bytes, bytes + size);
}

std::string FormatText(const std::vector<uint8_t>& f) {
    const uint16_t tag = ReadU16(&f[0]);
    std::string text = "{tag=" + (tag < 0x100 ? U(tag) : Hex(tag)) + " ch=" + U(ReadU16(&f[2])) +
                       " rate=" + U(ReadU32(&f[4])) + " bits=" + U(ReadU16(&f[14]));
    if (tag == WAVE_FORMAT_ADPCM && f.size() >= 20) text += " spb=" + U(ReadU16(&f[18]));
    if (tag == WAVE_FORMAT_EXTENSIBLE && f.size() >= 40)
        text += " valid=" + U(ReadU16(&f[18])) + " mask=" + Hex(ReadU32(&f[20])) +
                " sub=" + U(ReadU32(&f[24]));
    return text + "}";
}

std::u16string WideToU16(LPCWSTR text) {
    std::u16string out;
    if (text)
        for (; *text; ++text) out.push_back(static_cast<char16_t>(*text));
    return out;
}

std::string U16Text(const std::u16string& text) {
    std::string out = "\"";
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out + "\"";
}

class FakeEngine;
class FakeMaster;
class FakeSource;

// An audio-thread callback collected under the lock and run after it is released.
struct Delivery {
    FakeSource* voice = nullptr;
    IXAudio2VoiceCallback* callback = nullptr;
    void* context = nullptr;
    bool streamEnd = false;
    IXAudio2EngineCallback* engineCallback = nullptr;
    FakeEngine* engine = nullptr;
    HRESULT error = S_OK;
    bool passStart = false;  // OnProcessingPassStart instead of OnCriticalError
    bool passEnd = false;    // OnProcessingPassEnd instead of OnCriticalError
};

struct QueuedBuffer {
    XAUDIO2_BUFFER buffer;
    Clock::time_point submitted;
    bool loopExited = false;
    // Frames still to play once the loops are done (FakeOptions::buffersTakeTheirLength).
    double framesLeft = 0;
};

// Frames in a buffer's audio, where the format tells; 0 when it does not (xWMA).
uint64_t FramesOf(const std::vector<uint8_t>& format, const XAUDIO2_BUFFER& buffer) {
    const uint16_t tag = ReadU16(&format[0]);
    const uint16_t blockAlign = ReadU16(&format[12]);
    if (blockAlign == 0) return 0;
    const uint64_t blocks = buffer.AudioBytes / blockAlign;
    if (tag == WAVE_FORMAT_ADPCM) return format.size() >= 20 ? blocks * ReadU16(&format[18]) : 0;
    if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT || tag == WAVE_FORMAT_EXTENSIBLE)
        return blocks;
    return 0;
}

}  // namespace

struct FakePlatform::State {
    // Deliveries hold audioMutex while their callbacks run; DestroyVoice and StopEngine
    // take it too, so that no callback of a voice runs once DestroyVoice has returned.
    // Lock order: audioMutex, then mutex.
    std::mutex audioMutex;
    mutable std::mutex mutex;

    FakeOptions options;
    int loaderCalls = 0;
    size_t nextSeq = 0;
    std::deque<FakeCall> log;
    struct Rule {
        FailureRule rule;
        int seen = 0;
        int failed = 0;
    };
    std::vector<Rule> rules;
    std::map<const void*, std::string> labels;
    std::vector<std::string> misuse;
    std::map<std::string, int> counters;

    std::vector<std::unique_ptr<FakeEngine>> engines;
    std::vector<std::unique_ptr<FakeMaster>> masters;
    std::vector<std::unique_ptr<FakeSource>> sources;
    // Objects still alive at a reset: never freed, so that a late call cannot crash.
    std::vector<std::unique_ptr<FakeEngine>> staleEngines;
    std::vector<std::unique_ptr<FakeMaster>> staleMasters;
    std::vector<std::unique_ptr<FakeSource>> staleSources;

    std::thread autoThread;
    std::atomic<bool> autoRunning{false};

    // PauseNextOnAudioThread: its own lock, never held with the others.
    std::mutex pauseMutex;
    std::condition_variable pauseChanged;
    std::string pauseOp;
    bool pausedNow = false;
    bool resumed = false;

    // Called first by the operations that may pause: waits there while a test looks.
    void MaybePause(const char* op) {
        if (!t_onAudioThread) return;
        std::unique_lock hold(pauseMutex);
        if (pauseOp != op) return;
        pauseOp.clear();
        pausedNow = true;
        pauseChanged.notify_all();
        pauseChanged.wait(hold, [&] { return resumed; });
        pausedNow = false;
        resumed = false;
    }
    std::chrono::microseconds autoAge{500};
    Clock::time_point lastAutoTick{};
    bool endOnSubmit = false;

    // Everything below expects `mutex` held.
    std::string NewName(const std::string& kind) { return kind + "#" + U(++counters[kind]); }

    std::string PointerText(const void* p, const char* nonNull = "ptr") const {
        if (!p) return "null";
        auto it = labels.find(p);
        return it != labels.end() ? it->second : nonNull;
    }

    void Misuse(const std::string& what) { misuse.push_back(what); }

    // Applies the failure rules to a call about to be made.
    HRESULT Injected(const FakeCall& call) {
        for (Rule& r : rules) {
            if (r.rule.op != call.op) continue;
            if (!r.rule.object.empty() && r.rule.object != call.object) continue;
            const int index = r.seen++;
            if (index < r.rule.skip) continue;
            if (r.rule.times >= 0 && r.failed >= r.rule.times) continue;
            ++r.failed;
            return r.rule.result;
        }
        return S_OK;
    }

    HRESULT Record(FakeCall call, HRESULT result) {
        call.result = result;
        call.audioThread = t_onAudioThread;
        if (t_onAudioThread && !call.callback && !t_inPassStart)
            Misuse(call.Text() + " called on the audio thread");
        call.seq = nextSeq++;
        log.push_back(std::move(call));
        if (options.logLimit && log.size() > options.logLimit) log.pop_front();
        return result;
    }

    void Collect(bool requireStarted, bool endAll, const FakeSource* only,
                 std::vector<Delivery>& out, bool automatic);
};

namespace {

FakePlatform::State* g_state = nullptr;

FakePlatform::State& S() { return *g_state; }

// Held by the calls that wait for a callback in progress, as the platforms do: none runs
// until it goes. Empty on the audio thread, whose callbacks make those calls themselves.
std::unique_lock<std::mutex> WaitForCallbacks() {
    if (t_onAudioThread) return {};
    return std::unique_lock(S().audioMutex);
}

FakeCall NewCall(const std::string& object, const char* op) {
    FakeCall c;
    c.object = object;
    c.op = op;
    c.thread = std::this_thread::get_id();
    return c;
}

class FakeEngine final : public IXAudio2 {
public:
    explicit FakeEngine(std::string name) : name(std::move(name)) {}

    std::string name;
    ULONG refs = 1;
    bool stopped = false;
    bool stale = false;
    std::vector<IXAudio2EngineCallback*> callbacks;

    // Checks that this object may be used; logs misuse otherwise. Lock held.
    bool Usable(const char* op) {
        if (stale) {
            S().Misuse(name + "." + op + " on an object of an earlier test");
            return false;
        }
        if (refs == 0) {
            S().Misuse(name + "." + op + " after the last Release");
            return false;
        }
        return true;
    }

#if defined(_WIN32)
    HRESULT BRELLOW_PLATFORM_CALL QueryInterface(REFIID, void** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
#endif

    ULONG BRELLOW_PLATFORM_CALL AddRef() override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "AddRef");
        if (Usable("AddRef")) ++refs;
        S().Record(c, S_OK);
        return refs;
    }

    ULONG BRELLOW_PLATFORM_CALL Release() override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "Release");
        if (Usable("Release")) --refs;
        S().Record(c, S_OK);
        return refs;
    }

    HRESULT BRELLOW_PLATFORM_CALL RegisterForCallbacks(IXAudio2EngineCallback* callback) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "RegisterForCallbacks");
        c.pointer = callback;
        c.args = S().PointerText(callback, "cb");
        if (!Usable("RegisterForCallbacks")) return S().Record(c, kInvalidCall);
        HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr) && !callback) {
            S().Misuse(name + ".RegisterForCallbacks(null)");
            hr = E_INVALIDARG;
        }
        if (SUCCEEDED(hr) && std::find(callbacks.begin(), callbacks.end(), callback) == callbacks.end())
            callbacks.push_back(callback);
        return S().Record(c, hr);
    }

    void BRELLOW_PLATFORM_CALL UnregisterForCallbacks(IXAudio2EngineCallback* callback) override {
        // As FAudio does: once this returns the callback is not called again, and its
        // owner may free it.
        const auto audio = WaitForCallbacks();
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "UnregisterForCallbacks");
        c.pointer = callback;
        c.args = S().PointerText(callback, "cb");
        if (Usable("UnregisterForCallbacks"))
            callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), callback), callbacks.end());
        S().Record(c, S_OK);
    }

    HRESULT BRELLOW_PLATFORM_CALL CreateSourceVoice(IXAudio2SourceVoice** voice,
                                                    const WAVEFORMATEX* format, UINT32 flags,
                                                    float maxRatio, IXAudio2VoiceCallback* callback,
                                                    const XAUDIO2_VOICE_SENDS* sends,
                                                    const XAUDIO2_EFFECT_CHAIN* effects) override;

#if defined(_WIN32)
    HRESULT BRELLOW_PLATFORM_CALL CreateSubmixVoice(IXAudio2SubmixVoice** voice, UINT32, UINT32,
                                                    UINT32, UINT32, const XAUDIO2_VOICE_SENDS*,
                                                    const XAUDIO2_EFFECT_CHAIN*) override {
        if (voice) *voice = nullptr;
        return E_NOTIMPL;
    }
#endif

    HRESULT BRELLOW_PLATFORM_CALL CreateMasteringVoice(IXAudio2MasteringVoice** voice,
                                                       UINT32 channels, UINT32 rate, UINT32 flags,
                                                       LPCWSTR deviceId,
                                                       const XAUDIO2_EFFECT_CHAIN* effects,
                                                       AUDIO_STREAM_CATEGORY category) override;

    HRESULT BRELLOW_PLATFORM_CALL StartEngine() override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "StartEngine");
        if (!Usable("StartEngine")) return S().Record(c, kInvalidCall);
        const HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr)) stopped = false;
        return S().Record(c, hr);
    }

    void BRELLOW_PLATFORM_CALL StopEngine() override {
        const auto audio = WaitForCallbacks();
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "StopEngine");
        if (Usable("StopEngine")) stopped = true;
        S().Record(c, S_OK);
    }

#if defined(_WIN32)
    HRESULT BRELLOW_PLATFORM_CALL CommitChanges(UINT32) override { return E_NOTIMPL; }
    void BRELLOW_PLATFORM_CALL GetPerformanceData(XAUDIO2_PERFORMANCE_DATA* data) override {
        if (data) std::memset(data, 0, sizeof(*data));
    }
    void BRELLOW_PLATFORM_CALL SetDebugConfiguration(const XAUDIO2_DEBUG_CONFIGURATION*, void*) override {}
#endif
};

// What the two voice kinds share: state and the checks of every call.
struct VoiceBase {
    std::string name;
    FakeEngine* engine = nullptr;
    bool destroyed = false;
    bool stale = false;
    UINT32 channels = 0;
    UINT32 sampleRate = 0;
    float volume = 1.0f;
    std::vector<float> matrix;  // empty until set: DefaultMatrix

    bool Usable(const char* op) {
        if (stale) {
            S().Misuse(name + "." + op + " on an object of an earlier test");
            return false;
        }
        if (destroyed) {
            S().Misuse(name + "." + op + " after DestroyVoice");
            return false;
        }
        if (engine && engine->refs == 0) {
            S().Misuse(name + "." + op + " after its XAudio2 object was released");
            return false;
        }
        return true;
    }

    // The operations both kinds of voice share.
    void RecordVoiceDetails(XAUDIO2_VOICE_DETAILS* details) {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "GetVoiceDetails");
        if (Usable("GetVoiceDetails") && details) {
            std::memset(details, 0, sizeof(*details));
            details->InputChannels = channels;
            details->InputSampleRate = sampleRate;
        }
        S().Record(c, S_OK);
    }

    HRESULT RecordSetVolume(float v, UINT32 set) {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "SetVolume");
        c.value = v;
        c.operationSet = set;
        c.args = F(v) + ", " + U(set);
        if (!Usable("SetVolume")) return S().Record(c, kInvalidCall);
        const HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr)) volume = v;
        return S().Record(c, hr);
    }
};

// A voice of interface `Interface` with the shared state; on Windows also the voice
// methods the library never calls (effects, filters, sends), answered once for both kinds.
template <class Interface>
class FakeVoice : public Interface, public VoiceBase {
public:
#if defined(_WIN32)
    HRESULT BRELLOW_PLATFORM_CALL SetOutputVoices(const XAUDIO2_VOICE_SENDS*) override { return E_NOTIMPL; }
    HRESULT BRELLOW_PLATFORM_CALL SetEffectChain(const XAUDIO2_EFFECT_CHAIN*) override { return E_NOTIMPL; }
    HRESULT BRELLOW_PLATFORM_CALL EnableEffect(UINT32, UINT32) override { return E_NOTIMPL; }
    HRESULT BRELLOW_PLATFORM_CALL DisableEffect(UINT32, UINT32) override { return E_NOTIMPL; }
    void BRELLOW_PLATFORM_CALL GetEffectState(UINT32, WINBOOL* enabled) override {
        if (enabled) *enabled = FALSE;
    }
    HRESULT BRELLOW_PLATFORM_CALL SetEffectParameters(UINT32, const void*, UINT32, UINT32) override {
        return E_NOTIMPL;
    }
    HRESULT BRELLOW_PLATFORM_CALL GetEffectParameters(UINT32, void*, UINT32) override { return E_NOTIMPL; }
    HRESULT BRELLOW_PLATFORM_CALL SetFilterParameters(const XAUDIO2_FILTER_PARAMETERS*, UINT32) override {
        return E_NOTIMPL;
    }
    void BRELLOW_PLATFORM_CALL GetFilterParameters(XAUDIO2_FILTER_PARAMETERS*) override {}
    HRESULT BRELLOW_PLATFORM_CALL SetOutputFilterParameters(IXAudio2Voice*, const XAUDIO2_FILTER_PARAMETERS*,
                                                            UINT32) override {
        return E_NOTIMPL;
    }
    void BRELLOW_PLATFORM_CALL GetOutputFilterParameters(IXAudio2Voice*, XAUDIO2_FILTER_PARAMETERS*) override {}
    void BRELLOW_PLATFORM_CALL GetVolume(float* v) override {
        if (v) *v = volume;
    }
    HRESULT BRELLOW_PLATFORM_CALL SetChannelVolumes(UINT32, const float*, UINT32) override { return E_NOTIMPL; }
    void BRELLOW_PLATFORM_CALL GetChannelVolumes(UINT32, float*) override {}
#endif
};

class FakeMaster final : public FakeVoice<IXAudio2MasteringVoice> {
public:
    UINT32 channelMask = 0;

    void BRELLOW_PLATFORM_CALL GetVoiceDetails(XAUDIO2_VOICE_DETAILS* details) override {
        RecordVoiceDetails(details);
    }
    HRESULT BRELLOW_PLATFORM_CALL SetVolume(float v, UINT32 set) override { return RecordSetVolume(v, set); }

    HRESULT BRELLOW_PLATFORM_CALL SetOutputMatrix(IXAudio2Voice* destination, UINT32 src, UINT32 dst,
                                                  const float* levels, UINT32 set) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "SetOutputMatrix");
        c.pointer = destination;
        c.sourceChannels = src;
        c.destinationChannels = dst;
        c.operationSet = set;
        c.args = S().PointerText(destination) + ", " + U(src) + ", " + U(dst) + ", ptr, " + U(set);
        S().Misuse(name + ".SetOutputMatrix: a mastering voice has no output matrix");
        (void)levels;
        return S().Record(c, kInvalidCall);
    }

    void BRELLOW_PLATFORM_CALL GetOutputMatrix(IXAudio2Voice*, UINT32, UINT32, float*) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "GetOutputMatrix");
        S().Misuse(name + ".GetOutputMatrix: a mastering voice has no output matrix");
        S().Record(c, S_OK);
    }

    void BRELLOW_PLATFORM_CALL DestroyVoice() override;

#if defined(_WIN32)
    void BRELLOW_PLATFORM_CALL GetChannelMask(DWORD* mask) override {
#else
    HRESULT GetChannelMask(DWORD* mask) override {
#endif
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "GetChannelMask");
        HRESULT hr = Usable("GetChannelMask") ? S().Injected(c) : kInvalidCall;
        if (SUCCEEDED(hr) && !mask) {
            S().Misuse(name + ".GetChannelMask(null)");
            hr = E_POINTER;
        }
        if (SUCCEEDED(hr)) *mask = channelMask;
        S().Record(c, hr);
#if !defined(_WIN32)
        return hr;
#endif
    }

};

FakeMaster* MasterOf(const FakeEngine* engine);

class FakeSource final : public FakeVoice<IXAudio2SourceVoice> {
public:
    std::vector<uint8_t> format;
    float frequencyRatio = 1.0f;
    bool started = false;
    IXAudio2VoiceCallback* callback = nullptr;
    std::deque<QueuedBuffer> queued;
    std::vector<void*> flushed;  // contexts of flushed buffers whose end is still due

    UINT32 OutputChannels() const;
    bool IsWma() const {
        const uint16_t tag = ReadU16(format.data());
        return tag == WAVE_FORMAT_WMAUDIO2 || tag == WAVE_FORMAT_WMAUDIO3;
    }

    void BRELLOW_PLATFORM_CALL GetVoiceDetails(XAUDIO2_VOICE_DETAILS* details) override {
        RecordVoiceDetails(details);
    }
    HRESULT BRELLOW_PLATFORM_CALL SetVolume(float v, UINT32 set) override {
        S().MaybePause("SetVolume");
        return RecordSetVolume(v, set);
    }

    HRESULT BRELLOW_PLATFORM_CALL SetOutputMatrix(IXAudio2Voice* destination, UINT32 src, UINT32 dst,
                                                  const float* levels, UINT32 set) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "SetOutputMatrix");
        c.pointer = destination;
        c.sourceChannels = src;
        c.destinationChannels = dst;
        c.operationSet = set;
        // The platform reads exactly src x dst entries of the caller's array.
        if (levels && src <= XAUDIO2_MAX_AUDIO_CHANNELS && dst <= XAUDIO2_MAX_AUDIO_CHANNELS)
            c.matrix.assign(levels, levels + src * dst);
        std::string values = levels ? "[" : "null";
        for (size_t i = 0; i < c.matrix.size(); ++i) {
            if (i) values += ' ';
            values += F(c.matrix[i]);
        }
        if (levels) values += ']';
        c.args = S().PointerText(destination) + ", " + U(src) + ", " + U(dst) + ", " + values +
                 ", " + U(set);
        if (!Usable("SetOutputMatrix")) return S().Record(c, kInvalidCall);
        HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr)) {
            if (!levels) {
                S().Misuse(name + ".SetOutputMatrix with no matrix");
                hr = E_POINTER;
            } else if (src != channels || (!destination && dst != OutputChannels())) {
                S().Misuse(name + ".SetOutputMatrix(" + U(src) + " x " + U(dst) + ") on a voice of " +
                           U(channels) + " channels feeding " + U(OutputChannels()));
                hr = E_INVALIDARG;
            }
        }
        if (SUCCEEDED(hr)) matrix = c.matrix;
        return S().Record(c, hr);
    }

    void BRELLOW_PLATFORM_CALL GetOutputMatrix(IXAudio2Voice* destination, UINT32 src, UINT32 dst,
                                               float* levels) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "GetOutputMatrix");
        c.pointer = destination;
        c.sourceChannels = src;
        c.destinationChannels = dst;
        c.args = S().PointerText(destination) + ", " + U(src) + ", " + U(dst);
        if (Usable("GetOutputMatrix")) {
            const FakeMaster* master = MasterOf(engine);
            if (!levels || src != channels || dst != OutputChannels()) {
                S().Misuse(name + ".GetOutputMatrix(" + U(src) + " x " + U(dst) + ") on a voice of " +
                           U(channels) + " channels feeding " + U(OutputChannels()));
            } else if (!destination || destination != static_cast<const IXAudio2Voice*>(master) ||
                       !S().options.answerOutputMatrix) {
                // As Wine's XAudio2 does: only a named destination gets an answer, and
                // the caller's array is left as it was.
            } else {
                const std::vector<float> current =
                    matrix.empty() ? FakePlatform::DefaultMatrix(src, dst) : matrix;
                std::copy(current.begin(), current.end(), levels);
                c.matrix = current;
            }
        }
        S().Record(c, S_OK);
    }

    void BRELLOW_PLATFORM_CALL DestroyVoice() override {
        if (t_inCallbackOf == this) {
            // The platforms never return from this; report it instead of hanging.
            std::lock_guard lock(S().mutex);
            S().Misuse(name + ".DestroyVoice inside its own callback");
            S().Record(NewCall(name, "DestroyVoice"), S_OK);
            return;
        }
        const auto audio = WaitForCallbacks();
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "DestroyVoice");
        if (Usable("DestroyVoice")) {
            destroyed = true;
            started = false;
            // Dropped without OnBufferEnd, as the platforms do.
            queued.clear();
            flushed.clear();
        }
        S().Record(c, S_OK);
    }

    HRESULT BRELLOW_PLATFORM_CALL Start(UINT32 flags, UINT32 set) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "Start");
        c.flags = flags;
        c.operationSet = set;
        c.args = Hex(flags) + ", " + U(set);
        if (!Usable("Start")) return S().Record(c, kInvalidCall);
        const HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr)) started = true;
        return S().Record(c, hr);
    }

    HRESULT BRELLOW_PLATFORM_CALL Stop(UINT32 flags, UINT32 set) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "Stop");
        c.flags = flags;
        c.operationSet = set;
        c.args = Hex(flags) + ", " + U(set);
        if (!Usable("Stop")) return S().Record(c, kInvalidCall);
        const HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr)) started = false;
        return S().Record(c, hr);
    }

    HRESULT BRELLOW_PLATFORM_CALL SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer,
                                                     const XAUDIO2_BUFFER_WMA* wma) override {
        S().MaybePause("SubmitSourceBuffer");
        std::unique_lock lock(S().mutex);
        FakeCall c = NewCall(name, "SubmitSourceBuffer");
        if (buffer) {
            c.buffer = *buffer;
            c.pointer = buffer->pContext;
            c.flags = buffer->Flags;
            c.args = "{flags=" + Hex(buffer->Flags) + " bytes=" + U(buffer->AudioBytes) +
                     " data=" + S().PointerText(buffer->pAudioData) + " play=" + U(buffer->PlayBegin) +
                     "," + U(buffer->PlayLength) + " loop=" + U(buffer->LoopBegin) + "," +
                     U(buffer->LoopLength) + "," + U(buffer->LoopCount) +
                     " ctx=" + S().PointerText(buffer->pContext) + "}";
        } else {
            c.args = "null";
        }
        if (wma) {
            c.wma = *wma;
            c.args += ", {packets=" + S().PointerText(wma->pDecodedPacketCumulativeBytes) + " count=" +
                      U(wma->PacketCount) + "}";
        } else {
            c.args += ", null";
        }
        if (!Usable("SubmitSourceBuffer")) return S().Record(c, kInvalidCall);
        HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr)) {
            if (!buffer) {
                S().Misuse(name + ".SubmitSourceBuffer(null)");
                hr = E_POINTER;
            } else if (IsWma() != (wma != nullptr)) {
                S().Misuse(name + (wma ? ".SubmitSourceBuffer with a packet table on a non-xWMA voice"
                                       : ".SubmitSourceBuffer without a packet table on an xWMA voice"));
                hr = kInvalidCall;
            } else if (queued.size() + flushed.size() >= kMaxQueuedBuffers) {
                hr = kInvalidCall;
            }
        }
        if (SUCCEEDED(hr)) {
            // Taken, as the platforms take it (they check in 32 bits at most), but once
            // played it would be read outside the buffer.
            const uint64_t frames = FramesOf(format, *buffer);
            const uint64_t end = buffer->PlayLength ? uint64_t{buffer->PlayBegin} + buffer->PlayLength : frames;
            if (buffer->LoopCount > 0 && frames > 0 &&
                (uint64_t{buffer->LoopBegin} >= end || uint64_t{buffer->LoopBegin} + buffer->LoopLength > end))
                S().Misuse(name + ".SubmitSourceBuffer with a loop region [" + U(buffer->LoopBegin) + ", +" +
                           U(buffer->LoopLength) + ") outside the " + std::to_string(end) + " frames played");
            QueuedBuffer q{*buffer, Clock::now(), false};
            const uint64_t played = buffer->PlayLength ? buffer->PlayLength : frames - std::min<uint64_t>(frames, buffer->PlayBegin);
            const uint64_t loop = buffer->LoopLength ? buffer->LoopLength : end - std::min(end, uint64_t{buffer->LoopBegin});
            q.framesLeft = static_cast<double>(played) +
                           (buffer->LoopCount == XAUDIO2_LOOP_INFINITE ? 0.0 : double(buffer->LoopCount) * double(loop));
            queued.push_back(q);
        }
        S().Record(c, hr);
        if (SUCCEEDED(hr) && S().endOnSubmit && !t_onAudioThread) {
            lock.unlock();
            FakePlatform::Instance().EndCurrentBuffer(name);
        }
        return hr;
    }

    HRESULT BRELLOW_PLATFORM_CALL FlushSourceBuffers() override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "FlushSourceBuffers");
        if (!Usable("FlushSourceBuffers")) return S().Record(c, kInvalidCall);
        const HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr)) {
            // A started voice keeps the buffer it is playing.
            const size_t keep = started && !queued.empty() ? 1 : 0;
            for (size_t i = keep; i < queued.size(); ++i) flushed.push_back(queued[i].buffer.pContext);
            queued.resize(keep);
        }
        return S().Record(c, hr);
    }

#if defined(_WIN32)
    HRESULT BRELLOW_PLATFORM_CALL Discontinuity() override { return S_OK; }
#endif

    HRESULT BRELLOW_PLATFORM_CALL ExitLoop(UINT32 set) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "ExitLoop");
        c.operationSet = set;
        c.args = U(set);
        if (!Usable("ExitLoop")) return S().Record(c, kInvalidCall);
        const HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr) && !queued.empty()) queued.front().loopExited = true;
        return S().Record(c, hr);
    }

    void BRELLOW_PLATFORM_CALL GetState(XAUDIO2_VOICE_STATE* state, UINT32 flags) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "GetState");
        c.flags = flags;
        c.args = Hex(flags);
        if (Usable("GetState") && state) {
            state->pCurrentBufferContext = queued.empty() ? nullptr : queued.front().buffer.pContext;
            // Flushed buffers count until their end has been reported.
            state->BuffersQueued = static_cast<UINT32>(queued.size() + flushed.size());
            // Left unwritten with XAUDIO2_VOICE_NOSAMPLESPLAYED, as Wine's XAudio2 does.
            if (!(flags & XAUDIO2_VOICE_NOSAMPLESPLAYED)) state->SamplesPlayed = 0;
            c.pointer = state->pCurrentBufferContext;
        }
        S().Record(c, S_OK);
    }

    HRESULT BRELLOW_PLATFORM_CALL SetFrequencyRatio(float ratio, UINT32 set) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "SetFrequencyRatio");
        c.value = ratio;
        c.operationSet = set;
        c.args = F(ratio) + ", " + U(set);
        if (!Usable("SetFrequencyRatio")) return S().Record(c, kInvalidCall);
        const HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr)) frequencyRatio = ratio;
        return S().Record(c, hr);
    }

#if defined(_WIN32)
    void BRELLOW_PLATFORM_CALL GetFrequencyRatio(float* ratio) override {
        if (ratio) *ratio = frequencyRatio;
    }
#endif

    HRESULT BRELLOW_PLATFORM_CALL SetSourceSampleRate(UINT32 rate) override {
        std::lock_guard lock(S().mutex);
        FakeCall c = NewCall(name, "SetSourceSampleRate");
        c.number = rate;
        c.args = U(rate);
        if (!Usable("SetSourceSampleRate")) return S().Record(c, kInvalidCall);
        HRESULT hr = S().Injected(c);
        if (SUCCEEDED(hr)) {
            if (!queued.empty() || !flushed.empty()) {
                S().Misuse(name + ".SetSourceSampleRate with buffers queued");
                hr = kInvalidCall;
            } else if (rate < XAUDIO2_MIN_SAMPLE_RATE || rate > XAUDIO2_MAX_SAMPLE_RATE) {
                hr = E_INVALIDARG;
            }
        }
        if (SUCCEEDED(hr)) sampleRate = rate;
        return S().Record(c, hr);
    }

};

// The mastering voice the engine's source voices feed: the first live one of their engine.
FakeMaster* MasterOf(const FakeEngine* engine) {
    for (auto& m : S().masters)
        if (m->engine == engine && !m->destroyed) return m.get();
    return nullptr;
}

UINT32 FakeSource::OutputChannels() const {
    const FakeMaster* master = MasterOf(engine);
    return master ? master->channels : 0;
}

void FakeMaster::DestroyVoice() {
    const auto audio = WaitForCallbacks();
    std::lock_guard lock(S().mutex);
    FakeCall c = NewCall(name, "DestroyVoice");
    if (Usable("DestroyVoice")) {
        for (auto& s : S().sources)
            if (s->engine == engine && !s->destroyed)
                S().Misuse(name + ".DestroyVoice while " + s->name + " still feeds it");
        destroyed = true;
    }
    S().Record(c, S_OK);
}

HRESULT FakeEngine::CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format,
                                      UINT32 flags, float maxRatio, IXAudio2VoiceCallback* callback,
                                      const XAUDIO2_VOICE_SENDS* sends,
                                      const XAUDIO2_EFFECT_CHAIN* effects) {
    std::lock_guard lock(S().mutex);
    FakeCall c = NewCall(name, "CreateSourceVoice");
    if (format) c.format = CopyFormat(format);
    c.flags = flags;
    c.value = maxRatio;
    c.pointer = callback;
    c.args = (format ? FormatText(c.format) : std::string("null")) + ", " + Hex(flags) + ", " +
             F(maxRatio) + ", " + S().PointerText(callback, "cb") + ", " + S().PointerText(sends) +
             ", " + S().PointerText(effects);
    if (voice) *voice = nullptr;
    if (!Usable("CreateSourceVoice")) return S().Record(c, kInvalidCall);
    HRESULT hr = S().Injected(c);
    if (SUCCEEDED(hr) && (!voice || !format)) {
        S().Misuse(name + ".CreateSourceVoice with a null argument");
        hr = E_POINTER;
    }
    if (SUCCEEDED(hr) && !MasterOf(this)) {
        S().Misuse(name + ".CreateSourceVoice with no mastering voice");
        hr = kInvalidCall;
    }
    if (SUCCEEDED(hr)) {
        auto source = std::make_unique<FakeSource>();
        source->name = S().NewName("Source");
        source->engine = this;
        source->format = c.format;
        source->channels = ReadU16(&c.format[2]);
        source->sampleRate = ReadU32(&c.format[4]);
        source->callback = callback;
        *voice = source.get();
        c.created = source->name;
        S().sources.push_back(std::move(source));
    }
    return S().Record(c, hr);
}

HRESULT FakeEngine::CreateMasteringVoice(IXAudio2MasteringVoice** voice, UINT32 channels, UINT32 rate,
                                         UINT32 flags, LPCWSTR deviceId,
                                         const XAUDIO2_EFFECT_CHAIN* effects,
                                         AUDIO_STREAM_CATEGORY category) {
    std::lock_guard lock(S().mutex);
    FakeCall c = NewCall(name, "CreateMasteringVoice");
    c.sourceChannels = channels;
    c.number = rate;
    c.flags = flags;
    c.deviceId = WideToU16(deviceId);
    c.category = static_cast<int>(category);
    c.args = U(channels) + ", " + U(rate) + ", " + Hex(flags) + ", " +
             (deviceId ? U16Text(c.deviceId) : std::string("default")) + ", " +
             S().PointerText(effects) + ", " + std::to_string(c.category);
    if (voice) *voice = nullptr;
    if (!Usable("CreateMasteringVoice")) return S().Record(c, kInvalidCall);
    HRESULT hr = S().Injected(c);
    if (SUCCEEDED(hr) && !voice) {
        S().Misuse(name + ".CreateMasteringVoice(null)");
        hr = E_POINTER;
    }
    // One output per graph, as on every platform.
    if (SUCCEEDED(hr) && MasterOf(this)) hr = kInvalidCall;
    if (SUCCEEDED(hr)) {
        auto master = std::make_unique<FakeMaster>();
        master->name = S().NewName("Master");
        master->engine = this;
        master->channels = channels ? channels : S().options.outputChannels;
        master->sampleRate = rate ? rate : S().options.outputSampleRate;
        master->channelMask = S().options.outputChannelMask;
        *voice = master.get();
        c.created = master->name;
        S().masters.push_back(std::move(master));
    }
    return S().Record(c, hr);
}

// Creation functions and the other entry points the loader hands out.
HRESULT CreateEngine(FakeCall c, IXAudio2** out) {
    std::lock_guard lock(S().mutex);
    if (out) *out = nullptr;
    HRESULT hr = S().Injected(c);
    if (SUCCEEDED(hr) && !out) {
        S().Misuse(c.op + "(null)");
        hr = E_POINTER;
    }
    if (SUCCEEDED(hr)) {
        auto engine = std::make_unique<FakeEngine>(S().NewName("XAudio2"));
        *out = engine.get();
        c.created = engine->name;
        S().engines.push_back(std::move(engine));
    }
    return S().Record(c, hr);
}

HRESULT FakeXAudio2Create(IXAudio2** out, UINT32 flags, XAUDIO2_PROCESSOR processor) {
    FakeCall c = NewCall("", "XAudio2Create");
    c.flags = flags;
    c.number = processor;
    c.args = Hex(flags) + ", " + U(processor);
    return CreateEngine(c, out);
}

HRESULT FakeXAudio2CreateWithVersionInfo(IXAudio2** out, UINT32 flags, XAUDIO2_PROCESSOR processor,
                                         DWORD version) {
    FakeCall c = NewCall("", "XAudio2CreateWithVersionInfo");
    c.flags = flags;
    c.number = processor;
    c.args = Hex(flags) + ", " + U(processor) + ", " + Hex(version);
    return CreateEngine(c, out);
}

HRESULT FakeX3DAudioInitialize(UINT32 mask, float speed, BYTE* instance) {
    std::lock_guard lock(S().mutex);
    FakeCall c = NewCall("", "X3DAudioInitialize");
    c.number = mask;
    c.value = speed;
    c.pointer = instance;
    c.args = Hex(mask) + ", " + F(speed);
    HRESULT hr = S().Injected(c);
    if (SUCCEEDED(hr) && !instance) {
        S().Misuse("X3DAudioInitialize(null handle)");
        hr = E_POINTER;
    }
    if (SUCCEEDED(hr)) {
        std::memset(instance, 0, X3DAUDIO_HANDLE_BYTESIZE);
        std::memcpy(instance, &mask, sizeof(mask));
        std::memcpy(instance + 4, &speed, sizeof(speed));
    }
    return S().Record(c, hr);
}

HRESULT FakeProbeOutputDevice() {
    std::lock_guard lock(S().mutex);
    FakeCall c = NewCall("", "ProbeOutputDevice");
    return S().Record(c, S().Injected(c));
}

}  // namespace

void FakePlatform::State::Collect(bool requireStarted, bool endAll, const FakeSource* only,
                                  std::vector<Delivery>& out, bool automatic) {
    const auto now = Clock::now();
    const bool byLength = automatic && options.buffersTakeTheirLength;
    double elapsed = 0;  // seconds of audio since the last automatic pass
    if (byLength) {
        if (lastAutoTick != Clock::time_point{})
            elapsed = std::chrono::duration<double>(now - lastAutoTick).count() * options.audioClockRate;
        lastAutoTick = now;
    }
    for (auto& s : sources) {
        if (s->destroyed || (only && s.get() != only)) continue;
        if (!s->engine || s->engine->stopped || s->engine->refs == 0) continue;
        for (void* context : s->flushed) out.push_back({s.get(), s->callback, context, false});
        s->flushed.clear();
        if (requireStarted && !s->started) continue;
        double frames = elapsed * s->sampleRate * s->frequencyRatio;
        while (!s->queued.empty()) {
            QueuedBuffer& front = s->queued.front();
            if (byLength) {
                if (front.buffer.LoopCount == XAUDIO2_LOOP_INFINITE && !front.loopExited) break;
                front.framesLeft -= frames;
                if (front.framesLeft > 0) break;
                frames = -front.framesLeft;  // carried into the next buffer
            } else if (automatic) {
                if (now - front.submitted < autoAge) break;
                if (front.buffer.LoopCount == XAUDIO2_LOOP_INFINITE && !front.loopExited) break;
            }
            out.push_back({s.get(), s->callback, front.buffer.pContext,
                           (front.buffer.Flags & XAUDIO2_END_OF_STREAM) != 0});
            s->queued.pop_front();
            if (!endAll) break;
        }
    }
}

namespace {

// Runs collected callbacks with the fake's lock released. audioMutex is held by the caller.
void RunDeliveries(const std::vector<Delivery>& deliveries) {
    for (const Delivery& d : deliveries) {
        if (d.engineCallback && d.passStart) {
            {
                std::lock_guard lock(S().mutex);
                FakeCall c = NewCall(d.engine->name, "OnProcessingPassStart");
                c.callback = true;
                S().Record(c, S_OK);
            }
            t_inPassStart = true;
            d.engineCallback->OnProcessingPassStart();
            t_inPassStart = false;
            continue;
        }
        if (d.engineCallback && d.passEnd) {
            {
                std::lock_guard lock(S().mutex);
                FakeCall c = NewCall(d.engine->name, "OnProcessingPassEnd");
                c.callback = true;
                S().Record(c, S_OK);
            }
            d.engineCallback->OnProcessingPassEnd();
            continue;
        }
        if (d.engineCallback) {
            {
                std::lock_guard lock(S().mutex);
                FakeCall c = NewCall(d.engine->name, "OnCriticalError");
                c.callback = true;
                c.args = HresultText(d.error);
                S().Record(c, S_OK);
            }
            d.engineCallback->OnCriticalError(d.error);
            continue;
        }
        if (!d.callback) continue;
        {
            std::lock_guard lock(S().mutex);
            FakeCall c = NewCall(d.voice->name, "OnBufferEnd");
            c.callback = true;
            c.pointer = d.context;
            c.args = S().PointerText(d.context);
            S().Record(c, S_OK);
        }
        t_inCallbackOf = d.voice;
        d.callback->OnBufferEnd(d.context);
        // Not logged: the library does nothing with it.
        if (d.streamEnd) d.callback->OnStreamEnd();
        t_inCallbackOf = nullptr;
    }
}

// `kind` once for every callback of every engine still referenced (and, with
// `startedOnly`, not stopped).
void ToEngineCallbacks(bool startedOnly, const Delivery& kind, std::vector<Delivery>& out) {
    for (auto& e : S().engines) {
        if (e->refs == 0 || (startedOnly && e->stopped)) continue;
        for (IXAudio2EngineCallback* cb : e->callbacks) {
            Delivery d = kind;
            d.engineCallback = cb;
            d.engine = e.get();
            out.push_back(d);
        }
    }
}

template <typename Collector>
size_t OnAudioThread(Collector collect) {
    size_t count = 0;
    std::thread audio([&] {
        t_onAudioThread = true;
        std::lock_guard audioLock(S().audioMutex);
        std::vector<Delivery> deliveries;
        {
            std::lock_guard lock(S().mutex);
            collect(deliveries);
        }
        count = deliveries.size();
        RunDeliveries(deliveries);
    });
    audio.join();
    return count;
}

}  // namespace

std::string FakeCall::Text() const {
    std::string text = (object.empty() ? "" : object + ".") + op + "(" + args + ")";
    if (FAILED(result)) return text + " -> " + HresultText(result);
    if (!created.empty()) return text + " -> " + created;
    return text;
}

FakePlatform::FakePlatform() : state_(new State) { g_state = state_; }

FakePlatform& FakePlatform::Instance() {
    static FakePlatform* instance = new FakePlatform;  // never destroyed: voices may outlive main
    return *instance;
}

void FakePlatform::Reset(const FakeOptions& options) {
    StopAutoDelivery();
    std::lock_guard audio(state_->audioMutex);
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    auto retire = [](auto& live, auto& stale, auto isAlive) {
        for (auto& object : live)
            if (isAlive(*object)) {
                object->stale = true;
                stale.push_back(std::move(object));
            }
        live.clear();
    };
    retire(s.sources, s.staleSources, [](const FakeSource& v) { return !v.destroyed; });
    retire(s.masters, s.staleMasters, [](const FakeMaster& v) { return !v.destroyed; });
    retire(s.engines, s.staleEngines, [](const FakeEngine& e) { return e.refs > 0; });
    s.options = options;
    s.loaderCalls = 0;
    s.nextSeq = 0;
    s.log.clear();
    s.rules.clear();
    s.labels.clear();
    s.misuse.clear();
    s.counters.clear();
    s.endOnSubmit = false;
}

const FakeOptions& FakePlatform::Options() const { return state_->options; }

void FakePlatform::SetOutput(UINT32 channels, UINT32 channelMask, UINT32 sampleRate) {
    std::lock_guard lock(state_->mutex);
    state_->options.outputChannels = channels;
    state_->options.outputChannelMask = channelMask;
    state_->options.outputSampleRate = sampleRate;
}

namespace {
// Read without the fake's lock: options change only in Reset, between tests.
UINT32 g_fakeMaxSourceChannels = 0;

const char* FakeSourceFormatRefusal(const WAVEFORMATEX* format) {
    WORD channels = 0;
    std::memcpy(&channels, reinterpret_cast<const uint8_t*>(format) + 2, sizeof(channels));
    return channels > g_fakeMaxSourceChannels ? "the fake platform plays fewer channels" : nullptr;
}
}  // namespace

HRESULT FakePlatform::Loader(brellow::platform::AudioEntryPoints& out) {
    FakePlatform& self = Instance();
    std::lock_guard lock(self.state_->mutex);
    State& s = *self.state_;
    ++s.loaderCalls;
    FakeCall c = NewCall("", "LoadEntryPoints");
    const HRESULT hr = s.Injected(c);
    if (SUCCEEDED(hr)) {
        out = {};
        if (s.options.provideCreateWithVersionInfo) out.createWithVersionInfo = &FakeXAudio2CreateWithVersionInfo;
        if (s.options.provideCreate) out.create = &FakeXAudio2Create;
        if (s.options.provideX3DAudio) out.x3dAudioInitialize = &FakeX3DAudioInitialize;
        if (s.options.provideProbe) out.probeOutputDevice = &FakeProbeOutputDevice;
        g_fakeMaxSourceChannels = s.options.maxSourceChannels;
        if (s.options.maxSourceChannels > 0) out.sourceFormatRefusal = &FakeSourceFormatRefusal;
        out.voicesKeepResamplerState = s.options.voicesKeepResamplerState;
        out.voiceThreadAllowed = s.options.voiceThreadAllowed;
    }
    return s.Record(c, hr);
}

int FakePlatform::LoaderCalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->loaderCalls;
}

void FakePlatform::Fail(const FailureRule& rule) {
    std::lock_guard lock(state_->mutex);
    state_->rules.push_back({rule});
}

void FakePlatform::FailAlways(const std::string& op, HRESULT result) {
    Fail({op, result, {}, 0, -1});
}

void FakePlatform::FailNext(const std::string& op, HRESULT result, int skip) {
    Fail({op, result, {}, skip, 1});
}

void FakePlatform::ClearFailures() {
    std::lock_guard lock(state_->mutex);
    state_->rules.clear();
}

std::vector<FakeCall> FakePlatform::Calls(const LogFilter& filter) const {
    std::lock_guard lock(state_->mutex);
    std::vector<FakeCall> out;
    for (const FakeCall& c : state_->log) {
        if (c.seq < filter.from) continue;
        if (!filter.callbacks && c.callback) continue;
        if (!filter.audioThread && c.audioThread && !c.callback) continue;
        if (!filter.object.empty() && c.object != filter.object) continue;
        if (!filter.ops.empty() && std::find(filter.ops.begin(), filter.ops.end(), c.op) == filter.ops.end())
            continue;
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> FakePlatform::Log(const LogFilter& filter) const {
    std::vector<std::string> out;
    for (const FakeCall& c : Calls(filter)) out.push_back(c.Text());
    return out;
}

std::vector<std::string> FakePlatform::HostCalls(const std::string& object, size_t from) const {
    LogFilter filter;
    filter.object = object;
    filter.callbacks = false;
    filter.audioThread = false;
    filter.from = from;
    return Log(filter);
}

size_t FakePlatform::Mark() const {
    std::lock_guard lock(state_->mutex);
    return state_->nextSeq;
}

size_t FakePlatform::Count(const std::string& op, const std::string& object) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<size_t>(std::count_if(state_->log.begin(), state_->log.end(), [&](const FakeCall& c) {
        return c.op == op && (object.empty() || c.object == object);
    }));
}

void FakePlatform::ClearLog() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

void FakePlatform::Note(const std::string& text) {
    std::lock_guard lock(state_->mutex);
    FakeCall c = NewCall("", "Note");
    c.args = text;
    c.callback = true;  // not a platform call, wherever it comes from
    state_->Record(c, S_OK);
}

void FakePlatform::Label(const void* pointer, const std::string& label) {
    std::lock_guard lock(state_->mutex);
    state_->labels[pointer] = label;
}

std::string FakePlatform::NameOf(const void* object) const {
    std::lock_guard lock(state_->mutex);
    for (auto& e : state_->engines)
        if (static_cast<const IXAudio2*>(e.get()) == object) return e->name;
    for (auto& m : state_->masters)
        if (static_cast<const IXAudio2Voice*>(static_cast<const IXAudio2MasteringVoice*>(m.get())) == object ||
            static_cast<const IXAudio2MasteringVoice*>(m.get()) == object)
            return m->name;
    for (auto& v : state_->sources)
        if (static_cast<const IXAudio2Voice*>(static_cast<const IXAudio2SourceVoice*>(v.get())) == object ||
            static_cast<const IXAudio2SourceVoice*>(v.get()) == object)
            return v->name;
    return {};
}

std::vector<std::string> FakePlatform::SourceVoices() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (auto& v : state_->sources) out.push_back(v->name);
    return out;
}

std::vector<std::string> FakePlatform::LiveSourceVoices() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (auto& v : state_->sources)
        if (!v->destroyed) out.push_back(v->name);
    return out;
}

size_t FakePlatform::LiveMasteringVoices() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<size_t>(std::count_if(state_->masters.begin(), state_->masters.end(),
                                             [](auto& m) { return !m->destroyed; }));
}

size_t FakePlatform::LiveEngines() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<size_t>(std::count_if(state_->engines.begin(), state_->engines.end(),
                                             [](auto& e) { return e->refs > 0; }));
}

std::optional<FakeSourceState> FakePlatform::Source(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    for (auto& v : state_->sources) {
        if (v->name != name) continue;
        FakeSourceState out;
        out.name = v->name;
        out.destroyed = v->destroyed;
        out.started = v->started;
        out.format = v->format;
        out.channels = v->channels;
        out.sampleRate = v->sampleRate;
        out.volume = v->volume;
        out.frequencyRatio = v->frequencyRatio;
        out.matrix = v->matrix.empty() ? DefaultMatrix(v->channels, v->OutputChannels()) : v->matrix;
        for (const QueuedBuffer& b : v->queued) out.queued.push_back(b.buffer);
        out.flushedUnreported = v->flushed.size();
        out.callback = v->callback;
        return out;
    }
    return std::nullopt;
}

IXAudio2SourceVoice* FakePlatform::SourcePointer(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    for (auto& v : state_->sources)
        if (v->name == name) return v.get();
    return nullptr;
}

std::vector<float> FakePlatform::DefaultMatrix(UINT32 sourceChannels, UINT32 outputChannels) {
    // Mono feeds every output equally; otherwise channel n goes to output n.
    std::vector<float> m(static_cast<size_t>(sourceChannels) * outputChannels, 0.0f);
    for (UINT32 out = 0; out < outputChannels; ++out)
        for (UINT32 in = 0; in < sourceChannels; ++in)
            if (sourceChannels == 1 || in == out) m[out * sourceChannels + in] = 1.0f;
    return m;
}

size_t FakePlatform::DeliverFlushed() {
    return OnAudioThread([&](std::vector<Delivery>& out) {
        // Flushed reports only: every voice, nothing of the queues.
        for (auto& s : state_->sources) {
            if (s->destroyed || !s->engine || s->engine->stopped || s->engine->refs == 0) continue;
            for (void* context : s->flushed) out.push_back({s.get(), s->callback, context, false});
            s->flushed.clear();
        }
    });
}

bool FakePlatform::EndCurrentBuffer(const std::string& source) {
    bool ended = false;
    OnAudioThread([&](std::vector<Delivery>& out) {
        for (auto& s : state_->sources) {
            if (s->name != source) continue;
            const size_t before = out.size() + s->flushed.size();
            state_->Collect(false, false, s.get(), out, false);
            ended = out.size() > before;
        }
    });
    return ended;
}

size_t FakePlatform::EndAllBuffers() {
    return OnAudioThread([&](std::vector<Delivery>& out) { state_->Collect(true, true, nullptr, out, false); });
}

void FakePlatform::RaiseCriticalError(HRESULT error) {
    Delivery kind;
    kind.error = error;
    OnAudioThread([&](std::vector<Delivery>& out) { ToEngineCallbacks(false, kind, out); });
}

void FakePlatform::PauseNextOnAudioThread(const std::string& op) {
    std::lock_guard hold(state_->pauseMutex);
    state_->pauseOp = op;
    state_->resumed = false;
}

bool FakePlatform::WaitUntilPaused(std::chrono::milliseconds limit) {
    std::unique_lock hold(state_->pauseMutex);
    return state_->pauseChanged.wait_for(hold, limit, [&] { return state_->pausedNow; });
}

void FakePlatform::ResumeAudioThread() {
    std::lock_guard hold(state_->pauseMutex);
    state_->resumed = true;
    state_->pauseChanged.notify_all();
}

size_t FakePlatform::RunProcessingPass() {
    Delivery kind;
    kind.passStart = true;
    return OnAudioThread([&](std::vector<Delivery>& out) { ToEngineCallbacks(true, kind, out); });
}

void FakePlatform::StartAutoDelivery(std::chrono::microseconds period, std::chrono::microseconds age) {
    StopAutoDelivery();
    {
        std::lock_guard lock(state_->mutex);
        state_->autoAge = age;
        state_->lastAutoTick = {};
    }
    state_->autoRunning = true;
    state_->autoThread = std::thread([this, period] {
        t_onAudioThread = true;
        while (state_->autoRunning) {
            std::this_thread::sleep_for(period);
            std::lock_guard audioLock(state_->audioMutex);
            bool passes;
            {
                std::lock_guard lock(state_->mutex);
                passes = state_->options.autoPasses;
            }
            // A pass as the platforms run one: its start (where voice calls are allowed),
            // then the buffers that ended, then its end.
            Delivery start, end;
            start.passStart = true;
            end.passEnd = true;
            std::vector<Delivery> deliveries;
            if (passes) {
                {
                    std::lock_guard lock(state_->mutex);
                    ToEngineCallbacks(true, start, deliveries);
                }
                RunDeliveries(deliveries);
                deliveries.clear();
            }
            {
                std::lock_guard lock(state_->mutex);
                state_->Collect(true, false, nullptr, deliveries, true);
                if (passes) ToEngineCallbacks(true, end, deliveries);
            }
            RunDeliveries(deliveries);
        }
    });
}

void FakePlatform::SetEndOnSubmit(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->endOnSubmit = on;
}

void FakePlatform::StopAutoDelivery() {
    state_->autoRunning = false;
    if (state_->autoThread.joinable()) state_->autoThread.join();
}

std::vector<std::string> FakePlatform::Misuse() const {
    std::lock_guard lock(state_->mutex);
    return state_->misuse;
}

size_t FakePlatform::ForgetMisuse(const std::string& containing) {
    std::lock_guard lock(state_->mutex);
    auto& m = state_->misuse;
    const size_t before = m.size();
    m.erase(std::remove_if(m.begin(), m.end(),
                           [&](const std::string& what) { return what.find(containing) != std::string::npos; }),
            m.end());
    return before - m.size();
}

std::vector<std::string> FakePlatform::Leaks() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (auto& v : state_->sources)
        if (!v->destroyed) out.push_back(v->name + " not destroyed");
    for (auto& m : state_->masters)
        if (!m->destroyed) out.push_back(m->name + " not destroyed");
    for (auto& e : state_->engines) {
        if (e->refs > 0) out.push_back(e->name + " not released");
        if (e->refs > 0 && !e->callbacks.empty()) out.push_back(e->name + " still has an engine callback registered");
    }
    return out;
}

FakePlatformGuard::FakePlatformGuard(const FakeOptions& options) {
    FakePlatform::Instance().Reset(options);
    // Its passes run only when a test runs them.
    DirectX::testing::WatchStartingOutputs(false);
    brellow::platform::testing::SetEntryPointLoader(&FakePlatform::Loader);
    brellow::platform::testing::SetBackendDecodesWma(options.decodesWma ? 1 : 0);
}

FakePlatformGuard::~FakePlatformGuard() {
    DirectX::testing::WatchStartingOutputs(true);
    FakePlatform& fake = FakePlatform::Instance();
    fake.StopAutoDelivery();
    std::vector<std::string> problems;
    if (fake.Options().failOnMisuse)
        for (const std::string& m : fake.Misuse()) problems.push_back("platform misuse: " + m);
    if (fake.Options().failOnLeaks)
        for (const std::string& l : fake.Leaks()) problems.push_back("platform leak: " + l);
    for (const std::string& p : problems) {
#if defined(BRELLOW_FAKE_HAS_GTEST)
        ADD_FAILURE() << p;
#else
        std::fprintf(stderr, "%s\n", p.c_str());
#endif
    }
#if !defined(BRELLOW_FAKE_HAS_GTEST)
    if (!problems.empty()) std::abort();
#endif
    brellow::platform::testing::SetEntryPointLoader(nullptr);
    brellow::platform::testing::SetBackendDecodesWma(-1);
    fake.Reset();
}

#if defined(BRELLOW_FAKE_HAS_GTEST)
::testing::AssertionResult ContainsInOrder(const std::vector<std::string>& log,
                                           const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const std::string& want : expected) {
        while (at < log.size() && log[at] != want) ++at;
        if (at == log.size()) {
            std::string all;
            for (const std::string& l : log) all += "\n  " + l;
            return ::testing::AssertionFailure() << "\"" << want << "\" not found in order; log:" << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}
#endif

long IndexOf(const std::vector<std::string>& log, const std::string& text) {
    const bool prefix = !text.empty() && text.back() == '*';
    const std::string want = prefix ? text.substr(0, text.size() - 1) : text;
    for (size_t i = 0; i < log.size(); ++i)
        if (prefix ? log[i].rfind(want, 0) == 0 : log[i] == want) return static_cast<long>(i);
    return -1;
}

std::string HresultText(HRESULT hr) { return Printf("0x%08X", static_cast<unsigned>(hr)); }

}  // namespace brellow::testing
