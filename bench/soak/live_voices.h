// Counts source voices and the buffers playing on them by standing between the engine
// and the real back end (through the platform's entry-point hook), so the soak measures
// what the platform sees without looking inside the engine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brellow::soak {

// Before the first engine: later engines get the counting platform.
void InstallVoiceCounter();
// Voices with a buffer submitted and not yet ended: those producing sound now.
size_t LiveVoices();
// Processing passes whose start the engine has handled, over every engine: a one-shot
// handed to the audio thread is submitted there, so it plays from the next one.
uint64_t PassesStarted();
// Source voices created and not yet destroyed.
size_t AllocatedVoices();

}  // namespace brellow::soak
