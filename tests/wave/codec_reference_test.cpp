// The codecs decoded at load, against an independent decoder: files written by sox and
// ffmpeg, decoded here and by ffmpeg to 32-bit float, must agree sample for sample and
// in length. The test command installs both; without them these tests fail.
#include "wave/codecs.h"
#include "wave/loop_region.h"
#include "wave/wav_file.h"
#include "wave/wave_format.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace brellow::testing;
using namespace DirectX;

struct ReferenceCase {
    // Serves as test name and file name, so it must be unique and use only letters, digits and
    // underscores. "Float64" in it also makes the test expect 32-bit output.
    std::string name;
    // The first word selects the tool. EXTENSIBLE and PARTIAL at the end are instructions to
    // Encode, which removes them before the command runs.
    std::string encode;  // the command after "TOOL SOURCE", writing to OUT
    uint32_t tag;        // the record's own tag
    // The codec after looking through an extensible record: 0x11 where `tag` is 0xFFFE and the
    // sub-format holds IMA ADPCM.
    uint32_t effectiveTag;
    uint16_t channels;
};

// A sweep with a second tone over it: enough movement to exercise every nibble.
constexpr uint32_t kRate = 22050;

// The extensible rows without the EXTENSIBLE marker expect ffmpeg itself to write tag 0xFFFE; only
// the marked row has its record rewritten by this test.
std::vector<ReferenceCase> Cases() {
    return {
        {"FfmpegImaMono", "ffmpeg -c:a adpcm_ima_wav -ac 1", 0x11, 0x11, 1},
        {"FfmpegImaStereo", "ffmpeg -c:a adpcm_ima_wav -ac 2", 0x11, 0x11, 2},
        {"FfmpegImaStereoExtensible", "ffmpeg -c:a adpcm_ima_wav -ac 2 EXTENSIBLE", 0xFFFE, 0x11, 2},
        {"FfmpegImaStereoPartialBlock", "ffmpeg -c:a adpcm_ima_wav -ac 2 PARTIAL", 0x11, 0x11, 2},
        {"SoxImaMono", "sox -e ima-adpcm -c 1", 0x11, 0x11, 1},
        {"SoxImaStereo", "sox -e ima-adpcm -c 2", 0x11, 0x11, 2},
        {"FfmpegMulawStereo", "ffmpeg -c:a pcm_mulaw -ac 2", 7, 7, 2},
        {"FfmpegAlawMono", "ffmpeg -c:a pcm_alaw -ac 1", 6, 6, 1},
        {"FfmpegMulawThreeChannelsExtensible", "ffmpeg -c:a pcm_mulaw -ac 3", 0xFFFE, 7, 3},
        {"SoxMulawMono", "sox -e u-law -c 1", 7, 7, 1},
        {"SoxAlawStereo", "sox -e a-law -c 2", 6, 6, 2},
        {"FfmpegFloat64StereoExtensible", "ffmpeg -c:a pcm_f64le -ac 2", 0xFFFE, 3, 2},
        {"SoxFloat64Mono", "sox -e floating-point -b 64 -c 1", 3, 3, 1},
        {"FfmpegMsAdpcmStereo", "ffmpeg -c:a adpcm_ms -ac 2", 2, 2, 2},
        {"SoxMsAdpcmMono", "sox -e ms-adpcm -c 1", 2, 2, 1},
    };
}

// Quotes a path for the shell. Nothing is escaped, so the text must not contain a single quote.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// A file that cannot be opened gives an empty vector, not an error.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any name but "sox" selects ffmpeg. Both macros must be defined as strings when this is compiled.
std::string Tool(const std::string& name) { return name == "sox" ? BRELLOW_SOX : BRELLOW_FFMPEG; }

