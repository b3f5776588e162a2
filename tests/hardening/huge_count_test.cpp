// A slot count too large for memory must fail with 0 and leave the engine and every slot
// as they were. The address space is capped first, so "too large" holds on any machine
// and the failure is an allocation failure rather than the system's out-of-memory killer.
#include "brellow.h"

#include "api/library_state.h"
#include "fake_platform.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace {

using brellow::testing::FakePlatformGuard;
using brellow::testing::SampleKind;
using brellow::testing::SimpleWav;
using brellow::testing::TempFile;

// Enough room for the test itself; far too little for billions of slots.
constexpr unsigned long long kHeadroom = 1ull << 30;

bool CapAddressSpace() {
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long vmKiB = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoull(line.substr(7));
    if (vmKiB == 0) return false;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = vmKiB * 1024 + kHeadroom;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

class HugeCount : public ::testing::TestWithParam<uint32_t> {
protected:
    // Declared first: the library's objects go before the fake that checks them.
    FakePlatformGuard fake;
    void TearDown() override { brellow::api::ShutdownLibrary(false); }
};

TEST_P(HugeCount, FailsWithZeroAndChangesNothing) {
    TempFile file(SimpleWav(SampleKind::Pcm16, 2, 44100, 44100));
    ASSERT_EQ(CreateAudioEngine(4), 1);
    ASSERT_EQ(CreateSoundEffectInstance(0, file.widePath().c_str()), 0);
    SoundEffectInstancePlay(0);
    ASSERT_STREQ(BrellowLastError(), "");
    const auto voices = fake->LiveSourceVoices();
    ASSERT_EQ(voices.size(), 1u);
    const size_t enginesMade = fake->Count("XAudio2CreateWithVersionInfo") + fake->Count("XAudio2Create");

    EXPECT_EQ(CreateAudioEngine(GetParam()), 0);
    EXPECT_STRNE(BrellowLastError(), "");

    // The same engine, the same playing instance, the same four slots.
    EXPECT_EQ(fake->Count("XAudio2CreateWithVersionInfo") + fake->Count("XAudio2Create"), enginesMade);
    EXPECT_EQ(fake->LiveEngines(), 1u);
    EXPECT_EQ(fake->LiveSourceVoices(), voices);
    const auto instanceVoice = fake->Source(voices[0]);
    ASSERT_TRUE(instanceVoice.has_value());
    EXPECT_TRUE(instanceVoice->started);
    EXPECT_FALSE(instanceVoice->destroyed);

    SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0);
    EXPECT_STREQ(BrellowLastError(), "");
    EXPECT_EQ(fake->LiveSourceVoices().size(), 2u);
    SoundEffectInstanceStop(3);  // empty, but there
    EXPECT_NE(std::string(BrellowLastError()).find("empty"), std::string::npos) << BrellowLastError();
    SoundEffectInstanceStop(4);  // past the end, as before
    EXPECT_NE(std::string(BrellowLastError()).find("range"), std::string::npos) << BrellowLastError();

    // And the library still takes a sensible count afterwards.
    EXPECT_EQ(CreateAudioEngine(2), 1);
    SoundEffectInstancePlay(0);
    EXPECT_STREQ(BrellowLastError(), "");
}

// The largest count; one that overflows every table; one that fits the first table only;
// the first count past the documented limit.
INSTANTIATE_TEST_SUITE_P(Counts, HugeCount,
                         ::testing::Values(UINT32_MAX, 1u << 28, 1u << 26, BRELLOW_MAX_SLOTS + 1u));

size_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// The largest count fills tables of about 48 MiB; going back to a few slots returns them
// to the system rather than keeping them for the rest of the process.
TEST(SlotTables, ShrinkingGivesTheMemoryBack) {
    FakePlatformGuard fake;
    const size_t before = ResidentKiB();
    ASSERT_GT(before, 0u);
    ASSERT_EQ(CreateAudioEngine(BRELLOW_MAX_SLOTS), 1) << BrellowLastError();
    const size_t full = ResidentKiB();
    EXPECT_GT(full, before + 32 * 1024) << "the tables were not filled";
    ASSERT_EQ(CreateAudioEngine(4), 1) << BrellowLastError();
    const size_t shrunk = ResidentKiB();
    EXPECT_LT(shrunk, before + 8 * 1024) << "kept " << (shrunk - before) << " KiB of " << (full - before);
    brellow::api::ShutdownLibrary(false);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!CapAddressSpace()) {
        std::fprintf(stderr, "cannot cap the address space\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
