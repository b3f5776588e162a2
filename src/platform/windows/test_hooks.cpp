// Test hooks that have no effect on Windows: events come straight from the system
// here, so there is no creation to fail on purpose. Tests that need it skip Windows.
#include "platform/system.h"

namespace brellow::platform::testing {

void FailEventCreations(int) {}

}  // namespace brellow::platform::testing
