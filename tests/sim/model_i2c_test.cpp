// Model tests of the I2C master on the wires: registers poked directly, a test target on the bus,
// the SCL and SDA nets recorded edge by edge. No CPU, no firmware.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/devices/i2c_target.hpp"
#include "sim/mcu/i2c.hpp"

namespace qxsim {
namespace {

class FakeIrq : public IrqSink {
  public:
    void set_irq_line(unsigned irq, bool level) override { lines[irq] = level; }
    bool level(unsigned irq) const {
        auto it = lines.find(irq);
        return it != lines.end() && it->second;
    }
    std::map<unsigned, bool> lines;
};

using Edges = std::vector<std::pair<cycles_t, bool>>;

constexpr uint32_t PCLK1 = 36'000'000; // 2 ticks of the 72 MHz virtual clock per bus clock

// The I2C1 model with its outputs on two pulled-up nets (as the GPIO's alternate-function open-drain
// path would put them), a bus engine with a test target at 0x50, and a "remote" driver on each line
// for faults.
struct Rig {
    Scheduler sched;
    FakeIrq irq;
    uint32_t pclk = PCLK1;
    Net scl{"scl"};
    Net sda{"sda"};
    Net::DriverId scl_pin = scl.add_driver("I2C1 SCL pin");
    Net::DriverId sda_pin = sda.add_driver("I2C1 SDA pin");
    Net::DriverId scl_remote = scl.add_driver("remote");
    Net::DriverId sda_remote = sda.add_driver("remote");
    I2c i2c{"I2C1", I2c::I2C1_BASE, I2c::I2C1_EV_IRQ, I2c::I2C1_ER_IRQ, [this] { return pclk; }, irq, sched};
    I2cBus bus{"i2c1", sched, scl, sda};
    TestTarget target{0x50};
    Edges scl_edges, sda_edges;

