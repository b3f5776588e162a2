// The format rules and builders. Records are placed at odd addresses, as they sit in a
// file buffer.
#include "wave/wave_format.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace brellow::testing;
using namespace DirectX;
namespace off = fmt_offset;

// Keeps a record at an odd address for as long as it lives.
class Unaligned {
public:
    explicit Unaligned(const Bytes& record) : storage_(1, 0xEE) {
        PutBytes(storage_, record);
    }
    const WAVEFORMATEX* get() const {
        return reinterpret_cast<const WAVEFORMATEX*>(storage_.data() + 1);
    }

private:
    Bytes storage_;
};

Bytes With16(Bytes record, size_t offset, uint16_t value) {
    SetU16(record, offset, value);
    return record;
}

Bytes With32(Bytes record, size_t offset, uint32_t value) {
    SetU32(record, offset, value);
    return record;
}

// PCM with consistent block alignment and byte rate for any depth.
Bytes Pcm(uint32_t rate, uint16_t channels, uint16_t bits) { return FmtPcm(rate, channels, bits, true); }

Bytes Float(uint32_t rate, uint16_t channels) { return FmtFloat(rate, channels, true); }

Bytes Ext(uint16_t channels, uint16_t container, uint16_t valid, uint32_t mask, uint32_t sub,
          uint32_t rate = 44100) {
    return FmtExtensible(rate, channels, container, valid, mask, sub);
}

// A mono or stereo ADPCM record with block alignment and samples per block as given.
Bytes Adpcm(uint16_t channels, uint16_t blockAlign, uint16_t samplesPerBlock) {
    Bytes record = FmtAdpcm(22050, channels, 64);
    SetU16(record, off::kBlockAlign, blockAlign);
    SetU16(record, off::kSamplesPerBlock, samplesPerBlock);
    return record;
}

struct ValidityCase {
    std::string name;
    Bytes record;
    bool valid;
};