// The encoder's file again with its record in the extensible layout: same values, the
// tag in the sub-format, and 4 valid bits (ffmpeg reads the shared field so).
bool RewriteAsExtensible(const std::string& path) {
    const Bytes file = ReadAll(path);
    WaveFileData data;
    if (ParseWaveBuffer(file.data(), file.size(), &data) != S_OK) return false;
    Bytes extra;
    PutU16(extra, data.format->wBitsPerSample);
    // Front left and front right for two channels, front centre for any other count.
    PutU32(extra, data.format->nChannels == 2 ? 0x3 : 0x4);
    const auto guid = SubFormatGuid(data.format->wFormatTag);
    extra.insert(extra.end(), guid.begin(), guid.end());
    const Bytes fmt = FmtRaw(0xFFFE, data.format->nChannels, data.format->nSamplesPerSec,
                             data.format->nAvgBytesPerSec, data.format->nBlockAlign,
                             data.format->wBitsPerSample, extra);
    const Bytes samples(data.sampleData, data.sampleData + data.sampleDataBytes);
    // Only these two chunks are written back; whatever else the encoder put in the file is
    // dropped.
    return WriteFile(path, WavBuilder().Add("fmt ", fmt).Add("data", samples).Build());
}

// The encoder's file with its last block cut inside: the block before it ends in its
// header, three groups of each channel and four bytes short of a fourth.
bool CutInsideTheLastBlock(const std::string& path) {
    const Bytes file = ReadAll(path);
    WaveFileData data;
    if (ParseWaveBuffer(file.data(), file.size(), &data) != S_OK) return false;
    // In IMA ADPCM each channel's block header takes 4 bytes and its samples come in groups of 4
    // bytes, 8 samples each. `group` is therefore both the size of the whole header and of one
    // round of groups: 8 bytes for stereo.
    const uint32_t block = data.format->nBlockAlign, group = 4u * data.format->nChannels;
    const uint32_t whole = data.sampleDataBytes / block;
    // One whole block must remain ahead of the one that is cut, so that the decoder also has to
    // get past a block boundary.
    if (whole < 2) return false;
    // Keeps all whole blocks but the last, then that block's header, three rounds of groups and 4
    // stray bytes. For three stereo blocks of 512 bytes this is 1024 + 8 + 24 + 4 = 1060.
    const uint32_t keep = (whole - 1) * block + group + 3 * group + 4;
    const auto* fmt = reinterpret_cast<const uint8_t*>(data.format);
    // The record is copied unchanged, and the new "data" size matches the shortened payload, so
    // only the block is incomplete and not the file.
    return WriteFile(path, WavBuilder().Add("fmt ", Bytes(fmt, fmt + data.formatBytes))
                               .Add("data", Bytes(data.sampleData, data.sampleData + keep)).Build());
}

// Writes the source with sox, encodes it, and returns the encoded file's path.
std::string Encode(const ReferenceCase& row, const std::string& base, uint32_t channels) {
    const std::string source = base + "-source.wav", out = base + ".wav";
    const std::string make = Tool("sox") + " -V1 -r " + std::to_string(kRate) + " -n -b 16 -c " +
                             std::to_string(channels) + " " + Quote(source) +
                             " synth 0.37 sine 200-6000 sine 440-2000 square 300 gain -4";
    // An empty path stands for failure in any step below, and the test stops on it.
    if (std::system(make.c_str()) != 0) return {};
    const std::string tool = row.encode.substr(0, row.encode.find(' '));
    std::string options = row.encode.substr(row.encode.find(' ') + 1);
    const size_t marker = options.find(" EXTENSIBLE");
    const bool extensible = marker != std::string::npos;
    // Erases to the end of the string, so in a row with both markers PARTIAL must come first;
    // after EXTENSIBLE it would be lost unnoticed.
    if (extensible) options.erase(marker);
    const size_t cut = options.find(" PARTIAL");
    const bool partial = cut != std::string::npos;
    if (partial) options.erase(cut);
    std::string encode;
    // The options go between input and output for both tools, because each applies them to the
    // file named next. Before the source they would describe the input.
    if (tool == "ffmpeg")
        encode = Tool(tool) + " -v error -y -i " + Quote(source) + " " + options + " " + Quote(out);
    else
        encode = Tool(tool) + " -V1 " + Quote(source) + " " + options + " " + Quote(out);
    if (std::system(encode.c_str()) != 0) return {};
    // Earlier returns leave the source behind for the cleanup of the directory at exit.
    std::remove(source.c_str());
    // Both changes work on the finished file. The cut comes second and copies the record as it
    // finds it, so it would keep an extensible one.
    if (extensible && !RewriteAsExtensible(out)) return {};
    if (partial && !CutInsideTheLastBlock(out)) return {};
    return out;
}

