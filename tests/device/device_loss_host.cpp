// A host that keeps playing through the library's C functions, as a game does, while
// the test script takes its sound server away and brings it back:
//   device_loss_host LIBRARY DIR
// (on Windows, built as device_loss_host.exe for Wine, LIBRARY is the DLL)
// It loads the library at run time, starts one engine (and never another), loops
// slot 0 (400 Hz, pitch +1 octave, volume 0.5, panned hard left) and fires slot 1
// (1500 Hz, panned hard right) every 150 ms, calling a setter every 10 ms in between.
// Each change of BrellowLastError() is printed with the wall-clock time (seconds since
// the epoch, as `date +%s.%N` gives it). It returns from main once
// DIR/stop exists. Exit code 0 when no call failed for another reason than a lost output.
// Also printed: each change of BrellowOutputState ("state N"), and at the end the longest
// any one call took. Once DIR/create exists it calls CreateAudioEngine(4) again (once),
// from a thread of its own while the loop goes on, and prints what that took and said.
#include "brellow.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Api {
    int32_t (*createEngine)(uint32_t);
    int32_t (*createInstance)(uint32_t, const brellow_char16*);
    void (*play)(uint32_t, double, double, double);
    void (*setVolume)(uint32_t, double);
    void (*setPitch)(uint32_t, double);
    void (*setPan)(uint32_t, double);
    void (*instancePlay)(uint32_t);
    const char* (*lastError)();
    int32_t (*outputState)();
} api;

#if defined(_WIN32)
void* OpenLibrary(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* Symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
const char* OpenFailure() { return "LoadLibrary failed"; }
#else
void* OpenLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Symbol(void* library, const char* name) { return dlsym(library, name); }
void CloseLibrary(void* library) { dlclose(library); }
const char* OpenFailure() { return dlerror(); }
#endif

template <typename T>
bool Find(void* library, const char* name, T& out) {
    out = reinterpret_cast<T>(Symbol(library, name));
    if (!out) std::fprintf(stderr, "missing export %s\n", name);
    return out != nullptr;
}

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// A mono 16-bit tone of whole periods, so that it loops without a click.
bool WriteTone(const std::string& path, double hz, double seconds, double amplitude) {
    const uint32_t rate = 48000;
    const auto frames = static_cast<uint32_t>(seconds * rate);
    std::vector<uint8_t> b;
    for (char c : std::string("RIFF")) b.push_back(c);
    Put32(b, 36 + frames * 2);
    for (char c : std::string("WAVEfmt ")) b.push_back(c);
    Put32(b, 16);
    Put16(b, 1);
    Put16(b, 1);
    Put32(b, rate);
    Put32(b, rate * 2);
    Put16(b, 2);
    Put16(b, 16);
    for (char c : std::string("data")) b.push_back(c);
    Put32(b, frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2 * 3.14159265358979323846 * hz * i / rate);
        Put16(b, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767))));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

std::basic_string<brellow_char16> Wide(const std::string& s) {
    return std::basic_string<brellow_char16>(s.begin(), s.end());
}

bool Exists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: device_loss_host LIBRARY DIR\n");
        return 2;
    }
    const std::string dir = argv[2];
    void* library = OpenLibrary(argv[1]);
    if (!library) {
        std::fprintf(stderr, "%s\n", OpenFailure());
        return 2;
    }
    if (!Find(library, "CreateAudioEngine", api.createEngine) ||
        !Find(library, "CreateSoundEffectInstance", api.createInstance) ||
        !Find(library, "SoundEffectPlayVolPtchPan", api.play) ||
        !Find(library, "SoundEffectInstanceSetVolume", api.setVolume) ||
        !Find(library, "SoundEffectInstanceSetPitch", api.setPitch) ||
        !Find(library, "SoundEffectInstanceSetPan", api.setPan) ||
        !Find(library, "SoundEffectInstancePlay", api.instancePlay) ||
        !Find(library, "BrellowLastError", api.lastError) ||
        !Find(library, "BrellowOutputState", api.outputState))
        return 2;

    const std::string loop = dir + "/loop.wav", shot = dir + "/shot.wav";
    // 400 Hz in 0.5 s is 200 whole periods.
    if (!WriteTone(loop, 400, 0.5, 0.8) || !WriteTone(shot, 1500, 0.05, 0.8)) return 2;

    int failures = 0;
    std::string last;
    auto check = [&](const char* what) {
        const std::string error = api.lastError();
        if (error != last) {
            const double t = std::chrono::duration<double>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            std::printf("%.3f %s: \"%s\"\n", t, what, error.c_str());
            std::fflush(stdout);
            last = error;
        }
        if (!error.empty() && error != "audio output lost; trying to reopen") ++failures;
    };
    double longest = 0;
    auto timed = [&](auto call) {
        const auto t0 = Clock::now();
        call();
        longest = std::max(longest, std::chrono::duration<double>(Clock::now() - t0).count());
    };
    int32_t lastState = -1;
    auto checkState = [&] {
        const int32_t state = api.outputState();
        if (state != lastState) {
            const double t = std::chrono::duration<double>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            std::printf("%.3f state %d\n", t, state);
            std::fflush(stdout);
            lastState = state;
        }
    };

    if (api.createEngine(4) != 1) {
        std::fprintf(stderr, "CreateAudioEngine failed: %s\n", api.lastError());
        return 1;
    }
    check("CreateAudioEngine");
    if (api.createInstance(0, Wide(loop).c_str()) != 0 ||
        api.createInstance(1, Wide(shot).c_str()) != 1) {
        std::fprintf(stderr, "load failed: %s\n", api.lastError());
        return 1;
    }
    api.setVolume(0, 0.5);
    api.setPitch(0, 1.0);
    api.setPan(0, -1.0);
    api.instancePlay(0);
    check("SoundEffectInstancePlay");
    std::printf("playing\n");
    std::fflush(stdout);

    auto nextShot = Clock::now();
    const std::string stop = dir + "/stop", create = dir + "/create";
    std::thread creator;
    while (!Exists(stop)) {
        if (Clock::now() >= nextShot) {
            timed([&] { api.play(1, 1.0, 0.0, 1.0); });
            check("SoundEffectPlayVolPtchPan");
            nextShot += std::chrono::milliseconds(150);
        }
        timed([&] { api.setVolume(0, 0.5); });
        check("SoundEffectInstanceSetVolume");
        timed(checkState);
        if (!creator.joinable() && Exists(create)) {
            creator = std::thread([] {
                const auto t0 = Clock::now();
                const int32_t ok = api.createEngine(4);
                const double took = std::chrono::duration<double>(Clock::now() - t0).count();
                std::printf("CreateAudioEngine again: %d in %.2f s: \"%s\"\n", ok, took,
                            api.lastError());
                std::fflush(stdout);
                // The slots stay below the count: the loop is played again on the new engine.
                if (ok) api.instancePlay(0);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (creator.joinable()) creator.join();
    std::printf("longest call %.0f ms\n", longest * 1000);
    std::printf("stopping, %d failures\n", failures);
    std::fflush(stdout);
    CloseLibrary(library);
    return failures == 0 ? 0 : 1;
}
