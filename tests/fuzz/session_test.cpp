// The fuzzer's sessions, grammar, pool and shrinker on the real image.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/fuzz/campaign.hpp"

namespace qxfuzz {
namespace {

size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) {
        ++n;
    }
    return n;
}

qxsim::BoardOptions image() {
    return fuzz_board(QX_DEFAULT_FIRMWARE);
}

const Reference& reference() {
    static const Reference ref = learn_reference(image());
    return ref;
}

std::string everything_shown(const Transcript& t) {
    std::string s = t.boot;
    for (const Burst& b : t.bursts) {
        s += b.output;
    }
    return s;
}

// Runs quorvex-sim --batch on `script` and returns its standard output.
std::string batch_output(const std::string& script) {
    std::string name = (std::filesystem::temp_directory_path() / "quorvex-fuzz-XXXXXX").string();
    char* path = name.data();
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
    close(fd);
    const std::string cmd =
        std::string(QX_SIM_BINARY) + " --batch " + std::string(FUZZ_BOARD_OPTIONS) + " <" + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
        out.append(buffer, n);
    }
    pclose(p);
    std::remove(path);
    return out;
}

std::string everything_typed(const Transcript& t) {
    std::string typed;
    for (const Burst& b : t.bursts) {
        typed += b.typed;
    }
    return typed;
}

const ModeVocabulary& mode_words(const std::string& name) {
    for (const ModeVocabulary& m : reference().vocab.mode_words) {
        if (m.name == name) {
            return m;
        }
    }
    throw std::runtime_error("no mode " + name);
}

// Enters `mode` and takes every default answer.
std::string entered(const std::string& mode) {
    return "m " + mode + "\r" + std::string(mode_words(mode).dialogue.size(), '\r');
}

// The UART mode's receive, running when the case ends: the tail's Ctrl-D ends it.
std::string receive_at_the_end() {
    return entered("uart") + "r\r";
}
// Transceive, running when the case ends: it takes the tail whole.
std::string transceive_at_the_end() {
    return entered("uart") + "x\rab\r";
}

TEST(FuzzSession, ReplaysInQuorvexSimBatchModeByteForByte) {
    // A saved reproducer is a batch script: the in-process session must see what the command sees.
    std::vector<std::string> bodies = {receive_at_the_end(), transceive_at_the_end()};
    for (uint64_t index : {0, 1, 2, 3}) {
        bodies.push_back(make_case(5, index, reference().vocab));
    }
    for (const std::string& body : bodies) {
        const std::string script = body + std::string(CASE_TAIL);
        const Transcript t = run_session(image(), script, reference().expect.help_reply);
        // Everything the session typed, the recovery included where it followed.
        const std::string typed = everything_typed(t);
        ASSERT_TRUE(typed.starts_with(script)) << body;
        const std::string recovery = typed.substr(script.size());
        const std::string tail(RECOVERY_TAIL);
        EXPECT_TRUE(recovery.empty() || recovery == tail ||
                    recovery == leave_wait(ConsoleWait::COMMAND) + tail ||
                    recovery == leave_wait(ConsoleWait::TRANSCEIVE) + tail)
            << body;
        EXPECT_EQ(everything_shown(t), batch_output(typed)) << body;
    }
}

// A mode entered through its dialogue, as the grammar does, and its commands run against the
// board's devices.
TEST(FuzzSession, AModeEnteredWithItsDialogueRunsItsCommands) {
    const ModeVocabulary& i2c = mode_words("i2c");
    ASSERT_EQ(i2c.dialogue.size(), 3u);
    EXPECT_EQ(i2c.dialogue[0].low, 1);
    EXPECT_EQ(i2c.dialogue[0].high, 400);
    EXPECT_EQ(i2c.dialogue[1].choices, (std::vector<std::string>{"7", "10"}));
    EXPECT_EQ(i2c.dialogue[2].choices, (std::vector<std::string>{"1", "2"}));
    std::vector<std::string> names;
    for (const CommandWords& w : i2c.commands) {
        names.push_back(w.shortcut + "|" + w.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"r|reset_i2c", "a|action", "s|scan"}));

    // 400 kHz answered, a refused address size asked again, then the default; LV for the pull-ups.
    const std::string body = "m i2c\r400\r9\r\r\rL 3.3\rs\ra [ 0x50w 0x00 ] [ 0x50r r:2 ]\r";
    const Transcript t = run_session(image(), body + std::string(CASE_TAIL), reference().expect.help_reply);
    const Verdict v = judge(t, reference().expect);
    EXPECT_EQ(v.kind, FindingKind::NONE) << v.reason;
    ASSERT_EQ(t.bursts.size(), 10u);
    EXPECT_NE(t.bursts[2].output.find("address size in bits (7,10) [7]: "), std::string::npos)
        << t.bursts[2].output;
    EXPECT_TRUE(t.bursts[4].output.ends_with("\r\x1b[KI2C: ")) << t.bursts[4].output;
    EXPECT_NE(t.bursts[6].output.find("I2C slaves found: 0x48 0x50 \r\n2 slave(s) found"), std::string::npos)
        << t.bursts[6].output;
    EXPECT_NE(t.bursts[7].output.find("select slave 0x50 to read: selected\r\nread: 0x"), std::string::npos)
        << t.bursts[7].output;
    EXPECT_EQ(t.bursts.back().output, reference().expect.help_reply);
}

