// A Windows host that uses brellow.dll the way a game does: LoadLibrary, the
// exports by their plain names, nothing else of the library.
//
//   dll_host.exe run LIMIT_MS DLL MODE WORKDIR [ARGS...]
//       runs `dll_host.exe child ...` as a separate process and checks that it
//       succeeds and ends within LIMIT_MS of announcing that it is about to leave
//       (return from main, or FreeLibrary). Output and exit code are the child's.
//   dll_host.exe child EVENT DLL MODE WORKDIR [ARGS...]
//       one scenario; see the modes in Scenario() below. EVENT 0: no parent waits.
#include "brellow.h"
#include "loop_files.h"
#include "riff_files.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <xaudio2.h>
#include <mmdeviceapi.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

int g_failures = 0;

#define CHECK(cond, ...)                                                      \
    do {                                                                      \
        if (!(cond)) {                                                        \
            ++g_failures;                                                     \
            std::printf("FAILED line %d: %s: ", __LINE__, #cond);             \
            std::printf(__VA_ARGS__);                                         \
            std::printf("\n");                                                \
            std::fflush(stdout);                                              \
        }                                                                     \
    } while (0)

// ---- the library, by name ------------------------------------------------

#define BRELLOW_EXPORTS(X)                                                    \
    X(CreateAudioEngine)                                                      \
    X(CreateSoundEffectInstance)                                              \
    X(SoundEffectPlayVolPtchPan)                                              \
    X(SoundEffectInstanceSetVolume)                                           \
    X(SoundEffectInstanceSetPitch)                                            \
    X(SoundEffectInstanceSetPan)                                              \
    X(SoundEffectInstancePlay)                                                \
    X(SoundEffectInstancePause)                                               \
    X(SoundEffectInstanceResume)                                              \
    X(SoundEffectInstanceStop)                                                \
    X(BrellowEnd)                                                             \
    X(BrellowLastError)                                                       \
    X(BrellowInstanceState)                                                   \
    X(BrellowLoadFromMemory)                                                  \
    X(BrellowVersion)                                                         \
    X(BrellowLoadFileUtf8)                                                    \
    X(BrellowLastErrorCode)                                                   \
    X(BrellowCopyLastError)                                                   \
    X(BrellowSetMasterVolume)                                                 \
    X(BrellowGetMasterVolume)                                                 \
    X(BrellowPauseAll)                                                        \
    X(BrellowResumeAll)                                                       \
    X(BrellowStopOneShots)                                                    \
    X(BrellowSoundInfo)                                                       \
    X(BrellowShutdown)

struct Library {
    HMODULE module = nullptr;
#define DECLARE_EXPORT(name) decltype(&::name) name = nullptr;
    BRELLOW_EXPORTS(DECLARE_EXPORT)
#undef DECLARE_EXPORT

    bool Load(const std::wstring& path) {
        module = LoadLibraryW(path.c_str());
        if (!module) {
            std::printf("LoadLibrary(%ls) failed: error %lu\n", path.c_str(), GetLastError());
            return false;
        }
        bool all = true;
#define FIND_EXPORT(name)                                                               \
    name = reinterpret_cast<decltype(name)>(                                            \
        reinterpret_cast<void*>(GetProcAddress(module, #name)));                       \
    if (!name) {                                                                        \
        std::printf("export %s not found\n", #name);                                    \
        all = false;                                                                    \
    }
        BRELLOW_EXPORTS(FIND_EXPORT)
#undef FIND_EXPORT
        return all;
    }

    std::string Error() const { return BrellowLastError(); }
};

#define EXPECT_OK(lib, what)                                                  \
    do {                                                                      \
        what;                                                                 \
        const std::string error_ = (lib).Error();                             \
        CHECK(error_.empty(), "%s reported \"%s\"", #what, error_.c_str());   \
    } while (0)

#define EXPECT_FAILURE(lib, what)                                             \
    do {                                                                      \
        what;                                                                 \
        CHECK(!(lib).Error().empty(), "%s reported no failure", #what);       \
    } while (0)

// ---- files the scenarios play ------------------------------------------------

using namespace brellow_wine;

std::wstring SaveFile(const std::wstring& dir, const wchar_t* name, const std::vector<uint8_t>& bytes) {
    const std::wstring path = dir + L"\\" + name;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok = file != INVALID_HANDLE_VALUE &&
                    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    CHECK(ok, "cannot write %ls", path.c_str());
    return path;
}

// ---- scenarios ---------------------------------------------------------------

struct Context {
    std::wstring dll;
    std::wstring mode;
    std::wstring work;
    std::vector<std::wstring> args;
    HANDLE leaving = nullptr;  // set just before the part that must end promptly

    double Arg(size_t i) const { return i < args.size() ? _wtof(args[i].c_str()) : 0.0; }
    void Leaving() const {
        std::fflush(stdout);
        if (leaving) SetEvent(leaving);
    }
};

// Every export, in every state a host can reach, with no exception and the
// documented results. With no audio device the engine is silent and all of this
// still holds.
void DriveEveryCall(const Context& c, Library& lib) {
    const std::wstring tone = SaveFile(c.work, L"tone.wav", ToneWav(440.0, 0.25, 0.5));

    // Before any engine.
    CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == -1, "load without an engine");
    CHECK(!lib.Error().empty(), "no failure text for a load without an engine");
    EXPECT_FAILURE(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0));

    CHECK(lib.CreateAudioEngine(4) == 1, "CreateAudioEngine(4): %s", lib.Error().c_str());
    CHECK(lib.Error().empty(), "CreateAudioEngine left \"%s\"", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
    CHECK(lib.Error().empty(), "load left \"%s\"", lib.Error().c_str());

    // The reader's Windows error codes, as hosts see them.
    struct {
        std::wstring path;
        const char* code;
    } const bad[] = {
        {c.work + L"\\missing.wav", "80070002"},
        {c.work + L"\\no such dir\\x.wav", "80070003"},
        {c.work, "80070005"},  // a directory is no file
    };
    for (const auto& b : bad) {
        CHECK(lib.CreateSoundEffectInstance(1, b.path.c_str()) == -1, "%ls loaded", b.path.c_str());
        const std::string error = lib.Error();
        CHECK(error.find(b.code) != std::string::npos && error.find("SoundEffect") != std::string::npos,
              "%ls gave \"%s\", wanted %s", b.path.c_str(), error.c_str(), b.code);
    }
    // A failed load into a loaded slot leaves it playable.
    CHECK(lib.CreateSoundEffectInstance(0, (c.work + L"\\missing.wav").c_str()) == -1, "loaded");
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 0.5, 0.0, 0.0));

    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1e300, 2.5, -7.0));
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, NAN, NAN, NAN));
    EXPECT_OK(lib, lib.SoundEffectInstanceSetVolume(0, 0.5));
    EXPECT_OK(lib, lib.SoundEffectInstanceSetPitch(0, -0.5));
    EXPECT_OK(lib, lib.SoundEffectInstanceSetPan(0, 0.25));
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    EXPECT_OK(lib, lib.SoundEffectInstancePause(0));
    EXPECT_OK(lib, lib.SoundEffectInstanceResume(0));
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));

    // Bad and empty slots are refused and reported, never fatal.
    EXPECT_FAILURE(lib, lib.SoundEffectInstancePlay(7));
    EXPECT_FAILURE(lib, lib.SoundEffectPlayVolPtchPan(1, 1.0, 0.0, 0.0));
    CHECK(lib.CreateSoundEffectInstance(9, tone.c_str()) == -1, "slot 9 of 4 loaded");

    // The end call leaves COM only: the slots still play.
    EXPECT_OK(lib, lib.BrellowEnd());
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));

    // A new engine keeps slot 0, which reloads on its next play.
    CHECK(lib.CreateAudioEngine(2) == 1, "second engine: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0));
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    Sleep(100);
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));
}

