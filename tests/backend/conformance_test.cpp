// What every back end must do (the contract in platform/xaudio2.h), on a real output
// where there is one. Each run links one harness (see conformance.h); where a back end
// may differ within the contract, its BackendFacts say how.
#include "backend_support.h"
#include "conformance.h"
#include "signals.h"

#include "platform/little_endian.h"
#include "platform/xaudio2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using namespace std::chrono_literals;
using platform::AudioEntryPoints;
using platform::kInvalidCall;
using platform::kUnsupportedFormat;
using conformance::TheBackend;

// What a capture holds (conformance.h).
constexpr unsigned kCaptureRate = 48000;

const platform::BackendFacts& Facts() { return TheBackend().Facts(); }

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body.
// Tests place it after their waits: a back end without capture still has its calls and callbacks
// checked, and only the measurements are left out.
#define SKIP_WITHOUT_CAPTURE()                                                          \
    do {                                                                                \
        if (!TheBackend().CanCapture())                                                 \
            GTEST_SKIP() << Facts().name << ": nothing is captured, so what is heard is " \
                            "not measured here";                                        \
    } while (0)

// Gives each test a graph with one mastering voice and keeps a list of the source voices made
// through NewVoice(). A test that destroys one of these itself must also clear the pointer or the
// list entry, as Destroy() and Finish() do, or TearDown() destroys it a second time.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        TheBackend().SetUp();
        ASSERT_EQ(TheBackend().Load(entry_), S_OK);
        // Either creation function is enough; Create() uses the one with version information when
        // both are there.
        ASSERT_TRUE(entry_.create != nullptr || entry_.createWithVersionInfo != nullptr);
        ASSERT_EQ(Create(&audio_), S_OK);
        ASSERT_NE(audio_, nullptr);
        ASSERT_EQ(audio_->CreateMasteringVoice(&master_, 0, 0, 0, nullptr, nullptr,
                                               AudioCategory_GameEffects),
                  S_OK);
        ASSERT_NE(master_, nullptr);
    }

    void TearDown() override {
        // Source voices go first because they feed the mastering voice, which in turn belongs to
        // the graph. The null checks are needed since TearDown also runs when SetUp stopped at a
        // failed assertion. Release must give 0, so a test that takes an extra reference has to
        // return it.
        for (auto* voice : voices_) voice->DestroyVoice();
        if (master_ != nullptr) master_->DestroyVoice();
        if (audio_ != nullptr) { EXPECT_EQ(audio_->Release(), 0u); }
        TheBackend().TearDown();
    }

    static constexpr auto kProcessor = static_cast<XAUDIO2_PROCESSOR>(platform::kDefaultProcessor);

    // A graph, made the way the engine makes one.
    HRESULT Create(IXAudio2** out) {
        if (entry_.createWithVersionInfo != nullptr)
            return entry_.createWithVersionInfo(out, 0, kProcessor, platform::kSystemVersion);
        return entry_.create(out, 0, kProcessor);
    }

    static bool WaitForAudio(double seconds) { return TheBackend().WaitForAudio(seconds); }

    // Reports a failure with EXPECT, since ASSERT cannot be used in a function that returns a
    // value; callers must therefore check for null themselves. The 2.0 is the highest frequency
    // ratio the voice will accept, and the OctaveUp case uses all of it.
    IXAudio2SourceVoice* NewVoice(const WAVEFORMATEX* format, IXAudio2VoiceCallback* callback) {
        IXAudio2SourceVoice* voice = nullptr;
        const HRESULT hr =
            audio_->CreateSourceVoice(&voice, format, 0, 2.0f, callback, nullptr, nullptr);
        EXPECT_EQ(hr, S_OK);
        if (voice != nullptr) voices_.push_back(voice);
        return voice;
    }

    // For a voice that must go before the test ends. It leaves the list first, so that neither
    // Finish() nor TearDown() destroys it again.
    void Destroy(IXAudio2SourceVoice* voice) {
        std::erase(voices_, voice);
        voice->DestroyVoice();
    }

    // Closes the device and returns everything it was given.
    std::vector<float> Finish() {
        // The capture is complete only once the mastering voice is gone, so everything is
        // destroyed before Captured() is read. The list and the pointer are cleared to leave
        // TearDown() only the graph to release. No voice can be made after this.
        for (auto* voice : voices_) voice->DestroyVoice();
        voices_.clear();
        master_->DestroyVoice();
        master_ = nullptr;
        return TheBackend().Captured();
    }

    // Only points at `data`, so the caller must keep the samples alive while the voice may still
    // read them. The zeroed fields mean the whole buffer is played, with no loop. Tests that queue
    // several buffers in a row pass 0 for the flags, so that the stream is not marked as ended
    // between them.
    static XAUDIO2_BUFFER Buffer(const void* data, size_t bytes, void* context,
                                 UINT32 flags = XAUDIO2_END_OF_STREAM) {
        XAUDIO2_BUFFER b{};
        b.Flags = flags;
        b.AudioBytes = static_cast<UINT32>(bytes);
        b.pAudioData = static_cast<const BYTE*>(data);
        b.pContext = context;
        return b;
    }

    // Outlives every voice: a started voice calls it on every pass.
    RecordingVoiceCallback callback_;
    AudioEntryPoints entry_;
    IXAudio2* audio_ = nullptr;
    IXAudio2MasteringVoice* master_ = nullptr;
    std::vector<IXAudio2SourceVoice*> voices_;
};

// Every output used here (SDL's disk driver, the null sink, the fake's default) is
// stereo at 48000 Hz.
TEST_F(BackendTest, EntryPointsAndOutputDescription) {
    ASSERT_NE(entry_.x3dAudioInitialize, nullptr) << "the engine cannot start without it";

    DWORD mask = 0;
    ASSERT_EQ(platform::GetChannelMask(master_, &mask), S_OK);
    EXPECT_EQ(mask, DWORD(SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT));
    XAUDIO2_VOICE_DETAILS details{};
    master_->GetVoiceDetails(&details);
    EXPECT_EQ(details.InputChannels, 2u);
    EXPECT_EQ(details.InputSampleRate, kCaptureRate);

    X3DAUDIO_HANDLE handle{};
    ASSERT_EQ(entry_.x3dAudioInitialize(mask, X3DAUDIO_SPEED_OF_SOUND, handle), S_OK);
    // The handle started out as zeros, so any difference shows that the initialisation wrote to
    // it; the test does not depend on the layout of its contents.
    const X3DAUDIO_HANDLE zero{};
    EXPECT_NE(std::memcmp(handle, zero, sizeof handle), 0);
}

