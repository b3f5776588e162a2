// Runs a program as a child process with a time limit, for tests that must prove a
// process ends (and how) rather than trust it to.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brellow::hardening {

struct ChildResult {
    bool started = false;
    bool timedOut = false;   // killed at the limit
    bool exited = false;     // ended by exit, not by a signal
    int exitCode = -1;
    int signal = 0;
    std::chrono::milliseconds elapsed{0};
    std::chrono::steady_clock::time_point ended;
    std::string output;      // stdout and stderr together
};

// Starts `argv` with the parent's environment changed by `environment` (an empty value
// removes the variable), waits up to `limit`, kills it past that.
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds limit);

// The same, calling `watch` with the child's process id and its output so far every few
// milliseconds while it runs, for tests that act on the child (or its world) mid-run.
using ChildWatch = std::function<void(int pid, const std::string& output)>;
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds limit, const ChildWatch& watch);

// From a host's "teardown-start <ns>" line (its monotonic clock, which steady_clock
// reads too) to the moment the process had ended; -1 ms when the host never printed it.
std::chrono::milliseconds TeardownTime(const ChildResult& result);

// A fresh directory below `parent`.
std::string MakeTempDir(const std::string& parent, const std::string& prefix);

}  // namespace brellow::hardening
