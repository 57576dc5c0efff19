// The instruction timing the CPU runner charges: the Cortex-M3 timing table by instruction
// class, and a block's cycles with the flash wait states, the prefetch buffer and branch refills.
#include "sim/cpu/thumb.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qxsim {
namespace {

struct InstructionCase {
    const char* name;
    uint16_t hw1, hw2;
    unsigned cycles;
    bool writes_pc = false;
    bool store = false;
    bool literal = false;
};

class ThumbTimingTest : public ::testing::TestWithParam<InstructionCase> {};

TEST_P(ThumbTimingTest, follows_the_timing_table) {
    const InstructionCase c = GetParam();
    const InstructionTiming t = time_instruction(c.hw1, c.hw2);
    EXPECT_EQ(t.length, is_32bit(c.hw1) ? 4 : 2);
    EXPECT_EQ(t.cycles, c.cycles);
    EXPECT_EQ(t.writes_pc, c.writes_pc);
    EXPECT_EQ(t.store, c.store);
    EXPECT_EQ(t.flash_literal, c.literal);
}

// Branches cost 1 here: the refill P is charged at the block the branch leads to.
INSTANTIATE_TEST_SUITE_P(
    Cpu, ThumbTimingTest,
    ::testing::Values(
        InstructionCase{"Adds", 0x1888, 0, 1}, InstructionCase{"AddW", 0xf101, 0x0001, 1},
        InstructionCase{"LdmThreeRegisters", 0xc80e, 0, 4},
        InstructionCase{"StmWFourRegisters", 0xe880, 0x001e, 5, false, true},
        InstructionCase{"PushThree", 0xb530, 0, 4, false, true},
        InstructionCase{"PopWithPc", 0xbd10, 0, 3, true}, InstructionCase{"Udiv", 0xfbb1, 0xf0f2, 7},
        InstructionCase{"Sdiv", 0xfb91, 0xf0f2, 7}, InstructionCase{"Muls", 0x4348, 0, 1},
        InstructionCase{"MulW", 0xfb01, 0xf002, 1}, InstructionCase{"Mla", 0xfb01, 0x3002, 2},
        InstructionCase{"Umull", 0xfba2, 0x0103, 4},
        InstructionCase{"LdrLiteral", 0x4802, 0, 2, false, false, true},
        InstructionCase{"LdrW", 0xf8d1, 0x0100, 2}, InstructionCase{"Strb", 0x7048, 0, 2, false, true},
        InstructionCase{"Ldrd", 0xe9d2, 0x0100, 3}, InstructionCase{"BW", 0xf7ff, 0xbffe, 1, true},
        InstructionCase{"Bl", 0xf7ff, 0xfffe, 1, true}, InstructionCase{"Bx", 0x4770, 0, 1, true},
        InstructionCase{"Tbb", 0xe8df, 0xf000, 2, true, false, true},
        InstructionCase{"Isb", 0xf3bf, 0x8f6f, 3}, InstructionCase{"Dmb", 0xf3bf, 0x8f5f, 1},
        InstructionCase{"MovPc", 0x4687, 0, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThumbTiming, flags_what_the_runner_must_notice) {
    EXPECT_TRUE(time_instruction(0xbf08, 0).it);                  // it eq
    EXPECT_FALSE(time_instruction(0xbf00, 0).it);                 // nop
    EXPECT_TRUE(time_instruction(0xbf40, 0).sev);                 // sev
    EXPECT_TRUE(time_instruction(0xf3af, 0x8004).sev);            // sev.w
    EXPECT_TRUE(time_instruction(0xb672, 0).special);             // cpsid i
    EXPECT_TRUE(time_instruction(0xf380, 0x8810).special);        // msr primask, r0
    EXPECT_FALSE(time_instruction(0xf3ef, 0x8005).special);       // mrs r0, ipsr
    EXPECT_TRUE(time_instruction(0xe851, 0x0f00).exclusive_load); // ldrex
}

struct BlockCase {
    const char* name;
    FlashTiming flash;
    bool after_branch;
    uint32_t address;
    uint32_t cycles;
};

class BlockCyclesTest : public ::testing::TestWithParam<BlockCase> {};

// Four 16-bit instructions (ldr literal, adds, str, b): 2 + 1 + 2 + 1 = 6 cycles over 8 bytes.
TEST_P(BlockCyclesTest, adds_wait_states_fetches_and_the_refill) {
    const std::vector<uint16_t> code = {0x4802, 0x3001, 0x6008, 0xe7fb};
    const BlockCase c = GetParam();
    const BlockTiming b = time_code(reinterpret_cast<const uint8_t*>(code.data()), 8, c.address);
    EXPECT_EQ(b.instructions, 4u);
    EXPECT_EQ(b.cycles, 6u);
    EXPECT_EQ(b.literal_loads, 1u);
    EXPECT_EQ(b.stores, 1u);
    EXPECT_EQ(block_cycles(b, true, c.flash, c.after_branch, c.address), c.cycles);
    EXPECT_EQ(block_cycles(b, false, c.flash, c.after_branch, c.address), 6u + (c.after_branch ? 2 : 0))
        << "SRAM code has no wait states";
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, BlockCyclesTest,
    ::testing::Values(
        // No wait states: the instructions, plus P after a branch.
        BlockCase{"ZeroWaitStates", {0, true}, false, 0x0800'2000, 6},
        BlockCase{"ZeroWaitStatesAfterBranch", {0, true}, true, 0x0800'2000, 8},
        // 2 wait states, prefetch: the literal waits 2; one aligned line fetched in 3 overlaps.
        BlockCase{"TwoWaitStatesPrefetch", {2, true}, false, 0x0800'2000, 8},
        // After a branch: P + 2 for the target's line, which is the whole block.
        BlockCase{"TwoWaitStatesAfterBranch", {2, true}, true, 0x0800'2000, 12},
        // Misaligned by 4: two lines; the first was fetched already, the second costs 3 < 8.
        BlockCase{"TwoWaitStatesTwoLines", {2, true}, false, 0x0800'2004, 8},
        // Without prefetch each line fetched stalls 2: one line here.
        BlockCase{"TwoWaitStatesNoPrefetch", {2, false}, false, 0x0800'2000, 10}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qxsim
