// Model tests of the DAC: registers poked directly, transfers and the analog output timed on the virtual
// clock. No CPU, no firmware.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sim/mcu/dac.hpp"

namespace qxsim {
namespace {

// Tests poke registers through rd and wr, then move the virtual clock; nothing happens between two
// writes unless run_to or run_for is called. The lambdas capture this, so a Rig has to stay where
// it was built.
struct Rig {
    Scheduler sched;
    uint32_t pclk1 = 36'000'000; // 2 ticks per APB1 cycle
    double vref = 3.3;
    // sched is declared above dac because members are built in declaration order and dac receives
    // it in its constructor. pclk1 is read through the lambda on each call, so a test can change
    // the clock after the Rig exists.
    Dac dac{"DAC", Dac::BASE, [this] { return pclk1; }, sched};
    std::vector<std::pair<cycles_t, unsigned>> changes; // (time, channel) of every output change

    Rig() {
        dac.set_vref([this] { return vref; });
        dac.on_output_change([this](unsigned ch) { changes.emplace_back(sched.time(), ch); });
        dac.set_logger([](const std::string&) {});
    }
    uint32_t rd(uint32_t offset) { return dac.bus_read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { dac.bus_write(offset, 4, value); }
    // Steps from event to event, so that callbacks reading sched.time() see the time of their own
    // event. Events due exactly at t are run too, which is why tests check t - 1 and then t. The
    // last advance_to covers the stretch after the final event.
    void run_to(cycles_t t) {
        while (sched.next_event() <= t) {
            sched.advance_to(sched.next_event());
            sched.run_due();
        }
        sched.advance_to(t);
    }
    void run_for(cycles_t d) { run_to(sched.now() + d); }
    // Enables both channels (with `cr` bits per channel) and waits until they drive their pins.
    void enable(uint32_t cr = 0) {
        // The shift binds tighter than the |, so the first group lands in channel 1's bits and
        // only the second moves up to channel 2's.
        wr(Dac::CR, (Dac::CR_EN | cr) | (Dac::CR_EN | cr) << Dac::CH2_SHIFT);
        run_for(Dac::WAKEUP);
    }
};

TEST(Dac, reset_values) {
    Rig r;
    for (uint32_t offset = 0; offset <= Dac::DOR2; offset += 4) {
        EXPECT_EQ(r.rd(offset), 0u) << "offset " << offset;
    }
    // output() gives an empty value while the channel does not drive its pin, and the volts once
    // it does.
    EXPECT_FALSE(r.dac.output(1));
    EXPECT_FALSE(r.dac.output(2));
}

TEST(Dac, reset_stops_driving_and_clears_the_data) {
    Rig r;
    r.enable();
    // One write loads both channels: 0x123 from the low half goes to channel 1 and 0xABC from the
    // high half to channel 2. Without nonzero data here, the zero read from DOR1 after the reset
    // would prove nothing.
    r.wr(Dac::DHR12RD, 0x0ABC0123);
    r.run_for(10);
    r.dac.reset();
    EXPECT_FALSE(r.dac.output(1));
    EXPECT_EQ(r.rd(Dac::DOR1), 0u);
    EXPECT_EQ(r.rd(Dac::CR), 0u);
}

TEST(Dac, holding_register_moves_to_dor_one_apb1_cycle_after_the_write) {
    // A tick is 1/72 MHz, as 2 ticks make one cycle at 36 MHz. At 9 MHz a cycle is therefore 72 /
    // 9 = 8 ticks.
    for (const auto& [pclk1, cycle] : {std::pair<uint32_t, cycles_t>{36'000'000, 2}, {9'000'000, 8}}) {
        Rig r;
        r.pclk1 = pclk1;
        const cycles_t t0 = r.sched.now();
        r.wr(Dac::DHR12R1, 0x123);
        EXPECT_EQ(r.rd(Dac::DHR12R1), 0x123u);
        r.run_to(t0 + cycle - 1);
        EXPECT_EQ(r.rd(Dac::DOR1), 0u) << pclk1;
        r.run_to(t0 + cycle);
        EXPECT_EQ(r.rd(Dac::DOR1), 0x123u) << pclk1;
        EXPECT_EQ(r.rd(Dac::DOR2), 0u);
    }
}

TEST(Dac, software_trigger_moves_the_data_when_the_trigger_is_on) {
    Rig r;
    const uint32_t trigger = Dac::CR_TEN | Dac::TSEL_SOFTWARE << Dac::CR_TSEL_SHIFT;
    // CR_EN stays clear: the move from DHR to DOR depends on the trigger setting, not on the
    // channel being enabled.
    r.wr(Dac::CR, trigger << Dac::CH2_SHIFT);
    r.wr(Dac::DHR12R2, 0x800);
    r.run_for(1000);
    EXPECT_EQ(r.rd(Dac::DOR2), 0u); // waits for the trigger
    // The trigger bit stays readable until the transfer one APB1 cycle later, 2 ticks at 36 MHz,
    // and clears at that same moment.
    r.wr(Dac::SWTRIGR, Dac::SWTRIG2);
    const cycles_t t0 = r.sched.now();
    EXPECT_EQ(r.rd(Dac::SWTRIGR), Dac::SWTRIG2);
    r.run_to(t0 + 1);
    EXPECT_EQ(r.rd(Dac::DOR2), 0u);
    r.run_to(t0 + 2);
    EXPECT_EQ(r.rd(Dac::DOR2), 0x800u);
    EXPECT_EQ(r.rd(Dac::SWTRIGR), 0u); // cleared by the hardware with the transfer
    // A trigger of the other channel, whose trigger is off, moves nothing of this one.
    r.wr(Dac::DHR12R2, 0x900);
    // DHR12R2 already holds 0x900, so a trigger leaking across channels would show as 0x900 in
    // DOR2 instead of the old 0x800.
    r.wr(Dac::SWTRIGR, Dac::SWTRIG1);
    r.run_for(100);
    EXPECT_EQ(r.rd(Dac::DOR2), 0x800u);
    EXPECT_EQ(r.rd(Dac::SWTRIGR), 0u);
    EXPECT_EQ(r.dac.unimplemented_count(), 0u);
}

TEST(Dac, data_holding_register_formats) {
    // The expected values follow from alignment to 12 bits. Left-aligned 0xABC0 loses its low 4
    // bits and gives 0xABC; 8-bit 0xAB is shifted up by 4 and gives 0xAB0. In the dual 8-bit form
    // 0x4578, the low byte 0x78 becomes 0x780 for channel 1 and 0x45 becomes 0x450 for channel 2.
    struct Case {
        uint32_t offset;
        uint32_t value;
        uint16_t dor1;
        uint16_t dor2;
        uint32_t read_back;
    };
    const Case cases[] = {
        {Dac::DHR12R1, 0xABC, 0xABC, 0, 0xABC},
        {Dac::DHR12L1, 0xABC0, 0xABC, 0, 0xABC0},
        {Dac::DHR8R1, 0xAB, 0xAB0, 0, 0xAB},
        {Dac::DHR12R2, 0x123, 0, 0x123, 0x123},
        {Dac::DHR12L2, 0x1230, 0, 0x123, 0x1230},
        {Dac::DHR8R2, 0x12, 0, 0x120, 0x12},
        {Dac::DHR12RD, 0x0456'0789, 0x789, 0x456, 0x0456'0789},
        {Dac::DHR12LD, 0x4560'7890, 0x789, 0x456, 0x4560'7890},
        {Dac::DHR8RD, 0x4578, 0x780, 0x450, 0x4578},
    };
    for (const auto& c : cases) {
        // A fresh Rig for each case keeps the other channel at 0, so a single-channel write that
        // touched both would be noticed.
        Rig r;
        r.wr(c.offset, c.value);
        r.run_for(10);
        EXPECT_EQ(r.rd(Dac::DOR1), c.dor1) << "offset " << c.offset;
        EXPECT_EQ(r.rd(Dac::DOR2), c.dor2) << "offset " << c.offset;
        EXPECT_EQ(r.rd(c.offset), c.read_back) << "offset " << c.offset;
        EXPECT_EQ(r.dac.unimplemented_count(), 0u);
    }
    // Reserved bits are dropped; the output registers ignore writes.
    Rig r;
    r.wr(Dac::DHR12R1, 0xFFFF'FFFF);
    r.wr(Dac::DOR1, 0x555);
    r.run_for(10);
    EXPECT_EQ(r.rd(Dac::DOR1), 0xFFFu);
}

TEST(Dac, channel_drives_its_pin_only_after_waking_up) {
    Rig r;
    r.wr(Dac::DHR12R1, 4095);
    r.run_for(10);
    const cycles_t t0 = r.sched.now();
    // The buffer is switched off because with it full scale would stop at 3.1 V instead of
    // reaching the 3.3 V reference.
    r.wr(Dac::CR, Dac::CR_EN | Dac::CR_BOFF);
    r.run_to(t0 + Dac::WAKEUP - 1);
    EXPECT_FALSE(r.dac.output(1));
    r.run_to(t0 + Dac::WAKEUP);
    ASSERT_TRUE(r.dac.output(1));
    EXPECT_DOUBLE_EQ(*r.dac.output(1), 3.3);
    EXPECT_FALSE(r.dac.output(2));
    r.wr(Dac::CR, 0);
    EXPECT_FALSE(r.dac.output(1)); // stops driving at once
    // Exactly two changes are expected, the wake-up and the switch-off. Loading the code while the
    // channel was off reports none, and the switch-off carries the current time because no tick
    // passes in the write.
    const std::vector<std::pair<cycles_t, unsigned>> expected{{t0 + Dac::WAKEUP, 1}, {r.sched.now(), 1}};
    EXPECT_EQ(r.changes, expected);
}

TEST(Dac, new_code_reaches_the_pin_after_the_settling_time) {
    Rig r;
    r.enable(Dac::CR_BOFF);
    // enable() has already logged the wake-up of the channels, so the list is emptied to leave
    // only the change under test.
    r.changes.clear();
    const cycles_t t0 = r.sched.now();
    r.wr(Dac::DHR12R1, 2048);
    // Two delays add up: 2 ticks from DHR to DOR, then SETTLING from DOR to the pin. Until both
    // have passed the pin keeps the voltage of the old code 0.
    r.run_to(t0 + 2 + Dac::SETTLING - 1);
    EXPECT_EQ(r.rd(Dac::DOR1), 2048u);
    EXPECT_DOUBLE_EQ(*r.dac.output(1), 0.0);
    r.run_to(t0 + 2 + Dac::SETTLING);
    EXPECT_NEAR(*r.dac.output(1), 2048 / 4095.0 * 3.3, 1e-12);
    const std::vector<std::pair<cycles_t, unsigned>> expected{{t0 + 2 + Dac::SETTLING, 1}};
    EXPECT_EQ(r.changes, expected);
}

TEST(Dac, output_follows_vref_and_the_buffer_limits) {
    // With the buffer on, the output is held 0.2 V away from each rail, so at 3.3 V it spans 0.2
    // to 3.1 V. Code 2048 gives about 1.65 V, inside that span, and comes out the same with or
    // without the buffer.
    struct Case {
        uint32_t cr;
        uint16_t code;
        double vref;
        double volts;
    };
    const Case cases[] = {
        {Dac::CR_BOFF, 2048, 3.3, 2048 / 4095.0 * 3.3},
        {Dac::CR_BOFF, 2048, 3.7, 2048 / 4095.0 * 3.7}, // the reference is the rail
        {Dac::CR_BOFF, 0, 3.3, 0.0},
        {Dac::CR_BOFF, 4095, 3.3, 3.3},
        {0, 2048, 3.3, 2048 / 4095.0 * 3.3},
        {0, 0, 3.3, 0.2},    // the buffer cannot reach ground
        {0, 4095, 3.3, 3.1}, // nor the rail
    };
    for (const auto& c : cases) {
        Rig r;
        r.vref = c.vref;
        r.enable(c.cr);
        r.wr(Dac::DHR12R2, c.code);
        r.run_for(Dac::SETTLING + 10);
        ASSERT_TRUE(r.dac.output(2));
        EXPECT_NEAR(*r.dac.output(2), c.volts, 1e-12) << "code " << c.code << " cr " << c.cr;
        EXPECT_EQ(r.dac.output_impedance(2), (c.cr & Dac::CR_BOFF) ? Dac::UNBUFFERED_IMPEDANCE_OHMS : 0.0);
    }
}

// Loading the code, triggering and then enabling, with the software trigger selected but not enabled.
TEST(Dac, code_loaded_before_enabling_is_driven_on_wake_up) {
    Rig r;
    r.wr(Dac::CR, Dac::TSEL_SOFTWARE << Dac::CR_TSEL_SHIFT);
    r.wr(Dac::DHR12R1, 1000);
    r.wr(Dac::SWTRIGR, Dac::SWTRIG1);
    // The trigger selection is repeated unchanged, since altering it while enabling or enabled
    // could break the rule checked in the next test. CR_TEN is clear, so the code moves to DOR
    // without the SWTRIGR write, which must do no harm.
    r.wr(Dac::CR, Dac::CR_EN | Dac::TSEL_SOFTWARE << Dac::CR_TSEL_SHIFT);
    r.run_for(Dac::WAKEUP);
    ASSERT_TRUE(r.dac.output(1));
    EXPECT_NEAR(*r.dac.output(1), 1000 / 4095.0 * 3.3, 1e-12);
    EXPECT_EQ(r.dac.violation_count(), 0u);
    EXPECT_EQ(r.dac.unimplemented_count(), 0u);
}

TEST(Dac, trigger_selection_changed_while_enabled_is_a_violation) {
    Rig r;
    r.wr(Dac::CR, Dac::CR_EN);
    // CR_EN is set both before and after this write while the selection changes, and that is what
    // counts. Disabling, selecting and then enabling, as below, leaves the count at 1.
    r.wr(Dac::CR, Dac::CR_EN | Dac::TSEL_SOFTWARE << Dac::CR_TSEL_SHIFT);
    EXPECT_EQ(r.dac.violation_count(), 1u);
    r.wr(Dac::CR, 0);
    r.wr(Dac::CR, Dac::TSEL_SOFTWARE << Dac::CR_TSEL_SHIFT);
    r.wr(Dac::CR, Dac::CR_EN | Dac::TSEL_SOFTWARE << Dac::CR_TSEL_SHIFT);
    EXPECT_EQ(r.dac.violation_count(), 1u);
}

TEST(Dac, unimplemented_features_are_counted) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {Dac::CR, 1u << 6},                                   // WAVE1 noise
        {Dac::CR, 3u << 8},                                   // MAMP1
        {Dac::CR, Dac::CR_DMAEN << Dac::CH2_SHIFT},           // DMAEN2
        {Dac::CR, Dac::CR_TEN},                               // TEN1 with TSEL1 = TIM6 TRGO
        {Dac::CR, (Dac::CR_TEN | 2u << 3) << Dac::CH2_SHIFT}, // TEN2 with a timer trigger
        {0x34, 1},                                            // no register there on this part
    };
    for (const auto& [offset, value] : cases) {
        // The counter starts at 0 in each new Rig, so the check also catches a write that is
        // counted twice.
        Rig r;
        r.wr(offset, value);
        EXPECT_EQ(r.dac.unimplemented_count(), 1u) << "offset " << offset << " value " << value;
    }
}

} // namespace
} // namespace qxsim
