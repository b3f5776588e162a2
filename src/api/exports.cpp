// The exported C functions. Each is a thin wrapper: convert the arguments, run the
// operation inside Boundary() (which catches everything and records the failure text
// for BrellowLastError), return the documented result.
#include "brellow.h"

#include "api/library_state.h"
#include "engine/audio_engine.h"
#include "sound/sound_effect.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Until the header carries the version.
#ifndef BRELLOW_VERSION_STRING
#define BRELLOW_VERSION_STRING "0.2.0"
#endif

using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;
using brellow::platform::PathChar;

namespace brellow::api {
namespace {

// Where a slot's sound came from: a file, or the library's copy of a memory block.
struct SlotSource {
    std::u16string path;
    std::shared_ptr<const DirectX::WaveBytes> bytes;
};

struct LibraryState {
    std::unique_ptr<AudioEngine> engine;
    std::vector<std::unique_ptr<SoundEffect>> effects;
    std::vector<std::unique_ptr<SoundEffectInstance>> instances;
    // For reloading a slot the engine left.
    std::vector<SlotSource> paths;
};

// Built on first use in static storage and never destroyed by the runtime, so that
// unloading runs the teardown in its fixed order (ShutdownLibrary) and nothing else.
alignas(LibraryState) unsigned char g_stateStorage[sizeof(LibraryState)];
LibraryState* g_state = nullptr;

LibraryState& State() {
    if (!g_state) g_state = new (g_stateStorage) LibraryState();
    return *g_state;
}

// Trivially destructible, so a thread's exit and an unload have nothing to run.
thread_local char t_lastError[4096];

void SetLastErrorText(const char* text) noexcept {
    std::snprintf(t_lastError, sizeof(t_lastError), "%s", text);
}

template <typename Operation>
bool Boundary(Operation&& operation) noexcept {
    try {
        operation();
        t_lastError[0] = '\0';
        return true;
    } catch (const DirectX::detailed_failure& failure) {
        SetLastErrorText(failure.detail().c_str());
    } catch (const std::bad_alloc&) {
        SetLastErrorText("Out of memory");
    } catch (const std::exception& failure) {
        SetLastErrorText(failure.what());
    } catch (...) {
        SetLastErrorText("Unknown failure");
    }
    return false;
}

[[noreturn]] void Refuse(const char* format, unsigned a = 0, unsigned b = 0) {
    char text[128];
    std::snprintf(text, sizeof(text), format, a, b);
    throw std::runtime_error(text);
}

void CheckSlot(uint32_t slot) {
    LibraryState& state = State();
    if (!state.engine) Refuse("No audio engine: call CreateAudioEngine first");
    if (slot >= state.effects.size())
        Refuse("Slot %u is out of range (%u slots): use a lower slot, or ask CreateAudioEngine "
               "for more", slot, static_cast<unsigned>(state.effects.size()));
}

// Narrow to single precision and clamp; NaN passes unchanged. Clamping before the
// narrowing gives the same result (the bounds are exact floats) without an
// out-of-range conversion.
float ConvertLevel(double value, float lower, float upper) {
    if (std::isnan(value)) return static_cast<float>(value);
    if (value < lower) return lower;
    if (value > upper) return upper;
    return static_cast<float>(value);
}

constexpr float kMaxVolume = 16777216.0f;

// What a failure to open the output means for the host.
std::string DescribeEngineFailure(HRESULT hr) {
    switch (static_cast<uint32_t>(hr)) {
        case 0x88960004u:
            return "the audio device could not be opened: another program may hold it (some "
                   "devices open only once), or it went away; close the other user or pick "
                   "another output, then call CreateAudioEngine again";
        case 0x8889000Au:
            return "the audio device is in use by another program in exclusive mode; close it, "
                   "then call CreateAudioEngine again";
        case 0x88890004u:
            return "the audio device went away (unplugged or disabled); pick another output, then "
                   "call CreateAudioEngine again";
        case 0x88960001u:
        case 0x88890008u: return "the audio device refused the output format";
        case 0x8007007Eu:
            return "XAudio2 2.9 (xaudio2_9.dll) is not installed: it comes with Windows 10 and "
                   "later";
        case 0x8007007Fu: return "the audio library lacks a function this library needs";
        case 0x8007000Eu: return "out of memory";
        default: return "the audio output could not be opened";
    }
}

std::u16string CopyPath(const PathChar* fileName) {
    if (!fileName) return {};
    std::u16string path;
    for (const PathChar* p = fileName; *p; ++p) path.push_back(static_cast<char16_t>(*p));
    return path;
}

// Puts a sound that loaded completely into slot `slot` in the fixed order: the old
// sound goes before the old instance.
void LoadSlot(uint32_t slot, std::unique_ptr<SoundEffect> sound, SlotSource source) {
    LibraryState& state = State();
    std::unique_ptr<SoundEffect> oldSound = std::move(state.effects[slot]);
    state.effects[slot] = std::move(sound);
    state.paths[slot] = std::move(source);
    oldSound.reset();
    std::unique_ptr<SoundEffectInstance> instance = state.effects[slot]->MakeInstance();
    std::unique_ptr<SoundEffectInstance> oldInstance = std::move(state.instances[slot]);
    state.instances[slot] = std::move(instance);
    oldInstance.reset();
}

// A slot the current engine did not make is loaded again from its file, keeping the
// instance's settings. A failed reload raises, and the play does nothing.
void ReloadIfDetached(uint32_t slot) {
    LibraryState& state = State();
    SoundEffect* sound = state.effects[slot].get();
    if (!sound || sound->HasEngine()) return;
    float volume = 1.0f, pitch = 0.0f, pan = 0.0f;
    if (SoundEffectInstance* old = state.instances[slot].get()) {
        volume = old->GetVolume();
        pitch = old->GetPitch();
        pan = old->GetPan();
    }
    SlotSource source = state.paths[slot];
    std::unique_ptr<SoundEffect> fresh =
        source.bytes ? std::make_unique<SoundEffect>(state.engine.get(), source.bytes)
                     : std::make_unique<SoundEffect>(
                           state.engine.get(), reinterpret_cast<const PathChar*>(source.path.c_str()));
    LoadSlot(slot, std::move(fresh), std::move(source));
    SoundEffectInstance& instance = *state.instances[slot];
    instance.SetVolume(volume);
    instance.SetPitch(pitch);
    instance.SetPan(pan);
}

SoundEffect& LoadedSound(uint32_t slot) {
    CheckSlot(slot);
    SoundEffect* sound = State().effects[slot].get();
    if (!sound) Refuse("Slot %u is empty: load a sound into it first", slot);
    return *sound;
}

SoundEffectInstance& LoadedInstance(uint32_t slot) {
    CheckSlot(slot);
    SoundEffectInstance* instance = State().instances[slot].get();
    if (!instance) Refuse("Slot %u is empty: load a sound into it first", slot);
    return *instance;
}

void ResizeTables(uint32_t count) {
    LibraryState& state = State();
    const size_t oldCount = state.effects.size();
    for (size_t i = count; i < oldCount; ++i) state.effects[i].reset();
    for (size_t i = count; i < oldCount; ++i) state.instances[i].reset();
    // Capacity was reserved by the caller, so none of these can fail.
    state.effects.resize(count);
    state.instances.resize(count);
    state.paths.resize(count);
}

}  // namespace

void ShutdownLibrary(Teardown how) noexcept {
    LibraryState& state = State();
    if (how == Teardown::ProcessTerminating) {
        // The audio thread is gone or going: waiting on it could hang, and a voice may
        // still read the sounds' memory. The operating system reclaims all of it.
        (void)state.engine.release();
        for (auto& sound : state.effects) (void)sound.release();
        for (auto& instance : state.instances) (void)instance.release();
        state.effects.clear();
        state.instances.clear();
        state.paths.clear();
        return;
    }
    if (how == Teardown::UnderLoaderLock && state.engine) state.engine->AbandonOutput();
    state.engine.reset();
    for (auto& sound : state.effects) sound.reset();
    for (auto& instance : state.instances) instance.reset();
    // Give the tables' memory back too: after an unload nothing could free it.
    std::vector<std::unique_ptr<SoundEffect>>().swap(state.effects);
    std::vector<std::unique_ptr<SoundEffectInstance>>().swap(state.instances);
    std::vector<SlotSource>().swap(state.paths);
}

namespace {
#if !defined(_WIN32)
// Unload and process exit on systems without DllMain.
struct UnloadGuard {
    ~UnloadGuard() { ShutdownLibrary(Teardown::Full); }
} g_unloadGuard;
#endif
}  // namespace

}  // namespace brellow::api

