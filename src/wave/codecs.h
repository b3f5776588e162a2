// Codecs the platform does not take, decoded once at load into a format every back end
// plays: IMA ADPCM, mu-law and A-law to 16-bit PCM, 64-bit float to 32-bit float, and
// MS-ADPCM to 16-bit PCM (for loops that do not fall on its block boundaries). Pure
// code: no allocation beyond the output, nothing raised.
#pragma once

#include "platform/xaudio2.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace DirectX {

constexpr uint32_t kTagAlaw = 0x0006, kTagMulaw = 0x0007, kTagImaAdpcm = 0x0011;

// What one load may decode to. Larger files are refused before anything is decoded.
constexpr uint64_t kDecodedByteLimit = uint64_t{1} << 30;

// Audio in a format the platform plays, owned by the sound that holds it.
struct DecodedAudio {
    WAVEFORMATEX format = {};  // plain PCM 16-bit or float 32-bit, cbSize 0
    std::unique_ptr<uint8_t[]> samples;
    uint32_t bytes = 0;
    uint32_t frames = 0;
};

// True for the formats that are played only once decoded: tags 6, 7 and 0x11 and 64-bit
// float, plain or extensible. MS-ADPCM is not among them (see DecodeMsAdpcm).
bool IsDecodedCodec(const WAVEFORMATEX* format);

// Why a format of IsDecodedCodec cannot be decoded, in words for a load failure
// ("4-bit IMA ADPCM only ..."); empty when it can. `formatBytes` is the "fmt " size.
std::string CodecFormatProblem(const WAVEFORMATEX* format, uint32_t formatBytes);

// What went wrong decoding; the HRESULT goes with it.
enum class DecodeFault {
    None,
    NoWholeUnit,   // the data holds not one frame or block header: cut short
    DamagedBlock,  // a block header out of range (IMA step index, MS-ADPCM predictor)
    TooLarge,      // more than `limit` bytes once decoded
    OutOfMemory,
};

struct DecodeResult {
    HRESULT hr = S_OK;
    DecodeFault fault = DecodeFault::None;
    uint64_t decodedBytes = 0;  // what the data decodes to (TooLarge), or did
    uint64_t block = 0;         // the damaged block's index (DamagedBlock)
};

// The decoded size of `bytes` of audio in `format` (one of IsDecodedCodec, or MS-ADPCM),
// without decoding; 0 when nothing decodes.
uint64_t DecodedSize(const WAVEFORMATEX* format, uint32_t bytes);

// Decodes `bytes` of audio in a format CodecFormatProblem accepts. A trailing partial
// frame is dropped; a partial IMA ADPCM block decodes as far as its whole 4-byte groups
// reach, as other readers do. Failures leave `out` as it was.
DecodeResult DecodeCodec(const WAVEFORMATEX* format, const uint8_t* data, uint32_t bytes,
                         uint64_t limit, DecodedAudio& out);

// MS-ADPCM (a record ValidateWaveFormat accepts) to 16-bit PCM, whole blocks only: the
// platform, too, plays only whole blocks.
DecodeResult DecodeMsAdpcm(const WAVEFORMATEX* format, const uint8_t* data, uint32_t bytes,
                           uint64_t limit, DecodedAudio& out);

}  // namespace DirectX
