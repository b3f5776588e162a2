// A large file is read only as far as its RIFF form reaches: one without a RIFF header
// near its start is refused from its head, and trailing bytes after the form are
// neither read nor kept. The files are sparse (made by truncating upwards), so these
// tests write next to nothing.
#include "sound_fixture.h"
#include "wave/wav_file.h"

#include <gmock/gmock.h>

#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace brellow::testing {
namespace {

constexpr uint64_t kLargest = 0xFFFFFFFFull;  // the largest file the reader takes
// Far below the file's size: reading the file whole would pass it many times over.
constexpr uint64_t kResidentBound = 256ull << 20;

uint64_t PeakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

uint64_t ResidentBytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long long size = 0, resident = 0;
    const int got = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    return got == 2 ? resident * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

class LargeFile : public SoundFixture {
protected:
    // `bytes` at the start of a file of `size` bytes; the rest reads as zeros.
    bool Make(const Bytes& bytes, uint64_t size) {
        files.push_back(std::make_unique<TempFile>(bytes));
        return truncate(files.back()->path().c_str(), off_t(size)) == 0;
    }
    const PathString& Path() const { return files.back()->widePath(); }

    // What the reader keeps of the file.
    uint32_t BytesRead() {
        std::unique_ptr<uint8_t[]> buffer;
        uint32_t read = 0;
        EXPECT_EQ(DirectX::ReadFileContents(Path().c_str(), buffer, read), S_OK);
        return read;
    }

    std::string Refusal() {
        try {
            DirectX::SoundEffect sound(engine.get(), Path().c_str());
        } catch (const DirectX::detailed_failure& failure) {
            return failure.detail();
        }
        return "loaded";
    }

    // The same audio as the file alone.
    void ExpectSameSound(DirectX::SoundEffect& sound, const Bytes& file) {
        auto reference = Load(file);
        XAUDIO2_BUFFER got{}, want{};
        XAUDIO2_BUFFER_WMA gotWma{}, wantWma{};
        sound.DescribeBuffer(got, gotWma);
        reference->DescribeBuffer(want, wantWma);
        ASSERT_EQ(got.AudioBytes, want.AudioBytes);
        EXPECT_EQ(std::memcmp(got.pAudioData, want.pAudioData, got.AudioBytes), 0);
        EXPECT_EQ(got.LoopBegin, want.LoopBegin);
        EXPECT_EQ(got.LoopLength, want.LoopLength);
        EXPECT_EQ(std::memcmp(sound.SourceFormat(), reference->SourceFormat(), sizeof(WAVEFORMATEX)), 0);
    }
};

Bytes Samples() { return SineSamples(SampleKind::Pcm16, 1, 22050, 500); }

TEST_F(LargeFile, ZerosAreRefusedFromTheHeadWithTheUsualText) {
    ASSERT_TRUE(Make(Bytes(64, 0), kLargest)) << "cannot make a sparse file here";
    const uint64_t before = PeakResidentBytes();
    const std::string text = Refusal();
    EXPECT_THAT(text, ::testing::HasSubstr("SoundEffect failed (80004005) to load"));
    EXPECT_THAT(text, ::testing::EndsWith(": it is not a WAV file (it has no RIFF header)"));
    EXPECT_LT(PeakResidentBytes() - before, kResidentBound);
    // The same words as a small file of zeros gets.
    files.push_back(std::make_unique<TempFile>(Bytes(64, 0)));
    const std::string small = Refusal();
    EXPECT_EQ(text.substr(text.rfind(':')), small.substr(small.rfind(':')));
}

TEST_F(LargeFile, TextIsRefusedFromTheHeadWithTheUsualText) {
    std::string text;
    while (text.size() < 300) text += "this is not audio\n";
    ASSERT_TRUE(Make(Bytes(text.begin(), text.end()), 64ull << 20));
    // Judged as text by its first bytes, as a small file is.
    EXPECT_THAT(Refusal(), ::testing::EndsWith(": it is text, not a WAV file"));
}

TEST_F(LargeFile, TrailingBytesAfterTheFormAreNeitherReadNorKept) {
    const Bytes wav = WavBuilder().Add("fmt ", FmtPcm(22050, 1, 16)).Add("data", Samples()).Build();
    ASSERT_TRUE(Make(wav, kLargest));
    const uint64_t peak = PeakResidentBytes();
    const uint64_t resident = ResidentBytes();
    // As far as the reader looks for chunks: 12 bytes past the header plus the RIFF size.
    EXPECT_EQ(BytesRead(), wav.size() + 4);
    auto sound = std::make_unique<DirectX::SoundEffect>(engine.get(), Path().c_str());
    EXPECT_LT(PeakResidentBytes() - peak, kResidentBound);
    EXPECT_LT(ResidentBytes() - std::min(resident, ResidentBytes()), kResidentBound);
    ExpectSameSound(*sound, wav);
}

TEST_F(LargeFile, ALeadingChunkBeforeTheRiffHeaderStillLoads) {
    const Bytes wav = WavBuilder()
                          .Leading("JUNK", Bytes(100, 0x20))
                          .Add("fmt ", FmtPcm(22050, 1, 16))
                          .Add("data", Samples())
                          .Build();
    ASSERT_TRUE(Make(wav, 64ull << 20));
    EXPECT_EQ(BytesRead(), wav.size() + 4);
    auto sound = std::make_unique<DirectX::SoundEffect>(engine.get(), Path().c_str());
    ExpectSameSound(*sound, WavBuilder().Add("fmt ", FmtPcm(22050, 1, 16)).Add("data", Samples()).Build());
}

// A RIFF size too small for the chunks: the data chunk starts inside the form and runs
// past it, and is read to its end as when the whole file was read.
TEST_F(LargeFile, AChunkRunningPastTheFormIsReadToItsEnd) {
    const Bytes plain = WavBuilder().Add("fmt ", FmtPcm(22050, 1, 16)).Add("data", Samples()).Build();
    // "data" has its header at 36: the reader looks for chunks up to 12 + 36.
    const Bytes wav = WavBuilder().Add("fmt ", FmtPcm(22050, 1, 16)).Add("data", Samples()).RiffSize(36).Build();
    ASSERT_TRUE(Make(wav, 64ull << 20));
    EXPECT_EQ(BytesRead(), 44 + Samples().size());
    auto sound = std::make_unique<DirectX::SoundEffect>(engine.get(), Path().c_str());
    ExpectSameSound(*sound, plain);
}

// A chunk that runs past the file's end is reported against the whole file, as before.
TEST_F(LargeFile, AChunkPastTheFileEndIsReportedAgainstTheWholeFile) {
    const uint64_t size = 20ull << 20;
    const Bytes wav = WavBuilder()
                          .Add("fmt ", FmtPcm(22050, 1, 16))
                          .AddSized("data", Samples(), 0x40000000u)
                          .Build();
    ASSERT_TRUE(Make(wav, size));
    const uint64_t missing = 44 + 0x40000000ull - size;
    EXPECT_THAT(Refusal(), ::testing::EndsWith("its 'data' chunk needs " + std::to_string(missing) +
                                               " more bytes than the file has"));
}

}  // namespace
}  // namespace brellow::testing
