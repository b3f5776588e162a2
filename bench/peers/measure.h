// Clocks, memory and statistics shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

inline int64_t ClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline int64_t NowNs() { return ClockNs(CLOCK_MONOTONIC); }
inline int64_t ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }
inline int64_t ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }

// CPU time of every thread the process has now, from each thread's schedstat (its first
// field: time on a CPU, ns). Unlike the process clock this can be read at any moment
// without a system call per thread clock, and it leaves no thread out.
// With `each`, also every thread's own time by thread id.
inline int64_t AllThreadsCpuNs(std::vector<std::pair<long, int64_t>>* each = nullptr) {
    int64_t total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    char path[300], text[128];
    if (each) each->clear();
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // the thread ended meanwhile: its time is in no later reading either
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) continue;
        text[n] = 0;
        const int64_t ns = std::strtoll(text, nullptr, 10);
        total += ns;
        if (each) each->push_back({std::atol(e->d_name), ns});
    }
    closedir(dir);
    return total;
}

// A thread's name (its comm), or "?".
inline std::string ThreadName(long tid) {
    char path[64], text[64] = {};
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::string name(text, n > 0 ? size_t(n) : 0);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    for (char& c : name)
        if (c == ' ') c = '_';
    return name.empty() ? "?" : name;
}

// Sleeps until a CLOCK_MONOTONIC deadline; returns at once when it has passed.
inline void SleepUntilNs(int64_t deadline) {
    timespec ts{};
    ts.tv_sec = deadline / 1000000000;
    ts.tv_nsec = deadline % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
inline void SleepNs(int64_t ns) { SleepUntilNs(NowNs() + ns); }

// A field of /proc/self/status in kB (VmRSS, VmHWM), or -1.
inline long StatusKb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}
inline long RssKb() { return StatusKb("VmRSS"); }
inline long PeakRssKb() { return StatusKb("VmHWM"); }

// Quantile q in [0, 1] of the samples (sorted in place), nearest rank.
inline double Quantile(std::vector<double>& v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t rank = size_t(std::ceil(q * double(v.size())));
    if (rank > 0) --rank;
    return v[std::min(rank, v.size() - 1)];
}
// With an even count, the mean of the two middle ones: two rounds give their midpoint,
// not the lower of them.
inline double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    const size_t half = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(half), v.end());
    if (v.size() % 2) return v[half];
    const double upper = v[half];
    return (*std::max_element(v.begin(), v.begin() + ptrdiff_t(half)) + upper) / 2;
}

// A file's bytes in memory that is not zero-filled first.
struct FileBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// The whole file with one read() into fresh memory: the floor of any loader.
inline bool ReadWhole(const std::string& path, FileBytes& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    FileBytes bytes;
    bytes.size = size_t(st.st_size);
    bytes.data.reset(new uint8_t[bytes.size ? bytes.size : 1]);
    const ssize_t got = ::read(fd, bytes.data.get(), bytes.size);
    ::close(fd);
    if (got != ssize_t(bytes.size)) return false;
    out = std::move(bytes);
    return true;
}

// 1000000 as "1,000,000".
inline std::string Thousands(long n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// The cost of one pair of clock readings, subtracted from nothing but reported.
inline double TimerOverheadNs() {
    std::vector<double> v;
    for (int i = 0; i < 2000; ++i) {
        const int64_t a = NowNs();
        const int64_t b = NowNs();
        v.push_back(double(b - a));
    }
    return Median(v);
}

}  // namespace bench
