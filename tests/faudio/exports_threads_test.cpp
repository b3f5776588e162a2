// Every export called from several threads at once on the real back end: one-shots,
// reloads, instance control and levels, engine re-creation, the whole-game controls
// and BrellowLastError. Run
// under ThreadSanitizer and AddressSanitizer by scripts/test.d/45-stress.sh, where any
// report fails it; BRELLOW_STRESS_ROUNDS sets the calls per thread.
#include "brellow.h"

#include "api/library_state.h"
#include "engine/audio_engine.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brellow::test {
namespace {

using namespace brellow::testing;

int Rounds() {
    const char* text = std::getenv("BRELLOW_STRESS_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 4000;
}

constexpr uint32_t kMinSlots = 6;
constexpr uint32_t kMaxSlots = 10;
constexpr int kThreads = 4;

std::vector<std::unique_ptr<TempFile>> Files() {
    std::vector<std::unique_ptr<TempFile>> files;
    files.push_back(std::make_unique<TempFile>(SimpleWav(SampleKind::Pcm16, 1, 44100, 441)));
    files.push_back(std::make_unique<TempFile>(SimpleWav(SampleKind::Pcm16, 2, 22050, 2205)));
    files.push_back(std::make_unique<TempFile>(SimpleWav(SampleKind::Pcm8, 1, 48000, 960)));
    files.push_back(std::make_unique<TempFile>(SimpleWav(SampleKind::Float32, 2, 44100, 882)));
    return files;
}

struct Mistakes {
    std::atomic<int> wrongSuccess{0};  // a refused call whose thread saw no error text
    std::atomic<int> wrongFailure{0};  // a call that must work, with error text
    std::string first;                 // written once, by the thread that set `claimed`
    std::atomic<bool> claimed{false};
    void Note(std::atomic<int>& counter, const std::string& what) {
        if (counter.fetch_add(1) == 0 && !claimed.exchange(true)) first = what;
    }
};

void Worker(unsigned seed, const std::vector<std::unique_ptr<TempFile>>& files, Mistakes& mistakes) {
    std::mt19937 random(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    const auto level = [&](double low, double high) {
        if (pick(50) == 0) return std::numeric_limits<double>::quiet_NaN();
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    const int rounds = Rounds();
    for (int round = 0; round < rounds; ++round) {
        const uint32_t slot = pick(kMaxSlots);
        const uint32_t op = pick(1000);
        if (op < 400) {
            SoundEffectPlayVolPtchPan(slot, level(0, 1), level(-1, 1), level(-1, 1));
        } else if (op < 500) {
            SoundEffectInstancePlay(slot);
        } else if (op < 580) {
            SoundEffectInstanceStop(slot);
        } else if (op < 640) {
            SoundEffectInstancePause(slot);
        } else if (op < 700) {
            SoundEffectInstanceResume(slot);
        } else if (op < 760) {
            SoundEffectInstanceSetVolume(slot, level(0, 1));
        } else if (op < 820) {
            SoundEffectInstanceSetPitch(slot, level(-1, 1));
        } else if (op < 880) {
            SoundEffectInstanceSetPan(slot, level(-1, 1));
        } else if (op < 960) {
            CreateSoundEffectInstance(slot, files[pick(files.size())]->widePath().c_str());
        } else if (op < 964) {
            // The whole-game controls, from any thread, beside everything else.
            switch (pick(5)) {
                case 0: BrellowPauseAll(); break;
                case 1: BrellowResumeAll(); break;
                case 2: BrellowStopOneShots(pick(2) ? slot : BRELLOW_ALL_SLOTS); break;
                case 3: BrellowSetMasterVolume(level(0, 1)); break;
                default: {
                    BrellowSoundInfoData info = {};
                    info.size = sizeof(info);
                    BrellowSoundInfo(slot, &info);
                    break;
                }
            }
        } else if (op < 970) {
            BrellowEnd();
        } else if (op < 972) {
            if (CreateAudioEngine(kMinSlots + pick(kMaxSlots - kMinSlots + 1)) != 1)
                mistakes.Note(mistakes.wrongFailure, std::string("CreateAudioEngine: ") + BrellowLastError());
        } else {
            // The calling thread's own result, whatever the others are doing: a slot no
            // count reaches is refused, and slot 0 (loaded at the start, kept by every
            // count) always takes a level.
            SoundEffectInstanceStop(kMaxSlots + 40);
            const std::string refused = BrellowLastError();
            if (refused.find("out of range") == std::string::npos)
                mistakes.Note(mistakes.wrongSuccess, "slot past the end: \"" + refused + "\"");
            SoundEffectInstanceSetVolume(0, 0.5);
            const std::string accepted = BrellowLastError();
            if (!accepted.empty()) mistakes.Note(mistakes.wrongFailure, "slot 0: " + accepted);
        }
    }
}

TEST(ExportsFromThreads, EveryExportAtOnce) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    const auto files = Files();

    ASSERT_EQ(CreateAudioEngine(kMaxSlots), 1) << BrellowLastError();
    for (uint32_t slot = 0; slot < kMaxSlots; ++slot)
        ASSERT_EQ(CreateSoundEffectInstance(slot, files[slot % files.size()]->widePath().c_str()),
                  static_cast<int32_t>(slot))
            << BrellowLastError();
    ASSERT_NE(brellow::api::testing::CurrentEngine(), nullptr);
    ASSERT_FALSE(brellow::api::testing::CurrentEngine()->IsSilent());

    Mistakes mistakes;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(Worker, 1000u + static_cast<unsigned>(t), std::cref(files), std::ref(mistakes));
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(mistakes.wrongSuccess.load(), 0) << mistakes.first;
    EXPECT_EQ(mistakes.wrongFailure.load(), 0) << mistakes.first;
    // Still a working engine after all that, once a pause a thread left is ended.
    BrellowResumeAll();
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_STREQ(BrellowLastError(), "");
    ASSERT_NE(brellow::api::testing::CurrentEngine(), nullptr);
    EXPECT_GT(brellow::api::testing::CurrentEngine()->OneShotVoiceCount(), 0u);
    brellow::api::ShutdownLibrary(brellow::api::Teardown::Full);
}

}  // namespace
}  // namespace brellow::test
