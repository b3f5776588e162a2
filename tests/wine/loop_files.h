// Files with loop regions for the Windows tests: ten sections of silence at 48 kHz, each
// opened by a 1 kHz burst whose length names the section (96 + 48 * section frames), so
// that a capture tells which sections played in which order. PCM or MS-ADPCM.
#pragma once

#include "riff_files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace brellow_wine {

// Builds a mono WAVE image in memory whose audio is split into equal sections, each marked by a
// tone burst of its own length. SectionedSamples makes the PCM, EncodeAdpcm packs it into 4-bit
// blocks when asked, and SectionedLoopWav writes the format, data and loop chunks and wraps them
// in a RIFF header. The loop chunk comes last, in one of two layouts that state the region's end
// differently.
inline constexpr uint32_t kLoopRate = 48000, kLoopSections = 10, kLoopSectionFrames = 960;
inline constexpr uint32_t kLoopFrames = kLoopSections * kLoopSectionFrames;
// A section is 15 whole blocks (960 / 64), so section borders fall on block borders and the last
// block is full.
inline constexpr uint32_t kAdpcmSamplesPerBlock = 64;

inline std::vector<int16_t> SectionedSamples() {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<int16_t> out(kLoopFrames, 0);
    // At 48 frames per cycle the bursts hold 2 to 11 whole cycles: section 0 has 96 frames,
    // section 9 has 528, which still leaves silence before the section ends at 960.
    for (uint32_t s = 0; s < kLoopSections; ++s)
        for (uint32_t f = 0; f < 96 + 48 * s; ++f)
            out[s * kLoopSectionFrames + f] =
                static_cast<int16_t>(std::lround(16383.0 * std::sin(2.0 * kPi * 1000.0 * f / kLoopRate)));
    return out;
}

// Mono MS-ADPCM with predictor 0 of the standard table in every block.
inline std::vector<uint8_t> EncodeAdpcm(const std::vector<int16_t>& pcm, uint32_t samplesPerBlock) {
    static const int kAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                        768, 614, 512, 409, 307, 230, 230, 230};
    const auto at = [&](size_t i) -> int { return i < pcm.size() ? pcm[i] : 0; };
    std::vector<uint8_t> out;
    for (size_t start = 0; start < pcm.size(); start += samplesPerBlock) {
        // The first step is the jump from the second to the third sample, at least 16 so that the
        // division below is never by zero. In the first block, samples 0, 2138 and 4240 give 2102.
        int sample1 = at(start + 1), delta = std::max(16, std::abs(at(start + 2) - at(start + 1)));
        out.push_back(0);
        Put16(out, static_cast<uint16_t>(delta));
        Put16(out, static_cast<uint16_t>(sample1));
        Put16(out, static_cast<uint16_t>(at(start)));
        bool high = true;
        uint8_t byte = 0;
        for (size_t f = start + 2; f < start + samplesPerBlock; ++f) {
            // Predictor 0 expects the previous decoded sample again, so the nibble is the
            // difference in steps. sample1 tracks the decoded value, not the input, so rounding
            // errors don't pile up.
            int nibble = static_cast<int>(std::lround(double(at(f) - sample1) / delta));
            nibble = std::clamp(nibble, -8, 7);
            sample1 = std::clamp(sample1 + nibble * delta, -32768, 32767);
            delta = std::max(16, (kAdaptation[nibble & 0xF] * delta) / 256);
            if (high) byte = static_cast<uint8_t>((nibble & 0xF) << 4);
            else out.push_back(static_cast<uint8_t>(byte | (nibble & 0xF)));
            high = !high;
        }
    }
    return out;
}

// `smpl`: a = start, b = inclusive end; otherwise `wsmp`: a = start, b = length.
inline std::vector<uint8_t> SectionedLoopWav(bool adpcm, bool smpl, uint32_t a, uint32_t b) {
    const std::vector<int16_t> pcm = SectionedSamples();
    std::vector<uint8_t> body;
    if (adpcm) {
        // Seven header bytes, which already carry two samples, plus 62 samples at two per byte
        // give 38.
        const uint32_t spb = kAdpcmSamplesPerBlock, blockAlign = 7 + (spb - 2) / 2;
        std::vector<uint8_t> fmt = Format(2, 1, kLoopRate, kLoopRate / spb * blockAlign,
                                          static_cast<uint16_t>(blockAlign), 4, false);
        Put16(fmt, 32);
        Put16(fmt, static_cast<uint16_t>(spb));
        Put16(fmt, 7);
        static const int16_t kCoefficients[14] = {256, 0, 512, -256, 0, 0, 192, 64,
                                                  240, 0, 460, -208, 392, -232};
        for (int16_t c : kCoefficients) Put16(fmt, static_cast<uint16_t>(c));
        PutChunk(body, "fmt ", fmt);
        PutChunk(body, "data", EncodeAdpcm(pcm, spb));
    } else {
        PutChunk(body, "fmt ", Format(1, 1, kLoopRate, kLoopRate * 2, 2, 16, false));
        std::vector<uint8_t> data;
        for (int16_t v : pcm) Put16(data, static_cast<uint16_t>(v));
        PutChunk(body, "data", data);
    }
    std::vector<uint8_t> loop;
    if (smpl) {
        for (int i = 0; i < 7; ++i) Put32(loop, 0);
        Put32(loop, 1);  // loops
        Put32(loop, 0);
        Put32(loop, 0);  // identifier
        Put32(loop, 0);  // forward
        // To loop section 2 alone, a is 1920 and b is 2879 here; in the other layout b is 960.
        Put32(loop, a);
        Put32(loop, b);
        Put32(loop, 0);
        Put32(loop, 0);
        PutChunk(body, "smpl", loop);
    } else {
        Put32(loop, 20);  // header size
        Put32(loop, 0);
        Put32(loop, 0);
        Put32(loop, 0);
        Put32(loop, 1);   // loops
        Put32(loop, 16);
        Put32(loop, 0);   // forward
        Put32(loop, a);
        Put32(loop, b);
        PutChunk(body, "wsmp", loop);
    }
    return Riff("WAVE", body);
}

}  // namespace brellow_wine
