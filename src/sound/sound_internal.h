// Private records of sounds and instances, shared by their two source files.
#pragma once

#include "sound/sound_effect.h"
#include "wave/codecs.h"
#include "wave/wave_format.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>

namespace DirectX {

// Room for any source (mono or stereo) times any output the platform allows.
using OutputMatrix = std::array<float, 2 * XAUDIO2_MAX_AUDIO_CHANNELS>;

// Builds the pan matrix in the first source x output entries of `matrix` (zero beyond
// what BuildPanMatrix fills); false when the source has no pan matrix or the output is
// wider than the matrix can serve. Entries past source x output are left as they were:
// a play runs this each time, and a stereo output reads 2 or 4 of the 128.
inline bool BuildOutputMatrix(float pan, uint32_t sourceChannels, uint32_t outputChannels,
                              OutputMatrix& matrix) {
    const size_t used = static_cast<size_t>(sourceChannels) * outputChannels;
    if (used > matrix.size()) return false;
    if (!BuildPanMatrix(pan, sourceChannels, matrix.data())) return false;
    if (used > kPanMatrixEntries)
        std::fill(matrix.begin() + kPanMatrixEntries, matrix.begin() + used, 0.0f);
    return true;
}

// An ordered comparison: NaN counts as "unchanged" and is not sent.
inline bool Differs(float value, float neutral) { return value < neutral || value > neutral; }

struct SoundEffect::Impl final : IVoiceNotify {
    const WAVEFORMATEX* format = nullptr;
    const uint8_t* sampleData = nullptr;
    uint32_t sampleDataBytes = 0;
    uint32_t loopBeginSample = 0;
    uint32_t loopSampleCount = 0;
    AudioEngine* engine = nullptr;
    std::list<IVoiceNotify*> instances;
    // One-shots counted by the host when played, and reported ended by the audio
    // thread (or given back unplayed): two lines, so that a play writes none the audio
    // thread writes. Pending is the difference.
    alignas(64) std::atomic<uint32_t> oneShotsPlayed{0};
    alignas(64) std::atomic<uint32_t> oneShotsEnded{0};
    uint32_t seekEntryCount = 0;
    const uint32_t* seekTable = nullptr;
    std::unique_ptr<uint8_t[]> waveFile;
    // Instead of waveFile for a sound loaded from memory.
    std::shared_ptr<const WaveBytes> sharedBytes;
    // A whole record for a "fmt " chunk that stops before cbSize: everything that takes
    // a WAVEFORMATEX may read all of its 18 bytes.
    WAVEFORMATEX completeFormat = {};
    // Audio decoded at load from a format the platform does not take: then `format`
    // and `sampleData` point into it, and the file's bytes are not kept.
    DecodedAudio decoded;
    // What the file itself holds, for hosts asking about a decoded sound.
    uint32_t fileFormatTag = 0;
    uint32_t fileBitsPerSample = 0;

    explicit Impl(AudioEngine* owner) : engine(owner) {}
    ~Impl() override;

    // Destruction steps that talk to instances and the engine; the buffer stays.
    void Shutdown() noexcept;
    bool IsXwma() const noexcept;
    static bool IsXwmaFormat(const WAVEFORMATEX* record) noexcept;

    // Host thread only.
    void CountOneShot() noexcept {
        oneShotsPlayed.store(oneShotsPlayed.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
    }
    // Saturates at zero: a report can come after teardown cleared the count.
    uint32_t PendingOneShots() const noexcept {
        const uint32_t ended = oneShotsEnded.load(std::memory_order_acquire);
        const uint32_t played = oneShotsPlayed.load(std::memory_order_relaxed);
        // Modulo 2^32, so a long session's wrap changes nothing.
        const auto pending = static_cast<int32_t>(played - ended);
        return pending > 0 ? static_cast<uint32_t>(pending) : 0;
    }
    void ClearOneShots() noexcept {
        oneShotsPlayed.store(0, std::memory_order_relaxed);
        oneShotsEnded.store(0, std::memory_order_release);
    }

    void NotifyBufferEnd() override;
    void NotifyCriticalError() override { ClearOneShots(); }
    void NotifyReset() override {}
    void NotifyUpdate(AudioEngine*) override {}
    void NotifyEngineDestroyed() override {
        engine = nullptr;
        ClearOneShots();
    }
    void NotifyTrim() override {}
    void CollectStatistics(EngineStatistics& statistics) const override {
        statistics.playingOneShots += PendingOneShots();
        statistics.audioBytes += sampleDataBytes;
    }
    void NotifyParentDestroyed() override {}
};

struct VoiceControl {
    IXAudio2SourceVoice* voice = nullptr;
    SoundState state = Stopped;
    AudioEngine* engine = nullptr;
    float volume = 1.0f;
    float pitch = 0.0f;
    float frequencyRatio = 1.0f;
    float pan = 0.0f;
    uint32_t sourceChannels = 0;
    uint32_t destinationChannels = 0;

    void Stop(bool immediate, bool& looped) noexcept;
    void SetPan(float newPan);
};

struct SoundEffectInstance::Impl final : IVoiceNotify {
    VoiceControl control;
    SoundEffect* sound = nullptr;
    bool looped = false;
    // Paused by the library-wide pause (or played during it): starts when it ends.
    bool heldByPause = false;

    ~Impl() override;

    // Stops, flushes and destroys the voice (the engine or the sound is going away).
    void DropVoice() noexcept;

    void NotifyBufferEnd() override {}
    void NotifyCriticalError() override;
    void NotifyReset() override;
    void NotifyUpdate(AudioEngine*) override {}
    void NotifyEngineDestroyed() override;
    void NotifyTrim() override;
    void CollectStatistics(EngineStatistics& statistics) const override;
    void NotifyParentDestroyed() override;
};

}  // namespace DirectX
