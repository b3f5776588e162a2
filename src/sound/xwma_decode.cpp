#include "sound/xwma_decode.h"

#include "platform/wma_decoder.h"
#include "wave/wave_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace DirectX {

HRESULT DecodeXwma(const WaveFileData& data, uint64_t decodedBytes16, DecodedAudio& out,
                   std::string& reason) {
    WAVEFORMATEX record;
    std::memcpy(&record, data.format, 16);
    record.cbSize = data.formatBytes >= 18 ? reinterpret_cast<const uint8_t*>(data.format)[16] |
                                                 reinterpret_cast<const uint8_t*>(data.format)[17] << 8
                                           : 0;
    const uint32_t channels = record.nChannels;
    const uint64_t frames = decodedBytes16 / (2ull * channels);
    const uint64_t bytes = frames * channels * sizeof(float);

    brellow::platform::WmaStream stream;
    stream.formatTag = EffectiveFormatTag(data.format);
    stream.channels = channels;
    stream.sampleRate = record.nSamplesPerSec;
    stream.avgBytesPerSecond = record.nAvgBytesPerSec;
    stream.packetBytes = record.nBlockAlign;
    // An extensible record's extra bytes are its own fields, not the codec's.
    if (data.formatBytes > 18 && record.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        stream.codecData = reinterpret_cast<const uint8_t*>(data.format) + 18;
        stream.codecDataBytes = std::min<uint32_t>(record.cbSize, data.formatBytes - 18);
    }
    stream.packets = data.sampleData;
    stream.packetCount = data.sampleDataBytes / record.nBlockAlign;

    // Grown as the packets decode, not sized from the table: a small file whose table
    // claims far more than its packets hold costs no more than its packets.
    std::vector<float> samples;
    const auto result = brellow::platform::DecodeWmaPackets(stream, frames, samples);
    using Status = brellow::platform::WmaDecodeStatus;
    switch (result.status) {
        case Status::Ok: break;
        case Status::Unavailable:
        case Status::Unsupported:
            reason = result.reason;
            return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
        case Status::BadData:
            reason = result.reason;
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        case Status::OutOfMemory:
            reason = result.reason;
            return E_OUTOFMEMORY;
    }
    const uint64_t got = samples.size() / channels;
    // The table says how long the sound is; packets that decode to much less than that
    // are damaged or cut short. The decoder holds back its first frame (2048 samples at
    // 32 kHz and above, fewer below), so the real encodings come out that much short;
    // the end is made up with silence.
    if (got + 2048 < frames || got == 0) {
        char text[192];
        std::snprintf(text, sizeof(text),
                      "its xWMA packets decode to %llu frames where its packet table says %llu: "
                      "the file is damaged", static_cast<unsigned long long>(got),
                      static_cast<unsigned long long>(frames));
        reason = text;
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }

    DecodedAudio decoded;
    try {
        decoded.samples.reset(new uint8_t[static_cast<size_t>(bytes)]);
    } catch (const std::bad_alloc&) {
        reason = "out of memory: the decoded audio does not fit";
        return E_OUTOFMEMORY;
    }
    std::memcpy(decoded.samples.get(), samples.data(), samples.size() * sizeof(float));
    std::memset(decoded.samples.get() + samples.size() * sizeof(float), 0,
                static_cast<size_t>(bytes - samples.size() * sizeof(float)));
    decoded.bytes = static_cast<uint32_t>(bytes);
    decoded.frames = static_cast<uint32_t>(frames);
    decoded.format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    decoded.format.nChannels = static_cast<WORD>(channels);
    decoded.format.nSamplesPerSec = record.nSamplesPerSec;
    decoded.format.wBitsPerSample = 32;
    decoded.format.nBlockAlign = static_cast<WORD>(channels * sizeof(float));
    decoded.format.nAvgBytesPerSec = record.nSamplesPerSec * decoded.format.nBlockAlign;
    decoded.format.cbSize = 0;
    out = std::move(decoded);
    return S_OK;
}

}  // namespace DirectX
