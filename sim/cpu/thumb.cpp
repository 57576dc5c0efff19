/*
 * Picks Thumb-2 encodings apart with bit masks to tell, without running them, which bytes a load
 * or store touches, which registers an instruction may read or write, and what it costs.
 * decode_access needs the live registers for its addresses; written_registers reuses it with
 * zeroed ones and falls back on its own masks for other forms. time_code walks a byte range, times
 * each instruction through time_instruction and adds up a BlockTiming, which block_cycles turns
 * into core cycles. Nothing is kept between calls. The order of the tests matters, because some
 * masks also match encodings that an earlier test has taken.
 */
#include "sim/cpu/thumb.hpp"

#include <bit>
#include <cstring>

namespace qxsim {

namespace {

// The range is half open: 8 bytes at 0x20000010 give low 0x20000010 and high 0x20000018. The
// single flag stays false, so multi-word, exclusive and writeback forms do not pass for one plain
// register transfer.
Access make_access(bool load, uint32_t address, uint32_t size, uint32_t address_regs, uint32_t written) {
    return Access{true, load, address, address + size, address_regs, written};
}

// One access of the register rt, without base writeback.
Access make_single(bool load, uint32_t address, uint32_t size, uint32_t address_regs, uint32_t written,
                   unsigned rt) {
    Access a = make_access(load, address, size, address_regs, written);
    a.single = true;
    a.rt = rt;
    return a;
}

} // namespace

// A form that is not decoded comes back as a default Access with valid false, so that flag has to
// be tested before the other fields are used. R15 is read on every call, so r needs all 16
// entries.
Access decode_access(uint16_t hw1, uint16_t hw2, const uint32_t* r) {
    const uint32_t pc = r[15];
    // PC-relative loads count from the instruction address plus 4, rounded down to a word: an LDR
    // at 0x08000102 uses 0x08000104. Without the rounding it would point 2 bytes too far.
    const uint32_t literal_base = (pc + 4) & ~3u;
    if (!is_32bit(hw1)) {
        const unsigned rt = hw1 & 7, rn = (hw1 >> 3) & 7, rm = (hw1 >> 6) & 7, imm5 = (hw1 >> 6) & 31;
        const bool l = hw1 & 0x0800;
        if ((hw1 & 0xF800) == 0x4800) { // LDR (literal)
            return make_single(true, literal_base + (hw1 & 0xFF) * 4, 4, 0, 1u << ((hw1 >> 8) & 7),
                               (hw1 >> 8) & 7);
        }
        if ((hw1 & 0xF000) == 0x5000) { // register offset
            // Indexed by bits 11 to 9: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH. The stores
            // are the first three, hence op >= 3 for a load; bit 11, the load bit of other forms,
            // is clear for LDRSB.
            static constexpr uint8_t SIZES[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            const unsigned op = (hw1 >> 9) & 7;
            const bool load = op >= 3;
            return make_single(load, r[rn] + r[rm], SIZES[op], 1u << rn | 1u << rm, load ? 1u << rt : 0, rt);
        }
        if ((hw1 & 0xE000) == 0x6000) { // STR/LDR(B) immediate
            const uint32_t size = (hw1 & 0x1000) ? 1 : 4;
            return make_single(l, r[rn] + imm5 * size, size, 1u << rn, l ? 1u << rt : 0, rt);
        }
        if ((hw1 & 0xF000) == 0x8000) { // STRH/LDRH immediate
            return make_single(l, r[rn] + imm5 * 2, 2, 1u << rn, l ? 1u << rt : 0, rt);
        }
        if ((hw1 & 0xF000) == 0x9000) { // SP-relative
            return make_single(l, r[13] + (hw1 & 0xFF) * 4, 4, 1u << 13, l ? 1u << ((hw1 >> 8) & 7) : 0,
                               (hw1 >> 8) & 7);
        }
        if ((hw1 & 0xFE00) == 0xB400) { // PUSH
            // Bit 8 stands for LR and counts like R0 to R7. The stack grows down, so PUSH {R4, LR}
            // with SP = 0x20001000 covers 0x20000FF8 up to 0x20001000.
            const uint32_t n = std::popcount(unsigned(hw1 & 0x1FF));
            return make_access(false, r[13] - 4 * n, 4 * n, 1u << 13, 1u << 13);
        }
        if ((hw1 & 0xFE00) == 0xBC00) { // POP
            const uint32_t n = std::popcount(unsigned(hw1 & 0x1FF));
            // Bit 8 means PC here and moves to bit 15 of the mask: POP {R4, PC} writes R4, SP and
            // PC, 0xA010.
            const uint32_t list = (hw1 & 0xFF) | ((hw1 & 0x100) ? 1u << 15 : 0);
            return make_access(true, r[13], 4 * n, 1u << 13, list | 1u << 13);
        }
        if ((hw1 & 0xF000) == 0xC000) { // STM/LDM
            const unsigned base = (hw1 >> 8) & 7;
            const uint32_t n = std::popcount(unsigned(hw1 & 0xFF));
            // The base counts as written in every case. An LDM with the base in its list does no
            // writeback but loads the base instead, so the mask holds either way.
            return make_access(l, r[base], 4 * n, 1u << base, (l ? hw1 & 0xFFu : 0) | 1u << base);
        }
        return {};
    }
    const unsigned rn = hw1 & 0xF, rt = hw2 >> 12;
    const uint32_t base = rn == 15 ? literal_base : r[rn];
    const bool l = hw1 & 0x0010;
    if ((hw1 & 0xFE40) == 0xE800) { // LDM/STM (IA, DB)
        // Bits 8 and 7 give the direction: 1 goes up from the base, 2 ends just below it. LDMDB of
        // three registers from 0x20000100 reads from 0x200000F4.
        const unsigned op = (hw1 >> 7) & 3;
        const uint32_t n = std::popcount(unsigned(hw2));
        const uint32_t wb = (hw1 & 0x20) ? 1u << rn : 0;
        if (op == 1) {
            return make_access(l, base, 4 * n, 1u << rn, (l ? hw2 : 0) | wb);
        }
        if (op == 2) {
            return make_access(l, base - 4 * n, 4 * n, 1u << rn, (l ? hw2 : 0) | wb);
        }
        return {};
    }
    if ((hw1 & 0xFE40) == 0xE840) { // dual, exclusive, table branch
        const bool p = hw1 & 0x0100, u = hw1 & 0x0080, w = hw1 & 0x0020;
        // The exclusives and table branches have both P and W clear, so this test must come first
        // to separate them.
        if (p || w) { // LDRD/STRD (immediate)
            const uint32_t imm = (hw2 & 0xFF) * 4;
            const uint32_t offset_address = u ? base + imm : base - imm;
            const uint32_t written = (l ? (1u << rt | 1u << ((hw2 >> 8) & 0xF)) : 0) | (w ? 1u << rn : 0);
            // With P clear the access uses the unchanged base and the offset goes only into the
            // writeback.
            return make_access(l, p ? offset_address : base, 8, 1u << rn, written);
        }
        if (!u) { // LDREX/STREX
            // STREX writes a status register, so even the store reports a written register. Its
            // number is in bits 11 to 8 here, but in bits 3 to 0 for the byte and halfword forms
            // below.
            return make_access(l, base + (hw2 & 0xFF) * 4, 4, 1u << rn,
                               l ? 1u << rt : 1u << ((hw2 >> 8) & 0xF));
        }
        const unsigned op3 = (hw2 >> 4) & 0xF, rm = hw2 & 0xF;
        if (l && op3 == 0) { // TBB
            return make_access(true, base + r[rm], 1, 1u << rn | 1u << rm, 0);
        }
        if (l && op3 == 1) { // TBH
            return make_access(true, base + 2 * r[rm], 2, 1u << rn | 1u << rm, 0);
        }
        if (op3 == 4 || op3 == 5) { // LDREXB/H, STREXB/H
            return make_access(l, base, op3 == 4 ? 1 : 2, 1u << rn, l ? 1u << rt : 1u << rm);
        }
        return {};
    }
    if ((hw1 & 0xFE00) == 0xF800) { // single load/store
        const unsigned size_field = (hw1 >> 5) & 3;
        if (size_field == 3) {
            return {};
        }
        const uint32_t size = 1u << size_field;
        const uint32_t written = l && rt != 15 ? 1u << rt : 0;
        // Tested ahead of the imm12 form, because bit 7 means something else for each: here it is
        // the sign of the offset, there it selects the encoding.
        if (rn == 15) { // literal
            const uint32_t imm = hw2 & 0xFFF;
            return make_single(true, (hw1 & 0x80) ? literal_base + imm : literal_base - imm, size, 0, written,
                               rt);
        }
        if (hw1 & 0x0080) { // imm12
            return make_single(l, base + (hw2 & 0xFFF), size, 1u << rn, written, rt);
        }
        if (hw2 & 0x0800) { // imm8 with index/writeback
            const bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
            const uint32_t imm = hw2 & 0xFF;
            const uint32_t address = p ? (u ? base + imm : base - imm) : base;
            if (!w) {
                return make_single(l, address, size, 1u << rn, written, rt);
            }
            // Writeback changes the base as well as rt, so this is not a single access and the
            // base joins the written mask.
            return make_access(l, address, size, 1u << rn, written | 1u << rn);
        }
        // The index may be shifted by up to 3: Rm = 5 with LSL #2 adds 20. Other values in these
        // bits fall through to the invalid result.
        if ((hw2 & 0x0FC0) == 0) { // register offset, LSL #0-3
            const unsigned rm = hw2 & 0xF;
            return make_single(l, base + (r[rm] << ((hw2 >> 4) & 3)), size, 1u << rn | 1u << rm, written, rt);
        }
    }
    return {};
}

// A spare bit is harmless, but a missing one would tell a caller that a register does not matter
// when it does. Register fields are therefore taken at face value, and forms that match no test,
// such as PUSH, CBZ or SVC, answer with all sixteen.
uint32_t read_registers(uint16_t hw1, uint16_t hw2) {
    constexpr uint32_t ALL = 0xFFFF;
    constexpr uint32_t SP = 1u << 13, PC = 1u << 15;
    const auto reg = [](unsigned n) { return 1u << (n & 0xF); };
    if (!is_32bit(hw1)) {
        const unsigned top = hw1 >> 11;
        if (top <= 0x02) { // LSL, LSR, ASR immediate
            return reg((hw1 >> 3) & 7);
        }
        if (top == 0x03) { // ADD/SUB register and imm3
            return reg((hw1 >> 3) & 7) | ((hw1 & 0x0400) ? 0 : reg((hw1 >> 6) & 7));
        }
        if (top == 0x04) { // MOV imm8
            return 0;
        }
        if (top <= 0x07) { // CMP/ADD/SUB imm8
            return reg((hw1 >> 8) & 7);
        }
        if ((hw1 & 0xFC00) == 0x4000) { // data processing: Rdn and Rm
            return reg(hw1 & 7) | reg((hw1 >> 3) & 7);
        }
        if ((hw1 & 0xFC00) == 0x4400) { // high registers, BX, BLX: Rdn and Rm
            // The destination number is split, with its top bit in bit 7: in 0x4687, MOV PC, R0,
            // the 8 from bit 7 and the low 7 make 15.
            return reg(((hw1 >> 4) & 8) | (hw1 & 7)) | reg((hw1 >> 3) & 0xF);
        }
        if ((hw1 & 0xF800) == 0x4800) { // LDR literal
            return PC;
        }
        if ((hw1 & 0xF000) == 0x5000) { // load/store register offset: Rm, Rn, Rt
            return reg((hw1 >> 6) & 7) | reg((hw1 >> 3) & 7) | reg(hw1 & 7);
        }
        if (top >= 0x0C && top <= 0x11) { // load/store immediate offset: Rn, Rt
            return reg((hw1 >> 3) & 7) | reg(hw1 & 7);
        }
        if ((hw1 & 0xF000) == 0x9000) { // load/store SP-relative
            return SP | reg((hw1 >> 8) & 7);
        }
        if ((hw1 & 0xF000) == 0xA000) { // ADR, ADD Rd, SP
            return (hw1 & 0x0800) ? SP : PC;
        }
        if ((hw1 & 0xF000) == 0xD000 && (hw1 & 0x0F00) < 0x0E00) { // B<cond>
            return 0;
        }
        if ((hw1 & 0xF800) == 0xE000) { // B
            return 0;
        }
        return ALL;
    }
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) { // branches and miscellaneous control
        // Bits 14 and 12 of hw2 tell the branches apart: bit 12 alone is B.W, both are BL. With
        // neither set it is a conditional branch, unless bits 9 to 7 of hw1 are all ones, which
        // marks MSR, MRS, hints and barriers.
        if ((hw2 & 0x5000) == 0x1000 || (hw2 & 0x5000) == 0x5000) {
            return 0; // B.W, BL
        }
        if ((hw2 & 0x5000) == 0 && (hw1 & 0x0380) != 0x0380) {
            return 0; // B<cond>.W
        }
        return ALL;
    }
    if ((hw1 & 0xFA00) == 0xF000 && !(hw2 & 0x8000)) { // data processing, modified immediate: Rn
        return reg(hw1 & 0xF);
    }
    if ((hw1 & 0xFA00) == 0xF200 && !(hw2 & 0x8000)) { // plain binary immediate: Rn, and Rd (MOVT, BFI)
        return reg(hw1 & 0xF) | reg((hw2 >> 8) & 0xF);
    }
    if ((hw1 & 0xFE00) == 0xEA00) { // data processing, shifted register: Rn, Rm (and Rd)
        return reg(hw1 & 0xF) | reg(hw2 & 0xF) | reg((hw2 >> 8) & 0xF);
    }
    if ((hw1 & 0xFE00) == 0xF800) { // single loads and stores: Rn, Rt, Rm
        // In the immediate forms the low bits of hw2 belong to the offset, so LDR R0, [R1, #4]
        // also reports R4. That is one of the spare bits the superset allows.
        return reg(hw1 & 0xF) | reg(hw2 >> 12) | reg(hw2 & 0xF);
    }
    return ALL;
}

uint32_t written_registers(uint16_t hw1, uint16_t hw2) {
    constexpr uint32_t ALL = 0xFFFF;
    constexpr uint32_t SP = 1u << 13, LR = 1u << 14, PC = 1u << 15;
    // Zeroed registers are enough: written_regs depends only on the encoding, and the addresses
    // worked out from them are dropped.
    uint32_t r[16] = {};
    const Access a = decode_access(hw1, hw2, r);
    if (a.valid) {
        return a.written_regs;
    }
    if (!is_32bit(hw1)) {
        const unsigned top = hw1 >> 11;
        if (top <= 0x03) { // shifts, ADD/SUB register and imm3
            return 1u << (hw1 & 7);
        }
        if (top <= 0x07) { // MOV/CMP/ADD/SUB imm8
            // CMP changes no register but shares this answer with MOV, ADD and SUB, which keeps
            // the result a superset.
            return 1u << ((hw1 >> 8) & 7);
        }
        if ((hw1 & 0xFC00) == 0x4000) { // data processing
            return 1u << (hw1 & 7);
        }
        if ((hw1 & 0xFC00) == 0x4400) { // high registers, BX, BLX
            // BLX has to be tested ahead of the 0x4700 mask, which matches it as well but would
            // leave out LR.
            if ((hw1 & 0xFF80) == 0x4780) {
                return LR | PC;
            }
            if ((hw1 & 0xFF00) == 0x4700 || (hw1 & 0xFF00) == 0x4500) {
                return (hw1 & 0xFF00) == 0x4700 ? PC : 0;
            }
            return 1u << (((hw1 >> 4) & 8) | (hw1 & 7));
        }
        if ((hw1 & 0xF000) == 0xA000) { // ADR, ADD Rd, SP
            return 1u << ((hw1 >> 8) & 7);
        }
        if ((hw1 & 0xFF00) == 0xB000) { // ADD/SUB SP, #imm
            return SP;
        }
        // The mask 0xF500 ignores bits 11 and 9, so one test catches the CBZ and CBNZ prefixes
        // 0xB1, 0xB3, 0xB9 and 0xBB.
        if ((hw1 & 0xF500) == 0xB100 || (hw1 & 0xFF00) == 0xBF00 || (hw1 & 0xFFE8) == 0xB660 ||
            (hw1 & 0xF000) == 0xD000 || (hw1 & 0xF800) == 0xE000 || (hw1 & 0xFF00) == 0xBE00) {
            return 0; // CBZ/CBNZ, IT and hints, CPS, B<cond>, SVC, B, BKPT
        }
        if ((hw1 & 0xFF00) == 0xB200 || (hw1 & 0xFF00) == 0xBA00) { // extends, REV
            return 1u << (hw1 & 7);
        }
        return ALL;
    }
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) { // branches and miscellaneous control
        if ((hw2 & 0x5000) == 0x5000) {
            return LR; // BL
        }
        if ((hw1 & 0xFFE0) == 0xF3E0) {
            return 1u << ((hw2 >> 8) & 0xF); // MRS
        }
        return 0;
    }
    if ((hw1 & 0xFF80) == 0xFB80) { // long multiplies and divides
        // A long multiply writes two registers, the low word's in bits 15 to 12 and the high
        // word's in bits 11 to 8. Divides hold ones in the upper field, so UDIV R0, R1, R2
        // (0xFBB1, 0xF0F2) reports 0x8001: R0 and a spare PC bit.
        return 1u << (hw2 >> 12) | 1u << ((hw2 >> 8) & 0xF);
    }
    if ((hw1 & 0xFE00) == 0xEA00 || (hw1 & 0xF800) == 0xF000 || (hw1 & 0xFF00) == 0xFA00 ||
        (hw1 & 0xFF80) == 0xFB00) { // data processing, multiplies
        return 1u << ((hw2 >> 8) & 0xF);
    }
    return ALL;
}

