// The exported C functions. Each is a thin wrapper: convert the arguments, run the
// operation inside Boundary() (which takes the library's one lock, catches everything
// and records the failure text for BrellowLastError), return the documented result.
#include "brellow.h"

#include "api/export_support.h"
#include "api/library_state.h"
#include "api/output_opener.h"
#include "engine/audio_engine.h"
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

void KeepOneShotFailure(uint64_t player, const char* call, HRESULT result) noexcept;

LibraryState& State() {
    if (!g_state) {
        g_state = new (g_stateStorage) LibraryState();
        // An engine that goes hands on the failures it still keeps.
        AudioEngine::SetFailureSink(KeepOneShotFailure);
    }
    return *g_state;
}

// Trivially destructible, so a thread's exit and an unload have nothing to run.
thread_local char t_lastError[4096];
// The failed call's HRESULT, 0 after a call that did what it was asked.
thread_local HRESULT t_lastErrorCode = S_OK;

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

// Names the calling thread to the one-shots it plays, so that a failure on the audio
// thread is told to it and to no other. Never reused, unlike a thread id.
thread_local uint64_t t_player = 0;
uint64_t g_lastPlayer = 0;  // under the export lock

uint64_t CurrentPlayer() noexcept {
    if (t_player == 0) t_player = ++g_lastPlayer;
    return t_player;
}

// `recover`: whether a lost output may be reopened first (not for a call that closes it).
template <typename Operation>
bool Boundary(Operation&& operation, bool recover = true) noexcept {
    if (t_insideExport) {
        std::memcpy(t_lastError, kReenteredText, sizeof(kReenteredText));
        t_lastErrorCode = E_FAIL;
        return false;
    }
    const InsideExport inside;
    try {
        std::lock_guard<std::mutex> hold(g_exportLock);
        if (g_inheritedFromParent) LeaveParentsState();
        const bool lost = recover && RecoverOutputIfLost();
        operation();
        t_lastErrorCode = S_OK;
        // An earlier one-shot's failure first: it is said once, the lost output every call.
        // Asked again: CreateAudioEngine may have replaced the dead engine.
        if (!NoteDeferredFailure()) {
            if (lost && OutputStillLost())
                std::memcpy(t_lastError, kOutputLostText, sizeof(kOutputLostText));
            else
                t_lastError[0] = '\0';
        }
        return true;
    } catch (const DirectX::detailed_failure& failure) {
        SetLastErrorText(failure.detail().c_str());
        t_lastErrorCode = failure.get_result();
    } catch (const std::bad_alloc&) {
        SetLastErrorText("Out of memory");
        t_lastErrorCode = E_OUTOFMEMORY;
    } catch (const std::exception& failure) {
        SetLastErrorText(failure.what());
        t_lastErrorCode = FailureCode(failure);
    } catch (...) {
        SetLastErrorText("Unknown failure");
        t_lastErrorCode = E_FAIL;
    }
    return false;
}

[[noreturn]] void Refuse(HRESULT code, const char* format, unsigned a = 0, unsigned b = 0) {
    char text[128];
    std::snprintf(text, sizeof(text), format, a, b);
    throw refusal(code, text);
}

// For refusals with no code of their own (E_FAIL).
[[noreturn, maybe_unused]] void Refuse(const char* format, unsigned a = 0, unsigned b = 0) {
    Refuse(E_FAIL, format, a, b);
}

void CheckSlotInRange(uint32_t slot) {
    LibraryState& state = State();
    if (slot >= state.effects.size())
        Refuse(kBadSlot, "Slot %u is out of range (%u slots): use a lower slot, or ask CreateAudioEngine "
               "for more", slot, static_cast<unsigned>(state.effects.size()));
}

