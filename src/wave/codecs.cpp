/*
 * Checks and expands audio that is decoded at load: A-law, mu-law and IMA ADPCM to 16-bit PCM,
 * 64-bit float to 32-bit float, and Microsoft ADPCM to 16-bit PCM through an entry of its own.
 * CodecFormatProblem has to accept a record before DecodeCodec gets it, because the decoders
 * divide by its channels and block size without testing them again. DecodedSize predicts the
 * output, Prepare checks that against the limit and allocates it, and the decode loops then fill
 * exactly that much. Results are built in a local DecodedAudio and moved to the caller's at the
 * end, so a failed decode leaves `out` as it was.
 */
#include "wave/codecs.h"

#include "wave/wave_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace DirectX {
namespace {

uint16_t Load16(const void* at, size_t offset = 0) {
    uint16_t value;
    // Copied bytewise, since a header field or a sample inside a file block need not be aligned
    // for its type.
    std::memcpy(&value, static_cast<const uint8_t*>(at) + offset, sizeof(value));
    return value;
}

uint32_t Load32(const void* at, size_t offset = 0) {
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(at) + offset, sizeof(value));
    return value;
}

// Byte offsets into the format record. Samples per block and valid bits share offset 18: which one
// is there depends on whether the record is extensible.
constexpr size_t kChannels = 2, kRate = 4, kBlockAlign = 12, kBits = 14, kCbSize = 16,
                 kSamplesPerBlock = 18, kValidBits = 18, kChannelMask = 20;

struct Layout {
    uint32_t tag, channels, rate, blockAlign, bits;
};

Layout LayoutOf(const WAVEFORMATEX* format) {
    return {EffectiveFormatTag(format), Load16(format, kChannels), Load32(format, kRate),
            Load16(format, kBlockAlign), Load16(format, kBits)};
}

bool IsFloat64(const Layout& f) { return f.tag == WAVE_FORMAT_IEEE_FLOAT && f.bits == 64; }

// IMA ADPCM: a 4-byte header per channel, then groups of 4 bytes (8 samples) per channel.
uint32_t ImaSamplesPerBlock(const Layout& f) {
    // The 1 is the sample held in the header. Mono blocks of 256 bytes give 252 / 4 * 8 + 1 = 505,
    // and so do stereo blocks of 512. The block must be at least 4 bytes per channel, or the
    // unsigned subtraction wraps.
    return (f.blockAlign - 4 * f.channels) / (4 * f.channels) * 8 + 1;
}

// Frames in `bytes` of IMA ADPCM; a partial last block gives its header sample and its
// whole groups.
uint64_t ImaFrames(const Layout& f, uint32_t bytes) {
    const uint64_t whole = bytes / f.blockAlign;
    const uint32_t rest = bytes % f.blockAlign;
    uint64_t frames = whole * ImaSamplesPerBlock(f);
    // For 600 bytes of mono in blocks of 256, two whole blocks give 1010 frames and the 88 bytes
    // left give 1 + 21 * 8 = 169, together 1179. A rest shorter than the headers gives none.
    if (rest >= 4 * f.channels) frames += 1 + (rest - 4 * f.channels) / (4 * f.channels) * 8;
    return frames;
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
    // Longer messages are cut to 199 characters; snprintf still ends them with a zero.
    char text[200];
    std::snprintf(text, sizeof(text), format, args...);
    return text;
}