std::vector<ValidityCase> ValidityCases() {
    std::vector<ValidityCase> cases = {
        // PCM
        {"Pcm8Mono8000", FmtRaw(1, 1, 8000, 8000, 1, 8), true},
        {"Pcm8Mono8000RateOneHigh", FmtRaw(1, 1, 8000, 8001, 1, 8), false},
        {"Pcm16Stereo", Pcm(44100, 2, 16), true},
        {"Pcm24Stereo", Pcm(48000, 2, 24), true},
        {"Pcm32Mono", Pcm(96000, 1, 32), true},
        {"Pcm16ByteRecord", FmtPcm(44100, 2, 16), true},
        {"Pcm40Bits", Pcm(44100, 1, 40), false},
        {"Pcm12Bits", FmtRaw(1, 2, 44100, 132300, 3, 12), false},
        {"Pcm0Bits", FmtRaw(1, 2, 44100, 0, 0, 0), false},
        {"PcmBlockAlignOff", With16(Pcm(44100, 2, 16), off::kBlockAlign, 5), false},
        {"PcmRateOff", With32(Pcm(44100, 2, 16), off::kAvgBytes, 176401), false},
        // step 2, whatever the tag
        {"Pcm64Channels200000", Pcm(200000, 64, 32), true},
        {"Pcm1000Hz", Pcm(1000, 1, 16), true},
        {"Pcm65Channels", Pcm(44100, 65, 8), false},
        {"Pcm0Channels", FmtRaw(1, 0, 44100, 0, 0, 16), false},
        {"Pcm999Hz", Pcm(999, 1, 16), false},
        {"Pcm200001Hz", Pcm(200001, 1, 16), false},
        {"Float65Channels", Float(44100, 65), false},
        {"Float999Hz", Float(999, 2), false},
        {"Xwma64Channels200000", FmtXwma(200000, 64), true},
        {"Xwma65Channels", FmtXwma(44100, 65), false},
        {"Xwma0Channels", FmtXwma(44100, 0), false},
        {"Xwma999Hz", FmtXwma(999, 2), false},
        {"Xwma200001Hz", FmtXwma(200001, 2), false},
        {"Adpcm999Hz", With32(FmtAdpcm(22050, 1), off::kRate, 999), false},
        {"Extensible65Channels", Ext(65, 8, 8, 0, 1), false},
        {"Extensible200001Hz", Ext(2, 16, 16, 3, 1, 200001), false},
        // IEEE float
        {"FloatStereo", Float(44100, 2), true},
        {"Float16ByteRecord", FmtFloat(48000, 1), true},
        {"Float64Bits", FmtRaw(3, 2, 44100, 705600, 16, 64), false},
        {"Float16Bits", FmtRaw(3, 2, 44100, 176400, 4, 16), false},
        {"FloatBlockAlignOff", With16(Float(44100, 2), off::kBlockAlign, 4), false},
        {"FloatRateOff", With32(Float(44100, 2), off::kAvgBytes, 1), false},
        // ADPCM
        {"AdpcmMono38x64", Adpcm(1, 38, 64), true},
        {"AdpcmMono38x63", Adpcm(1, 38, 63), false},
        {"AdpcmStereo76x64", Adpcm(2, 76, 64), true},
        {"AdpcmStereoOddSamples", Adpcm(2, 75, 63), true},
        {"AdpcmMonoSamplesMismatch", Adpcm(1, 38, 62), false},
        {"AdpcmMono4Samples", Adpcm(1, 8, 4), true},
        {"AdpcmMono2Samples", Adpcm(1, 7, 2), false},
        {"AdpcmMono64000Samples", Adpcm(1, 32006, 64000), true},
        {"AdpcmMono64002Samples", Adpcm(1, 32007, 64002), false},
        {"AdpcmByteRateUnexamined", With32(Adpcm(1, 38, 64), off::kAvgBytes, 0), true},
        {"Adpcm3Channels", With16(Adpcm(2, 76, 64), off::kChannels, 3), false},
        {"Adpcm3Bits", With16(Adpcm(1, 38, 64), off::kBits, 3), false},
        {"AdpcmCbSize34", With16(Adpcm(1, 38, 64), off::kCbSize, 34), false},
        {"AdpcmCbSize30", With16(Adpcm(1, 38, 64), off::kCbSize, 30), false},
        {"Adpcm6Coefficients", With16(Adpcm(1, 38, 64), off::kNumCoef, 6), false},
        {"AdpcmBuiltBySox", FmtAdpcm(22050, 1, 1012), true},
        // xWMA
        {"XwmaAnyNonZero", FmtXwma(44100, 2, 1, 1), true},
        {"Wma3AnyNonZero", FmtXwma(48000, 6, 12345, 9999, 0x162), true},
        {"XwmaZeroByteRate", FmtXwma(44100, 2, 0, 2230), false},
        {"XwmaZeroBlockAlign", FmtXwma(44100, 2, 6000, 0), false},
        {"Xwma8Bits", With16(FmtXwma(44100, 2), off::kBits, 8), false},
        // never valid
        {"Xma2", FmtRaw(0x166, 2, 48000, 192000, 4, 16, Bytes(34, 0)), false},
        {"Tag0", With16(Pcm(44100, 2, 16), off::kTag, 0), false},
        {"Tag0x55", With16(Pcm(44100, 2, 16), off::kTag, 0x55), false},
        // extensible PCM
        {"ExtPcm16Mask3", Ext(2, 16, 16, 0x3, 1), true},
        {"ExtPcm16Mask0", Ext(2, 16, 16, 0, 1), true},
        {"ExtPcm16Mask7", Ext(2, 16, 16, 0x7, 1), false},
        {"ExtPcm16Mask1", Ext(2, 16, 16, 0x1, 1), false},
        {"ExtPcm16HighMaskBits", Ext(2, 16, 16, 0x80000001u, 1), true},
        {"ExtPcm6ChannelsDefaultMask", Ext(6, 16, 16, 0x3F, 1), true},
        {"ExtPcm8ChannelsMask0xFF", Ext(8, 24, 24, 0xFF, 1), true},
        {"ExtPcm24In32", Ext(2, 32, 24, 0x3, 1), true},
        {"ExtPcm20In24", Ext(2, 24, 20, 0x3, 1), true},
        {"ExtPcm20In16", Ext(2, 16, 20, 0x3, 1), false},
        {"ExtPcm16In8", Ext(1, 8, 16, 0x4, 1), false},
        {"ExtPcm12In16", Ext(2, 16, 12, 0x3, 1), false},
        {"ExtPcm12In32", Ext(2, 32, 12, 0x3, 1), false},
        {"ExtPcm8In8", Ext(1, 8, 8, 0, 1), true},
        {"ExtPcm32In32", Ext(1, 32, 32, 0, 1), true},
        {"ExtPcmValid0", Ext(2, 24, 0, 0x3, 1), true},
        {"ExtPcmContainer12", FmtExtensible(44100, 2, 12, 0, 3, 1), false},
        {"ExtPcmBlockAlignOff", With16(Ext(2, 16, 16, 3, 1), off::kBlockAlign, 2), false},
        {"ExtPcmRateOff", With32(Ext(2, 16, 16, 3, 1), off::kAvgBytes, 176399), false},
        // extensible float and xWMA
        {"ExtFloat", Ext(2, 32, 32, 0x3, 3), true},
        {"ExtFloatValid0", Ext(2, 32, 0, 0x3, 3), true},
        {"ExtFloatValid24", Ext(2, 32, 24, 0x3, 3), false},
        {"ExtFloat16Bits", Ext(2, 16, 16, 0x3, 3), false},
        {"ExtFloatRateOff", With32(Ext(2, 32, 32, 3, 3), off::kAvgBytes, 1), false},
        {"ExtFloatMask7", Ext(2, 32, 32, 0x7, 3), false},
        {"ExtWma2", With32(Ext(2, 16, 0, 0x3, 0x161), off::kAvgBytes, 6000), true},
        {"ExtWma3", Ext(2, 16, 0, 0, 0x162), true},
        {"ExtWmaZeroRate", With32(Ext(2, 16, 0, 3, 0x161), off::kAvgBytes, 0), false},
        {"ExtWmaZeroBlockAlign", With16(Ext(2, 16, 0, 3, 0x161), off::kBlockAlign, 0), false},
        {"ExtWma8Bits", Ext(2, 8, 0, 3, 0x161), false},
        {"ExtWmaMaskBits", Ext(2, 16, 0, 0x7, 0x161), false},
        // extensible wrappers that are never valid
        {"ExtSubFormatAdpcm", Ext(2, 16, 16, 3, 2), false},
        {"ExtSubFormatXma2", Ext(2, 16, 16, 3, 0x166), false},
        {"ExtSubFormat0x10001", Ext(2, 16, 16, 3, 0x10001), false},
        {"ExtCbSize21", With16(Ext(2, 16, 16, 3, 1), off::kCbSize, 21), false},
        {"ExtCbSize0", With16(Ext(2, 16, 16, 3, 1), off::kCbSize, 0), false},
        {"ExtCbSize30", With16(Ext(2, 16, 16, 3, 1), off::kCbSize, 30), true},
    };
    // Any one coefficient changed breaks the ADPCM record.
    for (size_t i = 0; i < 14; ++i) {
        const size_t at = off::kCoefficients + 2 * i;
        const Bytes base = Adpcm(1, 38, 64);
        cases.push_back({"AdpcmCoefficient" + std::to_string(i),
                         With16(base, at, static_cast<uint16_t>(GetU16(base, at) + 1)), false});
    }
    // Any byte of the base GUID's last 12 changed.
    for (size_t i = 4; i < 16; ++i) {
        auto guid = SubFormatGuid(1);
        guid[i] ^= 0x80;
        cases.push_back({"ExtGuidByte" + std::to_string(i),
                         FmtExtensibleGuid(44100, 2, 16, 16, 3, guid), false});
    }
    return cases;
}

