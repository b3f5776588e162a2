// Runs a measurement in a process of its own (this same program, "child ...") and
// reads back the "key value" lines it prints.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Values = std::map<std::string, std::string>;
using Environment = std::vector<std::pair<std::string, std::string>>;

inline std::string SelfPath() {
    char self[4096];
    // readlink writes no terminating zero, so one byte is held back for self[n]; a link that can't
    // be read gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = 0;
    return self;
}

// "error" is set in the result when the child failed, was killed, or timed out.
inline Values RunChild(const std::vector<std::string>& args, const Environment& env, int timeoutSeconds) {
    Values values;
    int fds[2];
    if (pipe(fds) != 0) {
        values["error"] = "pipe";
        return values;
    }
    const std::string self = SelfPath();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        // The alarm outlives execv, so a child that hangs is killed by SIGALRM and the parent
        // needs no timer: it sees "killed by signal 14" on Linux.
        alarm(unsigned(timeoutSeconds));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(self.c_str()));
        argv.push_back(const_cast<char*>("child"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its write end or the read loop would never meet end of file. Reading to
    // the end before waitpid also matters: a child that fills the pipe would block for good.
    close(fds[1]);
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, size_t(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        // The split is at the first space, so a value may hold spaces itself. A line without one
        // is ignored, and a repeated key keeps its last value.
        if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // An error line the child printed itself says more than an exit code, so it is kept.
        if (!values.count("error"))
            values["error"] = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                  : "exit " + std::to_string(WEXITSTATUS(status));
    }
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    std::fprintf(stderr, "  child%s%s\n", shown.c_str(),
                 values.count("error") ? (": FAILED " + values["error"]).c_str() : "");
    return values;
}

// A missing key gives NAN, which passes through the arithmetic and ends as "n/a" in a report,
// where a zero would look like a measurement.
inline double Num(const Values& v, const std::string& key) {
    const auto it = v.find(key);
    return it == v.end() ? NAN : std::atof(it->second.c_str());
}

inline void Emit(const char* key, double value) { std::printf("%s %.9g\n", key, value); }

}  // namespace bench