constexpr int kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// The two halves are alike because bit 3 of a nibble is just the sign. Magnitudes 0 to 3 move one
// step size down, 4 to 7 move two to eight up.
constexpr int kImaIndexSteps[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

int16_t Clamp16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// Running state of one channel within a block. `index` must stay within 0 to 88, the rows of
// kImaSteps.
struct ImaChannel {
    int32_t predictor = 0;
    int32_t index = 0;

    int16_t Expand(uint32_t nibble) {
        // The product form, as the common decoders compute it (the shift-and-add form of
        // the original description rounds differently, by a step or two).
        const int step = kImaSteps[index];
        // With index 0 (step 7) and predictor 0, nibble 5 gives 11 * 7 >> 3 = 9; the predictor
        // becomes 9 and the index 4.
        const int diff = ((2 * static_cast<int>(nibble & 7) + 1) * step) >> 3;
        predictor = Clamp16(nibble & 8 ? predictor - diff : predictor + diff);
        index = std::clamp(index + kImaIndexSteps[nibble], 0, 88);
        return static_cast<int16_t>(predictor);
    }
};

void Store16(uint8_t* out, size_t sample, int16_t value) {
    std::memcpy(out + 2 * sample, &value, sizeof(value));
}

// G.711, as the ITU reference expands it to 16 bits.
int16_t Mulaw(uint8_t code) {
    // Mu-law codes are stored inverted. 0xFF becomes 0 and decodes to 0x84 - 0x84 = 0; 0x80
    // becomes 0x7F, giving (252 << 7) - 132 = 32124.
    const uint32_t u = ~code & 0xFFu;
    int32_t t = static_cast<int32_t>(((u & 0x0F) << 3) + 0x84);
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>(u & 0x80 ? 0x84 - t : t - 0x84);
}

int16_t Alaw(uint8_t code) {
    // The XOR undoes the inversion of every other bit. Here a set top bit means positive, the
    // reverse of mu-law above. There is no zero: 0xD5 gives 8 and 0x55 gives -8, while 0xAA
    // reaches (240 + 264) << 6 = 32256.
    const uint32_t a = code ^ 0x55u;
    int32_t t = static_cast<int32_t>((a & 0x0F) << 4);
    const uint32_t segment = (a & 0x70) >> 4;
    if (segment == 0) t += 8;
    else if (segment == 1) t += 0x108;
    else t = (t + 0x108) << (segment - 1);
    return static_cast<int16_t>(a & 0x80 ? t : -t);
}

// Allocates the output for `frames` frames of `channels` at 16-bit PCM or 32-bit float.
DecodeResult Prepare(const Layout& f, uint64_t frames, bool toFloat, uint64_t limit,
                     DecodedAudio& out) {
    DecodeResult result;
    // Set before the checks, so that a refusal also carries the size that was asked for.
    result.decodedBytes = frames * f.channels * (toFloat ? 4 : 2);
    if (frames == 0) {
        result.hr = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
        result.fault = DecodeFault::NoWholeUnit;
        return result;
    }
    // UINT32_MAX applies whatever the limit is, because DecodedAudio keeps its byte count in 32
    // bits. The fault tells this case from a failed allocation, which has the same HRESULT.
    if (result.decodedBytes > limit || result.decodedBytes > UINT32_MAX) {
        result.hr = E_OUTOFMEMORY;
        result.fault = DecodeFault::TooLarge;
        return result;
    }
    out.samples.reset(new (std::nothrow) uint8_t[static_cast<size_t>(result.decodedBytes)]);
    if (!out.samples) {
        result.hr = E_OUTOFMEMORY;
        result.fault = DecodeFault::OutOfMemory;
        return result;
    }
    out.bytes = static_cast<uint32_t>(result.decodedBytes);
    out.frames = static_cast<uint32_t>(frames);
    if (toFloat) MakeFloatFormat(&out.format, static_cast<int>(f.rate), static_cast<int>(f.channels));
    else MakePcmFormat(&out.format, static_cast<int>(f.rate), static_cast<int>(f.channels), 16);
    return result;
}

bool DecodeIma(const Layout& f, const uint8_t* data, uint32_t bytes, uint8_t* out,
               DecodeResult& result) {
    const uint32_t channels = f.channels;
    size_t written = 0;  // samples
    uint64_t block = 0;
    // A short last block is decoded if its headers are complete, the same rule as in ImaFrames, so
    // the writes match what Prepare allocated.
    for (uint32_t at = 0; at + 4 * channels <= bytes; at += f.blockAlign, ++block) {
        const uint32_t size = std::min(f.blockAlign, bytes - at);
        const uint8_t* b = data + at;
        // State starts anew from each block's headers, so nothing carries over from the block
        // before.
        ImaChannel state[XAUDIO2_MAX_AUDIO_CHANNELS];
        for (uint32_t c = 0; c < channels; ++c) {
            state[c].predictor = static_cast<int16_t>(Load16(b + 4 * c));
            state[c].index = b[4 * c + 2];
            // The index comes straight from the file and Expand looks up kImaSteps with it, so it
            // has to be checked first.
            if (state[c].index > 88) {
                result.hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
                result.fault = DecodeFault::DamagedBlock;
                result.block = block;
                return false;
            }
            Store16(out, written + c, static_cast<int16_t>(state[c].predictor));
        }
        written += channels;
        // Rounds down: bytes after the last whole group of a short block are skipped, as ImaFrames
        // counts them.
        const uint32_t groups = (size - 4 * channels) / (4 * channels);
        const uint8_t* group = b + 4 * channels;
        for (uint32_t g = 0; g < groups; ++g) {
            // Each channel has 4 bytes in turn, that is 8 samples, low nibble first, which are
            // spread out into interleaved frames. In stereo, the high nibble of byte 1 for channel
            // 1 lands at written + 3 * 2 + 1.
            for (uint32_t c = 0; c < channels; ++c, group += 4) {
                for (uint32_t i = 0; i < 4; ++i) {
                    const uint8_t byte = group[i];
                    Store16(out, written + (2 * i) * channels + c, state[c].Expand(byte & 0x0F));
                    Store16(out, written + (2 * i + 1) * channels + c, state[c].Expand(byte >> 4));
                }
            }
            written += 8 * channels;
        }
    }
    return true;
}

// Factors for the step size in 256ths, looked up by the raw nibble: 230 shrinks it to about 0.9,
// 768 triples it. Nibble 8 stands for -8, so the largest magnitude sits in the middle.
constexpr int32_t kMsAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                       768, 614, 512, 409, 307, 230, 230, 230};
// Weights of the last two samples, also in 256ths: {256, 0} repeats the last one, {512, -256}
// continues the line through both.
constexpr int32_t kMsCoefficients[7][2] = {
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};

