/*
 * Generates test tones and measures rendered audio, all on plain sample vectors with no shared
 * state. A typical path takes interleaved output, pulls out one channel, finds the sounding part
 * as a half-open Span, trims its edges, and then measures level or frequency inside it. The sine
 * generators supply input with a known pitch and amplitude to compare with those measurements. The
 * ADPCM encoder turns 16-bit PCM into self-contained MS ADPCM blocks, tracking the decoder's state
 * as it goes.
 */
#include "signals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace brellow::test {

// Needs `channels` above 0 and `which` below it; the stride then stays on one channel.
std::vector<float> Channel(const std::vector<float>& interleaved, unsigned channels,
                           unsigned which) {
    std::vector<float> out;
    out.reserve(interleaved.size() / channels);
    for (size_t i = which; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

Span ActiveSpan(const std::vector<float>& samples, float threshold) {
    Span span;
    size_t i = 0;
    while (i < samples.size() && std::fabs(samples[i]) <= threshold) ++i;
    // With nothing above the threshold, the default Span goes back unchanged. Past this point
    // samples[i] is loud, so the backward scan must stop after it.
    if (i == samples.size()) return span;
    size_t j = samples.size();
    while (j > i && std::fabs(samples[j - 1]) <= threshold) --j;
    span.begin = i;
    span.end = j;
    return span;
}

// A pause shorter than `minGap` stays inside its burst. With minGap 3, the samples 1 0 0 1 0 0 0 1
// give [0,4) and [7,8): two quiet samples are bridged, three split.
std::vector<Span> Bursts(const std::vector<float>& samples, size_t minGap, float threshold) {
    std::vector<Span> bursts;
    size_t quiet = minGap;  // before the first sample counts as a long silence
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) <= threshold) {
            ++quiet;
            continue;
        }
        if (quiet >= minGap || bursts.empty()) {
            bursts.push_back(Span{i, i + 1});
        } else {
            bursts.back().end = i + 1;
        }
        quiet = 0;
    }
    return bursts;
}

// The cut is rounded down and taken from both ends, so `margin` must stay below 0.5. Ten samples
// with 0.25 lose two at each end.
Span Inner(Span span, double margin) {
    const auto cut = static_cast<size_t>(static_cast<double>(span.size()) * margin);
    return Span{span.begin + cut, span.end - cut};
}

double Rms(const std::vector<float>& samples, Span span) {
    if (span.empty()) return 0.0;
    double sum = 0.0;
    for (size_t i = span.begin; i < span.end; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(span.size()));
}

double Peak(const std::vector<float>& samples, Span span) {
    double peak = 0.0;
    for (size_t i = span.begin; i < span.end; ++i) peak = std::max(peak, double(std::fabs(samples[i])));
    return peak;
}

