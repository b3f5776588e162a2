// Instances: the voice calls of every state transition, settings, looping, failures,
// and what an instance does when its sound or its engine goes first.
#include <cmath>
#include "sound_fixture.h"

#include "wave/wave_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using namespace brellow::testing;
using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;
using DirectX::SoundState;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr HRESULT kNoDevice = brellow::platform::kNoDevice;
constexpr HRESULT kInvalidCall = brellow::platform::kInvalidCall;
// NaN compares unequal to itself, so the tests below can't look for it in a getter; they check
// that the level from before is still there.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// 1000 mono frames, loop region 100..199.
const char kLoopedSubmit[] =
    "Source#1.SubmitSourceBuffer({flags=0x40 bytes=2000 data=ptr play=0,0 loop=100,100,255 ctx=null}, null)";
// It differs from the looped text only in its loop triple: with a loop count of 0 the 2000 bytes
// (1000 frames of 2 bytes) are played once, whatever loop region the file has.
const char kOnceSubmit[] =
    "Source#1.SubmitSourceBuffer({flags=0x40 bytes=2000 data=ptr play=0,0 loop=0,0,0 ctx=null}, null)";

// The tests count on the fake numbering voices in the order they are made: SetUp takes none, so
// the first play of a test gets Source#1. A play added to SetUp would shift the names in the
// expected texts.
class Instance : public SoundFixture {
protected:
    void SetUp() override {
        // Both ends of a "smpl" loop are part of it, so 100..199 is 199 - 100 + 1 = 100 frames,
        // and the submission reads loop=100,100.
        sound = Load(LoopedWav(1000, 100, 199));
        instance = sound->MakeInstance();
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a
        // null instance.
        ASSERT_NE(instance, nullptr);
    }
    // The instance goes before its sound, and both before the engine, which the base class holds
    // until its own destruction. Tests that need another order reset the pointers themselves;
    // resetting an empty one here does nothing. The silent engine test also calls this by hand.
    void TearDown() override {
        instance.reset();
        sound.reset();
    }
    // Sees Source#1 only and leaves out the acquisition calls. Tests that must also see calls on
    // the engine, or on a second voice, use HostCalls or CallsOn instead.
    std::vector<std::string> Voice(size_t mark) { return CallsOn("Source#1", mark); }

    std::unique_ptr<SoundEffect> sound;
    std::unique_ptr<SoundEffectInstance> instance;
};

// The mark comes after SetUp, yet the creation is in the list: making an instance takes no voice,
// the first play does. Start comes before the buffer is submitted, so a refused submission finds a
// voice that is already running.
TEST_F(Instance, FirstLoopedPlayTakesAVoiceStartsAndSubmitsTheLoopRegion) {
    EXPECT_FALSE(instance->HasVoice());
    EXPECT_TRUE(instance->IsAttached());
    const size_t mark = fake->Mark();
    instance->Play(true);
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("XAudio2#1.CreateSourceVoice({tag=1 ch=1 rate=22050 bits=16}, 0, 2, cb, null, null) -> Source#1",
                            "Source#1.Start(0, 0)", kLoopedSubmit));
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
    EXPECT_TRUE(instance->IsLooped());
    // The buffer is the sound's own audio.
    XAUDIO2_BUFFER described;
    XAUDIO2_BUFFER_WMA wma;
    sound->DescribeBuffer(described, wma);
    // Comparing pointers shows that the voice reads the sound's memory and not a copy. The audio
    // must therefore outlive the queued buffer, which is why destroying a sound first flushes the
    // voices that play it.
    EXPECT_EQ(Last("SubmitSourceBuffer").buffer->pAudioData, described.pAudioData);
}

TEST_F(Instance, PlayWithoutLoopSubmitsNoLoopAndClearsTheFlag) {
    instance->Play(true);
    instance->Stop(true);
    // Taken after the looped play and its stop, so that only the second play is compared. That
    // play has to replace the loop flag left by the first, since Stop(true) keeps it.
    const size_t mark = fake->Mark();
    instance->Play(false);
    EXPECT_THAT(Voice(mark), ElementsAre("Source#1.Start(0, 0)", kOnceSubmit));
    EXPECT_FALSE(instance->IsLooped());
    EXPECT_EQ(fake->SourceVoices().size(), 1u);  // the voice is kept and reused
}

// Ten stereo frames of 16 bits are 10 * 2 * 2 = 40 bytes. A loop length of 0 with a nonzero count
// means the whole buffer to XAudio2. The voice is Source#1 because the fixture's own instance has
// not played.
TEST_F(Instance, LoopedPlayOfAFileWithoutLoopRegionLoopsTheWholeSound) {
    auto plain = LoadPcm(2, 44100, 10);
    auto looped = plain->MakeInstance();
    looped->Play(true);
    EXPECT_EQ(Last("SubmitSourceBuffer").Text(),
              "Source#1.SubmitSourceBuffer({flags=0x40 bytes=40 data=ptr play=0,0 loop=0,0,255 ctx=null}, null)");
}

