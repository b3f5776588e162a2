// xWMA turned into 32-bit float PCM at load, for back ends that cannot play it.
#pragma once

#include "platform/xaudio2.h"
#include "wave/wav_file.h"

#include <cstdint>
#include <memory>
#include <string>

namespace DirectX {

// The most one xWMA load may decode to: float samples, 4 bytes each.
constexpr uint64_t kMaxDecodedXwmaBytes = 1ull << 30;

struct DecodedAudio {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
    WAVEFORMATEX format = {};  // IEEE float, 32 bits, the file's rate and channels
};

// Decodes a file whose packet table was checked (CheckPacketTable) to exactly the length
// the table gives. The sound has no loop region of its own: a looped play loops it whole.
// On failure `reason` is one clause for the load's message and `out` is unchanged.
HRESULT DecodeXwma(const WaveFileData& data, uint64_t decodedBytes16, DecodedAudio& out,
                   std::string& reason);

}  // namespace DirectX
