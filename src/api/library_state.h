// The exported layer's process-wide state: the current engine and the two slot tables.
#pragma once

namespace brellow::api {

// Destroys the current engine, then the effect slots, then the instance slots, in
// ascending slot order. When the process is terminating the platform's audio thread
// may already be gone: then nothing that waits on it runs and the memory a voice may
// still read is left to the operating system. Safe to call more than once.
void ShutdownLibrary(bool processTerminating) noexcept;

}  // namespace brellow::api