// One one-shot of a tone, for the capture check: ARGS = frequency seconds volume pitch pan.
void PlayTone(const Context& c, Library& lib) {
    const double frequency = c.Arg(0), seconds = c.Arg(1);
    const double volume = c.Arg(2), pitch = c.Arg(3), pan = c.Arg(4);
    const std::wstring tone = SaveFile(c.work, L"capture-tone.wav", ToneWav(frequency, seconds, 0.5));
    CHECK(lib.CreateAudioEngine(1) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, volume, pitch, pan));
    Sleep(static_cast<DWORD>(1000.0 * seconds / std::exp2(pitch)) + 500);
}

// One-shots of one sound, one after another, each with its own pan, so that every play
// after the first reuses the voice the one before left: ARGS = mono|stereo seconds gap_ms
// pan... The stereo tone has peak 0.5 on the left and 0.25 on the right.
void PlayPanSequence(const Context& c, Library& lib) {
    const bool stereo = !c.args.empty() && c.args[0] == L"stereo";
    const double seconds = c.Arg(1);
    const DWORD gap = static_cast<DWORD>(c.Arg(2));
    const std::wstring tone =
        SaveFile(c.work, L"pan-tone.wav",
                 stereo ? StereoToneWav(440.0, seconds, 0.5, 0.25) : ToneWav(440.0, seconds, 0.5));
    CHECK(lib.CreateAudioEngine(1) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
    for (size_t i = 3; i < c.args.size(); ++i) {
        EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, c.Arg(i)));
        Sleep(static_cast<DWORD>(1000.0 * seconds) + gap);
    }
}

// A looped instance plays for ARGS[1] ms; then the host lets the library go, after
// CreateAudioEngine(0) when ARGS[0] is "silenced" or BrellowShutdown when it is
// "shutdown", and waits ARGS[2] ms before it ends.
void UnloadLooping(const Context& c, Library& lib) {
    const bool silence = !c.args.empty() && c.args[0] == L"silenced";
    const bool shutdown = !c.args.empty() && c.args[0] == L"shutdown";
    const std::wstring tone = SaveFile(c.work, L"loop.wav", ToneWav(440.0, 0.1, 0.5));
    CHECK(lib.CreateAudioEngine(1) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    Sleep(static_cast<DWORD>(c.Arg(1)));
    if (silence) CHECK(lib.CreateAudioEngine(0) == 1, "CreateAudioEngine(0): %s", lib.Error().c_str());
    if (shutdown) EXPECT_OK(lib, lib.BrellowShutdown());
    CHECK(FreeLibrary(lib.module), "FreeLibrary");
    if (shutdown) CHECK(GetModuleHandleW(L"brellow.dll") == nullptr, "the library stayed");
    Sleep(static_cast<DWORD>(c.Arg(2)));
}

// What the process holds: its threads, its handles and its memory.
struct Footprint {
    DWORD threads = 0;
    DWORD handles = 0;
    double committedMb = 0;
    double workingSetMb = 0;
};

// GetProcessHandleCount gives 0 under Wine 8, and asking for the system's handle table
// while other processes come and go brings Wine's server down. Handles are small
// numbers, handed out lowest free first, so probing each value finds them all: the
// search stops well past the last one found.
DWORD CountOwnHandles() {
    constexpr ULONG_PTR kStep = 4;
    constexpr ULONG_PTR kGapPastLast = 1024;
    DWORD own = 0;
    ULONG_PTR last = 0;
    for (ULONG_PTR value = kStep; value <= last + kGapPastLast * kStep; value += kStep) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++own;
            last = value;
        }
    }
    return own;
}

Footprint Measure() {
    Footprint f;
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == self) ++f.threads;
        CloseHandle(snapshot);
    }
    f.handles = CountOwnHandles();
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof(memory);
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory))) {
        f.committedMb = memory.PagefileUsage / 1048576.0;
        f.workingSetMb = memory.WorkingSetSize / 1048576.0;
    }
    return f;
}

// One XAudio2 engine with its mastering voice, opened and closed on the platform alone.
void OpenAndClosePlatformEngine() {
    using Create = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR);
    HMODULE xaudio = LoadLibraryExW(L"xaudio2_9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto create = xaudio ? reinterpret_cast<Create>(reinterpret_cast<void*>(
                                     GetProcAddress(xaudio, "XAudio2Create")))
                               : nullptr;
    CHECK(create, "no XAudio2Create");
    if (!create) return;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IXAudio2* engine = nullptr;
    if (FAILED(create(&engine, 0, XAUDIO2_DEFAULT_PROCESSOR))) return;
    IXAudio2MasteringVoice* master = nullptr;
    if (SUCCEEDED(engine->CreateMasteringVoice(&master, 0, 0, 0, nullptr, nullptr,
                                               AudioCategory_GameEffects))) {
        engine->StopEngine();
        master->DestroyVoice();
    }
    engine->Release();
}

// Wine's XAudio2 keeps a few handles for every mastering voice opened and closed (3 on
// Wine 8), with no library in the way. A host that makes a new engine each round pays
// that much; the library must add nothing to it. Measured here, on the platform alone.
DWORD PlatformHandlesPerEngine() {
    using Create = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR);
    HMODULE xaudio = LoadLibraryExW(L"xaudio2_9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto create = xaudio ? reinterpret_cast<Create>(reinterpret_cast<void*>(
                                     GetProcAddress(xaudio, "XAudio2Create")))
                               : nullptr;
    CHECK(create, "no XAudio2Create");
    if (!create) return 0;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto openAndClose = [&] {
        IXAudio2* engine = nullptr;
        if (FAILED(create(&engine, 0, XAUDIO2_DEFAULT_PROCESSOR))) return;
        IXAudio2MasteringVoice* master = nullptr;
        if (SUCCEEDED(engine->CreateMasteringVoice(&master, 0, 0, 0, nullptr, nullptr,
                                                   AudioCategory_GameEffects))) {
            engine->StopEngine();
            master->DestroyVoice();
        }
        engine->Release();
    };
    openAndClose();  // what the first one sets up for good
    constexpr DWORD kRounds = 3;
    const DWORD before = CountOwnHandles();
    for (DWORD i = 0; i < kRounds; ++i) openAndClose();
    const DWORD after = CountOwnHandles();
    return after > before ? (after - before + kRounds - 1) / kRounds : 0;
}

