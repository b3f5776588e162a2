/* brellow: a slot-based sound-effect engine behind plain C functions.
 *
 * A host creates one engine with N slots, loads a WAV file into a slot (which also
 * prepares one controllable instance of it), fires the slot's sound as overlapping
 * one-shots and drives the slot's looped instance.
 *
 * Every function may be called from any thread at any time: calls are serialised by
 * one lock inside the library (a call waits while another thread's call runs).
 * BrellowLastError() takes no lock and answers for the calling thread only. No function
 * raises an exception or aborts: failures are reported by the result where there is
 * one, and always by BrellowLastError() on the calling thread.
 *
 * Signal handlers. No function is async-signal-safe, but none deadlocks its own thread:
 * a call made from a signal handler that interrupted a call on the same thread returns
 * at once and does nothing (the failure result, and BrellowLastError() says "brellow
 * was called again on a thread that is already inside a brellow call (from a signal
 * handler?): nothing was done"). Such a handler changes BrellowLastError() for the
 * thread it interrupted, as it would errno. A handler that interrupted other code may
 * block or misbehave as with any function that is not async-signal-safe (it may wait
 * for another thread's call, or for a lock the interrupted code holds, such as
 * malloc's): do not call the library from a handler that must not block. fork() from a
 * handler (as crash reporters do) is safe wherever the signal lands: the library takes
 * no lock around fork().
 *
 * A good guest in the host's process (Linux build): the library never installs signal
 * handlers (SIGINT and SIGTERM end the host as before); fork() never waits for the
 * library, even while another thread is inside a call; in a child made by fork() it
 * starts over with no engine and no slots, without touching the parent's audio thread
 * or output (a child that returns from a signal handler that forked on top of a call
 * carries on that call on the parent's engine: exec or _exit there instead); and leaving (process exit or unloading the library) waits at most about
 * 1.5 s for the audio output to close, whatever the sound server does. An output
 * closed earlier whose close is still under way keeps the library loaded until that
 * close ends: an unload meanwhile takes effect then.
 *
 * Levels: volume is a linear factor (1 = unchanged), clamped to +-16777216; pitch is
 * in octaves (0 = unchanged), clamped to [-1, 1]; pan runs from -1 (left) to +1
 * (right), clamped. A NaN level is passed on and treated as "unchanged".
 *
 * x64 has one calling convention; these functions use it on Windows and the
 * platform C convention elsewhere.
 *
 * What the calls do in detail
 *
 * Pan. A mono sound is balanced between left and right: at pan p < 0 the left side
 *   plays at 1 and the right at 1 + p; at p > 0 the left at 1 - p and the right at 1;
 *   at 0 both sides play at full level. A stereo sound is folded: at p <= 0 the left
 *   output carries (1 + p/2) x left + (-p/2) x right and the right output (1 + p) x
 *   right, so at -1 both channels play left at half level and nothing plays right
 *   (mirrored for p > 0). Sounds of more than two channels ignore pan. On outputs of
 *   more than two channels a panned sound plays on the front left and right only.
 *
 * Slots. A slot is cheap until loaded: about 72 bytes each, so CreateAudioEngine(1000000)
 *   holds about 72 MB and takes 25 to 40 ms (measured on Linux x64). A loaded slot holds
 *   its whole file in memory (of a file over 16 MiB, its RIFF form) plus about 0.5 KB.
 *   What costs is what plays at once: each playing instance or one-shot is a voice
 *   (about 1.7 KB on Linux) that the audio thread mixes; 1000 looped mono instances cost
 *   about 9% of one core there. So the sensible count is bounded by the memory of the
 *   files loaded, not by the table: thousands of loaded slots are fine, and empty ones
 *   up to BRELLOW_MAX_SLOTS.
 *
 * Files. PCM 8/16/24/32-bit, 32-bit float, MS-ADPCM and xWMA are kept as the file holds
 *   them and played in place (xWMA on Linux excepted: see CreateSoundEffectInstance). IMA ADPCM, mu-law and A-law (plain or extensible) are
 *   decoded at load into 16-bit PCM, and 64-bit float into 32-bit float; so is an
 *   MS-ADPCM file whose loop does not fall on its block boundaries, so that it loops
 *   exactly where the file says. Such a sound holds its decoded audio instead of its
 *   file: about 4x the data chunk for IMA ADPCM and MS-ADPCM, 2x for mu-law and A-law,
 *   0.5x for 64-bit float; decoding costs about 0.3 ms per second of stereo IMA ADPCM
 *   at 44.1 kHz (measured on Linux x64). One load decodes to at most 1 GiB; a larger one
 *   is refused ("it decodes to N MiB of audio, more than the 1024 MiB ..."). A sound the
 *   platform underneath could never play is refused at load with the reason (FAudio on
 *   Linux mixes at most 8 channels of one sound).
 *
 * One-shots. Up to 1023 one-shots play at once (all slots together); finished
 *   one-shots free their voice for the next; on Linux, voices no play took for 10 s
 *   are destroyed by the library's own thread, down to 8 per format. A one-shot fired while that many play is
 *   dropped: nothing is heard, and BrellowLastError() says
 *   "One-shot dropped: N one-shots are playing". Dropping is not a failure of the slot:
 *   the next one-shot plays once one has ended. A play takes an idle voice and queues
 *   the rest for the audio thread, which starts the sound at the beginning of its next
 *   mixing pass. A platform call of a one-shot that fails gives one text whichever
 *   thread made it: "One-shot did not play: CALL failed with HRESULT XXXXXXXX". The
 *   play says it when it made the call itself (before the first mixing pass); otherwise
 *   the next call of the thread that played says it, once, also after a new engine or
 *   while the output is lost (before "audio output lost; ..."); no other thread does.
 *   A one-shot sounds the same on a reused voice as on a fresh one: one that resamples
 *   (a file rate other than the output's, or a pitch) never gets a voice that resampled
 *   before; the engine makes fresh voices on a thread of its own, off the play path.
 *
 * Instance and one-shots are independent. SoundEffectInstanceSetVolume/SetPitch/SetPan,
 *   Pause, Resume and Stop act on the slot's one looped instance only; one-shots
 *   already playing keep their own volume, pitch and pan and play to their end.
 *   Loading another sound into the slot stops its instance and silences the old
 *   sound's one-shots: none of them is heard after the load returns, and the load does
 *   not wait for the audio thread.
 *
 * A new engine. CreateAudioEngine again stops everything that plays (one-shots and
 *   instances) and keeps the slots below the new count. Each such slot is loaded again
 *   on its next play: from its file, read afresh (a changed file plays its new contents;
 *   a file that is gone makes the play fail with the load's text and the slot stays as
 *   it was), or from the library's own copy of a block given to BrellowLoadFromMemory.
 *   The instance keeps its volume, pitch and pan.
 *
 * Output. The engine opens the system's default output device at its own channel count
 *   and rate (typically 2 channels at 48000 Hz) and mixes in 32-bit float; sounds of any
 *   rate from 1000 to 200000 Hz are resampled by the platform. Mixing runs in 10 ms
 *   passes, so a play starts within one pass plus the device's buffer: measured on Linux
 *   over PulseAudio, 6 to 18 ms (median 13 ms) from the play call to the sound reaching
 *   the server's output.
 *
 * No device, a busy device. With no output device at all the engine is silent: every
 *   call works, instances do not start (BrellowInstanceState stays 0) and nothing is
 *   heard; BrellowOutputState() says 1. The engine keeps trying to open an output, on a
 *   thread of its own (every 250 ms for 10 s, then every 2 s); once one opens, instances
 *   the host started play and one-shots are heard. A device that exists but cannot be opened (another program holds it, as some
 *   hardware devices allow one user only, or it went away) is a failure, not silence:
 *   CreateAudioEngine returns 0, the previous engine and slots stay, and
 *   BrellowLastError() says "AudioEngine failed (88960004) to initialize: the audio
 *   device could not be opened: ...". Call CreateAudioEngine again once it is free.
 *
 * Errors. Every failure text, with its cause and what to do, is listed in docs/errors.md.
 */
