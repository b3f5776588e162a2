// The exported layer as a guest in the host's process: a device that opens only once,
// error text that stays valid UTF-8, and slot counts the tables cannot hold.
#include "api_fixture.h"

#include <string>

namespace brellow::testing {
namespace {

constexpr HRESULT kDeviceInUse = brellow::platform::kDeviceInvalidated;

// --- a device that opens only once --------------------------------------------------------

// The old output is closed before the second try, so the count still changes.
TEST_F(ApiTest, DeviceInUseClosesTheOldOutputAndOpensAgain) {
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstancePlay(0);
    ASSERT_EQ(LastError(), "");

    fake->FailNext("CreateMasteringVoice", kDeviceInUse);
    const size_t mark = Mark();
    EXPECT_EQ(CreateAudioEngine(4), 1) << LastError();
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(fake->LiveEngines(), 1u);
    EXPECT_EQ(fake->LiveMasteringVoices(), 1u);

    // Refused open, the old output torn down, then the open that works.
    std::vector<std::string> sequence;
    for (const FakeCall& c : fake->Calls(Since(mark, {}, {"CreateMasteringVoice", "Release"}))) {
        if (c.op == "CreateMasteringVoice") sequence.push_back(c.result == S_OK ? "open" : "refused");
        else sequence.push_back(c.object + " released");
    }
    const std::vector<std::string> expected = {"refused", "XAudio2#2 released", "XAudio2#1 released",
                                               "open"};
    EXPECT_EQ(sequence, expected);

    // Four slots; slot 0 was detached with its engine and reloads on its next play.
    SoundEffectInstancePlay(3);
    EXPECT_NE(LastError().find("empty"), std::string::npos) << LastError();
    const size_t before = Mark();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(before), std::vector<UINT32>{kBytesA});
}

// The old output closed and the device still refused: the host is left with a silent
// engine that goes on trying, not with none, and the slots as they were.
TEST_F(ApiTest, DeviceInUseTwiceLeavesASilentEngineThatOpensTheOutputLater) {
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(1, fileB), 1);

    brellow::api::testing::SetReopenInterval(std::chrono::hours(1));
    fake->FailNext("CreateMasteringVoice", kDeviceInUse);
    fake->FailNext("CreateMasteringVoice", kDeviceInUse);
    EXPECT_EQ(CreateAudioEngine(6), 0);
    EXPECT_NE(LastError().find("88960004"), std::string::npos) << LastError();
    EXPECT_EQ(fake->LiveEngines(), 0u);
    EXPECT_TRUE(fake->LiveSourceVoices().empty());
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_SILENT);
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    SoundEffectInstanceStop(2);  // still the two slots it had
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();

    // The slots keep their instance's levels meanwhile, as after any other engine loss.
    SoundEffectInstanceSetVolume(1, 0.25);
    SoundEffectInstanceSetPitch(1, 1.0);
    SoundEffectInstanceSetPan(1, -1.0);
    EXPECT_EQ(LastError(), "");

    // Its next try opens the device, and slot 1 plays again, its instance with the levels
    // set meanwhile.
    brellow::api::testing::SetRecoveryWait(std::chrono::seconds(10));
    brellow::api::testing::SetReopenInterval(std::chrono::milliseconds(0));
    EXPECT_EQ(BrellowOutputState(), BRELLOW_OUTPUT_PLAYING);
    const size_t before = Mark();
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(SubmittedBytes(before), std::vector<UINT32>{kBytesB});
    EXPECT_EQ(fake->LiveEngines(), 1u);
    const size_t played = Mark();
    SoundEffectInstancePlay(1);
    EXPECT_EQ(LastError(), "");
    const auto volumes = SourceCalls("SetVolume", played);
    ASSERT_FALSE(volumes.empty());
    EXPECT_FLOAT_EQ(volumes.back().value, 0.25f);
    const auto ratios = SourceCalls("SetFrequencyRatio", played);
    ASSERT_FALSE(ratios.empty());
    EXPECT_FLOAT_EQ(ratios.back().value, 2.0f);
    brellow::api::testing::SetRecoveryWait(std::chrono::milliseconds(0));
    brellow::api::testing::SetReopenInterval(std::chrono::milliseconds(250));
}

