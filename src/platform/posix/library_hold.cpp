#include "platform/library_hold.h"

#include <atomic>
#include <dlfcn.h>
#include <link.h>

namespace brellow::platform {

// dlclose runs the library's teardown without any lock the audio thread needs.
void HoldLibraryLoaded() noexcept {}
void ReleaseLibraryHold() noexcept {}

namespace {
std::atomic<bool> g_leaving{false};
}  // namespace

void MarkLibraryLeaving() noexcept { g_leaving.store(true, std::memory_order_release); }
bool LibraryLeaving() noexcept { return g_leaving.load(std::memory_order_acquire); }

void* ReferenceThisLibrary() noexcept {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&ReferenceThisLibrary), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr || map->l_name == nullptr)
        return nullptr;
    if (map->l_name[0] == '\0') return dlopen(nullptr, RTLD_LAZY);
    return dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
}

}  // namespace brellow::platform

namespace brellow::platform {

// A process's exit here ends its threads only after the exit handlers, the library's
// own teardown among them, have run.
void CloseGraphAtHostExit(void (*)()) noexcept {}
void ForgetHostExitCall() noexcept {}
bool ProcessEndUnderWay() noexcept { return false; }

}  // namespace brellow::platform
