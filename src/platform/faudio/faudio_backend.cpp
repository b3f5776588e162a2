// The audio graph on systems without XAudio2: the XAudio2-shaped interfaces of
// platform/xaudio2.h over FAudio's C API. FAudio checks little of what it is
// given, so this layer refuses what it cannot really play, and it turns FAudio's
// "no device" report into the code the engine treats as the silent state.
#include "platform/library_hold.h"
#include "platform/little_endian.h"
#include "platform/xaudio2.h"

#include <FAudio.h>
#include <F3DAudio.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <vector>

namespace brellow::platform {
namespace {

static_assert(kInvalidCall == static_cast<HRESULT>(FAUDIO_E_INVALID_CALL));
static_assert(kDeviceInvalidated == static_cast<HRESULT>(FAUDIO_E_DEVICE_INVALIDATED));
static_assert(kUnsupportedFormat == static_cast<HRESULT>(FAUDIO_E_UNSUPPORTED_FORMAT));

HRESULT FromFAudio(uint32_t result) { return static_cast<HRESULT>(result); }

// ---------------------------------------------------------------------------
// The platform library itself

using SdlSetHint = int (*)(const char* name, const char* value);
using SdlGetHint = const char* (*)(const char* name);
using SdlResetHint = int (*)(const char* name);
using SdlGetAudioDeviceStatus = int (*)(uint32_t device);
constexpr int kSdlAudioStopped = 0;  // SDL_AUDIO_STOPPED
using SdlInitSubSystem = int (*)(uint32_t flags);
using SdlQuitSubSystem = void (*)(uint32_t flags);
using SdlText = const char* (*)();
using SdlGetNumAudioDevices = int (*)(int capture);
constexpr uint32_t kSdlInitAudio = 0x10;  // SDL_INIT_AUDIO
// SDL_LogOutputFunction; the priority enum is passed as an int.
using SdlLogOutput = void (*)(void* userdata, int category, int priority, const char* message);
using SdlLogGetOutputFunction = void (*)(SdlLogOutput* callback, void** userdata);
using SdlLogSetOutputFunction = void (*)(SdlLogOutput callback, void* userdata);

struct PlatformLibrary {
    // FAudio, kept loaded for the rest of the process (see DestroyMasterWithin).
    void* handle = nullptr;
    // The SDL that FAudio runs on, reached through FAudio so that it is that very copy.
    SdlSetHint setHint = nullptr;
    SdlGetHint getHint = nullptr;
    SdlResetHint resetHint = nullptr;
    SdlGetAudioDeviceStatus getAudioDeviceStatus = nullptr;
    // For the output probe only.
    SdlInitSubSystem initSubSystem = nullptr;
    SdlQuitSubSystem quitSubSystem = nullptr;
    SdlText getCurrentAudioDriver = nullptr;
    SdlText getError = nullptr;
    SdlGetNumAudioDevices getNumAudioDevices = nullptr;
    SdlLogGetOutputFunction logGetOutput = nullptr;
    SdlLogSetOutputFunction logSetOutput = nullptr;
};

const PlatformLibrary& Platform() {
    static const PlatformLibrary library = [] {
        PlatformLibrary found;
        Dl_info info{};
        // A function no shim preloaded over the platform replaces, so that this finds
        // FAudio itself.
        if (dladdr(reinterpret_cast<void*>(&FAudioLinkedVersion), &info) != 0 && info.dli_fname)
            found.handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        if (found.handle != nullptr) {
            found.setHint = reinterpret_cast<SdlSetHint>(dlsym(found.handle, "SDL_SetHint"));
            found.getHint = reinterpret_cast<SdlGetHint>(dlsym(found.handle, "SDL_GetHint"));
            found.resetHint = reinterpret_cast<SdlResetHint>(dlsym(found.handle, "SDL_ResetHint"));
            found.getAudioDeviceStatus = reinterpret_cast<SdlGetAudioDeviceStatus>(
                dlsym(found.handle, "SDL_GetAudioDeviceStatus"));
            found.initSubSystem =
                reinterpret_cast<SdlInitSubSystem>(dlsym(found.handle, "SDL_InitSubSystem"));
            found.quitSubSystem =
                reinterpret_cast<SdlQuitSubSystem>(dlsym(found.handle, "SDL_QuitSubSystem"));
            found.getCurrentAudioDriver =
                reinterpret_cast<SdlText>(dlsym(found.handle, "SDL_GetCurrentAudioDriver"));
            found.getError = reinterpret_cast<SdlText>(dlsym(found.handle, "SDL_GetError"));
            found.getNumAudioDevices = reinterpret_cast<SdlGetNumAudioDevices>(
                dlsym(found.handle, "SDL_GetNumAudioDevices"));
            found.logGetOutput = reinterpret_cast<SdlLogGetOutputFunction>(
                dlsym(found.handle, "SDL_LogGetOutputFunction"));
            found.logSetOutput = reinterpret_cast<SdlLogSetOutputFunction>(
                dlsym(found.handle, "SDL_LogSetOutputFunction"));
        }
        return found;
    }();
    return library;
}

// SDL installs SIGINT and SIGTERM handlers of its own when its first subsystem starts,
// and a host would no longer end on them. The hint holds only while FAudio starts SDL,
// so that the host's own later use of SDL is as it would have been; a hint the host has
// set (or its environment) wins.
class NoSignalHandlers {
public:
    NoSignalHandlers() {
        const PlatformLibrary& sdl = Platform();
        if (sdl.setHint && sdl.getHint && sdl.getHint(kName) == nullptr)
            set_ = sdl.setHint(kName, "1") != 0;
    }
    ~NoSignalHandlers() {
        if (set_ && Platform().resetHint) Platform().resetHint(kName);
    }
    NoSignalHandlers(const NoSignalHandlers&) = delete;
    NoSignalHandlers& operator=(const NoSignalHandlers&) = delete;

private:
    static constexpr const char* kName = "SDL_NO_SIGNAL_HANDLERS";
    bool set_ = false;
};

// SDL logs its failures to open a device ("OpenAudioDevice failed: ...") and the disk
// driver's warning to the host's stderr, on every attempt the library makes by itself.
// While an open runs, SDL's messages from that thread are kept here instead (the last
// one is the platform's reason for a failure); other threads' messages go on to the
// output function the host had, so its own SDL logging is as it was.
thread_local bool t_quietSdl = false;
thread_local char t_sdlSaid[256] = {};

// Constant-initialized and trivially destroyed: nothing to run at unload, and nothing a
// late caller could find destroyed.
struct SdlLogRoute {
    std::mutex lock;
    int users = 0;
    SdlLogOutput previous = nullptr;
    void* previousData = nullptr;
};
SdlLogRoute g_logRoute;
SdlLogRoute& LogRoute() { return g_logRoute; }

void RouteSdlLog(void*, int category, int priority, const char* message) {
    if (t_quietSdl) {
        std::snprintf(t_sdlSaid, sizeof(t_sdlSaid), "%s", message ? message : "");
        return;
    }
    SdlLogRoute& route = LogRoute();
    SdlLogOutput previous;
    void* data;
    {
        std::lock_guard<std::mutex> hold(route.lock);
        previous = route.previous;
        data = route.previousData;
    }
    if (previous) previous(data, category, priority, message);
}

class QuietSdlLog {
public:
    QuietSdlLog() {
        t_sdlSaid[0] = '\0';
        const PlatformLibrary& sdl = Platform();
        if (!sdl.logGetOutput || !sdl.logSetOutput) return;
        SdlLogRoute& route = LogRoute();
        std::lock_guard<std::mutex> hold(route.lock);
        if (route.users++ == 0) {
            sdl.logGetOutput(&route.previous, &route.previousData);
            sdl.logSetOutput(RouteSdlLog, nullptr);
        }
        t_quietSdl = installed_ = true;
    }
    ~QuietSdlLog() {
        t_quietSdl = false;
        if (!installed_) return;
        const PlatformLibrary& sdl = Platform();
        SdlLogRoute& route = LogRoute();
        std::lock_guard<std::mutex> hold(route.lock);
        if (--route.users == 0) {
            // One the host set meanwhile stays.
            SdlLogOutput current = nullptr;
            void* data = nullptr;
            sdl.logGetOutput(&current, &data);
            if (current == RouteSdlLog) sdl.logSetOutput(route.previous, route.previousData);
        }
    }
    QuietSdlLog(const QuietSdlLog&) = delete;
    QuietSdlLog& operator=(const QuietSdlLog&) = delete;

private:
    bool installed_ = false;
};

// Why the last open on this thread failed, in SDL's words.
thread_local char t_openFailure[256] = {};

const char* OpenFailureReason() { return t_openFailure[0] ? t_openFailure : nullptr; }


// FAudio's source-voice creation and destruction are not safe from two threads at once
// (the engine makes and destroys one-shot voices on a thread of its own beside the host):
// measured, the heap was corrupted in 4 of 12 runs of a one-shot storm without this, in
// none of 24 with it. Held only around those two calls.
std::mutex& SourceVoiceLifeLock() {
    static std::mutex lock;
    return lock;
}

// Making and finally releasing an FAudio object starts and quits SDL's audio subsystem,
// whose count SDL keeps unlocked; a closing thread may release one while another thread
// makes one. Constant-initialized: a closing thread may outlive the statics.
std::mutex g_faudioLifeLock;

void ReleaseFAudio(FAudio* audio) {
    std::lock_guard<std::mutex> hold(g_faudioLifeLock);
    FAudio_Release(audio);
}

// Closing the output joins SDL's audio thread, which waits on the sound server for as
// long as the server makes it (a stopped server: for ever). Leaving is bounded by this.
constexpr long kCloseLimitMs = 1500;

}  // namespace

// The engine's FAudio object, held by the engine and by every close of its output still
// running: the last to let go releases it. (FAudio's own release at the end of a close
// must not be the last: it reads the object after freeing it.)
struct FAudioShare {
    FAudio* audio;
    std::atomic<int> holders{1};
};

namespace {

void LetGoOf(FAudioShare* share) {
    if (share->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ReleaseFAudio(share->audio);
        delete share;
    }
}

// Outputs whose close was given up on by the closing thread that runs no code of this
// library (see DestroyMasterWithin): the thread and its hold on the FAudio object it still
// uses. Each lets go once its thread has ended (checked when the next engine is made).
struct AbandonedClose {
    pthread_t closer;
    FAudioShare* share;
};
// Fixed room, so that nothing is left to free at unload; past it a close is left to the
// system.
constexpr size_t kAbandonedRoom = 16;
std::mutex g_abandonedLock;
AbandonedClose g_abandoned[kAbandonedRoom];
size_t g_abandonedCount = 0;

void KeepAbandoned(pthread_t closer, FAudioShare* share) {
    std::lock_guard<std::mutex> hold(g_abandonedLock);
    if (g_abandonedCount == kAbandonedRoom) {
        pthread_detach(closer);  // its hold is never let go: the object stays
        return;
    }
    g_abandoned[g_abandonedCount++] = {closer, share};
}

void ReleaseFinishedCloses() {
    FAudioShare* finished[kAbandonedRoom];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> hold(g_abandonedLock);
        for (size_t i = 0; i < g_abandonedCount;) {
            if (pthread_tryjoin_np(g_abandoned[i].closer, nullptr) == 0) {
                finished[count++] = g_abandoned[i].share;
                g_abandoned[i] = g_abandoned[--g_abandonedCount];
            } else {
                ++i;
            }
        }
    }
    for (size_t i = 0; i < count; ++i) LetGoOf(finished[i]);
}

}  // namespace

