#include "platform/xaudio2.h"

#include <cstdio>

namespace brellow::platform {
namespace {

// The same question the engine asks before it opens an output.
int ProbeDefaultOutput(char* text, size_t bytes) {
    AudioEntryPoints entry;
    if (FAILED(LoadPlatformEntryPoints(entry))) {
        std::snprintf(text, bytes, "xaudio2_9.dll cannot be loaded");
        return -1;
    }
    if (entry.probeOutputDevice == nullptr) {
        std::snprintf(text, bytes, "the system cannot be asked for its output device");
        return -1;
    }
    const bool entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    const HRESULT hr = entry.probeOutputDevice();
    if (entered) CoUninitialize();
    if (hr == kNoDevice) {
        std::snprintf(text, bytes, "the system has no default output device");
        return 0;
    }
    std::snprintf(text, bytes, "the system's default output device");
    return 1;
}

}  // namespace

const BackendFacts& PlatformBackendFacts() {
    // The system's XAudio2 as it is: its own 64-buffer queue, and few format checks (the
    // library validates at load). Wine's never reports a lost output, names no buffer
    // current before its first pass, and crashes making a source voice with no output.
    // It has no way to play into a file.
    static constexpr BackendFacts facts{"xaudio2", 64,    false, false, false,
                                        false,     &ProbeDefaultOutput, nullptr};
    return facts;
}

}  // namespace brellow::platform
