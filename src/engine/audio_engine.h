// The audio engine: the platform's audio graph object and its mastering voice,
// the one creator of source voices, and the registry of sounds and instances.
#pragma once

#include "platform/system.h"
#include "platform/xaudio2.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace DirectX {

// Diagnostic sink: takes a printf-style line and discards it.
void TraceDiagnostic(const char* format, ...) noexcept;

// A failed platform call on a voice.
class com_exception : public std::exception {
public:
    explicit com_exception(HRESULT hr) noexcept : result(hr) {}
    ~com_exception() override = default;
    // "Failure with HRESULT of %08X", in one buffer shared by every com_exception.
    const char* what() const noexcept override;
    HRESULT get_result() const noexcept { return result; }

private:
    HRESULT result;
};

inline void ThrowOnFailure(HRESULT hr) {
    if (FAILED(hr)) throw com_exception(hr);
}

// The one text of a one-shot whose platform call failed, whether the play made the call
// itself or the audio thread made it after the play had returned.
std::string DescribeOneShotFailure(const char* call, HRESULT hr);

// A one-shot's platform call failed on the calling thread: what() is its one text.
class one_shot_failure : public com_exception {
public:
    one_shot_failure(const char* call, HRESULT hr);
    const char* what() const noexcept override { return text; }

private:
    char text[96] = {};
};

// A construction failure: what() is the fixed message ("AudioEngine", "SoundEffect");
// the HRESULT and the diagnostic line (without "ERROR: " and the line feed) ride along
// for the exported layer, which reports them to hosts.
class detailed_failure : public std::runtime_error {
public:
    detailed_failure(const char* message, HRESULT hr, std::string detail,
                     std::string platformReason = {})
        : std::runtime_error(message), result(hr), text(std::move(detail)),
          reason(std::move(platformReason)) {}
    HRESULT get_result() const noexcept { return result; }
    const std::string& detail() const noexcept { return text; }
    // The platform's own words for the failure, when it gave any.
    const std::string& platform_reason() const noexcept { return reason; }

private:
    HRESULT result;
    std::string text;
    std::string reason;
};

struct EngineStatistics {
    size_t playingOneShots;
    size_t playingInstances;
    size_t allocatedInstances;
    size_t allocatedVoices;
    size_t audioBytes;
};

class AudioEngine;

// How the engine tells registered sounds and instances about itself.
class IVoiceNotify {
public:
    virtual ~IVoiceNotify() = default;
    // Audio thread: a buffer this object submitted has ended.
    virtual void NotifyBufferEnd() = 0;
    virtual void NotifyCriticalError() = 0;
    virtual void NotifyReset() = 0;
    virtual void NotifyUpdate(AudioEngine* engine) = 0;
    virtual void NotifyEngineDestroyed() = 0;
    virtual void NotifyTrim() = 0;
    virtual void CollectStatistics(EngineStatistics& statistics) const = 0;
    virtual void NotifyParentDestroyed() = 0;
};

// Bits a one-shot play changed on its voice, so that reuse can put them back.
enum OneShotAdjustment : uint32_t {
    kAdjustedVolume = 1u << 0,
    kAdjustedFrequencyRatio = 1u << 1,
    kAdjustedOutputMatrix = 1u << 2,
};

// What a one-shot play does on the voice AcquireVoice has just handed out.
struct OneShotStart {
    uint32_t levels = 0;  // OneShotAdjustment bits this play sets; the others stay default
    float volume = 1.0f;
    // In octaves. The ratio, 2 to this power, is computed where the call is made: on the
    // audio thread for a handed-over play, so a play on the host's thread touches none of
    // the math library's pages (its code and tables, five pages after every host sleep).
    float pitch = 0.0f;
    const float* matrix = nullptr;  // sourceChannels x outputChannels gains
    uint32_t sourceChannels = 0;
    uint32_t outputChannels = 0;
    XAUDIO2_BUFFER buffer = {};
    const XAUDIO2_BUFFER_WMA* wma = nullptr;
    // Already counts this buffer; told with NotifyBufferEnd when it is not queued after all.
    IVoiceNotify* owner = nullptr;
    // Who played it (a host thread's token, 0 for none): a failure on the audio thread is
    // told to that thread only.
    uint64_t player = 0;
};

// Where an engine hands failures of handed-over one-shots: the player's token, the
// platform call's name and its result. Host thread only.
using OneShotFailureSink = void (*)(uint64_t player, const char* call, HRESULT result);

class AudioEngine {
public:
    explicit AudioEngine(const brellow::platform::PathChar* deviceId = nullptr,
                         AUDIO_STREAM_CATEGORY category = AudioCategory_GameEffects);
    // A silent engine that has not tried to open any output.
    struct NoOutput {};
    explicit AudioEngine(NoOutput);
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;
    virtual ~AudioEngine();

    // Stores a new voice or null in *voice. One-shot voices stay the engine's.
    // `followingAdjustments` (OneShotAdjustment bits) names what the caller sets on a
    // one-shot voice right after: a reused voice gets only the other defaults back.
    void AcquireVoice(const WAVEFORMATEX* format, uint32_t flags, bool oneshot,
                      IXAudio2SourceVoice** voice, uint32_t followingAdjustments = 0);
    void ReleaseVoice(IXAudio2SourceVoice* voice) noexcept;
    void AttachNotify(IVoiceNotify* notify, bool usesUpdate);
    void DetachNotify(IVoiceNotify* notify, bool cancelOneShots, bool usesUpdate) noexcept;

