/* A host that loads the library at run time and leaves it in a chosen state:
 *   teardown_host MODE LIBRARY DIR
 * MODE exit     sounds playing, returns from main with no cleanup call
 *      dlclose  sounds playing, unloads the library, then returns
 *      end      sounds playing, calls BrellowEnd, then returns
 *      shutdown sounds playing, calls BrellowShutdown: every thread but this one must end
 *               (within 2 s) and later calls find no engine; then a fresh engine plays,
 *               BrellowShutdown again, and the library unloads for real (dlclose) with
 *               nothing left running; prints "threads-after-shutdown N"
 *      session  a full session (reloads and engine re-creation mid-play, failed
 *               loads), then unloads the library: for leak checkers
 *      fork     sounds playing, forks: the child makes an engine of its own, plays and
 *               exits (2 when its engine is refused); the parent waits for it (10 s at
 *               most), prints "child-status N", plays on, then returns
 *      hold-exit, hold-dlclose
 *               sounds playing, prints "ready", waits (up to 30 s) for the file DIR/go,
 *               then leaves as exit or dlclose do: for tests that act on the process
 *               or its sound server in between. hold-dlclose then prints
 *               "unloaded <ns>" and "threads-at-unload N", waits (up to 5 s) for
 *               DIR/after, then up to 5 s for its other threads to end, and prints
 *               "threads-left N"
 * DIR receives the WAV files the host plays. Exit code 0 when every call behaved. */
#include "brellow.h"

#include <dirent.h>
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

typedef int32_t (*CreateEngineFn)(uint32_t);
typedef int32_t (*CreateInstanceFn)(uint32_t, const brellow_char16*);
typedef void (*PlayFn)(uint32_t, double, double, double);
typedef void (*LevelFn)(uint32_t, double);
typedef void (*SlotFn)(uint32_t);
typedef void (*VoidFn)(void);
typedef const char* (*LastErrorFn)(void);

static struct {
    CreateEngineFn createEngine;
    CreateInstanceFn createInstance;
    PlayFn play;
    LevelFn setVolume, setPitch, setPan;
    SlotFn instancePlay, instancePause, instanceResume, instanceStop;
    VoidFn end, shutdown;
    LastErrorFn lastError;
} api;

static int failures;

static void *find(void *library, const char *name) {
    void *symbol = dlsym(library, name);
    if (!symbol) {
        fprintf(stderr, "missing export %s\n", name);
        exit(3);
    }
    return symbol;
}

static void expect_clean(const char *what) {
    const char *error = api.lastError();
    if (error[0] != '\0') {
        fprintf(stderr, "%s failed: %s\n", what, error);
        ++failures;
    }
}

static void expect_failure(const char *what) {
    if (api.lastError()[0] == '\0') {
        fprintf(stderr, "%s reported success\n", what);
        ++failures;
    }
}

static void put16(FILE *f, unsigned v) { fputc(v & 0xff, f); fputc((v >> 8) & 0xff, f); }
static void put32(FILE *f, uint32_t v) { put16(f, v & 0xffff); put16(f, v >> 16); }

/* A plain PCM file long enough to be still playing at teardown. */
static void write_wav(const char *path, unsigned channels, unsigned bits, unsigned rate,
                      double seconds, double hz) {
    FILE *f = fopen(path, "wb");
    if (!f) {
        perror(path);
        exit(3);
    }
    const uint32_t frames = (uint32_t)(seconds * rate);
    const uint32_t block = channels * bits / 8;
    const uint32_t bytes = frames * block;
    fwrite("RIFF", 1, 4, f); put32(f, 36 + bytes); fwrite("WAVE", 1, 4, f);
    fwrite("fmt ", 1, 4, f); put32(f, 16); put16(f, 1); put16(f, channels);
    put32(f, rate); put32(f, rate * block); put16(f, block); put16(f, bits);
    fwrite("data", 1, 4, f); put32(f, bytes);
    for (uint32_t i = 0; i < frames; ++i) {
        const double s = 0.25 * sin(2.0 * 3.14159265358979 * hz * i / rate);
        for (unsigned c = 0; c < channels; ++c) {
            if (bits == 8) fputc((int)(128 + 127 * s), f);
            else put16(f, (unsigned)(int16_t)(32767 * s));
        }
    }
    fclose(f);
}

static void to_utf16(const char *text, brellow_char16 *out, size_t capacity) {
    size_t i = 0;
    for (; text[i] && i + 1 < capacity; ++i) out[i] = (unsigned char)text[i];
    out[i] = 0;
}