// --- the state table ----------------------------------------------------------------

enum class From { StoppedNoVoice, StoppedVoice, Playing, PlayingOnce, Paused };
enum class Op { PlayLooped, PlayOnce, StopNow, StopSoft, Pause, Resume };

// One row of the state table: bring the instance to `from`, do `op`, then compare the voice calls
// made by `op` alone, the state and the loop flag. An empty `calls` demands that the voice is not
// touched.
struct TransitionCase {
    const char* name;
    From from;
    Op op;
    std::vector<std::string> calls;  // on Source#1
    SoundState after;
    bool loopedAfter;
};

class InstanceTransition : public Instance, public ::testing::WithParamInterface<TransitionCase> {};

// Each starting state is reached through the public calls alone, so a broken Play, Stop or Pause
// shows up in rows about other operations too.
TEST_P(InstanceTransition, MakesExactlyItsVoiceCalls) {
    const TransitionCase& c = GetParam();
    switch (c.from) {
        case From::StoppedNoVoice:
            break;
        // Stop(true) keeps both the voice and the loop flag. That is why the rows starting here
        // expect IsLooped to be true after an operation that does nothing.
        case From::StoppedVoice:
            instance->Play(true);
            instance->Stop(true);
            break;
        case From::Playing:
            instance->Play(true);
            break;
        case From::PlayingOnce:
            instance->Play(false);
            break;
        case From::Paused:
            instance->Play(true);
            instance->Pause();
            break;
    }
    // Must stay between the two switches: taken earlier, the calls that set up the starting state
    // would count as calls of the operation.
    const size_t mark = fake->Mark();
    switch (c.op) {
        case Op::PlayLooped: instance->Play(true); break;
        case Op::PlayOnce: instance->Play(false); break;
        case Op::StopNow: instance->Stop(true); break;
        case Op::StopSoft: instance->Stop(false); break;
        case Op::Pause: instance->Pause(); break;
        case Op::Resume: instance->Resume(); break;
    }
    auto calls = Voice(mark);
    EXPECT_THAT(calls, ElementsAreArray(c.calls));
    EXPECT_EQ(instance->GetState(), c.after);
    EXPECT_EQ(instance->IsLooped(), c.loopedAfter);
}

