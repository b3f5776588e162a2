// The chunk walk on its own: the strict limit, the pad byte after an odd size, and the
// bytes-read bound that no header read may cross.
#include "wave/wav_file.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

namespace {

using namespace brellow::testing;
using DirectX::LocateChunk;

constexpr uint32_t Id(const char (&id)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(id[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[3])) << 24;
}

Bytes Chunks(std::initializer_list<Chunk> chunks) {
    Bytes out;
    for (const Chunk& chunk : chunks) PutBytes(out, ChunkBytes(chunk));
    return out;
}

TEST(LocateChunk, FindsTheFirstMatchStepping8PlusSize) {
    const Bytes bytes = Chunks({{"JUNK", Bytes(3, 0), {}, false},   // odd: next at 11
                                {"data", Bytes(5, 0), {}, false},   // at 11
                                {"data", Bytes(2, 0), {}, false}});
    const uint8_t* end = bytes.data() + bytes.size();
    EXPECT_EQ(LocateChunk(bytes.data(), end, Id("JUNK"), end), bytes.data());
    EXPECT_EQ(LocateChunk(bytes.data(), end, Id("data"), end), bytes.data() + 11);
    EXPECT_EQ(LocateChunk(bytes.data(), end, Id("fmt "), end), nullptr);
    // Identifiers are the four bytes as they stand, so case matters.
    EXPECT_EQ(LocateChunk(bytes.data(), end, Id("DATA"), end), nullptr);
}

// After an odd payload the walk takes the pad byte when the padded position looks more
// like a header than the unpadded one, and stays unpadded on a tie.
TEST(LocateChunk, PadByteIsFollowedWhereItIsThere) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t found;  // offset of "data"
    };
    const Case cases[] = {
        {"Padded", Chunks({{"JUNK", Bytes(3, 0), {}, true}, {"data", Bytes(4, 0), {}, false}}), 12},
        {"Unpadded", Chunks({{"JUNK", Bytes(3, 0), {}, false}, {"data", Bytes(4, 0), {}, false}}), 11},
        {"PaddedTwice", Chunks({{"JUNK", Bytes(3, 0), {}, true}, {"LIST", Bytes(1, 0), {}, true},
                                {"data", Bytes(4, 0), {}, false}}), 22},
        // The size byte is printable ('A'), so the padded position reads "ataA" with a
        // fitting size of 0: a tie, which the unpadded header wins.
        {"UnpaddedPrintableSizeByte",
         Chunks({{"JUNK", Bytes(3, 0), {}, false}, {"data", Bytes(0x41, 0), {}, false}}), 11},
        // Only a printable identifier at the padded position, its payload cut off.
        {"PaddedPayloadPastTheEnd",
         Chunks({{"JUNK", Bytes(3, 0), {}, true}, {"data", Bytes(4, 0), 400, false}}), 12},
        {"EvenSizeNeverPadded",
         Chunks({{"JUNK", Bytes(4, 0), {}, false}, {"data", Bytes(4, 0), {}, false}}), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* start = c.bytes.data();
        const uint8_t* end = start + c.bytes.size();
        EXPECT_EQ(LocateChunk(start, end, Id("data"), end), start + c.found);
    }
}

TEST(LocateChunk, HeaderEndingAtTheLimitIsNotExamined) {
    const Bytes bytes = Chunks({{"JUNK", Bytes(0), {}, false}, {"data", Bytes(8, 0), {}, false}});
    const uint8_t* start = bytes.data();
    const uint8_t* end = start + bytes.size();
    EXPECT_EQ(LocateChunk(start, start + 16, Id("data"), end), nullptr);
    EXPECT_EQ(LocateChunk(start, start + 17, Id("data"), end), start + 8);
    EXPECT_EQ(LocateChunk(start, start, Id("JUNK"), end), nullptr);
    EXPECT_EQ(LocateChunk(start, start + 8, Id("JUNK"), end), nullptr);
    EXPECT_EQ(LocateChunk(start, start + 9, Id("JUNK"), end), start);
}

// Our choice where the limit lies past the bytes read: a header that is not wholly
// inside them ends the search with nothing found. The bytes past `end` here hold a
// matching header that must never be read.
TEST(LocateChunk, WalkPastTheBytesReadFindsNothing) {
    Bytes bytes = Chunks({{"JUNK", Bytes(4, 0), {}, false},
                          {"data", Bytes(4, 0), {}, false},
                          {"data", Bytes(4, 0), {}, false}});
    const uint8_t* start = bytes.data();
    const uint8_t* limit = start + bytes.size();
    for (size_t cut : {size_t{12}, size_t{16}, size_t{19}}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(LocateChunk(start, limit, Id("data"), start + cut), nullptr);
    }
    EXPECT_EQ(LocateChunk(start, limit, Id("data"), start + 20), start + 12);
}

TEST(LocateChunk, HugeSizeDoesNotWrapTheWalk) {
    const Bytes bytes = Chunks({{"JUNK", Bytes(8, 0), 0xFFFFFFF8u, false}, {"data", Bytes(4, 0), {}, false}});
    const uint8_t* end = bytes.data() + bytes.size();
    EXPECT_EQ(LocateChunk(bytes.data(), end, Id("data"), end), nullptr);
}

TEST(LocateChunk, NullArgumentsFindNothing) {
    const Bytes bytes = Chunks({{"data", Bytes(4, 0), {}, false}});
    const uint8_t* end = bytes.data() + bytes.size();
    EXPECT_EQ(LocateChunk(nullptr, end, Id("data"), end), nullptr);
    EXPECT_EQ(LocateChunk(bytes.data(), end, Id("data"), nullptr), nullptr);
    EXPECT_EQ(LocateChunk(bytes.data(), nullptr, Id("data"), end), nullptr);
}

}  // namespace
