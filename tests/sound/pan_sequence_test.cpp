// One-shots of one sound with changing pans, each ending before the next, so that every
// play after the first reuses the voice a panned play left behind. A centred play must
// get the voice's default matrix back, also where the platform reports that matrix only
// for a named destination, or not at all.
#include "sound_fixture.h"
#include "wave/wave_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brellow::testing {
namespace {

using ::testing::ElementsAreArray;

struct PanSequenceCase {
    const char* name;
    uint16_t sourceChannels;
    UINT32 outputChannels;
    bool platformAnswers;  // does GetOutputMatrix answer for the mastering voice?
    std::vector<float> pans;
};

void PrintTo(const PanSequenceCase& c, std::ostream* os) { *os << c.name; }

// What a centred play must sound like: the platform's fresh-voice matrix where it says
// what that is, else the centre of the pan law.
std::vector<float> CentreMatrix(const PanSequenceCase& c) {
    if (c.platformAnswers) return FakePlatform::DefaultMatrix(c.sourceChannels, c.outputChannels);
    float centre[DirectX::kPanMatrixEntries];
    EXPECT_TRUE(DirectX::BuildPanMatrix(0.0f, c.sourceChannels, centre));
    std::vector<float> m(size_t{c.sourceChannels} * c.outputChannels, 0.0f);
    for (size_t i = 0; i < m.size() && i < DirectX::kPanMatrixEntries; ++i) m[i] = centre[i];
    return m;
}

std::vector<float> PannedMatrix(const PanSequenceCase& c, float pan) {
    float panned[DirectX::kPanMatrixEntries];
    EXPECT_TRUE(DirectX::BuildPanMatrix(pan, c.sourceChannels, panned));
    std::vector<float> m(size_t{c.sourceChannels} * c.outputChannels, 0.0f);
    for (size_t i = 0; i < m.size() && i < DirectX::kPanMatrixEntries; ++i) m[i] = panned[i];
    return m;
}

FakeOptions OptionsFor(const PanSequenceCase& c) {
    FakeOptions options;
    options.outputChannels = c.outputChannels;
    options.outputChannelMask = c.outputChannels == 2 ? 0x3 : 0x3F;
    options.answerOutputMatrix = c.platformAnswers;
    return options;
}

class PanSequence : public SoundFixture, public ::testing::WithParamInterface<PanSequenceCase> {
protected:
    PanSequence() : SoundFixture(OptionsFor(GetParam())) {}
};

TEST_P(PanSequence, EveryPlayStartsWithTheMatrixItsPanAsks) {
    const PanSequenceCase& c = GetParam();
    auto sound = LoadPcm(c.sourceChannels);
    for (size_t i = 0; i < c.pans.size(); ++i) {
        SCOPED_TRACE("play " + std::to_string(i) + ", pan " + std::to_string(c.pans[i]));
        const size_t mark = fake->Mark();
        sound->PlayOneShot(1, 0, c.pans[i]);
        ASSERT_EQ(fake->Count("Start", "Source#1"), i + 1) << "the one voice was not reused";
        const auto state = fake->Source("Source#1");
        ASSERT_TRUE(state);
        const std::vector<float> want =
            c.pans[i] == 0.0f ? CentreMatrix(c) : PannedMatrix(c, c.pans[i]);
        EXPECT_THAT(state->matrix, ElementsAreArray(want));
        // What is restored must never be silence.
        EXPECT_TRUE(std::any_of(state->matrix.begin(), state->matrix.end(), [](float v) { return v != 0; }));
        // The platform is asked once, on the first voice, with the mastering voice named.
        const auto asked = fake->Calls(LogFilter().Ops({"GetOutputMatrix"}).From(mark));
        if (i == 0) {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].pointer, engine->OutputMasteringVoice());
            EXPECT_EQ(asked[0].sourceChannels, c.sourceChannels);
            EXPECT_EQ(asked[0].destinationChannels, c.outputChannels);
        } else {
            EXPECT_TRUE(asked.empty());
        }
        ASSERT_EQ(fake->EndAllBuffers(), 1u);
    }
    EXPECT_EQ(engine->OneShotVoiceCount(), 1u);
    EXPECT_THAT(fake->Misuse(), ::testing::IsEmpty());
}

const std::vector<float> kCentreRightCentreLeft = {0, 1, 0, -1};
const std::vector<float> kMixed = {1, 1, -1, 0.5f, 0, -0.5f};

INSTANTIATE_TEST_SUITE_P(
    Sound, PanSequence,
    ::testing::Values(
        PanSequenceCase{"MonoCentreRightCentreLeft", 1, 2, true, kCentreRightCentreLeft},
        PanSequenceCase{"StereoCentreRightCentreLeft", 2, 2, true, kCentreRightCentreLeft},
        PanSequenceCase{"MonoMixed", 1, 2, true, kMixed},
        PanSequenceCase{"StereoMixed", 2, 2, true, kMixed},
        PanSequenceCase{"MonoOnSix", 1, 6, true, kCentreRightCentreLeft},
        PanSequenceCase{"MonoSilentPlatform", 1, 2, false, kCentreRightCentreLeft},
        PanSequenceCase{"StereoSilentPlatform", 2, 2, false, kMixed},
        PanSequenceCase{"MonoOnSixSilentPlatform", 1, 6, false, kMixed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brellow::testing
