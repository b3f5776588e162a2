#include "platform/xaudio2.h"

namespace brellow::platform {

const BackendFacts& PlatformBackendFacts() {
    // faudio_backend.cpp lists every pending buffer itself, so no queue limit, and
    // refuses every format FAudio would crash on or play as silence.
    static constexpr BackendFacts facts{"faudio", 0, true, true, true, true};
    return facts;
}

}  // namespace brellow::platform
