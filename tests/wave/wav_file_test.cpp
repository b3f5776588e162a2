// The WAV reader on built files: every row runs through LoadWaveFile (from a real
// file) and through ParseWaveBuffer (from memory), and both must give the same answer.
#include "wave/wav_file.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace brellow::testing;
using DirectX::LoadWaveFile;
using DirectX::ParseWaveBuffer;
using DirectX::WaveFileData;

// Builds WAV images in memory, reads each through both entry points and checks the result codes
// and the filled record. One table pairs malformed files with the HRESULT they must give; a second
// pairs readable files with the chunks the record's pointers must land in. Single tests then cover
// what a call leaves in the record and the buffer. Expected offsets come from the same WavBuilder
// that made the bytes, so a row's chunk indexes must follow the order of its Add calls.
const HRESULT kEof = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
const HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
const HRESULT kInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// Result codes are compared as text so that a mismatch prints in the familiar form: kEof shows as
// 0x80070026 instead of a negative decimal number.
std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

Bytes Pcm() { return FmtPcm(22050, 1, 16); }
Bytes Audio(size_t bytes = 32) { return Bytes(bytes, 0x11); }
// Puts the format at chunk index 0 and the audio at 1, the defaults of SuccessCase, so a chunk
// added to this builder gets index 2 and disturbs neither. The built file is 76 bytes: a 12-byte
// RIFF header, 8 + 16 for the format and 8 + 32 for the audio.
WavBuilder Basic() { return WavBuilder().Add("fmt ", Pcm()).Add("data", Audio()); }

// Works on its own copy, so one built file can be cut at several lengths. A size above the current
// one would append zeros instead of cutting.
Bytes Truncated(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) PutBytes(out, part);
    return out;
}

// The length comes from strlen, so a zero byte would end the text early; rows that need zeros
// append them as separate Bytes.
Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// An odd payload written with its pad byte.
Chunk Padded(std::string id, Bytes payload) { return Chunk{std::move(id), std::move(payload), {}, true}; }

Bytes U32(uint32_t value) {
    Bytes out;
    PutU32(out, value);
    return out;
}

// Overwrites one field and keeps the length, which makes records whose cbSize contradicts the
// bytes that really follow it.
Bytes WithU16(Bytes bytes, size_t offset, uint16_t value) {
    SetU16(bytes, offset, value);
    return bytes;
}

// Size and cbSize are set independently, so a row can make them agree or clash. Growth is filled
// with zeros. The size must be at least 18, or the cbSize field at the end of the base record
// would lie outside the bytes.
Bytes Resized(Bytes bytes, size_t size, uint16_t cbSize) {
    bytes.resize(size, 0);
    SetU16(bytes, fmt_offset::kCbSize, cbSize);
    return bytes;
}

// A base record of any tag meeting the generic size rules: 18 bytes, cbSize 0.
Bytes Tagged(uint16_t tag) { return FmtRaw(tag, 2, 44100, 176400, 4, 16); }

// The accepted pair is 52 and 34, since 18 base bytes plus 34 make 52. The bytes past the base
// record stay zero.
Bytes Xma2(size_t size, uint16_t cbSize) {
    return Resized(FmtRaw(0x166, 2, 48000, 1, 1, 16), size, cbSize);
}

Bytes ExtensiblePcm() { return FmtExtensible(44100, 2, 16, 16, 0x3, 1); }

Bytes XwmaFile(std::optional<Chunk> extra = std::nullopt) {
    WavBuilder builder("XWMA");
    // The format and audio take indexes 0 and 1, so the optional chunk is read only after both
    // have been accepted as valid in layout.
    builder.Add("fmt ", FmtXwma(44100, 2)).Add("data", Audio());
    if (extra) builder.Add(*extra);
    return builder.Build();
}

// Runs both entry points; the file-based one must agree with the in-memory one.
struct Loaded {
    HRESULT fromFile = S_OK;
    HRESULT fromMemory = S_OK;
    // Owns the bytes that fileData points into, so the two travel together. Moving a Loaded keeps
    // the pointers good, because the heap block itself does not move.
    std::unique_ptr<uint8_t[]> buffer;
    WaveFileData fileData;
    // Points into the bytes handed to LoadBoth, not into a copy; the caller must keep those alive
    // for as long as this record is used.
    WaveFileData memoryData;
};

Loaded LoadBoth(const Bytes& bytes) {
    Loaded out;
    TempFile file(bytes);
    out.fromFile = LoadWaveFile(file.widePath().c_str(), out.buffer, &out.fileData);
    // Parses the same bytes that went into the file, so a difference between the two results can
    // only come from the entry points and not from the input.
    out.fromMemory = ParseWaveBuffer(bytes.data(), bytes.size(), &out.memoryData);
    return out;
}

// --- failures -------------------------------------------------------------------------

struct FailureCase {
    std::string name;
    Bytes file;
    HRESULT expected;
};

