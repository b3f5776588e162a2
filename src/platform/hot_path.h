// Marks the functions a one-shot play runs through on the host's thread. A host calls
// between sleeps, so every page the call touches is a TLB miss first (a nested page walk
// in a virtual machine); these functions lay over 15 pages of the library's code, and
// marked they share six.
#pragma once

#if defined(__GNUC__)
#define BRELLOW_HOT __attribute__((hot))
#else
#define BRELLOW_HOT
#endif
