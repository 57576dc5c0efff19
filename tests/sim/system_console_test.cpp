// The real firmware image on the virtual board, driven through its UART console.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sim/cpu/cpu.hpp"
#include "sim/cpu/scs.hpp"
#include "sim/mcu/usart.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

// help in HiZ on a light board: the top-level, the global and the HiZ commands.
const std::string TOP_LEVEL_HELP =
    "available commands:\r\n"
    "m|mode [mode]\tselect mode\r\n"
    "q|quit\t\tquit current mode\r\n"
    "R|reset\t\treset board\r\n"
    "h|help\t\tdisplay help\r\n"
    "p|pinout\t\tshow connector pinout\r\n"
    "P|power [on|off]\tswitch 3V3 and 5V power rails on/off, or read internal voltages\r\n"
    "L|LV [voltage]\tset voltage on low voltage power rail (0, 0.3-4.8, 5V), or read voltage on pin\r\n"
    "v|version\t\tshow hardware and firmware version\r\n"
    "b|bootloader\t\treboot into DFU bootloader\r\n"
    "s|self-test [halt]\tperform board self-test (optional halt on error)\r\n"
    "t|pins-test [halt]\tperform connector pins test (optional halt on error)\r\n";
const std::string NOT_RECOGNIZED = "command not recognized. enter help to list commands\r\n";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

using SystemConsole = BoardTest;

TEST_F(SystemConsole, BootShowsTheBannerThenTheHizPrompt) {
    boot();
    EXPECT_EQ(output(), BANNER_LIGHT + "\r\x1b[KQX: " + HIZ_PROMPT);
}

TEST_F(SystemConsole, SplashWaitsTenThenFiveHundredMillisecondsOfVirtualTime) {
    // Without a screen, whose frame transfers would add their own time between the two.
    without_screen();
    boot();
    // The banner is queued just before the waits (its first byte leaves at once), the HiZ prompt
    // right after them; so the two arrivals are at least the 510 ms apart, plus the time it
    // takes to print the banner and the QX prompt and to draw the splash and the resting screen
    // into the frame buffer (about 0.9 ms at 72 MHz).
    const size_t hiz_prompt_start = output().find(HIZ_PROMPT);
    const cycles_t waited = output_time(hiz_prompt_start) - output_time(0);
    EXPECT_GE(waited, ticks_from_ms(510));
    EXPECT_LT(waited, ticks_from_ms(512));
}

TEST_F(SystemConsole, SplashDelaysLastTheirFullDuration) {
    // SysTick counts only while a delay runs: its enable marks each delay's start and end. The
    // board's bring-up waits some microseconds first; the splash's two delays are the last ones,
    // the second of them the only one of 500 ms.
    power_on();
    std::vector<std::pair<cycles_t, cycles_t>> delays;
    bool running = false;
    cycles_t started = 0;
    board().run_until(
        [&] {
            if (board().delay_running() != running) {
                running = !running;
                if (running) {
                    started = board().now();
                } else {
                    delays.emplace_back(started, board().now());
                }
            }
            return !delays.empty() && delays.back().second - delays.back().first >= ticks_from_ms(400);
        },
        ticks_from_ms(1000), ticks_from_us(5));
    ASSERT_GE(delays.size(), 2u);
    const cycles_t expected[] = {ticks_from_ms(10), ticks_from_ms(500)};
    for (size_t i = 0; i < 2; ++i) {
        const auto& delay = delays[delays.size() - 2 + i];
        const cycles_t lasted = delay.second - delay.first;
        // Sampled every 5 us: each end is seen up to one sample late, so the measure may fall
        // short of the delay by less than a sample; the handler's latency adds well under that.
        EXPECT_GT(lasted + ticks_from_us(5), expected[i]) << "delay " << i;
        EXPECT_LE(lasted, expected[i] + ticks_from_us(20)) << "delay " << i;
    }
}

TEST_F(SystemConsole, HelpListsTheTopLevelCommands) {
    boot();
    EXPECT_EQ(command("help"), typed_at_hiz("help") + TOP_LEVEL_HELP + HIZ_PROMPT);
    EXPECT_EQ(command("h"), typed_at_hiz("h") + TOP_LEVEL_HELP + HIZ_PROMPT);
}

TEST_F(SystemConsole, ModeCommandAnswers) {
    const std::string modes = "available modes:\r\nhiz\tHigh Impedance (Z)\r\n"
                              "uart\tUniversal Asynchronous Receiver-Transmitter\r\n"
                              "i2c\tInter-Integrated Circuit\r\n"
                              "spi\tSerial Peripheral Interface\r\n"
                              "1-wire\t1-Wire\r\n";
    const struct {
        const char* line;
        std::string answer;
    } cases[] = {
        {"mode", modes},
        {"m", modes},
        {"mode SPI", "unknown mode: SPI\r\n"},
        {"mode hiz x", "unknown mode: hiz x\r\n"},
        {"mode hiz ", "unknown mode: hiz \r\n"},
        {"  mode   nothing", "unknown mode: nothing\r\n"},
        {"M", NOT_RECOGNIZED},
        {"mo", NOT_RECOGNIZED},
        {"helpme", NOT_RECOGNIZED},
        {"    ", NOT_RECOGNIZED},
        {"", ""},
    };
    boot();
    for (const auto& c : cases) {
        EXPECT_EQ(command(c.line), typed_at_hiz(c.line) + c.answer + HIZ_PROMPT)
            << "line: '" << c.line << "'";
    }
}

TEST_F(SystemConsole, EnteringHizAgainRedrawsThePrompt) {
    boot();
    for (const std::string line : {"mode hiz", "quit", "q"}) {
        // The mode switch redraws the line still being entered, then the editor starts a new one.
        EXPECT_EQ(command(line), typed_at_hiz(line) + HIZ_PROMPT + line + HIZ_PROMPT) << line;
    }
}

