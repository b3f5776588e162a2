// libFuzzer entry: every input is one host session against the exported functions, on
// the real back end. The caller points SDL at a driver that needs no device (disk, with
// its delay low, or dummy); without one set, the disk driver writes to /dev/null.
#include "export_driver.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SDL_AUDIODRIVER", "disk", 0);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
    setenv("SDL_DISKAUDIODELAY", "1", 0);
    brellow::fuzzing::SetUpExportDriver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string broken = brellow::fuzzing::RunExportSequenceOnBackEnd(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "broken promise: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
