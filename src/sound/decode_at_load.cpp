#include "sound/decode_at_load.h"

#include "sound/sound_effect.h"
#include "wave/loop_region.h"
#include "wave/wave_format.h"

namespace DirectX {

HRESULT DecodeForPlatform(const WaveFileData& data, DecodedAudio& out, LoadFailure& failure) {
    DecodeResult decoded;
    if (IsDecodedCodec(data.format)) {
        failure.detail = CodecFormatProblem(data.format, data.formatBytes);
        if (!failure.detail.empty()) {
            failure.step = LoadStep::Accept;
            return E_INVALIDARG;
        }
        decoded = DecodeCodec(data.format, data.sampleData, data.sampleDataBytes,
                              DecodedByteLimit(), out);
    } else if (ValidateWaveFormat(data.format) && data.sampleData && data.sampleDataBytes != 0 &&
               EffectiveFormatTag(data.format) == WAVE_FORMAT_ADPCM &&
               !LoopOnBlockBoundaries(data.format, data.sampleDataBytes, data.loopBeginSample,
                                      data.loopSampleCount)) {
        // The platform loops MS-ADPCM in whole blocks only; as PCM the loop is exact.
        decoded = DecodeMsAdpcm(data.format, data.sampleData, data.sampleDataBytes,
                                DecodedByteLimit(), out);
    } else {
        return S_OK;
    }
    if (SUCCEEDED(decoded.hr)) return S_OK;
    failure.step = LoadStep::Decode;
    failure.codecTag = EffectiveFormatTag(data.format);
    failure.decode = decoded;
    return decoded.hr;
}

}  // namespace DirectX
