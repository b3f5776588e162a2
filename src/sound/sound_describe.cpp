// What hosts learn about a loaded sound, and stopping its one-shots.
#include "sound/sound_internal.h"

#include "wave/loop_region.h"

#include <cstring>

namespace DirectX {

SoundDescription SoundEffect::Describe() const noexcept {
    const Impl& impl = *pImpl;
    SoundDescription d;
    const WAVEFORMATEX* format = impl.format;
    if (!format) return d;
    d.formatTag = EffectiveFormatTag(format);
    d.channels = format->nChannels;
    d.sampleRate = format->nSamplesPerSec;
    d.bitsPerSample = format->wBitsPerSample;
    // A decoded sound is described as its file is; its frames are the decoded ones.
    if (impl.decoded.samples) {
        d.formatTag = impl.fileFormatTag;
        d.bitsPerSample = impl.fileBitsPerSample;
    }
    if (impl.IsXwma()) {
        // The packet table's last entry is the whole decoded length, in 16-bit frames.
        const uint64_t frameBytes = uint64_t{format->nChannels} * 2;
        // The table sits in the file's bytes wherever its chunk put it: read, not loaded.
        if (impl.seekTable && impl.seekEntryCount && frameBytes) {
            uint32_t decodedBytes = 0;
            std::memcpy(&decodedBytes, impl.seekTable + (impl.seekEntryCount - 1), sizeof(decodedBytes));
            d.frames = decodedBytes / frameBytes;
        }
        return d;
    }
    d.frames = PlayableFrames(format, impl.sampleDataBytes);
    const LoopRegion loop =
        FitLoopRegion(format, impl.sampleDataBytes, impl.loopBeginSample, impl.loopSampleCount);
    d.loopStart = loop.begin;
    d.loopLength = loop.length;
    return d;
}

void SoundEffect::StopOneShots() noexcept {
    Impl& impl = *pImpl;
    // Only a sound with buffers queued can own a voice: the pool is not asked otherwise.
    if (impl.engine && impl.PendingOneShots() != 0) impl.engine->StopOneShots(&impl);
}

}  // namespace DirectX
