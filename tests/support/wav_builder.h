// A tiny WAV builder for tests: a file is a list of chunks held as data, so a test
// states the case ("fmt " of 49 bytes, "data" before "fmt ", an odd chunk with a pad
// byte) instead of typing bytes.
//
//   auto bytes = WavBuilder()
//       .Add("fmt ", FmtPcm(44100, 2, 16))
//       .Add("data", SineSamples(SampleKind::Pcm16, 2, 44100, 100))
//       .Build();
//   TempFile file(bytes);          // removed again when `file` goes away
//   LoadWaveFile(file.widePath().c_str(), buffer, &data);
//
// Layout of Build(): the leading chunks, then "RIFF" <size> <form> and the chunks in the
// order added, then the trailing bytes. Chunks are written exactly as given: no pad
// byte after an odd payload unless the chunk asks for one. The RIFF size is 4 + the body
// bytes unless overridden. All values are little-endian.
//
// Sample generators write interleaved frames of a sine (440 Hz, amplitude 0.5 by
// default). Nothing here needs a Windows header; wave format payloads are plain bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace brellow::testing {

using Bytes = std::vector<uint8_t>;

// --- little-endian writers ------------------------------------------------------------
void PutU16(Bytes& out, uint16_t value);
void PutU32(Bytes& out, uint32_t value);
void PutBytes(Bytes& out, const Bytes& more);
// Four characters as they appear in the file ("fmt ", "data"); must be 4 long.
void PutFourCC(Bytes& out, const std::string& id);
// Overwrites 2 or 4 bytes at `offset` (which must lie inside `out`).
void SetU16(Bytes& out, size_t offset, uint16_t value);
void SetU32(Bytes& out, size_t offset, uint32_t value);
uint16_t GetU16(const Bytes& in, size_t offset);
uint32_t GetU32(const Bytes& in, size_t offset);

// --- chunks and files -----------------------------------------------------------------
struct Chunk {
    std::string id;                         // 4 characters
    Bytes payload;
    std::optional<uint32_t> sizeOverride;   // size field to write instead of payload.size()
    bool padOdd = false;                    // write a 0 pad byte after an odd payload
};

class WavBuilder {
public:
    explicit WavBuilder(std::string form = "WAVE");

    WavBuilder& Add(Chunk chunk);
    WavBuilder& Add(const std::string& id, Bytes payload);
    // A chunk whose size field says `declaredSize` whatever its payload holds.
    WavBuilder& AddSized(const std::string& id, Bytes payload, uint32_t declaredSize);
    // A chunk written before the RIFF header ("JUNK", "LIST", ...).
    WavBuilder& Leading(Chunk chunk);
    WavBuilder& Leading(const std::string& id, Bytes payload);
    // Raw bytes after the RIFF body (outside the declared size when not overridden).
    WavBuilder& Trailing(Bytes bytes);
    WavBuilder& RiffSize(uint32_t size);        // override the RIFF size field
    WavBuilder& Form(std::string form);         // "WAVE", "XWMA", "AVI ", ...

    Bytes Build() const;
    // Where chunk `index` (in the order added) has its payload in Build()'s bytes.
    size_t PayloadOffset(size_t index) const;

private:
    std::string form_;
    std::vector<Chunk> leading_;
    std::vector<Chunk> chunks_;
    Bytes trailing_;
    std::optional<uint32_t> riffSize_;
};

// One chunk's bytes: header + payload (+ pad when asked).
Bytes ChunkBytes(const Chunk& chunk);

// --- "fmt " payloads ------------------------------------------------------------------
// The 16 (or, with cbSize, 18) byte base record with consistent block align and rate.
Bytes FmtPcm(uint32_t rate, uint16_t channels, uint16_t bits, bool withCbSize = false);
Bytes FmtFloat(uint32_t rate, uint16_t channels, bool withCbSize = false);
// Any base record, values as given; `extra` follows the 18 bytes and cbSize is
// extra.size() unless `cbSize` is given.
Bytes FmtRaw(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avgBytes,
             uint16_t blockAlign, uint16_t bits, const Bytes& extra = {},
             std::optional<uint16_t> cbSize = std::nullopt);
