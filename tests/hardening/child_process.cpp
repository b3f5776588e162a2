/*
 * Runs a program as a child process under a time limit and reports its output, how it ended and
 * how long it took. Output goes to an unlinked temporary file instead of a pipe, so a child that
 * prints a lot never blocks, and a watcher can be handed the whole text so far on each poll. The
 * recorded end time is later set against a time the child printed, to measure its teardown.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brellow::hardening {

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds limit) {
    return RunChild(argv, environment, limit, nullptr);
}

namespace {
std::string ReadFrom(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    off_t at = 0;
    // The child's stdout and stderr share this descriptor's file offset. Reading with pread leaves
    // it alone; a plain read or seek would move the place where the child writes next.
    while ((got = pread(fd, buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    return text;
}
}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds limit, const ChildWatch& watch) {
    ChildResult result;

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [name, value] : environment) {
        // An empty value removes the variable from the child's environment instead of setting it
        // to nothing.
        if (value.empty()) merged.erase(name);
        else merged[name] = value;
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : merged) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    // Pointers are taken only once the vector is complete, because growing it could move the
    // strings they point into.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    char outPath[] = "/tmp/brellow-child-XXXXXX";
    const int outFd = mkstemp(outPath);
    if (outFd < 0) return result;
    unlink(outPath);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // A test run from a background job inherits SIGINT and SIGQUIT ignored: the host
    // starts with every signal at its default and unblocked, as from a terminal.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // There is no PATH search, so argv must start with a usable path. Errors come back as the
    // return value, not in errno.
    const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        close(outFd);
        result.output = std::string("spawn failed: ") + std::strerror(spawned);
        return result;
    }
    result.started = true;

    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (watch) watch(pid, ReadFrom(outFd));
        if (std::chrono::steady_clock::now() - start > limit) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child, so no zombie is left and status is filled
            // in.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.ended = std::chrono::steady_clock::now();
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(result.ended - start);
    if (WIFEXITED(status)) {
        // A child may exit by itself between the last poll and the kill; it still counts as timed
        // out, not as exited.
        result.exited = !result.timedOut;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }

    result.output = ReadFrom(outFd);
    close(outFd);
    return result;
}

std::chrono::milliseconds TeardownTime(const ChildResult& r) {
    const auto at = r.output.find("teardown-start ");
    if (at == std::string::npos) return std::chrono::milliseconds(-1);
    // The marker is 15 characters long, and the number after it must be steady-clock nanoseconds.
    // A start of 5000000000 and an end at 5.25 s give 250 ms.
    const long long ns = std::atoll(r.output.c_str() + at + 15);
    const std::chrono::steady_clock::time_point start{std::chrono::nanoseconds(ns)};
    return std::chrono::duration_cast<std::chrono::milliseconds>(r.ended - start);
}

std::string MakeTempDir(const std::string& parent, const std::string& prefix) {
    // The result is ignored because the parent may already exist. Only one level is made; if the
    // parent is still missing, mkdtemp fails and the caller gets an empty string.
    mkdir(parent.c_str(), 0755);
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

}  // namespace brellow::hardening
