// The process hooks of systems without DllMain: a forked child, and unload and exit.
#include "api/boundary.h"
#include "api/library_state.h"
#include "platform/library_hold.h"

#include <mutex>
#include <new>

#include <pthread.h>

namespace brellow::api {
namespace {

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

// Unload and process exit on systems without DllMain.
// Linked after src/api/ (the core's sources come before the system's), so it goes
// before the state its teardown uses, as it did beside that state.
struct UnloadGuard {
    ~UnloadGuard() {
        brellow::platform::MarkLibraryLeaving();
        ShutdownLibrary(Teardown::Full);
    }
} g_unloadGuard;

}  // namespace
}  // namespace brellow::api

// Nothing calls into this file: src/CMakeLists.txt names this, so that every program the
// core is linked into keeps the hooks.
extern "C" const int brellow_process_hooks = 1;
