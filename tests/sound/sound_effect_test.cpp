// Sounds: loading and its failures, the voice calls of a one-shot, buffer descriptions,
// destruction orders, and what happens to buffer-end reports of a destroyed sound.
#include "sound_fixture.h"

#include "sound/sound_internal.h"  // an instance's record, as the sound lists it
#include "wave/wave_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using namespace brellow::testing;
using DirectX::AudioEngine;
using DirectX::SoundEffect;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// CreateMasteringVoice failing with this code does not make the engine's constructor raise: the
// result is a silent engine, which the detached-sound test below relies on.
constexpr HRESULT kNoDevice = brellow::platform::kNoDevice;
// NaN compares unequal to everything, so a plain test against a default would take it for a
// change. The tables use it to hold the code to the other reading: a NaN level counts as the
// default.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

class Sound : public SoundFixture {};

// --- construction -------------------------------------------------------------------

struct LoadFailureCase {
    const char* name;
    Bytes file;        // empty: no file at all
    HRESULT expected;
};

class SoundLoadFailure : public SoundFixture, public ::testing::WithParamInterface<LoadFailureCase> {};

// The failure is caught as a plain std::exception, as a caller that knows no more would catch it,
// and what() is then the bare word "SoundEffect". The HRESULT has to be reached through the cast
// to detailed_failure.
TEST_P(SoundLoadFailure, RaisesSoundEffectWithTheHresultAndLeavesNothingRegistered) {
    const LoadFailureCase& c = GetParam();
    const std::string missing = TestTempDir() + "/does-not-exist.wav";
    const PathString missingPath = ToPathString(missing);
    std::unique_ptr<TempFile> file;
    // Held outside the try block, so the file is still there while the constructor reads it. An
    // empty `file` stands for a missing path, which means a file of zero bytes cannot be written
    // as a case here.
    if (!c.file.empty()) file = std::make_unique<TempFile>(c.file);
    const PathString& path = file ? file->widePath() : missingPath;
    try {
        SoundEffect sound(engine.get(), path.c_str());
        ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "SoundEffect");
        const auto* detailed = dynamic_cast<const DirectX::detailed_failure*>(&e);
        ASSERT_NE(detailed, nullptr);
        EXPECT_EQ(detailed->get_result(), c.expected) << HresultText(detailed->get_result());
    }
    // A record left registered would be told about the teardown after it was freed.
    const size_t mark = fake->Mark();
    engine.reset();
    // The list is exact. A source voice made by the failed load, or a call caused by a leftover
    // record, would show up as an extra entry. The order matters too: callbacks are unregistered
    // before anything is taken down, and the mastering voice goes before the XAudio2 object that
    // made it.
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("XAudio2#1.UnregisterForCallbacks(cb)", "XAudio2#1.StopEngine()",
                            "Master#1.DestroyVoice()", "XAudio2#1.Release()"));
}

