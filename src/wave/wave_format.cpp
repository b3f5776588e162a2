/*
 * Accepts or refuses wave-format records, builds PCM, float and ADPCM records by the same
 * arithmetic, and works out speaker masks and pan gains. Validation loads the common fields into a
 * Base, bounds channels and rate, then picks a rule by tag; the extensible rule checks its extra
 * fields and hands the rest to the rule of its sub-format. Rules and builders share one set of
 * offsets and one coefficient table, so a change there moves both sides together. No state is kept
 * between calls, and the memory belongs to the caller.
 */
#include "wave/wave_format.h"

#include "platform/hot_path.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace DirectX {
namespace {

// Records sit at any address inside a file buffer, and the Windows headers do not
// promise them packed, so every field goes through a byte copy at its offset.
uint16_t Load16(const void* record, size_t offset) {
    uint16_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
    return value;
}

uint32_t Load32(const void* record, size_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
    return value;
}

// Keeps the low 16 bits only. A negative coefficient survives as its bit pattern: -256 is stored
// as 0xFF00, and the int16_t cast in AdpcmRule turns it back into -256.
void Store16(void* record, size_t offset, uint32_t value) {
    const auto narrow = static_cast<uint16_t>(value);
    std::memcpy(static_cast<uint8_t*>(record) + offset, &narrow, sizeof(narrow));
}

void Store32(void* record, size_t offset, uint32_t value) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof(value));
}

// Byte offsets into the record. Offsets 18 and 20 each serve two layouts, ADPCM and extensible, so
// those fields mean something only once the tag is known.
constexpr size_t kTag = 0, kChannels = 2, kRate = 4, kAvgBytes = 8, kBlockAlign = 12,
                 kBits = 14, kCbSize = 16, kSamplesPerBlock = 18, kValidBits = 18,
                 kNumCoef = 20, kCoefficients = 22, kChannelMask = 20, kSubFormat = 24;

constexpr uint32_t kTagPcm = 1, kTagAdpcm = 2, kTagFloat = 3, kTagWma2 = 0x161,
                   kTagWma3 = 0x162, kTagExtensible = 0xFFFE;

constexpr int16_t kStandardCoefficients[7][2] = {
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232},
};

// The last 12 bytes of 00000000-0000-0010-8000-00AA00389B71 in memory order.
constexpr uint8_t kBaseGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                       0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The first four GUID bytes carry the format tag and are skipped. The compare reads up to byte 40
// of the record, so cbSize must be known to be at least 22 beforehand (18 + 22 = 40).
bool OnBaseGuid(const void* record) {
    return std::memcmp(static_cast<const uint8_t*>(record) + kSubFormat + 4, kBaseGuidTail,
                       sizeof(kBaseGuidTail)) == 0;
}

struct Base {
    uint32_t channels, rate, avgBytes, blockAlign, bits;
};

// Reads the first 16 bytes and no more, because a plain PCM or float record may end before cbSize.
Base LoadBase(const void* record) {
    return {Load16(record, kChannels), Load32(record, kRate), Load32(record, kAvgBytes),
            Load16(record, kBlockAlign), Load16(record, kBits)};
}

