// Small programs that show where the virtual core used to differ from the silicon (RM0008,
// the ARMv7-M architecture and the Cortex-M3 manuals), each against the behaviour of the part.
#include "sim/mcu/flash.hpp"
#include "tests/sim/cpu_fixture.hpp"

#include <gtest/gtest.h>

namespace qxsim {
namespace {

using namespace cpu_fixture;

// Starts SysTick from HCLK with a 1 ms reload at 8 MHz (7999), interrupt on, then sleeps.
const Code SYSTICK_1MS = {
    0xf24e, 0x0510, // 00: movw r5, #0xe010
    0xf2ce, 0x0500, // 04: movt r5, #0xe000
    0xf641, 0x703f, // 08: movw r0, #0x1f3f
    0x6068,         // 0c: str r0, [r5, #4]
    0x2000,         // 0e: movs r0, #0
    0x60a8,         // 10: str r0, [r5, #8]
    0x2007,         // 12: movs r0, #7
    0x6028,         // 14: str r0, [r5, #0]
    0xbf30,         // 16: wfi
    0xe7fd,         // 18: b.n 16
};

// Enables interrupt 0 and waits in thread mode in a branch to itself.
const Code WAIT_IN_THREAD = {
    0xf24e, 0x1500, // 00: movw r5, #0xe100
    0xf2ce, 0x0500, // 04: movt r5, #0xe000
    0x2001,         // 08: movs r0, #1
    0x6028,         // 0a: str r0, [r5, #0]
    0xe7fe,         // 0c: b.n c
};

// Enables interrupt 0 and pends it through NVIC_ISPR0, then counts 20 in r0 and logs r0,
// all in one block.
const Code PEND_MID_BLOCK = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xf24e, 0x1500, // 08: movw r5, #0xe100
    0xf2ce, 0x0500, // 0c: movt r5, #0xe000
    0x2601,         // 10: movs r6, #1
    0x602e,         // 12: str r6, [r5, #0]
    0xf505, 0x7580, // 14: add.w r5, r5, #0x100
    0x2000,         // 18: movs r0, #0
    0x602e,         // 1a: str r6, [r5, #0]
    0x3001,         // 1c: adds r0, #1
    0x3001,         // 1e: adds r0, #1
    0x3001,         // 20: adds r0, #1
    0x3001,         // 22: adds r0, #1
    0x3001,         // 24: adds r0, #1
    0x3001,         // 26: adds r0, #1
    0x3001,         // 28: adds r0, #1
    0x3001,         // 2a: adds r0, #1
    0x3001,         // 2c: adds r0, #1
    0x3001,         // 2e: adds r0, #1
    0x3001,         // 30: adds r0, #1
    0x3001,         // 32: adds r0, #1
    0x3001,         // 34: adds r0, #1
    0x3001,         // 36: adds r0, #1
    0x3001,         // 38: adds r0, #1
    0x3001,         // 3a: adds r0, #1
    0x3001,         // 3c: adds r0, #1
    0x3001,         // 3e: adds r0, #1
    0x3001,         // 40: adds r0, #1
    0x3001,         // 42: adds r0, #1
    0x60a0,         // 44: str r0, [r4, #8]
    0xe7fe,         // 46: b.n 46
};

// Enables interrupt 0 in a block of its own; then, in one block, counts 20, reads the probe,
// counts 20 more and logs r0.
const Code EVENT_MID_BLOCK = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xf24e, 0x1500, // 08: movw r5, #0xe100
    0xf2ce, 0x0500, // 0c: movt r5, #0xe000
    0x2601,         // 10: movs r6, #1
    0x602e,         // 12: str r6, [r5, #0]
    0xe7ff,         // 14: b.n 16
    0x2000,         // 16: movs r0, #0
    0x3001,         // 18: adds r0, #1
    0x3001,         // 1a: adds r0, #1
    0x3001,         // 1c: adds r0, #1
    0x3001,         // 1e: adds r0, #1
    0x3001,         // 20: adds r0, #1
    0x3001,         // 22: adds r0, #1
    0x3001,         // 24: adds r0, #1
    0x3001,         // 26: adds r0, #1
    0x3001,         // 28: adds r0, #1
    0x3001,         // 2a: adds r0, #1
    0x3001,         // 2c: adds r0, #1
    0x3001,         // 2e: adds r0, #1
    0x3001,         // 30: adds r0, #1
    0x3001,         // 32: adds r0, #1
    0x3001,         // 34: adds r0, #1
    0x3001,         // 36: adds r0, #1
    0x3001,         // 38: adds r0, #1
    0x3001,         // 3a: adds r0, #1
    0x3001,         // 3c: adds r0, #1
    0x3001,         // 3e: adds r0, #1
    0x6821,         // 40: ldr r1, [r4, #0]
    0x3001,         // 42: adds r0, #1
    0x3001,         // 44: adds r0, #1
    0x3001,         // 46: adds r0, #1
    0x3001,         // 48: adds r0, #1
    0x3001,         // 4a: adds r0, #1
    0x3001,         // 4c: adds r0, #1
    0x3001,         // 4e: adds r0, #1
    0x3001,         // 50: adds r0, #1
    0x3001,         // 52: adds r0, #1
    0x3001,         // 54: adds r0, #1
    0x3001,         // 56: adds r0, #1
    0x3001,         // 58: adds r0, #1
    0x3001,         // 5a: adds r0, #1
    0x3001,         // 5c: adds r0, #1
    0x3001,         // 5e: adds r0, #1
    0x3001,         // 60: adds r0, #1
    0x3001,         // 62: adds r0, #1
    0x3001,         // 64: adds r0, #1
    0x3001,         // 66: adds r0, #1
    0x3001,         // 68: adds r0, #1
    0x60a0,         // 6a: str r0, [r4, #8]
    0xe7fe,         // 6c: b.n 6c
};

