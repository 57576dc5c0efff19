// The 1-wire mode on the virtual board: the real image drives PC9 from TIM5 while 1-Wire devices on
// I/O pin 6 answer with real slot timing and measure the master's. Every test ends (TearDown) with
// zero timing violations counted by the devices, as part of the board's violation count.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/onewire_bus.hpp"
#include "sim/devices/onewire_devices.hpp"
#include "sim/mcu/gpio.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

using qxsim::OneWireInterval;

std::string hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", v);
    return text;
}

std::string run(const std::string& cmd) {
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        return "";
    }
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        out += line;
    }
    pclose(p);
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class SystemOneWire : public BoardTest {
  protected:
    // Boots a board with `devices` on the line and enters the mode with the given answers
    // (empty: embedded pull-up, no power).
    void enter(const std::vector<std::string>& devices, const std::string& pullup = "",
               const std::string& power = "") {
        qxsim::BoardOptions options;
        options.onewire_devices = devices;
        boot(options);
        command("mode 1-wire");
        command(pullup);
        const std::string started = command(power);
        ASSERT_NE(started.find("1-Wire: "), std::string::npos) << started;
    }
    // A long action or search: the quiet period must outlast the slots between two output lines.
    std::string slow(const std::string& line, cycles_t timeout = ticks_from_ms(5000)) {
        type(line + "\r");
        // Longer than the waits the action strings ask for (a conversion's 800 ms).
        return wait_quiet(ticks_from_ms(900), timeout);
    }
    const qxsim::OneWireBus& bus() { return board().onewire_bus(); }
    void print_timing() { std::printf("%s", bus().report().c_str()); }
};

const std::vector<std::string> CROWDED = {
    "pullup",
    "ds18b20:temp=21.5,serial=0x00000B5E1E01",
    "ds18b20:temp=30.5,th=28,tl=-10,serial=0x00000B5E1E02",
    "serial:family=0x01,serial=0x000001A2B3C4",
    "serial:family=0x2D,serial=0x000000C0FFEE",
    "serial:family=0x20,serial=0x0000000A1A2A,alarm",
    "serial:family=0x99,serial=0x000000000042",
};

TEST_F(SystemOneWire, SearchListsEveryDeviceWithItsFamilyInTreeOrder) {
    enter(CROWDED, "2");
    const std::string out = slow("search");
    // The walk takes the 0 branch first at every conflict, bit 0 first.
    const std::vector<std::string> expected = {
        "0x4c0000000a1a2a20: family code=0x20 (possible device(s): DS2450), serial number=0x0000000a1a2a, CRC=0x4c (OK)",
        "0xa200000b5e1e0228: family code=0x28 (possible device(s): DS18B20), serial number=0x00000b5e1e02, CRC=0xa2 (OK)",
        "0xfb00000b5e1e0128: family code=0x28 (possible device(s): DS18B20), serial number=0x00000b5e1e01, CRC=0xfb (OK)",
        "0x7a000001a2b3c401: family code=0x01 (possible device(s): DS1990R/DS2401/DS2411/DS2490A), serial "
        "number=0x000001a2b3c4, CRC=0x7a (OK)",
        "family code=0x99 (possible device(s): unknown), serial number=0x000000000042",
        "0x1d000000c0ffee2d: family code=0x2d (possible device(s): DS1972/DS2431), serial number=0x000000c0ffee, "
        "CRC=0x1d (OK)",
    };
    size_t at = out.find("slave presence detected\r\nsearching ROM codes:\r\n");
    ASSERT_NE(at, std::string::npos) << out;
    for (const std::string& line : expected) {
        const size_t next = out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << out;
        at = next;
    }
    EXPECT_NE(out.find("6 ROM code(s) found\r\n", at), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "(OK)"), 6u) << out;
    print_timing();
}

