// A recording, failure-injecting stand-in for the audio platform.
//
// Install it with a FakePlatformGuard at the top of a test (before any engine is
// built, so that the guard outlives every engine). The guard puts the fake's entry
// point loader in place, so the next engine "loads" the fake instead of the real back
// end, and it resets everything between tests.
//
// Every platform call lands in one ordered log. Each entry has a compact text form:
//
//   LoadEntryPoints()
//   XAudio2CreateWithVersionInfo(0, 1, 0xA000007) -> XAudio2#1
//   XAudio2#1.RegisterForCallbacks(cb)
//   XAudio2#1.CreateMasteringVoice(0, 0, 0, default, null, 6) -> Master#1
//   Master#1.GetChannelMask()
//   X3DAudioInitialize(0x3, 343.5)
//   XAudio2#1.CreateSourceVoice({tag=1 ch=2 rate=44100 bits=16}, 0, 2, cb, null, null) -> Source#1
//   Source#1.SetSourceSampleRate(22050)
//   Source#1.SetVolume(0.5, 0)
//   Source#1.SetOutputMatrix(null, 1, 2, [0.5 0.5], 0)
//   Source#1.Start(0, 0)
//   Source#1.SubmitSourceBuffer({flags=0x40 bytes=88 data=ptr play=0,0 loop=0,0,0 ctx=ptr}, null)
//   Source#1.OnBufferEnd(ptr)                      (a callback, on the audio thread)
//   XAudio2#1.OnProcessingPassStart()              (a callback: RunProcessingPass)
//   Source#1.Stop(0x20, 0) -> 0x80004005           (a call that was made to fail)
//
// Objects are named by kind and creation order, from 1 after each reset. Pointers print
// as "null", "ptr", or a label given with Label(). Floats print with %g. A call that
// failed ends in " -> <HRESULT>", a creation that succeeded in " -> <new object>".
// The exact values (pointers, formats, buffers, matrices) are kept in FakeCall.
//
// Buffer ends are delivered from a separate thread (the "audio thread"): on demand with
// EndCurrentBuffer/EndAllBuffers/DeliverFlushed, or automatically with StartAutoDelivery.
// A callback never runs while the fake's lock is held.
#pragma once

#include "platform/xaudio2.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<gtest/gtest.h>)
#include <gtest/gtest.h>
#define BRELLOW_FAKE_HAS_GTEST 1
#endif

namespace brellow::testing {

// One logged platform call or callback.
struct FakeCall {
    size_t seq = 0;
    std::string object;  // "XAudio2#1", "Master#1", "Source#3"; empty for free functions
    std::string op;      // "SetVolume", "XAudio2Create", "OnBufferEnd", ...
    std::string args;    // the text between the parentheses
    HRESULT result = S_OK;
    std::string created;    // the object a successful creation made
    bool callback = false;  // a platform-to-library callback (OnBufferEnd, ...) or a Note()
    bool audioThread = false;
    std::thread::id thread;  // the thread that made the call

    // Arguments by value, where the operation has them.
    UINT32 flags = 0;         // Start/Stop/GetState/Create* flags; a buffer's Flags
    UINT32 operationSet = 0;  // every call that takes one
    float value = 0;          // volume, frequency ratio, maximum ratio, speed of sound
    UINT32 number = 0;        // SetSourceSampleRate's and CreateMasteringVoice's rate,
                              // X3DAudioInitialize's mask, the creation functions' processor
    UINT32 sourceChannels = 0, destinationChannels = 0;  // matrices; CreateMasteringVoice's channels
    std::vector<uint8_t> format;  // CreateSourceVoice: 18 bytes, + cbSize for tags other than 1 and 3
    std::optional<XAUDIO2_BUFFER> buffer;
    std::optional<XAUDIO2_BUFFER_WMA> wma;
    std::vector<float> matrix;        // SourceChannels x DestinationChannels entries
    // The callback (RegisterForCallbacks, CreateSourceVoice), destination voice (matrix
    // calls), buffer context (SubmitSourceBuffer, OnBufferEnd, GetState's current one).
    const void* pointer = nullptr;
    std::u16string deviceId;          // CreateMasteringVoice; empty for the default device
    int category = 0;                 // CreateMasteringVoice

    // "object.op(args)" plus " -> result" as described above.
    std::string Text() const;
};

// Which entries Log() and Calls() return.
struct LogFilter {
    std::string object;            // only this object ("Source#1"); empty: all
    std::vector<std::string> ops;  // only these operations; empty: all
    bool callbacks = true;         // include OnBufferEnd and friends, and Note()s
    bool audioThread = true;       // include platform calls made on the audio thread
    size_t from = 0;               // only entries with seq >= from (see Mark())

