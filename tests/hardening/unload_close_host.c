/* A host that replaces its engine while the old output's close is slow (the close is
 * given up on and goes on by itself), run with close_shim preloaded:
 *   unload_close_host LIBRARY CYCLES [SLOW_MS]
 * The first cycle keeps the library loaded until that close has ended: the FAudio object
 * it used must be released then, not at some later engine. Each later cycle unloads the
 * library at once, while the close still runs: the library must leave once the close has
 * ended, and leave no FAudio object behind. Prints one line per cycle (with the resident
 * memory, for measuring growth over many cycles); exit code 0 when every check held.
 * Then the host unloads the library while its own output's close is slow: the library
 * leaves, and the FAudio object goes once the close has ended.
 * SLOW_MS (default 1600) is how long the shim makes the replaced output's close; 0 leaves
 * the close as the sound server makes it (slow on a freshly opened stream of an idle
 * PulseAudio sink). */
#include "brellow.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int32_t (*CreateEngineFn)(uint32_t);
typedef const char *(*LastErrorFn)(void);
typedef void (*SlowFn)(int);
typedef int (*CountFn)(void);

/* Longer than the library waits for a close (1.5 s). */
enum { kSlowCloseMs = 1600 };

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void pause_ms(int ms) {
    const struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* This process's resident memory, in KiB (-1 when unknown). */
static long rss_kib(void) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    if (f) fclose(f);
    return kib;
}

/* Waits up to `limit` ms for the library to leave the process; -1 when it stays. */
static long long wait_unloaded(const char *path, int limit) {
    const long long start = now_ms();
    for (;;) {
        void *still = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
        if (!still) return now_ms() - start;
        dlclose(still);
        if (now_ms() - start > limit) return -1;
        pause_ms(10);
    }
}

typedef struct {
    void *library;
    CreateEngineFn create;
    LastErrorFn last_error;
} Loaded;

/* Loads the library and makes an engine of 2 slots: 0, or the exit code to fail with. */
static int load_with_engine(const char *path, Loaded *out) {
    out->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!out->library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    out->create = (CreateEngineFn)dlsym(out->library, "CreateAudioEngine");
    out->last_error = (LastErrorFn)dlsym(out->library, "BrellowLastError");
    if (!out->create || !out->last_error) return 3;
    if (out->create(2) != 1 || out->last_error()[0] != '\0') {
        fprintf(stderr, "first engine: %s\n", out->last_error());
        return 4;
    }
    return 0;
}

/* What the library kept for closes given up on at unload (an SDL hint), or NULL. */
static const char *unload_close_key(void) {
    typedef const char *(*GetHintFn)(const char *);
    void *sdl = dlopen("libSDL2-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    GetHintFn get_hint = sdl ? (GetHintFn)dlsym(sdl, "SDL_GetHint") : NULL;
    const char *key = get_hint ? get_hint("BRELLOW_UNLOAD_CLOSE_KEY") : NULL;
    if (sdl) dlclose(sdl);
    return key;
}

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: unload_close_host LIBRARY CYCLES [SLOW_MS]\n");
        return 2;
    }
    const char *path = argv[1];
    const int cycles = atoi(argv[2]);
    const int slow_ms = argc == 4 ? atoi(argv[3]) : kSlowCloseMs;
    SlowFn slow_next_close = (SlowFn)dlsym(RTLD_DEFAULT, "close_shim_slow_next_close");
    CountFn live_faudio = (CountFn)dlsym(RTLD_DEFAULT, "close_shim_live_faudio");
    if (!slow_next_close || !live_faudio) {
        fprintf(stderr, "close_shim is not preloaded\n");
        return 2;
    }
    int failures = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        Loaded loaded;
        const int failed = load_with_engine(path, &loaded);
        if (failed) return failed;
        void *library = loaded.library;
        CreateEngineFn create = loaded.create;
        LastErrorFn last_error = loaded.last_error;
        slow_next_close(slow_ms);
        const long long replace_start = now_ms();
        if (create(2) != 1 || last_error()[0] != '\0') {
            fprintf(stderr, "cycle %d: second engine: %s\n", cycle, last_error());
            return 4;
        }
        const long long replace_ms = now_ms() - replace_start;
        if (cycle == 0) {
            /* The old close ends some 0.1 s after CreateAudioEngine gave up on it. */
            const long long start = now_ms();
            while (live_faudio() > 1 && now_ms() - start < 3000) pause_ms(10);
            printf("cycle %d replaced in %lld ms, live FAudio objects after the close %d\n", cycle,
                   replace_ms, live_faudio());
            if (live_faudio() != 1) {
                fprintf(stderr, "cycle %d: the abandoned output was not released once closed\n",
                        cycle);
                ++failures;
            }
        }
        dlclose(library);
        const long long unloaded = wait_unloaded(path, 5000);
        printf("cycle %d replaced in %lld ms, unloaded %lld ms after dlclose, live FAudio objects %d, "
               "rss %ld KiB\n",
               cycle, replace_ms, unloaded, live_faudio(), rss_kib());
        fflush(stdout);
        if (unloaded < 0) {
            fprintf(stderr, "cycle %d: the library stayed loaded\n", cycle);
            ++failures;
        }
        if (live_faudio() != 0) {
            fprintf(stderr, "cycle %d: %d FAudio objects left after the unload\n", cycle,
                    live_faudio());
            ++failures;
        }
    }
    /* Last, the unload itself meets the slow close, twice (the second load finds what the
     * first left for such closes): the library gives the close up and leaves at once, and
     * the FAudio object must still be released once that close has ended. */
    char first_key[32] = "";
    for (int round = 0; round < 2; ++round) {
        Loaded loaded;
        const int failed = load_with_engine(path, &loaded);
        if (failed) return failed;
        slow_next_close(slow_ms);
        const long long close_start = now_ms();
        dlclose(loaded.library);
        const long long dlclose_ms = now_ms() - close_start;
        const long long unloaded = wait_unloaded(path, 5000);
        while (live_faudio() > 0 && now_ms() - close_start < slow_ms + 3000) pause_ms(10);
        printf("unload: dlclose took %lld ms, unloaded %lld ms after it, live FAudio objects %d "
               "%lld ms after it began\n",
               dlclose_ms, unloaded, live_faudio(), now_ms() - close_start);
        if (unloaded < 0) {
            fprintf(stderr, "unload: the library stayed loaded\n");
            ++failures;
        }
        if (live_faudio() != 0) {
            fprintf(stderr, "unload: the output closed during the unload was never released\n");
            ++failures;
        }
        /* Such closes share one thread key for the whole process, whichever load made it. */
        const char *key = unload_close_key();
        printf("unload: close key %s\n", key ? key : "(none)");
        if (!key) {
            fprintf(stderr, "unload: no key was kept for such closes\n");
            ++failures;
        } else if (round == 0) {
            snprintf(first_key, sizeof first_key, "%s", key);
        } else if (strcmp(key, first_key) != 0) {
            fprintf(stderr, "unload: the second load made a key of its own (%s, then %s)\n",
                    first_key, key);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