void CheckSlot(uint32_t slot) {
    if (!State().engine) Refuse(kNoEngine, "No audio engine: call CreateAudioEngine first");
    CheckSlotInRange(slot);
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
        case 0x800705B4u:
            return "the audio output did not open within 2 s (the sound server does not "
                   "answer); the previous engine stays, and the library goes on trying by itself";
        default: return "the audio output could not be opened";
    }
}

// The platform's own reason, where it gave one, says more than the code's usual meaning
// (a capture file in a missing folder and a stopped server share 88960004).
DirectX::detailed_failure Described(const DirectX::detailed_failure& failure) {
    const HRESULT hr = failure.get_result();
    std::string words = failure.platform_reason().empty()
                            ? DescribeEngineFailure(hr)
                            : "the audio output could not be opened: the platform says \"" +
                                  failure.platform_reason() + "\"";
    return DirectX::detailed_failure(failure.what(), hr, failure.detail() + ": " + words);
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
    if (!sound) Refuse(kEmptySlot, "Slot %u is empty: load a sound into it first", slot);
    return *sound;
}

// Controls need no engine: slots left without one (a busy device's retry that failed
// too) store their instance's levels, as detached slots do after any engine loss.
SoundEffectInstance& LoadedInstance(uint32_t slot) {
    if (State().engine || State().effects.empty()) CheckSlot(slot);
    else CheckSlotInRange(slot);
    SoundEffectInstance* instance = State().instances[slot].get();
    if (!instance) Refuse(kEmptySlot, "Slot %u is empty: load a sound into it first", slot);
    return *instance;
}

// A one-shot refused because every voice is playing is no failure, but the host should
// be able to tell why nothing was heard.
void NoteDroppedOneShot(size_t playing) noexcept {
    std::snprintf(t_lastError, sizeof(t_lastError), "One-shot dropped: %zu one-shots are playing",
                  playing);
}

// A one-shot's calls run on the audio thread after its play has returned; a failure
// there waits here for the next call of the thread that played it, through engine
// replacements and a lost output. One per thread (the first; later ones are likely its
// echo), and a bounded number in all: a thread that ended never asks.
struct PendingFailure {
    uint64_t player;
    const char* call;  // a name the engine keeps in static storage
    HRESULT result;
};
constexpr size_t kPendingFailures = 64;
PendingFailure g_pendingFailures[kPendingFailures];
size_t g_pendingCount = 0;

void KeepOneShotFailure(uint64_t player, const char* call, HRESULT result) noexcept {
    if (player == 0) return;
    for (size_t i = 0; i < g_pendingCount; ++i)
        if (g_pendingFailures[i].player == player) return;
    if (g_pendingCount == kPendingFailures) {
        std::memmove(g_pendingFailures, g_pendingFailures + 1,
                     (kPendingFailures - 1) * sizeof(PendingFailure));
        --g_pendingCount;
    }
    g_pendingFailures[g_pendingCount++] = {player, call, result};
}

bool NoteDeferredFailure() noexcept {
    if (DirectX::AudioEngine* engine = State().engine.get()) {
        uint64_t player = 0;
        const char* call = nullptr;
        HRESULT result = S_OK;
        while (engine->TakeDeferredFailure(player, call, result))
            KeepOneShotFailure(player, call, result);
    }
    if (g_pendingCount == 0 || t_player == 0) return false;
    for (size_t i = 0; i < g_pendingCount; ++i) {
        if (g_pendingFailures[i].player != t_player) continue;
        const PendingFailure failure = g_pendingFailures[i];
        std::memmove(g_pendingFailures + i, g_pendingFailures + i + 1,
                     (g_pendingCount - i - 1) * sizeof(PendingFailure));
        --g_pendingCount;
        SetLastErrorText(DirectX::DescribeOneShotFailure(failure.call, failure.result).c_str());
        return true;
    }
    return false;
}

// HRESULT_FROM_WIN32(ERROR_TIMEOUT).
constexpr HRESULT kOpenTimedOut = static_cast<HRESULT>(0x800705B4u);