// A handler: logs r0 as it found it, lowers the probe lines, returns.
const Code LOG_R0 = {
    0xf240, 0x0100, // 00: movw r1, #0
    0xf2c4, 0x0100, // 04: movt r1, #0x4000
    0x6088,         // 08: str r0, [r1, #8]
    0x2200,         // 0a: movs r2, #0
    0x600a,         // 0c: str r2, [r1, #0]
    0x4770,         // 0e: bx lr
};

// Sets bit 3 of the SRAM byte 0x20000100 through its alias (0x2200200C) and reads it back
// (r2) and the byte (r3); sets bit 5 of the probe's LOG through 0x42000114; reads bit 2 (r5).
const Code BITBAND = {
    0xf242, 0x0000, // 00: movw r0, #0x2000
    0xf2c2, 0x2000, // 04: movt r0, #0x2200
    0x300c,         // 08: adds r0, #12
    0x2101,         // 0a: movs r1, #1
    0x6001,         // 0c: str r1, [r0, #0]
    0x6802,         // 0e: ldr r2, [r0, #0]
    0xf240, 0x1300, // 10: movw r3, #0x100
    0xf2c2, 0x0300, // 14: movt r3, #0x2000
    0x781b,         // 18: ldrb r3, [r3, #0]
    0xf240, 0x1414, // 1a: movw r4, #0x114
    0xf2c4, 0x2400, // 1e: movt r4, #0x4200
    0x6021,         // 22: str r1, [r4, #0]
    0xf850, 0x5c04, // 24: ldr.w r5, [r0, #-4]
    0xe7fe,         // 28: b.n 28
};

// Reads DBGMCU_IDCODE into r0 and DBGMCU_CR into r2.
const Code DBGMCU_READ = {
    0xf242, 0x0100, // 00: movw r1, #0x2000
    0xf2ce, 0x0104, // 04: movt r1, #0xe004
    0x6808,         // 08: ldr r0, [r1, #0]
    0x684a,         // 0a: ldr r2, [r1, #4]
    0xe7fe,         // 0c: b.n c
};

