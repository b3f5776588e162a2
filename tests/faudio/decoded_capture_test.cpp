// Sounds decoded at load, played on the real back end with the output captured at the
// files' own rate: each one-shot, and each looped instance with its loop region (off the
// MS-ADPCM blocks), must be what ffmpeg decodes the file to, seams included.
#include "captured_engine.h"

#include "wave/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brellow::test {
namespace {

using brellow::testing::Bytes;

// One encoded file to make and play. The name also goes into the temporary file names and the test
// name, so it must be unique and made of letters and digits. The options are pasted into a shell
// command just before the output path.
struct CaptureCase {
    const char* name;
    std::string tool, options;  // the encoder and its output options
    unsigned channels;
    uint32_t loopBegin, loopEnd;  // frames, end exclusive
};
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

// 0.3 s at 48000 Hz is 14400 frames, so each case's loopEnd has to stay within that; the largest
// is 14000.
constexpr double kSeconds = 0.3;

// Keeps a path with spaces a single shell argument.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The encoder's file with a sampler loop added; empty on failure.
std::string MakeFile(const CaptureCase& c, const std::string& base) {
    const std::string source = base + "-source.wav", encoded = base + "-encoded.wav",
                      out = base + ".wav";
    // Sweeps rather than steady tones: a steady tone would match again one period later, while a
    // sweep lines up well at one offset only. In stereo the two sides get different sweeps, so
    // swapped channels would not match.
    const std::string make = std::string(BRELLOW_SOX) + " -V1 -r " + std::to_string(kCaptureRate) +
                             " -n -b 16 -c " + std::to_string(c.channels) + " " + Quote(source) +
                             " synth " + std::to_string(kSeconds) +
                             " sine 300-3000 sine 2000-500 gain -6";
    std::string encode = c.tool == "sox"
                             ? std::string(BRELLOW_SOX) + " -V1 " + Quote(source) + " " + c.options
                             : std::string(BRELLOW_FFMPEG) + " -v error -y -i " + Quote(source) + " " + c.options;
    encode += " " + Quote(encoded);
    // The order matters, as the second command reads the file the first one writes.
    if (std::system(make.c_str()) != 0 || std::system(encode.c_str()) != 0) return {};
    const Bytes file = ReadAll(encoded);
    DirectX::WaveFileData data;
    if (DirectX::ParseWaveBuffer(file.data(), file.size(), &data) != S_OK) return {};
    const auto* fmt = reinterpret_cast<const uint8_t*>(data.format);
    // Only the format and the sample data are carried over from the encoder's file, so the loop
    // added here is the only one, and the library and ffmpeg later read the same rebuilt file.
    const Bytes wav = brellow::testing::WavBuilder()
                          .Add("fmt ", Bytes(fmt, fmt + data.formatBytes))
                          .Add("data", Bytes(data.sampleData, data.sampleData + data.sampleDataBytes))
                          .Add("smpl", brellow::testing::SmplPayload({{0, c.loopBegin, c.loopEnd - 1}}))
                          .Build();
    std::remove(source.c_str());
    std::remove(encoded.c_str());
    return brellow::testing::WriteFile(out, wav) ? out : std::string();
}

// Decodes the file with ffmpeg to headerless interleaved float32, the same layout as the capture,
// so samples compare directly without scaling. Returns an empty vector when ffmpeg fails.
std::vector<float> Reference(const std::string& wav, const std::string& raw) {
    const std::string decode = std::string(BRELLOW_FFMPEG) + " -v error -y -i " + Quote(wav) +
                               " -f f32le -c:a pcm_f32le " + Quote(raw);
    if (std::system(decode.c_str()) != 0) return {};
    const Bytes bytes = ReadAll(raw);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    std::remove(raw.c_str());
    return samples;
}

// Correlation tells whether the shape is the same whatever the volume, level is the RMS ratio of
// captured to expected, and maxDifference is the worst single sample. A copy at half volume has
// correlation 1 but level 0.5. The zero defaults fail the test's correlation check.
struct Match {
    size_t at = 0;
    double correlation = 0, level = 0, maxDifference = 0;
};

// Where `expected` lies in `captured` near `from` (within `reach` samples), and how well
// it matches there.
Match Locate(const std::vector<float>& captured, const std::vector<float>& expected, size_t from,
             size_t reach) {
    Match best;
    double bestScore = -1e300;
    // Only the first 4800 samples (0.1 s) choose the position, which keeps the search cheap: a
    // reach of 400 tries at most 801 offsets. The full length is measured once, at the offset
    // chosen.
    const size_t probe = std::min<size_t>(expected.size(), 4800);
    // Clamped at zero because size_t would wrap: from 100 with reach 400 starts at 0.
    for (size_t at = from > reach ? from - reach : 0; at <= from + reach; ++at) {
        if (at + expected.size() > captured.size()) break;
        double score = 0;
        for (size_t i = 0; i < probe; ++i) score += double(captured[at + i]) * expected[i];
        if (score > bestScore) {
            bestScore = score;
            best.at = at;
        }
    }
    // A capture shorter than the expected sound is returned unmeasured, with correlation 0,
    // instead of being read past its end.
    if (best.at + expected.size() > captured.size()) return best;
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const double x = captured[best.at + i], y = expected[i];
        xy += x * y;
        xx += x * x;
        yy += y * y;
        best.maxDifference = std::max(best.maxDifference, std::fabs(x - y));
    }
    best.correlation = xy / std::sqrt(xx * yy);
    best.level = std::sqrt(xx / yy);
    return best;
}

