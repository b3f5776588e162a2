// The audio-graph names the rest of the library uses. On Windows they are the
// toolchain's own XAudio2 2.9 declarations; elsewhere they are a small layer of
// our own with the same shapes, implemented by a back end under src/platform/.
// Engine and sound code include this and never learn which back end is below.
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
    // The two pass callbacks are not called on FAudio (see faudio_backend.cpp): leave
    // them empty, as everything in the library does.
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

// What the engine needs from the platform library, found once per process.
struct AudioEntryPoints {
    XAudio2CreateWithVersionInfoFn createWithVersionInfo = nullptr;
    XAudio2CreateFn create = nullptr;
    X3DAudioInitializeFn x3dAudioInitialize = nullptr;
    ProbeOutputDeviceFn probeOutputDevice = nullptr;
};

// A back end's way of finding its entry points. Returns S_OK, or the HRESULT of the
// platform's last error when the library or both creation functions are missing.
using EntryPointLoader = HRESULT (*)(AudioEntryPoints& out);

// Finds the entry points on first success and keeps them until ForgetAudioEntryPoints
// (platform/library_hold.h). A failed load stores nothing, so the next call tries
// again. Host thread only.
HRESULT FindAudioEntryPoints(const AudioEntryPoints*& out);

// The back end's own loader (Windows: xaudio2_9.dll; Linux: FAudio).
HRESULT LoadPlatformEntryPoints(AudioEntryPoints& out);

namespace testing {
// Replaces the loader and forgets what was found; nullptr restores the back end's own.
void SetEntryPointLoader(EntryPointLoader loader);
}  // namespace testing

}  // namespace brellow::platform
