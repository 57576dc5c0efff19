/*
 * Builds random Thumb test programs, along with random register values and start states to run
 * them from. A program is first a list of items drawn by weight, with branch offsets left open. It
 * then gets addresses, a target for each open branch or table entry, and last its bytes and a
 * listing. This order matters: targets can be tested for reach only once addresses are known, and
 * patching an instruction must not change its size. Targets are picked among later items or the
 * end, so these branches cannot form loops, and control moves towards the closing BKPT.
 */
#include "tests/sim/thumb_core_diff_gen.hpp"
#include "tests/sim/thumb_core_diff_insn.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace qxsim::diff {

namespace {

constexpr uint32_t XPSR_T = 1u << 24;

// A group of instructions that a branch may skip as a whole: its set-up instructions, then the
// instruction (or the IT block, or the exclusive pair) they prepare.
struct Item {
    // In execution order, with the set-up first. Branches land on the start of an item, so they
    // cannot skip set-up and run the instruction that depends on it.
    std::vector<Insn> insns;
    bool branch = false; // the item's fixes (but TABLE) share `target`
    // Index into the program's item list; the list's size stands for the end of the program, and
    // -1 for no target.
    int target = -1;
    uint32_t address = 0;
};

// Turns the instruction source into whole programs. The inherited members carry state between
// calls: setup_ collects instructions to place before the current item, keep_ and claimed_ hold
// register bit masks, in_it_ marks an open IT block and sp_budget_ is the stack allowance left.
class Generator : public InstructionSource {
  public:
    using InstructionSource::InstructionSource;

    Program program(uint32_t address, unsigned count);

  private:
    Item it_block();
    Item branch_item();
    Item exclusive_pair();
    Item single();
    Insn branch(bool in_it, Item& item);

    // Puts the collected set-up in front of the instructions, so it must run after whatever adds
    // to setup_. The new item has branch == false; callers that made a branch set the flag again
    // on the result.
    Item finish(std::vector<Insn> insns) {
        Item item;
        item.insns = setup_;
        item.insns.insert(item.insns.end(), insns.begin(), insns.end());
        return item;
    }

