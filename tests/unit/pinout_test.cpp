// The pinout command's drawing of both connectors, and the pin map it relies on.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "lib/quorvex_global.hpp"
#include "platform/gpio.hpp"
#include "tests/unit/console.hpp"

namespace {

// One drawing case: the board kind, the names loaded into both pinout arrays and the exact text
// due back. Slots are in pin order and null marks an unused pin. On the I/O connector slots 0, 2,
// 4, 6 and 8 form the upper line and 1, 3, 5, 7 and 9 the lower, both drawn from right to left.
struct pinout_case_t {
    const char* name;
    bool full;
    std::array<const char*, 10> io;
    std::array<const char*, 5> rscan;
    std::string expected; // without the CRs the console adds
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const pinout_case_t& c) {
    return os << c.name;
}

// What the console shows: every LF preceded by a CR.
std::string with_cr(const std::string& text) {
    // The CR goes in whatever precedes the LF, so a text that already held "\r\n" would come out
    // with two; expected texts must carry bare LFs.
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// The initialisers name just the first slots; the rest are value-initialised to null, so slots 4
// to 9 of HIZ_IO are drawn as x.
constexpr std::array<const char*, 10> HIZ_IO = {"GND", "5V", "3V3", "LV"};
constexpr std::array<const char*, 10> NO_IO = {};
constexpr std::array<const char*, 5> HIZ_RSCAN = {"HV"};
constexpr std::array<const char*, 5> NO_RSCAN = {};

// The gap in the top border spans the middle column and the space on each side of it: 3 characters
// here, where that column is a single x, and 6 in WideColumns, where it holds MOSI.
const std::string HIZ_IO_BOX = "I/O connector pinout:\n"
                               "+---   -------+\n"
                               "|x x x 3V3 GND|\n"
                               "|x x x LV  5V |\n"
                               "+-------------+\n";
const std::string HIZ_RSCAN_BOX = "RS/CAN connector pinout:\n"
                                  "+----------+\n"
                                  "|x x x x HV|\n"
                                  "+----------+\n";

class Pinout : public ::testing::TestWithParam<pinout_case_t> {
  protected:
    // The flag and both arrays are globals that outlive a test, so they go back to a light board
    // with no pins, even after a failed expectation.
    void TearDown() override {
        qx::quorvex_full = false;
        for (auto& slot : qx::quorvex_global_pinout_io) {
            slot = nullptr;
        }
        for (auto& slot : qx::quorvex_global_pinout_rscan) {
            slot = nullptr;
        }
    }
};

TEST_P(Pinout, DrawsTheConnectorsFromThePinoutArrays) {
    const pinout_case_t& c = GetParam();
    qx::quorvex_full = c.full;
    // Null slots are copied too, so the case defines the whole array and no earlier name shows
    // through.
    for (size_t i = 0; i < c.io.size(); ++i) {
        qx::quorvex_global_pinout_io[i] = c.io[i];
    }
    for (size_t i = 0; i < c.rscan.size(); ++i) {
        qx::quorvex_global_pinout_rscan[i] = c.rscan[i];
    }
    // Drops output left by earlier tests, which would otherwise be compared as part of this
    // drawing.
    qx_test::take_console();
    qx::quorvex_global_pinout(nullptr);
    EXPECT_EQ(qx_test::take_console(), with_cr(c.expected));
}

// When both connectors are drawn, RS/CAN comes first. A connector with no named pin is left out,
// and the "no pins" line appears when nothing is left to draw. The names become part of the test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Drawing, Pinout,
    ::testing::Values(
        pinout_case_t{"HizFull", true, HIZ_IO, HIZ_RSCAN, HIZ_RSCAN_BOX + HIZ_IO_BOX},
        pinout_case_t{"HizLight", false, HIZ_IO, NO_RSCAN, HIZ_IO_BOX},
        // A light board has no RS/CAN connector, whatever the array holds.
        pinout_case_t{"LightIgnoresRscan", false, HIZ_IO, HIZ_RSCAN, HIZ_IO_BOX},
        pinout_case_t{"NoPinsLight", false, NO_IO, NO_RSCAN, "no pins are used\n"},
        pinout_case_t{"NoPinsFull", true, NO_IO, NO_RSCAN, "no pins are used\n"},
        pinout_case_t{"NoPinsLightWithRscanNames", false, NO_IO, HIZ_RSCAN, "no pins are used\n"},
        pinout_case_t{"OnlyRscanFull", true, NO_IO, HIZ_RSCAN, HIZ_RSCAN_BOX},
        pinout_case_t{"Rs232",
                      true,
                      NO_IO,
                      {"HV", "RX", "TX", "CTS", "RTS"},
                      "RS/CAN connector pinout:\n"
                      "+----------------+\n"
                      "|RTS CTS TX RX HV|\n"
                      "+----------------+\n"},
        // A longer name widens its column for both lines; an empty slot is an x filled with
        // spaces to the width.
        pinout_case_t{"WideColumns",
                      false,
                      {"GND", "5V", "3V3", "LV", "MOSI", nullptr, nullptr, nullptr, nullptr, "CS"},
                      NO_RSCAN,
                      "I/O connector pinout:\n"
                      "+----      -------+\n"
                      "|x  x MOSI 3V3 GND|\n"
                      "|CS x x    LV  5V |\n"
                      "+-----------------+\n"},
        // Only the lower pin of a column named: the upper x is filled to the lower's width.
        pinout_case_t{"OnlySignalPins",
                      false,
                      {nullptr, nullptr, nullptr, nullptr, "SDA", "SCL", nullptr, "SCK", "NSS", nullptr},
                      NO_RSCAN,
                      "I/O connector pinout:\n"
                      "+-------     ---+\n"
                      "|NSS x   SDA x x|\n"
                      "|x   SCK SCL x x|\n"
                      "+---------------+\n"}),
    [](const ::testing::TestParamInfo<pinout_case_t>& info) { return std::string(info.param.name); });

TEST(PinMap, EveryGroupHasAtLeastTwoPinsAndItsFirstIsTheDocumentedOne) {
    // The pin of groups 1 to 6 that a one-pin-per-group walk takes: the lowest index of each.
    const std::pair<uint32_t, uint16_t> first[6] = {
        {qx::GPIOB, qx::GPIO11}, {qx::GPIOB, qx::GPIO10}, {qx::GPIOC, qx::GPIO6},
        {qx::GPIOB, qx::GPIO13}, {qx::GPIOB, qx::GPIO15}, {qx::GPIOB, qx::GPIO12},
    };
    for (uint8_t group = 1; group <= 6; ++group) {
        int count = 0;
        int lowest = -1;
        for (int i = 0; i < qx::QUORVEX_IO_PINS_NB; ++i) {
            if (qx::quorvex_io_groups[i] != group) {
                continue;
            }
            if (lowest < 0) {
                lowest = i;
            }
            ++count;
        }
        EXPECT_GE(count, 2) << "group " << int(group);
        // Must stop the test here: a group without pins leaves lowest at -1, which would index
        // before the start of the arrays below.
        ASSERT_GE(lowest, 0) << "group " << int(group);
        EXPECT_EQ(qx::quorvex_io_ports[lowest], first[group - 1].first) << "group " << int(group);
        EXPECT_EQ(qx::quorvex_io_pins[lowest], first[group - 1].second) << "group " << int(group);
    }
}

TEST(PinMap, EveryEntryIsOneDistinctPinOfPortBCOrD) {
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (int i = 0; i < qx::QUORVEX_IO_PINS_NB; ++i) {
        const uint32_t port = qx::quorvex_io_ports[i];
        const uint32_t pin = qx::quorvex_io_pins[i];
        EXPECT_TRUE(port == qx::GPIOB || port == qx::GPIOC || port == qx::GPIOD) << "entry " << i;
        // A single set bit passes: 0x0800 & 0x07FF is 0, while a two-pin mask such as 0x0C00 &
        // 0x0BFF leaves 0x0800.
        EXPECT_TRUE(pin != 0 && pin <= 0x8000 && (pin & (pin - 1)) == 0) << "entry " << i;
        // The set refuses a port and pin pair it already holds, and second is then false.
        EXPECT_TRUE(seen.insert({port, pin}).second) << "entry " << i << " repeats a pin";
        EXPECT_NE(qx::quorvex_io_names[i], nullptr) << "entry " << i;
    }
}

} // namespace
