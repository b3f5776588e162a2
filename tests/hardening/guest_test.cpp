// The library lives in somebody else's process. A host with a playing engine must end on
// SIGTERM and SIGINT as it would without the library, and must leave (exit or unload)
// within 2 s whatever its sound server does: running, killed, or stopped.
#include "child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a separate host program against the shared library and judges it from outside, by how it
// ended, how long it took and the lines it printed. Each test makes a scratch directory, builds an
// environment that picks the SDL audio driver, and hands both to RunChild. Where a test must act
// mid-run, its watch callback waits for a line in the host's output, then sends a signal, changes
// the sound server's state or writes a file into the scratch directory. A PulseAudio run gets a
// PrivateServer, which must report ready before the host starts and must outlive the run, since
// its destructor kills the server.
extern char** environ;

namespace brellow::hardening {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The newline is part of the match, so a line that has only partly arrived does not count yet.
bool Ready(const std::string& output) { return output.find("ready\n") != std::string::npos; }

// The temporary stream closes at the end of the statement, so the file is complete when this
// returns.
void Touch(const std::string& path) { std::ofstream(path) << "go\n"; }


// Starts a long-lived helper without waiting for it: gives its process id, or -1 when it could not
// be started. The caller must kill and reap it. `argv` must not be empty, as args[0] names the
// program.
int Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
          const char* input, const std::string& output) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Inherited variables that `set` also names are dropped, so each of those appears once,
        // with the new value: with HOME in `set`, the parent's "HOME=..." is skipped and only the
        // new entry is added below.
        if (!set.count(name)) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : set) envStrings.push_back(name + "=" + value);
    // posix_spawnp takes null-terminated arrays of writable char pointers, hence the copy of argv.
    // The pointers are taken only once each string vector is complete, because a later push_back
    // could move the strings and leave them dangling.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so stdout already points at the log when
    // stderr is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so rc and not errno tells success.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// A PulseAudio server of the test's own, on private paths, with a null sink and a silent
