/* brellow-play: plays WAV files through the library's exported C functions.
 *
 * The library is loaded at run time and reached only through its C functions, as a
 * game host would. The engine deliberately runs silent without an audio device and
 * tells nobody, so the tool asks the library's back end first (BrellowProbeOutput)
 * whether there is one.
 *
 * --capture (Linux) asks the back end to play into a raw float file instead
 * (BrellowCaptureToFile) before the engine starts; the file is wrapped into a WAV file
 * after the library has been unloaded (unloading closes the output and so the file).
 */
#if !defined(_WIN32)
#  define _POSIX_C_SOURCE 200809L
#endif

#include "brellow.h"

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <time.h>
#  include <unistd.h>
#endif

/* Options are parsed first, then the library is loaded and its exports bound into a table of
   function pointers that the rest of the run calls through. Each file gets the slot with its
   index, and slots are played one after another, with sleeps standing in for any end-of-sound
   signal. Failed calls are counted rather than ending the run, and the count decides the exit
   status. A capture must be requested before the probe and the engine, and is converted only after
   the library has been closed, so the order of steps in main matters. */
#define CAPTURE_RATE 48000
/* The raw capture is copied as plain samples with no header of its own, so the rate and channel
   count here are what the WAV header will claim. They must match what the back end writes, or the
   result plays at the wrong speed or with mixed-up channels. */
#define CAPTURE_CHANNELS 2
/* Lets the last samples of a play reach the output (and a capture) before teardown. */
#define TAIL_MS 250

/* Scripts can tell the cases apart: 2 is kept for a probe that finds no device, and 64 for a
   command line that was refused. */
enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 64, EXIT_NO_DEVICE = 2 };

/* ---------------------------------------------------------------- the library */

typedef int32_t (*CreateAudioEngineFn)(uint32_t);
/* These types must match the exported functions exactly. The addresses come back as untyped
   pointers, so the compiler cannot notice a wrong parameter list. */
typedef int32_t (*CreateSoundEffectInstanceFn)(uint32_t, const brellow_char16*);
typedef void (*PlayVolPtchPanFn)(uint32_t, double, double, double);
typedef void (*SlotLevelFn)(uint32_t, double);
typedef void (*SlotFn)(uint32_t);
typedef void (*EndFn)(void);
typedef const char* (*LastErrorFn)(void);

/* Filled by LoadBrellow and valid until CloseLibrary is called on the handle; after that the
   function pointers must not be used. The path stays readable, and main uses it after unloading to
   ask whether the library is still in memory. */
typedef struct Library {
    void* handle;
    char path[4096];
    CreateAudioEngineFn CreateAudioEngine;
    CreateSoundEffectInstanceFn CreateSoundEffectInstance;
    PlayVolPtchPanFn SoundEffectPlayVolPtchPan;
    SlotLevelFn SoundEffectInstanceSetVolume;
    SlotLevelFn SoundEffectInstanceSetPitch;
    SlotLevelFn SoundEffectInstanceSetPan;
    SlotFn SoundEffectInstancePlay;
    SlotFn SoundEffectInstancePause;
    SlotFn SoundEffectInstanceResume;
    SlotFn SoundEffectInstanceStop;
    EndFn BrellowEnd;
    LastErrorFn BrellowLastError;
} Library;

static void* OpenLibrary(const char* path) {
#if defined(_WIN32)
    wchar_t wide[4096];
    if (!MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 4096)) return NULL;
    return (void*)LoadLibraryW(wide);
#else
    /* RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the
       middle of playback. RTLD_LOCAL keeps the library's names out of the global scope, so they
       are reached through the handle. */
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

/* Returns null when the name is not exported. Callers use that both to refuse a library that lacks
   a required function and to detect optional ones. */
static void* FindSymbol(void* handle, const char* name) {
#if defined(_WIN32)
    return (void*)GetProcAddress((HMODULE)handle, name);
#else
    return dlsym(handle, name);
#endif
}

static void CloseLibrary(void* handle) {
#if defined(_WIN32)
    FreeLibrary((HMODULE)handle);
#else
    dlclose(handle);
#endif
}

/* Must be asked straight after the failed load, since a later loader call can replace the error.
   On Linux dlerror also clears the message as it returns it, so a second call would give "unknown
   error". */
static const char* LoaderError(void) {
#if defined(_WIN32)
    static char text[64];
    snprintf(text, sizeof text, "error %lu", (unsigned long)GetLastError());
    return text;
#else
    const char* text = dlerror();
    return text ? text : "unknown error";
#endif
}

/* The directory of this program, with a trailing separator, or "" when unknown. */
static void ProgramDirectory(char* out, size_t size) {
    /* An empty string means unknown, and the caller then leaves out the candidate next to the
       program. */
    out[0] = '\0';
#if defined(_WIN32)
    wchar_t wide[4096];
    DWORD n = GetModuleFileNameW(NULL, wide, 4096);
    /* A return equal to the buffer size means the path was cut off, so it is treated as unknown. */
    if (n == 0 || n >= 4096) return;
    if (!WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, (int)size, NULL, NULL)) { out[0] = '\0'; return; }
    char* cut = strrchr(out, '\\');
