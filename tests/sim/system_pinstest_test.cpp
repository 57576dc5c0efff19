// The connector pins test of the real image on the virtual board, guided to its end by moving the
// jumper wire as the console asks, on both flavours; interruption, halt and a wrong pin touched.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/board/board_wiring.hpp"
#include "sim/devices/jumper.hpp"
#include "sim/mcu/gpio.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

const std::string START =
    "performing pins test\r\n"
    "connect one lead of jumper wire to I/O pin 4 and press space to start (or any other "
    "key to abort)\r\n";
const std::string HALT_WARNING =
    "WARNING: halting on error can cause hardware damages (press any key to exit halt state)\r\n";

struct Step {
    std::string prompt; // without the line end
    std::string a, b;   // where the jumper goes
};

const std::vector<Step> IO_STEPS = {
    {"connect I/O pin 4 to I/O pin 1", "io4", "io1"},   {"connect I/O pin 4 to I/O pin 2", "io4", "io2"},
    {"connect I/O pin 4 to I/O pin 3", "io4", "io3"},   {"connect I/O pin 4 to I/O pin 5", "io4", "io5"},
    {"connect I/O pin 4 to I/O pin 6", "io4", "io6"},   {"connect I/O pin 4 to I/O pin 7", "io4", "io7"},
    {"connect I/O pin 4 to I/O pin 8", "io4", "io8"},   {"connect I/O pin 4 to I/O pin 9", "io4", "io9"},
    {"connect I/O pin 4 to I/O pin 10", "io4", "io10"},
};
const std::vector<Step> RSCAN_STEPS = {
    {"connect I/O pin 4 to RS/CAN pin 1", "io4", "rscan1"},
    {"connect I/O pin 4 to RS/CAN pin 3", "io4", "rscan3"},
    {"connect I/O pin 4 to RS/CAN pin 4", "io4", "rscan4"},
    {"connect RS/CAN pin 2 to RS/CAN pin 3", "rscan2", "rscan3"},
    {"connect RS/CAN pin 4 to RS/CAN pin 5", "rscan4", "rscan5"},
};

class SystemPinsTest : public BoardTest {
  protected:
    void start(const std::string& line = "t", const std::string& start_text = START) {
        type(line + "\r");
        ASSERT_TRUE(wait_for(typed_at_hiz(line)));
        ASSERT_TRUE(wait_for(start_text)) << output();
        board().jumper().connect(board().net("io4"), board().net("io4")); // one lead on I/O pin 4
        type(" ");
    }

    // Waits for the step's prompt, checks that only the red LED is lit while the firmware waits
    // for the jumper, then moves it there. The ground step is the exception: I/O pin 4 reads 0 V
    // through its divider without any jumper, so that step passes at once.
    void follow(const Step& step) {
        ASSERT_TRUE(wait_for(step.prompt + "\r\n", ticks_from_ms(2000))) << output();
        board().run_for(ticks_from_ms(250));
        if (step.b != "io1") {
            EXPECT_EQ((board().leds()), (qxsim::LedState{false, true})) << step.prompt;
        }
        board().move_jumper(step.a, step.b);
    }

    std::string rest_until_prompt() {
        const size_t from = output().size();
        EXPECT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(3000))) << output().substr(from);
        const std::string text = output().substr(from);
        return text.substr(0, text.find(HIZ_PROMPT));
    }

    qxsim::LedState settled_leds() {
        board().run_for(ticks_from_ms(30));
        return board().leds();
    }
};

class SystemPinsTestFlavour : public SystemPinsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SystemPinsTestFlavour, GuidedToTheEndByMovingTheJumper) {
    const bool light = GetParam();
    boot(light);
    start();
    std::vector<Step> steps = IO_STEPS;
    if (!light) {
        steps.insert(steps.end(), RSCAN_STEPS.begin(), RSCAN_STEPS.end());
    }
    std::string expected;
    for (const Step& step : steps) {
        follow(step);
        expected += step.prompt + "\r\n";
    }
    // Nothing but the prompts and the end: no step failed.
    const std::string tail = rest_until_prompt();
    EXPECT_EQ(tail, "pins test succeeded\r\n");
    const std::string all = output();
    const size_t from = all.find(START) + START.size();
    EXPECT_EQ(all.substr(from, all.find("pins test succeeded") - from), expected);
    EXPECT_EQ((settled_leds()), (qxsim::LedState{true, false}));
    EXPECT_FALSE(board().wiring().outputs_on());
    EXPECT_FALSE(board().wiring().hv_regulator_on());
}

