// The full board's CAN transceiver driven by register writes (no firmware): standby, recessive and
// dominant levels, the receiver, the permanent-dominant time-out, a dead part; the jumper wire; the
// fault parser's pin faults.
#include <gtest/gtest.h>

#include <string>

#include "sim/board/board_wiring.hpp"
#include "sim/board/transceivers.hpp"
#include "sim/devices/jumper.hpp"
#include "tests/sim/serial_rig.hpp"

namespace qxsim {
namespace {

using namespace serial_rig;

// PC7 low (active) or released (standby); PB9 open drain, released (recessive) or low; PB8 pulled
// against the level RXD should drive, so that a released RXD shows.
void can_pins(Rig& r, bool active, bool dominant, bool rx_pull_up) {
    r.pin(PC, 7, OUTPUT_OD, !active);
    r.pin(PB, 9, OUTPUT_OD, !dominant);
    r.pin(PB, 8, INPUT_PULL, rx_pull_up);
}

// Each row runs on a new Rig, so no pin state or bus level carries over from the mode before it.
TEST(CanTransceiver, levels_in_each_mode) {
    struct Case {
        const char* name;
        bool active, dominant;
        double canh, canl; // expected bus voltages, NaN: floating
        bool rx;
    };
    // Has to stay negative: the loop tells a floating bus by canh < 0, and the real levels lie
    // between 1.5 and 3.5 V.
    const double Z = -1.0;
    const Case cases[] = {
        {"standby, recessive", false, false, Z, Z, true},
        {"standby, TXD low: the transmitter stays off", false, true, Z, Z, true},
        {"active, recessive", true, false, 2.5, 2.5, true},
        {"active, dominant", true, true, 3.5, 1.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(false);
        // The three rows that expect RXD high get the pull-down and the dominant row gets the
        // pull-up, so the pull alone fails the RXD check.
        can_pins(r, c.active, c.dominant, !c.rx);
        Net& canh = r.board->net("rscan4");
        Net& canl = r.board->net("rscan3");
        if (c.canh < 0) {
            EXPECT_TRUE(canl.floating());
            EXPECT_LT(canh.voltage(), 0.01); // only the RS-232 receiver's 5 kohm to ground
        } else {
            // CANH also carries the RS-232 receiver input (5 kohm to ground) in recessive.
            EXPECT_NEAR(canl.voltage(), c.canl, 0.05);
            // In recessive the table's canh is not compared directly: the 5 kohm load pulls the
            // 2.5 V down to 2.5 * 5 / 15 = 0.83 V. In dominant the 3.5 V is expected as it stands.
            EXPECT_NEAR(canh.voltage(), c.dominant ? c.canh : 2.5 * 5.0 / 15.0, 0.05);
        }
        EXPECT_EQ(r.board->net("PB8").level(), c.rx);
        EXPECT_EQ(r.board->can()->standby(), !c.active);
    }
}

TEST(CanTransceiver, a_dominant_longer_than_the_time_out_releases_the_bus) {
    Rig r(false);
    can_pins(r, true, true, true);
    EXPECT_FALSE(r.board->net("PB8").level());
    // Stops 10 us short of the limit; the 20 us run after it ends 10 us past the limit, so the two
    // together bracket the time-out.
    r.run_for(CanTransceiver::DOMINANT_TIMEOUT - ticks_from_us(10));
    EXPECT_FALSE(r.board->net("PB8").level()) << "still dominant just before the time-out";
    r.run_for(ticks_from_us(20));
    // A high PB8 could come from the pull-up alone, so the time-out flag and CANL back at 2.5 V
    // are checked as well.
    EXPECT_TRUE(r.board->can()->timed_out());
    EXPECT_TRUE(r.board->net("PB8").level());
    EXPECT_NEAR(r.board->net("rscan3").voltage(), 2.5, 0.05);
    // Recessive clears the time-out: the next dominant reaches the bus again.
    r.pin(PB, 9, OUTPUT_OD, true);
    r.pin(PB, 9, OUTPUT_OD, false);
    EXPECT_FALSE(r.board->can()->timed_out());
    EXPECT_FALSE(r.board->net("PB8").level());
}

TEST(CanTransceiver, a_dead_part_drives_nothing) {
    BoardFaults faults;
    // parse_fault returns an error text, empty when the fault is taken, and records the fault in
    // its second argument.
    ASSERT_EQ(parse_fault("dead=can", faults), "");
    Rig r(false);
    r.board->set_faults(faults);
    // Active with TXD low is the state in which a working part pulls CANL to 1.5 V, so a floating
    // CANL can only mean that the part is dead.
    can_pins(r, true, true, false);
    EXPECT_TRUE(r.board->net("rscan3").floating());
    EXPECT_FALSE(r.board->net("PB8").level()); // only the pull-down
}

TEST(Jumper, joins_two_connector_pins_and_moves_without_joining_old_and_new) {
    Rig r(false);
    Net& io2 = r.board->net("io2");
    Net& io4 = r.board->net("io4");
    Net& io5 = r.board->net("io5");
    const Net::DriverId source = io5.add_driver("test source");
    io5.drive_source(source, 3.3, 40.0);
    // Shows that io4 is low without the wire, so the level read after the move must come from io5.
    EXPECT_LT(io4.voltage(), 0.01);
    r.board->move_jumper("io4", "io5");
    // The source is 3.3 V behind 40 ohm, so the 3.2 V limit allows a drop of 0.1 V, a load of 2.5
    // mA.
    EXPECT_GT(io4.voltage(), 3.2);
    EXPECT_EQ(r.board->jumper().describe(), "io4-io5");
    // io5 is still driven at 3.3 V here: if the old joint survived the move, io4 or io2 would show
    // that level.
    r.board->move_jumper("io4", "io2");
    EXPECT_LT(io4.voltage(), 0.01);
    EXPECT_FALSE(r.board->wiring().outputs_on());
    EXPECT_TRUE(io2.floating() || io2.voltage() < 0.01);
    // Brings io4 back to the driven pin first; next to io2 it was low already, and taking the wire
    // away would change nothing.
    r.board->move_jumper("io4", "io5");
    r.board->jumper().disconnect();
    EXPECT_LT(io4.voltage(), 0.01) << "a jumper taken away joins nothing";
    EXPECT_EQ(r.board->jumper().describe(), "loose");
    EXPECT_THROW(r.board->move_jumper("io4", "io11"), std::invalid_argument);
}

TEST(Jumper, a_light_board_has_no_rscan_pins) {
    // The flag picks the board: true is the light one, false the full one that the CAN tests need.
    Rig r(true);
    EXPECT_THROW(r.board->move_jumper("io4", "rscan1"), std::invalid_argument);
}

TEST(BoardFaults, pin_faults_parse_and_refuse) {
    struct Case {
        const char* text;
        bool taken;
    };
    // A short needs two different pins. io4 is refused both in a short and as a stuck pin, though
    // io10 can be stuck; an open link is taken for PC8 but not for PA9.
    const Case cases[] = {
        {"short=io5-io6", true},   {"short=io5-io5", false}, {"short=io4-io5", false},
        {"short=io5", false},      {"open=PC8", true},       {"open=PA9", false},
        {"stuck-high=PB12", true}, {"stuck-low=io10", true}, {"stuck-low=io4", false},
        {"dead=rs232", true},      {"dead=rs485", true},     {"dead=usb", false},
    };
    for (const Case& c : cases) {
        BoardFaults faults;
        EXPECT_EQ(parse_fault(c.text, faults).empty(), c.taken) << c.text;
    }
}

TEST(BoardFaults, a_short_an_open_link_and_a_stuck_pin_on_the_nets) {
    BoardFaults faults;
    // The three calls add to the same BoardFaults, so all the faults act on the board at once.
    ASSERT_EQ(parse_fault("short=io5-io6", faults), "");
    ASSERT_EQ(parse_fault("open=PC8", faults), "");
    ASSERT_EQ(parse_fault("stuck-low=PB13", faults), "");
    Rig r(true);
    r.board->set_faults(faults);
    // One driven pin serves two checks: its high level must cross the short to PB10 and must not
    // reach PC8.
    r.pin(PB, 11, OUTPUT_PP, true);
    EXPECT_TRUE(r.board->net("PB10").level()) << "io6 follows io5 through the short";
    EXPECT_FALSE(r.board->net("PC8").level()) << "PC8 is cut off its group";
    r.pin(PC, 11, OUTPUT_PP, true);
    EXPECT_LT(r.board->net("io8").voltage(), 0.01) << "group 4 held at ground";
    // An empty set replaces the earlier faults. PB11 and PC11 are still driven high, so PC8 and
    // io8 rise without another pin write, while io6, which had its level only through the short,
    // floats.
    r.board->set_faults(BoardFaults{});
    EXPECT_TRUE(r.board->net("PC8").level());
    EXPECT_TRUE(r.board->net("io6").floating()) << "the short is gone";
    EXPECT_TRUE(r.board->net("io8").level());
}

} // namespace
} // namespace qxsim