    // Chainable: LogFilter().Ops({"Stop", "Start"}).From(mark).
    LogFilter& Of(std::string name) { object = std::move(name); return *this; }
    LogFilter& Ops(std::vector<std::string> names) { ops = std::move(names); return *this; }
    LogFilter& From(size_t seq) { from = seq; return *this; }
    LogFilter& HostOnly() { callbacks = false; audioThread = false; return *this; }
};

// A snapshot of one source voice.
struct FakeSourceState {
    std::string name;
    bool destroyed = false;
    bool started = false;
    std::vector<uint8_t> format;  // as created
    UINT32 channels = 0;
    UINT32 sampleRate = 0;        // creation rate, then the last SetSourceSampleRate
    float volume = 1.0f;
    float frequencyRatio = 1.0f;
    std::vector<float> matrix;    // channels x output channels
    std::vector<XAUDIO2_BUFFER> queued;  // first = current
    size_t flushedUnreported = 0;  // flushed buffers whose OnBufferEnd is still due
    const IXAudio2VoiceCallback* callback = nullptr;
};

struct FakeOptions {
    // Entry points the loader hands out.
    bool provideCreate = true;
    bool provideCreateWithVersionInfo = true;
    bool provideX3DAudio = true;
    bool provideProbe = false;
    // Whether the platform plays xWMA itself, as XAudio2 does; false: the library decodes it.
    bool decodesWma = true;
    // Above 0: the loader hands out a source-format check that refuses sources of more
    // channels than this, as a back end with a narrower mixer does.
    UINT32 maxSourceChannels = 0;
    // The mastering voice of the default (and every) device.
    UINT32 outputChannels = 2;
    UINT32 outputChannelMask = 0x3;
    UINT32 outputSampleRate = 48000;
    // False: GetOutputMatrix writes nothing, even for the mastering voice named.
    bool answerOutputMatrix = true;
    // What the loader says of the voices: true makes the engine keep one-shots that
    // resample off reused voices, with fresh ones made on a thread of its own.
    bool voicesKeepResamplerState = false;
    // As the Windows back end says: no thread of the engine's own makes voices.
    bool voiceThreadAllowed = true;
    // At the end of the guard: raise a test failure for misuse and for leaked objects.
    bool failOnMisuse = true;
    bool failOnLeaks = true;
    // Keep only the last N log entries (0: all), for long fuzz or stress runs.
    size_t logLimit = 0;
    // Automatic delivery also runs passes, as the platforms do from creation: each period
    // OnProcessingPassStart, then the buffers that ended, then OnProcessingPassEnd.
    bool autoPasses = false;
    // Automatic delivery ends a buffer once its frames (loops included) have played at the
    // voice's rate and frequency ratio, instead of after a fixed age.
    bool buffersTakeTheirLength = false;
    // Audio seconds per wall-clock second for buffersTakeTheirLength (10: as fast as
    // SDL's disk driver).
    double audioClockRate = 1.0;
};

// How a failure rule picks the calls it fails.
struct FailureRule {
    std::string op;      // "SetVolume", "CreateMasteringVoice", "XAudio2Create", "LoadEntryPoints", ...
    HRESULT result = E_FAIL;
    std::string object;  // only calls on this object; empty: any
    int skip = 0;        // matching calls to let through first
    int times = -1;      // calls to fail after that; -1: every one
};

class FakePlatform {
public:
    // The one instance the loader and the entry points talk to.
    static FakePlatform& Instance();

    // Forgets every object, log entry, label and rule and takes new options.
    // Stops automatic delivery first. Called by the guard.
    void Reset(const FakeOptions& options = {});
    const FakeOptions& Options() const;
    // Takes effect for mastering voices created afterwards.
    void SetOutput(UINT32 channels, UINT32 channelMask, UINT32 sampleRate);

    // The loader installed with SetEntryPointLoader; counts its calls.
    static HRESULT Loader(brellow::platform::AudioEntryPoints& out);
    int LoaderCalls() const;

    // Failure injection. Rules are checked in the order given; counting starts when the
    // rule is added. Void platform calls (GetState, DestroyVoice, ...) never fail.
    void Fail(const FailureRule& rule);
    void FailAlways(const std::string& op, HRESULT result);
    // The (skip+1)-th next call of `op` fails once.
    void FailNext(const std::string& op, HRESULT result, int skip = 0);
    void ClearFailures();

    // The log.
    std::vector<FakeCall> Calls(const LogFilter& filter = {}) const;
    std::vector<std::string> Log(const LogFilter& filter = {}) const;
    // Host-thread platform calls only, as texts: the usual thing to compare.
    std::vector<std::string> HostCalls(const std::string& object = {}, size_t from = 0) const;
    // The seq the next entry will get: Log(LogFilter().From(mark)) lists what came after.
    size_t Mark() const;
    size_t Count(const std::string& op, const std::string& object = {}) const;
    void ClearLog();
    // Adds "Note(text)" to the log, so a test can place its own events among the calls.
    void Note(const std::string& text);
    // Pointers with a label print as the label.
    void Label(const void* pointer, const std::string& label);