std::vector<FailureCase> FailureCases() {
    const Bytes basic = Basic().Build();
    // Its 26 bytes plus an 8-byte RIFF header make 34, the shortest length that is parsed at all.
    // The rows built on it therefore fail in the search for the RIFF chunk or just after it, not
    // at the length check that rejects 33 bytes.
    const Bytes junk18 = ChunkBytes({"JUNK", Bytes(18, 0), {}, false});  // 26 bytes
    // Size faults of ADPCM, XMA2 and extensible records come in pairs. One record is a byte too
    // short while its cbSize agrees with that length, as 49 = 18 + 31; the other has its full
    // length and only cbSize is too small, as 30 where 32 bytes follow. Each pair needs both rows,
    // because a reader testing only the length or only cbSize would pass one of them. Rows added
    // here should likewise carry a single fault, or the expected code no longer shows which check
    // fired.
    std::vector<FailureCase> cases = {
        {"File33Bytes", Truncated(basic, 33), E_FAIL},
        // 34 bytes are parsed: the "fmt " payload then runs past the end.
        {"File34BytesIsParsed", Truncated(basic, 34), kEof},
        {"NoRiffChunk", ChunkBytes({"JUNK", Bytes(40, 0), {}, false}), E_FAIL},
        {"RiffFormAvi", WavBuilder("AVI ").Add("fmt ", Pcm()).Add("data", Audio()).Build(), E_FAIL},
        {"LaterRiffNotLookedFor",
         WavBuilder("AVI ").Add("LIST", Bytes(20, 0)).Trailing(basic).Build(), E_FAIL},
        {"RiffSize3", Basic().RiffSize(3).Build(), E_FAIL},
        {"RiffSize4", Basic().RiffSize(4).Build(), E_FAIL},
        {"RiffSize8NoHeaderExamined", Basic().RiffSize(8).Build(), E_FAIL},
        // The limit is body start + 9: "fmt " is examined, "data" lies beyond the limit.
        {"RiffSize9ExaminesOneHeader", Basic().RiffSize(9).Build(), kInvalidData},
        // A RIFF header whose 8 bytes end exactly at the end of the file is not examined.
        {"RiffHeaderEndingAtFileEnd", Concat({junk18, Text("RIFF"), U32(100)}), E_FAIL},
        // Found, but the form type is cut off by the end of the file.
        {"RiffFormTypeCutShort", Concat({junk18, Text("RIFF"), U32(100), Text("WA")}), kEof},
        {"RiffBodyCutShort", Concat({junk18, Text("RIFF"), U32(100), Text("WAVE"), Bytes(4, 0)}),
         kEof},
        {"NoFmt", WavBuilder().Add("data", Audio()).Build(), E_FAIL},
        {"NoFmtNoData", WavBuilder().Add("JUNK", Bytes(30, 0)).Build(), E_FAIL},
        {"Fmt15Bytes", WavBuilder().Add("fmt ", Truncated(Pcm(), 15)).Add("data", Audio()).Build(),
         E_FAIL},
        {"FmtPastEnd", WavBuilder().Add("data", Audio()).AddSized("fmt ", Pcm(), 100).Build(), kEof},
        {"FmtSizeNear4GiB",
         WavBuilder().Add("data", Audio()).AddSized("fmt ", Pcm(), 0xFFFFFFF8u).Build(), kEof},
        // A size that would wrap a 32-bit position back onto the same header.
        {"HugeChunkBeforeFmt",
         WavBuilder().AddSized("JUNK", Bytes(4, 0), 0xFFFFFFF8u).Add("fmt ", Pcm())
             .Add("data", Audio()).RiffSize(0xFFFFFFFFu).Build(),
         E_FAIL},
        {"Tag0Fmt16", WavBuilder().Add("fmt ", Truncated(Tagged(0), 16)).Add("data", Audio()).Build(),
         E_FAIL},
        {"AdpcmFmt16",
         WavBuilder().Add("fmt ", Truncated(FmtAdpcm(22050, 1), 16)).Add("data", Audio()).Build(),
         E_FAIL},
        {"XwmaFmt16",
         WavBuilder().Add("fmt ", Truncated(FmtXwma(44100, 2), 16)).Add("data", Audio()).Build(),
         E_FAIL},
        {"ExtensibleFmt16",
         WavBuilder().Add("fmt ", Truncated(ExtensiblePcm(), 16)).Add("data", Audio()).Build(),
         E_FAIL},
        {"FmtShorterThanCbSize",
         WavBuilder().Add("fmt ", FmtRaw(0x161, 2, 44100, 6000, 2230, 16, {}, 4))
             .Add("data", Audio()).Build(),
         E_FAIL},
        {"Adpcm49Bytes",
         WavBuilder().Add("fmt ", Resized(FmtAdpcm(22050, 1), 49, 31)).Add("data", Audio()).Build(),
         E_FAIL},
        {"AdpcmCbSize30",
         WavBuilder().Add("fmt ", WithU16(FmtAdpcm(22050, 1), fmt_offset::kCbSize, 30))
             .Add("data", Audio()).Build(),
         E_FAIL},
        {"Xma2Size51", WavBuilder().Add("fmt ", Xma2(51, 33)).Add("data", Audio()).Build(), E_FAIL},
        {"Xma2CbSize33", WavBuilder().Add("fmt ", Xma2(52, 33)).Add("data", Audio()).Build(), E_FAIL},
        {"Extensible39Bytes",
         WavBuilder().Add("fmt ", Resized(ExtensiblePcm(), 39, 21)).Add("data", Audio()).Build(),
         E_FAIL},
        {"ExtensibleCbSize21",
         WavBuilder().Add("fmt ", WithU16(ExtensiblePcm(), fmt_offset::kCbSize, 21))
             .Add("data", Audio()).Build(),
         E_FAIL},
        {"NoData", WavBuilder().Add("fmt ", Pcm()).Add("JUNK", Bytes(4, 0)).Build(), kInvalidData},
        {"DataSize0", WavBuilder().Add("fmt ", Pcm()).Add("data", {}).Add("JUNK", Bytes(4, 0)).Build(),
         kInvalidData},
        {"DataPastEnd", WavBuilder().Add("fmt ", Pcm()).AddSized("data", Audio(), 1000).Build(), kEof},
        {"DataSize4GiBMinus1",
         WavBuilder().Add("fmt ", Pcm()).AddSized("data", Audio(), 0xFFFFFFFFu).Build(), kEof},
        // The format is judged before the audio is looked for.
        {"UnsupportedTagBeatsMissingData",
         WavBuilder().Add("fmt ", Tagged(0x55)).Add("JUNK", Bytes(8, 0)).Build(), kNotSupported},
        // Past the pad byte the walk still finds the audio, and its payload checks.
        {"PaddedOddChunkThenDataPastEnd",
         WavBuilder().Add("fmt ", Pcm()).Add(Padded("LIST", Text("INFOabc")))
             .AddSized("data", Audio(), 1000).Build(),
         kEof},
        {"UnpaddedOddChunkThenDataPastEnd",
         WavBuilder().Add("fmt ", Pcm()).Add("LIST", Text("INFOabc"))
             .AddSized("data", Audio(), 1000).Build(),
         kEof},
        {"WsmpPastEnd", Basic().AddSized("wsmp", WsmpPayload({}), 200).Build(), kEof},
        {"SmplPastEnd", Basic().AddSized("smpl", SmplPayload({}), 200).Build(), kEof},
        {"SmplPastEndAfterUnusableWsmp",
         Basic().Add("wsmp", WsmpPayload({{2, 5, 5}})).AddSized("smpl", SmplPayload({}), 200).Build(),
         kEof},
        {"DpdsPastEnd", XwmaFile(Chunk{"dpds", SeekPayload({1, 2}), 100, false}), kEof},
        {"Dpds10Bytes", XwmaFile(Chunk{"dpds", Bytes(10, 0), {}, false}), E_FAIL},
        {"Xma2Seek10Bytes",
         WavBuilder().Add("fmt ", Xma2(52, 34)).Add("data", Audio()).Add("seek", Bytes(10, 0)).Build(),
         E_FAIL},
        {"Xma2SeekPastEnd",
         WavBuilder().Add("fmt ", Xma2(52, 34)).Add("data", Audio())
             .AddSized("seek", SeekPayload({1}), 64).Build(),
         kEof},
    };
    // Tagged meets the generic size rules, so the tag alone can cause the refusal. Apart from
    // 0x0055, each value lies next to one the reader knows, such as 0x0163 after 0x0162, which
    // catches a range test used in place of exact matches.
    for (uint16_t tag : {0x0000, 0x0004, 0x0055, 0x0160, 0x0163, 0x0165, 0x0167, 0xFFFD, 0xFFFF}) {
        char name[32];
        std::snprintf(name, sizeof(name), "UnsupportedTag%04X", tag);
        cases.push_back(
            {name, WavBuilder().Add("fmt ", Tagged(tag)).Add("data", Audio()).Build(), kNotSupported});
    }
    // The first four bytes of the GUID carry the format tag and the other twelve are a fixed tail.
    // Flipping one bit in each tail byte in turn gives twelve rows, so a comparison that skips
    // even one byte is noticed.
    for (size_t i = 4; i < 16; ++i) {
        auto guid = SubFormatGuid(1);
        guid[i] ^= 0x01;
        cases.push_back({"ExtensibleGuidByte" + std::to_string(i),
                         WavBuilder().Add("fmt ", FmtExtensibleGuid(44100, 2, 16, 16, 3, guid))
                             .Add("data", Audio()).Build(),
                         kNotSupported});
    }
    // The subformat is a 32-bit value. Cut to 16 bits, 0x10001 would read as 1 and pass for PCM,
    // and 0x1610000 holds 0x161 in its upper half. The values 2 and 0x166 are accepted as plain
    // tags but not inside an extensible record, and 0xFFFE would nest one extensible format in
    // another.
    for (uint32_t sub : {0u, 2u, 0x166u, 0xFFFEu, 0x10001u, 0x1610000u}) {
        char name[40];
        std::snprintf(name, sizeof(name), "ExtensibleSubFormat%X", sub);
        cases.push_back({name,
                         WavBuilder().Add("fmt ", FmtExtensible(44100, 2, 16, 16, 3, sub))
                             .Add("data", Audio()).Build(),
                         kNotSupported});
    }
    return cases;
}

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class ReaderFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReaderFailure, GivesItsCode) {
    const FailureCase& row = GetParam();
    const Loaded loaded = LoadBoth(row.file);
    // Both checks are non-fatal, so a failure shows whether one entry point or both gave the wrong
    // code.
    EXPECT_EQ(Hex(loaded.fromFile), Hex(row.expected)) << "LoadWaveFile";
    EXPECT_EQ(Hex(loaded.fromMemory), Hex(row.expected)) << "ParseWaveBuffer";
}