std::vector<float> FfmpegDecode(const std::string& wav, const std::string& raw) {
    // The output is raw little-endian floats without a header, so its bytes can be copied straight
    // into samples on a little-endian host.
    const std::string decode = Tool("ffmpeg") + " -v error -y -i " + Quote(wav) +
                               " -f f32le -c:a pcm_f32le " + Quote(raw);
    // A failed run gives an empty result, which the test rejects before comparing.
    if (std::system(decode.c_str()) != 0) return {};
    const Bytes bytes = ReadAll(raw);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    std::remove(raw.c_str());
    return samples;
}

std::vector<float> AsFloat(const DecodedAudio& audio) {
    std::vector<float> samples;
    // Float output is copied as it is; anything else is read as 16-bit PCM.
    if (audio.format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        samples.resize(audio.bytes / 4);
        std::memcpy(samples.data(), audio.samples.get(), audio.bytes);
    } else {
        samples.resize(audio.bytes / 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            int16_t v;
            std::memcpy(&v, audio.samples.get() + 2 * i, 2);
            // Dividing by a power of two is exact in float: -32768 becomes -1 and 16384 becomes
            // 0.5. This is what lets the test compare with == and no tolerance.
            samples[i] = static_cast<float>(v) / 32768.0f;
        }
    }
    return samples;
}

class CodecReference : public ::testing::TestWithParam<ReferenceCase> {};
// Makes GoogleTest print a row by its name. It is found through the namespace of ReferenceCase, so
// it has to stay beside that type.
void PrintTo(const ReferenceCase& row, std::ostream* out) { *out << row.name; }

