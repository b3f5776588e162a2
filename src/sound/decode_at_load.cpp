#include "sound/decode_at_load.h"

#include "sound/sound_effect.h"
#include "sound/xwma_decode.h"
#include "platform/wma_decoder.h"
#include "wave/xwma_packets.h"
#include "wave/loop_region.h"
#include "wave/wave_format.h"

namespace DirectX {
namespace {

bool IsXwma(const WaveFileData& data) {
    const uint32_t tag = EffectiveFormatTag(data.format);
    return (tag == WAVE_FORMAT_WMAUDIO2 || tag == WAVE_FORMAT_WMAUDIO3) &&
           ValidateWaveFormat(data.format) && data.sampleData && data.sampleDataBytes != 0;
}

// The packet table is outside input and the platform trusts it to say where each
// packet's audio ends, so it is checked on every platform; where the platform cannot
// decode WMA, the sound is decoded here.
HRESULT CheckAndDecodeXwma(const WaveFileData& data, DecodedAudio& out, LoadFailure& failure) {
    const PacketTableCheck table =
        CheckPacketTable(data.format, data.sampleDataBytes, data.seekTable, data.seekEntryCount);
    if (table.fault == PacketTableFault::Missing) return S_OK;  // refused with its own words later
    if (table.fault != PacketTableFault::None) {
        failure.step = LoadStep::Accept;
        failure.detail =
            DescribePacketTableFault(table, data.format, data.sampleDataBytes, data.seekEntryCount);
        return E_FAIL;
    }
    if (brellow::platform::BackendDecodesWma()) return S_OK;
    const uint64_t channels = data.format->nChannels;
    const uint64_t bytes = table.decodedBytes / (2 * channels) * channels * sizeof(float);
    if (bytes > DecodedByteLimit()) {
        failure.step = LoadStep::Decode;
        failure.codecTag = EffectiveFormatTag(data.format);
        failure.decode = DecodeResult{E_OUTOFMEMORY, DecodeFault::TooLarge, bytes, 0};
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = DecodeXwma(data, table.decodedBytes, out, failure.detail);
    if (FAILED(hr)) failure.step = LoadStep::Decode;
    return hr;
}

}  // namespace

HRESULT DecodeForPlatform(const WaveFileData& data, DecodedAudio& out, LoadFailure& failure) {
    DecodeResult decoded;
    if (IsXwma(data)) return CheckAndDecodeXwma(data, out, failure);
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
