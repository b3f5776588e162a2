// Decoding xWMA where the audio back end cannot: whether it can, and a decoder for the
// packets of one file. Pure data in, interleaved float out; no audio-graph calls.
#pragma once

#include "platform/xaudio2.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brellow::platform {

// True when the back end under the engine plays xWMA buffers itself (with their packet
// table); false when the library must decode them at load. Host thread only.
bool BackendDecodesWma();

struct WmaStream {
    uint32_t formatTag = 0;  // 0x161 or 0x162
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t avgBytesPerSecond = 0;
    uint32_t packetBytes = 0;  // the format's block alignment
    // The record's own codec bytes past cbSize (WMA Pro needs them; WMA v2 files have none).
    const uint8_t* codecData = nullptr;
    uint32_t codecDataBytes = 0;
    const uint8_t* packets = nullptr;
    uint32_t packetCount = 0;
};

enum class WmaDecodeStatus {
    Ok,
    // No decoder in this build or on this system: `reason` says what to install.
    Unavailable,
    // The decoder does not take this kind of stream (for example WMA Pro on a build
    // without it).
    Unsupported,
    // A packet did not decode: `reason` names it.
    BadData,
    OutOfMemory,
};

struct WmaDecodeResult {
    WmaDecodeStatus status = WmaDecodeStatus::Ok;
    std::string reason;
};

// Decodes every packet, in order, appending interleaved float frames to `out` until it
// holds `maxFrames` (anything the decoder gives past that is dropped). Never raises.
WmaDecodeResult DecodeWmaPackets(const WmaStream& stream, uint64_t maxFrames,
                                 std::vector<float>& out) noexcept;

namespace testing {
// Overrides what BackendDecodesWma answers: 1 yes, 0 no, -1 the back end's own answer.
void SetBackendDecodesWma(int answer);
// Makes the decoder behave as if its library were missing (true), or restores it.
void HideWmaDecoderLibrary(bool hidden);
}  // namespace testing

}  // namespace brellow::platform
