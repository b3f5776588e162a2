/* Plays a WAV file through brellow, or a short tone of its own when given none.
 *
 *   brellow_example [FILE.wav [SECONDS]]
 *
 * The sound is fired once as a one-shot; the program waits SECONDS (default 1) for it
 * and exits with 0, or with 1 and the library's reason when a call failed. Without an
 * audio device the engine runs silent and the program still succeeds.
 *
 * Build it with CMake (see CMakeLists.txt here) or with pkg-config:
 *   cc brellow_example.c -o brellow_example $(pkg-config --cflags --libs brellow)
 */
#include <brellow.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#  include <windows.h>
static void SleepSeconds(double s) { Sleep((DWORD)(s * 1000.0)); }
#else
#  include <time.h>
#  include <unistd.h>
static void SleepSeconds(double s) {
    struct timespec t;
    t.tv_sec = (time_t)s;
    t.tv_nsec = (long)((s - (double)t.tv_sec) * 1e9);
    nanosleep(&t, NULL);
}
#endif

#if defined(_WIN32)
/* Windows hands main() its arguments in the current code page: made UTF-16 here. */
static brellow_char16* ToUtf16(const char* path) {
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    brellow_char16* out = n > 0 ? malloc((size_t)n * sizeof *out) : NULL;
    if (out && !MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, out, n)) {
        free(out);
        out = NULL;
    }
    return out;
}
#endif

static void PutLE(unsigned char* p, unsigned long v, int bytes) {
    int k;
    for (k = 0; k < bytes; ++k) p[k] = (unsigned char)(v >> (8 * k));
}

/* 0.3 s of a 440 Hz triangle wave at half scale: 16-bit mono PCM, 44100 Hz. */
static int WriteTone(const char* path) {
    enum { kRate = 44100, kFrames = kRate * 3 / 10 };
    unsigned char header[44];
    FILE* f = fopen(path, "wb");
    long i;
    if (!f) return 0;
    memcpy(header, "RIFF", 4);
    PutLE(header + 4, 36 + kFrames * 2, 4);
    memcpy(header + 8, "WAVEfmt ", 8);
    PutLE(header + 16, 16, 4);
    PutLE(header + 20, 1, 2);           /* PCM */
    PutLE(header + 22, 1, 2);           /* mono */
    PutLE(header + 24, kRate, 4);
    PutLE(header + 28, kRate * 2, 4);
    PutLE(header + 32, 2, 2);
    PutLE(header + 34, 16, 2);
    memcpy(header + 36, "data", 4);
    PutLE(header + 40, kFrames * 2, 4);
    fwrite(header, 1, sizeof header, f);
    for (i = 0; i < kFrames; ++i) {
        /* position within the period, 0..1 */
        const double t = (double)(i * 440 % kRate) / kRate;
        const double tri = t < 0.5 ? 4.0 * t - 1.0 : 3.0 - 4.0 * t;
        unsigned char s[2];
        PutLE(s, (unsigned long)(long)(tri * 16383.0) & 0xFFFFu, 2);
        fwrite(s, 1, 2, f);
    }
    return fclose(f) == 0;
}

static int Fail(const char* call) {
    fprintf(stderr, "%s failed: %s\n", call, BrellowLastError());
    return 1;
}

int main(int argc, char** argv) {
    char tone[4096] = "";
    const char* file = argc > 1 ? argv[1] : NULL;
    double seconds = argc > 2 ? atof(argv[2]) : 1.0;
    brellow_char16* path;
    int status = 0;

    printf("brellow header %s\n", BRELLOW_VERSION_STRING);
    if (!file) {
#if defined(_WIN32)
        char dir[MAX_PATH + 1];
        DWORD n = GetTempPathA(sizeof dir, dir);
        if (n == 0 || n > MAX_PATH) strcpy(dir, ".\\");
        snprintf(tone, sizeof tone, "%sbrellow-example-%lu.wav", dir, (unsigned long)GetCurrentProcessId());
#else
        const char* dir = getenv("TMPDIR");
        if (!dir || !dir[0]) dir = "/tmp";
        snprintf(tone, sizeof tone, "%s/brellow-example-%ld.wav", dir, (long)getpid());
#endif
        if (!WriteTone(tone)) {
            fprintf(stderr, "cannot write %s\n", tone);
            return 1;
        }
        file = tone;
    }
    if (!(seconds >= 0.0 && seconds <= 3600.0)) seconds = 1.0;
#if defined(_WIN32)
    path = ToUtf16(file);
#else
    path = NULL; /* UTF-8, as the system gives it, straight to BrellowLoadFileUtf8 */
#endif
    if (!CreateAudioEngine(1)) {
        status = Fail("CreateAudioEngine");
#if defined(_WIN32)
    } else if (!path) {
        fprintf(stderr, "%s: not a valid path\n", file);
        status = 1;
    } else if (CreateSoundEffectInstance(0, path) != 0) {
        status = Fail("CreateSoundEffectInstance");
#else
    } else if (BrellowLoadFileUtf8(0, file) != 0) {
        status = Fail("BrellowLoadFileUtf8");
#endif
    } else {
        /* 1: no sound device; the game plays on, silently, and the library keeps looking
           for one. 2: playing to the device. */
        if (BrellowOutputState() == 1) printf("no sound device: playing silently\n");
        SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0);
        if (BrellowLastError()[0] != '\0') {
            status = Fail("SoundEffectPlayVolPtchPan");
        } else {
            printf("playing %s for %.1f s\n", file, seconds);
            SleepSeconds(seconds);
        }
    }
    free(path);
    if (tone[0]) remove(tone);
    /* Before unloading the library or exiting: closes the output and ends the audio
       threads, so nothing of the library runs on while the process goes. */
    BrellowShutdown();
    return status;
}
