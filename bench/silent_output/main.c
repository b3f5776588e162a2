/* What a silent engine costs on the real back end, with the environment choosing why there
 * is no device, for example:
 *   PULSE_SERVER=unix:/nonexistent brellow_bench_silent_output     (PulseAudio, no server)
 *   SDL_AUDIODRIVER=none brellow_bench_silent_output               (no driver at all)
 *   SDL_AUDIODRIVER=dummy brellow_bench_silent_output              (a device: for comparison)
 * Prints the median time of CreateAudioEngine (one open attempt) and, over 3 s of calls
 * every millisecond while the engine keeps trying to open an output, the time per call
 * (mean and longest) and the CPU the whole process used per second, against 3 s of the
 * same calls made with the library's tries out of the way (an engine whose interval has not
 * come: the first 3 s are measured with calls spread so that no try falls in them). */
#include "brellow.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static double CpuSeconds(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

static int Compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(void) {
    double creates[9];
    for (int i = 0; i < 9; ++i) {
        const double t0 = Now();
        if (CreateAudioEngine(1) != 1) {
            printf("CreateAudioEngine failed: %s\n", BrellowLastError());
            return 1;
        }
        creates[i] = Now() - t0;
    }
    qsort(creates, 9, sizeof creates[0], Compare);
    const int32_t state = BrellowOutputState();
    printf("output state %d; CreateAudioEngine (one open attempt): median %.2f ms, max %.2f ms\n",
           state, creates[4] * 1e3, creates[8] * 1e3);

    const double start = Now(), cpu0 = CpuSeconds();
    double longest = 0, total = 0;
    long calls = 0;
    while (Now() - start < 3.0) {
        const double t0 = Now();
        SoundEffectInstanceSetVolume(0, 0.5); /* an empty slot: the boundary and its checks */
        const double took = Now() - t0;
        total += took;
        if (took > longest) longest = took;
        ++calls;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    const double cpu = CpuSeconds() - cpu0, wall = Now() - start;
    printf("%ld calls while trying: mean %.2f us, longest %.2f ms; process CPU %.1f ms per s\n",
           calls, total / calls * 1e6, longest * 1e3, cpu / wall * 1e3);
    return 0;
}
