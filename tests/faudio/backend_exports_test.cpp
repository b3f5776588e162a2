// What the exports let a host ask of the back end before any engine: whether there is an
// output (SDL's view, which is FAudio's), and a capture into a file instead of a device.
#include "signals.h"

#include "api/library_state.h"
#include "brellow.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brellow::test {
namespace {

struct ProbeCase {
    const char* name;
    const char* driver;  // SDL_AUDIODRIVER
    int32_t expected;
    const char* text;    // part of the description
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeOutput : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeOutput, SaysWhatSdlFinds) {
    const ProbeCase& c = GetParam();
    setenv("SDL_AUDIODRIVER", c.driver, 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    char text[256];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(BrellowProbeOutput(text, sizeof text), c.expected) << BrellowLastError();
    EXPECT_NE(std::strstr(text, c.text), nullptr) << text;
    EXPECT_STREQ(BrellowLastError(), "");

    // Cut to the room given, and terminated; no room at all is no text.
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(BrellowProbeOutput(small, sizeof small), c.expected);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_EQ(std::strncmp(small, text, sizeof small - 1), 0);
    EXPECT_EQ(BrellowProbeOutput(nullptr, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, ProbeOutput,
    ::testing::Values(ProbeCase{"DiskDriver", "disk", 1, "SDL driver \"disk\", 1 output device(s)"},
                      ProbeCase{"NoSuchDriver", "brellow-no-such-driver", 0, "SDL found no audio driver"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureToFile, RefusesNoPath) {
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(BrellowCaptureToFile(path), 0);
        EXPECT_STREQ(BrellowLastError(), "no capture file named");
    }
}

// The engine made afterwards plays into the file, in real time: a one-shot of a 440 Hz
// tone at peak 0.5 is in it, on both sides, at the file's rate of 48000 Hz.
TEST(CaptureToFile, TheNextEngineIsHeardInTheFile) {
    brellow::api::ShutdownLibrary(false);
    const std::string raw = (std::filesystem::temp_directory_path() /
                             ("brellow-capture-export-" + std::to_string(getpid()) + ".raw"))
                                .string();
    ASSERT_EQ(BrellowCaptureToFile(raw.c_str()), 1) << BrellowLastError();
    ASSERT_EQ(CreateAudioEngine(1), 1) << BrellowLastError();
    const auto tone = brellow::testing::WavBuilder()
                          .Add("fmt ", brellow::testing::FmtPcm(48000, 1, 16))
                          .Add("data", brellow::testing::SineSamples(brellow::testing::SampleKind::Pcm16,
                                                                     1, 48000, 9600, 440))
                          .Build();
    ASSERT_EQ(BrellowLoadFromMemory(0, tone.data(), tone.size()), 0) << BrellowLastError();
    SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0);
    // 0.2 s of tone, and the first stream's start.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    brellow::api::ShutdownLibrary(false);  // closes the output, and so the file

    std::ifstream in(raw, std::ios::binary);
    ASSERT_TRUE(in) << "no capture at " << raw;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::filesystem::remove(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    for (unsigned side = 0; side < 2; ++side) {
        const auto channel = Channel(samples, 2, side);
        const Span played = ActiveSpan(channel);
        ASSERT_FALSE(played.empty()) << "nothing was captured on side " << side;
        EXPECT_NEAR(played.size() / 48000.0, 0.2, 0.01) << side;
        const Span inner = Inner(played);
        EXPECT_NEAR(ZeroCrossingHz(channel, inner, 48000), 440.0, 4.4) << side;
        EXPECT_NEAR(ToneAmplitude(channel, inner, 48000, 440.0), 0.5, 0.05) << side;
    }
}

}  // namespace
}  // namespace brellow::test
