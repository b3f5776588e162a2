// The Windows pieces on the real system API (under Wine in CI), with no sound device.
#include "engine/audio_engine.h"
#include "platform/system.h"
#include "platform/xaudio2.h"
#include "riff_files.h"
#include "wave/wav_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace {

using brellow::platform::AudioEntryPoints;
using brellow::platform::kNoDevice;

// A fresh directory of its own under the system's temporary directory.
class ScratchDir : public ::testing::Test {
protected:
    // The process id keeps runs side by side apart, and the tick count tells one run's directory
    // from the next. CreateDirectoryW fails on a name that already exists, so a clash ends the
    // test here instead of mixing its files with others.
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        dir_ = std::wstring(temp) + L"brellow-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
    }
    // RemoveDirectoryW takes only an empty directory, so the files go first. Only files made
    // through Write are listed; one put there another way, or one still held open, would leave the
    // directory behind.
    void TearDown() override {
        for (const auto& file : files_) DeleteFileW(file.c_str());
        RemoveDirectoryW(dir_.c_str());
    }

    // Creates or empties the file, lists it for TearDown and returns its full path. The checks are
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::wstring Write(const std::wstring& name, const std::vector<uint8_t>& bytes) {
        const std::wstring path = dir_ + L"\\" + name;
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        // The handle was opened with no sharing, so it has to be closed before the path is handed
        // out; until then no other open would succeed.
        CloseHandle(file);
        files_.push_back(path);
        return path;
    }

    std::wstring dir_;
    std::vector<std::wstring> files_;
};

using WindowsFiles = ScratchDir;

TEST_F(WindowsFiles, FailuresCarryTheSystemError) {
    const std::wstring held = Write(L"held.wav", brellow_wine::ToneWav(440, 0.01, 0.5));
    // Another handle that shares nothing keeps the file from being opened at all.
    HANDLE exclusive = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);

    // Each wanted value is a Win32 error wrapped as an HRESULT: 0x8007 in the high half, the error
    // code in the low half. The sharing violation, error 32, thus becomes 0x80070020.
    struct Case {
        const char* what;
        std::wstring path;
        HRESULT want;
    } const cases[] = {
        {"missing file", dir_ + L"\\missing.wav", static_cast<HRESULT>(0x80070002)},
        {"missing directory", dir_ + L"\\none\\x.wav", static_cast<HRESULT>(0x80070003)},
        {"a directory", dir_, static_cast<HRESULT>(0x80070005)},
        {"empty path", L"", static_cast<HRESULT>(0x80070003)},
        {"opened elsewhere without sharing", held, static_cast<HRESULT>(0x80070020)},
    };
    for (const auto& c : cases) {
        // New for each case, so a result left by an earlier case cannot pass for this one's.
        std::unique_ptr<uint8_t[]> buffer;
        DirectX::WaveFileData data;
        EXPECT_EQ(DirectX::LoadWaveFile(c.path.c_str(), buffer, &data), c.want) << c.what;
        EXPECT_EQ(data.sampleData, nullptr) << c.what;
    }
    // Closed before TearDown, whose DeleteFileW would fail while this handle shares nothing. The
    // loop uses only EXPECT, so a failing case still gets here.
    CloseHandle(exclusive);
}

TEST_F(WindowsFiles, ReadsTheWholeFileIntoOneBuffer) {
    const auto bytes = brellow_wine::ToneWav(440, 0.1, 0.5);
    // A name outside ASCII reaches the file system unchanged.
    const std::wstring path = Write(L"t\u00f6ne \u97f3.wav", bytes);

    std::unique_ptr<uint8_t[]> buffer;
    uint32_t read = 0;
    ASSERT_EQ(DirectX::ReadFileContents(path.c_str(), buffer, read), S_OK);
    ASSERT_EQ(read, bytes.size());
    EXPECT_EQ(std::memcmp(buffer.get(), bytes.data(), bytes.size()), 0);

    DirectX::WaveFileData data;
    ASSERT_EQ(DirectX::LoadWaveFile(path.c_str(), buffer, &data), S_OK);
    EXPECT_EQ(data.format->nSamplesPerSec, 44100u);
    // The samples follow 44 bytes of headers: 12 for RIFF, 24 for the format chunk and 8 for the
    // data chunk's header. The next check shows that sampleData points into buffer rather than at
    // a copy, so buffer must outlive data.
    EXPECT_EQ(data.sampleDataBytes, bytes.size() - 44);
    EXPECT_EQ(data.sampleData, buffer.get() + 44);
}

