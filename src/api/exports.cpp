// The exported C functions. Each is a thin wrapper: convert the arguments, run the
// operation inside Boundary() (which catches everything and records the failure text
// for BrellowLastError), return the documented result.
#include "brellow.h"

#include "api/library_state.h"
#include "engine/audio_engine.h"
#include "sound/sound_effect.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;
using brellow::platform::PathChar;

namespace brellow::api {
namespace {

struct LibraryState {
    std::unique_ptr<AudioEngine> engine;
    std::vector<std::unique_ptr<SoundEffect>> effects;
    std::vector<std::unique_ptr<SoundEffectInstance>> instances;
    // The file each slot was loaded from, for reloading a slot the engine left.
    std::vector<std::u16string> paths;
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

bool RecoverOutputIfLost() noexcept;
bool OutputStillLost() noexcept;
// Said after every call while the output is gone, so it is copied, not formatted.
constexpr char kOutputLostText[] = "audio output lost; trying to reopen";

template <typename Operation>
bool Boundary(Operation&& operation) noexcept {
    try {
        const bool lost = RecoverOutputIfLost();
        operation();
        // Asked again: CreateAudioEngine may have replaced the dead engine.
        if (lost && OutputStillLost())
            std::memcpy(t_lastError, kOutputLostText, sizeof(kOutputLostText));
        else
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
        Refuse("Slot %u is out of range (%u slots)", slot,
               static_cast<unsigned>(state.effects.size()));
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

std::u16string CopyPath(const PathChar* fileName) {
    if (!fileName) return {};
    std::u16string path;
    for (const PathChar* p = fileName; *p; ++p) path.push_back(static_cast<char16_t>(*p));
    return path;
}

// Loads `path` into slot `slot` in the fixed order: the new file is read completely
// before anything in the slot changes; the old sound goes before the old instance.
void LoadSlot(uint32_t slot, const PathChar* fileName, std::u16string path) {
    LibraryState& state = State();
    auto sound = std::make_unique<SoundEffect>(state.engine.get(), fileName);
    std::unique_ptr<SoundEffect> oldSound = std::move(state.effects[slot]);
    state.effects[slot] = std::move(sound);
    state.paths[slot] = std::move(path);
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
    std::u16string path = state.paths[slot];
    LoadSlot(slot, reinterpret_cast<const PathChar*>(path.c_str()), path);
    SoundEffectInstance& instance = *state.instances[slot];
    instance.SetVolume(volume);
    instance.SetPitch(pitch);
    instance.SetPan(pan);
}

SoundEffect& LoadedSound(uint32_t slot) {
    CheckSlot(slot);
    SoundEffect* sound = State().effects[slot].get();
    if (!sound) Refuse("Slot %u is empty", slot);
    return *sound;
}

SoundEffectInstance& LoadedInstance(uint32_t slot) {
    CheckSlot(slot);
    SoundEffectInstance* instance = State().instances[slot].get();
    if (!instance) Refuse("Slot %u is empty", slot);
    return *instance;
}

uint64_t g_reopenIntervalMs = 250;
uint64_t g_lastReopenMs = 0;
bool g_reopenTried = false;

bool OutputStillLost() noexcept {
    LibraryState& state = State();
    return state.engine && state.engine->OutputLost();
}

// While the engine's output is dead, a new engine is tried now and then (opening a device
// is not free). Once one opens, it replaces the dead one as CreateAudioEngine would, and
// what was playing or paused is loaded again and put back; the rest reloads on its next
// play. Until then the dead engine stays: every call works on it, silently. Returns
// whether the output is still lost.
bool ReopenLostOutput() noexcept;

bool RecoverOutputIfLost() noexcept {
    LibraryState& state = State();
    return state.engine && state.engine->OutputLost() && ReopenLostOutput();
}

bool ReopenLostOutput() noexcept {
    LibraryState& state = State();
    const uint64_t now = brellow::platform::CoarseMilliseconds();
    if (g_reopenTried && now - g_lastReopenMs < g_reopenIntervalMs) return true;
    g_reopenTried = true;
    g_lastReopenMs = now;
    try {
        auto engine = std::make_unique<AudioEngine>(nullptr, AudioCategory_GameEffects);
        // No device yet (the silent state) is no recovery.
        if (engine->IsSilent()) return true;
        std::vector<DirectX::SoundState> resume(state.instances.size(), DirectX::Stopped);
        for (size_t slot = 0; slot < state.instances.size(); ++slot)
            if (SoundEffectInstance* instance = state.instances[slot].get())
                resume[slot] = instance->GetState();
        std::unique_ptr<AudioEngine> dead = std::move(state.engine);
        state.engine = std::move(engine);
        dead.reset();
        g_reopenTried = false;
        for (size_t slot = 0; slot < resume.size(); ++slot) {
            if (resume[slot] == DirectX::Stopped) continue;
            try {
                const auto index = static_cast<uint32_t>(slot);
                ReloadIfDetached(index);
                SoundEffectInstance& instance = *state.instances[index];
                instance.Play(true);
                if (resume[slot] == DirectX::Paused) instance.Pause();
            } catch (...) {
                // A file gone since: the slot stays as it was and reloads on its next play.
            }
        }
    } catch (...) {
        // Not yet (the device is still gone, or opening it failed): try again later.
        return true;
    }
    return false;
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
    std::vector<std::u16string>().swap(state.paths);
}

namespace testing {
void SetReopenInterval(std::chrono::milliseconds interval) {
    g_reopenIntervalMs = static_cast<uint64_t>(interval.count());
    g_reopenTried = false;
}
}  // namespace testing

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
        auto engine = std::make_unique<AudioEngine>(nullptr, AudioCategory_GameEffects);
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
        LoadSlot(slot, path, CopyPath(path));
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

}  // extern "C"
