// xWMA on FAudio, which has no WMA decoder: the library decodes it at load, and the
// captured output is the tone the real encodings hold, as one-shots and looped.
#include "captured_engine.h"
#include "api/library_state.h"
#include "brellow.h"
#include "xwma_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace brellow::test {
namespace {

using brellow::testing::FitTone;
using brellow::testing::ReadBytes;
using brellow::testing::ToneFit;
using brellow::testing::ToneFixture;
using brellow::testing::XwmaFixture;

// Each parameter brings its file along with the rate and decoded frame count from which the looped
// test works out its timing.
class XwmaCapture : public CapturedEngineTest, public ::testing::WithParamInterface<ToneFixture> {};

// The bursts of tone in one captured channel, each checked against the ideal tone.
void ExpectTones(const std::vector<float>& channel, size_t expectedBursts, const char* what) {
    const auto bursts = Bursts(channel, kCaptureRate / 20);
    // A wrong count ends only this helper, since a fatal assertion returns from the function it
    // stands in; the calling test goes on to its next check.
    ASSERT_EQ(bursts.size(), expectedBursts) << what;
    for (size_t i = 0; i < bursts.size(); ++i) {
        const double seconds = double(bursts[i].size()) / kCaptureRate;
        EXPECT_NEAR(seconds, 2.0, 0.03) << what << " burst " << i;
        const Span inner = Inner(bursts[i]);
        const ToneFit fit = FitTone(channel, inner.begin, inner.end, kCaptureRate);
        EXPECT_GE(fit.correlation, 0.999) << what << " burst " << i;
        // A sine's RMS is its peak over the square root of two, so a peak of 0.5 would give about
        // 0.354. The check allows one percent either way, which catches a wrong gain that the
        // correlation may not show.
        const double rms = brellow::testing::kTonePeak / std::sqrt(2.0);
        EXPECT_NEAR(fit.rms, rms, 0.01 * rms) << what << " burst " << i;
        // Half a hertz is tight enough to catch a rate mix-up: 44.1 kHz samples played as 48 kHz
        // would sound at about 479 Hz.
        EXPECT_NEAR(ZeroCrossingHz(channel, inner, kCaptureRate), 440.0, 0.5) << what << " burst " << i;
        std::printf("%s burst %zu: %.4f s, correlation %.6f, rms %.5f\n", what, i, seconds,
                    fit.correlation, fit.rms);
    }
}

TEST_P(XwmaCapture, OneShotPlaysTheToneOnce) {
    const ToneFixture& f = GetParam();
    DirectX::SoundEffect& sound = Load(ReadBytes(XwmaFixture(f.file)));
    sound.PlayOneShot(1, 0, 0);
    ASSERT_TRUE(WaitUntilQuiet(sound));
    // Capturing runs on after the one-shot has ended, so a tone that began again would be counted
    // as a second burst.
    WaitAudioSeconds(0.2);
    std::vector<float> left, right;
    Finish(left, right);
    ExpectTones(left, 1, "left");
    ExpectTones(right, 1, "right");  // a mono file on both sides
}

TEST_P(XwmaCapture, LoopedInstanceRepeatsTheWholeSound) {
    const ToneFixture& f = GetParam();
    DirectX::SoundEffect& sound = Load(ReadBytes(XwmaFixture(f.file)));
    instances_.push_back(sound.MakeInstance());
    DirectX::SoundEffectInstance& instance = *instances_.back();
    // The decoded frames include the silence around the tone, so a cycle lasts longer than the two
    // seconds of sound. With a cycle of 2.1 s the stop below would come at 6.25 s, after a third
    // tone that began at 4.2 s.
    const double cycle = double(f.decodedFrames) / f.rate;
    instance.Play(true);
    // Three whole cycles, stopped in the silence that ends the third.
    WaitAudioSeconds(3 * cycle - 0.05);
    // Read before the stop: it shows that the loop was still running and that the third cycle did
    // not end by itself.
    EXPECT_EQ(instance.GetState(), DirectX::Playing);
    instance.Stop(true);
    WaitAudioSeconds(0.2);
    std::vector<float> left, right;
    Finish(left, right);
    ExpectTones(left, 3, "left");
    // Tones of the right length and pitch don't prove that the loop covers the whole sound. If it
    // dropped part of the silence they would still pass, but they would start less than one cycle
    // apart.
    const auto bursts = Bursts(left, kCaptureRate / 20);
    for (size_t i = 1; i < bursts.size(); ++i)
        EXPECT_NEAR(double(bursts[i].begin - bursts[i - 1].begin) / kCaptureRate, cycle, 0.002)
            << "each cycle is the whole decoded sound";
}

INSTANTIATE_TEST_SUITE_P(Xwma, XwmaCapture, ::testing::ValuesIn(brellow::testing::ToneFixtures()),
                         [](const auto& info) {
                             // Names come from rate and channels alone, as in Rate44100Channels1,
                             // so two fixtures that share both would clash; GoogleTest wants
                             // unique names.
                             return "Rate" + std::to_string(info.param.rate) + "Channels" +
                                    std::to_string(info.param.channels);
                         });

// Through the C functions: a damaged copy of a file is refused with its reason, from a
// file and from memory, and the slot keeps playing what it had.
class XwmaExports : public ::testing::Test {
protected:
    // The capture member is already built when this body runs, and it outlives the destructor's
    // body, so the library is shut down while the capture still exists.
    XwmaExports() { brellow::api::ShutdownLibrary(false); }
    ~XwmaExports() override { brellow::api::ShutdownLibrary(false); }
    DiskCapture capture_;  // before the engine: SDL takes its driver then
};

TEST_F(XwmaExports, HostileCopiesAreRefusedAndTheSlotKeepsItsSound) {
    using brellow::testing::Bytes;
    using brellow::testing::XwmaParts;
    const Bytes good = ReadBytes(XwmaFixture("tone440_48000_stereo_96k.xwma"));
    const XwmaParts p = brellow::testing::SplitXwma(good);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(CreateAudioEngine(1), 1) << BrellowLastError();
    brellow::testing::TempFile goodFile(good);
    ASSERT_EQ(CreateSoundEffectInstance(0, goodFile.widePath().c_str()), 0) << BrellowLastError();
    // The error text is empty after a successful load, so a reason found later comes from a
    // refused one.
    EXPECT_STREQ(BrellowLastError(), "");

    struct Hostile {
        const char* name;
        std::function<Bytes()> make;
        const char* reason;
    };
    using brellow::testing::JoinXwma;
    using brellow::testing::TablePayload;
    // Each maker works on its own copy, so no case spoils the next. Entries are counted from one
    // in the messages: t[1] is entry 2. Cutting 100 bytes leaves 604 in the last 704-byte packet.
    const Hostile cases[] = {
        {"table one entry short", [&] { auto t = p.table; t.pop_back(); return JoinXwma(p.fmt, TablePayload(t), p.data); },
         "3 entries for 4 packets"},
        {"table decreasing", [&] { auto t = p.table; t[1] = 8; return JoinXwma(p.fmt, TablePayload(t), p.data); },
         "decreases at entry 2"},
        {"table longer than the packets decode", [&] { auto t = p.table; t.back() *= 3; return JoinXwma(p.fmt, TablePayload(t), p.data); },
         "decode to"},
        {"data cut in a packet", [&] { Bytes d(p.data.begin(), p.data.end() - 100); return JoinXwma(p.fmt, p.dpds, d); },
         "not a whole number of its 704-byte packets"},
        {"packets that no player decodes", [&] { return ReadBytes(XwmaFixture("undecodable_44100_mono_64k.xwma")); },
         "cannot be decoded"},
        {"file cut short", [&] { return Bytes(good.begin(), good.end() - 300); }, "cut short"},
    };
    // Both refused loads aim at slot 0, which already holds the good file, so the tone played
    // after the loop can only be the first load's.
    for (const Hostile& c : cases) {
        const Bytes bytes = c.make();
        brellow::testing::TempFile file(bytes);
        EXPECT_EQ(CreateSoundEffectInstance(0, file.widePath().c_str()), -1) << c.name;
        EXPECT_NE(std::string(BrellowLastError()).find(c.reason), std::string::npos)
            << c.name << ": " << BrellowLastError();
        EXPECT_EQ(BrellowLoadFromMemory(0, bytes.data(), bytes.size()), -1) << c.name;
        EXPECT_NE(std::string(BrellowLastError()).find(c.reason), std::string::npos)
            << c.name << " (memory): " << BrellowLastError();
    }
    SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0);
    ASSERT_TRUE(capture_.WaitForAudio(2.4));
    // Shutting down first means the engine adds nothing more to the capture while it is read.
    brellow::api::ShutdownLibrary(false);
    const auto left = Channel(capture_.Read(), kCaptureChannels, 0);
    ExpectTones(left, 1, "the slot's own sound");
}

}  // namespace
}  // namespace brellow::test
