// The loop region a sound may hand to the platform. A file's loop chunk is outside
// input: the platform reads wherever the region points, so a region that does not fit
// the audio must never reach it.
#pragma once

#include "platform/xaudio2.h"

#include <cstdint>

namespace DirectX {

struct LoopRegion {
    uint32_t begin = 0;
    uint32_t length = 0;  // 0: the whole sound loops
};

// Frames the platform plays from `dataBytes` of audio: whole frames for PCM and float,
// whole blocks times samples per block for MS-ADPCM; 0 for formats without fixed frames
// (xWMA), which never carry a loop region.
uint64_t PlayableFrames(const WAVEFORMATEX* format, uint32_t dataBytes);

// The file's region (`begin`, `length` as the reader gave them) made safe to submit:
//  - a region that starts inside the audio but runs past its end is cut at the end
//    (writers that store an exclusive end, end == frame count, are common);
//  - a region that is empty, starts at or past the end, or whose end lies beyond 2^32
//    (a wrapped or huge length) is dropped: the whole sound loops;
//  - for MS-ADPCM both ends move to the nearest block boundary, the region keeps at
//    least one block: the audio decodes in whole blocks, and a platform left to
//    round it does so its own way (FAudio moves each end down).
// Worked in 64 bits, so no length can wrap.
LoopRegion FitLoopRegion(const WAVEFORMATEX* format, uint32_t dataBytes, uint32_t begin,
                         uint32_t length);

// False when the file's region, cut to the audio as FitLoopRegion cuts it, has an end
// off the MS-ADPCM block boundaries (the platform could loop it only moved); true for
// every other format and when no region would be kept.
bool LoopOnBlockBoundaries(const WAVEFORMATEX* format, uint32_t dataBytes, uint32_t begin,
                           uint32_t length);

}  // namespace DirectX