// Enables interrupt 0; LDREX from 0x20000200; writes r7 to NVIC_ISPR0 (1: pends interrupt 0);
// STREX of 0x5A, its status in r3.
const Code EXCLUSIVE = {
    0xf24e, 0x1500, // 00: movw r5, #0xe100
    0xf2ce, 0x0500, // 04: movt r5, #0xe000
    0x2601,         // 08: movs r6, #1
    0x602e,         // 0a: str r6, [r5, #0]
    0xf505, 0x7580, // 0c: add.w r5, r5, #0x100
    0xf240, 0x2200, // 10: movw r2, #0x200
    0xf2c2, 0x0200, // 14: movt r2, #0x2000
    0x215a,         // 18: movs r1, #90
    0xe852, 0x0f00, // 1a: ldrex r0, [r2]
    0x602f,         // 1e: str r7, [r5, #0]
    0xbf00,         // 20: nop
    0xbf00,         // 22: nop
    0xbf00,         // 24: nop
    0xbf00,         // 26: nop
    0xe842, 0x1300, // 28: strex r3, r1, [r2]
    0xe7fe,         // 2c: b.n 2c
};

// SEV then WFE (goes on at once), logs 1; WFE again (sleeps), logs 2.
const Code SEV_WFE = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xbf40,         // 08: sev
    0xbf20,         // 0a: wfe
    0x2001,         // 0c: movs r0, #1
    0x60a0,         // 0e: str r0, [r4, #8]
    0xbf20,         // 10: wfe
    0x2002,         // 12: movs r0, #2
    0x60a0,         // 14: str r0, [r4, #8]
    0xe7fe,         // 16: b.n 16
};

// Enables interrupt 0, writes r7 to SCR, sets PRIMASK and sleeps in WFE (or WFI at +0x20),
// then logs 0x33.
const Code MASKED_SLEEP = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0xf24e, 0x1500, // 08: movw r5, #0xe100
    0xf2ce, 0x0500, // 0c: movt r5, #0xe000
    0x2001,         // 10: movs r0, #1
    0x6028,         // 12: str r0, [r5, #0]
    0xf64e, 0x5510, // 14: movw r5, #0xed10
    0xf2ce, 0x0500, // 18: movt r5, #0xe000
    0x602f,         // 1c: str r7, [r5, #0]
    0xb672,         // 1e: cpsid i
    0xbf20,         // 20: wfe
    0x2033,         // 22: movs r0, #51
    0x60a0,         // 24: str r0, [r4, #8]
    0xe7fe,         // 26: b.n 26
};

// Enables interrupts 0 and 1 (1 has the higher priority), pends 0, then sets r7 = 7.
const Code NESTED_IPSR = {
    0xf24e, 0x1500, // 00: movw r5, #0xe100
    0xf2ce, 0x0500, // 04: movt r5, #0xe000
    0x2003,         // 08: movs r0, #3
    0x6028,         // 0a: str r0, [r5, #0]
    0xf24e, 0x4500, // 0c: movw r5, #0xe400
    0xf2ce, 0x0500, // 10: movt r5, #0xe000
    0xf240, 0x0080, // 14: movw r0, #128
    0x6028,         // 18: str r0, [r5, #0]
    0xf24e, 0x2500, // 1a: movw r5, #0xe200
    0xf2ce, 0x0500, // 1e: movt r5, #0xe000
    0x2001,         // 22: movs r0, #1
    0x6028,         // 24: str r0, [r5, #0]
    0xbf00,         // 26: nop
    0xbf00,         // 28: nop
    0xbf00,         // 2a: nop
    0xbf00,         // 2c: nop
    0x2707,         // 2e: movs r7, #7
    0xe7fe,         // 30: b.n 30
};

// Interrupt 0: pends interrupt 1, which preempts at once; then logs its IPSR and returns.
const Code IRQ0_PENDS_IRQ1 = {
    0xb500,         // 00: push {lr}
    0xf24e, 0x2500, // 02: movw r5, #0xe200
    0xf2ce, 0x0500, // 06: movt r5, #0xe000
    0x2002,         // 0a: movs r0, #2
    0x6028,         // 0c: str r0, [r5, #0]
    0xbf00,         // 0e: nop
    0xbf00,         // 10: nop
    0xbf00,         // 12: nop
    0xbf00,         // 14: nop
    0xf3ef, 0x8005, // 16: mrs r0, IPSR
    0xf240, 0x0100, // 1a: movw r1, #0
    0xf2c4, 0x0100, // 1e: movt r1, #0x4000
    0x6088,         // 22: str r0, [r1, #8]
    0xbd00,         // 24: pop {pc}
};