#ifndef BRELLOW_H
#define BRELLOW_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header. The library itself reports its own version at run
 * time; a host that loads the library dynamically should compare the two. */
#define BRELLOW_VERSION_MAJOR 0
#define BRELLOW_VERSION_MINOR 2
#define BRELLOW_VERSION_PATCH 0
#define BRELLOW_VERSION_STRING "0.2.0"

#if defined(_WIN32)
#  if defined(BRELLOW_BUILDING)
#    define BRELLOW_API __declspec(dllexport)
#  else
#    define BRELLOW_API __declspec(dllimport)
#  endif
#else
#  define BRELLOW_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A zero-terminated UTF-16 path: wchar_t on Windows, char16_t elsewhere (same bytes). */
#if defined(_WIN32)
typedef wchar_t brellow_char16;
#elif defined(__cplusplus)
typedef char16_t brellow_char16;
#else
typedef uint_least16_t brellow_char16;
#endif

/* The largest slot count CreateAudioEngine takes (the tables then hold about 72 MiB). */
#define BRELLOW_MAX_SLOTS 1048576u

/* Starts a new engine with `count` slots, replacing the previous engine. Slots below
 * both counts keep their sounds; they are reloaded from their file on their next play.
 * With no audio device the engine is silent: every call works and nothing is heard.
 * Returns 1, or 0 on failure (the previous engine and slots are unchanged; a count over
 * BRELLOW_MAX_SLOTS fails so). It waits at most about 2 s for the output to open (plus
 * up to 1.5 s to close the previous one on Linux): past that it returns 0 with
 * "AudioEngine failed (800705B4) ..." and the open goes on by itself. On an output device
 * that opens only once, the old engine's output is closed first when the new one cannot
 * open beside it; if the new one then fails too, 0 leaves a silent engine with the slots
 * unchanged, which keeps trying to open the output. */