bool IsPcmDepth(uint32_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// The depth test comes first so that the division by 8 is exact. The channel and rate limits
// checked earlier in ValidateWaveFormat keep the 32-bit product from wrapping. For 16-bit stereo
// at 44100 Hz the block is 2 * 16 / 8 = 4 bytes and the average 176400.
bool PcmRule(const Base& f) {
    if (!IsPcmDepth(f.bits)) return false;
    if (f.blockAlign != f.channels * f.bits / 8) return false;
    return f.avgBytes == f.blockAlign * f.rate;
}

bool FloatRule(const Base& f) {
    if (f.bits != 32) return false;
    if (f.blockAlign != f.channels * 4) return false;
    return f.avgBytes == f.blockAlign * f.rate;
}

// The byte rate of compressed data does not follow from block size and sample rate, so it only has
// to be nonzero. A nonzero block matters later: it is the packet size CheckPacketTable divides by.
bool WmaRule(const Base& f) { return f.bits == 16 && f.blockAlign != 0 && f.avgBytes != 0; }

bool AdpcmRule(const void* record, const Base& f) {
    if (f.channels != 1 && f.channels != 2) return false;
    if (f.bits != 4) return false;
    // 32 extra bytes: two for samples per block, two for the pair count and 7 * 4 for the pairs.
    // Checked before the table is read, since a shorter record would end inside it.
    if (Load16(record, kCbSize) != 32) return false;
    if (Load16(record, kNumCoef) != 7) return false;
    for (size_t i = 0; i < 7; ++i) {
        const auto coef1 = static_cast<int16_t>(Load16(record, kCoefficients + 4 * i));
        const auto coef2 = static_cast<int16_t>(Load16(record, kCoefficients + 4 * i + 2));
        if (coef1 != kStandardCoefficients[i][0] || coef2 != kStandardCoefficients[i][1])
            return false;
    }
    const int samplesPerBlock = Load16(record, kSamplesPerBlock);
    if (samplesPerBlock < 4 || samplesPerBlock > 64000) return false;
    // Signed from here on: a block smaller than its 7-byte-per-channel header makes the difference
    // below negative, which then cannot equal a sample count of 4 or more.
    const int channels = static_cast<int>(f.channels);
    // Samples after the first two take 4 bits each, so an odd mono count would leave half a byte.
    if (channels == 1 && (samplesPerBlock & 1) != 0) return false;
    const int blockAlign = static_cast<int>(f.blockAlign);
    // The header holds two samples per channel, the remaining bytes 4 bits per sample. A mono
    // block of 38 bytes gives (38 - 7) * 8 / 4 + 2 = 64.
    return samplesPerBlock == (blockAlign - 7 * channels) * 8 / (4 * channels) + 2;
}

// The cbSize test must precede all other reads here, as it shows that the mask and the GUID exist.
bool ExtensibleRule(const void* record, const Base& f) {
    if (Load16(record, kCbSize) < 22) return false;
    if (!OnBaseGuid(record)) return false;
    const uint32_t validBits = Load16(record, kValidBits);
    bool subFormatOk = false;
    switch (Load32(record, kSubFormat)) {
        case kTagPcm:
            // Valid bits may be fewer than the container's, such as 20 in 24, but not more; 0 is
            // accepted as unstated. The container itself still has to pass PcmRule.
            subFormatOk = (validBits == 0 || validBits == 8 || validBits == 16 || validBits == 20 ||
                           validBits == 24 || validBits == 32) &&
                          (validBits == 0 || validBits <= f.bits) && PcmRule(f);
            break;
        case kTagFloat:
            subFormatOk = (validBits == 0 || validBits == 32) && FloatRule(f);
            break;
        case kTagWma2:
        case kTagWma3:
            subFormatOk = WmaRule(f);
            break;
        default:
            return false;
    }
    if (!subFormatOk) return false;
    const uint32_t mask = Load32(record, kChannelMask);
    // A zero mask assigns no speakers and goes with any channel count.
    if (mask == 0) return true;
    uint32_t bitsSet = 0;
    // Each round clears the lowest set bit, so the loop counts speakers: mask 0x3F takes six
    // rounds and fits six channels only.
    for (uint32_t m = mask; m != 0; m &= m - 1) ++bitsSet;
    return bitsSet == f.channels;
}

}  // namespace

// The limits on channels and rate hold for every tag and run before the rules, which rely on them.
// Fields from cbSize onward are read only for ADPCM and extensible records.
bool ValidateWaveFormat(const WAVEFORMATEX* format) {
    if (!format) return false;
    const Base f = LoadBase(format);
    if (f.channels < 1 || f.channels > XAUDIO2_MAX_AUDIO_CHANNELS) return false;
    if (f.rate < XAUDIO2_MIN_SAMPLE_RATE || f.rate > XAUDIO2_MAX_SAMPLE_RATE) return false;
    switch (Load16(format, kTag)) {
        case kTagPcm: return PcmRule(f);
        case kTagAdpcm: return AdpcmRule(format, f);
        case kTagFloat: return FloatRule(f);
        case kTagWma2:
        case kTagWma3: return WmaRule(f);
        case kTagExtensible: return ExtensibleRule(format, f);
        default: return false;  // XMA2 among them
    }
}

// Gives the sub-format's tag for an extensible record, so callers can treat both forms alike. The
// result is 0 for null, or for an extensible record that is too short or off the base GUID; it
// does not mean the format is valid.
BRELLOW_HOT uint32_t EffectiveFormatTag(const WAVEFORMATEX* format) {
    if (!format) return 0;
    const uint32_t tag = Load16(format, kTag);
    if (tag != kTagExtensible) return tag;
    if (Load16(format, kCbSize) < 22 || !OnBaseGuid(format)) return 0;
    return Load32(format, kSubFormat);
}

// Each mask has as many bits set as there are channels, which is what ExtensibleRule demands.
// Counts outside 1 to 8 give 0, which that rule accepts too.
uint32_t ChannelMaskForCount(uint32_t channels) {
    switch (channels) {
        case 1: return SPEAKER_FRONT_CENTER;
        case 2: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        case 3: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_LOW_FREQUENCY;
        case 4:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
        case 5:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_LOW_FREQUENCY |
                   SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
        case 6:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
                   SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
        case 7:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
                   SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT |
                   SPEAKER_BACK_CENTER;
        case 8:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
                   SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT |
                   SPEAKER_FRONT_LEFT_OF_CENTER | SPEAKER_FRONT_RIGHT_OF_CENTER;
        default: return 0;
    }
}