// Interrupt 1: rewrites the IPSR field of the stacked xPSR with r8, returns.
const Code IRQ1_REWRITES_IPSR = {
    0x9807,         // 00: ldr r0, [sp, #28]
    0x0a40,         // 02: lsrs r0, r0, #9
    0x0240,         // 04: lsls r0, r0, #9
    0xea40, 0x0008, // 06: orr.w r0, r0, r8
    0x9007,         // 0a: str r0, [sp, #28]
    0x4770,         // 0c: bx lr
};

// Writes a wrong key to FLASH_KEYR, then sets r7 = 7.
const Code WRONG_FLASH_KEY = {
    0xf242, 0x0100, // 00: movw r1, #0x2000
    0xf2c4, 0x0102, // 04: movt r1, #0x4002
    0xf241, 0x1011, // 08: movw r0, #0x1111
    0x6048,         // 0c: str r0, [r1, #4]
    0x2707,         // 0e: movs r7, #7
    0xe7fe,         // 10: b.n 10
};

constexpr uint32_t SCR_SEVONPEND = 1u << 4;

// --- SysTick follows HCLK ------------------------------------------------------------------------

class CpuAt8MHzTest : public CpuTest {
  protected:
    CpuAt8MHzTest() : CpuTest(8'000'000) {}
};

TEST_F(CpuAt8MHzTest, systick_counts_at_the_new_hclk_from_the_switch_on) {
    handler(EXC_SYSTICK, HANDLER_A, LOG_R0);
    start(SYSTICK_1MS);
    // Half of the 1 ms reload has been counted at 8 MHz when the core switches to 72 MHz: the
    // other 4000 edges take 55.6 us, so the wrap comes at about 556 us, not at 1000 us.
    scheduler.schedule_at(ticks_from_us(500), [&] {
        clocks.set(72'000'000);
        cpu.clock_changed();
    });
    EXPECT_EQ(cpu.run_until(ticks_from_us(600)).reason, StopReason::REACHED);
    ASSERT_EQ(probe.log.size(), 1u);
    EXPECT_GE(probe.log[0].at, ticks_from_us(555));
    EXPECT_LE(probe.log[0].at, ticks_from_us(558));
}

// --- a thread-mode wait is a program, not a stop -------------------------------------------------

