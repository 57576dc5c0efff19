// The trace of the board (pin edges, exception entries, console bytes, on virtual time) is the
// same byte for byte with the poll-loop fast-forward on and off, over console scenarios of the
// system tests: skipping a provable wait changes nothing but the host time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "sim/cli/board_trace.hpp"
#include "sim/cpu/cpu.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

struct Scenario {
    const char* name;
    bool light;
    void (*play)(class TracedBoard&);
};

class TracedBoard : public BoardTest {
  public:
    void TestBody() override {}
    // Plays the scenario on a fresh board; returns its trace.
    std::string play(const Scenario& s, bool fast_forward, uint64_t& fast_forwards) {
        power_on(s.light);
        board().cpu().set_fast_forward(fast_forward);
        std::ostringstream out;
        {
            qxsim::BoardTrace trace(board(), out);
            EXPECT_TRUE(wait_for(HIZ_PROMPT, qxsim::ticks_from_ms(2000)));
            s.play(*this);
            wait_quiet();
            fast_forwards = board().cpu().fast_forwards();
            TearDown();
        }
        return out.str();
    }
    using BoardTest::command;
    using BoardTest::type;
    using BoardTest::wait_for;
    using BoardTest::wait_quiet;
};

const Scenario SCENARIOS[] = {
    {"HelpAndModes", true,
     [](TracedBoard& b) {
         b.command("help");
         b.command("mode");
         b.command("mode SPI");
         b.command("helpme");
     }},
    {"LineEditing", true,
     [](TracedBoard& b) {
         b.type("hepl\x1b[D\x1b[D\x1b[C\x7f\x7f"
                "lp\r");
         b.wait_quiet();
         b.type("\x1b[A\r");
         b.wait_quiet();
         b.type(std::string(80, 'x') + "\r");
     }},
    {"Reset", true,
     [](TracedBoard& b) {
         b.type("reset\r");
         b.wait_for("HiZ: ", qxsim::ticks_from_ms(2000));
         b.command("h");
     }},
    {"FullBoard", false, [](TracedBoard& b) { b.command("help"); }},
};

class TraceTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(TraceTest, is_the_same_with_and_without_fast_forward) {
    uint64_t skipped_on = 0, skipped_off = 0;
    TracedBoard on, off;
    const std::string with = on.play(GetParam(), true, skipped_on);
    const std::string without = off.play(GetParam(), false, skipped_off);

    EXPECT_GT(skipped_on, 0u) << "nothing was fast-forwarded: the comparison would prove nothing";
    EXPECT_EQ(skipped_off, 0u);
    ASSERT_EQ(with.size(), without.size());
    EXPECT_TRUE(with == without) << "the traces differ";
    // What the trace holds: console bytes both ways, the console interrupt, the TX pin's edges.
    EXPECT_NE(with.find(" byte console-out "), std::string::npos);
    EXPECT_NE(with.find(" byte console-in "), std::string::npos);
    EXPECT_NE(with.find(" exception 53 USART1"), std::string::npos);
    EXPECT_NE(with.find(" net PA9 0"), std::string::npos);
}

// The traces of the scenarios as recorded: a change of the simulator's speed (the event queue, the line
// models, the CPU loop) must leave every edge, exception and byte where it was. Where a change of
// behaviour is meant, record them again with QX_RECORD_TRACES=1 and review the difference.
TEST_P(TraceTest, is_the_recorded_one) {
    uint64_t skipped = 0;
    TracedBoard board;
    const std::string trace = board.play(GetParam(), true, skipped);
    const std::string path = std::string(QX_TEST_DATA) + "/trace-" + GetParam().name + ".txt";
    if (std::getenv("QX_RECORD_TRACES")) {
        std::ofstream(path, std::ios::binary) << trace;
        GTEST_SKIP() << "recorded " << path;
    }
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f.good()) << "no recorded trace " << path;
    const std::string recorded((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(recorded.size(), 0u);
    if (trace != recorded) {
        size_t at = 0;
        while (at < trace.size() && at < recorded.size() && trace[at] == recorded[at]) {
            ++at;
        }
        const size_t line = recorded.rfind('\n', at) == std::string::npos ? 0 : recorded.rfind('\n', at) + 1;
        FAIL() << "the trace differs from the recorded one from byte " << at << ", recorded line: "
               << recorded.substr(line, recorded.find('\n', line) - line) << ", now: "
               << trace.substr(line, trace.find('\n', line) - line);
    }
}

INSTANTIATE_TEST_SUITE_P(Board, TraceTest, ::testing::ValuesIn(SCENARIOS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qx_test