void PrintTo(const ValidityCase& row, std::ostream* out) { *out << row.name; }

class Validity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Validity, Decides) {
    const Unaligned record(GetParam().record);
    EXPECT_EQ(ValidateWaveFormat(record.get()), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Table, Validity, ::testing::ValuesIn(ValidityCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Validity, NullIsInvalid) { EXPECT_FALSE(ValidateWaveFormat(nullptr)); }

struct TagCase {
    std::string name;
    Bytes record;
    uint32_t tag;
};

void PrintTo(const TagCase& row, std::ostream* out) { *out << row.name; }

class EffectiveTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(EffectiveTag, LooksThroughTheWrapper) {
    const Unaligned record(GetParam().record);
    EXPECT_EQ(EffectiveFormatTag(record.get()), GetParam().tag);
}

std::vector<TagCase> TagCases() {
    auto offBase = SubFormatGuid(1);
    offBase[15] = 0x72;
    return {
        {"Pcm", FmtPcm(44100, 2, 16), 1},
        {"Float", FmtFloat(44100, 2), 3},
        {"Adpcm", FmtAdpcm(22050, 1), 2},
        {"Xwma", FmtXwma(44100, 2), 0x161},
        {"Xma2", FmtRaw(0x166, 2, 48000, 1, 1, 16, Bytes(34, 0)), 0x166},
        {"InvalidPcmStillPcm", FmtRaw(1, 0, 0, 0, 0, 0), 1},
        {"ExtPcm", Ext(2, 16, 16, 3, 1), 1},
        {"ExtFloat", Ext(2, 32, 32, 3, 3), 3},
        {"ExtWma3", Ext(2, 16, 0, 3, 0x162), 0x162},
        {"ExtAdpcmUnjudged", Ext(2, 16, 16, 3, 2), 2},
        {"ExtCbSize20", With16(Ext(2, 16, 16, 3, 1), off::kCbSize, 20), 0},
        {"ExtCbSize21", With16(Ext(2, 16, 16, 3, 1), off::kCbSize, 21), 0},
        {"ExtCbSize22", With16(Ext(2, 16, 16, 3, 1), off::kCbSize, 22), 1},
        {"ExtOffBaseGuid", FmtExtensibleGuid(44100, 2, 16, 16, 3, offBase), 0},
        {"ExtWideSubFormat", Ext(2, 16, 16, 3, 0x12345678u), 0x12345678u},
        {"ExtSubFormat0x10001", Ext(2, 16, 16, 3, 0x10001u), 0x10001u},
        {"ExtInvalidFieldsIgnored", With16(Ext(2, 16, 16, 7, 1), off::kChannels, 0), 1},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, EffectiveTag, ::testing::ValuesIn(TagCases()),
                         [](const auto& info) { return info.param.name; });

TEST(EffectiveTag, NullGivesZero) { EXPECT_EQ(EffectiveFormatTag(nullptr), 0u); }

TEST(ChannelMask, DefaultLayouts) {
    const std::vector<std::pair<uint32_t, uint32_t>> table = {
        {0, 0},      {1, 0x4},   {2, 0x3}, {3, 0xB},  {4, 0x33},  {5, 0x3B},
        {6, 0x3F},   {7, 0x13F}, {8, 0xFF}, {9, 0},   {16, 0},    {0xFFFFFFFFu, 0},
    };
    for (const auto& [channels, mask] : table)
        EXPECT_EQ(ChannelMaskForCount(channels), mask) << channels << " channels";
}

TEST(ChannelMask, DefaultLayoutsPassTheMaskRule) {
    for (uint16_t channels = 1; channels <= 8; ++channels) {
        const Unaligned record(Ext(channels, 16, 16, ChannelMaskForCount(channels), 1));
        EXPECT_TRUE(ValidateWaveFormat(record.get())) << channels << " channels";
    }
}

// --- builders -------------------------------------------------------------------------

constexpr uint8_t kFill = 0xAB;

// Storage pre-filled so that a write outside the named fields shows up.
struct Storage {
    uint8_t bytes[80];
    Storage() { std::memset(bytes, kFill, sizeof(bytes)); }
    Bytes Head(size_t n) const { return Bytes(bytes + 1, bytes + 1 + n); }
    bool UntouchedFrom(size_t n) const {
        for (size_t i = 1 + n; i < sizeof(bytes); ++i)
            if (bytes[i] != kFill) return false;
        return bytes[0] == kFill;
    }
    void* at() { return bytes + 1; }  // odd address
};

TEST(Builders, PcmFormat) {
    Storage storage;
    MakePcmFormat(static_cast<WAVEFORMATEX*>(storage.at()), 44100, 2, 16);
    EXPECT_EQ(storage.Head(18), FmtRaw(1, 2, 44100, 4 * 44100, 4, 16));
    EXPECT_TRUE(storage.UntouchedFrom(18));

    Storage mono8;
    MakePcmFormat(static_cast<WAVEFORMATEX*>(mono8.at()), 8000, 1, 8);
    EXPECT_EQ(mono8.Head(18), FmtRaw(1, 1, 8000, 8000, 1, 8));
    EXPECT_TRUE(ValidateWaveFormat(static_cast<const WAVEFORMATEX*>(mono8.at())));

    Storage wide;
    MakePcmFormat(static_cast<WAVEFORMATEX*>(wide.at()), 200000, 64, 32);
    EXPECT_EQ(GetU32(wide.Head(18), off::kAvgBytes), 256u * 200000u);
}

TEST(Builders, FloatFormat) {
    Storage storage;
    MakeFloatFormat(static_cast<WAVEFORMATEX*>(storage.at()), 44100, 2);
    EXPECT_EQ(storage.Head(18), FmtRaw(3, 2, 44100, 8 * 44100, 8, 32));
    EXPECT_TRUE(storage.UntouchedFrom(18));
    EXPECT_TRUE(ValidateWaveFormat(static_cast<const WAVEFORMATEX*>(storage.at())));
}

TEST(Builders, AdpcmFormat) {
    struct Row {
        int rate, channels, samplesPerBlock;
        uint16_t blockAlign;
        uint32_t avgBytes;
    };
    for (const Row row : {Row{44100, 1, 64, 38, 38 * 44100 / 64}, Row{44100, 2, 64, 76, 76 * 44100 / 64},
                          Row{22050, 1, 1012, 512, 512 * 22050 / 1012},
                          // 64012 x 200000 needs more than 32 bits
                          Row{200000, 2, 64000, 64012, 200037}}) {
        SCOPED_TRACE(row.samplesPerBlock);
        Storage storage;
        MakeAdpcmFormat(storage.at(), kAdpcmFormatBytes, row.rate, row.channels, row.samplesPerBlock);
        const Bytes head = storage.Head(kAdpcmFormatBytes);
        EXPECT_EQ(GetU16(head, off::kTag), 2);
        EXPECT_EQ(GetU16(head, off::kChannels), row.channels);
        EXPECT_EQ(GetU32(head, off::kRate), static_cast<uint32_t>(row.rate));
        EXPECT_EQ(GetU16(head, off::kBlockAlign), row.blockAlign);
        EXPECT_EQ(GetU32(head, off::kAvgBytes), row.avgBytes);
        EXPECT_EQ(GetU16(head, off::kBits), 4);
        EXPECT_EQ(GetU16(head, off::kCbSize), 32);
        EXPECT_EQ(GetU16(head, off::kSamplesPerBlock), row.samplesPerBlock);
        EXPECT_EQ(GetU16(head, off::kNumCoef), 7);
        for (size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(static_cast<int16_t>(GetU16(head, off::kCoefficients + 4 * i)),
                      kStandardAdpcmCoefficients[i][0]);
            EXPECT_EQ(static_cast<int16_t>(GetU16(head, off::kCoefficients + 4 * i + 2)),
                      kStandardAdpcmCoefficients[i][1]);
        }
        EXPECT_TRUE(storage.UntouchedFrom(kAdpcmFormatBytes));
    }
}

TEST(Builders, AdpcmRoundTripsThroughValidation) {
    for (int channels : {1, 2})
        for (int rate : {1000, 22050, 44100, 200000})
            for (int samples : {4, 6, 64, 500, 1012, 2036, 32000, 64000}) {
                Storage storage;
                MakeAdpcmFormat(storage.at(), 64, rate, channels, samples);
                EXPECT_TRUE(ValidateWaveFormat(static_cast<const WAVEFORMATEX*>(storage.at())))
                    << channels << " ch " << rate << " Hz " << samples << " samples/block";
            }
}

TEST(Builders, AdpcmRefusesBadArgumentsWritingNothing) {
    struct Row {
        size_t capacity;
        int samplesPerBlock;
    };
    for (const Row row : {Row{49, 64}, Row{0, 64}, Row{64, 0}, Row{50, 0}}) {
        Storage storage;
        try {
            MakeAdpcmFormat(storage.at(), row.capacity, 44100, 1, row.samplesPerBlock);
            ADD_FAILURE() << "no exception for capacity " << row.capacity;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "ADPCMWAVEFORMAT");
        }
        EXPECT_TRUE(storage.UntouchedFrom(0));
    }
    EXPECT_THROW(MakeAdpcmFormat(nullptr, 64, 44100, 1, 64), std::invalid_argument);
}

}  // namespace
