// Loaded sounds (fire-and-forget one-shots) and their controllable instances.
#pragma once

#include "engine/audio_engine.h"
#include "platform/system.h"
#include "platform/xaudio2.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace DirectX {

class SoundEffectInstance;

// The most audio one load may decode to (formats the platform does not take are decoded
// at load, see wave/codecs.h); a larger sound is refused before it is decoded.
uint64_t DecodedByteLimit() noexcept;
namespace testing {
// Replaces the limit for the rest of the process; 0 restores the default.
void SetDecodedByteLimit(uint64_t bytes) noexcept;
}  // namespace testing

// A whole WAV file held in memory, shared by every sound made from it.
struct WaveBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

enum SoundState : uint32_t {
    Stopped = 0,
    Playing = 1,
    Paused = 2,
};

// What a loaded sound is, as it plays.
struct SoundDescription {
    uint32_t formatTag = 0;  // the sub-format's tag for an extensible record
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t bitsPerSample = 0;
    uint64_t frames = 0;
    // The region the instance loops, in frames; 0 and 0 when the whole sound loops.
    uint32_t loopStart = 0;
    uint32_t loopLength = 0;
};

class SoundEffect {
public:
    // Reads and checks the file; raises std::exception "SoundEffect" on failure.
    SoundEffect(AudioEngine* engine, const brellow::platform::PathChar* waveFileName);
    // The same checks on a WAV file in memory, copied first: the caller's block may go
    // as soon as this returns. Too large, null or out of memory raise as a file would.
    SoundEffect(AudioEngine* engine, const void* bytes, uint64_t size);
    // Shares a block already held (a reload): nothing is copied.
    SoundEffect(AudioEngine* engine, std::shared_ptr<const WaveBytes> bytes);
    SoundEffect(const SoundEffect&) = delete;
    SoundEffect& operator=(const SoundEffect&) = delete;
    virtual ~SoundEffect();

    // Plays the whole sound once on a voice of its own. Nothing when the engine is gone.
    // `player` names the host thread that a failure on the audio thread is told to.
    void PlayOneShot(float volume, float pitch, float pan, uint64_t player = 0);
    // An instance listed with this sound; null when the engine is gone.
    std::unique_ptr<SoundEffectInstance> MakeInstance();

    const WAVEFORMATEX* SourceFormat() const noexcept;
    // Fills the buffer description; true when the sound is xWMA (then `wma` is set too).
    bool DescribeBuffer(XAUDIO2_BUFFER& buffer, XAUDIO2_BUFFER_WMA& wma) const noexcept;
    void ForgetInstance(IVoiceNotify* instance) noexcept;

    // False once the engine it was made with has gone.
    bool HasEngine() const noexcept;
    uint32_t PendingOneShots() const noexcept;
    // The block a memory-loaded sound reads from; null for a sound loaded from a file.
    std::shared_ptr<const WaveBytes> SharedBytes() const noexcept;

    SoundDescription Describe() const noexcept;
    // Stops this sound's one-shots at once, queued ones too.
    void StopOneShots() noexcept;

    struct Impl;

private:
    struct Source;
    SoundEffect(AudioEngine* engine, const Source& source);

    std::unique_ptr<Impl> pImpl;
};

class SoundEffectInstance {
public:
    // Made by SoundEffect::MakeInstance only.
    SoundEffectInstance(AudioEngine* engine, SoundEffect* sound);
    SoundEffectInstance(const SoundEffectInstance&) = delete;
    SoundEffectInstance& operator=(const SoundEffectInstance&) = delete;
    virtual ~SoundEffectInstance();

    void Play(bool loop);
    void Stop(bool immediate);
    void Pause();
    void Resume();
    void SetVolume(float volume);
    void SetPitch(float pitch);
    void SetPan(float pan);

    SoundState GetState() const noexcept;
    float GetVolume() const noexcept;
    float GetPitch() const noexcept;
    float GetPan() const noexcept;
    bool IsLooped() const noexcept;
    bool HasVoice() const noexcept;
    // False once its sound or engine has gone.
    bool IsAttached() const noexcept;

    // The library-wide pause: a playing instance pauses and is held; ResumeFromAll
    // starts again what is still held (a Pause or Stop of its own during the pause lets
    // it go).
    void PauseForAll() noexcept;
    void ResumeFromAll();
    bool HeldByPause() const noexcept;

    struct Impl;
    Impl* GetImpl() const noexcept { return pImpl.get(); }

private:
    std::unique_ptr<Impl> pImpl;
};

}  // namespace DirectX
