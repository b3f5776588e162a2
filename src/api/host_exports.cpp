// Exports for whole-game control and for hosts beyond C: UTF-8 paths, error codes and
// copied texts, master volume, pause of everything, stopping one-shots, sound info.
// Each runs through the same boundary as the others (export_support.h).
#include "brellow.h"

#include "api/export_support.h"
#include "engine/audio_engine.h"
#include "sound/sound_effect.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using DirectX::AudioEngine;
using DirectX::SoundEffect;
using DirectX::SoundEffectInstance;

namespace brellow::api {

// Tests run on the object's real type, so a failure caught as std::exception still gives its own
// HRESULT. The first match wins: a type derived from another one tested here must be tested before
// it.
HRESULT FailureCode(const std::exception& failure) noexcept {
    if (auto* refused = dynamic_cast<const refusal*>(&failure)) return refused->get_result();
    if (auto* detailed = dynamic_cast<const DirectX::detailed_failure*>(&failure))
        return detailed->get_result();
    if (auto* platform = dynamic_cast<const DirectX::com_exception*>(&failure))
        return platform->get_result();
    if (dynamic_cast<const std::bad_alloc*>(&failure)) return E_OUTOFMEMORY;
    // A plain std::runtime_error, such as the one BrellowCaptureToFile throws, ends here.
    return E_FAIL;
}

namespace {

// Same bound as kMaxVolume in boundary.h, which is not included here: change both together, or
// master and slot volumes clamp differently.
constexpr float kMaxVolume = 16777216.0f;

// Throws, so call it only inside AtBoundary. The reference must not outlive the call, since
// CreateAudioEngine replaces the engine.
AudioEngine& RequireEngine() {
    AudioEngine* engine = EngineInUse();
    if (!engine) throw refusal(kNoEngine, "No audio engine: call CreateAudioEngine first");
    return *engine;
}

// Always leaves by throwing; BrellowLoadFileUtf8 relies on that to never load a half-converted
// path.
void RefuseBadUtf8(size_t offset) {
    char text[128];
    std::snprintf(text, sizeof(text),
                  "Path is not valid UTF-8 (byte %zu): pass the file name as UTF-8, or as UTF-16 "
                  "to CreateSoundEffectInstance",
                  offset);
    throw refusal(kBadUtf8, text);
}

}  // namespace
}  // namespace brellow::api

using namespace brellow::api;