#else
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    /* readlink writes no terminator, which is why one byte was held back in the call and is filled
       in below. */
    if (n <= 0) { out[0] = '\0'; return; }
    out[n] = '\0';
    char* cut = strrchr(out, '/');
#endif
    /* Cuts just after the last separator and keeps it, so a file name can be appended directly:
       /opt/b/bin/brellow-play becomes /opt/b/bin/. */
    if (cut) cut[1] = '\0'; else out[0] = '\0';
}

/* Binds every export; false (with a message) when one is missing. */
static int BindLibrary(Library* lib) {
    /* Pairs each exported name with the field that receives its address. To add a required
       function, add its field to Library and a row here; a library without it is then refused.
       Functions that may be absent are looked up separately where they are used. */
    struct { const char* name; void** slot; } table[] = {
        {"CreateAudioEngine", (void**)&lib->CreateAudioEngine},
        {"CreateSoundEffectInstance", (void**)&lib->CreateSoundEffectInstance},
        {"SoundEffectPlayVolPtchPan", (void**)&lib->SoundEffectPlayVolPtchPan},
        {"SoundEffectInstanceSetVolume", (void**)&lib->SoundEffectInstanceSetVolume},
        {"SoundEffectInstanceSetPitch", (void**)&lib->SoundEffectInstanceSetPitch},
        {"SoundEffectInstanceSetPan", (void**)&lib->SoundEffectInstanceSetPan},
        {"SoundEffectInstancePlay", (void**)&lib->SoundEffectInstancePlay},
        {"SoundEffectInstancePause", (void**)&lib->SoundEffectInstancePause},
        {"SoundEffectInstanceResume", (void**)&lib->SoundEffectInstanceResume},
        {"SoundEffectInstanceStop", (void**)&lib->SoundEffectInstanceStop},
        {"BrellowEnd", (void**)&lib->BrellowEnd},
        {"BrellowLastError", (void**)&lib->BrellowLastError},
    };
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        void* found = FindSymbol(lib->handle, table[i].name);
        /* Stops at the first missing name. Fields bound earlier keep their values, so the caller
           must discard the library when this returns 0. */
        if (!found) {
            fprintf(stderr, "brellow-play: %s has no function %s\n", lib->path, table[i].name);
            return 0;
        }
        /* Function and object pointers share a representation on every target we build for. */
        memcpy(table[i].slot, &found, sizeof found);
    }
    return 1;
}

/* Tries the given path, then the installed layout next to this program, then the
 * build tree, then the system's search path. */
static int LoadBrellow(Library* lib, const char* requested) {
    char candidates[4][4096];
    int count = 0;
    /* A path given by the user is the only candidate. Falling back to another library would hide a
       mistyped path and play through something the user did not choose. */
    if (requested) {
        snprintf(candidates[count++], 4096, "%s", requested);
    } else {
        char dir[2048];
        ProgramDirectory(dir, sizeof dir);
#if defined(_WIN32)
        if (dir[0]) snprintf(candidates[count++], 4096, "%sbrellow.dll", dir);
        snprintf(candidates[count++], 4096, "%s", BRELLOW_PLAY_BUILD_LIBRARY);
        snprintf(candidates[count++], 4096, "brellow.dll");
#else
        if (dir[0]) snprintf(candidates[count++], 4096, "%s%s/libbrellow.so.0", dir, BRELLOW_PLAY_LIBDIR_REL);
        snprintf(candidates[count++], 4096, "%s", BRELLOW_PLAY_BUILD_LIBRARY);
        snprintf(candidates[count++], 4096, "libbrellow.so.0");
#endif
    }
    for (int i = 0; i < count; ++i) {
        lib->handle = OpenLibrary(candidates[i]);
        if (lib->handle) {
            /* Both arrays are 4096 bytes, so the whole candidate fits with its terminator. */
            memcpy(lib->path, candidates[i], sizeof lib->path);
            /* The search ends at the first library that opens, even if it lacks a function. The
               message from BindLibrary then names the library at fault, and a different copy is
               not picked up silently. */
            if (BindLibrary(lib)) return 1;
            CloseLibrary(lib->handle);
            lib->handle = NULL;
            return 0;
        }
        /* Misses are reported one by one only for a requested path. In the default search a
           missing candidate is normal, and one message after the loop covers them all. */
        if (requested) fprintf(stderr, "brellow-play: cannot load %s: %s\n", candidates[i], LoaderError());
    }
    if (!requested) fprintf(stderr, "brellow-play: cannot find the brellow library (try --library PATH)\n");
    return 0;
}

/* Prints the last failure of the call just made, if it failed; returns 1 when it did. */
static int ReportFailure(const Library* lib, const char* what) {
    /* Empty or null text counts as success. It has to be read right after the call it is about,
       before another library call can change it. */
    const char* text = lib->BrellowLastError();
    if (text && text[0]) {
        printf("  %s failed: %s\n", what, text);
        return 1;
    }
    return 0;
}

/* ---------------------------------------------------------------- the device probe */

typedef struct DeviceProbe {
    /* When this is 0, present is 0 as well but says nothing about the device, so check known
       first. */
    int known;    /* 0: could not ask */
    int present;  /* an output device exists */
    char detail[256];
} DeviceProbe;

/* The library's back end knows what it plays through (SDL, the system's XAudio2, ...):
 * it is asked, not guessed at here. */
