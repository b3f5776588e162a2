/*
 * Reads the system's tick count as the coarse millisecond clock on Windows.
 */
#include "platform/system.h"

namespace brellow::platform {

uint64_t CoarseMilliseconds() noexcept { return GetTickCount64(); }

}  // namespace brellow::platform