    // Objects.
    std::string NameOf(const void* object) const;  // "Source#2"; empty when not the fake's
    std::vector<std::string> SourceVoices() const;  // every one created, in order
    std::vector<std::string> LiveSourceVoices() const;
    size_t LiveMasteringVoices() const;
    size_t LiveEngines() const;  // XAudio2 objects not yet released
    std::optional<FakeSourceState> Source(const std::string& name) const;
    IXAudio2SourceVoice* SourcePointer(const std::string& name) const;
    // What GetOutputMatrix reports for a voice nobody has given a matrix. It answers only
    // when the mastering voice is named as the destination; with none it writes nothing,
    // as Wine's XAudio2 does.
    static std::vector<float> DefaultMatrix(UINT32 sourceChannels, UINT32 outputChannels);

    // The audio thread. Each call runs its callbacks on a new thread and joins it.
    // Reports every flushed buffer still due (on every voice), like the next mix pass.
    size_t DeliverFlushed();
    // Reports the voice's flushed buffers, then ends its current buffer (started or not).
    // False when no buffer was current.
    bool EndCurrentBuffer(const std::string& source);
    // Reports every flushed buffer and ends every queued buffer of every started voice.
    size_t EndAllBuffers();
    // OnCriticalError on every registered engine callback.
    void RaiseCriticalError(HRESULT error);
    // OnProcessingPassStart on every registered callback of a running engine, as at the
    // start of a mixing pass; voice calls made inside it are allowed (and logged as made
    // on the audio thread). Returns the callbacks run. Nothing else of a pass happens.
    size_t RunProcessingPass();
    // The next call of `op` made on the audio thread waits, before it is made or logged,
    // until ResumeAudioThread: a test can act while that thread is inside a callback.
    // Only a source voice's "SetVolume" and "SubmitSourceBuffer" pause so far. WaitUntilPaused says whether the
    // thread got there within `limit`.
    void PauseNextOnAudioThread(const std::string& op);
    bool WaitUntilPaused(std::chrono::milliseconds limit);
    void ResumeAudioThread();
    // A background thread that, every `period`, reports flushed buffers and ends the
    // current buffer of each started voice once it has been queued for `age`.
    // Buffers that loop without end are left alone until ExitLoop.
    void StartAutoDelivery(std::chrono::microseconds period = std::chrono::microseconds(200),
                           std::chrono::microseconds age = std::chrono::microseconds(500));
    void StopAutoDelivery();
    // While on, every accepted SubmitSourceBuffer ends the voice's current buffer on the
    // audio thread before it returns, as a platform may do with a very short sound.
    void SetEndOnSubmit(bool on);

    // Things the library did that the platform forbids or would choke on: a call on a
    // destroyed voice or released object, a platform call from the audio thread,
    // DestroyVoice from inside that voice's callback, a matrix whose size does not match
    // the voice, SetSourceSampleRate with buffers queued, ...
    std::vector<std::string> Misuse() const;
    // Drops the misuse entries containing `containing` (a test that misuses on purpose);
    // returns how many.
    size_t ForgetMisuse(const std::string& containing);
    // Objects still alive or registered: "Source#2 not destroyed", ...
    std::vector<std::string> Leaks() const;

    struct State;

private:
    FakePlatform();
    State* state_;
};

// Installs the fake for one test and resets it on both ends. Declare it before any
// engine so that it is destroyed after them. At its end, misuse and leaks (as the
// options ask) become test failures, or an abort where there is no test framework.
class FakePlatformGuard {
public:
    explicit FakePlatformGuard(const FakeOptions& options = {});
    ~FakePlatformGuard();
    FakePlatformGuard(const FakePlatformGuard&) = delete;
    FakePlatformGuard& operator=(const FakePlatformGuard&) = delete;

    FakePlatform& operator*() const { return FakePlatform::Instance(); }
    FakePlatform* operator->() const { return &FakePlatform::Instance(); }
};

#if defined(BRELLOW_FAKE_HAS_GTEST)
// Success when `expected` occurs in `log` in this order (other entries may come between).
::testing::AssertionResult ContainsInOrder(const std::vector<std::string>& log,
                                           const std::vector<std::string>& expected);
#endif
// Index of the first entry equal to `text`, or of the first entry starting with it
// when `text` ends in '*'; -1 when absent.
long IndexOf(const std::vector<std::string>& log, const std::string& text);

// The text the log uses for an HRESULT: "0x80004005".
std::string HresultText(HRESULT hr);

}  // namespace brellow::testing
