// The CPU runner against tiny Thumb programs: start-up, the virtual clock, sleeping,
// SysTick, exception entry and return, priorities, PRIMASK, faults, reset requests and
// the memory map. Each program sits in flash behind a vector table whose unused entries
// point at a branch to itself.
#include "tests/sim/cpu_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace qxsim {
namespace {

using namespace cpu_fixture;

// The programs. Addresses in the comments are offsets from where the code is placed.
// All of them talk to the probe at 0x40000000: LINES (+0) drives interrupt lines 0..7,
// LOG (+8) records a value with the tick it was written at.

// Counts to 1000, then sleeps: 2 + 3 * 1000 + 1 = 3003 instructions. In core cycles (timing
// table): the first block (movs, movw, adds, cmp, bne) 5, then 999 taken loops of adds 1, cmp 1 and
// bne 1 + P (P = 2), 5 each, then the wfi 1: 5001 cycles without flash wait states.
const Code COUNT_LOOP = {
    0x2000,         // 00: movs r0, #0
    0xf240, 0x31e8, // 02: movw r1, #0x3e8
    0x3001,         // 06: adds r0, #1
    0x4288,         // 08: cmp r0, r1
    0xd1fc,         // 0a: bne.n 0x06
    0xbf30,         // 0c: wfi
    0xe7fe,         // 0e: b.n 0x0e
};
// Enables interrupt 0, sleeps, and logs 0x55 once woken.
const Code SLEEP_MAIN = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xf24e, 0x1500, // 08: movw r5, #0xe100
    0xf2ce, 0x0500, // 0c: movt r5, #0xe000
    0x2001,         // 10: movs r0, #1
    0x6028,         // 12: str r0, [r5, #0]
    0xbf30,         // 14: wfi
    0x2055,         // 16: movs r0, #0x55
    0x60a0,         // 18: str r0, [r4, #8]
    0xe7fe,         // 1a: b.n 0x1a
};
// A handler: logs its exception number (IPSR), lowers every probe line, returns.
const Code LOG_AND_LOWER = {
    0xf240, 0x0100, // 00: movw r1, #0
    0xf2c4, 0x0100, // 04: movt r1, #0x4000
    0xf3ef, 0x8005, // 08: mrs r0, IPSR
    0x6088,         // 0c: str r0, [r1, #8]
    0x2000,         // 0e: movs r0, #0
    0x6008,         // 10: str r0, [r1, #0]
    0x4770,         // 12: bx lr
};
const Code BUSY_LOOP = {
    0x3001, // 00: adds r0, #1
    0xe7fd, // 02: b.n 0x00
};
// Starts SysTick with LOAD 99 and CTRL = r6, logging 0 in the same block, then sleeps forever.
const Code SYSTICK_MAIN = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xf24e, 0x0510, // 08: movw r5, #0xe010
    0xf2ce, 0x0500, // 0c: movt r5, #0xe000
    0x2063,         // 10: movs r0, #0x63
    0x6068,         // 12: str r0, [r5, #4]
    0x2000,         // 14: movs r0, #0
    0x60a8,         // 16: str r0, [r5, #8]
    0x60a0,         // 18: str r0, [r4, #8]
    0x602e,         // 1a: str r6, [r5, #0]
    0xbf30,         // 1c: wfi
    0xe7fd,         // 1e: b.n 0x1c
};
// Enables the interrupts in r6 (NVIC_ISER0), raises the probe lines in r7, logs 0x77 afterwards.
const Code RAISE_MAIN = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xf24e, 0x1500, // 08: movw r5, #0xe100
    0xf2ce, 0x0500, // 0c: movt r5, #0xe000
    0x602e,         // 10: str r6, [r5, #0]
    0x6027,         // 12: str r7, [r4, #0]
    0xe7ff,         // 14: b.n 0x16
    0x2077,         // 16: movs r0, #0x77
    0x60a0,         // 18: str r0, [r4, #8]
    0xe7fe,         // 1a: b.n 0x1a
};
// Lowers SP by r8, raises interrupt 0 with r0-r3, r12 and LR untouched, then sets r7 = 7.
const Code FRAME_MAIN = {
    0xebad, 0x0d08, // 00: sub.w sp, sp, r8
    0xf240, 0x0900, // 04: movw r9, #0
    0xf2c4, 0x0900, // 08: movt r9, #0x4000
    0xf24e, 0x1a00, // 0c: movw r10, #0xe100
    0xf2ce, 0x0a00, // 10: movt r10, #0xe000
    0xf04f, 0x0b01, // 14: mov.w r11, #1
    0xf8ca, 0xb000, // 18: str.w r11, [r10]
    0xf8c9, 0xb000, // 1c: str.w r11, [r9]
    0xe7ff,         // 20: b.n 0x22
    0x2707,         // 22: movs r7, #7
    0xe7fe,         // 24: b.n 0x24
};
// Records SP, LR, IPSR and NVIC_IABR0 at 0x20000000..0x2000000C, lowers the lines, returns.
const Code FRAME_HANDLER = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c2, 0x0400, // 04: movt r4, #0x2000
    0x466d,         // 08: mov r5, sp
    0x6025,         // 0a: str r5, [r4, #0]
    0x4675,         // 0c: mov r5, lr
    0x6065,         // 0e: str r5, [r4, #4]
    0xf3ef, 0x8505, // 10: mrs r5, IPSR
    0x60a5,         // 14: str r5, [r4, #8]
    0xf24e, 0x3600, // 16: movw r6, #0xe300
    0xf2ce, 0x0600, // 1a: movt r6, #0xe000
    0x6835,         // 1e: ldr r5, [r6, #0]
    0x60e5,         // 20: str r5, [r4, #0xc]
    0xf240, 0x0600, // 22: movw r6, #0
    0xf2c4, 0x0600, // 26: movt r6, #0x4000
    0x2500,         // 2a: movs r5, #0
    0x6035,         // 2c: str r5, [r6, #0]
    0x4770,         // 2e: bx lr
};
// Counts its entries at 0x20000000 and releases the line only on the third.
const Code LEVEL_HANDLER = {
    0xf240, 0x0100, // 00: movw r1, #0
    0xf2c2, 0x0100, // 04: movt r1, #0x2000
    0x6808,         // 08: ldr r0, [r1, #0]
    0x3001,         // 0a: adds r0, #1
    0x6008,         // 0c: str r0, [r1, #0]
    0x2803,         // 0e: cmp r0, #3
    0xd105,         // 10: bne.n 0x1e
    0xf240, 0x0200, // 12: movw r2, #0
    0xf2c4, 0x0200, // 16: movt r2, #0x4000
    0x2300,         // 1a: movs r3, #0
    0x6013,         // 1c: str r3, [r2, #0]
    0x4770,         // 1e: bx lr
};
// Interrupt 0: logs A1, raises interrupt 1, logs A2, releases its own line.
const Code NEST_A = {
    0xf240, 0x0100, // 00: movw r1, #0
    0xf2c4, 0x0100, // 04: movt r1, #0x4000
    0x20a1,         // 08: movs r0, #0xa1
    0x6088,         // 0a: str r0, [r1, #8]
    0x2003,         // 0c: movs r0, #3
    0x6008,         // 0e: str r0, [r1, #0]
    0xe7ff,         // 10: b.n 0x12
    0x20a2,         // 12: movs r0, #0xa2
    0x6088,         // 14: str r0, [r1, #8]
    0x6808,         // 16: ldr r0, [r1, #0]
    0xf020, 0x0001, // 18: bic.w r0, r0, #1
    0x6008,         // 1c: str r0, [r1, #0]
    0x4770,         // 1e: bx lr
};
// Interrupt 1: logs B1, releases its line.
const Code NEST_B = {
    0xf240, 0x0100, // 00: movw r1, #0
    0xf2c4, 0x0100, // 04: movt r1, #0x4000
    0x20b1,         // 08: movs r0, #0xb1
    0x6088,         // 0a: str r0, [r1, #8]
    0x6808,         // 0c: ldr r0, [r1, #0]
    0xf020, 0x0002, // 0e: bic.w r0, r0, #2
    0x6008,         // 12: str r0, [r1, #0]
    0x4770,         // 14: bx lr
};
// Raises interrupt 0 behind CPSID, logs 0x11, then CPSIE and logs 0x22.
const Code PRIMASK_MAIN = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xf24e, 0x1500, // 08: movw r5, #0xe100
    0xf2ce, 0x0500, // 0c: movt r5, #0xe000
    0x2001,         // 10: movs r0, #1
    0x6028,         // 12: str r0, [r5, #0]
    0xb672,         // 14: cpsid i
    0x6020,         // 16: str r0, [r4, #0]
    0xe7ff,         // 18: b.n 0x1a
    0x2011,         // 1a: movs r0, #0x11
    0x60a0,         // 1c: str r0, [r4, #8]
    0xb662,         // 1e: cpsie i
    0x2022,         // 20: movs r0, #0x22
    0x60a0,         // 22: str r0, [r4, #8]
    0xe7fe,         // 24: b.n 0x24
};
// A handler that logs the return address in its stacked frame.
const Code LOG_RETURN_PC = {
    0xf240, 0x0100, // 00: movw r1, #0
    0xf2c4, 0x0100, // 04: movt r1, #0x4000
    0x9806,         // 08: ldr r0, [sp, #0x18]
    0x6088,         // 0a: str r0, [r1, #8]
    0x2000,         // 0c: movs r0, #0
    0x6008,         // 0e: str r0, [r1, #0]
    0x4770,         // 10: bx lr
};
const Code FAULT_LOAD = {
    0xf240, 0x0100, // 00: movw r1, #0
    0xf2c3, 0x0100, // 04: movt r1, #0x3000
    0x2001,         // 08: movs r0, #1
    0x3001,         // 0a: adds r0, #1
    0x688a,         // 0c: ldr r2, [r1, #8]
    0x2303,         // 0e: movs r3, #3
    0xe7fe,         // 10: b.n 0x10
};
const Code FAULT_STORE_WIDE = {
    0xf240, 0x0110, // 00: movw r1, #0x10
    0xf2c3, 0x0100, // 04: movt r1, #0x3000
    0x2001,         // 08: movs r0, #1
    0xf8a1, 0x0102, // 0a: strh.w r0, [r1, #0x102]
    0x2303,         // 0e: movs r3, #3
    0xe7fe,         // 10: b.n 0x10
};
// Loads a pointer from 0x20000000 into r0 itself, then dereferences it.
const Code FAULT_CHASE = {
    0xf240, 0x0000, // 00: movw r0, #0
    0xf2c2, 0x0000, // 04: movt r0, #0x2000
    0x6800,         // 08: ldr r0, [r0, #0]
    0x6801,         // 0a: ldr r1, [r0, #0]
    0xe7fe,         // 0c: b.n 0x0c
};
const Code FAULT_PUSH = {
    0xf240, 0x0000, // 00: movw r0, #0
    0xf2c3, 0x0000, // 04: movt r0, #0x3000
    0x4685,         // 08: mov sp, r0
    0xb430,         // 0a: push {r4, r5}
    0xe7fe,         // 0c: b.n 0x0c
};
const Code FAULT_FETCH = {
    0xf240, 0x0001, // 00: movw r0, #1
    0xf2c3, 0x0000, // 04: movt r0, #0x3000
    0x4700,         // 08: bx r0
};
const Code FAULT_STACKING = {
    0xf240, 0x0000, // 00: movw r0, #0
    0xf2c3, 0x0000, // 04: movt r0, #0x3000
    0x4685,         // 08: mov sp, r0
    0xdf00,         // 0a: svc 0
    0xe7fe,         // 0c: b.n 0x0c
};
const Code UNDEFINED = {
    0x2001, // 00: movs r0, #1
    0xde12, // 02: udf #0x12
    0xe7fe, // 04: b.n 0x04
};
const Code BREAKPOINT = {
    0x2001, // 00: movs r0, #1
    0xbe01, // 02: bkpt 0x0001
    0xe7fe, // 04: b.n 0x04
};
// A handler returning with an EXC_RETURN value the architecture does not define.
const Code BAD_RETURN = {
    0xf06f, 0x0e0a, // 00: mvn.w lr, #0xa
    0x4770,         // 04: bx lr
};
// Writes r6 to AIRCR.
const Code AIRCR_MAIN = {
    0xf64e, 0x550c, // 00: movw r5, #0xed0c
    0xf2ce, 0x0500, // 04: movt r5, #0xe000
    0x602e,         // 08: str r6, [r5, #0]
    0xf3bf, 0x8f4f, // 0a: dsb sy
    0xe7fe,         // 0e: b.n 0x0e
};
// Pends interrupt 6 while it is disabled by writing r7 to SCS offset r6, logs 0x0A,
// enables it, logs 0x0B.
const Code SWPEND_MAIN = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xf24e, 0x0500, // 08: movw r5, #0xe000
    0xf2ce, 0x0500, // 0c: movt r5, #0xe000
    0x51af,         // 10: str r7, [r5, r6]
    0x200a,         // 12: movs r0, #0xa
    0x60a0,         // 14: str r0, [r4, #8]
    0xf24e, 0x1100, // 16: movw r1, #0xe100
    0xf2ce, 0x0100, // 1a: movt r1, #0xe000
    0x2040,         // 1e: movs r0, #0x40
    0x6008,         // 20: str r0, [r1, #0]
    0xe7ff,         // 22: b.n 0x24
    0x200b,         // 24: movs r0, #0xb
    0x60a0,         // 26: str r0, [r4, #8]
    0xe7fe,         // 28: b.n 0x28
};
// Writes to the flash, then reads the word back.
const Code FLASH_WRITE = {
    0xf243, 0x0100, // 00: movw r1, #0x3000
    0xf6c0, 0x0100, // 04: movt r1, #0x800
    0x2042,         // 08: movs r0, #0x42
    0x6008,         // 0a: str r0, [r1, #0]
    0xe7ff,         // 0c: b.n 0x0e
    0x680a,         // 0e: ldr r2, [r1, #0]
    0xe7fe,         // 10: b.n 0x10
};
// Reads the flash size, the three unique ID words and DBGMCU_IDCODE into r0, r2-r5.
const Code SYSMEM_READ = {
    0xf24f, 0x71e0, // 00: movw r1, #0xf7e0
    0xf6c1, 0x71ff, // 04: movt r1, #0x1fff
    0x8808,         // 08: ldrh r0, [r1, #0]
    0x688a,         // 0a: ldr r2, [r1, #8]
    0x68cb,         // 0c: ldr r3, [r1, #0xc]
    0x690c,         // 0e: ldr r4, [r1, #0x10]
    0xf242, 0x0500, // 10: movw r5, #0x2000
    0xf2ce, 0x0504, // 14: movt r5, #0xe004
    0x682d,         // 18: ldr r5, [r5, #0]
    0xe7fe,         // 1a: b.n 0x1a
};
const Code SVC_MAIN = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xdf03,         // 08: svc 3
    0x2033,         // 0a: movs r0, #0x33
    0x60a0,         // 0c: str r0, [r4, #8]
    0xe7fe,         // 0e: b.n 0x0e
};
// Pends interrupt 0 (r5 = NVIC_ISPR0, r6 = 1), then an IT block whose second half starts a new
// 1 KiB page: the emulator ends its block there, in the middle of the IT block.
// Z set, then an IT block whose first instruction pends interrupt 0 (r5: ISPR0, r6: 1).
const Code IT_PENDING = {
    0x2000, // 00: movs r0, #0
    0xbf0b, // 02: itete eq
    0x602e, // 04: streq r6, [r5, #0]
    0x2201, // 06: movne r2, #1
    0x2301, // 08: moveq r3, #1
    0x2401, // 0a: movne r4, #1
    0xe7fe, // 0c: b.n 0x0c
};
// Z set, then an IT block that the end of a 1 KiB page cuts in two when placed at 0x080027F8.
const Code IT_ACROSS_PAGE = {
    0x2000, // 00: movs r0, #0
    0xbf0b, // 02: itete eq
    0x2101, // 04: moveq r1, #1
    0x2201, // 06: movne r2, #1
    0x2301, // 08: moveq r3, #1 (the first instruction of the next page)
    0x2401, // 0a: movne r4, #1
    0xe7fe, // 0c: b.n 0x0c
};
// A handler that leaves the flags different (Z clear).
const Code CLOBBER_FLAGS = {
    0x2701, // 00: movs r7, #1
    0x2f02, // 02: cmp r7, #2
    0x4770, // 04: bx lr
};