// A host that takes the library up for a while and lets it go again, ARGS[0] times:
// load, play a one-shot and a looped instance on the device for ARGS[1] ms (default
// 60), unload. After the first round the process must hold no more threads than it did
// then, no more handles than the platform keeps for each new engine, and its memory
// must not keep growing.
void LoadPlayUnloadCycles(const Context& c) {
    const int cycles = static_cast<int>(c.Arg(0));
    const DWORD playing = c.args.size() > 1 ? static_cast<DWORD>(c.Arg(1)) : 60;
    const std::wstring tone = SaveFile(c.work, L"cycle.wav", ToneWav(330.0, 0.2, 0.3));
    const DWORD platformHandles = PlatformHandlesPerEngine();
    std::printf("the platform keeps %lu handles for each engine opened and closed\n", platformHandles);
    HMODULE firstModule = nullptr;
    Footprint first;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        Library lib;
        if (!lib.Load(c.dll)) {
            CHECK(false, "load %d failed", cycle);
            break;
        }
        // Once an engine has existed the library stays in the process: the same
        // module, with its engine and slots, comes back.
        if (cycle == 1) firstModule = lib.module;
        CHECK(lib.module == firstModule, "cycle %d got another module", cycle);
        CHECK(lib.CreateAudioEngine(2) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
        CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
        EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 0.5, 0.0, 0.0));
        EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
        Sleep(playing);
        CHECK(FreeLibrary(lib.module), "FreeLibrary");
        CHECK(GetModuleHandleW(L"brellow.dll") == firstModule, "the library left the process");
        Sleep(40);  // threads that a release ends get time to go
        const Footprint now = Measure();
        std::printf("cycle %2d: %lu threads, %lu handles, %.1f MB committed, %.1f MB working set\n",
                    cycle, now.threads, now.handles, now.committedMb, now.workingSetMb);
        if (cycle == 1) {
            first = now;
        } else {
            CHECK(now.threads <= first.threads, "cycle %d: %lu threads, %lu after the first", cycle,
                  now.threads, first.threads);
            // Plus two: the threads library and Wine now and then keep one handle more for
            // good at some cycle (seen once, between cycles 15 and 18, then +3 a cycle as
            // before); a handle lost every cycle still fails within three cycles.
            const DWORD allowed =
                first.handles + static_cast<DWORD>(cycle - 1) * platformHandles + 2;
            CHECK(now.handles <= allowed, "cycle %d: %lu handles, %lu after the first (%lu allowed)",
                  cycle, now.handles, first.handles, allowed);
            // Each audio graph left behind cost 2 MB. The second round holds two engines for a
            // moment (the new one is made before the old one goes), so the heap grows once.
            CHECK(now.committedMb - first.committedMb < 2.0, "cycle %d: %.1f MB, %.1f after the first",
                  cycle, now.committedMb, first.committedMb);
        }
    }
}

// BrellowShutdown with sounds playing, ARGS[0] times (default 1): the threads the engine
// brought end (all but what the platform alone keeps for each engine it opened and
// closed), later calls find no engine, and FreeLibrary then takes the library out of the
// process.
void ShutdownThenUnload(const Context& c, Library& lib) {
    const int rounds = c.args.empty() ? 1 : static_cast<int>(c.Arg(0));
    const std::wstring tone = SaveFile(c.work, L"shutdown.wav", ToneWav(330.0, 0.2, 0.3));
    const DWORD bare = Measure().threads;
    OpenAndClosePlatformEngine();
    Sleep(40);
    const DWORD afterFirst = Measure().threads;
    OpenAndClosePlatformEngine();
    Sleep(40);
    const DWORD afterSecond = Measure().threads;
    std::printf("the platform alone: %lu threads, %lu after its first engine, %lu after its second\n",
                bare, afterFirst, afterSecond);
    const DWORD platformKeeps = afterSecond > afterFirst ? afterSecond - afterFirst : 0;
    for (int round = 1; round <= rounds; ++round) {
        const DWORD before = Measure().threads;
        CHECK(lib.CreateAudioEngine(2) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
        CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
        EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
        EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 0.5, 0.0, 0.0));
        Sleep(150);
        const DWORD playing = Measure().threads;
        EXPECT_OK(lib, lib.BrellowShutdown());
        Sleep(40);
        const DWORD after = Measure().threads;
        std::printf("round %d: %lu threads before the engine, %lu while it played, %lu after "
                    "BrellowShutdown\n", round, before, playing, after);
        CHECK(playing > before, "round %d: the engine brought no thread to end", round);
        CHECK(after <= before + platformKeeps, "round %d: %lu threads after BrellowShutdown, %lu before",
              round, after, before);
        CHECK(lib.BrellowInstanceState(0) == -1 && lib.Error().find("No audio engine") != std::string::npos,
              "after BrellowShutdown: %s", lib.Error().c_str());
    }
    CHECK(FreeLibrary(lib.module), "FreeLibrary");
    CHECK(GetModuleHandleW(L"brellow.dll") == nullptr, "the library stayed after BrellowShutdown");
    std::printf("after FreeLibrary: %lu threads\n", Measure().threads);
}

// Sounds playing in every way at the moment the host leaves.
void StartEverything(const Context& c, Library& lib) {
    const std::wstring tone = SaveFile(c.work, L"busy.wav", ToneWav(330.0, 0.5, 0.3));
    CHECK(lib.CreateAudioEngine(3) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(1, tone.c_str()) == 1, "load: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(1));
    EXPECT_OK(lib, lib.SoundEffectInstancePause(1));
    for (int i = 0; i < 8; ++i) EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(1, 0.2, i * 0.1, 0.0));
    Sleep(150);
}

// The host shapes that once crashed Wine at exit: an engine of ARGS[0] slots, a looped
// instance when ARGS[1] is 1, ARGS[2] one-shots, ARGS[3] ms of sleep, then BrellowShutdown
// when ARGS[4] is 1, and the process returns from main.
void ExitShape(const Context& c, Library& lib) {
    const uint32_t slots = static_cast<uint32_t>(c.Arg(0));
    const bool loop = c.Arg(1) != 0;
    const int oneShots = static_cast<int>(c.Arg(2));
    const std::wstring tone = SaveFile(c.work, L"exit.wav", ToneWav(330.0, 0.2, 0.3));
    CHECK(lib.CreateAudioEngine(slots) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    if (slots > 0) {
        CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
        if (loop) EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
        for (int i = 0; i < oneShots; ++i) EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 0.5, 0.0, 0.0));
    }
    Sleep(static_cast<DWORD>(c.Arg(3)));
    if (c.Arg(4) != 0) EXPECT_OK(lib, lib.BrellowShutdown());
}

// A host that returns from main with a loop and one-shots playing and never calls
// BrellowShutdown: the library's call from exit() closes the graph while the process's
// threads still run. The host's own exit handler, listed before the engine was made, runs
// after the library's (exit runs the last listed first) and must find no engine; it ends
// the process with status 3 otherwise.
using OutputStateFn = int32_t (*)();
OutputStateFn g_outputStateAtExit = nullptr;

