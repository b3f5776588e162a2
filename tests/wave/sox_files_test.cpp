// Files written by an independent tool must load and validate. The test command
// installs sox; without it these tests fail rather than pass quietly.
#include "wave/wav_file.h"
#include "wave/wave_format.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace brellow::testing;
using namespace DirectX;

// Has sox synthesise one short sine file per table row, loads it with LoadWaveFile and compares
// the parsed record with the row. A row's options shape the sox command while its other fields
// state what the reader must then report, so the two have to change together. Where rawMatches is
// set, a second sox run decodes the same file and its output is compared byte for byte with the
// sample data the reader points to.
struct SoxCase {
    std::string name;
    std::string options;   // sox output options
    uint32_t tag;          // the record's own tag
    uint32_t effectiveTag;
    uint16_t channels;
    uint16_t bits;
    uint32_t channelMask;  // extensible only
    bool rawMatches;       // the data chunk holds exactly what sox decodes to raw
};

const uint32_t kRate = 22050;
const uint32_t kFrames = 1000;

std::vector<SoxCase> SoxCases() {
    // Extensible and plain rows of the same width differ only in the header: 24-bit stereo is
    // tagged 0xFFFE or 1, yet effectiveTag is 1 for both. An ADPCM data chunk holds compressed
    // blocks that cannot equal the decoded samples, so rawMatches is false there.
    return {
        {"Pcm8Mono", "-b 8 -c 1", 1, 1, 1, 8, 0, true},
        {"Pcm16Stereo", "-b 16 -c 2", 1, 1, 2, 16, 0, true},
        {"Pcm24StereoExtensible", "-b 24 -c 2", 0xFFFE, 1, 2, 24, 0x3, true},
        {"Pcm24StereoPlain", "-b 24 -c 2 -t wavpcm", 1, 1, 2, 24, 0, true},
        {"Pcm32MonoExtensible", "-b 32 -c 1", 0xFFFE, 1, 1, 32, 0x4, true},
        {"Pcm32MonoPlain", "-b 32 -c 1 -t wavpcm", 1, 1, 1, 32, 0, true},
        {"FloatStereo", "-e floating-point -b 32 -c 2", 3, 3, 2, 32, 0, true},
        {"AdpcmMono", "-e ms-adpcm -c 1", 2, 2, 1, 4, 0, false},
        {"AdpcmStereo", "-e ms-adpcm -c 2", 2, 2, 2, 4, 0, false},
        {"Pcm16ThreeChannelsExtensible", "-b 16 -c 3", 0xFFFE, 1, 3, 16, 0, true},
        {"Pcm16SixChannelsExtensible", "-b 16 -c 6", 0xFFFE, 1, 6, 16, 0x3F, true},
    };
}

// Keeps the shell from splitting or expanding a path; the text itself must hold no single quote.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PrintTo(const SoxCase& row, std::ostream* out) { *out << row.name; }

class SoxFiles : public ::testing::TestWithParam<SoxCase> {};

TEST_P(SoxFiles, LoadAndValidate) {
#if defined(_WIN32)
    GTEST_SKIP() << "sox runs on the Linux side; the Linux run covers these files";
#endif
    const SoxCase& row = GetParam();
    const std::string base = TestTempDir() + "/sox-" + row.name;
    const std::string wav = base + ".wav", raw = base + ".raw";
    // The rate precedes -n and describes the null input, while row.options follow it and apply to
    // the output file. The s suffix makes 1000 a count of samples, not seconds.
    const std::string make = std::string(BRELLOW_SOX) + " -V1 -r " + std::to_string(kRate) + " -n " +
                             row.options + " " + Quote(wav) + " synth " + std::to_string(kFrames) +
                             "s sine 440 vol 0.5";
    ASSERT_EQ(std::system(make.c_str()), 0) << "sox is required (the test command installs it): " << make;

    std::unique_ptr<uint8_t[]> buffer;
    WaveFileData data;
    ASSERT_EQ(LoadWaveFile(ToPathString(wav).c_str(), buffer, &data), S_OK);
    ASSERT_TRUE(ValidateWaveFormat(data.format));
    EXPECT_EQ(data.format->wFormatTag, row.tag);
    EXPECT_EQ(EffectiveFormatTag(data.format), row.effectiveTag);
    EXPECT_EQ(data.format->nChannels, row.channels);
    EXPECT_EQ(data.format->nSamplesPerSec, kRate);
    EXPECT_EQ(data.format->wBitsPerSample, row.bits);
    if (row.tag == 0xFFFE) {
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(data.format);
        EXPECT_EQ(extensible->dwChannelMask, row.channelMask);
        EXPECT_EQ(extensible->Samples.wValidBitsPerSample, row.bits);
    }
    EXPECT_EQ(data.sampleDataBytes % data.format->nBlockAlign, 0u);
    EXPECT_EQ(data.loopSampleCount, 0u);
    EXPECT_EQ(data.seekTable, nullptr);
    if (row.rawMatches) {
        // With 24-bit stereo a block is 6 bytes, so 1000 frames must give 6000.
        EXPECT_EQ(data.sampleDataBytes, kFrames * data.format->nBlockAlign);
        const std::string decode =
            std::string(BRELLOW_SOX) + " -V1 " + Quote(wav) + " -t raw " + Quote(raw);
        ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
        const Bytes expected = ReadAll(raw);
        // An unreadable raw file yields an empty vector and stops here, before memcmp could read
        // past its end.
        ASSERT_EQ(expected.size(), data.sampleDataBytes);
        EXPECT_EQ(std::memcmp(data.sampleData, expected.data(), expected.size()), 0);
    }
    // A failed ASSERT returns before this point and leaves the files on disk.
    std::remove(wav.c_str());
    std::remove(raw.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, SoxFiles, ::testing::ValuesIn(SoxCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
