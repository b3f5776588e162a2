// On a platform whose voices keep resampler state, a one-shot that resamples never gets a
// voice that resampled before; fresh voices are made, and used ones destroyed, by the
// engine's own thread rather than in the play; plays at the output's rate and pitch 0
// reuse voices as before.
#include "sound_fixture.h"

#include <gmock/gmock.h>

#include <chrono>
#include <set>
#include <thread>

namespace brellow::testing {
namespace {

using ::testing::IsEmpty;

FakeOptions KeepingState() {
    FakeOptions options;
    options.voicesKeepResamplerState = true;  // 48000 Hz output
    return options;
}

class FreshVoices : public SoundFixture {
protected:
    FreshVoices() : SoundFixture(KeepingState()) {}

    // The voice each play's buffer went to, in order.
    std::vector<std::string> SubmittedTo(size_t mark = 0) {
        std::vector<std::string> out;
        for (const FakeCall& c : fake->Calls(LogFilter().Ops({"SubmitSourceBuffer"}).From(mark)))
            out.push_back(c.object);
        return out;
    }
    // Waits until the engine's thread has made `count` voices.
    bool WaitForVoicesMadeElsewhere(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (MadeElsewhere() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    size_t MadeElsewhere() {
        size_t n = 0;
        for (const FakeCall& c : fake->Calls(LogFilter().Ops({"CreateSourceVoice"})))
            n += c.thread != std::this_thread::get_id() && c.result == S_OK;
        return n;
    }
};

struct ResampleCase {
    const char* name;
    uint32_t rate;
    float pitch;
};

class FreshVoicesResampling : public FreshVoices, public ::testing::WithParamInterface<ResampleCase> {};

TEST_P(FreshVoicesResampling, NeverReuseAVoiceThatResampled) {
    const ResampleCase& c = GetParam();
    auto sound = LoadPcm(1, c.rate);
    for (int i = 0; i < 20; ++i) {
        sound->PlayOneShot(1, c.pitch, 0);
        fake->EndAllBuffers();
    }
    const auto voices = SubmittedTo();
    ASSERT_EQ(voices.size(), 20u);
    EXPECT_EQ(std::set<std::string>(voices.begin(), voices.end()).size(), voices.size())
        << "a voice served two plays: " << ::testing::PrintToString(voices);
    // The used voices go (the engine's thread sorts them out while plays come, a play
    // only when the stock is empty), and no more are kept than a small stock.
    sound->PlayOneShot(1, c.pitch, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine->OneShotVoiceCount() > 2u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(engine->OneShotVoiceCount(), 2u);
    EXPECT_THAT(fake->Misuse(), IsEmpty());
}

// Where the back end allows no thread of the engine's own (Windows), the play makes the
// fresh voice and the host destroys the used ones: still one voice a play, and they do
// not pile up.
class FreshVoicesWithoutAThread : public SoundFixture {
protected:
    static FakeOptions NoThread() {
        FakeOptions options = KeepingState();
        options.voiceThreadAllowed = false;
        return options;
    }
    FreshVoicesWithoutAThread() : SoundFixture(NoThread()) {}
};

TEST_F(FreshVoicesWithoutAThread, ThePlayMakesAFreshVoiceAndTheHostDestroysTheUsedOnes) {
    auto sound = LoadPcm(1, 22050);
    std::set<std::string> served;
    for (int i = 0; i < 20; ++i) {
        const size_t mark = fake->Calls(LogFilter()).size();
        sound->PlayOneShot(1, 0.0f, 0);
        const auto submitted = fake->Calls(LogFilter().Ops({"SubmitSourceBuffer"}).From(mark));
        ASSERT_EQ(submitted.size(), 1u);
        EXPECT_TRUE(served.insert(submitted[0].object).second) << submitted[0].object << " served two plays";
        fake->EndAllBuffers();
    }
    for (const FakeCall& c : fake->Calls(LogFilter().Ops({"CreateSourceVoice", "DestroyVoice"})))
        EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.op << " off the host thread";
    EXPECT_LE(engine->OneShotVoiceCount(), 2u);
    EXPECT_LE(fake->LiveSourceVoices().size(), 2u);
    EXPECT_THAT(fake->Misuse(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sound, FreshVoicesResampling,
                         ::testing::Values(ResampleCase{"OtherRate", 22050, 0.0f},
                                           ResampleCase{"OutputRatePitched", 48000, 0.5f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FreshVoices, PlaysAtTheOutputRateAndPitchZeroReuseTheirVoice) {
    auto sound = LoadPcm(1, 48000);
    for (int i = 0; i < 10; ++i) {
        sound->PlayOneShot(0.5f, 0, i % 2 ? 0.5f : 0.0f);
        fake->EndAllBuffers();
    }
    const auto voices = SubmittedTo();
    EXPECT_EQ(std::set<std::string>(voices.begin(), voices.end()).size(), 1u)
        << ::testing::PrintToString(voices);
    // A pitched play leaves its voice to no one.
    sound->PlayOneShot(1, 0.25f, 0);
    fake->EndAllBuffers();
    const std::string pitched = SubmittedTo().back();
    const size_t mark = fake->Mark();
    for (int i = 0; i < 3; ++i) {
        sound->PlayOneShot(1, 0, 0);
        fake->EndAllBuffers();
    }
    for (const std::string& voice : SubmittedTo(mark)) EXPECT_NE(voice, pitched);
}

// Once the engine's thread has a stock, resampling plays make and destroy no voice
// themselves; what was made is destroyed when the engine goes (the fake's leak check).
TEST_F(FreshVoices, VoicesAreMadeAndDestroyedOffThePlayPath) {
    auto sound = LoadPcm(1, 22050);
    sound->PlayOneShot(1, 0, 0);  // asks for a stock of the class
    fake->EndAllBuffers();
    ASSERT_TRUE(WaitForVoicesMadeElsewhere(4));
    for (int i = 0; i < 4; ++i) {
        const size_t mark = fake->Mark();
        sound->PlayOneShot(1, 0, 0);
        fake->EndAllBuffers();
        for (const FakeCall& c : fake->Calls(LogFilter().From(mark).Ops({"CreateSourceVoice", "DestroyVoice"})))
            EXPECT_NE(c.thread, std::this_thread::get_id()) << c.Text() << " was made in the play";
        // The thread's stock refills; wait so that each play finds one.
        ASSERT_TRUE(WaitForVoicesMadeElsewhere(4 + size_t(i) + 1));
    }
    EXPECT_THAT(fake->Misuse(), IsEmpty());
}

}  // namespace
}  // namespace brellow::testing
