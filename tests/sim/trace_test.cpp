// The trace of the board (pin edges, exception entries, console bytes, on virtual time) is the
// same byte for byte with the poll-loop fast-forward on and off, over console scenarios of the
// system tests: skipping a provable wait changes nothing but the host time.
#include <gtest/gtest.h>

#include <cstdlib>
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

INSTANTIATE_TEST_SUITE_P(Board, TraceTest, ::testing::ValuesIn(SCENARIOS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qx_test
