// Small operating-system pieces with one implementation per system: events,
// the COM apartment calls, wide paths and whole-file reading.
#pragma once

#include "platform/xaudio2.h"

#include <cstdint>
#include <string>

#if !defined(_WIN32)

// An auto-reset or manual-reset event with the Windows calling shape.
HANDLE CreateEventExW(void* lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                      DWORD dwDesiredAccess);
BOOL SetEvent(HANDLE hEvent);
BOOL CloseHandle(HANDLE hObject);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// No COM here: entering and leaving an apartment succeed and do nothing.
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
void CoUninitialize();

#endif

namespace brellow::platform {

// The character type of a wide path as hosts pass it: the same UTF-16 bytes everywhere.
#if defined(_WIN32)
using PathChar = wchar_t;
#else
using PathChar = char16_t;
#endif

// An open file, read whole by the WAV reader. Every failure is an HRESULT the way
// Windows reports it (HRESULT_FROM_WIN32 of the system error).
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens for reading, shared for reading, existing files only.
    // On POSIX a path that is not valid UTF-16 gives E_INVALIDARG; on Windows a lone
    // surrogate is a legal file name and goes to the system unchanged.
    HRESULT Open(const PathChar* path);
    HRESULT Size(uint64_t& bytes);
    // One synchronous read of up to `bytes` bytes; `got` receives the count delivered.
    HRESULT Read(void* buffer, uint32_t bytes, uint32_t& got);
    void Close();

private:
#if defined(_WIN32)
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
    uint64_t size_ = 0;
    // A regular file is read with pread at this offset (see Read).
    bool regular_ = false;
    uint64_t offset_ = 0;
#endif
};

// A monotonic clock in milliseconds, coarse (a few ms) but cheap enough to read on
// every call.
uint64_t CoarseMilliseconds() noexcept;

// UTF-16 to UTF-8 (for the file system and for messages). False on a lone surrogate.
bool Utf16ToUtf8(const char16_t* text, std::string& out);
std::u16string Utf8ToUtf16(const std::string& text);
// Strict UTF-8 (a host's path) to UTF-16: false on an invalid sequence (overlong forms,
// surrogates, past U+10FFFF, cut short), with `badOffset` at its first byte.
bool StrictUtf8ToUtf16(const char* text, std::u16string& out, size_t& badOffset);

namespace testing {
// Makes the next `count` event creations fail (0 restores normal creation).
// Only the non-Windows events honour it.
void FailEventCreations(int count);
}  // namespace testing

}  // namespace brellow::platform
