// Packet tables that do not fit their data are refused at load, with their reason,
// whether the platform plays xWMA itself or the library decodes it.
#include "xwma_files.h"

#include "engine/audio_engine.h"
#include "fake_platform.h"
#include "sound/sound_effect.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <string>

namespace brellow::testing {
namespace {

// Each row pairs an edit of one fixture with text its load must fail with, or null for a load that
// must succeed. The test splits the mono fixture, checks the figures the rows depend on, and
// writes the edited bytes to a temporary file. It then constructs a sound from that file against a
// fake platform. The outcome is judged from the exception caught and from the fake's call log,
// once for each decoding mode the suite is instantiated with.
struct TableCase {
    const char* name;
    // The parts arrive by value, so a row may edit them without touching the copy held by the
    // test.
    std::function<Bytes(XwmaParts)> make;  // a damaged copy of the mono fixture
    const char* reason;                    // part of the load's message; null: it loads
};

// Builds the dpds payload anew from the numbers. Changing p.table alone has no effect on p.dpds,
// so rows that edit entries must come through here.
Bytes WithTable(const XwmaParts& p, std::vector<uint32_t> table) {
    return JoinXwma(p.fmt, TablePayload(table), p.data);
}

// The expected numbers follow from 5 packets of 436 bytes, 2180 in all. One byte less is 2179,
// 2180 / 435 leaves 5 over, and 2180 / 218 gives 10 packets. Messages count entries from one, so
// table[2] is entry 3.
const TableCase kCases[] = {
    {"Fits", [](XwmaParts p) { return JoinXwma(p.fmt, p.dpds, p.data); }, nullptr},
    {"FewerEntriesThanPackets", [](XwmaParts p) { p.table.pop_back(); return WithTable(p, p.table); },
     "its packet table has 4 entries for 5 packets"},
    {"MoreEntriesThanPackets", [](XwmaParts p) { p.table.push_back(p.table.back() + 4096); return WithTable(p, p.table); },
     "its packet table has 6 entries for 5 packets"},
    {"Decreasing", [](XwmaParts p) { p.table[2] = p.table[1] - 2; return WithTable(p, p.table); },
     "its packet table decreases at entry 3 of 5"},
    {"WrappedLastEntry", [](XwmaParts p) { p.table[4] = 16; return WithTable(p, p.table); },
     "decreases at entry 5 of 5"},
    {"ZeroFirstEntry", [](XwmaParts p) { p.table[0] = 0; return WithTable(p, p.table); },
     "the first packet decodes to nothing"},
    {"AllZero", [](XwmaParts p) { return WithTable(p, std::vector<uint32_t>(5, 0)); },
     "the first packet decodes to nothing"},
    {"DataCutInsideAPacket", [](XwmaParts p) { p.data.pop_back(); return JoinXwma(p.fmt, p.dpds, p.data); },
     "its xWMA data (2179 bytes) is not a whole number of its 436-byte packets"},
    {"DataOnePacketShort", [](XwmaParts p) { p.data.resize(p.data.size() - 436); return JoinXwma(p.fmt, p.dpds, p.data); },
     "its packet table has 5 entries for 4 packets"},
    {"PacketSizeNotDividingTheData", [](XwmaParts p) { SetU16(p.fmt, 12, 435); return JoinXwma(p.fmt, p.dpds, p.data); },
     "is not a whole number of its 435-byte packets"},
    {"PacketSizeHalved", [](XwmaParts p) { SetU16(p.fmt, 12, 218); return JoinXwma(p.fmt, p.dpds, p.data); },
     "its packet table has 5 entries for 10 packets"},
    {"NoTable", [](XwmaParts p) { return WavBuilder("XWMA").Add("fmt ", p.fmt).Add("data", p.data).Build(); },
     "without a packet table"},
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class PacketTable : public ::testing::TestWithParam<std::tuple<TableCase, bool>> {};

TEST_P(PacketTable, IsRefusedAtLoadWithItsReason) {
    const auto& [c, platformDecodes] = GetParam();
    const XwmaParts parts = SplitXwma(ReadBytes(XwmaFixture("tone440_44100_mono_64k.xwma")));
    ASSERT_TRUE(parts.ok);
    // The rows index up to table[4] and quote counts of 5, so a different fixture must stop here
    // and not fail in confusing ways later.
    ASSERT_EQ(parts.table.size(), 5u);
    ASSERT_EQ(parts.data.size(), 5u * 436);

    FakeOptions options;
    options.decodesWma = platformDecodes;
    // Declared before the engine, so the engine is built on the fake and destroyed before it.
    FakePlatformGuard fake(options);
    DirectX::AudioEngine engine;
    TempFile file(c.make(parts));
    // Taken after the engine exists, so only calls made by the load are counted.
    const size_t mark = fake->Mark();
    try {
        DirectX::SoundEffect sound(&engine, file.widePath().c_str());
        EXPECT_EQ(c.reason, nullptr) << "loaded";
        if (platformDecodes) {
            XAUDIO2_BUFFER buffer;
            XAUDIO2_BUFFER_WMA wma;
            EXPECT_TRUE(sound.DescribeBuffer(buffer, wma));
            EXPECT_EQ(wma.PacketCount, 5u);
        }
    } catch (const DirectX::detailed_failure& e) {
        // Must come before the find below, which needs a non-null string.
        ASSERT_NE(c.reason, nullptr) << e.detail();
        EXPECT_EQ(e.get_result(), E_FAIL);
        EXPECT_NE(e.detail().find(c.reason), std::string::npos) << e.detail();
        EXPECT_NE(e.detail().find("intialize"), std::string::npos) << e.detail();
    }
    // A refused file reaches no voice.
    EXPECT_TRUE(fake->Calls(LogFilter().Ops({"CreateSourceVoice"}).From(mark)).empty());
}

// Without a decoder in the build the table is still judged first, on every platform.
INSTANTIATE_TEST_SUITE_P(Xwma, PacketTable,
                         ::testing::Combine(::testing::ValuesIn(kCases),
#if defined(_WIN32)
                                            ::testing::Values(true)
#else
                                            ::testing::Bool()
#endif
                                                ),
                         [](const auto& info) {
                             // Joins row and mode into a unique test name, such as
                             // Fits_LibraryDecodes.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_PlatformDecodes" : "_LibraryDecodes");
                         });

}  // namespace
}  // namespace brellow::testing
