// No leak after unload: a full host session (loads, reloads mid-play, failed loads, engine
// re-created with other counts) under valgrind, the library unloaded at its end, so
// whatever the library still holds shows up as lost.
#include "child_process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brellow::hardening {
namespace {

using namespace std::chrono_literals;

TEST(LeakCheck, FullSessionLeavesNothingAfterUnload) {
    const std::string dir = MakeTempDir(BRELLOW_HARDENING_WORK_DIR, "leaks");
    ASSERT_FALSE(dir.empty());
    // SDL's dummy driver opens one device at a time, so re-creating the engine there
    // fails (cleanly); the disk driver takes a second engine like a sound server does.
    const std::map<std::string, std::string> environment = {
        {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}};
    const ChildResult r = RunChild(
        {BRELLOW_VALGRIND, "--quiet", "--keep-debuginfo=yes", "--leak-check=full",
         "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
         "--error-exitcode=99", "--num-callers=30", "--suppressions=" BRELLOW_LEAK_SUPPRESSIONS,
         BRELLOW_TEARDOWN_HOST, "session", BRELLOW_SHARED_LIBRARY, dir},
        environment, 120s);
    ASSERT_TRUE(r.started) << r.output;
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.output;
    EXPECT_NE(r.exitCode, 99) << "leaks or memory errors:\n" << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace brellow::hardening
