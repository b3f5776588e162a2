// Drives the exported C functions in any order with any arguments, on the fake
// platform with its own audio thread, and checks the promises the library makes to a
// host after every call: the documented result, BrellowLastError agreeing with it,
// a failed call changing nothing, and no platform misuse or leak once it is torn down.
// Shared by the fuzzer and by the replay test of its corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brellow::fuzzing {

// Installs the fake platform and writes the fixed set of hostile WAV files into a
// private directory (removed at exit). Safe to call more than once.
void SetUpExportDriver();

// Runs one input from a clean library and returns what was broken, or "" when the
// library kept every promise. Memory errors show up through the sanitizers instead.
std::string RunExportSequence(const uint8_t* data, size_t size);

// The same on the real back end built in (FAudio on Linux): whatever it was pointed at
// (SDL's disk or dummy driver, say) plays every sound. Nothing is injected there.
std::string RunExportSequenceOnBackEnd(const uint8_t* data, size_t size);

}  // namespace brellow::fuzzing