    uint32_t OutputChannelMask() const noexcept;
    IXAudio2MasteringVoice* OutputMasteringVoice() const noexcept;
    uint32_t OutputChannelCount() const noexcept;
    IXAudio2SubmixVoice* OutputReverbVoice() const noexcept;

    // True in the silent state (no output device): no voices are handed out.
    bool IsSilent() const noexcept;

    // True once the platform has reported the output dead (a lost device, a sound server
    // gone), or once an output that was running passes has run none for kStalledOutputMs
    // (some platforms never report a dead output; their passes just stop), or one that
    // has barely started has run none for kStartingOutputMs: from then on no voices are
    // handed out, and only a new engine plays again.
    bool OutputLost() noexcept;
    static constexpr uint64_t kStalledOutputMs = 400;
    static constexpr uint64_t kStartingOutputMs = 2000;

    // Records what the play on the one-shot voice just acquired changed on it, to values
    // not known (a call that failed, or one made without OneShotLevelDue).
    void NoteOneShotAdjusted(IXAudio2SourceVoice* voice, uint32_t adjustments) noexcept;

    // For the one-shot voice just acquired: false when it already holds `values` for
    // `adjustment` (one OneShotAdjustment bit: a volume, a pitch for the frequency ratio,
    // or `count` output-matrix gains), so the play need not send them; otherwise records them as
    // held and returns true. A caller whose call then fails uses NoteOneShotAdjusted.
    bool OneShotLevelDue(IXAudio2SourceVoice* voice, uint32_t adjustment, const float* values,
                         size_t count) noexcept;

    // Starts the one-shot on the voice just acquired. Once the platform runs processing
    // passes the calls are handed to the audio thread, which makes them at the start of
    // its next pass; until then, and when the hand-over queue is full, they are made
    // here. A failure here throws one_shot_failure (the voice is given back, the owner
    // told); one on the audio thread is kept for TakeDeferredFailure.
    void StartOneShot(IXAudio2SourceVoice* voice, const OneShotStart& start);

    // The oldest failure of a handed-over one-shot not yet taken: who played it, the
    // platform call's name and its result. False when there is none. Failures still
    // kept when the engine goes are handed to the sink (see SetFailureSink).
    bool TakeDeferredFailure(uint64_t& player, const char*& call, HRESULT& result) noexcept;
    // Process-wide; null drops them.
    static void SetFailureSink(OneShotFailureSink sink) noexcept;

    // In a forked child, before its first engine: the library's own threads are the
    // parent's, and so are their locks.
    static void ForgetParentsThreads() noexcept;
    // Once the last engine has gone: what the library's own threads kept is freed.
    static void ReleaseIdleThreads() noexcept;

    // Processing passes the platform has started and finished, and one-shots handed to
    // the audio thread so far (for tests and benches).
    uint64_t ProcessingPasses() const noexcept;
    uint64_t FinishedProcessingPasses() const noexcept;
    uint64_t HandedOverOneShots() const noexcept;

    // Gives back the one-shot voice just acquired when its play failed before a buffer
    // was queued on it (no buffer end will ever free it).
    void AbandonOneShot(IXAudio2SourceVoice* voice) noexcept;

    // Takes over a destroyed sound's record while buffers of it may still be
    // reported or read, and frees it once none can be (see the implementation).
    void RetireSound(std::unique_ptr<IVoiceNotify> record) noexcept;

    // Makes the engine's destruction leave the mastering voice and the audio graph object
    // open (they are leaked), for an unload where waiting on the audio thread would hang.
    // Sounds, instances and source voices still go as usual.
    void AbandonOutput() noexcept;

    // The host's whole-game controls. Both are the library's, not one engine's: every
    // engine made later starts with them (a re-created engine, a reopened output).
    // The output's linear gain; NaN leaves it. A failure on the output raises and keeps
    // the old value.
    void SetMasterVolume(float volume);
    static float MasterVolume() noexcept;
    // For the engines to come only (there is none now, or a reset).
    static void SetSharedMasterVolume(float volume) noexcept;
    // While the library is paused every new one-shot is dropped, and an instance's Play
    // or Resume leaves it paused until the pause ends (see SoundEffectInstance).
    static void SetAllPaused(bool paused) noexcept;
    static bool AllPaused() noexcept;
    // Stops the one-shots playing now where they are (queued ones not yet started are
    // dropped), and starts them again from there.
    void PauseOneShots() noexcept;
    void ResumeOneShots();
    // Stops at once every one-shot of `owner` (of every sound when null), queued ones too.
    void StopOneShots(const IVoiceNotify* owner) noexcept;

    // Entries in the one-shot list and records waiting to be freed (for tests and benches).
    size_t OneShotVoiceCount() const noexcept;
    // Destroys the idle one-shot voices the trim policy no longer keeps at `nowMs` (the
    // coarse clock), one batch, on the calling thread; the keeper's thread does this by
    // itself where there is one. Returns how many went.
    size_t TrimIdleOneShots(uint64_t nowMs) noexcept;
    // One-shots refused so far because the list was full and every voice in it playing.
    size_t DroppedOneShots() const noexcept;
    size_t RetiredSoundCount() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> pImpl;
};

namespace testing {
// Whether an output that has run no passes yet is watched (on by default). The fake
// platform runs passes only when a test asks it to, so its tests turn this off.
void WatchStartingOutputs(bool on) noexcept;
// How long an idle one-shot voice is kept before it may be destroyed, and how many of each
// format class are kept however long they idle.
void SetIdleTrimPolicy(uint64_t afterMs, size_t keptPerClass) noexcept;
}  // namespace testing

}  // namespace DirectX