    Rig() {
        scl.drive(scl.add_driver("pull-up"), Drive::PULL_UP);
        sda.drive(sda.add_driver("pull-up"), Drive::PULL_UP);
        i2c.scl().on_change([this](bool l) { scl.drive(scl_pin, l ? Drive::NONE : Drive::LOW); });
        i2c.sda().on_change([this](bool l) { sda.drive(sda_pin, l ? Drive::NONE : Drive::LOW); });
        i2c.attach(&scl, &sda);
        bus.attach(target);
        scl.on_change([this](bool l) { scl_edges.emplace_back(sched.time(), l); });
        sda.on_change([this](bool l) { sda_edges.emplace_back(sched.time(), l); });
    }
    uint32_t rd(uint32_t offset) { return i2c.bus_read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { i2c.bus_write(offset, 4, value); }
    void step() {
        sched.advance_to(sched.next_event());
        sched.run_due();
    }
    void run_for(cycles_t d) {
        const cycles_t end = sched.now() + d;
        while (sched.next_event() <= end) {
            step();
        }
        sched.advance_to(end);
    }
    // Runs until SR1 shows one of `mask` (as a polling driver would see it, reading SR1), or the bus
    // goes quiet, or `timeout` passes. Returns the SR1 read.
    uint32_t wait_sr1(uint32_t mask, cycles_t timeout = ticks_from_ms(2)) {
        const cycles_t end = sched.now() + timeout;
        while (!(i2c.sr1() & mask) && sched.next_event() <= end) {
            step();
        }
        return rd(I2c::SR1);
    }
    void wait_cr1_clear(uint32_t mask, cycles_t timeout = ticks_from_ms(2)) {
        const cycles_t end = sched.now() + timeout;
        while ((i2c.cr1() & mask) && sched.next_event() <= end) {
            step();
        }
    }
    // Standard mode at 100 kHz from a 36 MHz PCLK1, as RM0008's example programs it.
    void setup(uint32_t ccr = 180, uint32_t trise = 37) {
        wr(I2c::CR2, 36);
        wr(I2c::CCR, ccr);
        wr(I2c::TRISE, trise);
        wr(I2c::CR1, I2c::CR1_PE);
    }
    void set_cr1(uint32_t bits) { wr(I2c::CR1, rd(I2c::CR1) | bits); }
    void clear_cr1(uint32_t bits) { wr(I2c::CR1, rd(I2c::CR1) & ~bits); }
    // Start and address, as far as ADDR or AF. Returns SR1 as last read.
    uint32_t start_and_address(uint8_t address_byte) {
        set_cr1(I2c::CR1_START);
        EXPECT_TRUE(wait_sr1(I2c::SR1_SB) & I2c::SR1_SB);
        wr(I2c::DR, address_byte);
        return wait_sr1(I2c::SR1_ADDR | I2c::SR1_AF);
    }
    void stop() {
        set_cr1(I2c::CR1_STOP);
        wait_cr1_clear(I2c::CR1_STOP);
        run_for(ticks_from_us(20));
    }
    // The bytes on the wire, decoded from the recorded edges: every 9 SCL rising edges after a start
    // give a byte and its acknowledge. Returns "S 78a 40a ... P" style text.
    std::string wire() const {
        std::vector<std::tuple<cycles_t, int, bool>> ev; // time, 0 scl 1 sda, level
        for (auto& [t, l] : scl_edges) {
            ev.emplace_back(t, 0, l);
        }
        for (auto& [t, l] : sda_edges) {
            ev.emplace_back(t, 1, l);
        }
        std::stable_sort(ev.begin(), ev.end(),
                         [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
        std::string out;
        bool s = true, d = true;
        unsigned bits = 0, value = 0;
        bool in = false;
        char buf[8];
        for (auto& [t, which, l] : ev) {
            if (which == 1) {
                if (s && d && !l) {
                    out += in ? "Sr " : "S ";
                    in = true;
                    bits = value = 0;
                } else if (s && !d && l && in) {
                    out += "P ";
                    in = false;
                }
                d = l;
            } else {
                if (!s && l && in) {
                    if (bits < 8) {
                        value = (value << 1) | (d ? 1 : 0);
                        ++bits;
                    } else {
                        std::snprintf(buf, sizeof buf, "%02X%c ", value, d ? 'n' : 'a');
                        out += buf;
                        bits = value = 0;
                    }
                }
                s = l;
            }
        }
        return out;
    }
    // SCL low and high periods of the clock pulses from `from` on.
    std::vector<cycles_t> periods(bool high, cycles_t from = 0) const {
        std::vector<cycles_t> out;
        for (size_t i = 1; i < scl_edges.size(); ++i) {
            if (scl_edges[i - 1].first >= from && scl_edges[i - 1].second == high) {
                out.push_back(scl_edges[i].first - scl_edges[i - 1].first);
            }
        }
        return out;
    }
};

struct ResetCase {
    const char* name;
    uint32_t offset;
    uint32_t value;
};

class I2cReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(I2cReset, register_reads_its_reset_value) {
    Rig r;
    EXPECT_EQ(r.rd(GetParam().offset), GetParam().value);
    EXPECT_EQ(r.i2c.unimplemented_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(I2c, I2cReset,
                         ::testing::Values(ResetCase{"CR1", I2c::CR1, 0}, ResetCase{"CR2", I2c::CR2, 0},
                                           ResetCase{"OAR1", I2c::OAR1, 0}, ResetCase{"OAR2", I2c::OAR2, 0},
                                           ResetCase{"DR", I2c::DR, 0}, ResetCase{"SR1", I2c::SR1, 0},
                                           ResetCase{"SR2", I2c::SR2, 0}, ResetCase{"CCR", I2c::CCR, 0},
                                           ResetCase{"TRISE", I2c::TRISE, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(I2c, start_sets_sb_msl_busy_and_clears_start) {
    Rig r;
    r.setup();
    r.set_cr1(I2c::CR1_START);
    const uint32_t sr1 = r.wait_sr1(I2c::SR1_SB);
    EXPECT_EQ(sr1, I2c::SR1_SB);
    EXPECT_EQ(r.rd(I2c::SR2), I2c::SR2_MSL | I2c::SR2_BUSY);
    EXPECT_FALSE(r.rd(I2c::CR1) & I2c::CR1_START);
    EXPECT_EQ(r.wire(), "S ");
    // The master holds SCL low while SB waits for the address.
    r.run_for(ticks_from_us(100));
    EXPECT_FALSE(r.scl.level());
}

TEST(I2c, sb_is_cleared_by_reading_sr1_then_writing_dr_only) {
    Rig r;
    r.setup();
    r.set_cr1(I2c::CR1_START);
    r.wait_sr1(I2c::SR1_SB);
    r.rd(I2c::SR2); // any access in between but the DR write leaves SB
    EXPECT_TRUE(r.i2c.sr1() & I2c::SR1_SB);
    r.wr(I2c::DR, 0xA0);
    EXPECT_FALSE(r.i2c.sr1() & I2c::SR1_SB);

    // Without the SR1 read first, writing DR leaves SB set and sends nothing.
    Rig q;
    q.setup();
    q.set_cr1(I2c::CR1_START);
    while (!(q.i2c.sr1() & I2c::SR1_SB)) {
        q.step();
    }
    q.wr(I2c::DR, 0xA0);
    EXPECT_TRUE(q.i2c.sr1() & I2c::SR1_SB);
    q.run_for(ticks_from_us(200));
    EXPECT_EQ(q.wire(), "S ");
}

TEST(I2c, addr_cleared_by_sr1_then_sr2_and_sets_txe_in_transmitter) {
    Rig r;
    r.setup();
    const uint32_t sr1 = r.start_and_address(0xA0);
    EXPECT_EQ(sr1, I2c::SR1_ADDR | I2c::SR1_TXE);
    EXPECT_EQ(r.target.log, "A50W ");
    r.run_for(ticks_from_us(100));
    EXPECT_FALSE(r.scl.level()) << "SCL is stretched while ADDR is set";
    EXPECT_EQ(r.rd(I2c::SR2), I2c::SR2_MSL | I2c::SR2_BUSY | I2c::SR2_TRA);
    EXPECT_FALSE(r.i2c.sr1() & I2c::SR1_ADDR);

    // SR2 alone (no SR1 read while ADDR was set) does not clear it.
    Rig q;
    q.setup();
    q.set_cr1(I2c::CR1_START);
    q.wait_sr1(I2c::SR1_SB);
    q.wr(I2c::DR, 0xA0);
    while (!(q.i2c.sr1() & I2c::SR1_ADDR)) {
        q.step();
    }
    q.rd(I2c::SR2);
    EXPECT_TRUE(q.i2c.sr1() & I2c::SR1_ADDR);
}

TEST(I2c, write_transaction_reaches_the_target_and_ends_with_btf_and_stop) {
    Rig r;
    r.setup();
    r.start_and_address(0xA0);
    r.rd(I2c::SR2);
    for (uint8_t b : {0x12, 0x34, 0x56}) {
        EXPECT_TRUE(r.wait_sr1(I2c::SR1_TXE) & I2c::SR1_TXE);
        r.wr(I2c::DR, b);
    }
    const uint32_t sr1 = r.wait_sr1(I2c::SR1_BTF);
    EXPECT_EQ(sr1 & (I2c::SR1_BTF | I2c::SR1_TXE), I2c::SR1_BTF | I2c::SR1_TXE);
    r.stop();
    EXPECT_EQ(r.wire(), "S A0a 12a 34a 56a P ");
    EXPECT_EQ(r.target.log, "A50W W12 W34 W56 P ");
    EXPECT_EQ(r.rd(I2c::SR2), 0u);
    EXPECT_TRUE(r.scl.level() && r.sda.level());
    EXPECT_EQ(r.i2c.violation_count(), 0u);
}

TEST(I2c, address_nak_sets_af_and_holds_the_bus_until_stop) {
    Rig r;
    r.setup();
    const uint32_t sr1 = r.start_and_address(0x42); // nobody at 0x21
    EXPECT_EQ(sr1 & (I2c::SR1_AF | I2c::SR1_ADDR), I2c::SR1_AF);
    r.run_for(ticks_from_us(100));
    EXPECT_FALSE(r.scl.level());
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_MSL);
    r.wr(I2c::SR1, ~I2c::SR1_AF);
    EXPECT_FALSE(r.i2c.sr1() & I2c::SR1_AF);
    r.stop();
    EXPECT_EQ(r.wire(), "S 42n P ");
    EXPECT_EQ(r.rd(I2c::SR2), 0u);
}

TEST(I2c, data_nak_stops_the_transfer_and_the_waiting_byte_is_never_sent) {
    Rig r;
    r.target.nak_writes = {1};
    r.setup();
    r.start_and_address(0xA0);
    r.rd(I2c::SR2);
    r.wr(I2c::DR, 0x01);
    r.wait_sr1(I2c::SR1_TXE);
    r.wr(I2c::DR, 0x02);
    r.wait_sr1(I2c::SR1_TXE | I2c::SR1_AF);
    r.wr(I2c::DR, 0x03);
    EXPECT_TRUE(r.wait_sr1(I2c::SR1_AF) & I2c::SR1_AF);
    r.run_for(ticks_from_us(200));
    r.stop();
    EXPECT_EQ(r.wire(), "S A0a 01a 02n P ");
}

TEST(I2c, read_acknowledges_all_but_the_last_byte) {
    Rig r;
    r.target.read_data = {0xDE, 0xAD, 0xBE};
    r.setup();
    r.set_cr1(I2c::CR1_ACK);
    EXPECT_TRUE(r.start_and_address(0xA1) & I2c::SR1_ADDR);
    EXPECT_EQ(r.rd(I2c::SR2), I2c::SR2_MSL | I2c::SR2_BUSY);
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(r.wait_sr1(I2c::SR1_RXNE) & I2c::SR1_RXNE);
        got.push_back(uint8_t(r.rd(I2c::DR)));
        if (i == 1) {
            // RM0008's closing: NAK and STOP programmed after the second last byte is read.
            r.clear_cr1(I2c::CR1_ACK);
            r.set_cr1(I2c::CR1_STOP);
        }
    }
    r.wait_cr1_clear(I2c::CR1_STOP);
    r.run_for(ticks_from_us(20));
    EXPECT_EQ(got, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE}));
    EXPECT_EQ(r.wire(), "S A1a DEa ADa BEn P ");
    EXPECT_EQ(r.target.log, "A50R RDEa RADa RBEn P ");
}

// RM0008: STOP (and the NAK) must be programmed after the second last byte is read. A master that
// asks for the stop only once the last byte is in DR has already begun clocking the next byte, which
// the target's released SDA makes 0xFF, and which is NAKed before the stop goes out.
TEST(I2c, stop_asked_after_the_last_byte_clocks_one_byte_more) {
    Rig r;
    r.target.read_data = {0xDE, 0xAD};
    r.setup();
    r.set_cr1(I2c::CR1_ACK);
    r.start_and_address(0xA1);
    r.rd(I2c::SR2);
    r.wait_sr1(I2c::SR1_RXNE);
    r.clear_cr1(I2c::CR1_ACK);
    EXPECT_EQ(r.rd(I2c::DR), 0xDEu);
    r.wait_sr1(I2c::SR1_RXNE);
    EXPECT_EQ(r.rd(I2c::DR), 0xADu);
    r.set_cr1(I2c::CR1_STOP);
    r.wait_cr1_clear(I2c::CR1_STOP);
    r.run_for(ticks_from_us(20));
    EXPECT_EQ(r.wire(), "S A1a DEa ADn FFn P ");
    EXPECT_TRUE(r.i2c.sr1() & I2c::SR1_RXNE) << "the extra byte waits in DR";
}

TEST(I2c, unread_byte_sets_btf_and_stretches_scl_until_dr_is_read) {
    Rig r;
    r.target.read_data = {0x11, 0x22, 0x33};
    r.setup();
    r.set_cr1(I2c::CR1_ACK);
    r.start_and_address(0xA1);
    r.rd(I2c::SR2);
    const uint32_t sr1 = r.wait_sr1(I2c::SR1_BTF);
    EXPECT_EQ(sr1 & (I2c::SR1_BTF | I2c::SR1_RXNE), I2c::SR1_BTF | I2c::SR1_RXNE);
    r.run_for(ticks_from_us(100));
    EXPECT_FALSE(r.scl.level());
    EXPECT_EQ(r.wire(), "S A1a 11a 22a ");
    EXPECT_EQ(r.rd(I2c::DR), 0x11u);
    // The second byte moves into DR; the third one is clocked in.
    EXPECT_TRUE(r.i2c.sr1() & I2c::SR1_RXNE);
    EXPECT_FALSE(r.i2c.sr1() & I2c::SR1_BTF);
    r.clear_cr1(I2c::CR1_ACK);
    r.set_cr1(I2c::CR1_STOP);
    EXPECT_EQ(r.rd(I2c::DR), 0x22u);
    r.wait_cr1_clear(I2c::CR1_STOP);
    r.run_for(ticks_from_us(20));
    EXPECT_EQ(r.wait_sr1(I2c::SR1_RXNE) & I2c::SR1_RXNE, I2c::SR1_RXNE);
    EXPECT_EQ(r.rd(I2c::DR), 0x33u);
    EXPECT_EQ(r.wire(), "S A1a 11a 22a 33n P ");
}

// RM0008's two-byte reception: POS and ACK set before the address, ACK cleared once ADDR is, STOP
// after BTF, then DR read twice. POS makes the ACK change apply to the second byte.
TEST(I2c, pos_moves_the_acknowledge_change_to_the_next_byte) {
    Rig r;
    r.target.read_data = {0x11, 0x22, 0x33};
    r.setup();
    r.set_cr1(I2c::CR1_POS | I2c::CR1_ACK);
    EXPECT_TRUE(r.start_and_address(0xA1) & I2c::SR1_ADDR);
    r.rd(I2c::SR2);
    r.clear_cr1(I2c::CR1_ACK);
    EXPECT_TRUE(r.wait_sr1(I2c::SR1_BTF) & I2c::SR1_BTF);
    r.set_cr1(I2c::CR1_STOP);
    EXPECT_EQ(r.rd(I2c::DR), 0x11u);
    EXPECT_EQ(r.rd(I2c::DR), 0x22u);
    r.wait_cr1_clear(I2c::CR1_STOP);
    r.run_for(ticks_from_us(20));
    EXPECT_EQ(r.wire(), "S A1a 11a 22n P ");
    EXPECT_EQ(r.rd(I2c::SR2), 0u);
}

// A target that never lets SCL go: the master waits for good (no timeout outside SMBus), and SWRST
// gets the interface back, its own outputs released.
TEST(I2c, target_stretching_forever_holds_the_master_until_swrst) {
    Rig r;
    r.target.stretch_ = NEVER;
    r.setup();
    r.start_and_address(0xA0);
    r.rd(I2c::SR2);
    r.wr(I2c::DR, 0x12);
    r.set_cr1(I2c::CR1_STOP);
    r.run_for(ticks_from_ms(10));
    EXPECT_TRUE(r.rd(I2c::CR1) & I2c::CR1_STOP);
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_MSL);
    EXPECT_FALSE(r.scl.level());
    r.wr(I2c::CR1, I2c::CR1_SWRST);
    r.wr(I2c::CR1, 0);
    EXPECT_TRUE(r.i2c.scl().level() && r.i2c.sda().level());
    EXPECT_EQ(r.rd(I2c::SR2) & I2c::SR2_MSL, 0u);
    EXPECT_EQ(r.i2c.violation_count(), 0u);
}

// A target holding SDA low keeps BUSY set, so a start waits; one clock pulse by hand frees the line,
// and only a stop condition frees the bus.
TEST(I2c, stuck_sda_blocks_the_start_until_clocked_free) {
    Rig r;
    SdaHolder stuck{r.sched, r.scl, r.sda};
    stuck.hold(1);
    r.setup();
    r.set_cr1(I2c::CR1_START);
    r.run_for(ticks_from_ms(1));
    EXPECT_FALSE(r.i2c.sr1() & I2c::SR1_SB);
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_BUSY);
    r.scl.drive(r.scl_remote, Drive::LOW);
    r.run_for(ticks_from_us(5));
    r.scl.drive(r.scl_remote, Drive::NONE);
    EXPECT_FALSE(stuck.holding());
    EXPECT_TRUE(r.sda.level());
    // SDA rose while SCL was low: no stop condition, so the bus still counts as busy.
    r.run_for(ticks_from_us(50));
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_BUSY);
    EXPECT_FALSE(r.i2c.sr1() & I2c::SR1_SB);
    // A start and a stop by hand free it, and the waiting start goes out.
    r.sda.drive(r.sda_remote, Drive::LOW);
    r.run_for(ticks_from_us(5));
    r.sda.drive(r.sda_remote, Drive::NONE);
    EXPECT_TRUE(r.wait_sr1(I2c::SR1_SB) & I2c::SR1_SB);
}

struct TimingCase {
    const char* name;
    uint32_t ccr;
    uint32_t trise;
    cycles_t high; // ticks of 72 MHz
    cycles_t low;
};

class I2cTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(I2cTiming, scl_periods_follow_ccr) {
    const TimingCase& c = GetParam();
    Rig r;
    r.setup(c.ccr, c.trise);
    r.start_and_address(0xA0);
    r.rd(I2c::SR2);
    r.wr(I2c::DR, 0x55);
    r.wait_sr1(I2c::SR1_BTF);
    // The pulses of the address byte: 9 highs and the lows between them.
    const auto highs = r.periods(true);
    const auto lows = r.periods(false);
    ASSERT_GE(highs.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(highs[i], c.high) << "high " << i;
    }
    for (size_t i = 0; i + 1 < 9; ++i) {
        EXPECT_EQ(lows[i + 1], c.low) << "low " << i;
    }
    EXPECT_EQ(r.i2c.violation_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(I2c, I2cTiming,
                         ::testing::Values(TimingCase{"standard_100k", 180, 37, 360, 360},
                                           TimingCase{"fast_duty0_ccr45", I2c::CCR_FS | 45, 12, 90, 180},
                                           TimingCase{"fast_duty1_ccr4", I2c::CCR_FS | I2c::CCR_DUTY | 4, 12,
                                                      72, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(I2c, target_stretching_delays_the_next_high_phase) {
    Rig r;
    r.target.stretch_ = ticks_from_us(50);
    r.setup();
    r.start_and_address(0xA0);
    r.rd(I2c::SR2);
    const cycles_t from = r.sched.now();
    r.wr(I2c::DR, 0x0F);
    r.wait_sr1(I2c::SR1_BTF);
    // The low after the data byte's acknowledge clock lasts the stretch; every high stays 5 us.
    r.wr(I2c::DR, 0xF0);
    r.wait_sr1(I2c::SR1_BTF);
    const auto lows = r.periods(false, from);
    const auto highs = r.periods(true, from);
    ASSERT_GE(lows.size(), 10u);
    EXPECT_GE(lows[9], ticks_from_us(50));
    for (size_t i = 0; i < 18; ++i) {
        EXPECT_EQ(highs[i], 360u) << i;
    }
    r.stop();
    EXPECT_EQ(r.wire(), "S A0a 0Fa F0a P ");
}

// Another device pulls SCL low for a while after the master released it (standard mode: the rise is
// checked 74 ticks after the release, a high lasts 360). Still low at the check: the master waits for
// the line and counts its high in full from the rise; high again at the check, or pulled low only at
// or after it: the high ends 360 ticks after the release.
struct SclPullCase {
    const char* name;
    cycles_t pull_at; // ticks after the release
    cycles_t let_go_at;
    cycles_t master_fall_at;
};

class I2cSclPulledAfterRelease : public ::testing::TestWithParam<SclPullCase> {};

TEST_P(I2cSclPulledAfterRelease, high_period_follows_the_line_at_the_rise_check) {
    const SclPullCase& c = GetParam();
    Rig r;
    r.setup();
    r.start_and_address(0xA0);
    r.rd(I2c::SR2);
    r.wr(I2c::DR, 0xFF);
    // Up to the release of the data byte's second bit.
    const size_t before = r.scl_edges.size();
    unsigned rises = 0;
    while (rises < 2) {
        ASSERT_NE(r.sched.next_event(), NEVER);
        const size_t seen = r.scl_edges.size();
        r.step();
        for (size_t i = seen; i < r.scl_edges.size(); ++i) {
            rises += r.scl_edges[i].second ? 1 : 0;
        }
    }
    ASSERT_GT(r.scl_edges.size(), before);
    ASSERT_TRUE(r.scl_edges.back().second);
    const cycles_t released = r.scl_edges.back().first;
    ASSERT_EQ(released, r.sched.now());
    const size_t from = r.scl_edges.size();

    r.run_for(c.pull_at);
    r.scl.drive(r.scl_remote, Drive::LOW);
    r.run_for(c.let_go_at - c.pull_at);
    r.scl.drive(r.scl_remote, Drive::NONE);
    while (r.scl_edges.size() < from + 3 && r.sched.next_event() != NEVER) {
        r.step();
    }
    const Edges expected{
        {released + c.pull_at, false}, {released + c.let_go_at, true}, {released + c.master_fall_at, false}};
    EXPECT_EQ(Edges(r.scl_edges.begin() + long(from), r.scl_edges.end()), expected);
    EXPECT_FALSE(r.i2c.scl().level()) << "the master drives the low after the high";
}

INSTANTIATE_TEST_SUITE_P(I2c, I2cSclPulledAfterRelease,
                         ::testing::Values(SclPullCase{"low_at_the_check", 10, 200, 200 + 360},
                                           SclPullCase{"low_past_the_end_of_the_high", 10, 500, 500 + 360},
                                           SclPullCase{"high_again_before_the_check", 10, 40, 360},
                                           SclPullCase{"pulled_at_the_check", 74, 200, 360},
                                           SclPullCase{"pulled_after_the_check", 100, 200, 360}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(I2c, ten_bit_address_sends_header_then_low_byte_then_restart_for_reading) {
    Rig r;
    TestTarget ten{0x2A5, true};
    ten.read_data = {0x77};
    r.bus.attach(ten);
    r.setup();
    r.set_cr1(I2c::CR1_START);
    r.wait_sr1(I2c::SR1_SB);
    r.wr(I2c::DR, 0xF4);
    EXPECT_EQ(r.wait_sr1(I2c::SR1_ADD10 | I2c::SR1_AF) & (I2c::SR1_ADD10 | I2c::SR1_AF), I2c::SR1_ADD10);
    r.wr(I2c::DR, 0xA5);
    EXPECT_TRUE(r.wait_sr1(I2c::SR1_ADDR | I2c::SR1_AF) & I2c::SR1_ADDR);
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_TRA);
    r.set_cr1(I2c::CR1_START);
    r.wait_sr1(I2c::SR1_SB);
    r.wr(I2c::DR, 0xF5);
    EXPECT_TRUE(r.wait_sr1(I2c::SR1_ADDR | I2c::SR1_AF) & I2c::SR1_ADDR);
    r.clear_cr1(I2c::CR1_ACK);
    EXPECT_EQ(r.rd(I2c::SR2) & I2c::SR2_TRA, 0u);
    r.set_cr1(I2c::CR1_STOP);
    EXPECT_TRUE(r.wait_sr1(I2c::SR1_RXNE) & I2c::SR1_RXNE);
    EXPECT_EQ(r.rd(I2c::DR), 0x77u);
    r.wait_cr1_clear(I2c::CR1_STOP);
    r.run_for(ticks_from_us(20));
    EXPECT_EQ(r.wire(), "S F4a A5a Sr F5a 77n P ");
    EXPECT_EQ(ten.log, "A2A5W P A2A5R R77n P ");
}

TEST(I2c, locked_analog_filter_keeps_busy_until_the_errata_sequence_and_swrst) {
    Rig r;
    r.setup();
    r.i2c.inject_filter_lock();
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_BUSY);
    r.set_cr1(I2c::CR1_START);
    r.run_for(ticks_from_ms(1));
    EXPECT_FALSE(r.i2c.sr1() & I2c::SR1_SB) << "no start while BUSY is stuck";
    EXPECT_TRUE(r.scl.level() && r.sda.level()) << "the lines themselves are idle";
    // SWRST alone and an RCC reset do not help.
    r.wr(I2c::CR1, I2c::CR1_SWRST);
    r.wr(I2c::CR1, 0);
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_BUSY);
    r.i2c.reset();
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_BUSY);
    // The errata sequence on the pins (PE = 0): SDA low, SCL low, SCL high, SDA high; then SWRST.
    for (auto [line, low] : {std::pair{1, true}, {0, true}, {0, false}, {1, false}}) {
        Net& n = line ? r.sda : r.scl;
        n.drive(line ? r.sda_remote : r.scl_remote, low ? Drive::LOW : Drive::NONE);
        r.run_for(ticks_from_us(10));
    }
    EXPECT_FALSE(r.i2c.filter_locked());
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_BUSY) << "a stale BUSY goes only with SWRST";
    r.wr(I2c::CR1, I2c::CR1_SWRST);
    r.wr(I2c::CR1, 0);
    EXPECT_FALSE(r.rd(I2c::SR2) & I2c::SR2_BUSY);
    r.setup();
    EXPECT_TRUE(r.start_and_address(0xA0) & I2c::SR1_ADDR);
}

TEST(I2c, busy_follows_the_lines_while_disabled) {
    Rig r;
    r.wr(I2c::CR2, 36);
    r.sda.drive(r.sda_remote, Drive::LOW); // a start by someone else
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_BUSY);
    r.sda.drive(r.sda_remote, Drive::NONE); // and their stop
    EXPECT_FALSE(r.rd(I2c::SR2) & I2c::SR2_BUSY);
}

TEST(I2c, start_waits_for_a_busy_bus_to_be_freed) {
    Rig r;
    r.setup();
    r.sda.drive(r.sda_remote, Drive::LOW);
    r.set_cr1(I2c::CR1_START);
    r.run_for(ticks_from_us(200));
    EXPECT_FALSE(r.i2c.sr1() & I2c::SR1_SB);
    r.sda.drive(r.sda_remote, Drive::NONE);
    EXPECT_TRUE(r.wait_sr1(I2c::SR1_SB) & I2c::SR1_SB);
}

TEST(I2c, sda_forced_low_against_a_one_loses_arbitration) {
    Rig r;
    r.setup();
    r.set_cr1(I2c::CR1_START);
    r.wait_sr1(I2c::SR1_SB);
    r.wr(I2c::DR, 0xA0); // first bit 1
    r.sda.drive(r.sda_remote, Drive::LOW);
    const uint32_t sr1 = r.wait_sr1(I2c::SR1_ARLO);
    EXPECT_TRUE(sr1 & I2c::SR1_ARLO);
    EXPECT_FALSE(r.rd(I2c::SR2) & I2c::SR2_MSL);
    EXPECT_TRUE(r.i2c.scl().level() && r.i2c.sda().level()) << "the lines are released";
}

TEST(I2c, misplaced_start_and_stop_during_a_byte_set_berr) {
    Rig r;
    r.setup();
    r.start_and_address(0xA0);
    r.rd(I2c::SR2);
    r.wr(I2c::DR, 0xFF);
    // Wait for SCL high in the middle of the byte, then a start and a stop by someone else.
    while (!(r.scl.level() && r.scl_edges.size() > 24)) {
        r.step();
    }
    r.sda.drive(r.sda_remote, Drive::LOW);
    r.sda.drive(r.sda_remote, Drive::NONE);
    EXPECT_TRUE(r.rd(I2c::SR1) & I2c::SR1_BERR);
    EXPECT_TRUE(r.rd(I2c::SR2) & I2c::SR2_MSL) << "in master mode the transfer goes on";
}

TEST(I2c, event_and_error_lines_follow_their_enables) {
    Rig r;
    r.setup();
    r.wr(I2c::CR2, 36 | I2c::CR2_ITEVTEN | I2c::CR2_ITERREN);
    r.set_cr1(I2c::CR1_START);
    r.wait_sr1(I2c::SR1_SB);
    EXPECT_TRUE(r.irq.level(I2c::I2C1_EV_IRQ));
    r.wr(I2c::DR, 0xA0);
    EXPECT_FALSE(r.irq.level(I2c::I2C1_EV_IRQ));
    r.wait_sr1(I2c::SR1_ADDR);
    r.rd(I2c::SR2);
    // TxE alone raises the event line only with ITBUFEN.
    EXPECT_FALSE(r.irq.level(I2c::I2C1_EV_IRQ));
    r.wr(I2c::CR2, 36 | I2c::CR2_ITEVTEN | I2c::CR2_ITERREN | I2c::CR2_ITBUFEN);
    EXPECT_TRUE(r.irq.level(I2c::I2C1_EV_IRQ));
    r.target.nak_writes = {0};
    r.wr(I2c::DR, 0x00);
    r.wait_sr1(I2c::SR1_AF);
    EXPECT_TRUE(r.irq.level(I2c::I2C1_ER_IRQ));
    r.wr(I2c::SR1, ~I2c::SR1_AF);
    EXPECT_FALSE(r.irq.level(I2c::I2C1_ER_IRQ));
}

struct ViolationCase {
    const char* name;
    std::function<void(Rig&)> act;
};

class I2cViolation : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(I2cViolation, is_counted) {
    Rig r;
    GetParam().act(r);
    EXPECT_GE(r.i2c.violation_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(I2c, I2cViolation,
                         ::testing::Values(ViolationCase{"ccr_written_while_enabled",
                                                         [](Rig& r) {
                                                             r.setup();
                                                             r.wr(I2c::CCR, 90);
                                                         }},
                                           ViolationCase{"trise_written_while_enabled",
                                                         [](Rig& r) {
                                                             r.setup();
                                                             r.wr(I2c::TRISE, 10);
                                                         }},
                                           ViolationCase{"freq_not_pclk1",
                                                         [](Rig& r) {
                                                             r.wr(I2c::CR2, 8);
                                                             r.wr(I2c::CCR, 180);
                                                             r.wr(I2c::CR1, I2c::CR1_PE);
                                                         }},
                                           ViolationCase{"ccr_below_minimum", [](Rig& r) { r.setup(3); }},
                                           ViolationCase{"faster_than_fast_mode",
                                                         [](Rig& r) { r.setup(I2c::CCR_FS | 10, 12); }},
                                           ViolationCase{"pe_cleared_mid_transfer",
                                                         [](Rig& r) {
                                                             r.setup();
                                                             r.start_and_address(0xA0);
                                                             r.wr(I2c::CR1, 0);
                                                         }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(I2c, unmodelled_features_and_offsets_are_counted) {
    Rig r;
    r.wr(I2c::CR1, I2c::CR1_SMBUS);
    EXPECT_EQ(r.i2c.unimplemented_count(), 1u);
    r.wr(I2c::CR2, I2c::CR2_DMAEN);
    EXPECT_EQ(r.i2c.unimplemented_count(), 2u);
    r.rd(0x24);
    EXPECT_EQ(r.i2c.unimplemented_count(), 3u);
    // Clearing one error flag with the others written as 1 is no unimplemented access.
    r.wr(I2c::SR1, ~I2c::SR1_AF & 0xFFFF);
    EXPECT_EQ(r.i2c.unimplemented_count(), 3u);
}

TEST(I2c, swrst_returns_the_timing_registers_to_reset) {
    Rig r;
    r.setup();
    r.wr(I2c::CR1, I2c::CR1_SWRST);
    r.wr(I2c::CCR, 55); // ignored under reset
    r.wr(I2c::CR1, 0);
    EXPECT_EQ(r.rd(I2c::CCR), 0u);
    EXPECT_EQ(r.rd(I2c::TRISE), 2u);
    EXPECT_EQ(r.rd(I2c::CR2), 0u);
}

} // namespace
} // namespace qxsim