void CheckClosedAtExit() {
    const int32_t state = g_outputStateAtExit ? g_outputStateAtExit() : -1;
    if (state != 0) {
        std::printf("FAILED: at exit the output state was %d, not 0 (closed)\n", static_cast<int>(state));
        std::fflush(stdout);
        ExitProcess(3);
    }
    std::printf("the graph was closed before the threads ended\n");
    std::fflush(stdout);
}

// ARGS[0] "ucrt": the host's runtime is the universal one: its handler goes into that
// runtime's list, and the process ends through that runtime's exit().
void ExitClosesTheGraph(const Context& c, Library& lib) {
    g_outputStateAtExit = reinterpret_cast<OutputStateFn>(
        reinterpret_cast<void*>(GetProcAddress(lib.module, "BrellowOutputState")));
    CHECK(g_outputStateAtExit, "export BrellowOutputState not found");
    const bool ucrt = !c.args.empty() && c.args[0] == L"ucrt";
    using AtExit = int(__cdecl*)(void (*)());
    using Exit = void(__cdecl*)(int);
    Exit ucrtExit = nullptr;
    if (ucrt) {
        HMODULE runtime = LoadLibraryW(L"ucrtbase.dll");
        const auto add = runtime ? reinterpret_cast<AtExit>(reinterpret_cast<void*>(
                                       GetProcAddress(runtime, "_crt_atexit")))
                                 : nullptr;
        ucrtExit = runtime ? reinterpret_cast<Exit>(reinterpret_cast<void*>(GetProcAddress(runtime, "exit")))
                           : nullptr;
        CHECK(add && ucrtExit, "ucrtbase.dll without _crt_atexit or exit");
        if (!add || !ucrtExit) return;
        add(&CheckClosedAtExit);
    } else {
        std::atexit(&CheckClosedAtExit);
    }
    const std::wstring tone = SaveFile(c.work, L"exit.wav", ToneWav(330.0, 0.2, 0.3));
    CHECK(lib.CreateAudioEngine(2) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    for (int i = 0; i < 4; ++i) EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 0.5, 0.0, 0.0));
    Sleep(150);
    if (g_outputStateAtExit)
        CHECK(g_outputStateAtExit() == 2, "output state %d while playing", static_cast<int>(g_outputStateAtExit()));
    if (ucrtExit) {
        c.Leaving();
        ucrtExit(g_failures == 0 ? 0 : 1);
    }
}

// The same graph on XAudio2 alone, for comparing exits: ARGS = loop oneshots sleep_ms,
// then letters for what the library also does (e: engine callback, v: voice callbacks;
// device probes m: before the mastering voice, M: the same keeping the enumerator,
// k: only the enumerator, kept, n: after the mastering voice; d: the DLL given loaded,
// nothing called).
struct ProbeVoiceCallback final : IXAudio2VoiceCallback {
    void STDMETHODCALLTYPE OnVoiceProcessingPassStart(UINT32) override {}
    void STDMETHODCALLTYPE OnVoiceProcessingPassEnd() override {}
    void STDMETHODCALLTYPE OnStreamEnd() override {}
    void STDMETHODCALLTYPE OnBufferStart(void*) override {}
    void STDMETHODCALLTYPE OnBufferEnd(void*) override {}
    void STDMETHODCALLTYPE OnLoopEnd(void*) override {}
    void STDMETHODCALLTYPE OnVoiceError(void*, HRESULT) override {}
};
struct ProbeEngineCallback final : IXAudio2EngineCallback {
    void STDMETHODCALLTYPE OnProcessingPassStart() override {}
    void STDMETHODCALLTYPE OnProcessingPassEnd() override {}
    void STDMETHODCALLTYPE OnCriticalError(HRESULT) override {}
};

void PlatformExitShape(const Context& c) {
    using Create = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR);
    const bool loop = c.Arg(0) != 0;
    const int oneShots = static_cast<int>(c.Arg(1));
    const std::wstring extras = c.args.size() > 3 ? c.args[3] : L"";
    auto has = [&](wchar_t letter) { return extras.find(letter) != std::wstring::npos; };
    if (has(L'd')) CHECK(LoadLibraryW(c.dll.c_str()), "LoadLibrary");
    static ProbeVoiceCallback voiceCallback;
    static ProbeEngineCallback engineCallback;
    static const std::vector<uint8_t> wav = ToneWav(330.0, 0.2, 0.3);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HMODULE xaudio = LoadLibraryExW(L"xaudio2_9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto create = xaudio ? reinterpret_cast<Create>(reinterpret_cast<void*>(
                                     GetProcAddress(xaudio, "XAudio2Create")))
                               : nullptr;
    CHECK(create, "no XAudio2Create");
    if (!create) return;
    IXAudio2* engine = nullptr;
    CHECK(SUCCEEDED(create(&engine, 0, XAUDIO2_DEFAULT_PROCESSOR)), "XAudio2Create");
    if (!engine) return;
    if (has(L'e')) engine->RegisterForCallbacks(&engineCallback);
    // m: probe and release; M: probe and keep the enumerator; k: only create the enumerator
    // and keep it; n: probe and release after the mastering voice.
    auto probe = [&](bool keep, bool ask) {
        IMMDeviceEnumerator* enumerator = nullptr;
        if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                       __uuidof(IMMDeviceEnumerator),
                                       reinterpret_cast<void**>(&enumerator)))) {
            IMMDevice* device = nullptr;
            if (ask) enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
            if (device) device->Release();
            if (!keep) enumerator->Release();
        }
    };
    if (has(L'm')) probe(false, true);
    if (has(L'M')) probe(true, true);
    if (has(L'k')) probe(true, false);
    IXAudio2MasteringVoice* master = nullptr;
    CHECK(SUCCEEDED(engine->CreateMasteringVoice(&master, 0, 0, 0, nullptr, nullptr,
                                                 AudioCategory_GameEffects)),
          "CreateMasteringVoice");
    if (has(L'n')) probe(false, true);
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 44100;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = 88200;
    XAUDIO2_BUFFER buffer{};
    buffer.AudioBytes = static_cast<UINT32>(wav.size() - 44);
    buffer.pAudioData = wav.data() + 44;
    buffer.Flags = XAUDIO2_END_OF_STREAM;
    auto play = [&](bool looped) {
        IXAudio2SourceVoice* voice = nullptr;
        CHECK(SUCCEEDED(engine->CreateSourceVoice(&voice, &format, 0, 2.0f,
                                                  has(L'v') ? &voiceCallback : nullptr)),
              "CreateSourceVoice");
        if (!voice) return;
        XAUDIO2_BUFFER b = buffer;
        if (looped) b.LoopCount = XAUDIO2_LOOP_INFINITE;
        voice->SubmitSourceBuffer(&b);
        voice->Start(0);
    };
    if (loop) play(true);
    for (int i = 0; i < oneShots; ++i) play(false);
    Sleep(static_cast<DWORD>(c.Arg(2)));
}

