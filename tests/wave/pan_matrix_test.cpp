/*
 * Checks the gains that BuildPanMatrix writes for a pan position and a channel count. A table
 * gives the leading entries expected for each mono or stereo case, and a parameterised test runs
 * the call on every row and wants zeros after them. Separate tests cover other channel counts and
 * a null matrix, where the call must return false. Matrices are filled with 7 before the call, so
 * an entry left unwritten shows up.
 */
#include "wave/wave_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using DirectX::BuildPanMatrix;
using DirectX::kPanMatrixEntries;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct PanCase {
    std::string name;
    float pan;
    uint32_t channels;
    std::vector<float> head;  // the leading entries; the rest must be 0
};

// The stereo rows right of centre fit {1 - pan, 0, pan / 2, 1 - pan / 2}: 0.5 gives {0.5, 0, 0.25,
// 0.75}, and -2 put through the same formula gives {3, 0, -1, 2}.
std::vector<PanCase> PanCases() {
    return {
        {"MonoCentre", 0.0f, 1, {1, 1}},
        {"MonoHalfLeft", -0.5f, 1, {1, 0.5f}},
        {"MonoHalfRight", 0.5f, 1, {0.5f, 1}},
        {"MonoFullLeft", -1.0f, 1, {1, 0}},
        {"MonoFullRight", 1.0f, 1, {0, 1}},
        {"MonoQuarterRight", 0.25f, 1, {0.75f, 1}},
        {"MonoNegativeZero", -0.0f, 1, {1, 1}},
        // Past the range the far gain clamps at -1.
        {"MonoPastRight", 2.5f, 1, {-1, 1}},
        {"MonoPastLeft", -2.5f, 1, {1, -1}},
        {"MonoNaN", kNaN, 1, {1, -1}},
        {"StereoCentre", 0.0f, 2, {1, 0, 0, 1}},
        {"StereoHalfLeft", -0.5f, 2, {0.75f, 0.25f, 0, 0.5f}},
        {"StereoHalfRight", 0.5f, 2, {0.5f, 0, 0.25f, 0.75f}},
        {"StereoFullLeft", -1.0f, 2, {0.5f, 0.5f, 0, 0}},
        {"StereoFullRight", 1.0f, 2, {0, 0, 0.5f, 0.5f}},
        // Not clamped; below -1 takes the right-hand formula.
        {"StereoPastRight", 2.0f, 2, {-1, 0, 1, 0}},
        {"StereoPastLeft", -2.0f, 2, {3, 0, -1, 2}},
        {"StereoNaN", kNaN, 2, {kNaN, 0, kNaN, kNaN}},
    };
}

// NaN never equals itself, so the NaN rows need their own test; == also takes 0 and -0 as equal.
bool Same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void PrintTo(const PanCase& row, std::ostream* out) { *out << row.name; }

class PanMatrix : public ::testing::TestWithParam<PanCase> {};

TEST_P(PanMatrix, Fills) {
    const PanCase& row = GetParam();
    float matrix[kPanMatrixEntries];
    for (float& entry : matrix) entry = 7.0f;
    ASSERT_TRUE(BuildPanMatrix(row.pan, row.channels, matrix));
    for (size_t i = 0; i < kPanMatrixEntries; ++i) {
        const float expected = i < row.head.size() ? row.head[i] : 0.0f;
        EXPECT_TRUE(Same(matrix[i], expected)) << "entry " << i << ": " << matrix[i] << " vs " << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PanMatrix, ::testing::ValuesIn(PanCases()),
                         [](const auto& info) { return info.param.name; });

// A refused channel count still clears the whole matrix, so a caller that ignores the result gets
// silence and not stale gains.
TEST(PanMatrix, OtherChannelCountsGiveZeros) {
    for (uint32_t channels : {0u, 3u, 6u, 8u, 0xFFFFFFFFu}) {
        float matrix[kPanMatrixEntries];
        for (float& entry : matrix) entry = 7.0f;
        EXPECT_FALSE(BuildPanMatrix(0.25f, channels, matrix)) << channels;
        for (float entry : matrix) EXPECT_EQ(entry, 0.0f) << channels;
    }
}

TEST(PanMatrix, NullMatrixIsRefused) { EXPECT_FALSE(BuildPanMatrix(0.0f, 1, nullptr)); }

}  // namespace
