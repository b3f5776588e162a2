/* A plain C host, compiled as C99 against the public header and linked to the shared
 * library: proves the header is C and that the documented results reach a C caller.
 *
 *   c_host SCRATCH_DIR
 */
#include <brellow.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs the library's C interface through one fixed sequence of calls, printing a line per check
   and counting those that fail. It first writes a small wave file into the scratch directory, then
   uses it for loads by path and from memory. Order matters, because each check relies on the
   engine and slots left by earlier calls and reads the error text of the latest one. The count of
   failures decides the exit code. */
static int failures = 0;

/* The condition is evaluated before entry, so the text printed is what the calls under test left
   behind, on passing lines too. */
static void Expect(int condition, const char* what) {
    const char* error = BrellowLastError();
    printf("%s %s   [%s]\n", condition ? "ok  " : "FAIL", what, error ? error : "(null)");
    if (!condition) failures++;
}

/* Success means a non-null but empty message. A check that passes this after a refused call
   therefore also shows that the old message was cleared. */
static int Succeeded(void) { return BrellowLastError() != NULL && BrellowLastError()[0] == '\0'; }
static int Failed(void) { return BrellowLastError() != NULL && BrellowLastError()[0] != '\0'; }

/* Copies byte by byte, so it suits ASCII paths only. Capacity counts the terminator and must be at
   least 1; longer input is cut to capacity - 1 units. */
static void Widen(const char* ascii, brellow_char16* out, size_t capacity) {
    size_t i = 0;
    for (; ascii[i] && i + 1 < capacity; ++i) out[i] = (brellow_char16)(unsigned char)ascii[i];
    out[i] = 0;
}

/* Writes the low byte first whatever the host's byte order: 22050 (0x5622) becomes 22 56 00 00. */
static void PutU32(unsigned char* p, unsigned long v) {
    p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16); p[3] = (unsigned char)(v >> 24);
}

/* 0.1 s of a 16-bit mono square wave at 22050 Hz. */
static int WriteWave(const char* path) {
    enum { kFrames = 2205 };
    unsigned char header[44];
    FILE* f = fopen(path, "wb");
    int i;
    if (!f) return 0;
    memcpy(header, "RIFF", 4);
    /* The RIFF size leaves out its own first 8 bytes: 44 + 4410 - 8 = 4446. */
    PutU32(header + 4, 36 + kFrames * 2);
    memcpy(header + 8, "WAVEfmt ", 8);
    PutU32(header + 16, 16);
    header[20] = 1; header[21] = 0;          /* PCM */
    header[22] = 1; header[23] = 0;          /* mono */
    PutU32(header + 24, 22050);
    PutU32(header + 28, 22050 * 2);
    header[32] = 2; header[33] = 0;
    header[34] = 16; header[35] = 0;
    memcpy(header + 36, "data", 4);
    PutU32(header + 40, kFrames * 2);
    fwrite(header, 1, sizeof header, f);
    for (i = 0; i < kFrames; ++i) {
        unsigned char s[2];
        /* The sign flips every 25 frames, so a period is 50 frames, or 441 Hz at this rate. */
        int v = (i / 25) % 2 ? 8000 : -8000;
        s[0] = (unsigned char)(v & 0xFF);
        s[1] = (unsigned char)((v >> 8) & 0xFF);
        fwrite(s, 1, 2, f);
    }
    return fclose(f) == 0;
}