TEST_F(BackendTest, OneMasteringVoiceAtATime) {
    // The fixture already holds a mastering voice, so this creation is the second one and must be
    // refused.
    IXAudio2MasteringVoice* second = nullptr;
    EXPECT_EQ(audio_->CreateMasteringVoice(&second, 0, 0, 0, nullptr, nullptr,
                                           AudioCategory_GameEffects),
              kInvalidCall);
    // A failed creation's pointer means nothing: Wine hands back the voice it has.
    EXPECT_TRUE(second == nullptr || second == master_);
}

TEST_F(BackendTest, NoSourceVoiceWithoutAMasteringVoice) {
    if (!Facts().refusesVoiceWithoutOutput)
        GTEST_SKIP() << Facts().name << " crashes making a source voice with no output";
    // Without an output a source voice would have nowhere to go (the fake also records
    // the attempt as misuse: the engine never makes one).
    TheBackend().ExpectMisuse("with no mastering voice");
    master_->DestroyVoice();
    master_ = nullptr;
    IXAudio2SourceVoice* voice = nullptr;
    const FormatBytes format = Pcm(1, 44100, 16);
    EXPECT_EQ(audio_->CreateSourceVoice(&voice, format.Get(), 0, 2.0f, nullptr, nullptr, nullptr),
              kInvalidCall);
    EXPECT_EQ(voice, nullptr);
}

TEST_F(BackendTest, AGraphTakesANewMasteringVoiceAfterTheOldOne) {
    master_->DestroyVoice();
    // Cleared before the next creation, so that if it fails TearDown() is not left with the
    // destroyed voice.
    master_ = nullptr;
    const FormatBytes format = Pcm(1, 44100, 16);
    ASSERT_EQ(audio_->CreateMasteringVoice(&master_, 0, 0, 0, nullptr, nullptr,
                                           AudioCategory_GameEffects),
              S_OK);
    // That a source voice can be made shows the graph has an output again, since without one
    // creation is refused or worse.
    EXPECT_NE(NewVoice(format.Get(), nullptr), nullptr);
}

// The counts themselves are the platform's (Wine's graph holds one of its own while a
// mastering voice exists); each call moves them by one.
TEST_F(BackendTest, EngineObjectCountsReferences) {
    // At least 2: the reference from creation, still held by the fixture, and this one.
    const ULONG held = audio_->AddRef();
    EXPECT_GE(held, 2u);
    EXPECT_EQ(audio_->Release(), held - 1);
    // Still alive: it makes voices. TearDown's Release must bring it to 0.
    const FormatBytes format = Pcm(1, 44100, 16);
    EXPECT_NE(NewVoice(format.Get(), nullptr), nullptr);
}

// Counts what the graph reports. The counters are atomic because the audio thread raises them
// while the test thread polls them.
class CountingEngineCallback : public IXAudio2EngineCallback {
public:
    virtual ~CountingEngineCallback() = default;
    void OnProcessingPassStart() override { ++starts; }
    void OnProcessingPassEnd() override { ++ends; }
    void OnCriticalError(HRESULT) override { ++errors; }
    std::atomic<int> starts{0}, ends{0}, errors{0};
};

TEST_F(BackendTest, EngineCallbacksRunUntilUnregistered) {
    CountingEngineCallback callback;
    ASSERT_EQ(audio_->RegisterForCallbacks(&callback), S_OK);
    // Polls until five passes have ended, giving up after 5 seconds so that a graph that never
    // runs fails the test and does not hang it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (callback.ends < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // These are EXPECTs on purpose: `callback` is a local, and returning here would destroy it
    // while the graph can still call it.
    EXPECT_GE(callback.starts.load(), 5);
    EXPECT_GE(callback.ends.load(), 5);

    audio_->UnregisterForCallbacks(&callback);
    ASSERT_TRUE(WaitForAudio(0.05));  // a pass already under way may still finish
    // Taken after the short wait, so a pass that was under way during the unregistering is already
    // counted. Any later rise means that the callback is still being called.
    const int settled = callback.starts.load();
    ASSERT_TRUE(WaitForAudio(0.3));  // some 30 passes
    EXPECT_EQ(callback.starts.load(), settled);
    EXPECT_EQ(callback.errors.load(), 0);
}

