#pragma once
// The single instructions of the random programs (thumb_core_diff_gen.hpp says what is never
// emitted and why): each class of the instruction set as one function that returns an encoding,
// its text and the registers it may write, with the instructions that set up its base and index
// registers collected on the side.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qxsim::diff {

constexpr uint32_t SP_BIT = 1u << 13;
constexpr uint32_t LR_BIT = 1u << 14;

extern const char* const REG[16];
extern const char* const COND[16];

std::string format(const char* f, ...);

// What a branch-like instruction needs once the program is laid out.
enum class Fix : uint8_t {
    NONE,
    B_T1,      // B<cond> (16-bit)
    B_T2,      // B (16-bit)
    B_T3,      // B<cond>.W
    B_T4,      // B.W
    BL,        // BL
    CBZ,       // CBZ/CBNZ
    ADR_THUMB, // ADDW Rd, PC, #imm12 to the target | 1 (for BX/BLX)
    MOVW_ABS,  // MOVW Rd, #low half of the target (bit 0 as `odd` says)
    MOVT_ABS,  // MOVT Rd, #high half of the target
    TABLE,     // the table of a TBB/TBH after the instruction
};

struct Insn {
    uint16_t hw1 = 0, hw2 = 0;
    bool wide = false;
    std::string text;
    uint32_t written = 0; // registers the instruction may write
    Fix fix = Fix::NONE;
    bool odd = false;               // MOVW_ABS: the target with bit 0 set
    std::vector<int> table_targets; // TABLE: one item index per entry
    bool half_table = false;        // TABLE: TBH
    uint32_t address = 0;

    unsigned size() const {
        if (fix == Fix::TABLE) {
            const unsigned n = unsigned(table_targets.size());
            return half_table ? 2 * n : (n + 1) & ~1u;
        }
        return wide ? 4 : 2;
    }
};

inline Insn i16(uint16_t hw, std::string text, uint32_t written = 0) {
    Insn i;
    i.hw1 = hw;
    i.text = std::move(text);
    i.written = written;
    return i;
}

inline Insn i32(uint16_t hw1, uint16_t hw2, std::string text, uint32_t written = 0) {
    Insn i;
    i.hw1 = hw1;
    i.hw2 = hw2;
    i.wide = true;
    i.text = std::move(text);
    i.written = written;
    return i;
}

inline uint16_t movw_hw1(uint32_t imm16, bool top) {
    return uint16_t((top ? 0xF2C0 : 0xF240) | ((imm16 >> 11) & 1) << 10 | (imm16 >> 12));
}
inline uint16_t movw_hw2(unsigned rd, uint32_t imm16) {
    return uint16_t(((imm16 >> 8) & 7) << 12 | rd << 8 | (imm16 & 0xFF));
}

// Draws instructions for one item at a time (begin_item() starts one): the set-up instructions it
// needs accumulate in setup_, and no base register is taken twice or taken from what an earlier
// instruction of the item writes.
class InstructionSource {
  public:
    explicit InstructionSource(std::mt19937_64& rng) : rng_(rng) {}

    // An instruction of any class but the branches.
    Insn simple();

  protected:
    uint32_t below(uint32_t n) { return uint32_t(std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_)); }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T, size_t N> T pick(const T (&values)[N]) { return values[below(N)]; }

    // Registers an operand may name: R0-R7, or R0-R12 and LR (no SP, no PC).
    unsigned lo() { return below(8); }
    unsigned gp() {
        const unsigned r = below(14);
        return r == 13 ? 14 : r;
    }
    // A destination: as above, but never one the current item must keep.
    unsigned dest_lo() { return pick_dest(true); }
    unsigned dest_gp() { return pick_dest(false); }
    unsigned pick_dest(bool low) {
        for (;;) {
            const unsigned r = low ? lo() : gp();
            if (!(keep_ & (1u << r))) {
                return r;
            }
        }
    }
    // A base register set up with a scratch address aligned to `align` (and `room` bytes below
    // it for decrementing accesses); -1 when none is free.
    int base(bool low, uint32_t align, uint32_t room = 0);
    int index_reg(bool low, uint32_t limit);
    int free_reg(bool low);
    void set_up(unsigned r, uint32_t value);

    void begin_item() {
        setup_.clear();
        claimed_ = 0;
        keep_ = 0;
    }

    Insn data_16();
    Insn data_modified_immediate();
    Insn data_plain_immediate();
    Insn data_shifted_register();
    Insn data_register_shift();
    Insn bitfield();
    Insn multiply();
    Insn extend();
    Insn reverse();
    Insn stack_arithmetic();
    Insn load_store_16();
    Insn load_store_32();
    Insn load_store_dual();
    Insn load_store_multiple();
    Insn push_pop();
    Insn status_register();
    Insn hint();

    std::mt19937_64& rng_;
    std::vector<Insn> setup_;
    uint32_t claimed_ = 0; // registers set up for this item or written by its earlier instructions
    uint32_t keep_ = 0;    // registers the next instruction must not write
    bool in_it_ = false;
    int sp_budget_ = 0; // bytes SP may still move (all moves counted, whatever the path)
};

} // namespace qxsim::diff