// Averages over whole periods between the first and last rising crossing, so a partial cycle at
// either end doesn't matter. Three crossings at 10.5, 110.5 and 210.5 at 48000 Hz give 2 * 48000 /
// 200 = 480 Hz.
double ZeroCrossingHz(const std::vector<float>& samples, Span span, unsigned rate) {
    double first = -1.0, last = -1.0;
    size_t crossings = 0;
    for (size_t i = span.begin + 1; i < span.end; ++i) {
        const double a = samples[i - 1], b = samples[i];
        if (a < 0.0 && b >= 0.0) {
            // Interpolates between the two samples: a = -0.25 and b = 0.75 put the crossing a
            // quarter of the way along.
            const double at = static_cast<double>(i - 1) + (-a) / (b - a);
            if (first < 0.0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return static_cast<double>(crossings - 1) * rate / (last - first);
}

// Goertzel's algorithm: a two-term recurrence that yields the magnitude of one frequency. Scaling
// by 2/N gives back a sine's peak amplitude, most exactly when the span holds whole cycles of
// `hz`.
double ToneAmplitude(const std::vector<float>& samples, Span span, unsigned rate, double hz) {
    if (span.empty()) return 0.0;
    const double w = 2.0 * std::numbers::pi * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = span.begin; i < span.end; ++i) {
        const double s = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Rounding can leave a tiny negative power, which would make the square root NaN.
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(span.size());
}

// Keep `amplitude` within 1 so that the scaled value fits 16 bits; 1.0 peaks at 32767.
std::vector<int16_t> SinePcm16(double hz, double amplitude, unsigned rate, size_t frames,
                               unsigned channels) {
    std::vector<int16_t> out(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate);
        for (unsigned c = 0; c < channels; ++c)
            out[f * channels + c] = static_cast<int16_t>(std::lround(v * 32767.0));
    }
    return out;
}

std::vector<float> SineFloat(double hz, double amplitude, unsigned rate, size_t frames,
                             unsigned channels) {
    std::vector<float> out(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate);
        for (unsigned c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>(v);
    }
    return out;
}

namespace {

// Step multipliers in 1/256 units, indexed by the nibble's unsigned bits, so -8 reads entry 8 and
// -1 reads entry 15. Small nibbles shrink the step, large ones grow it.
constexpr int kAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                 768, 614, 512, 409, 307, 230, 230, 230};

struct AdpcmChannel {
    int sample1 = 0;
    int sample2 = 0;
    int delta = 16;

    // Predictor 0 of the standard table: (256, 0).
    int Encode(int target) {
        const int predicted = (sample1 * 256) / 256;
        int nibble = static_cast<int>(std::lround(double(target - predicted) / delta));
        nibble = std::clamp(nibble, -8, 7);
        // Continues from the decoded value, not the target, so quantisation error can't build up
        // between encoder and decoder. With sample1 100, delta 16 and target 150, the nibble is 3
        // and the next prediction starts at 148.
        const int decoded = std::clamp(predicted + nibble * delta, -32768, 32767);
        sample2 = sample1;
        sample1 = decoded;
        delta = std::max(16, (kAdaptation[nibble & 0xF] * delta) / 256);
        return nibble & 0xF;
    }
};

// Low byte first, as the block header requires; -2 becomes FE FF.
void Put16(std::vector<uint8_t>& out, int v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

}  // namespace

// Takes one or two channels, as `state` holds two. Each block has 7 header bytes per channel, then
// half a byte per remaining sample: 32 samples per block make 22 bytes in mono, 44 in stereo.
std::vector<uint8_t> EncodeMsAdpcm(const std::vector<int16_t>& interleaved, unsigned channels,
                                   unsigned samplesPerBlock) {
    const size_t frames = interleaved.size() / channels;
    const auto at = [&](size_t frame, unsigned c) -> int {
        // Silence past the end fills the last block to full length.
        return frame < frames ? interleaved[frame * channels + c] : 0;
    };
    std::vector<uint8_t> out;
    for (size_t start = 0; start < frames; start += samplesPerBlock) {
        AdpcmChannel state[2];
        for (unsigned c = 0; c < channels; ++c) {
            // The header carries the first two frames uncompressed, sample2 being the older, so
            // nibbles start at the third frame.
            state[c].sample2 = at(start, c);
            state[c].sample1 = at(start + 1, c);
            // A first delta near the signal's step keeps the onset clean.
            state[c].delta = std::max(16, std::abs(at(start + 2, c) - at(start + 1, c)));
        }
        for (unsigned c = 0; c < channels; ++c) out.push_back(0);  // predictor index
        for (unsigned c = 0; c < channels; ++c) Put16(out, state[c].delta);
        for (unsigned c = 0; c < channels; ++c) Put16(out, state[c].sample1);
        for (unsigned c = 0; c < channels; ++c) Put16(out, state[c].sample2);
        // Nibbles high first; in stereo they alternate left, right.
        bool high = true;
        uint8_t byte = 0;
        for (size_t f = start + 2; f < start + samplesPerBlock; ++f) {
            for (unsigned c = 0; c < channels; ++c) {
                const int nibble = state[c].Encode(at(f, c));
                if (high) {
                    byte = static_cast<uint8_t>(nibble << 4);
                } else {
                    out.push_back(static_cast<uint8_t>(byte | nibble));
                }
                high = !high;
            }
        }
    }
    return out;
}

}  // namespace brellow::test
