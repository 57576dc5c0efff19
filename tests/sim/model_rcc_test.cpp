// Model tests of the RCC and the flash interface: registers poked directly, no CPU, no firmware.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "sim/mcu/flash.hpp"
#include "sim/mcu/rcc.hpp"

namespace qxsim {
namespace {

// Drives the clock controller and flash interface models through their bus registers and checks
// what comes back: register values, derived bus frequencies, interrupt levels and the counters of
// rule violations and unmodelled accesses. Most tests build a fresh Rig, which joins a scheduler,
// an interrupt recorder, the flash and the RCC. Simulated time stands still until a test runs the
// scheduler, so a ready flag can be checked one cycle before it is due and again on the cycle
// itself. Clock tests follow the order firmware needs: oscillator on, prescalers and wait states,
// PLL, then the switch.
class FakeIrq : public IrqSink {
  public:
    void set_irq_line(unsigned irq, bool level) override { lines[irq] = level; }
    // A line the model has not driven yet reads as low, and find() keeps the query from adding an
    // entry to the map.
    bool level(unsigned irq) const {
        auto it = lines.find(irq);
        return it != lines.end() && it->second;
    }
    std::map<unsigned, bool> lines;
};

// A model that counts its resets, to stand for a peripheral behind an RCC reset bit.
class CountingPeripheral : public Peripheral {
  public:
    CountingPeripheral() : Peripheral("COUNTER", 0x40013800, 0x400) {}
    // The offset and size are ignored, so the whole address range acts as one register. Tests go
    // through bus_read and bus_write, where the clock gate and reset hold apply, and look at the
    // value field to see what really arrived.
    uint32_t read(uint32_t, unsigned) override { return value; }
    void write(uint32_t, unsigned, uint32_t v) override { value = v; }
    void reset() override {
        ++resets;
        value = 0;
    }
    // Every notification is kept in order, so a repeated or needless one shows up as an extra
    // element instead of being hidden by the latest state.
    void clock_gate_changed(bool open) override { gate_changes.push_back(open); }
    unsigned resets = 0;
    uint32_t value = 0;
    std::vector<bool> gate_changes;
};

// A PPRE1 field of 4 divides by 2, which brings a 72 MHz HCLK down to the 36 MHz limit of PCLK1.
constexpr uint32_t CFGR_PPRE1_DIV2 = 4u << Rcc::CFGR_PPRE1_SHIFT;
constexpr uint32_t CFGR_ADCPRE_DIV6 = 2u << Rcc::CFGR_ADCPRE_SHIFT;
// The field holds the multiplier minus 2, so 7 means x9 and the 8 MHz crystal gives 72 MHz.
constexpr uint32_t CFGR_PLLMUL_X9 = 7u << Rcc::CFGR_PLLMUL_SHIFT;

// Member order matters: members are built in the order they are declared, and rcc is handed the
// scheduler, flash and interrupt sink, so it must stay last. It is then also the first to be
// destroyed.
struct Rig {
    Scheduler sched;
    FakeIrq irq;
    Flash flash;
    Rcc rcc;
    // An hse_hz of 0 stands for a board with no crystal, on which the HSE does not become ready.
    explicit Rig(uint32_t hse_hz = 8'000'000) : rcc(sched, flash, irq, hse_hz) {}