BRELLOW_API int32_t CreateAudioEngine(uint32_t count);

/* Loads a WAV file into `slot` and makes the slot's instance. Returns `slot`, or -1 on
 * failure (no engine, bad slot, unreadable or unsupported file); the slot then keeps
 * what it had.
 * xWMA: its packet table must fit its data, or the load fails. Where the platform
 * cannot decode WMA (Linux), the file is decoded here at load with libavcodec, opened
 * at run time (missing: the load fails and says what to install), into 32-bit float:
 * 2 bytes held per byte its packet table counts, at most 1 GiB per load; decoding
 * costs about 0.25 to 1.2 ms per second of sound (measured on Linux x64). */
BRELLOW_API int32_t CreateSoundEffectInstance(uint32_t slot, const brellow_char16* fileName);

/* Fires the slot's sound once, overlapping any other plays. */
BRELLOW_API void SoundEffectPlayVolPtchPan(uint32_t slot, double volume, double pitch, double pan);

/* The slot's instance: settings apply at once and to later plays. */
BRELLOW_API void SoundEffectInstanceSetVolume(uint32_t slot, double volume);
BRELLOW_API void SoundEffectInstanceSetPitch(uint32_t slot, double pitch);
BRELLOW_API void SoundEffectInstanceSetPan(uint32_t slot, double pan);
/* Plays looped from the start, or resumes when paused. */
BRELLOW_API void SoundEffectInstancePlay(uint32_t slot);
BRELLOW_API void SoundEffectInstancePause(uint32_t slot);
BRELLOW_API void SoundEffectInstanceResume(uint32_t slot);
/* Stops at once. */
BRELLOW_API void SoundEffectInstanceStop(uint32_t slot);

