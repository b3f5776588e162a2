// A host must be able to leave at any moment: exit with sounds playing and no cleanup,
// unload the library mid-play, call BrellowEnd first, or shut the library down (which
// must end every thread of the platform's). Each run must end on its own, quickly, with
// exit code 0, whatever output driver is underneath.
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brellow::hardening {
namespace {

using namespace std::chrono_literals;

struct Driver {
    const char* name;
    std::map<std::string, std::string> environment;  // "@" in a value: the run's directory
};

const Driver kDrivers[] = {
    {"dummy", {{"SDL_AUDIODRIVER", "dummy"}}},
    {"disk", {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "@/out.raw"}}},
    // An unknown driver leaves the engine without a device: the silent engine's teardown.
    {"nodevice", {{"SDL_AUDIODRIVER", "brellow-none"}}},
    // A sound server, when the test step has started one (PULSE_SERVER).
    {"pulse", {{"SDL_AUDIODRIVER", "pulseaudio"}}},
};

void PrintTo(const Driver& driver, std::ostream* out) { *out << driver.name; }

const char* const kModes[] = {"exit", "dlclose", "end", "shutdown"};

// Teardown races with the audio thread; one clean run proves little.
constexpr int kRunsPerCase = 5;

class Teardown : public ::testing::TestWithParam<std::tuple<const char*, Driver>> {};

TEST_P(Teardown, EndsQuicklyWithExitCodeZero) {
    const auto& [mode, driver] = GetParam();
    if (std::string(driver.name) == "pulse" && !std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "no sound server (PULSE_SERVER unset)";
    const std::string dir = MakeTempDir(BRELLOW_HARDENING_WORK_DIR, std::string("teardown-") + mode);
    ASSERT_FALSE(dir.empty());
    std::map<std::string, std::string> environment;
    for (const auto& [name, value] : driver.environment) {
        std::string v = value;
        if (const auto at = v.find('@'); at != std::string::npos) v.replace(at, 1, dir);
        environment[name] = v;
    }
    for (int run = 0; run < kRunsPerCase; ++run) {
        // Starting an engine on a sound server can stall for seconds; only leaving is timed.
        const ChildResult r = RunChild({BRELLOW_TEARDOWN_HOST, mode, BRELLOW_SHARED_LIBRARY, dir},
                                       environment, 30s);
        ASSERT_TRUE(r.started) << r.output;
        EXPECT_FALSE(r.timedOut) << "run " << run << " still running after 30 s\n" << r.output;
        const auto leaving = TeardownTime(r);
        ASSERT_GE(leaving.count(), 0) << "run " << run << " never started to leave\n" << r.output;
        EXPECT_LT(leaving, 2000ms) << "run " << run << " took " << leaving.count()
                                   << " ms to end\n" << r.output;
        EXPECT_TRUE(r.exited) << "run " << run << " ended by signal " << r.signal << "\n" << r.output;
        EXPECT_EQ(r.exitCode, 0) << "run " << run << "\n" << r.output;
        if (HasFailure()) break;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// An output whose close takes longer than the library waits for it (made slow by a preloaded
// shim, as a freshly opened PulseAudio stream makes it) is closed on by itself; the host then
// unloads the library while that close still runs, and does so again; then it unloads the
// library while the library's own close is slow, twice. Nothing may crash, the library
// must leave (at once, for the last two), and no FAudio object may be left.
TEST(AbandonedClose, UnloadWhileClosingLeavesNothing) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server (PULSE_SERVER unset)";
    const ChildResult r =
        RunChild({BRELLOW_UNLOAD_CLOSE_HOST, BRELLOW_SHARED_LIBRARY, "3"},
                 {{"SDL_AUDIODRIVER", "pulseaudio"}, {"LD_PRELOAD", BRELLOW_CLOSE_SHIM}}, 30s);
    ASSERT_TRUE(r.started) << r.output;
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndDrivers, Teardown,
    ::testing::Combine(::testing::ValuesIn(kModes), ::testing::ValuesIn(kDrivers)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace brellow::hardening
