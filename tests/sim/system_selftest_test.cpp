// The board self-test of the real image on the virtual board: the healthy boards' transcript, each
// injected fault found with its own message, the safe state and the failure blinking afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board_wiring.hpp"
#include "sim/mcu/gpio.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

// CRL/CRH nibbles (CNF << 2 | MODE).
constexpr unsigned INPUT_FLOATING = 0x4, INPUT_PULL = 0x8, OUTPUT_2MHZ_PUSH_PULL = 0x2;

const std::string START = "performing self-test\r\n"
                          "remove all cables from connectors and press space to start (or any other key to "
                          "abort)\r\n";
const std::string HALT_WARNING =
    "WARNING: halting on error can cause hardware damages (press any key to exit halt state)\r\n";
const std::string ABORTED_FOR_SAFETY = "the test procedure has been aborted for safety reasons\r\n";

class SystemSelfTest : public BoardTest {
  protected:
    // Types the command, checks the start text, presses space and returns what follows up to the
    // next prompt.
    std::string run_self_test(const std::string& line = "s", const std::string& start = START) {
        type(line + "\r");
        EXPECT_TRUE(wait_for(typed_at_hiz(line)));
        EXPECT_TRUE(wait_for(start)) << output();
        type(" ");
        const size_t from = output().size();
        EXPECT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(3000))) << output().substr(from);
        const std::string text = output().substr(from);
        return text.substr(0, text.find(HIZ_PROMPT));
    }

    // Every connector-side pin and control pin as the safe state leaves them.
    void expect_safe_state() {
        EXPECT_FALSE(board().wiring().outputs_on());
        EXPECT_FALSE(board().wiring().lv_regulator_on());
        EXPECT_FALSE(board().wiring().hv_regulator_on());
        EXPECT_FALSE(board().wiring().lv_from_5v());
        EXPECT_FALSE(board().wiring().pull_ups_on());
        for (const auto& [io, pins] : qxsim::BoardWiring::io_groups()) {
            for (const char* pin : pins) {
                const unsigned port = unsigned(pin[1] - 'A');
                const unsigned n = unsigned(std::stoi(pin + 2));
                EXPECT_EQ(board().gpio(port).config_of(n), INPUT_FLOATING) << pin;
            }
        }
        if (!board().light()) {
            EXPECT_TRUE(board().can()->standby());
            EXPECT_FALSE(board().rs485()->driver_enabled());
            EXPECT_FALSE(board().rs485()->receiver_enabled());
            EXPECT_FALSE(board().rs232()->enabled());
        }
    }

    // The LEDs a person sees once the last change has had time to fade (20 ms of persistence).
    qxsim::LedState settled_leds() {
        board().run_for(ticks_from_ms(30));
        return board().leds();
    }

    // The failure blinking: blue and red alternate at 2 Hz, seen over a second.
    void expect_blinking() {
        bool blue = false, red = false;
        const uint64_t before = board().led_model().transitions();
        board().run_until(
            [&] {
                blue = blue || board().leds() == qxsim::LedState{true, false};
                red = red || board().leds() == qxsim::LedState{false, true};
                return false;
            },
            ticks_from_ms(1000), ticks_from_ms(10));
        EXPECT_TRUE(blue && red);
        EXPECT_GE(board().led_model().transitions() - before, 3u);
    }
};

TEST_F(SystemSelfTest, AHealthyLightBoardPasses) {
    boot(true);
    EXPECT_EQ(run_self_test(), "self-test running\r\nself-test succeeded\r\n");
    EXPECT_EQ((settled_leds()), (qxsim::LedState{true, false}));
    expect_safe_state();
}

TEST_F(SystemSelfTest, AHealthyFullBoardPasses) {
    boot(false);
    EXPECT_EQ(run_self_test("self-test"), "self-test running\r\nself-test succeeded\r\n");
    EXPECT_EQ((settled_leds()), (qxsim::LedState{true, false}));
    expect_safe_state();
}

TEST_F(SystemSelfTest, OnlyHaltIsTakenAsArgument) {
    boot(true);
    EXPECT_EQ(command("s HALT"), typed_at_hiz("s HALT") + "malformed argument\r\n" + HIZ_PROMPT);
    EXPECT_EQ(command("self-test now"),
              typed_at_hiz("self-test now") + "malformed argument\r\n" + HIZ_PROMPT);
}

TEST_F(SystemSelfTest, AnyKeyButSpaceAbortsBeforeAnythingIsSwitched) {
    boot(false);
    type("s\r");
    ASSERT_TRUE(wait_for(START));
    EXPECT_EQ((settled_leds()), (qxsim::LedState{false, true})); // red while waiting
    type("x");
    ASSERT_TRUE(wait_for("self-test aborted\r\n" + HIZ_PROMPT));
    expect_safe_state();
}

