// xWMA turned into 32-bit float PCM at load, for back ends that cannot play it.
#pragma once

#include "platform/xaudio2.h"
#include "wave/codecs.h"
#include "wave/wav_file.h"

#include <cstdint>
#include <string>

namespace DirectX {

// Decodes a file whose packet table was checked (CheckPacketTable) to exactly the length
// the table gives (`decodedBytes16`, its last entry). The sound has no loop region of its
// own: a looped play loops it whole. The caller has checked the decoded size against its
// limit. On failure `reason` is one clause for the load's message and `out` is unchanged.
HRESULT DecodeXwma(const WaveFileData& data, uint64_t decodedBytes16, DecodedAudio& out,
                   std::string& reason);

}  // namespace DirectX