/* The moment the host starts to leave, on the clock the test reads too. */
static void mark(const char *what) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    printf("%s %lld\n", what, (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
    fflush(stdout);
}

static void mark_teardown(void) { mark("teardown-start"); }



static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Waits up to `limit_ms` for DIR/name; 0 when it came. */
static int wait_for_file(const char *dir, const char *name, int limit_ms) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    for (int waited = 0; access(path, F_OK) != 0; waited += 5) {
        if (waited > limit_ms) return -1;
        sleep_ms(5);
    }
    return 0;
}

static void load(uint32_t slot, const char *path) {
    brellow_char16 wide[4096];
    to_utf16(path, wide, sizeof wide / sizeof wide[0]);
    if (api.createInstance(slot, wide) != (int32_t)slot) {
        fprintf(stderr, "load %s into slot %u failed: %s\n", path, slot, api.lastError());
        ++failures;
    }
}

static void start_sounds(uint32_t slots) {
    for (uint32_t s = 0; s < slots; ++s) {
        api.setVolume(s, 0.5);
        api.setPan(s, s % 2 ? 0.5 : -0.5);
        api.instancePlay(s);
        expect_clean("instance play");
        for (int k = 0; k < 4; ++k) {
            api.play(s, 0.3, 0.25 * k - 0.5, 0.0);
            expect_clean("one-shot");
        }
    }
}

static void session(const char *dir) {
    char stereo[4096], mono[4096], missing[4096];
    snprintf(stereo, sizeof stereo, "%s/stereo16.wav", dir);
    snprintf(mono, sizeof mono, "%s/mono8.wav", dir);
    snprintf(missing, sizeof missing, "%s/absent.wav", dir);

    if (api.createEngine(6) != 1) { fprintf(stderr, "engine: %s\n", api.lastError()); ++failures; }
    for (uint32_t s = 0; s < 6; ++s) load(s, s % 2 ? mono : stereo);
    start_sounds(6);
    sleep_ms(30);

    load(1, stereo);                       /* reload while the old sound plays */
    brellow_char16 wide[4096];
    to_utf16(missing, wide, 4096);
    if (api.createInstance(2, wide) != -1) ++failures;  /* slot 2 keeps its sound */
    expect_failure("load of a missing file");
    api.play(2, 1.0, 0.0, 0.0);
    expect_clean("one-shot after a failed load");
    api.instancePause(0);
    api.instanceResume(0);
    api.instanceStop(3);
    api.play(99, 1.0, 0.0, 0.0);
    expect_failure("one-shot on a slot past the end");

    if (api.createEngine(4) != 1) ++failures;  /* shrink mid-play: slots 4, 5 go */
    api.play(0, 1.0, 0.0, 0.0);            /* reloads the detached slot */
    expect_clean("one-shot on a kept slot");
    api.instancePlay(1);
    expect_clean("instance play on a kept slot");
    if (api.createEngine(8) != 1) ++failures;
    load(7, mono);
    start_sounds(4);
    sleep_ms(30);
    api.end();
}

/* Threads of this process, the calling one included. */
static int count_threads(void) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int n = 0;
    for (struct dirent *e; (e = readdir(tasks)) != NULL;)
        if (e->d_name[0] != '.') ++n;
    closedir(tasks);
    return n;
}

