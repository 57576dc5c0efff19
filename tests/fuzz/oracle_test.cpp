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
    return c;
}

TEST(FuzzOracle, JudgesEachKindOfSession) {
    for (const Case& c : cases()) {
        const Verdict v = judge(c.transcript, EXPECT);
        EXPECT_EQ(finding_name(v.kind), std::string(finding_name(c.kind))) << c.name << ": " << v.reason;
    }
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
