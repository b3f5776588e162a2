/*
 * Builds RIFF wave files byte by byte and puts them on disk for tests. The little-endian writers
 * append to a byte vector, the format, loop and sample functions use them to make chunk payloads,
 * and the builder frames those payloads and joins them into a file. Payload sizes, counts and ids
 * are taken as given, so a test can make an inconsistent file on purpose. Temporary files get
 * numbered names in one directory per process, which is removed at exit.
 */
#include "wav_builder.h"

#include "platform/little_endian.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define BRELLOW_GETPID _getpid
#else
#include <unistd.h>
#define BRELLOW_GETPID getpid
#endif

namespace brellow::testing {

namespace fs = std::filesystem;

void PutU16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutU32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutBytes(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Checks the length before appending, so a rejected id leaves `out` unchanged. An id of another
// length would shift every field after it.
void PutFourCC(Bytes& out, const std::string& id) {
    if (id.size() != 4) throw std::invalid_argument("chunk id must have 4 characters: " + id);
    out.insert(out.end(), id.begin(), id.end());
}

// at() checks each byte as it is written. An offset whose first byte is the last one in `out`
// changes that byte and then throws std::out_of_range.
void SetU16(Bytes& out, size_t offset, uint16_t value) {
    out.at(offset) = static_cast<uint8_t>(value);
    out.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void SetU32(Bytes& out, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) out.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

// at() on the last byte keeps the bounds check.
uint16_t GetU16(const Bytes& in, size_t offset) {
    (void)in.at(offset + 1);
    return brellow::platform::ReadLe16(in.data() + offset);
}

uint32_t GetU32(const Bytes& in, size_t offset) {
    (void)in.at(offset + 3);
    return brellow::platform::ReadLe32(in.data() + offset);
}

Bytes ChunkBytes(const Chunk& chunk) {
    Bytes out;
    PutFourCC(out, chunk.id);
    // The size field counts the payload alone, without the 8 header bytes or the pad. An override
    // changes only this field; the whole payload is still written.
    PutU32(out, chunk.sizeOverride.value_or(static_cast<uint32_t>(chunk.payload.size())));
    PutBytes(out, chunk.payload);
    // The pad follows the payload but is not counted in the size: an odd payload of 49 bytes takes
    // 8 + 49 + 1 = 58 bytes in the file.
    if (chunk.padOdd && (chunk.payload.size() & 1)) out.push_back(0);
    return out;
}

// The length of the form is not checked here; Build() throws through PutFourCC if it is not 4.
WavBuilder::WavBuilder(std::string form) : form_(std::move(form)) {}

WavBuilder& WavBuilder::Add(Chunk chunk) {
    chunks_.push_back(std::move(chunk));
    return *this;
}

WavBuilder& WavBuilder::Add(const std::string& id, Bytes payload) {
    return Add(Chunk{id, std::move(payload), std::nullopt, false});
}

WavBuilder& WavBuilder::AddSized(const std::string& id, Bytes payload, uint32_t declaredSize) {
    return Add(Chunk{id, std::move(payload), declaredSize, false});
}

WavBuilder& WavBuilder::Leading(Chunk chunk) {
    leading_.push_back(std::move(chunk));
    return *this;
}

WavBuilder& WavBuilder::Leading(const std::string& id, Bytes payload) {
    return Leading(Chunk{id, std::move(payload), std::nullopt, false});
}

WavBuilder& WavBuilder::Trailing(Bytes bytes) {
    PutBytes(trailing_, bytes);
    return *this;
}

WavBuilder& WavBuilder::RiffSize(uint32_t size) {
    riffSize_ = size;
    return *this;
}

WavBuilder& WavBuilder::Form(std::string form) {
    form_ = std::move(form);
    return *this;
}

// The chunks are joined first because the RIFF size, written ahead of them, depends on their total
// length.
Bytes WavBuilder::Build() const {
    Bytes body;
    for (const Chunk& chunk : chunks_) PutBytes(body, ChunkBytes(chunk));

    Bytes out;
    for (const Chunk& chunk : leading_) PutBytes(out, ChunkBytes(chunk));
    PutFourCC(out, "RIFF");
    // The 4 is the form id, which the size includes, while "RIFF" and the size field itself are
    // left out. With a 16-byte "fmt " and 400 bytes of "data" the body is 24 + 408 = 432, the
    // field says 436 and the file has 444 bytes.
    PutU32(out, riffSize_.value_or(static_cast<uint32_t>(4 + body.size())));
    PutFourCC(out, form_);
    PutBytes(out, body);
    PutBytes(out, trailing_);
    return out;
}

size_t WavBuilder::PayloadOffset(size_t index) const {
    size_t offset = 0;
    for (const Chunk& chunk : leading_) offset += ChunkBytes(chunk).size();
    // "RIFF", the size field and the form, 4 bytes each.
    offset += 12;
    // Measuring with ChunkBytes counts pad bytes and ignores overridden sizes, exactly as Build()
    // lays the chunks out. The loop only touches chunks before `index`, so an index equal to the
    // chunk count gets past it and needs the separate check below.
    for (size_t i = 0; i < index; ++i) offset += ChunkBytes(chunks_.at(i)).size();
    (void)chunks_.at(index);  // range check
    // Steps over the chunk's own id and size field. After a 16-byte "fmt " chunk, index 1 gives 12
    // + 24 + 8 = 44.
    return offset + 8;
}

Bytes FmtRaw(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avgBytes,
             uint16_t blockAlign, uint16_t bits, const Bytes& extra,
             std::optional<uint16_t> cbSize) {
    Bytes out;
    PutU16(out, tag);
    PutU16(out, channels);
    PutU32(out, rate);
    PutU32(out, avgBytes);
    PutU16(out, blockAlign);
    PutU16(out, bits);
    // A given `cbSize` changes only this field and `extra` is still written in full, so a record
    // can claim more or fewer extra bytes than it has.
    PutU16(out, cbSize.value_or(static_cast<uint16_t>(extra.size())));
    PutBytes(out, extra);
    return out;
}

namespace {

Bytes FmtPlain(uint16_t tag, uint32_t rate, uint16_t channels, uint16_t bits, bool withCbSize) {
    // The product is taken in int before the division, so 3 channels of 24 bits give 72 / 8 = 9
    // bytes per frame.
    const auto blockAlign = static_cast<uint16_t>(channels * bits / 8);
    Bytes out = FmtRaw(tag, channels, rate, blockAlign * rate, blockAlign, bits);
    // The fields before cbSize take 16 bytes, and there is no extra data, so cutting here drops
    // just the zero cbSize.
    if (!withCbSize) out.resize(16);
    return out;
}

}  // namespace

Bytes FmtPcm(uint32_t rate, uint16_t channels, uint16_t bits, bool withCbSize) {
    return FmtPlain(1, rate, channels, bits, withCbSize);
}

Bytes FmtFloat(uint32_t rate, uint16_t channels, bool withCbSize) {
    return FmtPlain(3, rate, channels, 32, withCbSize);
}

// Each pair weighs the last two samples in units of 1/256: {256, 0} repeats the previous sample
// and {512, -256} continues the line through both. A block names its pair by position, so the
// order matters.
const std::array<std::array<int16_t, 2>, 7> kStandardAdpcmCoefficients = {{
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232},
}};

Bytes FmtAdpcm(uint32_t rate, uint16_t channels, uint16_t samplesPerBlock) {
    // Each channel has a 7-byte block header that already holds two samples; the rest take 4 bits
    // each. 64 mono samples need 7 + 62 * 4 / 8 = 38 bytes.
    const int blockAlign = 7 * channels + (samplesPerBlock - 2) * channels * 4 / 8;
    // The product is 64-bit so that a large block and rate cannot overflow before the division: 38
    // * 8000 / 64 = 4750. `samplesPerBlock` is the divisor and must not be 0.
    const auto avgBytes =
        static_cast<uint32_t>(static_cast<uint64_t>(blockAlign) * rate / samplesPerBlock);
    Bytes extra;
    PutU16(extra, samplesPerBlock);
    // The number of coefficient pairs that follow; it must match the size of the table written
    // below.
    PutU16(extra, 7);
    for (const auto& pair : kStandardAdpcmCoefficients) {
        PutU16(extra, static_cast<uint16_t>(pair[0]));
        PutU16(extra, static_cast<uint16_t>(pair[1]));
    }
    return FmtRaw(2, channels, rate, avgBytes, static_cast<uint16_t>(blockAlign), 4, extra);
}

std::array<uint8_t, 16> SubFormatGuid(uint32_t tag) {
    std::array<uint8_t, 16> guid = {0,    0,    0,    0,    0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The first GUID field is stored low byte first, so tag 0x11 gives 11 00 00 00 ahead of the
    // fixed bytes.
    for (size_t i = 0; i < 4; ++i) guid[i] = static_cast<uint8_t>(tag >> (8 * i));
    return guid;
}

Bytes FmtExtensibleGuid(uint32_t rate, uint16_t channels, uint16_t containerBits,
                        uint16_t validBits, uint32_t channelMask,
                        const std::array<uint8_t, 16>& subFormat) {
    // The container sets the frame size, not the valid bits: 24 valid bits in 32-bit containers
    // take 8 bytes per stereo frame.
    const auto blockAlign = static_cast<uint16_t>(channels * containerBits / 8);
    Bytes extra;
    PutU16(extra, validBits);
    PutU32(extra, channelMask);
    extra.insert(extra.end(), subFormat.begin(), subFormat.end());
    return FmtRaw(0xFFFE, channels, rate, blockAlign * rate, blockAlign, containerBits, extra);
}

Bytes FmtExtensible(uint32_t rate, uint16_t channels, uint16_t containerBits,
                    uint16_t validBits, uint32_t channelMask, uint32_t subFormatTag) {
    return FmtExtensibleGuid(rate, channels, containerBits, validBits, channelMask,
                             SubFormatGuid(subFormatTag));
}

Bytes FmtXwma(uint32_t rate, uint16_t channels, uint32_t avgBytes, uint16_t blockAlign,
              uint16_t tag) {
    return FmtRaw(tag, channels, rate, avgBytes, blockAlign, 16);
}

Bytes SmplPayload(const std::vector<SmplLoop>& loops, std::optional<uint32_t> declaredCount) {
    Bytes out;
    for (int i = 0; i < 7; ++i) PutU32(out, 0);  // manufacturer .. SMPTE offset
    // Together with the seven fields before it and the one after, this makes 36 bytes ahead of the
    // loops. An override changes the count without adding or removing loop records.
    PutU32(out, declaredCount.value_or(static_cast<uint32_t>(loops.size())));
    PutU32(out, 0);  // sampler data
    uint32_t id = 0;
    for (const SmplLoop& loop : loops) {
        PutU32(out, id++);
        PutU32(out, loop.type);
        PutU32(out, loop.start);
        PutU32(out, loop.end);
        PutU32(out, 0);  // fraction
        PutU32(out, 0);  // play count
    }
    return out;
}

Bytes WsmpPayload(const std::vector<WsmpLoop>& loops, uint32_t headerSize,
                  std::optional<uint32_t> declaredCount) {
    // The fields written below take 20 bytes; a smaller size would make the resize cut into them.
    if (headerSize < 20) throw std::invalid_argument("wsmp header size below 20");
    Bytes out;
    PutU32(out, headerSize);
    PutU16(out, 60);  // unity note
    PutU16(out, 0);   // fine tune
    PutU32(out, 0);   // attenuation
    PutU32(out, 0);   // options
    PutU32(out, declaredCount.value_or(static_cast<uint32_t>(loops.size())));
    // Fills a longer header with zeros, so that the loops start at the offset the header's size
    // field states.
    out.resize(headerSize, 0);
    for (const WsmpLoop& loop : loops) {
        // The size of this loop record, counting this field: four values of 4 bytes.
        PutU32(out, 16);
        PutU32(out, loop.type);
        PutU32(out, loop.start);
        PutU32(out, loop.length);
    }
    return out;
}

Bytes SeekPayload(const std::vector<uint32_t>& entries) {
    Bytes out;
    for (uint32_t entry : entries) PutU32(out, entry);
    return out;
}

uint16_t BitsOf(SampleKind kind) {
    switch (kind) {
        case SampleKind::Pcm8: return 8;
        case SampleKind::Pcm16: return 16;
        case SampleKind::Pcm24: return 24;
        case SampleKind::Pcm32:
        case SampleKind::Float32: return 32;
    }
    // Reached only with a value outside the enumerators.
    return 0;
}

Bytes SineSamples(SampleKind kind, uint16_t channels, uint32_t rate, uint32_t frames,
                  double frequency, double amplitude) {
    constexpr double kTwoPi = 6.283185307179586;
    Bytes out;
    out.reserve(static_cast<size_t>(frames) * channels * BitsOf(kind) / 8);
    for (uint32_t frame = 0; frame < frames; ++frame) {
        // Worked out once per frame, so the channels carry identical samples. The amplitude must
        // stay within -1 to 1 for the integer conversions below to fit.
        const double value = amplitude * std::sin(kTwoPi * frequency * frame / rate);
        for (uint16_t channel = 0; channel < channels; ++channel) {
            switch (kind) {
                case SampleKind::Pcm8:
                    // 8-bit samples are unsigned around 128. At amplitude 0.5 the crest is 191.5,
                    // rounded to 192, and the trough 64.5, rounded to 65.
                    out.push_back(static_cast<uint8_t>(std::lround(128.0 + 127.0 * value)));
                    break;
                case SampleKind::Pcm16:
                    PutU16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(32767.0 * value))));
                    break;
                case SampleKind::Pcm24: {
                    // The low three bytes of the two's complement value are the 24-bit sample, so
                    // -1 becomes FF FF FF.
                    const auto sample = static_cast<int32_t>(std::lround(8388607.0 * value));
                    for (int shift = 0; shift < 24; shift += 8)
                        out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(sample) >> shift));
                    break;
                }
                case SampleKind::Pcm32:
                    // The scale has to be a double: as a float it would round up to 2^31, which
                    // does not fit in int32_t.
                    PutU32(out, static_cast<uint32_t>(static_cast<int32_t>(std::llround(2147483647.0 * value))));
                    break;
                case SampleKind::Float32: {
                    const float sample = static_cast<float>(value);
                    uint32_t bits;
                    static_assert(sizeof(bits) == sizeof(sample));
                    // Copies the bit pattern, which PutU32 then writes low byte first whatever the
                    // host's byte order.
                    std::memcpy(&bits, &sample, sizeof(bits));
                    PutU32(out, bits);
                    break;
                }
            }
        }
    }
    return out;
}

