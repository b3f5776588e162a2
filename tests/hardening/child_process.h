// Runs a program as a child process with a time limit, for tests that must prove a
// process ends (and how) rather than trust it to.
#pragma once

#include <chrono>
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

// A fresh directory below `parent`.
std::string MakeTempDir(const std::string& parent, const std::string& prefix);

}  // namespace brellow::hardening