// The generator's result becomes part of the test name, so row names must be unique and use only
// letters, digits and underscores. The same holds for the success table.
INSTANTIATE_TEST_SUITE_P(Table, ReaderFailure, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return info.param.name; });

// --- successes ------------------------------------------------------------------------

struct SuccessCase {
    std::string name;
    // Kept as a builder and not as finished bytes, because ExpectFields asks it for the payload
    // offset of each chunk.
    WavBuilder file;
    // Indexes count the chunks inside the RIFF body in the order they were added. Chunks placed by
    // Leading are not counted: ChunksBeforeRiff still finds its format at 0 and its audio at 1.
    size_t fmtIndex = 0;
    size_t dataIndex = 1;
    uint32_t loopBegin = 0;
    // Zero here, together with a zero loopBegin, means that the reader must report no loop.
    uint32_t loopCount = 0;
    std::optional<size_t> seekIndex;  // chunk whose payload is the seek table
};

SuccessCase Row(std::string name, WavBuilder file, size_t fmtIndex = 0, size_t dataIndex = 1) {
    SuccessCase row;
    row.name = std::move(name);
    row.file = std::move(file);
    row.fmtIndex = fmtIndex;
    row.dataIndex = dataIndex;
    return row;
}

// Leaves the format and audio at indexes 0 and 1. A row with another chunk order is wrapped in
// Indexed, which changes only those two indexes and keeps the loop or seek expectation.
SuccessCase Looped(std::string name, WavBuilder file, uint32_t begin, uint32_t count) {
    SuccessCase row = Row(std::move(name), std::move(file));
    row.loopBegin = begin;
    row.loopCount = count;
    return row;
}

