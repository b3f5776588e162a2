/*
 * Checks and adjusts a file's loop region against the audio it belongs to, counting in frames.
 * Both region functions take the total from PlayableFrames and cut the region's end to it. For
 * MS-ADPCM, LoopOnBlockBoundaries then tests whether the ends fall on block multiples, while
 * FitLoopRegion moves them there.
 */
#include "wave/loop_region.h"

#include "wave/wave_format.h"

#include <algorithm>
#include <cstring>

namespace DirectX {
namespace {

uint16_t Load16(const void* record, size_t offset) {
    uint16_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
    return value;
}

// Offsets in the record, which has no alignment guarantee.
constexpr size_t kBlockAlign = 12, kSamplesPerBlock = 18;

}  // namespace

uint64_t PlayableFrames(const WAVEFORMATEX* format, uint32_t dataBytes) {
    if (!format) return 0;
    const uint32_t blockAlign = Load16(format, kBlockAlign);
    if (blockAlign == 0) return 0;
    switch (EffectiveFormatTag(format)) {
        case WAVE_FORMAT_PCM:
        case WAVE_FORMAT_IEEE_FLOAT:
            return dataBytes / blockAlign;
        case WAVE_FORMAT_ADPCM:
            // Dividing first drops a partial block: 1000 bytes at 70 per block and 128 samples
            // give 14 * 128 = 1792 frames. The product can exceed 32 bits.
            return uint64_t{dataBytes / blockAlign} * Load16(format, kSamplesPerBlock);
        default:
            return 0;
    }
}

bool LoopOnBlockBoundaries(const WAVEFORMATEX* format, uint32_t dataBytes, uint32_t begin,
                           uint32_t length) {
    if (EffectiveFormatTag(format) != WAVE_FORMAT_ADPCM) return true;
    const uint64_t block = Load16(format, kSamplesPerBlock);
    const uint64_t frames = PlayableFrames(format, dataBytes);
    const uint64_t first = begin;
    uint64_t end = first + length;
    // The zero test on block must come before the remainders below, which divide by it.
    if (block == 0 || length == 0 || end > (uint64_t{1} << 32) || first >= frames) return true;
    end = std::min(end, frames);
    return first % block == 0 && end % block == 0;
}

LoopRegion FitLoopRegion(const WAVEFORMATEX* format, uint32_t dataBytes, uint32_t begin,
                         uint32_t length) {
    uint64_t frames = PlayableFrames(format, dataBytes);
    const bool adpcm = EffectiveFormatTag(format) == WAVE_FORMAT_ADPCM;
    uint64_t block = 1;
    if (adpcm) {
        block = Load16(format, kSamplesPerBlock);
        if (block == 0) return {};
        // Whole blocks that a 32-bit region can still name.
        frames = std::min<uint64_t>(frames, UINT32_MAX / block * block);
    }

    uint64_t first = begin;
    uint64_t end = first + length;
    if (length == 0 || end > (uint64_t{1} << 32) || first >= frames) return {};
    end = std::min(end, frames);

    if (adpcm) {
        // frames is a whole number of blocks, so every boundary used here is inside it.
        const auto nearest = [block](uint64_t at) { return (at + block / 2) / block * block; };
        // With 128-frame blocks, 100 to 300 becomes 128 to 256.
        first = nearest(first);
        // Rounding up can reach the end of the audio: of 1024 frames, 1000 becomes 1024, then
        // steps back to 896.
        if (first >= frames) first -= block;
        end = std::min(nearest(end), frames);
        // Both ends may round to one boundary; first is at most frames - block here, so the added
        // block still fits.
        if (end <= first) end = first + block;
    }
    return {static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)};
}

}  // namespace DirectX
