// ThumbCore's decoder: ARMv7-M encodings to Ops, here the 32-bit Thumb-2 instructions of the
// Cortex-M3 and the entry point (the 16-bit ones are in thumb_core_decode16.cpp). Encodings the M3
// does not have (the DSP and floating-point extensions, ARM-state interworking) decode to
// K_UNDEFINED, as do the unpredictable forms that write PC where the instruction set allows no
// branch and stores of PC.
#include "sim/cpu/thumb_core_internal.hpp"

namespace qxsim::thumb_detail {

namespace {

using namespace decoding;

// --- 32-bit instructions --------------------------------------------------------------------------

// ThumbExpandImm_C: the value, and whether (and which) carry it gives.
Op modified_immediate(Op o, uint32_t imm12) {
    const uint32_t imm8 = imm12 & 0xFF;
    // With the top two bits clear, the byte is only replicated, so no carry flag is added: imm12 =
    // 0x1AB gives 0x00AB00AB.
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
        case 0:
            o.imm = imm8;
            break;
        case 1:
            o.imm = imm8 * 0x00010001u;
            break;
        case 2:
            o.imm = imm8 * 0x01000100u;
            break;
        default:
            o.imm = imm8 * 0x01010101u;
            break;
        }
        return o;
    }
    // Bit 7 of imm12 belongs to the rotation, and the byte's own top bit is implied to be 1. Since
    // imm12 is at least 0x400 here, rot is 8 to 31 and neither shift reaches 0 or 32, which would
    // be undefined for the left shift. Example: 0x4FF gives rot 9 and byte 0xFF, so the value is
    // 0x7F800000.
    const uint32_t unrotated = 0x80 | (imm12 & 0x7F);
    const unsigned rot = imm12 >> 7;
    o.imm = (unrotated >> rot) | (unrotated << (32 - rot));
    // F_IMMC says that the immediate supplies a carry, F_IMMC1 that this carry is 1; it is bit 31
    // of the rotated value. 0x47F gives 0xFF000000 and sets both.
    o.flags |= F_IMMC;
    if (o.imm >> 31) {
        o.flags |= F_IMMC1;
    }
    return o;
}

// Data processing with a modified immediate or a shifted register: the op field (hw1[8:5]) picks
// the same operations in both.
bool data_processing_op(unsigned opc, unsigned d, unsigned n, bool s, Alu& op, unsigned& rd, unsigned& rn) {
    rd = d;
    rn = n;
    switch (opc) {
    case 0x0:
        // Register 15 as destination turns the operation into a compare only together with S.
        // Without S it stays AND and is rejected below as a write to PC; EOR, ADD and SUB work
        // alike.
        op = (d == 15 && s) ? TST : AND;
        break;
    case 0x1:
        op = BIC;
        break;
    case 0x2:
        // First operand 15 means "no first operand" for ORR and ORN, which makes them MOV and MVN.
        op = n == 15 ? MOV : ORR;
        break;
    case 0x3:
        op = n == 15 ? MVN : ORN;
        break;
    case 0x4:
        op = (d == 15 && s) ? TEQ : EOR;
        break;
    case 0x8:
        op = (d == 15 && s) ? CMN : ADD;
        break;
    case 0xA:
        op = ADC;
        break;
    case 0xB:
        op = SBC;
        break;
    case 0xD:
        op = (d == 15 && s) ? CMP : SUB;
        break;
    case 0xE:
        op = RSB;
        break;
    default:
        return false;
    }
    // Compares are sorted out before the test for d == 15, because 15 is part of their encoding
    // and not a destination.
    const bool compare = op == TST || op == TEQ || op == CMN || op == CMP;
    if (compare) {
        rd = 0;
    } else if (d == 15) {
        return false; // a write to PC the instruction set does not allow
    }
    // MOV and MVN came from n == 15, so that field is cleared; for the other operations 15 would
    // be PC as an operand, which is refused.
    if (op == MOV || op == MVN) {
        rn = 0;
    } else if (n == 15) {
        return false;
    }
    return true;
}

