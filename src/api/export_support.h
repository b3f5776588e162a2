// What the exported functions outside exports.cpp share with it: the one boundary every
// export runs through, the slot tables, and the codes of the layer's own refusals.
#pragma once

#include "platform/system.h"
#include "platform/xaudio2.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <type_traits>

namespace DirectX {
class AudioEngine;
class SoundEffect;
class SoundEffectInstance;
}  // namespace DirectX

namespace brellow::api {

// The exported layer's own refusals (the same values as the BRELLOW_E_ names of brellow.h).
inline constexpr HRESULT kNoEngine = static_cast<HRESULT>(0x8000000Eu);
inline constexpr HRESULT kBadSlot = static_cast<HRESULT>(0x8000000Bu);
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND), the code the platform gives for no device.
inline constexpr HRESULT kEmptySlot = platform::kNoDevice;
inline constexpr HRESULT kBadUtf8 = static_cast<HRESULT>(0x80070459u);

// A call refused by the exported layer, with the code BrellowLastErrorCode gives for it.
class refusal : public std::runtime_error {
public:
    refusal(HRESULT code, const char* text) : std::runtime_error(text), result(code) {}
    HRESULT get_result() const noexcept { return result; }

private:
    HRESULT result;
};

// The code of a failure caught at the boundary: its own HRESULT where it carries one.
HRESULT FailureCode(const std::exception& failure) noexcept;

// Runs `operation` as every export runs: under the library's lock, inside the catch-all
// that records the failure's text and code. False when it raised.
bool RunExport(void (*operation)(void*), void* context) noexcept;

template <typename Operation>
bool AtBoundary(Operation&& operation) noexcept {
    using Held = std::remove_reference_t<Operation>;
    return RunExport([](void* context) { (*static_cast<Held*>(context))(); },
                     static_cast<void*>(&operation));
}

// The calling thread's last code; takes no lock.
HRESULT LastErrorCode() noexcept;

// Inside AtBoundary only.
DirectX::AudioEngine* EngineInUse() noexcept;
size_t SlotCount() noexcept;
// Raises (no engine, slot out of range) as every slot export does.
void RequireSlot(uint32_t slot);
// Raises for an empty slot too.
DirectX::SoundEffect& LoadedSoundAt(uint32_t slot);
// Null for an empty slot or one out of range.
DirectX::SoundEffectInstance* InstanceAt(uint32_t slot) noexcept;
// CreateSoundEffectInstance's work: the checks, the load and the slot's new contents.
void LoadFileIntoSlot(uint32_t slot, const platform::PathChar* path);

}  // namespace brellow::api
