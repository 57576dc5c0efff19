// The oracle on hand-made transcripts: each kind of finding, and what must not be one.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/fuzz/oracle.hpp"

namespace qxfuzz {
namespace {

const std::string PROMPT = "\r\x1b[KHiZ: ";
const std::string BANNER = "welcome to \x1b[32mQuor\x1b[35mvex\x1b[0m (light)\r\n";
const std::string BOOT = "\r\n" + BANNER + "\r\x1b[KQX: " + PROMPT;
const std::string HELP =
    expected_echo("HiZ", "help") + "available commands:\r\nh|help\t\tdisplay help\r\n" + PROMPT;
const Expectations EXPECT{HELP, BANNER};

Burst burst(const std::string& typed, const std::string& output) {
    Burst b;
    b.typed = typed;
    b.output = output;
    return b;
}

// A session: the boot, the given bursts, then the case tail answered as a fresh board answers it.
Transcript session(std::vector<Burst> bursts) {
    Transcript t;
    t.boot = BOOT;
    t.bursts = std::move(bursts);
    t.bursts.push_back(burst("\x04\r", "quit\r\n" + PROMPT + "\r\n" + PROMPT));
    t.bursts.push_back(burst("help\r", HELP));
    return t;
}

// A burst after which the core kept running: a command polls for a key.
Burst running(const std::string& typed, const std::string& output) {
    Burst b = burst(typed, output);
    b.asleep = false;
    return b;
}

// The boot and the given bursts, nothing more.
Transcript bare(std::vector<Burst> bursts) {
    Transcript t;
    t.boot = BOOT;
    t.bursts = std::move(bursts);
    return t;
}

// In the UART mode (its dialogue left out: the oracle follows prompts, not questions).
const std::string UART = "\r\x1b[KUART: ";
const std::string UART_HELP = expected_echo("UART", "help") +
                              "available commands:\r\nh|help\t\tdisplay help\r\n" +
                              "r|receive [hex|bin]\tshow incoming data\r\n" + UART;
Burst enter_uart() {
    return burst("m uart\r", expected_echo("HiZ", "m uart") + UART);
}
// What the recovery shows once the command or transceive has ended: Ctrl-D back to the resting
// mode, Ctrl-C's redraw, the CR's empty line, help.
std::vector<Burst> recovery_at_uart() {
    return {burst("\x04\x03\r", "quit\r\n" + PROMPT + PROMPT + "\r\n" + PROMPT), burst("help\r", HELP)};
}

// `r` (receive) runs until the tail's Ctrl-D; the CR then runs an empty line and help answers in
// the UART mode, so the recovery's Ctrl-D leaves it.
Transcript receive_ended_by_the_tail() {
    std::vector<Burst> b = {enter_uart(),
                            running("r\r", expected_echo("UART", "r") + "press any key to exit\r\n"),
                            burst("\x04\r", "\r\n" + UART + "\r\n" + UART), burst("help\r", UART_HELP)};
    for (const Burst& r : recovery_at_uart()) {
        b.push_back(r);
    }
    return bare(b);
}

// `x` (transceive) takes the rest of the case and the tail; the recovery's five ESC leave it.
Transcript transceive_left_by_the_recovery() {
    std::vector<Burst> b = {enter_uart(),
                            running("x\r", expected_echo("UART", "x") + "press 5 times escape to exit\r\n"),
                            running("ab\r", ""),
                            running("\x1b[A\x1b\x1b\x1b\x1b\r", ""), // four ESC in a row: not yet
                            running("\x04\r", ""),
                            running("help\r", ""),
                            burst("\x1b\x1b\x1b\x1b\x1b\r", "\r\n" + UART + "\r\n" + UART)};
    for (const Burst& r : recovery_at_uart()) {
        b.push_back(r);
    }
    return bare(b);
}

struct Case {
    const char* name;
    Transcript transcript;
    FindingKind kind;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"CleanSession",
                 session({burst("ab\r", expected_echo("HiZ", "ab") + "command not recognized\r\n" + PROMPT)}),
                 FindingKind::NONE});
    // The issue's fault: a line after a reset never reaches the editor.
    c.push_back({"LineThatVanished", session({burst("0\r", "")}), FindingKind::NO_PROMPT});
    // The prompt drawn after the start-up splash may come late, at the start of the next line.
    c.push_back({"LatePromptBeforeTheEcho",
                 session({burst("ab\r", "\r\x1b[KQX: " + PROMPT + expected_echo("HiZ", "ab") + PROMPT)}),
                 FindingKind::NONE});
    c.push_back({"LatePromptBeforeAnEmptyLine",
                 session({burst("\r", "\r\x1b[KQX: " + PROMPT + "\r\n" + PROMPT)}), FindingKind::NONE});
    c.push_back(
        {"LineOfSpaces", session({burst("  x\r", expected_echo("HiZ", "  x") + PROMPT)}), FindingKind::NONE});
    c.push_back({"CharacterTwice", session({burst("ab\r", expected_echo("HiZ", "aab") + PROMPT)}),
                 FindingKind::LOST_INPUT});
    c.push_back({"CharacterDroppedFromAShortLine",
                 session({burst("abc\r", expected_echo("HiZ", "ac") + PROMPT)}), FindingKind::LOST_INPUT});
    {
        // Longer than the input queue: characters may drop there.
        const std::string line(80, 'x');
        c.push_back({"CharacterDroppedFromALongLine",
                     session({burst(line + "\r", expected_echo("HiZ", line.substr(0, 70)) + PROMPT)}),
                     FindingKind::NONE});
    }
    c.push_back({"ControlByteNotTyped", session({burst("a\r", PROMPT + "a\x01\r\n" + PROMPT)}),
                 FindingKind::BAD_BYTE});
    c.push_back({"ControlByteTypedIsEchoed", session({burst("\x01\r", PROMPT + "\x01\r\n" + PROMPT)}),
                 FindingKind::NONE});
    c.push_back({"EscapeTheFirmwareDoesNotWrite",
                 session({burst("a\x1b[A\r", PROMPT + "a\x1b[A\r\n" + PROMPT)}), FindingKind::BAD_BYTE});
    c.push_back({"CursorLeftSequence", session({burst("ab\x1b[D\r", PROMPT + "ab\x1b[1D\r\n" + PROMPT)}),
                 FindingKind::NONE});
    {
        // The reset waits for the echo to leave the line; a frame it cut would read as 0xFB.
        Burst b = burst("R\r", expected_echo("HiZ", "R") + BANNER + "\r\x1b[KQX: " + PROMPT);
        b.resets = 1;
        c.push_back({"ResetAfterItsEcho", session({b}), FindingKind::NONE});
        b.output = "\r\x1b\xfb\r\n" + BANNER + "\r\x1b[KQX: " + PROMPT;
        c.push_back({"FrameCutByAReset", session({b}), FindingKind::BAD_BYTE});
    }
    {
        // At a setup question a reset word is an answer, refused with the question kept.
        const std::string question = "baud rate in bps (1200-2000000) [115200]";
        const std::string asked = "\r\x1b[K" + question + ": ";
        c.push_back({"ResetWordAnsweringAQuestion",
                     session({burst("m uart\r", expected_echo("HiZ", "m uart") + asked),
                              burst("R\r", expected_echo(question, "R") + asked),
                              burst("\x04", "quit\r\n" + PROMPT)}),
                     FindingKind::NONE});
    }
    {
        c.push_back({"ResetLineThatDidNotReset", session({burst("R\r", PROMPT + "R\r\n" + PROMPT)}),
                     FindingKind::LOST_INPUT});
        Burst other = burst("x\r", expected_echo("HiZ", "x") + "\r\n" + BANNER + PROMPT);
        other.resets = 1;
        c.push_back({"OtherLineThatReset", session({other}), FindingKind::LOST_INPUT});
    }
    c.push_back({"NoPromptAtTheEnd", session({burst("ab\r", expected_echo("HiZ", "ab") + "command not")}),
                 FindingKind::NO_PROMPT});
    {
        Transcript t = session({});
        t.bursts.back().output = expected_echo("HiZ", "help") + PROMPT;
        c.push_back({"HelpWithoutItsListing", t, FindingKind::NO_RECOVERY});
    }
    {
        Transcript t = session({});
        t.stop = qxsim::BoardStop::FAULT;
        t.stop_report = "HardFault at PC 0x08002000\nmore";
        c.push_back({"Fault", t, FindingKind::FAULT});
        t.stop = qxsim::BoardStop::BOOTLOADER;
        c.push_back({"Bootloader", t, FindingKind::EXIT});
    }
    for (const auto& [name, line, kind] :
         {std::tuple{"BootloaderAskedFor", "b", FindingKind::NONE},
          std::tuple{"BootloaderAskedForByName", "  bootloader", FindingKind::NONE},
          std::tuple{"BootloaderAfterAnotherLine", "bx", FindingKind::EXIT}}) {
        // The run ends with the burst that entered the bootloader: no case tail follows.
        Transcript t;
        t.boot = BOOT;
        t.bursts = {burst(std::string(line) + "\r", expected_echo("HiZ", line))};
        t.stop = qxsim::BoardStop::BOOTLOADER;
        t.stop_report = "firmware entered the DFU bootloader";
        c.push_back({name, t, kind});
    }
    {
        Transcript t = session({burst("x\r", "")});
        t.bursts[0].quiet = false;
        c.push_back({"NeverQuiet", t, FindingKind::HANG});
    }
    {
        Transcript t = session({});
        t.violations = 1;
        c.push_back({"RegisterViolation", t, FindingKind::ACCOUNTING});
    }
    // Commands that a key ends.
    c.push_back({"ReceiveEndedByTheTailsKey", receive_ended_by_the_tail(), FindingKind::NONE});
    {
        Transcript t = receive_ended_by_the_tail();
        // Receive shows what the line received raw, and a line carries any byte (a board with its
        // pull-up rail unpowered corrupts its own TX on the way to RX): not judged.
        t.bursts[1].output += "\x01";
        c.push_back({"AnyByteTheLineReceivedWhileReceiveRuns", t, FindingKind::NONE});
        t.bursts[0].output += "write: '\x01'/0x01\r\n" + UART;
        c.push_back({"ReceiveShowsAByteWrittenBefore", t, FindingKind::NONE});
        // Once the key has ended it, the prompt and the echo are judged again.
        t = receive_ended_by_the_tail();
        t.bursts[2].output += "\x01";
        c.push_back({"StrayByteAfterTheReceiveEnded", t, FindingKind::BAD_BYTE});
        t = receive_ended_by_the_tail();
        t = receive_ended_by_the_tail();
        t.bursts[1].asleep = true; // it ended, and left no prompt
        c.push_back({"ReceiveThatSleepsWithoutAPrompt", t, FindingKind::NO_PROMPT});
        t = receive_ended_by_the_tail();
        t.bursts[2].output = "\r\n" + UART; // the CR after the key that ended it vanished
        c.push_back({"KeyAfterReceiveLost", t, FindingKind::LOST_INPUT});
        t = receive_ended_by_the_tail();
        t.bursts[2].output = "\r\n\r\x1b[KQX: \r\n\r\x1b[KQX: ";
        c.push_back({"PromptOfAnotherModeAfterTheKey", t, FindingKind::NO_PROMPT});
        t = receive_ended_by_the_tail();
        t.bursts[2].output = "\r\n";
        c.push_back({"NoPromptAfterTheKey", t, FindingKind::NO_PROMPT});
        t = receive_ended_by_the_tail();
        t.bursts.resize(t.bursts.size() - 2); // no recovery: help answered in the UART mode
        c.push_back({"RecoveryStillInTheMode", t, FindingKind::NO_RECOVERY});
    }
    {
        // An action string's read ended by a key: the command then takes one more key if one waits.
        Transcript t = receive_ended_by_the_tail();
        t.bursts[1] = running("a r\r", expected_echo("UART", "a r") + "press any key to exit\r\nread: ");
        t.bursts[2].output = "\r\n" + UART;
        c.push_back({"SecondKeyTakenByAnActionString", t, FindingKind::NONE});
        t.bursts[2] = burst("\x04"
                            "ab\r",
                            "\r\n" + UART + expected_echo("UART", "b") + UART);
        c.push_back({"OnlyOneMoreKeyTakenByAnActionString", t, FindingKind::NONE});
        t.bursts[2].output = "\r\n" + UART + "\r\n" + UART;
        c.push_back({"ThirdKeyLostAfterAnActionString", t, FindingKind::LOST_INPUT});
        // " reset": the space ends the read and the command takes the R, so the editor has "eset",
        // which resets nothing; had the editor had "reset", the board would have had to reset.
        t.bursts[2] =
            burst(" reset\r", "\r\n" + UART + expected_echo("UART", "eset") +
                                  "command not recognized. enter help to list commands\r\n\r\n" + UART);
        c.push_back({"ResetWordCutByTheSecondKeyTaken", t, FindingKind::NONE});
        t.bursts[2].output = "\r\n" + UART + expected_echo("UART", "reset") + UART;
        c.push_back({"ResetLineAfterTheKeyThatDidNotReset", t, FindingKind::LOST_INPUT});
    }
    {
        // A scan a key stops, and detect's offer that takes one key.
        Transcript t = receive_ended_by_the_tail();
        t.bursts[1] =
            running("s\r", expected_echo("UART", "s") + "scanning for I2C slaves\r\nI2C slaves found: 0x48 ");
        t.bursts[2].output = "\r\nscan interrupted by user\r\n1 slave(s) found\r\n" + UART + "\r\n" + UART;
        c.push_back({"ScanStoppedByAKey", t, FindingKind::NONE});
        t.bursts[1] =
            running("d\r", expected_echo("UART", "d") + "press y to use configuration found: 9600 8N1\r\n");
        t.bursts[2].output = UART + "\r\n" + UART; // the key declined it; the prompt comes back
        c.push_back({"OfferAnswered", t, FindingKind::NONE});
    }
    // Transceive: every key to the line until five ESC in a row.
    c.push_back({"TransceiveLeftByTheRecovery", transceive_left_by_the_recovery(), FindingKind::NONE});
    {
        Transcript t = transceive_left_by_the_recovery();
        // What it sent may come back (the open-drain outputs' pull-ups couple TX to RX), but not
        // a byte that was never typed nor written.
        t.bursts[2].output = "ab\r";
        c.push_back({"TransceiveReceivesWhatItSent", t, FindingKind::NONE});
        t.bursts[2].output = "a\x02";
        c.push_back({"TransceiveShowsAnyByteTheLineReceived", t, FindingKind::NONE});
        t = transceive_left_by_the_recovery();
        t.bursts[6].output += "\x02"; // after five ESC left it, at its prompt
        c.push_back({"StrayByteAfterTransceiveLeft", t, FindingKind::BAD_BYTE});
        // A burst that outran the input queue inside transceive, the line's bytes coming back:
        // still in transceive, since no prompt was drawn.
        t = transceive_left_by_the_recovery();
        t.bursts[2] = running(std::string(80, 'a') + "\r", std::string(61, 'a') + "\r");
        c.push_back({"LongBurstInsideTransceiveWithTheLineEchoing", t, FindingKind::NONE});
        t = transceive_left_by_the_recovery();
        t.bursts[3].output = "\r\n" + UART + "\r\n" + UART; // as if four ESC had left it
        c.push_back({"FourEscapesDoNotLeave", t, FindingKind::LOST_INPUT});
        t = transceive_left_by_the_recovery();
        t.bursts[2].asleep = true;
        c.push_back({"TransceiveStoppedTakingKeys", t, FindingKind::NO_PROMPT});
        t = transceive_left_by_the_recovery();
        t.bursts[6] = burst("\x1b\x1b\x1b\x1b\x1bzz\r", "\r\n" + UART + expected_echo("UART", "z") + UART);
        c.push_back({"KeyAfterFiveEscapesLost", t, FindingKind::LOST_INPUT});
        t.bursts[6].output =
            "\r\n" + UART + expected_echo("UART", "zz") + "command not recognized\r\n" + UART;
        c.push_back({"KeysAfterFiveEscapesEchoed", t, FindingKind::NONE});
        t.bursts[6].output = "";
        c.push_back({"FiveEscapesLeftNoPrompt", t, FindingKind::NO_PROMPT});
        // The four ESC it sent came back before it left (TX coupled to RX), shown as received.
        t.bursts[6] = burst("\x1b\x1b\x1b\x1b\x1b\r", "\x1b\x1b\x1b\x1b\r\n" + UART + "\r\n" + UART);
        c.push_back({"EscapesSentComeBack", t, FindingKind::NONE});
        t.bursts[6].output = "\x1b\x1b\x1b\x1b" + UART + "\r\n" + UART;
        c.push_back({"FiveEscapesLeftWithoutTheLineEnd", t, FindingKind::NO_PROMPT});
        // A '\r' the line received (sent by an earlier command) shown as transceive began: after
        // it the console ends the exit's line with "\n" alone, in the burst of the five ESC.
        t = transceive_left_by_the_recovery();
        t.bursts[1].output += "\r";
        t.bursts[6].output = "\n" + UART + "\r\n" + UART;
        c.push_back({"LineEndAfterAReceivedCarriageReturn", t, FindingKind::NONE});
        t.bursts[1].output.pop_back(); // without that '\r', a lone "\n" is no line end
        c.push_back({"LoneNewlineWithoutACarriageReturnBefore", t, FindingKind::NO_PROMPT});
    }
    return c;
}

