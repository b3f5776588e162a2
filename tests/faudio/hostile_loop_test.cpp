// Files whose loop chunk does not fit their audio, and files with odd-sized chunks,
// played on the real back end with the output captured: the platform checks no region,
// so a bad one read outside the sound. Each file is ten sections of silence, each
// opened by a burst whose length names the section, so the capture tells which
// sections played in which order.
#include "capture.h"

#include "engine/audio_engine.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using namespace std::chrono_literals;
using brellow::testing::Bytes;
using brellow::testing::Chunk;
using brellow::testing::SmplLoop;
using brellow::testing::SmplPayload;
using brellow::testing::TempFile;
using brellow::testing::WavBuilder;
using brellow::testing::WsmpLoop;
using brellow::testing::WsmpPayload;
using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;

constexpr unsigned kRate = kCaptureRate;  // no resampling between file and capture
constexpr uint32_t kSections = 10, kSectionFrames = 960, kFrames = kSections * kSectionFrames;
constexpr uint32_t kBurstBase = 96, kBurstStep = 48;  // frames; a 1 kHz tone
constexpr uint32_t kSamplesPerBlock = 64;             // 15 ADPCM blocks per section

std::vector<int16_t> SectionedPcm16() {
    std::vector<int16_t> out(kFrames, 0);
    for (uint32_t s = 0; s < kSections; ++s)
        for (uint32_t f = 0; f < kBurstBase + kBurstStep * s; ++f)
            out[s * kSectionFrames + f] =
                static_cast<int16_t>(std::lround(16383.0 * std::sin(2.0 * M_PI * 1000.0 * f / kRate)));
    return out;
}

Bytes AsBytes(const std::vector<int16_t>& samples) {
    Bytes out;
    for (int16_t v : samples) brellow::testing::PutU16(out, static_cast<uint16_t>(v));
    return out;
}

// The section each burst came from; a burst cut short (by a stop) gives no section.
std::optional<uint32_t> SectionOf(const Span& burst) {
    const double steps = (double(burst.size()) - kBurstBase) / kBurstStep;
    const long section = std::lround(steps);
    if (section < 0 || section >= long(kSections) || std::fabs(steps - section) > 0.25) return std::nullopt;
    return static_cast<uint32_t>(section);
}

// What a looped play of region [first, end) (in sections) gives: the file up to the
// region's end once, then the region over and over.
std::vector<uint32_t> LoopedSequence(uint32_t first, uint32_t end, size_t count) {
    std::vector<uint32_t> out;
    for (uint32_t s = 0; s < end && out.size() < count; ++s) out.push_back(s);
    while (out.size() < count)
        for (uint32_t s = first; s < end && out.size() < count; ++s) out.push_back(s);
    return out;
}

enum class Kind { Pcm16, Adpcm };
const char* Name(Kind kind) { return kind == Kind::Pcm16 ? "Pcm16" : "Adpcm"; }

struct HostileCase {
    const char* name;
    std::string chunk;       // "smpl" (start, inclusive end) or "wsmp" (start, length)
    uint32_t start, second;
    uint32_t firstSection, endSection;  // the region the rule gives; 0, 10: the whole sound
};

struct Param {
    Kind kind;
    HostileCase c;
};

void PrintTo(const Param& p, std::ostream* os) { *os << Name(p.kind) << p.c.name; }

Bytes HostileWav(const Param& p) {
    WavBuilder wav;
    const auto pcm = SectionedPcm16();
    if (p.kind == Kind::Pcm16)
        wav.Add("fmt ", brellow::testing::FmtPcm(kRate, 1, 16)).Add("data", AsBytes(pcm));
    else
        wav.Add("fmt ", brellow::testing::FmtAdpcm(kRate, 1, kSamplesPerBlock))
            .Add("data", EncodeMsAdpcm(pcm, 1, kSamplesPerBlock));
    if (p.c.chunk == "smpl")
        wav.Add("smpl", SmplPayload({SmplLoop{0, p.c.start, p.c.second}}));
    else
        wav.Add("wsmp", WsmpPayload({WsmpLoop{0, p.c.start, p.c.second}}));
    return wav.Build();
}

class SectionCapture : public ::testing::Test {
protected:
    // Plays the file looped for 1.2 s (six whole files), stops, then fires it once.
    void PlayLoopedThenOnce(const Bytes& wav) {
        TempFile file(wav);
        AudioEngine engine;
        ASSERT_FALSE(engine.IsSilent());
        SoundEffect sound(&engine, file.widePath().c_str());
        auto instance = sound.MakeInstance();
        instance->Play(true);
        ASSERT_TRUE(capture_.WaitForAudio(1.2)) << "the device stopped taking output";
        EXPECT_EQ(instance->GetState(), DirectX::Playing);
        instance->Stop(true);
        ASSERT_TRUE(capture_.WaitForAudio(0.15));
        sound.PlayOneShot(1, 0, 0);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sound.PendingOneShots() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(sound.PendingOneShots(), 0u) << "the one-shot never ended";
        ASSERT_TRUE(capture_.WaitForAudio(0.1));
    }

    // The capture's bursts, split where a long silence lies between them.
    std::vector<std::vector<Span>> Passages(double silenceSeconds) {
        const auto left = Channel(capture_.Read(), kCaptureChannels, 0);
        std::vector<std::vector<Span>> out;
        size_t lastEnd = 0;
        for (const Span& burst : Bursts(left, 200, 0.01f)) {
            if (out.empty() || burst.begin - lastEnd > silenceSeconds * kRate) out.emplace_back();
            out.back().push_back(burst);
            lastEnd = burst.end;
        }
        return out;
    }