// A close run by a thread that keeps this library loaded while it runs, with its own hold
// on the FAudio object, so that a close given up on leaks nothing even when the host
// unloads the library meanwhile.
struct MasterClose {
    FAudioVoice* voice;
    FAudioShare* share;
    void* libraryReference;
};

}  // namespace brellow::platform

// The closing thread's work. Returns the library reference its thread then drops.
extern "C" __attribute__((visibility("hidden"), used)) void* brellow_run_master_close(
    void* argument) noexcept {
    using namespace brellow::platform;
    auto* close = static_cast<MasterClose*>(argument);
    void* reference = close->libraryReference;
    FAudioVoice_DestroyVoice(close->voice);
    LetGoOf(close->share);
    delete close;
    ThreadDoneWithPlatform();
    return reference;
}

#if defined(__x86_64__)
// The closing thread starts here. Once the close has run it jumps into dlclose rather
// than calling it, so that dlclose returns straight into the C library's thread start:
// when that reference was the last one and the library goes, no instruction of it runs
// afterwards.
asm(R"(
    .text
    .p2align 4
    .globl brellow_master_close_thread
    .hidden brellow_master_close_thread
    .type brellow_master_close_thread, @function
brellow_master_close_thread:
    .cfi_startproc
    endbr64
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    call brellow_run_master_close
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    testq %rax, %rax
    je 1f
    movq %rax, %rdi
    jmp *dlclose@GOTPCREL(%rip)
1:
    ret
    .cfi_endproc
    .size brellow_master_close_thread, .-brellow_master_close_thread
)");
extern "C" void* brellow_master_close_thread(void*);
#define BRELLOW_HAS_MASTER_CLOSE_THREAD 1