/* Leaves the calling thread's COM apartment (nothing elsewhere). Engine and slots stay. */
BRELLOW_API void BrellowEnd(void);

/* Stops and destroys everything: every one-shot and instance, every slot, the engine
 * and its output, so that the platform's audio threads end and the device is closed.
 * Call it before unloading the library (FreeLibrary, dlclose) or before the process
 * exits: afterwards an unload takes the library for real and leaves nothing running
 * (on Windows, without it the library stays in the process while an engine exists,
 * and its sound plays on after FreeLibrary). The library stays usable: later calls
 * behave as before the first CreateAudioEngine ("No audio engine"), and a later
 * CreateAudioEngine starts afresh with empty slots. Safe to call at any time and more
 * than once; it never fails. Not from DllMain, where it would wait for an audio thread
 * that needs the loader lock. On Windows, a process that ends through its C runtime's
 * exit() (returning from main included) gets the same from the library itself, called
 * from that runtime's exit list; ExitProcess called directly does not. */
BRELLOW_API void BrellowShutdown(void);

/* Text of the last failure on the calling thread, or "" when the last call succeeded.
 * Valid until the next call on that thread. Never null. UTF-8.
 * A failed load names the HRESULT and the file, then says what it means and what to do:
 *   SoundEffect failed (80070002) to load from .wav file "x.wav": the file does not exist
 * docs/errors.md lists every text with its cause.
 * While the audio output is lost (the library reopens it by itself), a call that
 * otherwise succeeded leaves "audio output lost; trying to reopen". */
BRELLOW_API const char* BrellowLastError(void);

/* The state of the slot's instance: 0 stopped, 1 playing, 2 paused; -1 for a slot out of
 * range, an empty slot or no engine (BrellowLastError says which). One-shots do not
 * count: they are not the instance. */
BRELLOW_API int32_t BrellowInstanceState(uint32_t slot);

/* Loads a WAV file held in memory (`bytes` bytes at `data`) into `slot`, with the same
 * checks, texts and results as CreateSoundEffectInstance: returns `slot`, or -1 (the slot
 * keeps what it had). The library keeps its own copy, so `data` may be freed as soon as
 * this returns; after a re-created engine the slot reloads from that copy. The block is
 * checked where it is, and only the bytes of the WAV file at its start are copied and
 * kept (a refused block is not copied at all). */
BRELLOW_API int32_t BrellowLoadFromMemory(uint32_t slot, const void* data, uint64_t bytes);

/* What the engine's sound goes to:
 *   BRELLOW_OUTPUT_NO_ENGINE (0)  no engine: CreateAudioEngine has not succeeded yet
 *   BRELLOW_OUTPUT_SILENT    (1)  no output device: every call works and nothing is heard
 *   BRELLOW_OUTPUT_PLAYING   (2)  playing to a device
 *   BRELLOW_OUTPUT_LOST      (3)  the output was lost and is being reopened
 * The order states follow one another: 0 -> 1 or 2 (CreateAudioEngine); 1 -> 2 when a
 * device appears (the library tries to open one every 250 ms or so, on a thread of its
 * own); 2 -> 3 when the platform reports the output dead or it stops running its mixing
 * passes for about 0.4 s (a sound server killed, hung or gone, a device unplugged);
 * 3 -> 2 once a new output has opened (what was playing plays again), or 3 -> 1 when
 * CreateAudioEngine finds no device. CreateAudioEngine may lead from any state to 1 or 2;
 * nothing leads back to 0 but unloading. Each call checks the state first, so this
 * answers for the moment it is called. */
#define BRELLOW_OUTPUT_NO_ENGINE 0
#define BRELLOW_OUTPUT_SILENT 1
#define BRELLOW_OUTPUT_PLAYING 2
#define BRELLOW_OUTPUT_LOST 3
BRELLOW_API int32_t BrellowOutputState(void);