struct FaultCase {
    const char* name;
    const char* fault; // as --fault gives it
    bool light;
    const char* message;
};

class SystemSelfTestFault : public SystemSelfTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SystemSelfTestFault, IsFoundWithItsOwnMessage) {
    const FaultCase& c = GetParam();
    qxsim::BoardOptions options;
    options.light = c.light;
    ASSERT_EQ(qxsim::parse_fault(c.fault, options.faults), "");
    boot(options);
    EXPECT_EQ(run_self_test(), std::string("self-test running\r\n") + c.message + "\r\n" +
                                   ABORTED_FOR_SAFETY + "self-test failed\r\n");
    expect_safe_state();
    expect_blinking();
}

const FaultCase FAULTS[] = {
    {"Rail5vLow", "rail5v=3.5", true, "5V power rail voltage is too low: 3.50V"},
    {"Rail5vHigh", "rail5v=5.8", true, "5V power rail voltage is too high: 5.80V"},
    {"Rail3v3Low", "rail3v3=2.8", true, "3.3V power rail voltage is too low: 2.80V"},
    {"Rail3v3High", "rail3v3=3.7", false, "3.3V power rail voltage is too high: 3.70V"},
    {"LvIgnoresItsDac", "lv-stuck", true, "LV voltage is highed (3.19V) than set (2.50V)"},
    {"HvIgnoresItsDac", "hv-stuck", false, "HV voltage is higher (13.75V) than set (12.00V)"},
    // The whole group follows the stuck pin: its first pin in table order is reported.
    {"StuckHigh", "stuck-high=PC11", true,
     "signal UART1_CTS/SPI_SCK/I2S_CK is high although it is pulled low (internal)"},
    {"ConnectorPinStuckLow", "stuck-low=io5", false,
     "signal I2C_SDA/UART1_RX is low although it is pulled up (internal)"},
    {"OpenLink", "open=PC8", true,
     "signal SDIO_D0 of I/O-1 is low while it should be set high by signal I2C_SDA/UART1_RX of I/O-1"},
    {"OpenLinkOfTheFirstPin", "open=PB12", false,
     "signal SDIO_CMD of I/O-6 is low while it should be set high by signal I2C_SMBA/SPI_NSS/I2S_WS/UART1_CK "
     "of "
     "I/O-6"},
    {"ShortBetweenGroups", "short=io5-io6", true,
     "signal I2C_SCL/UART1_TX of I/O-2 is high while it should not be set high by signal I2C_SDA/UART1_RX of "
     "I/O-1"},
    {"ShortFirstPairInTableOrder", "short=io7-io10", false,
     "signal I2S_MCK of I/O-3 is high while it should not be set high by signal "
     "I2C_SMBA/SPI_NSS/I2S_WS/UART1_CK "
     "of I/O-6"},
    {"DeadRs485", "dead=rs485", false, "RS-485 RX is high while TX is set low"},
    {"DeadCan", "dead=can", false, "CAN RX is low while TX is set high"},
};

INSTANTIATE_TEST_SUITE_P(Faults, SystemSelfTestFault, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemSelfTest, HaltKeepsTheFaultUntilAKeyWhichIsConsumed) {
    qxsim::BoardOptions options;
    options.light = true;
    ASSERT_EQ(qxsim::parse_fault("short=io5-io6", options.faults), "");
    boot(options);
    type("s halt\r");
    ASSERT_TRUE(wait_for(START.substr(0, START.find('\n') + 1) + HALT_WARNING));
    type(" ");
    ASSERT_TRUE(wait_for("I/O-1\r\n", ticks_from_ms(3000)));
    // Halted: no further text, the board left as it was at the fault (the driving pin PB11 still
    // a push-pull output, the others pulled down), blinking.
    EXPECT_EQ(wait_quiet(ticks_from_ms(300)), "");
    EXPECT_EQ(board().gpio(1).config_of(11), OUTPUT_2MHZ_PUSH_PULL);
    EXPECT_EQ(board().gpio(1).config_of(10), INPUT_PULL);
    expect_blinking();
    type("q");
    ASSERT_TRUE(wait_for("self-test failed\r\n" + HIZ_PROMPT));
    // The key that ended the halt did not reach the line editor.
    EXPECT_EQ(wait_quiet(), "");
    expect_safe_state();
    EXPECT_EQ(command(""), "\r\n" + HIZ_PROMPT);
}

} // namespace
} // namespace qx_test
