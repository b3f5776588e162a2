/*
 * Checks an xWMA packet table against the size of its data and puts a failed check into words.
 * CheckPacketTable stops at the first fault and records it with the numbers behind it;
 * DescribePacketTableFault turns that record into a clause and must be given the same format, data
 * size and entry count, since the record does not hold them all.
 */
#include "wave/xwma_packets.h"

#include <cstdio>
#include <cstring>

namespace DirectX {
namespace {

// The 64-bit factor keeps the byte offset from wrapping for large indexes; the copy allows an
// unaligned table.
uint32_t Entry(const uint32_t* table, uint32_t i) {
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(table) + 4ull * i, sizeof(value));
    return value;
}

}  // namespace

PacketTableCheck CheckPacketTable(const WAVEFORMATEX* format, uint32_t dataBytes,
                                  const uint32_t* table, uint32_t entries) noexcept {
    PacketTableCheck check;
    WAVEFORMATEX record;
    // 16 bytes reach past the block alignment and stop before cbSize, which stays unset and must
    // not be read.
    std::memcpy(&record, format, 16);
    const uint32_t packetBytes = record.nBlockAlign;
    if (!table || entries == 0) {
        check.fault = PacketTableFault::Missing;
        return check;
    }
    // Set before the tests below so that a failed check still reports the count; the guard avoids
    // dividing by zero.
    check.packets = packetBytes ? dataBytes / packetBytes : 0;
    if (packetBytes == 0 || dataBytes % packetBytes != 0) {
        check.fault = PacketTableFault::PartialPacket;
        return check;
    }
    if (entries != check.packets) {
        check.fault = PacketTableFault::EntryCount;
        return check;
    }
    // Entries are running totals, so equal neighbours pass and only a drop is a fault: 4096, 8192,
    // 8192 is accepted with 8192 decoded bytes, while 4096, 8192, 6000 fails at entry 2.
    uint32_t previous = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t value = Entry(table, i);
        // Stored before the tests, so an early return leaves the index of the faulty entry.
        check.entry = i;
        if (i == 0 && value == 0) {
            check.fault = PacketTableFault::ZeroFirst;
            return check;
        }
        if (value < previous) {
            check.fault = PacketTableFault::Decreasing;
            return check;
        }
        previous = value;
    }
    // No entry is at fault, so the index goes back to 0.
    check.entry = 0;
    check.decodedBytes = previous;
    return check;
}

std::string DescribePacketTableFault(const PacketTableCheck& check, const WAVEFORMATEX* format,
                                     uint32_t dataBytes, uint32_t entries) {
    WAVEFORMATEX record;
    std::memcpy(&record, format, 16);
    char text[256];
    switch (check.fault) {
        case PacketTableFault::None: return "its packet table fits its data";
        case PacketTableFault::Missing:
            return "it is xWMA without a packet table ('dpds' chunk), so it cannot be played: "
                   "encode it again with one";
        case PacketTableFault::PartialPacket:
            std::snprintf(text, sizeof(text),
                          "its xWMA data (%u bytes) is not a whole number of its %u-byte packets: "
                          "the file is cut short or damaged", dataBytes, record.nBlockAlign);
            break;
        case PacketTableFault::EntryCount:
            std::snprintf(text, sizeof(text),
                          "its packet table has %u entries for %u packets of data: the file is "
                          "damaged", entries, check.packets);
            break;
        case PacketTableFault::ZeroFirst:
            return "its packet table says the first packet decodes to nothing: the file is damaged";
        case PacketTableFault::Decreasing:
            // Entries are counted from 1 in the text: index 2 of 3 reads "entry 3 of 3".
            std::snprintf(text, sizeof(text),
                          "its packet table decreases at entry %u of %u (entries are running "
                          "totals): the file is damaged", check.entry + 1, entries);
            break;
    }
    return text;
}

}  // namespace DirectX
