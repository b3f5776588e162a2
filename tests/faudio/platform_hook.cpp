/*
 * Puts wrappers in place of four FAudio functions; each forwards to the library's own definition,
 * and the submit and start wrappers can make one call fail or stall. Arming records the calling
 * thread and one kind of effect in shared globals. The wrappers ask Take, which disarms on the
 * first matching call from another thread, so an arming affects one call at most and a new arming
 * replaces an unused one. The create and destroy wrappers only count.
 */
#include "platform_hook.h"

#include <FAudio.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace brellow::test::hook {
namespace {

enum class Armed : int { None, FailSubmit, FailStart, StallSubmit, StallBeforeSubmit };

std::atomic<Armed> g_armed{Armed::None};
std::atomic<uint32_t> g_result{0};
std::atomic<int> g_stallMs{0};
std::atomic<bool> g_reached{false};
std::atomic<bool> g_stalling{false};
// Not atomic: Arm writes it before the release store to g_armed, and Take reads it only after an
// acquire load has seen the armed kind.
pthread_t g_armingThread;
std::atomic<uint64_t> g_created{0};
std::atomic<uint64_t> g_destroyed{0};

template <typename Function>
Function Real(const char* name) {
    // RTLD_NEXT searches the objects loaded after this one; a default lookup could return the
    // wrapper itself, which would then call itself without end.
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "platform hook: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

void Arm(Armed what) {
    g_armingThread = pthread_self();
    // Cleared before the store that arms, since clearing it afterwards could wipe out the mark of
    // a call already taken.
    g_reached = false;
    g_armed.store(what, std::memory_order_release);
}

// Takes the armed call when it is `what` and made off the arming thread.
bool Take(Armed what) {
    if (g_armed.load(std::memory_order_acquire) != what) return false;
    if (pthread_equal(pthread_self(), g_armingThread)) return false;
    Armed expected = what;
    // Several threads can pass the checks above together; the exchange lets one of them win.
    if (!g_armed.compare_exchange_strong(expected, Armed::None)) return false;
    // Set before g_reached, so whoever sees a stall reached cannot find Stalling() still false
    // before the sleep.
    g_stalling = what == Armed::StallSubmit || what == Armed::StallBeforeSubmit;
    g_reached = true;
    return true;
}

void Stall() {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_stallMs.load()));
    g_stalling = false;
}

}  // namespace

void FailNextSubmitOffThisThread(uint32_t result) {
    g_result = result;
    Arm(Armed::FailSubmit);
}
void FailNextStartOffThisThread(uint32_t result) {
    g_result = result;
    Arm(Armed::FailStart);
}
void StallNextSubmitOffThisThread(int ms) {
    g_stallMs = ms;
    Arm(Armed::StallSubmit);
}
void StallBeforeNextSubmitOffThisThread(int ms) {
    g_stallMs = ms;
    Arm(Armed::StallBeforeSubmit);
}
bool ArmedCallReached() { return g_reached.load(); }
bool Stalling() { return g_stalling.load(); }
uint64_t SourceVoicesCreated() { return g_created.load(); }
uint64_t SourceVoicesDestroyed() { return g_destroyed.load(); }

}  // namespace brellow::test::hook

using namespace brellow::test::hook;

extern "C" {

uint32_t FAudioSourceVoice_SubmitSourceBuffer(FAudioSourceVoice* voice, const FAudioBuffer* buffer,
                                              const FAudioBufferWMA* wma) {
    static const auto real =
        Real<uint32_t (*)(FAudioSourceVoice*, const FAudioBuffer*, const FAudioBufferWMA*)>(
            "FAudioSourceVoice_SubmitSourceBuffer");
    if (Take(Armed::FailSubmit)) return g_result.load();
    if (Take(Armed::StallBeforeSubmit)) Stall();
    // Claimed before the real call but slept after it, so Stalling() is already true while FAudio
    // queues the buffer.
    const bool stall = Take(Armed::StallSubmit);
    const uint32_t result = real(voice, buffer, wma);
    if (stall) Stall();
    return result;
}

uint32_t FAudioSourceVoice_Start(FAudioSourceVoice* voice, uint32_t flags, uint32_t operationSet) {
    static const auto real =
        Real<uint32_t (*)(FAudioSourceVoice*, uint32_t, uint32_t)>("FAudioSourceVoice_Start");
    if (Take(Armed::FailStart)) return g_result.load();
    return real(voice, flags, operationSet);
}

uint32_t FAudio_CreateSourceVoice(FAudio* audio, FAudioSourceVoice** voice,
                                  const FAudioWaveFormatEx* format, uint32_t flags,
                                  float maxFrequencyRatio, FAudioVoiceCallback* callback,
                                  const FAudioVoiceSends* sends, const FAudioEffectChain* effects) {
    static const auto real =
        Real<uint32_t (*)(FAudio*, FAudioSourceVoice**, const FAudioWaveFormatEx*, uint32_t, float,
                          FAudioVoiceCallback*, const FAudioVoiceSends*, const FAudioEffectChain*)>(
            "FAudio_CreateSourceVoice");
    const uint32_t result = real(audio, voice, format, flags, maxFrequencyRatio, callback, sends, effects);
    // Zero is FAudio's success code, so failed creations are not counted.
    if (result == 0) g_created.fetch_add(1);
    return result;
}

void FAudioVoice_DestroyVoice(FAudioVoice* voice) {
    static const auto real = Real<void (*)(FAudioVoice*)>("FAudioVoice_DestroyVoice");
    real(voice);
    g_destroyed.fetch_add(1);  // every kind of voice: tests compare differences
}

}  // extern "C"
