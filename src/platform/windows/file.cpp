// Whole-file reading on the Windows file API.
#include "platform/system.h"

namespace brellow::platform {
namespace {

// A failed call that left no error code must still read as a failure.
HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

File::~File() { Close(); }

HRESULT File::Open(const PathChar* path) {
    Close();
    if (!path) return E_INVALIDARG;
    handle_ = CreateFile2(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return LastErrorResult();
    return S_OK;
}

HRESULT File::Size(uint64_t& bytes) {
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(handle_, FileStandardInfo, &info, sizeof(info)))
        return LastErrorResult();
    bytes = static_cast<uint64_t>(info.EndOfFile.QuadPart);
    return S_OK;
}

HRESULT File::Read(void* buffer, uint32_t bytes, uint32_t& got) {
    DWORD read = 0;
    const BOOL ok = ReadFile(handle_, buffer, bytes, &read, nullptr);
    got = read;
    if (!ok) return LastErrorResult();
    return S_OK;
}

void File::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

}  // namespace brellow::platform