/* The library's version, "MAJOR.MINOR.PATCH". Never null. */
BRELLOW_API const char* BrellowVersion(void);

/* Texts for managed hosts. BrellowVersion and BrellowLastError return pointers the
 * library owns: a host must never free them. Declared as returning a string, C#'s
 * marshaller frees the result (the process aborts or heap memory is corrupted), so
 * declare them as returning IntPtr and read the text with Marshal.PtrToStringAnsi (or
 * copy it with BrellowCopyLastError below):
 *     [DllImport("brellow")] static extern IntPtr BrellowLastError();
 * Paths: CreateSoundEffectInstance takes UTF-16 ([MarshalAs(UnmanagedType.LPWStr)]
 * string in C#); hosts whose strings are UTF-8 (Lua, Python, most C code) pass them to
 * BrellowLoadFileUtf8. */

/* Loads a WAV file into `slot` from a zero-terminated UTF-8 path, with the same checks,
 * texts and results as CreateSoundEffectInstance: returns `slot`, or -1 (the slot keeps
 * what it had). A path that is not valid UTF-8 (overlong forms, surrogates, a sequence
 * cut short) is refused: "Path is not valid UTF-8 (byte N): ...". */
BRELLOW_API int32_t BrellowLoadFileUtf8(uint32_t slot, const char* path);

/* The HRESULT of the calling thread's last failure: 0 when the last call did what it
 * was asked (BrellowLastError may still carry a note then: a dropped one-shot, an
 * earlier one-shot's failure, a lost output). Negative (the top bit set) for a failure.
 * A failed load gives the code its text shows (80070002: no such file); the library's
 * own refusals give these. No lock. */
#define BRELLOW_E_NO_ENGINE    ((int32_t)0x8000000Eu) /* no engine: CreateAudioEngine first */
#define BRELLOW_E_BAD_SLOT     ((int32_t)0x8000000Bu) /* slot out of range */
#define BRELLOW_E_EMPTY_SLOT   ((int32_t)0x80070490u) /* nothing loaded in the slot */
#define BRELLOW_E_INVALID_UTF8 ((int32_t)0x80070459u) /* a UTF-8 path that is not UTF-8 */
#define BRELLOW_E_INVALIDARG   ((int32_t)0x80070057u) /* a bad argument (count, info, size) */
#define BRELLOW_E_OUTOFMEMORY  ((int32_t)0x8007000Eu)
#define BRELLOW_E_FAIL         ((int32_t)0x80004005u) /* any other failure: see the text */
BRELLOW_API int32_t BrellowLastErrorCode(void);

/* Copies the calling thread's BrellowLastError text into `buffer` (`size` bytes),
 * always zero-terminated and cut on a UTF-8 character boundary, and returns the text's
 * full length in bytes (without the terminator): a result >= size means it was cut.
 * With a null buffer or size 0 nothing is written. No lock; the text is not changed. */
BRELLOW_API size_t BrellowCopyLastError(char* buffer, size_t size);

/* Master volume: a linear gain on the whole output (1 = unchanged, 0.5 about -6 dB),
 * for headroom in busy scenes. Clamped like the other volumes (+-16777216); NaN is
 * ignored. It belongs to the library, not to one engine: set before any engine it waits
 * for the first, and it stays across CreateAudioEngine and a reopened output. A failure
 * on the output leaves the previous value. The getter returns the value in force, as
 * the single-precision number the output uses (0.1 reads back as 0.100000001490116). */
BRELLOW_API void BrellowSetMasterVolume(double volume);
BRELLOW_API double BrellowGetMasterVolume(void);