TEST_F(WindowsFiles, SizeLimitsComeFromTheFileInformation) {
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t read = 0;

    // 33 bytes are one too few and 34 are just enough. The content is no wave file, which shows
    // that ReadFileContents judges the size and leaves parsing to others.
    const std::wstring small = Write(L"33.bin", std::vector<uint8_t>(33, 'x'));
    EXPECT_EQ(DirectX::ReadFileContents(small.c_str(), buffer, read), E_FAIL);
    const std::wstring enough = Write(L"34.bin", std::vector<uint8_t>(34, 'x'));
    EXPECT_EQ(DirectX::ReadFileContents(enough.c_str(), buffer, read), S_OK);
    EXPECT_EQ(read, 34u);

    // 4 GiB + 1 byte, sparse: refused from its size alone, before any allocation.
    const std::wstring huge = Write(L"huge.bin", {});
    HANDLE file = CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    // That is 4294967297 bytes, one more than 32 bits can count even with zero included, so the
    // size cannot be reported through read.
    end.QuadPart = (1LL << 32) + 1;
    DWORD ignored = 0;
    // Marked sparse before it grows, so that the new length takes up no disk space. The result is
    // not checked because the length, which is what the test needs, is set either way.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    CloseHandle(file);
    // A marker that differs from the 34 of the last successful read, so an untouched count can be
    // recognised.
    read = 77;
    EXPECT_EQ(DirectX::ReadFileContents(huge.c_str(), buffer, read), E_FAIL);
    EXPECT_EQ(read, 77u) << "no read may be attempted";
}

// Lower case, because the spelling of the system directory varies and the caller searches for a
// fixed string. The zeroed array gives an empty path if the call fails. A null module would name
// the running program instead, so callers check the handle first.
std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring lower = path;
    for (auto& ch : lower) ch = static_cast<wchar_t>(std::towlower(ch));
    return lower;
}

TEST(WindowsEntryPoints, ComeFromTheSystemXAudio2) {
    AudioEntryPoints found;
    ASSERT_EQ(brellow::platform::LoadPlatformEntryPoints(found), S_OK);
    EXPECT_TRUE(found.create || found.createWithVersionInfo);
    // The plain creation function is looked up only when the versioned one is missing.
    if (found.createWithVersionInfo) {
        EXPECT_EQ(found.create, nullptr);
    }
    EXPECT_NE(found.x3dAudioInitialize, nullptr);
    EXPECT_NE(found.probeOutputDevice, nullptr);

    // GetModuleHandleW finds only a library that is already loaded, so this also shows that the
    // loader keeps it loaded. It adds no reference, and so nothing is freed here.
    HMODULE module = GetModuleHandleW(L"xaudio2_9.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_NE(ModulePath(module).find(L"\\system32\\"), std::wstring::npos) << ModulePath(module).c_str();
}

TEST(WindowsEntryPoints, TheProbeSeesNoDevice) {
    // SUCCEEDED also accepts S_FALSE, returned when COM is already up on this thread. Both results
    // count as an initialisation and need the matching CoUninitialize below.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    AudioEntryPoints found;
    ASSERT_EQ(brellow::platform::LoadPlatformEntryPoints(found), S_OK);
    EXPECT_EQ(found.probeOutputDevice(), kNoDevice);
    CoUninitialize();
}

// The whole engine on the real platform with no device: silent, never a crash
// (CreateMasteringVoice is not reached).
TEST(WindowsEngine, IsSilentWithoutADevice) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        // The inner scope destroys the engine while COM is still initialised; without it the
        // engine would outlive CoUninitialize.
        DirectX::AudioEngine engine;
        EXPECT_TRUE(engine.IsSilent());
        EXPECT_EQ(engine.OutputChannelCount(), 0u);
        EXPECT_EQ(engine.OutputMasteringVoice(), nullptr);
    }
    CoUninitialize();
}

}  // namespace
