// One-shot plays handed to the audio thread: once the platform runs processing passes, a
// play's level, Start and SubmitSourceBuffer calls are made at the start of the next
// pass. What is made, in which order and on which thread; failures there; plays of a
// sound or engine that goes before the pass.
#include "sound_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace brellow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr HRESULT kInvalidCall = brellow::platform::kInvalidCall;

class HandOver : public SoundFixture {
protected:
    // Platform calls on `object` since `mark` that were made on the audio thread.
    std::vector<std::string> AudioThreadCalls(const std::string& object, size_t mark) {
        std::vector<std::string> out;
        for (const FakeCall& c : fake->Calls(LogFilter().Of(object).From(mark)))
            if (c.audioThread && !c.callback) out.push_back(c.Text());
        return out;
    }
    // The engine learns that passes run from the first one.
    void StartPasses() { ASSERT_EQ(fake->RunProcessingPass(), 1u); }
};

std::vector<std::string> Renamed(std::vector<std::string> calls, const std::string& from,
                                 const std::string& to) {
    for (std::string& call : calls)
        for (size_t at = call.find(from); at != std::string::npos; at = call.find(from, at + to.size()))
            call.replace(at, from.size(), to);
    return calls;
}

struct LevelsCase {
    const char* name;
    uint16_t channels;
    float volume, pitch, pan;
};

class HandOverCalls : public HandOver, public ::testing::WithParamInterface<LevelsCase> {};