// Picks the operation from size and sign, then the addressing form, and only at the end treats
// destination 15, so a hint or a load to PC passes the same addressing checks as other loads.
Op decode_load_store_single(uint32_t address, uint32_t hw1, uint32_t hw2) {
    const bool sign = bit(hw1, 8), load = bit(hw1, 4);
    const unsigned size = bits(hw1, 6, 5), n = bits(hw1, 3, 0), t = bits(hw2, 15, 12);
    // There is no size 3, no sign-extending store and no sign-extending word load. The LDR in the
    // second row of the table below is therefore never selected.
    if (size == 3 || (sign && (!load || size == 2))) {
        return undefined(4);
    }
    static constexpr Mem loads[2][3] = {{LDRB, LDRH, LDR}, {LDRSB, LDRSH, LDR}};
    static constexpr Mem stores[3] = {STRB, STRH, STR};
    const Mem op = load ? loads[sign][size] : stores[size];
    const bool hint = load && t == 15 && size != 2; // PLD, PLI and the unallocated hints

    Op o;
    // This must be tested before the other forms: with PC as base, hw1[7] is the add/subtract bit
    // and no longer tells the 12-bit offset form from the 8-bit one. The address is computed now,
    // so the Op holds only for the address it was decoded at.
    if (n == 15) {
        if (!load) {
            return undefined(4);
        }
        const uint32_t imm12 = bits(hw2, 11, 0);
        const uint32_t base = literal_base(address);
        o = mem(op, MODE_ABS, 4, t, 0, bit(hw1, 7) ? base + imm12 : base - imm12);
    } else if (bit(hw1, 7)) {
        o = mem(op, MODE_IMM, 4, t, n, bits(hw2, 11, 0));
    } else if (bit(hw2, 11)) {
        const unsigned puw = bits(hw2, 10, 8);
        const uint32_t imm8 = bits(hw2, 7, 0);
        // A subtracted offset is kept as its two's complement, so that adding it modulo 2^32
        // subtracts: 4 becomes 0xFFFFFFFC.
        const uint32_t offset = bit(puw, 1) ? imm8 : uint32_t(-int32_t(imm8));
        // P and W both clear would be post-indexing without write-back, which is not an encoding.
        if ((puw & 5) == 0) {
            return undefined(4);
        }
        // P clear is post-indexed, P with W is pre-indexed with write-back, P alone is a plain
        // offset. For example PUW = 011 adds the offset after the access, and 100 subtracts it
        // without changing the base.
        const Mode mode = (puw & 4) == 0 ? MODE_POST : (puw & 1) ? MODE_PRE : MODE_IMM;
        // Write-back to the register being transferred would give it two values, and a hint has no
        // write-back form.
        if (mode != MODE_IMM && (hint || n == t)) {
            return undefined(4);
        }
        o = mem(op, mode, 4, t, n, offset); // PUW = 110: the unprivileged form, run as privileged
    } else if (bits(hw2, 11, 6) == 0) {
        const unsigned m = bits(hw2, 3, 0);
        if (m == 13 || m == 15) {
            return undefined(4);
        }
        o = mem_reg(op, 4, t, n, m, bits(hw2, 5, 4));
    } else {
        return undefined(4);
    }
    // A hint returns here, after the addressing checks, so a malformed one is still undefined and
    // a valid one makes no memory access.
    if (hint) {
        return make(K_NOP, 4);
    }
    if (t == 15) {
        if (!load) {
            return undefined(4);
        }
        // LDR PC: the addressing form goes into a; the kind is the branch.
        o.a = uint8_t(o.kind - K_LDR_IMM);
        // The kind is replaced only after the addressing form was taken from it. Only word loads
        // get here, as the narrower ones with t == 15 have returned as hints; the subtraction
        // relies on the word-load kinds following K_LDR_IMM in the enumeration.
        o.kind = K_LDR_PC;
    }
    return o;
}