// A close given up on during the library's own unload cannot be helped by a reference: the
// library is unmapped once its teardown returns. That close runs only FAudio's code: its
// thread sets its value of a key whose destructor is FAudio_Release (run at the thread's
// exit, after the close has returned) and jumps into the close. (glibc's thread-exit
// functions would need the loader's lock, which the unload holds.) Fields at fixed
// offsets for the entry below; `state` is written last, after which the thread never
// touches the record again.
struct UnloadClose {
    FAudioVoice* voice;  // 0
    FAudio* audio;       // 8
    uint32_t key;        // 16
    int32_t state;       // 20: 1 closing, 2 the key was refused (the thread ends)
};
static_assert(offsetof(UnloadClose, audio) == 8 && offsetof(UnloadClose, key) == 16 &&
              offsetof(UnloadClose, state) == 20 && sizeof(pthread_key_t) == 4);
asm(R"(
    .text
    .p2align 4
    .globl brellow_unload_close_thread
    .hidden brellow_unload_close_thread
    .type brellow_unload_close_thread, @function
brellow_unload_close_thread:
    .cfi_startproc
    endbr64
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbx, -16
    movq %rdi, %rbx
    movl 16(%rbx), %edi
    movq 8(%rbx), %rsi
    call pthread_setspecific@PLT
    testl %eax, %eax
    jne 1f
    movq (%rbx), %rdi
    movl $1, 20(%rbx)
    .cfi_remember_state
    popq %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    jmp *FAudioVoice_DestroyVoice@GOTPCREL(%rip)
1:
    .cfi_restore_state
    movl $2, 20(%rbx)
    popq %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    ret
    .cfi_endproc
    .size brellow_unload_close_thread, .-brellow_unload_close_thread
)");
extern "C" void* brellow_unload_close_thread(void*);
#endif