TEST_F(SystemConsole, ResetRestartsTheFirmwareAfterTheEchoIsOut) {
    for (const std::string line : {"reset", "R"}) {
        boot();
        // The whole echo leaves the line before the reset: no cut frame, no stray byte.
        type(line + "\r");
        ASSERT_TRUE(wait_for(BANNER_LIGHT + "\r\x1b[KQX: " + HIZ_PROMPT, ticks_from_ms(2000))) << line;
        const std::string expected = typed_at_hiz(line) + BANNER_LIGHT + "\r\x1b[KQX: " + HIZ_PROMPT;
        ASSERT_GE(output().size(), expected.size());
        EXPECT_EQ(output().substr(output().size() - expected.size()), expected);
        EXPECT_EQ(board().console_errors(), 0u);
        EXPECT_EQ(board().system_resets(), 1u);
        EXPECT_EQ(command("help"), typed_at_hiz("help") + TOP_LEVEL_HELP + HIZ_PROMPT);
        TearDown();
    }
}

TEST_F(SystemConsole, CtrlDQuitsAndKeepsThePartlyTypedLine) {
    boot();
    type("hel");
    wait_quiet();
    type("\x04");
    EXPECT_EQ(wait_quiet(), "quit\r\n" + HIZ_PROMPT + "hel");
    EXPECT_EQ(command("p"), HIZ_PROMPT + "help\r\n" + TOP_LEVEL_HELP + HIZ_PROMPT);
}

TEST_F(SystemConsole, ArrowKeysEditTheLine) {
    boot();
    type("hlp\x1b[D\x1b[De");
    const std::string redraws = wait_quiet();
    // Left twice, then 'e' is inserted before "lp"; the terminal's cursor is put back two places.
    const std::string last = HIZ_PROMPT + "help\x1b[2D";
    ASSERT_GE(redraws.size(), last.size());
    EXPECT_EQ(redraws.substr(redraws.size() - last.size()), last);
    EXPECT_EQ(command(""), "\r\n" + TOP_LEVEL_HELP + HIZ_PROMPT);
}

TEST_F(SystemConsole, UpRecallsTheLastLine) {
    boot();
    command("help");
    type("\x1b[A");
    EXPECT_EQ(wait_quiet(), HIZ_PROMPT + "help");
    EXPECT_EQ(command(""), "\r\n" + TOP_LEVEL_HELP + HIZ_PROMPT);
}

TEST_F(SystemConsole, CrLfEndsOneLineAndLfAloneEndsOne) {
    boot();
    type("help\r\n");
    EXPECT_EQ(count(wait_quiet(), "available commands:"), 1u);
    type("help\n");
    EXPECT_EQ(count(wait_quiet(), "available commands:"), 1u);
    type("help\r\rhelp\r");
    const std::string two = wait_quiet();
    EXPECT_EQ(count(two, "available commands:"), 2u);
    EXPECT_EQ(count(two, NOT_RECOGNIZED), 0u);
}

TEST_F(SystemConsole, InputQueueKeepsTheNewest64Characters) {
    // Typed during the half-second splash wait, while the main loop does not read the queue:
    // the six X are pushed out by the 64 characters after them.
    power_on();
    ASSERT_TRUE(wait_for("QX: "));
    type("XXXXXX"
         "help" +
         std::string(59, ' ') + "\r");
    ASSERT_TRUE(wait_for(HIZ_PROMPT));
    const std::string after = wait_quiet();
    EXPECT_NE(after.find(TOP_LEVEL_HELP), std::string::npos) << after;
    EXPECT_EQ(after.find("XXXXXX"), std::string::npos);
    EXPECT_EQ(after.find(NOT_RECOGNIZED), std::string::npos);
}

TEST_F(SystemConsole, TypingWhileALongAnswerPrintsIsNotLost) {
    boot();
    type("help\r");
    type("mode\r");
    const std::string out = wait_quiet();
    EXPECT_NE(out.find(TOP_LEVEL_HELP), std::string::npos);
    EXPECT_NE(out.find("available modes:\r\n"), std::string::npos);
}

} // namespace
} // namespace qx_test

namespace qx_test {
namespace {

TEST_F(BoardTest, OverrunAfterTheLastReadByteDoesNotHoldTheConsoleInterruptUp) {
    boot();
    qxsim::Usart& usart = board().usart1();
    qxsim::Scs& nvic = board().cpu().scs();
    constexpr uint32_t SR = 0x00, DR = 0x04, ICER1 = 0x184, ISER1 = 0x104, USART1_BIT = 1u << (37 - 32);
    constexpr uint32_t RXNE = 1u << 5, ORE = 1u << 3;
    // With the console interrupt held off, make the USART see an overrun after the SR read
    // that preceded the last DR read: ORE is then set alone, which only an SR-then-DR
    // sequence clears.
    nvic.write(ICER1, 4, USART1_BIT);
    type("a");
    ASSERT_TRUE(usart.read(SR, 4) & RXNE);
    type("b");
    ASSERT_EQ(usart.read(DR, 4), uint32_t('a'));
    ASSERT_EQ(usart.status() & (RXNE | ORE), ORE);
    nvic.write(ISER1, 4, USART1_BIT);
    board().run_for(ticks_from_ms(1));
    EXPECT_EQ(usart.status() & ORE, 0u);
    EXPECT_FALSE(usart.irq_line());
    // The console goes on working.
    EXPECT_NE(command("help").find("available commands:"), std::string::npos);
}

} // namespace
} // namespace qx_test
