// Sounds decoded at load, through the exports: what reaches the platform is 16-bit PCM
// (or 32-bit float) of the decoded length, with the file's loop in frames; a load that
// would decode to too much, or that the back end could never play, is refused with its
// reason and leaves the slot as it was.
#include "api_fixture.h"

#include "sound/sound_effect.h"

#include <cstring>

namespace brellow::testing {
namespace {

// Two 512-byte IMA ADPCM blocks of stereo (505 frames each) at 8 kHz.
Bytes ImaStereo(uint32_t blocks = 2) {
    Bytes data(512 * blocks, 0x37);
    for (uint32_t b = 0; b < blocks; ++b) data[512 * b + 2] = data[512 * b + 6] = 30;
    return data;
}
Bytes ImaFmt(uint16_t channels = 2) {
    const uint16_t block = static_cast<uint16_t>(256 * channels);
    return FmtRaw(0x11, channels, 8000, 8000 * block / 505, block, 4, {0xF9, 0x01});
}

struct DecodedCase {
    const char* name;
    Bytes file;
    uint32_t tag;       // what the voice is created with
    uint32_t bits;
    uint32_t channels;
    uint32_t bytes;     // the decoded size submitted
    uint32_t loopBegin, loopLength;  // the looped instance's region
    // What BrellowSoundInfo says: the file's own format, the frames that play.
    uint32_t fileTag, fileBits;
    uint64_t frames;
};
void PrintTo(const DecodedCase& c, std::ostream* os) { *os << c.name; }

std::vector<DecodedCase> DecodedCases() {
    Bytes adpcm(38 * 20, 0);  // 20 mono blocks of 64 samples
    Bytes mulaw16 = FmtRaw(7, 1, 8000, 8000, 1, 8);
    mulaw16.resize(16);
    return {
        {"Ima", WavBuilder().Add("fmt ", ImaFmt()).Add("data", ImaStereo())
                    .Add("smpl", SmplPayload({{0, 100, 899}})).Build(),
         1, 16, 2, 1010 * 4, 100, 800, 0x11, 4, 1010},
        {"MulawShortRecord",
         WavBuilder().Add("fmt ", mulaw16).Add("data", Bytes(333, 0x12)).Build(),
         1, 16, 1, 666, 0, 0, 7, 8, 333},
        {"AlawExtensible", WavBuilder().Add("fmt ", FmtExtensible(8000, 2, 8, 8, 3, 6))
                               .Add("data", Bytes(400, 0xD5)).Build(),
         1, 16, 2, 800, 0, 0, 6, 8, 200},
        {"Float64", WavBuilder().Add("fmt ", FmtRaw(3, 1, 44100, 352800, 8, 64))
                        .Add("data", Bytes(8 * 441, 0)).Add("wsmp", WsmpPayload({{0, 40, 300}})).Build(),
         3, 32, 1, 441 * 4, 40, 300, 3, 64, 441},
        // Off the block boundaries: as PCM, exact.
        {"AdpcmOffBlocks", WavBuilder().Add("fmt ", FmtAdpcm(8000, 1, 64)).Add("data", adpcm)
                               .Add("smpl", SmplPayload({{0, 100, 1099}})).Build(),
         1, 16, 1, 20 * 64 * 2, 100, 1000, 2, 4, 20 * 64},
        // On them: left as it is, for the platform to decode.
        {"AdpcmOnBlocks", WavBuilder().Add("fmt ", FmtAdpcm(8000, 1, 64)).Add("data", adpcm)
                              .Add("smpl", SmplPayload({{0, 128, 1279}})).Build(),
         2, 4, 1, 38 * 20, 128, 1152, 2, 4, 20 * 64},
    };
}

class DecodedSound : public ApiTest, public ::testing::WithParamInterface<DecodedCase> {};

TEST_P(DecodedSound, ReachesThePlatformDecoded) {
    const DecodedCase& c = GetParam();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    TempFile file(c.file);
    ASSERT_EQ(Load(0, file), 0) << LastError();
    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    SoundEffectInstancePlay(0);
    ASSERT_EQ(LastError(), "");

    // Voices may be made at load already.
    const auto created = fake->Calls(LogFilter().Ops({"CreateSourceVoice"}));
    ASSERT_FALSE(created.empty());
    for (const FakeCall& voice : created) {
        ASSERT_GE(voice.format.size(), 18u);
        uint16_t tag, channels, bits;
        std::memcpy(&tag, voice.format.data(), 2);
        std::memcpy(&channels, voice.format.data() + 2, 2);
        std::memcpy(&bits, voice.format.data() + 14, 2);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(bits, c.bits);
    }
    const auto submitted = SourceCalls("SubmitSourceBuffer", mark);
    ASSERT_EQ(submitted.size(), 2u);
    for (const FakeCall& s : submitted) EXPECT_EQ(s.buffer->AudioBytes, c.bytes);
    const XAUDIO2_BUFFER& looped = *submitted.back().buffer;
    EXPECT_EQ(looped.LoopBegin, c.loopBegin);
    EXPECT_EQ(looped.LoopLength, c.loopLength);
    EXPECT_EQ(looped.LoopCount, XAUDIO2_LOOP_INFINITE);

    BrellowSoundInfoData info = {};
    info.size = sizeof(info);
    ASSERT_EQ(BrellowSoundInfo(0, &info), 0) << LastError();
    EXPECT_EQ(info.formatTag, c.fileTag);
    EXPECT_EQ(info.bitsPerSample, c.fileBits);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.frames, c.frames);