// 50 bytes: Microsoft ADPCM with the seven standard coefficient pairs; block align and
// byte rate follow from samples per block.
Bytes FmtAdpcm(uint32_t rate, uint16_t channels, uint16_t samplesPerBlock = 64);
extern const std::array<std::array<int16_t, 2>, 7> kStandardAdpcmCoefficients;

// The base GUID 00000000-0000-0010-8000-00AA00389B71 with `tag` in its first field.
std::array<uint8_t, 16> SubFormatGuid(uint32_t tag);
// 40 bytes, cbSize 22. Container bits give block align and byte rate.
Bytes FmtExtensible(uint32_t rate, uint16_t channels, uint16_t containerBits,
                    uint16_t validBits, uint32_t channelMask, uint32_t subFormatTag);
Bytes FmtExtensibleGuid(uint32_t rate, uint16_t channels, uint16_t containerBits,
                        uint16_t validBits, uint32_t channelMask,
                        const std::array<uint8_t, 16>& subFormat);
// 18 bytes, tag 0x161 (or 0x162), 16 bits per sample.
Bytes FmtXwma(uint32_t rate, uint16_t channels, uint32_t avgBytes = 6000,
              uint16_t blockAlign = 2230, uint16_t tag = 0x161);

// Byte offsets inside a "fmt " payload, for tests that poke one field.
namespace fmt_offset {
constexpr size_t kTag = 0, kChannels = 2, kRate = 4, kAvgBytes = 8, kBlockAlign = 12,
                 kBits = 14, kCbSize = 16, kSamplesPerBlock = 18, kValidBits = 18,
                 kNumCoef = 20, kCoefficients = 22, kChannelMask = 20, kSubFormat = 24;
}  // namespace fmt_offset

// --- loop chunks ----------------------------------------------------------------------
struct SmplLoop {
    uint32_t type = 0;  // 0 forward
    uint32_t start = 0;
    uint32_t end = 0;   // inclusive
};
// 36 + 24 per loop; `declaredCount` overrides the loop count field.
Bytes SmplPayload(const std::vector<SmplLoop>& loops,
                  std::optional<uint32_t> declaredCount = std::nullopt);

struct WsmpLoop {
    uint32_t type = 0;  // 0 forward, 1 forward with release
    uint32_t start = 0;
    uint32_t length = 0;
};
// Header of `headerSize` bytes (at least 20), then 16 per loop.
Bytes WsmpPayload(const std::vector<WsmpLoop>& loops, uint32_t headerSize = 20,
                  std::optional<uint32_t> declaredCount = std::nullopt);

// "dpds" / "seek": the entries as little-endian u32.
Bytes SeekPayload(const std::vector<uint32_t>& entries);

// --- samples --------------------------------------------------------------------------
enum class SampleKind { Pcm8, Pcm16, Pcm24, Pcm32, Float32 };
uint16_t BitsOf(SampleKind kind);
// `frames` interleaved frames of a sine; every channel carries the same wave.
Bytes SineSamples(SampleKind kind, uint16_t channels, uint32_t rate, uint32_t frames,
                  double frequency = 440.0, double amplitude = 0.5);

// A complete, valid PCM (or float) file: "fmt " then "data".
Bytes SimpleWav(SampleKind kind, uint16_t channels, uint32_t rate, uint32_t frames);

// --- files ----------------------------------------------------------------------------
// The wide path type the library takes: char16_t, or wchar_t on Windows.
#if defined(_WIN32)
using PathString = std::wstring;
#else
using PathString = std::u16string;
#endif
PathString ToPathString(const std::string& utf8);

// A private directory for this process's test files (created on first use).
std::string TestTempDir();

// A file written to a fresh path in TestTempDir() and removed in the destructor.
class TempFile {
public:
    explicit TempFile(const Bytes& contents, const std::string& suffix = ".wav");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    const PathString& widePath() const { return widePath_; }

private:
    std::string path_;
    PathString widePath_;
};

// Writes `contents` to `path` (replacing it); false on any error.
bool WriteFile(const std::string& path, const Bytes& contents);

}  // namespace brellow::testing