TEST(FuzzOracle, JudgesEachKindOfSession) {
    for (const Case& c : cases()) {
        const Verdict v = judge(c.transcript, EXPECT);
        EXPECT_EQ(finding_name(v.kind), std::string(finding_name(c.kind))) << c.name << ": " << v.reason;
    }
}

TEST(FuzzOracle, CommandsThatTakeTheNextKeys) {
    struct Row {
        std::string output;
        bool asleep;
        ConsoleWait wait;
    };
    const std::string typed_r = expected_echo("UART", "r");
    const Row rows[] = {
        {typed_r + "press any key to exit\r\n", false, ConsoleWait::COMMAND},
        {typed_r + "press any key to exit\r\nAB\x1b[K", false, ConsoleWait::COMMAND},
        {typed_r + "press any key to exit\r\n", true, ConsoleWait::EDITOR}, // it sleeps: it ended
        {typed_r + "press any key to exit\r\n\r\n" + UART, false, ConsoleWait::EDITOR},
        {typed_r + "scanning for I2C slaves\r\nI2C slaves found: ", false, ConsoleWait::COMMAND},
        {typed_r + "slave presence detected\r\nsearching ROM codes:\r\n", false, ConsoleWait::COMMAND},
        {typed_r + "press y to use configuration found: 9600 8N1\r\n", false, ConsoleWait::COMMAND},
        {typed_r + "press y to use configuration found: 9600 8N1\r\nx", false, ConsoleWait::EDITOR},
        {typed_r + "press 5 times escape to exit\r\n", false, ConsoleWait::TRANSCEIVE},
        {typed_r + "press 5 times escape to exit\r\n", true, ConsoleWait::EDITOR},
        {typed_r + "press 5 times escape to exit\r\n)", false, ConsoleWait::TRANSCEIVE},
        {typed_r + "command not recognized\r\n", false, ConsoleWait::EDITOR},
    };
    for (const Row& r : rows) {
        Burst b = burst("r\r", r.output);
        b.asleep = r.asleep;
        const std::vector<ConsoleWait> waits = console_waits(bare({enter_uart(), b}));
        ASSERT_EQ(waits.size(), 3u);
        EXPECT_EQ(waits[1], ConsoleWait::EDITOR);
        EXPECT_EQ(int(waits[2]), int(r.wait)) << r.output << (r.asleep ? " (asleep)" : "");
    }
    // What the recovery types to leave each.
    EXPECT_EQ(leave_wait(ConsoleWait::EDITOR), "");
    EXPECT_EQ(leave_wait(ConsoleWait::COMMAND), "\r");
    EXPECT_EQ(leave_wait(ConsoleWait::BOARD_TEST), "\r");
    EXPECT_EQ(leave_wait(ConsoleWait::TRANSCEIVE), "\x1b\x1b\x1b\x1b\x1b\r");
}