struct MsChannel {
    int32_t coef1 = 0, coef2 = 0, delta = 0, sample1 = 0, sample2 = 0;

    int16_t Expand(uint32_t nibble) {
        int32_t predictor = (sample1 * coef1 + sample2 * coef2) / 256;
        // The nibble is signed, -8 to 7, and scaled by the delta from before this sample. With
        // weights {256, 0}, sample1 100 and delta 16, nibble 15 gives 100 - 16 = 84; the delta
        // would fall to 14 and is held at 16.
        predictor += (nibble & 8 ? static_cast<int32_t>(nibble) - 16 : static_cast<int32_t>(nibble)) * delta;
        sample2 = sample1;
        sample1 = Clamp16(predictor);
        // Bounded, so that a hostile block cannot overflow the product above.
        delta = std::clamp(kMsAdaptation[nibble] * delta / 256, 16, 0x7FFFFFFF / 768);
        return static_cast<int16_t>(sample1);
    }
};

}  // namespace

bool IsDecodedCodec(const WAVEFORMATEX* format) {
    if (!format) return false;
    const Layout f = LayoutOf(format);
    // Microsoft ADPCM is not listed, as it goes through DecodeMsAdpcm; nor is float of other
    // widths.
    return f.tag == kTagAlaw || f.tag == kTagMulaw || f.tag == kTagImaAdpcm || IsFloat64(f);
}

