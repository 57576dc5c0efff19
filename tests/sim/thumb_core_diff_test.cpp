// ThumbCore against an outside judge: random Thumb-2 programs and the firmware's own code run on
// ThumbCore and on Unicorn from the same state must end with the same registers, flags, IT state
// and memory. (What Unicorn cannot judge is in thumb_core_diff_contract_test.cpp.)
//
// QX_DIFF_SEED=n picks another seed for the random programs, QX_DIFF_PROGRAMS=n runs n of them,
// QX_DIFF_ONLY=i runs program i alone (as a failure report names it), QX_DIFF_FAILURES=n reports
// up to n failing programs (5).
#include "sim/cpu/elf.hpp"
#include "sim/cpu/thumb.hpp"
#include "sim/cpu/thumb_core.hpp"
#include "tests/sim/thumb_core_diff_gen.hpp"
#include "tests/sim/thumb_core_diff_rig.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qxsim {
namespace {

using namespace diff;

// The text is parsed with base 0, so "16" and "0x10" both give 16, while "010" is octal and gives
// 8. An unset or empty variable gives the fallback; text that is no number gives 0.
uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::strtoull(text, nullptr, 0) : fallback;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

// Both engines must start from identical memory, so each drawn value is copied to a and b. One
// 64-bit draw serves 8 bytes and the last may be used in part: size 12 takes two draws, the second
// giving 4 bytes.
void fill_random(std::mt19937_64& rng, uint8_t* a, uint8_t* b, uint32_t size) {
    for (uint32_t i = 0; i < size; i += 8) {
        const uint64_t v = rng();
        const uint32_t n = std::min<uint32_t>(8, size - i);
        std::memcpy(a + i, &v, n);
        std::memcpy(b + i, &v, n);
    }
}

// --- random programs --------------------------------------------------------------------------

class ThumbCoreDiffRandom : public ::testing::Test {
  protected:
    const std::vector<Region> regions_{
        {ROM_WINDOW, WINDOW_SIZE, false, true},
        {RAM_WINDOW, WINDOW_SIZE, true, true},
        {SCRATCH_BASE, SCRATCH_SIZE, true, false},
    };
    // Both engines are built from regions_. Members are initialised in the order of their
    // declaration, so regions_ has to stay above them.
    UnicornEngine unicorn_{regions_};
    CoreEngine core_{regions_};

