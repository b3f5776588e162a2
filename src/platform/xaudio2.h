// The audio-graph names the rest of the library uses. On Windows they are the
// toolchain's own XAudio2 2.9 declarations; elsewhere they are a small layer of
// our own with the same shapes, implemented by a back end under src/platform/.
// Engine and sound code include this and never learn which back end is below.
//
// What a back end must do (tests/backend/ checks these on every back end, all but the
// lost output and the resampler; where back ends may differ, PlatformBackendFacts says
// how):
// - Entry points: LoadPlatformEntryPoints fills at least one creation function and
//   x3dAudioInitialize (the engine refuses to start without it); probeOutputDevice is
//   optional. PlatformBackendFacts is defined beside it.
// - The graph runs from creation: the engine never calls StartEngine. Once a mastering
//   voice exists, passes run (about every 10 ms), registered engine callbacks see
//   OnProcessingPassStart/End each pass, and started voices consume their buffers.
// - Threads: every callback (voice and engine) arrives on the back end's audio thread,
//   never on the caller's. Inside OnProcessingPassStart voice calls are allowed (the
//   engine hands one-shots over there); in voice callbacks only the engine's own
//   bookkeeping runs, and DestroyVoice of that voice never returns there.
// - One mastering voice per graph: a second gives kInvalidCall; once it is destroyed a
//   new one may be made. A source voice needs one: never create a source voice while
//   there is none (our FAudio layer says kInvalidCall; Wine's XAudio2 crashes). No
//   output device at all is kNoDevice.
// - CreateSourceVoice: a null format, or one the back end cannot play, gives
//   kUnsupportedFormat where the back end checks formats (ours over FAudio does; the
//   Windows platform checks few, so the library validates every format at load).
// - Buffers: OnBufferEnd once per buffer, in order, with its context, then OnStreamEnd
//   for an end-of-stream buffer. Flushed buffers are reported by a later pass and count
//   in GetState's BuffersQueued until they are. DestroyVoice waits for a callback
//   running on that voice and reports nothing afterwards. A queue may be limited
//   (the Windows platform: 64 buffers, then kInvalidCall) or not (FAudio).
// - Loop regions are checked by the platform in 32 bits at most (FAudio: not at all):
//   a region that wraps or runs past the audio is accepted and then read out of
//   bounds. The library checks regions itself before submitting.
// - GetState with XAUDIO2_VOICE_NOSAMPLESPLAYED may leave SamplesPlayed unwritten
//   (Wine): zero the state first. Whether a queued buffer is named current before its
//   first pass is the back end's (BackendFacts); its count is right at once.
// - A failed creation's out pointer means nothing (Wine returns the existing
//   mastering voice with kInvalidCall); reference counts are the platform's own.
// - GetOutputMatrix may write nothing when no destination is named (Wine); naming the
//   mastering voice fills it.
// - A reused source voice keeps its volume, frequency ratio, output matrix and (on
//   FAudio) resampler position between buffers: whoever reuses one sets all of them.
// - OnCriticalError may never come (Wine's XAudio2 never calls it; our FAudio layer
//   reports a stopped output device as kDeviceInvalidated once).
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <mmreg.h>
#include <xaudio2.h>

#ifndef SPEAKER_STEREO
#define SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
#endif

#else  // !_WIN32

#include "platform/win_types.h"

#define XAUDIO2_COMMIT_NOW 0
#define XAUDIO2_MAX_AUDIO_CHANNELS 64
#define XAUDIO2_MIN_SAMPLE_RATE 1000
#define XAUDIO2_MAX_SAMPLE_RATE 200000
#define XAUDIO2_MAX_VOLUME_LEVEL 16777216.0f
#define XAUDIO2_DEFAULT_CHANNELS 0
#define XAUDIO2_DEFAULT_SAMPLERATE 0
#define XAUDIO2_LOOP_INFINITE 255
#define XAUDIO2_PLAY_TAILS 0x0020
#define XAUDIO2_END_OF_STREAM 0x0040
#define XAUDIO2_VOICE_NOSAMPLESPLAYED 0x0100

typedef UINT32 XAUDIO2_PROCESSOR;