/* A library that cannot really be unloaded would make the unload cases prove nothing. */
static void unload(void *library, const char *path) {
    if (dlclose(library) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        ++failures;
        return;
    }
    void *again = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (again) {
        fprintf(stderr, "the library stayed loaded after dlclose\n");
        ++failures;
        dlclose(again);
    }
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s [hold-]exit|[hold-]dlclose|end|shutdown|session LIBRARY DIR\n",
                argv[0]);
        return 2;
    }
    const char *mode = argv[1], *dir = argv[3];
    char stereo[4096], mono[4096];
    snprintf(stereo, sizeof stereo, "%s/stereo16.wav", dir);
    snprintf(mono, sizeof mono, "%s/mono8.wav", dir);
    write_wav(stereo, 2, 16, 44100, 2.0, 440.0);
    write_wav(mono, 1, 8, 22050, 1.5, 330.0);

    void *library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    api.createEngine = (CreateEngineFn)find(library, "CreateAudioEngine");
    api.createInstance = (CreateInstanceFn)find(library, "CreateSoundEffectInstance");
    api.play = (PlayFn)find(library, "SoundEffectPlayVolPtchPan");
    api.setVolume = (LevelFn)find(library, "SoundEffectInstanceSetVolume");
    api.setPitch = (LevelFn)find(library, "SoundEffectInstanceSetPitch");
    api.setPan = (LevelFn)find(library, "SoundEffectInstanceSetPan");
    api.instancePlay = (SlotFn)find(library, "SoundEffectInstancePlay");
    api.instancePause = (SlotFn)find(library, "SoundEffectInstancePause");
    api.instanceResume = (SlotFn)find(library, "SoundEffectInstanceResume");
    api.instanceStop = (SlotFn)find(library, "SoundEffectInstanceStop");
    api.end = (VoidFn)find(library, "BrellowEnd");
    api.shutdown = (VoidFn)find(library, "BrellowShutdown");
    api.lastError = (LastErrorFn)find(library, "BrellowLastError");

    if (strcmp(mode, "session") == 0) {
        session(dir);
        unload(library, argv[2]);
        return failures ? 1 : 0;
    }

    if (api.createEngine(4) != 1) {
        fprintf(stderr, "engine: %s\n", api.lastError());
        return 1;
    }
    for (uint32_t s = 0; s < 4; ++s) load(s, s % 2 ? mono : stereo);
    start_sounds(4);
    sleep_ms(50);  /* let the audio thread get going */
    const int holding = strncmp(mode, "hold-", 5) == 0;
    if (holding) {
        printf("ready\n");
        fflush(stdout);
        if (wait_for_file(dir, "go", 30000) != 0) {
            fprintf(stderr, "no go after 30 s\n");
            return 1;
        }
        mode += 5;
    }
    if (strcmp(mode, "fork") == 0) {
        const pid_t child = fork();
        if (child < 0) {
            perror("fork");
            return 3;
        }
        if (child == 0) {
            /* The parent's engine is not this process's: a fresh one plays here. */
            if (api.createEngine(2) != 1) {
                fprintf(stderr, "child engine: %s\n", api.lastError());
                exit(api.lastError()[0] != '\0' ? 2 : 1);
            }
            load(1, mono);
            api.play(1, 0.5, 0.0, 0.0);
            expect_clean("one-shot in the child");
            sleep_ms(100);
            exit(failures ? 1 : 0);  /* through the library's own teardown */
        }
        int status = 0, waited = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (waited > 10000) {
                fprintf(stderr, "the child hung\n");
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                return 1;
            }
            sleep_ms(5);
            waited += 5;
        }
        api.play(0, 0.5, 0.0, 0.0);
        expect_clean("one-shot in the parent after the fork");
        printf("child-status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    mark_teardown();

    if (strcmp(mode, "dlclose") == 0) {
        unload(library, argv[2]);
        if (holding) {
            /* Meanwhile the test may wake what the unload left waiting. */
            mark("unloaded");
            printf("threads-at-unload %d\n", count_threads());
            fflush(stdout);
            if (wait_for_file(dir, "after", 5000) != 0) {
                fprintf(stderr, "no after in 5 s\n");
                ++failures;
            }
            /* Until only this thread is left, or what was left waiting has ended. */
            const int at_unload = count_threads();
            int left = at_unload;
            for (int waited = 0; left > 1 && left > at_unload - 2 && waited < 5000; waited += 10) {
                sleep_ms(10);
                left = count_threads();
            }
            sleep_ms(200);  /* a thread that returned into unloaded code has faulted by now */
            left = count_threads();
            printf("threads-left %d\n", left);
        }
        sleep_ms(50);  /* any thread still running the library's code would fault now */
    } else if (strcmp(mode, "shutdown") == 0) {
        api.shutdown();
        expect_clean("BrellowShutdown");
        int left = count_threads();
        for (int waited = 0; left > 1 && waited < 2000; waited += 10) {
            sleep_ms(10);
            left = count_threads();
        }
        printf("threads-after-shutdown %d\n", left);
        if (left != 1) {
            fprintf(stderr, "%d threads still run after BrellowShutdown\n", left);
            ++failures;
        }
        api.play(0, 1.0, 0.0, 0.0);
        if (!strstr(api.lastError(), "No audio engine")) {
            fprintf(stderr, "a one-shot after BrellowShutdown said \"%s\"\n", api.lastError());
            ++failures;
        }
        /* Afresh: no slot is left from before. */
        if (api.createEngine(2) != 1) { fprintf(stderr, "engine: %s\n", api.lastError()); ++failures; }
        api.play(0, 1.0, 0.0, 0.0);
        if (!strstr(api.lastError(), "is empty")) {
            fprintf(stderr, "slot 0 of the new engine said \"%s\"\n", api.lastError());
            ++failures;
        }
        load(1, mono);
        api.instancePlay(1);
        expect_clean("instance play on the new engine");
        api.play(1, 0.5, 0.0, 0.0);
        expect_clean("one-shot on the new engine");
        sleep_ms(50);
        api.shutdown();
        api.shutdown();  /* twice is harmless */
        expect_clean("BrellowShutdown again");
        unload(library, argv[2]);
        if (count_threads() != 1) {
            fprintf(stderr, "%d threads run after the unload\n", count_threads());
            ++failures;
        }
    } else if (strcmp(mode, "end") == 0) {
        api.end();
        expect_clean("BrellowEnd");
    } else if (strcmp(mode, "exit") != 0 && strcmp(mode, "fork") != 0) {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    return failures ? 1 : 0;
}
