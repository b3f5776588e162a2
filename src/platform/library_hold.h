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

// Systems without DllMain: the library's own unload (or the process's exit) has begun.
// From then on no reference to the library can be taken, so no thread may be left
// running its code.
void MarkLibraryLeaving() noexcept;
bool LibraryLeaving() noexcept;

#if !defined(_WIN32)
// A reference (dlopen) to this library, or to the program when it is linked in, that keeps
// it mapped until dlclose'd; null when none can be had.
void* ReferenceThisLibrary() noexcept;
#endif

}  // namespace brellow::platform

namespace brellow::platform {

// Asks the host's C runtime to call `closeGraph` from its exit(), while the process's other
// threads still run: where the process ends with an audio graph open, the system ends the
// graph's threads wherever they are, and under Wine that crashes now and then. Once per
// load of the library; a no-op where exits need nothing of the kind.
void CloseGraphAtHostExit(void (*closeGraph)()) noexcept;

// The library leaves the process: the call above is no longer made.
void ForgetHostExitCall() noexcept;

// True once the system has begun to end the process (the other threads are gone or going).
bool ProcessEndUnderWay() noexcept;

}  // namespace brellow::platform
