// 2^pitch as the library computes it for a play or an instance.
#include "wave/wave_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using DirectX::FrequencyRatio;

float FromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// How far the float is from 2^pitch, in units of its last place (long double is exact
// enough to tell a rounding error from a tie).
long double UlpsOff(float pitch, float ratio) {
    const long double exact = std::exp2l(static_cast<long double>(pitch));
    // The step toward the exact value: at a power of two the one above is twice the one below.
    const float neighbour = std::nextafter(ratio, exact > ratio ? 4.0f : 0.0f);
    const long double ulp = std::fabs(static_cast<long double>(neighbour) - static_cast<long double>(ratio));
    return std::fabs(static_cast<long double>(ratio) - exact) / ulp;
}

TEST(FrequencyRatio, RoundsTheExactRatioOverTheC_FunctionsRange) {
    // Every 1,021st float in [-1, 1], with the ends and both sides of the halves, where
    // the computation changes its whole power.
    size_t checked = 0;
    auto check = [&](float pitch) {
        const float ratio = FrequencyRatio(pitch);
        ASSERT_LE(UlpsOff(pitch, ratio), 0.5000001L) << std::hexfloat << pitch << " gave " << ratio;
        ++checked;
    };
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 1021) {
        const float pitch = FromBits(static_cast<uint32_t>(bits));
        if (pitch >= -1.0f && pitch <= 1.0f) check(pitch);
    }
    for (float edge : {-1.0f, -0.5f, 0.5f, 1.0f}) {
        check(edge);
        check(std::nextafter(edge, 0.0f));
        if (std::fabs(edge) < 1.0f) check(std::nextafter(edge, 2.0f * edge));
    }
    EXPECT_GT(checked, 2'000'000u);
}

TEST(FrequencyRatio, WholeOctavesAreExact) {
    EXPECT_EQ(FrequencyRatio(-1.0f), 0.5f);
    EXPECT_EQ(FrequencyRatio(0.0f), 1.0f);
    EXPECT_EQ(FrequencyRatio(-0.0f), 1.0f);
    EXPECT_EQ(FrequencyRatio(1.0f), 2.0f);
}

TEST(FrequencyRatio, PitchesBeyondAnOctaveAreTheMathLibrarys) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (float pitch : {1.0000001f, -1.0000001f, 1.5f, -3.0f, 8.0f, 200.0f, -200.0f, kInf, -kInf})
        EXPECT_EQ(FrequencyRatio(pitch), std::pow(2.0f, pitch)) << pitch;
    EXPECT_TRUE(std::isnan(FrequencyRatio(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