SuccessCase Seeked(std::string name, WavBuilder file, size_t seekIndex) {
    SuccessCase row = Row(std::move(name), std::move(file));
    row.seekIndex = seekIndex;
    return row;
}

SuccessCase Indexed(SuccessCase row, size_t fmtIndex, size_t dataIndex) {
    row.fmtIndex = fmtIndex;
    row.dataIndex = dataIndex;
    return row;
}

std::vector<SuccessCase> SuccessCases() {
    // The fields are type, start and length, so wsmpA must give 10 and 20. Types 0 and 1 are taken
    // and type 2 is passed over, even when it comes first. A usable wsmp loop wins over smpl
    // whichever chunk stands first in the file; smpl is consulted only when wsmp yields none.
    const WsmpLoop wsmpA{1, 10, 20}, wsmpType2{2, 30, 40}, wsmpForward{0, 50, 60};
    // The fields are type, start and an inclusive end: 100 to 199 is 199 - 100 + 1 = 100 samples.
    // Only type 0 is taken. The sum is expected to wrap in 32 bits: start 10 with end 5 gives
    // 0xFFFFFFFC, and 0 to 0xFFFFFFFF gives 0.
    const SmplLoop smplA{0, 100, 199}, smplType1{1, 300, 399};
    // The format decides which seek chunk counts, not the RIFF form: Wma3DpdsInWaveForm takes its
    // dpds from a file that is not of the XWMA form. Tag 0x166 reads seek and ignores dpds, while
    // PCM ignores both, so even a malformed 10-byte table does no harm there. The xWMA formats
    // skip loop chunks altogether, which is why a truncated smpl does not fail them although
    // SmplPastEnd fails for PCM.
    return {
        Row("Pcm16ByteFmt", Basic()),
        Row("Float16ByteFmt", WavBuilder().Add("fmt ", FmtFloat(48000, 2)).Add("data", Audio())),
        Row("Pcm18ByteFmt", WavBuilder().Add("fmt ", FmtPcm(8000, 1, 8, true)).Add("data", Audio())),
        Row("DataBeforeFmt", WavBuilder().Add("data", Audio()).Add("fmt ", Pcm()), 1, 0),
        Row("ChunksBeforeRiff",
            Basic().Leading("JUNK", Bytes(10, 0)).Leading("LIST", Bytes(7, 0))),
        Row("OddChunkWithoutPad",
            WavBuilder().Add("JUNK", Bytes(3, 0)).Add("fmt ", Pcm()).Add("data", Audio(33)), 1, 2),
        Row("OddDataSize", WavBuilder().Add("fmt ", Pcm()).Add("data", Audio(7))),
        // Odd chunks followed by their pad byte, as recorders write them, and without it.
        Row("PaddedOddChunkBeforeFmt",
            WavBuilder().Add(Padded("JUNK", Bytes(3, 0x22))).Add("fmt ", Pcm()).Add("data", Audio()),
            1, 2),
        Row("PaddedOddListBeforeData",
            WavBuilder().Add("fmt ", Pcm()).Add(Padded("LIST", Concat({Text("INFOISFT"), U32(3), Text("ab"), Bytes(1, 0)}))).Add("data", Audio()),
            0, 2),
        Row("PaddedOddBextBeforeData",
            WavBuilder().Add("fmt ", Pcm()).Add(Padded("bext", Bytes(603, 0x20))).Add("data", Audio()),
            0, 2),
        Row("PaddedOddIxmlBeforeData",
            WavBuilder().Add("fmt ", Pcm()).Add(Padded("iXML", Text("<BWFXML><PROJECT>x</PROJECT></BWFXML>")))
                .Add("data", Audio()),
            0, 2),
        Row("UnpaddedOddIxmlBeforeData",
            WavBuilder().Add("fmt ", Pcm()).Add("iXML", Text("<BWFXML><PROJECT>x</PROJECT></BWFXML>"))
                .Add("data", Audio()),
            0, 2),
        // A pad byte that is not zero, but no identifier character either.
        Row("NonZeroPadByte",
            WavBuilder().Add("fmt ", Pcm()).Add(Chunk{"LIST", Concat({Text("INFOabc"), Bytes(1, 0xFF)}), 7, false})
                .Add("data", Audio()),
            0, 2),
        Row("PaddedAndUnpaddedOddChunksMixed",
            WavBuilder().Add(Padded("LIST", Text("INFOabc"))).Add("JUNK", Bytes(5, 0))
                .Add("fmt ", Pcm()).Add(Padded("iXML", Bytes(9, 0x41))).Add("data", Audio()),
            2, 4),
        // Neither position looks like a header: the walk steps unpadded, as it always did.
        Row("OddChunkThenUnprintableIdStaysUnpadded",
            WavBuilder().Add("fmt ", Pcm()).Add("LIST", Text("INFOabc"))
                .Add("\x01\x02\x03\x04", Audio()).Add("data", Audio()),
            0, 3),
        Row("PaddedOddChunkBeforeRiff",
            Basic().Leading(Padded("JUNK", Bytes(3, 0x22)))),
        Row("PaddedOddChunkEndsTheBody",
            Basic().Add(Padded("LIST", Text("INFOabc")))),
        // 8-bit audio of odd length, its loop after it: with the pad byte and without.
        // One smpl loop makes its size 60, '<': the unpadded file's padded position reads
        // as a printable identifier too, and must lose.
        Looped("Pcm8OddDataThenPaddedSmpl",
               WavBuilder().Add("fmt ", FmtPcm(8000, 1, 8)).Add(Padded("data", Audio(4801)))
                   .Add("smpl", SmplPayload({{0, 100, 4799}})),
               100, 4700),
        Looped("Pcm8OddDataThenUnpaddedSmpl",
               WavBuilder().Add("fmt ", FmtPcm(8000, 1, 8)).Add("data", Audio(4801))
                   .Add("smpl", SmplPayload({{0, 100, 4799}})),
               100, 4700),
        Looped("Pcm8OddDataThenPaddedWsmp",
               WavBuilder().Add("fmt ", FmtPcm(8000, 1, 8)).Add(Padded("data", Audio(33)))
                   .Add("wsmp", WsmpPayload({{0, 3, 20}})),
               3, 20),
        // The RIFF size is never compared with the file: the walk stops at the bytes read.
        Row("RiffSizeBeyondFile", Basic().RiffSize(0xFFFFFFFFu)),
        // The mend: a header that is partly outside the bytes read ends the walk, not found.
        Row("PartialHeaderAtEnd", Basic().RiffSize(0xFFFFFFFFu).Trailing(Text("smpl\x01"))),
        Row("Adpcm50Bytes", WavBuilder().Add("fmt ", FmtAdpcm(22050, 1)).Add("data", Audio())),
        Row("Extensible40Bytes", WavBuilder().Add("fmt ", ExtensiblePcm()).Add("data", Audio())),
        Row("ExtensibleFloat",
            WavBuilder().Add("fmt ", FmtExtensible(44100, 2, 32, 32, 3, 3)).Add("data", Audio())),
        Row("UnjudgedValuesPassTheReader",
            WavBuilder().Add("fmt ", FmtRaw(1, 0, 0, 0, 0, 0)).Add("data", Audio())),
        Seeked("ExtensibleWmaWithDpds",
               WavBuilder("XWMA").Add("fmt ", FmtExtensible(44100, 2, 16, 0, 0, 0x161))
                   .Add("data", Audio()).Add("dpds", SeekPayload({4, 8, 12})),
               2),
        Row("XwmaWithoutDpds", WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("data", Audio())),
        Seeked("XwmaDpds12Bytes",
               WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("data", Audio())
                   .Add("dpds", SeekPayload({100, 200, 300})),
               2),
        Seeked("Wma3DpdsInWaveForm",
               WavBuilder().Add("fmt ", FmtXwma(44100, 2, 6000, 2230, 0x162)).Add("data", Audio())
                   .Add("dpds", SeekPayload({7})),
               2),
        Indexed(Seeked("DpdsBeforeFmt",
                       WavBuilder("XWMA").Add("dpds", SeekPayload({1, 2}))
                           .Add("fmt ", FmtXwma(44100, 2)).Add("data", Audio()),
                       0),
                1, 2),
        Seeked("Xma2Seek", WavBuilder().Add("fmt ", Xma2(52, 34)).Add("data", Audio())
                               .Add("seek", SeekPayload({11, 22})), 2),
        Row("Xma2IgnoresDpds", WavBuilder().Add("fmt ", Xma2(52, 34)).Add("data", Audio())
                                   .Add("dpds", Bytes(10, 0))),
        Row("PcmIgnoresSeekTables",
            Basic().Add("seek", Bytes(10, 0)).Add("dpds", Bytes(10, 0))),
        Row("XwmaIgnoresLoopChunks",
            WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("data", Audio())
                .Add("smpl", SmplPayload({smplA})).Add("wsmp", WsmpPayload({wsmpA}))),
        Row("XwmaIgnoresTruncatedSmpl",
            WavBuilder("XWMA").Add("fmt ", FmtXwma(44100, 2)).Add("data", Audio())
                .AddSized("smpl", {}, 500)),
        Row("NoLoopChunks", Basic()),
        Looped("WsmpType2ThenType1", Basic().Add("wsmp", WsmpPayload({wsmpType2, wsmpA})), 10, 20),
        Looped("WsmpType0", Basic().Add("wsmp", WsmpPayload({wsmpForward})), 50, 60),
        Looped("WsmpSettlesBeforeSmpl",
               Basic().Add("smpl", SmplPayload({smplA})).Add("wsmp", WsmpPayload({wsmpA})), 10, 20),
        Looped("WsmpSettlesSoTruncatedSmplUnread",
               Basic().Add("wsmp", WsmpPayload({wsmpA})).AddSized("smpl", {}, 400), 10, 20),
        Looped("WsmpHeaderSize24", Basic().Add("wsmp", WsmpPayload({wsmpA}, 24)), 10, 20),
        Looped("WsmpNoLoopsFallsToSmpl",
               Basic().Add("wsmp", WsmpPayload({})).Add("smpl", SmplPayload({smplA})), 100, 100),
        Looped("WsmpOnlyType2FallsToSmpl",
               Basic().Add("wsmp", WsmpPayload({wsmpType2})).Add("smpl", SmplPayload({smplA})), 100,
               100),
        Looped("Wsmp19BytesFallsToSmpl",
               Basic().Add("wsmp", Bytes(19, 0)).Add("smpl", SmplPayload({smplA})), 100, 100),
        Looped("WsmpCountBeyondSizeFallsToSmpl",
               Basic().Add("wsmp", WsmpPayload({wsmpA}, 20, 2)).Add("smpl", SmplPayload({smplA})),
               100, 100),
        // 16 x 0x10000000 wraps to 0 in 32 bits.
        Looped("WsmpCountOverflowFallsToSmpl",
               Basic().Add("wsmp", WsmpPayload({wsmpA}, 20, 0x10000000u))
                   .Add("smpl", SmplPayload({smplA})),
               100, 100),
        Looped("SmplType1ThenType0", Basic().Add("smpl", SmplPayload({smplType1, smplA})), 100, 100),
        Looped("SmplOnlyType1", Basic().Add("smpl", SmplPayload({smplType1})), 0, 0),
        Indexed(Looped("SmplBeforeFmt",
                       WavBuilder().Add("smpl", SmplPayload({{0, 5, 5}})).Add("fmt ", Pcm())
                           .Add("data", Audio()),
                       5, 1),
                1, 2),
        Looped("SmplCountBeyondSize", Basic().Add("smpl", SmplPayload({smplA}, 2)), 0, 0),
        // 24 x 0x0AAAAAAB is 2^32 + 8.
        Looped("SmplCountOverflow", Basic().Add("smpl", SmplPayload({smplA}, 0x0AAAAAABu)), 0, 0),
        Looped("Smpl35Bytes", Basic().Add("smpl", Truncated(SmplPayload({}), 35)), 0, 0),
        Looped("SmplEndBeforeStartWraps", Basic().Add("smpl", SmplPayload({{0, 10, 5}})), 10,
               0xFFFFFFFCu),
        Looped("SmplFullRange", Basic().Add("smpl", SmplPayload({{0, 0, 0xFFFFFFFFu}})), 0, 0),
    };
}

