// The DLL entry point. Runs under the loader lock: see ShutdownLibrary for what
// teardown may do there.
#include "api/library_state.h"
#include "platform/library_hold.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        break;
    case DLL_PROCESS_DETACH:
        // A non-null `reserved` means the process is exiting: its other threads,
        // the audio thread among them, are already gone. Otherwise this is FreeLibrary,
        // under the loader lock that the audio thread needs in order to exit; while an
        // engine exists the library holds itself loaded, so FreeLibrary gets here only
        // once BrellowShutdown has closed the output (or none was ever opened).
        brellow::api::ShutdownLibrary(reserved != nullptr
                                          ? brellow::api::Teardown::ProcessTerminating
                                          : brellow::api::Teardown::UnderLoaderLock);
        if (reserved == nullptr) brellow::platform::ForgetHostExitCall();
        break;
    default:
        break;
    }
    return TRUE;
}
