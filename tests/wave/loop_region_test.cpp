// Which loop region reaches the platform, for every kind of region a file can name.
// Records sit at odd addresses, as they do in a file buffer.
#include "wave/loop_region.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace brellow::testing;
using DirectX::FitLoopRegion;
using DirectX::LoopRegion;
using DirectX::PlayableFrames;

// The filler byte in front moves the record to index 1, which is an odd address because the
// vector's storage starts on an even one. The returned pointer looks into storage, so it lasts
// only until storage is changed, destroyed or passed here again.
const WAVEFORMATEX* Record(Bytes& storage, const Bytes& format) {
    storage.assign(1, 0xEE);
    PutBytes(storage, format);
    return reinterpret_cast<const WAVEFORMATEX*>(storage.data() + 1);
}

struct FramesCase {
    const char* name;
    Bytes format;
    uint32_t dataBytes;
    uint64_t frames;
};

// GoogleTest finds this overload through the argument's type and prints the case's name instead of
// dumping its raw bytes.
void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.name; }

class Frames : public ::testing::TestWithParam<FramesCase> {};

TEST_P(Frames, CountOnlyWholeFramesOrBlocks) {
    Bytes storage;
    EXPECT_EQ(PlayableFrames(Record(storage, GetParam().format), GetParam().dataBytes),
              GetParam().frames);
}