    void lay_out(std::vector<Item>& items, uint32_t address);
    bool encode(Insn& insn, uint32_t target);
    void choose_targets(std::vector<Item>& items, uint32_t end);
};

Item Generator::single() {
    begin_item();
    return finish({simple()});
}

// A forward branch, or (in_it) the unconditional forms an IT block may end with.
Insn Generator::branch(bool in_it, Item& item) {
    item.branch = true;
    // Inside an IT block only kinds 0 to 4 are drawn. B<cond> and CBZ/CBNZ (5 to 7) are not
    // permitted there, and kind 8 is kept out as well.
    const unsigned kind = below(in_it ? 5 : 9);
    Insn b;
    switch (kind) {
    case 0:
        b = i16(0xE000, "b.n");
        b.fix = Fix::B_T2;
        break;
    case 1:
        b = i32(0xF000, 0x9000, "b.w");
        b.fix = Fix::B_T4;
        break;
    case 2:
        b = i32(0xF000, 0xD000, "bl", LR_BIT);
        b.fix = Fix::BL;
        break;
    case 3: { // BX/BLX Rm, set up with ADDW Rm, PC, #(target | 1)
        const int rm = free_reg(false);
        // Without a free register another kind is drawn. This comes before anything is added to
        // setup_, so no stray set-up is left behind, and the retries come to an end because kinds
        // 0 to 2 need no register.
        if (rm < 0) {
            return branch(in_it, item);
        }
        // Only the destination, bits 8 to 11 of the second halfword, is set here. The immediate
        // depends on the final addresses and is filled in by encode().
        Insn adr = i32(uint16_t(0xF20F), uint16_t(unsigned(rm) << 8),
                       format("addw %s, pc, #(target | 1)", REG[rm]), 1u << rm);
        adr.fix = Fix::ADR_THUMB;
        setup_.push_back(adr);
        const bool link = below(2);
        // Rm sits in bits 3 to 6: for r3, BX is 0x4700 | 0x18 = 0x4718 and BLX is 0x4798. The
        // branch itself has no fix, since its target comes from the ADDW in the set-up.
        return i16(uint16_t((link ? 0x4780 : 0x4700) | unsigned(rm) << 3),
                   format("%s %s", link ? "blx" : "bx", REG[rm]), link ? LR_BIT : 0);
    }
    case 4: { // MOV PC, Rm with the target set up by MOVW/MOVT (bit 0 is ignored)
        const int rm = free_reg(false);
        if (rm < 0) {
            return branch(in_it, item);
        }
        Insn low = i32(movw_hw1(0, false), movw_hw2(unsigned(rm), 0),
                       format("movw %s, #:lower16:target", REG[rm]), 1u << rm);
        low.fix = Fix::MOVW_ABS;
        low.odd = below(2);
        Insn high = i32(movw_hw1(0, true), movw_hw2(unsigned(rm), 0),
                        format("movt %s, #:upper16:target", REG[rm]), 1u << rm);
        high.fix = Fix::MOVT_ABS;
        setup_.push_back(low);
        setup_.push_back(high);
        return i16(uint16_t(0x4687 | unsigned(rm) << 3), format("mov pc, %s", REG[rm]));
    }
    case 8: { // a load to PC of the target | 1 pushed just before: POP {PC}, LDR PC, POP {Rd, PC}
        const int rm = free_reg(false);
        // The form needs the stack, so it is dropped when SP must be kept or the allowance is low.
        // The 16 bytes charged exceed the 4 or 8 that are pushed.
        if (rm < 0 || keep_ & SP_BIT || sp_budget_ < 16) {
            return branch(in_it, item);
        }
        sp_budget_ -= 16;
        Insn low = i32(movw_hw1(0, false), movw_hw2(unsigned(rm), 0),
                       format("movw %s, #:lower16:target | 1", REG[rm]), 1u << rm);
        low.fix = Fix::MOVW_ABS;
        low.odd = true; // a load to PC interworks: bit 0 must be set
        Insn high = i32(movw_hw1(0, true), movw_hw2(unsigned(rm), 0),
                        format("movt %s, #:upper16:target", REG[rm]), 1u << rm);
        high.fix = Fix::MOVT_ABS;
        setup_.push_back(low);
        setup_.push_back(high);
        // The two-register form needs a register numbered below rm. With rm == 0 there is none and
        // the loop below would never end, so only the first two forms are drawn.
        const unsigned form = rm == 0 ? below(2) : below(3);
        if (form < 2) {
            setup_.push_back(
                i32(0xF84D, uint16_t(unsigned(rm) << 12 | 0xD04), format("push.w {%s}", REG[rm]), SP_BIT));
            if (form == 0) {
                return i16(0xBD00, "pop {pc}", SP_BIT);
            }
            return i32(0xF85D, 0xFB04, "ldr.w pc, [sp], #4", SP_BIT);
        }
        unsigned rx; // pushed below the target, popped into rd
        do {
            rx = gp();
        } while (rx >= unsigned(rm));
        // PUSH stores lower-numbered registers at lower addresses. With rx < rm the target lies in
        // the upper word, which is where POP {Rd, PC} loads PC from.
        const uint32_t pushed = 1u << rx | 1u << rm;
        setup_.push_back(i32(0xE92D, uint16_t(pushed), format("push.w {%s, %s}", REG[rx], REG[rm]), SP_BIT));
        const unsigned rd = dest_lo();
        return i16(uint16_t(0xBD00 | 1u << rd), format("pop {%s, pc}", REG[rd]), SP_BIT | 1u << rd);
    }
    case 5:
    case 6: { // B<cond>, 16 or 32 bits
        // Conditions 0 to 13 only: in these encodings the values 14 and 15 select other
        // instructions.
        const unsigned cond = below(14);
        if (kind == 5) {
            b = i16(uint16_t(0xD000 | cond << 8), format("b%s.n", COND[cond]));
            b.fix = Fix::B_T1;
        } else {
            b = i32(uint16_t(0xF000 | cond << 6), 0x8000, format("b%s.w", COND[cond]));
            b.fix = Fix::B_T3;
        }
        break;
    }
    default: { // CBZ/CBNZ Rn
        const bool nz = below(2);
        const unsigned rn = lo();
        b = i16(uint16_t((nz ? 0xB900 : 0xB100) | rn), format("%s %s", nz ? "cbnz" : "cbz", REG[rn]));
        b.fix = Fix::CBZ;
        break;
    }
    }
    return b;
}

Item Generator::branch_item() {
    begin_item();
    if (chance(20)) { // TBB/TBH [PC, Rm] with a table of forward offsets right after it
        const bool half = below(2);
        const unsigned entries = 1 + below(6);
        const int rm = index_reg(false, entries);
        if (rm >= 0) {
            Insn tb = i32(0xE8DF, uint16_t(0xF000 | (half ? 0x10 : 0) | unsigned(rm)),
                          format("%s [pc, %s%s]", half ? "tbh" : "tbb", REG[rm], half ? ", lsl #1" : ""));
            // The table is held as a pseudo-instruction directly after the 4-byte TBB/TBH, so its
            // address equals the PC value the offsets count from. Its entry count is fixed now,
            // before lay_out() asks for sizes; the -1 entries are replaced in choose_targets().
            Insn table;
            table.fix = Fix::TABLE;
            table.half_table = half;
            table.table_targets.assign(entries, -1);
            table.text = half ? ".hword offsets" : ".byte offsets";
            return finish({tb, table});
        }
    }
    Item item;
    // Must come before finish(), because branch() may add to setup_. The local item serves only to
    // take the flag that branch() sets.
    const Insn b = branch(false, item);
    Item done = finish({b});
    done.branch = true;
    return done;
}

Item Generator::it_block() {
    begin_item();
    const unsigned count = 1 + below(4);
    unsigned firstcond = below(14);
    if (count == 1 && chance(10)) {
        firstcond = 14; // IT AL: only a single instruction may follow it
    }
    // Each later slot gives one bit, from bit 3 down: the low bit of firstcond for "then", its
    // inverse for "else". A final 1 marks the end. For ITTE EQ, firstcond is 0, the slots give 0
    // and 1, and the end mark is 1 << 1, so the mask is 0b0110 and the instruction 0xBF06.
    unsigned mask = 0;
    std::string pattern = "t";
    for (unsigned k = 1; k < count; ++k) {
        const bool then = below(2);
        mask |= ((then ? firstcond & 1 : ~firstcond & 1) & 1u) << (4 - k);
        pattern += then ? "t" : "e";
    }
    mask |= 1u << (4 - count);
    std::vector<Insn> insns;
    insns.push_back(
        i16(uint16_t(0xBF00 | firstcond << 4 | mask), format("i%s %s", pattern.c_str(), COND[firstcond])));
    in_it_ = true;
    Item item;
    for (unsigned k = 0; k < count; ++k) {
        // A branch is allowed only in the last slot, as the architecture requires of an IT block.
        Insn insn = k + 1 == count && chance(25) ? branch(true, item) : simple();
        claimed_ |= insn.written; // the set-up of a later instruction must survive this one
        insns.push_back(insn);
    }
    in_it_ = false;
    // Set-up gathered for the slots goes ahead of the IT instruction, so it neither takes up a
    // slot nor becomes conditional.
    Item done = finish(insns);
    done.branch = item.branch;
    return done;
}

Item Generator::exclusive_pair() {
    begin_item();
    const unsigned size = below(3); // word, byte, halfword
    const int rn = base(false, 4);
    if (rn < 0) {
        return single();
    }
    // Reserves the base register until the store is built, so that the load and the store use the
    // same address.
    keep_ = 1u << rn;
    // Only the word form has an offset field. It counts words, so 15 means 60 bytes.
    const unsigned imm = size == 0 ? below(16) : 0;
    const unsigned rt = dest_gp();
    // Mostly a pair that succeeds; else the store finds the monitor closed (by a CLREX, or as no
    // exclusive load came first) and fails without storing.
    const unsigned variant = below(10); // 0-6: pair, 7-8: pair with CLREX between, 9: no load
    std::vector<Insn> insns;
    if (variant == 9) {
        // nothing: the monitor is closed since the CLREX that starts the program or the last STREX
    } else if (size == 0) {
        insns.push_back(i32(uint16_t(0xE850 | unsigned(rn)), uint16_t(rt << 12 | 0x0F00 | imm),
                            format("ldrex %s, [%s, #%u]", REG[rt], REG[rn], imm * 4), 1u << rt));
    } else {
        insns.push_back(i32(uint16_t(0xE8D0 | unsigned(rn)),
                            uint16_t(rt << 12 | (size == 1 ? 0x0F4F : 0x0F5F)),
                            format("ldrex%s %s, [%s]", size == 1 ? "b" : "h", REG[rt], REG[rn]), 1u << rt));
    }
    for (unsigned k = below(3); k > 0; --k) { // no memory access between the two
        insns.push_back(chance(50) ? data_modified_immediate() : data_shifted_register());
    }
    if (variant == 7 || variant == 8) {
        insns.push_back(i32(0xF3BF, 0x8F2F, "clrex"));
    }
    const unsigned rt2 = gp();
    unsigned rd;
    // STREX with the status register equal to the stored register is UNPREDICTABLE, so such a draw
    // is repeated.
    do {
        rd = dest_gp();
    } while (rd == rt2);
    if (size == 0) {
        insns.push_back(i32(uint16_t(0xE840 | unsigned(rn)), uint16_t(rt2 << 12 | rd << 8 | imm),
                            format("strex %s, %s, [%s, #%u]", REG[rd], REG[rt2], REG[rn], imm * 4),
                            1u << rd));
    } else {
        insns.push_back(
            i32(uint16_t(0xE8C0 | unsigned(rn)), uint16_t(rt2 << 12 | (size == 1 ? 0x0F40 : 0x0F50) | rd),
                format("strex%s %s, %s, [%s]", size == 1 ? "b" : "h", REG[rd], REG[rt2], REG[rn]), 1u << rd));
    }
    keep_ = 0;
    return finish(insns);
}

// Gives items and instructions consecutive addresses. Sizes must be final by now; later steps
// rewrite halfwords but keep the sizes.
void Generator::lay_out(std::vector<Item>& items, uint32_t address) {
    for (Item& item : items) {
        item.address = address;
        for (Insn& insn : item.insns) {
            insn.address = address;
            address += insn.size();
        }
    }
}

// Encodes a branch-like instruction for `target`; false when the offset does not fit.
bool Generator::encode(Insn& insn, uint32_t target) {
    // In Thumb state PC reads as the instruction's address + 4. A B.N at 0x1000 to 0x1010 has
    // offset 12, stored as 6 halfwords: 0xE006.
    const int32_t offset = int32_t(target - (insn.address + 4));
    const uint32_t u = uint32_t(offset);
    switch (insn.fix) {
    case Fix::NONE:
    case Fix::TABLE:
        return true;
    case Fix::B_T1:
        if (offset < -256 || offset > 254) {
            return false;
        }
        insn.hw1 = uint16_t((insn.hw1 & 0xFF00) | ((u >> 1) & 0xFF));
        return true;
    case Fix::B_T2:
        if (offset < -2048 || offset > 2046) {
            return false;
        }
        insn.hw1 = uint16_t(0xE000 | ((u >> 1) & 0x7FF));
        return true;
    // The sign is bit 20, and J2 and J1 hold offset bits 19 and 18 directly, unlike in B.W below.
    // The range of about 1 MB either way is not tested, so programs must stay shorter than that.
    case Fix::B_T3: {
        const uint32_t s = (u >> 20) & 1, j2 = (u >> 19) & 1, j1 = (u >> 18) & 1;
        insn.hw1 = uint16_t((insn.hw1 & 0xFBC0) | s << 10 | ((u >> 12) & 0x3F));
        insn.hw2 = uint16_t(0x8000 | j1 << 13 | j2 << 11 | ((u >> 1) & 0x7FF));
        return true;
    }
    case Fix::B_T4:
    case Fix::BL: {
        // J1 and J2 are stored as NOT(I XOR S), so a short forward offset has both set. A BL with
        // offset 12 becomes 0xF000 0xF806.
        const uint32_t s = (u >> 24) & 1, i1 = (u >> 23) & 1, i2 = (u >> 22) & 1;
        const uint32_t j1 = (~(i1 ^ s)) & 1, j2 = (~(i2 ^ s)) & 1;
        insn.hw1 = uint16_t(0xF000 | s << 10 | ((u >> 12) & 0x3FF));
        insn.hw2 =
            uint16_t((insn.fix == Fix::BL ? 0xD000 : 0x9000) | j1 << 13 | j2 << 11 | ((u >> 1) & 0x7FF));
        return true;
    }
    case Fix::CBZ:
        // CBZ/CBNZ reach forward only, and not even the instruction right after them, whose offset
        // is -2. Offset 70 is 35 halfwords: bit 9 takes its top bit and bits 3 to 7 the remaining
        // 3, so CBZ r0 becomes 0xB318.
        if (offset < 0 || offset > 126) {
            return false;
        }
        insn.hw1 = uint16_t((insn.hw1 & 0xFD07) | ((u >> 6) & 1) << 9 | ((u >> 1) & 0x1F) << 3);
        return true;
    case Fix::ADR_THUMB: {
        // ADDW counts from PC rounded down to a word. At 0x1002 with target 0x1010, the base is
        // 0x1004 and the immediate 0x1011 - 0x1004 = 13. A target below the base wraps to a huge
        // unsigned value and is rejected too.
        const uint32_t imm = (target | 1) - ((insn.address + 4) & ~3u);
        if (imm > 4095) {
            return false;
        }
        insn.hw1 = uint16_t(0xF20F | (imm >> 11) << 10);
        insn.hw2 = uint16_t((insn.hw2 & 0x0F00) | ((imm >> 8) & 7) << 12 | (imm & 0xFF));
        return true;
    }
    case Fix::MOVW_ABS:
    case Fix::MOVT_ABS: {
        // The odd bit lands in the low half, so it changes MOVW only and makes no difference to
        // MOVT.
        const uint32_t value = target | (insn.odd ? 1 : 0);
        const uint32_t half = insn.fix == Fix::MOVT_ABS ? value >> 16 : value & 0xFFFF;
        insn.hw1 = movw_hw1(half, insn.fix == Fix::MOVT_ABS);
        insn.hw2 = movw_hw2((insn.hw2 >> 8) & 0xF, half);
        return true;
    }
    }
    return false;
}

// Picks a random later item, or the end (index n), for each table entry and for each branch item.
// Needs the addresses from lay_out().
void Generator::choose_targets(std::vector<Item>& items, uint32_t end) {
    const int n = int(items.size());
    const auto start = [&](int j) { return j == n ? end : items[size_t(j)].address; };
    for (int i = 0; i < n; ++i) {
        Item& item = items[size_t(i)];
        for (Insn& insn : item.insns) {
            if (insn.fix != Fix::TABLE) {
                continue;
            }
            const uint32_t base = insn.address; // = the TBB/TBH address + 4
            for (int& t : insn.table_targets) {
                std::vector<int> fits;
                for (int j = i + 1; j <= n; ++j) {
                    // Entries are unsigned halfword counts, 8 or 16 bits wide. The subtraction
                    // cannot wrap, because later items start after the table.
                    if ((start(j) - base) / 2 <= (insn.half_table ? 0xFFFFu : 0xFFu)) {
                        fits.push_back(j);
                    }
                }
                t = fits.empty() ? n : fits[below(uint32_t(fits.size()))];
            }
        }
        if (!item.branch) {
            continue;
        }
        std::vector<int> fits;
        for (int j = i + 1; j <= n; ++j) {
            // encode() writes into the instruction, so reach is tried on a copy. A target counts
            // only if all fixes of the item accept it.
            Item trial = item;
            bool ok = true;
            for (Insn& insn : trial.insns) {
                ok = ok && encode(insn, start(j));
            }
            if (ok) {
                fits.push_back(j);
            }
        }
        item.target = fits.empty() ? -1 : fits[below(uint32_t(fits.size()))];
        for (Insn& insn : item.insns) {
            if (insn.fix == Fix::NONE || insn.fix == Fix::TABLE) {
                continue;
            }
            // Keeping the size leaves the addresses already handed out valid. A CBZ in the last
            // item ends up here: its one candidate is the end, at offset -2.
            if (item.target < 0) { // nothing in reach: the branch becomes a NOP of its size
                const uint32_t at = insn.address;
                insn = insn.wide ? i32(0xF3AF, 0x8000, "nop.w") : i16(0xBF00, "nop");
                insn.address = at;
                continue;
            }
            encode(insn, start(item.target));
            insn.text += format(" -> 0x%08x", start(item.target));
        }
    }
}

Program Generator::program(uint32_t address, unsigned count) {
    sp_budget_ = 0x600;
    std::vector<Item> items;
    // Sometimes the program starts inside an IT block, as code does that an exception return
    // resumes there: the xPSR holds the IT state, and the first instructions are data
    // processing, which an IT block may hold without set-up instructions of their own.
    uint32_t it = 0;
    if (chance(15)) {
        // The low four bits use the mask layout of an IT instruction, whose lowest set bit marks
        // the end. With rest = 0b0110 one zero trails, so 4 - 1 = 3 instructions remain in the
        // block. AL gets rest = 8, which leaves exactly one.
        const unsigned cond = below(15), rest = cond == 14 ? 8 : 1 + below(15);
        it = cond << 4 | rest;
        const unsigned n = 4 - unsigned(std::countr_zero(rest));
        Item preamble;
        begin_item();
        in_it_ = true;
        for (unsigned k = 0; k < n; ++k) {
            switch (below(6)) {
            case 0:
            case 1:
                preamble.insns.push_back(data_16());
                break;
            case 2:
                preamble.insns.push_back(data_modified_immediate());
                break;
            case 3:
                preamble.insns.push_back(data_shifted_register());
                break;
            case 4:
                preamble.insns.push_back(bitfield());
                break;
            default:
                preamble.insns.push_back(multiply());
                break;
            }
        }
        in_it_ = false;
        preamble.insns.front().text += format("   (starts in an IT block: IT state 0x%02x)", it);
        items.push_back(preamble);
    }
    // Closes the exclusive monitor, so a later STREX without a load fails whatever ran before the
    // program. It follows the preamble because it would otherwise use up one of the slots in the
    // open IT block.
    Item clrex;
    clrex.insns.push_back(i32(0xF3BF, 0x8F2F, "clrex"));
    items.push_back(clrex);
    for (unsigned k = 0; k < count; ++k) {
        const unsigned w = below(100);
        if (w < 60) {
            items.push_back(single());
        } else if (w < 75) {
            items.push_back(it_block());
        } else if (w < 94) {
            items.push_back(branch_item());
        } else {
            items.push_back(exclusive_pair());
        }
    }
    lay_out(items, address);
    // Ends up just past the last instruction or table, where the BKPT will go. The CLREX item
    // ensures there is at least one instruction.
    uint32_t end = address;
    for (const Item& item : items) {
        for (const Insn& insn : item.insns) {
            end = insn.address + insn.size();
        }
    }
    choose_targets(items, end);

    Program p;
    p.address = address;
    p.end = end;
    // xPSR splits the IT state: bits 1:0 go to 26:25 and bits 7:2 to 15:10. State 0x06 gives
    // 0x04000400.
    p.xpsr_it = (it & 3) << 25 | (it >> 2) << 10;
    // Halfwords are stored low byte first; a wide instruction is two of them, with hw1 first.
    const auto put16 = [&](uint16_t hw) {
        p.bytes.push_back(uint8_t(hw));
        p.bytes.push_back(uint8_t(hw >> 8));
    };
    const int n = int(items.size());
    for (const Item& item : items) {
        for (const Insn& insn : item.insns) {
            if (insn.fix == Fix::TABLE) {
                std::string text = insn.text;
                for (size_t e = 0; e < insn.table_targets.size(); ++e) {
                    const int j = insn.table_targets[e];
                    const uint32_t target = j == n ? end : items[size_t(j)].address;
                    const uint32_t entry = (target - insn.address) / 2;
                    text += format(" %u(->0x%08x)", entry, target);
                    if (insn.half_table) {
                        put16(uint16_t(entry));
                    } else {
                        p.bytes.push_back(uint8_t(entry));
                    }
                }
                // An odd number of byte entries is padded, since the next instruction must be
                // halfword-aligned. The size used by lay_out() has to include this byte, or the
                // addresses after the table would not match the bytes.
                if (p.bytes.size() & 1) {
                    p.bytes.push_back(0);
                }
                p.listing.push_back({insn.address, insn.size(), 0, text, true});
                continue;
            }
            put16(insn.hw1);
            if (insn.wide) {
                put16(insn.hw2);
            }
            p.listing.push_back({insn.address, insn.size(),
                                 insn.wide ? uint32_t(insn.hw1) << 16 | insn.hw2 : insn.hw1, insn.text,
                                 false});
        }
    }
    // Branches to index n land here. The BKPT lies at p.end, so it is in the bytes but not within
    // the range up to end.
    put16(0xBE00);
    p.listing.push_back({end, 2, 0xBE00, "bkpt #0 (end)", false});
    return p;
}

} // namespace