enum AUDIO_STREAM_CATEGORY : int32_t {
    AudioCategory_Other = 0,
    AudioCategory_ForegroundOnlyMedia = 1,
    AudioCategory_BackgroundCapableMedia = 2,
    AudioCategory_Communications = 3,
    AudioCategory_Alerts = 4,
    AudioCategory_SoundEffects = 5,
    AudioCategory_GameEffects = 6,
    AudioCategory_GameMedia = 7,
    AudioCategory_GameChat = 8,
    AudioCategory_Speech = 9,
    AudioCategory_Movie = 10,
    AudioCategory_Media = 11,
};

struct XAUDIO2_BUFFER {
    UINT32 Flags;
    UINT32 AudioBytes;
    const BYTE* pAudioData;
    UINT32 PlayBegin;
    UINT32 PlayLength;
    UINT32 LoopBegin;
    UINT32 LoopLength;
    UINT32 LoopCount;
    void* pContext;
};

struct XAUDIO2_BUFFER_WMA {
    const UINT32* pDecodedPacketCumulativeBytes;
    UINT32 PacketCount;
};

struct XAUDIO2_VOICE_STATE {
    void* pCurrentBufferContext;
    UINT32 BuffersQueued;
    UINT64 SamplesPlayed;
};

struct XAUDIO2_VOICE_DETAILS {
    UINT32 CreationFlags;
    UINT32 ActiveFlags;
    UINT32 InputChannels;
    UINT32 InputSampleRate;
};

// Opaque here: the library always passes none of either.
struct XAUDIO2_VOICE_SENDS;
struct XAUDIO2_EFFECT_CHAIN;

class IXAudio2VoiceCallback {
public:
    // The two per-voice pass callbacks are not called on FAudio (see faudio_backend.cpp):
    // leave them empty, as everything in the library does.
    virtual void OnVoiceProcessingPassStart(UINT32 BytesRequired) = 0;
    virtual void OnVoiceProcessingPassEnd() = 0;
    virtual void OnStreamEnd() = 0;
    virtual void OnBufferStart(void* pBufferContext) = 0;
    virtual void OnBufferEnd(void* pBufferContext) = 0;
    virtual void OnLoopEnd(void* pBufferContext) = 0;
    virtual void OnVoiceError(void* pBufferContext, HRESULT Error) = 0;

protected:
    ~IXAudio2VoiceCallback() = default;
};

class IXAudio2EngineCallback {
public:
    virtual void OnProcessingPassStart() = 0;
    virtual void OnProcessingPassEnd() = 0;
    virtual void OnCriticalError(HRESULT Error) = 0;

protected:
    ~IXAudio2EngineCallback() = default;
};

class IXAudio2Voice {
public:
    virtual void GetVoiceDetails(XAUDIO2_VOICE_DETAILS* pVoiceDetails) = 0;
    virtual HRESULT SetVolume(float Volume, UINT32 OperationSet) = 0;
    virtual HRESULT SetOutputMatrix(IXAudio2Voice* pDestinationVoice, UINT32 SourceChannels,
                                    UINT32 DestinationChannels, const float* pLevelMatrix,
                                    UINT32 OperationSet) = 0;
    virtual void GetOutputMatrix(IXAudio2Voice* pDestinationVoice, UINT32 SourceChannels,
                                 UINT32 DestinationChannels, float* pLevelMatrix) = 0;
    virtual void DestroyVoice() = 0;

protected:
    ~IXAudio2Voice() = default;
};

class IXAudio2SourceVoice : public IXAudio2Voice {
public:
    virtual HRESULT Start(UINT32 Flags, UINT32 OperationSet) = 0;
    virtual HRESULT Stop(UINT32 Flags, UINT32 OperationSet) = 0;
    virtual HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER* pBuffer,
                                       const XAUDIO2_BUFFER_WMA* pBufferWMA) = 0;
    virtual HRESULT FlushSourceBuffers() = 0;
    virtual HRESULT ExitLoop(UINT32 OperationSet) = 0;
    virtual void GetState(XAUDIO2_VOICE_STATE* pVoiceState, UINT32 Flags) = 0;
    virtual HRESULT SetFrequencyRatio(float Ratio, UINT32 OperationSet) = 0;
    virtual HRESULT SetSourceSampleRate(UINT32 NewSourceSampleRate) = 0;

protected:
    ~IXAudio2SourceVoice() = default;
};

