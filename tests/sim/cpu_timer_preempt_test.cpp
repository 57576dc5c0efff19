// A general-purpose timer's compare interrupt against a long, lower-priority handler on the CPU
// runner: the handler restarts the timer's counter (a CNT write) and then stays busy; the compare
// interrupt, of a higher group priority, must preempt it within the exception entry and a few
// instructions of the match, not when the busy handler ends.
#include "tests/sim/cpu_fixture.hpp"

#include <gtest/gtest.h>

#include "sim/mcu/timer.hpp"

namespace qxsim {
namespace {

using namespace cpu_fixture;

constexpr unsigned TIMER_LINE = 2;
constexpr uint32_t CCR2_VALUE = 503; // the match 504 counter steps after CNT = 0, 7 us at 72 MHz
constexpr uint32_t CNT_WRITTEN = 0xA1, COMPARE_SEEN = 0xB2;

// Interrupt 0, the low-priority one: CNT = 0 on the timer at 0x40000C00, logs 0xA1, then counts
// in a loop forever (a handler much longer than the compare's delay).
const Code BUSY_HANDLER = {
    0xf240, 0x0100, // 00: movw r1, #0
    0xf2c4, 0x0100, // 04: movt r1, #0x4000
    0xf640, 0x4200, // 08: movw r2, #0x0c00
    0xf2c4, 0x0200, // 0c: movt r2, #0x4000
    0x2000,         // 10: movs r0, #0
    0x6250,         // 12: str r0, [r2, #0x24]   (CNT)
    0x20a1,         // 14: movs r0, #0xa1
    0x6088,         // 16: str r0, [r1, #8]      (LOG)
    0x3301,         // 18: adds r3, #1
    0xe7fd,         // 1a: b.n 0x18
};
// The timer's interrupt: logs 0xB2, clears every flag of the timer (SR = 0), returns.
const Code COMPARE_HANDLER = {
    0xf240, 0x0100, // 00: movw r1, #0
    0xf2c4, 0x0100, // 04: movt r1, #0x4000
    0x20b2,         // 08: movs r0, #0xb2
    0x6088,         // 0a: str r0, [r1, #8]      (LOG)
    0xf640, 0x4200, // 0c: movw r2, #0x0c00
    0xf2c4, 0x0200, // 10: movt r2, #0x4000
    0x2000,         // 14: movs r0, #0
    0x6110,         // 16: str r0, [r2, #0x10]   (SR)
    0x4770,         // 18: bx lr
};
// Enables the interrupts in r6 (NVIC_ISER0), raises the probe lines in r7, then idles.
const Code RAISE_AND_IDLE = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xf24e, 0x1500, // 08: movw r5, #0xe100
    0xf2ce, 0x0500, // 0c: movt r5, #0xe000
    0x602e,         // 10: str r6, [r5, #0]
    0x6027,         // 12: str r7, [r4, #0]
    0x3301,         // 14: adds r3, #1
    0xe7fd,         // 16: b.n 0x14
};

class CpuTimerPreemptTest : public CpuTest {
  protected:
    CpuTimerPreemptTest() {
        cpu.map(timer);
        timer.write(Timer::ARR, 4, 0xFFFF);
        timer.write(Timer::CCR1 + 4, 4, CCR2_VALUE);
        timer.write(Timer::DIER, 4, Timer::CC1IF << 1); // CC2IE
        timer.write(Timer::CR1, 4, Timer::CR1_CEN);
    }
    Timer timer{"TIM5", Timer::TIM5_BASE, TimerKind::GENERAL, {TIMER_LINE}, [] { return 72'000'000u; },
                cpu.irq(), scheduler};
};

TEST_F(CpuTimerPreemptTest, compare_interrupt_preempts_a_busy_lower_priority_handler_at_its_match) {
    struct Case {
        const char* name;
        uint8_t busy_priority;
        uint8_t timer_priority;
        bool preempts;
    };
    for (const Case c : {Case{"timer 0x00 over handler 0x20", 0x20, 0x00, true},
                         Case{"timer 0x10 over handler 0x20", 0x20, 0x10, true},
                         Case{"timer 0x20 under handler 0x20", 0x20, 0x20, false},
                         Case{"timer 0x30 under handler 0x20", 0x20, 0x30, false}}) {
        SCOPED_TRACE(c.name);
        probe.log.clear();
        timer.write(Timer::SR, 4, 0);
        handler(EXC_IRQ0, HANDLER_A, BUSY_HANDLER);
        handler(EXC_IRQ0 + TIMER_LINE, HANDLER_B, COMPARE_HANDLER);
        start(RAISE_AND_IDLE, {{Reg::R6, 1u | 1u << TIMER_LINE}, {Reg::R7, 1}});
        cpu.scs().write(NVIC_IPR0, 4, c.busy_priority | uint32_t(c.timer_priority) << (8 * TIMER_LINE));

        const cycles_t end = scheduler.now() + ticks_from_us(100);
        EXPECT_EQ(cpu.run_until(end).reason, StopReason::REACHED);

        if (!c.preempts) {
            // The busy handler never returns: the compare waits, pending.
            ASSERT_EQ(probe.values(), (std::vector<uint32_t>{CNT_WRITTEN}));
            EXPECT_TRUE(cpu.scs().pending(EXC_IRQ0 + TIMER_LINE));
            continue;
        }
        ASSERT_EQ(probe.values(), (std::vector<uint32_t>{CNT_WRITTEN, COMPARE_SEEN}));
        // The match comes CCR2 + 1 counter steps after the CNT write (logged one instruction after
        // it); the entry takes 12 cycles, plus the two instructions before the handler's log and
        // the flash wait states of a cold fetch: well under 40 cycles at one tick each.
        const cycles_t delay = probe.log[1].at - probe.log[0].at;
        EXPECT_GE(delay, CCR2_VALUE + 1);
        EXPECT_LT(delay, CCR2_VALUE + 1 + 40);
    }
}

} // namespace
} // namespace qxsim