// A lost device is reported as a critical error. A graph watches the device it opened:
// another graph closing its own, older device is no loss to it.
TEST_F(BackendTest, ClosingAnotherGraphsDeviceIsNoCriticalError) {
    // Opened after the fixture's graph, so that the device closed below is the older of the two
    // and belongs to the other graph.
    IXAudio2* other = nullptr;
    ASSERT_EQ(Create(&other), S_OK);
    CountingEngineCallback callback;
    ASSERT_EQ(other->RegisterForCallbacks(&callback), S_OK);
    IXAudio2MasteringVoice* otherMaster = nullptr;
    ASSERT_EQ(other->CreateMasteringVoice(&otherMaster, 0, 0, 0, nullptr, nullptr,
                                          AudioCategory_GameEffects),
              S_OK);
    // The fixture's device, opened first, goes.
    master_->DestroyVoice();
    master_ = nullptr;

    // Read after the device has closed, so the 30 passes waited for all come later. Time for a
    // wrongly reported loss to arrive is what the wait provides; a check straight away could miss
    // it.
    const int before = callback.starts.load();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (callback.starts < before + 30 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(callback.starts.load(), before + 30);  // still running, some 300 ms later
    EXPECT_EQ(callback.errors.load(), 0);

    // Its own device, closed with the callback still registered.
    otherMaster->DestroyVoice();
    EXPECT_EQ(callback.errors.load(), 0);
    other->UnregisterForCallbacks(&callback);
    // Zero shows that neither the mastering voice nor the callback registration left a reference
    // behind.
    EXPECT_EQ(other->Release(), 0u);
}

// ---------------------------------------------------------------------------
// What a source voice plays.

struct PlaybackCase {
    const char* name;
    UINT32 sourceRate;      // 0: leave the voice at the format's 44100
    float ratio;            // 1: not set
    float volume;           // 1: not set
    std::vector<float> matrix;  // empty: the back end's default
    // 440 Hz times the ratio, times sourceRate / 44100 where that is set: 22050 gives 220.
    double hz;
    // 0.5 times the volume times the side's gain, so half volume at gain 1 gives 0.25. Not used
    // when `matrix` is empty, because the default gain is the back end's own.
    double left, right;     // expected amplitudes
    // The 22050 frames last 0.5 s at 44100 Hz. Ratio 2 halves that to 0.25 s, and ratio 0.5 or a
    // source rate of 22050 doubles it to 1 s.
    double seconds;         // expected length of the sound
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const PlaybackCase& c, std::ostream* os) { *os << c.name; }

class PlaybackTest : public BackendTest, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(PlaybackTest, LevelFrequencyAndLengthAsSet) {
    const PlaybackCase& c = GetParam();
    const size_t frames = 22050;  // half a second at 44100
    const auto samples = SinePcm16(440.0, 0.5, 44100, frames);
    const FormatBytes format = Pcm(1, 44100, 16);
    auto& callback = callback_;
    IXAudio2SourceVoice* voice = NewVoice(format.Get(), &callback);
    ASSERT_NE(voice, nullptr);
    // Every setting is made before the voice starts and has data, so the whole sound is played
    // with it and the capture holds one steady tone to measure.
    if (c.sourceRate) { ASSERT_EQ(voice->SetSourceSampleRate(c.sourceRate), S_OK); }
    if (c.ratio != 1.0f) { ASSERT_EQ(voice->SetFrequencyRatio(c.ratio, 0), S_OK); }
    if (c.volume != 1.0f) { ASSERT_EQ(voice->SetVolume(c.volume, 0), S_OK); }
    if (!c.matrix.empty()) { ASSERT_EQ(voice->SetOutputMatrix(nullptr, 1, 2, c.matrix.data(), 0), S_OK); }
    ASSERT_EQ(voice->Start(0, 0), S_OK);
    const auto buffer = Buffer(samples.data(), samples.size() * 2, nullptr);
    ASSERT_EQ(voice->SubmitSourceBuffer(&buffer, nullptr), S_OK);
    // The end report shows that the voice has used up the buffer. Calling Finish() earlier would
    // cut the sound short and spoil the measured length.
    ASSERT_TRUE(callback.WaitForEnds(1));
    SKIP_WITHOUT_CAPTURE();

    const auto out = Finish();
    const auto left = Channel(out, 2, 0), right = Channel(out, 2, 1);
    // The span is taken from the louder side, because with LeftOnly or RightOnly the other side is
    // silent and has no active span.
    const auto& loud = c.right > c.left ? right : left;
    const Span played = ActiveSpan(loud);
    ASSERT_FALSE(played.empty()) << "nothing was played";
    // The allowance grows with the length: 0.5 s may be off by 0.035 s, 1 s by 0.06 s.
    EXPECT_NEAR(played.size() / double(kCaptureRate), c.seconds, c.seconds * 0.05 + 0.01);
    const Span inner = Inner(played);
    EXPECT_NEAR(ZeroCrossingHz(loud, inner, kCaptureRate), c.hz, c.hz * 0.01);
    if (c.matrix.empty()) {
        // Whatever the default gain, a mono source reaches both sides equally.
        EXPECT_GT(ToneAmplitude(left, inner, kCaptureRate, c.hz), 0.1);
        EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, c.hz),
                    ToneAmplitude(right, inner, kCaptureRate, c.hz), 0.01);
    } else {
        EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, c.hz), c.left, 0.02);
        EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, c.hz), c.right, 0.02);
        // A side with gain 0 must be silent over the whole sound, including its edges, so this
        // checks `played` and not `inner`. The limit is 5000 times below the 0.5 tone.
        if (c.left == 0) { EXPECT_LT(Peak(left, played), 1e-4); }
        if (c.right == 0) { EXPECT_LT(Peak(right, played), 1e-4); }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PlaybackTest,
    ::testing::Values(
        PlaybackCase{"DefaultMatrix", 0, 1.0f, 1.0f, {}, 440, 0, 0, 0.5},
        PlaybackCase{"BothSides", 0, 1.0f, 1.0f, {1, 1}, 440, 0.5, 0.5, 0.5},
        PlaybackCase{"LeftOnly", 0, 1.0f, 1.0f, {1, 0}, 440, 0.5, 0, 0.5},
        PlaybackCase{"RightOnly", 0, 1.0f, 1.0f, {0, 1}, 440, 0, 0.5, 0.5},
        PlaybackCase{"HalfVolume", 0, 1.0f, 0.5f, {1, 1}, 440, 0.25, 0.25, 0.5},
        PlaybackCase{"OctaveUp", 0, 2.0f, 1.0f, {1, 1}, 880, 0.5, 0.5, 0.25},
        PlaybackCase{"OctaveDown", 0, 0.5f, 1.0f, {1, 1}, 220, 0.5, 0.5, 1.0},
        PlaybackCase{"SourceRateHalved", 22050, 1.0f, 1.0f, {1, 1}, 220, 0.5, 0.5, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Setting with no destination sets the mastering voice's matrix. Asking with none may
// write nothing at all (Wine): only the answer for the named mastering voice counts.
TEST_F(BackendTest, OutputMatrixAnswersForTheNamedMasteringVoice) {
    const FormatBytes format = Pcm(1, 44100, 16);
    IXAudio2SourceVoice* voice = NewVoice(format.Get(), nullptr);
    ASSERT_NE(voice, nullptr);
    const float set[2] = {0.25f, 0.75f};
    ASSERT_EQ(voice->SetOutputMatrix(nullptr, 1, 2, set, 0), S_OK);
    // -1 is none of the gains set, so an element that still holds it was not written.
    float viaDefault[2] = {-1, -1}, viaMaster[2] = {-1, -1};
    voice->GetOutputMatrix(nullptr, 1, 2, viaDefault);
    voice->GetOutputMatrix(master_, 1, 2, viaMaster);
    const bool untouched = viaDefault[0] == -1 && viaDefault[1] == -1;
    const bool answered = viaDefault[0] == 0.25f && viaDefault[1] == 0.75f;
    // Without a named destination there are two acceptable outcomes, nothing written or the exact
    // matrix. One element written, or a different value, fails.
    EXPECT_TRUE(untouched || answered) << viaDefault[0] << ", " << viaDefault[1];
    EXPECT_EQ(viaMaster[0], 0.25f);
    EXPECT_EQ(viaMaster[1], 0.75f);
}

// ---------------------------------------------------------------------------
// Formats: what plays, and what is refused before FAudio can crash on it.

enum class Encoding { U8, S16, S24, S32, F32, S24In32, Adpcm };

// `encoding` says how to make the bytes and `format` says how the voice will read them. Nothing
// compares the two, so a new case must keep them in step.
struct FormatCase {
    const char* name;
    FormatBytes format;
    Encoding encoding;
    double tolerance;  // of the measured amplitude
};

// Makes `frames` frames of a 440 Hz sine as the interleaved bytes that the case's format
// describes. The base is copied out with memcpy, since a record may sit at an address where its
// fields cannot be read directly.
std::vector<uint8_t> EncodeSine(const FormatCase& c, double amplitude, size_t frames) {
    const WAVEFORMATEX* f = c.format.Get();
    WAVEFORMATEX base;
    std::memcpy(&base, f, sizeof base);
    const unsigned channels = base.nChannels;
    const unsigned rate = base.nSamplesPerSec;
    std::vector<uint8_t> out;
    if (c.encoding == Encoding::Adpcm) {
        // Byte 18 is where Adpcm() stores the samples per block. The encoder must use the same
        // number, or its blocks would not have the length the record declares.
        const uint16_t samplesPerBlock =
            platform::ReadLe16(reinterpret_cast<const uint8_t*>(f) + 18);
        return EncodeMsAdpcm(SinePcm16(440, amplitude, rate, frames, channels), channels,
                             samplesPerBlock);
    }
    const auto wave = SineFloat(440, amplitude, rate, frames, channels);
    for (float v : wave) {
        // Appends the low `bytes` bytes of x, lowest first: 0x1234 in two bytes becomes 34 12.
        // Negative values come out in two's complement, so -1 in three bytes is FF FF FF.
        const auto put = [&](int64_t x, int bytes) {
            for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
        };
        switch (c.encoding) {
            // 8-bit PCM is unsigned, with silence at 128: 0.5 becomes 128 + 64 = 192, and -0.5
            // becomes 64.
            case Encoding::U8: put(128 + std::lround(v * 127.0), 1); break;
            case Encoding::S16: put(std::lround(v * 32767.0), 2); break;
            case Encoding::S24: put(std::lround(v * 8388607.0), 3); break;
            // The constant is a double, so the product is too; a float cannot hold 2147483647 and
            // would round it up to 2147483648, one past the range.
            case Encoding::S32: put(std::llround(v * 2147483647.0), 4); break;
            // The 24 valid bits belong in the upper three bytes of the container. Times 256 moves
            // them there and leaves the lowest byte zero: 0.5 gives 4194304, then 0x40000000.
            case Encoding::S24In32: put(std::lround(v * 8388607.0) * 256, 4); break;
            // The bit pattern of the float is what goes out, so it is copied into an integer; a
            // conversion would turn 0.5 into 0.
            case Encoding::F32: {
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                put(bits, 4);
                break;
            }
            // Cannot be reached, as ADPCM returned above; it is here so that the switch names
            // every encoding.
            case Encoding::Adpcm: break;
        }
    }
    return out;
}

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class PlayableFormatTest : public BackendTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PlayableFormatTest, PlaysTheToneOnBothSides) {
    const FormatCase& c = GetParam();
    WAVEFORMATEX base;
    std::memcpy(&base, c.format.Get(), sizeof base);
    // Half the sample rate in frames is half a second of sound, whatever the format's rate.
    const auto bytes = EncodeSine(c, 0.5, base.nSamplesPerSec / 2);
    auto& callback = callback_;
    // Records read from files sit at odd addresses; the back end must cope.
    const FormatBytes unaligned = c.format.At(1);
    IXAudio2SourceVoice* voice = NewVoice(unaligned.Get(), &callback);
    ASSERT_NE(voice, nullptr);
    // A mono source goes to both sides at full level; a stereo source keeps left on left and right
    // on right. Setting the matrix explicitly keeps the back end's default gain out of the
    // measured amplitude.
    const std::vector<float> matrix =
        base.nChannels == 1 ? std::vector<float>{1, 1} : std::vector<float>{1, 0, 0, 1};
    ASSERT_EQ(voice->SetOutputMatrix(nullptr, base.nChannels, 2, matrix.data(), 0), S_OK);
    ASSERT_EQ(voice->Start(0, 0), S_OK);
    const auto buffer = Buffer(bytes.data(), bytes.size(), nullptr);
    ASSERT_EQ(voice->SubmitSourceBuffer(&buffer, nullptr), S_OK);
    ASSERT_TRUE(callback.WaitForEnds(1));
    SKIP_WITHOUT_CAPTURE();

    const auto out = Finish();
    for (unsigned side = 0; side < 2; ++side) {
        const auto channel = Channel(out, 2, side);
        const Span played = ActiveSpan(channel);
        // 19200 frames, or 0.4 s of the 0.5 s encoded. Bytes read at the wrong sample width would
        // change the length, and losing more than a fifth of the sound fails here.
        ASSERT_GT(played.size(), kCaptureRate * 4 / 10) << "side " << side;
        const Span inner = Inner(played);
        EXPECT_NEAR(ZeroCrossingHz(channel, inner, kCaptureRate), 440.0, 4.0) << "side " << side;
        EXPECT_NEAR(ToneAmplitude(channel, inner, kCaptureRate, 440.0), 0.5, c.tolerance)
            << "side " << side;
    }
}

// 32 bits wide because Extensible() puts the tag into the first field of the sub-format GUID,
// which is wider than the 16-bit tag of a plain record.
constexpr uint32_t kPcmTag = WAVE_FORMAT_PCM, kFloatTag = WAVE_FORMAT_IEEE_FLOAT;

// The two ADPCM cases are allowed 0.05 where the others get 0.02, because 4 bits per sample
// reproduce the sine less exactly.
INSTANTIATE_TEST_SUITE_P(
    Formats, PlayableFormatTest,
    ::testing::Values(
        FormatCase{"Pcm8", Pcm(1, 22050, 8), Encoding::U8, 0.02},
        FormatCase{"Pcm16Stereo", Pcm(2, 44100, 16), Encoding::S16, 0.02},
        FormatCase{"Pcm24", Pcm(1, 48000, 24), Encoding::S24, 0.02},
        FormatCase{"Pcm32", Pcm(2, 32000, 32), Encoding::S32, 0.02},
        FormatCase{"Float", Float32(1, 44100), Encoding::F32, 0.02},
        FormatCase{"AdpcmMono", Adpcm(1, 22050, 512), Encoding::Adpcm, 0.05},
        FormatCase{"AdpcmStereo", Adpcm(2, 44100, 500), Encoding::Adpcm, 0.05},
        FormatCase{"ExtensiblePcm16", Extensible(2, 44100, 16, 16, kPcmTag, 3), Encoding::S16, 0.02},
        FormatCase{"ExtensiblePcm24In32", Extensible(1, 44100, 32, 24, kPcmTag, 0), Encoding::S24In32, 0.02},
        FormatCase{"ExtensibleFloat", Extensible(2, 48000, 32, 32, kFloatTag, 3), Encoding::F32, 0.02}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    FormatBytes format;
    HRESULT expected;
};

// Overwrites one 16-bit field of an otherwise valid record, so that a refusal can only be due to
// that field. `at` is the byte offset: 2 is the channel count, 12 the block size, 16 the extra
// size and 18 onwards the extension. The record is taken by value, so the argument itself stays
// unchanged.
FormatBytes With(FormatBytes f, size_t at, uint16_t value) {
    f.Put<uint16_t>(at, value);
    return f;
}

// Writes the fields just as given, without checking that they agree, at a fixed 44100 Hz. An extra
// size other than 0 is only declared: the bytes after the base stay zero.
FormatBytes Tagged(uint16_t tag, WORD channels, WORD bits, WORD blockAlign, WORD cbSize) {
    FormatBytes f;
    f.Base() = WAVEFORMATEX{tag, channels, 44100, 44100u * blockAlign, blockAlign, bits, cbSize};
    return f;
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FormatRefusalTest : public BackendTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FormatRefusalTest, CreateSourceVoiceAnswers) {
    const RefusalCase& c = GetParam();
    // Only the cases that expect a refusal are skipped. The formats that must be accepted are
    // tried on every back end.
    if (c.expected != S_OK && !Facts().checksFormats)
        GTEST_SKIP() << Facts().name << " checks few formats itself (the library checks each at load)";
    // Starts as a pointer that is not null and is never followed. A refused creation must set it
    // to null, which would go unnoticed if it were null already.
    IXAudio2SourceVoice* voice = reinterpret_cast<IXAudio2SourceVoice*>(this);
    const HRESULT hr =
        audio_->CreateSourceVoice(&voice, c.format.Get(), 0, 2.0f, nullptr, nullptr, nullptr);
    EXPECT_EQ(hr, c.expected);
    if (SUCCEEDED(hr)) {
        ASSERT_NE(voice, nullptr);
        // An accepted voice was not made through NewVoice(), so it is listed here for TearDown()
        // to destroy.
        voices_.push_back(voice);
    } else {
        EXPECT_EQ(voice, nullptr);
    }
}

// Limits are tested from both sides: 1000 Hz passes and 999 fails, 8 channels at 200000 Hz pass
// while 9 channels or 200001 Hz fail. AdpcmBlockDisagrees keeps the 262-byte block of 512 samples
// but declares 500, which would need 7 + 498 / 2 = 256. ExtensibleTagAbove16Bits has 0x10001 as
// its tag, whose low 16 bits are those of PCM, so a check that cuts the tag to 16 bits would
// wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatRefusalTest,
    ::testing::Values(
        RefusalCase{"WmaAudio2", Tagged(0x161, 2, 16, 2230, 0), kUnsupportedFormat},
        RefusalCase{"WmaAudio3", Tagged(0x162, 2, 16, 2230, 0), kUnsupportedFormat},
        RefusalCase{"Xma2", Tagged(0x166, 2, 16, 2048, 34), kUnsupportedFormat},
        RefusalCase{"Tag55", Tagged(0x55, 2, 0, 1, 12), kUnsupportedFormat},
        RefusalCase{"ImaAdpcm", Tagged(0x11, 1, 4, 256, 2), kUnsupportedFormat},
        RefusalCase{"Pcm12", Tagged(WAVE_FORMAT_PCM, 1, 12, 2, 0), kUnsupportedFormat},
        RefusalCase{"PcmBlockAlignWrong", With(Pcm(2, 44100, 16), 12, 2), kUnsupportedFormat},
        RefusalCase{"Float64", Tagged(WAVE_FORMAT_IEEE_FLOAT, 1, 64, 8, 0), kUnsupportedFormat},
        RefusalCase{"ZeroChannels", With(Pcm(1, 44100, 16), 2, 0), kUnsupportedFormat},
        RefusalCase{"Channels65", Pcm(65, 44100, 16), kUnsupportedFormat},
        RefusalCase{"Channels8At200000", Pcm(8, 200000, 16), S_OK},
        RefusalCase{"Channels9", Pcm(9, 44100, 16), kUnsupportedFormat},
        RefusalCase{"Channels64", Pcm(64, 44100, 16), kUnsupportedFormat},
        RefusalCase{"Rate999", Pcm(1, 999, 16), kUnsupportedFormat},
        RefusalCase{"Rate1000", Pcm(1, 1000, 16), S_OK},
        RefusalCase{"Rate200001", Pcm(1, 200001, 16), kUnsupportedFormat},
        RefusalCase{"AdpcmThreeChannels", Adpcm(3, 44100, 512), kUnsupportedFormat},
        RefusalCase{"AdpcmOtherCoefficient", With(Adpcm(1, 44100, 512), 22, 255), kUnsupportedFormat},
        RefusalCase{"AdpcmSixCoefficients", With(Adpcm(1, 44100, 512), 20, 6), kUnsupportedFormat},
        RefusalCase{"AdpcmShortRecord", With(Adpcm(1, 44100, 512), 16, 4), kUnsupportedFormat},
        RefusalCase{"AdpcmBlockDisagrees", With(Adpcm(1, 44100, 512), 18, 500), kUnsupportedFormat},
        RefusalCase{"ExtensibleAdpcm", Extensible(1, 44100, 4, 0, WAVE_FORMAT_ADPCM, 0), kUnsupportedFormat},
        RefusalCase{"ExtensibleWma", Extensible(2, 44100, 16, 0, 0x161, 3), kUnsupportedFormat},
        RefusalCase{"ExtensibleOffBaseGuid", With(Extensible(2, 44100, 16, 16, kPcmTag, 3), 38, 0x72),
                    kUnsupportedFormat},
        RefusalCase{"ExtensibleShortRecord", With(Extensible(2, 44100, 16, 16, kPcmTag, 3), 16, 21),
                    kUnsupportedFormat},
        RefusalCase{"ExtensibleValidAboveContainer", Extensible(2, 44100, 16, 20, kPcmTag, 3),
                    kUnsupportedFormat},
        RefusalCase{"ExtensiblePcm12", Extensible(1, 44100, 12, 12, kPcmTag, 0), kUnsupportedFormat},
        RefusalCase{"ExtensibleFloat16", Extensible(1, 44100, 16, 16, kFloatTag, 0), kUnsupportedFormat},
        RefusalCase{"ExtensibleTagAbove16Bits", Extensible(1, 44100, 16, 16, 0x10001, 0),
                    kUnsupportedFormat}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackendTest, NullFormatIsRefused) {
    if (!Facts().checksFormats)
        GTEST_SKIP() << Facts().name << " checks few formats itself (the library never passes none)";
    IXAudio2SourceVoice* voice = nullptr;
    EXPECT_EQ(audio_->CreateSourceVoice(&voice, nullptr, 0, 2.0f, nullptr, nullptr, nullptr),
              kUnsupportedFormat);
    EXPECT_EQ(voice, nullptr);
}

// ---------------------------------------------------------------------------
// Callbacks and voice lifetime, as the engine's teardown design relies on them.

TEST_F(BackendTest, BufferEndBringsTheContextOnTheAudioThread) {
    const auto samples = SinePcm16(440, 0.5, 44100, 4410);
    auto& callback = callback_;
    // The format record is a temporary that is gone after this statement, so the test counts on
    // the voice not reading it later.
    IXAudio2SourceVoice* voice = NewVoice(Pcm(1, 44100, 16).Get(), &callback);
    ASSERT_NE(voice, nullptr);
    // Only its address matters: it serves as a context that nothing else can have.
    int marker = 0;
    ASSERT_EQ(voice->Start(0, 0), S_OK);
    const auto buffer = Buffer(samples.data(), samples.size() * 2, &marker);
    ASSERT_EQ(voice->SubmitSourceBuffer(&buffer, nullptr), S_OK);
    ASSERT_TRUE(callback.WaitForEnds(1));
    const auto ends = callback.Ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].context, &marker);
    EXPECT_NE(ends[0].thread, std::this_thread::get_id());

    // SamplesPlayed is not asked for, and may be left as it was (Wine leaves it).
    XAUDIO2_VOICE_STATE state;
    // Filled with a pattern that is neither null nor zero, so the values expected below can only
    // be there because GetState wrote them.
    std::memset(&state, 0xAB, sizeof state);
    // The wait can return while OnBufferEnd is still finishing on the audio thread, so this also
    // requires that a buffer has left the queue by the time its end is reported.
    voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    EXPECT_EQ(state.pCurrentBufferContext, nullptr);
    EXPECT_EQ(state.BuffersQueued, 0u);
}