// Some rows are easy to misread. Play(false) on a playing instance changes nothing, and on a
// paused one it only restarts the voice: the looped buffer is still queued, so the flag stays
// true. Stop(true) sends Stop and Flush even when the instance is already stopped, provided it has
// a voice. A soft stop leaves the state at Playing; on a looped sound it clears the flag and sends
// ExitLoop rather than Stop.
INSTANTIATE_TEST_SUITE_P(
    Sound, InstanceTransition,
    ::testing::Values(
        TransitionCase{"StoppedNoVoice_StopNow", From::StoppedNoVoice, Op::StopNow, {}, DirectX::Stopped, false},
        TransitionCase{"StoppedNoVoice_StopSoft", From::StoppedNoVoice, Op::StopSoft, {}, DirectX::Stopped, false},
        TransitionCase{"StoppedNoVoice_Pause", From::StoppedNoVoice, Op::Pause, {}, DirectX::Stopped, false},
        TransitionCase{"StoppedNoVoice_Resume", From::StoppedNoVoice, Op::Resume, {}, DirectX::Stopped, false},
        TransitionCase{"Stopped_PlayLooped", From::StoppedVoice, Op::PlayLooped,
                       {"Source#1.Start(0, 0)", kLoopedSubmit}, DirectX::Playing, true},
        TransitionCase{"Stopped_StopNow", From::StoppedVoice, Op::StopNow,
                       {"Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()"}, DirectX::Stopped, true},
        TransitionCase{"Stopped_Pause", From::StoppedVoice, Op::Pause, {}, DirectX::Stopped, true},
        TransitionCase{"Stopped_Resume", From::StoppedVoice, Op::Resume, {}, DirectX::Stopped, true},
        TransitionCase{"Playing_Play", From::Playing, Op::PlayOnce, {}, DirectX::Playing, true},
        TransitionCase{"Playing_StopNow", From::Playing, Op::StopNow,
                       {"Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()"}, DirectX::Stopped, true},
        TransitionCase{"Playing_StopSoftLooped", From::Playing, Op::StopSoft, {"Source#1.ExitLoop(0)"},
                       DirectX::Playing, false},
        TransitionCase{"Playing_StopSoftOnce", From::PlayingOnce, Op::StopSoft, {"Source#1.Stop(0x20, 0)"},
                       DirectX::Playing, false},
        TransitionCase{"Playing_Pause", From::Playing, Op::Pause, {"Source#1.Stop(0, 0)"}, DirectX::Paused, true},
        TransitionCase{"Playing_Resume", From::Playing, Op::Resume, {}, DirectX::Playing, true},
        TransitionCase{"Paused_Play", From::Paused, Op::PlayOnce, {"Source#1.Start(0, 0)"}, DirectX::Playing, true},
        TransitionCase{"Paused_Resume", From::Paused, Op::Resume, {"Source#1.Start(0, 0)"}, DirectX::Playing, true},
        TransitionCase{"Paused_Pause", From::Paused, Op::Pause, {}, DirectX::Paused, true},
        TransitionCase{"Paused_StopNow", From::Paused, Op::StopNow,
                       {"Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()"}, DirectX::Stopped, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first soft stop clears the loop flag, so the second one takes the path of a sound played
// once and sends Stop with the play-tails flag. The state remains Playing, because the instance
// does not learn when its buffer ends.
TEST_F(Instance, SoftStopEndsTheLoopFirstThenStopsWithTails) {
    instance->Play(true);
    const size_t mark = fake->Mark();
    instance->Stop(false);
    instance->Stop(false);
    EXPECT_THAT(Voice(mark), ElementsAre("Source#1.ExitLoop(0)", "Source#1.Stop(0x20, 0)"));
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
}

// A pause is a Stop without a flush. The one buffer stays queued, so Resume needs only a Start;
// submitting again would leave two buffers in the queue.
TEST_F(Instance, PauseKeepsTheQueueAndResumeContinuesIt) {
    instance->Play(true);
    instance->Pause();
    auto state = fake->Source("Source#1");
    EXPECT_FALSE(state->started);
    EXPECT_EQ(state->queued.size(), 1u);
    instance->Resume();
    state = fake->Source("Source#1");
    EXPECT_TRUE(state->started);
    EXPECT_EQ(state->queued.size(), 1u);
}

// --- settings -----------------------------------------------------------------------

TEST_F(Instance, SettingsMadeWithoutAVoiceAreSentByTheFirstPlayBeforeStart) {
    // One mark serves both halves: first nothing at all may have been sent since it, then the
    // play's calls are read from the same point.
    const size_t mark = fake->Mark();
    instance->SetVolume(0.5f);
    instance->SetPitch(1);
    instance->SetPan(-1);
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
    EXPECT_EQ(instance->GetVolume(), 0.5f);
    EXPECT_EQ(instance->GetPitch(), 1.0f);
    EXPECT_EQ(instance->GetPan(), -1.0f);

    instance->Play(true);
    auto calls = Voice(mark);
    // Fatal, because the checks below index up to calls[4].
    ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "Source#1.SetVolume(0.5, 0)");
    // The ratio is 2 to the power of the pitch: 1 gives 2, the highest the voice allows, as it was
    // created with a maximum ratio of 2; -1 gives 0.5.
    EXPECT_EQ(calls[1], "Source#1.SetFrequencyRatio(2, 0)");
    // rfind with position 0 matches only at the start of the text, so this is a prefix test. The
    // matrix values are left to the pan tests.
    EXPECT_EQ(calls[2].rfind("Source#1.SetOutputMatrix(null, 1, 2, [", 0), 0u) << calls[2];
    EXPECT_EQ(calls[3], "Source#1.Start(0, 0)");
    EXPECT_EQ(calls[4], kLoopedSubmit);
}

// The getters must still give the defaults 1, 0 and 0. A play sends only settings that differ from
// these, so here it goes straight to Start.
TEST_F(Instance, NaNSettingsOnAFreshInstanceSendNothing) {
    instance->SetVolume(kNaN);
    instance->SetPitch(kNaN);
    instance->SetPan(kNaN);
    EXPECT_EQ(instance->GetVolume(), 1.0f);
    EXPECT_EQ(instance->GetPitch(), 0.0f);
    EXPECT_EQ(instance->GetPan(), 0.0f);
    const size_t mark = fake->Mark();
    instance->Play(true);
    EXPECT_THAT(Voice(mark), ElementsAre("Source#1.Start(0, 0)", kLoopedSubmit));
}

// A NaN level means "unchanged": the level set before it stays, is never replaced by
// NaN on the voice (NaN would reach the whole mix), and is the one the next play sends.
struct NaNCase {
    const char* name;
    std::function<void(SoundEffectInstance&, float)> set;
    std::function<float(const SoundEffectInstance&)> get;
    float value;
    const char* sent;  // the call that carries `value` to the voice
};

// gtest finds this through the namespace of NaNCase. Without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const NaNCase& c, std::ostream* os) { *os << c.name; }

class InstanceNaN : public Instance, public ::testing::WithParamInterface<NaNCase> {};

// Both calls come before there is a voice, so this checks the stored level alone: the play must
// send `value`, neither NaN nor a return to the default, which would send nothing.
TEST_P(InstanceNaN, KeepsTheEarlierLevelForThePlayWithoutAVoice) {
    const NaNCase& c = GetParam();
    c.set(*instance, c.value);
    c.set(*instance, kNaN);
    EXPECT_EQ(c.get(*instance), c.value);
    const size_t mark = fake->Mark();
    instance->Play(true);
    EXPECT_THAT(Voice(mark), ElementsAre(c.sent, "Source#1.Start(0, 0)", kLoopedSubmit));
}

// Here the voice already has the level when NaN arrives. NaN must cause no call and leave the
// getter alone. The stop keeps the voice, yet the next play sends the level again, since starting
// from Stopped repeats the settings that differ from their defaults.
TEST_P(InstanceNaN, KeepsTheEarlierLevelOnTheVoiceAndForTheNextPlay) {
    const NaNCase& c = GetParam();
    instance->Play(true);
    c.set(*instance, c.value);
    size_t mark = fake->Mark();
    c.set(*instance, kNaN);
    EXPECT_THAT(Voice(mark), IsEmpty());
    EXPECT_EQ(c.get(*instance), c.value);
    instance->Stop(true);
    mark = fake->Mark();
    instance->Play(true);
    EXPECT_THAT(Voice(mark), ElementsAre(c.sent, "Source#1.Start(0, 0)", kLoopedSubmit));
}

// The values must differ from the defaults 1, 0 and 0, or the play would send no setting and the
// expected lists would not match. They also give short exact texts: pitch -1 becomes ratio 0.5,
// and pan -1 the matrix [1 0].
INSTANTIATE_TEST_SUITE_P(
    Sound, InstanceNaN,
    ::testing::Values(
        NaNCase{"Volume", [](SoundEffectInstance& i, float v) { i.SetVolume(v); },
                [](const SoundEffectInstance& i) { return i.GetVolume(); }, 0.25f,
                "Source#1.SetVolume(0.25, 0)"},
        NaNCase{"Pitch", [](SoundEffectInstance& i, float v) { i.SetPitch(v); },
                [](const SoundEffectInstance& i) { return i.GetPitch(); }, -1.0f,
                "Source#1.SetFrequencyRatio(0.5, 0)"},
        NaNCase{"Pan", [](SoundEffectInstance& i, float v) { i.SetPan(v); },
                [](const SoundEffectInstance& i) { return i.GetPan(); }, -1.0f,
                "Source#1.SetOutputMatrix(null, 1, 2, [1 0], 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SetterCase {
    const char* name;
    std::function<void(SoundEffectInstance&)> set;
    const char* call;  // null: only the matrix is checked
    float pan;         // for the matrix rows
};

class InstanceSetter : public Instance, public ::testing::WithParamInterface<SetterCase> {};

// The loop runs once playing and once paused, with the same value. The second round must still
// make its one call, so a setter with a voice sends unchanged values too. PanCentre shows the same
// for a default, which a play would leave out.
TEST_P(InstanceSetter, WithAVoiceSendsTheValueAtOnceInAnyState) {
    const SetterCase& c = GetParam();
    instance->Play(true);
    for (bool paused : {false, true}) {
        if (paused) instance->Pause();
        const size_t mark = fake->Mark();
        c.set(*instance);
        const auto calls = Voice(mark);
        ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
        if (c.call) {
            EXPECT_EQ(calls[0], c.call);
        } else {
            const FakeCall set = Last("SetOutputMatrix", mark);
            float expected[DirectX::kPanMatrixEntries];
            // `expected` is uninitialised until BuildPanMatrix succeeds, so a refusal has to end
            // the test here.
            ASSERT_TRUE(DirectX::BuildPanMatrix(c.pan, 1, expected));
            // One source channel to two outputs makes two entries; the rest of the array is not
            // part of the call.
            EXPECT_THAT(set.matrix, ElementsAreArray(expected, 2));
            EXPECT_EQ(set.pointer, nullptr);
            EXPECT_EQ(set.operationSet, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sound, InstanceSetter,
    ::testing::Values(
        SetterCase{"Volume", [](SoundEffectInstance& i) { i.SetVolume(0.25f); }, "Source#1.SetVolume(0.25, 0)", 0},
        SetterCase{"PitchUp", [](SoundEffectInstance& i) { i.SetPitch(1); }, "Source#1.SetFrequencyRatio(2, 0)", 0},
        SetterCase{"PitchDown", [](SoundEffectInstance& i) { i.SetPitch(-1); }, "Source#1.SetFrequencyRatio(0.5, 0)", 0},
        SetterCase{"PanCentre", [](SoundEffectInstance& i) { i.SetPan(0); }, nullptr, 0},
        SetterCase{"PanRight", [](SoundEffectInstance& i) { i.SetPan(1); }, nullptr, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The pan is set once before the voice exists and once after, covering both the play's path and
// the setter's. The count has no mark and so covers the whole test. Playing at the end shows that
// the play itself still went through.
TEST_F(Instance, PanOnASoundOfThreeChannelsIsStoredButNeverSent) {
    auto wide = LoadPcm(3);
    auto three = wide->MakeInstance();
    three->SetPan(0.5f);
    three->Play(true);
    three->SetPan(-0.5f);
    EXPECT_EQ(three->GetPan(), -0.5f);
    EXPECT_EQ(fake->Count("SetOutputMatrix"), 0u);
    EXPECT_EQ(three->GetState(), DirectX::Playing);
}

// Built on SoundFixture rather than Instance because the output format has to be chosen before the
// engine is made, and Instance passes no options on. Its test makes its own sound and instance.
class InstanceOnWideOutput : public SoundFixture {
protected:
    // Static, because it runs to supply the base class argument, before any part of the object is
    // constructed.
    static FakeOptions Twelve() {
        FakeOptions options;
        options.outputChannels = 12;
        options.outputChannelMask = 0;
        return options;
    }
    InstanceOnWideOutput() : SoundFixture(Twelve()) {}
};

// Two source channels to twelve outputs need 2 * 12 = 24 entries, more than BuildPanMatrix fills.
// Handing over only its array would make the platform read past the end, so the remaining entries
// must be there and be zero.
TEST_F(InstanceOnWideOutput, PanMatrixCoversEveryOutputChannelZeroBeyondThePan) {
    auto sound = LoadPcm(2);
    auto instance = sound->MakeInstance();
    instance->Play(true);
    instance->SetPan(-0.5f);
    const FakeCall set = Last("SetOutputMatrix");
    EXPECT_EQ(set.result, S_OK);
    ASSERT_EQ(set.matrix.size(), 24u);
    float pan[DirectX::kPanMatrixEntries];
    ASSERT_TRUE(DirectX::BuildPanMatrix(-0.5f, 2, pan));
    for (size_t i = 0; i < set.matrix.size(); ++i)
        EXPECT_EQ(set.matrix[i], i < DirectX::kPanMatrixEntries ? pan[i] : 0.0f) << i;
}

// Only the last value counts: -1 would have sent a ratio of 0.5, but 0 is the default again by the
// time of the play, so no ratio is sent at all.
TEST_F(Instance, SetPitchWithoutAVoiceComputesTheRatioOnlyAtPlay) {
    instance->SetPitch(-1);
    instance->SetPitch(0);
    const size_t mark = fake->Mark();
    instance->Play(true);
    EXPECT_EQ(fake->Count("SetFrequencyRatio"), 0u);
    EXPECT_THAT(Voice(mark), ElementsAre("Source#1.Start(0, 0)", kLoopedSubmit));
}

// --- failures -----------------------------------------------------------------------

struct InstanceFailureCase {
    const char* name;
    const char* op;
    From from;
    SoundState after;
    bool comException;  // else std::exception named after the op
};

class InstancePlayFailure : public Instance, public ::testing::WithParamInterface<InstanceFailureCase> {};

// A failure at any step of Play must leave the state from before the play, keep a voice that was
// made, and not spoil the next attempt.
TEST_P(InstancePlayFailure, RaisesAndKeepsTheStateAndTheVoice) {
    const InstanceFailureCase& c = GetParam();
    // All three settings differ from their defaults so that Play really makes all three setter
    // calls. With a default level the injected failure would find no call to hit and nothing would
    // be raised.
    instance->SetVolume(0.5f);
    instance->SetPitch(0.5f);
    instance->SetPan(0.5f);
    if (c.from == From::StoppedVoice) {
        instance->Play(true);
        instance->Stop(true);
    } else if (c.from == From::Paused) {
        instance->Play(true);
        instance->Pause();
    }
    // Armed after the preparation, so that it is the tested play that fails and not the one that
    // led to the starting state.
    fake->FailNext(c.op, kInvalidCall);
    try {
        instance->Play(true);
        ADD_FAILURE() << "nothing raised";
    } catch (const DirectX::com_exception& e) {
        EXPECT_TRUE(c.comException);
        EXPECT_EQ(e.get_result(), kInvalidCall);
    } catch (const std::exception& e) {
        EXPECT_FALSE(c.comException) << e.what();
        EXPECT_STREQ(e.what(), c.op);
    }
    EXPECT_EQ(instance->GetState(), c.after);
    // The voice is taken first, so a failure in any later step leaves the instance holding it for
    // the next play.
    const bool voiceMade = std::string(c.op) != "CreateSourceVoice";
    EXPECT_EQ(instance->HasVoice(), voiceMade);
    // Checked only for Stopped: an instance whose restart from Paused failed must keep its queued
    // buffer, or a later resume would have nothing to continue.
    if (voiceMade && c.after == DirectX::Stopped) {
        EXPECT_TRUE(fake->Source("Source#1")->queued.empty());
    }

    // Nothing is stuck: the next play works.
    instance->Play(true);
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
}

// The creation and the submission raise a plain exception carrying the name of the call; the other
// steps raise com_exception with the HRESULT. The rows from StoppedVoice test the path that reuses
// a voice, the StoppedNoVoice rows the one that makes it.
INSTANTIATE_TEST_SUITE_P(
    Sound, InstancePlayFailure,
    ::testing::Values(
        InstanceFailureCase{"CreateSourceVoice", "CreateSourceVoice", From::StoppedNoVoice, DirectX::Stopped, false},
        InstanceFailureCase{"SetVolume", "SetVolume", From::StoppedNoVoice, DirectX::Stopped, true},
        InstanceFailureCase{"SetFrequencyRatio", "SetFrequencyRatio", From::StoppedVoice, DirectX::Stopped, true},
        InstanceFailureCase{"SetOutputMatrix", "SetOutputMatrix", From::StoppedNoVoice, DirectX::Stopped, true},
        InstanceFailureCase{"Start", "Start", From::StoppedVoice, DirectX::Stopped, true},
        InstanceFailureCase{"StartFromPaused", "Start", From::Paused, DirectX::Paused, true},
        InstanceFailureCase{"SubmitSourceBuffer", "SubmitSourceBuffer", From::StoppedNoVoice, DirectX::Stopped, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The voice was started before the buffer was refused, so it would go on running with an empty
// queue. The instance has to stop and flush it before raising, and can then truthfully report
// Stopped.
TEST_F(Instance, FailedSubmissionStopsAndFlushesTheVoice) {
    fake->FailNext("SubmitSourceBuffer", E_FAIL);
    const size_t mark = fake->Mark();
    EXPECT_THROW(instance->Play(true), std::exception);
    EXPECT_THAT(Voice(mark), ElementsAre("Source#1.Start(0, 0)", std::string(kLoopedSubmit) + " -> 0x80004005",
                                         "Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()"));
    EXPECT_EQ(instance->GetState(), DirectX::Stopped);
}

// A platform whose queue holds 64 buffers counts flushed ones until their end has been
// reported. Restarts quicker than those reports fill it; the play that finds it full
// moves to a fresh voice, with the instance's settings, instead of failing.
TEST_F(Instance, RestartIntoAQueueFullOfFlushedBuffersTakesAFreshVoice) {
    instance->SetVolume(0.5f);
    instance->SetPan(-1);
    // Each round adds one buffer that is flushed but not yet reported as ended, so 64 rounds fill
    // the queue although nothing is left to play.
    for (int i = 0; i < 64; ++i) {
        instance->Play(true);
        instance->Stop(true);
    }
    // Fatal, because with a free place in the queue the next play would succeed on Source#1 and
    // the test would prove nothing.
    ASSERT_EQ(fake->Source("Source#1")->flushedUnreported, 64u);
    const size_t mark = fake->Mark();
    ASSERT_NO_THROW(instance->Play(true));
    // The first 8 characters are the name "Source#1"; the rest of the submission must be the same
    // on the new voice.
    const std::string fresh = std::string(kLoopedSubmit).replace(0, 8, "Source#2");
    // The old voice gets the settings, the Start and the refused submission. Its state is then
    // read, and it is destroyed before the replacement is created, so the instance holds one voice
    // at a time. Volume and pan have to be sent again because a new voice begins with default
    // levels.
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("Source#1.SetVolume(0.5, 0)", "Source#1.SetOutputMatrix(null, 1, 2, [1 0], 0)",
                            "Source#1.Start(0, 0)", std::string(kLoopedSubmit) + " -> 0x88960001",
                            "Source#1.GetState(0x100)", "Source#1.DestroyVoice()",
                            "XAudio2#1.CreateSourceVoice({tag=1 ch=1 rate=22050 bits=16}, 0, 2, cb, null, null) -> Source#2",
                            "Source#2.SetVolume(0.5, 0)", "Source#2.SetOutputMatrix(null, 1, 2, [1 0], 0)",
                            "Source#2.Start(0, 0)", fresh));
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
    EXPECT_TRUE(instance->IsLooped());
    EXPECT_EQ(fake->LiveSourceVoices(), std::vector<std::string>{"Source#2"});
    // The reports still due go nowhere: instance buffers carry no context.
    EXPECT_EQ(fake->DeliverFlushed(), 0u);
}

// Only a full queue moves the instance; when the fresh voice refuses too, the play fails
// as any failed submission does.
TEST_F(Instance, AFreshVoiceThatRefusesTooFailsThePlay) {
    for (int i = 0; i < 64; ++i) {
        instance->Play(true);
        instance->Stop(true);
    }
    // Tied to Source#2: the first refusal must come from the full queue of Source#1, since E_FAIL
    // there would fail the play without any move to a new voice.
    fake->Fail({"SubmitSourceBuffer", E_FAIL, "Source#2"});
    const size_t mark = fake->Mark();
    try {
        instance->Play(true);
        ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "SubmitSourceBuffer");
    }
    EXPECT_THAT(CallsOn("Source#2", mark),
                ElementsAre("Source#2.Start(0, 0)",
                            std::string(kLoopedSubmit).replace(0, 8, "Source#2") + " -> 0x80004005",
                            "Source#2.Stop(0, 0)", "Source#2.FlushSourceBuffers()"));
    EXPECT_EQ(instance->GetState(), DirectX::Stopped);
    // Voices already destroyed are counted here, so 2 means Source#1 and a single replacement. A
    // third would mean that the play kept on retrying.
    EXPECT_EQ(fake->SourceVoices().size(), 2u) << "one fresh voice per play, no more";
}

// Without a fresh voice the play fails with the engine's reason; the instance is left
// Stopped without a voice, and its next play takes one.
TEST_F(Instance, AFreshVoiceThatCannotBeMadeFailsThePlay) {
    for (int i = 0; i < 64; ++i) {
        instance->Play(true);
        instance->Stop(true);
    }
    // Source#1 already exists, so the next creation is the replacement made inside the play below.
    fake->FailNext("CreateSourceVoice", E_OUTOFMEMORY);
    try {
        instance->Play(true);
        ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "CreateSourceVoice");
    }
    EXPECT_EQ(instance->GetState(), DirectX::Stopped);
    EXPECT_FALSE(instance->HasVoice());
    // The full voice is given up before the new one is asked for, so a failed creation leaves the
    // instance with neither.
    EXPECT_THAT(fake->LiveSourceVoices(), IsEmpty());
    const size_t mark = fake->Mark();
    instance->Play(true);
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
    // A failed creation names no voice: the next one is the second.
    EXPECT_THAT(CallsOn("Source#2", mark),
                ElementsAre("Source#2.Start(0, 0)", std::string(kLoopedSubmit).replace(0, 8, "Source#2")));
}

// The state may change only once Start has succeeded. Had the failed resume already set Playing,
// the second Resume would do nothing and the voice would stay stopped.
TEST_F(Instance, FailedResumeStaysPaused) {
    instance->Play(true);
    instance->Pause();
    fake->FailNext("Start", kInvalidCall);
    EXPECT_THROW(instance->Resume(), DirectX::com_exception);
    EXPECT_EQ(instance->GetState(), DirectX::Paused);
    instance->Resume();
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
}

// A setter stores its value even when the voice refuses it, so the getter gives the new level, and
// a later play from Stopped can send it.
TEST_F(Instance, FailedSettersRaiseButKeepTheStoredValue) {
    instance->Play(true);
    struct Row {
        const char* op;
        std::function<void()> set;
        std::function<float()> get;
        float value;
    } rows[] = {
        {"SetVolume", [&] { instance->SetVolume(0.3f); }, [&] { return instance->GetVolume(); }, 0.3f},
        {"SetFrequencyRatio", [&] { instance->SetPitch(0.7f); }, [&] { return instance->GetPitch(); }, 0.7f},
        {"SetOutputMatrix", [&] { instance->SetPan(-0.4f); }, [&] { return instance->GetPan(); }, -0.4f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.op);
        // One failure per row, armed just before its setter; the previous row's has been used up
        // by then.
        fake->FailNext(r.op, kInvalidCall);
        try {
            r.set();
            ADD_FAILURE() << "nothing raised";
        } catch (const DirectX::com_exception& e) {
            EXPECT_EQ(e.get_result(), kInvalidCall);
        }
        EXPECT_EQ(r.get(), r.value);
    }
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
}

// --- silent, detached and destruction orders ---------------------------------------

TEST_F(Instance, SilentEnginePlaysNothingAndSettersStore) {
    TearDown();
    // The old engine must be gone before the failure is armed and the new engine made. Assigning
    // directly would build the second engine while the first still existed.
    engine.reset();
    fake->FailAlways("CreateMasteringVoice", kNoDevice);
    engine = std::make_unique<AudioEngine>();
    // Run again by hand, so that the sound and the instance belong to the silent engine.
    SetUp();
    const size_t mark = fake->Mark();
    EXPECT_NO_THROW(instance->Play(true));
    EXPECT_EQ(instance->GetState(), DirectX::Stopped);
    instance->SetVolume(0.5f);
    instance->SetPan(1);
    EXPECT_EQ(instance->GetVolume(), 0.5f);
    EXPECT_EQ(instance->GetPan(), 1.0f);
    instance->Pause();
    instance->Resume();
    instance->Stop(true);
    EXPECT_THAT(fake->HostCalls({}, mark), IsEmpty());
}

// The sound detaches its instances as it goes, so an instance may outlive it. Stop and Flush come
// before DestroyVoice because the queued buffer points into the audio about to be freed.
TEST_F(Instance, SoundFirstLeavesTheInstanceStoppedAndItsDestructionLeavesTheEngine) {
    instance->Play(true);
    const size_t mark = fake->Mark();
    sound.reset();
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()", "Source#1.DestroyVoice()"));
    EXPECT_EQ(instance->GetState(), DirectX::Stopped);
    EXPECT_FALSE(instance->HasVoice());
    EXPECT_FALSE(instance->IsAttached());

    // Detached from its sound: play does nothing, the rest still stores.
    size_t since = fake->Mark();
    EXPECT_NO_THROW(instance->Play(true));
    instance->SetVolume(0.5f);
    EXPECT_EQ(instance->GetVolume(), 0.5f);
    EXPECT_THAT(fake->HostCalls({}, since), IsEmpty());

    // Gone from the engine's set: the teardown does not reach it.
    instance.reset();
    since = fake->Mark();
    engine.reset();
    // No Source call appears in this list: the voice went with the sound, and the engine no longer
    // knows the instance.
    EXPECT_THAT(fake->HostCalls({}, since),
                ElementsAre("XAudio2#1.UnregisterForCallbacks(cb)", "XAudio2#1.StopEngine()", "Master#1.DestroyVoice()",
                            "XAudio2#1.Release()"));
}

// The reverse order: the engine makes its instances drop their voices first, as XAudio2 requires
// source voices to be gone before the mastering voice they feed is destroyed. The sound loses its
// engine as well.
TEST_F(Instance, EngineFirstDropsTheVoiceBeforeTheEngineStopsAndLeavesItDetached) {
    instance->Play(true);
    const size_t mark = fake->Mark();
    engine.reset();
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()", "Source#1.DestroyVoice()",
                            "XAudio2#1.UnregisterForCallbacks(cb)", "XAudio2#1.StopEngine()", "Master#1.DestroyVoice()",
                            "XAudio2#1.Release()"));
    EXPECT_EQ(instance->GetState(), DirectX::Stopped);
    EXPECT_FALSE(instance->HasVoice());
    EXPECT_FALSE(instance->IsAttached());
    EXPECT_FALSE(sound->HasEngine());

    // Covers the two destructions below too, so a call from either destructor to the released
    // engine would show up in the final check.
    const size_t since = fake->Mark();
    EXPECT_NO_THROW(instance->Play(true));
    instance->SetPitch(1);
    EXPECT_EQ(instance->GetPitch(), 1.0f);
    // Destroying both afterwards makes no engine call (the engine is gone).
    instance.reset();
    sound.reset();
    EXPECT_THAT(fake->HostCalls({}, since), IsEmpty());
}

TEST_F(Instance, DestroyingAnInstanceGivesItsVoiceBackAndLeavesTheSoundsList) {
    instance->Play(true);
    auto other = sound->MakeInstance();
    other->Play(true);  // Source#2
    size_t mark = fake->Mark();
    instance.reset();
    // Only DestroyVoice, without the Stop and Flush seen when the sound goes first.
    EXPECT_THAT(fake->HostCalls({}, mark), ElementsAre("Source#1.DestroyVoice()"));
    // The sound then tells only the instance that is left.
    mark = fake->Mark();
    // Had the destroyed instance stayed in the sound's list, this would reach a dangling pointer.
    // The calls must name Source#2 alone.
    sound.reset();
    EXPECT_THAT(fake->HostCalls({}, mark),
                ElementsAre("Source#2.Stop(0, 0)", "Source#2.FlushSourceBuffers()", "Source#2.DestroyVoice()"));
    EXPECT_FALSE(other->IsAttached());
}

TEST_F(Instance, InstanceBuffersNeverReachTheInstance) {
    instance->Play(false);
    // The play is not looped, so its single buffer can come to an end. The return value is the
    // number of buffers ended.
    EXPECT_EQ(fake->EndAllBuffers(), 1u);
    const auto ends = fake->Calls(LogFilter().Ops({"OnBufferEnd"}));
    ASSERT_EQ(ends.size(), 1u);
    // The platform hands back the context given at submission. It is null for instance buffers, so
    // the callback has nothing to lead it to the instance, which may be gone by then.
    EXPECT_EQ(ends[0].pointer, nullptr);
    // Nothing watches the voice: the state stays Playing after the sound ended.
    EXPECT_EQ(instance->GetState(), DirectX::Playing);
}

}  // namespace
