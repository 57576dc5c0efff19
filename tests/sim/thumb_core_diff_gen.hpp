#pragma once
// Random Thumb-2 programs for the differential tests of ThumbCore: short runs of instructions of
// every class the Cortex-M3 executes, with IT blocks and forward branches, whose loads and stores
// all fall into a scratch buffer, so that two emulators can run them from the same state and be
// compared register by register and byte by byte.
//
// What the generator never emits, and why:
//   - encodings the architecture calls UNPREDICTABLE: SP or PC where an encoding forbids them
//     (BadReg operands of the 32-bit instructions, 16-bit CMP of two low registers, MOVS Rd, Rm
//     and CBZ or a conditional branch inside an IT block, a branch that is not the last
//     instruction of an IT block, IT with AL and more than one instruction), writeback to a
//     register the same instruction loads or stores, LDM/STM with writeback of a listed base,
//     a 32-bit LDM/STM of fewer than two registers, LDRD of one register twice, RdLo == RdHi,
//     BFI/BFC with msb < lsb, UBFX/SBFX past bit 31, STREX whose status register is an operand;
//   - writes to SP other than by a multiple of 4 (ADD/SUB SP, #imm, PUSH, POP): the M3's stack
//     pointers hold no low two bits, Unicorn 2.0.1 keeps them (MOV SP, Rm of 0x20000103 reads
//     back so), and a wandering SP would leave the scratch buffer;
//   - writes to PC other than the forward branches (B, BL, CBZ/CBNZ, BX/BLX and MOV PC to an
//     address set up just before, POP {PC}, POP {Rd, PC} and LDR PC, [SP], #4 of an address pushed
//     just before, TBB/TBH through a table after the instruction): exception returns are judged
//     by the contract tests;
//   - the DSP instructions (the M3 has none) and the system instructions besides MRS/MSR of the
//     APSR (they are the owner's business and have their own tests);
//   - misaligned LDM/STM/LDRD/STRD/LDREX/STREX: the M3 faults on them and Unicorn 2.0.1 does not
//     check the alignment of these accesses (the focused tests check the fault);
//   - ISB inside an IT block: Unicorn 2.0.1 ends its translated block after an ISB without saving
//     the IT state, so the rest of the block runs unconditionally (ITE EQ; ISB; MOVNE r1, #1 with
//     Z set writes r1 and, as a MOVS, the flags);
//   - an exclusive store to another address than the open exclusive load's (whether it succeeds
//     is IMPLEMENTATION DEFINED of a local monitor).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qxsim::diff {

// The buffer the generated loads and stores address, and the stack the program starts with.
constexpr uint32_t SCRATCH_BASE = 0x2000'0000;
constexpr uint32_t SCRATCH_SIZE = 0x4000;
constexpr uint32_t STACK_START = SCRATCH_BASE + 0x2000;

// Where the programs are placed: the read-only code window (a flash-like region) and a
// writable one. A program starts up to 256 bytes before or after a page boundary (so that blocks
// and instructions cross it), with 4 KiB mapped on either side for the PC-relative loads.
constexpr uint32_t ROM_WINDOW = 0x0800'0000;
constexpr uint32_t RAM_WINDOW = 0x2000'8000;
constexpr uint32_t WINDOW_SIZE = 0x3000;
constexpr uint32_t PROGRAM_PAGE = 0x1400;

struct Line {
    uint32_t address;
    unsigned size; // 2 or 4 bytes, or the size of a table
    uint32_t bits; // the halfword, or the first halfword << 16 | the second
    std::string text;
    bool table; // the entries of a TBB/TBH
};

struct Program {
    uint32_t address = 0;
    uint32_t end = 0;     // where the program stops (a BKPT)
    uint32_t xpsr_it = 0; // the IT state (as xPSR bits) it must start with
    std::vector<uint8_t> bytes;
    std::vector<Line> listing;
    std::string listing_text() const;
};

// R0..R15 and the xPSR an emulator starts from or ends with.
struct State {
    uint32_t r[16] = {};
    uint32_t xpsr = 0;
};

// A random register value, biased towards the edges of the arithmetic (0, 1, -1, the sign bit,
// small shift amounts).
uint32_t random_value(std::mt19937_64& rng);

// Random R0..R12 and LR, SP at the scratch stack, random N Z C V Q flags, no IT state.
State random_state(std::mt19937_64& rng, uint32_t pc);

// A program of about `items` groups of instructions at `address` (even); it starts with CLREX
// (the exclusive monitors of both emulators start closed), or with the rest of an IT block and
// then CLREX, and ends with the BKPT at `end`.
Program random_program(std::mt19937_64& rng, uint32_t address, unsigned items);

} // namespace qxsim::diff