namespace {

// Cycle costs of the timing table that are not 1.
constexpr uint8_t LOAD_STORE_CYCLES = 2;
constexpr uint8_t DUAL_CYCLES = 3; // LDRD/STRD: 1 + N with N = 2
constexpr uint8_t MLA_CYCLES = 2;
constexpr uint8_t LONG_MULTIPLY_CYCLES = 4;
constexpr uint8_t DIVIDE_CYCLES = 7;

// Fields left alone keep their defaults of one cycle and no flags. A write to PC is only flagged,
// not charged: block_cycles adds the refill to the block that follows the branch.
InstructionTiming time_16(uint16_t hw) {
    InstructionTiming t;
    t.length = 2;
    if ((hw & 0xFC00) == 0x4400) { // ADD/CMP/MOV high registers, BX, BLX
        if ((hw & 0xFF00) == 0x4700) {
            t.writes_pc = true;
        } else if ((hw & 0x0300) != 0x0100 && (hw & 0x87) == 0x87) {
            // Rd is 15 when bit 7 and bits 2 to 0 are all set, hence 0x87. The test of bits 9 and
            // 8 keeps out CMP, which has the same layout but writes no register.
            t.writes_pc = true; // ADD PC, Rm / MOV PC, Rm
        }
        return t;
    }
    if ((hw & 0xF800) == 0x4800) { // LDR (literal)
        t.cycles = LOAD_STORE_CYCLES;
        t.flash_literal = true;
        return t;
    }
    if ((hw & 0xF000) == 0x5000) { // load/store, register offset
        t.cycles = LOAD_STORE_CYCLES;
        t.store = ((hw >> 9) & 7) < 3;
        return t;
    }
    if ((hw & 0xE000) == 0x6000 || (hw & 0xE000) == 0x8000) { // LDR/STR(B/H) immediate, SP-relative
        t.cycles = LOAD_STORE_CYCLES;
        t.store = !(hw & 0x0800);
        return t;
    }
    // The mask leaves bit 11 (pop) and bit 8 (LR or PC) open, so one test takes all four prefixes.
    // POP {R4, PC} has n = 2 and costs 3 cycles before the refill.
    if ((hw & 0xF600) == 0xB400) { // PUSH / POP: 1 + N (+P with PC)
        const unsigned n = std::popcount(unsigned(hw & 0x1FF));
        t.cycles = uint8_t(1 + n);
        t.store = !(hw & 0x0800);
        t.writes_pc = (hw & 0x0800) && (hw & 0x0100);
        return t;
    }
    if ((hw & 0xFFE8) == 0xB660) { // CPSIE / CPSID
        t.special = true;
        return t;
    }
    if ((hw & 0xFF00) == 0xBF00) { // IT and the hints
        // A zero low nibble marks a hint such as NOP (0xBF00); any other value is the mask of an
        // IT.
        t.it = (hw & 0x000F) != 0;
        t.sev = hw == 0xBF40;
        return t;
    }
    if ((hw & 0xF000) == 0xC000) { // STM / LDM: 1 + N
        t.cycles = uint8_t(1 + std::popcount(unsigned(hw & 0xFF)));
        t.store = !(hw & 0x0800);
        return t;
    }
    return t; // data processing, MUL, CBZ/CBNZ, B<cond>, B, SVC: 1
}

InstructionTiming time_32(uint16_t hw1, uint16_t hw2) {
    InstructionTiming t;
    t.length = 4;
    const bool l = hw1 & 0x0010;
    if ((hw1 & 0xFE40) == 0xE800) { // LDM / STM: 1 + N (+P with PC)
        t.cycles = uint8_t(1 + std::popcount(unsigned(hw2)));
        t.store = !l;
        t.writes_pc = l && (hw2 & 0x8000);
        return t;
    }
    if ((hw1 & 0xFE40) == 0xE840) { // dual, exclusive, table branch
        const bool p = hw1 & 0x0100, u = hw1 & 0x0080, w = hw1 & 0x0020;
        if (p || w) {
            t.cycles = DUAL_CYCLES;
            t.store = !l;
            t.flash_literal = (hw1 & 0xF) == 15;
            return t;
        }
        t.cycles = LOAD_STORE_CYCLES;
        if (!u) { // LDREX / STREX
            t.store = !l;
            t.exclusive_load = l;
            return t;
        }
        const unsigned op3 = (hw2 >> 4) & 0xF;
        if (l && (op3 == 0 || op3 == 1)) { // TBB / TBH: a load and a branch
            t.writes_pc = true;
            // A table branch based on PC reads its table from beside the code, so that read meets
            // the same flash wait states as a literal load.
            t.flash_literal = (hw1 & 0xF) == 15;
            return t;
        }
        t.store = !l;
        t.exclusive_load = l;
        return t;
    }
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) { // branches and miscellaneous control
        const unsigned op1 = (hw2 >> 12) & 5;
        if (op1 != 0 || (hw1 & 0x0380) != 0x0380) {
            t.writes_pc = true; // B, B<cond>, BL
            return t;
        }
        if ((hw1 & 0xFFF0) == 0xF3B0 && ((hw2 >> 4) & 0xF) == 6) { // ISB
            // ISB refills the pipeline without being flagged as a branch, so it carries the refill
            // in its own cost: 1 + 2 = 3.
            t.cycles = 1 + BRANCH_REFILL_CYCLES;
            return t;
        }
        if (hw1 == 0xF3AF && (hw2 & 0xFF) == 0x04) {
            t.sev = true;
        }
        t.special = (hw1 & 0xFFE0) == 0xF380; // MSR
        return t;                             // MSR, MRS, hints, DMB, DSB, CLREX: 1
    }
    if ((hw1 & 0xFE00) == 0xF800) { // single loads and stores, preload
        t.cycles = LOAD_STORE_CYCLES;
        t.store = !l;
        const unsigned rn = hw1 & 0xF, rt = hw2 >> 12;
        t.flash_literal = rn == 15;
        t.writes_pc = l && rt == 15;
        return t;
    }
    if ((hw1 & 0xFF80) == 0xFB00) { // MUL, MLA, MLS
        // MUL has the layout of MLA with 15 in the Ra field. MLS fails the first test and MLA the
        // second, so only MUL stays at 1 cycle.
        const bool accumulate = ((hw2 >> 4) & 0xF) != 0 || (hw2 >> 12) != 15;
        t.cycles = accumulate ? MLA_CYCLES : 1;
        return t;
    }
    if ((hw1 & 0xFF80) == 0xFB80) { // long multiplies, divides
        // Values 1 and 3 are SDIV and UDIV; the long multiplies have even values.
        const unsigned op1 = (hw1 >> 4) & 7;
        t.cycles = (op1 == 1 || op1 == 3) ? DIVIDE_CYCLES : LONG_MULTIPLY_CYCLES;
        return t;
    }
    return t; // data processing, shifts, extends, coprocessor: 1
}

} // namespace