int main(int argc, char** argv) {
    char path[1024], missing[1024];
    brellow_char16 wide[1024];
    /* Exit code 2 marks a setup problem, distinct from 1 for failed checks. */
    if (argc != 2) { fprintf(stderr, "usage: c_host SCRATCH_DIR\n"); return 2; }
    snprintf(path, sizeof path, "%s/c_host_square.wav", argv[1]);
    snprintf(missing, sizeof missing, "%s/c_host_missing.wav", argv[1]);
    if (!WriteWave(path)) { fprintf(stderr, "cannot write %s\n", path); return 2; }

    Expect(BrellowLastError() != NULL && BrellowLastError()[0] == '\0', "no failure before the first call");
    /* Returns nothing, so the error text is the only sign of refusal. */
    SoundEffectInstancePlay(0);
    Expect(Failed(), "a play before any engine is refused");
    Widen(path, wide, 1024);
    Expect(CreateSoundEffectInstance(0, wide) == -1 && Failed(), "a load before any engine returns -1");

    Expect(CreateAudioEngine(3) == 1 && Succeeded(), "CreateAudioEngine(3) returns 1");
    Expect(CreateSoundEffectInstance(2, wide) == 2 && Succeeded(), "a load returns its slot");
    Widen(missing, wide, 1024);
    Expect(CreateSoundEffectInstance(1, wide) == -1 && strstr(BrellowLastError(), "80070002") &&
               strstr(BrellowLastError(), "c_host_missing.wav"),
           "a missing file returns -1 and names the error and the file");
    /* Restores the good path, so the next load can fail only because of its slot: three slots are
       numbered 0 to 2. */
    Widen(path, wide, 1024);
    Expect(CreateSoundEffectInstance(3, wide) == -1 && Failed(), "a load past the last slot returns -1");

    SoundEffectPlayVolPtchPan(2, 0.5, 0.25, -0.5);
    Expect(Succeeded(), "a one-shot");
    SoundEffectInstanceSetVolume(2, 0.5);
    Expect(Succeeded(), "SetVolume");
    SoundEffectInstanceSetPitch(2, 0.1);
    Expect(Succeeded(), "SetPitch");
    SoundEffectInstanceSetPan(2, 0.3);
    Expect(Succeeded(), "SetPan");
    SoundEffectInstancePlay(2);
    Expect(Succeeded(), "Play");
    SoundEffectInstancePause(2);
    Expect(Succeeded(), "Pause");
    SoundEffectInstanceResume(2);
    Expect(Succeeded(), "Resume");
    SoundEffectInstanceStop(2);
    Expect(Succeeded(), "Stop");

    Expect(BrellowInstanceState(2) == 0 && Succeeded(), "the stopped instance's state is 0");
    /* Slot 1 is still empty because its only load so far named the missing file. */
    Expect(BrellowInstanceState(1) == -1 && strstr(BrellowLastError(), "empty") != NULL,
           "the state of an empty slot is -1");
    {
        /* The file's bytes, as a host that packs its assets holds them. */
        static unsigned char block[8192];
        FILE* f = fopen(path, "rb");
        size_t n = f ? fread(block, 1, sizeof block, f) : 0;
        if (f) fclose(f);
        Expect(BrellowLoadFromMemory(1, block, (uint64_t)n) == 1 && Succeeded(), "a memory load returns its slot");
        /* Wiping the block before the play checks that the slot no longer needs the caller's
           bytes. The zeros then serve as the bad input below. */
        memset(block, 0, sizeof block);
        SoundEffectPlayVolPtchPan(1, 0.5, 0.0, 0.0);
        Expect(Succeeded(), "a one-shot of the memory-loaded slot");
        Expect(BrellowLoadFromMemory(1, NULL, 10) == -1 && Failed(), "a null block returns -1");
        Expect(BrellowLoadFromMemory(1, block, 10) == -1 &&
                   strstr(BrellowLastError(), "from memory (10 bytes)") != NULL,
               "a short block returns -1 and says so");
        /* Both failed loads must leave the earlier sound in place; an emptied slot would give -1
           here. */
        Expect(BrellowInstanceState(1) == 0, "the slot kept its sound");
    }
    Expect(BrellowVersion() != NULL && strchr(BrellowVersion(), '.') != NULL && Succeeded(), "BrellowVersion");

    SoundEffectInstanceResume(0);
    Expect(Failed(), "an empty slot is refused");
    /* This exceeds the signed 32-bit range and would wrap to -294967296, so a signed comparison
       against the slot count would miss it. */
    SoundEffectInstanceSetVolume(4000000000u, 1.0);
    Expect(Failed(), "a slot far past the end is refused");

    BrellowEnd();
    Expect(Succeeded(), "BrellowEnd");
    /* Slot 2 must still be playable, so BrellowEnd may not discard loaded sounds. */
    SoundEffectPlayVolPtchPan(2, 1.0, 0.0, 0.0);
    Expect(Succeeded(), "a one-shot after BrellowEnd");

    /* The result is 1 here as it was for three slots: it signals success, not a count. */
    Expect(CreateAudioEngine(0) == 1 && Succeeded(), "CreateAudioEngine(0) empties the slots");
    SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0);
    Expect(Failed(), "slot 0 is gone after count 0");

    remove(path);
    printf("%d failure(s)\n", failures);
    return failures ? 1 : 0;
}
