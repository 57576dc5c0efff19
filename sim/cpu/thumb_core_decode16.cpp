// The 16-bit half of ThumbCore's decoder: the Thumb instructions of ARMv7-M that fit one halfword.
#include "sim/cpu/thumb_core_internal.hpp"

namespace qxsim::thumb_detail::decoding {

// --- 16-bit instructions --------------------------------------------------------------------------

Op decode16(uint32_t address, uint32_t hw) {
    const unsigned lo3 = bits(hw, 2, 0), mid3 = bits(hw, 5, 3), hi3 = bits(hw, 8, 6), r8 = bits(hw, 10, 8);
    const uint32_t imm8 = bits(hw, 7, 0);

    switch (hw >> 12) {
    case 0x0:
    case 0x1: {
        // Shift (immediate), add, subtract, move, compare.
        const unsigned opc = bits(hw, 13, 9);
        Op o;
        if (opc < 0x0C) {
            o = alu_shifted(MOV, 2, lo3, 0, mid3, bits(hw, 12, 11), bits(hw, 10, 6));
        } else if (opc == 0x0C || opc == 0x0D) {
            o = alu_reg(opc == 0x0C ? ADD : SUB, 2, lo3, mid3, hi3);
        } else {
            // Here hi3 is the operand itself, 0 to 7, and not a register number.
            o = alu_imm(opc == 0x0E ? ADD : SUB, 2, lo3, mid3, hi3);
        }
        o.flags = F_S16;
        return o;
    }
    case 0x2:
    case 0x3: {
        static constexpr Alu ops[4] = {MOV, CMP, ADD, SUB};
        const Alu op = ops[bits(hw, 12, 11)];
        // r8 is both first operand and destination. A compare has no result to keep, so its
        // destination is 0.
        Op o = alu_imm(op, 2, op == CMP ? 0 : r8, r8, imm8);
        o.flags = F_S16;
        if (op == CMP) {
            o.flags = F_S;
        }
        return o;
    }
    case 0x4:
        // Value 0 is data processing and value 1 the high register group; the two values with bit
        // 11 set fall through both tests to the literal load.
        if (bits(hw, 11, 10) == 0) {
            // Data processing on two low registers.
            const unsigned opc = bits(hw, 9, 6);
            Op o;
            switch (opc) {
            case 0x0:
                o = alu_reg(AND, 2, lo3, lo3, mid3);
                break;
            case 0x1:
                o = alu_reg(EOR, 2, lo3, lo3, mid3);
                break;
            case 0x2:
            case 0x3:
            case 0x4:
            case 0x7: {
                // Indexed by opc itself, so the K_UNDEFINED slots are padding that these four case
                // labels do not select.
                static constexpr Kind shifts[8] = {K_UNDEFINED, K_UNDEFINED, K_LSL_RR,    K_LSR_RR,
                                                   K_ASR_RR,    K_UNDEFINED, K_UNDEFINED, K_ROR_RR};
                o = regs3(shifts[opc], 2, lo3, lo3, mid3);
                break;
            }
            case 0x5:
                o = alu_reg(ADC, 2, lo3, lo3, mid3);
                break;
            case 0x6:
                o = alu_reg(SBC, 2, lo3, lo3, mid3);
                break;
            case 0x8:
                o = alu_reg(TST, 2, 0, lo3, mid3);
                break;
            case 0x9:
                // A reverse subtract from zero is a negation: 0x4248 gives R0 = 0 - R1.
                o = alu_imm(RSB, 2, lo3, mid3, 0);
                break;
            case 0xA:
                o = alu_reg(CMP, 2, 0, lo3, mid3);
                break;
            case 0xB:
                o = alu_reg(CMN, 2, 0, lo3, mid3);
                break;
            case 0xC:
                o = alu_reg(ORR, 2, lo3, lo3, mid3);
                break;
            case 0xD:
                o = regs3(K_MUL, 2, lo3, mid3, lo3);
                break;
            case 0xE:
                o = alu_reg(BIC, 2, lo3, lo3, mid3);
                break;
            default:
                o = alu_reg(MVN, 2, lo3, 0, mid3);
                break;
            }
            // The compares set the flags inside an IT block too.
            o.flags = (opc == 0x8 || opc == 0xA || opc == 0xB) ? F_S : F_S16;
            return o;
        }
        if (bits(hw, 11, 10) == 1) {
            // Special data processing, branch and exchange.
            const unsigned m = bits(hw, 6, 3);
            // The register number is split, with its top bit in bit 7: 0x4685 has m = 0 and dn = 8
            // | 5 = 13, a move from R0 to SP.
            const unsigned dn = (bit(hw, 7) << 3) | lo3;
            switch (bits(hw, 9, 8)) {
            case 0: {
                // A write to R15 is a branch and needs its own kind: the executor keeps PC in a
                // local, and a plain ALU write to r[15] would be overwritten before the next
                // instruction.
                if (dn == 15) {
                    if (m == 15) {
                        return undefined(2);
                    }
                    Op o = make(K_ADD_PC, 2);
                    o.m = uint8_t(m);
                    return o;
                }
                return alu_reg(ADD, 2, dn, dn, m);
            }
            case 1: {
                Op o = alu_reg(CMP, 2, 0, dn, m);
                o.flags = F_S;
                return o;
            }
            case 2: {
                if (dn == 15) {
                    Op o = make(K_MOV_PC, 2);
                    o.m = uint8_t(m);
                    return o;
                }
                return alu_reg(MOV, 2, dn, 0, m);
            }
            default: {
                if (lo3 != 0) {
                    return undefined(2);
                }
                if (bit(hw, 7) && m == 15) {
                    return undefined(2); // BLX PC
                }
                Op o = make(bit(hw, 7) ? K_BLX : K_BX, 2);
                o.m = uint8_t(m);
                return o;
            }
            }
        }
        // LDR (literal).
        return mem(LDR, MODE_ABS, 2, r8, 0, literal_base(address) + imm8 * 4);
    case 0x5: {
        // Indexed by bits 11:9: 0x5888 selects entry 4, so LDR R0, [R1, R2].
        static constexpr Mem ops[8] = {STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH};
        return mem_reg(ops[bits(hw, 11, 9)], 2, lo3, mid3, hi3, 0);
    }
    case 0x6:
        // The five-bit offset counts units of the access size: up to 124 bytes for words, 62 for
        // halfwords and 31 for bytes.
        return mem(bit(hw, 11) ? LDR : STR, MODE_IMM, 2, lo3, mid3, bits(hw, 10, 6) * 4);
    case 0x7:
        return mem(bit(hw, 11) ? LDRB : STRB, MODE_IMM, 2, lo3, mid3, bits(hw, 10, 6));
    case 0x8:
        return mem(bit(hw, 11) ? LDRH : STRH, MODE_IMM, 2, lo3, mid3, bits(hw, 10, 6) * 2);
    case 0x9:
        return mem(bit(hw, 11) ? LDR : STR, MODE_IMM, 2, r8, 13, imm8 * 4);
    case 0xA:
        if (bit(hw, 11) == 0) {
            return alu_imm(MOV, 2, r8, 0, literal_base(address) + imm8 * 4); // ADR
        }
        return alu_imm(ADD, 2, r8, 13, imm8 * 4);
    case 0xB:
        break; // miscellaneous, below
    case 0xC: {
        const unsigned n = r8;
        Op o = make(bit(hw, 11) ? K_LDM : K_STM, 2);
        o.n = uint8_t(n);
        o.imm = imm8;
        // A load whose list holds the base gets no writeback, because the loaded value has to win:
        // 0xC903 loads R0 and R1 through R1.
        if (bit(hw, 11) == 0 || (imm8 & (1u << n)) == 0) {
            o.flags = F_WB;
        }
        if (imm8 == 0) {
            return undefined(2);
        }
        return o;
    }
    case 0xD: {
        const unsigned cond = bits(hw, 11, 8);
        if (cond == 14) {
            Op o = make(K_UNDEFINED, 2); // UDF
            o.imm = imm8;
            return o;
        }
        if (cond == 15) {
            Op o = make(K_SVC, 2);
            o.imm = imm8;
            return o;
        }
        Op o = make(K_BCOND, 2);
        o.a = uint8_t(cond);
        // The offset counts halfwords from address + 4. At 0x100, imm8 = 0xFE is -2, so the target
        // is 0x104 - 4 = 0x100, a branch to itself.
        o.imm = address + 4 + uint32_t(sign_extend(imm8, 8) * 2);
        return o;
    }
    case 0xE: {
        Op o = make(K_B, 2);
        // Bit 11 is not tested, so the caller must keep halfwords from 0xE800 up, which begin
        // 32-bit instructions, away from here.
        o.imm = address + 4 + uint32_t(sign_extend(bits(hw, 10, 0), 11) * 2);
        return o;
    }
    default:
        return undefined(2);
    }

    // Miscellaneous 16-bit instructions.
    const unsigned opc = bits(hw, 11, 5);
    if ((opc & 0x78) == 0x00) {
        return alu_imm(bit(hw, 7) ? SUB : ADD, 2, 13, 13, bits(hw, 6, 0) * 4);
    }
    if ((hw & 0x0500) == 0x0100) {
        Op o = make(bit(hw, 11) ? K_CBNZ : K_CBZ, 2);
        o.n = uint8_t(lo3);
        // The offset is unsigned, 0 to 126, so these branches go forward only.
        o.imm = address + 4 + ((bit(hw, 9) << 6) | (bits(hw, 7, 3) << 1));
        return o;
    }
    if ((opc & 0x78) == 0x10) {
        static constexpr Kind ext[4] = {K_SXTH, K_SXTB, K_UXTH, K_UXTB};
        Op o = make(ext[bits(hw, 7, 6)], 2);
        o.d = uint8_t(lo3);
        o.m = uint8_t(mid3);
        return o;
    }
    if ((opc & 0x70) == 0x20) { // PUSH
        Op o = make(K_STMDB, 2);
        o.n = 13;
        o.flags = F_WB;
        // Bit 8 stands for LR and moves to bit 14: 0xB510 gives the list 0x4010, R4 and LR. POP
        // moves the same bit to 15 for PC.
        o.imm = imm8 | (bit(hw, 8) << 14);
        return o.imm == 0 ? undefined(2) : o;
    }
    if ((opc & 0x70) == 0x60) { // POP
        Op o = make(K_LDM, 2);
        o.n = 13;
        o.flags = F_WB;
        o.imm = imm8 | (bit(hw, 8) << 15);
        return o.imm == 0 ? undefined(2) : o;
    }
    if (opc == 0x33) {
        if (bits(hw, 3, 2) != 0 || bits(hw, 1, 0) == 0) {
            return undefined(2);
        }
        Op o = make(K_CPS, 2);
        o.a = uint8_t(bit(hw, 4));
        o.imm = bits(hw, 1, 0);
        return o;
    }
    // Index 2 has no instruction and drops through to the final undefined(2).
    if ((opc & 0x78) == 0x50 && bits(hw, 7, 6) != 2) {
        static constexpr Kind rev[4] = {K_REV, K_REV16, K_UNDEFINED, K_REVSH};
        Op o = make(rev[bits(hw, 7, 6)], 2);
        o.d = uint8_t(lo3);
        o.m = uint8_t(mid3);
        return o;
    }
    if ((opc & 0x78) == 0x70) {
        Op o = make(K_BKPT, 2);
        o.imm = imm8;
        return o;
    }
    if ((opc & 0x78) == 0x78) {
        const unsigned firstcond = bits(hw, 7, 4), mask = bits(hw, 3, 0);
        if (mask != 0) {
            // Condition 14 has no opposite. With it, a second bit in mask would mean an "else"
            // instruction under condition 15, so just the single-bit masks pass.
            if (firstcond == 15 || (firstcond == 14 && (mask & (mask - 1)) != 0)) {
                return undefined(2);
            }
            Op o = make(K_IT, 2);
            o.imm = imm8;
            return o;
        }
        static constexpr Kind hints[5] = {K_NOP, K_YIELD, K_WFE, K_WFI, K_SEV};
        // With a zero mask, firstcond is the hint number; those from 5 up run as NOP.
        return make(firstcond < 5 ? hints[firstcond] : K_NOP, 2);
    }
    return undefined(2);
}

} // namespace qxsim::thumb_detail::decoding
