#include "platform/library_hold.h"

namespace brellow::platform {

// dlclose runs the library's teardown without any lock the audio thread needs.
void HoldLibraryLoaded() noexcept {}
void ReleaseLibraryHold() noexcept {}

}  // namespace brellow::platform
