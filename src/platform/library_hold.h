// How long this library stays in its host's process, and what it keeps of the platform.
#pragma once

namespace brellow::platform {

// Keeps this library loaded while an audio graph may exist. On Windows its unload runs
// under the loader lock, which the graph's thread needs in order to end, so a graph left
// open there could never be closed; elsewhere nothing needs it.
void HoldLibraryLoaded() noexcept;

// Once no graph is left: a later unload takes the library for real.
void ReleaseLibraryHold() noexcept;

// Forgets the platform's entry points, so that the next engine looks them up (and takes
// the hold) again.
void ForgetAudioEntryPoints() noexcept;

}  // namespace brellow::platform