// Index of the first sample above the noise threshold, or the size if there is none. A sine starts
// at zero, so this can land slightly after the true start; Locate's reach makes up for that.
size_t FirstLoud(const std::vector<float>& samples, size_t from) {
    for (size_t i = from; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 1e-3f) return i;
    return samples.size();
}

class DecodedCapture : public CapturedEngineTest, public ::testing::WithParamInterface<CaptureCase> {};

// Plays the file once, leaves a silence, plays it looped, and closes the device. Each output side
// is then searched for the one-shot first and for the loop after it, and both are compared with
// ffmpeg's decoding.
TEST_P(DecodedCapture, OneShotAndLoopSoundAsTheReferenceDecodes) {
    const CaptureCase& c = GetParam();
    const std::string base = brellow::testing::TestTempDir() + "/capture-" + c.name;
    const std::string wav = MakeFile(c, base);
    ASSERT_FALSE(wav.empty()) << "sox and ffmpeg are required (the test command installs them)";
    const std::vector<float> reference = Reference(wav, base + ".raw");
    ASSERT_FALSE(reference.empty());
    const size_t frames = reference.size() / c.channels;
    // The slices taken below index up to loopEnd, so a shorter decoding must end the test here.
    ASSERT_LE(c.loopEnd, frames);
    const Bytes bytes = ReadAll(wav);
    std::remove(wav.c_str());

    DirectX::SoundEffect& sound = Load(bytes);
    sound.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(sound));
    // This silence, 7200 frames, separates the two plays; the search for the loop's start relies
    // on it.
    WaitAudioSeconds(0.15);
    instances_.push_back(sound.MakeInstance());
    instances_.back()->Play(true);
    const double loopSeconds = double(c.loopEnd - c.loopBegin) / kCaptureRate;
    // Time for the first pass and three more cycles, one more than is compared. For ImaMono that
    // is 0.25 s + 3 * 0.187 s, about 0.81 s.
    WaitAudioSeconds(double(c.loopEnd) / kCaptureRate + 3 * loopSeconds);
    instances_.back()->Stop(true);
    WaitAudioSeconds(0.05);
    std::vector<float> left, right;
    Finish(left, right);

    for (unsigned out = 0; out < kCaptureChannels; ++out) {
        const std::vector<float>& captured = out == 0 ? left : right;
        // A mono sound is expected unchanged on both output sides.
        const unsigned source = c.channels == 1 ? 0 : out;
        std::vector<float> once(frames);
        for (size_t f = 0; f < frames; ++f) once[f] = reference[f * c.channels + source];
        // Looped: up to the region's end, then the region twice more.
        std::vector<float> looped(once.begin(), once.begin() + c.loopEnd);
        // For ImaMono this gives 11999 + 2 * 8998 = 29995 samples, with the jump back to loopBegin
        // crossed twice. A seam off by one frame would shift all that follows it.
        for (int cycle = 0; cycle < 2; ++cycle)
            looped.insert(looped.end(), once.begin() + c.loopBegin, once.begin() + c.loopEnd);

        const Match shot = Locate(captured, once, FirstLoud(captured, 0), 400);
        // Skips 2400 frames past the one-shot's end, well inside the 7200 of silence, so a trace
        // of its tail is not taken for the loop.
        const size_t loopStart = FirstLoud(captured, shot.at + frames + 2400);
        const Match loop = Locate(captured, looped, loopStart, 400);
        for (const auto& [what, m] : {std::pair{"one-shot", shot}, std::pair{"loop", loop}}) {
            SCOPED_TRACE(std::string(what) + " on output channel " + std::to_string(out));
            EXPECT_GE(m.correlation, 0.999);
            EXPECT_NEAR(m.level, 1.0, 0.01);
            // At the file's own rate the platform plays the samples as they are.
            EXPECT_LT(m.maxDifference, 1e-3);
        }
        // Locate leaves position 0 when nothing fits, and this check rejects that too.
        EXPECT_GT(loop.at, shot.at + frames);
    }
}

