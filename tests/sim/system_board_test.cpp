// The board layer of the real image on the virtual board: flavour and version, pinout, power
// outputs, LV and HV rails, the control pins and the LED pin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sim/board/board_wiring.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/mcu/adc.hpp"
#include "sim/mcu/gpio.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

// Boots the firmware on a simulated board, types console commands and checks the reply text as
// well as the electrical state the simulator reports. Where a reply matters, answer() cuts it out
// of the console output, and printed_voltage() picks a measured number from it so that it can be
// compared within a tolerance. The pin and LED tests look past the console at port registers,
// board wiring and the waveform on PA8. Each test boots first, with any board options set
// beforehand. After that, rails and pins keep their state from one command to the next, so the
// order of commands and table rows is part of what is tested.
const std::string HIZ_IO_BOX = "I/O connector pinout:\r\n"
                               "+---   -------+\r\n"
                               "|x x x 3V3 GND|\r\n"
                               "|x x x LV  5V |\r\n"
                               "+-------------+\r\n";
// Printed ahead of the I/O box on a full board and left out on a light one. The boxes are compared
// whole, so spacing and line ends count.
const std::string HIZ_RSCAN_BOX = "RS/CAN connector pinout:\r\n"
                                  "+----------+\r\n"
                                  "|x x x x HV|\r\n"
                                  "+----------+\r\n";
const std::string NOT_RECOGNIZED = "command not recognized. enter help to list commands\r\n";

class SystemBoard : public BoardTest {
  protected:
    // The answer of a command typed at the HiZ prompt: what comes between the echo and the next
    // prompt, which follows the settling waits of the rails (up to 100 ms). Nothing may follow it.
    std::string answer(const std::string& line) {
        // Remembers where this command's output begins. A test may send the same command twice, as
        // with "P", and the searches must not find the earlier exchange.
        const size_t from = output().size();
        const std::string echo = typed_at_hiz(line);
        type(line + "\r");
        if (!wait_for(echo, ticks_from_ms(100))) {
            // The function returns a string, so a fatal assertion, which needs a void function,
            // cannot be used here. The failure is recorded and the empty reply lets the caller's
            // own checks run on.
            ADD_FAILURE() << "no echo of " << line << "; console: " << output().substr(from);
            return "";
        }
        const size_t start = output().find(echo, from) + echo.size();
        if (!wait_for(HIZ_PROMPT, ticks_from_ms(1000))) {
            ADD_FAILURE() << "no prompt after " << line << "; console: " << output().substr(from);
            return "";
        }
        const size_t end = output().find(HIZ_PROMPT, start);
        // Runs after `end` is fixed, so late output is reported as a failure but does not change
        // the reply that is returned.
        EXPECT_EQ(wait_quiet(), "") << line;
        return output().substr(start, end - start);
    }
};

// The parameter is handed straight to boot(), where true means a light board and false a full one.
class SystemBoardFlavour : public SystemBoard, public ::testing::WithParamInterface<bool> {
  protected:
    bool light() const { return GetParam(); }
};

// Gives the test instances readable suffixes in place of the indices 0 and 1.
std::string flavour_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Light" : "Full";
}

// The voltage printed as "<prefix><number>V\r\n" in `text`, NaN when the line is not there.
double printed_voltage(const std::string& text, const std::string& prefix) {
    // The prefix is literal text, so its regex metacharacters are escaped first: "LV rail set to
    // 3.29V: " becomes "LV rail set to 3\.29V: ". Without that the dot would match any character.
    // In the replacement, $& stands for the character that was matched.
    const std::regex line(std::regex_replace(prefix, std::regex(R"([\\^$.|?*+()\[\]{}/])"), R"(\$&)") +
                          R"(([0-9]+\.[0-9]{2})V\r\n)");
    // The search is not anchored, so the prefix may stand anywhere in the text. Callers that need
    // it at the very start check that separately with rfind.
    std::smatch match;
    if (!std::regex_search(text, match, line)) {
        // NaN makes a following EXPECT_NEAR fail, because no comparison with NaN is true. A
        // missing line therefore cannot pass as 0 V.
        return NAN;
    }
    return std::strtod(match[1].str().c_str(), nullptr);
}

