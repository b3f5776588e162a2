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
 * 1.5 s for the audio output to close, whatever the sound server does.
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
 * Slots. A slot is cheap until loaded: about 64 bytes each, so CreateAudioEngine(1000000)
 *   holds about 64 MB and takes 25 to 40 ms (measured on Linux x64). A loaded slot holds
 *   its whole file in memory plus about 0.5 KB. What costs is what plays at once: each
 *   playing instance or one-shot is a voice (about 1.7 KB on Linux) that the audio
 *   thread mixes; 1000 looped mono instances cost about 9% of one core there. So the
 *   sensible count is bounded by the memory of the files loaded, not by the table:
 *   thousands of loaded slots are fine, and up to a few million empty ones.
 *
 * One-shots. Up to 1023 one-shots play at once (all slots together); finished
 *   one-shots free their voice for the next. A one-shot fired while that many play is
 *   dropped: nothing is heard, and BrellowLastError() says
 *   "One-shot dropped: N one-shots are playing". Dropping is not a failure of the slot:
 *   the next one-shot plays once one has ended. A play takes an idle voice and queues
 *   the rest for the audio thread, which starts the sound at the beginning of its next
 *   mixing pass; a platform failure there is told by the next call:
 *   "An earlier one-shot did not play: CALL failed with HRESULT XXXXXXXX".
 *
 * Instance and one-shots are independent. SoundEffectInstanceSetVolume/SetPitch/SetPan,
 *   Pause, Resume and Stop act on the slot's one looped instance only; one-shots
 *   already playing keep their own volume, pitch and pan and play to their end.
 *   Loading another sound into the slot stops its instance and silences the old
 *   sound's one-shots.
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
 *   call works, instances never start (BrellowInstanceState stays 0) and nothing is
 *   heard. A device that exists but cannot be opened (another program holds it, as some
 *   hardware devices allow one user only, or it went away) is a failure, not silence:
 *   CreateAudioEngine returns 0, the previous engine and slots stay, and
 *   BrellowLastError() says "AudioEngine failed (88960004) to initialize: the audio
 *   device could not be opened: ...". Call CreateAudioEngine again once it is free.
 *
 * Errors. Every failure text, with its cause and what to do, is listed in docs/errors.md.
 */
#ifndef BRELLOW_H
#define BRELLOW_H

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

/* The largest slot count CreateAudioEngine takes (the tables then hold about 48 MiB). */
#define BRELLOW_MAX_SLOTS 1048576u

/* Starts a new engine with `count` slots, replacing the previous engine. Slots below
 * both counts keep their sounds; they are reloaded from their file on their next play.
 * With no audio device the engine is silent: every call works and nothing is heard.
 * Returns 1, or 0 on failure (the previous engine and slots are unchanged; a count over
 * BRELLOW_MAX_SLOTS fails so). On an output device that opens only once, the old
 * engine's output is closed first when the new one cannot open beside it; if the new
 * one then fails too, 0 leaves no engine, and the slots, unchanged, play again after
 * the next successful call. */
BRELLOW_API int32_t CreateAudioEngine(uint32_t count);

/* Loads a WAV file into `slot` and makes the slot's instance. Returns `slot`, or -1 on
 * failure (no engine, bad slot, unreadable or unsupported file); the slot then keeps
 * what it had. */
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
 * that needs the loader lock. */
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
 * this returns; after a re-created engine the slot reloads from that copy. */
BRELLOW_API int32_t BrellowLoadFromMemory(uint32_t slot, const void* data, uint64_t bytes);

/* The library's version, "MAJOR.MINOR.PATCH". Never null. */
BRELLOW_API const char* BrellowVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* BRELLOW_H */
