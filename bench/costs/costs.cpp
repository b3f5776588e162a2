// Measures what the header states about slots and voices, through the C functions:
//   brellow_bench_costs [DIR]
// It re-creates the engine, so it needs an output that opens more than once, e.g.
// SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null; DIR holds the small WAV files it
// writes (default /tmp).
#include "brellow.h"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Blocks that malloc maps on their own, as it does for large tables, are counted in hblkhd and not
// in uordblks. Without the sum the million-slot tables could be missing from the figure.
size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// User plus system time of the whole process, so the work of the audio thread counts as well as
// that of the calling thread.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A 16-bit mono 44100 Hz sine of `frames` frames.
std::vector<unsigned char> Wav(uint32_t frames) {
    // The RIFF size is the 36 header bytes after that field plus the data: 100 frames give 236,
    // and a file of 244 bytes in all.
    std::vector<unsigned char> out;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i))); };
    auto u16 = [&](uint32_t v) { for (int i = 0; i < 2; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i))); };
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    u32(36 + frames * 2);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16); u16(1); u16(1); u32(44100); u32(88200); u16(2); u16(16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    u32(frames * 2);
    // The step of 0.0627 radians a frame is about 440 Hz at 44100 Hz. The casts go through int16_t
    // so that negative samples keep their two's complement bits.
    for (uint32_t n = 0; n < frames; ++n) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(n * 0.0627))));
    return out;
}

// The path is widened character by character, which holds for ASCII paths. The temporary stream is
// closed at the end of its statement, so the file is complete before its name is used.
std::u16string Save(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return std::u16string(path.begin(), path.end());
}

bool Check(bool ok, const char* what) {
    if (!ok) std::printf("%s failed: %s\n", what, BrellowLastError());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::vector<unsigned char> small = Wav(100);
    const std::u16string smallPath = Save(dir + "/brellow-costs-small.wav", small);
    const std::u16string loopPath = Save(dir + "/brellow-costs-loop.wav", Wav(44100));

    if (CreateAudioEngine(0) != 1) {
        std::printf("no engine: %s\n", BrellowLastError());
        return 1;
    }
    // The baseline is taken with an engine of no slots already up, so the engine's own memory is
    // not charged to the slots.
    const size_t start = HeapInUse();
    const uint32_t kSlots = 1000000;
    const auto t0 = std::chrono::steady_clock::now();
    if (!Check(CreateAudioEngine(kSlots) == 1, "CreateAudioEngine")) return 1;
    const auto t1 = std::chrono::steady_clock::now();
    const size_t tables = HeapInUse();
    std::printf("empty slot: %.1f bytes; CreateAudioEngine(%u): %.1f ms\n",
                double(tables - start) / kSlots, kSlots,
                std::chrono::duration<double, std::milli>(t1 - t0).count());

    const uint32_t kLoaded = 1000;
    // A load returns the slot's own number on success, hence the comparison with s.
    for (uint32_t s = 0; s < kLoaded; ++s)
        if (!Check(CreateSoundEffectInstance(s, smallPath.c_str()) == int32_t(s), "load")) return 1;
    const size_t loaded = HeapInUse();
    std::printf("loaded slot: %.1f bytes beyond its %zu-byte file\n",
                double(loaded - tables) / kLoaded - double(small.size()), small.size());
    // The same slots are loaded again, so the result is a difference per slot and may be negative.
    // Both sides become double first, as an unsigned subtraction would wrap.
    for (uint32_t s = 0; s < kLoaded; ++s)
        if (!Check(BrellowLoadFromMemory(s, small.data(), small.size()) == int32_t(s), "memory load")) return 1;
    std::printf("loaded from memory instead: %+.1f bytes\n", (double(HeapInUse()) - double(loaded)) / kLoaded);

    for (uint32_t s = 0; s < kLoaded; ++s)
        if (!Check(CreateSoundEffectInstance(s, loopPath.c_str()) == int32_t(s), "load")) return 1;
    const size_t beforeVoices = HeapInUse();
    for (uint32_t s = 0; s < kLoaded; ++s) SoundEffectInstancePlay(s);
    std::printf("playing instance: %.1f bytes for its voice (state of slot 0: %d)\n",
                double(HeapInUse() - beforeVoices) / kLoaded, BrellowInstanceState(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The pause before this lets the start of a thousand voices pass. CPU time over the two
    // seconds is halved to get a share of one core: 0.5 s used prints 25.0%.
    const double c0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%u looped mono instances playing: %.1f%% of one core\n", kLoaded,
                (CpuSeconds() - c0) / 2 * 100);
    CreateAudioEngine(0);
    return 0;
}
