// A hook over FAudio's own functions, linked into a test program: the program's
// definitions take the place of the library's for every caller in the process, and
// forward to the real ones. A test arms one call to fail, or to stall, on a thread other
// than its own (the audio thread, where one-shots are applied).
#pragma once

#include <cstdint>

namespace brellow::test::hook {

// The next SubmitSourceBuffer (or Start) made off the arming thread returns `result`
// without reaching FAudio.
void FailNextSubmitOffThisThread(uint32_t result);
void FailNextStartOffThisThread(uint32_t result);
// The next SubmitSourceBuffer made off the arming thread sleeps `ms` after FAudio has
// queued the buffer, before it returns.
void StallNextSubmitOffThisThread(int ms);
// The next SubmitSourceBuffer made off the arming thread sleeps `ms` before it reaches
// FAudio (a thread preempted on its way in).
void StallBeforeNextSubmitOffThisThread(int ms);
// True once the armed call has been reached (it may still be stalling).
bool ArmedCallReached();
// True while an armed stall sleeps.
bool Stalling();
// Source voices created and destroyed through FAudio so far.
uint64_t SourceVoicesCreated();
uint64_t SourceVoicesDestroyed();

}  // namespace brellow::test::hook