// Both spellings of the command must give the same text, with the RS/CAN box first.
TEST_F(SystemBoard, PinoutInHizOnAFullBoardShowsBothConnectors) {
    boot(false);
    EXPECT_EQ(answer("p"), HIZ_RSCAN_BOX + HIZ_IO_BOX);
    EXPECT_EQ(answer("pinout"), HIZ_RSCAN_BOX + HIZ_IO_BOX);
}

TEST_F(SystemBoard, PinoutInHizOnALightBoardShowsTheIoConnectorOnly) {
    boot(true);
    EXPECT_EQ(answer("p"), HIZ_IO_BOX);
}

TEST_P(SystemBoardFlavour, VersionReportOfABoardWithAFloatingVersionPin) {
    // The ID is set after boot and before the first command, so the report has to show the words
    // as they are when the command runs.
    boot(light());
    // Words with leading zeros: each is printed as eight lower-case digits, lowest address first.
    board().cpu().system_memory().set_unique_id({0x00ab12cd, 0x00000001, 0xdeadbeef});
    const std::string report = std::string("Quorvex flavor: ") + (light() ? "light" : "full") +
                               "\r\n"
                               "hardware version: 0\r\n"
                               "firmware date: 2018-08-11\r\n"
                               "device ID: 00ab12cd00000001deadbeef\r\n";
    EXPECT_EQ(answer("v"), report);
    EXPECT_EQ(answer("version"), report);
}

// The listing order is the reverse of the lookup order: top level, global, HV, the mode's own.
TEST_P(SystemBoardFlavour, HelpListsTheGlobalAndTheHizCommands) {
    // The whole listing is compared as one string, so a command added, removed, reworded or moved
    // makes this test fail. On a light board `hv` is empty and the HV line disappears without
    // leaving a blank line.
    boot(light());
    const std::string hv = light() ? ""
                                   : "H|HV [voltage]\tset voltage on high voltage power rail (0, 3.3-24V), "
                                     "or read voltage on pin\r\n";
    EXPECT_EQ(answer("help"),
              "available commands:\r\n"
              "m|mode [mode]\tselect mode\r\n"
              "q|quit\t\tquit current mode\r\n"
              "R|reset\t\treset board\r\n"
              "h|help\t\tdisplay help\r\n"
              "p|pinout\t\tshow connector pinout\r\n"
              "P|power [on|off]\tswitch 3V3 and 5V power rails on/off, or read internal voltages\r\n"
              "L|LV [voltage]\tset voltage on low voltage power rail (0, 0.3-4.8, 5V), or read "
              "voltage on pin\r\n" +
                  hv +
                  "v|version\t\tshow hardware and firmware version\r\n"
                  "b|bootloader\t\treboot into DFU bootloader\r\n"
                  "s|self-test [halt]\tperform board self-test (optional halt on error)\r\n"
                  "t|pins-test [halt]\tperform connector pins test (optional halt on error)\r\n");
}

// Bool() supplies false and then true, so each TEST_P of this suite runs once as Full and once as
// Light.
INSTANTIATE_TEST_SUITE_P(Flavours, SystemBoardFlavour, ::testing::Bool(), flavour_name);

// The command is typed directly instead of through answer(), which would wait for a prompt that
// does not come once the board has entered the bootloader. The stop is announced to the fixture
// before the simulation runs on.
TEST_F(SystemBoard, BootloaderCommandEndsInTheBootloader) {
    boot();
    board().console_type("b\r");
    expect_firmware_stop();
    EXPECT_EQ(board().run_for(ticks_from_ms(10)), qxsim::BoardStop::BOOTLOADER);
    // The echo left the line whole before the reset.
    const std::string echo = typed_at_hiz("b");
    // Guards the subtraction below. With less output than the echo the unsigned difference would
    // wrap to a huge position and substr would throw.
    ASSERT_GE(output().size(), echo.size());
    EXPECT_EQ(output().substr(output().size() - echo.size()), echo);
}