uint64_t g_reopenIntervalMs = 250;
uint64_t g_lastReopenMs = 0;
bool g_reopenTried = false;
// A silent engine tries at the usual interval this many times (some 10 s), then every
// kSlowSilentMs: each try costs the platform a few milliseconds of CPU.
constexpr uint64_t kQuickSilentTries = 40;
constexpr uint64_t kSlowSilentMs = 2000;
uint64_t g_silentTries = 0;
// How long a host call waits for a reopening it started or found under way (tests set it).
std::chrono::milliseconds g_recoveryWait{0};
// How long CreateAudioEngine waits for its output to open.
constexpr std::chrono::milliseconds kCreateWait{2000};

// The one open under way or finished and not yet taken. There is never more than one,
// so that no engine is opened or closed on the host's thread while another thread opens.
std::unique_ptr<OutputOpening> g_opening;

bool OutputStillLost() noexcept {
    LibraryState& state = State();
    return state.engine && state.engine->OutputLost();
}

// While the engine's output is dead, or there was none (the silent state), a new engine
// is opened now and then (opening a device is not free) on a thread of its own. Once one
// has opened, it replaces the old one as CreateAudioEngine would, and what was playing
// or paused is loaded again and put back; the rest reloads on its next play. Until then
// the old engine stays: every call works on it, silently. Returns whether the output is
// still lost.
bool ReopenOutput(bool lost) noexcept;

bool RecoverOutputIfLost() noexcept {
    LibraryState& state = State();
    if (!state.engine) {
        // CreateAudioEngine gave up on it with no engine to give it to: not kept open.
        if (g_opening && g_opening->Finished()) g_opening.reset();
        return false;
    }
    if (state.engine->OutputLost()) return ReopenOutput(true);
    if (state.engine->IsSilent()) {
        ReopenOutput(false);
    } else if (g_opening && g_opening->Finished()) {
        // CreateAudioEngine gave up on it and the engine it kept works: not needed.
        g_opening.reset();
    }
    return false;
}

// Swaps in an engine that opened, putting back what was playing.
void AdoptReopened(std::unique_ptr<AudioEngine> engine) {
    LibraryState& state = State();
    std::vector<DirectX::SoundState> resume(state.instances.size(), DirectX::Stopped);
    // Held by the library-wide pause, not paused by the host: BrellowResumeAll starts it.
    std::vector<bool> heldByPause(state.instances.size(), false);
    for (size_t slot = 0; slot < state.instances.size(); ++slot) {
        if (SoundEffectInstance* instance = state.instances[slot].get()) {
            resume[slot] = instance->GetState();
            heldByPause[slot] = instance->HeldByPause();
        }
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
            // During the pause Play leaves it held, as a held instance was.
            instance.Play(true);
            if (resume[slot] == DirectX::Paused && !heldByPause[slot]) instance.Pause();
        } catch (...) {
            // A file gone since: the slot stays as it was and reloads on its next play.
        }
    }
}

bool ReopenOutput(bool lost) noexcept {
    try {
        if (!g_opening) {
            const uint64_t now = brellow::platform::CoarseMilliseconds();
            // A machine that has had no device for a while likely has none: fewer tries.
            const uint64_t interval = !lost && g_silentTries >= kQuickSilentTries
                                          ? std::max<uint64_t>(g_reopenIntervalMs, kSlowSilentMs)
                                          : g_reopenIntervalMs;
            if (g_reopenTried && now - g_lastReopenMs < interval) return true;
            g_reopenTried = true;
            g_lastReopenMs = now;
            g_silentTries = lost ? 0 : g_silentTries + 1;
            g_opening = std::make_unique<OutputOpening>();
        }
        if (!g_opening->Finished() &&
            (g_recoveryWait.count() == 0 || !g_opening->Wait(g_recoveryWait)))
            return true;
        std::exception_ptr failure;
        std::unique_ptr<AudioEngine> engine = g_opening->Take(failure);
        g_opening.reset();
        // Not yet (no device, or opening it failed): try again later.
        if (!engine || engine->IsSilent()) return true;
        AdoptReopened(std::move(engine));
        return false;
    } catch (...) {
        return lost;
    }
}

