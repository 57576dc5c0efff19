// The System Control Space model at register level: reset values, SysTick counting from the
// virtual clock, the NVIC's level lines and bit registers, priorities and preemption, the
// SCB's status and control registers.
#include "sim/cpu/scs.hpp"

#include <gtest/gtest.h>

namespace qxsim {
namespace {

// Byte offsets into the System Control Space, handed unchanged to Scs::read and Scs::write. The
// bit registers ending in 0 cover interrupts 0 to 31, so the word for interrupt n is n / 32 * 4
// bytes further on. IPR0 has one byte per interrupt instead.
constexpr uint32_t SYST_CSR = 0x010;
constexpr uint32_t SYST_RVR = 0x014;
constexpr uint32_t SYST_CVR = 0x018;
constexpr uint32_t ISER0 = 0x100;
constexpr uint32_t ICER0 = 0x180;
constexpr uint32_t ISPR0 = 0x200;
constexpr uint32_t ICPR0 = 0x280;
constexpr uint32_t IABR0 = 0x300;
constexpr uint32_t IPR0 = 0x400;
constexpr uint32_t ICSR = 0xD04;
constexpr uint32_t VTOR = 0xD08;
constexpr uint32_t AIRCR = 0xD0C;
constexpr uint32_t CCR = 0xD14;
constexpr uint32_t SHPR1 = 0xD18;
constexpr uint32_t SHPR3 = 0xD20;
constexpr uint32_t SHCSR = 0xD24;
constexpr uint32_t CFSR = 0xD28;
constexpr uint32_t HFSR = 0xD2C;
constexpr uint32_t BFAR = 0xD38;
constexpr uint32_t STIR = 0xF00;

// With CSR_CLKSOURCE clear the counter runs from HCLK/8, so a test that wants one count per HCLK
// cycle must set it on each write of the register.
constexpr uint32_t CSR_ENABLE = 1, CSR_TICKINT = 2, CSR_CLKSOURCE = 4, CSR_COUNTFLAG = 1u << 16;

// A clock tree with a rate that a test can change through hz. Scheduler ticks stay at 72 MHz
// whatever hz says, so at 8 MHz one HCLK cycle lasts 9 ticks.
class FixedClocks : public ClockTree {
  public:
    uint32_t sysclk_hz() const override { return hz; }
    uint32_t hclk_hz() const override { return hz; }
    uint32_t pclk1_hz() const override { return hz / 2; }
    uint32_t pclk2_hz() const override { return hz; }
    uint32_t hz = 72'000'000;
};

// Fixture that drives the model through its registers and its exception calls alone, with no CPU
// attached. A test plays the core's part itself by calling activate and deactivate where an
// exception would be entered or left.
class ScsTest : public ::testing::Test {
  protected:
    // The logger is installed in the constructor body, when log already exists although it is
    // declared after scs.
    ScsTest() {
        scs.set_logger([this](const std::string& line) { log.push_back(line); });
    }
    uint32_t rd(uint32_t offset) { return scs.read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { scs.write(offset, 4, value); }
    // Moving the scheduler's time runs nothing by itself. Without run_due the events that came due
    // would wait in the queue, and a check for a pended SysTick would see the state before the
    // wrap.
    void advance_to(cycles_t t) {
        scheduler.advance_to(t);
        scheduler.run_due();
    }

    FixedClocks clocks;
    Scheduler scheduler;
    // Members are initialised in declaration order, so clocks and scheduler must stay above this
    // line.
    Scs scs{scheduler, &clocks};
    std::vector<std::string> log;
};

// --- reset -------------------------------------------------------------------------------------------

struct ResetCase {
    // Becomes part of the test's name, so it has to be unique within the suite and made of
    // letters, digits or underscores.
    const char* name;
    uint32_t offset;
    uint32_t value;
};

class ScsResetTest : public ScsTest, public ::testing::WithParamInterface<ResetCase> {};

// Each case repeats the whole preparation on a fresh fixture and then reads one register. Reads
// with side effects, such as the one that clears COUNTFLAG, therefore cannot disturb another case.
TEST_P(ScsResetTest, reads_its_reset_value_after_reset) {
    // Move every register away from its reset value first.
    wr(SYST_RVR, 1234);
    wr(SYST_CSR, CSR_ENABLE | CSR_TICKINT | CSR_CLKSOURCE);
    // With a reload of 1234 the period is 1235 ticks, so the counter has wrapped four times, the
    // last at 4940, and now stands at 1234 - 59 = 1175. That leaves a non-zero value, a set flag
    // and a pended SysTick for the reset to undo.
    advance_to(5000);
    wr(ISER0, 0xFF);
    // Interrupts 4 to 7 are now both enabled and pending, which also fills the pending fields of
    // ICSR.
    wr(ISPR0, 0xF0);
    wr(IPR0, 0x80808080);
    wr(VTOR, 0x0800'2000);
    // The upper half is the write key; without it PRIGROUP would stay 0 and the reset would have
    // nothing to clear here.
    wr(AIRCR, 0x05FA'0500);
    wr(CCR, 0x201);
    wr(SHPR1, 0x00A0'B0C0);
    wr(SHPR3, 0xF0F0'00F0);
    wr(SHCSR, 0x0007'0000);
    scs.latch_fault(fsr::PRECISERR | fsr::BFARVALID, fsr::HFSR_FORCED, 0x1234);
    // An active interrupt makes IABR0 and VECTACTIVE non-zero, so the reset has to drop active
    // state as well as pending state.
    scs.activate(EXC_IRQ0 + 4);

    scs.reset();

    EXPECT_EQ(rd(GetParam().offset), GetParam().value);
    EXPECT_EQ(scs.unimplemented_count(), 0u);
}

// AIRCR reads 0xFA05 in its upper half, the bitwise complement of the 0x05FA that a write needs,
// so its reset value is not zero even with all its fields clear.
INSTANTIATE_TEST_SUITE_P(Scs, ScsResetTest,
                         ::testing::Values(ResetCase{"ICTR", 0x004, 2}, // 68 lines: three 32-bit groups
                                           ResetCase{"SYST_CSR", SYST_CSR, 0},
                                           ResetCase{"SYST_RVR", SYST_RVR, 0},
                                           ResetCase{"SYST_CVR", SYST_CVR, 0},
                                           ResetCase{"SYST_CALIB", 0x01C, 9000}, // 1 ms at HCLK/8 = 9 MHz
                                           ResetCase{"ISER0", ISER0, 0}, ResetCase{"ISPR0", ISPR0, 0},
                                           ResetCase{"IABR0", IABR0, 0}, ResetCase{"IPR0", IPR0, 0},
                                           ResetCase{"CPUID", 0xD00, 0x411F'C231}, // r1p1
                                           ResetCase{"ICSR", ICSR, 1u << 11},      // RETTOBASE only
                                           ResetCase{"VTOR", VTOR, 0}, ResetCase{"AIRCR", AIRCR, 0xFA05'0000},
                                           ResetCase{"SCR", 0xD10, 0},
                                           ResetCase{"CCR", CCR, 0}, // STKALIGN is 0 on r1p1
                                           ResetCase{"SHPR1", SHPR1, 0}, ResetCase{"SHPR3", SHPR3, 0},
                                           ResetCase{"SHCSR", SHCSR, 0}, ResetCase{"CFSR", CFSR, 0},
                                           ResetCase{"HFSR", HFSR, 0}, ResetCase{"BFAR", BFAR, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- SysTick -----------------------------------------------------------------------------------------

TEST_F(ScsTest, sys_tick_counts_down_from_the_virtual_clock_and_reloads) {
    wr(SYST_RVR, 9);
    // The counter starts from 0, so the first edge loads the reload value instead of counting. The
    // full period is thus reload + 1, here 10 ticks.
    wr(SYST_CVR, 0);
    wr(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE); // HCLK: one count per tick at 72 MHz
    // From 0 the first edge reloads 9; the tenth takes it back to 0.
    const std::pair<cycles_t, uint32_t> expected[] = {{0, 0},  {1, 9},  {5, 5}, {9, 1},
                                                      {10, 0}, {11, 9}, {25, 5}};
    // The times must ascend because the test only moves the clock forward. At 25 the counter has
    // wrapped at 10 and 20, reloaded 9 at 21 and counted four more edges, which gives 5.
    for (const auto& [d, value] : expected) {
        advance_to(d);
        EXPECT_EQ(rd(SYST_CVR), value) << "after " << d << " ticks";
    }
}

TEST_F(ScsTest, sys_tick_holds_its_value_while_stopped) {
    advance_to(100);
    wr(SYST_RVR, 99);
    wr(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    advance_to(130); // reload at 101, then 29 counts
    // Clearing ENABLE alone freezes the count; the clock source is kept so that the later restart
    // counts at the same rate.
    wr(SYST_CSR, CSR_CLKSOURCE);
    const uint32_t held = rd(SYST_CVR);
    EXPECT_EQ(held, 70u);
    advance_to(1000);
    EXPECT_EQ(rd(SYST_CVR), held);
    // The 870 ticks spent stopped must not be made up for, and restarting must not reload: ten
    // ticks on from 70 the counter reads 60.
    wr(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    advance_to(1010);
    EXPECT_EQ(rd(SYST_CVR), held - 10);
}

// The flag belongs to the step from 1 to 0, not to the reload one tick later, hence the checks at
// 9 and 10. As reading the register clears the flag, each pair of reads below depends on its
// order.
TEST_F(ScsTest, countflag_is_set_by_a_wrap_and_cleared_by_reading_or_writing_val) {
    wr(SYST_RVR, 9);
    wr(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    advance_to(9);
    EXPECT_EQ(rd(SYST_CSR) & CSR_COUNTFLAG, 0u); // counted down to 1 only
    advance_to(10);
    EXPECT_EQ(rd(SYST_CSR), CSR_ENABLE | CSR_CLKSOURCE | CSR_COUNTFLAG);
    EXPECT_EQ(rd(SYST_CSR) & CSR_COUNTFLAG, 0u); // cleared by the read
    advance_to(35);                              // two more wraps, at 20 and 30: one flag
    EXPECT_NE(rd(SYST_CSR) & CSR_COUNTFLAG, 0u);
    EXPECT_EQ(rd(SYST_CSR) & CSR_COUNTFLAG, 0u);
    // The wrap at 40 has set the flag again, so the write that follows has something to clear.
    advance_to(45);
    wr(SYST_CVR, 0x1234); // any value clears the counter and the flag
    EXPECT_EQ(rd(SYST_CSR) & CSR_COUNTFLAG, 0u);
    EXPECT_EQ(rd(SYST_CVR), 0u);
    // A cleared counter behaves as at the start: its next edge loads the reload value.
    advance_to(46);
    EXPECT_EQ(rd(SYST_CVR), 9u);
}

struct WrapCase {
    const char* name;
    uint32_t ctrl;
    uint32_t hclk;
    cycles_t first;  // ticks from enabling (VAL 0, LOAD 9) to the first wrap
    cycles_t period; // ticks between wraps
};

// The expected times are 10 counts times the ticks per count: 1 for a 72 MHz HCLK, 8 for its
// eighth, 9 for an 8 MHz HCLK and 72 for an eighth of that.
class ScsWrapTest : public ScsTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(ScsWrapTest, sys_tick_pends_its_exception_on_the_tick_of_each_wrap) {
    const WrapCase& c = GetParam();
    // Set before the timer is enabled, so that it starts at the case's rate.
    clocks.hz = c.hclk;
    // 1000 is no multiple of 9 or 72, so those cases also show that slower counts are timed from
    // the moment of enabling and not from tick 0.
    const cycles_t t0 = 1000;
    advance_to(t0);
    wr(SYST_RVR, 9);
    wr(SYST_CSR, c.ctrl | CSR_ENABLE | CSR_TICKINT);
    for (int wrap = 0; wrap < 3; ++wrap) {
        const cycles_t at = t0 + c.first + wrap * c.period;
        // Looking one tick early and then on the tick pins the wrap exactly. For HclkDiv8 the
        // first pair is 1079 and 1080, the next 1159 and 1160.
        advance_to(at - 1);
        EXPECT_FALSE(scs.pending(EXC_SYSTICK)) << "wrap " << wrap;
        advance_to(at);
        EXPECT_TRUE(scs.pending(EXC_SYSTICK)) << "wrap " << wrap;
        EXPECT_NE(rd(ICSR) & (1u << 26), 0u); // PENDSTSET
        // The exception stays pended until cleared, so without this write the next round's check
        // just before its wrap would fail.
        wr(ICSR, 1u << 25);                   // PENDSTCLR
        EXPECT_FALSE(scs.pending(EXC_SYSTICK));
    }
}

INSTANTIATE_TEST_SUITE_P(Scs, ScsWrapTest,
                         ::testing::Values(WrapCase{"Hclk", CSR_CLKSOURCE, 72'000'000, 10, 10},
                                           WrapCase{"HclkDiv8", 0, 72'000'000, 80, 80},
                                           WrapCase{"HsiHclk", CSR_CLKSOURCE, 8'000'000, 90, 90},
                                           WrapCase{"HsiDiv8", 0, 8'000'000, 720, 720}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScsTest, sys_tick_without_tickint_or_with_a_zero_reload_pends_nothing) {
    wr(SYST_RVR, 9);
    wr(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    // Ten wraps go by. They set COUNTFLAG, since TICKINT decides only whether the exception is
    // pended.
    advance_to(100);
    EXPECT_FALSE(scs.pending(EXC_SYSTICK));
    EXPECT_NE(rd(SYST_CSR) & CSR_COUNTFLAG, 0u);

    wr(SYST_RVR, 0);
    wr(SYST_CVR, 0);
    wr(SYST_CSR, CSR_ENABLE | CSR_TICKINT | CSR_CLKSOURCE);
    advance_to(1000);
    EXPECT_FALSE(scs.pending(EXC_SYSTICK));
    EXPECT_EQ(rd(SYST_CVR), 0u);
    // A timer that can never wrap leaves no event behind, so the queue is empty.
    EXPECT_EQ(scheduler.next_event(), NEVER);
}

TEST_F(ScsTest, sys_tick_reload_value_is24_bits) {
    wr(SYST_RVR, 0xFFFF'FFFF);
    EXPECT_EQ(rd(SYST_RVR), 0x00FF'FFFFu);
}

// --- NVIC --------------------------------------------------------------------------------------------

TEST_F(ScsTest, nvic_bit_registers_cover_sixty_eight_interrupts) {
    // Interrupt n is bit n % 32 of word n / 32, so 40 is bit 8 of the second word. The set and
    // clear registers both read back the same enable bits.
    wr(ISER0 + 4, 1u << 8); // interrupt 40
    EXPECT_EQ(rd(ISER0 + 4), 1u << 8);
    EXPECT_EQ(rd(ICER0 + 4), 1u << 8);
    EXPECT_TRUE(scs.enabled(EXC_IRQ0 + 40));
    wr(ICER0 + 4, 1u << 8);
    EXPECT_FALSE(scs.enabled(EXC_IRQ0 + 40));

    // The third word starts at interrupt 64, so only 68 - 64 = 4 of its bits are backed by a line.
    wr(ISPR0 + 8, 0xFFFF'FFFF);
    EXPECT_EQ(rd(ISPR0 + 8), 0xFu); // 64..67 exist, the rest read as zero
    EXPECT_TRUE(scs.pending(EXC_IRQ0 + 67));
    wr(ICPR0 + 8, 0xFFFF'FFFF);
    EXPECT_EQ(rd(ISPR0 + 8), 0u);

    // The active bit of interrupt 40 is bit 8 of the second IABR.
    scs.activate(EXC_IRQ0 + 40);
    EXPECT_EQ(rd(IABR0), 0u);
    EXPECT_EQ(rd(IABR0 + 4), 1u << 8);
    EXPECT_EQ(rd(ICSR) & 0x1FF, EXC_IRQ0 + 40); // VECTACTIVE
    scs.deactivate(EXC_IRQ0 + 40);
    EXPECT_EQ(rd(IABR0 + 4), 0u);
}

// Follows one line through both ways of pending: by level, looked at again when the pending bit is
// cleared and when the handler ends, and by a rising edge while the handler is active.
TEST_F(ScsTest, a_level_line_keeps_its_interrupt_pending) {
    scs.set_irq_line(3, true);
    EXPECT_TRUE(scs.pending(EXC_IRQ0 + 3)); // pending even though disabled
    wr(ICPR0, 1u << 3);
    EXPECT_TRUE(scs.pending(EXC_IRQ0 + 3)); // still asserted: pended again at once

    scs.activate(EXC_IRQ0 + 3);
    EXPECT_FALSE(scs.pending(EXC_IRQ0 + 3)); // held high while active: not pending
    scs.deactivate(EXC_IRQ0 + 3);
    EXPECT_TRUE(scs.pending(EXC_IRQ0 + 3)); // still high after the handler: again

    scs.set_irq_line(3, false);
    EXPECT_TRUE(scs.pending(EXC_IRQ0 + 3)); // a pended interrupt stays pended
    wr(ICPR0, 1u << 3);
    EXPECT_FALSE(scs.pending(EXC_IRQ0 + 3));

    // A line that merely stays high does not pend during its handler, as shown above, so it has to
    // drop and rise again to count as a new request.
    scs.set_irq_line(3, true);
    scs.activate(EXC_IRQ0 + 3);
    scs.set_irq_line(3, false);
    scs.set_irq_line(3, true); // a new assertion while the handler runs
    EXPECT_TRUE(scs.pending(EXC_IRQ0 + 3));
    EXPECT_TRUE(scs.active(EXC_IRQ0 + 3));
}

TEST_F(ScsTest, software_pending_through_ispr_and_stir) {
    wr(ISPR0, 1u << 6);
    EXPECT_TRUE(scs.pending(EXC_IRQ0 + 6));
    // STIR takes an interrupt number, not a mask. 37 is bit 5 of the second word, which is the bit
    // enabled further down.
    wr(STIR, 37);
    EXPECT_TRUE(scs.pending(EXC_IRQ0 + 37));
    // The first number past the end would be bit 4 of the third word, so that word must still read
    // as zero.
    wr(STIR, 68); // no such interrupt
    EXPECT_EQ(rd(ISPR0 + 8), 0u);
    // Zero means no exception, as exception numbers start at 1. Only enabled exceptions are
    // candidates, though both 6 and 37 are pending here.
    EXPECT_EQ(scs.highest_pending(), 0u); // pending but not enabled
    wr(ISER0 + 4, 1u << 5);
    EXPECT_EQ(scs.highest_pending(), EXC_IRQ0 + 37u);
}

TEST_F(ScsTest, priorities_keep_the_upper_four_bits) {
    wr(IPR0, 0xFFFF'FFFF);
    EXPECT_EQ(rd(IPR0), 0xF0F0'F0F0u);
    // 0x35 loses its low four bits and becomes 0x30. In the word read back, interrupt 5 is the
    // second byte, hence 0x3000, and its neighbours keep 0.
    scs.write(IPR0 + 5, 1, 0x35); // byte access: interrupt 5 only
    EXPECT_EQ(scs.priority(EXC_IRQ0 + 5), 0x30);
    EXPECT_EQ(scs.priority(EXC_IRQ0 + 4), 0x00);
    EXPECT_EQ(rd(IPR0 + 4), 0x0000'3000u);
    wr(IPR0 + 0x40, 0xFFFF'FFFF); // interrupts 64..67
    EXPECT_EQ(scs.priority(EXC_IRQ0 + 67), 0xF0);
    // SHPR3 holds exceptions 12 to 15, one byte each, so SysTick, number 15, is the last byte.
    scs.write(SHPR3 + 3, 1, 0x5A); // SysTick
    EXPECT_EQ(scs.priority(EXC_SYSTICK), 0x50);
    wr(SHPR1, 0xFFFF'FFFF); // byte 3 is reserved
    EXPECT_EQ(rd(SHPR1), 0x00F0'F0F0u);
    // These two have fixed negative priorities. Lower numbers win, so they outrank every
    // configurable priority, 0 included.
    EXPECT_EQ(scs.priority(EXC_HARDFAULT), -1);
    EXPECT_EQ(scs.priority(EXC_NMI), -2);
}

// One contest between interrupt 0, pending, and interrupt 1, active or not. The expected result
// depends on the active priority, the core's mask registers and how PRIGROUP splits the priority
// byte.
struct PreemptCase {
    const char* name;
    uint8_t pending_priority; // of interrupt 0, pending and enabled
    int active_priority;      // of interrupt 1, active; -1 for none
    CoreMasks masks;
    uint32_t prigroup;
    bool preempts;
};

class ScsPreemptTest : public ScsTest, public ::testing::WithParamInterface<PreemptCase> {};

TEST_P(ScsPreemptTest, takes_an_exception_only_above_the_execution_priority) {
    const PreemptCase& c = GetParam();
    wr(AIRCR, 0x05FA'0000 | c.prigroup << 8);
    // Shifts bind tighter than the or, so the second priority lands in interrupt 1's byte. The -1
    // for none is replaced by 0 first; the value is then irrelevant, since interrupt 1 is neither
    // active nor pending.
    wr(IPR0, c.pending_priority | (c.active_priority < 0 ? 0 : c.active_priority) << 8);
    wr(ISER0, 3);
    if (c.active_priority >= 0) {
        scs.activate(EXC_IRQ0 + 1);
    }
    wr(ISPR0, 1);
    // A result of 0 means that nothing may preempt. Interrupt 0 itself is reported as EXC_IRQ0, so
    // the two cannot be confused.
    EXPECT_EQ(scs.preempting(c.masks), c.preempts ? EXC_IRQ0 + 0u : 0u);
}

// PRIGROUP 5 leaves bits 7 and 6 as the group: 0x40 and 0x60 are both group 1 and do not preempt
// each other, while 0x80 is group 2. PRIGROUP 7 leaves no group bits, so even 0x00 cannot preempt
// 0xF0. A BASEPRI of 0 masks nothing, and 0x4F counts as 0x40, which blocks an equal priority.
INSTANTIATE_TEST_SUITE_P(
    Scs, ScsPreemptTest,
    ::testing::Values(PreemptCase{"ThreadMode", 0x40, -1, {}, 0, true},
                      PreemptCase{"Primask", 0x40, -1, {true, false, 0}, 0, false},
                      PreemptCase{"Faultmask", 0x40, -1, {false, true, 0}, 0, false},
                      PreemptCase{"BasepriEqual", 0x40, -1, {false, false, 0x40}, 0, false},
                      PreemptCase{"BasepriBelow", 0x40, -1, {false, false, 0x50}, 0, true},
                      PreemptCase{"BasepriLowBitsIgnored", 0x40, -1, {false, false, 0x4F}, 0, false},
                      PreemptCase{"EqualActive", 0x40, 0x40, {}, 0, false},
                      PreemptCase{"LowerActive", 0x40, 0x80, {}, 0, true},
                      PreemptCase{"HigherActive", 0x80, 0x40, {}, 0, false},
                      PreemptCase{"SameGroupUnderPrigroup5", 0x40, 0x60, {}, 5, false},
                      PreemptCase{"OtherGroupUnderPrigroup5", 0x40, 0x80, {}, 5, true},
                      PreemptCase{"NoGroupsUnderPrigroup7", 0x00, 0xF0, {}, 7, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScsTest, nmi_ignores_primask_but_not_faultmask) {
    // NMI has no enable bit, so pending it is enough for it to be considered.
    wr(ICSR, 1u << 31); // NMIPENDSET
    EXPECT_EQ(scs.preempting({true, false, 0}), unsigned(EXC_NMI));
    EXPECT_EQ(scs.preempting({false, true, 0}), unsigned(EXC_NMI)); // NMI (-2) is above FAULTMASK (-1)
    scs.activate(EXC_NMI);
    EXPECT_NE(rd(ICSR) & 0x1FF, 0u);
    // Entering the handler consumes the pending state, as it does for the interrupts.
    EXPECT_EQ(rd(ICSR) & (1u << 31), 0u);
}

TEST_F(ScsTest, icsr_shows_active_pending_and_nesting) {
    wr(ISER0, 0xFF);
    wr(IPR0, 0x0000'4000); // interrupt 1 below 0
    // Interrupt 2 has priority 0, the same as interrupt 0. VECTPENDING below still names interrupt
    // 0, because it shows what is pending and enabled whether or not it could preempt.
    scs.activate(EXC_IRQ0 + 2);
    wr(ISPR0, 1u << 1 | 1u << 0);
    uint32_t icsr = rd(ICSR);
    EXPECT_EQ(icsr & 0x1FF, EXC_IRQ0 + 2u);         // VECTACTIVE
    EXPECT_EQ((icsr >> 12) & 0x3FF, EXC_IRQ0 + 0u); // VECTPENDING: the highest priority
    EXPECT_NE(icsr & (1u << 22), 0u);               // ISRPENDING
    EXPECT_NE(icsr & (1u << 11), 0u);               // RETTOBASE: one active
    // Activated on top of interrupt 2 and no longer pending, which leaves interrupt 1 as the best
    // candidate for VECTPENDING.
    scs.activate(EXC_IRQ0 + 0);
    icsr = rd(ICSR);
    EXPECT_EQ(icsr & 0x1FF, EXC_IRQ0 + 0u);
    EXPECT_EQ((icsr >> 12) & 0x3FF, EXC_IRQ0 + 1u);
    EXPECT_EQ(icsr & (1u << 11), 0u); // nested

    // Setting and clearing use separate write-one bits, so a write to ICSR need not preserve the
    // other pending states. The set bit reads back as the current state.
    wr(ICSR, 1u << 28); // PENDSVSET
    EXPECT_TRUE(scs.pending(EXC_PENDSV));
    EXPECT_NE(rd(ICSR) & (1u << 28), 0u);
    wr(ICSR, 1u << 27); // PENDSVCLR
    EXPECT_FALSE(scs.pending(EXC_PENDSV));
}

// The count accumulates over the steps. Pending a disabled interrupt, enabling a pending one and
// requesting a reset each call the handler once, while repeating a line's level does not.
TEST_F(ScsTest, every_change_of_pending_state_calls_the_attention_handler) {
    int calls = 0;
    scs.set_attention_handler([&] { ++calls; });
    scs.set_irq_line(9, true);
    EXPECT_EQ(calls, 1);
    scs.set_irq_line(9, true); // no change
    EXPECT_EQ(calls, 1);
    wr(ISER0, 1u << 9);
    EXPECT_EQ(calls, 2);
    wr(AIRCR, 0x05FA'0004);
    EXPECT_EQ(calls, 3);
}

// --- SCB -------------------------------------------------------------------------------------------

struct AircrCase {
    const char* name;
    uint32_t value;
    uint32_t prigroup;
    ResetRequest request;
    uint64_t violations;
};

class ScsAircrTest : public ScsTest, public ::testing::WithParamInterface<AircrCase> {};

TEST_P(ScsAircrTest, needs_the_key_to_change_anything) {
    const AircrCase& c = GetParam();
    wr(AIRCR, c.value);
    // Only PRIGROUP reads back; the reset request bits read as zero even after a write that the
    // model accepted.
    EXPECT_EQ(rd(AIRCR), 0xFA05'0000u | c.prigroup << 8);
    EXPECT_EQ(scs.take_reset_request(), c.request);
    EXPECT_EQ(scs.take_reset_request(), ResetRequest::NONE); // reported once
    EXPECT_EQ(scs.violation_count(), c.violations);
}

// A write with a wrong key changes nothing and counts as one violation. If both reset bits are
// set, the system reset wins over the core reset.
INSTANTIATE_TEST_SUITE_P(
    Scs, ScsAircrTest,
    ::testing::Values(AircrCase{"Prigroup", 0x05FA'0300, 3, ResetRequest::NONE, 0},
                      AircrCase{"PrigroupWithoutKey", 0x0000'0300, 0, ResetRequest::NONE, 1},
                      AircrCase{"SysResetReq", 0x05FA'0004, 0, ResetRequest::SYSTEM, 0},
                      AircrCase{"VectReset", 0x05FA'0001, 0, ResetRequest::CORE, 0},
                      AircrCase{"BothResets", 0x05FA'0005, 0, ResetRequest::SYSTEM, 0},
                      AircrCase{"ReadKeyIsNotTheWriteKey", 0xFA05'0004, 0, ResetRequest::NONE, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScsTest, vtor_keeps_its_implemented_bits_and_flags_a_misaligned_table) {
    wr(VTOR, 0x0800'2000);
    EXPECT_EQ(rd(VTOR), 0x0800'2000u);
    EXPECT_EQ(scs.violation_count(), 0u);
    // 16 system exceptions and 68 interrupts make 84 vectors of 4 bytes, 336 in all, and the table
    // must sit on the next power of two. The misaligned value is counted but still stored.
    wr(VTOR, 0x0800'2080); // 128-byte aligned, but 84 vectors need a 512-byte boundary
    EXPECT_EQ(rd(VTOR), 0x0800'2080u);
    EXPECT_EQ(scs.violation_count(), 1u);
    // Only bits 7 to 29 are kept, which is why the readback ends in 80 and starts with 3.
    wr(VTOR, 0xFFFF'FFFF);
    EXPECT_EQ(rd(VTOR), 0x3FFF'FF80u);
}

// CFSR packs three registers into one word, the bus fault byte at offset 1 and the usage fault
// halfword at offset 2. A narrow write must clear only the flags in the bytes it covers, or
// handling one kind of fault would lose another.
TEST_F(ScsTest, fault_status_registers_are_write_one_to_clear_per_byte) {
    scs.latch_fault(fsr::PRECISERR | fsr::BFARVALID | fsr::UNDEFINSTR, fsr::HFSR_FORCED, 0x3000'0008);
    EXPECT_EQ(rd(CFSR), fsr::PRECISERR | fsr::BFARVALID | fsr::UNDEFINSTR);
    EXPECT_EQ(rd(BFAR), 0x3000'0008u);
    EXPECT_EQ(scs.read(CFSR + 1, 1), (fsr::PRECISERR | fsr::BFARVALID) >> 8); // BFSR
    scs.write(CFSR + 1, 1, 0xFF);                                             // clears BFSR only
    EXPECT_EQ(rd(CFSR), fsr::UNDEFINSTR);
    // UNDEFINSTR is the lowest bit of the upper halfword, so writing 1 there clears the last flag
    // left.
    scs.write(CFSR + 2, 2, 0x0001); // UFSR halfword
    EXPECT_EQ(rd(CFSR), 0u);
    wr(HFSR, fsr::HFSR_FORCED);
    EXPECT_EQ(rd(HFSR), 0u);
}

TEST_F(ScsTest, shcsr_enables_the_configurable_faults_and_shows_active_handlers) {
    EXPECT_FALSE(scs.enabled(EXC_BUSFAULT));
    wr(SHCSR, 1u << 17);
    EXPECT_TRUE(scs.enabled(EXC_BUSFAULT));
    EXPECT_FALSE(scs.enabled(EXC_USAGEFAULT));
    scs.activate(EXC_SYSTICK);
    EXPECT_EQ(rd(SHCSR), 1u << 17 | 1u << 11); // BUSFAULTENA, SYSTICKACT
    // The value written carries the active bit of SysTick as well as the enable bit. Software that
    // sets an enable by read, modify and write does the same, so it must not be counted as
    // unimplemented.
    wr(SHCSR, rd(SHCSR));                      // writing back what it reads is no change
    EXPECT_EQ(scs.unimplemented_count(), 0u);
}

// One access and the counts it must leave: unimplemented for features the model lacks, violations
// for accesses the core does not permit, such as a wrong size or a write to a read-only register.
struct AccountingCase {
    const char* name;
    uint32_t offset;
    unsigned size;
    bool write;
    uint32_t value;
    uint64_t unimplemented;
    uint64_t violations;
};

class ScsAccountingTest : public ScsTest, public ::testing::WithParamInterface<AccountingCase> {};

TEST_P(ScsAccountingTest, counts_what_the_model_does_not_implement_or_the_core_forbids) {
    const AccountingCase& c = GetParam();
    if (c.write) {
        scs.write(c.offset, c.size, c.value);
    } else {
        // Every read in the table is expected to return 0, whichever of the two counters it
        // raises.
        EXPECT_EQ(scs.read(c.offset, c.size), 0u);
    }
    EXPECT_EQ(scs.unimplemented_count(), c.unimplemented);
    EXPECT_EQ(scs.violation_count(), c.violations);
    // Each counted access logs exactly one line, and an accepted one, like the STKALIGN write,
    // logs none.
    EXPECT_EQ(log.size(), c.unimplemented + c.violations);
}

INSTANTIATE_TEST_SUITE_P(Scs, ScsAccountingTest,
                         ::testing::Values(AccountingCase{"CpacrDoesNotExistOnTheM3", 0xD88, 4, false, 0, 1,
                                                          0},
                                           AccountingCase{"MpuIsAbsent", 0xD90, 4, false, 0, 1, 0},
                                           AccountingCase{"DivideByZeroTrap", CCR, 4, true, 1u << 4, 1, 0},
                                           AccountingCase{"SleepDeep", 0xD10, 4, true, 1u << 2, 1, 0},
                                           AccountingCase{"ByteReadOfIcsr", ICSR, 1, false, 0, 0, 1},
                                           AccountingCase{"HalfwordWriteOfIser", ISER0, 2, true, 1, 0, 1},
                                           AccountingCase{"WriteToIabr", IABR0, 4, true, 1, 0, 1},
                                           AccountingCase{"WriteToCpuid", 0xD00, 4, true, 0, 0, 1},
                                           AccountingCase{"StkalignIsModelled", CCR, 4, true, 1u << 9, 0, 0},
                                           AccountingCase{"ReadOfSTIR", STIR, 4, false, 0, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qxsim