// A queued buffer counts at once. Whether it is named current before its first pass is
// the back end's own (ours over FAudio: yes; Wine: no).
TEST_F(BackendTest, StateShowsTheQueuedBufferBeforeStart) {
    const auto samples = SinePcm16(440, 0.5, 44100, 4410);
    IXAudio2SourceVoice* voice = NewVoice(Pcm(1, 44100, 16).Get(), nullptr);
    ASSERT_NE(voice, nullptr);
    int marker = 0;
    const auto buffer = Buffer(samples.data(), samples.size() * 2, &marker);
    ASSERT_EQ(voice->SubmitSourceBuffer(&buffer, nullptr), S_OK);
    XAUDIO2_VOICE_STATE state;
    std::memset(&state, 0xAB, sizeof state);
    voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    // The voice is never started, so nothing can use up the buffer between the submission and this
    // check.
    EXPECT_EQ(state.BuffersQueued, 1u);
    if (Facts().namesQueuedBufferAtOnce) {
        EXPECT_EQ(state.pCurrentBufferContext, &marker);
    } else {
        EXPECT_TRUE(state.pCurrentBufferContext == nullptr || state.pCurrentBufferContext == &marker);
    }
}

// A queue takes as many buffers as the back end promises (with no limit: 200 here, more
// than any platform's 64), refuses more only as an invalid call, lists them in order and
// reports each once, in order.
TEST_F(BackendTest, QueueTakesWhatTheBackEndPromisesAndReportsEachInOrder) {
    const auto samples = SinePcm16(440, 0.5, 44100, 441);
    auto& callback = callback_;
    IXAudio2SourceVoice* voice = NewVoice(Pcm(1, 44100, 16).Get(), &callback);
    ASSERT_NE(voice, nullptr);
    // A limit of 0 means that there is none. The context array has 200 elements, so a back end
    // that promises more than 200 would need a larger array here.
    const UINT32 promised = Facts().maxQueuedBuffers ? Facts().maxQueuedBuffers : 200;
    int contexts[200] = {};
    UINT32 taken = 0;
    for (int& context : contexts) {
        const auto buffer = Buffer(samples.data(), samples.size() * 2, &context, 0);
        const HRESULT hr = voice->SubmitSourceBuffer(&buffer, nullptr);
        // With a promise of 64, buffers 0 to 63 must be taken. From buffer 64 on, each may be
        // taken or refused, and the first refusal ends the loop, so `taken` is the true queue
        // length for the checks below.
        if (taken < promised) {
            ASSERT_EQ(hr, S_OK) << taken;
        } else if (hr != S_OK) {
            EXPECT_EQ(hr, kInvalidCall) << "buffer " << taken;
            break;
        }
        ++taken;
    }
    XAUDIO2_VOICE_STATE state{};
    voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    EXPECT_EQ(state.BuffersQueued, taken);
    if (Facts().namesQueuedBufferAtOnce) { EXPECT_EQ(state.pCurrentBufferContext, &contexts[0]); }
    // Started only after the queue was counted; a running voice could already have used up some of
    // the buffers.
    ASSERT_EQ(voice->Start(0, 0), S_OK);
    // 200 buffers of 441 samples are 10 ms each, 2 s together, so 10 s leaves ample room.
    ASSERT_TRUE(callback.WaitForEnds(taken, 10s));
    const auto ends = callback.Ends();
    ASSERT_EQ(ends.size(), taken);
    for (size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i].context, &contexts[i]) << i;
    voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    EXPECT_EQ(state.BuffersQueued, 0u);
    EXPECT_EQ(state.pCurrentBufferContext, nullptr);
}