class IXAudio2SubmixVoice : public IXAudio2Voice {
protected:
    ~IXAudio2SubmixVoice() = default;
};

class IXAudio2MasteringVoice : public IXAudio2Voice {
public:
    virtual HRESULT GetChannelMask(DWORD* pChannelmask) = 0;

protected:
    ~IXAudio2MasteringVoice() = default;
};

class IXAudio2 {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT RegisterForCallbacks(IXAudio2EngineCallback* pCallback) = 0;
    virtual void UnregisterForCallbacks(IXAudio2EngineCallback* pCallback) = 0;
    virtual HRESULT CreateSourceVoice(IXAudio2SourceVoice** ppSourceVoice,
                                      const WAVEFORMATEX* pSourceFormat, UINT32 Flags,
                                      float MaxFrequencyRatio, IXAudio2VoiceCallback* pCallback,
                                      const XAUDIO2_VOICE_SENDS* pSendList,
                                      const XAUDIO2_EFFECT_CHAIN* pEffectChain) = 0;
    virtual HRESULT CreateMasteringVoice(IXAudio2MasteringVoice** ppMasteringVoice,
                                         UINT32 InputChannels, UINT32 InputSampleRate,
                                         UINT32 Flags, LPCWSTR szDeviceId,
                                         const XAUDIO2_EFFECT_CHAIN* pEffectChain,
                                         AUDIO_STREAM_CATEGORY StreamCategory) = 0;
    virtual HRESULT StartEngine() = 0;
    virtual void StopEngine() = 0;

protected:
    ~IXAudio2() = default;
};

#endif  // _WIN32

#include <cstddef>
#include <cstdint>

// Calling convention of platform callbacks and interface methods.
#if defined(_WIN32)
#define BRELLOW_PLATFORM_CALL STDMETHODCALLTYPE
#else
#define BRELLOW_PLATFORM_CALL
#endif

// Not in the toolchain's headers on any system.
#define X3DAUDIO_HANDLE_BYTESIZE 20
typedef BYTE X3DAUDIO_HANDLE[X3DAUDIO_HANDLE_BYTESIZE];
#define X3DAUDIO_SPEED_OF_SOUND 343.5f

namespace brellow::platform {

// The processor value the engine passes; the toolchain's XAUDIO2_DEFAULT_PROCESSOR differs.
constexpr UINT32 kDefaultProcessor = 1;
// NTDDI_WIN10_19H1, passed to the versioned creation function.
constexpr DWORD kSystemVersion = 0x0A000007;
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): what the platform reports with no output device.
constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x80070490u);
// A call the graph does not allow now: a second mastering voice, a source voice with no
// mastering voice, a full queue.
constexpr HRESULT kInvalidCall = static_cast<HRESULT>(0x88960001u);
// The output device went away (OnCriticalError) or could not be opened.
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88960004u);
// A format the back end cannot play, or none.
constexpr HRESULT kUnsupportedFormat = static_cast<HRESULT>(0x88890008u);
// The system's audio service: the device is held by another program in exclusive mode.
constexpr HRESULT kDeviceInExclusiveUse = static_cast<HRESULT>(0x8889000Au);
// The system's audio service: the device was unplugged or disabled.
constexpr HRESULT kDeviceRemoved = static_cast<HRESULT>(0x88890004u);

// The toolchain's header declares the mastering voice's GetChannelMask without its
// HRESULT; there the call is taken as succeeding.
inline HRESULT GetChannelMask(IXAudio2MasteringVoice* voice, DWORD* mask) {
#if defined(_WIN32)
    voice->GetChannelMask(mask);
    return S_OK;
#else
    return voice->GetChannelMask(mask);
#endif
}

using XAudio2CreateFn = HRESULT (*)(IXAudio2** ppXAudio2, UINT32 Flags,
                                    XAUDIO2_PROCESSOR XAudio2Processor);
using XAudio2CreateWithVersionInfoFn = HRESULT (*)(IXAudio2** ppXAudio2, UINT32 Flags,
                                                   XAUDIO2_PROCESSOR XAudio2Processor,
                                                   DWORD ntddiVersion);
using X3DAudioInitializeFn = HRESULT (*)(UINT32 SpeakerChannelMask, float SpeedOfSound,
                                         BYTE* Instance);
