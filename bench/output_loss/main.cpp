// What an export call costs while the output is lost (every call checks it, and now and
// then one tries a new engine), against the same call with a working output. The fake
// platform stands in for the device: it loses its output on cue and makes reopening
// fail for as long as the run lasts. Build with -DBRELLOW_BUILD_BENCH=ON and tests on:
//   build/.../bench/output_loss/brellow_bench_output_loss
// Rows: Resume of a stopped instance (no platform call: the boundary alone), SetVolume
// of a looping instance (one platform call), a one-shot (a working output plays it; a
// lost one refuses it). Argument 0: output working; 1: output lost.
#include "brellow.h"

#include "api/library_state.h"
#include "fake_platform.h"
#include "wav_builder.h"

#include <benchmark/benchmark.h>

namespace {

using brellow::testing::FakeOptions;
using brellow::testing::FakePlatformGuard;
using brellow::testing::TempFile;

struct Session {
    explicit Session(bool lost) : fake(Options()) {
        brellow::api::ShutdownLibrary(false);
        CreateAudioEngine(2);
        CreateSoundEffectInstance(0, file.widePath().c_str());
        CreateSoundEffectInstance(1, file.widePath().c_str());
        SoundEffectInstancePlay(0);
        if (lost) {
            fake->FailAlways("CreateMasteringVoice", static_cast<HRESULT>(0x88960004u));
            fake->RaiseCriticalError(static_cast<HRESULT>(0x88960004u));
        }
    }
    ~Session() { brellow::api::ShutdownLibrary(false); }

    static FakeOptions Options() {
        FakeOptions options;
        options.logLimit = 64;
        options.failOnLeaks = false;
        options.failOnMisuse = false;
        return options;
    }

    FakePlatformGuard fake;
    TempFile file{brellow::testing::SimpleWav(brellow::testing::SampleKind::Pcm16, 1, 44100, 441)};
};

void Resume(benchmark::State& state) {
    Session session(state.range(0) != 0);
    for (auto _ : state) SoundEffectInstanceResume(1);
    state.SetLabel(state.range(0) ? "lost" : "working");
}

void SetVolume(benchmark::State& state) {
    Session session(state.range(0) != 0);
    for (auto _ : state) SoundEffectInstanceSetVolume(0, 0.5);
    state.SetLabel(state.range(0) ? "lost" : "working");
}

void OneShot(benchmark::State& state) {
    Session session(state.range(0) != 0);
    session.fake->StartAutoDelivery();  // finished one-shots free their voices
    for (auto _ : state) SoundEffectPlayVolPtchPan(1, 1.0, 0.0, 0.0);
    session.fake->StopAutoDelivery();
    state.SetLabel(state.range(0) ? "lost" : "working");
}

BENCHMARK(Resume)->Arg(0)->Arg(1);
BENCHMARK(SetVolume)->Arg(0)->Arg(1);
BENCHMARK(OneShot)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
