#include "platform/wma_decoder.h"

namespace brellow::platform {

// Windows' back end decodes xWMA itself, so the library's decoder is never needed here;
// kept so that the load path is the same source everywhere.
WmaDecodeResult DecodeWmaPackets(const WmaStream&, uint64_t, std::vector<float>&) noexcept {
    return {WmaDecodeStatus::Unavailable, "xWMA is played by XAudio2 on Windows"};
}

namespace testing {
void HideWmaDecoderLibrary(bool) {}
}  // namespace testing

}  // namespace brellow::platform
