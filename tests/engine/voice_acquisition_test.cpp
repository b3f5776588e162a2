// Voice acquisition: format keys, the failure table, the silent state, reuse of idle
// one-shot voices, cancelling a sound's one-shots, buffer-end delivery, retired records.
#include "engine/audio_engine.h"
#include "engine/one_shot_pool.h"
#include "fake_platform.h"
#include "probe_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using brellow::testing::FakeCall;
using brellow::testing::FakeOptions;
using brellow::testing::FakePlatform;
using brellow::testing::FakePlatformGuard;
using brellow::testing::LogFilter;
using brellow::testing::ProbeNotify;
using DirectX::AudioEngine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Making CreateMasteringVoice fail with this result is how the tests below get a silent engine:
// construction still succeeds and IsSilent() then returns true.
constexpr HRESULT kNoDevice = brellow::platform::kNoDevice;

// A format record as the file holds it: plain bytes at no particular alignment.
struct Format {
    // The fields are appended one by one, so no padding a compiler might add to a struct can creep
    // in between them.
    std::vector<uint8_t> bytes;
    // The pointer goes straight into bytes, so it is good only while this Format lives and its
    // vector is not grown. A temporary passed to OneShot() lasts until the end of that statement,
    // which covers the call.
    const WAVEFORMATEX* get() const { return reinterpret_cast<const WAVEFORMATEX*>(bytes.data()); }
};

