// The trace of the board (pin edges, exception entries, console bytes, on virtual time) is the
// same byte for byte with the poll-loop fast-forward on and off, over console scenarios of the
// system tests: skipping a provable wait changes nothing but the host time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>

#include "sim/cli/board_trace.hpp"
#include "sim/core/trace.hpp"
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

TEST(Trace, writes_one_line_per_happening_with_its_tick) {
    qxsim::Scheduler scheduler;
    std::ostringstream out;
    qxsim::Trace trace(scheduler, out);
    qxsim::Net pin("PB7");
    // A name past any small line buffer.
    const std::string long_name = "wire-" + std::string(200, 'w');
    qxsim::Net wire(long_name);
    trace.watch(pin);
    trace.watch(wire);
    const auto a = pin.add_driver("a"), b = pin.add_driver("b");
    scheduler.advance_to(72);
    pin.drive(a, qxsim::Drive::HIGH);
    scheduler.schedule_at(90, [&] { pin.drive(b, qxsim::Drive::LOW); }); // stamped with the event's tick
    scheduler.advance_to(100);
    scheduler.run_due();
    pin.drive(b, qxsim::Drive::NONE);
    pin.drive(a, qxsim::Drive::NONE); // floating reads low: a level change
    wire.drive(wire.add_driver("w"), qxsim::Drive::HIGH);
    trace.exception(123456789012345678ull, 53, "USART1");
    trace.byte(qxsim::NEVER, "console-out", 0x0a);
    const std::string expected = "72 net PB7 1\n"
                                 "90 net PB7 x\n"
                                 "100 net PB7 1\n"
                                 "100 net PB7 z\n"
                                 "100 net " +
                                 long_name +
                                 " 1\n"
                                 "123456789012345678 exception 53 USART1\n"
                                 "18446744073709551615 byte console-out 0a\n";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(trace.lines(), 7u);
}

} // namespace
} // namespace qx_test
