// xWMA decoded at load where the platform cannot play it: the real encodings come out
// as the tone they hold, at the length their packet table gives, and files that do not
// decode are refused with a reason instead of playing silence.
#include "xwma_files.h"

#include "engine/audio_engine.h"
#include "fake_platform.h"
#include "platform/wma_decoder.h"
#include "sound/sound_effect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace brellow::testing {
namespace {

using DirectX::AudioEngine;
using DirectX::SoundEffect;

// Runs the engine on a fake platform that reports it cannot play xWMA, which sends each load
// through the decoder.
class XwmaDecode : public ::testing::Test {
protected:
    static FakeOptions Options() {
        FakeOptions options;
        options.decodesWma = false;
        return options;
    }

    // The temporary file stays in files until the test is over, not just for the load. The sound
    // is built on the fixture's engine, so it must be gone before the fixture is; a local in the
    // test body is.
    std::unique_ptr<SoundEffect> Load(const Bytes& bytes) {
        files.push_back(std::make_unique<TempFile>(bytes));
        return std::make_unique<SoundEffect>(&engine, files.back()->widePath().c_str());
    }

    // The load's failure; fails the test if it loaded.
    DirectX::detailed_failure Refusal(const Bytes& bytes) {
        try {
            Load(bytes);
        } catch (const DirectX::detailed_failure& e) {
            return e;
        }
        ADD_FAILURE() << "loaded";
        // Reached only after the failure above is recorded. S_OK and an empty detail match none of
        // the refusals the tests expect, so their checks fail as well instead of passing by
        // chance.
        return DirectX::detailed_failure("SoundEffect", S_OK, "");
    }