void PrintTo(const SuccessCase& row, std::ostream* out) { *out << row.name; }

class ReaderSuccess : public ::testing::TestWithParam<SuccessCase> {};

// Compares offsets from base instead of addresses, so one row serves both the loaded buffer and
// the caller's bytes. It must return void because the ASSERT macros return from it; a fatal
// failure ends only this call, and the caller goes on to its next check.
void ExpectFields(const SuccessCase& row, const Bytes& bytes, const uint8_t* base,
                  const WaveFileData& data) {
    const auto offset = [base](const void* p) {
        return static_cast<size_t>(static_cast<const uint8_t*>(p) - base);
    };
    const size_t dataOffset = row.file.PayloadOffset(row.dataIndex);
    ASSERT_NE(data.format, nullptr);
    ASSERT_NE(data.sampleData, nullptr);
    EXPECT_EQ(offset(data.format), row.file.PayloadOffset(row.fmtIndex));
    EXPECT_EQ(offset(data.sampleData), dataOffset);
    // A chunk's size field is the four bytes before its payload. Reading it back from the built
    // file gives the declared size without any pad byte: 4801 for the padded 8-bit audio, not
    // 4802.
    EXPECT_EQ(data.sampleDataBytes, GetU32(bytes, dataOffset - 4));
    EXPECT_EQ(data.loopBeginSample, row.loopBegin);
    EXPECT_EQ(data.loopSampleCount, row.loopCount);
    if (row.seekIndex) {
        const size_t seekOffset = row.file.PayloadOffset(*row.seekIndex);
        // Fatal, because an offset computed from a null pointer would mean nothing.
        ASSERT_NE(data.seekTable, nullptr);
        EXPECT_EQ(offset(data.seekTable), seekOffset);
        // Entries are four bytes wide, so the 12-byte table must count 3.
        EXPECT_EQ(data.seekEntryCount, GetU32(bytes, seekOffset - 4) / 4);
    } else {
        EXPECT_EQ(data.seekTable, nullptr);
        EXPECT_EQ(data.seekEntryCount, 0u);
    }
}

