// A host with a playing engine forks (as Python's multiprocessing does). The child must
// not touch the parent's engine, whose audio thread it does not have: its first
// CreateAudioEngine builds a fresh engine that plays, and its exit ends promptly. The
// parent plays on as if nothing happened.
#include "capture.h"

#include "brellow.h"

#include "api/library_state.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brellow::test {
namespace {

using namespace std::chrono_literals;
using namespace brellow::testing;

struct ChildEnd {
    bool ended = false;
    bool exited = false;
    int code = -1;
    std::chrono::milliseconds took{0};
};

// Waits up to `limit` for the child, and kills it past that.
ChildEnd WaitFor(pid_t pid, std::chrono::milliseconds limit) {
    ChildEnd end;
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return end;
        }
        std::this_thread::sleep_for(2ms);
    }
    end.ended = true;
    end.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : -1;
    return end;
}

std::vector<float> ReadFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

class Fork : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CreateAudioEngine(2), 1) << BrellowLastError();
        ASSERT_EQ(CreateSoundEffectInstance(0, tone.widePath().c_str()), 0) << BrellowLastError();
        SoundEffectInstancePlay(0);  // looped: still playing when the fork comes
        ASSERT_STREQ(BrellowLastError(), "");
        ASSERT_TRUE(capture.WaitForAudio(0.2));
    }
    void TearDown() override { brellow::api::ShutdownLibrary(brellow::api::Teardown::Full); }

    // The parent still plays: its looped instance goes on and a one-shot works.
    void ExpectParentPlaysOn() {
        SoundEffectPlayVolPtchPan(0, 1, 0, 0);
        EXPECT_STREQ(BrellowLastError(), "");
        const size_t before = capture.Read().size();
        ASSERT_TRUE(capture.WaitForAudio(0.3));
        const std::vector<float> all = capture.Read();
        const std::vector<float> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        EXPECT_GT(Peak(after, Span{0, after.size()}), 0.1) << "the parent went silent";
    }

    DiskCapture capture;  // before the first engine: it chooses SDL's driver
    TempFile tone{WavBuilder()
                      .Add("fmt ", FmtPcm(44100, 1, 16))
                      .Add("data", SineSamples(SampleKind::Pcm16, 1, 44100, 22050, 440.0, 0.5))
                      .Build()};
};

TEST_F(Fork, ChildBuildsAFreshEngineAndPlays) {
    const std::string childCapture = capture.Path() + ".child";
    std::remove(childCapture.c_str());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("SDL_DISKAUDIOFILE", childCapture.c_str(), 1);
        int code = 0;
        if (brellow::api::testing::CurrentEngine() != nullptr) code = 10;  // the parent's
        else if (CreateAudioEngine(3) != 1) code = 11;
        else if (CreateSoundEffectInstance(1, tone.widePath().c_str()) != 1) code = 12;
        else {
            SoundEffectPlayVolPtchPan(1, 1, 0, 0);
            if (BrellowLastError()[0] != '\0') code = 13;
            std::this_thread::sleep_for(300ms);  // about 3 s of audio at the disk driver's pace
        }
        if (code != 0) std::fprintf(stderr, "child: %d %s\n", code, BrellowLastError());
        // What the library runs at exit; the rest of exit() would tidy up the parent's
        // test files.
        brellow::api::ShutdownLibrary(brellow::api::Teardown::Full);
        std::_Exit(code);
    }
    const ChildEnd end = WaitFor(pid, 20s);
    ASSERT_TRUE(end.ended) << "the child hung";
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0) << "10: saw the parent's engine, 11: no engine, 12: no load, 13: no play";

    const std::vector<float> child = ReadFloats(childCapture);
    std::remove(childCapture.c_str());
    EXPECT_GT(Peak(child, Span{0, child.size()}), 0.1) << "the child's one-shot was not heard ("
                                                       << child.size() << " samples)";
    ExpectParentPlaysOn();
}

// A child that only leaves must not wait for the parent's audio thread.
TEST_F(Fork, ChildThatOnlyExitsEndsPromptly) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        brellow::api::ShutdownLibrary(brellow::api::Teardown::Full);  // the library's exit
        std::_Exit(0);
    }
    const ChildEnd end = WaitFor(pid, 10s);
    ASSERT_TRUE(end.ended) << "the child hung at exit";
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_LT(end.took, 2000ms);
    ExpectParentPlaysOn();
}

// Calls in flight on other threads while the host forks: the child still starts over.
TEST_F(Fork, WhileOtherThreadsCall) {
    std::atomic<bool> stop{false};
    // Paced, so that the one-shots never fill the list: the parent's last one must play.
    std::thread player([&] {
        while (!stop) {
            SoundEffectPlayVolPtchPan(0, 0.2, 0, 0);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(20ms);
    const pid_t pid = fork();
    if (pid == 0) {
        const int code = brellow::api::testing::CurrentEngine() != nullptr ? 10
                         : CreateAudioEngine(1) != 1                       ? 11
                                                                           : 0;
        std::_Exit(code);  // without the test's own exit handlers: the player thread is the parent's
    }
    stop = true;
    player.join();
    ASSERT_GE(pid, 0);
    const ChildEnd end = WaitFor(pid, 20s);
    ASSERT_TRUE(end.ended) << "the child hung";
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    ExpectParentPlaysOn();
}

}  // namespace
}  // namespace brellow::test