INSTANTIATE_TEST_SUITE_P(Flavours, SystemPinsTestFlavour, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Light" : "Full"); });

TEST_F(SystemPinsTest, TheJumperLeftOnTheFiveVoltPinKeepsTheThreeVoltStepWaiting) {
    boot(true);
    start();
    follow(IO_STEPS[0]);
    follow(IO_STEPS[1]);
    ASSERT_TRUE(wait_for(IO_STEPS[2].prompt + "\r\n", ticks_from_ms(2000)));
    // Still on I/O pin 2: 5 V is above the 3.3 V window, and the 5 V output is on again.
    EXPECT_EQ(wait_quiet(ticks_from_ms(1000)), "");
    EXPECT_TRUE(board().wiring().outputs_on());
    board().move_jumper("io4", "io3");
    ASSERT_TRUE(wait_for(IO_STEPS[3].prompt + "\r\n", ticks_from_ms(2000)));
}

TEST_F(SystemPinsTest, AKeyDuringAWaitInterruptsAndEndsLikeASuccess) {
    boot(false);
    start();
    follow(IO_STEPS[0]);
    ASSERT_TRUE(wait_for(IO_STEPS[1].prompt + "\r\n", ticks_from_ms(2000)));
    EXPECT_TRUE(board().wiring().outputs_on());
    type("h");
    EXPECT_EQ(rest_until_prompt(), "user interrupted the test\r\npins test succeeded\r\n");
    EXPECT_FALSE(board().wiring().outputs_on());
    // The key stays queued and reaches the line editor.
    EXPECT_NE(wait_quiet().find("h"), std::string::npos);
}

TEST_F(SystemPinsTest, AnyKeyButSpaceAborts) {
    boot(true);
    type("t\r");
    ASSERT_TRUE(wait_for(START));
    EXPECT_EQ((settled_leds()), (qxsim::LedState{false, true}));
    type("n");
    ASSERT_TRUE(wait_for("pins test aborted\r\n" + HIZ_PROMPT));
    EXPECT_EQ((settled_leds()), (qxsim::LedState{true, false}));
}

TEST_F(SystemPinsTest, OnlyHaltIsTakenAsArgument) {
    boot(true);
    EXPECT_EQ(command("t stop"), typed_at_hiz("t stop") + "malformed argument\r\n" + HIZ_PROMPT);
}

// A signal pin shorted to 3.3 V is seen at once, and cannot be driven low afterwards.
TEST_F(SystemPinsTest, APinThatCannotBeDrivenLowFails) {
    qxsim::BoardOptions options;
    options.light = true;
    ASSERT_EQ(qxsim::parse_fault("stuck-high=io7", options.faults), "");
    boot(options);
    start();
    for (size_t i = 0; i < 5; ++i) {
        follow(IO_STEPS[i]);
    }
    follow(IO_STEPS[5]); // I/O pin 7, held at 3.3 V by the fault
    EXPECT_EQ(rest_until_prompt(), "I/O pin 7 is high while it should be low\r\n"
                                   "the test procedure has been aborted for safety reasons\r\n"
                                   "pins test failed\r\n");
    EXPECT_FALSE(board().wiring().outputs_on());
}

TEST_F(SystemPinsTest, TouchingTheWrongPinIsNoConnection) {
    boot(true);
    start();
    follow(IO_STEPS[0]);
    follow(IO_STEPS[1]);
    follow(IO_STEPS[2]);
    ASSERT_TRUE(wait_for(IO_STEPS[3].prompt + "\r\n", ticks_from_ms(2000)));
    // I/O pin 6 instead of 5: the firmware drives pin 5 and keeps waiting.
    board().move_jumper("io4", "io6");
    EXPECT_EQ(wait_quiet(ticks_from_ms(1000)), "");
    EXPECT_EQ((board().leds()), (qxsim::LedState{false, true}));
    board().move_jumper("io4", "io5");
    ASSERT_TRUE(wait_for(IO_STEPS[4].prompt + "\r\n", ticks_from_ms(2000)));
}

TEST_F(SystemPinsTest, HaltKeepsTheBoardAsAtTheFaultUntilAKey) {
    qxsim::BoardOptions options;
    options.light = true;
    ASSERT_EQ(qxsim::parse_fault("stuck-high=io5", options.faults), "");
    boot(options);
    start("t halt", START.substr(0, START.find('\n') + 1) + HALT_WARNING);
    for (size_t i = 0; i < 4; ++i) {
        follow(IO_STEPS[i]);
    }
    ASSERT_TRUE(wait_for("I/O pin 5 is high while it should be low\r\n", ticks_from_ms(2000)));
    EXPECT_EQ(wait_quiet(ticks_from_ms(300)), "");
    // PB11, the pin under test, is still an output (the fault holds it high).
    EXPECT_EQ(board().gpio(1).config_of(11), 0x2u);
    type("x");
    EXPECT_EQ(rest_until_prompt(), "pins test failed\r\n");
    EXPECT_EQ(wait_quiet(), "");
    EXPECT_EQ(board().gpio(1).config_of(11), 0x4u);
}

} // namespace
} // namespace qx_test
