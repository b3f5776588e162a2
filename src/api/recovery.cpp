// A lost or silent output, opened again on a thread of its own.
#include "api/boundary.h"

#include "api/library_state.h"
#include "api/output_opener.h"
#include "engine/audio_engine.h"
#include "platform/hot_path.h"
#include "sound/sound_effect.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

namespace brellow::api {
namespace detail {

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

BRELLOW_HOT bool RecoverOutputIfLost() noexcept {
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

}  // namespace detail

namespace testing {
void SetReopenInterval(std::chrono::milliseconds interval) {
    g_reopenIntervalMs = static_cast<uint64_t>(interval.count());
    g_reopenTried = false;
}

void SetRecoveryWait(std::chrono::milliseconds wait) { g_recoveryWait = wait; }
}  // namespace testing

}  // namespace brellow::api