TEST(FuzzOracle, ValuesTheSerialModesShowAsTheyAre) {
    bool typed[256] = {};
    EXPECT_EQ(first_bad_byte("write: '\x07'/0x07\r\n", typed), std::string_view::npos);
    EXPECT_EQ(first_bad_byte("write: '\x1b'/0x1b\r\n", typed), std::string_view::npos);
    EXPECT_EQ(first_bad_byte("read: '\xff'/0xff(no error)\r\n", typed), std::string_view::npos);
    EXPECT_EQ(first_bad_byte("write: '\x07'/0x08\r\n", typed), 8u);
    EXPECT_EQ(first_bad_byte("write: \x07/0x07\r\n", typed), 7u);
    // An ESC outside the firmware's sequences only once one went out on a line.
    EXPECT_EQ(first_bad_byte("a\x1b\x1b[K", typed), 1u);
    EXPECT_EQ(first_bad_byte("a\x1b\x1b[K", typed, true), std::string_view::npos);
}

TEST(FuzzOracle, MarksSessionsThatOutranTheInputQueue) {
    EXPECT_FALSE(judge(session({burst(std::string(64, 'x'), "")}), EXPECT).lossy);
    EXPECT_TRUE(judge(session({burst(std::string(65, 'x'), "")}), EXPECT).lossy);
}

