// The loop region an instance submits for files whose loop chunk does not fit their
// audio: the platform reads wherever the region points, and checks nothing itself.
#include "sound_fixture.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace brellow::testing;

enum class Kind { Pcm, Adpcm };

struct HostileLoopCase {
    const char* name;
    Kind kind;
    std::string chunk;  // "smpl" or "wsmp"
    uint32_t start, second;  // smpl: start, end (inclusive); wsmp: start, length
    uint32_t loopBegin, loopLength;  // submitted
};

void PrintTo(const HostileLoopCase& c, std::ostream* os) { *os << c.name; }

// 4800 frames of mono 16-bit PCM, or 75 blocks of 64 MS-ADPCM samples (also 4800).
Bytes HostileLoopWav(const HostileLoopCase& c) {
    WavBuilder wav;
    if (c.kind == Kind::Pcm)
        wav.Add("fmt ", FmtPcm(48000, 1, 16)).Add("data", SineSamples(SampleKind::Pcm16, 1, 48000, 4800));
    else
        wav.Add("fmt ", FmtAdpcm(48000, 1, 64)).Add("data", Bytes(75 * 38, 0));
    if (c.chunk == "smpl")
        wav.Add("smpl", SmplPayload({SmplLoop{0, c.start, c.second}}));
    else
        wav.Add("wsmp", WsmpPayload({WsmpLoop{0, c.start, c.second}}));
    return wav.Build();
}

class HostileLoop : public SoundFixture, public ::testing::WithParamInterface<HostileLoopCase> {};

TEST_P(HostileLoop, LoopedPlaySubmitsARegionInsideTheAudio) {
    const HostileLoopCase& c = GetParam();
    auto sound = Load(HostileLoopWav(c));
    auto instance = sound->MakeInstance();
    instance->Play(true);
    const FakeCall looped = Last("SubmitSourceBuffer");
    ASSERT_TRUE(looped.buffer.has_value());
    EXPECT_EQ(looped.buffer->LoopBegin, c.loopBegin);
    EXPECT_EQ(looped.buffer->LoopLength, c.loopLength);
    EXPECT_EQ(looped.buffer->LoopCount, XAUDIO2_LOOP_INFINITE);
    EXPECT_EQ(looped.buffer->PlayBegin, 0u);
    EXPECT_EQ(looped.buffer->PlayLength, 0u);

    // Played once, and as a one-shot, no region at all.
    instance->Stop(true);
    instance->Play(false);
    const FakeCall once = Last("SubmitSourceBuffer");
    EXPECT_EQ(once.buffer->LoopBegin, 0u);
    EXPECT_EQ(once.buffer->LoopLength, 0u);
    EXPECT_EQ(once.buffer->LoopCount, 0u);
    sound->PlayOneShot(1, 0, 0);
    const FakeCall shot = Last("SubmitSourceBuffer");
    EXPECT_EQ(shot.buffer->LoopBegin, 0u);
    EXPECT_EQ(shot.buffer->LoopLength, 0u);
    EXPECT_EQ(shot.buffer->LoopCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sound, HostileLoop,
    ::testing::Values(
        HostileLoopCase{"PcmFits", Kind::Pcm, "smpl", 1000, 1999, 1000, 1000},
        HostileLoopCase{"PcmWrapped", Kind::Pcm, "smpl", 100, 50, 0, 0},
        HostileLoopCase{"PcmWrappedLate", Kind::Pcm, "smpl", 4000, 3000, 0, 0},
        HostileLoopCase{"PcmExclusiveEnd", Kind::Pcm, "smpl", 2400, 4800, 2400, 2400},
        HostileLoopCase{"PcmPastTheEnd", Kind::Pcm, "smpl", 2400, 9000, 2400, 2400},
        HostileLoopCase{"PcmStartPastTheEnd", Kind::Pcm, "smpl", 6000, 7000, 0, 0},
        HostileLoopCase{"PcmHugeWsmp", Kind::Pcm, "wsmp", 100, 0xFFFFFFF0u, 0, 0},
        HostileLoopCase{"PcmEmptyWsmp", Kind::Pcm, "wsmp", 100, 0, 0, 0},
        HostileLoopCase{"AdpcmFits", Kind::Adpcm, "smpl", 1024, 2047, 1024, 1024},
        // Off the block boundaries: decoded to PCM at load, so the region stays exact.
        HostileLoopCase{"AdpcmOffBlocksExact", Kind::Adpcm, "smpl", 1000, 1999, 1000, 1000},
        HostileLoopCase{"AdpcmWrapped", Kind::Adpcm, "smpl", 100, 50, 0, 0},
        HostileLoopCase{"AdpcmExclusiveEnd", Kind::Adpcm, "smpl", 2368, 4800, 2368, 2432},
        HostileLoopCase{"AdpcmOffBlocksExclusiveEnd", Kind::Adpcm, "smpl", 2400, 4800, 2400, 2400},
        HostileLoopCase{"AdpcmPastTheEnd", Kind::Adpcm, "wsmp", 4032, 5000, 4032, 768},
        HostileLoopCase{"AdpcmOffBlocksPastTheEnd", Kind::Adpcm, "wsmp", 4000, 5000, 4000, 800},
        HostileLoopCase{"AdpcmStartPastTheEnd", Kind::Adpcm, "smpl", 4800, 4900, 0, 0},
        HostileLoopCase{"AdpcmHugeWsmp", Kind::Adpcm, "wsmp", 100, 0xFFFFFFF0u, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
