#include "platform/wma_decoder.h"

namespace brellow::platform {

// XAudio2 plays xWMA buffers with their packet table.
bool BackendDecodesWmaItself() { return true; }

}  // namespace brellow::platform
