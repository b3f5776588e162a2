#include "platform/library_hold.h"

#include <atomic>

namespace brellow::platform {

// dlclose runs the library's teardown without any lock the audio thread needs.
void HoldLibraryLoaded() noexcept {}
void ReleaseLibraryHold() noexcept {}

namespace {
std::atomic<bool> g_leaving{false};
}  // namespace

void MarkLibraryLeaving() noexcept { g_leaving.store(true, std::memory_order_release); }
bool LibraryLeaving() noexcept { return g_leaving.load(std::memory_order_acquire); }

}  // namespace brellow::platform

namespace brellow::platform {

// A process's exit here ends its threads only after the exit handlers, the library's
// own teardown among them, have run.
void CloseGraphAtHostExit(void (*)()) noexcept {}
void ForgetHostExitCall() noexcept {}
bool ProcessEndUnderWay() noexcept { return false; }

}  // namespace brellow::platform