static DeviceProbe ProbeOutputDevice(const Library* lib) {
    DeviceProbe probe = {0, 0, ""};
    /* Looked up here and not in BindLibrary, so a library without this export still loads and
       plays; the answer is then merely unknown. */
    void* found = FindSymbol(lib->handle, "BrellowProbeOutput");
    if (!found) {
        snprintf(probe.detail, sizeof probe.detail, "this library cannot be asked");
        return probe;
    }
    int32_t (*ask)(char*, uint32_t);
    memcpy(&ask, &found, sizeof ask);
    const int32_t answer = ask(probe.detail, (uint32_t)sizeof probe.detail);
    /* A negative answer means the question itself failed, which is kept apart from 0, no device.
       The library's error text replaces the detail when there is one. */
    if (answer < 0) {
        const char* why = lib->BrellowLastError();
        if (why && why[0]) snprintf(probe.detail, sizeof probe.detail, "%s", why);
        return probe;
    }
    probe.known = 1;
    probe.present = answer > 0;
    return probe;
}

/* ---------------------------------------------------------------- paths and files */

/* UTF-8 to zero-terminated UTF-16; NULL on malformed input. The caller frees. */
static brellow_char16* ToUtf16(const char* text) {
#if defined(_WIN32)
    /* argv arrives in the ANSI code page on Windows. */
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0);
    /* The count returned by the first call includes the terminator, because the input length was
       given as -1. The buffer therefore needs no extra element. */
    if (n <= 0) return NULL;
    wchar_t* out = (wchar_t*)malloc(sizeof(wchar_t) * (size_t)n);
    if (out && !MultiByteToWideChar(CP_ACP, 0, text, -1, out, n)) { free(out); return NULL; }
    return out;
#else
    size_t length = strlen(text);
    /* Each input byte yields at most one unit, since four bytes become at most two, so this is
       more than enough with the terminator. It is sized before decoding so the loop needs no
       bounds checks. */
    brellow_char16* out = (brellow_char16*)malloc(sizeof(brellow_char16) * (2 * length + 1));
    if (!out) return NULL;
    const unsigned char* s = (const unsigned char*)text;
    size_t o = 0;
    while (*s) {
        uint32_t c;
        int extra;
        /* The high bits of the lead byte give the number of continuation bytes, and the mask keeps
           its payload bits. For example 0xC3 gives 0x03 and one more byte. A continuation byte in
           lead position matches no branch and ends in the refusal below. */
        if (s[0] < 0x80) { c = s[0]; extra = 0; }
        else if ((s[0] & 0xE0) == 0xC0) { c = s[0] & 0x1F; extra = 1; }
        else if ((s[0] & 0xF0) == 0xE0) { c = s[0] & 0x0F; extra = 2; }
        else if ((s[0] & 0xF8) == 0xF0) { c = s[0] & 0x07; extra = 3; }
        else { free(out); return NULL; }
        for (int k = 1; k <= extra; ++k) {
            /* The terminating zero fails this test too, so a sequence cut short at the end of the
               string is refused before anything beyond it is read. */
            if ((s[k] & 0xC0) != 0x80) { free(out); return NULL; }
            c = (c << 6) | (s[k] & 0x3F);
        }
        s += extra + 1;
        /* Characters above 0xFFFF need two units. For U+1F600 the remainder is 0xF600; its upper
           part 0x3D gives 0xD83D and its low ten bits 0x200 give 0xDE00. */
        if (c >= 0x10000) {
            c -= 0x10000;
            out[o++] = (brellow_char16)(0xD800 + (c >> 10));
            out[o++] = (brellow_char16)(0xDC00 + (c & 0x3FF));
        } else {
            out[o++] = (brellow_char16)c;
        }
    }
    out[o] = 0;
    return out;
#endif
}

/* Assembles little-endian bytes one at a time, so it works at any alignment and on any host byte
   order. The casts come before the shifts because an int could not hold a top byte of 0x80 or
   more. */
static uint32_t ReadU32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* The file's playing time in seconds from its "fmt " and "data" chunks, only to know
 * how long to wait; 0 when it cannot tell (the library is the judge of the file). */
static double WaveSeconds(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    unsigned char header[12];
    double seconds = 0;
    uint32_t bytesPerSecond = 0, dataBytes = 0;
    if (fread(header, 1, 12, f) == 12 && memcmp(header, "RIFF", 4) == 0) {
        unsigned char chunk[8];
        while (fread(chunk, 1, 8, f) == 8) {
            uint32_t size = ReadU32(chunk + 4);
            /* Only the first 16 bytes are read, and the average bytes per second lies at offset 8
               within them. A longer fmt chunk is fine: the size is reduced by what was read, so
               the seek below skips just the rest. */
            if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
                unsigned char fmt[16];
                if (fread(fmt, 1, 16, f) != 16) break;
                bytesPerSecond = ReadU32(fmt + 8);
                size -= 16;
            } else if (memcmp(chunk, "data", 4) == 0) {
                dataBytes = size;
            }
            /* Chunks are padded to an even length, so an odd size skips one byte more: a 5-byte
               chunk moves 6. Taking 16 off a fmt size does not change whether it is odd. Without
               the padding the next header would be read one byte early. */
            if (fseek(f, (long)size + (size & 1), SEEK_CUR) != 0) break;
        }
    }
    fclose(f);
    /* With 176400 data bytes at 88200 bytes per second this gives 2 seconds. A missing fmt chunk
       leaves the rate at 0, which skips the division and returns 0. */
    if (bytesPerSecond) seconds = (double)dataBytes / bytesPerSecond;
    return seconds;
}

