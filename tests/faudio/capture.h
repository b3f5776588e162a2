// Capturing what the real back end plays, and measuring it.
//
// SDL's disk driver writes the mastered output as raw interleaved float32 from the
// moment the mastering voice opens the device until it is destroyed. A DiskCapture
// points the driver at a private file; construct it before the FAudio object (SDL
// picks its driver when the first one is made) and read the file after the mastering
// voice is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brellow::test {

constexpr unsigned kCaptureRate = 48000;
constexpr unsigned kCaptureChannels = 2;

// Selects the disk driver (about 10x faster than real time) for this process. Each
// capture writes its own file; the file is removed when the capture goes.
class DiskCapture {
public:
    DiskCapture();
    ~DiskCapture();
    DiskCapture(const DiskCapture&) = delete;
    DiskCapture& operator=(const DiskCapture&) = delete;

    const std::string& Path() const { return path_; }
    // Waits until the device has taken `seconds` more of output: the driver runs faster
    // than real time, so wall-clock sleeps say little about audio time. False when the
    // device stops taking output.
    bool WaitForAudio(double seconds) const;
    // Every sample written so far, interleaved.
    std::vector<float> Read() const;

private:
    std::string path_;
};

// Makes SDL find no usable audio driver in this process.
void SelectMissingAudioDriver();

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
