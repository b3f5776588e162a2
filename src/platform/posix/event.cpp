// Windows-shaped events and last-error slot for systems without them. Events are
// set from the platform's audio thread while the host may be waiting, so every
// state change happens under the event's own mutex.
#include "platform/system.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#ifndef CREATE_EVENT_MANUAL_RESET
#define CREATE_EVENT_MANUAL_RESET 0x1UL
#define CREATE_EVENT_INITIAL_SET 0x2UL
#endif
#ifndef WAIT_FAILED
#define WAIT_FAILED 0xFFFFFFFFUL
#endif

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;
std::atomic<int> g_failCreations{0};

struct Event {
    // Tells our events from stray pointers handed to CloseHandle or a wait.
    static constexpr uint32_t kAlive = 0x45564E54u;
    uint32_t tag = kAlive;
    bool manualReset = false;
    bool signalled = false;
    std::mutex lock;
    std::condition_variable changed;
};

Event* AsEvent(HANDLE handle) {
    auto* event = static_cast<Event*>(handle);
    if (event == nullptr || event->tag != Event::kAlive) return nullptr;
    return event;
}

bool TakeInjectedFailure() {
    int pending = g_failCreations.load();
    while (pending > 0) {
        if (g_failCreations.compare_exchange_weak(pending, pending - 1)) return true;
    }
    return false;
}

}  // namespace

HANDLE CreateEventExW(void* /*lpEventAttributes*/, LPCWSTR lpName, DWORD dwFlags,
                      DWORD /*dwDesiredAccess*/) {
    // Named events would be shared between processes; nothing here needs that.
    if (lpName != nullptr) {
        t_lastError = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    if (dwFlags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    if (TakeInjectedFailure()) {
        t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* event = new (std::nothrow) Event;
    if (event == nullptr) {
        t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    event->manualReset = (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0;
    event->signalled = (dwFlags & CREATE_EVENT_INITIAL_SET) != 0;
    return event;
}

BOOL SetEvent(HANDLE hEvent) {
    Event* event = AsEvent(hEvent);
    if (event == nullptr) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> hold(event->lock);
        event->signalled = true;
    }
    // A manual-reset event releases every waiter; an auto-reset one only one.
    if (event->manualReset) {
        event->changed.notify_all();
    } else {
        event->changed.notify_one();
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    Event* event = AsEvent(hObject);
    if (event == nullptr) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    event->tag = 0;
    delete event;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Event* event = AsEvent(hHandle);
    if (event == nullptr) {
        t_lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> hold(event->lock);
    const auto isSet = [event] { return event->signalled; };
    if (dwMilliseconds == INFINITE) {
        event->changed.wait(hold, isSet);
    } else if (!event->changed.wait_for(hold, std::chrono::milliseconds(dwMilliseconds), isSet)) {
        return WAIT_TIMEOUT;
    }
    if (!event->manualReset) event->signalled = false;
    return WAIT_OBJECT_0;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

HRESULT CoInitializeEx(void* /*pvReserved*/, DWORD /*dwCoInit*/) { return S_OK; }

void CoUninitialize() {}

namespace brellow::platform::testing {

void FailEventCreations(int count) { g_failCreations.store(count > 0 ? count : 0); }

}  // namespace brellow::platform::testing