TEST_F(SystemOneWire, EverySlotFallsInsideTheStandardSpeedWindows) {
    enter(CROWDED, "2");
    slow("search");
    slow("a [ 0xcc 0xbe r:9 ] [ 0x33 r:8 ]");
    struct Window {
        OneWireInterval kind;
        double min_us, max_us;
    };
    const Window windows[] = {
        {OneWireInterval::RESET_LOW, 480, 1e9}, {OneWireInterval::RESET_HIGH, 480, 1e9},
        {OneWireInterval::WRITE0_LOW, 60, 120},  {OneWireInterval::WRITE1_LOW, 1, 15},
        {OneWireInterval::READ_LOW, 1, 15},      {OneWireInterval::RECOVERY, 1, 1e9},
        {OneWireInterval::SLOT, 61, 240},
    };
    for (const Window& w : windows) {
        const qxsim::OneWireStat& s = bus().stat(w.kind);
        SCOPED_TRACE(qxsim::onewire_interval_name(w.kind));
        EXPECT_GT(s.count, 0u);
        EXPECT_GE(s.min_us, w.min_us);
        EXPECT_LE(s.max_us, w.max_us);
        EXPECT_EQ(s.violations, 0u);
    }
    // Write 0 holds to the 62 us compare event, a 1 releases at 7 us, a read at 1 us, each plus the
    // handler's latency and whatever console interrupt ran when the event fell due.
    EXPECT_GE(bus().stat(OneWireInterval::WRITE0_LOW).min_us, 62.0);
    EXPECT_LT(bus().stat(OneWireInterval::WRITE0_LOW).max_us, 70.0);
    EXPECT_GE(bus().stat(OneWireInterval::WRITE1_LOW).min_us, 7.0);
    EXPECT_LT(bus().stat(OneWireInterval::WRITE1_LOW).max_us, 12.0);
    EXPECT_GE(bus().stat(OneWireInterval::READ_LOW).min_us, 1.0);
    EXPECT_LT(bus().stat(OneWireInterval::READ_LOW).max_us, 5.0);
    print_timing();
}

TEST_F(SystemOneWire, ThermometerConversionAndScratchpadWithItsCrc) {
    enter({"pullup", "ds18b20:temp=-10.125,th=40,tl=-20"}, "2");
    std::string out = slow("a [ 0xcc 0x44 ] m:800 [ 0xcc 0xbe r:9 ]");
    EXPECT_NE(out.find("start transaction: slave presence detected\r\nwrite: 0xcc\r\nwrite: 0x44\r\nend transaction"),
              std::string::npos)
        << out;
    auto* t = dynamic_cast<qxsim::Ds18b20*>(board().onewire_devices().at(0));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->conversions(), 1u);
    const auto pad = t->scratchpad();
    // -10.125 C at 12 bits: 0xFF5E; TH 40, TL -20, 12-bit configuration, then the CRC.
    EXPECT_EQ(pad[0], 0x5E);
    EXPECT_EQ(pad[1], 0xFF);
    std::string reads;
    for (uint8_t b : pad) {
        reads += "read: " + hex2(b) + "\r\n";
    }
    EXPECT_NE(out.find(reads), std::string::npos) << out;
    EXPECT_EQ(qxsim::onewire_crc8(pad.data(), 9), 0);
}

TEST_F(SystemOneWire, AlarmSearchFindsOnlyDevicesInAlarmState) {
    enter(CROWDED, "2");
    // Before any conversion only the serial device that reports alarm takes part.
    std::string out = slow("s alarm");
    EXPECT_NE(out.find("searching ROM codes with alarm:\r\n0x4c0000000a1a2a20: family code=0x20"), std::string::npos)
        << out;
    EXPECT_NE(out.find("1 ROM code(s) with alarm found"), std::string::npos) << out;
    slow("a [ 0xcc 0x44 ] m:800");
    out = slow("s alarm");
    EXPECT_NE(out.find("0xa200000b5e1e0228: family code=0x28"), std::string::npos) << out;
    EXPECT_EQ(out.find("0xfb00000b5e1e0128"), std::string::npos) << out;
    EXPECT_NE(out.find("2 ROM code(s) with alarm found"), std::string::npos) << out;
}