void XwmaFlow(const Context& c, Library& lib) {
    const std::wstring good = SaveFile(c.work, L"packets.xwma", XwmaFile(8, true));
    const std::wstring noTable = SaveFile(c.work, L"no-packets.xwma", XwmaFile(8, false));
    CHECK(lib.CreateAudioEngine(2) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, good.c_str()) == 0, "xWMA load: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 0.5, 0.0, 0.0));
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    Sleep(300);
    EXPECT_OK(lib, lib.SoundEffectInstancePause(0));
    EXPECT_OK(lib, lib.SoundEffectInstanceResume(0));
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));
    // Without its packet table an xWMA file cannot be played and is refused.
    CHECK(lib.CreateSoundEffectInstance(1, noTable.c_str()) == -1, "xWMA without dpds loaded");
    CHECK(lib.Error().find("80004005") != std::string::npos, "gave \"%s\"", lib.Error().c_str());
}

// The instance state, a slot loaded from memory, the version. ARGS = 1 when there is a
// device (a silent engine never plays, so its instances stay stopped).
void NewCalls(const Context& c, Library& lib) {
    const bool device = c.Arg(0) != 0;
    const std::string version = lib.BrellowVersion();
    CHECK(!version.empty() && version.find('.') != std::string::npos, "version \"%s\"", version.c_str());
#ifdef BRELLOW_VERSION_STRING
    CHECK(version == BRELLOW_VERSION_STRING, "version \"%s\"", version.c_str());
#endif
    CHECK(lib.BrellowInstanceState(0) == -1, "state without an engine");
    CHECK(lib.Error().find("No audio engine") != std::string::npos, "gave \"%s\"", lib.Error().c_str());

    CHECK(lib.CreateAudioEngine(2) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.BrellowInstanceState(1) == -1, "state of an empty slot");
    CHECK(lib.BrellowInstanceState(2) == -1, "state of a slot out of range");
    CHECK(lib.Error().find("out of range") != std::string::npos, "gave \"%s\"", lib.Error().c_str());

    std::vector<uint8_t>* block = new std::vector<uint8_t>(ToneWav(440.0, 0.5, 0.5));
    CHECK(lib.BrellowLoadFromMemory(1, block->data(), block->size()) == 1, "memory load: %s",
          lib.Error().c_str());
    // The library has its own copy.
    std::memset(block->data(), 0, block->size());
    delete block;
    const int32_t playing = device ? 1 : 0;
    CHECK(lib.BrellowInstanceState(1) == 0, "a fresh instance is stopped");
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(1));
    CHECK(lib.BrellowInstanceState(1) == playing, "after Play: %d", lib.BrellowInstanceState(1));
    EXPECT_OK(lib, lib.SoundEffectInstancePause(1));
    CHECK(lib.BrellowInstanceState(1) == (device ? 2 : 0), "after Pause: %d", lib.BrellowInstanceState(1));
    EXPECT_OK(lib, lib.SoundEffectInstanceResume(1));
    CHECK(lib.BrellowInstanceState(1) == playing, "after Resume: %d", lib.BrellowInstanceState(1));
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(1));
    CHECK(lib.BrellowInstanceState(1) == 0, "after Stop: %d", lib.BrellowInstanceState(1));
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(1, 0.5, 0.0, 0.0));

    // A new engine: the slot reloads from the library's copy.
    CHECK(lib.CreateAudioEngine(2) == 1, "second engine: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(1));
    CHECK(lib.BrellowInstanceState(1) == playing, "after the reload: %d", lib.BrellowInstanceState(1));
    Sleep(100);
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(1));

    // The same checks and texts as a file.
    static const char text[] = "not a sound, just some words in memory";
    CHECK(lib.BrellowLoadFromMemory(1, text, sizeof text - 1) == -1, "text loaded");
    const std::string error = lib.Error();
    CHECK(error == "SoundEffect failed (80004005) to load from memory (38 bytes): it is text, not a WAV file",
          "gave \"%s\"", error.c_str());
    CHECK(lib.BrellowInstanceState(1) == 0, "the slot keeps its sound after a failed load");
    CHECK(lib.BrellowLoadFromMemory(1, nullptr, 100) == -1, "null loaded");
}

// Loop regions that do not fit their audio, PCM and MS-ADPCM, all looping at once and
// fired as one-shots: nothing may read outside a sound.
void HostileLoops(const Context& c, Library& lib) {
    constexpr uint32_t kEnd = kLoopFrames, kSection = kLoopSectionFrames;
    struct Case {
        const wchar_t* name;
        bool smpl;
        uint32_t a, b;
    } const cases[] = {
        {L"wrapped", true, 100, 50},
        {L"wrapped-late", true, 4000, 3000},
        {L"exclusive-end", true, 3 * kSection, kEnd},
        {L"past-the-end", true, 6 * kSection, 3 * kEnd},
        {L"start-past-the-end", true, 2 * kEnd, 3 * kEnd},
        {L"huge-wsmp", false, 100, 0xFFFFFFF0u},
        {L"empty-wsmp", false, 3 * kSection, 0},
        {L"unaligned", true, 1000, 3333},
    };
    const uint32_t count = 2 * (sizeof cases / sizeof cases[0]);
    CHECK(lib.CreateAudioEngine(count) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    uint32_t slot = 0;
    for (bool adpcm : {false, true}) {
        for (const Case& k : cases) {
            const std::wstring name = std::wstring(adpcm ? L"adpcm-" : L"pcm-") + k.name + L".wav";
            const std::wstring path = SaveFile(c.work, name.c_str(), SectionedLoopWav(adpcm, k.smpl, k.a, k.b));
            CHECK(lib.CreateSoundEffectInstance(slot, path.c_str()) == static_cast<int32_t>(slot),
                  "load %ls: %s", name.c_str(), lib.Error().c_str());
            EXPECT_OK(lib, lib.SoundEffectInstancePlay(slot));
            EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(slot, 0.5, 0.0, 0.0));
            ++slot;
        }
    }
    Sleep(600);  // three times the longest sound
    for (uint32_t s = 0; s < count; ++s) EXPECT_OK(lib, lib.SoundEffectInstanceStop(s));
    for (uint32_t s = 0; s < count; ++s) EXPECT_OK(lib, lib.SoundEffectInstancePlay(s));
    Sleep(300);
}

// One sectioned file looped, stopped, then fired once, for the capture check:
// ARGS = adpcm(0/1) smpl(0/1) a b loop-seconds.
void PlayLoop(const Context& c, Library& lib) {
    if (c.args.size() < 5) {
        CHECK(false, "loop needs 5 arguments, got %zu", c.args.size());
        return;
    }
    const bool adpcm = c.Arg(0) != 0, smpl = c.Arg(1) != 0;
    const auto a = static_cast<uint32_t>(_wcstoui64(c.args.at(2).c_str(), nullptr, 0));
    const auto b = static_cast<uint32_t>(_wcstoui64(c.args.at(3).c_str(), nullptr, 0));
    const std::wstring path = SaveFile(c.work, L"loop.wav", SectionedLoopWav(adpcm, smpl, a, b));
    CHECK(lib.CreateAudioEngine(1) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, path.c_str()) == 0, "load: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    Sleep(static_cast<DWORD>(1000.0 * c.Arg(4)));
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));
    Sleep(300);
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0));
    Sleep(500);
}