// Encodes a generated signal, parses the file, decodes it with the codec under test and compares
// every sample with ffmpeg's decoding of the same file. The format checks come before the decode,
// so a wrong record is reported as such and not as differing samples.
TEST_P(CodecReference, DecodesAsFfmpegDoes) {
#if defined(_WIN32)
    GTEST_SKIP() << "sox and ffmpeg run on the Linux side; the Linux run covers these files";
#endif
    const ReferenceCase& row = GetParam();
    const std::string base = TestTempDir() + "/codec-" + row.name;
    const std::string wav = Encode(row, base, row.channels);
    ASSERT_FALSE(wav.empty()) << "sox and ffmpeg are required (the test command installs them)";

    const Bytes file = ReadAll(wav);
    WaveFileData data;
    ASSERT_EQ(ParseWaveBuffer(file.data(), file.size(), &data), S_OK);
    EXPECT_EQ(data.format->wFormatTag, row.tag);
    ASSERT_EQ(EffectiveFormatTag(data.format), row.effectiveTag);
    ASSERT_EQ(data.format->nChannels, row.channels);

    DecodedAudio audio;
    DecodeResult result;
    // Microsoft ADPCM has its own decoder and format check; the other codecs go through
    // DecodeCodec.
    if (row.effectiveTag == WAVE_FORMAT_ADPCM) {
        ASSERT_TRUE(ValidateWaveFormat(data.format));
        result = DecodeMsAdpcm(data.format, data.sampleData, data.sampleDataBytes,
                               kDecodedByteLimit, audio);
    } else {
        ASSERT_TRUE(IsDecodedCodec(data.format));
        ASSERT_EQ(CodecFormatProblem(data.format, data.formatBytes), "");
        result = DecodeCodec(data.format, data.sampleData, data.sampleDataBytes, kDecodedByteLimit,
                             audio);
    }
    ASSERT_EQ(result.hr, S_OK);
    // What it decodes to is something every back end plays, at the file's rate.
    ASSERT_TRUE(ValidateWaveFormat(&audio.format));
    EXPECT_EQ(audio.format.nSamplesPerSec, kRate);
    EXPECT_EQ(audio.format.nChannels, row.channels);
    // 64-bit float comes out as 32-bit float, and every other codec here as 16-bit PCM.
    EXPECT_EQ(audio.format.wBitsPerSample, row.name.find("Float64") != std::string::npos ? 32 : 16);
    EXPECT_EQ(uint64_t{audio.frames} * audio.format.nBlockAlign, audio.bytes);
    // The size computed from the format and data length alone must equal what the decoder
    // produced.
    EXPECT_EQ(DecodedSize(data.format, data.sampleDataBytes), audio.bytes);

    const std::vector<float> ours = AsFloat(audio);
    const std::vector<float> reference = FfmpegDecode(wav, base + ".raw");
    ASSERT_FALSE(reference.empty());
    // Has to stop the test, because the loop below indexes both vectors by the length of ours.
    // With the check above it also rules out an empty vector, which the message and the mean below
    // rely on.
    ASSERT_EQ(ours.size(), reference.size()) << "frames: " << audio.frames;
    size_t differing = 0, first = 0;
    double energy = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        energy += double(ours[i]) * ours[i];
        // The count is raised only on a mismatch, and its old value of 0 marks the first one, so
        // `first` keeps the earliest position.
        if (ours[i] != reference[i] && differing++ == 0) first = i;
    }
    EXPECT_EQ(differing, 0u) << "first at sample " << first << ": " << ours[first] << " against "
                             << reference[first];
    // Two silent decodings would agree perfectly, so the RMS level shows that there was sound to
    // compare.
    EXPECT_GT(std::sqrt(energy / ours.size()), 0.1) << "the test signal is missing";
    // Reached only when no assertion stopped the test; otherwise the file stays for inspection
    // until the directory is removed at exit.
    std::remove(wav.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, CodecReference, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// Units of a format: a whole block of IMA ADPCM (two channels, 512 bytes, 505 frames).
Bytes ImaFormat() { return FmtRaw(0x11, 2, 8000, 8110, 512, 4, {0xF9, 0x01}); }

TEST(CodecDecode, PartialImaBlockDecodesItsWholeGroups) {
    // One block and 8 + 3 * 8 bytes more: the header and three groups of each channel,
    // and four bytes too few for a fourth.
    Bytes data(512 + 8 + 3 * 8 + 4, 0x11);
    // Byte 2 of each channel's 4-byte header is its step index, so both channels start at index 10
    // in both blocks.
    data[2] = data[6] = data[512 + 2] = data[512 + 6] = 10;
    // The extra bytes F9 01 are 505 samples per block, low byte first: (512 - 8) bytes hold 504
    // samples for each of two channels, and the header adds one.
    const Bytes fmt = ImaFormat();
    const auto* format = reinterpret_cast<const WAVEFORMATEX*>(fmt.data());
    DecodedAudio audio;
    const DecodeResult result = DecodeCodec(format, data.data(), uint32_t(data.size()), kDecodedByteLimit, audio);
    ASSERT_EQ(result.hr, S_OK);
    // The full block gives 505 frames, the second header 1 and its three groups 8 each, 530 in
    // all. The 4 left-over bytes add none.
    EXPECT_EQ(audio.frames, 505u + 1 + 3 * 8);
    // Two channels of 16 bits make 4 bytes per frame, so 2120 bytes.
    EXPECT_EQ(DecodedSize(format, uint32_t(data.size())), uint64_t{audio.frames} * 4);
}

// Every fault leaves the output as it was.
TEST(CodecDecode, FaultsAreReportedAndChangeNothing) {
    const Bytes fmt = ImaFormat();
    const auto* ima = reinterpret_cast<const WAVEFORMATEX*>(fmt.data());
    // One byte per frame, so only empty data lacks a whole unit.
    const Bytes mulawFmt = FmtRaw(7, 1, 8000, 8000, 1, 8);
    const auto* mulaw = reinterpret_cast<const WAVEFORMATEX*>(mulawFmt.data());
    Bytes badIndex(1024, 0);
    // Step indexes run from 0 to 88, so 89 is the first bad value. Placing it in the second block
    // shows that the fault is found after a good block has been decoded.
    badIndex[512 + 6] = 89;  // second block, second channel
    struct Row {
        const char* name;
        const WAVEFORMATEX* format;
        Bytes data;
        uint64_t limit;
        HRESULT hr;
        DecodeFault fault;
    };
    // The 7 bytes of the first row are one short of a stereo block header. The two limit rows
    // decode the same data on either side of the exact size.
    const Row rows[] = {
        {"header cut", ima, Bytes(7, 0), kDecodedByteLimit, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF),
         DecodeFault::NoWholeUnit},
        {"step index", ima, badIndex, kDecodedByteLimit, HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
         DecodeFault::DamagedBlock},
        // 1010 frames of 4 bytes: 4040 bytes, one over the limit.
        {"over the limit", ima, Bytes(1024, 0), 4039, E_OUTOFMEMORY, DecodeFault::TooLarge},
        {"at the limit", ima, Bytes(1024, 0), 4040, S_OK, DecodeFault::None},
        {"no frame", mulaw, Bytes(0, 0), kDecodedByteLimit, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF),
         DecodeFault::NoWholeUnit},
    };
    for (const Row& row : rows) {
        DecodedAudio audio;
        // A marker value: a failed decode that touched the output would overwrite it.
        audio.bytes = 12345;
        const DecodeResult result =
            DecodeCodec(row.format, row.data.data(), uint32_t(row.data.size()), row.limit, audio);
        EXPECT_EQ(result.hr, row.hr) << row.name;
        EXPECT_EQ(result.fault, row.fault) << row.name;
        if (row.fault == DecodeFault::DamagedBlock) {
            // Blocks are counted from 0, so this is the second one.
            EXPECT_EQ(result.block, 1u) << row.name;
        }
        if (row.fault == DecodeFault::TooLarge) {
            // The fault carries the size the sound would have needed, not the limit: 2 * 505 * 4.
            EXPECT_EQ(result.decodedBytes, 4040u) << row.name;
        }
        if (FAILED(row.hr)) {
            EXPECT_EQ(audio.bytes, 12345u) << row.name;
            EXPECT_EQ(audio.samples, nullptr) << row.name;
        }
    }
}