// Decodes the increment-after (opc 1) and decrement-before (opc 2) forms; the register list
// travels unchanged in imm, where ends_block() later looks for PC.
Op decode_load_store_multiple(uint32_t hw1, uint32_t hw2) {
    const unsigned opc = bits(hw1, 8, 7), n = bits(hw1, 3, 0);
    const bool wback = bit(hw1, 5), load = bit(hw1, 4);
    if (opc == 0 || opc == 3 || n == 15) {
        return undefined(4);
    }
    uint32_t list = hw2;
    // A load may not name SP, nor LR and PC together; a store may name neither SP nor PC. So a
    // load list of 0x8010 (R4, PC) passes and 0xC010 does not.
    if (load ? (list & 0x2000) || (list & 0xC000) == 0xC000 : (list & 0xA000) != 0) {
        return undefined(4);
    }
    // With write-back, a base that is also in the list would be both transferred and updated.
    if (list == 0 || (wback && (list & (1u << n)))) {
        return undefined(4);
    }
    Op o = make(opc == 1 ? (load ? K_LDM : K_STM) : (load ? K_LDMDB : K_STMDB), 4);
    o.n = uint8_t(n);
    o.imm = list;
    o.flags = wback ? F_WB : 0;
    return o;
}

// Separates three groups that share this encoding space: word exclusives, then byte and halfword
// exclusives with the table branches, and last LDRD and STRD, which take whatever the first two
// tests leave.
Op decode_dual_exclusive(uint32_t address, uint32_t hw1, uint32_t hw2) {
    const unsigned op1 = bits(hw1, 8, 7), op2 = bits(hw1, 5, 4), n = bits(hw1, 3, 0);
    const unsigned t = bits(hw2, 15, 12), t2 = bits(hw2, 11, 8);
    const uint32_t imm8 = bits(hw2, 7, 0);
    if (op1 == 0 && op2 < 2) {
        if (n == 15) {
            return undefined(4);
        }
        Op o = make(op2 == 0 ? K_STREX : K_LDREX, 4);
        o.n = uint8_t(n);
        o.imm = imm8 * 4;
        if (op2 == 0) {
            o.d = uint8_t(t2);
            o.m = uint8_t(t);
            // The status register must differ from base and data, since the status result would
            // otherwise overwrite one of them.
            if (t2 == 15 || t == 15 || t2 == n || t2 == t) {
                return undefined(4);
            }
        } else {
            o.d = uint8_t(t);
            if (t == 15 || t2 != 15) {
                return undefined(4);
            }
        }
        return o;
    }
    if (op1 == 1 && op2 < 2) {
        const unsigned op3 = bits(hw2, 7, 4), rd = bits(hw2, 3, 0);
        if (op2 == 1 && op3 < 2) {
            // Bits 15 to 5 of hw2 are fixed for a table branch; bit 4 tells TBB from TBH.
            if ((hw2 & 0xFFE0) != 0xF000) {
                return undefined(4);
            }
            const unsigned m = bits(hw2, 3, 0);
            // PC is allowed as the base, for a table placed right behind the instruction; SP is
            // not.
            if (m == 13 || m == 15 || n == 13) {
                return undefined(4);
            }
            Op o = make(op3 == 0 ? K_TBB : K_TBH, 4);
            o.n = uint8_t(n);
            o.m = uint8_t(m);
            return o;
        }
        if (op3 != 4 && op3 != 5) {
            return undefined(4);
        }
        if (n == 15) {
            return undefined(4);
        }
        Op o;
        if (op2 == 0) {
            o = make(op3 == 4 ? K_STREXB : K_STREXH, 4);
            // The byte and halfword forms have their status register in hw2[3:0], not in hw2[11:8]
            // as the word STREX does.
            o.d = uint8_t(rd);
            o.m = uint8_t(t);
            if (bits(hw2, 11, 8) != 15 || rd == 15 || t == 15 || rd == n || rd == t) {
                return undefined(4);
            }
        } else {
            o = make(op3 == 4 ? K_LDREXB : K_LDREXH, 4);
            o.d = uint8_t(t);
            if (bits(hw2, 11, 8) != 15 || rd != 15 || t == 15) {
                return undefined(4);
            }
        }
        o.n = uint8_t(n);
        return o;
    }
    // LDRD / STRD: P = hw1[8], U = hw1[7], W = hw1[5].
    const bool p = bit(hw1, 8), u = bit(hw1, 7), w = bit(hw1, 5), load = bit(hw1, 4);
    // The offset counts words, so it reaches 1020 bytes either way; subtracting 8 is stored as
    // 0xFFFFFFF8.
    const uint32_t offset = u ? imm8 * 4 : uint32_t(-int32_t(imm8 * 4));
    // A load into the same register twice and a write-back to a transferred register have no
    // defined result.
    if (t == 15 || t2 == 15 || (load && t == t2) || (w && (n == t || n == t2))) {
        return undefined(4);
    }
    Op o;
    if (n == 15) {
        if (!load || w || !p) {
            return undefined(4);
        }
        o = make(K_LDRD_ABS, 4);
        o.imm = literal_base(address) + offset;
    } else {
        const Kind base = load ? K_LDRD_IMM : K_STRD_IMM;
        // The kinds must stay in the order offset, pre-indexed, post-indexed. P and W both clear
        // cannot arrive here, because those encodings were handled above, so W clear means a plain
        // offset.
        o = make(Kind(base + (!w ? 0 : p ? 1 : 2)), 4);
        o.n = uint8_t(n);
        o.imm = offset;
    }
    o.d = uint8_t(t);
    o.a = uint8_t(t2);
    return o;
}