// Receive runs when the case ends: the tail's Ctrl-D ends it (no "quit"), its CR runs an empty line
// in the UART mode, whose help is not the fresh board's; the recovery's Ctrl-D then leaves the mode.
TEST(FuzzSession, AReceiveEndedByTheTailsKeyIsRecovered) {
    const std::string script = receive_at_the_end() + std::string(CASE_TAIL);
    Transcript t = run_session(image(), script, reference().expect.help_reply);
    EXPECT_EQ(everything_typed(t), script + std::string(RECOVERY_TAIL));
    const size_t n = t.bursts.size();
    ASSERT_GE(n, 5u);
    const Burst& receive = t.bursts[n - 5];
    EXPECT_TRUE(receive.output.ends_with("press any key to exit\r\n")) << receive.output;
    EXPECT_FALSE(receive.asleep);
    EXPECT_EQ(t.bursts[n - 4].output, "\r\n\r\x1b[KUART: \r\n\r\x1b[KUART: ");
    EXPECT_NE(t.bursts[n - 3].output, reference().expect.help_reply);
    Verdict v = judge(t, reference().expect);
    EXPECT_EQ(v.kind, FindingKind::NONE) << v.reason;
    // Any byte the line received may show while it runs; one at the prompt after the key ended it
    // is a finding, and so is the help after the tail taken for recovered.
    t.bursts[n - 5].output += "\x02";
    EXPECT_EQ(judge(t, reference().expect).kind, FindingKind::NONE);
    t.bursts[n - 5].output.pop_back();
    t.bursts[n - 4].output += "\x02";
    EXPECT_EQ(judge(t, reference().expect).kind, FindingKind::BAD_BYTE);
    t.bursts[n - 4].output.pop_back();
    t.bursts.resize(n - 2);
    EXPECT_EQ(judge(t, reference().expect).kind, FindingKind::NO_RECOVERY);
}

// Transceive runs when the case ends: it sends the tail to the line and shows nothing; the
// recovery's five ESC leave it, then Ctrl-D, Ctrl-C, CR and help.
TEST(FuzzSession, ATransceiveIsLeftByTheRecovery) {
    const std::string script = transceive_at_the_end() + std::string(CASE_TAIL);
    Transcript t = run_session(image(), script, reference().expect.help_reply);
    EXPECT_EQ(everything_typed(t), script + leave_wait(ConsoleWait::TRANSCEIVE) + std::string(RECOVERY_TAIL));
    const size_t n = t.bursts.size();
    ASSERT_GE(n, 7u);
    for (size_t k = n - 6; k < n - 3; ++k) {
        EXPECT_EQ(t.bursts[k].output, "") << "burst " << k << " \"" << t.bursts[k].typed << "\"";
        EXPECT_FALSE(t.bursts[k].asleep);
    }
    EXPECT_EQ(t.bursts[n - 3].output, "\r\n\r\x1b[KUART: \r\n\r\x1b[KUART: ");
    Verdict v = judge(t, reference().expect);
    EXPECT_EQ(v.kind, FindingKind::NONE) << v.reason;
    // Any byte the line received may show while it runs, but no prompt; a stray byte at the prompt
    // after five ESC left it is a finding.
    t.bursts[n - 6].output = "\x02";
    EXPECT_EQ(judge(t, reference().expect).kind, FindingKind::NONE);
    t.bursts[n - 3].output += "\x02";
    EXPECT_EQ(judge(t, reference().expect).kind, FindingKind::BAD_BYTE);
    t.bursts[n - 3].output.pop_back();
    t.bursts[n - 6].output = "\r\n\r\x1b[KUART: ";
    EXPECT_EQ(judge(t, reference().expect).kind, FindingKind::LOST_INPUT);
}

