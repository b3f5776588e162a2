// Teardown in its fixed order, and a forked child's fresh start.
#include "api/boundary.h"

#include "api/library_state.h"
#include "api/output_opener.h"
#include "platform/library_hold.h"
#include "engine/audio_engine.h"
#include "sound/sound_effect.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace brellow::api {
namespace detail {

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
    if (!abandonOutput) AudioEngine::ReleaseIdleThreads();
    g_reopenTried = false;
    g_lastReopenMs = 0;
    g_pendingCount = 0;  // one-shots of sounds that have gone
    // A library started again starts from the defaults.
    AudioEngine::SetSharedMasterVolume(1.0f);
    AudioEngine::SetAllPaused(false);
}

}  // namespace detail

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

void CloseBeforeHostExit() noexcept {
    // From a runtime's own unload, with the process already ending: too late to wait on
    // anything, and the loader's teardown handles it.
    if (brellow::platform::ProcessEndUnderWay()) return;
    ShutdownLibrary(Teardown::Full);
}

namespace testing {
AudioEngine* CurrentEngine() noexcept {
    std::lock_guard<std::mutex> hold(g_exportLock);
    return g_inheritedFromParent ? nullptr : State().engine.get();
}
}  // namespace testing

}  // namespace brellow::api