static void SleepMs(double ms) {
    if (ms <= 0) return;
#if defined(_WIN32)
    Sleep((DWORD)ms);
#else
    struct timespec t;
    t.tv_sec = (time_t)(ms / 1000);
    /* The part left after whole seconds, in nanoseconds: 1500 ms becomes 1 s and 500000000 ns. */
    t.tv_nsec = (long)((ms - (double)t.tv_sec * 1000) * 1e6);
    /* nanosleep writes the time remaining back into t when a signal interrupts it, so repeating
       the call finishes the wait and does not start it over. */
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
#endif
}

/* ---------------------------------------------------------------- capture */

#if !defined(_WIN32)
static void PutU16(unsigned char* p, uint16_t v) { p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8); }
/* Stores the value low byte first whatever the host, as RIFF fields require. */
static void PutU32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16); p[3] = (unsigned char)(v >> 24);
}

/* Wraps raw interleaved float32 LE samples into a WAVE_FORMAT_IEEE_FLOAT file. Returns
 * the frame count, or -1 on failure (message printed). */
static long long WrapRawAsWave(const char* rawPath, const char* wavPath) {
    FILE* in = fopen(rawPath, "rb");
    if (!in) { fprintf(stderr, "brellow-play: cannot read %s: %s\n", rawPath, strerror(errno)); return -1; }
    FILE* out = fopen(wavPath, "wb");
    if (!out) {
        fprintf(stderr, "brellow-play: cannot write %s: %s\n", wavPath, strerror(errno));
        fclose(in);
        return -1;
    }
    const uint32_t frameBytes = 4 * CAPTURE_CHANNELS;
    /* 58 bytes: 12 for RIFF and WAVE, 8 + 18 for the fmt chunk, 8 + 4 for fact and 8 for the head
       of data. The offsets below depend on this layout. */
    unsigned char header[58];
    memset(header, 0, sizeof header);
    /* Holds the place of the header, so the samples land directly at their final offset. */
    fwrite(header, 1, sizeof header, out);  /* rewritten once the size is known */
    unsigned char buffer[1 << 16];
    unsigned long long total = 0;
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) {
        fwrite(buffer, 1, got, out);
        total += got;
    }
    fclose(in);
    /* Keeps whole frames only: of 1003 bytes, 1000 are used, which is 125 frames of 8 bytes. */
    unsigned long long usable = total - total % frameBytes;
    /* The size fields are 32 bits wide, so a longer capture is cut to the largest whole number of
       frames that still fits together with the header, 4294967232 bytes. This also makes the cast
       below lossless. */
    if (usable > 0xFFFFFFFFull - sizeof header) usable = (0xFFFFFFFFull - sizeof header) / frameBytes * frameBytes;
    const uint32_t dataBytes = (uint32_t)usable;
    memcpy(header, "RIFF", 4);
    /* The RIFF size leaves out its own first 8 bytes, so it is 50 plus the sample bytes. */
    PutU32(header + 4, (uint32_t)(sizeof header - 8 + dataBytes));
    memcpy(header + 8, "WAVEfmt ", 8);
    PutU32(header + 16, 18);
    PutU16(header + 20, 3);  /* IEEE float */
    PutU16(header + 22, CAPTURE_CHANNELS);
    PutU32(header + 24, CAPTURE_RATE);
    PutU32(header + 28, CAPTURE_RATE * frameBytes);
    PutU16(header + 32, (uint16_t)frameBytes);
    PutU16(header + 34, 32);
    PutU16(header + 36, 0);
    memcpy(header + 38, "fact", 4);
    PutU32(header + 42, 4);
    /* The fact chunk counts samples per channel, which is the frame count and not the total over
       both channels. */
    PutU32(header + 46, dataBytes / frameBytes);
    memcpy(header + 50, "data", 4);
    PutU32(header + 54, dataBytes);
    int ok = fseek(out, 0, SEEK_SET) == 0 && fwrite(header, 1, sizeof header, out) == sizeof header;
    /* A trailing partial frame (none expected) is cut so the file stays consistent. */
    ok = ok && ftruncate(fileno(out), (off_t)(sizeof header + dataBytes)) == 0;
    /* Closed even when an earlier step failed, so the stream is not leaked. Its result counts
       because the header may still be buffered and is written only now. */
    ok = (fclose(out) == 0) && ok;
    if (!ok) { fprintf(stderr, "brellow-play: writing %s failed\n", wavPath); return -1; }
    return (long long)(dataBytes / frameBytes);
}
#endif

/* ---------------------------------------------------------------- options */

typedef struct Options {
    double volume, pitch, pan;
    double loopSeconds;  /* < 0: no looped play */
    long oneshots;       /* < 0: default */
    double intervalMs;
    const char* capture;
    const char* library;
    int probeOnly;
    int fileCount;
    char** files;
} Options;

