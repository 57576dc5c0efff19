// The board layer of the real image on the virtual board: flavour and version, pinout, power
// outputs, LV and HV rails, the control pins and the LED pin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

#include "sim/cpu/cpu.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

const std::string HIZ_IO_BOX = "I/O connector pinout:\r\n"
                               "+---   -------+\r\n"
                               "|x x x 3V3 GND|\r\n"
                               "|x x x LV  5V |\r\n"
                               "+-------------+\r\n";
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
        const size_t from = output().size();
        const std::string echo = typed_at_hiz(line);
        type(line + "\r");
        if (!wait_for(echo, ticks_from_ms(100))) {
            ADD_FAILURE() << "no echo of " << line << "; console: " << output().substr(from);
            return "";
        }
        const size_t start = output().find(echo, from) + echo.size();
        if (!wait_for(HIZ_PROMPT, ticks_from_ms(1000))) {
            ADD_FAILURE() << "no prompt after " << line << "; console: " << output().substr(from);
            return "";
        }
        const size_t end = output().find(HIZ_PROMPT, start);
        EXPECT_EQ(wait_quiet(), "") << line;
        return output().substr(start, end - start);
    }
};

class SystemBoardFlavour : public SystemBoard, public ::testing::WithParamInterface<bool> {
  protected:
    bool light() const { return GetParam(); }
};

std::string flavour_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Light" : "Full";
}

// The voltage printed as "<prefix><number>V\r\n" in `text`, NaN when the line is not there.
double printed_voltage(const std::string& text, const std::string& prefix) {
    const std::regex line(std::regex_replace(prefix, std::regex(R"([\\^$.|?*+()\[\]{}/])"), R"(\$&)") +
                          R"(([0-9]+\.[0-9]{2})V\r\n)");
    std::smatch match;
    if (!std::regex_search(text, match, line)) {
        return NAN;
    }
    return std::strtod(match[1].str().c_str(), nullptr);
}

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
                  "b|bootloader\t\treboot into DFU bootloader\r\n");
}

INSTANTIATE_TEST_SUITE_P(Flavours, SystemBoardFlavour, ::testing::Bool(), flavour_name);

TEST_F(SystemBoard, BootloaderCommandEndsInTheBootloader) {
    boot();
    board().console_type("b\r");
    expect_firmware_stop();
    EXPECT_EQ(board().run_for(ticks_from_ms(10)), qxsim::BoardStop::BOOTLOADER);
}

TEST_F(SystemBoard, PowerOutputsReportTheirRails) {
    boot();
    const std::string off = "5V power rail: off\r\n3V3 power rail: off\r\n";
    EXPECT_EQ(answer("P"), off);

    const std::string on = answer("P on");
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
        const double volts = printed_voltage(text, c.intent);
        EXPECT_NEAR(volts, c.volts, 0.05) << c.argument << ": " << text;
        EXPECT_EQ(text.rfind(c.intent, 0), 0u) << c.argument << ": " << text;
    }
}

TEST_F(SystemBoard, LvCommandWithoutArgumentNamesTheSource) {
    boot();
    EXPECT_EQ(answer("L"), "external voltage input: 0.00V\r\n");
    answer("L 3.3");
    EXPECT_NEAR(printed_voltage(answer("LV"), "adjustable voltage regulator used: "), 3.3, 0.05);
    answer("L 5");
    EXPECT_NEAR(printed_voltage(answer("L"), "5V power rail used: "), 5.0, 0.1);
}

TEST_F(SystemBoard, LvCommandRefusesNotANumber) {
    boot();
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
    EXPECT_EQ(answer("H"), NOT_RECOGNIZED);
    EXPECT_EQ(answer("H 12"), NOT_RECOGNIZED);
    EXPECT_EQ(answer("HV 12"), NOT_RECOGNIZED);
}

} // namespace
} // namespace qx_test
