// The boundary every export runs through, and the words it gives for a failure.
#include "api/boundary.h"

#include "engine/audio_engine.h"
#include "platform/hot_path.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace brellow::api {
namespace detail {

// Built on first use in static storage and never destroyed by the runtime, so that
// unloading runs the teardown in its fixed order (ShutdownLibrary) and nothing else.
alignas(LibraryState) unsigned char g_stateStorage[sizeof(LibraryState)];
LibraryState* g_state = nullptr;

BRELLOW_HOT LibraryState& State() {
    if (!g_state) {
        g_state = new (g_stateStorage) LibraryState();
        // An engine that goes hands on the failures it still keeps.
        AudioEngine::SetFailureSink(KeepOneShotFailure);
    }
    return *g_state;
}

// Trivially destructible, so a thread's exit and an unload have nothing to run.
constinit thread_local char t_lastError[4096];
// The failed call's HRESULT, 0 after a call that did what it was asked.
constinit thread_local HRESULT t_lastErrorCode = S_OK;

// Cut at a character boundary: hosts hand the text to UTF-8 decoders that reject a
// truncated sequence (long non-ASCII paths reach the limit).
void SetLastErrorText(const char* text) noexcept {
    size_t length = std::strlen(text);
    if (length >= sizeof(t_lastError)) {
        length = sizeof(t_lastError) - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(t_lastError, text, length);
    t_lastError[length] = '\0';
}

// Hosts call from any thread. Every export but BrellowLastError holds this for its whole
// run; the audio thread never takes it (teardown waits for that thread's callbacks).
std::mutex g_exportLock;

// Set in a forked child: the engine and the objects the parent left in the tables belong
// to threads this process does not have. fork() takes no lock of ours, so the tables may
// be half-changed by a parent thread that is gone here: the child never reads them.
bool g_inheritedFromParent = false;

// Set while this thread runs an export. A signal handler that calls in on top of one would
// wait for the lock its own thread holds; it is turned away instead.
constinit thread_local bool t_insideExport = false;

// Names the calling thread to the one-shots it plays, so that a failure on the audio
// thread is told to it and to no other. Never reused, unlike a thread id.
constinit thread_local uint64_t t_player = 0;
uint64_t g_lastPlayer = 0;  // under the export lock

BRELLOW_HOT uint64_t CurrentPlayer() noexcept {
    if (t_player == 0) t_player = ++g_lastPlayer;
    return t_player;
}

constexpr uint32_t Code(HRESULT hr) { return static_cast<uint32_t>(hr); }

// What a failure to open the output means for the host.
std::string DescribeEngineFailure(HRESULT hr) {
    switch (static_cast<uint32_t>(hr)) {
        case Code(platform::kDeviceInvalidated):
            return "the audio device could not be opened: another program may hold it (some "
                   "devices open only once), or it went away; close the other user or pick "
                   "another output, then call CreateAudioEngine again";
        case Code(platform::kDeviceInExclusiveUse):
            return "the audio device is in use by another program in exclusive mode; close it, "
                   "then call CreateAudioEngine again";
        case Code(platform::kDeviceRemoved):
            return "the audio device went away (unplugged or disabled); pick another output, then "
                   "call CreateAudioEngine again";
        case Code(platform::kInvalidCall):
        case Code(platform::kUnsupportedFormat): return "the audio device refused the output format";
        case 0x8007007Eu:
            return "XAudio2 2.9 (xaudio2_9.dll) is not installed: it comes with Windows 10 and "
                   "later";
        case 0x8007007Fu: return "the audio library lacks a function this library needs";
        case 0x8007000Eu: return "out of memory";
        case 0x800705B4u:
            return "the audio output did not open within 2 s (the sound server does not "
                   "answer); the previous engine stays, and the library goes on trying by itself";
        default: return "the audio output could not be opened";
    }
}

// The platform's own reason, where it gave one, says more than the code's usual meaning
// (a capture file in a missing folder and a stopped server share 88960004).
DirectX::detailed_failure Described(const DirectX::detailed_failure& failure) {
    const HRESULT hr = failure.get_result();
    std::string words = failure.platform_reason().empty()
                            ? DescribeEngineFailure(hr)
                            : "the audio output could not be opened: the platform says \"" +
                                  failure.platform_reason() + "\"";
    return DirectX::detailed_failure(failure.what(), hr, failure.detail() + ": " + words);
}

// A one-shot refused because every voice is playing is no failure, but the host should
// be able to tell why nothing was heard.
void NoteDroppedOneShot(size_t playing) noexcept {
    std::snprintf(t_lastError, sizeof(t_lastError), "One-shot dropped: %zu one-shots are playing",
                  playing);
}

// A one-shot's calls run on the audio thread after its play has returned; a failure
// there waits here for the next call of the thread that played it, through engine
// replacements and a lost output. One per thread (the first; later ones are likely its
// echo), and a bounded number in all: a thread that ended never asks.
struct PendingFailure {
    uint64_t player;
    const char* call;  // a name the engine keeps in static storage
    HRESULT result;
};
constexpr size_t kPendingFailures = 64;
PendingFailure g_pendingFailures[kPendingFailures];
size_t g_pendingCount = 0;

void KeepOneShotFailure(uint64_t player, const char* call, HRESULT result) noexcept {
    if (player == 0) return;
    for (size_t i = 0; i < g_pendingCount; ++i)
        if (g_pendingFailures[i].player == player) return;
    if (g_pendingCount == kPendingFailures) {
        std::memmove(g_pendingFailures, g_pendingFailures + 1,
                     (kPendingFailures - 1) * sizeof(PendingFailure));
        --g_pendingCount;
    }
    g_pendingFailures[g_pendingCount++] = {player, call, result};
}

BRELLOW_HOT bool NoteDeferredFailure() noexcept {
    if (DirectX::AudioEngine* engine = State().engine.get()) {
        uint64_t player = 0;
        const char* call = nullptr;
        HRESULT result = S_OK;
        while (engine->TakeDeferredFailure(player, call, result))
            KeepOneShotFailure(player, call, result);
    }
    if (g_pendingCount == 0 || t_player == 0) return false;
    for (size_t i = 0; i < g_pendingCount; ++i) {
        if (g_pendingFailures[i].player != t_player) continue;
        const PendingFailure failure = g_pendingFailures[i];
        std::memmove(g_pendingFailures + i, g_pendingFailures + i + 1,
                     (g_pendingCount - i - 1) * sizeof(PendingFailure));
        --g_pendingCount;
        SetLastErrorText(DirectX::DescribeOneShotFailure(failure.call, failure.result).c_str());
        return true;
    }
    return false;
}

}  // namespace detail

bool RunExport(void (*operation)(void*), void* context) noexcept {
    return Boundary([&] { operation(context); });
}

HRESULT LastErrorCode() noexcept { return t_lastErrorCode; }

}  // namespace brellow::api
