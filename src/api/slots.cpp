// The slot tables: what each slot holds, and its reload onto a new engine.
#include "api/boundary.h"

#include "platform/hot_path.h"
#include "sound/sound_effect.h"

#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brellow::api {
namespace detail {

BRELLOW_HOT void CheckSlotInRange(uint32_t slot) {
    LibraryState& state = State();
    if (slot >= state.effects.size())
        Refuse(kBadSlot, "Slot %u is out of range (%u slots): use a lower slot, or ask CreateAudioEngine "
               "for more", slot, static_cast<unsigned>(state.effects.size()));
}

BRELLOW_HOT void CheckSlot(uint32_t slot) {
    if (!State().engine) Refuse(kNoEngine, "No audio engine: call CreateAudioEngine first");
    CheckSlotInRange(slot);
}

std::u16string CopyPath(const PathChar* fileName) {
    if (!fileName) return {};
    // Measured first, so the copy is one allocation rather than a growth per doubling.
    size_t length = 0;
    while (fileName[length]) ++length;
    return std::u16string(fileName, fileName + length);
}

// Puts a sound that loaded completely into slot `slot` in the fixed order: the old
// sound goes before the old instance.
void LoadSlot(uint32_t slot, std::unique_ptr<SoundEffect> sound, SlotSource source) {
    LibraryState& state = State();
    std::unique_ptr<SoundEffect> oldSound = std::move(state.effects[slot]);
    state.effects[slot] = std::move(sound);
    state.paths[slot] = std::move(source);
    oldSound.reset();
    std::unique_ptr<SoundEffectInstance> instance = state.effects[slot]->MakeInstance();
    std::unique_ptr<SoundEffectInstance> oldInstance = std::move(state.instances[slot]);
    state.instances[slot] = std::move(instance);
    oldInstance.reset();
}

// A slot the current engine did not make is loaded again from its file, keeping the
// instance's settings. A failed reload raises, and the play does nothing.
BRELLOW_HOT void ReloadIfDetached(uint32_t slot) {
    LibraryState& state = State();
    SoundEffect* sound = state.effects[slot].get();
    if (!sound || sound->HasEngine()) return;
    float volume = 1.0f, pitch = 0.0f, pan = 0.0f;
    if (SoundEffectInstance* old = state.instances[slot].get()) {
        volume = old->GetVolume();
        pitch = old->GetPitch();
        pan = old->GetPan();
    }
    SlotSource source = state.paths[slot];
    std::unique_ptr<SoundEffect> fresh =
        source.bytes ? std::make_unique<SoundEffect>(state.engine.get(), source.bytes)
                     : std::make_unique<SoundEffect>(
                           state.engine.get(), reinterpret_cast<const PathChar*>(source.path.c_str()));
    LoadSlot(slot, std::move(fresh), std::move(source));
    SoundEffectInstance& instance = *state.instances[slot];
    instance.SetVolume(volume);
    instance.SetPitch(pitch);
    instance.SetPan(pan);
}

BRELLOW_HOT SoundEffect& LoadedSound(uint32_t slot) {
    CheckSlot(slot);
    SoundEffect* sound = State().effects[slot].get();
    if (!sound) Refuse(kEmptySlot, "Slot %u is empty: load a sound into it first", slot);
    return *sound;
}

// Controls need no engine: slots left without one (a busy device's retry that failed
// too) store their instance's levels, as detached slots do after any engine loss.
SoundEffectInstance& LoadedInstance(uint32_t slot) {
    if (State().engine || State().effects.empty()) CheckSlot(slot);
    else CheckSlotInRange(slot);
    SoundEffectInstance* instance = State().instances[slot].get();
    if (!instance) Refuse(kEmptySlot, "Slot %u is empty: load a sound into it first", slot);
    return *instance;
}

void ResizeTables(uint32_t count) {
    LibraryState& state = State();
    const size_t oldCount = state.effects.size();
    for (size_t i = count; i < oldCount; ++i) state.effects[i].reset();
    for (size_t i = count; i < oldCount; ++i) state.instances[i].reset();
    // Capacity was reserved by the caller, so none of these can fail.
    state.effects.resize(count);
    state.instances.resize(count);
    state.paths.resize(count);
    if (count < oldCount) {
        // Give a shrunk table's memory back (shrink_to_fit keeps the table on failure).
        state.effects.shrink_to_fit();
        state.instances.shrink_to_fit();
        state.paths.shrink_to_fit();
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }
}

}  // namespace detail

DirectX::AudioEngine* EngineInUse() noexcept { return State().engine.get(); }
size_t SlotCount() noexcept { return State().effects.size(); }
void RequireSlot(uint32_t slot) { CheckSlot(slot); }
DirectX::SoundEffect& LoadedSoundAt(uint32_t slot) { return LoadedSound(slot); }
DirectX::SoundEffectInstance* InstanceAt(uint32_t slot) noexcept {
    LibraryState& state = State();
    return slot < state.instances.size() ? state.instances[slot].get() : nullptr;
}

void LoadFileIntoSlot(uint32_t slot, const PathChar* path) {
    CheckSlot(slot);
    auto sound = std::make_unique<SoundEffect>(State().engine.get(), path);
    LoadSlot(slot, std::move(sound), SlotSource{CopyPath(path), nullptr});
}

}  // namespace brellow::api
