// The packet table ("dpds") of an xWMA file, checked against its data: the table is
// outside input, and the platform trusts it to say where each packet's audio ends.
#pragma once

#include "platform/xaudio2.h"

#include <cstdint>
#include <string>

namespace DirectX {

enum class PacketTableFault {
    None,
    Missing,          // no table, or an empty one
    PartialPacket,    // the data is not a whole number of packets
    EntryCount,       // more or fewer entries than packets
    ZeroFirst,        // the first packet decodes to nothing
    Decreasing,       // an entry below the one before it
};

struct PacketTableCheck {
    PacketTableFault fault = PacketTableFault::None;
    uint32_t packets = 0;      // whole packets in the data
    uint32_t entry = 0;        // the first entry at fault (0-based)
    uint64_t decodedBytes = 0; // the last entry: 16-bit bytes the whole sound decodes to
};

// `format` is a valid xWMA record (block alignment = packet size, not 0). The table may
// be unaligned.
PacketTableCheck CheckPacketTable(const WAVEFORMATEX* format, uint32_t dataBytes,
                                  const uint32_t* table, uint32_t entries) noexcept;

// One clause for a failed check, e.g. "its packet table has 4 entries for 5 packets".
std::string DescribePacketTableFault(const PacketTableCheck& check, const WAVEFORMATEX* format,
                                     uint32_t dataBytes, uint32_t entries);

}  // namespace DirectX
