// Test signals and measurements of captured output, for any back end that can
// capture (tests/faudio, tests/backend).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brellow::test {

// One channel of an interleaved capture.
std::vector<float> Channel(const std::vector<float>& interleaved, unsigned channels,
                           unsigned which);

struct Span {
    size_t begin = 0;
    size_t end = 0;  // one past the last sample
    size_t size() const { return end - begin; }
    bool empty() const { return end <= begin; }
};

// From the first to one past the last sample whose magnitude exceeds `threshold`.
Span ActiveSpan(const std::vector<float>& samples, float threshold = 1e-3f);
// The stretches of sound separated by at least `minGap` quiet samples, in order.
std::vector<Span> Bursts(const std::vector<float>& samples, size_t minGap,
                         float threshold = 1e-3f);
// The inner part of a span, `margin` (a fraction of its length) off each end, so that
// measurements skip the onset and the tail of the resampler.
Span Inner(Span span, double margin = 0.1);

double Rms(const std::vector<float>& samples, Span span);
double Peak(const std::vector<float>& samples, Span span);
// Frequency from the rate of upward zero crossings, interpolated between samples.
double ZeroCrossingHz(const std::vector<float>& samples, Span span, unsigned rate);
// Amplitude of the component at `hz` (Goertzel over the span).
double ToneAmplitude(const std::vector<float>& samples, Span span, unsigned rate, double hz);

// Test signals, as raw sample bytes.
std::vector<int16_t> SinePcm16(double hz, double amplitude, unsigned rate, size_t frames,
                               unsigned channels = 1);
std::vector<float> SineFloat(double hz, double amplitude, unsigned rate, size_t frames,
                             unsigned channels = 1);

// Microsoft ADPCM blocks for 16-bit input with the standard coefficient table
// (every block uses predictor 0). `samplesPerBlock` must fit (blockAlign - 7c) * 2 / c + 2.
std::vector<uint8_t> EncodeMsAdpcm(const std::vector<int16_t>& interleaved, unsigned channels,
                                   unsigned samplesPerBlock);
inline unsigned AdpcmBlockAlign(unsigned channels, unsigned samplesPerBlock) {
    return 7 * channels + (samplesPerBlock - 2) * channels / 2;
}

}  // namespace brellow::test