    // Runs program `index` of `seed` on both; "" when they agree, else the report.
    std::string run_program(uint64_t seed, uint64_t index) {
        // The generator depends on seed and index alone, which lets QX_DIFF_ONLY repeat one
        // program without running those before it. The draws below happen in a fixed order; adding
        // or moving one changes what every seed and index stand for.
        std::mt19937_64 rng(seed * 0x9E37'79B9'7F4A'7C15ull + index);
        const bool in_ram = index % 2 == 1;
        const uint32_t window = in_ram ? RAM_WINDOW : ROM_WINDOW;
        // The start is even and lies from 0x100 below to 0xFE above the offset PROGRAM_PAGE in the
        // window, so programs begin on both sides of that offset. A draw of 0x80 lands exactly on
        // it.
        const uint32_t address = window + PROGRAM_PAGE - 0x100 + uint32_t(rng() % 0x100) * 2;
        // The last argument ranges from 3 to 16, as rng() % 14 gives 0 to 13.
        const Program program = random_program(rng, address, 3 + unsigned(rng() % 14));
        State start = random_state(rng, program.address);
        start.xpsr |= program.xpsr_it;
        fill_random(rng, unicorn_.memory(SCRATCH_BASE), core_.memory(SCRATCH_BASE), SCRATCH_SIZE);
        uint8_t* uw = unicorn_.memory(window);
        uint8_t* cw = core_.memory(window);
        // The noise goes in first and the program is copied over it; the other way round the
        // program would be lost.
        fill_random(rng, uw, cw, WINDOW_SIZE);
        std::memcpy(uw + (address - window), program.bytes.data(), program.bytes.size());
        std::memcpy(cw + (address - window), program.bytes.data(), program.bytes.size());
        // The bytes were changed through raw pointers, which the engines cannot notice. Without
        // these calls they could run code kept from the previous program, since programs share the
        // two windows.
        unicorn_.code_changed(window, WINDOW_SIZE);
        core_.code_changed(window, WINDOW_SIZE);

        const Outcome u = unicorn_.run(start, program.end);
        const Outcome c = core_.run(start, program.end);
        std::string diff;
        if (u.ending != Ending::END) {
            diff += "unicorn did not reach the end (a generator fault): " + u.detail + " " +
                    ending_name(u.ending) + " at " + hex(u.fault_address) + "\n";
        }
        if (c.ending != Ending::END) {
            diff += std::string("core did not reach the end: ") + ending_name(c.ending) + " " + c.detail +
                    " (fault address " + hex(c.fault_address) + ")\n";
        }
        // A store to read-only memory leaves that memory unchanged in the core, so the comparison
        // below could not show it. It has to be asked for separately; the first one is enough for
        // the report.
        if (!core_.rom_writes().empty()) {
            diff +=
                "core reported a store to read-only memory at " + hex(core_.rom_writes()[0].address) + "\n";
        }
        diff += state_differences(u.state, c.state);
        diff += memory_differences(unicorn_.memory(SCRATCH_BASE), core_.memory(SCRATCH_BASE), SCRATCH_BASE,
                                   SCRATCH_SIZE);
        // The window holding the code is compared too, because a program in RAM can store into its
        // own window.
        diff += memory_differences(uw, cw, window, WINDOW_SIZE);
        if (diff.empty()) {
            return "";
        }
        // The fixed text takes 57 characters and four 20-digit numbers take 80, so the longest
        // heading fits with its final zero.
        char head[160];
        std::snprintf(head, sizeof head,
                      "program %llu of seed %llu (QX_DIFF_SEED=%llu QX_DIFF_ONLY=%llu), in %s:\n",
                      (unsigned long long)index, (unsigned long long)seed, (unsigned long long)seed,
                      (unsigned long long)index, in_ram ? "RAM" : "ROM");
        return head + program.listing_text() + "start:\n" + state_text(start) + "differences:\n" + diff +
               "unicorn end:\n" + state_text(u.state) + "core end:\n" + state_text(c.state);
    }
};

TEST_F(ThumbCoreDiffRandom, RandomProgramsEndLikeUnicorn) {
    const uint64_t seed = env_number("QX_DIFF_SEED", 1);
    const uint64_t count = env_number("QX_DIFF_PROGRAMS", 4000);
    const char* only = std::getenv("QX_DIFF_ONLY");
    std::printf("random programs: seed %llu, %llu programs\n", (unsigned long long)seed,
                (unsigned long long)count);
    const uint64_t max_failures = env_number("QX_DIFF_FAILURES", 5);
    unsigned failures = 0;
    for (uint64_t i = 0; i < count && failures < max_failures; ++i) {
        // With QX_DIFF_ONLY set, its value replaces the loop counter and the loop ends after one
        // pass. The loop's own conditions still hold, so the program count and failure limit must
        // be at least 1.
        const uint64_t index = only != nullptr ? env_number("QX_DIFF_ONLY", 0) : i;
        const std::string report = run_program(seed, index);
        if (!report.empty()) {
            ADD_FAILURE() << report;
            ++failures;
        }
        if (only != nullptr) {
            break;
        }
    }
}

// --- the firmware's code ------------------------------------------------------------------------

// One instruction of the image, with what the differential runs need to know of it.
struct ImageInsn {
    uint32_t address;
    // hw2 stays 0 for a 16-bit instruction.
    uint16_t hw1, hw2;
    bool wide;
    bool breaks;       // ends a straight-line run: may write PC, stops the core, or is a system instruction
    bool in_it;        // inside an IT block (a run may not start there)
    // From 1 to 4 for an IT instruction and 0 for any other, so nonzero also serves as the test
    // for IT.
    unsigned it_count; // IT: the instructions of its block
};

// The value of a modified immediate (i:imm3:imm8).
uint32_t expand_immediate(uint32_t imm12) {
    const uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        // Multiplying copies the byte into the places where the pattern has a 1; the copies cannot
        // overlap, as imm8 is below 256. For imm12 = 0x1AB the result is 0x00AB00AB, for 0x2CD it
        // is 0xCD00CD00.
        static const uint32_t PATTERNS[4] = {0x0000'0001, 0x0001'0001, 0x0100'0100, 0x0101'0101};
        return imm8 * PATTERNS[(imm12 >> 8) & 3];
    }
    // The top five bits are the rotation, at least 8 here because smaller values took the branch
    // above. The byte's top bit is implied: imm12 = 0x400 rotates 0x80 right by 8 and gives
    // 0x80000000.
    return std::rotr(0x80u | (imm12 & 0x7F), int(imm12 >> 7));
}

// SP writes that keep SP word-aligned: PUSH/POP, ADD/SUB SP, SP, #imm and stack accesses with
// writeback by a multiple of 4. Any other write of SP ends a run.
bool aligned_sp_write(uint16_t hw1, uint16_t hw2, bool wide) {
    // The immediate of the 16-bit ADD/SUB SP counts words, and PUSH/POP move SP by whole words, so
    // the encoding alone settles these.
    if (!wide) {
        return (hw1 & 0xFF00) == 0xB000 || (hw1 & 0xF600) == 0xB400;
    }
    const uint16_t multiple = hw1 & 0xFFDF; // LDM/STM with the writeback bit cleared
    // These are STMDB, LDMIA, STMIA and LDMDB with SP as base; PUSH.W, 0xE92D, becomes 0xE90D once
    // its writeback bit is cleared. Forms without writeback match as well, but breaks_run asks
    // only about instructions that write SP.
    if (multiple == 0xE90D || multiple == 0xE89D || multiple == 0xE88D || multiple == 0xE91D) {
        return true;
    }
    // In hw2, bit 11 selects the 8-bit offset form and bit 8 the writeback. STR r3, [SP, #-4]!
    // (0xF84D 0x3D04) passes with offset 4; an offset of 1 would leave SP misaligned and ends the
    // run.
    if ((hw1 & 0xFE8F) == 0xF80D && (hw2 & 0x0900) == 0x0900) {
        return (hw2 & 0xFF) % 4 == 0; // LDR/STR Rt, [SP, #+-imm]! or [SP], #+-imm
    }
    if ((hw1 & 0xFE5F) == 0xE84D && (hw1 & 0x0020)) {
        return true; // LDRD/STRD with writeback of SP (imm8 * 4)
    }
    if ((hw1 & 0xF80F) == 0xF00D && !(hw2 & 0x8000) && ((hw2 >> 8) & 0xF) == 13) {
        const unsigned op = (hw1 >> 5) & 0xF;
        // The immediate is split over both halfwords as i:imm3:imm8. SUB.W SP, SP, #512 is 0xF5AD
        // 0x7D00: i = 1, imm3 = 7, imm8 = 0, so imm12 = 0xF00, which expand_immediate turns into
        // 0x80 rotated right by 30, or 512.
        const uint32_t imm12 =
            uint32_t((hw1 >> 10) & 1) << 11 | uint32_t((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
        if (hw1 & 0x0200) { // ADDW/SUBW SP, SP, #imm12
            return (op == 0 || op == 5) && imm12 % 4 == 0;
        }
        return (op == 8 || op == 13) && expand_immediate(imm12) % 4 == 0; // ADD/SUB SP, SP, #const
    }
    return false;
}

// Decides where straight-line runs end. In the miscellaneous and control groups only listed forms
// may stay in a run, so an encoding not known here ends it. Elsewhere the forms to exclude are
// listed, and the registers written decide the rest.
bool breaks_run(uint16_t hw1, uint16_t hw2, bool wide) {
    constexpr uint32_t SP = 1u << 13, PC = 1u << 15;
    if (!wide) {
        if ((hw1 & 0xF000) == 0xB000) { // miscellaneous: the known data forms only
            const bool sp_adjust = (hw1 & 0xFF00) == 0xB000;
            const bool extend = (hw1 & 0xFF00) == 0xB200;
            const bool push = (hw1 & 0xFE00) == 0xB400;
            const bool pop = (hw1 & 0xFF00) == 0xBC00; // without PC
            // 0xBA00, 0xBA40 and 0xBAC0 are REV, REV16 and REVSH; the fourth pattern, 0xBA80, is
            // not one of them and ends the run.
            const bool reverse = (hw1 & 0xFF00) == 0xBA00 && (hw1 & 0xC0) != 0x80;
            // A nonzero low digit means IT. With a zero digit the encoding is a hint, of which
            // only NOP (0xBF00) is let through below; WFI (0xBF30), for one, ends the run.
            const bool it = (hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF) != 0;
            return !(sp_adjust || extend || push || pop || reverse || it || hw1 == 0xBF00);
        }
        if ((hw1 & 0xF000) == 0xD000 || (hw1 & 0xF800) == 0xE000) {
            return true; // B<cond>, UDF, SVC, B
        }
    } else {
        if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) { // branches and miscellaneous control
            // The low four bits are the barrier's option and do not matter here: DMB SY has hw2 =
            // 0x8F5F and is matched as 0x8F50.
            const unsigned barrier = hw2 & 0xFFF0;
            const bool clrex_or_barrier = hw1 == 0xF3BF && (barrier == 0x8F20 || barrier == 0x8F40 ||
                                                            barrier == 0x8F50 || barrier == 0x8F60);
            const bool nop = hw1 == 0xF3AF && hw2 == 0x8000;
            const bool mrs = hw1 == 0xF3EF && (hw2 & 0xF000) == 0x8000;
            return !(clrex_or_barrier || nop || mrs);
        }
        if ((hw1 & 0xEC00) == 0xEC00) {
            return true; // coprocessor
        }
        // Bits 8:7 give the addressing mode: 1 is increment after and 2 is decrement before, the
        // two that LDM and STM have.
        if ((hw1 & 0xFE40) == 0xE800 && ((hw1 >> 7) & 3) != 1 && ((hw1 >> 7) & 3) != 2) {
            return true; // SRS/RFE forms
        }
        if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {
            return true; // TBB/TBH
        }
        if ((hw1 & 0xFF70) == 0xF850 && (hw2 >> 12) == 15) {
            return true; // LDR PC
        }
    }
    const uint32_t written = written_registers(hw1, hw2);
    if (written & PC) {
        return true;
    }
    // A write such as MOV SP, r0 would give SP whatever the random start state put into r0, so it
    // ends the run.
    return (written & SP) && !aligned_sp_write(hw1, hw2, wide);
}

// Whether an instruction that must access aligned memory (LDM/STM/PUSH/POP, LDRD/STRD,
// LDREX/STREX) does not, with the registers r (r[15] = its address).
bool misaligned(const ImageInsn& i, uint32_t* r) {
    // The caller's array is changed here, so callers pass a copy. decode_access takes the
    // instruction's own address from r[15] for PC-relative forms.
    r[15] = i.address;
    const Access a = decode_access(i.hw1, i.hw2, r);
    const bool multiple =
        i.wide ? (i.hw1 & 0xFE40) == 0xE800 : (i.hw1 & 0xF000) == 0xC000 || (i.hw1 & 0xF600) == 0xB400;
    const bool dual_or_exclusive = i.wide && (i.hw1 & 0xFE40) == 0xE840;
    if (!a.valid || !(multiple || dual_or_exclusive)) {
        return false;
    }
    uint32_t align = 4;
    // Bits 7:4 of hw2 give the size. LDREXB has 4 there and cannot be misaligned; LDREXH has 5 and
    // needs an even address.
    if (dual_or_exclusive && (i.hw1 & 0xFFE0) == 0xE8C0) { // LDREXB/H, STREXB/H
        align = ((i.hw2 >> 4) & 0xF) == 4 ? 1 : 2;
    }
    return a.low % align != 0;
}

// Lists the instructions of all ranges one after another, in the order of the ranges. The ranges
// must lie inside the flash image, because half() indexes it without a check.
std::vector<ImageInsn> decode_image(const std::vector<uint8_t>& flash, const std::vector<CodeRange>& ranges) {
    std::vector<ImageInsn> insns;
    const auto half = [&](uint32_t address) {
        const uint32_t at = address - FLASH_BASE;
        return uint16_t(flash[at] | flash[at + 1] << 8);
    };
    for (const CodeRange& range : ranges) {
        unsigned it_left = 0;
        for (uint32_t a = range.begin; a + 2 <= range.end;) {
            // in_it is taken before it_left is counted down, so the last instruction of an IT
            // block is still marked as inside it.
            ImageInsn i{a, half(a), 0, false, false, it_left > 0, 0};
            i.wide = is_32bit(i.hw1);
            if (i.wide) {
                // A 32-bit instruction whose second half would lie past the range is dropped, and
                // decoding goes on with the next range.
                if (a + 4 > range.end) {
                    break;
                }
                i.hw2 = half(a + 2);
            }
            i.breaks = breaks_run(i.hw1, i.hw2, i.wide);
            if (it_left > 0) {
                --it_left;
            }
            if (!i.wide && (i.hw1 & 0xFF00) == 0xBF00 && (i.hw1 & 0xF) != 0) {
                // The lowest set bit of the mask marks the end of the block. IT EQ (0xBF08) has
                // mask 8 and gives 1, ITE NE (0xBF14) has mask 4 and gives 2, 0xBF85 has mask 5
                // and gives 4.
                i.it_count = 4 - unsigned(std::countr_zero(unsigned(i.hw1 & 0xF)));
                it_left = i.it_count;
            }
            insns.push_back(i);
            a += i.wide ? 4 : 2;
        }
        // The range's last instruction is itself left out of the runs by this. If the range
        // yielded nothing, the mark falls on an instruction that already has it.
        if (!insns.empty()) {
            insns.back().breaks = true; // a run never continues into the next range
        }
    }
    return insns;
}

// Runs pieces of the image from random states. run_window makes the state, runs both engines and
// hands equal endings to compare. When the core reports a fault, it replays the part before the
// faulting instruction and judges that instruction by itself.
class ThumbCoreDiffFirmware : public ::testing::Test {
  protected:
    static constexpr uint32_t SRAM_BASE = 0x2000'0000;
    static constexpr uint32_t SRAM_SIZE = 0x5000;
    static constexpr unsigned MAX_RUN = 24;
    static constexpr unsigned ROUNDS = 3;

    const std::vector<Region> regions_{
        {FLASH_BASE, FLASH_SIZE, false, true},
        {SRAM_BASE, SRAM_SIZE, true, false},
    };
    UnicornEngine unicorn_{regions_};
    CoreEngine core_{regions_};
    // One generator serves the whole test, so a run's state depends on all draws before it. A
    // failure is repeated by running the whole test again with the same seed.
    std::mt19937_64 rng_{env_number("QX_DIFF_SEED", 1)};

    // compared_instructions_ grows only for runs that agreed, while failures_ grows with each
    // report and stops the test's loop at 5.
    unsigned runs_ = 0, compared_instructions_ = 0, cut_at_fault_ = 0, cut_unaligned_ = 0, failures_ = 0;

    // The state a run starts from: random registers, but the base registers its loads and stores
    // read before writing them point into SRAM (and index registers hold small values).
    State start_state(const std::vector<ImageInsn>& insns, size_t first, size_t last) {
        State s = random_state(rng_, insns[first].address);
        // SP and PC count as defined from the start, so they keep the values random_state gave
        // them.
        uint32_t defined = 1u << 13 | 1u << 15;
        for (size_t k = first; k < last; ++k) {
            const ImageInsn& i = insns[k];
            // Only the set of registers that form the address is wanted here, not the address, so
            // zeros will do for all but PC.
            uint32_t zero[16] = {};
            zero[15] = i.address;
            const Access a = decode_access(i.hw1, i.hw2, zero);
            if (a.valid) {
                // 16 stands for no index register, as r below never reaches it. For STR r1, [r0,
                // r2] (0x5081), bits 8:6 give index 2.
                unsigned index = 16;
                if (!i.wide && (i.hw1 & 0xF000) == 0x5000) {
                    index = (i.hw1 >> 6) & 7;
                } else if (i.wide && (i.hw1 & 0xFE80) == 0xF800 && (i.hw2 & 0x0FC0) == 0 &&
                           (i.hw1 & 0xF) != 15) {
                    index = i.hw2 & 0xF;
                }
                for (unsigned r = 0; r < 15; ++r) {
                    if ((a.address_regs & ~defined) & (1u << r)) {
                        // Bases are multiples of 8 from 0x20000800 to 0x200037F8. That leaves
                        // 0x800 bytes below and 0x1808 above, enough for a 12-bit offset of up to
                        // 0xFFF. An index is at most 63, or 504 when shifted left by 3.
                        s.r[r] = r == index ? uint32_t(rng_() % 64)
                                            : SRAM_BASE + 0x800 + uint32_t(rng_() % 0x600) * 8;
                        defined |= 1u << r;
                    }
                }
            }
            // This comes after the address registers are handled, so that LDR r0, [r0] still gets
            // a usable base. A base that the run itself computes or loads is not steered and may
            // lead to a fault, which run_window deals with.
            defined |= written_registers(i.hw1, i.hw2);
        }
        return s;
    }

    // The exclusive monitor is closed first, so that an LDREX in an earlier run cannot let a STREX
    // of this one succeed.
    Outcome run_unicorn(const State& s, uint32_t end) {
        unicorn_.close_monitor();
        // The same addresses are run with different ends, first the whole run and then perhaps a
        // part of it. Code translated for one end must not be reused for another.
        unicorn_.code_changed(s.r[15], end + 4 - s.r[15]);
        return unicorn_.run(s, end);
    }

    // The core is stopped by a BKPT written over the halfword at end, in its own flash only. One
    // halfword is enough even when a 32-bit instruction starts there. The original bytes must be
    // back before the next run, which may execute them.
    Outcome run_core(const State& s, uint32_t end) {
        uint8_t* flash = core_.memory(FLASH_BASE);
        const uint32_t at = end - FLASH_BASE;
        const uint8_t saved[2] = {flash[at], flash[at + 1]};
        flash[at] = 0x00; // BKPT #0
        flash[at + 1] = 0xBE;
        // The core keeps decoded flash code until told of a change, so both the patch and its
        // removal have to be announced.
        core_.code_changed(end, 2);
        const Outcome out = core_.run(s, end);
        flash[at] = saved[0];
        flash[at + 1] = saved[1];
        core_.code_changed(end, 2);
        return out;
    }

    std::string listing(const std::vector<ImageInsn>& insns, size_t first, size_t last, const Image& image) {
        std::string text = "in " + image.symbol_at(insns[first].address) + ":\n";
        for (size_t k = first; k < last; ++k) {
            char line[64];
            if (insns[k].wide) {
                std::snprintf(line, sizeof line, "  %08x: %04x %04x\n", unsigned(insns[k].address),
                              insns[k].hw1, insns[k].hw2);
            } else {
                std::snprintf(line, sizeof line, "  %08x: %04x\n", unsigned(insns[k].address), insns[k].hw1);
            }
            text += line;
        }
        return text;
    }

    // ADD_FAILURE does not leave the test, so run_window goes on after a report and still returns
    // where the next run starts.
    void report(const std::string& what, const std::vector<ImageInsn>& insns, size_t first, size_t last,
                const Image& image, const State& s, const Outcome& u, const Outcome& c) {
        ++failures_;
        ADD_FAILURE() << what << listing(insns, first, last, image) << "start:\n"
                      << state_text(s) << "unicorn end (" << ending_name(u.ending) << " " << u.detail
                      << "):\n"
                      << state_text(u.state) << "core end (" << ending_name(c.ending) << " " << c.detail
                      << "):\n"
                      << state_text(c.state);
    }

    // Runs insns[first, last) on both and compares; returns the index after the instruction that
    // cut the run short (a fault), or `last`.
    size_t run_window(const std::vector<ImageInsn>& insns, size_t first, size_t last, const Image& image) {
        const State s = start_state(insns, first, last);
        fill_random(rng_, unicorn_.memory(SRAM_BASE), core_.memory(SRAM_BASE), SRAM_SIZE);
        // The first run may change SRAM. This copy lets the replay start from the same memory as
        // well as the same registers.
        const std::vector<uint8_t> sram(unicorn_.memory(SRAM_BASE), unicorn_.memory(SRAM_BASE) + SRAM_SIZE);
        const uint32_t end = insns[last - 1].address + (insns[last - 1].wide ? 4 : 2);
        const Outcome u = run_unicorn(s, end);
        const Outcome c = run_core(s, end);
        ++runs_;
        // A run with a store to read-only memory is not accepted here even if both engines reached
        // the end, because such a store does not stop the core.
        if (u.ending == Ending::END && c.ending == Ending::END && core_.rom_writes().empty()) {
            compare(insns, first, last, image, s, u, c);
            return last;
        }
        // The instruction the core stopped at or reported a store to read-only memory from: runs are
        // straight-line, so the lower address came first.
        const bool core_fault = c.ending == Ending::READ_FAULT || c.ending == Ending::WRITE_FAULT ||
                                c.ending == Ending::UNALIGNED;
        // Without a fault, cut is the highest address, so any reported store to read-only memory
        // comes before it.
        uint32_t cut = core_fault ? c.fault_pc : 0xFFFF'FFFF;
        Ending event = core_fault ? c.ending : Ending::OTHER;
        uint32_t event_address = c.fault_address;
        // Both events can occur in one run, as the core goes on after such a store. With a store
        // reported from 0x08000104 and a fault at 0x0800010A, the store is the one to judge.
        if (!core_.rom_writes().empty() && core_.rom_writes()[0].pc <= cut) {
            cut = core_.rom_writes()[0].pc;
            event = Ending::ROM_WRITE;
            event_address = core_.rom_writes()[0].address;
        }
        // If Unicorn reached the end where the core saw a fault, they disagree. An unaligned
        // access is the exception: it is checked below against the alignment rules instead of
        // Unicorn's behaviour.
        if (event == Ending::OTHER || (u.ending == Ending::END && event != Ending::UNALIGNED)) {
            report("the runs end differently\n", insns, first, last, image, s, u, c);
            return last;
        }
        size_t k = first;
        while (k < last && insns[k].address != cut) {
            ++k;
        }
        if (k == last) {
            report("the core stopped outside the run, at " + hex(cut) + "\n", insns, first, last, image, s, u,
                   c);
            return last;
        }
        // The part before that instruction, from the same state, must agree...
        std::memcpy(unicorn_.memory(SRAM_BASE), sram.data(), SRAM_SIZE);
        // Both memories go back to the saved contents; otherwise the replay would see stores made
        // by the first run.
        std::memcpy(core_.memory(SRAM_BASE), sram.data(), SRAM_SIZE);
        const Outcome uc = run_unicorn(s, cut);
        const Outcome cc = run_core(s, cut);
        if (uc.ending != Ending::END || cc.ending != Ending::END) {
            report("the run cut before " + hex(cut) + " does not reach its end\n", insns, first, k, image, s,
                   uc, cc);
            return k + 1;
        }
        // When the first instruction is the one that was cut, nothing ran before it and there is
        // nothing to compare.
        if (k > first) {
            compare(insns, first, k, image, s, uc, cc);
        }
        // ...and then that instruction must do what the core said.
        if (event == Ending::UNALIGNED) {
            // The registers come from the replay, since instructions before this one may have
            // changed the base. They are copied because misaligned overwrites r[15].
            uint32_t r[16];
            std::memcpy(r, cc.state.r, sizeof r);
            if (!misaligned(insns[k], r)) {
                report("the core reports an unaligned access at " + hex(cut) +
                           " that the architecture allows\n",
                       insns, first, k + 1, image, s, uc, cc);
            }
            ++cut_unaligned_;
            return k + 1;
        }
        // Unicorn goes on for one instruction from its replayed state, with its SRAM as the replay
        // left it. It must stop with the kind of fault and the address that the core gave in the
        // first run.
        const Outcome one = run_unicorn(uc.state, cut + (insns[k].wide ? 4 : 2));
        if (one.ending != event || one.fault_address != event_address) {
            report(std::string("at ") + hex(cut) + " the core reports a " + ending_name(event) + " at " +
                       hex(event_address) + ", unicorn a " + ending_name(one.ending) + " at " +
                       hex(one.fault_address) + "\n",
                   insns, first, k + 1, image, s, one, c);
        }
        // The judged instruction is not added to compared_instructions_. The next run starts after
        // it, or later if that place is inside an IT block.
        ++cut_at_fault_;
        return k + 1;
    }

    // Compares the states passed in with SRAM as the engines hold it now, so it must be called
    // before either runs again. Flash contents are not compared; the core's reported stores cover
    // that side.
    void compare(const std::vector<ImageInsn>& insns, size_t first, size_t last, const Image& image,
                 const State& s, const Outcome& u, const Outcome& c) {
        std::string diff =
            state_differences(u.state, c.state) +
            memory_differences(unicorn_.memory(SRAM_BASE), core_.memory(SRAM_BASE), SRAM_BASE, SRAM_SIZE);
        if (!core_.rom_writes().empty()) {
            diff +=
                "core reported a store to read-only memory at " + hex(core_.rom_writes()[0].address) + "\n";
        }
        if (!diff.empty()) {
            report("differences:\n" + diff, insns, first, last, image, s, u, c);
            return;
        }
        compared_instructions_ += unsigned(last - first);
    }
};

TEST_F(ThumbCoreDiffFirmware, StraightLineRunsOfTheImageEndLikeUnicorn) {
    const Image image = load_image(QX_DEFAULT_FIRMWARE);
    // Bytes that no segment covers stay 0xFF in both engines. The segments must lie within the
    // flash, since their offsets are not checked.
    std::vector<uint8_t> flash(FLASH_SIZE, 0xFF);
    for (const ImageSegment& seg : image.segments) {
        std::memcpy(flash.data() + (seg.address - FLASH_BASE), seg.bytes.data(), seg.bytes.size());
    }
    std::memcpy(unicorn_.memory(FLASH_BASE), flash.data(), FLASH_SIZE);
    std::memcpy(core_.memory(FLASH_BASE), flash.data(), FLASH_SIZE);
    unicorn_.code_changed(FLASH_BASE, FLASH_SIZE);
    core_.code_changed(FLASH_BASE, FLASH_SIZE);

    const std::vector<CodeRange> ranges = thumb_code_ranges(QX_DEFAULT_FIRMWARE);
    ASSERT_FALSE(ranges.empty()) << "the image has no $t mapping symbols";
    const std::vector<ImageInsn> insns = decode_image(flash, ranges);
    size_t runnable = 0;
    for (const ImageInsn& i : insns) {
        // Counts the instructions that do not end a run, the measure for the last check: with 1000
        // of them and three rounds, more than 1500 must have been compared.
        runnable += !i.breaks;
    }

    // Every run several times, from different states.
    for (unsigned round = 0; round < ROUNDS; ++round) {
        size_t k = 0;
        while (k < insns.size() && failures_ < 5) {
            if (insns[k].breaks || insns[k].in_it) {
                ++k;
                continue;
            }
            size_t last = k;
            // insns[k] does not end a run, so a run holds at least one instruction and at most 24.
            // An IT block fits if it ends within those 24: with k = 0, an ITT at index 21 is
            // taken, one at index 22 waits for the next run.
            while (last < insns.size() && !insns[last].breaks && last - k < MAX_RUN) {
                // An IT block that does not fit starts the next run instead.
                if (insns[last].it_count != 0 && last > k && last + insns[last].it_count >= k + MAX_RUN) {
                    break;
                }
                ++last;
            }
            // The result is beyond the old k in every case, either last or the index after a cut,
            // so the loop moves forward even when runs fail.
            k = run_window(insns, k, last, image);
        }
    }
    std::printf(
        "firmware: %zu instructions, %zu outside branches and system instructions; %u runs, %u instructions "
        "compared, %u runs cut at a fault, %u at an unaligned access\n",
        insns.size(), runnable, runs_, compared_instructions_, cut_at_fault_, cut_unaligned_);
    // Most of the image's straight-line code must really have been compared, not cut away.
    EXPECT_GT(compared_instructions_, ROUNDS * runnable / 2);
}

} // namespace
} // namespace qxsim