static void Usage(FILE* to) {
    fprintf(to,
        "usage: brellow-play [--volume V] [--pitch P] [--pan P] [--oneshots N] [--interval MS]\n"
        "                    [--loop SECONDS] [--capture OUT.wav] [--library PATH] FILE.wav...\n"
        "       brellow-play --probe [--library PATH]\n"
        "       brellow-play --help\n"
        "  Loads each file into its own slot and plays it: one one-shot each by default.\n"
        "  Options take their value as --name=VALUE or --name VALUE, anywhere on the line;\n"
        "  after -- every argument is a file, even one that starts with '-'.\n"
        "  --volume V        linear volume, 1 = unchanged (default 1; -16777216..16777216)\n"
        "  --pitch P         pitch in octaves, -1..1 (default 0)\n"
        "  --pan P           pan, -1 left .. 1 right (default 0)\n"
        "                    A value outside its range is played at the nearest end, and\n"
        "                    brellow-play says so; inf and nan are refused.\n"
        "  --oneshots N      fire N overlapping one-shots per file (default 1, or 0 with --loop)\n"
        "  --interval MS     time between one-shots (default 250)\n"
        "  --loop SECONDS    play the slot's instance looped for SECONDS, then stop it\n"
        "  --capture OUT.wav record exactly what the engine plays into a float WAV file\n"
        "                    (where the back end can: Linux; works without any audio\n"
        "                    device). OUT.wav must be a\n"
        "                    writable file that is none of the inputs; this is checked\n"
        "                    before anything plays.\n"
        "  --library PATH    the library to load (default: next to this program, the build\n"
        "                    tree, then the system's search path)\n"
        "  --probe           only say whether there is an audio device (exit 0: yes, 2: no)\n"
        "  -h, --help        this text\n"
        "Without an audio device the engine runs silent and brellow-play says so; it asks\n"
        "the library's audio back end (BrellowProbeOutput) before it starts.\n"
        "Exit status: 0 when every call succeeded, 1 when any failed, 2 for --probe without\n"
        "a device, 64 on bad usage.\n");
}

/* A finite number, or a message and 0. */
static int ParseNumber(const char* option, const char* text, double* out) {
    char* end = NULL;
    errno = 0;
    double value = strtod(text, &end);
    /* An empty text is refused first, then anything left after the number. So "0.5x" fails, and so
       does "abc", where strtod stops at the first character. */
    if (!text[0] || *end) {
        fprintf(stderr, "brellow-play: --%s needs a number, not \"%s\"\n", option, text);
        return 0;
    }
    /* A number too large, such as 1e999, comes back infinite and is refused. One too small, such
       as 1e-400, also sets ERANGE but is accepted as the near-zero value it rounds to, hence the
       size test. */
    if (!isfinite(value) || (errno == ERANGE && fabs(value) > 1)) {
        fprintf(stderr, "brellow-play: --%s needs a finite number, not \"%s\"\n", option, text);
        return 0;
    }
    *out = value;
    return 1;
}

/* The library clamps levels; say so rather than echo a value that is not played. */
static double NoteClamp(const char* option, double value, double lower, double upper) {
    /* Returns the value in force, so later messages print what is heard. A pitch of 1.5 with
       limits -1 and 1 gives 1 and a note. */
    double played = value < lower ? lower : value > upper ? upper : value;
    if (played != value)
        fprintf(stderr, "brellow-play: --%s %g is outside %g..%g: it plays as %g\n", option, value,
                lower, upper, played);
    return played;
}

/* Starts at 256, above any character code, so these never clash with 'h', ':' or '?' from
   getopt_long. The order must match the rows of kLong, because ParseOptions finds an option's name
   by subtracting OPT_VOLUME: OPT_PAN is 258 and so row 2. */
enum { OPT_VOLUME = 256, OPT_PITCH, OPT_PAN, OPT_LOOP, OPT_ONESHOTS, OPT_INTERVAL, OPT_CAPTURE,
       OPT_LIBRARY, OPT_PROBE };

