// What the host's double levels become by the time they reach a voice.
#include "api_fixture.h"

#include <ostream>

#include "wave/wave_format.h"

#include <limits>
#include <optional>

namespace brellow::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// This is 2 to the 24th, where neighbouring floats start to lie 2 apart. So the case just above it
// uses 16777218.5: that narrows to 16777218 and still has to be clamped, while 16777217 would
// round to the limit by itself.
constexpr float kMaxVolume = 16777216.0f;

// The mono-to-stereo matrix the voice gets for a pan that reached the sound as `pan`.
std::vector<float> MonoMatrix(float pan) {
    // The expected matrix comes from the library's own builder, so the tests check which pan value
    // got through, not the pan law. Only the first two entries are kept: one source channel into
    // two outputs.
    float m[DirectX::kPanMatrixEntries] = {};
    DirectX::BuildPanMatrix(pan, 1, m);
    return {m[0], m[1]};
}

::testing::AssertionResult SameMatrix(const std::vector<float>& got, const std::vector<float>& want) {
    bool same = got.size() == want.size();
    // `same` starts as the size comparison and guards the loop, so neither vector is indexed past
    // its end.
    for (size_t i = 0; same && i < got.size(); ++i) same = SameFloat(got[i], want[i]);
    if (same) return ::testing::AssertionSuccess();
    auto text = [](const std::vector<float>& m) {
        std::string s;
        for (float v : m) s += std::to_string(v) + " ";
        return s;
    };
    return ::testing::AssertionFailure() << "matrix [" << text(got) << "] wanted [" << text(want) << "]";
}

// --- one-shots: SoundEffectPlayVolPtchPan -------------------------------------------------

struct OneShotCase {
    const char* name;
    double volume, pitch, pan;
    // What the voice is sent; nullopt: no call for that level (1, 0, 0 and NaN send none).
    std::optional<float> volumeSent, ratioSent, panSent;
};
// googletest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of dumping the struct's bytes.
void PrintTo(const OneShotCase& c, std::ostream* os) { *os << c.name; }

// The neutral levels are volume 1, pitch 0 and pan 0, so a row that moves one level expects a call
// for that one only. Pitch is in octaves and is sent as the ratio 2^pitch: 2.5 is clamped to 1 and
// sent as 2.0, -7 becomes -1 and is sent as 0.5, and 0.5 goes through as about 1.414.
const OneShotCase kOneShotCases[] = {
    {"HugeVolumeIsTheMaximum", 1e300, 0, 0, kMaxVolume, {}, {}},
    {"MinusInfinityVolumeIsTheMinimum", -kInf, 0, 0, -kMaxVolume, {}, {}},
    {"VolumeJustAboveTheMaximum", 16777218.5, 0, 0, kMaxVolume, {}, {}},
    {"VolumeIsNarrowedToNearestFloat", 0.1, 0, 0, 0.1f, {}, {}},
    {"NaNVolumeSendsNothing", kNaN, 0, 0, {}, {}, {}},
    {"PitchAboveOneOctaveIsOne", 1, 2.5, 0, {}, 2.0f, {}},
    {"PitchBelowMinusOneOctaveIsMinusOne", 1, -7.0, 0, {}, 0.5f, {}},
    {"PitchInRange", 1, 0.5, 0, {}, std::pow(2.0f, 0.5f), {}},
    {"NaNPitchSendsNothing", 1, kNaN, 0, {}, {}, {}},
    {"PanBelowMinusOneIsMinusOne", 1, 0, -7.0, {}, {}, -1.0f},
    {"InfinitePanIsOne", 1, 0, kInf, {}, {}, 1.0f},
    {"PanInRange", 1, 0, -0.25, {}, {}, -0.25f},
    {"NaNPanSendsNothing", 1, 0, kNaN, {}, {}, {}},
    // Distinct values in each position: the three levels are not mixed up.
    {"AllThreeClampedIndependently", 1e300, 2.5, -7.0, kMaxVolume, 2.0f, -1.0f},
    {"AllThreeInOrder", 0.5, -0.5, 0.75, 0.5f, std::pow(2.0f, -0.5f), 0.75f},
};

class OneShotLevels : public ApiTest, public ::testing::WithParamInterface<OneShotCase> {};

