// A call that cannot finish for now (held inside a platform call), and what else the host
// does meanwhile: fork() on another thread, fork() from a signal handler on top of the
// call (as crash reporters do), and calls from a signal handler on top of it. None may
// wait for the held call. Each scenario runs in a process of its own on FAudio over SDL's
// disk driver; the test process only watches it, so a hang is a failure, not a stall.
#include "brellow.h"
#include "wav_builder.h"

#include <FAudio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A volume no test sets otherwise: a SetVolume with it is held until the test lets it go.
constexpr float kHeldVolume = 0.375f;
std::atomic<bool> g_held{false};
int g_release[2] = {-1, -1};

}  // namespace

// Stands in for FAudio's own (the test links the library statically, so the library's
// calls bind here), and forwards to it.
extern "C" uint32_t FAudioVoice_SetVolume(FAudioVoice* voice, float volume, uint32_t operationSet) {
    using Fn = uint32_t (*)(FAudioVoice*, float, uint32_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "FAudioVoice_SetVolume"));
    if (volume == kHeldVolume) {
        g_held = true;
        char byte = 0;
        while (read(g_release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        g_held = false;
    }
    return real(voice, volume, operationSet);
}

namespace brellow::test {
using namespace brellow::testing;
namespace {

using namespace std::chrono_literals;

constexpr char kReentered[] =
    "brellow was called again on a thread that is already inside a brellow call (from a "
    "signal handler?): nothing was done";

// Exit codes of a scenario process.
enum Outcome : int {
    kPassed = 0,
    kNoEngine = 10,
    kNeverHeld,
    kForkWaited,
    kChildFailed,
    kHandlerHung,
    kHeldCallFailed,
    kParentChanged,
    kWrongHandlerCall,
};

// Runs `scenario` in a child process and gives its exit code; -1 when it did not end
// within `limit` (it is killed), -2 when it ended by a signal.
int RunIsolated(const std::function<int()>& scenario, std::chrono::milliseconds limit = 20s) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -3;
    if (pid == 0) std::_Exit(scenario());
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// The child's code, or -1 when it did not end within `limit`.
int WaitForChild(pid_t pid, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

bool WaitUntil(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (!flag) {
        if (std::chrono::steady_clock::now() - start > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

float PeakOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    float peak = 0;
    for (size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
        float v;
        std::memcpy(&v, bytes.data() + i, sizeof(v));
        if (v > peak) peak = v;
    }
    return peak;
}

class HeldCall : public ::testing::Test {
protected:
    // In the scenario process: an engine of two slots, slot 0 looping, and a thread whose
    // SetVolume on slot 0 is held inside the platform call (so inside the library's lock).
    bool Start() {
        if (pipe(g_release) != 0) return false;
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (dir + "/parent.raw").c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "1", 1);
        if (CreateAudioEngine(2) != 1) return false;
        if (CreateSoundEffectInstance(0, tone.widePath().c_str()) != 0) return false;
        SoundEffectInstancePlay(0);
        if (BrellowInstanceState(0) != 1) return false;
        holder = std::thread([this] {
            SoundEffectInstanceSetVolume(0, kHeldVolume);
            heldCallText = BrellowLastError();
        });
        return WaitUntil(g_held, 5s);
    }
    // Lets the held call finish; it must have succeeded, and the engine must be as it was.
    int Finish() {
        const char byte = 1;
        if (write(g_release[1], &byte, 1) != 1) return kHeldCallFailed;
        holder.join();
        if (!heldCallText.empty()) {
            std::fprintf(stderr, "held call: %s\n", heldCallText.c_str());
            return kHeldCallFailed;
        }
        // Two slots, slot 0 playing, slot 1 empty.
        if (BrellowInstanceState(0) != 1) return kParentChanged;
        if (BrellowInstanceState(1) != -1 || !std::strstr(BrellowLastError(), "is empty"))
            return kParentChanged;
        BrellowShutdown();
        return kPassed;
    }

    std::string dir = [] {
        char path[] = "/tmp/brellow-reentry-XXXXXX";
        return std::string(mkdtemp(path) ? path : "/tmp");
    }();
    TempFile tone{WavBuilder()
                      .Add("fmt ", FmtPcm(44100, 1, 16))
                      .Add("data", SineSamples(SampleKind::Pcm16, 1, 44100, 22050, 440.0, 0.5))
                      .Build()};
    std::thread holder;
    std::string heldCallText = "not yet";

    void TearDown() override {
        std::remove((dir + "/parent.raw").c_str());
        std::remove((dir + "/child.raw").c_str());
        rmdir(dir.c_str());
    }
};

// What a forked child does with the library: it starts empty, then plays an engine of
// its own, which its capture must hear.
int ChildPlays(const std::string& capture, const brellow_char16* tonePath) {
    if (BrellowInstanceState(0) != -1 || !std::strstr(BrellowLastError(), "No audio engine"))
        return 1;
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    if (CreateAudioEngine(1) != 1) return 2;
    if (CreateSoundEffectInstance(0, tonePath) != 0) return 3;
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    if (BrellowLastError()[0] != '\0') return 4;
    std::this_thread::sleep_for(300ms);  // about 3 s of audio at the disk driver's pace
    BrellowShutdown();
    return PeakOfFile(capture) > 0.1f ? 0 : 5;
}

TEST_F(HeldCall, ForkOnAnotherThreadDoesNotWaitForIt) {
    const int outcome = RunIsolated([&] {
        if (!Start()) return int(kNeverHeld);
        const pid_t child = fork();
        if (child == 0) std::_Exit(ChildPlays(dir + "/child.raw", tone.widePath().c_str()));
        if (child < 0) return int(kChildFailed);
        // Still held: fork() came back without waiting for it.
        if (!g_held) return int(kForkWaited);
        const int code = WaitForChild(child, 10s);
        if (code != 0) {
            std::fprintf(stderr, "child: %d\n", code);
            return int(kChildFailed);
        }
        return Finish();
    });
    EXPECT_EQ(outcome, kPassed) << "-1: hung; 11: never held; 12: fork waited; 13: the child "
                                   "failed; 15: the held call failed; 16: the engine changed";
}

// The handler forks and the child ends at once, as a crash reporter's does after writing
// its report; a call the child makes is on top of the interrupted one and is turned away.
std::atomic<bool> g_handled{false};
volatile pid_t g_handlerChild = -1;

void ForkingHandler(int) {
    const pid_t pid = fork();
    if (pid == 0) {
        const bool turnedAway = BrellowInstanceState(0) == -1 &&
                                std::strcmp(BrellowLastError(), kReentered) == 0;
        _exit(turnedAway ? 0 : 1);
    }
    g_handlerChild = pid;
    g_handled = true;
}

TEST_F(HeldCall, ForkFromASignalHandlerOnTopOfItGoesThrough) {
    const int outcome = RunIsolated([&] {
        if (!Start()) return int(kNeverHeld);
        struct sigaction action {};
        action.sa_handler = ForkingHandler;
        sigaction(SIGUSR1, &action, nullptr);
        pthread_kill(holder.native_handle(), SIGUSR1);
        if (!WaitUntil(g_handled, 5s)) return int(kHandlerHung);
        if (g_handlerChild < 0 || WaitForChild(g_handlerChild, 10s) != 0) return int(kChildFailed);
        return Finish();
    });
    EXPECT_EQ(outcome, kPassed) << "-1: hung; 11: never held; 13: the child failed; 14: the "
                                   "handler hung; 15: the held call failed; 16: the engine changed";
}

// Every export, called from a handler on top of the held call: each returns at once with
// its failure result and the reason, and nothing changes.
constexpr int kNoResult = INT_MIN;
const brellow_char16 kSomePath[] = {'x', '.', 'w', 'a', 'v', 0};
const unsigned char kSomeBytes[64] = {'R', 'I', 'F', 'F'};

struct HandlerCall {
    const char* name;
    int (*call)();
    int expected;
};
const HandlerCall kHandlerCalls[] = {
    {"CreateAudioEngine", [] { return int(CreateAudioEngine(1)); }, 0},
    {"CreateSoundEffectInstance", [] { return int(CreateSoundEffectInstance(1, kSomePath)); }, -1},
    {"BrellowLoadFromMemory",
     [] { return int(BrellowLoadFromMemory(1, kSomeBytes, sizeof kSomeBytes)); }, -1},
    {"BrellowInstanceState", [] { return int(BrellowInstanceState(0)); }, -1},
    {"SoundEffectPlayVolPtchPan", [] { return SoundEffectPlayVolPtchPan(0, 1, 0, 0), kNoResult; },
     kNoResult},
    {"SoundEffectInstanceSetVolume", [] { return SoundEffectInstanceSetVolume(0, 0.1), kNoResult; },
     kNoResult},
    {"SoundEffectInstanceSetPitch", [] { return SoundEffectInstanceSetPitch(0, 0.5), kNoResult; },
     kNoResult},
    {"SoundEffectInstanceSetPan", [] { return SoundEffectInstanceSetPan(0, 1), kNoResult; },
     kNoResult},
    {"SoundEffectInstancePlay", [] { return SoundEffectInstancePlay(0), kNoResult; }, kNoResult},
    {"SoundEffectInstancePause", [] { return SoundEffectInstancePause(0), kNoResult; }, kNoResult},
    {"SoundEffectInstanceResume", [] { return SoundEffectInstanceResume(0), kNoResult; }, kNoResult},
    {"SoundEffectInstanceStop", [] { return SoundEffectInstanceStop(0), kNoResult; }, kNoResult},
    {"BrellowEnd", [] { return BrellowEnd(), kNoResult; }, kNoResult},
    {"BrellowShutdown", [] { return BrellowShutdown(), kNoResult; }, kNoResult},
    {"BrellowVersion", [] { return BrellowVersion() ? kNoResult : 0; }, kNoResult},
};
constexpr size_t kCallCount = std::size(kHandlerCalls);
int g_results[kCallCount];
bool g_gaveReason[kCallCount];

void CallingHandler(int) {
    for (size_t i = 0; i < kCallCount; ++i) {
        g_results[i] = kHandlerCalls[i].call();
        g_gaveReason[i] = std::strcmp(BrellowLastError(), kReentered) == 0;
    }
    g_handled = true;
}

TEST_F(HeldCall, CallsFromASignalHandlerOnTopOfItReturnAtOnce) {
    const int outcome = RunIsolated([&] {
        if (!Start()) return int(kNeverHeld);
        struct sigaction action {};
        action.sa_handler = CallingHandler;
        sigaction(SIGUSR1, &action, nullptr);
        pthread_kill(holder.native_handle(), SIGUSR1);
        if (!WaitUntil(g_handled, 5s)) return int(kHandlerHung);
        int wrong = 0;
        for (size_t i = 0; i < kCallCount; ++i) {
            if (g_results[i] == kHandlerCalls[i].expected && g_gaveReason[i]) continue;
            std::fprintf(stderr, "%s from the handler: result %d, reason given: %d\n",
                         kHandlerCalls[i].name, g_results[i], g_gaveReason[i]);
            ++wrong;
        }
        // Still held: none of them waited for it, nor finished it.
        if (!g_held) return int(kHandlerHung);
        const int finished = Finish();
        return wrong ? int(kWrongHandlerCall) : finished;
    });
    EXPECT_EQ(outcome, kPassed) << "-1: hung; 11: never held; 14: the handler hung; 15: the held "
                                   "call failed; 16: the engine changed; 17: a call from the "
                                   "handler did not return at once with the reason";
}

// A handler that interrupted the host's own code, not a call, is an ordinary caller.
std::atomic<int> g_stateFromHandler{-5};
void StateHandler(int) { g_stateFromHandler = BrellowInstanceState(0); }

TEST_F(HeldCall, ACallFromAHandlerOutsideAnyCallWorks) {
    const int outcome = RunIsolated([&] {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (dir + "/parent.raw").c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "1", 1);
        if (CreateAudioEngine(1) != 1 || CreateSoundEffectInstance(0, tone.widePath().c_str()) != 0)
            return int(kNoEngine);
        SoundEffectInstancePlay(0);
        struct sigaction action {};
        action.sa_handler = StateHandler;
        sigaction(SIGUSR1, &action, nullptr);
        raise(SIGUSR1);
        BrellowShutdown();
        return g_stateFromHandler == 1 ? int(kPassed) : int(kWrongHandlerCall);
    });
    EXPECT_EQ(outcome, kPassed) << "10: no engine; 17: the handler's call did not work";
}

}  // namespace
}  // namespace brellow::test
