// WAV file reading: one heap buffer holding the file (or its RIFF form), and a record of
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

// Reads the file into `buffer` (reset by the call). A file of up to 16 MiB is read
// whole. Of a larger one the first 16 MiB are read, and only if the reader finds a RIFF
// header there does it read on: as far as the reader looks for chunks (12 bytes past the
// header plus the RIFF size) and to the end of any chunk found there that runs past it.
// `bytesRead` is what `buffer` holds, written only when the read is attempted.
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

// Where ParseWaveBuffer stopped, so that a failed load is put into words from the
// reader's own walk (sound/load_errors.cpp) rather than from a second one.
enum class WaveFault : uint8_t {
    None,
    TooShort,          // fewer than 34 bytes
    NoRiff,            // no "RIFF" chunk
    NoForm,            // a RIFF size below 4
    RiffCut,           // the form type lies past the bytes
    NotWave,           // a form neither "WAVE" nor "XWMA"
    BodyCut,           // the body holds not one chunk header
    NoFmt,
    FmtTooSmall,       // a "fmt " chunk under 16 bytes
    ChunkCut,          // the payload of the chunk at `chunk` runs past the bytes
    FmtTooShortForTag, // the size rules of `tag`
    UnsupportedTag,    // `tag` (of an extensible record: `subTag`) is not read
    SubFormatNotBase,  // an extensible sub-format off the base GUID
    NoData,
    EmptyData,
    SeekTableNotWhole, // a packet or seek table of other than whole 4-byte entries
};

struct WaveWalk {
    WaveFault fault = WaveFault::None;
    uint32_t form = 0;
    int64_t fmt = -1;    // offset of the "fmt " chunk header, once found
    int64_t chunk = -1;  // offset of the chunk header that ChunkCut names
    uint32_t tag = 0;    // the record's own tag, once read
    uint32_t subTag = 0; // an extensible record's sub-format tag
};

// LoadWaveFile's checks on bytes already in memory: `data` points into `buffer`
// afterwards. Null `data` gives E_INVALIDARG, null `buffer` E_POINTER. `walk`, when
// given, says where a failure was found.
HRESULT ParseWaveBuffer(const uint8_t* buffer, size_t bytes, WaveFileData* data,
                        WaveWalk* walk = nullptr);

}  // namespace DirectX
