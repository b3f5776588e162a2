// Small RIFF files for the Windows tests, built in memory.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace brellow_wine {

inline void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
inline void PutId(std::vector<uint8_t>& out, const char* id) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(id[i]));
}

inline void PutChunk(std::vector<uint8_t>& out, const char* id, const std::vector<uint8_t>& payload) {
    PutId(out, id);
    Put32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

inline std::vector<uint8_t> Riff(const char* form, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    PutId(out, "RIFF");
    Put32(out, static_cast<uint32_t>(body.size() + 4));
    PutId(out, form);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::vector<uint8_t> Format(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avgBytes,
                                   uint16_t blockAlign, uint16_t bits, bool withCbSize) {
    std::vector<uint8_t> fmt;
    Put16(fmt, tag);
    Put16(fmt, channels);
    Put32(fmt, rate);
    Put32(fmt, avgBytes);
    Put16(fmt, blockAlign);
    Put16(fmt, bits);
    if (withCbSize) Put16(fmt, 0);
    return fmt;
}

// A 16-bit sine at 44100 Hz (or `rate`), the same wave on one channel per peak (0..1),
// interleaved.
inline std::vector<uint8_t> ToneWavPeaks(double frequency, double seconds,
                                         const std::vector<double>& peaks, uint32_t rate = 44100) {
    constexpr double kPi = 3.14159265358979323846;
    const uint32_t frames = static_cast<uint32_t>(seconds * rate);
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < frames; ++i) {
        const double v = std::sin(2.0 * kPi * frequency * i / rate);
        for (double peak : peaks)
            Put16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(peak * v * 32767.0))));
    }
    const auto channels = static_cast<uint16_t>(peaks.size());
    const auto align = static_cast<uint16_t>(2 * channels);
    std::vector<uint8_t> body;
    PutChunk(body, "fmt ", Format(1, channels, rate, rate * align, align, 16, false));
    PutChunk(body, "data", data);
    return Riff("WAVE", body);
}

// A mono tone with the given peak.
inline std::vector<uint8_t> ToneWav(double frequency, double seconds, double peak) {
    return ToneWavPeaks(frequency, seconds, {peak});
}

// The same sine at the same peak on each of `channels` channels.
inline std::vector<uint8_t> ToneWavChannels(double frequency, double seconds, double peak,
                                            uint16_t channels, uint32_t rate = 44100) {
    return ToneWavPeaks(frequency, seconds, std::vector<double>(channels, peak), rate);
}

// A stereo tone, its own peak on each side, so that a matrix that swaps or mixes the
// sides shows in the levels.
inline std::vector<uint8_t> StereoToneWav(double frequency, double seconds, double leftPeak,
                                          double rightPeak) {
    return ToneWavPeaks(frequency, seconds, {leftPeak, rightPeak});
}

// An xWMA file: a WMA v2 stereo format, `packets` packets of 2230 bytes and, when
// asked, the "dpds" table of cumulative decoded bytes per packet. The packets are no
// real encoding: they exercise the submission with the packet table, not decoding.
inline constexpr uint32_t kXwmaDecodedBytesPerPacket = 4096 * 4;  // 4096 stereo 16-bit frames

inline std::vector<uint8_t> XwmaFile(uint32_t packets, bool withPacketTable) {
    const uint16_t blockAlign = 2230;
    std::vector<uint8_t> body;
    PutChunk(body, "fmt ", Format(0x161, 2, 44100, 6000, blockAlign, 16, true));
    if (withPacketTable) {
        std::vector<uint8_t> dpds;
        for (uint32_t i = 1; i <= packets; ++i) Put32(dpds, i * kXwmaDecodedBytesPerPacket);
        PutChunk(body, "dpds", dpds);
    }
    std::vector<uint8_t> data(static_cast<size_t>(packets) * blockAlign);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    PutChunk(body, "data", data);
    return Riff("XWMA", body);
}

}  // namespace brellow_wine
