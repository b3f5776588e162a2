#include "platform/system.h"

#include "platform/hot_path.h"

#include <time.h>

namespace brellow::platform {

BRELLOW_HOT uint64_t CoarseMilliseconds() noexcept {
    timespec now{};
#if defined(CLOCK_MONOTONIC_COARSE)
    // A quarter of the precise clock's cost, and the tick (4 ms at most) is plenty.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace brellow::platform
