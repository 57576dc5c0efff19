#pragma once
// What the CPU runner needs to know of Thumb-2 code without executing it: instruction lengths,
// the memory access an instruction makes (worked out from the registers), and what an
// instruction costs on the Cortex-M3.
//
// Timing follows the instruction timing table of the Cortex-M3 technical reference manual (r1p1),
// with these approximations, all chosen where the cost depends on run-time data:
//   - a taken branch costs 1 + P with P = 2 (the manual gives 1 to 3); the refill is charged at
//     the start of the next block when that block does not follow on from the previous one,
//     so a conditional branch that falls through costs 1;
//   - loads and stores cost 2 each (the manual lets back-to-back independent accesses pipeline
//     to 1 cycle; that is not modelled, so access-heavy code is charged a little more);
//   - UDIV/SDIV cost 7 (the manual gives 2 to 12, by the size of the operands);
//   - the long multiplies cost 4 (the manual gives 3 to 5, by early termination);
//   - an instruction skipped by IT costs as if executed; IT itself costs 1 (never folded);
//   - ISB costs 1 + P, DMB and DSB cost 1 (nothing is outstanding on this bus);
//   - accesses through the APB bridges have no extra wait states.
#include <cstdint>

#include "sim/core/clock_tree.hpp"

namespace qxsim {

// A 32-bit Thumb-2 instruction starts with 0b11101, 0b11110 or 0b11111.
inline bool is_32bit(uint16_t hw) {
    return (hw >> 11) >= 0x1D;
}

// What one load or store instruction accesses, worked out from the registers.
struct Access {
    bool valid = false;
    bool load = false;
    uint32_t low = 0;
    uint32_t high = 0;         // one past the last byte
    uint32_t address_regs = 0; // registers the address is computed from
    uint32_t written_regs = 0; // registers the instruction writes
    bool single = false;       // one access of 1, 2 or 4 bytes, without base writeback
    unsigned rt = 0;           // the register loaded or stored (single accesses)
};

// Decodes the Thumb load/store forms; r holds R0..R15 with R15 = the instruction address.
Access decode_access(uint16_t hw1, uint16_t hw2, const uint32_t* r);

// The registers an instruction may write (a superset: bit n for Rn; all of them for a form not
// decoded).
uint32_t written_registers(uint16_t hw1, uint16_t hw2);

// The registers an instruction may read (a superset: bit n for Rn; all of them for a form not
// decoded). The flags are not counted.
uint32_t read_registers(uint16_t hw1, uint16_t hw2);

// Base cost of one instruction in core cycles (zero wait states, branch refill excluded).
struct InstructionTiming {
    uint8_t length = 2;          // bytes
    uint8_t cycles = 1;          // execution cycles
    bool writes_pc = false;      // a branch, or a load / data-processing write to PC
    bool flash_literal = false;  // a PC-relative load (reads the literal pool in the code's memory)
    bool store = false;          // writes memory
    bool exclusive_load = false; // LDREX, LDREXB, LDREXH
    bool it = false;             // IT
    bool sev = false;            // SEV
    bool special = false;        // MSR or CPS (writes a mask, CONTROL or a stack pointer)
};
InstructionTiming time_instruction(uint16_t hw1, uint16_t hw2);

// The summary of a run of instructions (a block, or the part of one).
struct BlockTiming {
    uint32_t instructions = 0;
    uint32_t cycles = 0;        // sum of the execution cycles
    uint32_t literal_loads = 0; // PC-relative loads
    uint32_t stores = 0;        // store instructions
    uint32_t lines = 0;         // 64-bit flash lines the code spans
    bool has_it = false;
    bool has_exclusive_load = false;
    bool has_sev = false;
    bool has_special = false;
};
// Times the instructions in code[0, size), which starts at `address`.
BlockTiming time_code(const uint8_t* code, uint32_t size, uint32_t address);

// The pipeline refill of a taken branch (the P of the timing table).
constexpr unsigned BRANCH_REFILL_CYCLES = 2;

// The core cycles of a block: its instructions, the literal loads and the fetches through the
// flash interface when the code runs from flash, and the refill of the branch that led to it when
// `after_branch`. The flash delivers 64-bit lines, each after ws + 1 cycles. With the prefetch
// buffer the fetch of the next line overlaps execution, so a block takes the longer of the two;
// without it every line fetched stalls the core for the wait states. The refill after a branch
// fetches the target's line (P + ws); a block that follows on from the previous one in the middle
// of a line finds that line fetched already.
inline uint32_t block_cycles(const BlockTiming& b, bool from_flash, const FlashTiming& flash,
                             bool after_branch, uint32_t address) {
    const uint32_t ws = from_flash ? flash.wait_states : 0;
    uint32_t cycles = b.cycles + b.literal_loads * ws;
    if (ws != 0 && b.lines != 0) {
        const bool first_fetched = after_branch || (address & 7) != 0;
        const uint32_t lines = b.lines - (first_fetched ? 1 : 0);
        if (flash.prefetch) {
            const uint32_t fetch = lines * (ws + 1);
            cycles = cycles > fetch ? cycles : fetch;
        } else {
            cycles += lines * ws;
        }
    }
    if (after_branch) {
        cycles += BRANCH_REFILL_CYCLES + ws;
    }
    return cycles;
}

} // namespace qxsim