// Appends the object's bytes in host order. The argument's type decides how many go out:
// uint16_t{7} adds two bytes, a bare 7 would add four and shift every later field.
template <typename T>
void Put(std::vector<uint8_t>& out, T value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// Writes the 18 bytes of a WAVEFORMATEX: tag at 0, channels at 2, rate at 4, bytes per second at
// 8, block align at 12, bits at 14, cbSize at 16. The extension that cbSize announces is left to
// the caller to append. A blockAlign of 0 means "work it out".
Format Base(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t cbSize,
            uint16_t blockAlign = 0) {
    // Stereo at 16 bits gives 2 * 16 / 8 = 4 bytes, and at 22050 Hz that makes 88200 bytes per
    // second below. Compressed formats cannot use this formula and pass their own value.
    if (!blockAlign) blockAlign = static_cast<uint16_t>(channels * bits / 8);
    Format f;
    Put(f.bytes, tag);
    Put(f.bytes, channels);
    Put(f.bytes, rate);
    Put(f.bytes, rate * blockAlign);
    Put(f.bytes, blockAlign);
    Put(f.bytes, bits);
    Put(f.bytes, cbSize);
    return f;
}

Format Pcm(uint32_t rate, uint16_t channels, uint16_t bits) {
    return Base(WAVE_FORMAT_PCM, channels, rate, bits, 0);
}
Format Float(uint32_t rate, uint16_t channels, uint16_t bits = 32) {
    return Base(WAVE_FORMAT_IEEE_FLOAT, channels, rate, bits, 0);
}

// The seven predictor pairs of Microsoft ADPCM. They serve both as input for Adpcm() and as the
// expected values when a created voice's record is checked.
const int16_t kStandardCoefficients[7][2] = {{256, 0},   {512, -256}, {0, 0},     {192, 64},
                                             {240, 0},   {460, -208}, {392, -232}};

// Builds a 50-byte record: 18 base bytes, then the 32 announced in cbSize, which are samples per
// block (2), the pair count (2) and seven pairs of 4 bytes. With oddCoefficients the first value
// of each pair is one too high, which makes the sound's table differ from the standard one.
Format Adpcm(uint32_t rate, uint16_t channels, uint16_t samplesPerBlock, bool oddCoefficients = false) {
    // Each channel has a 7-byte block header that already holds two samples, and the other samples
    // take half a byte each. Mono with 500 samples gives 498 / 2 + 7 = 256 bytes; stereo with 244
    // gives 242 * 2 / 2 + 14 = 256.
    const uint16_t blockAlign = static_cast<uint16_t>((samplesPerBlock - 2) * channels / 2 + 7 * channels);
    Format f = Base(WAVE_FORMAT_ADPCM, channels, rate, 4, 32, blockAlign);
    Put(f.bytes, samplesPerBlock);
    Put(f.bytes, uint16_t{7});
    for (const auto& pair : kStandardCoefficients) {
        // The sum and the conditional have type int, so the cast is needed to make Put() write two
        // bytes instead of four.
        Put(f.bytes, static_cast<int16_t>(oddCoefficients ? pair[0] + 1 : pair[0]));
        Put(f.bytes, pair[1]);
    }
    return f;
}

// Builds a 40-byte record: 18 base bytes plus 22, with the valid bits at offset 18, the channel
// mask at 20 and the 16-byte subformat at 24. The subformat is subTag in its first four bytes
// followed by twelve fixed ones, so a test picks the subformat by an ordinary format tag.
Format Extensible(uint32_t rate, uint16_t channels, uint16_t bits, uint16_t valid, uint32_t mask,
                  uint32_t subTag) {
    Format f = Base(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits, 22);
    Put(f.bytes, valid);
    Put(f.bytes, mask);
    Put(f.bytes, subTag);
    for (uint8_t b : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        f.bytes.push_back(b);
    return f;
}

// The block align is given outright, because the formula in Base() would yield 4 for 16-bit
// stereo. cbSize is 0, so the record ends after 18 bytes.
Format Xwma(uint32_t rate, uint16_t channels) {
    return Base(WAVE_FORMAT_WMAUDIO2, channels, rate, 16, 0, 2230);
}

// The engine's voices under test, with the fake and shortcuts to drive them.
class Acquire : public ::testing::Test {
protected:
    // Asks for a one-shot voice with no option flags. The result is null when the engine refuses
    // quietly, and exceptions pass through to the test, so callers can check for either outcome.
    IXAudio2SourceVoice* OneShot(const Format& format) {
        IXAudio2SourceVoice* voice = nullptr;
        engine->AcquireVoice(format.get(), 0, true, &voice);
        return voice;
    }
    std::string OneShotName(const Format& format) { return fake->NameOf(OneShot(format)); }

    // Starts the voice and queues one end-of-stream buffer with `context`.
    void Play(IXAudio2SourceVoice* voice, void* context) {
        // A failed ASSERT in this helper returns from the helper only. The calling test goes on,
        // with the failure recorded.
        ASSERT_NE(voice, nullptr);
        ASSERT_EQ(voice->Start(0, XAUDIO2_COMMIT_NOW), S_OK);
        XAUDIO2_BUFFER buffer = {};
        buffer.Flags = XAUDIO2_END_OF_STREAM;
        buffer.AudioBytes = sizeof(audio);
        buffer.pAudioData = audio;
        buffer.pContext = context;
        // The format is taken from the fake's record of the voice rather than from the caller, so
        // Play() works on a reused voice without being told what it was made from.
        const auto state = fake->Source(fake->NameOf(voice));
        ASSERT_TRUE(state.has_value());
        // The tag is the record's first two bytes, low byte first: 0x61, 0x01 is 0x0161,
        // WAVE_FORMAT_WMAUDIO2. XAudio2 wants the packet table with xWMA buffers, and other
        // formats are submitted without one.
        const bool xwma = state->format[0] == 0x61 && state->format[1] == 0x01;
        XAUDIO2_BUFFER_WMA wma = {packets, 1};
        ASSERT_EQ(voice->SubmitSourceBuffer(&buffer, xwma ? &wma : nullptr), S_OK);
    }

    // A whole one-shot: what a sound does with the voice, then its buffer ends.
    void PlayAndEnd(IXAudio2SourceVoice* voice) {
        // The probe is the buffer's context, so each call adds one to probe.bufferEnds. Afterwards
        // the voice has nothing queued and is open to reuse.
        Play(voice, &probe);
        ASSERT_TRUE(fake->EndCurrentBuffer(fake->NameOf(voice)));
    }

    // Platform calls since `mark` other than state polls, which reuse may or may not make.
    std::vector<std::string> ChangesSince(size_t mark) const {
        // The filter starts at a position in the log, so mark has to be taken just before the step
        // under test. GetState is dropped to keep the expectations independent of how the engine
        // looks for an idle voice.
        std::vector<std::string> out;
        for (const FakeCall& c : fake->Calls(LogFilter().From(mark).HostOnly()))
            if (c.op != "GetState") out.push_back(c.Text());
        return out;
    }

    // Takes no mark: it covers the log from the fake's start, so a test that expects exactly one
    // entry must not have acquired another voice earlier.
    std::vector<FakeCall> Created() const {
        LogFilter filter;
        filter.ops = {"CreateSourceVoice"};
        return fake->Calls(filter);
    }

    // Members are built top to bottom and destroyed bottom to top. The fake has to come first so
    // that it is in place when the engine's constructor makes its platform calls, and still there
    // for those of its destructor.
    FakePlatformGuard fake;
    ProbeNotify probe{"A"};  // outlives the engine, which may still tell it things
    // Buffers are submitted by address, so the audio and the packet table must stay put while a
    // voice may have them queued. Being declared above the engine, they are destroyed after it.
    uint8_t audio[64] = {};
    const UINT32 packets[1] = {64};
    std::unique_ptr<AudioEngine> engine = std::make_unique<AudioEngine>();
};

// --- format keys --------------------------------------------------------------------

struct KeyCase {
    const char* name;
    Format format;
    const char* canonical;  // the format the voice is made from; null: the sound's own record
};

class FormatKey : public Acquire, public ::testing::WithParamInterface<KeyCase> {};

// A keyed format gets a voice made at 44100 Hz and then set to the sound's own rate, so that one
// voice can serve sounds of different rates. An unkeyed format gets a voice made from its own
// record, with no rate call.
TEST_P(FormatKey, DecidesHowTheOneShotVoiceIsMade) {
    const KeyCase& c = GetParam();
    const size_t mark = fake->Mark();
    IXAudio2SourceVoice* voice = OneShot(c.format);
    ASSERT_NE(voice, nullptr);
    const auto created = Created();
    ASSERT_EQ(created.size(), 1u);
    const FakeCall& call = created[0];
    EXPECT_EQ(call.flags, 0u);
    // The highest frequency ratio the voice is created for, which bounds how far a play can pitch
    // it up.
    EXPECT_EQ(call.value, 2.0f);
    EXPECT_NE(call.pointer, nullptr);  // the engine's voice callback
    EXPECT_EQ(engine->OneShotVoiceCount(), 1u);
    const auto rates = fake->Calls(LogFilter().Ops({"SetSourceSampleRate"}).From(mark));
    if (c.canonical) {
        EXPECT_EQ(call.args, std::string(c.canonical) + ", 0, 2, cb, null, null");
        ASSERT_EQ(rates.size(), 1u);
        // For Pcm16Stereo the voice is created at 44100 and this single call carries 22050. The
        // next line ties the call to the voice that was handed out.
        EXPECT_EQ(rates[0].number, c.format.get()->nSamplesPerSec);
        EXPECT_EQ(rates[0].object, fake->NameOf(voice));
        EXPECT_EQ(fake->Source(fake->NameOf(voice))->sampleRate, c.format.get()->nSamplesPerSec);
    } else {
        // A plain PCM or float record counts for its 18-byte header only. Others are compared to
        // their full length, so an extensible record must arrive with all 40 bytes, mask and
        // subformat included.
        const size_t recordBytes =
            c.format.get()->wFormatTag == WAVE_FORMAT_PCM || c.format.get()->wFormatTag == WAVE_FORMAT_IEEE_FLOAT
                ? sizeof(WAVEFORMATEX)
                : c.format.bytes.size();
        EXPECT_EQ(call.format, std::vector<uint8_t>(c.format.bytes.begin(), c.format.bytes.begin() + recordBytes));
        EXPECT_THAT(rates, IsEmpty());
    }
}

// The cases sit on both sides of each limit: 127 channels have a key and 128 do not; mask 3 or 0
// does and 0x33 does not; valid bits equal to the container's or 0 do, while 20 in 24 does not. A
// 64-bit float, an unlisted subformat and xWMA also fall back to the sound's own record.
INSTANTIATE_TEST_SUITE_P(
    Engine, FormatKey,
    ::testing::Values(
        KeyCase{"Pcm16Stereo", Pcm(22050, 2, 16), "{tag=1 ch=2 rate=44100 bits=16}"},
        KeyCase{"Pcm8Mono", Pcm(11025, 1, 8), "{tag=1 ch=1 rate=44100 bits=8}"},
        KeyCase{"Pcm16SixChannels", Pcm(48000, 6, 16), "{tag=1 ch=6 rate=44100 bits=16}"},
        KeyCase{"Pcm127Channels", Pcm(8000, 127, 8), "{tag=1 ch=127 rate=44100 bits=8}"},
        KeyCase{"Float32Stereo", Float(96000, 2), "{tag=3 ch=2 rate=44100 bits=32}"},
        KeyCase{"AdpcmMono500", Adpcm(22050, 1, 500), "{tag=2 ch=1 rate=44100 bits=4 spb=500}"},
        KeyCase{"Extensible24Valid24Mask3", Extensible(48000, 2, 24, 24, 3, WAVE_FORMAT_PCM),
                "{tag=1 ch=2 rate=44100 bits=24}"},
        KeyCase{"Extensible24Valid0Mask0", Extensible(48000, 2, 24, 0, 0, WAVE_FORMAT_PCM),
                "{tag=1 ch=2 rate=44100 bits=24}"},
        KeyCase{"ExtensibleFloat", Extensible(32000, 2, 32, 32, 3, WAVE_FORMAT_IEEE_FLOAT),
                "{tag=3 ch=2 rate=44100 bits=32}"},
        KeyCase{"ExtensibleOddMask", Extensible(48000, 2, 24, 24, 0x33, WAVE_FORMAT_PCM), nullptr},
        KeyCase{"ExtensibleValidBitsDiffer", Extensible(48000, 2, 24, 20, 3, WAVE_FORMAT_PCM), nullptr},
        KeyCase{"ExtensibleOtherSubFormat", Extensible(48000, 2, 16, 16, 3, 0x55), nullptr},
        KeyCase{"Float64", Float(44100, 2, 64), nullptr},
        KeyCase{"Xwma", Xwma(44100, 2), nullptr},
        KeyCase{"Pcm128Channels", Pcm(8000, 128, 8), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Since the key stands for a class of sounds, a voice made from one sound's altered table would be
// wrong for the next sound of that class. The table passed in here is off by one in each pair,
// which shows where the voice's values come from.
TEST_F(Acquire, AdpcmVoiceUsesTheStandardCoefficientsNotTheSoundsOwn) {
    ASSERT_NE(OneShot(Adpcm(22050, 2, 244, true)), nullptr);
    const auto created = Created();
    ASSERT_EQ(created.size(), 1u);
    const std::vector<uint8_t>& record = created[0].format;
    ASSERT_EQ(record.size(), 50u);
    for (int i = 0; i < 7; ++i) {
        int16_t c1, c2;
        // The pairs start at 22, after the 18 base bytes, samples per block and pair count, and
        // are 4 bytes apart: pair 3 is read at 34 and 36.
        std::memcpy(&c1, &record[22 + 4 * i], 2);
        std::memcpy(&c2, &record[24 + 4 * i], 2);
        EXPECT_EQ(c1, kStandardCoefficients[i][0]) << i;
        EXPECT_EQ(c2, kStandardCoefficients[i][1]) << i;
    }
}

// An instance's voice is made at the sound's real rate, 22050 here rather than 44100, so no rate
// call follows. It is not counted as a one-shot voice and ReleaseVoice() ends its life instead of
// keeping it for reuse.
TEST_F(Acquire, InstanceVoicesComeFromTheOwnRecordAndStayOutOfTheOneShotList) {
    const Format format = Pcm(22050, 2, 16);
    IXAudio2SourceVoice* voice = nullptr;
    size_t mark = fake->Mark();
    engine->AcquireVoice(format.get(), 0, false, &voice);
    ASSERT_NE(voice, nullptr);
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("XAudio2#1.CreateSourceVoice({tag=1 ch=2 rate=22050 bits=16}, 0, 2, cb, null, null) -> Source#1"));
    EXPECT_EQ(fake->Count("SetSourceSampleRate"), 0u);
    EXPECT_EQ(engine->OneShotVoiceCount(), 0u);

    // Handed back, it is destroyed; a null voice changes nothing.
    mark = fake->Mark();
    engine->ReleaseVoice(voice);
    EXPECT_THAT(fake->HostCalls({}, mark), ElementsAre("Source#1.DestroyVoice()"));
    mark = fake->Mark();
    engine->ReleaseVoice(nullptr);
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
}

// --- failures -----------------------------------------------------------------------

struct FailureCase {
    const char* name;
    Format format;
    uint32_t flags;
    bool oneShot;
    const char* failOp;  // platform call made to fail, or null
    const char* message;
    // Zero means that a voice made before the failing step must have been destroyed again, not
    // just left out of the list.
    size_t voicesLeft;   // live source voices afterwards
};

class AcquireFailure : public Acquire, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AcquireFailure, RaisesItsMessageAndLeavesNoVoice) {
    const FailureCase& c = GetParam();
    // The failure stays on for the rest of the test, so a retry inside the engine would fail as
    // well. A null failOp leaves the platform working, and the flags alone must cause the error.
    if (c.failOp) fake->FailAlways(c.failOp, E_FAIL);
    // A non-null start value that is not dereferenced. If the result is null afterwards, the
    // engine must have written it before raising; starting from null would prove nothing.
    auto* garbage = reinterpret_cast<IXAudio2SourceVoice*>(&probe);
    IXAudio2SourceVoice* voice = garbage;
    try {
        engine->AcquireVoice(c.format.get(), c.flags, c.oneShot, &voice);
        // This records a failure without leaving the test, so the checks after the catch still
        // run.
        ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(voice, nullptr);
    EXPECT_EQ(engine->OneShotVoiceCount(), 0u);
    EXPECT_EQ(fake->LiveSourceVoices().size(), c.voicesLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, AcquireFailure,
    ::testing::Values(
        FailureCase{"FlagBit0", Pcm(22050, 1, 16), 1, true, nullptr, "Invalid flags for one-shot voice", 0},
        FailureCase{"FlagBit1", Pcm(22050, 1, 16), 2, true, nullptr, "Invalid flags for one-shot voice", 0},
        FailureCase{"FlagBit2", Pcm(22050, 1, 16), 4, true, nullptr, "Invalid flags for one-shot voice", 0},
        FailureCase{"CreateKeyed", Pcm(22050, 1, 16), 0, true, "CreateSourceVoice", "CreateSourceVoice", 0},
        FailureCase{"CreateUnkeyed", Xwma(44100, 2), 0, true, "CreateSourceVoice", "CreateSourceVoice", 0},
        FailureCase{"CreateInstance", Pcm(22050, 1, 16), 0, false, "CreateSourceVoice", "CreateSourceVoice", 0},
        // The new voice is destroyed again before the failure is raised.
        FailureCase{"SampleRate", Pcm(22050, 1, 16), 0, true, "SetSourceSampleRate", "SetSourceSampleRate", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The arguments are checked before the engine looks at whether it is silent. If the order were
// turned round, a caller's mistake would go unnoticed on a machine without a device.
TEST_F(Acquire, NullArgumentsRaiseEvenOnASilentEngine) {
    const Format format = Pcm(22050, 1, 16);
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        if (silent) {
            // The working engine must go first: the failure set next applies to mastering voices
            // created from then on, which means the one of the replacement engine.
            engine.reset();
            fake->FailAlways("CreateMasteringVoice", kNoDevice);
            engine = std::make_unique<AudioEngine>();
            ASSERT_TRUE(engine->IsSilent());
        }
        IXAudio2SourceVoice* voice = nullptr;
        for (bool oneShot : {true, false}) {
            try {
                engine->AcquireVoice(nullptr, 0, oneShot, &voice);
                ADD_FAILURE() << "null format accepted";
            } catch (const std::exception& e) {
                // The comparison is exact, including the line feed at the end of this message; the
                // message for the null place has none.
                EXPECT_STREQ(e.what(), "Wave format is required\n");
            }
            try {
                engine->AcquireVoice(format.get(), 0, oneShot, nullptr);
                ADD_FAILURE() << "null place accepted";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "Voice pointer must be non-null");
            }
        }
    }
}

// A silent engine clears the caller's pointer and returns before touching the platform.
TEST_F(Acquire, SilentEngineHandsOutNothingAndRaisesNothing) {
    engine.reset();
    fake->FailAlways("CreateMasteringVoice", kNoDevice);
    engine = std::make_unique<AudioEngine>();
    const Format format = Pcm(22050, 1, 16);
    const size_t mark = fake->Mark();
    struct Request {
        uint32_t flags;
        bool oneShot;
    };
    // The last request has flags 7, which is bits 0, 1 and 2 together. Each of them raises on a
    // working engine, but here the silent state is tested first, so the call must pass quietly.
    for (Request r : {Request{0, true}, Request{0, false}, Request{7, true}}) {
        auto* voice = reinterpret_cast<IXAudio2SourceVoice*>(&probe);
        EXPECT_NO_THROW(engine->AcquireVoice(format.get(), r.flags, r.oneShot, &voice));
        EXPECT_EQ(voice, nullptr);
    }
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
}

TEST_F(Acquire, OtherFlagBitsAreAcceptedForOneShots) {
    IXAudio2SourceVoice* voice = nullptr;
    const Format format = Pcm(22050, 1, 16);
    // 8 is the first bit above the three that are refused, so it marks the edge of the flag check.
    engine->AcquireVoice(format.get(), 8, true, &voice);
    EXPECT_NE(voice, nullptr);
    // The caller's option flags never reach the platform.
    EXPECT_EQ(Created().at(0).flags, 0u);
}

// With 0 samples per block the ADPCM record for the key cannot be built, and that step raises
// before a voice is created. Nothing is left to clean up, hence the empty creation list.
TEST_F(Acquire, AdpcmBuilderFailurePassesThroughUnchanged) {
    const Format format = Adpcm(22050, 1, 0);
    IXAudio2SourceVoice* voice = nullptr;
    try {
        engine->AcquireVoice(format.get(), 0, true, &voice);
        // Only std::invalid_argument is caught, so an engine that wrapped the error in another
        // type would fail this test.
        ADD_FAILURE() << "nothing raised";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ADPCMWAVEFORMAT");
    }
    EXPECT_THAT(Created(), IsEmpty());
    EXPECT_EQ(engine->OneShotVoiceCount(), 0u);
}

// --- buffer ends --------------------------------------------------------------------

TEST_F(Acquire, BufferEndReachesItsContextOnceOnTheAudioThread) {
    // A second object that no buffer names. Its count must stay 0, which rules out buffer ends
    // being sent to everyone.
    ProbeNotify other("B");
    IXAudio2SourceVoice* withContext = OneShot(Pcm(22050, 1, 16));
    IXAudio2SourceVoice* without = OneShot(Pcm(22050, 2, 16));
    Play(withContext, &probe);
    Play(without, nullptr);
    // Both buffers end, but only one has a context to tell; the null context must be passed over.
    // The count off the host thread is taken against the thread that built the probe, the one
    // running the test.
    EXPECT_EQ(fake->EndAllBuffers(), 2u);
    EXPECT_EQ(probe.bufferEnds, 1);
    EXPECT_EQ(probe.offHostBufferEnds, 1);
    EXPECT_EQ(other.bufferEnds, 0);
}

// --- reuse of idle one-shot voices --------------------------------------------------

TEST_F(Acquire, IdleVoiceOfTheSameKeyIsReusedWithTheNewRate) {
    IXAudio2SourceVoice* first = OneShot(Pcm(22050, 2, 16));
    PlayAndEnd(first);

    const size_t mark = fake->Mark();
    // The reused voice was last set to 22050, so the change to 48000 is the one call needed. A
    // second creation or a restoring call would show up in the list below.
    EXPECT_EQ(OneShot(Pcm(48000, 2, 16)), first);
    EXPECT_THAT(ChangesSince(mark), ElementsAre("Source#1.SetSourceSampleRate(48000)"));
    EXPECT_EQ(engine->OneShotVoiceCount(), 1u);
}

// The key is made from what a record means, not from its bytes. A plain 24-bit stereo record and
// extensible ones with mask 3 or 0 come out the same, so the one voice serves all three requests.
TEST_F(Acquire, ExtensibleAndPlainRecordsOfOneClassShareVoices) {
    IXAudio2SourceVoice* plain = OneShot(Pcm(44100, 2, 24));
    PlayAndEnd(plain);
    EXPECT_EQ(OneShot(Extensible(48000, 2, 24, 24, 3, WAVE_FORMAT_PCM)), plain);
    PlayAndEnd(plain);
    EXPECT_EQ(OneShot(Extensible(32000, 2, 24, 0, 0, WAVE_FORMAT_PCM)), plain);
    EXPECT_EQ(engine->OneShotVoiceCount(), 1u);
}

// Each voice is idle by the time the next format is asked for, so six voices mean six different
// keys. The rate is 22050 throughout; channels, bits, tag and, for ADPCM, samples per block make
// the difference.
TEST_F(Acquire, VoicesOfOtherKeysAreNotReused) {
    const Format formats[] = {Pcm(22050, 2, 16), Pcm(22050, 1, 16), Pcm(22050, 2, 8),
                              Float(22050, 2),   Adpcm(22050, 1, 500), Adpcm(22050, 1, 244)};
    for (const Format& f : formats) PlayAndEnd(OneShot(f));
    EXPECT_EQ(engine->OneShotVoiceCount(), 6u);
    EXPECT_EQ(fake->Count("CreateSourceVoice"), 6u);
}

// A voice made from a sound's own record has no common rate to be retuned from, so the same rate
// and the same bytes are required. 48000 in place of 44100 is enough to need a new voice.
TEST_F(Acquire, UnkeyedVoicesAreReusedOnlyForByteIdenticalRecords) {
    const Format xwma = Xwma(44100, 2);
    IXAudio2SourceVoice* first = OneShot(xwma);
    PlayAndEnd(first);
    const size_t mark = fake->Mark();
    EXPECT_EQ(OneShot(Xwma(44100, 2)), first);
    EXPECT_EQ(fake->Count("SetSourceSampleRate"), 0u);
    EXPECT_THAT(ChangesSince(mark), IsEmpty());
    PlayAndEnd(first);

    EXPECT_NE(OneShot(Xwma(48000, 2)), first);
    Format otherMask = Extensible(48000, 2, 24, 24, 0x33, WAVE_FORMAT_PCM);
    Format otherMaskAgain = otherMask;
    // Offset 20 is the low byte of the channel mask, after 18 base bytes and 2 of valid bits, so
    // the mask goes from 0x33 to 0x30. The copy has its own storage and otherMask is unchanged.
    otherMaskAgain.bytes[20] = 0x30;  // another mask, still unkeyed
    IXAudio2SourceVoice* masked = OneShot(otherMask);
    PlayAndEnd(masked);
    EXPECT_NE(OneShot(otherMaskAgain), masked);
    // Two xWMA rates and two masks make four voices; the repeated 44100 request added none.
    EXPECT_EQ(engine->OneShotVoiceCount(), 4u);
}

// A voice is idle only when its buffer's end has been reported, because until then the report is
// still on its way to the context. Reusing it sooner would mix a new play with the old one's
// report.
TEST_F(Acquire, BusyVoicesAreNotReusedUntilTheirBufferIsReported) {
    IXAudio2SourceVoice* first = OneShot(Pcm(22050, 1, 16));
    Play(first, &probe);
    IXAudio2SourceVoice* second = OneShot(Pcm(22050, 1, 16));
    EXPECT_NE(second, first);

    // Flushed but not yet reported still counts as queued.
    first->Stop(0, XAUDIO2_COMMIT_NOW);
    first->FlushSourceBuffers();
    // Keeps the second voice busy too, so the third request has only the flushed voice as a
    // possible candidate for reuse.
    Play(second, &probe);
    EXPECT_EQ(fake->Source("Source#1")->flushedUnreported, 1u);
    IXAudio2SourceVoice* third = OneShot(Pcm(22050, 1, 16));
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);

    EXPECT_EQ(fake->DeliverFlushed(), 1u);
    // Once the report is delivered, the first voice is free. The second is playing and the third
    // has been handed out, so the list stays at 3.
    EXPECT_EQ(OneShot(Pcm(22050, 1, 16)), first);
    EXPECT_EQ(engine->OneShotVoiceCount(), 3u);
}

// Idle voices are used up before new ones are made. Fifty plays one after another need one voice;
// five at once bring it to five, and four more rounds of five add nothing. The probe hears 50 + 25
// ends.
TEST_F(Acquire, OneShotListStaysAtThePeakNumberPlayingAtOnce) {
    const Format format = Pcm(22050, 1, 16);
    for (int i = 0; i < 50; ++i) {
        Play(OneShot(format), &probe);
        fake->EndAllBuffers();
    }
    EXPECT_EQ(engine->OneShotVoiceCount(), 1u);

    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 5; ++i) Play(OneShot(format), &probe);
        EXPECT_EQ(engine->OneShotVoiceCount(), 5u) << round;
        fake->EndAllBuffers();
    }
    EXPECT_EQ(probe.bufferEnds, 50 + 25);
}

// The list is bounded: with 1023 voices busy a one-shot is quietly refused, and the
// first voice that ends is handed out again.
TEST_F(Acquire, AFullListRefusesQuietlyUntilAVoiceEnds) {
    const Format format = Pcm(22050, 1, 16);
    std::vector<IXAudio2SourceVoice*> voices;
    // Each voice is played at once so that it is busy when the next is requested; otherwise the
    // list would not grow to its bound.
    for (int i = 0; i < 1023; ++i) {
        voices.push_back(OneShot(format));
        Play(voices.back(), &probe);
    }
    IXAudio2SourceVoice* refused = reinterpret_cast<IXAudio2SourceVoice*>(&probe);
    const size_t created = fake->Count("CreateSourceVoice");
    EXPECT_NO_THROW(engine->AcquireVoice(format.get(), 0, true, &refused));
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(fake->Count("CreateSourceVoice"), created);
    EXPECT_EQ(engine->OneShotVoiceCount(), 1023u);
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#7"));
    // Names count from 1 and the vector from 0, so Source#7 is voices[6].
    EXPECT_EQ(OneShot(format), voices[6]);
}

// A full list of one format must not mute the others: the voice idle longest, of any
// format, makes room for a voice of the new one, and only a list where every voice plays
// refuses (and counts the refusal).
class FullList : public Acquire {
protected:
    // Fills the list to its bound with mono voices that are all playing. Each test then ends
    // chosen buffers by name, which fixes exactly which voices are idle and in what order.
    void SetUp() override {
        for (int i = 0; i < 1023; ++i) {
            voices.push_back(OneShot(mono));
            Play(voices.back(), &probe);
        }
        ASSERT_EQ(engine->OneShotVoiceCount(), 1023u);
    }
    const Format mono = Pcm(22050, 1, 16);
    const Format stereo = Pcm(44100, 2, 16);
    std::vector<IXAudio2SourceVoice*> voices;  // Source#1..#1023
};

TEST_F(FullList, ReplacesTheVoiceIdleLongestAfterTheNewOneIsMade) {
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#9"));
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#5"));
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#700"));
    // In the order they ended: #9, #5, #700; then #9 is reused and ends again.
    ASSERT_EQ(OneShot(mono), voices[8]);
    Play(voices[8], &probe);
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#9"));

    size_t mark = fake->Mark();
    IXAudio2SourceVoice* first = OneShot(stereo);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fake->NameOf(first), "Source#1024");
    // The new voice is created, tuned and its matrix read before #5 is destroyed. This order lets
    // a failure in an earlier step leave the old voice in place, at the price of one voice above
    // the bound for a moment.
    EXPECT_THAT(ChangesSince(mark),
                ElementsAre("XAudio2#1.CreateSourceVoice({tag=1 ch=2 rate=44100 bits=16}, 0, 2, cb, null, null) -> Source#1024",
                            "Source#1024.SetSourceSampleRate(44100)",
                            "Source#1024.GetOutputMatrix(ptr, 2, 2)", "Source#5.DestroyVoice()"));
    EXPECT_EQ(engine->OneShotVoiceCount(), 1023u);
    // Keeps the new voice busy, so the next replacement has to choose between #700 and #9.
    Play(first, &probe);

    mark = fake->Mark();
    IXAudio2SourceVoice* second = OneShot(Xwma(44100, 2));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(fake->Calls(LogFilter().From(mark).Ops({"DestroyVoice"})).size(), 1u);
    EXPECT_TRUE(fake->Source("Source#700")->destroyed) << "#700 went idle before #9";
    EXPECT_FALSE(fake->Source("Source#9")->destroyed);
    Play(second, &probe);
    EXPECT_EQ(engine->DroppedOneShots(), 0u);
    EXPECT_EQ(engine->OneShotVoiceCount(), 1023u);
}

// With no idle voice, a request for the list's own format is refused just like one for another. A
// refusal raises nothing and makes no change on the platform; the caller sees null and the counter
// goes up by one.
TEST_F(FullList, RefusesAndCountsOnlyWhenEveryVoicePlays) {
    for (const Format* format : {&stereo, &mono}) {
        IXAudio2SourceVoice* voice = reinterpret_cast<IXAudio2SourceVoice*>(&probe);
        const size_t mark = fake->Mark();
        EXPECT_NO_THROW(engine->AcquireVoice(format->get(), 0, true, &voice));
        EXPECT_EQ(voice, nullptr);
        EXPECT_THAT(ChangesSince(mark), IsEmpty());
    }
    EXPECT_EQ(engine->DroppedOneShots(), 2u);
    EXPECT_EQ(engine->OneShotVoiceCount(), 1023u);
    EXPECT_EQ(fake->LiveSourceVoices().size(), 1023u);

    // One voice ends: a stereo one-shot takes its place, the next is refused again.
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#3"));
    IXAudio2SourceVoice* replaced = OneShot(stereo);
    ASSERT_NE(replaced, nullptr);
    EXPECT_TRUE(fake->Source("Source#3")->destroyed);
    Play(replaced, &probe);
    EXPECT_EQ(OneShot(stereo), nullptr);
    EXPECT_EQ(engine->DroppedOneShots(), 3u);
    EXPECT_EQ(fake->LiveSourceVoices().size(), 1023u);
}

// The old voice goes only once its successor is in the list.
TEST_F(FullList, AFailedReplacementKeepsTheIdleVoice) {
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#2"));
    // The two failures fall on different sides of the creation: in the first no new voice exists,
    // in the second one does and must not stay. Each raises, and a raised failure is not counted
    // as a dropped one-shot.
    for (const char* op : {"CreateSourceVoice", "SetSourceSampleRate"}) {
        SCOPED_TRACE(op);
        fake->FailNext(op, E_FAIL);
        EXPECT_THROW(OneShot(stereo), std::exception);
        EXPECT_FALSE(fake->Source("Source#2")->destroyed);
        EXPECT_EQ(engine->OneShotVoiceCount(), 1023u);
        EXPECT_EQ(engine->DroppedOneShots(), 0u);
    }
    // Still idle and still its format's: reused as it is.
    EXPECT_EQ(OneShot(mono), voices[1]);
    PlayAndEnd(voices[1]);
    IXAudio2SourceVoice* voice = OneShot(stereo);
    ASSERT_NE(voice, nullptr);
    EXPECT_TRUE(fake->Source("Source#2")->destroyed);
    EXPECT_EQ(engine->OneShotVoiceCount(), 1023u);
}

// Sounds of many formats, one after another, each ending before the next: every one
// plays, the list never passes its bound, and past it each new format replaces one voice.
TEST_F(Acquire, ManyUnkeyedFormatsInTurnAllPlayWithinTheBound) {
    for (uint32_t i = 0; i < 1100; ++i) {
        const size_t destroyedBefore = fake->Count("DestroyVoice");
        // xWMA has no key and each rate differs, so each request needs a voice of its own although
        // all the earlier ones are idle.
        IXAudio2SourceVoice* voice = OneShot(Xwma(8000 + i, 2));
        ASSERT_NE(voice, nullptr) << i;
        PlayAndEnd(voice);
        ASSERT_LE(engine->OneShotVoiceCount(), 1023u);
        // Requests 0 to 1022 fill the list. From i = 1023 on, each new voice costs one old one,
        // which over 1100 formats makes 1100 - 1023 = 77, from Source#1 to Source#77.
        ASSERT_EQ(fake->Count("DestroyVoice") - destroyedBefore, i < 1023 ? 0u : 1u) << i;
    }
    EXPECT_EQ(engine->OneShotVoiceCount(), 1023u);
    EXPECT_EQ(fake->LiveSourceVoices().size(), 1023u);
    EXPECT_EQ(engine->DroppedOneShots(), 0u);
    // The oldest went first: the first 77 formats' voices are gone, the rest are kept.
    EXPECT_TRUE(fake->Source("Source#77")->destroyed);
    EXPECT_FALSE(fake->Source("Source#78")->destroyed);
}

// The search has to go through the whole list: the seven voices before the idle one are all still
// playing.
TEST_F(Acquire, AnyIdleVoiceOfTheKeyIsReusedBeforeANewOneIsMade) {
    const Format format = Pcm(22050, 1, 16);
    std::vector<IXAudio2SourceVoice*> voices;
    for (int i = 0; i < 8; ++i) {
        voices.push_back(OneShot(format));
        Play(voices.back(), &probe);
    }
    // Only the voice handed out last has finished.
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#8"));
    EXPECT_EQ(OneShot(format), voices.back());
    EXPECT_EQ(engine->OneShotVoiceCount(), 8u);
}

struct RestoreCase {
    const char* name;
    uint16_t sourceChannels;
    uint32_t outputChannels;
};

class ReuseRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(ReuseRestore, PutsBackWhatThePreviousPlayChangedBeforeHandingTheVoiceOut) {
    const RestoreCase& c = GetParam();
    // The fake's output layout must be chosen before the engine is built on it, so this test makes
    // its own pair instead of using the Acquire fixture.
    FakeOptions options;
    options.outputChannels = c.outputChannels;
    options.outputChannelMask = c.outputChannels == 2 ? 0x3 : 0x3F;
    FakePlatformGuard fake(options);
    AudioEngine engine;
    ProbeNotify probe("A");
    const Format format = Pcm(22050, c.sourceChannels, 16);
    IXAudio2SourceVoice* voice = nullptr;
    engine.AcquireVoice(format.get(), 0, true, &voice);
    ASSERT_NE(voice, nullptr);

    // What a panned, pitched, quieter play does to the voice.
    engine.NoteOneShotAdjusted(voice, DirectX::kAdjustedVolume | DirectX::kAdjustedFrequencyRatio |
                                          DirectX::kAdjustedOutputMatrix);
    // An output matrix has one level for each pair of source and output channel: stereo into
    // twelve outputs takes 2 * 12 = 24 values. The engine was told of the three changes above, and
    // that note is what a later reuse goes by.
    std::vector<float> panned(static_cast<size_t>(c.sourceChannels) * c.outputChannels, 0.25f);
    voice->SetVolume(0.5f, 0);
    voice->SetFrequencyRatio(1.5f, 0);
    voice->SetOutputMatrix(nullptr, c.sourceChannels, c.outputChannels, panned.data(), 0);
    voice->Start(0, 0);
    XAUDIO2_BUFFER buffer = {};
    uint8_t bytes[16] = {};
    buffer.AudioBytes = sizeof(bytes);
    buffer.pAudioData = bytes;
    buffer.Flags = XAUDIO2_END_OF_STREAM;
    buffer.pContext = &probe;
    voice->SubmitSourceBuffer(&buffer, nullptr);
    fake->EndAllBuffers();

    IXAudio2SourceVoice* again = nullptr;
    engine.AcquireVoice(format.get(), 0, true, &again);
    ASSERT_EQ(again, voice);
    const auto state = fake->Source("Source#1");
    EXPECT_EQ(state->volume, 1.0f);
    EXPECT_EQ(state->frequencyRatio, 1.0f);
    // The default matrix depends on both channel counts, so it is compared for the same pair the
    // voice was panned with.
    EXPECT_EQ(state->matrix, FakePlatform::DefaultMatrix(c.sourceChannels, c.outputChannels));

    // A play that changed nothing is followed by no restoring call, and a voice already
    // at the sound's rate gets no new rate.
    again->Start(0, 0);
    again->SubmitSourceBuffer(&buffer, nullptr);
    fake->EndAllBuffers();
    // The second play was not announced through NoteOneShotAdjusted(), and the rate is still
    // 22050, so this reuse has nothing to put right.
    const size_t mark = fake->Mark();
    engine.AcquireVoice(format.get(), 0, true, &again);
    EXPECT_EQ(again, voice);
    std::vector<std::string> changes;
    for (const FakeCall& call : fake->Calls(LogFilter().From(mark).HostOnly()))
        if (call.op != "GetState") changes.push_back(call.Text());
    EXPECT_THAT(changes, IsEmpty());
}

// The matrices have 2, 4, 6 and 24 levels, so the restore is tried on small and large ones.
INSTANTIATE_TEST_SUITE_P(Engine, ReuseRestore,
                         ::testing::Values(RestoreCase{"MonoStereo", 1, 2}, RestoreCase{"StereoStereo", 2, 2},
                                           RestoreCase{"MonoSix", 1, 6}, RestoreCase{"StereoTwelve", 2, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Acquire, AVoiceGivenBackUnplayedIsReusedAndOnlyTheLastAcquiredCanBe) {
    IXAudio2SourceVoice* first = OneShot(Pcm(22050, 1, 16));
    // Without this call the voice would stay taken: it was handed out but has no buffer whose end
    // could free it.
    engine->AbandonOneShot(first);
    EXPECT_EQ(OneShot(Pcm(22050, 1, 16)), first);

    // The first voice is out again and unplayed, so it is not offered here although nothing is
    // queued on it.
    IXAudio2SourceVoice* second = OneShot(Pcm(22050, 1, 16));
    ASSERT_NE(second, first);
    engine->AbandonOneShot(first);  // not the one just acquired: ignored
    engine->AbandonOneShot(nullptr);
    // Had the call for the first voice or the null one been acted on, an old voice would come back
    // here instead of a third.
    IXAudio2SourceVoice* third = OneShot(Pcm(22050, 1, 16));
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(engine->OneShotVoiceCount(), 3u);
}

TEST_F(Acquire, AFailedRestoreRaisesAndIsRepeatedByTheNextReuse) {
    const Format format = Pcm(22050, 1, 16);
    IXAudio2SourceVoice* voice = OneShot(format);
    // The engine learns of the change from this call, not from the voice, so a play that sets the
    // volume has to report it.
    engine->NoteOneShotAdjusted(voice, DirectX::kAdjustedVolume);
    voice->SetVolume(0.5f, 0);
    PlayAndEnd(voice);
    // Fails only the restoring SetVolume inside the next request. That request must raise and
    // leave the result null, since a voice at the wrong volume may not be handed out.
    fake->FailNext("SetVolume", E_FAIL);
    IXAudio2SourceVoice* failed = nullptr;
    EXPECT_THROW(engine->AcquireVoice(format.get(), 0, true, &failed), DirectX::com_exception);
    EXPECT_EQ(failed, nullptr);
    const size_t mark = fake->Mark();
    EXPECT_EQ(OneShot(format), voice);
    // The note of the changed volume survives the failed attempt, so the next request makes the
    // call again. If it were cleared too early, the voice would keep playing at 0.5.
    EXPECT_THAT(ChangesSince(mark), ElementsAre("Source#1.SetVolume(1, 0)"));
    EXPECT_EQ(fake->Source("Source#1")->volume, 1.0f);
}

// A failed rate change leaves the voice in the list and idle, unlike a failure on a newly made
// voice, which is destroyed. The same request then succeeds with it.
TEST_F(Acquire, ReuseSampleRateFailureRaisesAndKeepsTheVoice) {
    IXAudio2SourceVoice* first = OneShot(Pcm(22050, 1, 16));
    PlayAndEnd(first);
    fake->FailNext("SetSourceSampleRate", E_FAIL);
    IXAudio2SourceVoice* voice = nullptr;
    const Format format = Pcm(48000, 1, 16);
    EXPECT_THROW(engine->AcquireVoice(format.get(), 0, true, &voice), std::exception);
    EXPECT_EQ(voice, nullptr);
    EXPECT_EQ(engine->OneShotVoiceCount(), 1u);
    EXPECT_FALSE(fake->Source("Source#1")->destroyed);
    EXPECT_EQ(OneShot(format), first);
}

// --- cancelling one-shots -----------------------------------------------------------

TEST_F(Acquire, DetachWithCancelStopsAndFlushesOnlyThatObjectsCurrentBuffers) {
    ProbeNotify other("B");
    engine->AttachNotify(&probe, false);
    engine->AttachNotify(&other, false);
    Play(OneShot(Pcm(22050, 1, 16)), &probe);
    Play(OneShot(Pcm(22050, 1, 16)), &other);
    Play(OneShot(Pcm(22050, 1, 16)), &probe);

    const size_t mark = fake->Mark();
    engine->DetachNotify(&probe, true, false);
    // Each one-shot voice is asked for its state, and the context of its current buffer decides.
    // Source#2 carries the other object's, so it is polled and left playing; #1 and #3 are stopped
    // first and flushed afterwards.
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("Source#1.GetState(0x100)", "Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()",
                            "Source#2.GetState(0x100)", "Source#3.GetState(0x100)", "Source#3.Stop(0, 0)",
                            "Source#3.FlushSourceBuffers()"));
    // Cancelling does not remove voices from the list; they become reusable after their flushed
    // buffers are reported.
    EXPECT_EQ(engine->OneShotVoiceCount(), 3u);
    EXPECT_EQ(fake->Source("Source#2")->queued.size(), 1u);
    // The flushed buffers are still reported, once each.
    EXPECT_EQ(fake->DeliverFlushed(), 2u);
    EXPECT_EQ(probe.bufferEnds, 2);
    EXPECT_EQ(other.bufferEnds, 0);
    // This object is a local and is destroyed before the fixture's engine, so it must be detached
    // while both exist.
    engine->DetachNotify(&other, true, false);
}

TEST_F(Acquire, DetachStopsNothingWhenTheObjectsOneShotsHaveEnded) {
    engine->AttachNotify(&probe, false);
    Play(OneShot(Pcm(22050, 1, 16)), &probe);
    fake->EndAllBuffers();
    size_t mark = fake->Mark();
    engine->DetachNotify(&probe, true, false);
    // The voice has no current buffer left, so its state names no context and the poll is the only
    // call.
    EXPECT_THAT(fake->HostCalls({}, mark), ElementsAre("Source#1.GetState(0x100)"));

    // Without the switch the list is not even looked at.
    Play(OneShot(Pcm(22050, 1, 16)), &probe);
    mark = fake->Mark();
    engine->DetachNotify(&probe, false, false);
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
}

// --- retired records ----------------------------------------------------------------

TEST_F(Acquire, RetiredRecordIsFreedByALaterOneShotRequestOnceNothingIsPending) {
    auto owned = std::make_unique<ProbeNotify>("Retired");
    // Ownership moves to the engine below; this plain pointer is for changing the record while it
    // is still held, and must not be used once it has been freed.
    ProbeNotify* record = owned.get();
    // The probe reports this through CollectStatistics() as a playing one-shot, which is what
    // keeps the engine from freeing the record.
    record->pending = 1;
    record->noteDestruction = true;
    engine->RetireSound(std::move(owned));
    engine->RetireSound(nullptr);
    EXPECT_EQ(engine->RetiredSoundCount(), 1u);

    // The request looks through the retired records, but one is still pending, so it stays.
    // Dropping pending to 0 frees nothing by itself; the next request does.
    OneShot(Pcm(22050, 1, 16));
    EXPECT_EQ(engine->RetiredSoundCount(), 1u);
    record->pending = 0;
    OneShot(Pcm(22050, 1, 16));
    EXPECT_EQ(engine->RetiredSoundCount(), 0u);
    // The single note comes from the destructor. A notification such as NotifyEngineDestroyed
    // would have added another, so the record was freed without being told anything first.
    EXPECT_EQ(fake->Count("Note"), 1u);
}

}  // namespace

// --- trimming idle voices -------------------------------------------------------------

// The trim policy at a short idle time and a floor of two per class, driven with an
// explicit clock (no keeper runs on this fake, so only the test trims).
class IdleTrim : public Acquire {
protected:
    // The policy is set by a free function rather than on the engine, so it would outlast this
    // test. The destructor puts the default idle time and floor back for the tests that follow.
    IdleTrim() { DirectX::testing::SetIdleTrimPolicy(kAfterMs, kKept); }
    ~IdleTrim() override {
        const DirectX::engine_detail::IdleTrimPolicy defaults;
        DirectX::testing::SetIdleTrimPolicy(defaults.afterMs, defaults.keptPerClass);
    }

    std::vector<std::string> DestroyedSince(size_t mark) const {
        std::vector<std::string> out;
        LogFilter filter;
        filter.ops = {"DestroyVoice"};
        for (const FakeCall& c : fake->Calls(filter.From(mark))) out.push_back(c.object);
        return out;
    }

    static constexpr uint64_t kAfterMs = 1000;
    static constexpr size_t kKept = 2;
    const Format format = Pcm(22050, 1, 16);
};

// Five of six voices are idle and two of them are kept as the floor, so 5 - 2 = 3 can go. The
// sixth is playing and counts neither as idle nor towards the floor.
TEST_F(IdleTrim, DestroysOnlyIdleVoicesAboveTheFloorOnceTheyHaveIdledLongEnough) {
    std::vector<IXAudio2SourceVoice*> voices;
    for (int i = 0; i < 6; ++i) {
        voices.push_back(OneShot(format));
        Play(voices.back(), &probe);
    }
    std::vector<std::string> ended;
    for (int i = 0; i < 5; ++i) {
        ended.push_back(fake->NameOf(voices[i]));
        ASSERT_TRUE(fake->EndCurrentBuffer(ended.back()));
    }
    const std::string playing = fake->NameOf(voices[5]);

    const size_t mark = fake->Calls().size();
    const uint64_t t0 = brellow::platform::CoarseMilliseconds();
    // The idle time starts when a trim first sees the voice idle, not when its buffer ended. This
    // call sets that start to t0, so 999 ms later nothing goes and at 1000 ms the three do. Later
    // times are only added up, with no waiting.
    EXPECT_EQ(engine->TrimIdleOneShots(t0), 0u);  // seen idle now
    EXPECT_EQ(engine->TrimIdleOneShots(t0 + kAfterMs - 1), 0u);
    EXPECT_EQ(engine->TrimIdleOneShots(t0 + kAfterMs), 3u);
    const auto destroyed = DestroyedSince(mark);
    ASSERT_EQ(destroyed.size(), 3u);
    for (const auto& name : destroyed) {
        EXPECT_NE(name, playing);
        EXPECT_THAT(ended, ::testing::Contains(name));
    }
    EXPECT_EQ(engine->OneShotVoiceCount(), 3u);  // the floor, and the one playing
    // The floor stays however long it idles; the playing voice is not idle at all.
    EXPECT_EQ(engine->TrimIdleOneShots(t0 + 100 * kAfterMs), 0u);
    EXPECT_FALSE(fake->Source(playing)->destroyed);

    // Plays after the trim take the kept voices first, then make new ones.
    const size_t created = Created().size();
    std::vector<IXAudio2SourceVoice*> after;
    for (int i = 0; i < 3; ++i) {
        after.push_back(OneShot(format));
        ASSERT_NE(after.back(), nullptr);
        // Compared by name rather than by pointer, since a new voice could be given the address of
        // a destroyed one.
        for (const auto& name : destroyed) EXPECT_NE(fake->NameOf(after.back()), name);
        Play(after.back(), &probe);
    }
    EXPECT_NE(after[0], voices[5]);
    EXPECT_NE(after[1], voices[5]);
    // Three plays find two kept voices, so exactly one is created.
    EXPECT_EQ(Created().size(), created + 1);
    fake->EndAllBuffers();
    // Five buffers ended before the trim; the sixth voice's and the three new ones end here, 5 + 1
    // + 3 = 9.
    EXPECT_EQ(probe.bufferEnds, 6 + 3);
}

// Two voices of each of two formats are idle. With one floor of two for the whole list, two of the
// four would go; counted per class, none does.
TEST_F(IdleTrim, TheFloorIsPerFormatClass) {
    const Format other = Float(48000, 2);
    std::vector<IXAudio2SourceVoice*> voices;
    for (int i = 0; i < 4; ++i) {
        voices.push_back(OneShot(i % 2 ? other : format));
        Play(voices.back(), &probe);
    }
    fake->EndAllBuffers();
    const uint64_t t0 = brellow::platform::CoarseMilliseconds();
    EXPECT_EQ(engine->TrimIdleOneShots(t0), 0u);
    EXPECT_EQ(engine->TrimIdleOneShots(t0 + 10 * kAfterMs), 0u);
    EXPECT_EQ(engine->OneShotVoiceCount(), 4u);
}

TEST_F(IdleTrim, GoesABatchAtATimeAndNeverTakesTheVoicePlayedLast) {
    // A floor of 0 removes the per-class reserve, so the voice that remains at the end is there
    // only because it was played last.
    DirectX::testing::SetIdleTrimPolicy(kAfterMs, 0);
    std::vector<IXAudio2SourceVoice*> voices;
    for (int i = 0; i < 40; ++i) {
        voices.push_back(OneShot(format));
        Play(voices.back(), &probe);
    }
    fake->EndAllBuffers();
    // A reuse makes that voice the last played; it ends too.
    IXAudio2SourceVoice* last = OneShot(format);
    PlayAndEnd(last);
    const uint64_t t0 = brellow::platform::CoarseMilliseconds();
    EXPECT_EQ(engine->TrimIdleOneShots(t0), 0u);
    // The batch size is not part of SetIdleTrimPolicy(), so the default one applies.
    const size_t batch = DirectX::engine_detail::IdleTrimPolicy{}.batch;
    // A single call destroys at most one batch. 39 voices may go, so the same clock value gives
    // one full batch and then the rest; two calls are enough only while the batch is between 20
    // and 39.
    EXPECT_EQ(engine->TrimIdleOneShots(t0 + kAfterMs), batch);
    EXPECT_EQ(engine->TrimIdleOneShots(t0 + kAfterMs), 40 - 1 - batch);
    EXPECT_EQ(engine->OneShotVoiceCount(), 1u);
    EXPECT_FALSE(fake->Source(fake->NameOf(last))->destroyed);
    EXPECT_EQ(OneShot(format), last);
}