// Returns a clause for the load's error message, or an empty string when the record can be
// decoded.
std::string CodecFormatProblem(const WAVEFORMATEX* format, uint32_t formatBytes) {
    if (!format || formatBytes < 16) return "its format record is incomplete";
    const Layout f = LayoutOf(format);
    if (f.channels == 0) return "its format has no channels: the header is damaged";
    if (f.channels > XAUDIO2_MAX_AUDIO_CHANNELS)
        return Format("it has %u channels; at most %u can be played", f.channels,
                      static_cast<unsigned>(XAUDIO2_MAX_AUDIO_CHANNELS));
    if (f.rate < XAUDIO2_MIN_SAMPLE_RATE || f.rate > XAUDIO2_MAX_SAMPLE_RATE)
        return Format("its sample rate of %u Hz is outside the %u to %u Hz that can be played: "
                      "resample it", f.rate, static_cast<unsigned>(XAUDIO2_MIN_SAMPLE_RATE),
                      static_cast<unsigned>(XAUDIO2_MAX_SAMPLE_RATE));
    const bool extensible = Load16(format) == WAVE_FORMAT_EXTENSIBLE;
    if (extensible) {
        uint32_t speakers = 0;
        // Each round clears the lowest set bit, so the rounds count the speakers: a mask of 0x3
        // gives 2. A mask of 0 names none and is accepted.
        for (uint32_t m = Load32(format, kChannelMask); m != 0; m &= m - 1) ++speakers;
        if (speakers != 0 && speakers != f.channels)
            return Format("its channel mask names %u speakers for %u channels: the header is "
                          "damaged", speakers, f.channels);
    }
    auto layout = [&](const char* name) {
        return Format("its %s block size (%u) does not match %u channels: the header is damaged",
                      name, f.blockAlign, f.channels);
    };
    switch (f.tag) {
        case kTagAlaw:
        case kTagMulaw: {
            const char* name = f.tag == kTagAlaw ? "A-law" : "mu-law";
            if (f.bits != 8)
                return Format("%s with %u bits per sample is not supported (it has 8): the "
                              "header is damaged", name, f.bits);
            if (f.blockAlign != f.channels) return layout(name);
            return {};
        }
        case kTagImaAdpcm: {
            if (f.bits != 4)
                return Format("%u-bit IMA ADPCM is not supported, only 4-bit: convert it to PCM",
                              f.bits);
            const uint32_t header = 4 * f.channels;
            // Must come before ImaSamplesPerBlock is called below, whose subtraction needs a block
            // at least as large as the headers. For stereo 512 passes, while 510 leaves 502 % 8 =
            // 6 and is refused.
            if (f.blockAlign < header || (f.blockAlign - header) % header != 0)
                return Format("its IMA ADPCM block size (%u) does not fit %u channels: the "
                              "header is damaged", f.blockAlign, f.channels);
            // Extensible records share that field with the valid bits, and writers fill
            // it either way: there the block size alone says it.
            const uint32_t cbSize = formatBytes >= 18 ? Load16(format, kCbSize) : 0;
            const uint32_t declared = !extensible && cbSize >= 2 && formatBytes >= 20
                                          ? Load16(format, kSamplesPerBlock)
                                          : 0;
            // A count of 0 means none was declared and is let through; the decoder uses the block
            // size in any case.
            if (declared != 0 && declared != ImaSamplesPerBlock(f))
                return Format("its IMA ADPCM block layout (%u samples in blocks of %u bytes) is "
                              "inconsistent: the header is damaged", declared, f.blockAlign);
            return {};
        }
        default:
            break;
    }
    // Tested outside the switch because the float tag alone does not settle it: the width has to
    // be 64 as well.
    if (IsFloat64(f)) {
        if (f.blockAlign != 8 * f.channels) return layout("64-bit float");
        if (extensible) {
            const uint32_t valid = Load16(format, kValidBits);
            if (valid != 0 && valid != 64)
                return Format("%u valid bits in 64-bit float samples are not supported: convert "
                              "it to 32-bit float", valid);
        }
        return {};
    }
    return "its format is not one that is decoded at load";
}

// Gives the output size in bytes, or 0 for a format not handled here. Incomplete frames at the end
// are left out: 1001 bytes of stereo mu-law make 500 frames, so 2000 bytes.
uint64_t DecodedSize(const WAVEFORMATEX* format, uint32_t bytes) {
    if (!format) return 0;
    const Layout f = LayoutOf(format);
    if (f.channels == 0 || f.blockAlign == 0) return 0;
    switch (f.tag) {
        case kTagAlaw:
        case kTagMulaw: return uint64_t{bytes / f.channels} * f.channels * 2;
        case kTagImaAdpcm:
            if (f.blockAlign < 4 * f.channels) return 0;
            return ImaFrames(f, bytes) * f.channels * 2;
        case WAVE_FORMAT_ADPCM:
            // Whole blocks only, the same count DecodeMsAdpcm uses; IMA above also counts a
            // partial last block.
            return uint64_t{bytes / f.blockAlign} * Load16(format, kSamplesPerBlock) * f.channels * 2;
        default: break;
    }
    if (IsFloat64(f)) return uint64_t{bytes / (8 * f.channels)} * f.channels * 4;
    return 0;
}