namespace brellow::platform {
namespace {

#if defined(BRELLOW_HAS_MASTER_CLOSE_THREAD)
// Starts the close on a thread that keeps this library loaded; false when that cannot be
// done (the library is already leaving, or no thread).
bool StartHeldClose(FAudioVoice* voice, FAudioShare* share, pthread_t* closer) {
    // During the unload itself a reference would not keep the library mapped.
    if (LibraryLeaving()) return false;
    auto* close = new (std::nothrow) MasterClose{voice, share, nullptr};
    if (close == nullptr) return false;
    close->libraryReference = ReferenceThisLibrary();
    // The engine's hold keeps the count above zero meanwhile.
    share->holders.fetch_add(1, std::memory_order_relaxed);
    if (close->libraryReference != nullptr &&
        pthread_create(closer, nullptr, brellow_master_close_thread, close) == 0)
        return true;
    share->holders.fetch_sub(1, std::memory_order_relaxed);
    // The host's call holds its own reference: this one is never the last.
    if (close->libraryReference != nullptr) dlclose(close->libraryReference);
    delete close;
    return false;
}
#else
bool StartHeldClose(FAudioVoice*, FAudioShare*, pthread_t*) { return false; }
#endif

bool JoinWithin(pthread_t thread, long limitMs) {
    // pthread_timedjoin_np, not the monotonic clockjoin: the sanitizers know this join,
    // and a thread they never saw joined breaks their thread table.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += limitMs / 1000;
    deadline.tv_nsec += (limitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

#if defined(BRELLOW_HAS_MASTER_CLOSE_THREAD)
// One key for every such close of the process, whichever copy of the library made it:
// its number is kept in an SDL hint, which outlives an unload (SDL stays loaded with
// FAudio), so that reloading the library does not use up the process's keys. Only a
// value this library set is trusted: a variable of that name in the environment turns
// the key off.
constexpr char kUnloadCloseKeyHint[] = "BRELLOW_UNLOAD_CLOSE_KEY";

bool UnloadCloseKey(pthread_key_t* key) {
    const PlatformLibrary& sdl = Platform();
    if (sdl.getHint == nullptr || sdl.setHint == nullptr || std::getenv(kUnloadCloseKeyHint))
        return false;
    if (const char* kept = sdl.getHint(kUnloadCloseKeyHint)) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(kept, &end, 10);
        if (end == kept || *end != '\0' || number >= PTHREAD_KEYS_MAX) return false;
        *key = static_cast<pthread_key_t>(number);
        return true;
    }
    using Destructor = void (*)(void*);
    if (pthread_key_create(key, reinterpret_cast<Destructor>(reinterpret_cast<void (*)()>(
                                    &FAudio_Release))) != 0)
        return false;
    char text[16];
    std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(*key));
    sdl.setHint(kUnloadCloseKeyHint, text);
    return true;
}

// At unload: closes the mastering voice and then releases the FAudio object (the caller's
// hold, its last) on a thread that runs none of this library's code once started, waiting
// at most kCloseLimitMs for it. False when that thread could not take the close over;
// nothing has been closed or released then. (That release cannot take g_faudioLifeLock:
// a copy of the library loaded while the close runs has a lock of its own.)
bool CloseAndReleaseAtUnload(FAudioVoice* voice, FAudio* audio) {
    pthread_key_t key;
    if (!UnloadCloseKey(&key)) return false;
    UnloadClose close{voice, audio, static_cast<uint32_t>(key), 0};
    pthread_t closer;
    if (pthread_create(&closer, nullptr, brellow_unload_close_thread, &close) != 0) return false;
    // A few instructions of this library's code; the unload must not unmap them under it.
    while (__atomic_load_n(&close.state, __ATOMIC_ACQUIRE) == 0) sched_yield();
    if (close.state != 1) {
        pthread_join(closer, nullptr);
        return false;
    }
    // Past the limit it finishes, and releases, by itself.
    if (!JoinWithin(closer, kCloseLimitMs)) pthread_detach(closer);
    return true;
}
#else
bool CloseAndReleaseAtUnload(FAudioVoice*, FAudio*) { return false; }
#endif

// Closes the mastering voice, waiting at most kCloseLimitMs; a close given up on keeps a
// hold on `share` until it has ended. Without a share (none could be made) it waits.
void DestroyMasterWithin(FAudioVoice* voice, FAudioShare* share) {
    pthread_t closer;
    if (Platform().handle == nullptr || share == nullptr) {
        FAudioVoice_DestroyVoice(voice);
        return;
    }
    if (StartHeldClose(voice, share, &closer)) {
        // Past the limit it finishes, and lets go, by itself.
        if (!JoinWithin(closer, kCloseLimitMs)) pthread_detach(closer);
        return;
    }
    // Otherwise the closing thread starts at FAudio's own function (same calling sequence;
    // its result is never read), so that no code of this library is on its stack: an
    // unload may unmap this library while the close still waits, but FAudio stays loaded.
    using Start = void* (*)(void*);
    const auto start =
        reinterpret_cast<Start>(reinterpret_cast<void (*)()>(&FAudioVoice_DestroyVoice));
    if (pthread_create(&closer, nullptr, start, voice) != 0) {
        FAudioVoice_DestroyVoice(voice);
        return;
    }
    if (JoinWithin(closer, kCloseLimitMs)) return;
    share->holders.fetch_add(1, std::memory_order_relaxed);
    KeepAbandoned(closer, share);
}

// ---------------------------------------------------------------------------
// Formats

// Large enough for every record accepted below (ADPCM with seven pairs is 50 bytes).
constexpr size_t kFormatCapacity = 64;

constexpr int16_t kStandardAdpcmCoefficients[7][2] = {
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};

constexpr uint8_t kBaseGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                       0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr auto ReadU16 = ReadLe16;
constexpr auto ReadU32 = ReadLe32;

bool IsPcmDepth(uint16_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// FAudio's default output matrices stop at eight source channels: for more, voice
// creation reads gains from past its table (garbage, NaN, or a crash).
constexpr WORD kMaxSourceChannels = 8;

// Copies the record (which may sit at any address) into `out` when FAudio can play
// it; false for everything else. FAudio creates voices for many formats it then
// crashes its mixer on (IMA-ADPCM, 12-bit PCM) or plays as silence (xWMA).
bool CopyPlayableFormat(const WAVEFORMATEX* format, uint8_t* out) {
    if (format == nullptr) return false;
    const auto* raw = reinterpret_cast<const uint8_t*>(format);
    WAVEFORMATEX base;
    std::memcpy(&base, raw, sizeof base);

    if (base.nChannels < 1 || base.nChannels > kMaxSourceChannels) return false;
    if (base.nSamplesPerSec < XAUDIO2_MIN_SAMPLE_RATE ||
        base.nSamplesPerSec > XAUDIO2_MAX_SAMPLE_RATE)
        return false;

    size_t size = sizeof(WAVEFORMATEX);
    switch (base.wFormatTag) {
        case WAVE_FORMAT_PCM:
            if (!IsPcmDepth(base.wBitsPerSample)) return false;
            if (base.nBlockAlign != base.nChannels * base.wBitsPerSample / 8) return false;
            break;
        case WAVE_FORMAT_IEEE_FLOAT:
            if (base.wBitsPerSample != 32 || base.nBlockAlign != base.nChannels * 4) return false;
            break;
        case WAVE_FORMAT_ADPCM: {
            if (base.nChannels > 2 || base.wBitsPerSample != 4) return false;
            if (base.cbSize < sizeof(ADPCMWAVEFORMAT) - sizeof(WAVEFORMATEX)) return false;
            const uint16_t samplesPerBlock = ReadU16(raw + 18);
            if (ReadU16(raw + 20) != 7) return false;
            for (int i = 0; i < 7; ++i) {
                const int16_t c1 = static_cast<int16_t>(ReadU16(raw + 22 + 4 * i));
                const int16_t c2 = static_cast<int16_t>(ReadU16(raw + 24 + 4 * i));
                if (c1 != kStandardAdpcmCoefficients[i][0] || c2 != kStandardAdpcmCoefficients[i][1])
                    return false;
            }
            // The decoder walks whole blocks; a block size that disagrees with the
            // samples per block would make it read past the caller's buffer.
            const int channels = base.nChannels;
            if (samplesPerBlock < 2 || base.nBlockAlign < 7 * channels) return false;
            if (samplesPerBlock != (base.nBlockAlign - 7 * channels) * 8 / (4 * channels) + 2)
                return false;
            size = sizeof(ADPCMWAVEFORMAT);
            break;
        }
        case WAVE_FORMAT_EXTENSIBLE: {
            if (base.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return false;
            if (std::memcmp(raw + 28, kBaseGuidTail, sizeof kBaseGuidTail) != 0) return false;
            const uint16_t validBits = ReadU16(raw + 18);
            const uint32_t subTag = ReadU32(raw + 24);
            if (validBits > base.wBitsPerSample) return false;
            if (subTag == WAVE_FORMAT_PCM) {
                if (!IsPcmDepth(base.wBitsPerSample)) return false;
                if (base.nBlockAlign != base.nChannels * base.wBitsPerSample / 8) return false;
            } else if (subTag == WAVE_FORMAT_IEEE_FLOAT) {
                if (base.wBitsPerSample != 32 || base.nBlockAlign != base.nChannels * 4)
                    return false;
            } else {
                return false;
            }
            size = sizeof(WAVEFORMATEXTENSIBLE);
            break;
        }
        default:
            return false;
    }

    std::memset(out, 0, kFormatCapacity);
    std::memcpy(out, raw, size);
    // FAudio reads no further than the record it was given.
    const uint16_t cbSize = static_cast<uint16_t>(size - sizeof(WAVEFORMATEX));
    std::memcpy(out + 16, &cbSize, sizeof cbSize);
    return true;
}

// ---------------------------------------------------------------------------
// Voices

class FAudioEngine;

// FAudio hands its callback table back to us; keeping the table first lets the
// table pointer lead back to the interface it serves.
class FAudioSourceVoiceImpl;

struct VoiceCallbackThunk {
    FAudioVoiceCallback table;
    IXAudio2VoiceCallback* target;  // may be null: the table is installed regardless
    FAudioSourceVoiceImpl* voice;
};
static_assert(offsetof(VoiceCallbackThunk, table) == 0);

// The contexts of the buffers FAudio holds for one voice, oldest first. FAudio reports
// no current buffer until a buffer's first mixing pass; the engine needs the buffer a
// voice will play next, as soon as it is queued, to find a sound's one-shots.
// FAudio sets no limit on a voice's queue, so neither does this list: flushed buffers
// stay listed until their end is reported, and a host that restarts a voice many times
// between two mixing passes must not be refused for them.
class PendingContexts {
public:
    // False only when memory runs out.
    bool Push(void* context) {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == ring_.size() && !Grow()) return false;
        ring_[(first_ + count_) % ring_.size()] = context;
        ++count_;
        return true;
    }
    // Undoes the last Push (the host is the only one pushing).
    void DropNewest() {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ > 0) --count_;
    }
    // Audio thread, once a buffer's end has been reported. Never allocates.
    void DropOldest() {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == 0) return;
        first_ = (first_ + 1) % ring_.size();
        --count_;
    }
    void* Oldest() const {
        std::lock_guard<std::mutex> hold(lock_);
        return count_ > 0 ? ring_[first_] : nullptr;
    }

private:
    bool Grow() {
        try {
            std::vector<void*> bigger(ring_.empty() ? 4 : ring_.size() * 2);
            for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(first_ + i) % ring_.size()];
            ring_.swap(bigger);
            first_ = 0;
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    mutable std::mutex lock_;
    std::vector<void*> ring_;
    size_t first_ = 0;
    size_t count_ = 0;
};

struct EngineCallbackThunk {
    FAudioEngineCallback table;
    IXAudio2EngineCallback* target;
    FAudioEngine* engine;
    bool registered;
    bool toldLost;  // audio thread only
};
static_assert(offsetof(EngineCallbackThunk, table) == 0);

IXAudio2VoiceCallback* TargetOf(FAudioVoiceCallback* table) {
    return reinterpret_cast<VoiceCallbackThunk*>(table)->target;
}

void OnBufferEndThunk(FAudioVoiceCallback* cb, void* context);
void OnBufferStartThunk(FAudioVoiceCallback* cb, void* context) {
    if (auto* target = TargetOf(cb)) target->OnBufferStart(context);
}
void OnLoopEndThunk(FAudioVoiceCallback* cb, void* context) {
    if (auto* target = TargetOf(cb)) target->OnLoopEnd(context);
}
void OnStreamEndThunk(FAudioVoiceCallback* cb) {
    if (auto* target = TargetOf(cb)) target->OnStreamEnd();
}
void OnVoiceErrorThunk(FAudioVoiceCallback* cb, void* context, uint32_t error) {
    if (auto* target = TargetOf(cb)) target->OnVoiceError(context, FromFAudio(error));
}

IXAudio2EngineCallback* TargetOf(FAudioEngineCallback* table) {
    return reinterpret_cast<EngineCallbackThunk*>(table)->target;
}

void OnCriticalErrorThunk(FAudioEngineCallback* cb, uint32_t error) {
    TargetOf(cb)->OnCriticalError(FromFAudio(error));
}
void OnProcessingPassEndThunk(FAudioEngineCallback* cb) { TargetOf(cb)->OnProcessingPassEnd(); }
void OnProcessingPassStartThunk(FAudioEngineCallback* cb);

// What every voice kind does the same way. `Base` is the interface it implements.
template <class Base>
class VoiceCommon : public Base {
public:
    VoiceCommon(FAudioEngine* engine, FAudioVoice* voice) : engine_(engine), voice_(voice) {}

