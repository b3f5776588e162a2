// The xWMA fixtures (real encodings of a 440 Hz tone, and one file no player decodes),
// with helpers to take them apart and put damaged copies together.
#pragma once

#include "wav_builder.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace brellow::testing {

inline std::string XwmaFixture(const std::string& name) {
    return std::string(BRELLOW_XWMA_FIXTURES) + "/" + name;
}

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct XwmaParts {
    Bytes fmt, dpds, data;
    uint32_t rate = 0, channels = 0, packetBytes = 0;
    std::vector<uint32_t> table;
    bool ok = false;
};

// The fixtures hold exactly "fmt ", "dpds" and "data" after the RIFF header.
inline XwmaParts SplitXwma(const Bytes& file) {
    XwmaParts parts;
    if (file.size() < 12) return parts;
    for (size_t at = 12; at + 8 <= file.size();) {
        const std::string id(file.begin() + at, file.begin() + at + 4);
        const uint32_t size = GetU32(file, at + 4);
        if (at + 8 + size > file.size()) return parts;
        Bytes payload(file.begin() + at + 8, file.begin() + at + 8 + size);
        if (id == "fmt ") parts.fmt = payload;
        if (id == "dpds") parts.dpds = payload;
        if (id == "data") parts.data = payload;
        at += 8 + size + (size & 1);
    }
    if (parts.fmt.size() < 16) return parts;
    parts.channels = GetU16(parts.fmt, 2);
    parts.rate = GetU32(parts.fmt, 4);
    parts.packetBytes = GetU16(parts.fmt, 12);
    for (size_t i = 0; i + 4 <= parts.dpds.size(); i += 4) parts.table.push_back(GetU32(parts.dpds, i));
    parts.ok = !parts.data.empty() && !parts.table.empty();
    return parts;
}

inline Bytes JoinXwma(const Bytes& fmt, const Bytes& dpds, const Bytes& data) {
    return WavBuilder("XWMA").Add("fmt ", fmt).Add("dpds", dpds).Add("data", data).Build();
}

inline Bytes TablePayload(const std::vector<uint32_t>& entries) {
    Bytes out;
    for (uint32_t e : entries) PutU32(out, e);
    return out;
}

struct ToneFixture {
    const char* file;
    uint32_t rate;
    uint32_t channels;
    uint32_t decodedFrames;  // the last packet-table entry, in frames
};

// What the fixtures' README says they hold.
inline const std::vector<ToneFixture>& ToneFixtures() {
    static const std::vector<ToneFixture> fixtures = {
        {"tone440_44100_mono_64k.xwma", 44100, 1, 188416 / 2},
        {"tone440_48000_stereo_96k.xwma", 48000, 2, 409600 / 4},
        {"tone440_32000_stereo_64k.xwma", 32000, 2, 270336 / 4},
    };
    return fixtures;
}

// The tone as made: 440 Hz, peak -6 dBFS (0.5).
constexpr double kToneHz = 440.0, kTonePeak = 0.5;

struct ToneFit {
    double correlation = 0;  // of the samples with the best-fitting 440 Hz sine
    double rms = 0;
};

// Fits a*sin + b*cos at 440 Hz by least squares over [begin, end) and reports how well
// the samples follow it: an independent reference that needs no decoder.
inline ToneFit FitTone(const std::vector<float>& x, size_t begin, size_t end, double rate) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
    for (size_t i = begin; i < end; ++i) {
        const double w = 2 * std::numbers::pi * kToneHz * double(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c, xx += double(x[i]) * x[i];
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double yy = 0, xy = 0;
    for (size_t i = begin; i < end; ++i) {
        const double w = 2 * std::numbers::pi * kToneHz * double(i) / rate;
        const double y = a * std::sin(w) + b * std::cos(w);
        yy += y * y, xy += x[i] * y;
    }
    ToneFit fit;
    fit.correlation = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
    fit.rms = std::sqrt(xx / double(end - begin));
    return fit;
}

}  // namespace brellow::testing