static int ParseOptions(int argc, char** argv, Options* o) {
    static const struct option kLong[] = {
        {"volume", required_argument, NULL, OPT_VOLUME},
        {"pitch", required_argument, NULL, OPT_PITCH},
        {"pan", required_argument, NULL, OPT_PAN},
        {"loop", required_argument, NULL, OPT_LOOP},
        {"oneshots", required_argument, NULL, OPT_ONESHOTS},
        {"interval", required_argument, NULL, OPT_INTERVAL},
        {"capture", required_argument, NULL, OPT_CAPTURE},
        {"library", required_argument, NULL, OPT_LIBRARY},
        {"probe", no_argument, NULL, OPT_PROBE},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    o->volume = 1; o->pitch = 0; o->pan = 0;
    /* Both -1 values mean not given. They must lie outside what the user can enter, since 0 is a
       valid value for either option. */
    o->loopSeconds = -1; o->oneshots = -1; o->intervalMs = 250;
    o->capture = NULL; o->library = NULL; o->probeOnly = 0;
    o->fileCount = 0;
    o->files = NULL;
    opterr = 0;  /* our own messages, with a pointer to --help */
    int c;
    /* The leading colon makes getopt_long return ':' for a missing value, so that case gets its
       own message. When an option is repeated, the last one wins. */
    while ((c = getopt_long(argc, argv, ":h", kLong, NULL)) != -1) {
        const char* name = c >= OPT_VOLUME && c <= OPT_PROBE ? kLong[c - OPT_VOLUME].name : "";
        double number = 0;
        switch (c) {
            /* Takes effect as soon as it is met, so mistakes further along the line are not
               reported. */
            case 'h': Usage(stdout); exit(EXIT_OK);
            case OPT_PROBE: o->probeOnly = 1; break;
            case OPT_CAPTURE: o->capture = optarg; break;
            case OPT_LIBRARY: o->library = optarg; break;
            case OPT_VOLUME:
            case OPT_PITCH:
            case OPT_PAN:
            case OPT_LOOP:
            case OPT_ONESHOTS:
            case OPT_INTERVAL:
                if (!ParseNumber(name, optarg, &number)) return 0;
                if (c == OPT_VOLUME) o->volume = NoteClamp(name, number, -16777216.0, 16777216.0);
                else if (c == OPT_PITCH) o->pitch = NoteClamp(name, number, -1, 1);
                else if (c == OPT_PAN) o->pan = NoteClamp(name, number, -1, 1);
                else if (c == OPT_LOOP) {
                    if (number < 0) { fprintf(stderr, "brellow-play: --loop needs seconds >= 0\n"); return 0; }
                    o->loopSeconds = number;
                } else if (c == OPT_ONESHOTS) {
                    /* The upper limit also keeps the conversion to long below within range.
                       Fractions are refused rather than rounded. */
                    if (number < 0 || number != floor(number) || number > 1000000) {
                        fprintf(stderr, "brellow-play: --oneshots needs a whole number from 0 to 1000000\n");
                        return 0;
                    }
                    o->oneshots = (long)number;
                } else {
                    if (number < 0) { fprintf(stderr, "brellow-play: --interval needs milliseconds >= 0\n"); return 0; }
                    o->intervalMs = number;
                }
                break;
            case ':':
                fprintf(stderr, "brellow-play: %s needs a value (see --help)\n", argv[optind - 1]);
                return 0;
            default:
                if (optopt && optopt != '?')
                    fprintf(stderr, "brellow-play: unknown option -%c (see --help)\n", optopt);
                else
                    fprintf(stderr, "brellow-play: unknown option %s (see --help)\n", argv[optind - 1]);
                return 0;
        }
    }
    /* getopt_long moved every file to the end, in order. */
    o->files = argv + optind;
    o->fileCount = argc - optind;
    /* Decided after all options are read, so their order does not matter. With --loop 2 alone
       there are no one-shots; with --loop 2 --oneshots 3 both are played, one-shots first. */
    if (o->oneshots < 0) o->oneshots = o->loopSeconds >= 0 ? 0 : 1;
    if (!o->probeOnly && o->fileCount == 0) { Usage(stderr); return 0; }
    return 1;
}

#if !defined(_WIN32)
/* The capture's place is judged before anything plays: a whole run is not lost to a
 * folder or an unwritable path, and no input is ever overwritten. */
static int CheckCapturePath(const Options* o) {
    struct stat out;
    const int exists = stat(o->capture, &out) == 0;
    if (exists && S_ISDIR(out.st_mode)) {
        fprintf(stderr, "brellow-play: --capture %s is a folder; name a file in it\n", o->capture);
        return 0;
    }
    if (exists) {
        for (int i = 0; i < o->fileCount; ++i) {
            struct stat in;
            /* Compares device and inode, not names, so a link or a differently spelled path to an
               input is also caught. An input that cannot be examined is passed over here, and
               loading it reports the problem later. */
            if (stat(o->files[i], &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
                fprintf(stderr, "brellow-play: --capture %s is the input %s; it is never overwritten\n",
                        o->capture, o->files[i]);
                return 0;
            }
        }
    }
    /* Opening without truncating tells whether it can be written, and keeps what it holds. */
    int fd = open(o->capture, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "brellow-play: cannot write --capture %s: %s\n", o->capture, strerror(errno));
        return 0;
    }
    close(fd);
    /* Leaves no empty file behind if the run stops before the capture is written. A file that was
       there before is kept. */
    if (!exists) remove(o->capture);
    return 1;
}

/* SDL's disk driver announces itself at critical priority each time the engine opens
 * it. With --capture that is what was asked for, so the notice is dropped here, in the
 * process's own SDL (the one the library plays through); every other message passes. */
typedef void (*SdlLogOutputFn)(void*, int, int, const char*);
/* The output function and its data that were in place before the filter, saved so that other
   messages can be handed on. They must be filled in before the filter is installed. */
static SdlLogOutputFn g_sdlLogDefault;
static void* g_sdlLogDefaultData;

static void FilterSdlLog(void* data, int category, int priority, const char* message) {
    (void)data;
    /* Leading blanks are skipped for the comparison only; a message that passes is forwarded
       unchanged. The lengths 43 and 17 cover exactly the quoted beginnings, so whatever follows
       them, such as a file name, does not matter. */
    const char* text = message;
    while (*text == ' ') ++text;
    if (strncmp(text, "You are using the SDL disk i/o audio driver", 43) == 0) return;
    if (strncmp(text, "Writing to file [", 17) == 0) return;
    if (g_sdlLogDefault) g_sdlLogDefault(g_sdlLogDefaultData, category, priority, message);
}

static void* QuietDiskDriverNotice(void) {
    /* Runs before the library is loaded, so SDL is brought in here first and a library that asks
       for the same shared object gets this copy. If SDL cannot be opened the run goes on, and its
       notices simply appear. */
    void* sdl = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!sdl) return NULL;
    typedef void (*GetFn)(SdlLogOutputFn*, void**);
    typedef void (*SetFn)(SdlLogOutputFn, void*);
    GetFn get; SetFn set;
    void* p;
    p = dlsym(sdl, "SDL_LogGetOutputFunction"); memcpy(&get, &p, sizeof p);
    p = dlsym(sdl, "SDL_LogSetOutputFunction"); memcpy(&set, &p, sizeof p);
    /* Both functions are needed: without the previous output function, other messages could not be
       passed on. */
    if (!get || !set) { dlclose(sdl); return NULL; }
    get(&g_sdlLogDefault, &g_sdlLogDefaultData);
    set(FilterSdlLog, NULL);
    return sdl;  /* kept loaded, so the filter stays the one SDL calls */
}
#endif

