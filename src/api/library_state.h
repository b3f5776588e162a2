// The exported layer's process-wide state: the current engine and the two slot tables.
#pragma once

#include <chrono>

namespace DirectX {
class AudioEngine;
}

namespace brellow::api {

enum class Teardown {
    // Everything is destroyed and released in order.
    Full,
    // An explicit unload on Windows: the loader lock is held, and the audio thread
    // needs it to exit, so nothing may wait for that thread. Voices are destroyed and
    // memory freed, but the output device and the audio graph object are left open.
    UnderLoaderLock,
    // The process is ending: the audio thread may already be gone. Nothing that waits on
    // it runs, and the memory a voice may still read is left to the operating system.
    ProcessTerminating,
};

// Destroys the current engine, then the effect slots, then the instance slots, in
// ascending slot order, as `how` allows. Safe to call more than once.
void ShutdownLibrary(Teardown how) noexcept;

// Called by the host's exit(), before the system ends the process's threads: the graph
// closes as BrellowShutdown closes it (the library stays loaded).
void CloseBeforeHostExit() noexcept;

inline void ShutdownLibrary(bool processTerminating) noexcept {
    ShutdownLibrary(processTerminating ? Teardown::ProcessTerminating : Teardown::Full);
}

namespace testing {
// How long a lost output waits between attempts to open a new one (250 ms by default).
void SetReopenInterval(std::chrono::milliseconds interval);

// How long a host call waits for a reopening of the output it started (0 by default:
// the open runs on its own thread and the engine is taken by a later call).
void SetRecoveryWait(std::chrono::milliseconds wait);

// The current engine, or null. For tests that look behind the exports; the pointer is
// valid until the next export call.
DirectX::AudioEngine* CurrentEngine() noexcept;
}  // namespace testing

}  // namespace brellow::api