// A line that never falls silent: with RTS/CTS, open drain and the pull-up rail switched off, the
// board's own RTS feeds its receiver, and `error` shows a framing error after another. The burst
// ends after ten quiet periods with the command still polling, the tail's key ends it, and the
// session recovers.
TEST(FuzzSession, AStreamThatNeverStopsTakesTheNextKey) {
    const std::string script = "m uart\r\r\r\r\r2\r2\rLV 4.9\rLV 0\rerror\r" + std::string(CASE_TAIL);
    const Transcript t = run_session(image(), script, reference().expect.help_reply);
    const auto error =
        std::find_if(t.bursts.begin(), t.bursts.end(), [](const Burst& b) { return b.typed == "error\r"; });
    ASSERT_NE(error, t.bursts.end());
    EXPECT_TRUE(error->quiet);
    EXPECT_FALSE(error->asleep);
    EXPECT_GT(count_of(error->output, "(framing error)"), 100u) << "the line kept sending";
    const Verdict v = judge(t, reference().expect);
    EXPECT_EQ(v.kind, FindingKind::NONE) << v.reason;
}

// The dialogue's last answer, the mode's prompt and a command recalled from the history that starts
// transceive, all in one burst: when five ESC leave transceive, the mode's prompt comes back, not the
// last question's.
TEST(FuzzSession, ACommandStartedInTheBurstThatEndsTheDialogue) {
    const std::string script =
        std::string("mode rs232\r1531\r\r\r\rtransceive\r\n\n\x1b[A\r") + std::string(CASE_TAIL);
    const Transcript t = run_session(image(), script, reference().expect.help_reply);
    const Verdict v = judge(t, reference().expect);
    EXPECT_EQ(v.kind, FindingKind::NONE) << v.reason;
    EXPECT_EQ(t.bursts.back().output, reference().expect.help_reply);
}

// Ctrl-D keeps the line the editor holds: here the mode command recalled by Up at the mode's first
// question. The tail's CR runs it again, so the help line answers that question; the recovery tail
// then leaves the dialogue, drops the line and gets the help listing.
TEST(FuzzSession, ALineKeptAtQuitIsRunAndTheRecoveryTailFollows) {
    const Transcript t =
        run_session(image(), "mode 1-wire\r\x1b[A" + std::string(CASE_TAIL), reference().expect.help_reply);
    ASSERT_EQ(t.bursts.size(), 5u);
    const Burst& quit = t.bursts[1];
    EXPECT_EQ(quit.typed, "\x1b[A\x04\r");
    EXPECT_TRUE(kept_a_line_at_quit(quit.typed, quit.output)) << quit.output;
    EXPECT_NE(quit.output.find("pull-up mode"), std::string::npos) << "the kept line ran: " << quit.output;
    EXPECT_NE(t.bursts[t.bursts.size() - 3].output, reference().expect.help_reply);
    EXPECT_EQ(t.bursts[t.bursts.size() - 2].typed, "\x04\x03\r");
    const Verdict v = judge(t, reference().expect);
    EXPECT_EQ(v.kind, FindingKind::NONE) << v.reason;
    // Without a kept line, no recovery tail.
    const Transcript plain =
        run_session(image(), "mode 1-wire\r" + std::string(CASE_TAIL), reference().expect.help_reply);
    EXPECT_EQ(plain.bursts.back().typed, "help\r");
    EXPECT_EQ(plain.bursts[plain.bursts.size() - 2].typed, "\x04\r");
}

// After the dialogue's last CR, "e LF" ends no line (CR, other characters, LF count as one line
// end) and the second LF runs the error check, which takes the tail's Ctrl-D as its key.
TEST(FuzzSession, ACtrlDThatEndsACommandIsFollowedByTheRecovery) {
    const std::string script = entered("rs485") + "e\n\n" + std::string(CASE_TAIL);
    const Transcript t = run_session(image(), script, reference().expect.help_reply);
    EXPECT_EQ(everything_typed(t), script + std::string(RECOVERY_TAIL));
    const size_t n = t.bursts.size();
    ASSERT_GE(n, 4u);
    const Burst& tail = t.bursts[n - 4];
    EXPECT_EQ(tail.typed, "e\n\n\x04\r");
    EXPECT_TRUE(ctrl_d_ended_a_command(tail.typed, tail.output)) << tail.output;
    EXPECT_EQ(tail.output.find("quit\r\n"), std::string::npos) << tail.output;
    const Verdict v = judge(t, reference().expect);
    EXPECT_EQ(v.kind, FindingKind::NONE) << v.reason;
    // A Ctrl-D that reached the main loop quits, and no recovery follows.
    const Transcript plain = run_session(image(), entered("rs485") + "e\rx" + std::string(CASE_TAIL),
                                         reference().expect.help_reply);
    EXPECT_EQ(plain.bursts.back().typed, "help\r");
    EXPECT_FALSE(ctrl_d_ended_a_command(plain.bursts[plain.bursts.size() - 2].typed,
                                        plain.bursts[plain.bursts.size() - 2].output));
    EXPECT_EQ(judge(plain, reference().expect).kind, FindingKind::NONE);
}