TEST_F(SystemBoard, PowerOutputsReportTheirRails) {
    boot();
    // This text holds no measured number, so replies with the rails off can be compared exactly.
    // With the rails on, only the headline is fixed and the voltages get a tolerance.
    const std::string off = "5V power rail: off\r\n3V3 power rail: off\r\n";
    EXPECT_EQ(answer("P"), off);

    const std::string on = answer("P on");
    // rfind with position 0 can match only at the start of the string, so this is a starts-with
    // test.
    EXPECT_EQ(on.rfind("power rails switched on\r\n", 0), 0u) << on;
    EXPECT_NEAR(printed_voltage(on, "5V power rail: "), 5.0, 0.1) << on;
    EXPECT_NEAR(printed_voltage(on, "3V3 power rail: "), 3.3, 0.05) << on;
    const std::string reading = answer("power");
    EXPECT_NEAR(printed_voltage(reading, "5V power rail: "), 5.0, 0.1) << reading;
    EXPECT_NEAR(printed_voltage(reading, "3V3 power rail: "), 3.3, 0.05) << reading;

    EXPECT_EQ(answer("P off"), "power rails switched off\r\n" + off);
    EXPECT_EQ(answer("P"), off);
}

TEST_F(SystemBoard, PowerRefusesAnyOtherOption) {
    boot();
    // The options are case-sensitive and must match to the end: "On" differs in case, "on x" has a
    // tail and "off " a trailing space. The refusal repeats the argument unchanged, including that
    // space.
    for (const std::string option : {"junk", "On", "on x", "off "}) {
        EXPECT_EQ(answer("P " + option), "option malformed: " + option + "\r\n") << option;
    }
    // Nothing was switched on meanwhile.
    EXPECT_EQ(answer("P"), "5V power rail: off\r\n3V3 power rail: off\r\n");
}

struct lv_case_t {
    const char* argument;
    const char* intent;
    double volts; // measured afterwards, within 0.05 V
};

TEST_F(SystemBoard, LvCommandSetsTheRailAndReportsTheMeasuredVoltage) {
    // All rows run on one boot, so each starts from the rail its predecessor left. The last row
    // switches off from the 5 V feed, while the first one starts with the rail already off.
    const lv_case_t cases[] = {
        {"0", "LV rail switched off: ", 0.0},
        // Up to 0.3 V the rail is switched off, whatever the text says.
        {"0.2", "LV rail set to 0.20V: ", 0.0},
        // 0.3 as a float lies just above 0.3, so the regulator runs at its lowest setting.
        {"0.3", "LV rail set to 0.30V: ", 0.3},
        // The console's "%.2f" truncates: 3.3, stored just below 3.3, shows as 3.29.
        {"3.3", "LV rail set to 3.29V: ", 3.3},
        {"5", "LV rail set to 5.00V: ", 5.0},
        {"0", "LV rail switched off: ", 0.0},
    };
    boot();
    for (const auto& c : cases) {
        const std::string text = answer(std::string("L ") + c.argument);
        // The intent holds the requested voltage and the number after it is the measured one. For
        // "0.2" the reply reads "LV rail set to 0.20V: " followed by about 0.00V, and only that
        // second number is returned.
        const double volts = printed_voltage(text, c.intent);
        EXPECT_NEAR(volts, c.volts, 0.05) << c.argument << ": " << text;
        EXPECT_EQ(text.rfind(c.intent, 0), 0u) << c.argument << ": " << text;
    }
}

TEST_F(SystemBoard, LvCommandWithoutArgumentNamesTheSource) {
    boot();
    // With neither the regulator nor the 5 V feed in use, the rail is taken to be supplied from
    // outside, and here nothing is connected.
    EXPECT_EQ(answer("L"), "external voltage input: 0.00V\r\n");
    // The reply is dropped, but answer() still waits for the prompt, so the rail has settled
    // before the next reading.
    answer("L 3.3");
    EXPECT_NEAR(printed_voltage(answer("LV"), "adjustable voltage regulator used: "), 3.3, 0.05);
    answer("L 5");
    EXPECT_NEAR(printed_voltage(answer("L"), "5V power rail used: "), 5.0, 0.1);
}