TEST_F(CpuTest, a_thread_mode_branch_to_itself_waits_for_its_handlers) {
    handler(EXC_IRQ0, HANDLER_A, LOG_R0);
    start(WAIT_IN_THREAD);
    scheduler.schedule_at(1000, [&] { probe.set_lines(1); });
    scheduler.schedule_at(3000, [&] { probe.set_lines(1); });

    EXPECT_EQ(cpu.run_until(5000).reason, StopReason::REACHED);

    EXPECT_FALSE(cpu.spinning());
    EXPECT_EQ(cpu.spin_report(), "");
    ASSERT_EQ(probe.values(), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(cpu.pc(), MAIN + 0x0C);
    EXPECT_GE(cpu.ticks(), 5000u);
}

TEST_F(CpuTest, a_branch_to_itself_with_primask_set_is_a_stop) {
    Code main = WAIT_IN_THREAD;
    main.insert(main.begin() + 6, 0xB672); // cpsid i before the loop
    start(main);

    EXPECT_EQ(cpu.run_until(5000).reason, StopReason::REACHED);
    EXPECT_TRUE(cpu.spinning());
}

// --- an interrupt is taken where it becomes pending ---------------------------------------------

TEST_F(CpuTest, an_interrupt_pended_by_a_store_is_taken_right_after_it) {
    handler(EXC_IRQ0, HANDLER_A, LOG_R0);
    start(PEND_MID_BLOCK);

    EXPECT_EQ(cpu.run_until(2000).reason, StopReason::REACHED);
    // The handler saw r0 before the 20 additions; the program logged all of them afterwards.
    EXPECT_EQ(probe.values(), (std::vector<uint32_t>{0, 20}));
}

TEST_F(CpuTest, an_interrupt_due_mid_block_is_taken_before_the_next_bus_access) {
    handler(EXC_IRQ0, HANDLER_A, LOG_R0);
    start(EVENT_MID_BLOCK);
    // Due while the second block runs (it starts at tick 9): the probe read catches the models up.
    scheduler.schedule_at(12, [&] { probe.set_lines(1); });

    EXPECT_EQ(cpu.run_until(2000).reason, StopReason::REACHED);
    EXPECT_EQ(probe.values(), (std::vector<uint32_t>{20, 40}));
}

// --- bit-band aliases ----------------------------------------------------------------------------

TEST_F(CpuTest, bit_band_aliases_set_and_read_single_bits) {
    start(BITBAND);
    cpu.write32(0x2000'0100, 0);

    EXPECT_EQ(cpu.run_until(1000).reason, StopReason::REACHED);
    EXPECT_EQ(cpu.reg(Reg::R2), 1u);    // bit 3 read back through the alias
    EXPECT_EQ(cpu.reg(Reg::R3), 0x08u); // the byte itself
    EXPECT_EQ(cpu.reg(Reg::R5), 0u);    // bit 2 is clear
    EXPECT_EQ(cpu.read32(0x2000'0100), 0x08u);
    EXPECT_EQ(probe.values(), (std::vector<uint32_t>{0x20})); // a read-modify-write of LOG (reads 0)
    EXPECT_EQ(cpu.unimplemented_count(), 0u);
    EXPECT_EQ(cpu.violation_count(), 0u);
}

// --- DBGMCU without a debugger ---------------------------------------------------------------------

struct DbgmcuCase {
    const char* name;
    bool debugger;
    uint32_t idcode;
};

class CpuDbgmcuTest : public CpuTest, public ::testing::WithParamInterface<DbgmcuCase> {};

TEST_P(CpuDbgmcuTest, idcode_is_readable_only_with_a_debugger) {
    cpu.dbgmcu().set_debugger_attached(GetParam().debugger);
    start(DBGMCU_READ);

    EXPECT_EQ(cpu.run_until(1000).reason, StopReason::REACHED);
    EXPECT_EQ(cpu.reg(Reg::R0), GetParam().idcode);
    EXPECT_EQ(cpu.reg(Reg::R2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuDbgmcuTest,
                         ::testing::Values(DbgmcuCase{"UserSoftware", false, 0},
                                           DbgmcuCase{"DebuggerAttached", true, 0x1003'0414}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the exclusive monitor -----------------------------------------------------------------------

struct ExclusiveCase {
    const char* name;
    uint32_t pend; // r7: written to NVIC_ISPR0 between LDREX and STREX
    uint32_t status;
    uint32_t memory;
};

class CpuExclusiveTest : public CpuTest, public ::testing::WithParamInterface<ExclusiveCase> {};

TEST_P(CpuExclusiveTest, an_exception_between_ldrex_and_strex_makes_strex_fail) {
    handler(EXC_IRQ0, HANDLER_A, LOG_R0);
    cpu.write32(0x2000'0200, 0);
    start(EXCLUSIVE, {{Reg::R7, GetParam().pend}});

    EXPECT_EQ(cpu.run_until(2000).reason, StopReason::REACHED);
    EXPECT_EQ(cpu.reg(Reg::R3), GetParam().status);
    EXPECT_EQ(cpu.read32(0x2000'0200), GetParam().memory);
    EXPECT_EQ(probe.log.size(), GetParam().pend);
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuExclusiveTest,
                         ::testing::Values(ExclusiveCase{"Uninterrupted", 0, 0, 0x5A},
                                           ExclusiveCase{"HandlerInBetween", 1, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- SEV and the WFE wake-up rule ----------------------------------------------------------------

TEST_F(CpuTest, sev_sets_the_event_that_the_next_wfe_consumes) {
    start(SEV_WFE);

    EXPECT_EQ(cpu.run_until(2000).reason, StopReason::REACHED);
    EXPECT_EQ(probe.values(), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(cpu.sleeping());
}

struct WakeCase {
    const char* name;
    uint16_t sleep; // the instruction at +0x20
    uint32_t scr;
    bool wakes;
};

class CpuWakeTest : public CpuTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(CpuWakeTest, an_interrupt_held_by_primask_wakes_wfi_but_wfe_only_with_sevonpend) {
    Code main = MASKED_SLEEP;
    main[0x20 / 2] = GetParam().sleep;
    handler(EXC_IRQ0, HANDLER_A, LOG_R0);
    start(main, {{Reg::R7, GetParam().scr}});
    scheduler.schedule_at(500, [&] { probe.set_lines(1); });

    EXPECT_EQ(cpu.run_until(2000).reason, StopReason::REACHED);
    if (GetParam().wakes) {
        // Woken, it goes on with the interrupt still held back by PRIMASK.
        ASSERT_EQ(probe.values(), (std::vector<uint32_t>{0x33}));
        EXPECT_GE(probe.log[0].at, 500u);
        EXPECT_FALSE(cpu.sleeping());
    } else {
        EXPECT_TRUE(probe.log.empty());
        EXPECT_TRUE(cpu.sleeping());
    }
    EXPECT_TRUE(cpu.scs().pending(EXC_IRQ0));
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuWakeTest,
                         ::testing::Values(WakeCase{"Wfi", 0xBF30, 0, true},
                                           WakeCase{"Wfe", 0xBF20, 0, false},
                                           WakeCase{"WfeSevOnPend", 0xBF20, SCR_SEVONPEND, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- ExceptionReturn's check of the stacked IPSR ---------------------------------------------------

struct IpsrCase {
    const char* name;
    uint32_t stacked_ipsr; // what interrupt 1 leaves in the frame it returns through
    bool faults;
};

class CpuIpsrTest : public CpuTest, public ::testing::WithParamInterface<IpsrCase> {};

TEST_P(CpuIpsrTest, a_return_to_handler_mode_needs_only_a_nonzero_stacked_ipsr) {
    handler(EXC_IRQ0, HANDLER_A, IRQ0_PENDS_IRQ1);
    handler(EXC_IRQ0 + 1, HANDLER_B, IRQ1_REWRITES_IPSR);
    start(NESTED_IPSR, {{Reg::R8, GetParam().stacked_ipsr}});

    const RunResult r = cpu.run_until(2000);
    if (GetParam().faults) {
        ASSERT_EQ(r.reason, StopReason::FAULT);
        EXPECT_NE(cpu.scs().cfsr() & fsr::INVPC, 0u);
        return;
    }
    ASSERT_EQ(r.reason, StopReason::REACHED) << r.fault.to_string();
    // Interrupt 0 goes on with the IPSR it popped, and returns to thread mode as usual.
    EXPECT_EQ(probe.values(), (std::vector<uint32_t>{GetParam().stacked_ipsr}));
    EXPECT_EQ(cpu.reg(Reg::R7), 7u);
    EXPECT_EQ(cpu.reg(Reg::XPSR) & 0x1FF, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuIpsrTest,
                         ::testing::Values(IpsrCase{"Unchanged", EXC_IRQ0, false},
                                           IpsrCase{"OtherException", EXC_IRQ0 + 5, false},
                                           IpsrCase{"Zero", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a wrong flash key is a bus error ------------------------------------------------------------

TEST_F(CpuTest, a_wrong_flash_key_answers_with_a_bus_error) {
    Flash flash;
    cpu.map(flash);
    start(WRONG_FLASH_KEY);

    const RunResult r = cpu.run_until(1000);
    ASSERT_EQ(r.reason, StopReason::FAULT);
    EXPECT_EQ(r.fault.exception, "HardFault"); // BusFault is disabled: it escalates
    EXPECT_NE(r.fault.cause.find("answered with an error by FLASH"), std::string::npos) << r.fault.cause;
    EXPECT_EQ(r.fault.pc, MAIN + 0x0C);
    EXPECT_TRUE(r.fault.address_valid);
    EXPECT_EQ(r.fault.address, Flash::BASE + Flash::KEYR);
    EXPECT_EQ(cpu.scs().cfsr() & (fsr::PRECISERR | fsr::BFARVALID), fsr::PRECISERR | fsr::BFARVALID);
    EXPECT_NE(cpu.reg(Reg::R7), 7u);
    EXPECT_EQ(flash.violation_count(), 1u);
}

} // namespace
} // namespace qxsim