// The audio thread makes exactly the calls a play made itself before passes ran, with
// the same values; the host makes none of them.
TEST_P(HandOverCalls, ThePassMakesTheCallsThePlayMadeBefore) {
    const LevelsCase& c = GetParam();
    auto sound = LoadPcm(c.channels);
    size_t mark = fake->Mark();
    sound->PlayOneShot(c.volume, c.pitch, c.pan);  // no pass yet: made here
    const auto direct = CallsOn("Source#1", mark);
    ASSERT_GE(direct.size(), 2u);
    const FakeCall directSubmit = Last("SubmitSourceBuffer", mark);

    engine.reset();
    engine = std::make_unique<DirectX::AudioEngine>();
    auto again = LoadPcm(c.channels);
    StartPasses();
    mark = fake->Mark();
    again->PlayOneShot(c.volume, c.pitch, c.pan);
    EXPECT_THAT(CallsOn("Source#2", mark), IsEmpty());
    EXPECT_EQ(again->PendingOneShots(), 1u);
    EXPECT_THAT(AudioThreadCalls("Source#2", mark), IsEmpty());

    StartPasses();
    EXPECT_EQ(AudioThreadCalls("Source#2", mark), Renamed(direct, "Source#1", "Source#2"));
    EXPECT_THAT(CallsOn("Source#2", mark), IsEmpty());
    const FakeCall submit = Last("SubmitSourceBuffer", mark);
    EXPECT_EQ(submit.buffer->pContext, submit.pointer);
    EXPECT_NE(submit.buffer->pContext, directSubmit.buffer->pContext) << "the second sound's own";
    EXPECT_EQ(submit.buffer->AudioBytes, directSubmit.buffer->AudioBytes);
    EXPECT_THAT(fake->Misuse(), IsEmpty());
    EXPECT_EQ(again->PendingOneShots(), 1u);
    fake->EndAllBuffers();
    EXPECT_EQ(again->PendingOneShots(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sound, HandOverCalls,
                         ::testing::Values(LevelsCase{"Defaults", 1, 1, 0, 0},
                                           LevelsCase{"Volume", 1, 0.5f, 0, 0},
                                           LevelsCase{"Pitch", 1, 1, -1, 0},
                                           LevelsCase{"PanMono", 1, 1, 0, -0.5f},
                                           LevelsCase{"AllThree", 2, 0.8f, 0.5f, 0.25f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reuse works as before: an idle voice is taken on the host, and a voice that holds the
// play's levels gets only Start and the buffer at the pass.
TEST_F(HandOver, AReusedVoiceGetsOnlyWhatItDoesNotHold) {
    auto sound = LoadPcm(1);
    StartPasses();
    sound->PlayOneShot(0.5f, 0.5f, -1);
    StartPasses();
    fake->EndAllBuffers();
    const size_t mark = fake->Mark();
    sound->PlayOneShot(0.5f, 0.5f, -1);
    StartPasses();
    EXPECT_THAT(AudioThreadCalls("Source#1", mark),
                ElementsAre("Source#1.Start(0, 0)", StartsWith("Source#1.SubmitSourceBuffer(")));
    EXPECT_EQ(fake->SourceVoices().size(), 1u);
}

struct DeferredCase {
    const char* op;
    bool level;  // a level call: the next play must send it again
};

class HandOverFailure : public HandOver, public ::testing::WithParamInterface<DeferredCase> {};

// A call that fails on the audio thread: the play has returned normally; the one-shot
// does not play, its count and voice come back, and the failure is kept to be told.
TEST_P(HandOverFailure, IsKeptOnceAndLeavesTheVoiceReusable) {
    const DeferredCase& c = GetParam();
    auto sound = LoadPcm(1);
    StartPasses();
    fake->FailNext(c.op, kInvalidCall);
    sound->PlayOneShot(0.5f, 0.5f, -1, 7);  // does not raise: nothing has been tried yet
    uint64_t player = 0;
    const char* call = nullptr;
    HRESULT result = S_OK;
    EXPECT_FALSE(engine->TakeDeferredFailure(player, call, result));

    StartPasses();
    EXPECT_EQ(sound->PendingOneShots(), 0u);
    EXPECT_TRUE(fake->Source("Source#1")->queued.empty());
    ASSERT_TRUE(engine->TakeDeferredFailure(player, call, result));
    EXPECT_EQ(player, 7u) << "kept for the thread that played it";
    EXPECT_STREQ(call, c.op);
    EXPECT_EQ(result, kInvalidCall);
    EXPECT_FALSE(engine->TakeDeferredFailure(player, call, result)) << "told once";

    const size_t mark = fake->Mark();
    sound->PlayOneShot(0.5f, 0.5f, -1);
    StartPasses();
    EXPECT_EQ(fake->SourceVoices().size(), 1u) << "the same voice plays again";
    EXPECT_EQ(sound->PendingOneShots(), 1u);
    const auto calls = AudioThreadCalls("Source#1", mark);
    const bool resent =
        std::any_of(calls.begin(), calls.end(), [&](const std::string& s) { return s.find(c.op) != std::string::npos; });
    if (c.level) {
        EXPECT_TRUE(resent) << "what the voice holds is unknown after the failure";
    }
    EXPECT_EQ(calls.back().rfind("Source#1.SubmitSourceBuffer(", 0), 0u);
    EXPECT_THAT(fake->Misuse(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sound, HandOverFailure,
                         ::testing::Values(DeferredCase{"SetVolume", true},
                                           DeferredCase{"SetFrequencyRatio", true},
                                           DeferredCase{"SetOutputMatrix", true},
                                           DeferredCase{"Start", false},
                                           DeferredCase{"SubmitSourceBuffer", false}),
                         [](const auto& info) { return std::string(info.param.op); });

// A sound destroyed while plays of it wait for the pass: they are dropped, its record
// is kept only until the pass has given them back, and their voices serve the next sound.
TEST_F(HandOver, ASoundDestroyedBeforeThePassDropsItsQueuedPlays) {
    auto doomed = LoadPcm(1);
    auto other = LoadPcm(1);
    StartPasses();
    doomed->PlayOneShot(1, 0, 0);   // Source#1
    other->PlayOneShot(0.5f, 0, 0);  // Source#2
    doomed->PlayOneShot(1, 0, 0);   // Source#3
    const size_t mark = fake->Mark();
    doomed.reset();
    EXPECT_THAT(fake->Calls(LogFilter().From(mark).Ops({"Start", "SubmitSourceBuffer"})), IsEmpty());
    EXPECT_EQ(engine->RetiredSoundCount(), 1u) << "the audio thread still holds its plays";
    StartPasses();
    EXPECT_THAT(AudioThreadCalls("Source#1", mark), IsEmpty());
    EXPECT_THAT(AudioThreadCalls("Source#3", mark), IsEmpty());
    EXPECT_THAT(AudioThreadCalls("Source#2", mark),
                ElementsAre("Source#2.SetVolume(0.5, 0)", "Source#2.Start(0, 0)",
                            StartsWith("Source#2.SubmitSourceBuffer(")));
    EXPECT_EQ(other->PendingOneShots(), 1u);
    other->PlayOneShot(1, 0, 0);
    other->PlayOneShot(1, 0, 0);
    EXPECT_EQ(fake->SourceVoices().size(), 3u) << "the dropped plays' voices are idle again";
    EXPECT_EQ(engine->RetiredSoundCount(), 0u);
}

// Played and applied, then destroyed: the sound's voices are stopped as before, and its
// record waits for the flushed buffers' reports.
TEST_F(HandOver, ASoundDestroyedAfterThePassStopsItsVoices) {
    auto doomed = LoadPcm(1);
    StartPasses();
    doomed->PlayOneShot(1, 0, 0);
    StartPasses();
    const size_t mark = fake->Mark();
    doomed.reset();
    EXPECT_THAT(fake->HostCalls("Source#1", mark),
                ElementsAre("Source#1.GetState(0x100)", "Source#1.Stop(0, 0)", "Source#1.FlushSourceBuffers()"));
    EXPECT_EQ(engine->RetiredSoundCount(), 1u);
    fake->DeliverFlushed();
    auto next = LoadPcm(1);
    next->PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine->RetiredSoundCount(), 0u);
}

// A sound destroyed while the audio thread is inside one of its plays' calls (a slow
// platform call, a preempted thread): destruction returns at once, without waiting for
// that thread; the pass stops the play it was applying before it can be mixed and drops
// the play behind it; none is left playing, no voice or count is lost.
struct StallCase {
    const char* op;
    float volume;
};

class HandOverStall : public HandOver, public ::testing::WithParamInterface<StallCase> {};

TEST_P(HandOverStall, DestructionReturnsAtOnceAndThePassStopsThePlay) {
    const StallCase& c = GetParam();
    auto sound = LoadPcm(1);
    StartPasses();
    sound->PlayOneShot(c.volume, 0, 0);  // Source#1
    sound->PlayOneShot(1, 0, 0);         // Source#2
    fake->PauseNextOnAudioThread(c.op);
    std::thread pass([&] { fake->RunProcessingPass(); });
    ASSERT_TRUE(fake->WaitUntilPaused(std::chrono::seconds(5)));
    const size_t mark = fake->Mark();
    sound.reset();
    // Still paused: the host did not wait for the audio thread.
    EXPECT_TRUE(fake->WaitUntilPaused(std::chrono::milliseconds(0)));
    fake->ResumeAudioThread();
    pass.join();

    const auto log = fake->Log(LogFilter().Of("Source#1").From(mark).Ops({"SubmitSourceBuffer", "Stop"}));
    EXPECT_THAT(log, ElementsAre(StartsWith("Source#1.SubmitSourceBuffer("), "Source#1.Stop(0, 0)"))
        << "the play reached its voice after the host looked, and the pass stopped it";
    const auto stops = fake->Calls(LogFilter().Of("Source#1").From(mark).Ops({"Stop", "FlushSourceBuffers"}));
    ASSERT_FALSE(stops.empty());
    EXPECT_TRUE(stops.back().audioThread);
    EXPECT_THAT(AudioThreadCalls("Source#2", mark), IsEmpty()) << "the play behind it is dropped";
    for (const char* voice : {"Source#1", "Source#2"})
        EXPECT_TRUE(fake->Source(voice)->queued.empty()) << voice << " was left playing";
    fake->DeliverFlushed();
    auto next = LoadPcm(1);
    next->PlayOneShot(1, 0, 0);
    next->PlayOneShot(1, 0, 0);
    EXPECT_EQ(fake->SourceVoices().size(), 2u) << "both voices came back";
    EXPECT_EQ(engine->RetiredSoundCount(), 0u);
    EXPECT_THAT(fake->Misuse(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sound, HandOverStall,
                         ::testing::Values(StallCase{"SetVolume", 0.5f},
                                           StallCase{"SubmitSourceBuffer", 1.0f}),
                         [](const auto& info) { return std::string(info.param.op); });

// A play handed over and then cancelled (its sound reloaded before the pass) never set
// its levels on the voice: the next play on that voice sends its own levels again, even
// when they equal the cancelled play's.
struct CancelledLevelsCase {
    const char* name;
    float first[3];      // played and heard: what the voice holds
    float cancelled[3];  // handed over, then cancelled
    const char* resent;  // the call the third play (at the cancelled play's levels) needs
};

class HandOverCancelledLevels : public HandOver,
                                public ::testing::WithParamInterface<CancelledLevelsCase> {};

TEST_P(HandOverCancelledLevels, LeaveTheVoiceLevelsUnknown) {
    const CancelledLevelsCase& c = GetParam();
    auto a = LoadPcm(1);
    StartPasses();
    a->PlayOneShot(c.first[0], c.first[1], c.first[2]);
    StartPasses();
    fake->EndAllBuffers();

    auto b = LoadPcm(1);
    b->PlayOneShot(c.cancelled[0], c.cancelled[1], c.cancelled[2]);
    b.reset();  // the slot reloaded within the same pass
    StartPasses();
    ASSERT_EQ(fake->Count("SubmitSourceBuffer"), 1u) << "the cancelled play was not made";

    const size_t mark = fake->Mark();
    a->PlayOneShot(c.cancelled[0], c.cancelled[1], c.cancelled[2]);
    StartPasses();
    ASSERT_EQ(fake->SourceVoices().size(), 1u) << "one voice throughout";
    std::vector<std::string> calls = AudioThreadCalls("Source#1", mark);
    for (const std::string& call : CallsOn("Source#1", mark)) calls.push_back(call);
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [&](const std::string& s) { return s.rfind(std::string("Source#1.") + c.resent, 0) == 0; }))
        << ::testing::PrintToString(calls);
    EXPECT_THAT(fake->Misuse(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sound, HandOverCancelledLevels,
                         ::testing::Values(
                             CancelledLevelsCase{"Volume", {0.25f, 0, 0}, {0.75f, 0, 0}, "SetVolume(0.75"},
                             CancelledLevelsCase{"Pan", {1, 0, -1}, {1, 0, 1}, "SetOutputMatrix("},
                             CancelledLevelsCase{"Pitch", {1, -1, 0}, {1, 1, 0}, "SetFrequencyRatio(2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An engine that goes with plays still queued gives them up before its voices go; the
// fake's guard checks that no voice call comes after its voice is destroyed.
TEST_F(HandOver, AnEngineDestroyedBeforeThePassDropsItsQueuedPlays) {
    auto sound = LoadPcm(1);
    StartPasses();
    for (int i = 0; i < 5; ++i) sound->PlayOneShot(1, 0, 0);
    const size_t mark = fake->Mark();
    engine.reset();
    EXPECT_EQ(fake->RunProcessingPass(), 0u) << "no callback is left registered";
    EXPECT_EQ(fake->Count("SubmitSourceBuffer"), 0u);
    EXPECT_THAT(fake->Log(LogFilter().From(mark).Ops({"Start", "SubmitSourceBuffer"})), IsEmpty());
    EXPECT_THAT(fake->Misuse(), IsEmpty());
    EXPECT_EQ(sound->PendingOneShots(), 0u);
}

// While the audio thread makes no passes, plays queue up. Each holds its voice until
// the audio thread has finished with it, cancelled ones too, so the queue outlasts the
// voices: once they run out a play is dropped, and none is made on the host.
TEST_F(HandOver, WhilePassesStallPlaysQueueUntilTheVoicesRunOut) {
    StartPasses();
    const size_t limit = 1023;
    {
        auto cancelled = LoadPcm(1);
        for (size_t i = 0; i < 1000; ++i) cancelled->PlayOneShot(1, 0, 0);
    }
    auto last = LoadPcm(1);
    for (size_t i = 1000; i < limit; ++i) last->PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine->DroppedOneShots(), 0u);
    last->PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine->DroppedOneShots(), 1u) << "every voice is held";
    EXPECT_EQ(fake->Count("SubmitSourceBuffer"), 0u) << "nothing made on the host";
    StartPasses();
    EXPECT_EQ(fake->Count("SubmitSourceBuffer"), limit - 1000) << "the cancelled plays stay cancelled";
    // The cancelled plays' voices serve new plays.
    for (int i = 0; i < 10; ++i) last->PlayOneShot(1, 0, 0);
    EXPECT_EQ(engine->DroppedOneShots(), 1u);
    EXPECT_EQ(fake->SourceVoices().size(), limit);
    StartPasses();
    EXPECT_EQ(fake->Count("SubmitSourceBuffer"), limit - 1000 + 10);
    EXPECT_THAT(fake->Misuse(), IsEmpty());
}

}  // namespace
}  // namespace brellow::testing