// The engine CreateAudioEngine puts in: opened on its own thread, waited for at most
// kCreateWait. An open already under way is that one (one at a time).
std::unique_ptr<AudioEngine> NewEngine() {
    if (g_opening && g_opening->Finished()) g_opening.reset();  // an old answer
    if (!g_opening) g_opening = std::make_unique<OutputOpening>();
    if (!g_opening->Wait(kCreateWait)) {
        // It goes on by itself; a lost or silent engine takes it once it is there.
        throw DirectX::detailed_failure("AudioEngine", kOpenTimedOut,
                                        "AudioEngine failed (800705B4) to initialize");
    }
    std::exception_ptr failure;
    std::unique_ptr<AudioEngine> engine = g_opening->Take(failure);
    g_opening.reset();
    // An open tried now: the silent engine's next try waits its interval.
    g_silentTries = 0;
    g_reopenTried = true;
    g_lastReopenMs = brellow::platform::CoarseMilliseconds();
    if (failure) std::rethrow_exception(failure);
    return engine;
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

// The abandoned objects are the parent's. Their memory here is a copy that nothing reads,
// shared with the parent until written: freeing it would only cost, and a table a parent
// thread was changing at the fork could not be walked safely.
void LeaveParentsState() noexcept {
    g_inheritedFromParent = false;
    // An open the parent had under way has no thread here.
    (void)g_opening.release();
    ForgetOpensInChild();
    g_pendingCount = 0;  // failures of the parent's one-shots
    AudioEngine::ForgetParentsThreads();
    g_state = new (g_stateStorage) LibraryState();
    g_reopenTried = false;
    g_lastReopenMs = 0;
    // The child starts over, from the defaults.
    AudioEngine::SetSharedMasterVolume(1.0f);
    AudioEngine::SetAllPaused(false);
}

// Under the export lock. `abandonOutput`: the output is left open (see Teardown).
void DestroyEverything(bool abandonOutput) noexcept {
    // An open under way finishes by itself and closes what it opened. Under the loader
    // lock it may need that lock to go on, so it is not waited for there.
    if (!abandonOutput) {
        if (g_opening) g_opening->Wait(std::chrono::milliseconds(200));
        g_opening.reset();
    } else {
        (void)g_opening.release();
    }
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
    g_pendingCount = 0;  // one-shots of sounds that have gone
    // A library started again starts from the defaults.
    AudioEngine::SetSharedMasterVolume(1.0f);
    AudioEngine::SetAllPaused(false);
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

bool RunExport(void (*operation)(void*), void* context) noexcept {
    return Boundary([&] { operation(context); });
}

HRESULT LastErrorCode() noexcept { return t_lastErrorCode; }
DirectX::AudioEngine* EngineInUse() noexcept { return State().engine.get(); }
size_t SlotCount() noexcept { return State().effects.size(); }
void RequireSlot(uint32_t slot) { CheckSlot(slot); }
DirectX::SoundEffect& LoadedSoundAt(uint32_t slot) { return LoadedSound(slot); }
DirectX::SoundEffectInstance* InstanceAt(uint32_t slot) noexcept {
    LibraryState& state = State();
    return slot < state.instances.size() ? state.instances[slot].get() : nullptr;
}

void LoadFileIntoSlot(uint32_t slot, const PathChar* path) {
    CheckSlot(slot);
    auto sound = std::make_unique<SoundEffect>(State().engine.get(), path);
    LoadSlot(slot, std::move(sound), SlotSource{CopyPath(path), nullptr});
}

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

void SetRecoveryWait(std::chrono::milliseconds wait) { g_recoveryWait = wait; }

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