/* ---------------------------------------------------------------- main */

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) return EXIT_USAGE;
    setvbuf(stdout, NULL, _IOLBF, 0);

    char rawPath[4096] = "";
    if (o.capture) {
#if defined(_WIN32)
        fprintf(stderr, "brellow-play: --capture is available on Linux only\n");
        return EXIT_USAGE;
#else
        if (!CheckCapturePath(&o)) return EXIT_USAGE;
        (void)QuietDiskDriverNotice();
        /* Next to the output, so that the final file never crosses file systems. */
        snprintf(rawPath, sizeof rawPath, "%s.raw-XXXXXX", o.capture);
        /* Replaces the X characters in rawPath with a unique suffix and creates the file, so two
           captures at once do not share one. The descriptor is not needed, because the library is
           given the path. */
        int fd = mkstemp(rawPath);
        if (fd < 0) {
            fprintf(stderr, "brellow-play: cannot create a file next to %s: %s\n", o.capture, strerror(errno));
            return EXIT_FAILED;
        }
        close(fd);
#endif
    }

    Library lib;
    memset(&lib, 0, sizeof lib);
    if (!LoadBrellow(&lib, o.library)) {
        /* The temporary file was created before the library was tried, so it has to be removed on
           this way out. */
        if (rawPath[0]) remove(rawPath);
        return EXIT_FAILED;
    }
    /* Before the probe: a capture is the output the probe is then about. */
    if (o.capture) {
        void* found = FindSymbol(lib.handle, "BrellowCaptureToFile");
        int32_t (*capture)(const char*) = NULL;
        if (found) memcpy(&capture, &found, sizeof capture);
        /* Only an answer of exactly 1 counts as accepted. The run stops otherwise, since going on
           would play out loud and leave nothing to wrap. */
        if (!capture || capture(rawPath) != 1) {
            fprintf(stderr, "brellow-play: --capture: %s\n",
                    capture ? lib.BrellowLastError() : "this library cannot capture");
            remove(rawPath);
            CloseLibrary(lib.handle);
            return EXIT_FAILED;
        }
        printf("capture: the engine plays into %s (float32, %d Hz, %d channels)\n", rawPath,
               CAPTURE_RATE, CAPTURE_CHANNELS);
    }

    DeviceProbe probe = ProbeOutputDevice(&lib);
    /* Unknown is reported apart from absent. The run goes on in both cases, because the engine's
       calls do not depend on the answer. */
    if (!probe.known) {
        printf("audio output: cannot tell whether there is a device (%s)\n", probe.detail);
    } else if (probe.present) {
        printf("audio output: %s\n", probe.detail);
    } else {
        printf("NO AUDIO DEVICE (%s): the engine runs silent; every call works and nothing "
               "is heard.%s\n", probe.detail,
               o.capture ? "" : " Use --capture OUT.wav to record what it plays.");
    }
    if (o.probeOnly) {
        CloseLibrary(lib.handle);
        return probe.present ? EXIT_OK : EXIT_NO_DEVICE;
    }
    /* Older libraries lack the version call; it is asked for, not required. */
    void* versionCall = FindSymbol(lib.handle, "BrellowVersion");
    if (versionCall) {
        const char* (*version)(void);
        memcpy(&version, &versionCall, sizeof version);
        printf("library: %s (version %s)\n", lib.path, version());
    } else {
        printf("library: %s\n", lib.path);
    }

    int failures = 0;
    const uint32_t slots = (uint32_t)o.fileCount;
    int32_t created = lib.CreateAudioEngine(slots);
    printf("CreateAudioEngine(%u) = %d\n", (unsigned)slots, (int)created);
    /* The run is not cut short here. No slot is loaded or played after this, but the library is
       still ended and unloaded, and the count makes the exit status 1. */
    if (created != 1) {
        printf("  CreateAudioEngine failed: %s\n", lib.BrellowLastError());
        failures++;
    }

    /* Zeroed, so a slot counts as not loaded until its own load succeeds. The play loop relies on
       this to pass over files that failed. */
    int* loaded = (int*)calloc(slots ? slots : 1, sizeof(int));
    for (uint32_t s = 0; created == 1 && s < slots; ++s) {
        brellow_char16* wide = ToUtf16(o.files[s]);
        if (!wide) {
            printf("slot %u: %s: the name is not valid UTF-8\n", (unsigned)s, o.files[s]);
            failures++;
            continue;
        }
        int32_t r = lib.CreateSoundEffectInstance(s, wide);
        free(wide);
        /* A successful load returns the slot number itself, so for slot 0 the result 0 is success.
           Do not test it as a plain truth value. */
        if (r == (int32_t)s) {
            loaded[s] = 1;
            printf("slot %u: loaded %s\n", (unsigned)s, o.files[s]);
        } else {
            printf("slot %u: CreateSoundEffectInstance(%s) = %d: %s\n", (unsigned)s, o.files[s], (int)r,
                   lib.BrellowLastError());
            failures++;
        }
    }

    /* Playback runs faster or slower with pitch; the library clamps it to one octave. */
    double speed = pow(2.0, o.pitch > 1 ? 1 : o.pitch < -1 ? -1 : (o.pitch == o.pitch ? o.pitch : 0));
    for (uint32_t s = 0; s < slots; ++s) {
        /* One bad file does not keep the others from playing; it was counted as a failure when it
           was loaded. */
        if (!loaded[s]) continue;
        const double seconds = WaveSeconds(o.files[s]);
        if (o.oneshots > 0) {
            printf("slot %u: %ld one-shot(s), volume %g pitch %g pan %g, %g ms apart\n", (unsigned)s,
                   o.oneshots, o.volume, o.pitch, o.pan, o.intervalMs);
            for (long k = 0; k < o.oneshots; ++k) {
                /* The wait comes between shots, not before the first. An interval shorter than the
                   sound makes the shots overlap, as each call returns without waiting for the end. */
                if (k > 0) SleepMs(o.intervalMs);
                lib.SoundEffectPlayVolPtchPan(s, o.volume, o.pitch, o.pan);
                failures += ReportFailure(&lib, "SoundEffectPlayVolPtchPan");
            }
            /* Waits for the last one-shot to finish, taking 1 second when the length is unknown.
               Pitch changes the time needed: a 3 s file takes 1.5 s at pitch 1, where speed is 2,
               and 6 s at pitch -1, where it is 0.5. */
            SleepMs((seconds > 0 ? seconds : 1.0) / speed * 1000.0);
        }
        if (o.loopSeconds >= 0) {
            printf("slot %u: instance looped for %g s, volume %g pitch %g pan %g\n", (unsigned)s,
                   o.loopSeconds, o.volume, o.pitch, o.pan);
            /* The levels are set before playing, so the loop starts with them and no moment of it
               is heard at other settings. */
            lib.SoundEffectInstanceSetVolume(s, o.volume);
            failures += ReportFailure(&lib, "SoundEffectInstanceSetVolume");
            lib.SoundEffectInstanceSetPitch(s, o.pitch);
            failures += ReportFailure(&lib, "SoundEffectInstanceSetPitch");
            lib.SoundEffectInstanceSetPan(s, o.pan);
            failures += ReportFailure(&lib, "SoundEffectInstanceSetPan");
            lib.SoundEffectInstancePlay(s);
            failures += ReportFailure(&lib, "SoundEffectInstancePlay");
            /* This is real time, not sound time, so it is not divided by speed. With --loop 0
               there is no wait and the instance is stopped straight after it starts. */
            SleepMs(o.loopSeconds * 1000.0);
            lib.SoundEffectInstanceStop(s);
            failures += ReportFailure(&lib, "SoundEffectInstanceStop");
            printf("slot %u: stopped\n", (unsigned)s);
        }
    }
    free(loaded);
    SleepMs(TAIL_MS);
    /* Must come before CloseLibrary, since the function pointer leads into the library's own code. */
    lib.BrellowEnd();

    if (probe.known && !probe.present) printf("nothing was heard: there is no audio device\n");

    /* Unloading destroys the engine, which closes the device and so ends the capture. */
    CloseLibrary(lib.handle);
#if !defined(_WIN32)
    if (o.capture) {
        /* RTLD_NOLOAD loads nothing; it returns a handle only if the library is still in memory.
           Such a handle counts as a new reference and is closed again. A library still resident
           may not have closed the capture file, hence the warning. */
        void* still = dlopen(lib.path, RTLD_NOW | RTLD_NOLOAD);
        if (still) {
            dlclose(still);
            fprintf(stderr, "brellow-play: the library stayed loaded, so the capture may lack its last samples\n");
        }
    }
#endif

#if !defined(_WIN32)
    if (o.capture) {
        long long frames = WrapRawAsWave(rawPath, o.capture);
        /* Removed whether or not the wrapping worked, so no raw file is left beside the output. */
        remove(rawPath);
        if (frames < 0) return EXIT_FAILED;
        printf("captured %lld frames (%.2f s) into %s\n", frames, (double)frames / CAPTURE_RATE, o.capture);
    }
#endif
    /* The count is reduced to 0 or 1, because an exit status keeps only its low 8 bits and 256
       failures would read as success. */
    return failures ? EXIT_FAILED : EXIT_OK;
}