    // The looped play repeated sections [first, end) after one pass up to `end`, and the
    // one-shot played the whole file once.
    void ExpectLoopedThenOnce(uint32_t first, uint32_t end) {
        const auto passages = Passages(0.08);
        ASSERT_EQ(passages.size(), 2u) << "the looped play, then the one-shot";

        // The looped play: its last burst may be cut by the stop.
        std::vector<uint32_t> heard;
        for (size_t i = 0; i + 1 < passages[0].size(); ++i) {
            const auto section = SectionOf(passages[0][i]);
            ASSERT_TRUE(section.has_value()) << "burst " << i << " of " << passages[0][i].size()
                                             << " frames names no section";
            heard.push_back(*section);
        }
        const uint32_t regionSections = end - first;
        ASSERT_GE(heard.size(), end + 3 * regionSections) << "the region should repeat";
        EXPECT_EQ(heard, LoopedSequence(first, end, heard.size()));

        // The period in audio time: the same section comes back one region later.
        const Span& a = passages[0][end];
        const Span& b = passages[0][end + regionSections];
        EXPECT_NEAR(double(b.begin - a.begin), double(regionSections * kSectionFrames), 2.0);

        std::vector<uint32_t> once;
        for (const Span& burst : passages[1]) {
            const auto section = SectionOf(burst);
            ASSERT_TRUE(section.has_value());
            once.push_back(*section);
        }
        EXPECT_EQ(once, LoopedSequence(0, kSections, kSections));
    }

    DiskCapture capture_;  // before the engine: SDL takes its driver then
};

class HostileLoopCapture : public SectionCapture, public ::testing::WithParamInterface<Param> {};

TEST_P(HostileLoopCapture, LoopedPlayRepeatsTheRegionTheRuleGivesAndAOneShotPlaysOnce) {
    const Param& p = GetParam();
    ASSERT_NO_FATAL_FAILURE(PlayLoopedThenOnce(HostileWav(p)));
    ExpectLoopedThenOnce(p.c.firstSection, p.c.endSection);
}

constexpr uint32_t S(uint32_t section) { return section * kSectionFrames; }

const HostileCase kCases[] = {
    {"Fits", "smpl", S(3), S(6) - 1, 3, 6},
    {"Wrapped", "smpl", S(3), S(2), 0, 10},
    {"WrappedLate", "smpl", S(8), S(5), 0, 10},
    {"ExclusiveEnd", "smpl", S(4), kFrames, 4, 10},
    {"PastTheEnd", "smpl", S(6), 3 * kFrames, 6, 10},
    {"StartAtTheEnd", "smpl", kFrames, kFrames + 100, 0, 10},
    {"StartPastTheEnd", "smpl", 5 * kFrames, 6 * kFrames, 0, 10},
    {"HugeWsmpLength", "wsmp", 100, 0xFFFFFFF0u, 0, 10},
    {"HugeWsmpLengthInside", "wsmp", S(5), 0xFFFFFFF0u, 0, 10},
    {"EmptyWsmp", "wsmp", S(3), 0, 0, 10},
    {"WsmpPastTheEnd", "wsmp", S(7), 4 * kFrames, 7, 10},
    // Off the section boundaries, into the silence before them, by less than half an
    // ADPCM block: whole blocks round back to them; PCM keeps the offsets, which leave
    // the bursts and the period whole.
    {"NearBoundaries", "smpl", S(2) - 20, S(5) - 21, 2, 5},
};

std::vector<Param> AllCases() {
    std::vector<Param> out;
    for (Kind kind : {Kind::Pcm16, Kind::Adpcm})
        for (const HostileCase& c : kCases) out.push_back({kind, c});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Engine, HostileLoopCapture, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             return std::string(Name(info.param.kind)) + info.param.c.name;
                         });

// 8-bit audio of odd length, so the "data" chunk is odd, with odd metadata chunks
// before it and its loop after it: written with pad bytes, as recorders do, and without.
class OddChunkCapture : public SectionCapture, public ::testing::WithParamInterface<bool> {};

TEST_P(OddChunkCapture, FileLoadsAndLoopsItsRegion) {
    const bool padded = GetParam();
    Bytes audio;
    for (int16_t v : SectionedPcm16()) audio.push_back(static_cast<uint8_t>(128 + v / 256));
    audio.push_back(128);  // one more frame of silence: an odd chunk
    const auto odd = [padded](std::string id, Bytes payload) {
        return Chunk{std::move(id), std::move(payload), {}, padded};
    };
    Bytes info = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'a', 'b', 0};
    Bytes ixml(45, 'x');
    const Bytes wav = WavBuilder()
                          .Add("fmt ", brellow::testing::FmtPcm(kRate, 1, 8))
                          .Add(odd("LIST", info))
                          .Add(odd("iXML", ixml))
                          .Add(odd("data", audio))
                          .Add("smpl", SmplPayload({SmplLoop{0, S(3), S(6) - 1}}))
                          .Build();
    ASSERT_NO_FATAL_FAILURE(PlayLoopedThenOnce(wav));
    ExpectLoopedThenOnce(3, 6);
}

INSTANTIATE_TEST_SUITE_P(Engine, OddChunkCapture, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Padded" : "Unpadded"; });

}  // namespace
}  // namespace brellow::test