// The special register numbers of the M profile, shared by MSR and MRS: 0 to 3 and 5 to 7 are
// views of xPSR, 8 and 9 the stack pointers, 16 to 20 the mask registers and CONTROL.
bool valid_sysm(unsigned sysm) {
    return sysm <= 3 || (sysm >= 5 && sysm <= 9) || (sysm >= 16 && sysm <= 20);
}

Op decode_branch_misc(uint32_t address, uint32_t hw1, uint32_t hw2) {
    const unsigned op1 = bits(hw2, 14, 12), op = bits(hw1, 10, 4);
    const uint32_t s = bit(hw1, 10), j1 = bit(hw2, 13), j2 = bit(hw2, 11);
    if ((op1 & 5) == 0) {
        // Condition values 14 and 15 are not conditions here; their space holds MSR, MRS, hints
        // and barriers.
        if ((op & 0x38) != 0x38) {
            // B<c>.W
            const unsigned cond = bits(hw1, 9, 6);
            // J1 and J2 are used as they are, with J2 above J1; the inversion with S applies only
            // to the longer branches below. The 21-bit result reaches about 1 MiB either way.
            const uint32_t imm =
                (s << 20) | (j2 << 19) | (j1 << 18) | (bits(hw1, 5, 0) << 12) | (bits(hw2, 10, 0) << 1);
            Op o = make(K_BCOND, 4);
            o.a = uint8_t(cond);
            // Branches count from the instruction's address plus 4: an offset field of 0x1FFFFC is
            // -4, a branch to itself.
            o.imm = address + 4 + uint32_t(sign_extend(imm, 21));
            return o;
        }
        if ((op & 0x7E) == 0x38) { // MSR
            const unsigned n = bits(hw1, 3, 0), mask = bits(hw2, 11, 10), sysm = bits(hw2, 7, 0);
            if (n == 13 || n == 15 || !valid_sysm(sysm) || bits(hw2, 9, 8) != 0) {
                return undefined(4);
            }
            if (mask != 2) {
                return undefined(4); // without the DSP extension only the NZCVQ mask exists
            }
            Op o = make(K_MSR, 4);
            o.n = uint8_t(n);
            o.a = uint8_t(mask);
            o.imm = sysm;
            return o;
        }
        if (op == 0x3A) { // hints
            if (bits(hw2, 10, 8) != 0) {
                return undefined(4); // no 32-bit CPS on the M profile
            }
            static constexpr Kind hints[5] = {K_NOP, K_YIELD, K_WFE, K_WFI, K_SEV};
            const unsigned hint = bits(hw2, 7, 0);
            // Hint numbers without a kind of their own run as NOP and are not undefined.
            return make(hint < 5 ? hints[hint] : K_NOP, 4);
        }
        if (op == 0x3B) { // miscellaneous control
            switch (bits(hw2, 7, 4)) {
            case 2:
                return make(K_CLREX, 4);
            case 4:
            case 5:
            case 6:
                // DSB, DMB and ISB become one kind, which also ends the block.
                return make(K_BARRIER, 4);
            default:
                return undefined(4);
            }
        }
        if ((op & 0x7E) == 0x3E) { // MRS
            const unsigned d = bits(hw2, 11, 8), sysm = bits(hw2, 7, 0);
            if (d == 13 || d == 15 || !valid_sysm(sysm)) {
                return undefined(4);
            }
            Op o = make(K_MRS, 4);
            o.d = uint8_t(d);
            o.imm = sysm;
            return o;
        }
        return undefined(4); // includes UDF.W (op1 = 010, op = 1111111)
    }
    if ((op1 & 5) == 1 || (op1 & 5) == 5) {
        // The J bits are stored inverted relative to S, so J1 = J2 = 1 makes I1 and I2 copies of
        // the sign, as in a short branch. The 25-bit offset reaches about 16 MiB either way.
        const uint32_t i1 = 1 ^ (j1 ^ s), i2 = 1 ^ (j2 ^ s);
        const uint32_t imm =
            (s << 24) | (i1 << 23) | (i2 << 22) | (bits(hw1, 9, 0) << 12) | (bits(hw2, 10, 0) << 1);
        Op o = make((op1 & 4) ? K_BL : K_B, 4);
        o.imm = address + 4 + uint32_t(sign_extend(imm, 25));
        return o;
    }
    return undefined(4); // BLX (immediate): no ARM state
}

