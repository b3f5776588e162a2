// What SDL says when an open fails: the library reports SDL's reason instead of a guess,
// and keeps SDL's message off the host's stderr. (The reopen tries of a lost output are
// checked for the same by scripts/test.d/47-device-loss.sh.)
#include "brellow.h"

#include "api/library_state.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace brellow::test {
namespace {

// The process's stderr, sent to a file while this lives.
class CapturedStderr {
public:
    CapturedStderr() : path_(testing::TempDir() + "brellow-stderr-" + std::to_string(getpid())) {
        std::fflush(stderr);
        saved_ = dup(2);
        FILE* f = std::fopen(path_.c_str(), "w");
        dup2(fileno(f), 2);
        std::fclose(f);
    }
    std::string Text() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        std::remove(path_.c_str());
        return text.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

TEST(PlatformMessages, AFailedOpenSaysWhatThePlatformSaid) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_AUDIO_FREQUENCY", "999999999", 1);
    CapturedStderr captured;
    EXPECT_EQ(CreateAudioEngine(1), 0);
    const std::string error = BrellowLastError();
    const std::string text = captured.Text();
    unsetenv("SDL_AUDIO_FREQUENCY");
    EXPECT_EQ(error.find("another program may hold it"), std::string::npos) << error;
    EXPECT_NE(error.find("the platform says \""), std::string::npos) << error;
    EXPECT_EQ(text.find("OpenAudioDevice"), std::string::npos) << text;
    brellow::api::ShutdownLibrary(brellow::api::Teardown::Full);
}

}  // namespace
}  // namespace brellow::test
