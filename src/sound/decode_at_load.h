// Formats the platform does not take, decoded once at load into audio it plays (see
// wave/codecs.h). A sound holding decoded audio plays it like any other: its format,
// data and loop region (in frames, as the file gives it) are the decoded ones, and the
// file's bytes are not kept.
#pragma once

#include "sound/load_errors.h"
#include "wave/codecs.h"
#include "wave/wav_file.h"

namespace DirectX {

// Decodes `data`'s audio into `out` when its format needs it, at most DecodedByteLimit()
// bytes. S_OK when it did or had no need to (then `out` stays empty); otherwise the
// failure's code, with `failure` told why, and `out` empty.
HRESULT DecodeForPlatform(const WaveFileData& data, DecodedAudio& out, LoadFailure& failure);

}  // namespace DirectX
