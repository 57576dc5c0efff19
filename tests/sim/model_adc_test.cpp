// Model tests of ADC1: registers poked directly, conversions timed on the virtual clock. No CPU, no firmware.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "sim/mcu/adc.hpp"

namespace qxsim {
namespace {

class FakeIrq : public IrqSink {
  public:
    void set_irq_line(unsigned irq, bool level) override { lines[irq] = level; }
    // A line that was never driven counts as low, and find() keeps the lookup from adding an
    // entry.
    bool level(unsigned irq) const {
        auto it = lines.find(irq);
        return it != lines.end() && it->second;
    }
    std::map<unsigned, bool> lines;
};

struct Rig {
    Scheduler sched;
    FakeIrq irq;
    uint32_t adcclk = 12'000'000; // PCLK2 72 MHz / 6: 6 ticks per ADCCLK cycle
    double vref = 3.3;
    std::array<double, 16> volts{};
    // Declared last because it is given references to irq and sched. The clock, VREF+ and the
    // inputs reach it through callbacks, so a test can change those fields between conversions;
    // the callbacks capture this, so a Rig must stay where it was built.
    Adc adc{"ADC1", Adc::ADC1_BASE, Adc::ADC1_2_IRQ, [this] { return adcclk; }, irq, sched};

    Rig() {
        adc.set_vref([this] { return vref; });
        for (unsigned ch = 0; ch < 16; ++ch) {
            adc.set_input(ch, [this, ch] { return volts[ch]; });
        }
        adc.set_logger([](const std::string&) {});
    }
    uint32_t rd(uint32_t offset) { return adc.bus_read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { adc.bus_write(offset, 4, value); }
    // Events due exactly at t are run before it returns. The timing tests rely on this when they
    // check one tick before an end and then the end itself.
    void run_to(cycles_t t) {
        while (sched.next_event() <= t) {
            sched.advance_to(sched.next_event());
            sched.run_due();
        }
        sched.advance_to(t);
    }
    void run_for(cycles_t d) { run_to(sched.now() + d); }
    // Powers the ADC up and waits out tSTAB.
    void power_on(uint32_t cr2 = 0) {
        // Setting ADON on a powered-down ADC starts no conversion. Mode bits are best passed in
        // here, because a later write starts one through ADON only if no other bit changes with
        // it.
        wr(Adc::CR2, Adc::CR2_ADON | cr2);
        run_for(Adc::STABILISATION);
    }
    // Converts channel `ch` once (single mode, SQ1) and returns DR.
    uint32_t convert(unsigned ch) {
        wr(Adc::SQR3, ch);
        // Writes CR2 back unchanged, which is what starts a conversion, so the ADC must already be
        // powered. The 100 us that follow are 7200 ticks, well above the 1512 of the longest
        // sample time at 12 MHz.
        wr(Adc::CR2, rd(Adc::CR2) | Adc::CR2_ADON);
        run_for(ticks_from_us(100));
        EXPECT_TRUE(adc.status() & Adc::SR_EOC);
        return rd(Adc::DR);
    }
};

TEST(Adc, reset_values) {
    Rig r;
    // The bare offsets are the injected offset registers (0x14 to 0x20) and the injected data
    // registers (0x3C to 0x48). HTR is the one register that does not reset to zero, leaving the
    // watchdog window fully open.
    const std::map<uint32_t, uint32_t> expected{
        {Adc::SR, 0},  {Adc::CR1, 0},  {Adc::CR2, 0},  {Adc::SMPR1, 0}, {Adc::SMPR2, 0},
        {0x14, 0},     {0x18, 0},      {0x1C, 0},      {0x20, 0},       {Adc::HTR, 0xFFF},
        {Adc::LTR, 0}, {Adc::SQR1, 0}, {Adc::SQR2, 0}, {Adc::SQR3, 0},  {Adc::JSQR, 0},
        {0x3C, 0},     {0x40, 0},      {0x44, 0},      {0x48, 0},       {Adc::DR, 0}};
    for (const auto& [offset, value] : expected) {
        EXPECT_EQ(r.rd(offset), value) << "offset " << offset;
    }
    EXPECT_FALSE(r.adc.powered());
    EXPECT_EQ(r.adc.unimplemented_count(), 0u);
}

TEST(Adc, reset_returns_every_register_and_stops_conversions) {
    Rig r;
    r.power_on(Adc::CR2_CONT);
    r.wr(Adc::SMPR2, 0x7);
    r.wr(Adc::HTR, 0x123);
    r.wr(Adc::CR2, Adc::CR2_ADON | Adc::CR2_CONT);
    // Sample time 7 on channel 0 makes a conversion last 1512 ticks, so the reset arrives in the
    // middle of the first one.
    r.run_for(1000);
    r.adc.reset();
    // Read after the reset, so the check holds whether or not the reset clears the counter; what
    // matters is that it no longer moves.
    const uint64_t done = r.adc.conversions();
    r.run_for(ticks_from_us(100));
    EXPECT_EQ(r.adc.conversions(), done);
    EXPECT_EQ(r.rd(Adc::CR2), 0u);
    EXPECT_EQ(r.rd(Adc::SMPR2), 0u);
    EXPECT_EQ(r.rd(Adc::HTR), 0xFFFu);
    EXPECT_EQ(r.rd(Adc::SR), 0u);
}

// Conversion time = sample time + 12.5 ADCCLK cycles, on the virtual clock (72 ticks per µs).
TEST(Adc, conversion_time_follows_adcclk_and_sample_time) {
    struct Case {
        uint32_t adcclk;
        unsigned smp;
        cycles_t ticks;
    };
    // At 72 ticks per µs a 12 MHz ADCCLK cycle is 6 ticks and a 9 MHz one 8. The last row adds 13
    // before dividing by 14 to round up: 1440 / 14 = 102.86 becomes 103.
    const Case cases[] = {
        {12'000'000, 0, 14 * 6},              // 1.5 + 12.5 cycles of 6 ticks
        {12'000'000, 3, 41 * 6},              // 28.5 + 12.5: the firmware's measurement
        {9'000'000, 7, 252 * 8},              // 239.5 + 12.5 at PCLK2 / 8
        {12'000'000, 4, 54 * 6},              // 41.5 + 12.5
        {14'000'000, 1, (20 * 72 + 13) / 14}, // 7.5 + 12.5 at 14 MHz: 102.86 ticks, the end at the next tick
    };
    for (const auto& c : cases) {
        Rig r;
        r.adcclk = c.adcclk;
        r.power_on();
        // Each channel has three bits in SMPR2, so channel 1 starts at bit 3.
        r.wr(Adc::SMPR2, c.smp << 3); // channel 1
        r.wr(Adc::SQR3, 1);
        const cycles_t start = r.sched.now();
        r.wr(Adc::CR2, Adc::CR2_ADON);
        EXPECT_TRUE(r.adc.status() & Adc::SR_STRT);
        // One tick early EOC must still be clear, which together with the check at the next tick
        // pins the end exactly.
        r.run_to(start + c.ticks - 1);
        EXPECT_FALSE(r.adc.status() & Adc::SR_EOC) << c.adcclk << " smp " << c.smp;
        r.run_to(start + c.ticks);
        EXPECT_TRUE(r.adc.status() & Adc::SR_EOC) << c.adcclk << " smp " << c.smp;
        EXPECT_EQ(r.adc.conversions(), 1u);
        EXPECT_EQ(r.adc.violation_count(), 0u);
    }
}

TEST(Adc, eoc_cleared_by_reading_dr) {
    Rig r;
    r.volts[2] = 1.0;
    r.power_on();
    EXPECT_EQ(r.convert(2), 1241u); // round(1.0 / 3.3 * 4095)
    // convert() finished with a read of DR, and that read cleared the flag.
    EXPECT_FALSE(r.adc.status() & Adc::SR_EOC);
}

TEST(Adc, status_flags_are_cleared_by_writing_zero_only) {
    Rig r;
    r.power_on();
    r.wr(Adc::CR2, Adc::CR2_ADON);
    r.run_for(1000);
    EXPECT_EQ(r.adc.status(), Adc::SR_EOC | Adc::SR_STRT);
    r.wr(Adc::SR, 0xFFFFFFFF); // ones change nothing
    EXPECT_EQ(r.adc.status(), Adc::SR_EOC | Adc::SR_STRT);
    // Ones in every other position leave those flags alone, so this clears STRT and keeps EOC.
    r.wr(Adc::SR, ~Adc::SR_STRT);
    EXPECT_EQ(r.adc.status(), Adc::SR_EOC);
    r.wr(Adc::SR, 0);
    EXPECT_EQ(r.adc.status(), 0u);
    EXPECT_EQ(r.adc.unimplemented_count(), 0u);
}

TEST(Adc, reading_is_scaled_to_vref_and_clamped) {
    struct Case {
        double volts;
        double vref;
        uint32_t code;
    };
    // The code is round(volts / vref * 4095) held within 0 to 4095. For 1.65 V at 3.7 V that is
    // 1826.15, so 1826; for 0.5 V at 2.5 V it is exactly 819.
    const Case cases[] = {
        {1.65, 3.3, 2048},                                    // 2047.5 rounds up
        {1.65, 3.7, 1826},                                    // a high rail lowers every reading
        {3.3, 3.3, 4095},  {0.0, 3.3, 0},   {4.2, 3.3, 4095}, // above VREF+: full scale
        {-0.2, 3.3, 0},    {0.5, 2.5, 819},
    };
    for (const auto& c : cases) {
        Rig r;
        r.vref = c.vref;
        r.volts[5] = c.volts;
        r.power_on();
        EXPECT_EQ(r.convert(5), c.code) << c.volts << " V at VREF+ " << c.vref;
    }
}

TEST(Adc, floating_input_reads_the_documented_code) {
    Rig r;
    // Not-a-number marks an input that is connected to nothing, and must read the same as a
    // channel without any callback.
    r.volts[4] = std::numeric_limits<double>::quiet_NaN();
    r.adc.set_input(6, nullptr); // nothing attached
    r.power_on();
    EXPECT_EQ(r.convert(4), Adc::FLOATING_READING);
    EXPECT_EQ(r.convert(6), Adc::FLOATING_READING);
}

TEST(Adc, internal_reference_and_temperature_sensor_need_tsvrefe) {
    Rig r;
    r.power_on(Adc::CR2_TSVREFE);
    EXPECT_EQ(r.convert(Adc::VREFINT_CHANNEL), 1489u); // round(1.20 / 3.3 * 4095)
    r.vref = 3.7;
    EXPECT_EQ(r.convert(Adc::VREFINT_CHANNEL), 1328u); // the reference stays, the scale moves
    r.vref = 3.3;
    r.adc.set_temperature(85.0); // 1.43 V - 60 × 4.3 mV = 1.172 V
    EXPECT_EQ(r.convert(Adc::TEMPERATURE_CHANNEL), 1454u);
    // 40 degrees below 25 adds 40 × 4.3 mV to 1.43 V, and 1.602 / 3.3 * 4095 rounds to 1988.
    r.adc.set_temperature(-15.0); // 1.602 V
    EXPECT_EQ(r.convert(Adc::TEMPERATURE_CHANNEL), 1988u);
    EXPECT_EQ(r.adc.violation_count(), 0u);

    r.wr(Adc::CR2, Adc::CR2_ADON); // TSVREFE cleared (no conversion: another bit changed)
    EXPECT_EQ(r.adc.conversions(), 4u);
    // With the internal sources switched off each of the two channels converts to 0 and counts one
    // violation, hence 2 at the end.
    EXPECT_EQ(r.convert(Adc::VREFINT_CHANNEL), 0u);
    EXPECT_EQ(r.convert(Adc::TEMPERATURE_CHANNEL), 0u);
    EXPECT_EQ(r.adc.violation_count(), 2u);
}

TEST(Adc, input_is_sampled_at_the_end_of_the_sample_time) {
    // 239.5 cycles of sampling end at 1437 ticks; the conversion ends at 1512.
    for (const auto& [change_at, expected] : {std::pair<cycles_t, uint32_t>{1400, 2482}, {1500, 1241}}) {
        Rig r;
        r.volts[0] = 1.0;
        r.power_on();
        r.wr(Adc::SMPR2, 7);
        const cycles_t start = r.sched.now();
        // Channel 0 is SQ1 by default. A change at 1400 comes before the sample is taken and gives
        // 2.0 V, code 2482; one at 1500 comes too late and the result stays at 1.0 V, code 1241.
        r.sched.schedule_at(start + change_at, [&r] { r.volts[0] = 2.0; });
        r.wr(Adc::CR2, Adc::CR2_ADON);
        r.run_to(start + 1512);
        ASSERT_TRUE(r.adc.status() & Adc::SR_EOC);
        EXPECT_EQ(r.rd(Adc::DR), expected) << "input changed at " << change_at;
    }
}

TEST(Adc, conversion_before_stabilisation_is_a_violation) {
    Rig r;
    r.wr(Adc::CR2, Adc::CR2_ADON);
    EXPECT_TRUE(r.adc.powered());
    EXPECT_FALSE(r.adc.status() & Adc::SR_STRT); // the first ADON only powers up
    r.run_for(Adc::STABILISATION - 1);
    // One tick short of the stabilisation time. The conversion is counted as a violation but still
    // runs, which is why two conversions are expected at the end.
    r.wr(Adc::CR2, Adc::CR2_ADON);
    EXPECT_EQ(r.adc.violation_count(), 1u);
    r.run_for(1000);
    r.wr(Adc::CR2, Adc::CR2_ADON);
    r.run_for(1000);
    EXPECT_EQ(r.adc.violation_count(), 1u);
    EXPECT_EQ(r.adc.conversions(), 2u);
}

TEST(Adc, software_start_rules) {
    struct Case {
        const char* what;
        uint32_t cr2; // written with ADON already set
        bool starts;
        uint64_t unimplemented;
    };
    // CR2 holds just ADON before each write. Every row except the first changes another bit, so
    // ADON can't be what starts a conversion there, and SWSTART needs both EXTTRIG and EXTSEL=111.
    // With EXTSEL left at 0 the trigger is a timer, which the model counts as unimplemented.
    const Case cases[] = {
        {"ADON again", Adc::CR2_ADON, true, 0},
        {"ADON with another bit changed", Adc::CR2_ADON | Adc::CR2_CONT, false, 0},
        {"SWSTART without EXTTRIG", Adc::CR2_ADON | Adc::CR2_SWSTART, false, 0},
        {"SWSTART with EXTSEL=111", Adc::CR2_ADON | Adc::CR2_SWSTART | Adc::CR2_EXTTRIG | Adc::CR2_EXTSEL,
         true, 0},
        {"a timer trigger", Adc::CR2_ADON | Adc::CR2_EXTTRIG, false, 1},
    };
    for (const auto& c : cases) {
        Rig r;
        r.power_on();
        r.wr(Adc::CR2, c.cr2);
        r.run_for(1000);
        EXPECT_EQ(r.adc.conversions(), c.starts ? 1u : 0u) << c.what;
        EXPECT_EQ(bool(r.adc.status() & Adc::SR_STRT), c.starts) << c.what;
        EXPECT_FALSE(c.starts && (r.rd(Adc::CR2) & Adc::CR2_SWSTART)) << c.what << ": SWSTART clears";
        EXPECT_EQ(r.adc.unimplemented_count(), c.unimplemented) << c.what;
    }
}

TEST(Adc, calibration_takes_its_time_and_leaves_its_code_in_dr) {
    Rig r;
    r.power_on();
    r.wr(Adc::CR2, Adc::CR2_ADON | Adc::CR2_RSTCAL);
    const cycles_t t0 = r.sched.now();
    // The duration is given in ADCCLK cycles, 6 ticks each at the rig's default 12 MHz.
    r.run_to(t0 + Adc::RESET_CALIBRATION_CYCLES * 6 - 1);
    EXPECT_TRUE(r.rd(Adc::CR2) & Adc::CR2_RSTCAL);
    r.run_to(t0 + Adc::RESET_CALIBRATION_CYCLES * 6);
    EXPECT_FALSE(r.rd(Adc::CR2) & Adc::CR2_RSTCAL);

    r.wr(Adc::CR2, Adc::CR2_ADON | Adc::CR2_CAL);
    // CAL is still set in the register, so this write differs from it in more than ADON and does
    // not ask for a conversion. No time passes, so t1 below is also the start of the calibration.
    r.wr(Adc::CR2, Adc::CR2_ADON); // writing 0 does not stop it
    const cycles_t t1 = r.sched.now();
    EXPECT_TRUE(r.rd(Adc::CR2) & Adc::CR2_CAL);
    r.run_to(t1 + Adc::CALIBRATION_CYCLES * 6 - 1);
    EXPECT_TRUE(r.rd(Adc::CR2) & Adc::CR2_CAL);
    EXPECT_FALSE(r.adc.calibrated());
    r.run_to(t1 + Adc::CALIBRATION_CYCLES * 6);
    EXPECT_FALSE(r.rd(Adc::CR2) & Adc::CR2_CAL);
    EXPECT_TRUE(r.adc.calibrated());
    // The code arrives in DR without EOC and without counting as a conversion, so software has to
    // watch CAL to know when it is there.
    EXPECT_EQ(r.rd(Adc::DR), Adc::CALIBRATION_CODE);
    EXPECT_FALSE(r.adc.status() & Adc::SR_EOC);
    EXPECT_EQ(r.adc.violation_count(), 0u);
    EXPECT_EQ(r.adc.conversions(), 0u);
}

TEST(Adc, calibration_misuse_is_a_violation) {
    struct Case {
        const char* what;
        bool powered;
        cycles_t wait;
        bool during_conversion;
    };
    // The second row waits 6 ticks, a single ADCCLK cycle, which is shorter than the stabilisation
    // time. The third waits it out and then starts a conversion for CAL to collide with.
    const Case cases[] = {
        {"ADC powered down", false, 0, false},
        {"right after power-up", true, 6, false},
        {"during a conversion", true, Adc::STABILISATION, true},
    };
    for (const auto& c : cases) {
        Rig r;
        const uint32_t adon = c.powered ? Adc::CR2_ADON : 0;
        if (c.powered) {
            r.wr(Adc::CR2, Adc::CR2_ADON);
            r.run_for(c.wait);
        }
        if (c.during_conversion) {
            // ADON is already set, so this second identical write starts the conversion.
            r.wr(Adc::CR2, Adc::CR2_ADON);
        }
        r.wr(Adc::CR2, adon | Adc::CR2_CAL);
        EXPECT_EQ(r.adc.violation_count(), 1u) << c.what;
    }
    // A conversion asked for during the calibration is refused.
    Rig r;
    r.power_on();
    r.wr(Adc::CR2, Adc::CR2_ADON | Adc::CR2_CAL);
    // The register still reads ADON and CAL, so writing the same value again is a request to
    // convert. It is refused and counted, and nothing is converted once the calibration is over.
    r.wr(Adc::CR2, Adc::CR2_ADON | Adc::CR2_CAL);
    EXPECT_EQ(r.adc.violation_count(), 1u);
    r.run_for(ticks_from_us(100));
    EXPECT_EQ(r.adc.conversions(), 0u);
}

TEST(Adc, adcclk_above_14_mhz_is_a_violation) {
    Rig r;
    r.adcclk = 18'000'000; // PCLK2 72 MHz / 4
    r.power_on();
    // The conversion still completes, as convert() checks EOC; the clock being too fast is just
    // counted.
    r.convert(0);
    EXPECT_EQ(r.adc.violation_count(), 1u);
}

TEST(Adc, scan_converts_the_regular_sequence_in_order_then_stops) {
    Rig r;
    r.volts[3] = 0.5;
    r.volts[5] = 1.5;
    r.volts[7] = 2.5;
    r.power_on();
    r.wr(Adc::CR1, Adc::CR1_SCAN);
    // The length field holds the number of conversions minus one, and each sequence slot takes
    // five bits of SQR3.
    r.wr(Adc::SQR1, 2u << 20);                   // L = 2: three conversions
    r.wr(Adc::SQR3, 3 | (5u << 5) | (7u << 10)); // SQ1 = 3, SQ2 = 5, SQ3 = 7
    const cycles_t start = r.sched.now();
    r.wr(Adc::CR2, Adc::CR2_ADON);
    const uint32_t expected[] = {620, 1861, 3102};
    for (unsigned i = 0; i < 3; ++i) {
        // With the shortest sample time a conversion takes 14 cycles of 6 ticks. DR has to be read
        // at each step: the next result replaces it, and the read clears EOC so that the following
        // check sees a new flag.
        r.run_to(start + 84 * (i + 1));
        EXPECT_TRUE(r.adc.status() & Adc::SR_EOC) << i;
        EXPECT_EQ(r.rd(Adc::DR), expected[i]) << i;
    }
    r.run_for(ticks_from_us(100));
    // Without CONT the group does not start over.
    EXPECT_EQ(r.adc.conversions(), 3u);
}

TEST(Adc, without_scan_only_sq1_is_converted) {
    Rig r;
    r.volts[3] = 0.5;
    r.power_on();
    // Same sequence registers as in the scan test, but with SCAN clear the length is ignored.
    r.wr(Adc::SQR1, 2u << 20);
    r.wr(Adc::SQR3, 3 | (5u << 5) | (7u << 10));
    r.wr(Adc::CR2, Adc::CR2_ADON);
    r.run_for(ticks_from_us(100));
    EXPECT_EQ(r.adc.conversions(), 1u);
    EXPECT_EQ(r.rd(Adc::DR), 620u);
}

TEST(Adc, continuous_mode_repeats_until_powered_down) {
    Rig r;
    r.power_on(Adc::CR2_CONT);
    const cycles_t start = r.sched.now();
    r.wr(Adc::CR2, Adc::CR2_ADON | Adc::CR2_CONT);
    // Ten conversions of 84 ticks back to back, the tenth ending on this very tick, so there is no
    // gap between them.
    r.run_to(start + 84 * 10);
    EXPECT_EQ(r.adc.conversions(), 10u);
    r.wr(Adc::CR2, Adc::CR2_CONT); // ADON cleared: powered down
    EXPECT_FALSE(r.adc.powered());
    r.run_for(ticks_from_us(100));
    EXPECT_EQ(r.adc.conversions(), 10u);
}

TEST(Adc, sequence_change_during_a_conversion_restarts_the_group) {
    Rig r;
    r.volts[1] = 1.0;
    r.volts[2] = 2.0;
    r.power_on();
    r.wr(Adc::SQR3, 1);
    const cycles_t start = r.sched.now();
    r.wr(Adc::CR2, Adc::CR2_ADON);
    r.run_to(start + 50);
    // Drops the conversion under way at tick 50. The new one takes its full 84 ticks from here and
    // ends at 134, and the dropped one is not counted.
    r.wr(Adc::SQR3, 2);
    r.run_to(start + 50 + 83);
    EXPECT_FALSE(r.adc.status() & Adc::SR_EOC);
    r.run_to(start + 50 + 84);
    EXPECT_EQ(r.rd(Adc::DR), 2482u);
    EXPECT_EQ(r.adc.conversions(), 1u);
}

TEST(Adc, left_alignment) {
    Rig r;
    r.volts[0] = 1.0;
    r.power_on(Adc::CR2_ALIGN);
    // A 12-bit result is moved up by four to fill bit 15: 1241 becomes 19856.
    EXPECT_EQ(r.convert(0), 1241u << 4);
}

TEST(Adc, injected_group_subtracts_offsets_and_sets_jeoc) {
    Rig r;
    r.volts[1] = 1.0; // 1241
    r.volts[2] = 0.1; // 124
    r.power_on();
    r.wr(Adc::CR1, Adc::CR1_SCAN);
    // The injected sequence is filled from the back: with two conversions it begins at JSQ3, with
    // one it is JSQ4 alone.
    r.wr(Adc::JSQR, (1u << 20) | (1u << 10) | (2u << 15)); // JL = 1: JSQ3 = 1, then JSQ4 = 2
    r.wr(0x14, 100);                                       // JOFR1
    r.wr(0x18, 4000);                                      // JOFR2: a negative result
    const uint32_t trigger = Adc::CR2_ADON | Adc::CR2_JEXTTRIG | Adc::CR2_JEXTSEL;
    // Selects the software trigger first; as bits other than ADON change, no regular conversion
    // starts. The next write adds JSWSTART.
    r.wr(Adc::CR2, trigger);
    r.wr(Adc::CR2, trigger | Adc::CR2_JSWSTART);
    EXPECT_TRUE(r.adc.status() & Adc::SR_JSTRT);
    EXPECT_FALSE(r.rd(Adc::CR2) & Adc::CR2_JSWSTART);
    r.run_for(1000);
    EXPECT_EQ(r.adc.conversions(), 2u);
    EXPECT_TRUE(r.adc.status() & Adc::SR_JEOC);
    // Results are stored in order of conversion, each less its own offset: 1241 - 100 = 1141.
    EXPECT_EQ(r.rd(0x3C), 1141u);
    // 124 - 4000 = -3876, kept as 16-bit two's complement, reads as 0xF0DC.
    EXPECT_EQ(r.rd(0x40), uint32_t(uint16_t(124 - 4000)));
    // Reading the injected data does not clear JEOC; left alignment keeps the sign in bit 15.
    EXPECT_TRUE(r.adc.status() & Adc::SR_JEOC);
    r.wr(Adc::CR2, trigger | Adc::CR2_ALIGN);
    r.wr(Adc::CR2, trigger | Adc::CR2_ALIGN | Adc::CR2_JSWSTART);
    r.run_for(1000);
    // The shift is three, not four as for regular data, because the subtraction adds a sign bit to
    // the 12-bit result. So -3876 * 8 = -31008 still fits 16 bits.
    EXPECT_EQ(r.rd(0x3C), 1141u << 3);
    EXPECT_EQ(r.rd(0x40), uint32_t(uint16_t((124 - 4000) * 8)));
    EXPECT_EQ(r.adc.unimplemented_count(), 0u);
}

TEST(Adc, injected_trigger_interrupts_and_resumes_a_regular_conversion) {
    Rig r;
    r.volts[0] = 1.0;
    r.volts[1] = 2.0;
    r.power_on();
    r.wr(Adc::SMPR2, 7); // channel 0: 239.5 cycles, 1512 ticks in all
    r.wr(Adc::JSQR, 1u << 15);
    const uint32_t trigger = Adc::CR2_ADON | Adc::CR2_JEXTTRIG | Adc::CR2_JEXTSEL;
    // Changes the trigger bits and starts nothing. Writing the same value again below is what
    // starts the regular conversion.
    r.wr(Adc::CR2, trigger);
    const cycles_t start = r.sched.now();
    r.wr(Adc::CR2, trigger);
    r.run_to(start + 500);
    r.wr(Adc::CR2, trigger | Adc::CR2_JSWSTART);
    r.run_to(start + 584); // the injected conversion of channel 1: 84 ticks
    EXPECT_TRUE(r.adc.status() & Adc::SR_JEOC);
    EXPECT_EQ(r.rd(0x3C), 2482u);
    // Counted from the end of the injected conversion: the 500 ticks already spent on channel 0
    // are lost and its whole 1512 ticks run again. One tick early just the injected result has
    // been counted.
    r.run_to(start + 584 + 1511);
    EXPECT_EQ(r.adc.conversions(), 1u);
    r.run_to(start + 584 + 1512); // the regular conversion started over after the injected one
    EXPECT_EQ(r.adc.conversions(), 2u);
    EXPECT_EQ(r.rd(Adc::DR), 1241u);
}

TEST(Adc, analog_watchdog_guards_the_selected_channel) {
    struct Case {
        uint32_t cr1;
        unsigned channel;
        double volts;
        bool awd;
    };
    // With the window at 500 to 1500, 2.0 V (2482) lies above, 0.1 V (124) below and 0.8 V (993)
    // inside. The low bits of CR1 name the watched channel and count only with AWDSGL, as the
    // fifth row shows.
    const Case cases[] = {
        {Adc::CR1_AWDEN | Adc::CR1_AWDSGL | 3, 3, 2.0, true},   // above HTR
        {Adc::CR1_AWDEN | Adc::CR1_AWDSGL | 3, 3, 0.1, true},   // below LTR
        {Adc::CR1_AWDEN | Adc::CR1_AWDSGL | 3, 3, 0.8, false},  // inside the window
        {Adc::CR1_AWDEN | Adc::CR1_AWDSGL | 3, 4, 2.0, false},  // another channel
        {Adc::CR1_AWDEN | 3, 4, 2.0, true},                     // all channels
        {Adc::CR1_JAWDEN | Adc::CR1_AWDSGL | 3, 3, 2.0, false}, // injected only
    };
    for (const auto& c : cases) {
        Rig r;
        r.volts[c.channel] = c.volts;
        r.power_on();
        r.wr(Adc::HTR, 1500);
        r.wr(Adc::LTR, 500);
        r.wr(Adc::CR1, c.cr1);
        r.convert(c.channel);
        EXPECT_EQ(bool(r.adc.status() & Adc::SR_AWD), c.awd) << "cr1 " << c.cr1 << " channel " << c.channel;
    }
}

TEST(Adc, interrupt_line_follows_each_flag_and_its_enable) {
    Rig r;
    r.volts[0] = 2.0;
    r.power_on();
    r.wr(Adc::CR1, Adc::CR1_EOCIE);
    r.wr(Adc::CR2, Adc::CR2_ADON);
    EXPECT_FALSE(r.irq.level(Adc::ADC1_2_IRQ));
    r.run_for(1000);
    EXPECT_TRUE(r.irq.level(Adc::ADC1_2_IRQ));
    // The line follows the flag: the read clears EOC, and the interrupt goes with it.
    r.rd(Adc::DR);
    EXPECT_FALSE(r.irq.level(Adc::ADC1_2_IRQ));

    r.wr(Adc::HTR, 100);
    // This write also drops EOCIE, so the EOC of the next conversion can't raise the line.
    r.wr(Adc::CR1, Adc::CR1_AWDEN);
    r.convert(0);
    EXPECT_FALSE(r.irq.level(Adc::ADC1_2_IRQ)); // AWD set, AWDIE clear
    // Enabling the interrupt with AWD already set raises the line at once, without waiting for
    // another conversion.
    r.wr(Adc::CR1, Adc::CR1_AWDEN | Adc::CR1_AWDIE);
    EXPECT_TRUE(r.irq.level(Adc::ADC1_2_IRQ));
    r.wr(Adc::SR, ~Adc::SR_AWD);
    EXPECT_FALSE(r.irq.level(Adc::ADC1_2_IRQ));

    // Replaces the watchdog bits, leaving JEOC as the sole interrupt source. JSQR is still zero,
    // so the injected group is a single conversion of channel 0.
    r.wr(Adc::CR1, Adc::CR1_JEOCIE);
    const uint32_t trigger = Adc::CR2_ADON | Adc::CR2_JEXTTRIG | Adc::CR2_JEXTSEL;
    r.wr(Adc::CR2, trigger);
    r.wr(Adc::CR2, trigger | Adc::CR2_JSWSTART);
    r.run_for(1000);
    EXPECT_TRUE(r.irq.level(Adc::ADC1_2_IRQ));
    r.wr(Adc::SR, ~Adc::SR_JEOC);
    EXPECT_FALSE(r.irq.level(Adc::ADC1_2_IRQ));
}

TEST(Adc, unimplemented_bits_and_offsets_are_counted) {
    struct Case {
        uint32_t offset;
        uint32_t value;
    };
    // Each row gets a new rig, so the expected count of 1 belongs to that one write. Offset 0x50
    // lies past the last register, DR.
    const Case cases[] = {
        {Adc::CR1, Adc::CR1_DISCEN}, {Adc::CR1, Adc::CR1_JAUTO},
        {Adc::CR1, 1u << 16}, // DUALMOD
        {Adc::CR2, Adc::CR2_DMA},    {0x50, 1},
    };
    for (const auto& c : cases) {
        Rig r;
        r.wr(c.offset, c.value);
        EXPECT_EQ(r.adc.unimplemented_count(), 1u) << "offset " << c.offset << " value " << c.value;
    }
    Rig r;
    // A read of an unknown offset counts like a write to one.
    r.rd(0x50);
    EXPECT_EQ(r.adc.unimplemented_count(), 1u);
    // Reserved bits read back as zero and are not counted.
    r.wr(Adc::SMPR2, 0xFFFFFFFF);
    // Ten channels of three bits use 30 bits, so the top two are dropped.
    EXPECT_EQ(r.rd(Adc::SMPR2), 0x3FFFFFFFu);
    EXPECT_EQ(r.adc.unimplemented_count(), 1u);
}

} // namespace
} // namespace qxsim