TEST_F(SystemBoard, LvCommandRefusesNotANumber) {
    boot();
    // The rail is given a known source first. A refusal that also switched the rail off would
    // otherwise go unnoticed.
    answer("L 5");
    EXPECT_EQ(answer("L nan"), "LV rail unchanged: voltage is not a number\r\n");
    // The rail is still fed from 5 V.
    EXPECT_NEAR(printed_voltage(answer("L"), "5V power rail used: "), 5.0, 0.1);
}

struct hv_case_t {
    const char* argument;
    const char* intent;
    double volts; // measured afterwards, within 2 %
};

TEST_F(SystemBoard, HvCommandSetsTheRailOnAFullBoard) {
    const hv_case_t cases[] = {
        {"0", "high voltage rail switched off: ", 0.0},
        {"3.28", "high voltage rail switched off: ", 0.0},
        {"12", "high voltage rail set to 12.00V: ", 12.0},
        // 3.3 is settable: the text and the regulator switch off only below 3.29.
        {"3.3", "high voltage rail set to 3.29V: ", 3.3},
        // Clamped to the regulator's 24 V.
        {"30", "high voltage rail set to 30.00V: ", 24.0},
        {"0", "high voltage rail switched off: ", 0.0},
    };
    boot(false);
    EXPECT_EQ(answer("H"), "high voltage regulator switched off: 0.00V\r\n");
    for (const auto& c : cases) {
        const std::string text = answer(std::string("H ") + c.argument);
        EXPECT_EQ(text.rfind(c.intent, 0), 0u) << c.argument << ": " << text;
        // The fixed 0.05 V keeps the window open at 0 V, where 2 % would be nothing. At 12 V the
        // margin is 0.29 V and at the clamped 24 V it is 0.53 V.
        EXPECT_NEAR(printed_voltage(text, c.intent), c.volts, 0.02 * c.volts + 0.05)
            << c.argument << ": " << text;
    }
    answer("H 12");
    EXPECT_NEAR(printed_voltage(answer("HV"), "high voltage regulator switched on: "), 12.0, 0.25);
    EXPECT_EQ(answer("H nan"), "high voltage rail unchanged: voltage is not a number\r\n");
    EXPECT_NEAR(printed_voltage(answer("H"), "high voltage regulator switched on: "), 12.0, 0.25);
}

TEST_F(SystemBoard, HvCommandIsUnknownOnALightBoard) {
    boot(true);
    // The bare command is refused as well as the one with a voltage, so a light board cannot read
    // the HV rail either.
    EXPECT_EQ(answer("H"), NOT_RECOGNIZED);
    EXPECT_EQ(answer("H 12"), NOT_RECOGNIZED);
    EXPECT_EQ(answer("HV 12"), NOT_RECOGNIZED);
}

struct version_case_t {
    const char* name;
    // No value differs from 0.0: the first leaves the pin unconnected, the second drives it to
    // ground. Both must report version '0'.
    std::optional<double> volts; // none: the pin floats
    char version;
};

class SystemBoardVersion : public SystemBoard, public ::testing::WithParamInterface<version_case_t> {};

// The window around 3.0 V is open at both ends. Right at 2.8 V or 3.2 V the ADC's resolution
// (one code is about 0.8 mV) decides on which side the reading falls, so the edges are tested
// 10 mV outside.
TEST_P(SystemBoardVersion, HardwareVersionFollowsTheVersionPin) {
    qxsim::BoardOptions options;
    options.version_voltage = GetParam().volts;
    boot(options);
    const std::string report = answer("v");
    // The line end is part of the search text, so a longer version string that merely begins with
    // the expected character does not match.
    EXPECT_NE(report.find(std::string("hardware version: ") + GetParam().version + "\r\n"), std::string::npos)
        << report;
}

// The rows at 2.79 V and 3.21 V lie 10 mV outside the window, about twelve ADC codes, while 2.85 V
// and 3.15 V lie 50 mV inside. The names become test names, which may not contain a dot, hence
// "2V85".
INSTANTIATE_TEST_SUITE_P(
    Versions, SystemBoardVersion,
    ::testing::Values(version_case_t{"Floating", std::nullopt, '0'}, version_case_t{"At3V0", 3.0, 'A'},
                      version_case_t{"At2V85", 2.85, 'A'}, version_case_t{"At3V15", 3.15, 'A'},
                      version_case_t{"Below2V8", 2.79, '0'}, version_case_t{"Above3V2", 3.21, '0'},
                      version_case_t{"At1V5", 1.5, '0'}, version_case_t{"At0V", 0.0, '0'}),
    [](const ::testing::TestParamInfo<version_case_t>& info) { return std::string(info.param.name); });

