// A host that plays one effect once a millisecond, as the play-call benchmark does, and
// marks its last plays for valgrind's log: under lackey every load, store and instruction
// between a begin and an end mark is one play's. The process's mappings go to MAPS, so the
// counter can tell which module each page belongs to.
#include "brellow.h"

#include <valgrind/valgrind.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE.wav MAPS\n", argv[0]);
        return 2;
    }
    if (CreateAudioEngine(4) != 1 || BrellowLoadFileUtf8(0, argv[1]) != 0) {
        std::fprintf(stderr, "%s\n", BrellowLastError());
        return 1;
    }
    if (BrellowOutputState() != BRELLOW_OUTPUT_PLAYING) {
        std::fprintf(stderr, "no output: a silent engine plays nothing\n");
        return 1;
    }
    const timespec period = {0, 1000000};
    // The same levels the benchmark's plays vary over: a fresh voice each (44.1 kHz file).
    auto play = [](int i) { SoundEffectPlayVolPtchPan(0, 0.5 + 0.05 * (i % 9), 0.1 * (i % 7) - 0.3, 0.2 * (i % 5) - 0.4); };
    for (int i = 0; i < 300; ++i) {
        play(i);
        nanosleep(&period, nullptr);
    }
    for (int i = 0; i < 8; ++i) {
        nanosleep(&period, nullptr);
        VALGRIND_PRINTF("brellow-play-begin\n");
        play(i);
        VALGRIND_PRINTF("brellow-play-end\n");
    }
    if (std::FILE* in = std::fopen("/proc/self/maps", "r")) {
        if (std::FILE* out = std::fopen(argv[2], "w")) {
            char line[512];
            while (std::fgets(line, sizeof line, in)) std::fputs(line, out);
            std::fclose(out);
        }
        std::fclose(in);
    }
    BrellowEnd();
    return 0;
}
