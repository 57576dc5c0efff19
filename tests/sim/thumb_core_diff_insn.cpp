/*
 * Builds one random instruction at a time: the random choices fill the bit fields of the encoding,
 * and the same values give the listing text and the mask of core registers written. simple() draws
 * a class by weight and hands over to that class's method. The memory classes first reserve
 * registers with base() and index_reg(), which queue MOVW/MOVT in setup_; those must execute
 * before the returned instruction, or its address is arbitrary. When no register is free, or SP
 * may not move, a method returns a data-processing instruction instead. State shared between the
 * methods: keep_ and claimed_ limit the registers chosen, sp_budget_ limits stack movement, and
 * in_it_ marks an IT block.
 */
#include "tests/sim/thumb_core_diff_insn.hpp"
#include "tests/sim/thumb_core_diff_gen.hpp"

#include <bit>
#include <cstdarg>
#include <cstdio>

namespace qxsim::diff {

// Indexed by the register number as it stands in an encoding, so a field and its listing text come
// from the same variable.
const char* const REG[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                             "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
// Indexed by the 4-bit condition field. A condition and its inverse differ in bit 0 only, as eq
// (0) and ne (1) or gt (12) and le (13), so the order must not change.
const char* const COND[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                              "hi", "ls", "ge", "lt", "gt", "le", "",   "nv"};
// In the order of the 2-bit shift type field; data_16() also uses the first three as opcodes of
// the 16-bit immediate shifts.
constexpr const char* SHIFT[4] = {"lsl", "lsr", "asr", "ror"};

// The arguments go through C varargs, so a std::string has to be passed as c_str(). Text beyond
// 159 characters is cut off. The longest register list here, r0-r12 with lr, takes 59 characters,
// so it fits with its mnemonic and base.
std::string format(const char* f, ...) {
    char text[160];
    va_list args;
    va_start(args, f);
    std::vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

namespace {

// Lists the set bits in ascending register order, the order in which the multiple transfers use
// memory: 0x4011 gives {r0, r4, lr}.
std::string reglist(uint32_t list) {
    std::string text = "{";
    for (unsigned r = 0; r < 16; ++r) {
        if (list & (1u << r)) {
            // The opening brace already counts as one character, so a longer text means that a
            // register precedes this one.
            text += (text.size() > 1 ? ", " : "");
            text += REG[r];
        }
    }
    return text + "}";
}

// The value a modified immediate (i:imm3:imm8) stands for.
uint32_t expand_immediate(uint32_t imm12) {
    // Used for the listing only; the encoding carries the twelve raw bits. With the top two bits
    // clear, bits 9:8 select how the byte is repeated: 0x2AB becomes 0xAB00AB00.
    const uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
        case 0:
            return imm8;
        case 1:
            return imm8 << 16 | imm8;
        case 2:
            return imm8 << 24 | imm8 << 8;
        default:
            return imm8 * 0x0101'0101u;
        }
    }
    // The top two bits are not both clear here, so the rotation is 8 to 31 and the byte never
    // wraps around into two pieces. Bit 7 of the byte is implied as 1, its place in imm12 being
    // the lowest bit of the rotation: 0x4FF is 0xFF rotated right by 9, or 0x7F800000.
    return std::rotr(0x80u | (imm12 & 0x7F), int(imm12 >> 7));
}

} // namespace

// Queues the load of a constant into a register. Neither MOVW nor MOVT changes the flags, so the
// setup does not disturb a condition that the following instructions depend on.
void InstructionSource::set_up(unsigned r, uint32_t value) {
    const uint32_t low = value & 0xFFFF, high = value >> 16;
    setup_.push_back(
        i32(movw_hw1(low, false), movw_hw2(r, low), format("movw %s, #0x%x", REG[r], low), 1u << r));
    // MOVW clears the upper halfword, so MOVT is needed only for a nonzero one. 0x20001520 takes
    // movw #0x1520 and movt #0x2000, while an index below 0x400 takes the MOVW alone. MOVT keeps
    // the lower halfword and so has to come second.
    if (high != 0) {
        setup_.push_back(
            i32(movw_hw1(high, true), movw_hw2(r, high), format("movt %s, #0x%x", REG[r], high), 1u << r));
    }
}

// Picks a register that is neither claimed nor to be kept, and claims it so that a second call for
// the same instruction gets another one. Returns -1 when none is left, which callers must test
// before using the number in a shift or an encoding.
int InstructionSource::free_reg(bool low) {
    // Fourteen entries are enough: r0-r12 and lr. The loop bound leaves out PC and the test leaves
    // out SP.
    unsigned candidates[14];
    unsigned n = 0;
    for (unsigned r = 0; r < (low ? 8u : 15u); ++r) {
        if (r != 13 && !((claimed_ | keep_) & (1u << r))) {
            candidates[n++] = r;
        }
    }
    if (n == 0) {
        return -1;
    }
    const unsigned r = candidates[below(n)];
    claimed_ |= 1u << r;
    return int(r);
}

// Reserves a base register and queues its load with a scratch address. align must be a power of
// two. room moves the range up for forms with negative offsets. Returns -1, with nothing queued,
// when no register is free.
int InstructionSource::base(bool low, uint32_t align, uint32_t room) {
    const int r = free_reg(low);
    if (r >= 0) {
        // The offset starts at 0x1000 + room and spans 4 KiB, which leaves space for displacements
        // on both sides. With align 4, room 0x400 and a draw of 0x123, 0x1523 is rounded down to
        // 0x1520. The largest room, 0x400, ends at 0x23FF, so a further 4095 bytes still fit into
        // the 0x4000 of the buffer.
        const uint32_t offset = (0x1000 + room + below(0x1000)) & ~(align - 1);
        set_up(unsigned(r), SCRATCH_BASE + offset);
    }
    return r;
}

// Reserves an index register and queues its load with a value below limit. The limit has to allow
// for the shift the instruction applies. Returns -1 when no register is free.
int InstructionSource::index_reg(bool low, uint32_t limit) {
    const int r = free_reg(low);
    if (r >= 0) {
        set_up(unsigned(r), below(limit));
    }
    return r;
}

// --- data processing -----------------------------------------------------------------------

Insn InstructionSource::data_16() {
    // The 16-bit encodings of these operations have no S bit: they set the flags outside an IT
    // block and leave them alone inside one. The halfword is therefore the same and only the
    // mnemonic differs.
    const char* s = in_it_ ? "" : "s";
    switch (below(8)) {
    case 0: { // MOVS/CMP/ADDS/SUBS Rd, #imm8
        static const char* const NAMES[4] = {"mov", "cmp", "add", "sub"};
        // CMP only reads its register, so it draws a source instead of a destination and reports
        // nothing written. As an example, op 3, rd 2 and imm 5 give 0x3A05, subs r2, #5.
        const unsigned op = below(4), rd = op == 1 ? lo() : dest_lo(), imm = below(256);
        return i16(uint16_t(0x2000 | op << 11 | rd << 8 | imm),
                   format("%s%s %s, #%u", NAMES[op], op == 1 ? "" : s, REG[rd], imm), op == 1 ? 0 : 1u << rd);
    }
    case 1: { // ADDS/SUBS Rd, Rn, #imm3
        const unsigned sub = below(2), imm = below(8), rn = lo(), rd = dest_lo();
        return i16(uint16_t(0x1C00 | sub << 9 | imm << 6 | rn << 3 | rd),
                   format("%s%s %s, %s, #%u", sub ? "sub" : "add", s, REG[rd], REG[rn], imm), 1u << rd);
    }
    case 2: { // ADDS/SUBS Rd, Rn, Rm
        const unsigned sub = below(2), rm = lo(), rn = lo(), rd = dest_lo();
        return i16(uint16_t(0x1800 | sub << 9 | rm << 6 | rn << 3 | rd),
                   format("%s%s %s, %s, %s", sub ? "sub" : "add", s, REG[rd], REG[rn], REG[rm]), 1u << rd);
    }
    case 3: { // LSLS/LSRS/ASRS Rd, Rm, #imm5 (LSLS #0 is MOVS, which an IT block may not hold)
        const unsigned op = below(3), rm = lo(), rd = dest_lo();
        unsigned imm = below(32);
        // Only LSL has to avoid a zero amount. For LSR and ASR a zero field means a shift by 32,
        // which is what the listing prints.
        if (op == 0 && imm == 0 && in_it_) {
            imm = 1;
        }
        return i16(uint16_t(op << 11 | imm << 6 | rm << 3 | rd),
                   format("%s%s %s, %s, #%u", SHIFT[op], s, REG[rd], REG[rm], imm == 0 && op ? 32 : imm),
                   1u << rd);
    }
    case 4:
    case 5: { // the sixteen two-register operations
        static const char* const NAMES[16] = {"and", "eor", "lsl", "lsr", "asr", "adc", "sbc", "ror",
                                              "tst", "rsb", "cmp", "cmn", "orr", "mul", "bic", "mvn"};
        // The index is the opcode field itself. TST, CMP and CMN (8, 10, 11) only set flags, so
        // their first operand is a plain source. RSB (9) has an implied zero operand, which only
        // the text shows.
        const unsigned op = below(16), rm = lo();
        const bool compare = op == 8 || op == 10 || op == 11;
        const unsigned rdn = compare ? lo() : dest_lo();
        return i16(
            uint16_t(0x4000 | op << 6 | rm << 3 | rdn),
            format("%s%s %s, %s%s", NAMES[op], compare ? "" : s, REG[rdn], REG[rm], op == 9 ? ", #0" : ""),
            compare ? 0 : 1u << rdn);
    }
    case 6: { // ADD Rdn, Rm with high registers (Rm may be SP or PC)
        // The destination number is split, its bit 3 going to bit 7 of the halfword, while Rm
        // stays whole in bits 6:3. add r10, r3 is 0x4400 | 0x80 | 0x18 | 2 = 0x449A. This form
        // leaves the flags alone, inside or outside an IT block.
        const unsigned rdn = dest_gp(), rm = below(16);
        return i16(uint16_t(0x4400 | (rdn >> 3) << 7 | rm << 3 | (rdn & 7)),
                   format("add %s, %s", REG[rdn], REG[rm]), 1u << rdn);
    }
    default: {
        if (chance(50)) { // CMP Rn, Rm with a high register, neither PC
            unsigned rn, rm;
            // Draws both again until at least one is r8 or higher. The bound of 15 excludes PC but
            // admits SP on either side.
            do {
                rn = below(15);
                rm = below(15);
            } while (rn < 8 && rm < 8);
            return i16(uint16_t(0x4500 | (rn >> 3) << 7 | rm << 3 | (rn & 7)),
                       format("cmp %s, %s", REG[rn], REG[rm]));
        }
        const unsigned rd = dest_gp(), rm = below(16); // MOV Rd, Rm (Rm may be SP or PC)
        return i16(uint16_t(0x4600 | (rd >> 3) << 7 | rm << 3 | (rd & 7)),
                   format("mov %s, %s", REG[rd], REG[rm]), 1u << rd);
    }
    }
}

// The operations the modified-immediate and the shifted-register forms share (op field), and
// their comparisons (Rd = PC with S) and moves (Rn = PC).
struct DataOp {
    // Goes into bits 8:5 of the first halfword, in both the immediate and the register form.
    unsigned op;
    const char* name;
    // Decides which register field is fixed at 15: Rd for COMPARE, which also needs S set, and Rn
    // for MOVE.
    enum Kind : uint8_t { NORMAL, COMPARE, MOVE } kind;
};
// An op value may occur twice, since the fixed field tells the two uses apart: 13 is sub, but with
// Rd = 15 and S = 1 it is cmp; 2 is orr, but with Rn = 15 it is mov.
constexpr DataOp DATA_OPS[] = {
    {0, "and", DataOp::NORMAL},  {1, "bic", DataOp::NORMAL},   {2, "orr", DataOp::NORMAL},
    {3, "orn", DataOp::NORMAL},  {4, "eor", DataOp::NORMAL},   {8, "add", DataOp::NORMAL},
    {10, "adc", DataOp::NORMAL}, {11, "sbc", DataOp::NORMAL},  {13, "sub", DataOp::NORMAL},
    {14, "rsb", DataOp::NORMAL}, {0, "tst", DataOp::COMPARE},  {4, "teq", DataOp::COMPARE},
    {8, "cmn", DataOp::COMPARE}, {13, "cmp", DataOp::COMPARE}, {2, "mov", DataOp::MOVE},
    {3, "mvn", DataOp::MOVE},
};

Insn InstructionSource::data_modified_immediate() {
    const DataOp& d = pick(DATA_OPS);
    uint32_t imm12 = below(4096);
    // Patterns 1 to 3 repeat the low byte, so that byte must not be zero. Pattern 0 with a zero
    // byte is the ordinary constant 0 and passes. The low byte is known to be zero here, so the OR
    // sets it to 1-255.
    if ((imm12 >> 10) == 0 && (imm12 & 0x300) != 0 && (imm12 & 0xFF) == 0) {
        imm12 |= 1 + below(255); // a replicated pattern of zero is UNPREDICTABLE
    }
    // The 32-bit forms carry an explicit S bit, so unlike the 16-bit ones they can set flags
    // inside an IT block too. A comparison without S would be another encoding.
    const unsigned s = d.kind == DataOp::COMPARE ? 1 : below(2);
    unsigned rn = d.kind == DataOp::MOVE ? 15 : gp();
    // Only the NORMAL add and sub take SP as first operand here; cmn and cmp share their op values
    // and are excluded by the kind.
    if ((d.op == 8 || d.op == 13) && d.kind == DataOp::NORMAL && chance(20)) {
        rn = 13; // ADD/SUB Rd, SP, #const
    }
    const unsigned rd = d.kind == DataOp::COMPARE ? 15 : dest_gp();
    // The twelve bits are scattered: bit 11 goes to bit 10 of the first halfword, bits 10:8 to
    // bits 14:12 of the second, and the low byte stays in place. 0xABC gives 1, 2 and 0xBC.
    const uint16_t hw1 = uint16_t(0xF000 | (imm12 >> 11) << 10 | d.op << 5 | s << 4 | rn);
    const uint16_t hw2 = uint16_t(((imm12 >> 8) & 7) << 12 | rd << 8 | (imm12 & 0xFF));
    const uint32_t value = expand_immediate(imm12);
    const char* sfx = s && d.kind != DataOp::COMPARE ? "s" : "";
    if (d.kind == DataOp::COMPARE) {
        return i32(hw1, hw2, format("%s.w %s, #0x%x", d.name, REG[rn], value));
    }
    if (d.kind == DataOp::MOVE) {
        return i32(hw1, hw2, format("%s%s.w %s, #0x%x", d.name, sfx, REG[rd], value), 1u << rd);
    }
    return i32(hw1, hw2, format("%s%s.w %s, %s, #0x%x", d.name, sfx, REG[rd], REG[rn], value), 1u << rd);
}

Insn InstructionSource::data_plain_immediate() {
    // Split over the halfwords like a modified immediate, but used as the plain number 0-4095, so
    // no value needs excluding.
    const uint32_t imm12 = below(4096);
    const uint16_t i = uint16_t((imm12 >> 11) << 10);
    const uint16_t lowbits = uint16_t(((imm12 >> 8) & 7) << 12 | (imm12 & 0xFF));
    switch (below(5)) {
    case 0:
    case 1: { // ADDW/SUBW Rd, Rn, #imm12 (Rn may be SP; PC makes it ADR)
        const bool sub = below(2);
        // These forms have no S bit and leave the flags alone. With PC as Rn the result depends on
        // where the instruction lies, which tests the word-aligned PC value.
        const unsigned rn = chance(20) ? 13 : chance(15) ? 15 : gp(), rd = dest_gp();
        return i32(uint16_t((sub ? 0xF2A0 : 0xF200) | i | rn), uint16_t(lowbits | rd << 8),
                   format("%s %s, %s, #%u", sub ? "subw" : "addw", REG[rd], REG[rn], imm12), 1u << rd);
    }
    case 2:
    case 3: { // MOVW/MOVT Rd, #imm16
        // MOVT replaces only the upper halfword, so its destination is an input as well.
        const bool top = below(2);
        const uint32_t imm16 = below(0x10000);
        const unsigned rd = dest_gp();
        return i32(movw_hw1(imm16, top), movw_hw2(rd, imm16),
                   format("%s %s, #0x%x", top ? "movt" : "movw", REG[rd], imm16), 1u << rd);
    }
    default: { // ADR Rd, label (16-bit)
        const unsigned rd = dest_lo(), imm = below(256);
        return i16(uint16_t(0xA000 | rd << 8 | imm), format("adr %s, pc + %u", REG[rd], imm * 4), 1u << rd);
    }
    }
}

Insn InstructionSource::data_shifted_register() {
    const DataOp& d = pick(DATA_OPS);
    // Type and amount are drawn independently because every combination is valid. The 5-bit amount
    // is split: 13 puts 3 into bits 14:12 and 1 into bits 7:6 of the second halfword.
    const unsigned type = below(4), amount = below(32);
    const unsigned s = d.kind == DataOp::COMPARE ? 1 : below(2);
    unsigned rn = d.kind == DataOp::MOVE ? 15 : gp();
    if ((d.op == 8 || d.op == 13) && d.kind == DataOp::NORMAL && chance(15)) {
        rn = 13; // ADD/SUB Rd, SP, Rm, shift
    }
    const unsigned rd = d.kind == DataOp::COMPARE ? 15 : dest_gp(), rm = gp();
    const uint16_t hw1 = uint16_t(0xEA00 | d.op << 5 | s << 4 | rn);
    const uint16_t hw2 = uint16_t((amount >> 2) << 12 | rd << 8 | (amount & 3) << 6 | type << 4 | rm);
    std::string shift;
    // An amount of zero has a special meaning for three of the types: ROR #0 is RRX, and LSR #0
    // and ASR #0 shift by 32. LSL #0 is no shift and adds no text.
    if (type == 3 && amount == 0) {
        shift = ", rrx";
    } else if (amount != 0 || type != 0) {
        shift = format(", %s #%u", SHIFT[type], amount == 0 ? 32 : amount);
    }
    const char* sfx = s && d.kind != DataOp::COMPARE ? "s" : "";
    if (d.kind == DataOp::COMPARE) {
        return i32(hw1, hw2, format("%s.w %s, %s%s", d.name, REG[rn], REG[rm], shift.c_str()));
    }
    if (d.kind == DataOp::MOVE) {
        return i32(hw1, hw2, format("%s%s.w %s, %s%s", d.name, sfx, REG[rd], REG[rm], shift.c_str()),
                   1u << rd);
    }
    return i32(hw1, hw2, format("%s%s.w %s, %s, %s%s", d.name, sfx, REG[rd], REG[rn], REG[rm], shift.c_str()),
               1u << rd);
}

Insn InstructionSource::data_register_shift() {
    // The count comes from the low byte of Rm at run time, so counts of 32 and more occur as well
    // as small ones.
    const unsigned type = below(4), s = below(2), rn = gp(), rm = gp(), rd = dest_gp();
    return i32(uint16_t(0xFA00 | type << 5 | s << 4 | rn), uint16_t(0xF000 | rd << 8 | rm),
               format("%s%s.w %s, %s, %s", SHIFT[type], s ? "s" : "", REG[rd], REG[rn], REG[rm]), 1u << rd);
}

Insn InstructionSource::bitfield() {
    const unsigned lsb = below(32), rd = dest_gp();
    // BFI, BFC, SBFX and UBFX share this layout of lsb and Rd; the low five bits are left for the
    // msb or the width.
    const uint16_t lsb_bits = uint16_t((lsb >> 2) << 12 | (lsb & 3) << 6 | rd << 8);
    switch (below(5)) {
    case 0: { // BFI, or BFC with Rn = PC
        // Ranges from lsb to 31, so the field has at least one bit and stays inside the register:
        // lsb 28 gives msb 28-31, a width of 1-4. BFI and BFC keep the other bits of Rd, which
        // makes Rd an input.
        const unsigned msb = lsb + below(32 - lsb);
        const bool clear = chance(25);
        const unsigned rn = clear ? 15 : gp();
        if (clear) {
            return i32(uint16_t(0xF36F), uint16_t(lsb_bits | msb),
                       format("bfc %s, #%u, #%u", REG[rd], lsb, msb - lsb + 1), 1u << rd);
        }
        return i32(uint16_t(0xF360 | rn), uint16_t(lsb_bits | msb),
                   format("bfi %s, %s, #%u, #%u", REG[rd], REG[rn], lsb, msb - lsb + 1), 1u << rd);
    }
    case 1:
    case 2: { // SBFX/UBFX
        const bool u = below(2);
        // The encoding holds width - 1. With lsb 28 the width is at most 4, so the field ends at
        // bit 31.
        const unsigned width = 1 + below(32 - lsb), rn = gp();
        return i32(uint16_t((u ? 0xF3C0 : 0xF340) | rn), uint16_t(lsb_bits | (width - 1)),
                   format("%s %s, %s, #%u, #%u", u ? "ubfx" : "sbfx", REG[rd], REG[rn], lsb, width),
                   1u << rd);
    }
    default: { // SSAT/USAT with an optional shift (ASR #0 would be the DSP's SSAT16/USAT16)
        const bool u = below(2);
        const unsigned sh = below(2), rn = gp(), sat = below(32);
        unsigned amount = lsb;
        // A zero amount is allowed for LSL only and is raised to 1 for ASR. lsb_bits still holds
        // the old amount, which is why the second halfword is assembled again below.
        if (sh && amount == 0) {
            amount = 1;
        }
        const uint16_t hw2 = uint16_t((amount >> 2) << 12 | rd << 8 | (amount & 3) << 6 | sat);
        const std::string shift = amount == 0 && !sh ? "" : format(", %s #%u", sh ? "asr" : "lsl", amount);
        // The same field means different limits: SSAT encodes its bit count minus one, so 0-31 is
        // listed as 1-32, while USAT is listed as encoded.
        return i32(uint16_t((u ? 0xF380 : 0xF300) | sh << 5 | rn), hw2,
                   format("%s %s, #%u, %s%s", u ? "usat" : "ssat", REG[rd], u ? sat : sat + 1, REG[rn],
                          shift.c_str()),
                   1u << rd);
    }
    }
}

Insn InstructionSource::multiply() {
    const unsigned rn = gp(), rm = gp();
    switch (below(4)) {
    case 0: { // MUL, MLA, MLS
        // An accumulator field of 15 turns MLA into MUL, which is how the MUL branch below encodes
        // it; there ra goes unused.
        const unsigned rd = dest_gp(), op = below(3), ra = gp();
        if (op == 0) {
            return i32(uint16_t(0xFB00 | rn), uint16_t(0xF000 | rd << 8 | rm),
                       format("mul.w %s, %s, %s", REG[rd], REG[rn], REG[rm]), 1u << rd);
        }
        return i32(uint16_t(0xFB00 | rn), uint16_t(ra << 12 | rd << 8 | (op == 2 ? 0x10 : 0) | rm),
                   format("%s %s, %s, %s, %s", op == 2 ? "mls" : "mla", REG[rd], REG[rn], REG[rm], REG[ra]),
                   1u << rd);
    }
    case 1: { // SDIV/UDIV
        // Zero divisors are not filtered out. The M3 returns 0 for them unless its divide-by-zero
        // trap is enabled.
        const bool u = below(2);
        const unsigned rd = dest_gp();
        return i32(uint16_t((u ? 0xFBB0 : 0xFB90) | rn), uint16_t(0xF0F0 | rd << 8 | rm),
                   format("%s %s, %s, %s", u ? "udiv" : "sdiv", REG[rd], REG[rn], REG[rm]), 1u << rd);
    }
    default: { // SMULL, UMULL, SMLAL, UMLAL
        static const uint16_t OPS[4] = {0xFB80, 0xFBA0, 0xFBC0, 0xFBE0};
        static const char* const NAMES[4] = {"smull", "umull", "smlal", "umlal"};
        const unsigned op = below(4), lo_reg = dest_gp();
        unsigned hi_reg;
        // The two result halves must go to different registers, so the loop needs dest_gp() to
        // have at least two registers to offer. SMLAL and UMLAL also read both as the 64-bit
        // accumulator.
        do {
            hi_reg = dest_gp();
        } while (hi_reg == lo_reg);
        return i32(uint16_t(OPS[op] | rn), uint16_t(lo_reg << 12 | hi_reg << 8 | rm),
                   format("%s %s, %s, %s, %s", NAMES[op], REG[lo_reg], REG[hi_reg], REG[rn], REG[rm]),
                   1u << lo_reg | 1u << hi_reg);
    }
    }
}

Insn InstructionSource::extend() {
    static const char* const NAMES[4] = {"sxth", "sxtb", "uxth", "uxtb"};
    // One index serves both widths: the 16-bit form takes it as a field, the 32-bit form through a
    // table of first halfwords.
    const unsigned op = below(4);
    if (chance(50)) {
        const unsigned rm = lo(), rd = dest_lo();
        return i16(uint16_t(0xB200 | op << 6 | rm << 3 | rd),
                   format("%s %s, %s", NAMES[op], REG[rd], REG[rm]), 1u << rd);
    }
    // The low four bits are 15 in each entry, in place of an Rn. Another number there would select
    // the extend-and-add instructions of the DSP extension.
    static const uint16_t OPS[4] = {0xFA0F, 0xFA4F, 0xFA1F, 0xFA5F};
    // Only the 32-bit form rotates the source, by 0, 8, 16 or 24 bits, before it takes the low
    // byte or halfword.
    const unsigned rm = gp(), rd = dest_gp(), rotation = below(4);
    return i32(OPS[op], uint16_t(0xF080 | rd << 8 | rotation << 4 | rm),
               format("%s.w %s, %s, ror #%u", NAMES[op], REG[rd], REG[rm], rotation * 8), 1u << rd);
}

Insn InstructionSource::reverse() {
    if (chance(40)) {
        static const uint16_t OPS[3] = {0xBA00, 0xBA40, 0xBAC0};
        static const char* const NAMES[3] = {"rev", "rev16", "revsh"};
        const unsigned op = below(3), rm = lo(), rd = dest_lo();
        return i16(uint16_t(OPS[op] | rm << 3 | rd), format("%s %s, %s", NAMES[op], REG[rd], REG[rm]),
                   1u << rd);
    }
    static const uint16_t HW1[5] = {0xFA90, 0xFA90, 0xFA90, 0xFA90, 0xFAB0};
    static const uint16_t HW2[5] = {0xF080, 0xF090, 0xF0A0, 0xF0B0, 0xF080};
    static const char* const NAMES[5] = {"rev.w", "rev16.w", "rbit", "revsh.w", "clz"};
    const unsigned op = below(5), rm = gp(), rd = dest_gp();
    // Rm is encoded in both halfwords, and the two copies must agree, otherwise the instruction is
    // UNPREDICTABLE.
    return i32(uint16_t(HW1[op] | rm), uint16_t(HW2[op] | rd << 8 | rm),
               format("%s %s, %s", NAMES[op], REG[rd], REG[rm]), 1u << rd);
}

Insn InstructionSource::stack_arithmetic() {
    switch (below(3)) {
    case 0: { // ADD/SUB SP, SP, #imm7 * 4
        const unsigned imm = below(32);
        // SP stays put when it is to be kept or when the step exceeds the remaining budget; the
        // switch is then left for the MOV at the end, which only reads SP.
        if (keep_ & SP_BIT || int(imm * 4) > sp_budget_) {
            break;
        }
        // Steps in both directions are charged and nothing here is paid back, so the budget bounds
        // the distance SP can drift whichever way it goes. With 100 bytes left, a step of 80
        // leaves 20, and a later step of 40 is refused.
        sp_budget_ -= int(imm * 4);
        const bool sub = below(2);
        return i16(uint16_t(0xB000 | (sub ? 0x80 : 0) | imm),
                   format("%s sp, #%u", sub ? "sub" : "add", imm * 4), SP_BIT);
    }
    case 1: { // ADD Rd, SP, #imm8 * 4
        const unsigned rd = dest_lo(), imm = below(256);
        return i16(uint16_t(0xA800 | rd << 8 | imm), format("add %s, sp, #%u", REG[rd], imm * 4), 1u << rd);
    }
    default:
        break;
    }
    const unsigned rd = dest_gp(); // MOV Rd, SP
    return i16(uint16_t(0x4600 | (rd >> 3) << 7 | 13 << 3 | (rd & 7)), format("mov %s, sp", REG[rd]),
               1u << rd);
}

// --- loads and stores ------------------------------------------------------------------------

Insn InstructionSource::load_store_16() {
    switch (below(5)) {
    case 0:
    case 1: { // LDR/STR(B/H) Rt, [Rn, #imm5 * size]
        static const uint16_t OPS[3] = {0x6000, 0x7000, 0x8000};
        static const char* const NAMES[3] = {"", "b", "h"};
        static const unsigned SIZES[3] = {4, 1, 2};
        const unsigned kind = below(3), l = below(2), imm = below(32);
        // An alignment of 1 is enough: the M3 handles misaligned single loads and stores, so word
        // and halfword accesses at odd addresses are tested too.
        const int rn = base(true, 1);
        if (rn < 0) {
            break;
        }
        const unsigned rt = l ? dest_lo() : lo();
        return i16(
            uint16_t(OPS[kind] | l << 11 | imm << 6 | unsigned(rn) << 3 | rt),
            format("%s%s %s, [%s, #%u]", l ? "ldr" : "str", NAMES[kind], REG[rt], REG[rn], imm * SIZES[kind]),
            l ? 1u << rt : 0);
    }
    case 2: { // register offset
        static const char* const NAMES[8] = {"str", "strh", "strb", "ldrsb", "ldr", "ldrh", "ldrb", "ldrsh"};
        // The table order is the opcode field: 0-2 are stores and 3-7 loads, hence the comparisons
        // with 3 for the destination and the written mask.
        const unsigned op = below(8);
        // If only the index fails, the base's MOVW/MOVT remain queued and simply precede the
        // replacement instruction.
        const int rn = base(true, 1), rm = index_reg(true, 0x400);
        if (rn < 0 || rm < 0) {
            break;
        }
        const unsigned rt = op >= 3 ? dest_lo() : lo();
        return i16(uint16_t(0x5000 | op << 9 | unsigned(rm) << 6 | unsigned(rn) << 3 | rt),
                   format("%s %s, [%s, %s]", NAMES[op], REG[rt], REG[rn], REG[rm]), op >= 3 ? 1u << rt : 0);
    }
    case 3: { // LDR/STR Rt, [SP, #imm8 * 4]
        const unsigned l = below(2), imm = below(256), rt = l ? dest_lo() : lo();
        return i16(uint16_t(0x9000 | l << 11 | rt << 8 | imm),
                   format("%s %s, [sp, #%u]", l ? "ldr" : "str", REG[rt], imm * 4), l ? 1u << rt : 0);
    }
    default: { // LDR Rt, [PC, #imm8 * 4]
        const unsigned imm = below(256), rt = dest_lo();
        return i16(uint16_t(0x4800 | rt << 8 | imm), format("ldr %s, [pc, #%u]", REG[rt], imm * 4), 1u << rt);
    }
    }
    return data_16();
}

Insn InstructionSource::load_store_32() {
    struct Kind {
        // The fields go into the first halfword: s selects sign extension, size is the base-2
        // logarithm of the byte count, and l marks a load.
        unsigned s, size, l;
        const char* name;
    };
    static const Kind KINDS[8] = {{0, 2, 1, "ldr"},   {0, 1, 1, "ldrh"},  {0, 0, 1, "ldrb"},
                                  {1, 1, 1, "ldrsh"}, {1, 0, 1, "ldrsb"}, {0, 2, 0, "str"},
                                  {0, 1, 0, "strh"},  {0, 0, 0, "strb"}};
    const Kind& k = pick(KINDS);
    // Forms 0-1 use a 12-bit offset, 2-5 the 8-bit variants, 6 a register offset, 7 a literal and
    // 8 a hint. A store has no literal form, so for stores form 7 falls through to the register
    // offset.
    const unsigned form = below(9);
    if (form == 8) { // PLD/PLI: hints, which never fault, whatever the address
        // The base needs no setup here, so any register content will do; k is not used by this
        // form.
        const unsigned rn = gp(), imm = below(4096);
        const bool pli = below(2);
        return i32(uint16_t((pli ? 0xF990 : 0xF890) | rn), uint16_t(0xF000 | imm),
                   format("%s [%s, #%u]", pli ? "pli" : "pld", REG[rn], imm));
    }
    if (form == 7 && k.l) { // literal
        // The offset runs from -4095 to +4095 around the word-aligned PC, so memory has to be
        // mapped that far on either side of the program.
        const unsigned u = below(2), imm = below(4096), rt = dest_gp();
        return i32(uint16_t(0xF81F | k.s << 8 | u << 7 | k.size << 5), uint16_t(rt << 12 | imm),
                   format("%s.w %s, [pc, #%s%u]", k.name, REG[rt], u ? "" : "-", imm), 1u << rt);
    }
    // SP is a base only with the positive 12-bit offset; the writeback forms would move it without
    // charging sp_budget_.
    const bool sp_base = form < 2 && chance(15);
    int rn = 13;
    if (!sp_base) {
        // The room of 0x100 covers the largest negative 8-bit offset, 255.
        rn = base(false, 1, 0x100);
        if (rn < 0) {
            return data_modified_immediate();
        }
    }
    // The two first halfwords differ in bit 7 only: set for the 12-bit offset, clear for the 8-bit
    // and register forms.
    const uint16_t hw1_12 = uint16_t(0xF880 | k.s << 8 | k.size << 5 | k.l << 4 | unsigned(rn));
    const uint16_t hw1_8 = uint16_t(0xF800 | k.s << 8 | k.size << 5 | k.l << 4 | unsigned(rn));
    // Draws again while the transferred register equals a base that is written back, a combination
    // that is UNPREDICTABLE. Without writeback a load may replace its own base.
    const auto rt_for = [&](bool writeback) {
        for (;;) {
            const unsigned rt = k.l ? dest_gp() : gp();
            if (!writeback || rt != unsigned(rn)) {
                return rt;
            }
        }
    };
    if (form < 2) { // [Rn, #imm12]
        const unsigned imm = below(4096), rt = rt_for(false);
        return i32(hw1_12, uint16_t(rt << 12 | imm),
                   format("%s.w %s, [%s, #%u]", k.name, REG[rt], REG[rn], imm), k.l ? 1u << rt : 0);
    }
    if (form < 6) { // imm8: negative offset, post-index, pre-index with writeback, unprivileged
        // The bits are P (apply the offset before the access), U (add it) and W (write the base
        // back). For the two writeback entries U is only a placeholder, as the direction is drawn
        // separately.
        static const unsigned PUW[4] = {0b100, 0b001, 0b101, 0b110};
        const unsigned puw = PUW[form - 2];
        const unsigned p = puw >> 2, u = (puw >> 1) & 1, w = puw & 1, imm = below(256);
        // The sign is free only with writeback. P = 1 and W = 0 means a negative offset when U is
        // 0 and the unprivileged access when U is 1, so U is fixed there. A pre-indexed load of r3
        // with offset -8 has the second halfword 0x3D08.
        const unsigned wu = puw == 0b110 ? 1 : (puw == 0b100 ? 0 : below(2));
        const unsigned rt = rt_for(w);
        const uint16_t hw2 =
            uint16_t(rt << 12 | 0x800 | p << 10 | (puw == 0b110 ? u : wu) << 9 | w << 8 | imm);
        const char* sign = (puw == 0b110 || wu) ? "" : "-";
        // A writeback form changes the base as well, and this holds for stores too.
        const uint32_t written = (k.l ? 1u << rt : 0) | (w ? 1u << rn : 0);
        if (puw == 0b110) {
            return i32(hw1_8, hw2, format("%st %s, [%s, #%u]", k.name, REG[rt], REG[rn], imm), written);
        }
        if (!p) {
            return i32(hw1_8, hw2, format("%s %s, [%s], #%s%u", k.name, REG[rt], REG[rn], sign, imm),
                       written);
        }
        return i32(hw1_8, hw2,
                   format("%s %s, [%s, #%s%u]%s", k.name, REG[rt], REG[rn], sign, imm, w ? "!" : ""),
                   written);
    }
    // [Rn, Rm, LSL #0-3]
    const int rm = index_reg(false, 0x200);
    if (rm < 0) {
        return data_shifted_register();
    }
    // The index is below 0x200, so even shifted by 3 it adds at most 0xFF8, and the access stays
    // inside the scratch buffer.
    const unsigned shift = below(4), rt = rt_for(false);
    return i32(hw1_8, uint16_t(rt << 12 | shift << 4 | unsigned(rm)),
               format("%s.w %s, [%s, %s, lsl #%u]", k.name, REG[rt], REG[rn], REG[rm], shift),
               k.l ? 1u << rt : 0);
}

Insn InstructionSource::load_store_dual() {
    const unsigned l = below(2);
    // Only a load has the literal form; a store that draws 3 uses a plain offset.
    const unsigned form = below(4); // offset, pre-index, post-index, literal
    if (form == 3 && l) {
        const unsigned rt = dest_gp(), u = below(2), imm = below(256);
        unsigned rt2;
        // The two destinations of an LDRD must differ. The literal offset is a multiple of 4 from
        // the word-aligned PC, so the address is aligned.
        do {
            rt2 = dest_gp();
        } while (rt2 == rt);
        return i32(uint16_t(0xE95F | u << 7), uint16_t(rt << 12 | rt2 << 8 | imm),
                   format("ldrd %s, %s, [pc, #%s%u]", REG[rt], REG[rt2], u ? "" : "-", imm * 4),
                   1u << rt | 1u << rt2);
    }
    const bool writeback = form == 1 || form == 2;
    int rn = 13;
    if (writeback || chance(80)) {
        // Alignment 4 is required because the M3 faults on a misaligned doubleword transfer. The
        // room of 0x400 covers the largest negative offset, 255 * 4 = 1020.
        rn = base(false, 4, 0x400);
        if (rn < 0) {
            return multiply();
        }
    }
    // P and W are not both zero in any form: post-index clears P but sets W. Both clear would
    // select the exclusive and table-branch encodings.
    const unsigned p = form != 2, w = writeback, u = below(2), imm = below(256);
    unsigned rt, rt2;
    // A load needs two different registers, whereas a store may store the same one twice. With
    // writeback neither may be the base.
    do {
        rt = l ? dest_gp() : gp();
        rt2 = l ? dest_gp() : gp();
    } while ((l && rt == rt2) || (w && (rt == unsigned(rn) || rt2 == unsigned(rn))));
    const uint16_t hw1 = uint16_t(0xE840 | p << 8 | u << 7 | w << 5 | l << 4 | unsigned(rn));
    const char* name = l ? "ldrd" : "strd";
    const char* sign = u ? "" : "-";
    const uint32_t written = (l ? 1u << rt | 1u << rt2 : 0) | (w ? 1u << rn : 0);
    std::string text =
        p ? format("%s %s, %s, [%s, #%s%u]%s", name, REG[rt], REG[rt2], REG[rn], sign, imm * 4, w ? "!" : "")
          : format("%s %s, %s, [%s], #%s%u", name, REG[rt], REG[rt2], REG[rn], sign, imm * 4);
    return i32(hw1, uint16_t(rt << 12 | rt2 << 8 | imm), text, written);
}

Insn InstructionSource::load_store_multiple() {
    const bool l = below(2);
    if (chance(40)) { // LDMIA Rn(!), {low registers} / STMIA Rn!, {low registers}
        const int rn = base(true, 4);
        if (rn < 0) {
            return data_16();
        }
        uint32_t list;
        // An empty list is invalid, so the draw repeats. For a load the loop can end because
        // base() has just found a low register outside keep_, and that register may be listed.
        do {
            list = below(256) & ~(l ? keep_ : 0);
            // With base r3, the list {r1, r3} loses r3, while {r3, r5} keeps it because nothing
            // below r3 is set.
            if (!l && (list & (1u << rn)) && (list & ((1u << rn) - 1))) {
                list &= ~(1u << rn); // a stored base that is not the lowest register stores UNKNOWN
            }
        } while (list == 0);
        // The 16-bit STMIA always writes the base back; LDMIA does so only when the base is not
        // listed, since otherwise the loaded value stays in it.
        const bool writeback = !l || !(list & (1u << rn));
        return i16(uint16_t((l ? 0xC800 : 0xC000) | unsigned(rn) << 8 | list),
                   format("%s %s%s, %s", l ? "ldmia" : "stmia", REG[rn], writeback ? "!" : "",
                          reglist(list).c_str()),
                   (l ? list : 0) | (writeback ? 1u << rn : 0));
    }
    const bool db = below(2), w = below(2);
    // The decrementing form goes below the base by at most 14 * 4 = 56 bytes, which the room of
    // 0x40 covers.
    const int rn = base(false, 4, db ? 0x40 : 0);
    if (rn < 0) {
        return data_modified_immediate();
    }
    uint32_t list;
    // Two registers are the minimum for the 32-bit encoding. The filters come before the count, so
    // a list they shorten too much is drawn again. Without writeback a load may list its own base.
    do {
        list = below(0x8000) & ~(SP_BIT | 0x8000u);
        if (l) {
            list &= ~keep_;
        }
        if (w) {
            list &= ~(1u << rn);
        }
    } while (std::popcount(list) < 2);
    const uint16_t hw1 = uint16_t((db ? 0xE900 : 0xE880) | w << 5 | l << 4 | unsigned(rn));
    return i32(hw1, uint16_t(list),
               format("%s%s.w %s%s, %s", l ? "ldm" : "stm", db ? "db" : "ia", REG[rn], w ? "!" : "",
                      reglist(list).c_str()),
               (l ? list : 0) | (w ? 1u << rn : 0));
}

Insn InstructionSource::push_pop() {
    const bool pop = below(2);
    const unsigned form = below(3); // 16-bit, 32-bit list, 32-bit single register
    uint32_t list = 0;
    if (form == 0) {
        // A POP needs at least one of r0-r7 outside keep_ for this loop to end. LR is added for
        // PUSH only, since the 16-bit POP has no bit for it.
        do {
            list = below(256) | (chance(50) && !pop ? LR_BIT : 0);
            if (pop) {
                list &= ~keep_;
            }
        } while (list == 0);
    } else if (form == 1) {
        do {
            list = below(0x8000) & ~(SP_BIT | 0x8000u);
            if (pop) {
                list &= ~keep_;
            }
        } while (std::popcount(list) < 2);
    } else {
        // A single register has an encoding of its own, because the 32-bit list form needs at
        // least two.
        list = 1u << (pop ? dest_gp() : gp());
    }
    const int bytes = 4 * std::popcount(list);
    // Checked after the list is known, since its length decides the cost. PUSH and POP are charged
    // alike, from the same budget as ADD and SUB on SP.
    if (keep_ & SP_BIT || bytes > sp_budget_) {
        return data_shifted_register();
    }
    sp_budget_ -= bytes;
    const uint32_t written = SP_BIT | (pop ? list : 0);
    const std::string regs = reglist(list);
    if (form == 0) {
        // LR is bit 14 of the list but bit 8 of the halfword: push {r4, lr} has the list 0x4010
        // and becomes 0xB510.
        const uint16_t hw = uint16_t((pop ? 0xBC00 : 0xB400) | ((list & LR_BIT) ? 0x100 : 0) | (list & 0xFF));
        return i16(hw, format("%s %s", pop ? "pop" : "push", regs.c_str()), written);
    }
    if (form == 1) {
        // These are LDMIA SP! and STMDB SP!, whose second halfword is the register list as it
        // stands.
        return i32(pop ? 0xE8BD : 0xE92D, uint16_t(list),
                   format("%s.w %s", pop ? "pop" : "push", regs.c_str()), written);
    }
    const unsigned rt = unsigned(std::countr_zero(list));
    // The single-register forms are a load post-indexed by 4 and a store pre-indexed by -4, both
    // with writeback to SP: push.w {r5} is 0xF84D 0x5D04.
    return i32(pop ? 0xF85D : 0xF84D, uint16_t(rt << 12 | (pop ? 0xB04 : 0xD04)),
               format("%s.w {%s}", pop ? "pop" : "push", REG[rt]), written);
}

// --- the rest ----------------------------------------------------------------------------------

Insn InstructionSource::status_register() {
    if (chance(50)) { // MRS Rd, APSR/IAPSR/EAPSR/xPSR/IPSR/EPSR/IEPSR
        // The number 4 is skipped because it names no register to read; NAMES is indexed by the
        // number itself and so keeps an entry in that place.
        static const unsigned SYSM[7] = {0, 1, 2, 3, 5, 6, 7};
        static const char* const NAMES[8] = {"apsr", "iapsr", "eapsr", "xpsr", "", "ipsr", "epsr", "iepsr"};
        const unsigned sysm = pick(SYSM), rd = dest_gp();
        return i32(0xF3EF, uint16_t(0x8000 | rd << 8 | sysm), format("mrs %s, %s", REG[rd], NAMES[sysm]),
                   1u << rd);
    }
    static const char* const NAMES[4] = {"apsr", "iapsr", "eapsr", "xpsr"};
    const unsigned sysm = below(4), rn = gp(); // MSR <APSR form>_nzcvq, Rn
    // Writes the flags from the top bits of Rn. The written mask covers core registers only, so
    // none is reported although later conditions may change.
    return i32(uint16_t(0xF380 | rn), uint16_t(0x8800 | sysm),
               format("msr %s_nzcvq, %s", NAMES[sysm], REG[rn]));
}

Insn InstructionSource::hint() {
    // The smaller bound makes the last case unreachable inside an IT block, so ISB must remain the
    // last one.
    switch (below(in_it_ ? 4 : 5)) { // no ISB inside an IT block: Unicorn loses the IT state after it
    case 0:
        return i16(0xBF00, "nop");
    case 1:
        return i32(0xF3AF, 0x8000, "nop.w");
    case 2:
        return i32(0xF3BF, 0x8F5F, "dmb sy");
    case 3:
        return i32(0xF3BF, 0x8F4F, "dsb sy");
    default:
        return i32(0xF3BF, 0x8F6F, "isb sy");
    }
}

// The bounds are cumulative percentages, so a class's share is the difference from the bound
// before it, and changing one share means moving the later bounds too. A draw of 60 fails the test
// against 58 and lands in load_store_16(). Loads, stores and stack transfers take 37 of 100 draws,
// less those that fall back to data processing.
Insn InstructionSource::simple() {
    const unsigned w = below(100);
    if (w < 14) {
        return data_16();
    }
    if (w < 22) {
        return data_modified_immediate();
    }
    if (w < 27) {
        return data_plain_immediate();
    }
    if (w < 35) {
        return data_shifted_register();
    }
    if (w < 38) {
        return data_register_shift();
    }
    if (w < 43) {
        return bitfield();
    }
    if (w < 49) {
        return multiply();
    }
    if (w < 52) {
        return extend();
    }
    if (w < 55) {
        return reverse();
    }
    if (w < 58) {
        return stack_arithmetic();
    }
    if (w < 68) {
        return load_store_16();
    }
    if (w < 80) {
        return load_store_32();
    }
    if (w < 85) {
        return load_store_dual();
    }
    if (w < 91) {
        return load_store_multiple();
    }
    if (w < 95) {
        return push_pop();
    }
    if (w < 98) {
        return status_register();
    }
    return hint();
}

} // namespace qxsim::diff