TEST_P(OneShotLevels, ReachTheVoiceConvertedAndClamped) {
    const OneShotCase& c = GetParam();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    // Marked after the load, so that only calls made by the one-shot are counted below.
    const size_t mark = Mark();
    SoundEffectPlayVolPtchPan(0, c.volume, c.pitch, c.pan);
    EXPECT_EQ(LastError(), "");

    const auto volumes = SourceCalls("SetVolume", mark);
    const auto ratios = SourceCalls("SetFrequencyRatio", mark);
    const auto matrices = SourceCalls("SetOutputMatrix", mark);
    if (c.volumeSent) {
        // An ASSERT, because the next line reads element 0 and must not run on an empty list.
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0].value, *c.volumeSent);
    } else {
        // The streamed text is evaluated only when the check fails, so `volumes[0]` is not touched
        // while the list is empty.
        EXPECT_TRUE(volumes.empty()) << volumes[0].Text();
    }
    if (c.ratioSent) {
        ASSERT_EQ(ratios.size(), 1u);
        EXPECT_EQ(ratios[0].value, *c.ratioSent);
    } else {
        EXPECT_TRUE(ratios.empty()) << ratios[0].Text();
    }
    if (c.panSent) {
        // Pan has no call of its own on a voice: it arrives as an output matrix, so the matrix is
        // what gets compared.
        ASSERT_EQ(matrices.size(), 1u);
        EXPECT_TRUE(SameMatrix(matrices[0].matrix, MonoMatrix(*c.panSent)));
    } else {
        EXPECT_TRUE(matrices.empty()) << matrices[0].Text();
    }
    // Whatever the levels, the sound plays.
    EXPECT_EQ(SubmittedBytes(mark), std::vector<UINT32>{kBytesA});
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Api, OneShotLevels, ::testing::ValuesIn(kOneShotCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the slot's instance: SetVolume / SetPitch / SetPan -----------------------------------

enum class Setter { Volume, Pitch, Pan };

struct InstanceCase {
    const char* name;
    Setter setter;
    double value;
    // NaN here marks a row where no call may be made. It has to be tested with `std::isnan`, since
    // NaN compares unequal to itself.
    float sent;  // the volume, the frequency ratio, or the pan the matrix is built from
};
void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

const InstanceCase kInstanceCases[] = {
    {"HugeVolumeIsTheMaximum", Setter::Volume, 1e300, kMaxVolume},
    {"MinusHugeVolumeIsTheMinimum", Setter::Volume, -1e300, -kMaxVolume},
    {"VolumeIsNarrowedToNearestFloat", Setter::Volume, 0.3, 0.3f},
    // A NaN level reaches the instance but is never sent: it would put NaN into the mix.
    {"NaNVolumeSendsNothing", Setter::Volume, kNaN, std::numeric_limits<float>::quiet_NaN()},
    {"PitchAboveOneOctaveIsOne", Setter::Pitch, 2.5, 2.0f},
    {"MinusInfinitePitchIsMinusOne", Setter::Pitch, -kInf, 0.5f},
    {"NaNPitchSendsNothing", Setter::Pitch, kNaN, std::numeric_limits<float>::quiet_NaN()},
    {"PanBelowMinusOneIsMinusOne", Setter::Pan, -7.0, -1.0f},
    {"PanAboveOneIsOne", Setter::Pan, 7.0, 1.0f},
    {"NaNPanSendsNothing", Setter::Pan, kNaN, std::numeric_limits<float>::quiet_NaN()},
};

class InstanceLevels : public ApiTest, public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(InstanceLevels, ReachThePlayingVoiceConvertedAndClamped) {
    const InstanceCase& c = GetParam();
    ASSERT_EQ(CreateAudioEngine(2), 1);
    // Slot 1 of two, with slot 0 left empty, so a call that ignored its index would not find the
    // sound.
    ASSERT_EQ(Load(1, fileA), 1);
    SoundEffectInstancePlay(1);
    ASSERT_EQ(LastError(), "");
    // Starting the instance may send levels too, so the mark comes after it and only the setter's
    // own calls are counted.
    const size_t mark = Mark();
    switch (c.setter) {
        case Setter::Volume: SoundEffectInstanceSetVolume(1, c.value); break;
        case Setter::Pitch: SoundEffectInstanceSetPitch(1, c.value); break;
        case Setter::Pan: SoundEffectInstanceSetPan(1, c.value); break;
    }
    EXPECT_EQ(LastError(), "");
    if (std::isnan(c.sent)) {
        // All three operations are checked, not just the setter's own, so a NaN cannot slip out
        // through another level. The return below is needed because the remaining checks expect
        // exactly one call.
        for (const char* op : {"SetVolume", "SetFrequencyRatio", "SetOutputMatrix"})
            EXPECT_TRUE(SourceCalls(op, mark).empty()) << op;
        return;
    }
    if (c.setter == Setter::Pan) {
        const auto matrices = SourceCalls("SetOutputMatrix", mark);
        ASSERT_EQ(matrices.size(), 1u);
        EXPECT_TRUE(SameMatrix(matrices[0].matrix, MonoMatrix(c.sent)));
    } else {
        const auto calls = SourceCalls(c.setter == Setter::Volume ? "SetVolume" : "SetFrequencyRatio", mark);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(SameFloat(calls[0].value, c.sent)) << calls[0].Text();
    }
}

INSTANTIATE_TEST_SUITE_P(Api, InstanceLevels, ::testing::ValuesIn(kInstanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Settings made before the first play are stored clamped and sent on the way to Playing.
TEST_F(ApiTest, InstanceSettingsBeforePlayAreSentClampedBeforeStart) {
    ASSERT_EQ(CreateAudioEngine(1), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    SoundEffectInstanceSetVolume(0, 1e300);
    SoundEffectInstanceSetPitch(0, 2.5);
    SoundEffectInstanceSetPan(0, -7.0);
    // Marked after the setters: the calls found below must come from the play itself, which shows
    // that the levels were kept until then.
    const size_t mark = Mark();
    SoundEffectInstancePlay(0);
    ASSERT_EQ(LastError(), "");
    const auto starts = SourceCalls("Start", mark);
    ASSERT_EQ(starts.size(), 1u);
    // Only calls on the voice that was started count, so levels sent to some other voice would not
    // satisfy this. A level arriving after Start could be heard too late.
    EXPECT_TRUE(ContainsInOrder(Ops(starts[0].object, mark),
                                {"SetVolume", "SetFrequencyRatio", "SetOutputMatrix", "Start"}));
    const auto volumes = SourceCalls("SetVolume", mark);
    const auto ratios = SourceCalls("SetFrequencyRatio", mark);
    ASSERT_EQ(volumes.size(), 1u);
    ASSERT_EQ(ratios.size(), 1u);
    EXPECT_EQ(volumes[0].value, kMaxVolume);
    EXPECT_EQ(ratios[0].value, 2.0f);
    const auto matrices = SourceCalls("SetOutputMatrix", mark);
    ASSERT_EQ(matrices.size(), 1u);
    EXPECT_TRUE(SameMatrix(matrices[0].matrix, MonoMatrix(-1.0f)));
}

}  // namespace
}  // namespace brellow::testing
