#include "platform/library_hold.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace brellow::platform {
namespace {

// A reference of the library's own, taken through an address inside it. Until it goes, an
// unload does nothing and a later load finds the same engine and slots, so there is never
// more than one graph (each one left open at an unload made a crash at exit likelier).
HMODULE g_held = nullptr;

}  // namespace

void HoldLibraryLoaded() noexcept {
    if (g_held) return;
    static const char anchor = 0;
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&anchor),
                           &self))
        g_held = self;
}

void ReleaseLibraryHold() noexcept {
    HMODULE held = g_held;
    g_held = nullptr;
    // Never the last reference: the host that called in holds its own.
    if (held) FreeLibrary(held);
}

}  // namespace brellow::platform