// Writes 18 bytes, cbSize included, and checks no argument; ValidateWaveFormat is the test for the
// result.
void MakePcmFormat(WAVEFORMATEX* format, int sampleRate, int channels, int bitsPerSample) {
    const int blockAlign = channels * bitsPerSample / 8;
    Store16(format, kTag, kTagPcm);
    Store16(format, kChannels, static_cast<uint32_t>(channels));
    Store32(format, kRate, static_cast<uint32_t>(sampleRate));
    Store16(format, kBits, static_cast<uint32_t>(bitsPerSample));
    Store16(format, kBlockAlign, static_cast<uint32_t>(blockAlign));
    // Widened to 64 bits so that a large rate cannot overflow a signed int.
    Store32(format, kAvgBytes,
            static_cast<uint32_t>(static_cast<int64_t>(blockAlign) * sampleRate));
    Store16(format, kCbSize, 0);
}

void MakeFloatFormat(WAVEFORMATEX* format, int sampleRate, int channels) {
    Store16(format, kTag, kTagFloat);
    Store16(format, kChannels, static_cast<uint32_t>(channels));
    Store32(format, kRate, static_cast<uint32_t>(sampleRate));
    Store16(format, kBlockAlign, static_cast<uint32_t>(channels * 4));
    Store16(format, kBits, 32);
    Store16(format, kCbSize, 0);
    Store32(format, kAvgBytes,
            static_cast<uint32_t>(static_cast<int64_t>(channels) * 4 * sampleRate));
}

void MakeAdpcmFormat(void* storage, size_t capacity, int sampleRate, int channels,
                     int samplesPerBlock) {
    // Null storage is refused like too little of it: nothing can be written either way.
    if (!storage || capacity < kAdpcmFormatBytes || samplesPerBlock == 0)
        throw std::invalid_argument("ADPCMWAVEFORMAT");
    // The inverse of the formula in AdpcmRule: 64 mono samples give 7 + 62 * 4 / 8 = 38 bytes.
    const int64_t blockAlign =
        7 * static_cast<int64_t>(channels) +
        (static_cast<int64_t>(samplesPerBlock) - 2) * channels * 4 / 8;
    Store16(storage, kTag, kTagAdpcm);
    Store16(storage, kChannels, static_cast<uint32_t>(channels));
    Store32(storage, kRate, static_cast<uint32_t>(sampleRate));
    Store16(storage, kBits, 4);
    Store16(storage, kCbSize, 32);
    Store16(storage, kSamplesPerBlock, static_cast<uint32_t>(samplesPerBlock));
    Store16(storage, kBlockAlign, static_cast<uint32_t>(blockAlign));
    // Multiplied before dividing to lose less to rounding: 38 * 8000 / 64 = 4750 bytes per second.
    Store32(storage, kAvgBytes, static_cast<uint32_t>(blockAlign * sampleRate / samplesPerBlock));
    Store16(storage, kNumCoef, 7);
    for (size_t i = 0; i < 7; ++i) {
        Store16(storage, kCoefficients + 4 * i, static_cast<uint16_t>(kStandardCoefficients[i][0]));
        Store16(storage, kCoefficients + 4 * i + 2,
                static_cast<uint16_t>(kStandardCoefficients[i][1]));
    }
}

namespace {

float Clamp(float v) {
    if (v >= 1.0f) return 1.0f;
    if (v > -1.0f) return v;
    return -1.0f;  // NaN lands here too
}

}  // namespace

BRELLOW_HOT bool BuildPanMatrix(float pan, uint32_t sourceChannels, float* matrix) {
    if (!matrix) return false;
    for (size_t i = 0; i < kPanMatrixEntries; ++i) matrix[i] = 0.0f;
    switch (sourceChannels) {
        case 1:
            // Mono: entry 0 feeds the left output, entry 1 the right. The side panned towards
            // stays at 1 while the other fades, so pan 0.5 gives 0.5 and 1.
            matrix[0] = (pan < 0.0f || std::isnan(pan)) ? 1.0f : Clamp(1.0f - pan);
            matrix[1] = pan > 0.0f ? 1.0f : Clamp(1.0f + pan);
            return true;
        case 2:
            // Stereo: entries 0 and 1 are what the left output takes from source left and right, 2
            // and 3 the same for the right output. Panning left folds the right channel into the
            // left output: pan -0.5 gives 0.75, 0.25, 0, 0.5, and pan -1 gives 0.5, 0.5, 0, 0.
            if (pan >= -1.0f && pan <= 0.0f) {
                matrix[0] = 1.0f + pan * 0.5f;
                matrix[1] = pan * -0.5f;
                matrix[2] = 0.0f;
                matrix[3] = 1.0f + pan;
            } else {
                matrix[0] = 1.0f - pan;
                matrix[1] = 0.0f;
                matrix[2] = pan * 0.5f;
                matrix[3] = 1.0f - pan * 0.5f;
            }
            return true;
        default:
            return false;
    }
}

}  // namespace DirectX