// --- start-up and time ---------------------------------------------------------------------------

TEST_F(CpuTest, starts_from_the_image_vector_table_as_the_bootloader_does) {
    cpu.write32(IMAGE_BASE, 0x2000'8000);
    cpu.write32(IMAGE_BASE + 4, HANDLER_B | 1);
    place(HANDLER_B, COUNT_LOOP);
    cpu.reset();

    EXPECT_EQ(cpu.reg(Reg::MSP), 0x2000'8000u);
    EXPECT_EQ(cpu.reg(Reg::SP), 0x2000'8000u);
    EXPECT_EQ(cpu.pc(), HANDLER_B);
    EXPECT_EQ(cpu.scs().vtor(), IMAGE_BASE);
    EXPECT_EQ(cpu.reg(Reg::XPSR), XPSR_T); // thread mode, Thumb
    EXPECT_EQ(cpu.reg(Reg::CONTROL), 0u);  // privileged, main stack
    EXPECT_EQ(cpu.reg(Reg::PRIMASK), 0u);

    EXPECT_EQ(cpu.run_until(NEVER).reason, StopReason::IDLE);
    EXPECT_EQ(cpu.reg(Reg::R0), 1000u);
}

TEST_F(CpuTest, a_reset_vector_without_the_thumb_bit_faults) {
    cpu.write32(IMAGE_BASE + 4, MAIN);
    start(COUNT_LOOP);
    const RunResult r = cpu.run_until(1000);
    ASSERT_EQ(r.reason, StopReason::FAULT);
    EXPECT_EQ(r.fault.pc, MAIN);
    EXPECT_NE(cpu.scs().cfsr() & fsr::INVSTATE, 0u);
}

struct ClockCase {
    const char* name;
    uint32_t hclk;
    cycles_t ticks; // for the 3003 instructions of COUNT_LOOP
    FlashTiming flash{0, true};
};

class CpuClockTest : public CpuTest, public ::testing::WithParamInterface<ClockCase> {
  protected:
    CpuClockTest() : CpuTest(GetParam().hclk) {}
};

TEST_P(CpuClockTest, charges_the_timing_table_and_the_flash_wait_states) {
    const FlashTiming flash = GetParam().flash;
    cpu.set_flash_timing(&flash);
    start(COUNT_LOOP);
    EXPECT_EQ(cpu.run_until(NEVER).reason, StopReason::IDLE);
    EXPECT_EQ(cpu.instructions(), 3003u);
    EXPECT_EQ(cpu.ticks(), GetParam().ticks);
    EXPECT_TRUE(cpu.sleeping());
}

// With 2 wait states and the prefetch buffer (MAIN is 8-byte aligned): the first block spans two
// 64-bit lines, 2 x 3 = 6 cycles of fetch for 5 of execution; each loop spans two lines, the
// first fetched by the refill (P + ws = 4) and the second in 3 cycles while its 3 cycles execute:
// 7; the wfi sits in a line already fetched: 1. 6 + 999 x 7 + 1 = 7000 cycles. Without the
// prefetch buffer every line fetched stalls: 5 + 2 x 2, then 3 + 2 + 4 = 9 per loop, then 1.
INSTANTIATE_TEST_SUITE_P(
    Cpu, CpuClockTest,
    ::testing::Values(ClockCase{"At72MHz", 72'000'000, 5001}, // one tick each
                      ClockCase{"At8MHz", 8'000'000, 45009},  // HSI: 9 ticks each
                      ClockCase{"At48MHz", 48'000'000, 7501}, // 1.5 ticks, fractions carried
                      ClockCase{"At64MHz", 64'000'000, 5626}, // 1.125 ticks
                      ClockCase{"At72MHzTwoWaitStates", 72'000'000, 7000, {2, true}},
                      ClockCase{"At72MHzNoPrefetch", 72'000'000, 9 + 999 * 9 + 1, {2, false}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SleepCase {
    const char* name;
    uint16_t opcode;
};

class CpuSleepTest : public CpuTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(CpuSleepTest, sleeps_until_an_interrupt_fast_forwarding_through_other_events) {
    Code main = SLEEP_MAIN;
    main[10] = GetParam().opcode;
    handler(EXC_IRQ0, HANDLER_A, LOG_AND_LOWER);
    start(main);
    cycles_t quiet_event_at = 0;
    scheduler.schedule_at(500, [&] { quiet_event_at = scheduler.now(); });
    scheduler.schedule_at(1000, [&] { probe.set_lines(1); });

    uint64_t instructions_asleep = 0;
    scheduler.schedule_at(900, [&] { instructions_asleep = cpu.instructions(); });
    EXPECT_EQ(cpu.run_until(5000).reason, StopReason::REACHED);

    EXPECT_EQ(quiet_event_at, 500u); // reached exactly, while asleep
    ASSERT_EQ(probe.values(), (std::vector<uint32_t>{EXC_IRQ0, 0x55}));
    EXPECT_GE(probe.log[0].at, 1000u);
    EXPECT_LT(probe.log[0].at, 1040u);
    // 7 before the sleep and nothing while asleep; then the handler's 7 and 2 more before the
    // final loop, which waits (for interrupts, in thread mode) until the end of the run.
    EXPECT_EQ(instructions_asleep, 7u);
    EXPECT_GE(cpu.instructions(), 16u);
    EXPECT_GE(cpu.ticks(), 5000u);
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuSleepTest,
                         ::testing::Values(SleepCase{"WFI", 0xBF30}, SleepCase{"WFE", 0xBF20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuTest, an_event_during_a_busy_loop_interrupts_at_the_next_block) {
    handler(EXC_IRQ0, HANDLER_A, LOG_AND_LOWER);
    start(BUSY_LOOP);
    cpu.scs().write(0x100, 4, 1); // NVIC_ISER0: interrupt 0
    scheduler.schedule_at(1000, [&] { probe.set_lines(1); });

    EXPECT_EQ(cpu.run_until(3000).reason, StopReason::REACHED);

    ASSERT_EQ(probe.values(), (std::vector<uint32_t>{EXC_IRQ0}));
    EXPECT_GE(probe.log[0].at, 1000u);
    // At most one loop (adds 1, b 1 + P) late, then the entry and the handler's block up to the
    // log (movw, movt, mrs, str, movs, str, bx: 9 cycles, charged when the block starts).
    EXPECT_LE(probe.log[0].at, 1000u + 4 + EXCEPTION_ENTRY_CYCLES + 9);
    EXPECT_GT(cpu.reg(Reg::R0), 400u); // back in the loop afterwards: 4 cycles a loop
}

TEST_F(CpuTest, request_stop_ends_the_run_at_the_next_block) {
    start(BUSY_LOOP);
    scheduler.schedule_at(500, [&] { cpu.request_stop(); });

    EXPECT_EQ(cpu.run_until(10'000).reason, StopReason::STOP_REQUESTED);
    // The boundary that runs the event, then the next one (4 cycles a loop).
    EXPECT_GE(cpu.ticks(), 500u);
    EXPECT_LE(cpu.ticks(), 508u);
    EXPECT_EQ(cpu.run_until(10'000).reason, StopReason::REACHED);
}

// --- SysTick ---------------------------------------------------------------------------------------

struct SysTickCase {
    const char* name;
    uint32_t hclk;
    uint32_t ctrl;
    cycles_t period;         // ticks between wraps with LOAD 99
    uint16_t sleep = 0xBF30; // WFI, or WFE
};

class CpuSysTickTest : public CpuTest, public ::testing::WithParamInterface<SysTickCase> {
  protected:
    CpuSysTickTest() : CpuTest(GetParam().hclk) {}
};

TEST_P(CpuSysTickTest, pends_its_exception_on_every_wrap) {
    const cycles_t period = GetParam().period;
    Code main = SYSTICK_MAIN;
    main[14] = GetParam().sleep;
    handler(EXC_SYSTICK, HANDLER_A, LOG_AND_LOWER);
    start(main, {{Reg::R6, GetParam().ctrl}});

    EXPECT_EQ(cpu.run_until(4 * period + period / 2).reason, StopReason::REACHED);

    ASSERT_EQ(probe.log.size(), 5u);
    const cycles_t enabled_at = probe.log[0].at;
    // VAL was cleared: the first edge reloads 99, the 100th takes it to 0.
    EXPECT_GE(probe.log[1].at - enabled_at, period);
    EXPECT_LT(probe.log[1].at - enabled_at, period + 40 * (72'000'000 / GetParam().hclk));
    for (size_t i = 1; i < probe.log.size(); ++i) {
        EXPECT_EQ(probe.log[i].value, uint32_t(EXC_SYSTICK));
        if (i > 1) {
            EXPECT_EQ(probe.log[i].at - probe.log[i - 1].at, period);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuSysTickTest,
                         ::testing::Values(SysTickCase{"Hclk", 72'000'000, 7, 100},
                                           SysTickCase{"HclkDiv8", 72'000'000, 3, 800},
                                           SysTickCase{"HsiHclk", 8'000'000, 7, 900},
                                           SysTickCase{"HclkWfe", 72'000'000, 7, 100, 0xBF20}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- exception entry and return --------------------------------------------------------------------

struct FrameCase {
    const char* name;
    bool stkalign;
    uint32_t sp_adjust; // SP before the interrupt: STACK_TOP - sp_adjust
};

class CpuFrameTest : public CpuTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(CpuFrameTest, entry_stacks_the_frame_and_return_restores_it) {
    const FrameCase c = GetParam();
    const uint32_t sp = STACK_TOP - c.sp_adjust;
    const bool pad = c.stkalign && (sp & 4);
    const uint32_t frame = (sp - 32) & ~(pad ? 4u : 0u);
    const uint32_t lr = 0x0800'2F01;
    handler(EXC_IRQ0, HANDLER_A, FRAME_HANDLER);
    start(FRAME_MAIN, {{Reg::R0, 0xA0},
                       {Reg::R1, 0xA1},
                       {Reg::R2, 0xA2},
                       {Reg::R3, 0xA3},
                       {Reg::R12, 0xAC},
                       {Reg::LR, lr},
                       {Reg::R8, c.sp_adjust}});
    cpu.scs().write(SCB_CCR, 4, c.stkalign ? 1u << 9 : 0);

    EXPECT_EQ(cpu.run_until(2000).reason, StopReason::REACHED);

    // Inside the handler.
    EXPECT_EQ(cpu.read32(0x2000'0000), frame);
    EXPECT_EQ(cpu.read32(0x2000'0004), 0xFFFF'FFF9u); // from thread mode, main stack
    EXPECT_EQ(cpu.read32(0x2000'0008), uint32_t(EXC_IRQ0));
    EXPECT_EQ(cpu.read32(0x2000'000C), 1u); // active bit of interrupt 0
    // The frame: r0-r3, r12, lr, the return address (right after the raising store), xPSR.
    const uint32_t expected[7] = {0xA0, 0xA1, 0xA2, 0xA3, 0xAC, lr, MAIN + 0x20};
    for (unsigned i = 0; i < 7; ++i) {
        EXPECT_EQ(cpu.read32(frame + 4 * i), expected[i]) << "frame word " << i;
    }
    const uint32_t stacked_xpsr = cpu.read32(frame + 28);
    EXPECT_EQ(stacked_xpsr & 0x1FF, 0u);
    EXPECT_NE(stacked_xpsr & XPSR_T, 0u);
    EXPECT_EQ((stacked_xpsr >> 9) & 1, pad ? 1u : 0u);
    // After the return.
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(cpu.reg(Reg(i)), expected[i]);
    }
    EXPECT_EQ(cpu.reg(Reg::R12), 0xACu);
    EXPECT_EQ(cpu.reg(Reg::LR), lr);
    EXPECT_EQ(cpu.reg(Reg::SP), sp);
    EXPECT_EQ(cpu.reg(Reg::R7), 7u);
    EXPECT_EQ(cpu.reg(Reg::XPSR) & 0x1FF, 0u);
    EXPECT_EQ(cpu.scs().read(NVIC_IABR0, 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuFrameTest,
                         ::testing::Values(FrameCase{"FourByteAlignedSp8", false, 0},
                                           FrameCase{"FourByteAlignedSp4", false, 4},
                                           FrameCase{"StkalignSp8", true, 0},
                                           FrameCase{"StkalignSp4Padded", true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuTest, a_line_held_high_runs_the_handler_again_after_each_return) {
    handler(EXC_IRQ0, HANDLER_A, LEVEL_HANDLER);
    start(RAISE_MAIN, {{Reg::R6, 1}, {Reg::R7, 1}});

    EXPECT_EQ(cpu.run_until(5000).reason, StopReason::REACHED);

    EXPECT_EQ(cpu.read32(0x2000'0000), 3u);
    EXPECT_EQ(probe.values(), (std::vector<uint32_t>{0x77}));
    EXPECT_FALSE(cpu.scs().pending(EXC_IRQ0));
}

struct PriorityCase {
    const char* name;
    uint8_t a; // priority of interrupt 0
    uint8_t b; // priority of interrupt 1, raised while 0 runs
    uint32_t prigroup;
    std::vector<uint32_t> log;
};

class CpuPriorityTest : public CpuTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(CpuPriorityTest, only_a_higher_group_priority_preempts) {
    const PriorityCase& c = GetParam();
    handler(EXC_IRQ0, HANDLER_A, NEST_A);
    handler(EXC_IRQ0 + 1, HANDLER_B, NEST_B);
    start(RAISE_MAIN, {{Reg::R6, 3}, {Reg::R7, 1}});
    cpu.scs().write(NVIC_IPR0, 4, c.a | c.b << 8);
    cpu.scs().write(SCB_AIRCR, 4, 0x05FA'0000 | c.prigroup << 8);

    EXPECT_EQ(cpu.run_until(5000).reason, StopReason::REACHED);
    EXPECT_EQ(probe.values(), c.log);
}

constexpr uint32_t A1 = 0xA1, A2 = 0xA2, B1 = 0xB1, DONE = 0x77;
INSTANTIATE_TEST_SUITE_P(
    Cpu, CpuPriorityTest,
    ::testing::Values(PriorityCase{"EqualWaits", 0x00, 0x00, 0, {A1, A2, B1, DONE}},
                      PriorityCase{"HigherPreempts", 0x10, 0x00, 0, {A1, B1, A2, DONE}},
                      PriorityCase{"LowerWaits", 0x00, 0x10, 0, {A1, A2, B1, DONE}},
                      PriorityCase{"HigherSubpriorityWaits", 0x10, 0x00, 4, {A1, A2, B1, DONE}},
                      PriorityCase{"HigherGroupPreempts", 0x20, 0x00, 4, {A1, B1, A2, DONE}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuTest, primask_defers_an_interrupt_until_right_after_cpsie) {
    handler(EXC_IRQ0, HANDLER_A, LOG_RETURN_PC);
    start(PRIMASK_MAIN);

    EXPECT_EQ(cpu.run_until(5000).reason, StopReason::REACHED);
    // Returns to the instruction after CPSIE: nothing of it ran before the handler.
    EXPECT_EQ(probe.values(), (std::vector<uint32_t>{0x11, MAIN + 0x20, 0x22}));
}

struct SoftwarePendCase {
    const char* name;
    uint32_t offset;
    uint32_t value;
};

class CpuSoftwarePendTest : public CpuTest, public ::testing::WithParamInterface<SoftwarePendCase> {};

TEST_P(CpuSoftwarePendTest, a_pended_disabled_interrupt_runs_once_enabled) {
    handler(EXC_IRQ0 + 6, HANDLER_A, LOG_AND_LOWER);
    start(SWPEND_MAIN, {{Reg::R6, GetParam().offset}, {Reg::R7, GetParam().value}});

    EXPECT_EQ(cpu.run_until(5000).reason, StopReason::REACHED);
    EXPECT_EQ(probe.values(), (std::vector<uint32_t>{0x0A, EXC_IRQ0 + 6, 0x0B}));
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuSoftwarePendTest,
                         ::testing::Values(SoftwarePendCase{"ISPR", 0x200, 1u << 6},
                                           SoftwarePendCase{"STIR", 0xF00, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuTest, an_interrupt_inside_an_it_block_resumes_its_remaining_conditions) {
    handler(EXC_IRQ0, HANDLER_B, CLOBBER_FLAGS);
    start(IT_PENDING, {{Reg::R5, 0xE000'E200}, {Reg::R6, 1}});
    cpu.scs().write(0x100, 4, 1); // NVIC_ISER0

    EXPECT_EQ(cpu.run_until(1000).reason, StopReason::REACHED);

    EXPECT_EQ(cpu.reg(Reg::R7), 1u);                              // the handler ran
    EXPECT_EQ(cpu.read32(STACK_TOP - 32 + 24), MAIN + 6);         // taken right after the store
    EXPECT_NE(cpu.read32(STACK_TOP - 32 + 28) & 0x0600'FC00, 0u); // with IT state in the frame
    // The handler left Z clear; the return restored it, and the last three conditions with it.
    EXPECT_EQ(cpu.reg(Reg::R2), 0u);
    EXPECT_EQ(cpu.reg(Reg::R3), 1u);
    EXPECT_EQ(cpu.reg(Reg::R4), 0u);
}

// A peripheral whose every write raises interrupt line 0 at once and line 1 from an event due at
// the same tick: the next bus access of the same instruction sees the second interrupt pending.
class Kicker : public Peripheral {
  public:
    Kicker(Scheduler& scheduler, IrqSink& irq)
        : Peripheral("KICKER", 0x4000'0400, 0x400), s_(scheduler), irq_(irq) {}
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t offset, unsigned, uint32_t) override {
        writes.push_back(offset);
        irq_.set_irq_line(0, true);
        s_.schedule_in(0, [this] { irq_.set_irq_line(1, true); });
    }
    void reset() override {}
    std::vector<uint32_t> writes;

  private:
    Scheduler& s_;
    IrqSink& irq_;
};

const Code STM_TO_KICKER = {
    0xc506, // 00: stmia r5!, {r1, r2}
    0xe7fe, // 02: b.n 0x02
};

TEST_F(CpuTest, every_word_of_a_multiple_store_is_written_when_its_first_pends_an_interrupt) {
    Kicker kicker{scheduler, cpu.irq()};
    cpu.map(kicker);
    handler(EXC_IRQ0, HANDLER_A, TRAP);
    start(STM_TO_KICKER, {{Reg::R5, 0x4000'0400}});
    cpu.scs().write(0x100, 4, 3); // NVIC_ISER0: interrupts 0 and 1

    EXPECT_EQ(cpu.run_until(2000).reason, StopReason::REACHED);

    // The first word pends interrupt 0 and the core stops after the STM; the second word, whose
    // access finds interrupt 1 pending too, is written all the same, once.
    EXPECT_EQ(kicker.writes, (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(cpu.read32(STACK_TOP - 32 + 24), MAIN + 2); // interrupt 0 taken after the STM
}

TEST_F(CpuTest, an_it_block_cut_by_the_end_of_a_page_keeps_its_conditions) {
    constexpr uint32_t CODE = 0x0800'27F8; // the third instruction of the IT block is at 0x08002800
    place(CODE, IT_ACROSS_PAGE);
    cpu.write32(IMAGE_BASE + 4, CODE | 1);
    start({});

    EXPECT_EQ(cpu.run_until(1000).reason, StopReason::REACHED);

    EXPECT_EQ(cpu.reg(Reg::R1), 1u);
    EXPECT_EQ(cpu.reg(Reg::R2), 0u);
    EXPECT_EQ(cpu.reg(Reg::R3), 1u);
    EXPECT_EQ(cpu.reg(Reg::R4), 0u);
}

TEST_F(CpuTest, svc_enters_its_handler_and_returns_after_the_instruction) {
    handler(EXC_SVCALL, HANDLER_A, LOG_AND_LOWER);
    start(SVC_MAIN);

    EXPECT_EQ(cpu.run_until(5000).reason, StopReason::REACHED);
    EXPECT_EQ(probe.values(), (std::vector<uint32_t>{EXC_SVCALL, 0x33}));
}

TEST_F(CpuTest, a_firmware_stopped_in_a_handler_loop_is_observable_and_still_preemptible) {
    // Interrupt 0 lands on the trap; interrupt 1 has a higher priority and a real handler.
    handler(EXC_IRQ0 + 1, HANDLER_A, LOG_AND_LOWER);
    start(RAISE_MAIN, {{Reg::R6, 3}, {Reg::R7, 1}});
    cpu.scs().write(NVIC_IPR0, 4, 0x10);
    scheduler.schedule_at(5000, [&] { probe.set_lines(2); });

    EXPECT_EQ(cpu.run_until(4000).reason, StopReason::REACHED);
    EXPECT_TRUE(cpu.spinning());
    EXPECT_EQ(cpu.pc(), TRAP_ADDRESS);
    EXPECT_NE(cpu.spin_report().find("WWDG, interrupt 0"), std::string::npos) << cpu.spin_report();
    const uint64_t executed = cpu.instructions();

    EXPECT_EQ(cpu.run_until(10'000).reason, StopReason::REACHED);
    EXPECT_GE(cpu.ticks(), 10'000u);
    ASSERT_EQ(probe.values(), (std::vector<uint32_t>{EXC_IRQ0 + 1}));
    EXPECT_GE(probe.log[0].at, 5000u);
    EXPECT_LT(probe.log[0].at, 5040u);
    EXPECT_TRUE(cpu.spinning()); // back in the trap
    EXPECT_EQ(cpu.instructions(), executed + 7);
}

// --- faults ------------------------------------------------------------------------------------------

struct DataFaultCase {
    const char* name;
    const Code* code;
    uint32_t pc_offset;
    uint32_t address;
    bool write;
};

class CpuDataFaultTest : public CpuTest, public ::testing::WithParamInterface<DataFaultCase> {};

TEST_P(CpuDataFaultTest, an_unmapped_access_stops_with_a_report) {
    const DataFaultCase& c = GetParam();
    cpu.write32(0x2000'0000, 0x3000'0000);
    start(*c.code);

    const RunResult r = cpu.run_until(5000);

    ASSERT_EQ(r.reason, StopReason::FAULT);
    EXPECT_EQ(r.fault.exception, "HardFault"); // BusFault is disabled: it escalates
    EXPECT_EQ(r.fault.pc, MAIN + c.pc_offset) << r.fault.to_string();
    EXPECT_TRUE(r.fault.pc_exact);
    EXPECT_TRUE(r.fault.address_valid);
    EXPECT_EQ(r.fault.address, c.address);
    EXPECT_NE(r.fault.cause.find(c.write ? "write" : "read"), std::string::npos) << r.fault.cause;
    EXPECT_EQ(cpu.scs().cfsr(), fsr::PRECISERR | fsr::BFARVALID);
    EXPECT_EQ(cpu.scs().read(0xD38, 4), c.address); // BFAR
    EXPECT_EQ(cpu.scs().hfsr(), fsr::HFSR_FORCED);
    // The core stays stopped.
    EXPECT_EQ(cpu.run_until(10'000).reason, StopReason::FAULT);
    EXPECT_LT(cpu.ticks(), 5000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, CpuDataFaultTest,
    ::testing::Values(DataFaultCase{"LoadAfterOtherInstructions", &FAULT_LOAD, 0x0C, 0x3000'0008, false},
                      DataFaultCase{"WideStore", &FAULT_STORE_WIDE, 0x0A, 0x3000'0112, true},
                      DataFaultCase{"PointerLoadedByThePreviousLoad", &FAULT_CHASE, 0x0A, 0x3000'0000, false},
                      DataFaultCase{"PushBelowABadStack", &FAULT_PUSH, 0x0A, 0x2FFF'FFF8, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuTest, an_enabled_bus_fault_is_reported_as_itself) {
    start(FAULT_LOAD);
    cpu.scs().write(SCB_SHCSR, 4, 1u << 17); // BUSFAULTENA

    const RunResult r = cpu.run_until(5000);

    ASSERT_EQ(r.reason, StopReason::FAULT);
    EXPECT_EQ(r.fault.exception, "BusFault");
    EXPECT_EQ(cpu.scs().hfsr(), 0u);
}

struct OtherFaultCase {
    const char* name;
    const Code* code;
    const Code* irq0_handler; // or nullptr
    uint32_t pc;              // expected report PC
    uint32_t cfsr;
    uint32_t hfsr;
};

class CpuOtherFaultTest : public CpuTest, public ::testing::WithParamInterface<OtherFaultCase> {};

TEST_P(CpuOtherFaultTest, is_reported_as_the_hard_fault_it_escalates_to) {
    const OtherFaultCase& c = GetParam();
    if (c.irq0_handler) {
        handler(EXC_IRQ0, HANDLER_A, *c.irq0_handler);
    }
    start(*c.code, {{Reg::R6, 1}, {Reg::R7, 1}});

    const RunResult r = cpu.run_until(5000);

    ASSERT_EQ(r.reason, StopReason::FAULT);
    EXPECT_EQ(r.fault.exception, "HardFault");
    EXPECT_EQ(r.fault.pc, c.pc) << r.fault.to_string();
    EXPECT_EQ(cpu.scs().cfsr(), c.cfsr);
    EXPECT_EQ(cpu.scs().hfsr(), c.hfsr);
    EXPECT_FALSE(r.fault.to_string().empty());
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuOtherFaultTest,
                         ::testing::Values(OtherFaultCase{"FetchFromNothing", &FAULT_FETCH, nullptr,
                                                          0x3000'0000, fsr::IBUSERR, fsr::HFSR_FORCED},
                                           OtherFaultCase{"Undefined", &UNDEFINED, nullptr, MAIN + 2,
                                                          fsr::UNDEFINSTR, fsr::HFSR_FORCED},
                                           OtherFaultCase{"Breakpoint", &BREAKPOINT, nullptr, MAIN + 2, 0,
                                                          fsr::HFSR_DEBUGEVT},
                                           OtherFaultCase{"StackingOutsideSram", &FAULT_STACKING, nullptr,
                                                          MAIN + 0x0C, fsr::STKERR, fsr::HFSR_FORCED},
                                           OtherFaultCase{"InvalidExcReturn", &RAISE_MAIN, &BAD_RETURN,
                                                          0xFFFF'FFF4, fsr::INVPC, fsr::HFSR_FORCED}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- reset requests ------------------------------------------------------------------------------------

struct AircrCase {
    const char* name;
    uint32_t value;
    StopReason reason;
    uint64_t violations;
};

class CpuAircrTest : public CpuTest, public ::testing::WithParamInterface<AircrCase> {};

TEST_P(CpuAircrTest, reports_the_reset_requested) {
    const AircrCase& c = GetParam();
    start(AIRCR_MAIN, {{Reg::R6, c.value}});

    EXPECT_EQ(cpu.run_until(1000).reason, c.reason);
    EXPECT_EQ(cpu.violation_count(), c.violations);
    cpu.reset();
    EXPECT_EQ(cpu.pc(), MAIN);
    EXPECT_EQ(cpu.run_until(2000).reason, StopReason::REACHED); // r6 is 0 now: nothing requested
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuAircrTest,
                         ::testing::Values(AircrCase{"SysResetReq", 0x05FA'0004, StopReason::SYSTEM_RESET, 0},
                                           AircrCase{"VectReset", 0x05FA'0001, StopReason::CORE_RESET, 0},
                                           AircrCase{"WithoutKey", 0x0000'0004, StopReason::REACHED, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- memory map ---------------------------------------------------------------------------------------

TEST_F(CpuTest, cpu_writes_to_flash_are_ignored_and_counted) {
    start(FLASH_WRITE);

    EXPECT_EQ(cpu.run_until(1000).reason, StopReason::REACHED);
    EXPECT_EQ(cpu.reg(Reg::R2), 0xFFFF'FFFFu);
    EXPECT_EQ(cpu.read32(0x0800'3000), 0xFFFF'FFFFu);
    EXPECT_EQ(cpu.violation_count(), 1u);
    EXPECT_EQ(cpu.pc(), MAIN + 0x10); // at the final loop, a thread-mode wait
    EXPECT_FALSE(cpu.spinning());
}

TEST_F(CpuTest, system_memory_and_dbgmcu_identify_the_high_density_part) {
    cpu.system_memory().set_unique_id({0x11223344, 0x55667788, 0x99AABBCC});
    start(SYSMEM_READ);

    EXPECT_EQ(cpu.run_until(1000).reason, StopReason::REACHED);
    EXPECT_EQ(cpu.reg(Reg::R0), 256u);
    EXPECT_EQ(cpu.reg(Reg::R2), 0x11223344u);
    EXPECT_EQ(cpu.reg(Reg::R3), 0x55667788u);
    EXPECT_EQ(cpu.reg(Reg::R4), 0x99AABBCCu);
    EXPECT_EQ(cpu.reg(Reg::R5), 0u); // DBGMCU_IDCODE: not readable without a debugger (errata)
    EXPECT_EQ(cpu.unimplemented_count(), 0u);
    EXPECT_EQ(cpu.violation_count(), 0u);
}

TEST_F(CpuTest, flash_is_also_seen_at_address_zero_and_the_bootloader_area_is_erased) {
    cpu.write32(IMAGE_BASE + 0x100, 0x1234'5678);
    EXPECT_EQ(cpu.read32(0x0000'2100), 0x1234'5678u);
    EXPECT_EQ(cpu.read32(FLASH_BASE), 0xFFFF'FFFFu);
    EXPECT_EQ(cpu.read32(0x0000'0000), 0xFFFF'FFFFu);
    EXPECT_THROW(cpu.read32(0x3000'0000), std::out_of_range);
}

TEST_F(CpuTest, mapping_an_overlapping_peripheral_is_refused) {
    Probe other{scheduler, cpu.irq()};
    EXPECT_THROW(cpu.map(other), std::runtime_error);
}

// --- images ----------------------------------------------------------------------------------------------

// A minimal ELF32 ARM executable: program headers for the given segments, and a symbol
// table with one function when symbol_name is given.
struct Segment {
    uint32_t vaddr;
    uint32_t paddr;
    std::vector<uint8_t> bytes;
};

void put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    put16(f, at, v);
    put16(f, at + 2, v >> 16);
}

std::vector<uint8_t> make_elf(const std::vector<Segment>& segments, const std::string& symbol_name = "",
                              uint32_t symbol_value = 0, uint32_t symbol_size = 0) {
    std::vector<uint8_t> f(52, 0);
    f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[6] = 1;
    put16(f, 16, 2);  // ET_EXEC
    put16(f, 18, 40); // EM_ARM
    put32(f, 20, 1);
    put32(f, 28, 52); // program headers right after the header
    put16(f, 40, 52);
    put16(f, 42, 32);
    put16(f, 44, uint32_t(segments.size()));
    f.resize(52 + 32 * segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const size_t ph = 52 + 32 * i;
        put32(f, ph, 1); // PT_LOAD
        put32(f, ph + 4, uint32_t(f.size()));
        put32(f, ph + 8, segments[i].vaddr);
        put32(f, ph + 12, segments[i].paddr);
        put32(f, ph + 16, uint32_t(segments[i].bytes.size()));
        put32(f, ph + 20, uint32_t(segments[i].bytes.size()));
        f.insert(f.end(), segments[i].bytes.begin(), segments[i].bytes.end());
    }
    if (symbol_name.empty()) {
        return f;
    }
    while (f.size() % 4) {
        f.push_back(0);
    }
    const uint32_t strtab = uint32_t(f.size());
    const std::string strings = std::string(1, '\0') + symbol_name + '\0';
    f.insert(f.end(), strings.begin(), strings.end());
    while (f.size() % 4) {
        f.push_back(0);
    }
    const uint32_t symtab = uint32_t(f.size());
    f.resize(f.size() + 32); // the null symbol, then ours
    put32(f, symtab + 16, 1);
    put32(f, symtab + 20, symbol_value);
    put32(f, symtab + 24, symbol_size);
    f[symtab + 28] = 0x12; // global function
    const uint32_t shoff = uint32_t(f.size());
    f.resize(f.size() + 3 * 40); // null, .symtab, .strtab
    put32(f, shoff + 40 + 4, 2); // SHT_SYMTAB
    put32(f, shoff + 40 + 16, symtab);
    put32(f, shoff + 40 + 20, 32);
    put32(f, shoff + 40 + 24, 2); // its strings are section 2
    put32(f, shoff + 80 + 4, 3);  // SHT_STRTAB
    put32(f, shoff + 80 + 16, strtab);
    put32(f, shoff + 80 + 20, uint32_t(strings.size()));
    put32(f, 32, shoff);
    put16(f, 46, 40);
    put16(f, 48, 3);
    return f;
}

std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

TEST_F(CpuTest, loads_elf_segments_at_their_physical_addresses) {
    // Code at 0x08002000 and initialised data linked for SRAM but loaded into flash after it.
    const std::string path = write_file(
        "image.elf", make_elf({{IMAGE_BASE, IMAGE_BASE, {0x00, 0xC0, 0x00, 0x20, 0x41, 0x20, 0x00, 0x08}},
                               {SRAM_BASE, IMAGE_BASE + 0x100, {1, 2, 3, 4}}},
                              "isr_handler", IMAGE_BASE + 0x41, 8));
    cpu.load(path);
    cpu.reset();

    EXPECT_EQ(cpu.reg(Reg::MSP), STACK_TOP);
    EXPECT_EQ(cpu.pc(), IMAGE_BASE + 0x40);
    EXPECT_EQ(cpu.read32(IMAGE_BASE + 0x100), 0x0403'0201u);
    EXPECT_EQ(cpu.read32(IMAGE_BASE + 0x104), 0xFFFF'FFFFu); // the rest of the flash is erased
    EXPECT_EQ(cpu.image().symbol_at(IMAGE_BASE + 0x44), "isr_handler");
    EXPECT_EQ(cpu.image().symbol_at(IMAGE_BASE + 0x48), "");
}

TEST_F(CpuTest, loads_a_raw_binary_behind_the_bootloader) {
    cpu.load(write_file("image.bin", {0x00, 0xC0, 0x00, 0x20, 0x01, 0x22, 0x00, 0x08}));
    cpu.reset();
    EXPECT_EQ(cpu.read32(IMAGE_BASE), STACK_TOP);
    EXPECT_EQ(cpu.pc(), MAIN);
    EXPECT_EQ(cpu.read32(FLASH_BASE), 0xFFFF'FFFFu);
}

struct BadImageCase {
    const char* name;
    std::string file;
    std::vector<uint8_t> bytes;
    const char* message;
};

class CpuBadImageTest : public ::testing::TestWithParam<BadImageCase> {};

std::vector<uint8_t> patched(std::vector<uint8_t> f, size_t at, uint8_t v) {
    f[at] = v;
    return f;
}

const std::vector<uint8_t> GOOD_ELF = make_elf({{IMAGE_BASE, IMAGE_BASE, {1, 2, 3, 4}}});

TEST_P(CpuBadImageTest, is_refused_with_a_clear_error) {
    const BadImageCase& c = GetParam();
    const std::string path = c.bytes.empty() && c.file == "missing.elf"
                                 ? ::testing::TempDir() + "no/such/file.elf"
                                 : write_file(c.file, c.bytes);
    try {
        load_image(path);
        FAIL() << "accepted";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, CpuBadImageTest,
    ::testing::Values(
        BadImageCase{"Missing", "missing.elf", {}, "cannot open"},
        BadImageCase{"Elf64", "a.elf", patched(GOOD_ELF, 4, 2), "not a 32-bit"},
        BadImageCase{"BigEndian", "b.elf", patched(GOOD_ELF, 5, 2), "not a little-endian"},
        BadImageCase{"NotArm", "c.elf", patched(GOOD_ELF, 18, 3), "not an ARM"},
        BadImageCase{"Relocatable", "d.elf", patched(GOOD_ELF, 16, 1), "not an executable"},
        BadImageCase{"SegmentInSram", "e.elf", make_elf({{SRAM_BASE, SRAM_BASE, {1, 2, 3, 4}}}),
                     "outside the flash"},
        BadImageCase{"SegmentPastFlash", "f.elf", make_elf({{0x0803'FFFE, 0x0803'FFFE, {1, 2, 3, 4}}}),
                     "outside the flash"},
        BadImageCase{"Truncated", "g.elf", std::vector<uint8_t>(GOOD_ELF.begin(), GOOD_ELF.begin() + 60),
                     "truncated"},
        BadImageCase{"UnknownFormat", "h.hex", {':', '1', '0'}, "neither an ELF"},
        BadImageCase{"EmptyBin", "i.bin", {}, "empty"},
        BadImageCase{"BinTooLarge", "j.bin", std::vector<uint8_t>(FLASH_SIZE - 0x2000 + 1, 0), "do not fit"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qxsim
