// Feeds arbitrary bytes to the WAV parser and, when it accepts them, the format rules
// and the loop-region fit. Every pointer the parser hands out must lie inside the
// input, and every loop region that would reach the platform inside the audio.
#include "wave/codecs.h"
#include "wave/loop_region.h"
#include "wave/wav_file.h"
#include "wave/wave_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool Inside(const uint8_t* begin, size_t size, const void* p, uint64_t bytes) {
    const auto* at = static_cast<const uint8_t*>(p);
    return at >= begin && static_cast<uint64_t>(at - begin) + bytes <= size;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    DirectX::WaveFileData data;
    const HRESULT hr = DirectX::ParseWaveBuffer(input, size, &data);
    if (hr == S_OK) {
        Check(Inside(input, size, data.format, 16));
        Check(Inside(input, size, data.sampleData, data.sampleDataBytes));
        Check(data.sampleDataBytes != 0);
        Check(data.seekTable != nullptr || data.seekEntryCount == 0);
        if (data.seekTable) Check(Inside(input, size, data.seekTable, uint64_t{4} * data.seekEntryCount));
        const bool valid = DirectX::ValidateWaveFormat(data.format);
        const uint32_t tag = DirectX::EffectiveFormatTag(data.format);
        // Whatever validates has a tag the system knows.
        if (valid) Check(tag == 1 || tag == 2 || tag == 3 || tag == 0x161 || tag == 0x162);
        if (valid) {
            const DirectX::LoopRegion loop = DirectX::FitLoopRegion(
                data.format, data.sampleDataBytes, data.loopBeginSample, data.loopSampleCount);
            const uint64_t frames = DirectX::PlayableFrames(data.format, data.sampleDataBytes);
            Check(uint64_t{loop.begin} + loop.length <= frames);
            Check(loop.length != 0 || loop.begin == 0);
            if (tag == 2 && loop.length != 0) {
                uint16_t samplesPerBlock;
                std::memcpy(&samplesPerBlock, reinterpret_cast<const uint8_t*>(data.format) + 18, 2);
                Check(loop.begin % samplesPerBlock == 0 && loop.length % samplesPerBlock == 0);
            }
        }
        float matrix[DirectX::kPanMatrixEntries];
        DirectX::BuildPanMatrix(0.3f, data.format->nChannels, matrix);

        // What is decoded at load: a success is audio the platform plays, of the size
        // announced; the decoder reads only the data chunk.
        DirectX::DecodedAudio audio;
        DirectX::DecodeResult result;
        bool decoded = false;
        if (DirectX::IsDecodedCodec(data.format) &&
            DirectX::CodecFormatProblem(data.format, data.formatBytes).empty()) {
            result = DirectX::DecodeCodec(data.format, data.sampleData, data.sampleDataBytes,
                                          uint64_t{64} << 20, audio);
            decoded = true;
        } else if (valid && tag == 2) {
            result = DirectX::DecodeMsAdpcm(data.format, data.sampleData, data.sampleDataBytes,
                                            uint64_t{64} << 20, audio);
            decoded = true;
        }
        if (decoded && SUCCEEDED(result.hr)) {
            Check(DirectX::ValidateWaveFormat(&audio.format));
            Check(audio.bytes == DirectX::DecodedSize(data.format, data.sampleDataBytes));
            Check(uint64_t{audio.frames} * audio.format.nBlockAlign == audio.bytes);
        }
        if (decoded && FAILED(result.hr)) Check(audio.samples == nullptr);
    } else {
        Check(FAILED(hr));
    }

    // The rules on their own, on any record-sized input.
    if (size >= DirectX::kAdpcmFormatBytes) {
        const auto* record = reinterpret_cast<const WAVEFORMATEX*>(input);
        (void)DirectX::ValidateWaveFormat(record);
        (void)DirectX::EffectiveFormatTag(record);
    }
    if (size >= 8) {
        float pan;
        uint32_t channels;
        std::memcpy(&pan, input, sizeof(pan));
        std::memcpy(&channels, input + 4, sizeof(channels));
        float matrix[DirectX::kPanMatrixEntries];
        (void)DirectX::BuildPanMatrix(pan, channels, matrix);
    }
    return 0;
}