TEST_P(ReaderSuccess, PointsIntoTheBuffer) {
    const SuccessCase& row = GetParam();
    // Built once and held to the end of the test: it is the input of both reads, the reference for
    // the offsets, and the memory that memoryData points into.
    const Bytes bytes = row.file.Build();
    const Loaded loaded = LoadBoth(bytes);
    ASSERT_EQ(Hex(loaded.fromFile), Hex(S_OK));
    ASSERT_EQ(Hex(loaded.fromMemory), Hex(S_OK));
    ASSERT_TRUE(loaded.buffer);
    // The buffer must hold the file unchanged from its first byte, leading chunks included, since
    // the offsets checked below are counted from there.
    EXPECT_EQ(std::memcmp(loaded.buffer.get(), bytes.data(), bytes.size()), 0);
    {
        // The label is attached to failures only until the closing brace, so each block names its
        // own entry point.
        SCOPED_TRACE("LoadWaveFile");
        ExpectFields(row, bytes, loaded.buffer.get(), loaded.fileData);
    }
    {
        SCOPED_TRACE("ParseWaveBuffer");
        ExpectFields(row, bytes, bytes.data(), loaded.memoryData);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderSuccess, ::testing::ValuesIn(SuccessCases()),
                         [](const auto& info) { return info.param.name; });

// --- what a call leaves behind ----------------------------------------------------------

WaveFileData Scribbled() {
    // Static, because the returned record still points at it after this function ends.
    static const uint8_t junk[4] = {};
    WaveFileData data;
    data.format = reinterpret_cast<const WAVEFORMATEX*>(junk);
    data.sampleData = junk;
    // These non-zero, distinct values let a test tell a field that was left alone from one that
    // was cleared.
    data.sampleDataBytes = 7;
    data.loopBeginSample = 8;
    data.loopSampleCount = 9;
    data.seekTable = reinterpret_cast<const uint32_t*>(junk);
    data.seekEntryCount = 10;
    return data;
}

// Meaningful only for a record that began as Scribbled; a default-constructed one could pass
// without the reader having cleared anything.
void ExpectCleared(const WaveFileData& data) {
    EXPECT_EQ(data.format, nullptr);
    EXPECT_EQ(data.sampleData, nullptr);
    EXPECT_EQ(data.sampleDataBytes, 0u);
    EXPECT_EQ(data.loopBeginSample, 0u);
    EXPECT_EQ(data.loopSampleCount, 0u);
    EXPECT_EQ(data.seekTable, nullptr);
    EXPECT_EQ(data.seekEntryCount, 0u);
}

TEST(ReaderRecord, NullFileNameLeavesRecordUntouched) {
    std::unique_ptr<uint8_t[]> buffer;
    WaveFileData data = Scribbled();
    EXPECT_EQ(Hex(LoadWaveFile(nullptr, buffer, &data)), Hex(E_INVALIDARG));
    // The surviving 7 and 10 show that a null name is refused before the record is cleared, unlike
    // the failures in ClearedBeforeAFailedRead.
    EXPECT_EQ(data.sampleDataBytes, 7u);
    EXPECT_EQ(data.seekEntryCount, 10u);
    EXPECT_FALSE(buffer);
}

TEST(ReaderRecord, NullRecordIsRefusedBeforeReading) {
    TempFile file(Basic().Build());
    std::unique_ptr<uint8_t[]> buffer;
    EXPECT_EQ(Hex(LoadWaveFile(file.widePath().c_str(), buffer, nullptr)), Hex(E_INVALIDARG));
    // A buffer that is still empty shows that the refusal came before any file content was stored.
    EXPECT_FALSE(buffer);
    const Bytes bytes = Basic().Build();
    EXPECT_EQ(Hex(ParseWaveBuffer(bytes.data(), bytes.size(), nullptr)), Hex(E_INVALIDARG));
}

TEST(ReaderRecord, NullBufferIsAPointerError) {
    WaveFileData data = Scribbled();
    // The claimed 100 bytes exceed the 34-byte minimum, so the size cannot be what is refused.
    // Here the record is cleared first and the pointer judged afterwards, and the code differs
    // from the E_INVALIDARG given for a null record.
    EXPECT_EQ(Hex(ParseWaveBuffer(nullptr, 100, &data)), Hex(E_POINTER));
    ExpectCleared(data);
}

TEST(ReaderRecord, ClearedBeforeAFailedRead) {
    TempFile file(WavBuilder().Add("JUNK", Bytes(40, 0)).Build());
    // The first path opens but holds no format chunk, and the second names a file that does not
    // exist. The record must come back cleared whether the load fails in parsing or in opening.
    for (const auto& path : {file.widePath(), file.widePath() + ToPathString(".missing")}) {
        std::unique_ptr<uint8_t[]> buffer;
        WaveFileData data = Scribbled();
        EXPECT_TRUE(FAILED(LoadWaveFile(path.c_str(), buffer, &data)));
        ExpectCleared(data);
    }
}

// The seek table is judged after the format and audio are stored, and a failure there does not
// undo them. Callers must therefore go by the result code; a non-null format or sampleData does
// not prove success.
TEST(ReaderRecord, FailedSeekTableKeepsEarlierFields) {
    const Bytes bytes = XwmaFile(Chunk{"dpds", Bytes(10, 0), {}, false});
    WaveFileData data;
    ASSERT_EQ(Hex(ParseWaveBuffer(bytes.data(), bytes.size(), &data)), Hex(E_FAIL));
    EXPECT_NE(data.format, nullptr);
    EXPECT_NE(data.sampleData, nullptr);
    EXPECT_EQ(data.sampleDataBytes, 32u);
    EXPECT_EQ(data.seekTable, nullptr);
    EXPECT_EQ(data.seekEntryCount, 0u);
}

TEST(ReaderRecord, SeekEntriesReadInPlace) {
    // The bytes within the first two entries all differ, so a swapped or shifted read cannot give
    // the right value by chance.
    const std::vector<uint32_t> entries = {0x01020304u, 0xA0B0C0D0u, 7u};
    WavBuilder builder("XWMA");
    // The odd JUNK chunk puts the table at an odd address.
    builder.Add("JUNK", Bytes(1, 0)).Add("fmt ", FmtXwma(44100, 2)).Add("data", Audio())
        .Add("dpds", SeekPayload(entries));
    const Bytes bytes = builder.Build();
    WaveFileData data;
    ASSERT_EQ(Hex(ParseWaveBuffer(bytes.data(), bytes.size(), &data)), Hex(S_OK));
    ASSERT_EQ(data.seekEntryCount, 3u);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint32_t entry;
        // Copied bytewise because reading a uint32_t through a misaligned pointer is undefined in
        // C++. The table pointer is handed out as it lies in the file, so other users of seekTable
        // need the same care.
        std::memcpy(&entry, reinterpret_cast<const uint8_t*>(data.seekTable) + 4 * i, 4);
        EXPECT_EQ(entry, entries[i]);
    }
}

TEST(ReaderRecord, LaterLoadReplacesTheBuffer) {
    TempFile first(Basic().Build());
    // Differs from the first file in chunk order, audio size and format tag, so a field left over
    // from the first load would show.
    TempFile second(WavBuilder().Add("data", Audio(64)).Add("fmt ", FmtFloat(48000, 2)).Build());
    std::unique_ptr<uint8_t[]> buffer;
    WaveFileData data;
    ASSERT_EQ(LoadWaveFile(first.widePath().c_str(), buffer, &data), S_OK);
    ASSERT_EQ(LoadWaveFile(second.widePath().c_str(), buffer, &data), S_OK);
    EXPECT_EQ(data.sampleDataBytes, 64u);
    // The audio comes first in this file: 12 bytes of RIFF header and 8 of chunk header put its
    // payload at 20. Measuring from buffer.get() also proves that the record points into the new
    // buffer.
    EXPECT_EQ(data.sampleData, buffer.get() + 20);
    EXPECT_EQ(data.format->wFormatTag, 3);
}

}  // namespace