TEST(FuzzOracle, PromptAtTheEnd) {
    struct Row {
        std::string output;
        bool prompt;
        std::string prefix;
    };
    const Row rows[] = {
        {"x\r\n\r\x1b[KHiZ: ", true, "HiZ"},
        {"\r\x1b[KQX: \r\x1b[Kbaud rate (9600): ", true, "baud rate (9600)"},
        {"\r\x1b[KHiZ: ab", false, ""},
        {"\r\x1b[KHiZ: \x01: ", false, ""},
        {"HiZ: ", false, ""},
        {"", false, ""},
    };
    for (const Row& r : rows) {
        std::string prefix;
        EXPECT_EQ(ends_with_prompt(r.output, &prefix), r.prompt) << r.output;
        EXPECT_EQ(prefix, r.prefix);
    }
}

TEST(FuzzOracle, LinesThatResetAndPlainLines) {
    EXPECT_TRUE(resets_board("R"));
    EXPECT_TRUE(resets_board("  reset now"));
    EXPECT_FALSE(resets_board("Reset"));
    EXPECT_FALSE(resets_board("RR"));
    EXPECT_FALSE(resets_board("\tR"));
    EXPECT_FALSE(resets_board("   "));
    EXPECT_TRUE(plain_line("help\r"));
    EXPECT_TRUE(plain_line("\r"));
    EXPECT_FALSE(plain_line("help"));
    EXPECT_FALSE(plain_line("a\tb\r"));
    EXPECT_FALSE(plain_line(std::string(64, 'a') + "\r"));
    EXPECT_TRUE(plain_line(std::string(63, 'a') + "\r"));
}

} // namespace
} // namespace qxfuzz
