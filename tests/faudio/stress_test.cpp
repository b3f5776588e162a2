// Sounds destroyed while their one-shots play, over and over, on the real back end.
// Run under AddressSanitizer and ThreadSanitizer: a report of either is the failure
// this test exists to find. BRELLOW_STRESS_ROUNDS sets the number of rounds.
#include "capture.h"

#include "engine/audio_engine.h"
#include "sound/sound_effect.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using namespace std::chrono_literals;
using namespace brellow::testing;
using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;

int Rounds() {
    const char* text = std::getenv("BRELLOW_STRESS_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 4000;
}

// Short sounds of every voice class: keyed PCM, float and ADPCM voices, and unkeyed
// ones made from the file's own record.
std::vector<Bytes> StressFiles() {
    std::vector<Bytes> files;
    const auto wav = [](Bytes fmt, Bytes data) {
        return WavBuilder().Add("fmt ", std::move(fmt)).Add("data", std::move(data)).Build();
    };
    files.push_back(wav(FmtPcm(44100, 1, 16), SineSamples(SampleKind::Pcm16, 1, 44100, 441)));
    files.push_back(wav(FmtPcm(22050, 2, 16), SineSamples(SampleKind::Pcm16, 2, 22050, 1764)));
    files.push_back(wav(FmtPcm(48000, 1, 8), SineSamples(SampleKind::Pcm8, 1, 48000, 2400)));
    files.push_back(wav(FmtFloat(44100, 2), SineSamples(SampleKind::Float32, 2, 44100, 882)));
    files.push_back(wav(FmtAdpcm(44100, 1, 64),
                        EncodeMsAdpcm(SinePcm16(440, 0.5, 44100, 640), 1, 64)));
    files.push_back(wav(FmtExtensible(32000, 1, 32, 24, 0, 1),
                        SineSamples(SampleKind::Pcm32, 1, 32000, 1600)));
    return files;
}

TEST(Stress, SoundsDestroyedWhileTheirOneShotsPlay) {
    // Thousands of plays: keep them off the disk.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);

    std::vector<std::unique_ptr<TempFile>> files;
    for (const auto& bytes : StressFiles()) files.push_back(std::make_unique<TempFile>(bytes));

    auto engine = std::make_unique<AudioEngine>();
    ASSERT_FALSE(engine->IsSilent());

    std::mt19937 random(12345);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const auto level = [&](float low, float high) {
        return std::uniform_real_distribution<float>(low, high)(random);
    };

    constexpr size_t kSlots = 8;
    std::vector<std::unique_ptr<SoundEffect>> sounds(kSlots);
    std::vector<std::unique_ptr<SoundEffectInstance>> instances(kSlots);
    const auto load = [&](size_t slot) {
        sounds[slot] = std::make_unique<SoundEffect>(
            engine.get(), files[pick(files.size())]->widePath().c_str());
    };
    for (size_t slot = 0; slot < kSlots; ++slot) load(slot);

    const int rounds = Rounds();
    size_t fired = 0, destroyedWhilePending = 0, mostRetired = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int shots = 1 + static_cast<int>(pick(3)); shots > 0; --shots) {
            sounds[pick(kSlots)]->PlayOneShot(level(0, 1), level(-1, 1), level(-1, 1));
            ++fired;
        }
        const size_t slot = pick(kSlots);
        switch (pick(4)) {
            case 0:
                instances[slot] = sounds[slot]->MakeInstance();
                instances[slot]->Play(pick(2) == 0);
                break;
            case 1:
                instances[slot].reset();
                break;
            default:
                break;
        }
        // The sound goes while its one-shots (and maybe its instance) still play.
        if (pick(2) == 0) {
            if (sounds[slot]->PendingOneShots() != 0) ++destroyedWhilePending;
            if (pick(2) == 0) instances[slot].reset();
            sounds[slot].reset();
            load(slot);
            mostRetired = std::max(mostRetired, engine->RetiredSoundCount());
        }
        if (pick(8) == 0) std::this_thread::sleep_for(std::chrono::microseconds(pick(2000)));
    }

    RecordProperty("oneShots", std::to_string(fired));
    RecordProperty("destroyedWhilePending", std::to_string(destroyedWhilePending));
    RecordProperty("mostRetired", std::to_string(mostRetired));
    RecordProperty("voices", std::to_string(engine->OneShotVoiceCount()));
    // The run did what it is for: sounds went while their buffers were pending.
    EXPECT_GT(destroyedWhilePending, static_cast<size_t>(rounds) / 20);
    EXPECT_GT(mostRetired, 0u);
    // Voices are reused, so the list follows the plays in flight, not the plays made.
    EXPECT_LT(engine->OneShotVoiceCount(), fired / 10);

    // Every retired record is freed once the audio has drained.
    instances.clear();
    for (size_t slot = 1; slot < kSlots; ++slot) sounds[slot].reset();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (engine->RetiredSoundCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        sounds[0]->PlayOneShot(0, 0, 0);  // a voice request reaps what has ended
    }
    EXPECT_EQ(engine->RetiredSoundCount(), 0u);

    // And teardown with one-shots still playing.
    for (int i = 0; i < 16; ++i) sounds[0]->PlayOneShot(1, 0, 0);
    engine.reset();
    sounds.clear();
}

}  // namespace
}  // namespace brellow::test
