// The I2C target engine against a master bit-banged by the test on two pulled-up nets: addressing,
// acknowledges, reads, 10-bit addresses, clock stretching, and a target that holds SDA low.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/devices/i2c_target.hpp"

namespace qxsim {
namespace {

// A master made of two open-drain drivers, at 100 kHz (5 us per half period of 360 ticks).
struct BitBang {
    Scheduler sched;
    Net scl{"scl"};
    Net sda{"sda"};
    Net::DriverId scl_id = scl.add_driver("master SCL");
    Net::DriverId sda_id = sda.add_driver("master SDA");
    // Members are initialised in declaration order, so the scheduler and both nets have to stand
    // above the bus that is built on them.
    I2cBus bus{"bus", sched, scl, sda};
    cycles_t half = ticks_from_us(5);
    bool stretched = false; // the last clock pulse was held low by a target

    // The master pulls a net low or lets it go, so the high level of a released net comes from
    // these pull-ups.
    BitBang() {
        scl.drive(scl.add_driver("pull-up"), Drive::PULL_UP);
        sda.drive(sda.add_driver("pull-up"), Drive::PULL_UP);
    }
    // Runs each event due up to and including the end tick, reading next_event() afresh because a
    // handler may schedule another one, then moves the clock to the end.
    void wait(cycles_t d) {
        const cycles_t end = sched.now() + d;
        while (sched.next_event() <= end) {
            sched.advance_to(sched.next_event());
            sched.run_due();
        }
        sched.advance_to(end);
    }
    void set_scl(bool high) { scl.drive(scl_id, high ? Drive::NONE : Drive::LOW); }
    void set_sda(bool high) { sda.drive(sda_id, high ? Drive::NONE : Drive::LOW); }
    // Releases SCL and waits (up to 1 ms) for a stretching target to let it rise.
    bool release_scl() {
        set_scl(true);
        // Taken right after the release, so it stays true for a pulse that was late even when SCL
        // rises in the loop below. If no event falls within the limit, the loop gives up without
        // moving the clock to it.
        stretched = !scl.level();
        const cycles_t end = sched.now() + ticks_from_ms(1);
        while (!scl.level() && sched.next_event() <= end) {
            sched.advance_to(sched.next_event());
            sched.run_due();
        }
        return scl.level();
    }
    // Serves as a first and as a repeated start: SDA is let go while SCL may still be low, SCL
    // rises, and then SDA falls with SCL high. It leaves SCL low, as clock() expects.
    void start() {
        set_sda(true);
        wait(half / 2);
        release_scl();
        wait(half);
        set_sda(false);
        wait(half);
        set_scl(false);
        wait(half / 2);
    }
    // SDA goes low before SCL is released, so that its later rise happens with SCL high, which is
    // the stop condition.
    void stop() {
        set_sda(false);
        wait(half / 2);
        release_scl();
        wait(half);
        set_sda(true);
        wait(half);
    }
    // One clock pulse with SDA released or driven low; returns SDA as sampled while SCL is high.
    bool clock(bool sda_level) {
        // SDA changes a quarter period after SCL fell, since a change while SCL is high would read
        // as a start or stop. The quarters add up to 360 ticks low and 360 high per bit.
        set_sda(sda_level);
        wait(half / 2);
        release_scl();
        wait(half / 2);
        const bool sampled = sda.level();
        wait(half / 2);
        set_scl(false);
        wait(half / 2);
        return sampled;
    }
    // Sends the most significant bit first, then releases SDA for a ninth clock. A low level there
    // is the target's acknowledge, hence the negation.
    bool write_byte(uint8_t b) {
        for (int i = 7; i >= 0; --i) {
            clock((b >> i) & 1);
        }
        return !clock(true);
    }
    uint8_t read_byte(bool ack) {
        uint8_t b = 0;
        for (int i = 0; i < 8; ++i) {
            b = uint8_t((b << 1) | (clock(true) ? 1 : 0));
        }
        // The ninth clock belongs to the master: ack true drives SDA low, ack false leaves it high
        // as the NAK that ends the read.
        clock(!ack);
        return b;
    }
};

// address_byte is the 7-bit address shifted left with the read bit below it: 0x50 gives 0xA0 for a
// write and 0xA1 for a read, while 0xA2 addresses 0x51.
struct AddressCase {
    const char* name;
    uint16_t target;
    bool target_acks;
    uint8_t address_byte;
    bool expect_ack;
};

class I2cTargetAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(I2cTargetAddress, acknowledges_only_its_own_address) {
    const AddressCase& c = GetParam();
    BitBang m;
    TestTarget t{c.target};
    t.ack_address = c.target_acks;
    m.bus.attach(t);
    m.start();
    EXPECT_EQ(m.write_byte(c.address_byte), c.expect_ack);
    m.stop();
    EXPECT_TRUE(m.sda.level()) << "SDA released after the transfer";
}

INSTANTIATE_TEST_SUITE_P(I2cTarget, I2cTargetAddress,
                         ::testing::Values(AddressCase{"match_write", 0x50, true, 0xA0, true},
                                           AddressCase{"match_read", 0x50, true, 0xA1, true},
                                           AddressCase{"other_address", 0x50, true, 0xA2, false},
                                           AddressCase{"target_refuses", 0x50, false, 0xA0, false},
                                           AddressCase{"general_call_unanswered", 0x50, true, 0x00, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(I2cTarget, write_acknowledges_per_byte_and_sees_the_stop) {
    BitBang m;
    TestTarget t{0x3C};
    // Data bytes are counted from 0 without the address, so index 2 is the third one, 0x12. It is
    // still recorded in written, and the log marks it with n.
    t.nak_writes = {2};
    m.bus.attach(t);
    m.start();
    EXPECT_TRUE(m.write_byte(0x78));
    EXPECT_TRUE(m.write_byte(0x00));
    EXPECT_TRUE(m.write_byte(0xAE));
    EXPECT_FALSE(m.write_byte(0x12));
    m.stop();
    EXPECT_EQ(t.written, (std::vector<uint8_t>{0x00, 0xAE, 0x12}));
    EXPECT_EQ(t.log, "A3CW W00 WAE W12n P ");
    EXPECT_EQ(m.bus.starts(), 1u);
    EXPECT_EQ(m.bus.stops(), 1u);
}

TEST(I2cTarget, read_sends_bytes_until_the_master_naks) {
    BitBang m;
    TestTarget t{0x48};
    t.read_data = {0x5A, 0x81};
    m.bus.attach(t);
    m.start();
    EXPECT_TRUE(m.write_byte(0x91));
    EXPECT_EQ(m.read_byte(true), 0x5A);
    EXPECT_EQ(m.read_byte(false), 0x81);
    // After the NAK the target lets SDA go, so the master can make its stop.
    EXPECT_TRUE(m.sda.level());
    m.stop();
    EXPECT_EQ(t.log, "A48R R5Aa R81n P ");
}

// The address 0x2A5 splits into the top bits 10, carried in the header, and the low byte 0xA5. The
// second target shares that low byte but has the top bits 01, so the header alone must keep it
// out.
TEST(I2cTarget, ten_bit_target_answers_header_low_byte_and_read_after_restart) {
    BitBang m;
    TestTarget ten{0x2A5, true};
    TestTarget other{0x1A5, true};
    ten.read_data = {0xC3};
    m.bus.attach(other);
    m.bus.attach(ten);
    m.start();
    EXPECT_TRUE(m.write_byte(0xF4)); // 11110 10 0
    EXPECT_TRUE(m.write_byte(0xA5));
    EXPECT_TRUE(m.write_byte(0x01));
    m.start(); // repeated start
    EXPECT_TRUE(m.write_byte(0xF5));
    EXPECT_EQ(m.read_byte(false), 0xC3);
    m.stop();
    // The repeated start is logged as P too, and the read phase needs just the header because the
    // target was already selected by the write phase.
    EXPECT_EQ(ten.log, "A2A5W W01 P A2A5R RC3n P ");
    EXPECT_EQ(other.log, "");
    // A read header without the write phase before it reaches nobody.
    m.start();
    EXPECT_FALSE(m.write_byte(0xF5));
    m.stop();
}

TEST(I2cTarget, stretching_holds_scl_low_after_each_acknowledge) {
    BitBang m;
    TestTarget t{0x50};
    t.stretch_ = ticks_from_us(40);
    m.bus.attach(t);
    m.start();
    m.write_byte(0xA0);
    // The acknowledge clock has ended; the target holds SCL until its stretch is over.
    m.set_sda(true);
    const cycles_t released = m.sched.now();
    ASSERT_TRUE(m.release_scl());
    EXPECT_TRUE(m.stretched);
    // The hold began when SCL fell at the end of the acknowledge clock, half / 2 before `released`
    // was taken, so that time is added back before comparing with 40 us.
    EXPECT_GE(m.sched.now() - released + m.half / 2, ticks_from_us(40));
    // SCL must be low again before stop() pulls SDA down, or that edge would be another start.
    m.set_scl(false);
    m.wait(m.half);
    m.stop();
}

TEST(I2cTarget, a_target_that_stretches_forever_keeps_scl_low) {
    BitBang m;
    TestTarget t{0x50};
    t.stretch_ = NEVER;
    m.bus.attach(t);
    m.start();
    m.write_byte(0xA0);
    // With an endless stretch no event lets SCL go, so release_scl() reports failure instead of
    // hanging.
    EXPECT_FALSE(m.release_scl());
    EXPECT_FALSE(m.scl.level());
}

TEST(I2cTarget, repeated_start_ends_the_transfer_with_the_previous_target) {
    BitBang m;
    TestTarget a{0x10}, b{0x11};
    m.bus.attach(a);
    m.bus.attach(b);
    m.start();
    m.write_byte(0x20);
    m.write_byte(0x55);
    m.start();
    m.write_byte(0x22);
    m.write_byte(0x66);
    m.stop();
    // Target a sees its transfer end at the repeated start, before the bus has had any stop, and
    // gets none of the bytes meant for b.
    EXPECT_EQ(a.log, "A10W W55 P ");
    EXPECT_EQ(b.log, "A11W W66 P ");
}

TEST(I2cTarget, measures_the_shortest_scl_periods_of_a_transfer) {
    BitBang m;
    TestTarget t{0x50};
    m.bus.attach(t);
    m.start();
    m.write_byte(0xA0);
    m.write_byte(0x00);
    m.stop();
    // Each clock() pulse is high for two waits of half / 2. The low time is the wait that ends one
    // pulse plus the wait that begins the next, again 360 ticks.
    EXPECT_EQ(m.bus.min_scl_high(), m.half);
    EXPECT_EQ(m.bus.min_scl_low(), m.half);
}

struct HoldCase {
    const char* name;
    unsigned pulses;
};

class SdaHolderPulses : public ::testing::TestWithParam<HoldCase> {};

// The master leaves SDA released throughout, so a low level before a pulse can only come from the
// holder. It has to let go by the end of the last pulse, not one pulse later.
TEST_P(SdaHolderPulses, releases_sda_after_its_pulses) {
    BitBang m;
    SdaHolder stuck{m.sched, m.scl, m.sda};
    stuck.hold(GetParam().pulses);
    for (unsigned i = 0; i < GetParam().pulses; ++i) {
        EXPECT_FALSE(m.sda.level()) << "still held before pulse " << i;
        m.clock(true);
    }
    EXPECT_TRUE(m.sda.level());
    EXPECT_FALSE(stuck.holding());
}

INSTANTIATE_TEST_SUITE_P(I2cTarget, SdaHolderPulses,
                         ::testing::Values(HoldCase{"one", 1}, HoldCase{"nine", 9}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qxsim