// Every case but the first is refused for its content, at different depths: 20 zero bytes are no
// WAV at all, a form without "data" is incomplete, and the 12-bit format is consistent in its
// other fields (22050 frames of 2 bytes make 44100 bytes a second) so that the sample size is what
// gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Sound, SoundLoadFailure,
    ::testing::Values(
        LoadFailureCase{"MissingFile", {}, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        LoadFailureCase{"TooShort", Bytes(20, 0), E_FAIL},
        LoadFailureCase{"NoDataChunk", WavBuilder().Add("fmt ", FmtPcm(22050, 1, 16)).Build(),
                        HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        LoadFailureCase{"Pcm12Bits", WavBuilder().Add("fmt ", FmtRaw(1, 1, 22050, 44100, 2, 12, {})).Add("data", Bytes(64, 0)).Build(),
                        E_INVALIDARG},
        LoadFailureCase{"XwmaWithoutPacketTable", XwmaWav({}), E_FAIL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sound, NullFileNameFailsAsALoadFailure) {
    try {
        SoundEffect sound(engine.get(), nullptr);
        ADD_FAILURE() << "loaded";
    } catch (const DirectX::detailed_failure& e) {
        EXPECT_STREQ(e.what(), "SoundEffect");
        EXPECT_EQ(e.get_result(), E_INVALIDARG);
        // E_INVALIDARG is also what a missing engine gives. The word "load" in the detail is what
        // tells the two failures apart.
        EXPECT_NE(e.detail().find("load"), std::string::npos) << e.detail();
    }
}

TEST_F(Sound, NoEngineFailsWithInvalidArgBeforeAnything) {
    // The file is a good one, so the null engine is the one thing left to object to.
    TempFile file(SimpleWav(SampleKind::Pcm16, 1, 22050, 100));
    const size_t mark = fake->Mark();
    try {
        SoundEffect sound(nullptr, file.widePath().c_str());
        ADD_FAILURE() << "loaded";
    } catch (const DirectX::detailed_failure& e) {
        EXPECT_STREQ(e.what(), "SoundEffect");
        EXPECT_EQ(e.get_result(), E_INVALIDARG);
        // Matched letter for letter: this text and the message it looks for have to change
        // together.
        EXPECT_NE(e.detail().find("intialize"), std::string::npos) << e.detail();
    }
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
}

// --- one-shot voice calls ------------------------------------------------------------

struct OneShotCase {
    const char* name;
    uint16_t channels;
    float volume, pitch, pan;
    std::vector<std::string> before;  // calls before Start, on Source#1
    // The last entry of `before` is then a placeholder: it is counted but not compared as text,
    // and the matrix is checked by its values instead.
    bool matrix = false;              // the call before Start is SetOutputMatrix
};

class OneShotCalls : public SoundFixture, public ::testing::WithParamInterface<OneShotCase> {};

// Plays on a fresh voice, which already holds the default levels, so a level equal to its default
// must cost no call. The two calls added to `before` are Start and SubmitSourceBuffer, in that
// order: AllThreeInOrder expects 3 + 2 = 5 calls.
TEST_P(OneShotCalls, SetOnlyWhatDiffersThenStartThenSubmitTheWholeSound) {
    const OneShotCase& c = GetParam();
    auto sound = LoadPcm(c.channels, 22050, 100);
    const size_t mark = fake->Mark();
    sound->PlayOneShot(c.volume, c.pitch, c.pan);

    auto calls = CallsOn("Source#1", mark);
    ASSERT_EQ(calls.size(), c.before.size() + 2) << ::testing::PrintToString(calls);
    for (size_t i = 0; i < c.before.size(); ++i)
        if (!(c.matrix && i + 1 == c.before.size())) {
            EXPECT_EQ(calls[i], c.before[i]);
        }
    EXPECT_EQ(calls[c.before.size()], "Source#1.Start(0, 0)");
    // The size is 100 frames of 2-byte samples per channel: 200 bytes for mono, 400 for stereo.
    // Loop fields are zero because a one-shot plays through once.
    EXPECT_EQ(calls.back(), "Source#1.SubmitSourceBuffer({flags=0x40 bytes=" + std::to_string(100 * 2 * c.channels) +
                                " data=ptr play=0,0 loop=0,0,0 ctx=ptr}, null)");

    if (c.matrix) {
        // The matrix is compared with what BuildPanMatrix gives for the same pan. With two output
        // channels the call uses the first 2 entries for a mono source and the first 4 for a
        // stereo one; the rest of the array is not looked at.
        const FakeCall set = Last("SetOutputMatrix", mark);
        float expected[DirectX::kPanMatrixEntries];
        ASSERT_TRUE(DirectX::BuildPanMatrix(c.pan, c.channels, expected));
        EXPECT_EQ(set.sourceChannels, c.channels);
        EXPECT_EQ(set.destinationChannels, 2u);
        EXPECT_EQ(set.pointer, nullptr);
        EXPECT_EQ(set.operationSet, 0u);
        EXPECT_THAT(set.matrix, ElementsAreArray(expected, c.channels * 2u));
    }
    // The buffer is the sound's own audio, in place.
    const FakeCall submit = Last("SubmitSourceBuffer", mark);
    const Bytes samples = SineSamples(SampleKind::Pcm16, c.channels, 22050, 100);
    // The sizes must agree before the memcmp, which would otherwise read past the shorter of the
    // two blocks.
    ASSERT_EQ(submit.buffer->AudioBytes, samples.size());
    EXPECT_EQ(std::memcmp(submit.buffer->pAudioData, samples.data(), samples.size()), 0);
    // The fake has not ended the buffer, so the play is still counted.
    EXPECT_EQ(sound->PendingOneShots(), 1u);
}

// The frequency ratio is 2 to the power of the pitch: 1 gives 2, -1 gives 0.5 and 0.5 gives
// 1.41421. A pan on three or six source channels is dropped without an error and without a matrix
// call, while the other levels of the same play still apply.
INSTANTIATE_TEST_SUITE_P(
    Sound, OneShotCalls,
    ::testing::Values(
        OneShotCase{"Defaults", 1, 1, 0, 0, {}},
        OneShotCase{"Volume", 1, 0.5f, 0, 0, {"Source#1.SetVolume(0.5, 0)"}},
        OneShotCase{"PitchUp", 1, 1, 1, 0, {"Source#1.SetFrequencyRatio(2, 0)"}},
        OneShotCase{"PitchDown", 1, 1, -1, 0, {"Source#1.SetFrequencyRatio(0.5, 0)"}},
        OneShotCase{"HalfOctave", 1, 1, 0.5f, 0, {"Source#1.SetFrequencyRatio(1.41421, 0)"}},
        OneShotCase{"PanMono", 1, 1, 0, -1, {"SetOutputMatrix"}, true},
        OneShotCase{"PanStereo", 2, 1, 0, 0.25f, {"SetOutputMatrix"}, true},
        OneShotCase{"AllThreeInOrder", 2, 0.8f, 0.5f, -0.25f,
                    {"Source#1.SetVolume(0.8, 0)", "Source#1.SetFrequencyRatio(1.41421, 0)", "SetOutputMatrix"}, true},
        OneShotCase{"NaNVolume", 1, kNaN, 0, 0, {}},
        OneShotCase{"NaNPitch", 1, 1, kNaN, 0, {}},
        OneShotCase{"NaNPan", 1, 1, 0, kNaN, {}},
        OneShotCase{"PanOnThreeChannels", 3, 1, 0, 0.5f, {}},
        OneShotCase{"PanOnSixChannels", 6, 0.5f, 0, -1, {"Source#1.SetVolume(0.5, 0)"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct WideOutputCase {
    const char* name;
    uint16_t sourceChannels;
    UINT32 outputChannels;
};

class OneShotWideOutput : public SoundFixture, public ::testing::WithParamInterface<WideOutputCase> {
protected:
    // Static because it runs while the base class is being constructed, before this object's own
    // part exists. GetParam is static as well, so the case can already be read there.
    static FakeOptions Wide() {
        FakeOptions options;
        options.outputChannels = GetParam().outputChannels;
        options.outputChannelMask = 0;
        return options;
    }
    OneShotWideOutput() : SoundFixture(Wide()) {}
};

// The platform reads source times output channels floats, whatever size the pan array has: 24 for
// StereoOnTwelve, 20 for MonoOnTwenty. The sound must hand over a block that large, with zeros
// after the pan entries.
TEST_P(OneShotWideOutput, MatrixCoversEverySourceAndOutputChannelZeroBeyondThePan) {
    const WideOutputCase& c = GetParam();
    auto sound = LoadPcm(c.sourceChannels);
    sound->PlayOneShot(1, 0, 0.5f);
    const FakeCall set = Last("SetOutputMatrix");
    ASSERT_EQ(set.matrix.size(), size_t{c.sourceChannels} * c.outputChannels);
    float pan[DirectX::kPanMatrixEntries];
    ASSERT_TRUE(DirectX::BuildPanMatrix(0.5f, c.sourceChannels, pan));
    for (size_t i = 0; i < set.matrix.size(); ++i)
        EXPECT_EQ(set.matrix[i], i < DirectX::kPanMatrixEntries ? pan[i] : 0.0f) << i;
    EXPECT_EQ(Last("SetOutputMatrix").result, S_OK);
}

INSTANTIATE_TEST_SUITE_P(Sound, OneShotWideOutput,
                         ::testing::Values(WideOutputCase{"StereoOnTwelve", 2, 12}, WideOutputCase{"MonoOnTwenty", 1, 20},
                                           WideOutputCase{"StereoOnSix", 2, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sound, AReusedVoiceSoundsLikeAFreshOne) {
    auto sound = LoadPcm(1);
    sound->PlayOneShot(0.25f, 1, -1);
    // Without this end the voice would still be busy and the second play would get a voice of its
    // own, leaving nothing to reset.
    ASSERT_TRUE(fake->EndCurrentBuffer("Source#1"));
    const size_t mark = fake->Mark();
    sound->PlayOneShot(1, 0, 0);
    EXPECT_EQ(fake->SourceVoices().size(), 1u);
    const auto calls = CallsOn("Source#1", mark);
    // The first play moved all three levels, so three resets come before Start and the submit. The
    // third, calls[2], is not compared as text; the voice's matrix is compared with the default at
    // the end.
    ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "Source#1.SetVolume(1, 0)");
    EXPECT_EQ(calls[1], "Source#1.SetFrequencyRatio(1, 0)");
    EXPECT_EQ(calls[3], "Source#1.Start(0, 0)");
    const auto state = fake->Source("Source#1");
    EXPECT_EQ(state->volume, 1.0f);
    EXPECT_EQ(state->frequencyRatio, 1.0f);
    EXPECT_EQ(state->matrix, FakePlatform::DefaultMatrix(1, 2));
}

// A value the new play sets itself is not reset first; the others are.
TEST_F(Sound, ReusedVoiceGetsBackOnlyTheDefaultsThePlayDoesNotSetItself) {
    auto sound = LoadPcm(1);
    // Volume and pitch are moved here, and the next play sets only a volume. That leaves one level
    // to be overwritten and one to be put back.
    sound->PlayOneShot(0.25f, 1, 0);
    fake->EndAllBuffers();
    const size_t mark = fake->Mark();
    sound->PlayOneShot(0.75f, 0, 0);
    // The ratio goes back to 1 first, then the play's own volume is sent. There is no SetVolume(1)
    // in between, since it would be replaced at once by 0.75.
    EXPECT_THAT(CallsOn("Source#1", mark),
                ElementsAre("Source#1.SetFrequencyRatio(1, 0)", "Source#1.SetVolume(0.75, 0)", "Source#1.Start(0, 0)",
                            "Source#1.SubmitSourceBuffer({flags=0x40 bytes=200 data=ptr play=0,0 loop=0,0,0 ctx=ptr}, null)"));
    EXPECT_EQ(fake->Source("Source#1")->volume, 0.75f);

    // The volume this play set is put back for a play that leaves it alone.
    fake->EndAllBuffers();
    const size_t again = fake->Mark();
    sound->PlayOneShot(1, 0, 0);
    EXPECT_THAT(CallsOn("Source#1", again),
                ElementsAre("Source#1.SetVolume(1, 0)", "Source#1.Start(0, 0)",
                            "Source#1.SubmitSourceBuffer({flags=0x40 bytes=200 data=ptr play=0,0 loop=0,0,0 ctx=ptr}, null)"));
}

// A play that fails after a reset was skipped leaves the voice marked, so the next reuse
// still puts the default back.
TEST_F(Sound, ASkippedResetStaysDueWhenThePlayFails) {
    auto sound = LoadPcm(1);
    sound->PlayOneShot(0.25f, 0, 0);
    fake->EndAllBuffers();
    // The second play asks for 0.5 itself, so the reset of 0.25 to 1 is skipped in favour of a
    // call that then fails. If the skip had cleared the mark, the third play, which leaves the
    // volume alone, would sound at 0.25.
    fake->FailNext("SetVolume", E_FAIL);
    EXPECT_THROW(sound->PlayOneShot(0.5f, 0, 0), DirectX::com_exception);
    const size_t mark = fake->Mark();
    // No buffer needs ending first: the failed play queued nothing, so the voice is already free
    // for this one.
    sound->PlayOneShot(1, 0, 0);
    const auto calls = CallsOn("Source#1", mark);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "Source#1.SetVolume(1, 0)");
    EXPECT_EQ(fake->SourceVoices().size(), 1u);
}

// A reused voice that already holds a level the next play asks for gets no call for it;
// anything else it holds is sent again or put back. Two plays on one voice: the calls
// of the second, before its Start.
struct HeldLevelCase {
    const char* name;
    uint16_t sourceChannels;
    UINT32 outputChannels;
    float first[3];   // volume, pitch, pan
    float second[3];
    std::vector<std::string> expected;  // "SetOutputMatrix" stands for any matrix call
    const char* failFirst = nullptr;    // a call of the first play that fails
};

class HeldLevels : public SoundFixture, public ::testing::WithParamInterface<HeldLevelCase> {
protected:
    static FakeOptions Output() {
        FakeOptions options;
        options.outputChannels = GetParam().outputChannels;
        options.outputChannelMask = GetParam().outputChannels == 2 ? 0x3 : 0;
        return options;
    }
    HeldLevels() : SoundFixture(Output()) {}
};

// Both plays go to one voice, and the calls of the second are compared with what the first left
// there. The final state is then checked too, because a call wrongly skipped and one rightly
// skipped look the same in the log.
TEST_P(HeldLevels, ASecondPlaySendsOnlyWhatTheVoiceDoesNotHold) {
    const HeldLevelCase& c = GetParam();
    auto sound = LoadPcm(c.sourceChannels);
    if (c.failFirst) {
        fake->FailNext(c.failFirst, E_FAIL);
        EXPECT_THROW(sound->PlayOneShot(c.first[0], c.first[1], c.first[2]), DirectX::com_exception);
    } else {
        sound->PlayOneShot(c.first[0], c.first[1], c.first[2]);
    }
    fake->EndAllBuffers();

    const size_t mark = fake->Mark();
    sound->PlayOneShot(c.second[0], c.second[1], c.second[2]);
    // If the second play had made another voice, the calls on Source#1 would say nothing about it
    // and an empty list could pass for a success.
    ASSERT_EQ(fake->SourceVoices().size(), 1u);
    // Collects up to Start. Matrix calls are cut down to their name because their text carries the
    // coefficients, which the state check below compares instead.
    std::vector<std::string> before;
    for (const std::string& call : CallsOn("Source#1", mark)) {
        if (call == "Source#1.Start(0, 0)") break;
        before.push_back(call.find("SetOutputMatrix") != std::string::npos ? "SetOutputMatrix" : call);
    }
    EXPECT_EQ(before, c.expected);

    // Whatever was skipped, the voice ends up where a fresh voice given the second
    // play's levels would be.
    const auto state = fake->Source("Source#1");
    const float volume = c.second[0], pitch = c.second[1], pan = c.second[2];
    // Differs decides whether a level counts as set. For a NaN volume it says no, so the expected
    // volume is 1, as in NaNVolumeIsTheDefault.
    EXPECT_EQ(state->volume, DirectX::Differs(volume, 1.0f) ? volume : 1.0f);
    EXPECT_EQ(state->frequencyRatio, DirectX::Differs(pitch, 0.0f) ? std::pow(2.0f, pitch) : 1.0f);
    DirectX::OutputMatrix matrix;
    // A centred pan, or one for which no matrix can be built, must leave the platform's default
    // matrix on the voice.
    if (DirectX::Differs(pan, 0.0f) &&
        DirectX::BuildOutputMatrix(pan, c.sourceChannels, c.outputChannels, matrix)) {
        EXPECT_THAT(state->matrix, ElementsAreArray(matrix.data(), size_t{c.sourceChannels} * c.outputChannels));
    } else {
        EXPECT_EQ(state->matrix, FakePlatform::DefaultMatrix(c.sourceChannels, c.outputChannels));
    }
}

// Going back to a default is a change like any other and costs a call, as in VolumeBackToOne. In
// OnlyPitchChanged the volume and the matrix are held, so the one call is the ratio for 0.25,
// which is 2^0.25 = 1.18921.
INSTANTIATE_TEST_SUITE_P(
    Sound, HeldLevels,
    ::testing::Values(
        HeldLevelCase{"SameVolume", 1, 2, {0.5f, 0, 0}, {0.5f, 0, 0}, {}},
        HeldLevelCase{"OtherVolume", 1, 2, {0.5f, 0, 0}, {0.75f, 0, 0}, {"Source#1.SetVolume(0.75, 0)"}},
        HeldLevelCase{"VolumeBackToOne", 1, 2, {0.5f, 0, 0}, {1, 0, 0}, {"Source#1.SetVolume(1, 0)"}},
        HeldLevelCase{"NaNVolumeIsTheDefault", 1, 2, {0.5f, 0, 0}, {kNaN, 0, 0}, {"Source#1.SetVolume(1, 0)"}},
        HeldLevelCase{"SamePitch", 1, 2, {1, 0.5f, 0}, {1, 0.5f, 0}, {}},
        HeldLevelCase{"OtherPitch", 1, 2, {1, 0.5f, 0}, {1, -1, 0}, {"Source#1.SetFrequencyRatio(0.5, 0)"}},
        HeldLevelCase{"SamePanMono", 1, 2, {1, 0, -0.5f}, {1, 0, -0.5f}, {}},
        HeldLevelCase{"OtherPanMono", 1, 2, {1, 0, -0.5f}, {1, 0, 0.5f}, {"SetOutputMatrix"}},
        HeldLevelCase{"PanBackToCentre", 1, 2, {1, 0, -0.5f}, {1, 0, 0}, {"SetOutputMatrix"}},
        HeldLevelCase{"SamePanStereoOnSix", 2, 6, {1, 0, 0.25f}, {1, 0, 0.25f}, {}},
        HeldLevelCase{"OtherPanStereoOnSix", 2, 6, {1, 0, 0.25f}, {1, 0, -0.25f}, {"SetOutputMatrix"}},
        HeldLevelCase{"AllThreeHeld", 2, 2, {0.8f, 0.5f, -0.25f}, {0.8f, 0.5f, -0.25f}, {}},
        HeldLevelCase{"OnlyPitchChanged", 2, 2, {0.8f, 0.5f, -0.25f}, {0.8f, 0.25f, -0.25f},
                      {"Source#1.SetFrequencyRatio(1.18921, 0)"}},
        // A call that failed leaves the value unknown: it is sent again, even the same.
        HeldLevelCase{"FailedVolumeIsSentAgain", 1, 2, {0.5f, 0, 0}, {0.5f, 0, 0}, {"Source#1.SetVolume(0.5, 0)"},
                      "SetVolume"},
        HeldLevelCase{"FailedRatioIsSentAgain", 1, 2, {1, 1, 0}, {1, 1, 0}, {"Source#1.SetFrequencyRatio(2, 0)"},
                      "SetFrequencyRatio"},
        HeldLevelCase{"FailedMatrixIsSentAgain", 1, 2, {1, 0, 1}, {1, 0, 1}, {"SetOutputMatrix"},
                      "SetOutputMatrix"},
        // A level set before a later call failed is held all the same; the matrix that
        // failed is put back to the default.
        HeldLevelCase{"VolumeHeldThoughTheMatrixFailed", 1, 2, {0.5f, 0, 1}, {0.5f, 0, 0}, {"SetOutputMatrix"},
                      "SetOutputMatrix"}),
    [](const auto& info) { return std::string(info.param.name); });

// The context names the sound and not the single play: two plays of `first` share it, and `second`
// has another. A report therefore says whose buffer ended but not which, and the sound can only
// keep a count, here going from 2 to 0.
TEST_F(Sound, EveryPlayOfASoundCarriesTheSameContextAndOverlappingPlaysGetOwnVoices) {
    auto first = LoadPcm(1);
    auto second = LoadPcm(1);
    first->PlayOneShot(1, 0, 0);
    first->PlayOneShot(1, 0, 0);
    second->PlayOneShot(1, 0, 0);
    const auto submits = fake->Calls(LogFilter().Ops({"SubmitSourceBuffer"}));
    ASSERT_EQ(submits.size(), 3u);
    EXPECT_EQ(submits[0].object, "Source#1");
    EXPECT_EQ(submits[1].object, "Source#2");
    EXPECT_EQ(submits[0].pointer, submits[1].pointer);
    EXPECT_NE(submits[0].pointer, submits[2].pointer);
    EXPECT_EQ(first->PendingOneShots(), 2u);
    fake->EndAllBuffers();
    EXPECT_EQ(first->PendingOneShots(), 0u);
    EXPECT_EQ(second->PendingOneShots(), 0u);
}

TEST_F(Sound, ABufferThatEndsBeforeSubmitReturnsIsCounted) {
    auto sound = LoadPcm(1);
    // The end report now arrives while SubmitSourceBuffer is still running. The play has to be
    // counted before that call: counted afterwards, the report would find nothing to take off and
    // the count would stay at 1 with no report left to come.
    fake->SetEndOnSubmit(true);
    for (int i = 0; i < 3; ++i) {
        sound->PlayOneShot(1, 0, 0);
        EXPECT_EQ(sound->PendingOneShots(), 0u) << i;
    }
    EXPECT_EQ(fake->Count("OnBufferEnd"), 3u);
    // The ended voice is idle at once.
    EXPECT_EQ(fake->SourceVoices().size(), 1u);
}

// Two ways of having nothing to play on: a sound that outlived its engine, and an engine that
// found no device. Both must swallow a play without raising and without touching the platform.
TEST_F(Sound, SilentEngineAndDetachedSoundPlayNothingAndRaiseNothing) {
    auto sound = LoadPcm(1);
    engine.reset();  // detached: its engine went first
    EXPECT_FALSE(sound->HasEngine());
    EXPECT_EQ(sound->PendingOneShots(), 0u);
    size_t mark = fake->Mark();
    EXPECT_NO_THROW(sound->PlayOneShot(0.5f, 1, 1));
    // A detached sound gives a null instance instead of raising, so callers have to check the
    // result.
    EXPECT_EQ(sound->MakeInstance(), nullptr);
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());

    fake->FailAlways("CreateMasteringVoice", kNoDevice);
    engine = std::make_unique<AudioEngine>();
    auto quiet = LoadPcm(1);
    // Marked again so that the calls made while building the silent engine are not counted against
    // the play.
    mark = fake->Mark();
    EXPECT_NO_THROW(quiet->PlayOneShot(0.5f, 1, 1));
    EXPECT_EQ(quiet->PendingOneShots(), 0u);
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
}

struct PlayFailureCase {
    const char* name;
    const char* op;
    bool comException;  // with the one-shot failure's text; else std::exception with the op's name
    bool started;       // the voice was started before the failure
};

class OneShotFailure : public SoundFixture, public ::testing::WithParamInterface<PlayFailureCase> {};

TEST_P(OneShotFailure, RaisesAndLeavesTheVoiceWithTheEngineWithNothingQueued) {
    const PlayFailureCase& c = GetParam();
    auto sound = LoadPcm(1);
    fake->FailNext(c.op, brellow::platform::kInvalidCall);
    try {
        // All three levels differ from their defaults, so each of the calls named in the table is
        // really made and can be the one that fails.
        sound->PlayOneShot(0.5f, 1, -1);
        ADD_FAILURE() << "nothing raised";
    } catch (const DirectX::com_exception& e) {
        // The HRESULT in the text is kInvalidCall in hex.
        EXPECT_TRUE(c.comException) << e.what();
        EXPECT_EQ(e.get_result(), brellow::platform::kInvalidCall);
        // The same text as when the audio thread makes the call.
        EXPECT_EQ(std::string(e.what()),
                  std::string("One-shot did not play: ") + c.op + " failed with HRESULT 88960001");
    } catch (const std::exception& e) {
        // CreateSourceVoice is the case that ends here: it is reported with the call's name alone
        // and carries no HRESULT.
        EXPECT_FALSE(c.comException) << e.what();
        EXPECT_STREQ(e.what(), c.op);
    }
    EXPECT_EQ(sound->PendingOneShots(), 0u);
    // The failed CreateSourceVoice is in the log as well, so the count alone does not prove that a
    // voice exists. The list of voices has to be looked at before Source#1 is.
    const bool made = fake->Count("CreateSourceVoice", "XAudio2#1") > 0 && !fake->SourceVoices().empty();
    if (made) {
        const auto state = fake->Source("Source#1");
        // Start comes before the submit, so a failed submit leaves a voice that is started but has
        // nothing queued. It is idle all the same and stays in the engine's pool.
        EXPECT_TRUE(state->queued.empty());
        EXPECT_EQ(state->started, c.started);
        EXPECT_FALSE(state->destroyed);
        EXPECT_EQ(engine->OneShotVoiceCount(), 1u);
    }
    // The sound still plays afterwards, on the same voice: a failed play does not
    // leave its voice taken for good.
    fake->EndAllBuffers();
    sound->PlayOneShot(1, 0, 0);
    EXPECT_EQ(sound->PendingOneShots(), 1u);
    EXPECT_EQ(fake->SourceVoices().size(), 1u);
}

// `started` is true for SubmitSourceBuffer alone, the one call in the table that comes after
// Start.
INSTANTIATE_TEST_SUITE_P(
    Sound, OneShotFailure,
    ::testing::Values(PlayFailureCase{"CreateSourceVoice", "CreateSourceVoice", false, false},
                      PlayFailureCase{"SetVolume", "SetVolume", true, false},
                      PlayFailureCase{"SetFrequencyRatio", "SetFrequencyRatio", true, false},
                      PlayFailureCase{"SetOutputMatrix", "SetOutputMatrix", true, false},
                      PlayFailureCase{"Start", "Start", true, false},
                      PlayFailureCase{"SubmitSourceBuffer", "SubmitSourceBuffer", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- buffer descriptions ------------------------------------------------------------

// A 16-byte "fmt " chunk may be the file's last bytes; the platform reads a whole
// WAVEFORMATEX, so the record it gets must not reach past the file.
TEST_F(Sound, ShortFormatChunkAtTheEndOfTheFileReachesThePlatformWhole) {
    const Bytes fmt = FmtPcm(22050, 1, 16);
    // The chunk stops just short of cbSize, the last 2 bytes of the 18-byte WAVEFORMATEX. Placed
    // after "data", it leaves no bytes of the file for that field to be read from.
    ASSERT_EQ(fmt.size(), 16u);
    auto sound = Load(WavBuilder()
                          .Add("data", SineSamples(SampleKind::Pcm16, 1, 22050, 100))
                          .Add("fmt ", fmt)
                          .Build());
    // cbSize must read as 0, not as whatever follows the file in memory. A stray value would tell
    // the platform that extra format bytes follow.
    ASSERT_EQ(sound->SourceFormat()->cbSize, 0);
    EXPECT_EQ(sound->SourceFormat()->nSamplesPerSec, 22050u);
    auto instance = sound->MakeInstance();
    instance->Play(false);
    const FakeCall create = Last("CreateSourceVoice");
    // The platform gets all 18 bytes: the 16 from the file unchanged, then a zero cbSize.
    ASSERT_EQ(create.format.size(), sizeof(WAVEFORMATEX));
    EXPECT_EQ(GetU16(create.format, fmt_offset::kCbSize), 0);
    EXPECT_TRUE(std::equal(fmt.begin(), fmt.end(), create.format.begin()));
}

TEST_F(Sound, LoopRegionIsDescribedButAOneShotPlaysOnce) {
    // The end of a loop in the file is inclusive, so 100 to 199 is a region of 199 - 100 + 1 = 100
    // frames. The audio is 1000 frames of 2 bytes.
    auto sound = Load(LoopedWav(1000, 100, 199));
    XAUDIO2_BUFFER buffer;
    XAUDIO2_BUFFER_WMA wma;
    // Filled with a pattern first, so that a field DescribeBuffer leaves unwritten shows up as
    // rubbish instead of passing for a zero.
    std::memset(&buffer, 0xCD, sizeof(buffer));
    std::memset(&wma, 0xCD, sizeof(wma));
    // The result says whether the WMA part is in use. It is false for PCM, and the WMA fields are
    // cleared all the same.
    EXPECT_FALSE(sound->DescribeBuffer(buffer, wma));
    EXPECT_EQ(buffer.Flags, 0u);
    EXPECT_EQ(buffer.AudioBytes, 2000u);
    EXPECT_NE(buffer.pAudioData, nullptr);
    EXPECT_EQ(buffer.PlayBegin, 0u);
    EXPECT_EQ(buffer.PlayLength, 0u);
    EXPECT_EQ(buffer.LoopBegin, 100u);
    EXPECT_EQ(buffer.LoopLength, 100u);
    EXPECT_EQ(buffer.LoopCount, 0u);
    EXPECT_EQ(buffer.pContext, nullptr);
    EXPECT_EQ(wma.pDecodedPacketCumulativeBytes, nullptr);
    EXPECT_EQ(wma.PacketCount, 0u);

    // The region is described for callers that want to loop. The one-shot uses the same audio
    // bytes but must drop the region, or it would repeat part of the sound.
    sound->PlayOneShot(1, 0, 0);
    const FakeCall submit = Last("SubmitSourceBuffer");
    EXPECT_EQ(submit.buffer->pAudioData, buffer.pAudioData);
    EXPECT_EQ(submit.buffer->LoopBegin, 0u);
    EXPECT_EQ(submit.buffer->LoopLength, 0u);
    EXPECT_EQ(submit.buffer->LoopCount, 0u);
}

TEST_F(Sound, XwmaPacketTableIsDescribedAndSubmittedWithEveryPlay) {
    const std::vector<uint32_t> packets = {4096, 8192};  // one per 2230-byte packet
    auto sound = Load(XwmaWav(packets));
    XAUDIO2_BUFFER buffer;
    XAUDIO2_BUFFER_WMA wma;
    ASSERT_TRUE(sound->DescribeBuffer(buffer, wma));
    ASSERT_EQ(wma.PacketCount, 2u);
    for (size_t i = 0; i < packets.size(); ++i) {
        uint32_t entry;
        // Copied out byte by byte, so the check asks nothing of the table's alignment.
        std::memcpy(&entry, reinterpret_cast<const uint8_t*>(wma.pDecodedPacketCumulativeBytes) + 4 * i, 4);
        EXPECT_EQ(entry, packets[i]);
    }
    for (int play = 0; play < 2; ++play) {
        sound->PlayOneShot(1, 0, 0);
        const FakeCall submit = Last("SubmitSourceBuffer");
        ASSERT_TRUE(submit.wma.has_value()) << play;
        // Each play hands over the same table and no copy of it. The table belongs to the sound
        // and has to stay in place for as long as a buffer is queued.
        EXPECT_EQ(submit.wma->pDecodedPacketCumulativeBytes, wma.pDecodedPacketCumulativeBytes);
        EXPECT_EQ(submit.wma->PacketCount, 2u);
        EXPECT_EQ(submit.buffer->AudioBytes, 4460u);
    }
}

// --- destruction --------------------------------------------------------------------

TEST_F(Sound, DestroyingASoundStopsOnlyItsPlayingOneShots) {
    auto doomed = LoadPcm(1);
    auto other = LoadPcm(1);
    doomed->PlayOneShot(1, 0, 0);  // Source#1
    other->PlayOneShot(1, 0, 0);   // Source#2
    doomed->PlayOneShot(1, 0, 0);  // Source#3
    const size_t mark = fake->Mark();
    doomed.reset();
    // The voices are asked in turn, and those found playing this sound are stopped and flushed;
    // Source#2 is asked and left alone. Stop has to come first, because flushing a running voice
    // keeps the buffer it is playing, and that buffer points into audio about to be freed.
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("Source#1.GetState(0x100)", "Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()",
                            "Source#2.GetState(0x100)", "Source#3.GetState(0x100)", "Source#3.Stop(0, 0)",
                            "Source#3.FlushSourceBuffers()"));
    EXPECT_EQ(fake->Source("Source#2")->queued.size(), 1u);
    EXPECT_EQ(other->PendingOneShots(), 1u);
}

// Nothing of the sound is queued, so no voice of the pool is asked about it: not the
// idle ones its own plays left, nor those another sound is playing on.
TEST_F(Sound, DestroyingASoundWithNothingQueuedCallsNoVoice) {
    auto doomed = LoadPcm(1);
    auto other = LoadPcm(1);
    doomed->PlayOneShot(1, 0, 0);
    doomed->PlayOneShot(1, 0, 0);
    // With its buffers ended, the sound's count is zero, so it can be destroyed without going
    // through the pool at all.
    fake->EndAllBuffers();
    other->PlayOneShot(1, 0, 0);
    const size_t mark = fake->Mark();
    doomed.reset();
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
    EXPECT_EQ(engine->RetiredSoundCount(), 0u);
    EXPECT_EQ(other->PendingOneShots(), 1u);
}

TEST_F(Sound, LateReportsReachAKeptRecordThatIsFreedOnceNoneIsDue) {
    auto doomed = LoadPcm(1);
    auto other = LoadPcm(1);
    doomed->PlayOneShot(1, 0, 0);
    doomed->PlayOneShot(1, 0, 0);
    // Nothing is delivered: destruction must not wait for the audio thread.
    doomed.reset();
    // Two flushed buffers still owe a report, and both reports carry a pointer to the sound's
    // record. The engine therefore keeps the record after the sound itself is gone.
    EXPECT_EQ(engine->RetiredSoundCount(), 1u);
    EXPECT_EQ(fake->Source("Source#1")->flushedUnreported, 1u);

    // A play is a moment when kept records may be freed, but this one must leave the record alone
    // since neither report has come.
    other->PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine->RetiredSoundCount(), 1u);
    EXPECT_EQ(fake->DeliverFlushed(), 2u);  // reaches the kept record
    // Both reports are in, so this play finds the record with nothing due and lets it go.
    other->PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine->RetiredSoundCount(), 0u);
}

TEST_F(Sound, SoundWithNothingPendingIsFreedAtOnce) {
    auto sound = LoadPcm(1);
    sound->PlayOneShot(1, 0, 0);
    fake->EndAllBuffers();
    sound.reset();
    EXPECT_EQ(engine->RetiredSoundCount(), 0u);
}

TEST_F(Sound, TeardownFreesKeptRecordsWhoseReportsNeverCame) {
    auto sound = LoadPcm(1);
    sound->PlayOneShot(1, 0, 0);
    // Nothing delivers the report of this flushed buffer, so no later play could free the record.
    // The teardown has to do it.
    sound.reset();
    EXPECT_EQ(engine->RetiredSoundCount(), 1u);
    engine.reset();  // a leak or a late free would show under the sanitizers
    EXPECT_THAT(fake->Leaks(), IsEmpty());
}

TEST_F(Sound, OneShotCountClearedByTeardownNeverWrapsOnALateReport) {
    auto sound = LoadPcm(1);
    sound->PlayOneShot(1, 0, 0);
    // The context is an IVoiceNotify pointer passed as void*. The cast back is valid only while
    // the sound stores exactly that type, and not a pointer to some derived class.
    auto* record = static_cast<DirectX::IVoiceNotify*>(Last("SubmitSourceBuffer").buffer->pContext);
    engine.reset();
    EXPECT_EQ(sound->PendingOneShots(), 0u);
    // The teardown has already set the count to 0. A report that simply took one off would turn
    // the unsigned count into a huge number, and the sound would seem to have plays pending for
    // good.
    record->NotifyBufferEnd();  // as a report that raced the teardown would
    EXPECT_EQ(sound->PendingOneShots(), 0u);
}

TEST_F(Sound, DestroyingASoundTellsItsInstancesInTheOrderTheyWereMade) {
    auto sound = LoadPcm(1);
    auto first = sound->MakeInstance();
    auto second = sound->MakeInstance();
    // Played in the reverse of the order they were made in, so that voice numbers and making order
    // disagree. The list below then proves which order is followed: `first`, on Source#2, goes
    // first.
    second->Play(true);  // Source#1
    first->Play(true);   // Source#2
    const size_t mark = fake->Mark();
    sound.reset();
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("Source#2.Stop(0, 0)", "Source#2.FlushSourceBuffers()", "Source#2.DestroyVoice()",
                            "Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()", "Source#1.DestroyVoice()"));
    // The instances outlive their sound. They must still answer calls, and report themselves
    // stopped, without a voice and detached.
    for (auto* instance : {first.get(), second.get()}) {
        EXPECT_EQ(instance->GetState(), DirectX::Stopped);
        EXPECT_FALSE(instance->HasVoice());
        EXPECT_FALSE(instance->IsAttached());
    }
}

TEST_F(Sound, ForgetInstanceRemovesOnlyTheListedRecord) {
    auto sound = LoadPcm(1);
    auto kept = sound->MakeInstance();
    auto forgotten = sound->MakeInstance();
    // The address is merely a value that no list entry holds. ForgetInstance may compare it but
    // must not call through it, for there is no such object behind it.
    sound->ForgetInstance(reinterpret_cast<DirectX::IVoiceNotify*>(&kept));  // not listed
    sound->ForgetInstance(forgotten->GetImpl());
    // Being off the sound's list does not stop an instance from playing. This play takes Source#1,
    // so `kept` gets Source#2, the one voice the sound's destruction should touch.
    forgotten->Play(true);
    forgotten.reset();  // leaves the engine; its ForgetInstance finds nothing more to do
    kept->Play(true);
    const size_t mark = fake->Mark();
    sound.reset();
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("Source#2.Stop(0, 0)", "Source#2.FlushSourceBuffers()", "Source#2.DestroyVoice()"));
    EXPECT_FALSE(kept->IsAttached());
}

// Many sounds fired as overlapping one-shots and destroyed while their buffers end on
// the audio thread: every report must find live memory (run under the sanitizers).
TEST_F(Sound, SoundsDestroyedWhilePlayingNeverSeeAReportAfterTheyAreGone) {
    // The engine goes before the fake is reset, since its teardown still calls the objects the
    // fake made.
    engine.reset();
    fake->Reset([] {
        FakeOptions options;
        options.logLimit = 100000;
        return options;
    }());
    engine = std::make_unique<AudioEngine>();
    fake->StartAutoDelivery(std::chrono::microseconds(50), std::chrono::microseconds(100));
    // A fixed seed gives the same plays and destructions on each run. How they fall against the
    // audio thread still varies.
    std::mt19937 random(7);
    std::vector<std::unique_ptr<SoundEffect>> sounds;
    // Each round refills to six sounds, fires eight one-shots among them and destroys one sound
    // picked at random, often with buffers still queued: 16000 plays and 2000 destructions in all.
    for (int round = 0; round < 2000; ++round) {
        while (sounds.size() < 6) sounds.push_back(LoadPcm(1 + random() % 2, 22050, 50));
        for (int shot = 0; shot < 8; ++shot) sounds[random() % sounds.size()]->PlayOneShot(1, 0, 0);
        sounds.erase(sounds.begin() + static_cast<long>(random() % sounds.size()));
        // Keeps the temporary files from piling up. A file may go while its sound lives on, as the
        // sound plays from memory.
        if (files.size() > 20) files.erase(files.begin(), files.begin() + 10);
    }
    // The last sounds are destroyed while delivery is still running, so they race as well.
    // Delivery stops after that, and the reports still owed are then delivered from this thread,
    // so the last play finds no record waiting.
    sounds.clear();
    fake->StopAutoDelivery();
    fake->DeliverFlushed();
    fake->EndAllBuffers();
    auto last = LoadPcm(1);
    last->PlayOneShot(1, 0, 0);  // frees what was kept
    // The race was really run: reports came while sounds were being destroyed.
    EXPECT_GT(fake->Count("OnBufferEnd"), 1000u);
    // At least one destruction must have met a queued buffer; otherwise no report could have
    // arrived late and the test would prove nothing.
    EXPECT_GT(fake->Count("FlushSourceBuffers"), 0u);
    EXPECT_EQ(engine->RetiredSoundCount(), 0u);
    EXPECT_THAT(fake->Misuse(), IsEmpty());
}

}  // namespace
