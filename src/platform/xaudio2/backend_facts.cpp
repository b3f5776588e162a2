#include "platform/xaudio2.h"

namespace brellow::platform {

const BackendFacts& PlatformBackendFacts() {
    // The system's XAudio2 as it is: its own 64-buffer queue, and few format checks (the
    // library validates at load). Wine's never reports a lost output, names no buffer
    // current before its first pass, and crashes making a source voice with no output.
    static constexpr BackendFacts facts{"xaudio2", 64, false, false, false, false};
    return facts;
}

}  // namespace brellow::platform