// Here the 12-bit immediate is used as a number and not expanded. What n == 15 means depends on
// the instruction, so each case checks it itself.
Op decode_plain_immediate(uint32_t address, uint32_t hw1, uint32_t hw2) {
    const unsigned opc = bits(hw1, 8, 4), n = bits(hw1, 3, 0), d = bits(hw2, 11, 8);
    const uint32_t imm12 = (bit(hw1, 10) << 11) | (bits(hw2, 14, 12) << 8) | bits(hw2, 7, 0);
    const unsigned imm5 = (bits(hw2, 14, 12) << 2) | bits(hw2, 7, 6); // lsb / shift amount
    const unsigned low5 = bits(hw2, 4, 0);
    if (d == 15 || bit(hw2, 15)) {
        return undefined(4);
    }
    switch (opc) {
    case 0x00: // ADDW, ADR
        if (n == 15) {
            // With PC as base the result is a constant, so ADR becomes a MOV of the finished
            // address.
            return alu_imm(MOV, 4, d, 0, literal_base(address) + imm12);
        }
        return alu_imm(ADD, 4, d, n, imm12);
    case 0x0A: // SUBW, ADR
        if (n == 15) {
            return alu_imm(MOV, 4, d, 0, literal_base(address) - imm12);
        }
        return alu_imm(SUB, 4, d, n, imm12);
    case 0x04: // MOVW
        // For MOVW and MOVT the n field is the top four bits of the immediate: n = 1 with imm12 =
        // 0x234 gives 0x1234.
        return alu_imm(MOV, 4, d, 0, (n << 12) | imm12);
    case 0x0C: { // MOVT
        Op o = make(K_MOVT, 4);
        o.d = uint8_t(d);
        o.imm = ((n << 12) | imm12) << 16;
        return o;
    }
    case 0x10:
    case 0x12:
    case 0x18:
    case 0x1A: { // SSAT, USAT
        const bool asr = bit(opc, 1);
        if (n == 15 || n == 13 || (asr && imm5 == 0) || bit(hw2, 5)) {
            return undefined(4); // ASR #0: SSAT16/USAT16, not on the M3
        }
        Op o = make(opc >= 0x18 ? K_USAT : K_SSAT, 4);
        o.d = uint8_t(d);
        o.n = uint8_t(n);
        o.a = asr ? SH_ASR : SH_LSL;
        o.sh = uint8_t(imm5);
        // SSAT encodes its width minus one, USAT the width itself. A field of 7 saturates to 8
        // signed bits (-128 to 127) or to 7 unsigned bits (0 to 127).
        o.imm = opc >= 0x18 ? low5 : low5 + 1;
        return o;
    }
    case 0x14:
    case 0x1C: { // SBFX, UBFX
        // low5 is the width minus one, so the sum is the highest bit taken and must stay within
        // the register: lsb 8 with low5 7 takes bits 15 to 8.
        if (n == 15 || n == 13 || imm5 + low5 > 31 || bit(hw2, 5)) {
            return undefined(4);
        }
        Op o = make(opc == 0x1C ? K_UBFX : K_SBFX, 4);
        o.d = uint8_t(d);
        o.n = uint8_t(n);
        o.sh = uint8_t(imm5);
        o.a = uint8_t(low5);
        return o;
    }
    case 0x16: { // BFI, BFC
        // For BFI and BFC low5 is the highest bit of the field, not a width as in SBFX and UBFX,
        // so it may not lie below lsb. Inserting 8 bits at bit 4 has low5 = 11, and a carries that
        // bit number.
        if (low5 < imm5 || n == 13 || bit(hw2, 5)) {
            return undefined(4);
        }
        Op o = make(n == 15 ? K_BFC : K_BFI, 4);
        o.d = uint8_t(d);
        o.n = uint8_t(n == 15 ? 0 : n);
        o.sh = uint8_t(imm5);
        o.a = uint8_t(low5);
        return o;
    }
    default:
        return undefined(4);
    }
}