TEST_F(BackendTest, FlushedBuffersAreEachReportedOnceSoonAfter) {
    // Two seconds each: none can end by itself during the test.
    const auto samples = SinePcm16(440, 0.5, 44100, 88200);
    auto& callback = callback_;
    IXAudio2SourceVoice* voice = NewVoice(Pcm(1, 44100, 16).Get(), &callback);
    ASSERT_NE(voice, nullptr);
    int contexts[3] = {};
    ASSERT_EQ(voice->Start(0, 0), S_OK);
    for (int& context : contexts) {
        const auto buffer = Buffer(samples.data(), samples.size() * 2, &context, 0);
        ASSERT_EQ(voice->SubmitSourceBuffer(&buffer, nullptr), S_OK);
    }
    // Lets the first buffer get under way, so the flush meets one that is playing as well as two
    // that wait.
    ASSERT_TRUE(WaitForAudio(0.1));
    // Stop has to come first: flushing a voice that is still running leaves the buffer it is
    // playing in the queue.
    ASSERT_EQ(voice->Stop(0, 0), S_OK);
    ASSERT_EQ(voice->FlushSourceBuffers(), S_OK);
    // Until its end is reported, a flushed buffer still counts as queued: the engine
    // takes a voice with none queued as free for the next sound.
    XAUDIO2_VOICE_STATE flushed{};
    voice->GetState(&flushed, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    // The state is read before the list of ends. A buffer whose end is recorded between the two
    // reads is counted in both, so the sum can be above 3 but should not be below it.
    EXPECT_GE(flushed.BuffersQueued + callback.Ends().size(), 3u);
    // The three buffers hold 6 s of sound, so ends that arrive within 2 s come from the flush and
    // not from playing.
    ASSERT_TRUE(callback.WaitForEnds(3, 2s));
    ASSERT_TRUE(WaitForAudio(0.5));  // and no further report
    const auto ends = callback.Ends();
    ASSERT_EQ(ends.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ends[i].context, &contexts[i]) << i;
    XAUDIO2_VOICE_STATE state{};
    voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    EXPECT_EQ(state.BuffersQueued, 0u);
    EXPECT_EQ(state.pCurrentBufferContext, nullptr);
}

// The parameter says whether the voice is stopped and flushed before it is destroyed (true) or
// destroyed while it plays (false).
class DropOnDestroyTest : public BackendTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DropOnDestroyTest, QueuedBuffersAreNeverReported) {
    const bool stopAndFlushFirst = GetParam();
    // One second for each buffer, so after the 0.05 s wait the first is still playing and the
    // second has not begun.
    const auto samples = SinePcm16(440, 0.5, 44100, 44100);
    auto& callback = callback_;
    IXAudio2SourceVoice* voice = NewVoice(Pcm(1, 44100, 16).Get(), &callback);
    ASSERT_NE(voice, nullptr);
    int contexts[2] = {};
    ASSERT_EQ(voice->Start(0, 0), S_OK);
    for (int& context : contexts) {
        const auto buffer = Buffer(samples.data(), samples.size() * 2, &context, 0);
        ASSERT_EQ(voice->SubmitSourceBuffer(&buffer, nullptr), S_OK);
    }
    ASSERT_TRUE(WaitForAudio(0.05));
    if (stopAndFlushFirst) {
        voice->Stop(0, 0);
        voice->FlushSourceBuffers();
    }
    Destroy(voice);
    // Flushed buffers are reported by the voice's next pass, which can come between the
    // flush and the destroy (a slow run under a sanitizer does that); none may come after.
    // Playing, the first buffer is still far from its end.
    const size_t endedBefore = callback.Ends().size();
    if (!stopAndFlushFirst) {
        EXPECT_EQ(endedBefore, 0u);
    }
    // Long enough for both buffers to have ended, had the voice lived.
    ASSERT_TRUE(WaitForAudio(2.5));
    EXPECT_EQ(callback.Ends().size(), endedBefore) << "a buffer was reported after DestroyVoice";
}