Bytes SimpleWav(SampleKind kind, uint16_t channels, uint32_t rate, uint32_t frames) {
    const Bytes fmt = kind == SampleKind::Float32 ? FmtFloat(rate, channels)
                                                  : FmtPcm(rate, channels, BitsOf(kind));
    return WavBuilder().Add("fmt ", fmt).Add("data", SineSamples(kind, channels, rate, frames)).Build();
}

PathString ToPathString(const std::string& utf8) {
    // Going through char8_t makes the path class read the bytes as UTF-8 instead of the platform's
    // narrow encoding. Reading stops at an embedded null character.
    const std::u16string wide = fs::path(reinterpret_cast<const char8_t*>(utf8.c_str())).u16string();
    return PathString(wide.begin(), wide.end());
}

namespace {

// Removes the process's directory at exit, whatever tests left behind.
struct TempDirOwner {
    std::string path;
    ~TempDirOwner() {
        // The path stays empty when no test asked for the directory, and then there is nothing to
        // remove.
        if (path.empty()) return;
        std::error_code ignored;
        // The error_code overload reports failure without throwing; an exception leaving this
        // destructor would end the process.
        fs::remove_all(path, ignored);
    }
};

}  // namespace

std::string TestTempDir() {
    static TempDirOwner owner;
    static std::once_flag once;
    // Concurrent first callers wait here until the path is set, and later calls only read it.
    std::call_once(once, [] {
        std::error_code error;
        fs::path base = fs::temp_directory_path(error);
        if (error) base = ".";
        // The process id keeps test programs that run at the same time out of each other's files.
        const fs::path dir = base / ("brellow-tests-" + std::to_string(BRELLOW_GETPID()));
        fs::create_directories(dir, error);
        const std::u8string text = dir.u8string();
        owner.path.assign(text.begin(), text.end());
    });
    return owner.path;
}

bool WriteFile(const std::string& path, const Bytes& contents) {
    std::ofstream out(fs::path(reinterpret_cast<const char8_t*>(path.c_str())),
                      std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(contents.data()),
              static_cast<std::streamsize>(contents.size()));
    // Flushing pushes buffered bytes out now, so a write error such as a full disk reaches the
    // return value and is not lost when the stream closes.
    return static_cast<bool>(out.flush());
}

TempFile::TempFile(const Bytes& contents, const std::string& suffix) {
    // Shared by all threads; each file takes its own number, so names do not repeat within the
    // process.
    static std::atomic<unsigned> counter{0};
    path_ = TestTempDir() + "/file-" + std::to_string(counter++) + suffix;
    // When this throws, the destructor does not run, and a partly written file stays until the
    // directory is removed at exit.
    if (!WriteFile(path_, contents)) throw std::runtime_error("cannot write " + path_);
    widePath_ = ToPathString(path_);
}

TempFile::~TempFile() {
    std::error_code ignored;
    fs::remove(fs::path(reinterpret_cast<const char8_t*>(path_.c_str())), ignored);
}

}  // namespace brellow::testing