    void GetVoiceDetails(XAUDIO2_VOICE_DETAILS* details) override {
        if (details == nullptr) return;
        FAudioVoiceDetails got{};
        FAudioVoice_GetVoiceDetails(voice_, &got);
        details->CreationFlags = got.CreationFlags;
        details->ActiveFlags = got.ActiveFlags;
        details->InputChannels = got.InputChannels;
        details->InputSampleRate = got.InputSampleRate;
    }

    HRESULT SetVolume(float volume, UINT32 operationSet) override {
        return FromFAudio(FAudioVoice_SetVolume(voice_, volume, operationSet));
    }

    HRESULT SetOutputMatrix(IXAudio2Voice* destination, UINT32 sourceChannels,
                            UINT32 destinationChannels, const float* levels,
                            UINT32 operationSet) override;

    void GetOutputMatrix(IXAudio2Voice* destination, UINT32 sourceChannels,
                         UINT32 destinationChannels, float* levels) override;

    FAudioVoice* Raw() const { return voice_; }

protected:
    ~VoiceCommon() = default;

    FAudioEngine* engine_;
    FAudioVoice* voice_;
};

class FAudioMasteringVoiceImpl;

// Every voice this back end hands out is one of these, so a destination voice
// given back to us can be mapped to its FAudio voice.
FAudioVoice* RawVoice(IXAudio2Voice* voice);

class FAudioMasteringVoiceImpl final : public VoiceCommon<IXAudio2MasteringVoice> {
public:
    using VoiceCommon::VoiceCommon;

    HRESULT GetChannelMask(DWORD* mask) override {
        if (mask == nullptr) return E_POINTER;
        uint32_t got = 0;
        const HRESULT hr = FromFAudio(FAudioMasteringVoice_GetChannelMask(voice_, &got));
        if (SUCCEEDED(hr)) *mask = got;
        return hr;
    }

    void DestroyVoice() override;
};

class FAudioSourceVoiceImpl final : public VoiceCommon<IXAudio2SourceVoice> {
public:
    FAudioSourceVoiceImpl(FAudioEngine* engine, IXAudio2VoiceCallback* callback)
        : VoiceCommon(engine, nullptr) {
        thunk_.table.OnBufferEnd = OnBufferEndThunk;
        thunk_.table.OnBufferStart = OnBufferStartThunk;
        thunk_.table.OnLoopEnd = OnLoopEndThunk;
        thunk_.table.OnStreamEnd = OnStreamEndThunk;
        thunk_.table.OnVoiceError = OnVoiceErrorThunk;
        // Left out: FAudio drops and retakes its locks around each of these, which with
        // both set took five more lock round trips per playing voice every pass (9 instead
        // of 4, mixing some 10 % dearer), and every callback object of the library leaves
        // them empty.
        thunk_.table.OnVoiceProcessingPassEnd = nullptr;
        thunk_.table.OnVoiceProcessingPassStart = nullptr;
        thunk_.target = callback;
        thunk_.voice = this;
    }

    // Second step of construction: FAudio needs the callback table's final address.
    HRESULT Create(FAudio* audio, UINT32 flags, float maxFrequencyRatio) {
        FAudioSourceVoice* voice = nullptr;
        std::lock_guard<std::mutex> hold(SourceVoiceLifeLock());
        const HRESULT hr = FromFAudio(FAudio_CreateSourceVoice(
            audio, &voice, reinterpret_cast<const FAudioWaveFormatEx*>(format_), flags,
            maxFrequencyRatio, &thunk_.table, nullptr, nullptr));
        if (SUCCEEDED(hr)) voice_ = voice;
        return hr;
    }

    uint8_t* FormatStorage() { return format_; }

    HRESULT Start(UINT32 flags, UINT32 operationSet) override {
        return FromFAudio(FAudioSourceVoice_Start(voice_, flags, operationSet));
    }

    HRESULT Stop(UINT32 flags, UINT32 operationSet) override {
        return FromFAudio(FAudioSourceVoice_Stop(voice_, flags, operationSet));
    }

    HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer,
                               const XAUDIO2_BUFFER_WMA* wma) override {
        if (buffer == nullptr) return E_POINTER;
        FAudioBuffer fb;
        fb.Flags = buffer->Flags;
        fb.AudioBytes = buffer->AudioBytes;
        fb.pAudioData = buffer->pAudioData;
        fb.PlayBegin = buffer->PlayBegin;
        fb.PlayLength = buffer->PlayLength;
        fb.LoopBegin = buffer->LoopBegin;
        fb.LoopLength = buffer->LoopLength;
        fb.LoopCount = buffer->LoopCount;
        fb.pContext = buffer->pContext;
        FAudioBufferWMA fw;
        if (wma != nullptr) {
            fw.pDecodedPacketCumulativeBytes = wma->pDecodedPacketCumulativeBytes;
            fw.PacketCount = wma->PacketCount;
        }
        // Listed first: the audio thread may end the buffer before FAudio returns.
        if (!pending_.Push(buffer->pContext)) return E_OUTOFMEMORY;
        const HRESULT hr = FromFAudio(
            FAudioSourceVoice_SubmitSourceBuffer(voice_, &fb, wma != nullptr ? &fw : nullptr));
        if (FAILED(hr)) pending_.DropNewest();
        return hr;
    }

    void BufferEnded() { pending_.DropOldest(); }

    HRESULT FlushSourceBuffers() override {
        return FromFAudio(FAudioSourceVoice_FlushSourceBuffers(voice_));
    }

    HRESULT ExitLoop(UINT32 operationSet) override {
        return FromFAudio(FAudioSourceVoice_ExitLoop(voice_, operationSet));
    }

    void GetState(XAUDIO2_VOICE_STATE* state, UINT32 flags) override {
        if (state == nullptr) return;
        // With NOSAMPLESPLAYED FAudio leaves SamplesPlayed as it found it.
        FAudioVoiceState got{};
        FAudioSourceVoice_GetState(voice_, &got, flags);
        // The buffer playing, else the next one due, as long as FAudio still holds any:
        // a flushed buffer counts until its end has been reported.
        state->pCurrentBufferContext = got.BuffersQueued > 0 ? pending_.Oldest() : nullptr;
        state->BuffersQueued = got.BuffersQueued;
        state->SamplesPlayed = got.SamplesPlayed;
    }

    HRESULT SetFrequencyRatio(float ratio, UINT32 operationSet) override {
        return FromFAudio(FAudioSourceVoice_SetFrequencyRatio(voice_, ratio, operationSet));
    }

    HRESULT SetSourceSampleRate(UINT32 rate) override {
        return FromFAudio(FAudioSourceVoice_SetSourceSampleRate(voice_, rate));
    }

