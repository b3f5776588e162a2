#include "platform/wma_decoder.h"

namespace brellow::platform {

// Each back end's own answer.
bool BackendDecodesWmaItself();

namespace {
int g_answer = -1;
}

bool BackendDecodesWma() { return g_answer < 0 ? BackendDecodesWmaItself() : g_answer != 0; }

namespace testing {
void SetBackendDecodesWma(int answer) { g_answer = answer; }
}  // namespace testing

}  // namespace brellow::platform