// A file the test wrote into WORKDIR, fired once, then looped and stopped, for the
// capture check: ARGS = file name, its length in seconds, loop seconds.
void PlayFileOnceThenLooped(const Context& c, Library& lib) {
    if (c.args.size() < 3) {
        CHECK(false, "play-file needs 3 arguments, got %zu", c.args.size());
        return;
    }
    const std::wstring path = c.work + L"\\" + c.args[0];
    CHECK(lib.CreateAudioEngine(1) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, path.c_str()) == 0, "load: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0));
    Sleep(static_cast<DWORD>(1000.0 * c.Arg(1)) + 400);
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    Sleep(static_cast<DWORD>(1000.0 * c.Arg(2)));
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));
    Sleep(300);
}

// A storm of one silent sound past the one-shot bound, each refusal reported; once it
// has ended, a stereo tone, which is all the capture may hear.
void StormThenStereo(const Context& c, Library& lib) {
    const std::wstring storm = SaveFile(c.work, L"storm.wav", ToneWav(440.0, 1.0, 0.0));
    const std::wstring stereo = SaveFile(c.work, L"stereo.wav", ToneWavChannels(1000.0, 0.3, 0.5, 2));
    CHECK(lib.CreateAudioEngine(2) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, storm.c_str()) == 0, "load: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(1, stereo.c_str()) == 1, "load: %s", lib.Error().c_str());
    int dropped = 0;
    for (int i = 0; i < 1300; ++i) {
        lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0);
        const std::string error = lib.Error();
        if (error.empty()) continue;
        CHECK(error == "One-shot dropped: 1023 one-shots are playing", "one-shot %d: \"%s\"", i,
              error.c_str());
        ++dropped;
    }
    std::printf("%d of 1300 one-shots dropped\n", dropped);
    CHECK(dropped > 0, "the storm never reached the bound");
    Sleep(1500);  // the storm ends
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(1, 1.0, 0.0, 0.0));
    Sleep(800);
}

// Quick Play/Stop cycles of the looped instance (ARGS: cycles), none failing; then a last
// Play, stopped after a second: the capture hears that one second.
void QuickRestarts(const Context& c, Library& lib) {
    const int cycles = static_cast<int>(c.Arg(0));
    const std::wstring tone = SaveFile(c.work, L"loop.wav", ToneWav(440.0, 0.5, 0.5));
    CHECK(lib.CreateAudioEngine(1) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
    int failures = 0;
    for (int i = 0; i < cycles; ++i) {
        lib.SoundEffectInstancePlay(0);
        if (!lib.Error().empty() && failures++ == 0)
            std::printf("Play %d failed: %s\n", i, lib.Error().c_str());
        lib.SoundEffectInstanceStop(0);
    }
    CHECK(failures == 0, "%d of %d Play calls failed", failures, cycles);
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    Sleep(1000);
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));
    Sleep(300);
}

// A mono 16-bit tone (or a sweep from 200 Hz to 8 kHz) at `rate`.
std::vector<uint8_t> MonoWavAt(uint32_t rate, double seconds, double peak, bool sweep) {
    constexpr double kPi = 3.14159265358979323846;
    const auto frames = static_cast<uint32_t>(seconds * rate);
    std::vector<uint8_t> data;
    double phase = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        const double hz = sweep ? 200.0 + 7800.0 * i / frames : 440.0;
        phase += 2.0 * kPi * hz / rate;
        Put16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(peak * std::sin(phase) * 32767.0))));
    }
    std::vector<uint8_t> body;
    PutChunk(body, "fmt ", Format(1, 1, rate, rate * 2, 2, 16, false));
    PutChunk(body, "data", data);
    return Riff("WAVE", body);
}

// A play cancelled by a reload of its slot leaves nothing of its levels on the voice it
// took: ARGS = rounds. Each round: slot 0 at volume 0.25; a play of slot 1 at 0.75 with
// slot 1 reloaded at once (before a mixing pass reaches the play); then slot 0 at 0.75,
// on the voice the cancelled play had. The tones are at the output's rate, so the one
// voice serves them all. The capture hears 0.125 then 0.375 each round.
void CancelledLevels(const Context& c, Library& lib) {
    const auto tone = MonoWavAt(48000, 0.2, 0.5, false);
    CHECK(lib.CreateAudioEngine(2) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.BrellowLoadFromMemory(0, tone.data(), tone.size()) == 0, "load: %s", lib.Error().c_str());
    CHECK(lib.BrellowLoadFromMemory(1, tone.data(), tone.size()) == 1, "load: %s", lib.Error().c_str());
    Sleep(300);  // passes run: plays are handed to the audio thread
    for (int round = 0; round < static_cast<int>(c.Arg(0)); ++round) {
        EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 0.25, 0.0, 0.0));
        Sleep(400);
        EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(1, 0.75, 0.0, 0.0));
        CHECK(lib.BrellowLoadFromMemory(1, tone.data(), tone.size()) == 1, "reload: %s", lib.Error().c_str());
        Sleep(60);
        EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 0.75, 0.0, 0.0));
        Sleep(400);
    }
}

// The same one-shot of a 44.1 kHz sweep before and after plays at other pitches, each
// alone: ARGS = pitch of the compared plays. The capture's first and last tones must be
// the same samples.
void ReusedSweep(const Context& c, Library& lib) {
    const auto sweep = MonoWavAt(44100, 0.15, 0.5, true);
    CHECK(lib.CreateAudioEngine(1) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.BrellowLoadFromMemory(0, sweep.data(), sweep.size()) == 0, "load: %s", lib.Error().c_str());
    Sleep(300);
    const double pitch = c.Arg(0);
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, pitch, 0.0));
    Sleep(400);
    for (double other : {0.31, -0.47, 0.5, -0.13}) {
        EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, other, 0.0));
        Sleep(400);
    }
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, pitch, 0.0));
    Sleep(400);
}

// A NaN level leaves the instance's earlier one: volume 0.25, then NaN, then a looped
// play held for a second; the capture hears it at a quarter of the file's level.
void NaNKeepsTheLevel(const Context& c, Library& lib) {
    const std::wstring tone = SaveFile(c.work, L"nan.wav", ToneWav(440.0, 0.5, 0.5));
    CHECK(lib.CreateAudioEngine(1) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == 0, "load: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.SoundEffectInstanceSetVolume(0, 0.25));
    EXPECT_OK(lib, lib.SoundEffectInstanceSetVolume(0, NAN));
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    Sleep(1000);
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));
    Sleep(300);
}