    // FAudio waits for a callback already running on this voice and then drops its
    // queue without reporting it. Called from this voice's own callback it never returns.
    void DestroyVoice() override {
        if (voice_ != nullptr) {
            std::lock_guard<std::mutex> hold(SourceVoiceLifeLock());
            FAudioVoice_DestroyVoice(voice_);
        }
        delete this;
    }

private:
    VoiceCallbackThunk thunk_;
    PendingContexts pending_;
    // The record the voice was made from, aligned and kept for the voice's life.
    alignas(8) uint8_t format_[kFormatCapacity] = {};
};

// The buffer leaves the list only after the report, so that while it runs the voice
// still shows the buffer as current.
void OnBufferEndThunk(FAudioVoiceCallback* cb, void* context) {
    auto* thunk = reinterpret_cast<VoiceCallbackThunk*>(cb);
    if (thunk->target != nullptr) thunk->target->OnBufferEnd(context);
    thunk->voice->BufferEnded();
}

// ---------------------------------------------------------------------------
// The engine object

// SDL numbers the output devices it has open from 1 up to 16 (bit n-1 set for id n).
// Without SDL's status call nothing counts as open, so no loss is ever reported.
uint32_t OpenOutputDevices() {
    constexpr uint32_t kMaxOpenDevices = 16;
    const SdlGetAudioDeviceStatus status = Platform().getAudioDeviceStatus;
    if (status == nullptr) return 0;
    uint32_t open = 0;
    for (uint32_t id = 1; id <= kMaxOpenDevices; ++id)
        if (status(id) != kSdlAudioStopped) open |= 1u << (id - 1);
    return open;
}

class FAudioEngine final : public IXAudio2 {
public:
    explicit FAudioEngine(FAudio* audio) : audio_(audio) {}

    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }

    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) {
            // FAudio frees nothing it listed for callbacks that are still registered.
            for (auto* thunk : callbacks_) {
                if (thunk->registered) FAudio_UnregisterForCallbacks(audio_, &thunk->table);
            }
            if (closeAtRelease_ != nullptr && CloseAndReleaseAtUnload(closeAtRelease_, audio_)) {
                delete share_;  // it had no other holder
            } else {
                if (closeAtRelease_ != nullptr) DestroyMasterWithin(closeAtRelease_, Share());
                // A close still under way holds the FAudio object: released once it has ended.
                if (share_ != nullptr)
                    LetGoOf(share_);
                else
                    ReleaseFAudio(audio_);
            }
            delete this;
        }
        return left;
    }

    HRESULT RegisterForCallbacks(IXAudio2EngineCallback* callback) override {
        if (callback == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(callbacksLock_);
        auto* thunk = new (std::nothrow) EngineCallbackThunk;
        if (thunk == nullptr) return E_OUTOFMEMORY;
        thunk->table.OnCriticalError = OnCriticalErrorThunk;
        thunk->table.OnProcessingPassEnd = OnProcessingPassEndThunk;
        thunk->table.OnProcessingPassStart = OnProcessingPassStartThunk;
        thunk->target = callback;
        thunk->engine = this;
        thunk->registered = true;
        thunk->toldLost = false;
        try {
            callbacks_.push_back(thunk);
        } catch (...) {
            delete thunk;
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = FromFAudio(FAudio_RegisterForCallbacks(audio_, &thunk->table));
        if (FAILED(hr)) {
            callbacks_.pop_back();
            delete thunk;
        }
        return hr;
    }

    void UnregisterForCallbacks(IXAudio2EngineCallback* callback) override {
        std::lock_guard<std::mutex> hold(callbacksLock_);
        for (auto* thunk : callbacks_) {
            if (thunk->target == callback && thunk->registered) {
                FAudio_UnregisterForCallbacks(audio_, &thunk->table);
                // The audio thread may be inside this table right now; it is freed
                // with the engine, once that thread is gone.
                thunk->registered = false;
                return;
            }
        }
    }

    HRESULT CreateSourceVoice(IXAudio2SourceVoice** out, const WAVEFORMATEX* format,
                              UINT32 flags, float maxFrequencyRatio,
                              IXAudio2VoiceCallback* callback, const XAUDIO2_VOICE_SENDS* sends,
                              const XAUDIO2_EFFECT_CHAIN* effects) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // Sends and effects are never used by the library, so they have no translation.
        if (sends != nullptr || effects != nullptr) return E_NOTIMPL;
        auto* voice = new (std::nothrow) FAudioSourceVoiceImpl(this, callback);
        if (voice == nullptr) return E_OUTOFMEMORY;
        if (!CopyPlayableFormat(format, voice->FormatStorage())) {
            delete voice;
            return kUnsupportedFormat;
        }
        // Without a mastering voice FAudio would give the voice no output to feed.
        if (master_ == nullptr) {
            delete voice;
            return kInvalidCall;
        }
        const HRESULT hr = voice->Create(audio_, flags, maxFrequencyRatio);
        if (FAILED(hr)) {
            delete voice;
            return hr;
        }
        *out = voice;
        return S_OK;
    }

    HRESULT CreateMasteringVoice(IXAudio2MasteringVoice** out, UINT32 channels, UINT32 rate,
                                 UINT32 flags, LPCWSTR deviceId,
                                 const XAUDIO2_EFFECT_CHAIN* effects,
                                 AUDIO_STREAM_CATEGORY category) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (effects != nullptr) return E_NOTIMPL;
        if (master_ != nullptr) return kInvalidCall;

        // FAudio takes a writable id; hand it a copy.
        std::vector<uint16_t> id;
        if (deviceId != nullptr) {
            try {
                for (const WCHAR* c = deviceId; *c != 0; ++c) id.push_back(*c);
                id.push_back(0);
            } catch (...) {
                return E_OUTOFMEMORY;
            }
        }
        FAudioMasteringVoice* voice = nullptr;
        const uint32_t openBefore = OpenOutputDevices();
        t_openFailure[0] = '\0';
        HRESULT hr;
        {
            QuietSdlLog quiet;
            hr = FromFAudio(FAudio_CreateMasteringVoice8(
                audio_, &voice, channels, rate, flags, id.empty() ? nullptr : id.data(), nullptr,
                static_cast<FAudioStreamCategory>(category)));
            if (FAILED(hr)) std::memcpy(t_openFailure, t_sdlSaid, sizeof(t_openFailure));
        }
        if (hr == kInvalidCall) {
            // This is how FAudio reports a system without any output device.
            uint32_t devices = 0;
            if (FAudio_GetDeviceCount(audio_, &devices) == 0 && devices == 0) hr = kNoDevice;
        }
        if (FAILED(hr)) return hr;
        if (voice == nullptr) return E_FAIL;
        auto* adapter = new (std::nothrow) FAudioMasteringVoiceImpl(this, voice);
        if (adapter == nullptr) {
            FAudioVoice_DestroyVoice(voice);
            return E_OUTOFMEMORY;
        }
        master_ = adapter;
        // The device FAudio opened is the one that appeared. When that is unclear (another
        // thread opened one too) loss goes unnoticed rather than misreported.
        const uint32_t opened = OpenOutputDevices() & ~openBefore;
        if (std::has_single_bit(opened))
            outputDevice_.store(static_cast<uint32_t>(std::countr_zero(opened)) + 1,
                                std::memory_order_release);
        *out = adapter;
        return S_OK;
    }

    HRESULT StartEngine() override { return FromFAudio(FAudio_StartEngine(audio_)); }

    void StopEngine() override { FAudio_StopEngine(audio_); }

    FAudioVoice* MasterRaw() const { return master_ ? master_->Raw() : nullptr; }

    FAudio* Audio() const { return audio_; }

    void MasterDestroyed(FAudioMasteringVoiceImpl* voice) {
        if (master_ == voice) master_ = nullptr;
    }

    // The hold a close of the output takes on the FAudio object; null when none could be made.
    FAudioShare* Share() {
        if (share_ == nullptr) share_ = new (std::nothrow) FAudioShare{audio_};
        return share_;
    }

    // Closing the device disables it too; that is no loss to report.
    void MasterClosing() { outputDevice_.store(0, std::memory_order_release); }

    // During the library's unload the last mastering voice is closed with this engine's
    // last release, by a thread that then releases the FAudio object too (see
    // CloseAndReleaseAtUnload). False when it must be closed now.
    bool CloseWithLastRelease(FAudioVoice* voice) {
        if (!LibraryLeaving() || closeAtRelease_ != nullptr || refs_.load() != 1 ||
            (share_ != nullptr && share_->holders.load(std::memory_order_acquire) != 1))
            return false;
        closeAtRelease_ = voice;
        return true;
    }

    // Audio thread. FAudio never reports a lost output itself. What it does, measured
    // with a sound server killed mid-play: SDL marks the device stopped within some
    // 200 ms and goes on running mixing passes into nothing, so buffers still end.
    bool OutputDisconnected() const {
        const uint32_t device = outputDevice_.load(std::memory_order_acquire);
        const SdlGetAudioDeviceStatus status = Platform().getAudioDeviceStatus;
        return device != 0 && status != nullptr && status(device) == kSdlAudioStopped;
    }

private:
    ~FAudioEngine() {
        for (auto* thunk : callbacks_) delete thunk;
    }

    FAudio* audio_;
    std::atomic<ULONG> refs_{1};
    FAudioMasteringVoiceImpl* master_ = nullptr;
    FAudioShare* share_ = nullptr;
    FAudioVoice* closeAtRelease_ = nullptr;
    // SDL's id of the output device, 0 while none is known.
    std::atomic<uint32_t> outputDevice_{0};
    std::mutex callbacksLock_;
    std::vector<EngineCallbackThunk*> callbacks_;
};

// ---------------------------------------------------------------------------

FAudioVoice* RawVoice(IXAudio2Voice* voice) {
    if (auto* master = dynamic_cast<FAudioMasteringVoiceImpl*>(voice)) return master->Raw();
    if (auto* source = dynamic_cast<FAudioSourceVoiceImpl*>(voice)) return source->Raw();
    return nullptr;
}

template <class Base>
HRESULT VoiceCommon<Base>::SetOutputMatrix(IXAudio2Voice* destination, UINT32 sourceChannels,
                                           UINT32 destinationChannels, const float* levels,
                                           UINT32 operationSet) {
    // No destination: the voice's own output, which is always the mastering voice here.
    FAudioVoice* to = destination ? RawVoice(destination) : engine_->MasterRaw();
    if (to == nullptr || levels == nullptr) return E_INVALIDARG;
    return FromFAudio(FAudioVoice_SetOutputMatrix(voice_, to, sourceChannels,
                                                  destinationChannels, levels, operationSet));
}