using namespace brellow::api;

extern "C" {

BRELLOW_API int32_t CreateAudioEngine(uint32_t count) {
    const bool ok = Boundary([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        LibraryState& state = State();
        // Room first: a count too large for memory changes nothing.
        state.effects.reserve(count);
        state.instances.reserve(count);
        state.paths.reserve(count);
        std::unique_ptr<AudioEngine> engine;
        try {
            engine = std::make_unique<AudioEngine>(nullptr, AudioCategory_GameEffects);
        } catch (const DirectX::detailed_failure& failure) {
            throw DirectX::detailed_failure(
                failure.what(), failure.get_result(),
                failure.detail() + ": " + DescribeEngineFailure(failure.get_result()));
        }
        std::unique_ptr<AudioEngine> previous = std::move(state.engine);
        state.engine = std::move(engine);
        previous.reset();
        ResizeTables(count);
    });
    return ok ? 1 : 0;
}

BRELLOW_API int32_t CreateSoundEffectInstance(uint32_t slot, const brellow_char16* fileName) {
    const bool ok = Boundary([&] {
        CheckSlot(slot);
        const auto* path = reinterpret_cast<const PathChar*>(fileName);
        auto sound = std::make_unique<SoundEffect>(State().engine.get(), path);
        LoadSlot(slot, std::move(sound), SlotSource{CopyPath(path), nullptr});
    });
    return ok ? static_cast<int32_t>(slot) : -1;
}

BRELLOW_API void SoundEffectPlayVolPtchPan(uint32_t slot, double volume, double pitch,
                                           double pan) {
    Boundary([&] {
        LoadedSound(slot);
        ReloadIfDetached(slot);
        State().effects[slot]->PlayOneShot(ConvertLevel(volume, -kMaxVolume, kMaxVolume),
                                           ConvertLevel(pitch, -1.0f, 1.0f),
                                           ConvertLevel(pan, -1.0f, 1.0f));
    });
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
        LoadedInstance(slot);
        ReloadIfDetached(slot);
        State().instances[slot]->Play(true);
    });
}

BRELLOW_API void SoundEffectInstancePause(uint32_t slot) {
    Boundary([&] { LoadedInstance(slot).Pause(); });
}

BRELLOW_API void SoundEffectInstanceResume(uint32_t slot) {
    Boundary([&] { LoadedInstance(slot).Resume(); });
}

BRELLOW_API void SoundEffectInstanceStop(uint32_t slot) {
    Boundary([&] { LoadedInstance(slot).Stop(true); });
}

BRELLOW_API void BrellowEnd(void) {
    Boundary([] { CoUninitialize(); });
}

BRELLOW_API const char* BrellowLastError(void) { return t_lastError; }

BRELLOW_API int32_t BrellowInstanceState(uint32_t slot) {
    int32_t state = -1;
    Boundary([&] { state = static_cast<int32_t>(LoadedInstance(slot).GetState()); });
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

BRELLOW_API const char* BrellowVersion(void) {
    Boundary([] {});
    return BRELLOW_VERSION_STRING;
}

}  // extern "C"