std::string Utf8Of(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The host additions: UTF-8 paths, codes and copied texts, master volume, pause of
// everything, stopping one-shots, sound info. ARGS = 1 with a device.
void HostCalls(const Context& c, Library& lib) {
    const bool device = c.Arg(0) != 0;
    // A name beyond ASCII, given as UTF-8.
    const std::wstring tone = SaveFile(c.work, L"t\u00f6ne-\u266b.wav", ToneWav(440.0, 0.5, 0.5));
    CHECK(lib.BrellowLoadFileUtf8(0, Utf8Of(tone).c_str()) == -1, "a load without an engine");
    CHECK(lib.BrellowLastErrorCode() == BRELLOW_E_NO_ENGINE, "code %08X", unsigned(lib.BrellowLastErrorCode()));
    EXPECT_OK(lib, lib.BrellowSetMasterVolume(0.5));  // kept for the first engine
    CHECK(lib.BrellowGetMasterVolume() == 0.5, "master %g", lib.BrellowGetMasterVolume());

    CHECK(lib.CreateAudioEngine(2) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.BrellowLastErrorCode() == 0, "code after a success");
    CHECK(lib.BrellowLoadFileUtf8(0, Utf8Of(tone).c_str()) == 0, "UTF-8 load: %s", lib.Error().c_str());
    CHECK(lib.BrellowLoadFileUtf8(1, "C:\\nowhere\\\xC3\xA9.wav") == -1, "a missing file loaded");
    CHECK(lib.BrellowLastErrorCode() == static_cast<int32_t>(0x80070003u), "code %08X",
          unsigned(lib.BrellowLastErrorCode()));
    // The text, copied whole and cut short inside the two-byte character.
    const std::string text = lib.Error();
    const size_t e = text.find("\xC3\xA9");
    CHECK(e != std::string::npos, "the text lacks the name: %s", text.c_str());
    char whole[512];
    CHECK(lib.BrellowCopyLastError(whole, sizeof whole) == text.size(), "length");
    CHECK(text == whole, "copied \"%s\"", whole);
    char cut[512];
    if (e != std::string::npos && e + 2 <= sizeof cut) {
        lib.BrellowCopyLastError(cut, e + 2);
        CHECK(std::string(cut) == text.substr(0, e), "cut \"%s\"", cut);
    }
    CHECK(lib.BrellowLoadFileUtf8(1, "bad\xC0\xAF.wav") == -1, "invalid UTF-8 loaded");
    CHECK(lib.BrellowLastErrorCode() == BRELLOW_E_INVALID_UTF8, "code %08X", unsigned(lib.BrellowLastErrorCode()));
    CHECK(lib.Error().rfind("Path is not valid UTF-8 (byte 3)", 0) == 0, "gave \"%s\"", lib.Error().c_str());

    BrellowSoundInfoData info = {};
    info.size = sizeof info;
    CHECK(lib.BrellowSoundInfo(0, &info) == 0, "info: %s", lib.Error().c_str());
    CHECK(info.frames == 22050 && info.sampleRate == 44100 && info.channels == 1 && info.formatTag == 1,
          "info %llu frames at %u Hz", static_cast<unsigned long long>(info.frames), info.sampleRate);
    CHECK(lib.BrellowSoundInfo(1, &info) == -1, "info of an empty slot");
    CHECK(lib.BrellowLastErrorCode() == BRELLOW_E_EMPTY_SLOT, "code %08X", unsigned(lib.BrellowLastErrorCode()));

    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0));
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    EXPECT_OK(lib, lib.BrellowPauseAll());
    CHECK(lib.BrellowInstanceState(0) == (device ? 2 : 0), "state during the pause: %d", lib.BrellowInstanceState(0));
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0));
    EXPECT_OK(lib, lib.BrellowStopOneShots(0));
    EXPECT_OK(lib, lib.BrellowResumeAll());
    CHECK(lib.BrellowInstanceState(0) == (device ? 1 : 0), "state after the resume: %d", lib.BrellowInstanceState(0));
    EXPECT_OK(lib, lib.BrellowStopOneShots(BRELLOW_ALL_SLOTS));
    EXPECT_FAILURE(lib, lib.BrellowStopOneShots(1));
    EXPECT_FAILURE(lib, lib.BrellowStopOneShots(2));
    // Kept across a new engine.
    CHECK(lib.CreateAudioEngine(2) == 1, "second engine: %s", lib.Error().c_str());
    CHECK(lib.BrellowGetMasterVolume() == 0.5, "master %g after a new engine", lib.BrellowGetMasterVolume());
    EXPECT_OK(lib, lib.BrellowSetMasterVolume(NAN));
    CHECK(lib.BrellowGetMasterVolume() == 0.5, "NaN changed the master volume");
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    Sleep(100);
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));
}

// For the capture: master volume 0.25 on a tone of peak 0.5; an instance played during a
// pause and a one-shot fired in it, then the resume: only the instance is heard, 1 s.
void WholeGameControls(const Context& c, Library& lib) {
    const std::wstring tone = SaveFile(c.work, L"whole.wav", ToneWav(440.0, 0.5, 0.5));
    EXPECT_OK(lib, lib.BrellowSetMasterVolume(0.25));
    CHECK(lib.CreateAudioEngine(2) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.BrellowLoadFileUtf8(0, Utf8Of(tone).c_str()) == 0, "load: %s", lib.Error().c_str());
    CHECK(lib.BrellowLoadFileUtf8(1, Utf8Of(tone).c_str()) == 1, "load: %s", lib.Error().c_str());
    EXPECT_OK(lib, lib.BrellowPauseAll());
    EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
    EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(1, 1.0, 0.0, 0.0));  // dropped
    Sleep(400);
    EXPECT_OK(lib, lib.BrellowResumeAll());
    Sleep(1000);
    EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));
    Sleep(300);
}

// A file played as the host gives it, for the capture check: ARGS = path oneshot|loop
// seconds. A loop is the slot's instance, stopped after `seconds`.
void PlayFile(const Context& c, Library& lib) {
    if (c.args.size() < 3) {
        CHECK(false, "file needs 3 arguments, got %zu", c.args.size());
        return;
    }
    const bool loop = c.args[1] == L"loop";
    const double seconds = c.Arg(2);
    CHECK(lib.CreateAudioEngine(1) == 1, "CreateAudioEngine: %s", lib.Error().c_str());
    CHECK(lib.CreateSoundEffectInstance(0, c.args[0].c_str()) == 0, "load: %s", lib.Error().c_str());
    if (loop) {
        EXPECT_OK(lib, lib.SoundEffectInstancePlay(0));
        Sleep(static_cast<DWORD>(1000.0 * seconds));
        EXPECT_OK(lib, lib.SoundEffectInstanceStop(0));
        Sleep(300);
    } else {
        EXPECT_OK(lib, lib.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0));
        Sleep(static_cast<DWORD>(1000.0 * seconds));
    }
}