template <class Base>
void VoiceCommon<Base>::GetOutputMatrix(IXAudio2Voice* destination, UINT32 sourceChannels,
                                        UINT32 destinationChannels, float* levels) {
    FAudioVoice* to = destination ? RawVoice(destination) : engine_->MasterRaw();
    if (to == nullptr || levels == nullptr) return;
    FAudioVoice_GetOutputMatrix(voice_, to, sourceChannels, destinationChannels, levels);
}

void OnProcessingPassStartThunk(FAudioEngineCallback* cb) {
    auto* thunk = reinterpret_cast<EngineCallbackThunk*>(cb);
    // Reported the way the Windows platform reports a lost device, once per callback.
    if (!thunk->toldLost && thunk->engine->OutputDisconnected()) {
        thunk->toldLost = true;
        thunk->target->OnCriticalError(kDeviceInvalidated);
    }
    thunk->target->OnProcessingPassStart();
}

void FAudioMasteringVoiceImpl::DestroyVoice() {
    engine_->MasterClosing();
    if (!engine_->CloseWithLastRelease(voice_)) DestroyMasterWithin(voice_, engine_->Share());
    engine_->MasterDestroyed(this);
    delete this;
}

HRESULT CreateEngine(IXAudio2** out, UINT32 flags, XAUDIO2_PROCESSOR processor) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ReleaseFinishedCloses();
    FAudio* audio = nullptr;
    const FAudioProcessor which =
        processor == kDefaultProcessor ? FAUDIO_DEFAULT_PROCESSOR : processor;
    HRESULT hr;
    {
        NoSignalHandlers hint;
        QuietSdlLog quiet;
        std::lock_guard<std::mutex> life(g_faudioLifeLock);
        hr = FromFAudio(FAudioCreate(&audio, flags, which));
    }
    if (FAILED(hr)) return hr;
    auto* engine = new (std::nothrow) FAudioEngine(audio);
    if (engine == nullptr) {
        ReleaseFAudio(audio);
        return E_OUTOFMEMORY;
    }
    *out = engine;
    return S_OK;
}

HRESULT Initialize3D(UINT32 speakerMask, float speedOfSound, BYTE* instance) {
    static_assert(X3DAUDIO_HANDLE_BYTESIZE == F3DAUDIO_HANDLE_BYTESIZE);
    if (instance == nullptr) return E_POINTER;
    return FromFAudio(F3DAudioInitialize8(speakerMask, speedOfSound, instance));
}

// ---------------------------------------------------------------------------
// What tools ask before any graph exists (BackendFacts)

// FAudio plays through SDL, so SDL's view of the devices is the graph's.
int ProbeSdlOutput(char* text, size_t bytes) {
    const PlatformLibrary& sdl = Platform();
    if (!sdl.initSubSystem || !sdl.quitSubSystem || !sdl.getCurrentAudioDriver || !sdl.getError ||
        !sdl.getNumAudioDevices) {
        std::snprintf(text, bytes, "FAudio's SDL is not available to ask");
        return -1;
    }
    NoSignalHandlers hint;
    if (sdl.initSubSystem(kSdlInitAudio) != 0) {
        std::snprintf(text, bytes, "SDL found no audio driver: %s", sdl.getError());
        return 0;
    }
    const char* driver = sdl.getCurrentAudioDriver();
    const int devices = sdl.getNumAudioDevices(0);
    std::snprintf(text, bytes, "SDL driver \"%s\", %d output device(s)", driver ? driver : "?",
                  devices);
    sdl.quitSubSystem(kSdlInitAudio);
    return devices > 0 ? 1 : 0;
}

// SDL's disk driver writes what the device is given, silence included, at the format
// asked for here; SDL reads these when it opens the device.
bool CaptureWithSdlDiskDriver(const char* path, char* text, size_t bytes) {
    if (path == nullptr || *path == 0) {
        std::snprintf(text, bytes, "no capture file named");
        return false;
    }
    // In real time: the driver's own pace.
    if (setenv("SDL_AUDIODRIVER", "disk", 1) != 0 || setenv("SDL_DISKAUDIOFILE", path, 1) != 0 ||
        setenv("SDL_AUDIO_FREQUENCY", "48000", 1) != 0 ||
        setenv("SDL_AUDIO_CHANNELS", "2", 1) != 0) {
        std::snprintf(text, bytes, "the environment could not be set for SDL's disk driver");
        return false;
    }
    std::snprintf(text, bytes, "SDL's disk driver into %s", path);
    return true;
}

}  // namespace

namespace {

const char* RefuseSourceFormat(const WAVEFORMATEX* format) {
    if (format == nullptr) return nullptr;
    WAVEFORMATEX base;
    std::memcpy(&base, format, sizeof base);
    if (base.nChannels > kMaxSourceChannels)
        return "it has more than 8 channels, and FAudio plays at most 8 in one sound: mix it "
               "down to 8 or fewer";
    uint32_t tag = base.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && base.cbSize >= 22)
        tag = ReadU32(reinterpret_cast<const uint8_t*>(format) + 24);
    if (tag == WAVE_FORMAT_WMAUDIO2 || tag == WAVE_FORMAT_WMAUDIO3)
        return "FAudio cannot decode xWMA";
    return nullptr;
}

}  // namespace

const BackendFacts& PlatformBackendFacts() {
    // This layer lists every pending buffer itself (no queue limit, the next buffer named
    // at once) and refuses every format FAudio would crash on or play as silence.
    static constexpr BackendFacts facts{"faudio", 0,    true, true, true,
                                        true,     &ProbeSdlOutput, &CaptureWithSdlDiskDriver};
    return facts;
}

// SDL keeps an error buffer for every thread that met an error and frees it only for its
// own threads: each opening thread would leave one behind.
void ThreadDoneWithPlatform() noexcept {
    using TlsCleanup = void (*)();
    static const TlsCleanup cleanup = Platform().handle
                                          ? reinterpret_cast<TlsCleanup>(
                                                dlsym(Platform().handle, "SDL_TLSCleanup"))
                                          : nullptr;
    if (cleanup) cleanup();
}

HRESULT LoadPlatformEntryPoints(AudioEntryPoints& out) {
    out = AudioEntryPoints{};
    out.create = CreateEngine;
    out.x3dAudioInitialize = Initialize3D;
    out.sourceFormatRefusal = RefuseSourceFormat;
    out.openFailureReason = OpenFailureReason;
    return S_OK;
}

}  // namespace brellow::platform
