// The library's teardown (what unloading runs) while sounds play and the audio thread
// reports buffer ends: everything stops, nothing is touched after it has gone.
#include "api_fixture.h"

namespace brellow::testing {
namespace {

TEST_F(ApiTest, ShutdownWhilePlayingReleasesEverythingInOrder) {
    fake->StartAutoDelivery();
    ASSERT_EQ(CreateAudioEngine(4), 1);
    for (uint32_t s = 0; s < 4; ++s) {
        ASSERT_EQ(Load(s, s % 2 ? fileB : fileA), static_cast<int32_t>(s));
        SoundEffectInstancePlay(s);
        for (int k = 0; k < 10; ++k) SoundEffectPlayVolPtchPan(s, 0.5, 0.1 * k, 0);
    }
    ASSERT_EQ(LastError(), "");
    const size_t mark = Mark();
    brellow::api::ShutdownLibrary(false);
    fake->StopAutoDelivery();

    EXPECT_TRUE(fake->LiveSourceVoices().empty());
    EXPECT_EQ(fake->LiveMasteringVoices(), 0u);
    EXPECT_EQ(fake->LiveEngines(), 0u);
    EXPECT_TRUE(fake->Misuse().empty()) << ::testing::PrintToString(fake->Misuse());
    // The engine goes first: its platform object is released by the teardown itself.
    EXPECT_GE(IndexOf(fake->HostCalls({}, mark), "XAudio2#1.Release()"), 0);

    // Nothing is left: the slots are gone and a new engine starts from scratch.
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_NE(LastError().find("No audio engine"), std::string::npos) << LastError();
    ASSERT_EQ(CreateAudioEngine(1), 1);
    SoundEffectPlayVolPtchPan(0, 1, 0, 0);
    EXPECT_NE(LastError().find("empty"), std::string::npos) << LastError();
}

// The host's own call: the same teardown, and no new output opened for it, not even
// while the output is lost (when calls otherwise try to reopen it first).
TEST_F(ApiTest, BrellowShutdownClosesEverythingAndOpensNothing) {
    fake->StartAutoDelivery();
    ASSERT_EQ(CreateAudioEngine(2), 1);
    ASSERT_EQ(Load(0, fileA), 0);
    ASSERT_EQ(Load(1, fileB), 1);
    SoundEffectInstancePlay(0);
    SoundEffectPlayVolPtchPan(1, 0.5, 0, 0);
    ASSERT_EQ(LastError(), "");
    fake->RaiseCriticalError(static_cast<HRESULT>(0x88960004u));
    const size_t mark = Mark();
    BrellowShutdown();
    fake->StopAutoDelivery();
    EXPECT_EQ(LastError(), "");
    for (const std::string& call : fake->HostCalls({}, mark))
        EXPECT_EQ(call.find("XAudio2Create"), std::string::npos) << call;
    EXPECT_TRUE(fake->LiveSourceVoices().empty());
    EXPECT_EQ(fake->LiveMasteringVoices(), 0u);
    EXPECT_EQ(fake->LiveEngines(), 0u);
    EXPECT_TRUE(fake->Misuse().empty()) << ::testing::PrintToString(fake->Misuse());

    SoundEffectInstancePlay(0);
    EXPECT_NE(LastError().find("No audio engine"), std::string::npos) << LastError();
    BrellowShutdown();  // again: nothing to do
    EXPECT_EQ(LastError(), "");
    // Afresh, and the platform's entry points are looked up again.
    const size_t again = Mark();
    ASSERT_EQ(CreateAudioEngine(1), 1) << LastError();
    const std::vector<std::string> calls = fake->HostCalls({}, again);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("LoadEntryPoints", 0), 0u) << ::testing::PrintToString(calls);
    SoundEffectInstancePlay(0);
    EXPECT_NE(LastError().find("empty"), std::string::npos) << LastError();
}

}  // namespace
}  // namespace brellow::testing