// stream that keeps the sink running (new streams then start without a stall).
class PrivateServer {
public:
    // Does not throw when the server fails to come up: it returns early with ready() false, and
    // the caller is expected to check that and show Log().
    explicit PrivateServer(const std::string& dir) : dir_(dir) {
        std::filesystem::create_directories(dir + "/home");
        std::filesystem::create_directories(dir + "/rt");
        // XDG_RUNTIME_DIR is meant to be accessible to its owner only (mode 0700).
        std::filesystem::permissions(dir + "/rt", std::filesystem::perms::owner_all);
        // Shared by the server, pactl, pacat and the host. PULSE_SERVER must name the same socket
        // path that module-native-protocol-unix is given below, or clients would not reach this
        // server.
        environment_ = {{"HOME", dir + "/home"},
                        {"XDG_RUNTIME_DIR", dir + "/rt"},
                        {"PULSE_RUNTIME_PATH", dir + "/rt"},
                        {"PULSE_SERVER", "unix:" + dir + "/rt/native"}};
        // With -n no default script is loaded, so the server has just the two modules listed here.
        // Staying in the foreground keeps the spawned process id that of the server itself, which
        // Stop(), Continue() and Kill() signal.
        server_ = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--disable-shm=yes",
                         "--load=module-null-sink sink_name=null rate=48000 channels=2",
                         "--load=module-native-protocol-unix socket=" + dir + "/rt/native "
                         "auth-anonymous=1"},
                        environment_, "/dev/null", dir + "/pulseaudio.log");
        if (server_ < 0) return;
        // The server accepts clients some time after it is spawned, so pactl is tried until it
        // succeeds, up to 100 times with 50 ms between tries.
        for (int i = 0; i < 100 && !ready_; ++i) {
            const ChildResult r = RunChild({"/usr/bin/pactl", "info"}, environment_, 5s);
            ready_ = r.exited && r.exitCode == 0;
            if (!ready_) std::this_thread::sleep_for(50ms);
        }
        if (!ready_) return;
        // /dev/zero never runs out, so the silent stream lasts until the destructor kills pacat.
        keepalive_ = Spawn({"pacat", "--playback", "--raw", "--device=null", "--latency-msec=50"},
                           environment_, "/dev/zero", dir + "/pacat.log");
        std::this_thread::sleep_for(1s);
    }
    ~PrivateServer() {
        for (int pid : {keepalive_, server_}) {
            // An id of -1 means never started or already reaped. It must be skipped, as kill(-1,
            // ...) signals every process the caller may signal.
            if (pid <= 0) continue;
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            // Reaps the process, so no zombie stays behind in the test process.
            waitpid(pid, nullptr, 0);
        }
    }
    // A copy would hold the same process ids and kill and reap them a second time.
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool ready() const { return ready_ && keepalive_ > 0; }
    const std::map<std::string, std::string>& environment() const { return environment_; }
    // Freezes the server: its sockets stay open but nothing answers, unlike Kill(), after which
    // clients see the connection close. Call these two only while server_ holds a running server,
    // never after Kill(), which sets it to -1.
    void Stop() { kill(server_, SIGSTOP); }
    void Continue() { kill(server_, SIGCONT); }
    void Kill() {
        kill(server_, SIGKILL);
        waitpid(server_, nullptr, 0);
        // The id may be reused once reaped, so it is forgotten here and the destructor passes over
        // it.
        server_ = -1;
    }
    std::string Log() const {
        std::ifstream in(dir_ + "/pulseaudio.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string dir_;
    std::map<std::string, std::string> environment_;
    // Process ids, -1 while there is no such process.
    int server_ = -1;
    int keepalive_ = -1;
    bool ready_ = false;
};

bool HavePulseAudio() { return access("/usr/bin/pulseaudio", X_OK) == 0; }

// What a host run needs for `driver`; a "pulseaudio" run gets a server of its own.
std::map<std::string, std::string> DriverEnvironment(const std::string& driver,
                                                     const std::string& dir,
                                                     std::unique_ptr<PrivateServer>& server) {
    if (driver == "disk") return {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", dir + "/out.raw"}};
    if (driver != "pulseaudio") return {{"SDL_AUDIODRIVER", driver}};
    // The caller owns the server and must keep it until the host has ended. It may have failed to
    // start, so check ready() before using the environment.
    server = std::make_unique<PrivateServer>(dir + "/pulse");
    auto environment = server->environment();
    environment["SDL_AUDIODRIVER"] = driver;
    return environment;
}

// ---------------------------------------------------------------------------
// Signals

class HostSignals : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

// The host must die of the signal itself: a normal exit, whatever its code, would mean that
// something caught the signal and changed how the process ends.
TEST_P(HostSignals, EndTheHostAsWithoutTheLibrary) {
    const auto& [driver, signal] = GetParam();
    if (std::string(driver) == "pulseaudio" && !HavePulseAudio())
        GTEST_SKIP() << "pulseaudio is not installed";
    const std::string dir = MakeTempDir(BRELLOW_HARDENING_WORK_DIR, "signal");
    ASSERT_FALSE(dir.empty());
    std::unique_ptr<PrivateServer> server;
    const auto environment = DriverEnvironment(driver, dir, server);
    if (server) {
        ASSERT_TRUE(server->ready()) << server->Log();
    }
    // The epoch value stands for "not sent yet". The watch is called again and again, and this
    // keeps it to one signal.
    Clock::time_point sent{};
    const ChildResult r = RunChild(
        {BRELLOW_TEARDOWN_HOST, "hold-exit", BRELLOW_SHARED_LIBRARY, dir},
        environment, 20s, [&](int pid, const std::string& output) {
            if (sent == Clock::time_point{} && Ready(output)) {
                // Taken before kill(), so the measured time covers the whole of the host's ending.
                sent = Clock::now();
                kill(pid, signal);
            }
        });
    ASSERT_TRUE(r.started) << r.output;
    // Must stop the test here: without a send time the subtraction below means nothing.
    ASSERT_NE(sent, Clock::time_point{}) << "the host never got its sounds playing\n" << r.output;
    EXPECT_FALSE(r.timedOut) << "the signal did not end the host\n" << r.output;
    EXPECT_FALSE(r.exited) << "the host exited with " << r.exitCode
                           << " instead of ending by the signal\n" << r.output;
    EXPECT_EQ(r.signal, signal) << r.output;
    EXPECT_LT(r.ended - sent, 1000ms) << r.output;
    // A private server is still running at this point, as it is destroyed at the end of the scope,
    // so errors in removing its files are ignored. A failed ASSERT returns earlier and leaves the
    // directory and its logs in place.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    DriversAndSignals, HostSignals,
    ::testing::Combine(::testing::Values("disk", "dummy", "pulseaudio"),
                       ::testing::Values(SIGTERM, SIGINT)),
    [](const auto& info) {
        // Gives names such as "disk_SIGTERM"; GoogleTest accepts only letters, digits and
        // underscores in them.
        return std::string(std::get<0>(info.param)) +
               (std::get<1>(info.param) == SIGTERM ? "_SIGTERM" : "_SIGINT");
    });

// ---------------------------------------------------------------------------
// Fork

struct ForkCase {
    const char* driver;
    // libpulse refuses to work in a child of a process that used it, and a device that
    // opens once is still the parent's: there the child's engine is refused (cleanly,
    // with the reason) rather than played.
    bool childPlays;
};

class HostForks : public ::testing::TestWithParam<ForkCase> {};

// The child makes and plays an engine of its own and exits through the library's
// teardown; the parent plays on. Both end on their own, promptly.
TEST_P(HostForks, ChildStartsOverAndParentPlaysOn) {
    const std::string driver = GetParam().driver;
    if (driver == "pulseaudio" && !HavePulseAudio()) GTEST_SKIP() << "pulseaudio is not installed";
    const std::string dir = MakeTempDir(BRELLOW_HARDENING_WORK_DIR, "fork");
    ASSERT_FALSE(dir.empty());
    std::unique_ptr<PrivateServer> server;
    const auto environment = DriverEnvironment(driver, dir, server);
    if (server) {
        ASSERT_TRUE(server->ready()) << server->Log();
    }
    const ChildResult r = RunChild({BRELLOW_TEARDOWN_HOST, "fork", BRELLOW_SHARED_LIBRARY, dir},
                                   environment, 30s);
    ASSERT_TRUE(r.started) << r.output;
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const auto at = r.output.find("child-status ");
    ASSERT_NE(at, std::string::npos) << r.output;
    // 13 is the length of "child-status ", so "child-status 2" gives 2.
    const int child = std::atoi(r.output.c_str() + at + 13);
    if (GetParam().childPlays) {
        EXPECT_EQ(child, 0) << r.output;
    } else {
        // Either the child's engine worked after all (0) or it was refused (2), and a refusal must
        // come with its printed reason.
        EXPECT_TRUE(child == 0 || child == 2) << r.output;
        if (child == 2) {
            EXPECT_NE(r.output.find("child engine: AudioEngine failed"), std::string::npos);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(Drivers, HostForks,
                         ::testing::Values(ForkCase{"disk", true}, ForkCase{"dummy", false},
                                           ForkCase{"pulseaudio", false}),
                         [](const auto& info) { return std::string(info.param.driver); });

// ---------------------------------------------------------------------------
// Leaving with a sound server in trouble

enum class ServerState { Live, Killed, Stopped };

const char* Name(ServerState state) {
    switch (state) {
        case ServerState::Live: return "live";
        case ServerState::Killed: return "killed";
        case ServerState::Stopped: return "stopped";
    }
    return "?";
}

class LeavingWithServer : public ::testing::TestWithParam<std::tuple<const char*, ServerState>> {};

// Puts the server into the wanted state while sounds play, then tells the host to leave and times
// it. The mode completes the host's command: "hold-exit" or "hold-dlclose".
TEST_P(LeavingWithServer, TakesUnderTwoSeconds) {
    const auto& [mode, state] = GetParam();
    if (!HavePulseAudio()) GTEST_SKIP() << "pulseaudio is not installed";
    const std::string dir = MakeTempDir(BRELLOW_HARDENING_WORK_DIR, "server");
    ASSERT_FALSE(dir.empty());
    PrivateServer server(dir + "/pulse");
    ASSERT_TRUE(server.ready()) << server.Log();

    std::map<std::string, std::string> environment = server.environment();
    environment["SDL_AUDIODRIVER"] = "pulseaudio";
    // The watch sees the whole output so far on each call, so these flags keep each step to a
    // single run.
    bool went = false, woke = false;
    const ChildResult r = RunChild(
        {BRELLOW_TEARDOWN_HOST, std::string("hold-") + mode, BRELLOW_SHARED_LIBRARY, dir},
        environment, 60s, [&](int, const std::string& output) {
            if (!went && Ready(output)) {
                went = true;
                // The state changes before the go file is written, so the host starts leaving with
                // the server already in trouble.
                if (state == ServerState::Stopped) server.Stop();
                if (state == ServerState::Killed) server.Kill();
                // Give the audio thread time to run into the server's state.
                std::this_thread::sleep_for(200ms);
                Touch(dir + "/go");
            }
            if (!woke && output.find("unloaded ") != std::string::npos) {
                // A close left waiting on the server now finishes, after the library
                // is gone: it must not run any of the library's code.
                woke = true;
                // Only a stopped server can be resumed; a killed one has no process id left.
                if (state == ServerState::Stopped) server.Continue();
                Touch(dir + "/after");
            }
        });
    ASSERT_TRUE(r.started) << r.output;
    ASSERT_TRUE(went) << "the host never got its sounds playing\n" << r.output;
    EXPECT_FALSE(r.timedOut) << r.output;
    // Leaving ends when the process does, or for an unload, when dlclose returned.
    auto leaving = TeardownTime(r);
    // TeardownTime gives -1 ms when the "teardown-start " line is missing, so past this check that
    // line is known to exist and the search for it below succeeds.
    ASSERT_GE(leaving.count(), 0) << r.output;
    if (const auto at = r.output.find("unloaded "); at != std::string::npos) {
        const auto start = r.output.find("teardown-start ");
        // 9 and 15 are the lengths of the two labels. Both values are nanoseconds from the host's
        // clock: 5300000000 after a start of 5000000000 gives 300 ms.
        leaving = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(
            std::atoll(r.output.c_str() + at + 9) - std::atoll(r.output.c_str() + start + 15)));
        // The unload leaves no thread behind; a close it gave up on finishes once the
        // server is back, without the library's code (SDL's device watch stays with
        // the audio subsystem that close keeps).
        const auto number = [&](const char* label) {
            // A missing label gives -1, which no real thread count can equal.
            const auto where = r.output.find(label);
            return where == std::string::npos ? -1 : std::atoi(r.output.c_str() + where + std::strlen(label));
        };
        const int atUnload = number("threads-at-unload "), left = number("threads-left ");
        if (state == ServerState::Stopped) {
            // More than the main thread alone must remain at unload, which shows that a close
            // really was stuck on the frozen server.
            EXPECT_GT(atUnload, 1) << "nothing was left waiting\n" << r.output;
            // At least two threads must have ended since the unload: with 4 then, at most 2 may be
            // left. One fewer is not enough.
            EXPECT_LT(left, atUnload - 1) << "the abandoned close never finished\n" << r.output;
        } else {
            // With the server live or killed no close is left waiting, so only the main thread may
            // remain.
            EXPECT_EQ(left, 1) << r.output;
        }
    } else {
        // Only an exit run may lack the "unloaded " line; there the time up to the end of the
        // process stands.
        EXPECT_STREQ(mode, "exit") << "the host never said it had unloaded\n" << r.output;
    }
    std::cout << "[ measured ] " << mode << " with a " << Name(state) << " server: "
              << leaving.count() << " ms\n";
    EXPECT_LT(leaving, 2000ms) << r.output;
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndStates, LeavingWithServer,
    ::testing::Combine(::testing::Values("exit", "dlclose"),
                       ::testing::Values(ServerState::Live, ServerState::Killed,
                                         ServerState::Stopped)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param)) + "_" + Name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace brellow::hardening