// Loops that no block boundary of the MS-ADPCM files meets (ffmpeg writes 1024-byte
// blocks: 2036 mono or 1012 stereo frames; sox 512 per channel: 1012 mono, 500 stereo).
INSTANTIATE_TEST_SUITE_P(
    Codecs, DecodedCapture,
    ::testing::Values(CaptureCase{"ImaMono", "ffmpeg", "-c:a adpcm_ima_wav", 1, 3001, 11999},
                      CaptureCase{"ImaStereo", "sox", "-e ima-adpcm", 2, 2500, 9001},
                      CaptureCase{"MulawStereo", "ffmpeg", "-c:a pcm_mulaw", 2, 4000, 13000},
                      CaptureCase{"AlawMono", "sox", "-e a-law", 1, 1234, 7777},
                      CaptureCase{"Float64Stereo", "ffmpeg", "-c:a pcm_f64le", 2, 100, 14000},
                      CaptureCase{"MsAdpcmMonoOffBlocks", "ffmpeg", "-c:a adpcm_ms", 1, 3000, 11000},
                      CaptureCase{"MsAdpcmStereoOffBlocks", "sox", "-e ms-adpcm", 2, 1777, 9333}),
    [](const auto& info) { return std::string(info.param.name); });

// FAudio mixes at most 8 channels of one source: wider sounds are refused at load with
// that reason (as read, and once decoded), and 8 load and play.
TEST_F(CapturedEngineTest, MoreChannelsThanTheBackEndPlaysAreRefusedAtLoad) {
    using brellow::testing::WavBuilder;
    const Bytes pcm10 = brellow::testing::SimpleWav(brellow::testing::SampleKind::Pcm16, 10, 48000, 480);
    // One block of 2560 bytes is 256 per channel: a 4-byte header holding one sample, then 252
    // bytes of two samples each, 505 frames in all, stored low byte first as F9 01.
    const Bytes ima10 = WavBuilder().Add("fmt ", brellow::testing::FmtRaw(0x11, 10, 48000, 96000, 2560, 4, {0xF9, 0x01}))
                            .Add("data", Bytes(2560, 0)).Build();
    for (const Bytes& bytes : {pcm10, ima10}) {
        try {
            Load(bytes);
            ADD_FAILURE() << "a 10-channel sound loaded";
        } catch (const DirectX::detailed_failure& failure) {
            // The code for ERROR_NOT_SUPPORTED as an HRESULT, which is signed; hence the cast
            // before comparing.
            EXPECT_EQ(static_cast<uint32_t>(failure.get_result()), 0x80070032u);
            EXPECT_NE(failure.detail().find(": it has more than 8 channels, and FAudio plays at most 8 in "
                                            "one sound: mix it down to 8 or fewer"),
                      std::string::npos)
                << failure.detail();
        }
    }
    // Loaded on the same engine after both refusals, so it also shows that a failed load leaves
    // the engine usable.
    DirectX::SoundEffect& eight =
        Load(brellow::testing::SimpleWav(brellow::testing::SampleKind::Pcm16, 8, 48000, 4800));
    eight.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(eight));
    std::vector<float> left, right;
    Finish(left, right);
    // Asks only that something is heard on the left, not at what level.
    EXPECT_FALSE(ActiveSpan(left).empty());
}

}  // namespace
}  // namespace brellow::test