    // From memory the same.
    const size_t again = Mark();
    ASSERT_EQ(BrellowLoadFromMemory(0, c.file.data(), c.file.size()), 0) << LastError();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    const auto fromMemory = SourceCalls("SubmitSourceBuffer", again);
    ASSERT_EQ(fromMemory.size(), 1u);
    EXPECT_EQ(fromMemory[0].buffer->AudioBytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Api, DecodedSound, ::testing::ValuesIn(DecodedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class DecodeRefusal : public ApiTest {
protected:
    void TearDown() override { DirectX::testing::SetDecodedByteLimit(0); }
};

// A load over the limit changes nothing: the slot keeps playing what it had.
TEST_F(DecodeRefusal, OverTheLimitIsRefusedBeforeDecodingAndKeepsTheSlot) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    TempFile good(MonoWav(kFramesA));
    ASSERT_EQ(Load(0, good), 0);
    DirectX::testing::SetDecodedByteLimit(3 << 20);
    // 4 MiB of mu-law: 8 MiB decoded.
    TempFile big(WavBuilder().Add("fmt ", FmtRaw(7, 1, 8000, 8000, 1, 8)).Add("data", Bytes(4 << 20, 0xFF)).Build());
    EXPECT_EQ(Load(0, big), -1);
    EXPECT_NE(LastError().find("(8007000E) to intialize"), std::string::npos) << LastError();
    EXPECT_NE(LastError().find(": it decodes to 8 MiB of audio, more than the 3 MiB one sound may hold: "
                               "shorten it, or convert it to MS-ADPCM"),
              std::string::npos)
        << LastError();
    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
    // At the limit it loads.
    DirectX::testing::SetDecodedByteLimit(8 << 20);
    EXPECT_EQ(Load(0, big), 0) << LastError();
}

TEST_F(DecodeRefusal, TruncatedAndDamagedCodecDataAreRefusedWithTheirReason) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    Bytes damaged = ImaStereo(3);
    damaged[512 * 2 + 2] = 120;
    struct Row {
        const char* name;
        Bytes file;
        const char* text;
    } rows[] = {
        {"cut inside the first header", WavBuilder().Add("fmt ", ImaFmt()).Add("data", Bytes(5, 0)).Build(),
         "(80070026) to intialize from .wav file"},
        {"damaged third block", WavBuilder().Add("fmt ", ImaFmt()).Add("data", damaged).Build(),
         ": its IMA ADPCM data is damaged: block 2 has a header value out of range"},
        {"64-bit float with less than a frame",
         WavBuilder().Add("fmt ", FmtRaw(3, 2, 8000, 128000, 16, 64)).Add("data", Bytes(15, 0)).Build(),
         ": the file is cut short: its 64-bit float data does not hold one whole frame or block header"},
    };
    for (const Row& row : rows) {
        TempFile file(row.file);
        EXPECT_EQ(Load(0, file), -1) << row.name;
        EXPECT_NE(LastError().find(row.text), std::string::npos) << row.name << ": " << LastError();
        EXPECT_EQ(BrellowLoadFromMemory(0, row.file.data(), row.file.size()), -1) << row.name;
        EXPECT_NE(LastError().find(row.text[0] == '(' ? "(80070026) to intialize from memory" : row.text),
                  std::string::npos)
            << row.name << ": " << LastError();
    }
}

class NarrowBackEnd : public ApiTest {
protected:
    NarrowBackEnd() {
        FakeOptions options;
        options.maxSourceChannels = 8;
        fake->Reset(options);
    }
};

// Refused at load, with the back end's reason, for a file as read and for one decoded;
// the slot keeps what it had, and nothing of the refused sound reaches the platform.
TEST_F(NarrowBackEnd, ASoundItCanNeverPlayIsRefusedAtLoad) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    TempFile good(MonoWav(kFramesA));
    ASSERT_EQ(Load(0, good), 0);
    const Bytes tenPcm = SimpleWav(SampleKind::Pcm16, 10, 8000, 50);
    const Bytes tenIma = WavBuilder().Add("fmt ", ImaFmt(10)).Add("data", Bytes(2560, 0)).Build();
    for (const Bytes& bytes : {tenPcm, tenIma}) {
        TempFile file(bytes);
        const size_t mark = Mark();
        EXPECT_EQ(Load(0, file), -1);
        EXPECT_NE(LastError().find("(80070032) to intialize from .wav file"), std::string::npos) << LastError();
        EXPECT_NE(LastError().find(": the fake platform plays fewer channels"), std::string::npos) << LastError();
        EXPECT_TRUE(fake->Calls(Since(mark, {}, {"CreateSourceVoice"})).empty());
        SoundEffectPlayVolPtchPan(0, 1, 0, 0);
        EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
    }
    TempFile eight(SimpleWav(SampleKind::Pcm16, 8, 8000, 50));
    EXPECT_EQ(Load(0, eight), 0) << LastError();
}

}  // namespace
}  // namespace brellow::testing
