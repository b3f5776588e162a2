// SDL's dummy driver opens one device at a time, as raw sound card devices do: a second
// engine cannot open beside the first. Changing the slot count must still work, and the
// new engine must really play (not fall back to the silent state).
#include "brellow.h"

#include "api/library_state.h"
#include "engine/audio_engine.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brellow::test {
namespace {

using namespace brellow::testing;

TEST(DeviceOpenedOnce, NewSlotCountAndSoundKeepsWorking) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    TempFile file(SimpleWav(SampleKind::Pcm16, 2, 44100, 4410));

    ASSERT_EQ(CreateAudioEngine(4), 1) << BrellowLastError();
    ASSERT_EQ(CreateSoundEffectInstance(0, file.widePath().c_str()), 0) << BrellowLastError();
    SoundEffectInstancePlay(0);
    ASSERT_STREQ(BrellowLastError(), "");

    for (const uint32_t count : {8u, 2u, 5u}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(CreateAudioEngine(count), 1) << BrellowLastError();
        DirectX::AudioEngine* engine = brellow::api::testing::CurrentEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_FALSE(engine->IsSilent());
        SoundEffectPlayVolPtchPan(0, 1, 0, 0);  // reloads slot 0 on the new engine
        EXPECT_STREQ(BrellowLastError(), "");
        EXPECT_EQ(engine->OneShotVoiceCount(), 1u) << "the one-shot got no voice";
        SoundEffectInstancePlay(0);
        EXPECT_STREQ(BrellowLastError(), "");
        SoundEffectInstanceStop(count);
        EXPECT_NE(std::string(BrellowLastError()).find("out of range"), std::string::npos)
            << BrellowLastError();
    }
    brellow::api::ShutdownLibrary(brellow::api::Teardown::Full);
}

}  // namespace
}  // namespace brellow::test
