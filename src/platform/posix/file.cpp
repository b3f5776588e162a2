// Whole-file reading on POSIX, with errors reported as Windows reports them, so hosts
// see the same codes on every system.
#include "platform/system.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace brellow::platform {
namespace {

// Windows tells a missing file (2) from a missing directory on the way to it (3).
DWORD MissingPathError(const std::string& path) {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat info {};
    if (stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

DWORD Win32ErrorFor(int error, const std::string& path) {
    switch (error) {
        case ENOENT: return MissingPathError(path);
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case EIO: return ERROR_READ_FAULT;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ETXTBSY:
        case EBUSY: return ERROR_SHARING_VIOLATION;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

File::~File() { Close(); }

HRESULT File::Open(const PathChar* path) {
    Close();
    if (!path) return E_INVALIDARG;
    std::string native;
    if (!Utf16ToUtf8(path, native)) return E_INVALIDARG;
    // Non-blocking so that a FIFO cannot hang the open; reads below are blocking again.
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return HRESULT_FROM_WIN32(Win32ErrorFor(errno, native));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return HRESULT_FROM_WIN32(Win32ErrorFor(error, native));
    }
    // Opening a directory as a file is refused on Windows with access denied.
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    // O_NONBLOCK changes nothing for a regular file, so only other kinds pay to clear it.
    if (!S_ISREG(info.st_mode)) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    fd_ = fd;
    size_ = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    regular_ = S_ISREG(info.st_mode);
    offset_ = 0;
    return S_OK;
}

// The size Open saw: a second fstat would only cost a system call per load.
HRESULT File::Size(uint64_t& bytes) {
    if (fd_ < 0) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    bytes = size_;
    return S_OK;
}

// One logical read: read() may stop short (at 0x7FFFF000 bytes on Linux, or on a
// signal), where Windows delivers the whole request, so keep going until the request
// is met or the file ends. A regular file is read with pread at an offset of our own:
// the same bytes, without the file-position lock a read() takes once the process has
// a second thread (every process with an engine has its audio thread).
HRESULT File::Read(void* buffer, uint32_t bytes, uint32_t& got) {
    got = 0;
    if (fd_ < 0) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    auto* out = static_cast<uint8_t*>(buffer);
    while (got < bytes) {
        const ssize_t n =
            regular_ ? ::pread(fd_, out + got, bytes - got, static_cast<off_t>(offset_ + got))
                     : ::read(fd_, out + got, bytes - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            offset_ += got;
            return HRESULT_FROM_WIN32(Win32ErrorFor(errno, {}));
        }
        if (n == 0) break;
        got += static_cast<uint32_t>(n);
    }
    offset_ += got;
    return S_OK;
}

void File::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace brellow::platform
