// Wave-format rules, canonical format builders and the pan matrix. Pure functions,
// allocation-free, safe on records at any address.
#pragma once

#include "platform/xaudio2.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace DirectX {

// Size of an ADPCMWAVEFORMAT with its seven standard coefficient pairs.
constexpr size_t kAdpcmFormatBytes = 50;
constexpr size_t kPanMatrixEntries = 16;

bool ValidateWaveFormat(const WAVEFORMATEX* format);
uint32_t EffectiveFormatTag(const WAVEFORMATEX* format);
uint32_t ChannelMaskForCount(uint32_t channels);

void MakePcmFormat(WAVEFORMATEX* format, int sampleRate, int channels, int bitsPerSample);
void MakeFloatFormat(WAVEFORMATEX* format, int sampleRate, int channels);
// Raises std::invalid_argument "ADPCMWAVEFORMAT" for capacity < 50 or samplesPerBlock 0.
void MakeAdpcmFormat(void* storage, size_t capacity, int sampleRate, int channels,
                     int samplesPerBlock);

// Fills `matrix` (16 entries) for a mono or stereo source; false (all zeros) otherwise.
bool BuildPanMatrix(float pan, uint32_t sourceChannels, float* matrix);

// 2^pitch: the frequency ratio of a pitch in octaves. Pitches in [-1, 1], the only ones the
// C functions pass, are computed here in double precision and rounded once: the math
// library's tables are pages a play would touch after every host sleep. Over every float in
// that range this is the correctly rounded ratio but for 2 (std::pow misses 1 in 22,000).
inline float FrequencyRatio(float pitch) noexcept {
    if (!(pitch >= -1.0f && pitch <= 1.0f)) return std::pow(2.0f, pitch);
    const double x = pitch;
    const double whole = x > 0.5 ? 1.0 : (x < -0.5 ? -1.0 : 0.0);
    // e^y for |y| <= ln 2 / 2 by its series to the 14th power (cut off below 2^-62).
    const double y = (x - whole) * 0.69314718055994530942;
    constexpr double kTerms[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0,
                                 1.0 / 3628800.0,    1.0 / 362880.0,    1.0 / 40320.0,
                                 1.0 / 5040.0,       1.0 / 720.0,       1.0 / 120.0,
                                 1.0 / 24.0,         1.0 / 6.0,         0.5,
                                 1.0,                1.0};
    double sum = 1.0 / 87178291200.0;
    for (double term : kTerms) sum = sum * y + term;
    if (whole > 0.0) sum *= 2.0;
    else if (whole < 0.0) sum *= 0.5;
    return static_cast<float>(sum);
}

}  // namespace DirectX