// Other failures, and a silent old engine (nothing of it holds a device), get no retry.
TEST_F(ApiTest, OnlyADeviceInUseHeldByTheOldEngineIsRetried) {
    fake->FailAlways("CreateMasteringVoice", brellow::platform::kNoDevice);
    ASSERT_EQ(CreateAudioEngine(1), 1);  // silent
    fake->ClearFailures();
    fake->FailNext("CreateMasteringVoice", kDeviceInUse);
    EXPECT_EQ(CreateAudioEngine(2), 0);
    EXPECT_EQ(fake->Count("CreateMasteringVoice"), 2u);
    SoundEffectInstanceStop(1);
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << "still one slot: " << LastError();
}

// --- error text ----------------------------------------------------------------------------

bool ValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

struct LongPath {
    const char* name;
    std::u16string unit;  // repeated to make the path's last part
    size_t prefix;        // ASCII characters first, to move where the text is cut
};
void PrintTo(const LongPath& c, std::ostream* os) { *os << c.name; }

class LongPathError : public ApiTest, public ::testing::WithParamInterface<LongPath> {};

// A path longer than the error text's room: the text ends on a whole character.
TEST_P(LongPathError, IsCutOnACharacterBoundary) {
    const LongPath& c = GetParam();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    std::u16string path = u"/nonexistent/" + std::u16string(c.prefix, u'a');
    while (path.size() < 3000) path += c.unit;
    path += u".wav";
    EXPECT_EQ(CreateSoundEffectInstance(0, reinterpret_cast<const brellow_char16*>(path.c_str())), -1);
    const std::string text = LastError();
    EXPECT_GE(text.size(), 4000u) << "the path did not reach the text's limit";
    EXPECT_LT(text.size(), 4096u);
    EXPECT_TRUE(ValidUtf8(text)) << "cut inside a character";
    EXPECT_NE(text.find("SoundEffect failed"), std::string::npos);
}

const LongPath kLongPaths[] = {
    {"TwoByte0", u"\u00e9", 0},       {"TwoByte1", u"\u00e9", 1},
    {"ThreeByte0", u"\u20ac", 0},     {"ThreeByte1", u"\u20ac", 1},
    {"ThreeByte2", u"\u20ac", 2},     {"FourByte0", u"\U0001F600", 0},
    {"FourByte1", u"\U0001F600", 1},  {"FourByte2", u"\U0001F600", 2},
    {"FourByte3", u"\U0001F600", 3},  {"Mixed0", u"\u00e9\u20ac\U0001F600", 0},
    {"Mixed1", u"\u00e9\u20ac\U0001F600", 1}, {"Mixed2", u"\u00e9\u20ac\U0001F600", 2},
};
INSTANTIATE_TEST_SUITE_P(Api, LongPathError, ::testing::ValuesIn(kLongPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// --- slot counts ---------------------------------------------------------------------------

TEST_F(ApiTest, TheLargestSlotCountIsTakenAndOneMoreIsRefused) {
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(1, fileA), 1);
    const size_t enginesMade = fake->Count("XAudio2CreateWithVersionInfo") + fake->Count("XAudio2Create");

    EXPECT_EQ(CreateAudioEngine(BRELLOW_MAX_SLOTS + 1u), 0);
    EXPECT_NE(LastError().find("1048577"), std::string::npos) << LastError();
    EXPECT_EQ(fake->Count("XAudio2CreateWithVersionInfo") + fake->Count("XAudio2Create"), enginesMade)
        << "a refused count builds no engine";
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);
    EXPECT_EQ(LastError(), "");
    SoundEffectInstanceStop(2);
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();

    EXPECT_EQ(CreateAudioEngine(BRELLOW_MAX_SLOTS), 1) << LastError();
    SoundEffectInstanceStop(BRELLOW_MAX_SLOTS - 1);
    EXPECT_NE(LastError().find("empty"), std::string::npos) << LastError();
    SoundEffectPlayVolPtchPan(1, 1, 0, 0);  // kept, reloaded
    EXPECT_EQ(LastError(), "");
}

}  // namespace
}  // namespace brellow::testing
