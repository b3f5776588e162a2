// The exported C functions. Each is a thin wrapper: convert the arguments, run the
// operation inside Boundary() (which takes the library's one lock, catches everything
// and records the failure text for BrellowLastError), return the documented result.
#include "brellow.h"

#include "api/library_state.h"
#include "engine/audio_engine.h"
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

#if !defined(_WIN32)
#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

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
    // The instance was asked to play while the output was lost and got no voice: it plays
    // once the output is back, as one that was playing does.
    bool playWhenBack = false;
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

// Cut at a character boundary: hosts hand the text to UTF-8 decoders that reject a
// truncated sequence (long non-ASCII paths reach the limit).
void SetLastErrorText(const char* text) noexcept {
    size_t length = std::strlen(text);
    if (length >= sizeof(t_lastError)) {
        length = sizeof(t_lastError) - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(t_lastError, text, length);
    t_lastError[length] = '\0';
}

// Hosts call from any thread. Every export but BrellowLastError holds this for its whole
// run; the audio thread never takes it (teardown waits for that thread's callbacks).
std::mutex g_exportLock;

// Set in a forked child: the engine and the objects the parent left in the tables belong
// to threads this process does not have. fork() takes no lock of ours, so the tables may
// be half-changed by a parent thread that is gone here: the child never reads them.
bool g_inheritedFromParent = false;

// Set while this thread runs an export. A signal handler that calls in on top of one would
// wait for the lock its own thread holds; it is turned away instead.
thread_local bool t_insideExport = false;
constexpr char kReenteredText[] =
    "brellow was called again on a thread that is already inside a brellow call (from a "
    "signal handler?): nothing was done";

struct InsideExport {
    InsideExport() noexcept {
        t_insideExport = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~InsideExport() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_insideExport = false;
    }
    InsideExport(const InsideExport&) = delete;
    InsideExport& operator=(const InsideExport&) = delete;
};

void LeaveParentsState() noexcept;

bool RecoverOutputIfLost() noexcept;
bool OutputStillLost() noexcept;
// Said after every call while the output is gone, so it is copied, not formatted.
constexpr char kOutputLostText[] = "audio output lost; trying to reopen";

bool NoteDeferredFailure() noexcept;

// `recover`: whether a lost output may be reopened first (not for a call that closes it).
template <typename Operation>
bool Boundary(Operation&& operation, bool recover = true) noexcept {
    if (t_insideExport) {
        std::memcpy(t_lastError, kReenteredText, sizeof(kReenteredText));
        return false;
    }
    const InsideExport inside;
    try {
        std::lock_guard<std::mutex> hold(g_exportLock);
        if (g_inheritedFromParent) LeaveParentsState();
        const bool lost = recover && RecoverOutputIfLost();
        operation();
        // Asked again: CreateAudioEngine may have replaced the dead engine.
        if (lost && OutputStillLost())
            std::memcpy(t_lastError, kOutputLostText, sizeof(kOutputLostText));
        else if (!NoteDeferredFailure())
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

DirectX::detailed_failure Described(const DirectX::detailed_failure& failure) {
    return DirectX::detailed_failure(failure.what(), failure.get_result(),
                                     failure.detail() + ": " +
                                         DescribeEngineFailure(failure.get_result()));
}

std::u16string CopyPath(const PathChar* fileName) {
    if (!fileName) return {};
    // Measured first, so the copy is one allocation rather than a growth per doubling.
    size_t length = 0;
    while (fileName[length]) ++length;
    return std::u16string(fileName, fileName + length);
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

// A one-shot refused because every voice is playing is no failure, but the host should
// be able to tell why nothing was heard.
void NoteDroppedOneShot(size_t playing) noexcept {
    std::snprintf(t_lastError, sizeof(t_lastError), "One-shot dropped: %zu one-shots are playing",
                  playing);
}

// A one-shot's calls run on the audio thread after its play has returned; a failure
// there is told by the next call.
bool NoteDeferredFailure() noexcept {
    DirectX::AudioEngine* engine = State().engine.get();
    const char* call = nullptr;
    HRESULT result = S_OK;
    if (!engine || !engine->TakeDeferredFailure(call, result)) return false;
    std::snprintf(t_lastError, sizeof(t_lastError),
                  "An earlier one-shot did not play: %s failed with HRESULT %08X", call,
                  static_cast<unsigned int>(result));
    return true;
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
        for (size_t slot = 0; slot < state.instances.size(); ++slot) {
            if (SoundEffectInstance* instance = state.instances[slot].get())
                resume[slot] = instance->GetState();
            if (state.paths[slot].playWhenBack) resume[slot] = DirectX::Playing;
            state.paths[slot].playWhenBack = false;
        }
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
    if (count < oldCount) {
        // Give a shrunk table's memory back (shrink_to_fit keeps the table on failure).
        state.effects.shrink_to_fit();
        state.instances.shrink_to_fit();
        state.paths.shrink_to_fit();
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }
}

// The engine on a device that opens once (a raw sound card, SDL's dummy driver) refuses
// a second output while the first one is open.
constexpr HRESULT kDeviceInUse = static_cast<HRESULT>(0x88960004u);

std::unique_ptr<AudioEngine> NewEngine() {
    return std::make_unique<AudioEngine>(nullptr, AudioCategory_GameEffects);
}

// The abandoned objects are the parent's. Their memory here is a copy that nothing reads,
// shared with the parent until written: freeing it would only cost, and a table a parent
// thread was changing at the fork could not be walked safely.
void LeaveParentsState() noexcept {
    g_inheritedFromParent = false;
    g_state = new (g_stateStorage) LibraryState();
    g_reopenTried = false;
    g_lastReopenMs = 0;
}

// Under the export lock. `abandonOutput`: the output is left open (see Teardown).
void DestroyEverything(bool abandonOutput) noexcept {
    LibraryState& state = State();
    if (abandonOutput && state.engine) state.engine->AbandonOutput();
    state.engine.reset();
    for (auto& sound : state.effects) sound.reset();
    for (auto& instance : state.instances) instance.reset();
    // Give the tables' memory back too: after an unload nothing could free it.
    std::vector<std::unique_ptr<SoundEffect>>().swap(state.effects);
    std::vector<std::unique_ptr<SoundEffectInstance>>().swap(state.instances);
    std::vector<SlotSource>().swap(state.paths);
    g_reopenTried = false;
    g_lastReopenMs = 0;
}

#if !defined(_WIN32)
// Only the child has work, and it takes no lock: fork() never waits for a call running on
// another thread, and a fork from a signal handler that landed inside a call goes through.
void ForgetParentInChild() noexcept {
    g_inheritedFromParent = true;
    // A parent thread inside a call at the fork still held the lock; that thread is not
    // here. When it was this thread (a fork from a signal handler on top of a call), the
    // interrupted call still owns it and leaves it when it returns.
    if (!t_insideExport) new (&g_exportLock) std::mutex();
}
// Registered for this library only: an unload takes the handler away with it.
const int g_forkHandlers = pthread_atfork(nullptr, nullptr, ForgetParentInChild);
#endif

}  // namespace

void ShutdownLibrary(Teardown how) noexcept {
    // exit() from a signal handler on top of a call: that call holds the lock and the
    // tables are half-changed, so the teardown is left to the system.
    if (t_insideExport) return;
    // A host thread still inside an export when the process ends or unloads the library
    // gets the lock only this long; past it the teardown is left to the system.
    std::unique_lock<std::mutex> hold(g_exportLock, std::defer_lock);
    // Polled: a timed lock is a call that thread checkers do not see.
    for (int waited = 0; !hold.try_lock(); ++waited) {
        if (waited == 500) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g_inheritedFromParent) {
        LeaveParentsState();
        return;
    }
    if (how == Teardown::ProcessTerminating) {
        LibraryState& state = State();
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
    DestroyEverything(how == Teardown::UnderLoaderLock);
}

namespace testing {
void SetReopenInterval(std::chrono::milliseconds interval) {
    g_reopenIntervalMs = static_cast<uint64_t>(interval.count());
    g_reopenTried = false;
}

AudioEngine* CurrentEngine() noexcept {
    std::lock_guard<std::mutex> hold(g_exportLock);
    return g_inheritedFromParent ? nullptr : State().engine.get();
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
        // Tables past this are refused rather than left to the system's memory: reserving
        // overcommits, and filling a table too large is an out-of-memory kill, not an error.
        if (count > BRELLOW_MAX_SLOTS)
            Refuse("Slot count %u is larger than the %u slots the library takes", count,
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
            // leaves no engine (the slots stay, detached, and play again after a success).
            state.engine.reset();
            try {
                engine = NewEngine();
            } catch (const DirectX::detailed_failure& again) {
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
    size_t playing = 0;  // set when the one-shot was dropped
    const bool ok = Boundary([&] {
        LoadedSound(slot);
        ReloadIfDetached(slot);
        const AudioEngine& engine = *State().engine;
        const size_t droppedBefore = engine.DroppedOneShots();
        State().effects[slot]->PlayOneShot(ConvertLevel(volume, -kMaxVolume, kMaxVolume),
                                           ConvertLevel(pitch, -1.0f, 1.0f),
                                           ConvertLevel(pan, -1.0f, 1.0f));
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
        LoadedInstance(slot);
        ReloadIfDetached(slot);
        SoundEffectInstance& instance = *State().instances[slot];
        instance.Play(true);
        State().paths[slot].playWhenBack =
            instance.GetState() == DirectX::Stopped && OutputStillLost();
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
