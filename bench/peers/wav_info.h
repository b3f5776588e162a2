// The little a host has to find in a WAV file before it can hand the audio to a
// platform that takes raw samples: the "fmt " record and the "data" bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace bench {

struct WavInfo {
    const uint8_t* format = nullptr;  // the "fmt " chunk as stored
    uint32_t formatSize = 0;
    const uint8_t* data = nullptr;
    uint32_t dataSize = 0;
    uint16_t tag = 0;  // 0xFFFE resolved to its subformat's tag
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t blockAlign = 0;
    uint16_t bits = 0;
    uint16_t samplesPerBlock = 0;  // MS-ADPCM
};

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline bool ParseWav(const uint8_t* bytes, size_t size, WavInfo& out) {
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return false;
    WavInfo info;
    size_t at = 12;
    while (at + 8 <= size) {
        const uint8_t* chunk = bytes + at;
        const uint32_t length = Le32(chunk + 4);
        if (length > size - at - 8) return false;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && length >= 16) {
            info.format = chunk + 8;
            info.formatSize = length;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            info.data = chunk + 8;
            info.dataSize = length;
        }
        at += 8 + size_t(length) + (length & 1);
    }
    if (!info.format || !info.data) return false;
    const uint8_t* f = info.format;
    info.tag = Le16(f);
    info.channels = Le16(f + 2);
    info.rate = Le32(f + 4);
    info.blockAlign = Le16(f + 12);
    info.bits = Le16(f + 14);
    if (info.tag == 0xFFFE && info.formatSize >= 40) info.tag = Le16(f + 24);
    if (info.tag == 2 && info.formatSize >= 20) info.samplesPerBlock = Le16(f + 18);
    out = info;
    return true;
}

}  // namespace bench
