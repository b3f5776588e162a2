// Run with XAudio2 disabled (WINEDLLOVERRIDES=xaudio2_9=d): the library is looked up at
// run time, so its absence is an error the engine reports, not a DLL that fails to load.
#include "engine/audio_engine.h"
#include "platform/xaudio2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

TEST(WithoutXAudio2, TheLoaderReportsTheSystemError) {
    brellow::platform::AudioEntryPoints found;
    EXPECT_EQ(brellow::platform::LoadPlatformEntryPoints(found), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(found.create, nullptr);
    EXPECT_EQ(found.createWithVersionInfo, nullptr);
    EXPECT_EQ(found.x3dAudioInitialize, nullptr);
    EXPECT_EQ(found.probeOutputDevice, nullptr);
}

TEST(WithoutXAudio2, EveryEngineFailsWithAudioEngine) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Nothing is kept from a failed load: each engine tries again and fails again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            DirectX::AudioEngine engine;
            ADD_FAILURE() << "an engine without XAudio2";
        } catch (const std::exception& failure) {
            EXPECT_STREQ(failure.what(), "AudioEngine");
        }
    }
    CoUninitialize();
}

}  // namespace