// The expected counts come from whole-number division. Stereo 24-bit frames take 6 bytes, so 6004
// bytes give 1000 frames and 4 are left over. For ADPCM, 417 bytes hold ten 38-byte blocks and 37
// spare bytes, hence 10 * 64 = 640. xWMA has no fixed frame size to divide by and counts as 0.
INSTANTIATE_TEST_SUITE_P(
    Loop, Frames,
    ::testing::Values(
        FramesCase{"Pcm16Mono", FmtPcm(22050, 1, 16, true), 2000, 1000},
        FramesCase{"Pcm16MonoOddByte", FmtPcm(22050, 1, 16, true), 2001, 1000},
        FramesCase{"Pcm24StereoPartialFrame", FmtPcm(44100, 2, 24, true), 6004, 1000},
        FramesCase{"Pcm8Odd", FmtPcm(8000, 1, 8, true), 4801, 4801},
        FramesCase{"FloatStereo", FmtFloat(48000, 2, true), 8000, 1000},
        FramesCase{"ExtensiblePcm32", FmtExtensible(44100, 2, 32, 24, 0x3, 1), 800, 100},
        // 38-byte blocks of 64 samples; a partial block at the end is not played.
        FramesCase{"AdpcmMono", FmtAdpcm(22050, 1, 64), 380, 640},
        FramesCase{"AdpcmMonoPartialBlock", FmtAdpcm(22050, 1, 64), 417, 640},
        FramesCase{"AdpcmStereo", FmtAdpcm(22050, 2, 64), 760, 640},
        FramesCase{"Xwma", FmtXwma(44100, 2), 4460, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Shared by the PCM and ADPCM suites. A dropped region is expected as begin 0 and length 0, the
// same pair as for a file that names no loop.
struct FitCase {
    const char* name;
    uint32_t begin, length;  // as the reader gives them
    uint32_t wantBegin, wantLength;
};

void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name << " (" << c.begin << ", " << c.length << ")";
}

// The reader's arithmetic for "smpl": length = end - start + 1, modulo 2^32.
constexpr uint32_t SmplLength(uint32_t start, uint32_t end) { return end - start + 1; }

// 1000 frames of mono 16-bit PCM.
class FitPcm : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitPcm, RegionFitsTheAudio) {
    const FitCase& c = GetParam();
    Bytes storage;
    const LoopRegion got = FitLoopRegion(Record(storage, FmtPcm(22050, 1, 16, true)), 2000, c.begin, c.length);
    EXPECT_EQ(got.begin, c.wantBegin);
    EXPECT_EQ(got.length, c.wantLength);
    // The sum is taken in 64 bits, so a region that runs past 2^32 can't wrap round and pass as a
    // small one.
    EXPECT_LE(uint64_t{got.begin} + got.length, 1000u);
}

// A region is clipped while begin + length stays within 2^32 and dropped beyond it. 5 + 0xFFFFFFFB
// is exactly 2^32, so 995 frames remain. SmplLength(100, 50) wraps to 0xFFFFFFCF, whose end is
// 2^32 + 51, so nothing remains. SmplLength(100, 99) is 0 and counts as empty, while an end of
// 1000 gives 901 frames, clipped to 900.
INSTANTIATE_TEST_SUITE_P(
    Loop, FitPcm,
    ::testing::Values(
        FitCase{"None", 0, 0, 0, 0},
        FitCase{"Inside", 100, 100, 100, 100},
        FitCase{"WholeSound", 0, 1000, 0, 1000},
        FitCase{"LastFrame", 999, 1, 999, 1},
        FitCase{"ExclusiveEnd", 100, SmplLength(100, 1000), 100, 900},
        FitCase{"PastTheEnd", 900, 500, 900, 100},
        FitCase{"EndAtTwoTo32IsClipped", 5, 0xFFFFFFFBu, 5, 995},
        FitCase{"EmptyDropped", 100, 0, 0, 0},
        FitCase{"StartsAtTheEnd", 1000, 10, 0, 0},
        FitCase{"StartsPastTheEnd", 5000, 10, 0, 0},
        FitCase{"WrappedSmpl", 100, SmplLength(100, 50), 0, 0},
        FitCase{"WrappedSmplLate", 4000, SmplLength(4000, 3000), 0, 0},
        FitCase{"WrappedByOne", 100, SmplLength(100, 99), 0, 0},
        FitCase{"HugeWsmpLength", 100, 0xFFFFFFF0u, 0, 0},
        FitCase{"MaximalBoth", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
        FitCase{"NearTopOfRange", 0xFFFFFF00u, SmplLength(0xFFFFFF00u, 0xFFFFFFFEu), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten blocks of 64 samples: 640 frames, block boundaries every 64.
class FitAdpcm : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitAdpcm, RegionIsWholeBlocksInsideTheAudio) {
    const FitCase& c = GetParam();
    Bytes storage;
    // A stereo block takes 76 bytes against 38 for mono but still holds 64 samples per channel.
    // Scaling the data size keeps ten blocks, so both layouts must give the same region.
    for (const uint16_t channels : {1, 2}) {
        const LoopRegion got =
            FitLoopRegion(Record(storage, FmtAdpcm(22050, channels, 64)), 380 * channels, c.begin, c.length);
        EXPECT_EQ(got.begin, c.wantBegin) << channels << " channels";
        EXPECT_EQ(got.length, c.wantLength) << channels << " channels";
        EXPECT_EQ(got.begin % 64, 0u);
        EXPECT_EQ(got.length % 64, 0u);
        EXPECT_LE(uint64_t{got.begin} + got.length, 640u);
    }
}

// The expected values follow from clipping first and rounding both ends afterwards. 100 + 1000 is
// clipped to 100..640 and becomes 128..640, a length of 512. Where both ends round to the same
// boundary one block is kept: 100..120 gives 128..192, but 620..630 rounds to 640, the end of the
// audio, so the block before it is used, 576..640.
INSTANTIATE_TEST_SUITE_P(
    Loop, FitAdpcm,
    ::testing::Values(
        FitCase{"None", 0, 0, 0, 0},
        FitCase{"Aligned", 128, 256, 128, 256},
        FitCase{"WholeSound", 0, 640, 0, 640},
        FitCase{"NearestBoundaries", 90, 200, 64, 256},     // 90..290 -> 64..320
        FitCase{"RoundsUpAtHalf", 96, 64, 128, 64},         // 96..160 -> 128..192
        FitCase{"ShorterThanABlockKeepsOne", 100, 20, 128, 64},
        FitCase{"InsideLastHalfBlock", 620, 10, 576, 64},
        FitCase{"ExclusiveEnd", 128, SmplLength(128, 640), 128, 512},
        FitCase{"PastTheEnd", 100, 1000, 128, 512},
        FitCase{"StartsAtTheEnd", 640, 64, 0, 0},
        FitCase{"StartsInsideAPartialBlock", 650, 10, 0, 0},
        FitCase{"Wrapped", 300, SmplLength(300, 200), 0, 0},
        FitCase{"HugeLength", 100, 0xFFFFFFF0u, 0, 0},
        FitCase{"Empty", 128, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The requested region of 100 frames is not empty, so the zero length comes from the format having
// no countable frames, or from there being no format at all.
TEST(Loop, FormatsWithoutFramesNeverLoopARegion) {
    Bytes storage;
    const LoopRegion got = FitLoopRegion(Record(storage, FmtXwma(44100, 2)), 4460, 0, 100);
    EXPECT_EQ(got.begin, 0u);
    EXPECT_EQ(got.length, 0u);
    const LoopRegion none = FitLoopRegion(nullptr, 4460, 0, 100);
    EXPECT_EQ(none.length, 0u);
}

}  // namespace
