// The exported C functions. Each is a thin wrapper: convert the arguments, run the
// operation inside Boundary() (which takes the library's one lock, catches everything
// and records the failure text for BrellowLastError), return the documented result.
#include "brellow.h"

#include "api/boundary.h"
#include "api/export_support.h"
#include "api/library_state.h"
#include "api/output_opener.h"
#include "engine/audio_engine.h"
#include "platform/hot_path.h"
#include "platform/xaudio2.h"
#include "platform/library_hold.h"
#include "sound/sound_effect.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Until the header carries the version.
#ifndef BRELLOW_VERSION_STRING
#define BRELLOW_VERSION_STRING "0.2.0"
#endif

using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;
using brellow::platform::PathChar;

using namespace brellow::api;

extern "C" {

BRELLOW_API int32_t CreateAudioEngine(uint32_t count) {
    const bool ok = Boundary([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        brellow::platform::CloseGraphAtHostExit(&CloseBeforeHostExit);
        LibraryState& state = State();
        // Tables past this are refused rather than left to the system's memory: reserving
        // overcommits, and filling a table too large is an out-of-memory kill, not an error.
        if (count > BRELLOW_MAX_SLOTS)
            Refuse(E_INVALIDARG, "Slot count %u is larger than the %u slots the library takes", count,
                   BRELLOW_MAX_SLOTS);
        // Room first: a count too large for memory changes nothing.
        state.effects.reserve(count);
        state.instances.reserve(count);
        state.paths.reserve(count);
        std::unique_ptr<AudioEngine> engine;
        try {
            engine = NewEngine();
        } catch (const DirectX::detailed_failure& failure) {
            if (failure.get_result() != kDeviceInUse || !state.engine || state.engine->IsSilent())
                throw Described(failure);
            // The old output holds the device: close it, then open again. A failure now
            // leaves a silent engine that goes on trying to open the output (the slots
            // stay, detached, and play again once it has, or after a success here).
            state.engine.reset();
            try {
                engine = NewEngine();
            } catch (const DirectX::detailed_failure& again) {
                state.engine = std::make_unique<AudioEngine>(AudioEngine::NoOutput{});
                throw Described(again);
            }
        }
        std::unique_ptr<AudioEngine> previous = std::move(state.engine);
        state.engine = std::move(engine);
        previous.reset();
        ResizeTables(count);
        // A host's own new engine: slots play again when the host plays them.
        for (SlotSource& source : state.paths) source.playWhenBack = false;
    });
    return ok ? 1 : 0;
}

BRELLOW_API int32_t CreateSoundEffectInstance(uint32_t slot, const brellow_char16* fileName) {
    const bool ok = Boundary(
        [&] { LoadFileIntoSlot(slot, reinterpret_cast<const PathChar*>(fileName)); });
    return ok ? static_cast<int32_t>(slot) : -1;
}

BRELLOW_API BRELLOW_HOT void SoundEffectPlayVolPtchPan(uint32_t slot, double volume, double pitch,
                                           double pan) {
    size_t playing = 0;  // set when the one-shot was dropped
    const bool ok = Boundary([&] {
        LoadedSound(slot);
        ReloadIfDetached(slot);
        const AudioEngine& engine = *State().engine;
        const size_t droppedBefore = engine.DroppedOneShots();
        State().effects[slot]->PlayOneShot(ConvertLevel(volume, -kMaxVolume, kMaxVolume),
                                           ConvertLevel(pitch, -1.0f, 1.0f),
                                           ConvertLevel(pan, -1.0f, 1.0f), CurrentPlayer());
        if (engine.DroppedOneShots() != droppedBefore) playing = engine.OneShotVoiceCount();
    });
    if (ok && playing) NoteDroppedOneShot(playing);
}

BRELLOW_API void SoundEffectInstanceSetVolume(uint32_t slot, double volume) {
    Boundary([&] { LoadedInstance(slot).SetVolume(ConvertLevel(volume, -kMaxVolume, kMaxVolume)); });
}

BRELLOW_API void SoundEffectInstanceSetPitch(uint32_t slot, double pitch) {
    Boundary([&] { LoadedInstance(slot).SetPitch(ConvertLevel(pitch, -1.0f, 1.0f)); });
}

BRELLOW_API void SoundEffectInstanceSetPan(uint32_t slot, double pan) {
    Boundary([&] { LoadedInstance(slot).SetPan(ConvertLevel(pan, -1.0f, 1.0f)); });
}

BRELLOW_API void SoundEffectInstancePlay(uint32_t slot) {
    Boundary([&] {
        CheckSlot(slot);  // playing needs an engine
        LoadedInstance(slot);
        ReloadIfDetached(slot);
        SoundEffectInstance& instance = *State().instances[slot];
        instance.Play(true);
        State().paths[slot].playWhenBack =
            instance.GetState() == DirectX::Stopped &&
            (OutputStillLost() || State().engine->IsSilent());
    });
}

BRELLOW_API void SoundEffectInstancePause(uint32_t slot) {
    Boundary([&] {
        LoadedInstance(slot).Pause();
        State().paths[slot].playWhenBack = false;
    });
}

BRELLOW_API void SoundEffectInstanceResume(uint32_t slot) {
    Boundary([&] { LoadedInstance(slot).Resume(); });
}

BRELLOW_API void SoundEffectInstanceStop(uint32_t slot) {
    Boundary([&] {
        LoadedInstance(slot).Stop(true);
        State().paths[slot].playWhenBack = false;
    });
}

BRELLOW_API void BrellowShutdown(void) {
    Boundary(
        [] {
            DestroyEverything(false);
            // No graph is left: the platform's threads have ended, and the next engine
            // starts from the platform's entry points again.
            brellow::platform::ForgetAudioEntryPoints();
            brellow::platform::ReleaseLibraryHold();
        },
        false);
}

BRELLOW_API void BrellowEnd(void) {
    Boundary([] { CoUninitialize(); });
}

BRELLOW_API const char* BrellowLastError(void) { return t_lastError; }

BRELLOW_API int32_t BrellowInstanceState(uint32_t slot) {
    int32_t state = -1;
    Boundary([&] {
        CheckSlot(slot);  // -1 with no engine, as documented
        state = static_cast<int32_t>(LoadedInstance(slot).GetState());
    });
    return state;
}

BRELLOW_API int32_t BrellowLoadFromMemory(uint32_t slot, const void* data, uint64_t bytes) {
    const bool ok = Boundary([&] {
        CheckSlot(slot);
        auto sound = std::make_unique<SoundEffect>(State().engine.get(), data, bytes);
        SlotSource source{{}, sound->SharedBytes()};
        LoadSlot(slot, std::move(sound), std::move(source));
    });
    return ok ? static_cast<int32_t>(slot) : -1;
}

BRELLOW_API int32_t BrellowOutputState(void) {
    int32_t output = BRELLOW_OUTPUT_NO_ENGINE;
    Boundary([&] {
        const AudioEngine* engine = State().engine.get();
        if (!engine) return;
        if (engine->IsSilent())
            output = BRELLOW_OUTPUT_SILENT;
        else
            output = OutputStillLost() ? BRELLOW_OUTPUT_LOST : BRELLOW_OUTPUT_PLAYING;
    });
    return output;
}

BRELLOW_API const char* BrellowVersion(void) {
    Boundary([] {});
    return BRELLOW_VERSION_STRING;
}

// The back end answers both; they need no engine.
BRELLOW_API int32_t BrellowProbeOutput(char* text, uint32_t bytes) {
    int32_t result = -1;
    char detail[256] = "";
    Boundary([&] {
        const auto probe = brellow::platform::PlatformBackendFacts().probeOutput;
        if (probe == nullptr) Refuse("this audio back end cannot tell whether there is an output device");
        const int answer = probe(detail, sizeof(detail));
        result = answer > 0 ? 1 : answer == 0 ? 0 : -1;
    });
    if (text != nullptr && bytes > 0) std::snprintf(text, bytes, "%s", detail);
    return result;
}

BRELLOW_API int32_t BrellowCaptureToFile(const char* path) {
    const bool ok = Boundary([&] {
        const auto capture = brellow::platform::PlatformBackendFacts().captureToFile;
        if (capture == nullptr) Refuse("this audio back end cannot capture to a file");
        char reason[256] = "";
        if (!capture(path, reason, sizeof(reason))) throw std::runtime_error(reason);
    });
    return ok ? 1 : 0;
}

}  // extern "C"