    uint32_t rd(uint32_t offset) { return rcc.bus_read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { rcc.bus_write(offset, 4, value); }
    // Read-modify-write, so the other fields go back as they were read. In CR this keeps HSITRIM
    // at its reset value; changing it would count as an unimplemented access.
    void set(uint32_t offset, uint32_t bits) { wr(offset, rd(offset) | bits); }
    void clear(uint32_t offset, uint32_t bits) { wr(offset, rd(offset) & ~bits); }
    // Runs every event due up to and including t, then leaves the clock at t. The inclusive bound
    // is what lets a test see a flag clear at delay - 1 and set at delay. The next event is asked
    // for on each pass, so events that callbacks schedule before t run too.
    void run_to(cycles_t t) {
        while (sched.next_event() <= t) {
            // Time moves to the event first, so its callback sees its own due time as now and any
            // delay it starts counts from there.
            sched.advance_to(sched.next_event());
            sched.run_due();
        }
        sched.advance_to(t);
    }
    void run_for(cycles_t d) { run_to(sched.now() + d); }
    // Polls like firmware does, in 1 us steps; false after a 10 ms timeout.
    bool wait_for(uint32_t offset, uint32_t mask, uint32_t value) {
        // 10,000 steps of 1 us make the 10 ms limit. The check comes before the step, so a
        // condition that already holds costs no simulated time.
        for (int i = 0; i < 10'000; ++i) {
            if ((rd(offset) & mask) == value) {
                return true;
            }
            run_for(ticks_from_us(1));
        }
        return false;
    }
    // The usual bring-up to 72 MHz from the 8 MHz crystal; `ppre1` and `latency` can be spoiled.
    void clock_72mhz(uint32_t ppre1 = CFGR_PPRE1_DIV2, unsigned latency = 2) {
        set(Rcc::CR, Rcc::CR_HSEON);
        // A failed ASSERT returns from this helper alone, not from the calling test, which goes on
        // with the clock half set up.
        ASSERT_TRUE(wait_for(Rcc::CR, Rcc::CR_HSERDY, Rcc::CR_HSERDY));
        // The prescalers go in while SYSCLK is still 8 MHz. Set after the switch, PCLK1 would run
        // at 72 MHz for a while and count as a violation.
        wr(Rcc::CFGR, ppre1 | CFGR_ADCPRE_DIV6);
        // The wait states must also be in place before the switch, since moving to 72 MHz with
        // fewer than two is counted as a violation.
        flash.bus_write(Flash::ACR, 4, Flash::ACR_PRFTBE | latency);
        set(Rcc::CFGR, Rcc::CFGR_PLLSRC | CFGR_PLLMUL_X9);
        set(Rcc::CR, Rcc::CR_PLLON);
        // Source and multiplier were written before PLLON because the multiplier cannot be changed
        // while the PLL is on.
        ASSERT_TRUE(wait_for(Rcc::CR, Rcc::CR_PLLRDY, Rcc::CR_PLLRDY));
        // SW is cleared before the new source is put in, so old bits cannot mix with it; the
        // prescaler and PLL fields stay as set above.
        wr(Rcc::CFGR, (rd(Rcc::CFGR) & ~Rcc::CFGR_SW) | Rcc::SW_PLL);
        // SWS sits two bits above SW, hence the shift and the 0xC mask. It shows the source really
        // in use, so waiting for it proves the switch has happened.
        ASSERT_TRUE(wait_for(Rcc::CFGR, 0xC, Rcc::SW_PLL << 2));
    }
};

TEST(Rcc, reset_values) {
    Rig r;
    struct Case {
        uint32_t offset;
        uint32_t mask;
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {Rcc::CR, 0xFFFF00FF, 0x00000083}, // HSION, HSIRDY, HSITRIM = 16 (HSICAL is the factory's)
        {Rcc::CFGR, ~0u, 0},
        {Rcc::CIR, ~0u, 0},
        {Rcc::APB2RSTR, ~0u, 0},
        {Rcc::APB1RSTR, ~0u, 0},
        {Rcc::AHBENR, ~0u, 0x14},
        {Rcc::APB2ENR, ~0u, 0},
        {Rcc::APB1ENR, ~0u, 0},
        {Rcc::BDCR, ~0u, 0},
        {Rcc::CSR, ~0u, 0x0C000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.rd(c.offset) & c.mask, c.value) << "offset 0x" << std::hex << c.offset;
    }
    // With all prescaler fields at 0 nothing is divided, so every bus runs at the 8 MHz of the
    // HSI.
    EXPECT_EQ(r.rcc.sysclk_hz(), 8'000'000u);
    EXPECT_EQ(r.rcc.hclk_hz(), 8'000'000u);
    EXPECT_EQ(r.rcc.pclk1_hz(), 8'000'000u);
    EXPECT_EQ(r.rcc.pclk2_hz(), 8'000'000u);
}

TEST(Rcc, hse_ready_after_startup_delay) {
    Rig r;
    // The Rig passes no timing of its own to the Rcc, so the tests take the delays from a default
    // Timing.
    const Rcc::Timing timing;
    // Starting at cycle 1000 shows that the delay counts from the HSEON write and not from time
    // zero.
    r.run_to(1000);
    r.set(Rcc::CR, Rcc::CR_HSEON);
    EXPECT_EQ(r.rd(Rcc::CR) & (Rcc::CR_HSEON | Rcc::CR_HSERDY), Rcc::CR_HSEON);
    r.run_to(1000 + timing.hse_startup - 1);
    EXPECT_FALSE(r.rd(Rcc::CR) & Rcc::CR_HSERDY);
    r.run_to(1000 + timing.hse_startup);
    EXPECT_TRUE(r.rd(Rcc::CR) & Rcc::CR_HSERDY);
    // Switched off, it is not ready any more.
    r.clear(Rcc::CR, Rcc::CR_HSEON);
    EXPECT_FALSE(r.rd(Rcc::CR) & Rcc::CR_HSERDY);
}

TEST(Rcc, pll_ready_after_lock_delay) {
    Rig r;
    const Rcc::Timing timing;
    r.set(Rcc::CR, Rcc::CR_HSEON);
    ASSERT_TRUE(r.wait_for(Rcc::CR, Rcc::CR_HSERDY, Rcc::CR_HSERDY));
    r.set(Rcc::CFGR, Rcc::CFGR_PLLSRC | CFGR_PLLMUL_X9);
    // The HSE is ready by now, so the lock delay counts from the PLLON write that follows.
    const cycles_t on = r.sched.now();
    r.set(Rcc::CR, Rcc::CR_PLLON);
    r.run_to(on + timing.pll_lock - 1);
    EXPECT_FALSE(r.rd(Rcc::CR) & Rcc::CR_PLLRDY);
    r.run_to(on + timing.pll_lock);
    EXPECT_TRUE(r.rd(Rcc::CR) & Rcc::CR_PLLRDY);
    EXPECT_EQ(r.rcc.pllclk_hz(), 72'000'000u);
}

TEST(Rcc, pll_locks_only_once_its_source_is_ready) {
    Rig r;
    const Rcc::Timing timing;
    r.set(Rcc::CFGR, Rcc::CFGR_PLLSRC | CFGR_PLLMUL_X9);
    r.set(Rcc::CR, Rcc::CR_HSEON | Rcc::CR_PLLON);
    // Both were switched on at cycle 0, yet the lock delay starts only when the HSE is ready. The
    // two delays add up, so one cycle before their sum the HSE is ready and the PLL is not.
    r.run_to(timing.hse_startup + timing.pll_lock - 1);
    EXPECT_TRUE(r.rd(Rcc::CR) & Rcc::CR_HSERDY);
    EXPECT_FALSE(r.rd(Rcc::CR) & Rcc::CR_PLLRDY);
    r.run_to(timing.hse_startup + timing.pll_lock);
    EXPECT_TRUE(r.rd(Rcc::CR) & Rcc::CR_PLLRDY);
    // Its input stopped, the PLL loses lock.
    r.clear(Rcc::CR, Rcc::CR_HSEON);
    EXPECT_FALSE(r.rd(Rcc::CR) & Rcc::CR_PLLRDY);
}

TEST(Rcc, sws_follows_sw_only_when_ready) {
    Rig r;
    unsigned changes = 0;
    r.rcc.on_clock_change([&] { ++changes; });
    // Two wait states with prefetch on are set up front, so that the later switch to 36 MHz adds
    // no violation to the count checked at the end.
    r.flash.bus_write(Flash::ACR, 4, Flash::ACR_PRFTBE | 2);
    r.wr(Rcc::CFGR, CFGR_PPRE1_DIV2 | CFGR_PLLMUL_X9 | Rcc::SW_PLL); // PLL from HSI/2: 36 MHz
    EXPECT_EQ(r.rd(Rcc::CFGR) & 0xF, Rcc::SW_PLL);                   // SW taken, SWS still HSI
    EXPECT_EQ(r.rcc.sysclk_hz(), 8'000'000u);
    // The CFGR write may itself notify the listener, so the count is taken here and the last check
    // covers just the switch that follows the lock.
    const unsigned changes_before_switch = changes;
    r.set(Rcc::CR, Rcc::CR_PLLON);
    r.run_for(Rcc::Timing{}.pll_lock - 1);
    EXPECT_EQ(r.rd(Rcc::CFGR) & 0xC, 0u);
    r.run_for(1);
    // The pending SW request takes effect in the cycle the PLL locks, with no further write to
    // CFGR.
    EXPECT_EQ(r.rd(Rcc::CFGR) & 0xC, Rcc::SW_PLL << 2);
    EXPECT_EQ(r.rcc.system_clock_source(), Rcc::SW_PLL);
    EXPECT_EQ(r.rcc.sysclk_hz(), 36'000'000u);
    EXPECT_EQ(changes, changes_before_switch + 1);
    EXPECT_EQ(r.rcc.violation_count(), 0u);
}

TEST(Rcc, full_setup_gives_72mhz_without_violations) {
    Rig r;
    r.clock_72mhz();
    EXPECT_EQ(r.rcc.sysclk_hz(), 72'000'000u);
    EXPECT_EQ(r.rcc.hclk_hz(), 72'000'000u);
    EXPECT_EQ(r.rcc.pclk1_hz(), 36'000'000u);
    EXPECT_EQ(r.rcc.pclk2_hz(), 72'000'000u);
    // Timers on a divided bus get twice its clock: PCLK1 is 72 / 2 = 36 MHz and its timers run at
    // 72. PCLK2 is undivided, so its timers run at the bus clock itself.
    EXPECT_EQ(r.rcc.tim_pclk1_hz(), 72'000'000u);
    EXPECT_EQ(r.rcc.tim_pclk2_hz(), 72'000'000u);
    // ADCPRE divides PCLK2 by 6, 72 / 6 = 12 MHz. With USBPRE clear the USB clock is the PLL clock
    // over 1.5, 72 / 1.5 = 48 MHz.
    EXPECT_EQ(r.rcc.adcclk_hz(), 12'000'000u);
    EXPECT_EQ(r.rcc.usbclk_hz(), 48'000'000u);
    EXPECT_EQ(r.rcc.violation_count(), 0u);
    EXPECT_EQ(r.rcc.unimplemented_count(), 0u);
    EXPECT_EQ(r.flash.violation_count(), 0u);
}

TEST(Rcc, violations) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> act;
        std::function<bool(Rig&)> state_kept; // what the hardware keeps despite the attempt
    };
    // Some attempts are counted but still take effect, such as too few wait states, a fast PCLK1
    // or a 128 MHz PLL. Others are counted and refused: the multiplier change, SW = 11 and HSEBYP
    // keep their earlier state.
    const std::vector<Case> cases = {
        {"switch to 72 MHz with one wait state", [](Rig& r) { r.clock_72mhz(CFGR_PPRE1_DIV2, 1); },
         [](Rig& r) { return r.rcc.sysclk_hz() == 72'000'000u; }},
        {"PCLK1 above 36 MHz", [](Rig& r) { r.clock_72mhz(0, 2); },
         [](Rig& r) { return r.rcc.pclk1_hz() == 72'000'000u; }},
        {"PLL multiplier changed while PLLON",
         [](Rig& r) {
             r.clock_72mhz();
             // Field 4 would mean x6, or 48 MHz. The PLL clock staying at 72 MHz shows that the
             // write did not reach the multiplier.
             r.wr(Rcc::CFGR,
                  (r.rd(Rcc::CFGR) & ~(0xFu << Rcc::CFGR_PLLMUL_SHIFT)) | (4u << Rcc::CFGR_PLLMUL_SHIFT));
         },
         [](Rig& r) { return r.rcc.pllclk_hz() == 72'000'000u && r.rcc.sysclk_hz() == 72'000'000u; }},
        {"SW = 11", [](Rig& r) { r.wr(Rcc::CFGR, 3); },
         [](Rig& r) { return (r.rd(Rcc::CFGR) & 0xF) == 0 && r.rcc.sysclk_hz() == 8'000'000u; }},
        {"PLL enabled at 128 MHz",
         [](Rig& r) {
             r.set(Rcc::CR, Rcc::CR_HSEON);
             // Field 14 means x16, so the 8 MHz crystal gives 128 MHz.
             r.wr(Rcc::CFGR, Rcc::CFGR_PLLSRC | (14u << Rcc::CFGR_PLLMUL_SHIFT));
             r.set(Rcc::CR, Rcc::CR_PLLON);
         },
         [](Rig& r) { return r.rcc.pllclk_hz() == 128'000'000u; }},
        {"HSEBYP changed while HSEON",
         [](Rig& r) {
             r.set(Rcc::CR, Rcc::CR_HSEON);
             r.set(Rcc::CR, Rcc::CR_HSEBYP);
         },
         [](Rig& r) { return !(r.rd(Rcc::CR) & Rcc::CR_HSEBYP); }},
        {"AHB prescaler with the prefetch buffer off",
         [](Rig& r) {
             // Prefetch is on after reset, so it has to be switched off first. The HPRE field of 8
             // then divides by 2, giving 4 MHz.
             r.flash.bus_write(Flash::ACR, 4, 0);
             r.wr(Rcc::CFGR, 8u << Rcc::CFGR_HPRE_SHIFT);
         },
         [](Rig& r) { return r.rcc.hclk_hz() == 4'000'000u; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Rig for each case starts the counter at zero, so exactly 1 also proves that the
        // set-up steps broke no rule.
        Rig r;
        c.act(r);
        EXPECT_EQ(r.rcc.violation_count(), 1u);
        EXPECT_TRUE(c.state_kept(r));
    }
}

TEST(Rcc, running_clock_cannot_be_stopped) {
    Rig r;
    // The HSI is driving SYSCLK here, so clearing HSION has no effect and both bits stay set.
    r.clear(Rcc::CR, Rcc::CR_HSION);
    EXPECT_EQ(r.rd(Rcc::CR) & (Rcc::CR_HSION | Rcc::CR_HSIRDY), Rcc::CR_HSION | Rcc::CR_HSIRDY);
    r.clock_72mhz();
    // The PLL and the HSE feeding it stay on; the HSI, no longer used, stops.
    r.clear(Rcc::CR, Rcc::CR_HSION | Rcc::CR_HSEON | Rcc::CR_PLLON);
    const uint32_t cr = r.rd(Rcc::CR);
    EXPECT_EQ(cr & (Rcc::CR_HSION | Rcc::CR_HSIRDY), 0u);
    EXPECT_EQ(cr & (Rcc::CR_HSEON | Rcc::CR_HSERDY | Rcc::CR_PLLON | Rcc::CR_PLLRDY),
              Rcc::CR_HSEON | Rcc::CR_HSERDY | Rcc::CR_PLLON | Rcc::CR_PLLRDY);
    EXPECT_EQ(r.rcc.sysclk_hz(), 72'000'000u);
}

TEST(Rcc, bus_prescalers) {
    struct Case {
        unsigned hpre, ppre1, ppre2; // register fields
        uint32_t hclk, pclk1, pclk2, tim1, tim2;
    };
    // Third row: HPRE 9 divides by 4, 72 to 18 MHz; PPRE1 6 by 8, to 2.25 MHz; PPRE2 7 by 16, to
    // 1.125 MHz; both timer clocks are double their bus. In the last row PCLK2 is 70,312.5 cut to
    // 70,312, but its timer clock is 140,625 and not 140,624, so it must not be worked out by
    // doubling the rounded PCLK2.
    const std::vector<Case> cases = {
        {0x0, 0x4, 0x0, 72'000'000, 36'000'000, 72'000'000, 72'000'000, 72'000'000},
        {0x8, 0x0, 0x5, 36'000'000, 36'000'000, 9'000'000, 36'000'000, 18'000'000},
        {0x9, 0x6, 0x7, 18'000'000, 2'250'000, 1'125'000, 4'500'000, 2'250'000},
        {0xF, 0x0, 0x4, 140'625, 140'625, 70'312, 140'625, 140'625},
    };
    for (const auto& c : cases) {
        Rig r;
        r.clock_72mhz();
        // The mask 0x3FF0 covers HPRE, PPRE1 and PPRE2 and nothing else. Clearing more would touch
        // SW or the PLL fields while the PLL drives the system.
        r.wr(Rcc::CFGR, (r.rd(Rcc::CFGR) & ~0x3FF0u) | (c.hpre << Rcc::CFGR_HPRE_SHIFT) |
                            (c.ppre1 << Rcc::CFGR_PPRE1_SHIFT) | (c.ppre2 << Rcc::CFGR_PPRE2_SHIFT));
        SCOPED_TRACE(c.hpre);
        EXPECT_EQ(r.rcc.hclk_hz(), c.hclk);
        EXPECT_EQ(r.rcc.pclk1_hz(), c.pclk1);
        EXPECT_EQ(r.rcc.pclk2_hz(), c.pclk2);
        EXPECT_EQ(r.rcc.tim_pclk1_hz(), c.tim1);
        EXPECT_EQ(r.rcc.tim_pclk2_hz(), c.tim2);
    }
}

TEST(Rcc, pll_multiplier_and_sources) {
    Rig r;
    // The PLL stays off throughout, which is why its fields can be rewritten freely; pllclk_hz()
    // gives the configured frequency whether or not the PLL runs.
    for (unsigned field = 0; field < 16; ++field) {
        r.wr(Rcc::CFGR, field << Rcc::CFGR_PLLMUL_SHIFT);
        // Fields 14 and 15 both give x16; below them the multiplier is the field plus 2.
        const unsigned mul = field == 15 ? 16 : field + 2;
        EXPECT_EQ(r.rcc.pllclk_hz(), 4'000'000u * mul) << "PLLMUL field " << field; // HSI / 2
    }
    r.wr(Rcc::CFGR, Rcc::CFGR_PLLSRC | CFGR_PLLMUL_X9);
    EXPECT_EQ(r.rcc.pllclk_hz(), 72'000'000u);
    r.wr(Rcc::CFGR, Rcc::CFGR_PLLSRC | Rcc::CFGR_PLLXTPRE | CFGR_PLLMUL_X9);
    // PLLXTPRE halves the HSE before the PLL: 8 / 2 x 9 = 36 MHz.
    EXPECT_EQ(r.rcc.pllclk_hz(), 36'000'000u);
    r.wr(Rcc::CFGR, Rcc::CFGR_PLLSRC | CFGR_PLLMUL_X9 | Rcc::CFGR_USBPRE);
    // USBPRE set means the PLL clock goes to USB undivided.
    EXPECT_EQ(r.rcc.usbclk_hz(), 72'000'000u);
}

TEST(Rcc, hse_never_ready_without_a_clock) {
    struct Case {
        const char* name;
        uint32_t hse_hz;
        uint32_t cr_bits;
    };
    const std::vector<Case> cases = {
        {"no crystal fitted", 0, Rcc::CR_HSEON},
        {"crystal bypassed", 8'000'000, Rcc::CR_HSEON | Rcc::CR_HSEBYP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(c.hse_hz);
        // Both bits go in with a single write, because HSEBYP can no longer be changed once HSEON
        // is set.
        r.set(Rcc::CR, c.cr_bits);
        r.run_for(ticks_from_ms(50));
        EXPECT_FALSE(r.rd(Rcc::CR) & Rcc::CR_HSERDY);
        // Selecting an oscillator that is not ready leaves SYSCLK on the HSI.
        r.wr(Rcc::CFGR, Rcc::SW_HSE);
        EXPECT_EQ(r.rcc.sysclk_hz(), 8'000'000u);
    }
}

TEST(Rcc, csr_rmvf_clears_flags) {
    Rig r;
    EXPECT_FALSE(r.rcc.reset_flags_clear());
    // LSION is set in the same write to show that clearing the flags does not stop the rest of the
    // register from taking its value.
    r.wr(Rcc::CSR, Rcc::CSR_RMVF | Rcc::CSR_LSION);
    EXPECT_EQ(r.rd(Rcc::CSR), Rcc::CSR_LSION); // RMVF reads 0
    EXPECT_TRUE(r.rcc.reset_flags_clear());
    r.run_for(Rcc::Timing{}.lsi_startup);
    EXPECT_EQ(r.rd(Rcc::CSR), Rcc::CSR_LSION | Rcc::CSR_LSIRDY);
    // The flags are read-only: writing them does not set them.
    r.wr(Rcc::CSR, Rcc::CSR_RESET_FLAGS);
    EXPECT_TRUE(r.rcc.reset_flags_clear());
}

TEST(Rcc, reset_causes_set_their_flags) {
    struct Case {
        std::vector<ResetCause> causes; // after clearing the power-on flags
        uint32_t flags;
    };
    // Each cause also sets PINRSTF. Flags pile up over several resets, as in the software and
    // watchdog row, but a power-on reset wipes the earlier ones, so SFTRSTF is gone in the last
    // row.
    const std::vector<Case> cases = {
        {{ResetCause::POWER_ON}, Rcc::CSR_PORRSTF | Rcc::CSR_PINRSTF},
        {{ResetCause::PIN}, Rcc::CSR_PINRSTF},
        {{ResetCause::SOFTWARE}, Rcc::CSR_SFTRSTF | Rcc::CSR_PINRSTF},
        {{ResetCause::INDEPENDENT_WATCHDOG}, Rcc::CSR_IWDGRSTF | Rcc::CSR_PINRSTF},
        {{ResetCause::WINDOW_WATCHDOG}, Rcc::CSR_WWDGRSTF | Rcc::CSR_PINRSTF},
        {{ResetCause::LOW_POWER}, Rcc::CSR_LPWRRSTF | Rcc::CSR_PINRSTF},
        {{ResetCause::SOFTWARE, ResetCause::INDEPENDENT_WATCHDOG},
         Rcc::CSR_SFTRSTF | Rcc::CSR_IWDGRSTF | Rcc::CSR_PINRSTF},
        {{ResetCause::SOFTWARE, ResetCause::POWER_ON}, Rcc::CSR_PORRSTF | Rcc::CSR_PINRSTF},
    };
    for (const auto& c : cases) {
        Rig r;
        // A new Rcc starts with the power-on flags set; without this they would mix with the flags
        // under test.
        r.wr(Rcc::CSR, Rcc::CSR_RMVF);
        for (ResetCause cause : c.causes) {
            r.rcc.record_reset(cause);
        }
        EXPECT_EQ(r.rd(Rcc::CSR), c.flags);
        EXPECT_EQ(r.rcc.reset_flags(), c.flags);
    }
}

TEST(Rcc, system_reset_restores_registers_but_keeps_reset_flags) {
    Rig r;
    r.clock_72mhz();
    r.wr(Rcc::APB2ENR, 1u << 14);
    r.wr(Rcc::CSR, Rcc::CSR_RMVF);
    // The cause is recorded before reset() runs, so the flag has to survive the reset for software
    // to find it afterwards.
    r.rcc.record_reset(ResetCause::SOFTWARE);
    r.set(Rcc::CR, Rcc::CR_HSION); // harmless, HSI already on
    r.rcc.reset();
    // The mask leaves out HSICAL, whose value is not fixed by the reset.
    EXPECT_EQ(r.rd(Rcc::CR) & 0xFFFF00FF, 0x83u);
    EXPECT_EQ(r.rd(Rcc::CFGR), 0u);
    EXPECT_EQ(r.rd(Rcc::APB2ENR), 0u);
    EXPECT_EQ(r.rd(Rcc::AHBENR), 0x14u);
    EXPECT_EQ(r.rd(Rcc::CSR), Rcc::CSR_SFTRSTF | Rcc::CSR_PINRSTF);
    EXPECT_EQ(r.rcc.sysclk_hz(), 8'000'000u);
    // No oscillator event survives the reset.
    r.run_for(ticks_from_ms(10));
    EXPECT_EQ(r.rd(Rcc::CR) & (Rcc::CR_HSERDY | Rcc::CR_PLLRDY), 0u);
}

TEST(Rcc, gate_follows_enable_bits) {
    struct Case {
        RccBus bus;
        unsigned bit;
        uint32_t enr;
    };
    const std::vector<Case> cases = {
        {RccBus::AHB, 0, Rcc::AHBENR},    // DMA1
        {RccBus::APB1, 17, Rcc::APB1ENR}, // USART2
        {RccBus::APB2, 2, Rcc::APB2ENR},  // GPIOA
        {RccBus::APB2, 14, Rcc::APB2ENR}, // USART1
    };
    for (const auto& c : cases) {
        Rig r;
        CountingPeripheral p;
        p.set_clock_gate(r.rcc.register_gate(c.bus, c.bit));
        // The enable bit is still clear, so the bus access is dropped before it reaches the
        // model's write().
        p.bus_write(0, 4, 7);
        EXPECT_EQ(p.value, 0u) << "write lost with the clock off";
        r.set(c.enr, 1u << c.bit);
        p.bus_write(0, 4, 7);
        EXPECT_EQ(p.bus_read(0, 4), 7u);
        r.clear(c.enr, 1u << c.bit);
        // A read through a closed gate gives 0 whatever the model holds.
        EXPECT_EQ(p.bus_read(0, 4), 0u);
    }
}

TEST(Rcc, apb_reset_bit_resets_and_holds_the_peripheral) {
    Rig r;
    CountingPeripheral p;
    p.set_clock_gate(r.rcc.register_gate(RccBus::APB2, 14));
    r.rcc.attach_reset(RccBus::APB2, 14, p);
    r.wr(Rcc::APB2ENR, 1u << 14);
    p.bus_write(0, 4, 5);
    r.wr(Rcc::APB2RSTR, 1u << 14);
    EXPECT_EQ(p.resets, 1u);
    EXPECT_EQ(p.value, 0u);
    // The enable bit is still set, so it is the reset bit alone that makes this write disappear.
    p.bus_write(0, 4, 9);
    EXPECT_EQ(p.value, 0u) << "held in reset: writes are lost";
    // Writing a reset bit that is already set brings no second reset: the model is reset when the
    // bit goes from 0 to 1, and releasing it does not reset it either.
    r.wr(Rcc::APB2RSTR, 1u << 14);
    EXPECT_EQ(p.resets, 1u);
    r.wr(Rcc::APB2RSTR, 0);
    p.bus_write(0, 4, 9);
    EXPECT_EQ(p.value, 9u);
    // Another bit leaves it alone.
    r.wr(Rcc::APB2RSTR, 1u << 2);
    EXPECT_EQ(p.resets, 1u);
}

TEST(Rcc, ready_interrupt_flag_and_line) {
    Rig r;
    r.wr(Rcc::CIR, Rcc::CIR_HSERDY << Rcc::CIR_IE_SHIFT);
    r.set(Rcc::CR, Rcc::CR_HSEON | Rcc::CR_PLLON); // PLL without its flag enabled
    // CFGR is untouched, so the PLL runs from HSI / 2 and need not wait for the HSE. The sum of
    // both delays is long enough for either.
    r.run_for(Rcc::Timing{}.hse_startup + Rcc::Timing{}.pll_lock);
    EXPECT_TRUE(r.rd(Rcc::CR) & Rcc::CR_PLLRDY);
    // The PLL has locked too, but its interrupt enable is off, so CIR shows no flag for it.
    EXPECT_EQ(r.rd(Rcc::CIR) & 0xFF, Rcc::CIR_HSERDY);
    EXPECT_TRUE(r.irq.level(Rcc::IRQ));
    // Writing 1 to the clear bit drops the flag, and the line falls with it. The enable bit is
    // written back as read and stays on.
    r.set(Rcc::CIR, Rcc::CIR_HSERDY << Rcc::CIR_CLEAR_SHIFT);
    EXPECT_EQ(r.rd(Rcc::CIR) & 0xFF, 0u);
    EXPECT_FALSE(r.irq.level(Rcc::IRQ));
}

TEST(Rcc, unmodelled_bits_are_counted) {
    struct Case {
        const char* name;
        uint32_t offset;
        uint32_t value;
    };
    // In the HSITRIM row the field starts at bit 3, so adding 8 to the reset value raises the trim
    // from 16 to 17 and changes nothing else. Each row must count exactly once.
    const std::vector<Case> cases = {
        {"MCO", Rcc::CFGR, 4u << 24},
        {"HSITRIM", Rcc::CR, 0x83 + 8},
        {"LSEON", Rcc::BDCR, 1},
        {"unknown offset", 0x28, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.wr(c.offset, c.value);
        EXPECT_EQ(r.rcc.unimplemented_count(), 1u);
    }
}

// --- the flash interface ----------------------------------------------------------------------------------

TEST(RccFlash, reset_values) {
    Flash f;
    EXPECT_EQ(f.bus_read(Flash::ACR, 4), 0x30u);
    EXPECT_EQ(f.bus_read(Flash::SR, 4), 0u);
    EXPECT_EQ(f.bus_read(Flash::CR, 4), 0x80u);
    EXPECT_EQ(f.bus_read(Flash::OBR, 4), 0x03FFFFFCu);
    EXPECT_EQ(f.bus_read(Flash::WRPR, 4), 0xFFFFFFFFu);
}

TEST(RccFlash, prftbs_follows_prftbe) {
    Rig r;
    // PRFTBS is a status bit: writing it has no effect, and it reads 0 because the same write
    // clears PRFTBE.
    r.flash.bus_write(Flash::ACR, 4, Flash::ACR_PRFTBS | 1);
    EXPECT_EQ(r.flash.bus_read(Flash::ACR, 4), 1u);
    EXPECT_FALSE(r.flash.prefetch_enabled());
    r.flash.bus_write(Flash::ACR, 4, Flash::ACR_PRFTBE | 2);
    EXPECT_EQ(r.flash.bus_read(Flash::ACR, 4), Flash::ACR_PRFTBE | Flash::ACR_PRFTBS | 2);
    EXPECT_EQ(r.flash.latency(), 2u);
    EXPECT_EQ(r.flash.violation_count(), 0u);
}

TEST(RccFlash, access_rules_at_72mhz) {
    struct Case {
        const char* name;
        uint32_t acr;
        uint32_t read_back;
    };
    // The read-back tells taken from refused. The lower latency and the half-cycle bit are counted
    // but stored (0x31, 0x3A), while switching prefetch off is refused: 2 is written and 0x32
    // comes back, with both prefetch bits still set.
    const std::vector<Case> cases = {
        {"latency lowered below two wait states", Flash::ACR_PRFTBE | 1, 0x31},
        {"prefetch switched off at 72 MHz", 2, 0x32},
        {"half-cycle access at 72 MHz", Flash::ACR_PRFTBE | Flash::ACR_HLFCYA | 2, 0x3A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        // The rules depend on the system clock, so the Rig has to reach 72 MHz before ACR is
        // written.
        r.clock_72mhz();
        r.flash.bus_write(Flash::ACR, 4, c.acr);
        EXPECT_EQ(r.flash.violation_count(), 1u);
        EXPECT_EQ(r.flash.bus_read(Flash::ACR, 4), c.read_back);
    }
}

TEST(RccFlash, key_sequence_unlocks_and_a_wrong_key_locks_until_reset) {
    Flash f;
    // Bit 12 is dropped because CR is locked, and the attempt is counted.
    f.bus_write(Flash::CR, 4, Flash::CR_LOCK | (1u << 12));
    EXPECT_EQ(f.bus_read(Flash::CR, 4), Flash::CR_LOCK) << "ignored while locked";
    EXPECT_EQ(f.violation_count(), 1u);
    f.bus_write(Flash::KEYR, 4, Flash::KEY1);
    f.bus_write(Flash::KEYR, 4, Flash::KEY2);
    EXPECT_EQ(f.bus_read(Flash::CR, 4), 0u);
    // The option keys are given after the main unlock and set OPTWRE; they have a key register of
    // their own.
    f.bus_write(Flash::OPTKEYR, 4, Flash::KEY1);
    f.bus_write(Flash::OPTKEYR, 4, Flash::KEY2);
    EXPECT_EQ(f.bus_read(Flash::CR, 4), Flash::CR_OPTWRE);
    f.bus_write(Flash::CR, 4, Flash::CR_LOCK);
    EXPECT_EQ(f.bus_read(Flash::CR, 4), Flash::CR_LOCK);

    // KEY2 is a valid key but out of turn, which counts as a wrong one. From here even the right
    // sequence is ignored.
    f.bus_write(Flash::KEYR, 4, Flash::KEY2);
    EXPECT_EQ(f.violation_count(), 2u);
    f.bus_write(Flash::KEYR, 4, Flash::KEY1);
    f.bus_write(Flash::KEYR, 4, Flash::KEY2);
    EXPECT_EQ(f.bus_read(Flash::CR, 4), Flash::CR_LOCK) << "locked out until reset";
    // Reset ends the lockout but leaves CR locked, so the keys are needed again.
    f.reset();
    f.bus_write(Flash::KEYR, 4, Flash::KEY1);
    f.bus_write(Flash::KEYR, 4, Flash::KEY2);
    EXPECT_EQ(f.bus_read(Flash::CR, 4), 0u);
    // Programming itself is not modelled.
    f.bus_write(Flash::CR, 4, 1);
    EXPECT_EQ(f.unimplemented_count(), 1u);
}

// The clock of an attached model opens with its enable bit and closes with it or with its reset bit.
TEST(Rcc, attached_models_hear_their_clock_gate_open_and_close) {
    Rig r;
    CountingPeripheral p;
    // No gate is set on the model itself; attaching it to the reset bit is enough for it to be
    // told about clock changes.
    r.rcc.attach_reset(RccBus::APB2, 14, p);
    r.set(Rcc::APB2ENR, 1u << 14);
    r.set(Rcc::APB2ENR, 1u << 2); // another bit: no news for this model
    r.set(Rcc::APB2RSTR, 1u << 14);
    r.clear(Rcc::APB2RSTR, 1u << 14);
    r.clear(Rcc::APB2ENR, 1u << 14);
    // In order: enabled, held in reset, released, disabled. The write to bit 2 adds nothing.
    // Release counts as opening because the enable bit was still set.
    EXPECT_EQ(p.gate_changes, (std::vector<bool>{true, false, true, false}));
}

// Reads change nothing; a write that changes a register moves the fast-forward's state generation.
TEST(Rcc, state_generation_moves_only_with_a_change) {
    Rig r;
    ASSERT_TRUE(r.rcc.fast_forward_safe());
    const uint64_t g0 = r.rcc.state_generation();
    r.rd(Rcc::CR);
    r.rd(Rcc::CFGR);
    // Writing back the value just read is a bus write without a change, so it must not move the
    // generation.
    r.wr(Rcc::APB2ENR, r.rd(Rcc::APB2ENR));
    EXPECT_EQ(r.rcc.state_generation(), g0);
    EXPECT_TRUE(r.rcc.stable_read(Rcc::CR));
    r.set(Rcc::APB2ENR, 1u << 14);
    EXPECT_NE(r.rcc.state_generation(), g0);
}

// FLASH_ACR's wait states and prefetch buffer, as the core reads them for its fetches.
TEST(Flash, timing_follows_acr) {
    Flash flash;
    EXPECT_EQ(flash.timing().wait_states, 0u);
    EXPECT_TRUE(flash.timing().prefetch); // PRFTBE and PRFTBS are set at reset
    flash.bus_write(Flash::ACR, 4, Flash::ACR_PRFTBE | 2);
    EXPECT_EQ(flash.timing().wait_states, 2u);
    EXPECT_TRUE(flash.timing().prefetch);
    flash.reset();
    EXPECT_EQ(flash.timing().wait_states, 0u);
}

// A wrong key answers the write with a bus error (and locks the controller until reset).
TEST(Flash, wrong_key_is_a_bus_error) {
    Flash flash;
    flash.bus_write(Flash::KEYR, 4, Flash::KEY1);
    EXPECT_FALSE(flash.take_bus_error());
    // The first key was right, so this tests a wrong value in the second place of the sequence.
    flash.bus_write(Flash::KEYR, 4, 0x1234);
    // Taking the error also clears it, so one bad write yields a single bus error.
    EXPECT_TRUE(flash.take_bus_error());
    EXPECT_FALSE(flash.take_bus_error()) << "reported once";
    EXPECT_EQ(flash.violation_count(), 1u);
}

} // namespace
} // namespace qxsim