TEST_F(SystemBoard, PowerOnReportsAMalfunctioningRail) {
    qxsim::BoardOptions options;
    // Only the 3V3 rail is off its nominal value. The headline must change because of it, yet both
    // rails are still measured and reported, with 5 V unaffected.
    options.faults.rail3v3 = 3.7;
    boot(options);
    const std::string on = answer("P on");
    EXPECT_EQ(on.rfind("power rails switched on but malfunctioning\r\n", 0), 0u) << on;
    EXPECT_NEAR(printed_voltage(on, "3V3 power rail: "), 3.7, 0.05) << on;
    EXPECT_NEAR(printed_voltage(on, "5V power rail: "), 5.0, 0.1) << on;
}

TEST_F(SystemBoard, PowerOnMeasuresEachRailTwiceAgainstTheReference) {
    boot();
    // Taken after boot, so conversions made during start-up do not count.
    const uint64_t before = board().adc1().conversions();
    answer("P on");
    // Switching judges both rails, the report reads both again: four measurements, each a
    // conversion of the internal reference and one of the rail.
    EXPECT_EQ(board().adc1().conversions() - before, 8u);
}

// A pin's configuration nibble (CNF << 2 | MODE) and output latch.
struct pin_state_t {
    // Port letter at index 1, pin number from index 2 on. "PC15" gives port 2 and pin 15.
    const char* pin; // "PB3"
    unsigned config;
    bool latch;
};
// Nibbles of the STM32F1 port configuration registers. Open drain at 2 MHz, for instance, is CNF
// 01 and MODE 10, which makes 0110 or 0x6.
constexpr unsigned ANALOG = 0x0, FLOATING = 0x4, PUSH_PULL_2MHZ = 0x2, OPEN_DRAIN_2MHZ = 0x6;

class SystemBoardPins : public SystemBoard {
  protected:
    // Uses non-fatal checks, so one run lists every pin that is wrong, and `when` tells which step
    // it belongs to.
    void expect_pins(const std::vector<pin_state_t>& pins, const std::string& when) {
        for (const auto& p : pins) {
            const unsigned port = unsigned(p.pin[1] - 'A');
            const unsigned number = unsigned(std::atoi(p.pin + 2));
            const qxsim::GpioPort& gpio = board().gpio(port);
            EXPECT_EQ(gpio.config_of(number), p.config) << p.pin << " " << when;
            EXPECT_EQ(bool(gpio.odr() & (1u << number)), p.latch) << p.pin << " " << when;
        }
    }
};

// Every board control pin at its safe level; the connector's signal pins released.
const std::vector<pin_state_t> SAFE_COMMON = {
    {"PB3", OPEN_DRAIN_2MHZ, true}, {"PB4", OPEN_DRAIN_2MHZ, true},  {"PA6", PUSH_PULL_2MHZ, false},
    {"PA7", OPEN_DRAIN_2MHZ, true}, {"PA15", OPEN_DRAIN_2MHZ, true}, {"PA4", ANALOG, false},
    {"PB12", FLOATING, false},      {"PD2", FLOATING, false},        {"PB13", FLOATING, false},
    {"PC11", FLOATING, false},      {"PB11", FLOATING, false},       {"PC8", FLOATING, false},
    {"PB15", FLOATING, false},      {"PC12", FLOATING, false},       {"PB10", FLOATING, false},
    {"PC9", FLOATING, false},       {"PC6", FLOATING, false},        {"PB14", FLOATING, false},
    {"PC10", FLOATING, false},      {"PB0", ANALOG, false},          {"PB1", ANALOG, false},
    {"PC1", ANALOG, false},         {"PC2", ANALOG, false},          {"PC5", ANALOG, true},
};
// Checked together with SAFE_COMMON on a full board. PB5, PC7 and PC13 to PC15 appear again in
// UNTOUCHED_LIGHT, where they must still have the floating-input setting of the reset.
const std::vector<pin_state_t> SAFE_FULL = {
    {"PA5", ANALOG, false},          {"PA0", FLOATING, false},        {"PA1", FLOATING, false},
    {"PA2", FLOATING, false},        {"PA3", FLOATING, false},        {"PB5", OPEN_DRAIN_2MHZ, true},
    {"PC15", PUSH_PULL_2MHZ, false}, {"PC13", OPEN_DRAIN_2MHZ, true}, {"PC14", PUSH_PULL_2MHZ, false},
    {"PB8", FLOATING, false},        {"PB9", FLOATING, false},        {"PC7", OPEN_DRAIN_2MHZ, true},
};
// On a light board the transceivers' pins stay as the reset left them.
const std::vector<pin_state_t> UNTOUCHED_LIGHT = {
    {"PB5", FLOATING, false},  {"PC15", FLOATING, false}, {"PC13", FLOATING, false},
    {"PC14", FLOATING, false}, {"PC7", FLOATING, false},
};

