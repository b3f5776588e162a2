// The reader and the format rules answer with an HRESULT only. After a failure the
// bytes that were read are still at hand, so the reader walks them again, saying where
// it stopped, and that is put into words here.
#include "sound/load_errors.h"
#include "sound/sound_effect.h"

#include "wave/wav_file.h"
#include "wave/wave_format.h"

#include <cstdio>
#include <cstring>

namespace DirectX {
namespace {

// DescribeRead applies this bound again to a file that was turned down before its bytes were read.
// The messages spell out 34 as text, so a change here must be made there too.
constexpr uint64_t kMinimumBytes = 34;  // what DescribeRead reports for a file refused unread
constexpr uint32_t kTagPcm = 1, kTagAdpcm = 2, kTagFloat = 3, kTagWma2 = 0x161,
                   kTagWma3 = 0x162, kTagXma2 = 0x166, kTagExtensible = 0xFFFE;
// Messages end with this clause after a colon, so it starts in lower case and has no full stop.
constexpr const char* kConvert = "convert it to PCM or MS-ADPCM";

// The copy through memcpy allows any alignment, since a chunk can start at any offset in the
// bytes. The value is taken in the machine's own byte order, which suits RIFF on a little-endian
// machine. Nothing is checked here: the caller must know that two bytes are there.
uint16_t Get16(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

uint32_t Get32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
    // snprintf cuts a message at 255 characters and still terminates it, so a long one loses its
    // end rather than overrunning. The arguments go through C varargs: pass c_str(), not a
    // std::string, and cast 64-bit values to match %llu.
    char text[256];
    std::snprintf(text, sizeof(text), format, args...);
    return text;
}

// A four-character code as text, with anything unprintable shown as '?'.
std::string FourCCText(uint32_t id) {
    std::string text;
    // The lowest byte comes first, because Get32 put the file's first character there: 0x20746D66
    // gives 'f', 'm', 't', ' '.
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((id >> (8 * i)) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

// Tag 0x0055 gives "MPEG layer 3 (MP3) (format tag 0x0055) is not supported: ..."; a tag without a
// name is shown by number alone. Callers put "extensible " in front when the tag came from a
// sub-format.
std::string Unsupported(uint32_t tag) {
    if (const char* name = FormatTagName(tag))
        return Format("%s (format tag 0x%04X) is not supported: %s", name, tag, kConvert);
    return Format("format tag 0x%04X is not supported: %s", tag, kConvert);
}

// What kind of file the first bytes say it is, for a file that is not RIFF at all.
std::string NotRiff(const uint8_t* bytes, uint64_t size) {
    // The length is compared first, so a file shorter than the magic is never read past its end.
    auto starts = [&](const char* magic) {
        const size_t n = std::strlen(magic);
        return size >= n && std::memcmp(bytes, magic, n) == 0;
    };
    const char* kind = nullptr;
    // An MP3 without an ID3 tag is known by its frame sync, eleven set bits: 0xFF, then a byte
    // whose top three bits are set. For example, 0xFB & 0xE0 is 0xE0.
    if (starts("OggS")) kind = "an Ogg file";
    else if (starts("fLaC")) kind = "a FLAC file";
    else if (starts("ID3") || (size >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0))
        kind = "an MP3 file";
    else if (starts("FORM")) kind = "an AIFF file";
    else if (starts("RIFX")) kind = "a big-endian RIFF file";
    else if (starts("RF64")) kind = "an RF64 file";
    if (kind) return std::string("it is ") + kind + ", not a WAV file: convert it to a PCM WAV file";

    // At most the first 256 bytes are looked at, and one control character other than tab, line
    // feed or carriage return ends the guess. Bytes from 0x80 up pass, so UTF-8 text counts as
    // text. An empty file does not.
    bool text = size > 0;
    for (uint64_t i = 0; i < size && i < 256 && text; ++i) {
        const uint8_t c = bytes[i];
        text = c == '\t' || c == '\n' || c == '\r' || c >= 0x20;
    }
    if (text) return "it is text, not a WAV file";
    return "it is not a WAV file (it has no RIFF header)";
}

struct Finding {
    HRESULT hr = S_OK;
    std::string text;
    int64_t fmt = -1;  // "fmt " header offset, once found
};

// A chunk header is a four-byte id followed by a four-byte size, hence the offset of 4. All eight
// bytes must lie inside the buffer before this is called.
uint32_t SizeField(const uint8_t* bytes, int64_t header) { return Get32(bytes + header + 4); }

// The sum is made in 64 bits, so a damaged size cannot wrap round and seem to fit: a header at 12
// with size 0xFFFFFFFF needs 4294967315 bytes. The padding byte after an odd-sized chunk is not
// asked for.
bool Fits(const uint8_t* bytes, uint64_t size, int64_t header) {
    return static_cast<uint64_t>(header) + 8 + SizeField(bytes, header) <= size;
}

// Call it only for a chunk that runs past the end, as the unsigned subtraction would wrap
// otherwise. A 'data' header at 36 with size 1000 needs 1044 bytes, so a file of 544 is reported
// 500 short.
std::string CutShort(const uint8_t* bytes, uint64_t size, int64_t header) {
    const uint64_t needed = static_cast<uint64_t>(header) + 8 + SizeField(bytes, header);
    return Format("the file is cut short: its '%s' chunk needs %llu more bytes than the file has",
                  FourCCText(Get32(bytes + header)).c_str(),
                  static_cast<unsigned long long>(needed - size));
}

// Formats whose record the reader knows: a size fault is damage, not an unknown format.
bool ReadableTag(uint32_t tag) {
    return tag == kTagAdpcm || tag == kTagXma2 || tag == kTagExtensible || tag == kTagWma2 ||
           tag == kTagWma3 || tag == kTagAlaw || tag == kTagMulaw || tag == kTagImaAdpcm;
}

// The reader's own walk, and its fault put into words; hr S_OK when it found none.
Finding Diagnose(const uint8_t* bytes, uint64_t size) {
    Finding f;
    WaveFileData data;
    WaveWalk walk;
    // The loader's own parser is run again, so the diagnosis cannot drift from the rules that
    // refused the file. The extra `walk` argument receives the place and kind of the fault.
    f.hr = ParseWaveBuffer(bytes, static_cast<size_t>(size), &data, &walk);
    // Kept whatever the fault is, since DescribeAccept needs the record's place in files that
    // parse without one.
    f.fmt = walk.fmt;
    const uint32_t fmtSize = walk.fmt >= 0 ? SizeField(bytes, walk.fmt) : 0;
    // There is no default case: a WaveFault value added without a case here leaves the text empty,
    // and DescribeLoadFailure would then return an empty message when the codes agree.
    switch (walk.fault) {
        case WaveFault::None: break;
        case WaveFault::TooShort:
            f.text = Format("it is %llu bytes long; a WAV file has at least 34",
                            static_cast<unsigned long long>(size));
            break;
        case WaveFault::NoRiff: f.text = NotRiff(bytes, size); break;
        case WaveFault::NoForm: f.text = "its RIFF header is damaged (it declares no form)"; break;
        case WaveFault::RiffCut: f.text = "the file is cut short inside its RIFF header"; break;
        case WaveFault::NotWave:
            f.text = "it is a RIFF file of form '" + FourCCText(walk.form) +
                     "', not a WAV file (form 'WAVE' or 'XWMA')";
            break;
        case WaveFault::BodyCut: f.text = "the file is cut short: it ends after its RIFF header"; break;
        case WaveFault::NoFmt: f.text = "it has no 'fmt ' chunk, so its audio format is unknown"; break;
        case WaveFault::FmtTooSmall:
            f.text = Format("its 'fmt ' chunk is %u bytes; a format needs at least 16", fmtSize);
            break;
        // walk.chunk is the offset of the header whose chunk runs past the end; CutShort reads
        // both its id and its size from there.
        case WaveFault::ChunkCut: f.text = CutShort(bytes, size, walk.chunk); break;
        case WaveFault::FmtTooShortForTag: {
            // Refused on its size first, but unplayable whatever its size: say that.
            if (!ReadableTag(walk.tag)) {
                f.text = Unsupported(walk.tag);
                break;
            }
            // The name can be null, and null must not reach %s, hence the fallback word below.
            const char* name = FormatTagName(walk.tag);
            f.text = Format("its 'fmt ' chunk (%u bytes) is too short for its format, %s "
                            "(format tag 0x%04X): the header is damaged",
                            fmtSize, name ? name : "unknown", walk.tag);
            break;
        }
        case WaveFault::UnsupportedTag:
            // For an extensible record the outer tag says nothing about the audio, so the
            // sub-format's tag is the one named.
            f.text = walk.tag == kTagExtensible ? "extensible " + Unsupported(walk.subTag)
                                                : Unsupported(walk.tag);
            break;
        case WaveFault::SubFormatNotBase:
            f.text = std::string("its extensible format names a sub-format that is not a "
                                 "standard format tag, which is not supported: ") + kConvert;
            break;
        case WaveFault::NoData: f.text = "it has no 'data' chunk: there is no audio in it"; break;
        case WaveFault::EmptyData: f.text = "its 'data' chunk is empty: there is no audio in it"; break;
        case WaveFault::SeekTableNotWhole:
            f.text = "its packet table is damaged (not a whole number of 4-byte entries)";
            break;
    }
    return f;
}

std::string DescribeRead(const LoadFailure& failure) {
    const bool memory = failure.memory;
    // HRESULT is signed, so the code is made unsigned to match the labels. Those of the form
    // 0x8007xxxx carry a Win32 error in their low 16 bits: 0x80070002 is error 2, file not found.
    switch (static_cast<uint32_t>(failure.hr)) {
        case 0x80070002u: return "the file does not exist";
        case 0x80070003u: return "the path is empty, or a folder on it does not exist";
        case 0x80070005u:
            return "access is denied: the path is a folder, or this user may not read the file";
        case 0x80070020u: return "the file is in use by another program";
        case 0x800700CEu: return "the path is too long";
        case 0x80070004u: return "too many files are open in this process";
        case 0x80070780u: return "the path cannot be resolved (a loop of symbolic links)";
        case 0x8007001Eu: return "the file could not be read (an input/output error)";
        case 0x80070008u:
        case 0x8007000Eu:
            return memory ? "out of memory: the library keeps its own copy of the block"
                          : "out of memory: the whole file is read into memory";
        case 0x80004003u: return "no data was given (a null pointer)";
        case 0x80070057u:
            // One code stands for several mistakes here, so what the caller supplied tells them
            // apart: a memory block, a path, or a null path.
            if (memory) return "the block is unusable";
            return failure.fileName ? "the path is not valid UTF-16 (it has a lone surrogate)"
                                    : "no file name was given (a null path)";
        // E_FAIL has several causes as well, and the order of the tests separates them: a memory
        // block first, then a file of which bytes were already held, and last a file refused on
        // its size alone.
        case 0x80004005u: {
            if (memory) {
                return Format("the block is %llu bytes; a WAV file is under 4 GiB",
                              static_cast<unsigned long long>(failure.size));
            }
            if (failure.bytes) return "the file got shorter while it was read";
            // Refused on its size before anything was read: look at the size again.
            brellow::platform::File file;
            // The file is opened a second time just to learn its size. It may be gone or changed
            // by now, so a failed open or a size within bounds falls through to the sentence that
            // names both limits.
            uint64_t bytes = 0;
            if (SUCCEEDED(file.Open(failure.fileName)) && SUCCEEDED(file.Size(bytes))) {
                if (bytes < kMinimumBytes)
                    return Format("it is %llu bytes long; a WAV file has at least 34",
                                  static_cast<unsigned long long>(bytes));
                // Any bit above the low 32 means 4294967296 bytes or more, which is 4 GiB.
                if ((bytes >> 32) != 0)
                    return Format("the file is %llu bytes; files of 4 GiB or more are not read",
                                  static_cast<unsigned long long>(bytes));
            }
            return "the file is shorter than 34 bytes or 4 GiB or larger";
        }
        default: return "the file could not be opened or read";
    }
}

// Why ValidateWaveFormat refused the record, by its rules.
std::string DescribeFormatValues(const uint8_t* record, uint32_t fmtSize) {
    // The caller guarantees at least 16 bytes, which covers the six fields read here. The tests
    // then run in order and the first that matches gives the message, so later ones may rely on
    // earlier ones, such as a channel count from 1 to 64.
    const uint32_t tag = Get16(record);
    const uint32_t channels = Get16(record + 2), rate = Get32(record + 4),
                   avgBytes = Get32(record + 8), blockAlign = Get16(record + 12),
                   bits = Get16(record + 14);
    if (channels == 0) return "its format has no channels: the header is damaged";
    if (channels > XAUDIO2_MAX_AUDIO_CHANNELS)
        return Format("it has %u channels; at most %u can be played", channels,
                      static_cast<unsigned>(XAUDIO2_MAX_AUDIO_CHANNELS));
    if (rate < XAUDIO2_MIN_SAMPLE_RATE || rate > XAUDIO2_MAX_SAMPLE_RATE)
        return Format("its sample rate of %u Hz is outside the %u to %u Hz that can be played: "
                      "resample it", rate, static_cast<unsigned>(XAUDIO2_MIN_SAMPLE_RATE),
                      static_cast<unsigned>(XAUDIO2_MAX_SAMPLE_RATE));

    const bool extensible = tag == kTagExtensible;
    // The cbSize field exists only from 18 bytes on; a bare 16-byte record counts as having no
    // extra bytes.
    const uint32_t cbSize = fmtSize >= 18 ? Get16(record + 16) : 0;
    uint32_t effective = tag;
    if (extensible) {
        // An extensible record is 18 bytes plus 22 extra, 40 in all. This test must stay ahead of
        // EffectiveFormatTag and of the reads at offsets 18 and 20, which would otherwise leave a
        // short record.
        if (cbSize < 22 || fmtSize < 40) return "its extensible format record is incomplete";
        effective = EffectiveFormatTag(reinterpret_cast<const WAVEFORMATEX*>(record));
        if (effective == 0)
            return std::string("its extensible format names a sub-format that is not a standard "
                               "format tag, which is not supported: ") + kConvert;
    }
    // Shared by PCM and float, whose block size and byte rate follow entirely from the other
    // fields.
    auto layout = [&] {
        return Format("its block size (%u) or byte rate (%u) does not match %u channels of "
                      "%u-bit samples at %u Hz: the header is damaged",
                      blockAlign, avgBytes, channels, bits, rate);
    };
    switch (effective) {
        case kTagPcm:
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
                return Format("%u-bit PCM is not supported: convert it to 16-bit PCM", bits);
            // Only an extensible record has the valid-bits field, at offset 18. Zero is let
            // through as unspecified, and a count larger than the sample itself, such as 24 in 16
            // bits, is refused.
            if (extensible) {
                const uint32_t valid = Get16(record + 18);
                const bool known = valid == 0 || valid == 8 || valid == 16 || valid == 20 ||
                                   valid == 24 || valid == 32;
                if (!known || valid > bits)
                    return Format("%u valid bits in %u-bit PCM samples are not supported: "
                                  "convert it to 16-bit PCM", valid, bits);
            }
            // Stereo 16-bit at 44100 Hz needs blocks of 2 * 16 / 8 = 4 bytes and 176400 bytes a
            // second. The block size is tested first, which holds it to 256 at most, so the
            // product with the rate cannot overflow 32 bits.
            if (blockAlign != channels * bits / 8 || avgBytes != blockAlign * rate) return layout();
            break;
        case kTagFloat:
            // Tested before the general case because its advice differs: 16-bit PCM is offered as
            // well.
            if (bits == 64) return "64-bit float is not supported: convert it to 32-bit float or 16-bit PCM";
            if (bits != 32)
                return Format("%u-bit float is not supported: convert it to 32-bit float", bits);
            if (extensible) {
                const uint32_t valid = Get16(record + 18);
                if (valid != 0 && valid != 32)
                    return Format("%u valid bits in 32-bit float samples are not supported: "
                                  "convert it to 32-bit float", valid);
            }
            // Stereo at 44100 Hz must have blocks of 8 bytes and 352800 bytes a second.
            if (blockAlign != channels * 4 || avgBytes != blockAlign * rate) return layout();
            break;
        case kTagAdpcm: {
            // The coefficient loop below reads up to byte 50 of the record, so its length has to
            // be settled first.
            if (fmtSize < kAdpcmFormatBytes) return "its MS-ADPCM format record is incomplete";
            if (channels > 2)
                return Format("MS-ADPCM with %u channels is not supported: only mono and stereo "
                              "are; convert it to PCM", channels);
            if (bits != 4)
                return Format("MS-ADPCM with %u bits per sample is not supported (it has 4): "
                              "the header is damaged", bits);
            // The 32 extra bytes are two for the samples per block, two for the number of pairs
            // and 7 * 4 for the pairs themselves. The number of pairs is at offset 20 and the
            // first pair at 22.
            if (cbSize != 32 || Get16(record + 20) != 7)
                return "MS-ADPCM with other than the 7 standard coefficient pairs is not "
                       "supported: convert it to PCM";
            static constexpr int16_t kStandard[7][2] = {
                {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
            // Each pair takes four bytes, the first coefficient at 22 + 4 * i and the second two
            // bytes later. The cast to int16_t matters: -256 is stored as 0xFF00 and would compare
            // as 65280 without it.
            for (size_t i = 0; i < 7; ++i) {
                if (static_cast<int16_t>(Get16(record + 22 + 4 * i)) != kStandard[i][0] ||
                    static_cast<int16_t>(Get16(record + 24 + 4 * i)) != kStandard[i][1])
                    return "MS-ADPCM with non-standard coefficients is not supported: convert "
                           "it to PCM";
            }
            // Reached by elimination: once the other fields have passed, the block layout is what
            // is left to blame, so this returns without a test of its own.
            return Format("its MS-ADPCM block layout (%u samples in blocks of %u bytes) is "
                          "inconsistent: the header is damaged", Get16(record + 18), blockAlign);
        }
        case kTagWma2:
        case kTagWma3:
            if (bits != 16 || blockAlign == 0 || avgBytes == 0)
                return "its xWMA format values are invalid (16 bits per sample, a block size and "
                       "a byte rate are needed): the header is damaged";
            break;
        default:
            // These tags have no value rules here, so the format itself is named as the reason.
            return extensible ? "extensible " + Unsupported(effective) : Unsupported(effective);
    }
    if (extensible) {
        // PCM, float and xWMA records that passed their own tests arrive here. The mask at offset
        // 20 exists only in an extensible record.
        const uint32_t mask = Get32(record + 20);
        uint32_t speakers = 0;
        // Each step clears the lowest set bit, so the loop runs once per speaker: 0x3 becomes 0x2,
        // then 0, which makes two.
        for (uint32_t m = mask; m != 0; m &= m - 1) ++speakers;
        // A mask of zero assigns no speakers and is accepted with any channel count.
        if (mask != 0 && speakers != channels)
            return Format("its channel mask names %u speakers for %u channels: the header is "
                          "damaged", speakers, channels);
    }
    return "its format values are invalid";
}

std::string DescribeAccept(const LoadFailure& failure) {
    // Without bytes there is no format to blame, so the refusal is put down to the missing engine.
    // The test must come first, as Diagnose reads the bytes.
    if (!failure.bytes) return "there is no audio engine: call CreateAudioEngine first";
    // Run only to find the 'fmt ' chunk; the text it may return is not used.
    const Finding found = Diagnose(failure.bytes, failure.size);
    // Only a record that lies wholly inside the bytes is read.
    const bool whole = found.fmt >= 0 && Fits(failure.bytes, failure.size, found.fmt);
    // The record begins after the 8-byte chunk header. The pointer is null when the chunk is
    // absent or cut, so every use below tests it together with the size that use needs.
    const uint8_t* record = whole ? failure.bytes + found.fmt + 8 : nullptr;
    const uint32_t fmtSize = whole ? SizeField(failure.bytes, found.fmt) : 0;
    switch (static_cast<uint32_t>(failure.hr)) {
        case 0x80070057u:
            if (record && fmtSize >= 16) return DescribeFormatValues(record, fmtSize);
            return "its format values are invalid";
        // Other packet-table faults also come with E_FAIL, but CheckAndDecodeXwma gives those a
        // detail, which DescribeLoadFailure returns before it gets here.
        case 0x80004005u:
            return "it is xWMA without a packet table ('dpds' chunk), so it cannot be played: "
                   "encode it again with one";
        case 0x80070032u:
            // EffectiveFormatTag is given the record as a WAVEFORMATEX, so 18 bytes must be
            // present, and 40 when the tag says extensible.
            if (record && fmtSize >= 18 && (Get16(record) != kTagExtensible || fmtSize >= 40)) {
                const uint32_t tag = EffectiveFormatTag(reinterpret_cast<const WAVEFORMATEX*>(record));
                // An effective tag of 0 means that the sub-format names no standard tag; the
                // record's own tag is shown instead.
                return Unsupported(tag ? tag : Get16(record));
            }
            return std::string("its format is not supported: ") + kConvert;
        default: return "its format cannot be played";
    }
}

// Has the code alone to go on, so it names the class of fault and not the place. It serves when no
// bytes are held or when the second walk disagrees with the first.
std::string GenericParse(HRESULT hr) {
    switch (static_cast<uint32_t>(hr)) {
        case 0x80070026u: return "the file is cut short: a chunk runs past its end";
        case 0x8007000Du: return "there is no audio in it";
        case 0x80070032u: return std::string("its format is not supported: ") + kConvert;
        case 0x80004003u: return "no data was given (a null pointer)";
        default: return "it is not a usable WAV file (it is damaged)";
    }
}

std::string DescribeDecode(const LoadFailure& failure) {
    const char* name = FormatTagName(failure.codecTag);
    // The tag may be unknown or never set: CheckAndDecodeXwma leaves codecTag alone when
    // DecodeXwma itself fails.
    std::string codec = name ? name : "its audio";
    // The table would say "IEEE float", which would mislead, since 32-bit float is a format the
    // library accepts.
    if (failure.codecTag == kTagFloat) codec = "64-bit float";
    const DecodeResult& d = failure.decode;
    switch (d.fault) {
        case DecodeFault::NoWholeUnit:
            return "the file is cut short: its " + codec +
                   " data does not hold one whole frame or block header";
        case DecodeFault::DamagedBlock:
            return Format("its %s data is damaged: block %llu has a header value out of range",
                          codec.c_str(), static_cast<unsigned long long>(d.block));
        case DecodeFault::TooLarge:
            // The decoded size is rounded up to whole MiB and the limit down, so the two never
            // print as equal: with a limit of 256 MiB, one byte more reads as 257 against 256.
            return Format("it decodes to %llu MiB of audio, more than the %llu MiB one sound may "
                          "hold: shorten it, or convert it to MS-ADPCM",
                          static_cast<unsigned long long>((d.decodedBytes + (1u << 20) - 1) >> 20),
                          static_cast<unsigned long long>(DecodedByteLimit() >> 20));
        case DecodeFault::OutOfMemory:
            return Format("out of memory: it is decoded to %llu bytes of audio at load",
                          static_cast<unsigned long long>(d.decodedBytes));
        // A decoder that failed without giving a fault ends up at the general sentence below.
        case DecodeFault::None: break;
    }
    return "its audio could not be decoded";
}

}  // namespace

// Covers many formats that cannot be played, so that a refusal can name them; a tag listed here is
// not thereby supported. The result is a string literal that nobody frees, or null for an unknown
// tag, which callers must test before formatting it.
const char* FormatTagName(uint32_t tag) {
    switch (tag) {
        case 0x0001: return "PCM";
        case 0x0002: return "MS-ADPCM";
        case 0x0003: return "IEEE float";
        case 0x0006: return "A-law";
        case 0x0007: return "mu-law";
        case 0x0010: return "OKI ADPCM";
        case 0x0011: return "IMA ADPCM";
        case 0x0022: return "TrueSpeech";
        case 0x0031: return "GSM 6.10";
        case 0x0040: return "G.721 ADPCM";
        case 0x0050: return "MPEG audio";
        case 0x0055: return "MPEG layer 3 (MP3)";
        case 0x00FF: return "AAC";
        case 0x0160: return "WMA version 1";
        case 0x0161: return "xWMA";
        case 0x0162: return "xWMA Pro";
        case 0x0163: return "WMA Lossless";
        case 0x0166: return "XMA2";
        case 0x1610: return "HE-AAC";
        case 0x2000: return "AC-3";
        case 0xF1AC: return "FLAC";
        case 0xFFFE: return "extensible";
        default: return nullptr;
    }
}

std::string DescribeLoadFailure(const LoadFailure& failure) {
    // Whoever failed may already have written the exact reason, as the packet-table check does.
    // That wins over anything worked out from the code.
    if (!failure.detail.empty()) return failure.detail;
    switch (failure.step) {
        case LoadStep::Read: return DescribeRead(failure);
        case LoadStep::Accept: return DescribeAccept(failure);
        case LoadStep::Decode: return DescribeDecode(failure);
        case LoadStep::Parse: break;
    }
    // The walk needs the bytes that were read, so they must stay alive until this call returns.
    if (!failure.bytes) return GenericParse(failure.hr);
    // The text is used only if this walk fails with the same code as the load did. A walk that
    // finds nothing returns S_OK and no text, and the comparison keeps that empty text from
    // becoming the message.
    const Finding found = Diagnose(failure.bytes, failure.size);
    // The reader may know a fault this walk does not; then its code speaks for itself.
    return found.hr == failure.hr ? found.text : GenericParse(failure.hr);
}

}  // namespace DirectX
