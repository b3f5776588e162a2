// WAV file reading: one heap buffer holding the whole file, and a record of
// pointers into it. Every failure is an HRESULT; nothing is raised.
#pragma once

#include "platform/system.h"
#include "platform/xaudio2.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace DirectX {

struct WaveFileData {
    const WAVEFORMATEX* format = nullptr;  // no alignment guarantee
    const uint8_t* sampleData = nullptr;
    uint32_t sampleDataBytes = 0;
    uint32_t loopBeginSample = 0;
    uint32_t loopSampleCount = 0;
    const uint32_t* seekTable = nullptr;  // no alignment guarantee
    uint32_t seekEntryCount = 0;
    // Size of the "fmt " payload: a plain PCM or float record may stop before cbSize.
    uint32_t formatBytes = 0;
};

// Reads the whole file into `buffer` (reset by the call). `bytesRead` is written only
// when the read is attempted.
HRESULT ReadFileContents(const brellow::platform::PathChar* fileName,
                         std::unique_ptr<uint8_t[]>& buffer, uint32_t& bytesRead);

// The header of the first chunk with `id` in [start, limit), or null. Never reads a
// header byte outside [start, bufferEnd): a walk that would step past the
// bytes read ends with the chunk not found.
const uint8_t* LocateChunk(const uint8_t* start, const uint8_t* limit, uint32_t id,
                           const uint8_t* bufferEnd);

// Reads and locates. `data` is required (null gives E_INVALIDARG, nothing read); on
// S_OK every field is set.
HRESULT LoadWaveFile(const brellow::platform::PathChar* fileName,
                     std::unique_ptr<uint8_t[]>& buffer, WaveFileData* data);

// LoadWaveFile's checks on bytes already in memory: `data` points into `buffer`
// afterwards. Null `data` gives E_INVALIDARG, null `buffer` E_POINTER.
HRESULT ParseWaveBuffer(const uint8_t* buffer, size_t bytes, WaveFileData* data);

}  // namespace DirectX