extern "C" {

// Slot 0 is a valid slot and comes back as 0 on success, so a host must test for -1, not for zero.
BRELLOW_API int32_t BrellowLoadFileUtf8(uint32_t slot, const char* path) {
    const bool ok = AtBoundary([&] {
        // The slot first, as CreateSoundEffectInstance checks it before the path.
        RequireSlot(slot);
        // A null path is passed on, not refused here, so it meets the same handling as in
        // CreateSoundEffectInstance.
        if (!path) return LoadFileIntoSlot(slot, nullptr);
        std::u16string wide;
        size_t bad = 0;
        if (!brellow::platform::StrictUtf8ToUtf16(path, wide, bad)) RefuseBadUtf8(bad);
        LoadFileIntoSlot(slot, reinterpret_cast<const brellow::platform::PathChar*>(wide.c_str()));
    });
    return ok ? static_cast<int32_t>(slot) : -1;
}

// Stays outside the boundary, where a successful run would reset the code to S_OK before it was
// read.
BRELLOW_API int32_t BrellowLastErrorCode(void) { return static_cast<int32_t>(LastErrorCode()); }

// Returns the full length without the terminator, whatever was copied: a result of `size` or more
// means the text was cut. A null buffer just asks for the length.
BRELLOW_API size_t BrellowCopyLastError(char* buffer, size_t size) {
    const char* text = BrellowLastError();
    const size_t length = std::strlen(text);
    if (!buffer || size == 0) return length;
    // One byte is kept for the terminator. With "abé" (4 bytes) and size 4, n starts at 3, on the
    // second byte of é, and steps back to 2: "ab" is copied.
    size_t n = length < size ? length : size - 1;
    // Never half a character: back to the start of the one that does not fit.
    if (n < length)
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return length;
}

BRELLOW_API void BrellowSetMasterVolume(double volume) {
    AtBoundary([&] {
        // NaN would pass both comparisons below and reach the engine; here the volume stays as it
        // was and the call still succeeds.
        if (std::isnan(volume)) return;
        const float level = volume < -kMaxVolume  ? -kMaxVolume
                            : volume > kMaxVolume ? kMaxVolume
                                                  : static_cast<float>(volume);
        if (AudioEngine* engine = EngineInUse()) {
            engine->SetMasterVolume(level);
        } else {
            // No engine to tell: the next one opens its output with it.
            AudioEngine::SetSharedMasterVolume(level);
        }
    });
}

BRELLOW_API double BrellowGetMasterVolume(void) {
    // What the host gets if the boundary refuses the call, as on a re-entered thread.
    double volume = 1.0;
    AtBoundary([&] { volume = AudioEngine::MasterVolume(); });
    return volume;
}

// Pauses are not counted: a single BrellowResumeAll undoes any number of them.
BRELLOW_API void BrellowPauseAll(void) {
    AtBoundary([] {
        if (AudioEngine::AllPaused()) return;
        // Set before the engine is looked up, so the pause is recorded even with no engine.
        AudioEngine::SetAllPaused(true);
        AudioEngine* engine = EngineInUse();
        if (!engine) return;
        engine->PauseOneShots();
        for (size_t slot = 0, n = SlotCount(); slot < n; ++slot)
            if (SoundEffectInstance* instance = InstanceAt(static_cast<uint32_t>(slot)))
                instance->PauseForAll();
    });
}

BRELLOW_API void BrellowResumeAll(void) {
    AtBoundary([] {
        if (!AudioEngine::AllPaused()) return;
        // Already cleared if a sound below fails, so a second call would return early: this one
        // pass has to try every slot.
        AudioEngine::SetAllPaused(false);
        AudioEngine* engine = EngineInUse();
        if (!engine) return;
        // Every held sound is started before a failure is told.
        std::exception_ptr failure;
        try {
            engine->ResumeOneShots();
        } catch (...) {
            failure = std::current_exception();
        }
        for (size_t slot = 0, n = SlotCount(); slot < n; ++slot) {
            SoundEffectInstance* instance = InstanceAt(static_cast<uint32_t>(slot));
            if (!instance) continue;
            try {
                instance->ResumeFromAll();
            } catch (...) {
                // Only the first failure is kept, as a call records one text and one code.
                if (!failure) failure = std::current_exception();
            }
        }
        // Rethrown inside the operation, so that the boundary records it.
        if (failure) std::rethrow_exception(failure);
    });
}

BRELLOW_API void BrellowStopOneShots(uint32_t slot) {
    AtBoundary([&] {
        // Tested before any slot check, which would refuse this value as a slot number.
        if (slot == BRELLOW_ALL_SLOTS) {
            RequireEngine().StopOneShots(nullptr);
            return;
        }
        LoadedSoundAt(slot).StopOneShots();
    });
}

BRELLOW_API int32_t BrellowSoundInfo(uint32_t slot, BrellowSoundInfoData* info) {
    const bool ok = AtBoundary([&] {
        const SoundEffect& sound = LoadedSoundAt(slot);
        if (!info) throw refusal(E_INVALIDARG, "BrellowSoundInfo: info is null");
        // The host must set size before the call; a larger value is accepted.
        if (info->size < sizeof(BrellowSoundInfoData)) {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "BrellowSoundInfo: info->size is %u, smaller than the %u bytes of "
                          "BrellowSoundInfoData: set it to sizeof(BrellowSoundInfoData)",
                          static_cast<unsigned>(info->size),
                          static_cast<unsigned>(sizeof(BrellowSoundInfoData)));
            throw refusal(E_INVALIDARG, text);
        }
        const DirectX::SoundDescription d = sound.Describe();
        // Filled aside and copied at the end, so a refused call leaves the host's record
        // untouched.
        BrellowSoundInfoData out = {};
        out.size = sizeof(BrellowSoundInfoData);
        out.formatTag = d.formatTag;
        out.channels = d.channels;
        out.sampleRate = d.sampleRate;
        out.bitsPerSample = d.bitsPerSample;
        out.loopStart = d.loopStart;
        out.loopLength = d.loopLength;
        out.frames = d.frames;
        // The cast keeps the fraction: 22050 frames at 44100 give 0.5, where integer division
        // would give 0. A zero rate gives 0.0.
        out.seconds = d.sampleRate ? static_cast<double>(d.frames) / d.sampleRate : 0.0;
        // A larger record (a newer host) keeps its later fields as they were.
        std::memcpy(info, &out, sizeof(out));
    });
    return ok ? static_cast<int32_t>(slot) : -1;
}

}  // extern "C"