// Register shifts, extensions and the bit-reversal group, told apart by op1 and the top bits of
// op2.
Op decode_data_register(uint32_t hw1, uint32_t hw2) {
    const unsigned op1 = bits(hw1, 7, 4), op2 = bits(hw2, 7, 4);
    const unsigned n = bits(hw1, 3, 0), d = bits(hw2, 11, 8), m = bits(hw2, 3, 0);
    if (bits(hw2, 15, 12) != 15 || d == 15 || m == 15) {
        return undefined(4);
    }
    if (op2 == 0 && op1 < 8) {
        static constexpr Kind shifts[4] = {K_LSL_RR, K_LSR_RR, K_ASR_RR, K_ROR_RR};
        if (n == 15) {
            return undefined(4);
        }
        // The upper bits of op1 choose the shift and its lowest bit is S.
        Op o = regs3(shifts[op1 >> 1], 4, d, n, m);
        o.flags = (op1 & 1) ? F_S : 0;
        return o;
    }
    if (op1 < 8 && (op2 & 8)) {
        static constexpr Kind ext[8] = {K_SXTH, K_UXTH, K_UNDEFINED, K_UNDEFINED,
                                        K_SXTB, K_UXTB, K_UNDEFINED, K_UNDEFINED};
        if (n != 15 || bit(hw2, 6)) {
            return undefined(4); // the extend-and-add forms belong to the DSP extension
        }
        Op o = make(ext[op1], 4);
        o.d = uint8_t(d);
        o.m = uint8_t(m);
        // The extension first rotates its source by 0, 8, 16 or 24 bits.
        o.sh = uint8_t(bits(hw2, 5, 4) * 8);
        return o;
    }
    if ((op1 & 0xC) == 8 && (op2 & 0xC) == 8) {
        static constexpr Kind misc[4][4] = {
            {K_UNDEFINED, K_UNDEFINED, K_UNDEFINED, K_UNDEFINED},
            {K_REV, K_REV16, K_RBIT, K_REVSH},
            {K_UNDEFINED, K_UNDEFINED, K_UNDEFINED, K_UNDEFINED},
            {K_CLZ, K_UNDEFINED, K_UNDEFINED, K_UNDEFINED},
        };
        // These instructions encode their single source register twice, and both copies must
        // agree.
        if (n != m) {
            return undefined(4);
        }
        Op o = make(misc[op1 & 3][op2 & 3], 4);
        o.d = uint8_t(d);
        o.m = uint8_t(m);
        return o;
    }
    return undefined(4);
}