    // The order of these members matters: the fake platform is in place before the engine is
    // constructed, and is removed only after the engine is destroyed.
    FakePlatformGuard fake{Options()};
    AudioEngine engine;
    std::vector<std::unique_ptr<TempFile>> files;
};

// Copies the bytes out as floats, so the result does not depend on the sound staying alive.
// Samples of all channels remain interleaved.
std::vector<float> Samples(const XAUDIO2_BUFFER& buffer) {
    std::vector<float> out(buffer.AudioBytes / sizeof(float));
    std::memcpy(out.data(), buffer.pAudioData, out.size() * sizeof(float));
    return out;
}

class XwmaDecodeFixture : public XwmaDecode, public ::testing::WithParamInterface<ToneFixture> {};

// Checks the format first, then the length, then the audio itself, channel by channel, so swapped,
// missing or silent channels are noticed and not only a wrong size.
TEST_P(XwmaDecodeFixture, GivesTheToneAsFloatAtTheTablesLength) {
    const ToneFixture& f = GetParam();
    auto sound = Load(ReadBytes(XwmaFixture(f.file)));
    const WAVEFORMATEX* format = sound->SourceFormat();
    EXPECT_EQ(format->wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(format->wBitsPerSample, 32);
    EXPECT_EQ(format->nChannels, f.channels);
    EXPECT_EQ(format->nSamplesPerSec, f.rate);
    XAUDIO2_BUFFER buffer;
    XAUDIO2_BUFFER_WMA wma;
    EXPECT_FALSE(sound->DescribeBuffer(buffer, wma)) << "no packet table goes to the platform";
    EXPECT_EQ(buffer.AudioBytes, f.decodedFrames * f.channels * 4u);
    EXPECT_EQ(buffer.LoopBegin, 0u);
    EXPECT_EQ(buffer.LoopLength, 0u);  // a looped play loops the whole sound

    const auto all = Samples(buffer);
    for (uint32_t c = 0; c < f.channels; ++c) {
        std::vector<float> channel;
        for (size_t i = c; i < all.size(); i += f.channels) channel.push_back(all[i]);
        // These close in on the half-open range from the first to the last sample of at least
        // 0.001 in size. A silent channel ends with both equal, a length of 0, which fails the
        // duration check.
        size_t first = 0, last = channel.size();
        while (first < last && std::fabs(channel[first]) < 1e-3f) ++first;
        while (last > first && std::fabs(channel[last - 1]) < 1e-3f) --last;
        // The tone is 2.00 s; the sound is whole 2048-sample frames around it.
        EXPECT_NEAR(double(last - first) / f.rate, 2.0, 0.03) << "channel " << c;
        // A tenth is left out at each end, so the start and stop of the tone do not disturb the
        // fit: of 2.0 s, the middle 1.6 s is measured.
        const size_t margin = (last - first) / 10;
        const ToneFit fit = FitTone(channel, first + margin, last - margin, f.rate);
        EXPECT_GE(fit.correlation, 0.999) << "channel " << c;
        // The rms of a sine is its peak divided by the square root of 2. The level may be off by
        // one percent of that.
        EXPECT_NEAR(fit.rms, kTonePeak / std::sqrt(2.0), 0.01 * kTonePeak / std::sqrt(2.0)) << "channel " << c;
        std::printf("%s channel %u: %.4f s of tone, correlation %.6f, rms %.5f\n", f.file, c,
                    double(last - first) / f.rate, fit.correlation, fit.rms);
    }
}

// Names look like Rate48000Channels2. GoogleTest needs them to be unique, so two fixtures with the
// same rate and channel count would need something more in the name.
INSTANTIATE_TEST_SUITE_P(Xwma, XwmaDecodeFixture, ::testing::ValuesIn(ToneFixtures()),
                         [](const auto& info) {
                             return "Rate" + std::to_string(info.param.rate) + "Channels" +
                                    std::to_string(info.param.channels);
                         });

TEST_F(XwmaDecode, PlaysTheDecodedAudioWithoutAPacketTable) {
    auto sound = Load(ReadBytes(XwmaFixture("tone440_48000_stereo_96k.xwma")));
    // Taken after the load, so the searches below see only what the play itself caused.
    const size_t mark = fake->Mark();
    sound->PlayOneShot(1, 0, 0);
    const auto created = fake->Calls(LogFilter().Ops({"CreateSourceVoice"}).From(mark));
    const auto submitted = fake->Calls(LogFilter().Ops({"SubmitSourceBuffer"}).From(mark));
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_FALSE(submitted[0].wma.has_value());
    // The table counts bytes of 16-bit samples, and floats take twice as many. The 819200 bytes
    // are 102400 stereo frames of 8 bytes, or 50 blocks of 2048.
    EXPECT_EQ(submitted[0].buffer->AudioBytes, 409600u * 2);
    // The play need not create a voice after the mark, so the format is checked only if one was
    // created and its record is long enough to hold the tag.
    if (!created.empty() && created[0].format.size() >= 2) {
        EXPECT_EQ(GetU16(created[0].format, 0), WAVE_FORMAT_IEEE_FLOAT);
    }
}

TEST_F(XwmaDecode, PacketsNoPlayerDecodesAreRefused) {
    const auto e = Refusal(ReadBytes(XwmaFixture("undecodable_44100_mono_64k.xwma")));
    EXPECT_EQ(e.get_result(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    // The result code alone could come from any bad file; the text shows that the xWMA decoding
    // was the reason.
    EXPECT_NE(e.detail().find("its xWMA"), std::string::npos) << e.detail();
}

TEST_F(XwmaDecode, ATableLongerThanThePacketsDecodeIsRefused) {
    XwmaParts p = SplitXwma(ReadBytes(XwmaFixture("tone440_44100_mono_64k.xwma")));
    ASSERT_TRUE(p.ok);
    // Entries are running totals, so the last one is the length promised for the whole sound.
    // Changing it alone leaves the number of entries in step with the packets.
    p.table.back() *= 4;  // still increasing: only decoding shows it does not fit
    const auto e = Refusal(JoinXwma(p.fmt, TablePayload(p.table), p.data));
    EXPECT_EQ(e.get_result(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_NE(e.detail().find("decode to"), std::string::npos) << e.detail();
}

TEST_F(XwmaDecode, ATableShorterThanThePacketsDecodeCutsTheSound) {
    XwmaParts p = SplitXwma(ReadBytes(XwmaFixture("tone440_44100_mono_64k.xwma")));
    ASSERT_TRUE(p.ok);
    // All entries shrink together, so the table keeps its order and still has one entry for each
    // packet.
    for (auto& entry : p.table) entry /= 2;
    auto sound = Load(JoinXwma(p.fmt, TablePayload(p.table), p.data));
    XAUDIO2_BUFFER buffer;
    XAUDIO2_BUFFER_WMA wma;
    sound->DescribeBuffer(buffer, wma);
    // Twice the halved total, because 16-bit sizes become float sizes: a total of 100000 is halved
    // to 50000 and gives 100000 bytes of floats. What the packets decode to beyond that is
    // dropped.
    EXPECT_EQ(buffer.AudioBytes, p.table.back() * 2u);
}

TEST_F(XwmaDecode, ALoadThatWouldDecodeTooMuchIsRefused) {
    XwmaParts p = SplitXwma(ReadBytes(XwmaFixture("tone440_44100_mono_64k.xwma")));
    ASSERT_TRUE(p.ok);
    // The largest even 32-bit value, so it is still a whole number of 16-bit mono samples. As
    // floats it would need almost 8 GiB, which no longer fits in 32 bits. The result differs from
    // that of a table that merely does not fit its packets.
    p.table.back() = 0xFFFFFFFEu;
    const auto e = Refusal(JoinXwma(p.fmt, TablePayload(p.table), p.data));
    EXPECT_EQ(e.get_result(), E_OUTOFMEMORY);
    EXPECT_NE(e.detail().find("more than the 1024 MiB one sound may hold"), std::string::npos) << e.detail();
}

TEST_F(XwmaDecode, TruncatedOrFlippedPacketsNeverLoadAsSomethingElse) {
    // Every packet's bytes damaged in turn: the load either refuses with a reason or
    // gives a sound of the table's length.
    const Bytes original = ReadBytes(XwmaFixture("tone440_48000_stereo_96k.xwma"));
    XwmaParts p = SplitXwma(original);
    ASSERT_TRUE(p.ok);
    // Each round damages one byte in a fresh copy, so damage never adds up. Steps of 97, a prime,
    // keep the damage from falling at the same place in each packet.
    for (size_t at = 0; at < p.data.size(); at += 97) {
        Bytes data = p.data;
        // Flips four of the eight bits, so the byte is certain to change whatever it held: 0x00
        // becomes 0xA5.
        data[at] ^= 0xA5;
        try {
            auto sound = Load(JoinXwma(p.fmt, p.dpds, data));
            XAUDIO2_BUFFER buffer;
            XAUDIO2_BUFFER_WMA wma;
            sound->DescribeBuffer(buffer, wma);
            EXPECT_EQ(buffer.AudioBytes, p.table.back() * 2u) << "byte " << at;
        } catch (const DirectX::detailed_failure& e) {
            EXPECT_EQ(e.get_result(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) << e.detail();
            EXPECT_NE(e.detail().find("xWMA"), std::string::npos) << e.detail();
        }
    }
}

TEST_F(XwmaDecode, AMissingDecoderLibraryIsRefusedWithWhatToInstall) {
    brellow::platform::testing::HideWmaDecoderLibrary(true);
    const auto e = Refusal(ReadBytes(XwmaFixture("tone440_44100_mono_64k.xwma")));
    // Shown again before the checks, because the second load below needs the library. Refusal
    // hands the failure back as a value, so this line is reached after the expected refusal.
    brellow::platform::testing::HideWmaDecoderLibrary(false);
    EXPECT_EQ(e.get_result(), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_NE(e.detail().find("install libavcodec"), std::string::npos) << e.detail();
    // Nothing is left behind: the same file loads once the library is there.
    EXPECT_NO_THROW(Load(ReadBytes(XwmaFixture("tone440_44100_mono_64k.xwma"))));
}

TEST_F(XwmaDecode, WmaProWithoutItsCodecSettingsIsRefused) {
    XwmaParts p = SplitXwma(ReadBytes(XwmaFixture("tone440_44100_mono_64k.xwma")));
    ASSERT_TRUE(p.ok);
    // Only the format tag, the first two bytes of the format chunk, changes. The rest still
    // describes the original encoding and has none of the settings the Pro codec needs. The
    // expected error is one of support, not of invalid data.
    SetU16(p.fmt, 0, 0x162);
    const auto e = Refusal(JoinXwma(p.fmt, p.dpds, p.data));
    EXPECT_EQ(e.get_result(), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_NE(e.detail().find("xWMA Pro"), std::string::npos) << e.detail();
}

}  // namespace
}  // namespace brellow::testing
