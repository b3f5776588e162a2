/* What a silent engine costs on the real back end, with the environment choosing why there
 * is no device, for example:
 *   PULSE_SERVER=unix:/nonexistent brellow_bench_silent_output     (PulseAudio, no server)
 *   SDL_AUDIODRIVER=none brellow_bench_silent_output               (no driver at all)
 *   SDL_AUDIODRIVER=dummy brellow_bench_silent_output              (a device: for comparison)
 * Prints the median time of CreateAudioEngine (one open attempt) and, for two 3 s windows
 * of calls every millisecond (while tries come every 250 ms, then once they come every
 * 2 s), the time per call (mean and longest) and the CPU the whole process used per
 * second. SDL_AUDIODRIVER=dummy, which has a device and makes no tries, is the baseline
 * of the same loop. */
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

    /* The first 10 s try every 250 ms, later ones every 2 s. */
    const double begin = Now();
    const double windows[2][2] = {{0.0, 3.0}, {12.0, 15.0}};
    for (int w = 0; w < 2; ++w) {
        while (Now() - begin < windows[w][0]) {
            BrellowOutputState();
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, NULL);
        }
        const double start = Now(), cpu0 = CpuSeconds();
        double longest = 0, total = 0;
        long calls = 0;
        while (Now() - begin < windows[w][1]) {
            const double t0 = Now();
            BrellowOutputState(); /* the boundary, the output checks and any try it starts */
            const double took = Now() - t0;
            total += took;
            if (took > longest) longest = took;
            ++calls;
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, NULL);
        }
        const double cpu = CpuSeconds() - cpu0, wall = Now() - start;
        printf("%.0f-%.0f s: %ld calls: mean %.2f us, longest %.2f ms; process CPU %.1f ms per s\n",
               windows[w][0], windows[w][1], calls, total / calls * 1e6, longest * 1e3,
               cpu / wall * 1e3);
    }
    return 0;
}
