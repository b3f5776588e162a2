// The call at the host's exit(). It goes into the exit list of each C runtime already in
// the process (the host's is one of them: a host with the runtime linked in statically
// gets no call, and its exit stays as it was). Those lists cannot be taken back from, yet
// this library may be unloaded long before the process ends, so what is listed is a small
// stub in memory of its own that calls through a pointer, cleared at the unload. The stub's
// page and the pointer stay for the process's life, once per load that made an engine.
#include "platform/library_hold.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace brellow::platform {
namespace {

using Handler = void (*)();
std::atomic<Handler>* g_slot = nullptr;

// movabs rax, slot; mov rax, [rax]; test rax, rax; jz done; jmp rax; done: ret
// The jump keeps the caller's frame, so the handler returns straight to the runtime.
Handler MakeStub(std::atomic<Handler>* slot) {
    unsigned char code[] = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,  // movabs rax, imm64
                            0x48, 0x8B, 0x00,                    // mov rax, [rax]
                            0x48, 0x85, 0xC0,                    // test rax, rax
                            0x74, 0x02,                          // jz done
                            0xFF, 0xE0,                          // jmp rax
                            0xC3};                               // done: ret
    const uint64_t address = reinterpret_cast<uintptr_t>(slot);
    std::memcpy(code + 2, &address, sizeof address);
    void* page = VirtualAlloc(nullptr, sizeof code, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!page) return nullptr;
    std::memcpy(page, code, sizeof code);
    DWORD old = 0;
    // A process that allows no code made at run time refuses this: then no call is listed.
    if (!VirtualProtect(page, sizeof code, PAGE_EXECUTE_READ, &old)) {
        VirtualFree(page, 0, MEM_RELEASE);
        return nullptr;
    }
    FlushInstructionCache(GetCurrentProcess(), page, sizeof code);
    return reinterpret_cast<Handler>(page);
}

template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

void CloseGraphAtHostExit(Handler closeGraph) noexcept {
#if defined(__x86_64__) || defined(_M_X64)
    if (g_slot) return;
    void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(std::atomic<Handler>));
    if (!memory) return;
    auto* slot = new (memory) std::atomic<Handler>(closeGraph);
    const Handler stub = MakeStub(slot);
    if (!stub) {
        HeapFree(GetProcessHeap(), 0, memory);
        return;
    }
    g_slot = slot;
    // The universal runtime keeps one list for the process; the older ones each keep
    // theirs, run by their own exit().
    if (HMODULE ucrt = GetModuleHandleW(L"ucrtbase.dll")) {
        if (auto add = Lookup<int(__cdecl*)(Handler)>(ucrt, "_crt_atexit")) add(stub);
    }
    using OnExit = int(__cdecl*)();
    for (const wchar_t* name : {L"msvcrt.dll", L"msvcr120.dll", L"msvcr110.dll", L"msvcr100.dll",
                                L"msvcr90.dll", L"msvcr80.dll"}) {
        HMODULE runtime = GetModuleHandleW(name);
        if (!runtime) continue;
        if (auto add = Lookup<OnExit(__cdecl*)(OnExit)>(runtime, "_onexit"))
            add(reinterpret_cast<OnExit>(stub));
    }
#else
    (void)closeGraph;
#endif
}

void ForgetHostExitCall() noexcept {
    if (g_slot) g_slot->store(nullptr);
    g_slot = nullptr;
}

bool ProcessEndUnderWay() noexcept {
    using InProgress = BOOLEAN(NTAPI*)();
    static const InProgress inProgress =
        Lookup<InProgress>(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress");
    return inProgress && inProgress();
}

}  // namespace brellow::platform