std::string Program::listing_text() const {
    std::string text;
    for (const Line& line : listing) {
        if (line.table) {
            text += format("  %08x: (table)    %s\n", line.address, line.text.c_str());
        } else if (line.size == 4) {
            text += format("  %08x: %04x %04x  %s\n", line.address, line.bits >> 16, line.bits & 0xFFFF,
                           line.text.c_str());
        } else {
            text += format("  %08x: %04x       %s\n", line.address, line.bits, line.text.c_str());
        }
    }
    return text;
}

// Favours values likely to hit corner cases: 15% from the edge list, 20% from 0 to 63, 10% from 0
// down to -63 (a draw of 5 gives 0xFFFFFFFB), and the rest uniform over 32 bits.
uint32_t random_value(std::mt19937_64& rng) {
    static const uint32_t EDGES[] = {0,      1,    2,    0xFFFF'FFFF, 0x8000'0000, 0x7FFF'FFFF, 0xFFFF,
                                     0x8000, 0xFF, 0x80, 31,          32,          33};
    const uint32_t choice = uint32_t(rng() % 100);
    if (choice < 15) {
        return EDGES[rng() % std::size(EDGES)];
    }
    if (choice < 35) {
        return uint32_t(rng() % 64);
    }
    if (choice < 45) {
        return uint32_t(-int32_t(rng() % 64));
    }
    return uint32_t(rng());
}

State random_state(std::mt19937_64& rng, uint32_t pc) {
    State s;
    for (unsigned r = 0; r < 15; ++r) {
        s.r[r] = random_value(rng);
    }
    // Replaces the random value from the loop, since stack accesses need a usable SP. It lies 0 to
    // 504 bytes above STACK_START, in steps of 8.
    s.r[13] = STACK_START + uint32_t(rng() % 64) * 8;
    s.r[15] = pc;
    // Random N, Z, C, V and Q flags, with the Thumb bit set. The IT bits stay zero here; a program
    // that starts inside an IT block supplies them in xpsr_it.
    s.xpsr = XPSR_T | (uint32_t(rng()) & 0xF800'0000u);
    return s;
}

// A new Generator for each program keeps register claims and the stack allowance from carrying
// over.
Program random_program(std::mt19937_64& rng, uint32_t address, unsigned items) {
    return Generator(rng).program(address, items);
}

} // namespace qxsim::diff