// Optional check made before CreateMasteringVoice: S_OK to go on, kNoDevice when the
// system has no default output device (some platforms crash in CreateMasteringVoice then).
using ProbeOutputDeviceFn = HRESULT (*)();
// The platform's own words for why the last output open on the calling thread failed,
// or null when it gave none.
using OpenFailureReasonFn = const char* (*)();

// Optional: why the back end can never play a source of this format (one the format
// rules accept), as a clause for a load failure; null when it can. Asked at load, so
// that such a sound is refused there rather than failing every play.
using SourceFormatRefusalFn = const char* (*)(const WAVEFORMATEX* format);

// What the engine needs from the platform library, found once per process.
struct AudioEntryPoints {
    XAudio2CreateWithVersionInfoFn createWithVersionInfo = nullptr;
    XAudio2CreateFn create = nullptr;
    X3DAudioInitializeFn x3dAudioInitialize = nullptr;
    ProbeOutputDeviceFn probeOutputDevice = nullptr;
    SourceFormatRefusalFn sourceFormatRefusal = nullptr;
    OpenFailureReasonFn openFailureReason = nullptr;
    // A source voice carries its resampler's state from one buffer to the next, so only
    // a voice that has never resampled plays a resampled one-shot sample for sample as a
    // fresh one would (FAudio, and Wine's XAudio2, which is built on it).
    bool voicesKeepResamplerState = true;
    // Whether the engine may make and destroy one-shot voices on a thread of its own
    // (otherwise the host does, in the play). Under Wine a process whose library thread
    // had made voices crashed at exit in 8 to 11 of 40 runs (0 of 40 without it).
    bool voiceThreadAllowed = true;
};

// A back end's way of finding its entry points. Returns S_OK, or the HRESULT of the
// platform's last error when the library or both creation functions are missing.
using EntryPointLoader = HRESULT (*)(AudioEntryPoints& out);

// Finds the entry points on first success and keeps them until ForgetAudioEntryPoints
// (platform/library_hold.h). A failed load stores nothing, so the next call tries
// again. One thread at a time.
HRESULT FindAudioEntryPoints(const AudioEntryPoints*& out);

// The back end's own loader (Windows: xaudio2_9.dll; Linux: FAudio).
HRESULT LoadPlatformEntryPoints(AudioEntryPoints& out);

// The running back end's answer to SourceFormatRefusalFn; null when it plays the format
// or cannot be found (then the engine's own open fails first). Host thread only.
const char* SourceFormatRefusal(const WAVEFORMATEX* format);

// What a back end says of itself, where back ends may differ within the contract above.
struct BackendFacts {
    const char* name;           // as BRELLOW_BACKEND names it
    UINT32 maxQueuedBuffers;    // per source voice, flushed ones included; 0: no limit
    bool checksFormats;         // CreateSourceVoice refuses what the back end cannot play
    bool reportsLostOutput;     // OnCriticalError(kDeviceInvalidated) when the output goes
    // GetState names a queued buffer as the current one before its first pass.
    bool namesQueuedBufferAtOnce;
    // CreateSourceVoice with no mastering voice gives kInvalidCall (Wine: a crash).
    bool refusesVoiceWithoutOutput;
    // For hosts and tools, before any graph exists (both may be null):
    // whether the system has an output device for this back end: 1 yes, 0 no, -1 cannot
    // tell; `text` gets a one-line description (always terminated when `bytes` > 0).
    int (*probeOutput)(char* text, size_t bytes);
    // Makes graphs created afterwards play into the raw file at `path` (float32, 2
    // channels, 48000 Hz) instead of a device; false with the reason in `text` when the
    // back end cannot.
    bool (*captureToFile)(const char* path, char* text, size_t bytes);
};
// Every back end defines this beside LoadPlatformEntryPoints.
const BackendFacts& PlatformBackendFacts();

// Called by a thread of the library's own when it is done with the platform, just before
// it ends: frees what the platform keeps for that thread.
void ThreadDoneWithPlatform() noexcept;

namespace testing {
// Replaces the loader and forgets what was found; nullptr restores the back end's own.
void SetEntryPointLoader(EntryPointLoader loader);
}  // namespace testing

}  // namespace brellow::platform