Op decode_multiply(uint32_t hw1, uint32_t hw2) {
    const unsigned op1 = bits(hw1, 6, 4), op2 = bits(hw2, 5, 4);
    const unsigned n = bits(hw1, 3, 0), a = bits(hw2, 15, 12), d = bits(hw2, 11, 8), m = bits(hw2, 3, 0);
    if (op1 != 0 || bits(hw2, 7, 6) != 0 || op2 > 1 || d == 15 || n == 15 || m == 15 || d == 13) {
        return undefined(4);
    }
    // Accumulator 15 means no accumulator, which makes MLA a MUL; MLS has no such form and is
    // refused next.
    Op o = make(op2 == 1 ? K_MLS : a == 15 ? K_MUL : K_MLA, 4);
    if (o.kind == K_MLS && a == 15) {
        return undefined(4);
    }
    o.d = uint8_t(d);
    o.n = uint8_t(n);
    o.m = uint8_t(m);
    o.a = uint8_t(a);
    return o;
}

Op decode_long_multiply(uint32_t hw1, uint32_t hw2) {
    const unsigned op1 = bits(hw1, 6, 4), op2 = bits(hw2, 7, 4);
    const unsigned n = bits(hw1, 3, 0), lo = bits(hw2, 15, 12), hi = bits(hw2, 11, 8), m = bits(hw2, 3, 0);
    if (n == 15 || m == 15 || n == 13 || m == 13) {
        return undefined(4);
    }
    // Division has a single result, taken from the field that holds the high half in the long
    // multiplies; the low field must be all ones.
    if ((op1 == 1 || op1 == 3) && op2 == 15) {
        if (lo != 15 || hi == 15 || hi == 13) {
            return undefined(4);
        }
        return regs3(op1 == 1 ? K_SDIV : K_UDIV, 4, hi, n, m);
    }
    // The two halves of the result need two different registers.
    if (op2 != 0 || lo == 15 || hi == 15 || lo == 13 || hi == 13 || lo == hi) {
        return undefined(4);
    }
    Kind kind;
    switch (op1) {
    case 0:
        kind = K_SMULL;
        break;
    case 2:
        kind = K_UMULL;
        break;
    case 4:
        kind = K_SMLAL;
        break;
    case 6:
        kind = K_UMLAL;
        break;
    default:
        return undefined(4);
    }
    Op o = make(kind, 4);
    o.d = uint8_t(lo);
    o.a = uint8_t(hi);
    o.n = uint8_t(n);
    o.m = uint8_t(m);
    return o;
}