/* Pauses everything for a pause menu or a scene change: the one-shots playing and every
 * playing instance stop where they are and read paused (BrellowInstanceState 2), and
 * BrellowResumeAll starts exactly those again from where they were. While paused:
 *  - a one-shot fired (SoundEffectPlayVolPtchPan) is dropped: nothing is heard, then or
 *    later, and it is no failure; one fired just before the pause that had not started
 *    yet (within one mixing pass) is dropped too;
 *  - an instance's Play or Resume leaves it paused, to start at BrellowResumeAll;
 *    its Pause or Stop is its own: it is not started by BrellowResumeAll;
 *  - volume, pitch, pan, loads and BrellowStopOneShots work as usual.
 * The pause belongs to the library: it stays across CreateAudioEngine and a reopened
 * output until BrellowResumeAll, which starts what it held on the new output too.
 * Calling either twice is harmless; neither needs an engine. */
BRELLOW_API void BrellowPauseAll(void);
BRELLOW_API void BrellowResumeAll(void);

/* Stops the slot's one-shots at once (those queued to start too); the slot's instance
 * plays on. BRELLOW_ALL_SLOTS stops every slot's one-shots. Fails like the other slot
 * calls (no engine, slot out of range, empty slot). */
#define BRELLOW_ALL_SLOTS 0xFFFFFFFFu
BRELLOW_API void BrellowStopOneShots(uint32_t slot);

/* What a loaded sound is. `size` comes first so the record can grow: set it to
 * sizeof(BrellowSoundInfoData) before the call; the library fills the fields of the
 * version it knows that fit in `size` bytes and sets `size` to the bytes it filled.
 * Sizes below 48 (this first version) are refused. */
typedef struct BrellowSoundInfoData {
    uint32_t size;
    uint32_t formatTag;     /* the file's own, also when decoded at load: 1 PCM, 2 MS-ADPCM,
                               3 float, 6 A-law, 7 mu-law, 0x11 IMA ADPCM, 0x161/0x162 xWMA (extensible:
                               the sub-format's) */
    uint32_t channels;
    uint32_t sampleRate;    /* frames per second */
    uint32_t bitsPerSample; /* as the file says (4 for MS-ADPCM and IMA ADPCM, 8 for mu-law
                               and A-law, 16 for xWMA) */
    uint32_t loopStart;     /* the region the instance loops, in frames; loopStart and */
    uint32_t loopLength;    /* loopLength 0: the whole sound loops */
    uint32_t reserved;      /* 0 */
    uint64_t frames;        /* frames that play (a last partial block does not) */
    double seconds;         /* frames / sampleRate */
} BrellowSoundInfoData;

/* Fills `info` for the sound in `slot`; returns `slot`, or -1 (no engine, bad or empty
 * slot, null `info`, `size` too small; BrellowLastError says which) leaving `info`
 * unchanged. */
BRELLOW_API int32_t BrellowSoundInfo(uint32_t slot, BrellowSoundInfoData* info);

/* Asks the audio back end, before any engine exists, whether the system has an output
 * device for it (the engine itself runs silent without one and tells nobody): 1 yes,
 * 0 none, -1 the back end cannot tell (BrellowLastError says why when it cannot even be
 * asked). `text` (may be null) gets a one-line description such as
 *   SDL driver "pulseaudio", 1 output device(s)
 * cut to `bytes` and always terminated. Linux: SDL's view, which is FAudio's; Windows:
 * the system's default output device. */
BRELLOW_API int32_t BrellowProbeOutput(char* text, uint32_t bytes);

/* Makes every engine created afterwards play into the file at `path` (UTF-8) instead of
 * a device: raw interleaved little-endian float32, 2 channels at 48000 Hz, silence
 * included, in real time; the file is complete once the engine's output is closed (the
 * library unloaded, or the process ended). Returns 1, or 0 when the back end cannot
 * (BrellowLastError says why; Windows cannot). On Linux it sets SDL's audio variables in
 * the process's environment: call it before CreateAudioEngine, from one thread. */
BRELLOW_API int32_t BrellowCaptureToFile(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* BRELLOW_H */
