// A sound loaded from a block of the caller's memory keeps only the bytes its file needs:
// a large block around a small file is neither held whole nor copied whole, and a block
// the reader refuses is refused where it is. Whatever is kept reads as the whole block did.
#include "sound_fixture.h"

#include <gmock/gmock.h>

#include <cstring>

namespace brellow::testing {
namespace {

constexpr size_t kJunk = 1 << 20;

Bytes Samples() { return SineSamples(SampleKind::Pcm16, 1, 22050, 500); }

struct BlockCase {
    const char* name;
    Bytes block;
    size_t file;  // the WAV file at the block's start
    size_t kept;  // bytes the sound keeps: as far as the reader may look (4 past the RIFF body)
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

std::vector<BlockCase> Cases() {
    const Bytes plain = WavBuilder().Add("fmt ", FmtPcm(22050, 1, 16)).Add("data", Samples()).Build();
    const Bytes looped = WavBuilder()
                             .Add("fmt ", FmtPcm(22050, 1, 16))
                             .Add("data", Samples())
                             .Add("smpl", SmplPayload({{0, 100, 299}}))
                             .Build();
    const Bytes junk(kJunk, 0xAB);
    auto padded = [&](Bytes file) {
        file.insert(file.end(), junk.begin(), junk.end());
        return file;
    };
    // A RIFF size that says more than the file: the reader may look that far, so all of it.
    const Bytes overlong = WavBuilder()
                               .Add("fmt ", FmtPcm(22050, 1, 16))
                               .Add("data", Samples())
                               .RiffSize(0xFFFFFFF0u)
                               .Trailing(junk)
                               .Build();
    return {
        {"FileThenJunk", padded(plain), plain.size(), plain.size() + 4},
        {"LoopChunkAfterTheData", padded(looped), looped.size(), looped.size() + 4},
        {"RiffSizePastTheBlock", overlong, plain.size(), overlong.size()},
        {"JustTheFile", plain, plain.size(), plain.size()},
    };
}

class MemoryBlock : public SoundFixture, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(MemoryBlock, KeepsWhatTheFileNeedsAndPlaysTheSame) {
    const BlockCase& c = GetParam();
    auto whole = std::make_unique<DirectX::SoundEffect>(engine.get(), c.block.data(), uint64_t(c.block.size()));
    // The reference: the file alone, loaded from a file.
    Bytes file(c.block.begin(), c.block.begin() + static_cast<std::ptrdiff_t>(c.file));
    auto reference = Load(file);

    std::vector<uint8_t> caller(c.block);
    auto sound = std::make_unique<DirectX::SoundEffect>(engine.get(), caller.data(), uint64_t(caller.size()));
    std::fill(caller.begin(), caller.end(), 0);  // the caller's block may go
    caller.clear();
    caller.shrink_to_fit();
    ASSERT_TRUE(sound->SharedBytes());
    EXPECT_EQ(sound->SharedBytes()->size, c.kept);

    XAUDIO2_BUFFER got{}, want{};
    XAUDIO2_BUFFER_WMA gotWma{}, wantWma{};
    sound->DescribeBuffer(got, gotWma);
    reference->DescribeBuffer(want, wantWma);
    ASSERT_EQ(got.AudioBytes, want.AudioBytes);
    EXPECT_EQ(std::memcmp(got.pAudioData, want.pAudioData, got.AudioBytes), 0);
    EXPECT_EQ(got.LoopBegin, want.LoopBegin);
    EXPECT_EQ(got.LoopLength, want.LoopLength);
    const uint8_t* kept = sound->SharedBytes()->data.get();
    EXPECT_TRUE(got.pAudioData >= kept && got.pAudioData + got.AudioBytes <= kept + c.kept)
        << "the sound reads its own copy";
    EXPECT_EQ(std::memcmp(sound->SourceFormat(), reference->SourceFormat(), sizeof(WAVEFORMATEX)), 0);

    // A sound made again from what was kept (a new engine's reload) is the same sound.
    auto again = std::make_unique<DirectX::SoundEffect>(engine.get(), sound->SharedBytes());
    XAUDIO2_BUFFER reloaded{};
    again->DescribeBuffer(reloaded, gotWma);
    EXPECT_EQ(reloaded.AudioBytes, want.AudioBytes);
    EXPECT_EQ(reloaded.LoopBegin, want.LoopBegin);
    EXPECT_EQ(reloaded.LoopLength, want.LoopLength);
}

INSTANTIATE_TEST_SUITE_P(Sound, MemoryBlock, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A large block that is not a WAV file is refused with the text a file of it gets.
TEST_F(SoundFixture, ALargeBlockThatIsNotAWavFileIsRefusedWithItsReason) {
    const Bytes zeros(kJunk, 0);
    try {
        DirectX::SoundEffect sound(engine.get(), zeros.data(), uint64_t(zeros.size()));
        ADD_FAILURE() << "loaded";
    } catch (const DirectX::detailed_failure& failure) {
        EXPECT_THAT(failure.detail(), ::testing::EndsWith(": it is not a WAV file (it has no RIFF header)"));
    }
}

}  // namespace
}  // namespace brellow::testing