TEST(CodecDecode, MsAdpcmPredictorOutOfRangeIsDamaged) {
    const Bytes fmt = FmtAdpcm(8000, 1, 64);
    const auto* format = reinterpret_cast<const WAVEFORMATEX*>(fmt.data());
    // Three mono blocks of 7 + 31 = 38 bytes.
    Bytes data(38 * 3, 0);
    // A mono block begins with its predictor index. The record lists seven coefficient pairs, so 6
    // is the last valid index and 7 the first bad one.
    data[38 * 2] = 7;
    DecodedAudio audio;
    const DecodeResult result = DecodeMsAdpcm(format, data.data(), uint32_t(data.size()), kDecodedByteLimit, audio);
    EXPECT_EQ(result.fault, DecodeFault::DamagedBlock);
    EXPECT_EQ(result.block, 2u);
}

// Which MS-ADPCM loops are kept as they are (64-sample blocks, 10 blocks).
TEST(CodecDecode, MsAdpcmLoopsOnBlockBoundaries) {
    const Bytes fmt = FmtAdpcm(8000, 1, 64);
    const auto* format = reinterpret_cast<const WAVEFORMATEX*>(fmt.data());
    // 10 blocks of 64 samples, so the sound is 640 samples long.
    const uint32_t bytes = 38 * 10;
    struct Row {
        uint32_t begin, length;
        bool aligned;
    };
    // True means the region can stay as it is: both ends fall on multiples of 64 once the end is
    // cut to the sound, or there is no usable region. {64, 1000} would end at 1064, is cut to 640
    // and passes, while {64, 100} ends at 164 and fails. Dropped regions pass even from an odd
    // start such as 2.
    const Row rows[] = {
        {0, 0, true},        // no region: the whole sound loops
        {64, 128, true},     {0, 640, true},   {64, 1000, true},  // cut at the end: 640
        {65, 128, false},    {64, 100, false}, {600, 100, false},
        {640, 10, true},     // starts past the end: dropped
        {2, 0xFFFFFFFFu, true},  // past 2^32: dropped
    };
    for (const Row& row : rows)
        EXPECT_EQ(LoopOnBlockBoundaries(format, bytes, row.begin, row.length), row.aligned)
            << row.begin << "+" << row.length;
    const Bytes pcm = FmtPcm(8000, 1, 16);
    // PCM has no multi-sample blocks, so a region from 3 to 10 is accepted.
    EXPECT_TRUE(LoopOnBlockBoundaries(reinterpret_cast<const WAVEFORMATEX*>(pcm.data()), 100, 3, 7));
}

}  // namespace
