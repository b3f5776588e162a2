// Words for a failed load: what the HRESULT means for this file and what to do.
#pragma once

#include "platform/system.h"
#include "platform/xaudio2.h"
#include "wave/codecs.h"

#include <cstdint>
#include <string>

namespace DirectX {

// Where the load stopped: reading the bytes, finding the chunks, judging the format, or
// decoding audio the platform does not take.
enum class LoadStep { Read, Parse, Accept, Decode };

struct LoadFailure {
    LoadStep step = LoadStep::Read;
    HRESULT hr = S_OK;
    // What was read, when anything was (the reader leaves it in the holder).
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    // A block in memory, or the file (which may be null: no path given).
    bool memory = false;
    const brellow::platform::PathChar* fileName = nullptr;
    // Words found where the fault was (a codec's format rules, the back end): said as
    // they are.
    std::string detail;
    // Decode: the format tag decoded and how decoding ended.
    uint32_t codecTag = 0;
    DecodeResult decode;
};

// One short clause, without the HRESULT or the file name, e.g. "the file does not exist".
std::string DescribeLoadFailure(const LoadFailure& failure);

// The name of a format tag and whether it can be played here, e.g. "IMA ADPCM".
// Null for a tag without a well-known name.
const char* FormatTagName(uint32_t tag);

}  // namespace DirectX