DecodeResult DecodeCodec(const WAVEFORMATEX* format, const uint8_t* data, uint32_t bytes,
                         uint64_t limit, DecodedAudio& out) {
    const Layout f = LayoutOf(format);
    DecodedAudio decoded;
    const bool toFloat = IsFloat64(f);
    // Divides out exactly, since DecodedSize returns a whole number of frames.
    const uint64_t frames = DecodedSize(format, bytes) / (f.channels * (toFloat ? 4 : 2));
    DecodeResult result = Prepare(f, frames, toFloat, limit, decoded);
    if (FAILED(result.hr)) return result;
    uint8_t* samples = decoded.samples.get();
    const size_t count = size_t{decoded.frames} * f.channels;
    switch (f.tag) {
        case kTagMulaw:
        case kTagAlaw: {
            // Each code is one of 256 values: a table makes it a lookup.
            int16_t table[256];
            for (int code = 0; code < 256; ++code)
                table[code] = f.tag == kTagMulaw ? Mulaw(static_cast<uint8_t>(code))
                                                 : Alaw(static_cast<uint8_t>(code));
            for (size_t i = 0; i < count; ++i) Store16(samples, i, table[data[i]]);
            break;
        }
        case kTagImaAdpcm:
            if (!DecodeIma(f, data, bytes, samples, result)) return result;
            break;
        // Among the formats CodecFormatProblem accepts, 64-bit float is the one left for this
        // case.
        default:
            for (size_t i = 0; i < count; ++i) {
                double value;
                std::memcpy(&value, data + 8 * i, sizeof(value));
                const auto narrow = static_cast<float>(value);
                std::memcpy(samples + 4 * i, &narrow, sizeof(narrow));
            }
            break;
    }
    out = std::move(decoded);
    return result;
}

// The caller must have checked the record: one or two channels, at least 2 samples per block, and
// blocks large enough for them. Stereo blocks of 1024 bytes hold 14 header bytes and 1010 more, so
// 1012 samples per channel.
DecodeResult DecodeMsAdpcm(const WAVEFORMATEX* format, const uint8_t* data, uint32_t bytes,
                           uint64_t limit, DecodedAudio& out) {
    const Layout f = LayoutOf(format);
    const uint32_t samplesPerBlock = Load16(format, kSamplesPerBlock);
    DecodedAudio decoded;
    const uint64_t blocks = bytes / f.blockAlign;
    DecodeResult result = Prepare(f, blocks * samplesPerBlock, false, limit, decoded);
    if (FAILED(result.hr)) return result;
    const uint32_t channels = f.channels;  // 1 or 2
    uint8_t* samples = decoded.samples.get();
    size_t written = 0;
    for (uint64_t block = 0; block < blocks; ++block) {
        const uint8_t* b = data + block * f.blockAlign;
        MsChannel state[2];
        for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t predictor = b[c];
            // The value picks one of the seven rows of kMsCoefficients.
            if (predictor > 6) {
                result.hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
                result.fault = DecodeFault::DamagedBlock;
                result.block = block;
                return result;
            }
            state[c].coef1 = kMsCoefficients[predictor][0];
            state[c].coef2 = kMsCoefficients[predictor][1];
            // The header groups its fields by kind, not by channel. In stereo the predictors are
            // at 0, the deltas at 2, sample1 at 6, sample2 at 10, and the nibbles start at 14.
            state[c].delta = static_cast<int16_t>(Load16(b + channels + 2 * c));
            state[c].sample1 = static_cast<int16_t>(Load16(b + 3 * channels + 2 * c));
            state[c].sample2 = static_cast<int16_t>(Load16(b + 5 * channels + 2 * c));
        }
        // sample2 is the older of the two header samples, so it is written as the block's first
        // frame and sample1 as its second.
        for (uint32_t c = 0; c < channels; ++c)
            Store16(samples, written + c, static_cast<int16_t>(state[c].sample2));
        for (uint32_t c = 0; c < channels; ++c)
            Store16(samples, written + channels + c, static_cast<int16_t>(state[c].sample1));
        written += 2 * channels;
        // The rest of the block: nibbles, high one first, channels alternating.
        const uint8_t* nibbles = b + 7 * channels;
        const size_t count = size_t{samplesPerBlock - 2} * channels;  // even
        // In mono this is state[0] again, so both nibbles of a byte advance the same channel; in
        // stereo the low nibble belongs to the right one.
        MsChannel& second = state[channels - 1];
        for (size_t i = 0; i < count; i += 2) {
            const uint8_t byte = nibbles[i / 2];
            Store16(samples, written + i, state[0].Expand(byte >> 4));
            Store16(samples, written + i + 1, second.Expand(byte & 0x0F));
        }
        written += count;
    }
    out = std::move(decoded);
    return result;
}

}  // namespace DirectX