INSTANTIATE_TEST_SUITE_P(Voices, DropOnDestroyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AfterFlush" : "Playing"; });

TEST_F(BackendTest, DestroyVoiceWaitsForARunningCallback) {
    const auto shortSound = SinePcm16(440, 0.5, 44100, 441);
    const auto longSound = SinePcm16(440, 0.5, 44100, 88200);
    auto& callback = callback_;
    std::atomic<bool> entered{false}, left{false};
    int first = 0, second = 0;
    // Holds the audio thread inside the first buffer's end for 200 ms. `entered` is set before the
    // sleep and `left` after it, so the test can call DestroyVoice in between and then see whether
    // it waited.
    callback.SetBufferEndHook([&](void* context) {
        if (context != &first) return;
        entered = true;
        std::this_thread::sleep_for(200ms);
        left = true;
    });
    IXAudio2SourceVoice* voice = NewVoice(Pcm(1, 44100, 16).Get(), &callback);
    ASSERT_NE(voice, nullptr);
    ASSERT_EQ(voice->Start(0, 0), S_OK);
    // The first sound lasts 10 ms, so its end comes quickly. The second lasts 2 s and is still
    // queued when the voice is destroyed.
    const auto a = Buffer(shortSound.data(), shortSound.size() * 2, &first, 0);
    const auto b = Buffer(longSound.data(), longSound.size() * 2, &second);
    ASSERT_EQ(voice->SubmitSourceBuffer(&a, nullptr), S_OK);
    ASSERT_EQ(voice->SubmitSourceBuffer(&b, nullptr), S_OK);
    // Yields and does not sleep, so that Destroy() is called soon after `entered` is set and well
    // within the 200 ms.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(entered);
    Destroy(voice);
    EXPECT_TRUE(left) << "DestroyVoice returned while the callback was still running";
    ASSERT_TRUE(WaitForAudio(2.5));
    const auto ends = callback.Ends();
    // Only the first buffer may be reported. The wait before this is longer than the second sound,
    // so its end would have shown up by now.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].context, &first);
}

// ---------------------------------------------------------------------------
// What the faults of earlier rounds showed about the platforms.

// The engine hands one-shots over in OnProcessingPassStart: voice calls made there are
// allowed, run on the audio thread, and what they submit plays.
TEST_F(BackendTest, VoiceCallsInsidePassStartTakeEffect) {
    const auto samples = SinePcm16(440, 0.5, 44100, 441);
    IXAudio2SourceVoice* voice = NewVoice(Pcm(1, 44100, 16).Get(), &callback_);
    ASSERT_NE(voice, nullptr);
    int marker = 0;
    const auto buffer = Buffer(samples.data(), samples.size() * 2, &marker);

    // Makes its three voice calls in the first pass that starts and keeps the results for the test
    // thread to check, along with the thread they were made on.
    class SubmitOnce : public IXAudio2EngineCallback {
    public:
        SubmitOnce(IXAudio2SourceVoice* voice, const XAUDIO2_BUFFER& buffer)
            : voice_(voice), buffer_(buffer) {}
        virtual ~SubmitOnce() = default;
        void OnProcessingPassStart() override {
            // The callback runs on every pass; the exchange lets only the first one through, so
            // the buffer is submitted once.
            if (done_.exchange(true)) return;
            thread_ = std::this_thread::get_id();
            results_[0] = voice_->SetVolume(0.5f, 0);
            results_[1] = voice_->SubmitSourceBuffer(&buffer_, nullptr);
            results_[2] = voice_->Start(0, 0);
            // Set last: once the test reads true from this atomic, it can also rely on the plain
            // thread_ and results_ written before it.
            ran_ = true;
        }
        void OnProcessingPassEnd() override {}
        void OnCriticalError(HRESULT) override {}
        IXAudio2SourceVoice* voice_;
        XAUDIO2_BUFFER buffer_;
        std::atomic<bool> done_{false}, ran_{false};
        std::thread::id thread_;
        // Begins with failures, so a call that was never made cannot pass for S_OK.
        HRESULT results_[3] = {E_FAIL, E_FAIL, E_FAIL};
    } passStart(voice, buffer);

    ASSERT_EQ(audio_->RegisterForCallbacks(&passStart), S_OK);
    // Kept in a variable and asserted later, because `passStart` is a local and must be
    // unregistered before the test can return.
    const bool ended = callback_.WaitForEnds(1, 5s);
    audio_->UnregisterForCallbacks(&passStart);
    ASSERT_TRUE(passStart.ran_) << "no pass started: the graph must run from creation";
    EXPECT_NE(passStart.thread_, std::this_thread::get_id());
    for (HRESULT hr : passStart.results_) EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(ended) << "the buffer submitted in OnProcessingPassStart never ended";
    EXPECT_EQ(callback_.Ends()[0].context, &marker);
}

// A reused voice keeps what was set on it for the next buffer: volume, pitch and matrix
// stay, so whoever reuses one must set every one of them again.
TEST_F(BackendTest, AReusedVoiceKeepsItsSettingsForTheNextBuffer) {
    // 9600 samples at the capture's own rate last 0.2 s, or 0.133 s at the ratio of 1.5 set below.
    const auto samples = SinePcm16(440, 0.5, 48000, 9600);
    IXAudio2SourceVoice* voice = NewVoice(Pcm(1, 48000, 16).Get(), &callback_);
    ASSERT_NE(voice, nullptr);
    // Two different gains, so that a lost matrix or swapped sides would show in the second sound.
    const float matrix[2] = {0.25f, 1.0f};
    ASSERT_EQ(voice->SetOutputMatrix(nullptr, 1, 2, matrix, 0), S_OK);
    ASSERT_EQ(voice->SetVolume(0.5f, 0), S_OK);
    ASSERT_EQ(voice->SetFrequencyRatio(1.5f, 0), S_OK);
    // Started once for both sounds. The voice keeps running after the first buffer ends, so the
    // second plays as soon as it is submitted.
    ASSERT_EQ(voice->Start(0, 0), S_OK);
    int first = 0, second = 0;
    const auto a = Buffer(samples.data(), samples.size() * 2, &first);
    ASSERT_EQ(voice->SubmitSourceBuffer(&a, nullptr), S_OK);
    ASSERT_TRUE(callback_.WaitForEnds(1));
    ASSERT_TRUE(WaitForAudio(0.2));  // a gap between the two sounds

    float kept[2] = {-1, -1};
    voice->GetOutputMatrix(master_, 1, 2, kept);
    EXPECT_EQ(kept[0], 0.25f);
    EXPECT_EQ(kept[1], 1.0f);
    const auto b = Buffer(samples.data(), samples.size() * 2, &second);
    ASSERT_EQ(voice->SubmitSourceBuffer(&b, nullptr), S_OK);
    ASSERT_TRUE(callback_.WaitForEnds(2));
    SKIP_WITHOUT_CAPTURE();

    const auto out = Finish();
    const auto left = Channel(out, 2, 0), right = Channel(out, 2, 1);
    // The right side is the louder one: 0.5 × volume 0.5 × gain 1 is 0.25, against 0.0625 on the
    // left.
    const auto bursts = Bursts(right, kCaptureRate / 20);
    ASSERT_EQ(bursts.size(), 2u);
    // Only the second sound is measured, as it was submitted without setting anything again. 440
    // Hz at the kept ratio of 1.5 gives 660 Hz.
    const Span inner = Inner(bursts[1]);
    EXPECT_NEAR(bursts[1].size() / double(kCaptureRate), 0.2 / 1.5, 0.01);
    EXPECT_NEAR(ZeroCrossingHz(right, inner, kCaptureRate), 660.0, 6.6);
    EXPECT_NEAR(ToneAmplitude(right, inner, kCaptureRate, 660.0), 0.25, 0.02);
    EXPECT_NEAR(ToneAmplitude(left, inner, kCaptureRate, 660.0), 0.0625, 0.01);
}

// The platform checks a loop region in 32 bits at most: one whose end wraps past 2^32 is
// taken (and would be read far outside its buffer once played), so the library must
// check every region itself. The voice here is never started.
TEST_F(BackendTest, ALoopRegionThatWrapsIn32BitsIsNotRefused) {
    const auto samples = SinePcm16(440, 0.5, 44100, 4410);
    IXAudio2SourceVoice* voice = NewVoice(Pcm(1, 44100, 16).Get(), &callback_);
    ASSERT_NE(voice, nullptr);
    auto buffer = Buffer(samples.data(), samples.size() * 2, nullptr);
    // Taken in 32 bits the region ends at 84, well inside the 4410 samples, so a check on the
    // wrapped sum finds nothing to object to.
    buffer.LoopBegin = 100;
    buffer.LoopLength = 0xFFFFFFF0u;  // 100 + this is 84 in 32 bits
    buffer.LoopCount = 1;
    TheBackend().ExpectMisuse("loop region");
    EXPECT_EQ(voice->SubmitSourceBuffer(&buffer, nullptr), S_OK);
    ASSERT_EQ(voice->FlushSourceBuffers(), S_OK);
    // Destroyed here and not left to TearDown(), so that the voice is gone while `samples` still
    // exists.
    Destroy(voice);
}

}  // namespace
}  // namespace brellow::test
