// Wave-format rules, canonical format builders and the pan matrix. Pure functions,
// allocation-free, safe on records at any address.
#pragma once

#include "platform/xaudio2.h"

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

}  // namespace DirectX
