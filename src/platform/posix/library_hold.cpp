#include "platform/library_hold.h"

namespace brellow::platform {

// dlclose runs the library's teardown without any lock the audio thread needs.
void HoldLibraryLoaded() noexcept {}
void ReleaseLibraryHold() noexcept {}

}  // namespace brellow::platform

namespace brellow::platform {

// A process's exit here ends its threads only after the exit handlers, the library's
// own teardown among them, have run.
void CloseGraphAtHostExit(void (*)()) noexcept {}
void ForgetHostExitCall() noexcept {}
bool ProcessEndUnderWay() noexcept { return false; }

}  // namespace brellow::platform
