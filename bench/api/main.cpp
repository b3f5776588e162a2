// What the exported layer adds to a call, on the real back end (SDL's disk driver into
// /dev/null, ten times faster than real time, so one-shots end and their voices are
// reused as in a game). Each export is measured against the same operation called on
// the sound or instance directly, and the export lock on its own, uncontended, in the
// same run:
//   Play/export      SoundEffectPlayVolPtchPan
//   Play/direct      SoundEffect::PlayOneShot on a sound of the same engine
//   SetVolume/export SoundEffectInstanceSetVolume
//   SetVolume/direct SoundEffectInstance::SetVolume
//   ExportLock       taking and releasing a lock of the export lock's kind
#include "brellow.h"

#include "api/library_state.h"
#include "engine/audio_engine.h"
#include "sound/sound_effect.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// 100 frames of a 16-bit mono tone: a short sound, so that voices come back quickly.
std::string WriteTone() {
    char path[] = "/tmp/brellow-bench-api-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::vector<uint8_t> bytes;
    const auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const uint32_t frames = 100, data = frames * 2;
    bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
    put(36 + data, 4);
    bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4); put(1, 2); put(1, 2); put(44100, 4); put(88200, 4); put(2, 2); put(16, 2);
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    put(data, 4);
    for (uint32_t i = 0; i < frames; ++i)
        put(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.06))), 2);
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok ? path : std::string();
}

std::string g_tone;
std::u16string g_tonePath;

bool EnsureEngine() {
    if (brellow::api::testing::CurrentEngine() != nullptr) return true;
    if (CreateAudioEngine(2) != 1) return false;
    return CreateSoundEffectInstance(0, g_tonePath.c_str()) == 0;
}

// Every 256 plays the timer stops while the voices' buffers end, so that plays reuse
// idle voices rather than meet the one-shot bound.
// "voices" is the one-shot list's length afterwards: at the bound (1023) plays were
// refused, and the figure would not be a play's.
template <typename Play>
void PlayLoop(benchmark::State& state, Play&& play) {
    size_t n = 0;
    for (auto _ : state) {
        play();
        if (++n % 256 == 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state.ResumeTiming();
        }
    }
    state.counters["voices"] =
        static_cast<double>(brellow::api::testing::CurrentEngine()->OneShotVoiceCount());
}

void PlayExport(benchmark::State& state) {
    if (!EnsureEngine()) return state.SkipWithError("no engine");
    PlayLoop(state, [] { SoundEffectPlayVolPtchPan(0, 0.5, 0.0, 0.0); });
    if (BrellowLastError()[0] != '\0') state.SkipWithError(BrellowLastError());
}

void PlayDirect(benchmark::State& state) {
    if (!EnsureEngine()) return state.SkipWithError("no engine");
    DirectX::SoundEffect sound(brellow::api::testing::CurrentEngine(),
                               reinterpret_cast<const brellow::platform::PathChar*>(g_tonePath.c_str()));
    PlayLoop(state, [&] { sound.PlayOneShot(0.5f, 0.0f, 0.0f); });
}

void SetVolumeExport(benchmark::State& state) {
    if (!EnsureEngine()) return state.SkipWithError("no engine");
    SoundEffectInstancePlay(0);
    double volume = 0.5;
    for (auto _ : state) {
        SoundEffectInstanceSetVolume(0, volume);
        volume = 1.0 - volume;
    }
    SoundEffectInstanceStop(0);
}

void SetVolumeDirect(benchmark::State& state) {
    if (!EnsureEngine()) return state.SkipWithError("no engine");
    DirectX::SoundEffect sound(brellow::api::testing::CurrentEngine(),
                               reinterpret_cast<const brellow::platform::PathChar*>(g_tonePath.c_str()));
    auto instance = sound.MakeInstance();
    instance->Play(true);
    float volume = 0.5f;
    for (auto _ : state) {
        instance->SetVolume(volume);
        volume = 1.0f - volume;
    }
    instance->Stop(true);
}

void ExportLock(benchmark::State& state) {
    static std::mutex lock;
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(lock);
        benchmark::ClobberMemory();
    }
}

// A fixed count: the paused waits would otherwise grow with the count the library picks.
BENCHMARK(PlayExport)->Name("Play/export")->Iterations(200000);
BENCHMARK(PlayDirect)->Name("Play/direct")->Iterations(200000);
BENCHMARK(SetVolumeExport)->Name("SetVolume/export");
BENCHMARK(SetVolumeDirect)->Name("SetVolume/direct");
BENCHMARK(ExportLock);

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "disk", 0);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
    setenv("SDL_DISKAUDIODELAY", "1", 0);
    g_tone = WriteTone();
    if (g_tone.empty()) {
        std::fprintf(stderr, "cannot write the test sound\n");
        return 1;
    }
    g_tonePath.assign(g_tone.begin(), g_tone.end());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    brellow::api::ShutdownLibrary(brellow::api::Teardown::Full);
    std::remove(g_tone.c_str());
    return 0;
}