TEST_F(SystemBoardPins, BringUpLeavesAFullBoardInTheSafeState) {
    boot(false);
    expect_pins(SAFE_COMMON, "after boot");
    expect_pins(SAFE_FULL, "after boot");
}

TEST_F(SystemBoardPins, BringUpOfALightBoardLeavesTheTransceiverPinsAlone) {
    boot(true);
    expect_pins(SAFE_COMMON, "after boot");
    expect_pins(UNTOUCHED_LIGHT, "after boot");
}

TEST_F(SystemBoardPins, CommandsDriveTheControlPinsAndAModeSwitchReleasesThem) {
    struct step_t {
        const char* line;
        bool outputs, lv_from_5v, lv_regulator, hv_regulator; // what the board does afterwards
        bool pb3, pb4, pa6, pa7;                              // the control pins' latches
    };
    // PB3, PB4 and PA7 act when low: they switch the outputs, the 5 V feed of LV and the HV
    // regulator. PA6 enables the LV regulator when high. The rows build on each other without a
    // reboot. "L 5" after "L 3.3" therefore finds the regulator still on, while "L 5" after "quit"
    // finds it off.
    const step_t steps[] = {
        {"P on", true, false, false, false, false, true, false, true},
        {"L 3.3", true, false, true, false, false, true, true, true},
        {"H 12", true, false, true, true, false, true, true, false},
        // The 5 V feed leaves the regulator's enable as it was.
        {"L 5", true, true, true, true, false, false, true, false},
        {"L 0", true, false, false, true, false, true, false, false},
        {"H 3.28", true, false, false, false, false, true, false, true},
        {"P off", false, false, false, false, true, true, false, true},
        {"L 2", false, false, true, false, true, true, true, true},
        {"H 20", false, false, true, true, true, true, true, false},
        {"P on", true, false, true, true, false, true, true, false},
        {"quit", false, false, false, false, true, true, false, true},
        {"L 5", false, true, false, false, true, false, false, true},
        {"mode hiz", false, false, false, false, true, true, false, true},
    };
    boot(false);
    for (const auto& s : steps) {
        command(s.line);
        // The wiring is read only after the console has fallen silent, so the settling waits of
        // the command are over.
        wait_quiet(ticks_from_ms(150));
        qxsim::BoardWiring& w = board().wiring();
        EXPECT_EQ(w.outputs_on(), s.outputs) << s.line;
        EXPECT_EQ(w.lv_from_5v(), s.lv_from_5v) << s.line;
        EXPECT_EQ(w.lv_regulator_on(), s.lv_regulator) << s.line;
        EXPECT_EQ(w.hv_regulator_on(), s.hv_regulator) << s.line;
        expect_pins({{"PB3", OPEN_DRAIN_2MHZ, s.pb3},
                     {"PB4", OPEN_DRAIN_2MHZ, s.pb4},
                     {"PA6", PUSH_PULL_2MHZ, s.pa6},
                     {"PA7", OPEN_DRAIN_2MHZ, s.pa7}},
                    s.line);
    }
    // The whole safe state is compared, not just the four control pins, so entering the mode must
    // restore what the bring-up set.
    expect_pins(SAFE_COMMON, "after mode hiz");
    expect_pins(SAFE_FULL, "after mode hiz");
}