int Scenario(const Context& c) {
    if (c.mode == L"platform-exit-shape") {
        PlatformExitShape(c);
        c.Leaving();
        return g_failures == 0 ? 0 : 1;
    }
    Library lib;
    if (!lib.Load(c.dll)) return 2;

    if (c.mode == L"calls") {
        DriveEveryCall(c, lib);
        c.Leaving();
    } else if (c.mode == L"tone") {
        PlayTone(c, lib);
        c.Leaving();
    } else if (c.mode == L"pan-sequence") {
        PlayPanSequence(c, lib);
        c.Leaving();
    } else if (c.mode == L"unload-looping") {
        UnloadLooping(c, lib);
        c.Leaving();
    } else if (c.mode == L"unload-cycles") {
        FreeLibrary(lib.module);  // each cycle loads the library itself
        LoadPlayUnloadCycles(c);
        c.Leaving();  // the process ends after the last unload
    } else if (c.mode == L"exit-playing") {
        StartEverything(c, lib);
        c.Leaving();  // the process ends with everything playing
    } else if (c.mode == L"unload-playing") {
        // Unload while playing, twice, then leave with everything playing: no hang, no
        // crash. Once an engine has existed the library stays in the process, so the
        // unload returns at once and the reload finds the same module again.
        const HMODULE first = lib.module;
        for (int round = 0; round < 2 && g_failures == 0; ++round) {
            if (round > 0) {
                CHECK(lib.Load(c.dll), "reload");
                CHECK(lib.module == first, "the reload got another module");
            }
            StartEverything(c, lib);
            if (round == 1) c.Leaving();
            const ULONGLONG start = GetTickCount64();
            CHECK(FreeLibrary(lib.module), "FreeLibrary");
            std::printf("FreeLibrary while playing took %llu ms\n", GetTickCount64() - start);
            CHECK(GetModuleHandleW(L"brellow.dll") == first, "the DLL left the process");
            Sleep(400);
        }
    } else if (c.mode == L"no-xaudio") {
        // Run with xaudio2_9.dll disabled: the DLL still loads and the engine fails cleanly.
        const std::wstring tone = SaveFile(c.work, L"tone.wav", ToneWav(440.0, 0.1, 0.5));
        CHECK(lib.CreateAudioEngine(2) == 0, "an engine without XAudio2");
        CHECK(lib.Error().find("AudioEngine") != std::string::npos, "gave \"%s\"", lib.Error().c_str());
        CHECK(lib.CreateSoundEffectInstance(0, tone.c_str()) == -1, "load without an engine");
        EXPECT_FAILURE(lib, lib.SoundEffectInstancePlay(0));
        EXPECT_OK(lib, lib.BrellowEnd());
        // Every later engine fails the same way.
        CHECK(lib.CreateAudioEngine(1) == 0, "a second engine without XAudio2");
        // No engine has existed, so nothing holds the library: the unload is real.
        CHECK(FreeLibrary(lib.module), "FreeLibrary");
        CHECK(GetModuleHandleW(L"brellow.dll") == nullptr, "the DLL is still loaded");
        c.Leaving();
    } else if (c.mode == L"new-calls") {
        NewCalls(c, lib);
        c.Leaving();
    } else if (c.mode == L"file") {
        PlayFile(c, lib);
        c.Leaving();
    } else if (c.mode == L"shutdown") {
        ShutdownThenUnload(c, lib);
        c.Leaving();
    } else if (c.mode == L"exit-closes") {
        ExitClosesTheGraph(c, lib);
        c.Leaving();  // the process ends with everything playing
    } else if (c.mode == L"exit-shape") {
        ExitShape(c, lib);
        c.Leaving();
    } else if (c.mode == L"xwma") {
        XwmaFlow(c, lib);
        c.Leaving();
    } else if (c.mode == L"hostile-loops") {
        HostileLoops(c, lib);
        c.Leaving();
    } else if (c.mode == L"loop") {
        PlayLoop(c, lib);
        c.Leaving();
    } else if (c.mode == L"play-file") {
        PlayFileOnceThenLooped(c, lib);
        c.Leaving();
    } else if (c.mode == L"storm") {
        StormThenStereo(c, lib);
        c.Leaving();
    } else if (c.mode == L"restart") {
        QuickRestarts(c, lib);
        c.Leaving();
    } else if (c.mode == L"host-calls") {
        HostCalls(c, lib);
        c.Leaving();
    } else if (c.mode == L"whole-game") {
        WholeGameControls(c, lib);
        c.Leaving();
    } else if (c.mode == L"nan-volume") {
        NaNKeepsTheLevel(c, lib);
        c.Leaving();
    } else if (c.mode == L"cancel-levels") {
        CancelledLevels(c, lib);
        c.Leaving();
    } else if (c.mode == L"reuse-sweep") {
        ReusedSweep(c, lib);
        c.Leaving();
    } else {
        std::printf("unknown mode %ls\n", c.mode.c_str());
        return 2;
    }
    return g_failures == 0 ? 0 : 1;
}

// ---- the parent: one child process, timed ------------------------------------

// The test runner passes host paths; Wine's Z: drive is the host's root.
std::wstring WindowsPath(const wchar_t* path) {
    std::wstring out = path;
    if (!out.empty() && out[0] == L'/') out = L"Z:" + out;
    for (wchar_t& ch : out)
        if (ch == L'/') ch = L'\\';
    return out;
}

std::wstring Quote(const std::wstring& arg) { return L"\"" + arg + L"\""; }

int RunChild(int argc, wchar_t** argv) {
    const DWORD limit = static_cast<DWORD>(_wtoi(argv[2]));
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE leaving = CreateEventW(&inherit, TRUE, FALSE, nullptr);

    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = Quote(self) + L" child " +
                           std::to_wstring(reinterpret_cast<uintptr_t>(leaving));
    for (int i = 3; i < argc; ++i) command += L" " + Quote(argv[i]);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::printf("CreateProcess failed: %lu\n", GetLastError());
        return 2;
    }
    CloseHandle(process.hThread);

    // The event first: when both are signalled the wait reports the event.
    HANDLE both[] = {leaving, process.hProcess};
    const DWORD first = WaitForMultipleObjects(2, both, FALSE, 30000);
    const ULONGLONG announced = GetTickCount64();
    int result = 0;
    if (first == WAIT_TIMEOUT) {
        std::printf("FAILED: the child neither finished nor got to its end within 30 s\n");
        result = 1;
    } else if (first == WAIT_OBJECT_0 + 1) {
        std::printf("FAILED: the child ended without getting to its end\n");
        result = 1;
    } else if (WaitForSingleObject(process.hProcess, limit) != WAIT_OBJECT_0) {
        std::printf("FAILED: the child did not end within %lu ms of leaving\n", limit);
        result = 1;
    } else {
        std::printf("child ended %llu ms after leaving\n", GetTickCount64() - announced);
    }
    if (result != 0) {
        TerminateProcess(process.hProcess, 3);
        WaitForSingleObject(process.hProcess, 5000);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (code != 0) {
        std::printf("FAILED: the child exited with 0x%08lX\n", code);
        result = 1;
    }
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 6 && std::wcscmp(argv[1], L"run") == 0) return RunChild(argc, argv);
    if (argc >= 6 && std::wcscmp(argv[1], L"child") == 0) {
        Context c;
        c.leaving = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(_wcstoui64(argv[2], nullptr, 10)));
        c.dll = WindowsPath(argv[3]);
        c.mode = argv[4];
        c.work = WindowsPath(argv[5]);
        for (int i = 6; i < argc; ++i) c.args.push_back(argv[i]);
        // Every missing directory on the way to the work directory.
        for (size_t at = c.work.find(L'\\', 3); ; at = c.work.find(L'\\', at + 1)) {
            CreateDirectoryW(c.work.substr(0, at).c_str(), nullptr);
            if (at == std::wstring::npos) break;
        }
        const int result = Scenario(c);
        std::fflush(stdout);
        return result;
    }
    std::printf("usage: dll_host run LIMIT_MS DLL MODE WORKDIR [ARGS...]\n");
    return 2;
}