Op decode32(uint32_t address, uint32_t hw1, uint32_t hw2) {
    // This has to come first: coprocessor encodings with op1 == 1 would otherwise reach the
    // shifted-register branch below.
    if ((hw1 & 0xEC00) == 0xEC00) {
        return make(K_COPROCESSOR, 4);
    }
    const unsigned op1 = bits(hw1, 12, 11), op2 = bits(hw1, 10, 4);
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) {
            return decode_load_store_multiple(hw1, hw2);
        }
        if ((op2 & 0x64) == 0x04) {
            return decode_dual_exclusive(address, hw1, hw2);
        }
        // Data processing (shifted register).
        const unsigned opc = bits(hw1, 8, 5), n = bits(hw1, 3, 0), d = bits(hw2, 11, 8), m = bits(hw2, 3, 0);
        const bool s = bit(hw1, 4);
        Alu op;
        unsigned rd, rn;
        if (bit(hw2, 15) || m == 15 || !data_processing_op(opc, d, n, s, op, rd, rn)) {
            return undefined(4);
        }
        Op o = alu_shifted(op, 4, rd, rn, m, bits(hw2, 5, 4), (bits(hw2, 14, 12) << 2) | bits(hw2, 7, 6));
        o.flags = s ? F_S : 0;
        return o;
    }
    if (op1 == 2) {
        if (bit(hw2, 15)) {
            return decode_branch_misc(address, hw1, hw2);
        }
        if (bit(hw1, 9)) {
            return decode_plain_immediate(address, hw1, hw2);
        }
        // Data processing (modified immediate).
        const unsigned opc = bits(hw1, 8, 5), n = bits(hw1, 3, 0), d = bits(hw2, 11, 8);
        const bool s = bit(hw1, 4);
        Alu op;
        unsigned rd, rn;
        if (!data_processing_op(opc, d, n, s, op, rd, rn)) {
            return undefined(4);
        }
        Op o = alu_imm(op, 4, rd, rn, 0);
        o.flags = s ? F_S : 0;
        // The S flag is assigned before this call, because modified_immediate() adds its carry
        // flags to those present; assigning afterwards would erase them.
        return modified_immediate(o, (bit(hw1, 10) << 11) | (bits(hw2, 14, 12) << 8) | bits(hw2, 7, 0));
    }
    // op1 == 3
    if ((op2 & 0x71) == 0x00 || (op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 || (op2 & 0x67) == 0x05) {
        // The first mask accepts stores of any size field, and size 3 is refused in the callee.
        // The other three accept byte, halfword and word loads; a load of size 3 matches nothing
        // and ends as undefined.
        return decode_load_store_single(address, hw1, hw2);
    }
    if ((op2 & 0x70) == 0x20) {
        return decode_data_register(hw1, hw2);
    }
    if ((op2 & 0x78) == 0x30) {
        return decode_multiply(hw1, hw2);
    }
    if ((op2 & 0x78) == 0x38) {
        return decode_long_multiply(hw1, hw2);
    }
    return undefined(4);
}

// Conditional branches are listed too, whether or not they will be taken. A new kind that can
// write PC must be added here, or decoding would run on past it as if execution went straight on.
bool ends_block(const Op& o) {
    switch (o.kind) {
    case K_LDR_PC:
    case K_TBB:
    case K_TBH:
    case K_B:
    case K_BCOND:
    case K_BL:
    case K_CBZ:
    case K_CBNZ:
    case K_BX:
    case K_BLX:
    case K_ADD_PC:
    case K_MOV_PC:
    case K_YIELD:
    case K_SEV:
    case K_BARRIER:
    case K_WFI:
    case K_WFE:
    case K_SVC:
    case K_BKPT:
    case K_MSR:
    case K_CPS:
    case K_UNDEFINED:
    case K_COPROCESSOR:
        return true;
    case K_LDM:
    case K_LDMDB:
        // A multiple load is a branch only if PC, bit 15, is in its list.
        return (o.imm & 0x8000) != 0;
    default:
        return false;
    }
}

} // namespace

// hw2 matters only for a 32-bit instruction; ends is set on each call. Branch targets and
// PC-relative addresses are already absolute in the result, so an Op must not be reused for the
// same halfwords at another address.
Op decode(uint32_t address, uint16_t hw1, uint16_t hw2, bool& ends) {
    const Op o = is_32bit(hw1) ? decode32(address, hw1, hw2) : decode16(address, hw1);
    ends = ends_block(o);
    return o;
}

} // namespace qxsim::thumb_detail