InstructionTiming time_instruction(uint16_t hw1, uint16_t hw2) {
    return is_32bit(hw1) ? time_32(hw1, hw2) : time_16(hw1);
}

// The range has to start on an instruction boundary, since the second half of a 32-bit instruction
// would be timed as an instruction of its own.
BlockTiming time_code(const uint8_t* code, uint32_t size, uint32_t address) {
    BlockTiming b;
    uint32_t offset = 0;
    while (offset + 2 <= size) {
        uint16_t hw[2] = {0, 0};
        std::memcpy(&hw[0], code + offset, 2);
        // A 32-bit instruction cut off by the end of the range is timed with a zero second half
        // instead of reading past the buffer. Its length of 4 then takes offset beyond size and
        // ends the loop.
        if (is_32bit(hw[0]) && offset + 4 <= size) {
            std::memcpy(&hw[1], code + offset + 2, 2);
        }
        const InstructionTiming t = time_instruction(hw[0], hw[1]);
        ++b.instructions;
        b.cycles += t.cycles;
        b.literal_loads += t.flash_literal ? 1 : 0;
        b.stores += t.store ? 1 : 0;
        b.has_it |= t.it;
        b.has_exclusive_load |= t.exclusive_load;
        b.has_sev |= t.sev;
        b.has_special |= t.special;
        offset += t.length;
    }
    if (size != 0) {
        // Counts from the 8-byte line of the first byte to that of the last: 4 bytes at 0x08000006
        // end at 0x08000009 and span 2 lines. An empty range has no last byte and keeps 0.
        b.lines = ((address + size - 1) >> 3) - (address >> 3) + 1;
    }
    return b;
}

} // namespace qxsim