TEST_F(SystemBoard, EmbeddedPullUpsStayOffInHiz) {
    boot(false);
    // Raises the LV rail first, so the pull-ups are checked with the regulator running.
    answer("L 3.3");
    EXPECT_FALSE(board().wiring().pull_ups_on());
}

// The LED pin over `span`: its edges and the time it spent high.
struct led_trace_t {
    unsigned edges = 0;
    cycles_t high = 0;
    bool ever_floating = false;
};

// The run's stop condition doubles as the sampler: each call compares the pin with its last known
// level. A falling edge adds the time since the preceding rise to `high`, and a rising edge only
// restarts the clock. Pulses shorter than the sampling step can be missed, but a PWM period of
// about 1 ms is far longer.
led_trace_t trace_led_pin(qxsim::QuorvexBoard& board, cycles_t span) {
    led_trace_t trace;
    qxsim::Net& pa8 = board.net("PA8");
    bool level = pa8.level();
    cycles_t since = board.now();
    const cycles_t end = board.now() + span;
    board.run_until(
        [&] {
            trace.ever_floating = trace.ever_floating || pa8.floating();
            if (pa8.level() != level) {
                trace.edges++;
                if (level) {
                    trace.high += board.now() - since;
                }
                since = board.now();
                level = pa8.level();
            }
            return board.now() >= end;
        },
        span + ticks_from_us(10), ticks_from_us(10));
    // A high phase still open at the end has no falling edge to close it. For a pin that stays
    // high throughout, this line contributes the entire time.
    if (level) {
        trace.high += board.now() - since;
    }
    return trace;
}

TEST_F(SystemBoard, HizKeepsTheLedPinSteadilyHigh) {
    boot();
    const led_trace_t trace = trace_led_pin(board(), ticks_from_ms(50));
    EXPECT_EQ(trace.edges, 0u);
    EXPECT_FALSE(trace.ever_floating);
    EXPECT_TRUE(board().net("PA8").level());
    // The second flag is the red LED. A steady high level on PA8 leaves it dark, and PWM on the
    // same pin lights both.
    EXPECT_EQ(board().leds(), (qxsim::LedState{true, false}));
}

TEST_F(SystemBoard, PowerOutputOnInHizShowsBothLedsWithPwm) {
    boot();
    answer("P on");
    // TIM1 at 72 MHz / 3296 with 22 ticks a period: high for 10 ticks, about 990 Hz.
    const led_trace_t trace = trace_led_pin(board(), ticks_from_ms(20));
    // Each period has two edges. The expected value is 39.32, so counts from 38 to 41 pass, which
    // leaves room for where in a period the trace begins.
    EXPECT_NEAR(double(trace.edges), 2 * 20 * 0.9830, 2.0);
    EXPECT_NEAR(double(trace.high) / double(ticks_from_ms(20)), 10.0 / 22.0, 0.03);
    EXPECT_FALSE(trace.ever_floating);
    EXPECT_EQ(board().leds(), (qxsim::LedState{true, true}));

    answer("P off");
    // In 30 ms a timer still running would produce around 60 edges, so zero shows that the PWM has
    // stopped.
    EXPECT_EQ(trace_led_pin(board(), ticks_from_ms(30)).edges, 0u);
    EXPECT_EQ(board().leds(), (qxsim::LedState{true, false}));
}

TEST_F(SystemBoard, RegulatorOnLightsTheRedLedToo) {
    boot(false);
    // Each supply is switched on and off again before the next one, so the red LED is tied to the
    // LV regulator, the HV regulator and the 5 V feed separately. The H commands need the full
    // board.
    for (const char* line : {"L 3.3", "L 0", "H 12", "H 0", "L 5", "L 0"}) {
        answer(line);
        const bool on = std::string(line) != "L 0" && std::string(line) != "H 0";
        EXPECT_EQ(board().leds(), (qxsim::LedState{true, on})) << line;
    }
}

} // namespace
} // namespace qx_test