TEST_F(SystemOneWire, AlarmSearchWithNoDeviceInAlarmListsNothing) {
    enter({"pullup", "ds18b20", "serial:family=0x01"}, "2");
    const std::string out = slow("search alarm");
    EXPECT_NE(out.find("searching ROM codes with alarm:\r\nno device answered the search\r\n0 ROM code(s) with alarm found"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("0x0000000000000000"), std::string::npos) << out;
}

TEST_F(SystemOneWire, EmptyBusReportsNoPresenceAndNoCountLine) {
    enter({"pullup"}, "2");
    // With no device on the line the bus monitor times nothing: the reset pulses are counted here,
    // as lows of at least 480 us on the pin.
    struct Lows {
        unsigned resets = 0;
        qxsim::cycles_t fell = 0;
    };
    auto lows = std::make_shared<Lows>(); // the listener lives as long as the board
    qxsim::QuorvexBoard* b = &board();
    board().net("io6").on_change([lows, b](bool level) {
        const qxsim::cycles_t t = b->now();
        if (!level) {
            lows->fell = t;
        } else if (t - lows->fell >= ticks_from_us(480)) {
            ++lows->resets;
        }
    });
    std::string out = slow("search");
    EXPECT_NE(out.find("slave presence not detected\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("found"), std::string::npos) << out;
    out = slow("a [ r ]");
    EXPECT_NE(out.find("start transaction: slave presence not detected\r\nread: 0xff\r\nend transaction"),
              std::string::npos)
        << out;
    EXPECT_EQ(lows->resets, 2u);
    EXPECT_EQ(bus().resets(), 0u);
    EXPECT_EQ(bus().presence_pulses(), 0u);
}

// Leaving the mode inside its dialogue, before TIM5 was ever clocked, touches none of TIM5's
// registers (the teardown counts an access with its clock off as a violation) and leaves the pin
// a floating input; the mode entered again afterwards works.
TEST_F(SystemOneWire, LeftDuringItsDialogueLeavesTheTimerAlone) {
    qxsim::BoardOptions options;
    options.onewire_devices = {"pullup", "serial:family=0x01,serial=0x000001A2B3C4"};
    boot(options);
    for (const std::vector<std::string>& answers : {std::vector<std::string>{}, std::vector<std::string>{"2"}}) {
        SCOPED_TRACE(std::to_string(answers.size()) + " answer(s) given");
        command("mode 1-wire");
        for (const std::string& a : answers) {
            command(a);
        }
        type("\x04");
        EXPECT_NE(wait_quiet().rfind(HIZ_PROMPT), std::string::npos);
        EXPECT_EQ(board().gpio(2).config_of(9), 0x4u) << "PC9 a floating input";
        EXPECT_EQ(board().violation_count(), 0u);
    }
    command("mode 1-wire");
    command("2");
    command("");
    const std::string out = slow("search");
    EXPECT_NE(out.find("1 ROM code(s) found"), std::string::npos) << out;
}

TEST_F(SystemOneWire, CrcErrorIsListedAsErrorWithAZeroCode) {
    enter({"pullup", "serial:family=0x01,serial=0x123456,badcrc"}, "2");
    const std::string out = slow("search");
    EXPECT_NE(out.find("0x0000000000000000: family code=0x00 (possible device(s): unknown), serial "
                       "number=0x000000000000, CRC=0x00 (ERROR)\r\n1 ROM code(s) found"),
              std::string::npos)
        << out;
}

// No pull-up at all (embedded chosen, LV never set; or nothing on an external one), and a line
// shorted to ground: warnings, and the pin released when the mode is left.
TEST_F(SystemOneWire, LineNotPulledUpIsWarnedAndLeftSafe) {
    for (const auto& [devices, pullup] : {std::pair{std::vector<std::string>{"ds18b20"}, std::string("2")},
                                          std::pair{std::vector<std::string>{"short", "pullup", "ds18b20"}, std::string("2")},
                                          std::pair{std::vector<std::string>{"ds18b20"}, std::string("1")}}) {
        SCOPED_TRACE(devices.front() + " pull-up " + pullup);
        enter(devices, pullup);
        std::string out = slow("a [ 0xcc ]");
        // A line held low reads as a presence pulse: the warning before it says why.
        EXPECT_NE(out.find("WARNING: data line does not seem to be pulled up\r\nstart transaction: "), std::string::npos)
            << out;
        out = slow("search");
        EXPECT_NE(out.find("WARNING: the data line needs to be pulled up\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("searching"), std::string::npos) << out;
        command("mode hiz");
        EXPECT_EQ(board().gpio(2).config_of(9), 0x4u) << "PC9 a floating input again";
        TearDown();
    }
}

TEST_F(SystemOneWire, KeyDuringLongSearchStopsAfterTheCurrentDeviceAndIsNotTyped) {
    std::vector<std::string> devices = {"pullup"};
    for (unsigned i = 0; i < 24; ++i) {
        devices.push_back("serial:family=0x01,serial=" + std::to_string(0x1000 + 37 * i));
    }
    enter(devices, "2");
    type("s\r");
    ASSERT_TRUE(wait_for("searching ROM codes:\r\n"));
    ASSERT_TRUE(wait_for("(OK)\r\n"));
    type("x");
    const std::string out = wait_quiet(ticks_from_ms(50));
    const size_t listed = count_of(out, "(OK)") + 1;
    EXPECT_LT(listed, 24u) << out;
    EXPECT_NE(out.find(std::to_string(listed) + " ROM code(s) found\r\n"), std::string::npos) << out;
    // The prompt comes back empty: the key was taken by the search.
    EXPECT_EQ(out.substr(out.size() - 8), "1-Wire: ") << out;
}

// The search command after one stopped by a key goes on with the devices not listed yet: together
// the two list every device once; the one after them starts a new enumeration and lists all.
TEST_F(SystemOneWire, SearchAfterAKeyResumesTheEnumeration) {
    std::vector<std::string> devices = {"pullup"};
    for (unsigned i = 0; i < 24; ++i) {
        devices.push_back("serial:family=0x01,serial=" + std::to_string(0x1000 + 37 * i));
    }
    enter(devices, "2");
    type("s\r");
    ASSERT_TRUE(wait_for("(OK)\r\n"));
    type("x");
    const std::string out = wait_quiet(ticks_from_ms(50));
    const size_t listed = count_of(out, "(OK)") + 1;
    const std::string rest = slow("s");
    EXPECT_EQ(rest.find("no device answered"), std::string::npos) << rest;
    EXPECT_EQ(count_of(rest, "(OK)") + listed, 24u) << rest;
    // Each listed line starts with the 18 characters of its code before ": family code=".
    for (size_t at = out.find(": family code="); at != std::string::npos; at = out.find(": family code=", at + 1)) {
        ASSERT_GE(at, 18u);
        const std::string code = out.substr(at - 18, 18);
        EXPECT_EQ(rest.find(code), std::string::npos) << code << " listed twice";
    }
    const std::string again = slow("s");
    EXPECT_EQ(count_of(again, "(OK)"), 24u) << again;
    EXPECT_NE(again.find("24 ROM code(s) found"), std::string::npos) << again;
}

TEST_F(SystemOneWire, SigrokDecodesTheSearchFromTheVcd) {
    enter(CROWDED, "2");
    const std::string vcd = ::testing::TempDir() + "onewire_search.vcd";
    board().start_vcd(vcd);
    slow("search");
    board().flush_vcd();
    const std::string decoded =
        run("sigrok-cli -I vcd:downsample=64 -i '" + vcd + "' -P onewire_link:owr=io6,onewire_network -A onewire_network 2>&1");
    EXPECT_EQ(count_of(decoded, "ROM command: 0xf0 'Search ROM'"), 6u) << decoded;
    for (const char* rom : {"0x4c0000000a1a2a20", "0xa200000b5e1e0228", "0xfb00000b5e1e0128", "0x7a000001a2b3c401",
                            "0x1d000000c0ffee2d"}) {
        EXPECT_NE(decoded.find(std::string("ROM: ") + rom), std::string::npos) << rom << "\n" << decoded;
    }
    std::remove(vcd.c_str());
}

// A parasitic DS18B20 needs the strong pull-up within 10 us of Convert T. The mode powers the line
// only at "]", after the write's report is printed: far later, so the device browns out and its
// scratchpad keeps the power-on 85 C. Recorded as the board behaves today.
TEST_F(SystemOneWire, ParasiticThermometerMissesTheStrongPullUpDeadline) {
    enter({"pullup", "ds18b20:temp=25.0625,parasitic"}, "2", "2");
    std::string out = slow("a [ 0xcc 0xb4 r ]");
    EXPECT_NE(out.find("read: 0x00\r\n"), std::string::npos) << "a parasitic device answers 0\n" << out;
    out = slow("a [ 0xcc 0x44 ] m:800 [ 0xcc 0xbe r:2 ]");
    EXPECT_NE(out.find("end transaction and provide power on data line"), std::string::npos) << out;
    auto* t = dynamic_cast<qxsim::Ds18b20*>(board().onewire_devices().at(0));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->power_failures(), 1u);
    EXPECT_EQ(t->conversions(), 0u);
    EXPECT_NE(out.find("read: 0x50\r\nread: 0x05\r\n"), std::string::npos) << out;
}

} // namespace
} // namespace qx_test