TEST(FuzzSession, TheLineAfterAResetReachesTheEditor) {
    std::ifstream f(QX_TEST_DATA "/lost-line-after-reset.bin", std::ios::binary);
    ASSERT_TRUE(f);
    const std::string body{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    const Transcript t = run_session(image(), body + std::string(CASE_TAIL));
    const Verdict v = judge(t, reference().expect);
    EXPECT_EQ(v.kind, FindingKind::NONE) << v.reason;
    // The line "0" after the reset: its own burst, echoed and answered.
    ASSERT_GE(t.bursts.size(), 3u);
    const Burst& zero = t.bursts[t.bursts.size() - 3];
    EXPECT_EQ(zero.typed, "0\r");
    EXPECT_NE(zero.output.find(expected_echo("HiZ", "0") + "command not recognized"), std::string::npos)
        << zero.output;
    EXPECT_EQ(t.bursts[t.bursts.size() - 4].resets, 1u);
}

TEST(FuzzSession, VocabularyComesFromTheImage) {
    const Vocabulary& v = reference().vocab;
    for (const char* word : {"m", "mode", "q", "quit", "h", "help"}) {
        EXPECT_NE(std::find(v.commands.begin(), v.commands.end(), word), v.commands.end()) << word;
    }
    EXPECT_EQ(v.resets, (std::vector<std::string>{"R", "reset"}));
    EXPECT_NE(std::find(v.modes.begin(), v.modes.end(), "hiz"), v.modes.end());
}

TEST(FuzzGrammar, CasesArePureFunctionsOfSeedAndIndex) {
    const Vocabulary& v = reference().vocab;
    EXPECT_EQ(make_case(9, 4, v), make_case(9, 4, v));
    EXPECT_NE(make_case(9, 4, v), make_case(9, 5, v));
    EXPECT_NE(make_case(9, 4, v), make_case(10, 4, v));
}

TEST(FuzzGrammar, EveryPieceTypesSomething) {
    Rng rng(1);
    for (const Piece& p : pieces()) {
        EXPECT_GT(p.weight, 0u) << p.name;
        for (int i = 0; i < 50; ++i) {
            std::string out;
            p.make(rng, reference().vocab, out);
            EXPECT_FALSE(out.empty()) << p.name;
        }
    }
}

class FuzzPool : public ::testing::Test {
  protected:
    void SetUp() override { booted_.boot(); }
    Session booted_{image()};
};

TEST_F(FuzzPool, VerdictsComeBackInOrder) {
    Pool pool(booted_, reference().expect, 3, std::chrono::milliseconds(30'000));
    const std::vector<Outcome> out = pool.run_all({"help\r", "\x04\rhelp\r", "x\r\x04\rhelp\r", "m\r"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].verdict.kind, FindingKind::NONE) << out[0].verdict.reason;
    EXPECT_EQ(out[1].verdict.kind, FindingKind::NONE) << out[1].verdict.reason;
    EXPECT_EQ(out[2].verdict.kind, FindingKind::NONE) << out[2].verdict.reason;
    // Not ended with the case tail: the console did not recover to the help listing.
    EXPECT_EQ(out[3].verdict.kind, FindingKind::NO_RECOVERY);
    EXPECT_GT(out[0].virtual_time, qxsim::ticks_from_ms(500));
}

TEST_F(FuzzPool, ASessionOverItsWallTimeIsAHang) {
    Pool pool(booted_, reference().expect, 1, std::chrono::milliseconds(1));
    std::string script;
    for (int i = 0; i < 50; ++i) {
        script += "help\r";
    }
    const Outcome out = pool.run_all({script}).front();
    EXPECT_EQ(out.verdict.kind, FindingKind::HANG) << out.verdict.reason;
}

TEST_F(FuzzPool, ShrinkingKeepsOnlyWhatFails) {
    // With a banner no board prints, every reset line looks as if it did not reset: a finding
    // that only the reset line causes.
    Expectations expect = reference().expect;
    expect.banner = "no such banner";
    Pool pool(booted_, expect, 4, std::chrono::milliseconds(30'000));
    const std::string body = "ab\r\x1b[Acd\rR\rmode\r\x7f\x7fq\r";
    ASSERT_EQ(pool.run_all({body + std::string(CASE_TAIL)}).front().verdict.kind, FindingKind::LOST_INPUT);
    uint64_t runs = 0;
    const std::string shrunk = shrink(pool, body, FindingKind::LOST_INPUT,
                                      std::chrono::steady_clock::now() + std::chrono::seconds(60), &runs);
    EXPECT_EQ(shrunk, "R\r");
    EXPECT_GT(runs, 0u);
}

} // namespace
} // namespace qxfuzz
