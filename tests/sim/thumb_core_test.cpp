// ThumbCore on its own: the results of the instruction forms the firmware uses (from the flash
// and from SRAM), and the contract with its owner: blocks and the block hook, device accesses,
// stop and abort, faults, the stops of the system instructions, interworking and exception
// returns, the special registers and their banking, the block cache.
#include "sim/cpu/elf.hpp"
#include "sim/cpu/thumb_core.hpp"
#include "sim/cpu/thumb_core_internal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qxsim {
namespace {

using Code = std::vector<uint16_t>;
using Reg = std::pair<unsigned, uint32_t>;

constexpr unsigned SP = ThumbCore::SP, LR = ThumbCore::LR, PC = ThumbCore::PC, XPSR = ThumbCore::XPSR;
constexpr uint32_t XPSR_T = 1u << 24;
constexpr uint32_t N_BIT = 1u << 31, Z_BIT = 1u << 30, C_BIT = 1u << 29, V_BIT = 1u << 28;
// Expected APSR flags, as xPSR[31:27].
constexpr int N = 0x10, Z = 0x08, C = 0x04, V = 0x02, Q = 0x01, NO_FLAGS = -1;

constexpr uint32_t FLASH = 0x0800'0000;
constexpr uint32_t FLASH_SIZE = 0x1000;
constexpr uint32_t SRAM = 0x2000'0000;
constexpr uint32_t SRAM_SIZE = 0x3000;
constexpr uint32_t DEVICE = 0x4000'0000;
constexpr uint32_t BUFFER = SRAM + 0x100; // byte i holds i
constexpr uint32_t STACK = SRAM + 0x1000;
constexpr uint32_t FLASH_CODE = FLASH + 0x100;
constexpr uint32_t SRAM_CODE = SRAM + 0x2000;

// A core over 4 KiB of flash, 12 KiB of SRAM and a device page that logs every access.
class Bench : public ThumbCore::Hooks {
  public:
    struct Access {
        char kind; // 'r' device read, 'w' device write, 'f' store to the flash
        uint32_t address;
        unsigned size;
        uint32_t value;
        bool operator==(const Access&) const = default;
    };

    std::vector<uint8_t> flash = std::vector<uint8_t>(FLASH_SIZE, 0xFF);
    std::vector<uint8_t> sram = std::vector<uint8_t>(SRAM_SIZE, 0);
    int device = 0;
    ThumbCore core{*this};
    std::vector<Access> accesses;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    std::function<void(const Access&)> on_access;
    std::function<void(uint32_t)> on_block;

    Bench() {
        core.map_memory(FLASH, FLASH_SIZE, flash.data(), false, true);
        core.map_memory(SRAM, SRAM_SIZE, sram.data(), true, true);
        core.map_device(DEVICE, ThumbCore::PAGE, &device);
        for (unsigned i = 0; i < 256; ++i) {
            sram[BUFFER - SRAM + i] = uint8_t(i);
        }
        core.set_reg(XPSR, XPSR_T);
        core.set_reg(SP, STACK);
    }

    uint8_t* at(uint32_t address) {
        return address >= SRAM ? &sram[address - SRAM] : &flash[address - FLASH];
    }
    void load(uint32_t address, const Code& code) {
        std::memcpy(at(address), code.data(), code.size() * 2);
        core.invalidate(address, uint32_t(code.size() * 2));
    }
    CoreStop run(uint32_t address) {
        core.set_reg(PC, address);
        return core.run();
    }
    uint32_t word(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, at(address), 4);
        return v;
    }
    // A device read returns this pattern of its address.
    static uint32_t device_word(uint32_t address) { return 0xD000'0000u | (address & 0xFFFF); }

    void block(uint32_t address, uint32_t size) override {
        blocks.emplace_back(address, size);
        if (on_block) {
            on_block(address);
        }
    }
    uint32_t device_read(void* dev, uint32_t address, unsigned size) override {
        EXPECT_EQ(dev, &device);
        record({'r', address, size, 0});
        return device_word(address);
    }
    void device_write(void* dev, uint32_t address, unsigned size, uint32_t value) override {
        EXPECT_EQ(dev, &device);
        record({'w', address, size, value});
    }
    void rom_write(uint32_t address, unsigned size, uint32_t value) override {
        record({'f', address, size, value});
    }

  private:
    void record(const Access& a) {
        accesses.push_back(a);
        if (on_access) {
            on_access(a);
        }
    }
};

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

// --- instruction results ---------------------------------------------------------------------------

struct Case {
    const char* name;
    Code code;
    uint32_t end; // offset of the BKPT that ends the program
    std::vector<Reg> in;
    std::vector<Reg> out;
    int flags;                                      // NZCVQ expected after, or NO_FLAGS
    std::vector<std::pair<uint32_t, uint32_t>> mem; // words expected in SRAM after
};

// The programs, placed at CODE; each ends with a BKPT.
std::vector<Case> instruction_cases(uint32_t CODE) {
    // clang-format off
    return {
        {"adds_overflow_sets_n_and_v",
         {
             0x1842,          // 00: adds r2, r0, r1
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{0, 0x7FFF'FFFF}, {1, 1}},
         {{2, 0x8000'0000}},
         N | V, {}},
        {"subs_borrow_clears_c",
         {
             0x1E42,          // 00: subs r2, r0, #1
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{0, 0}},
         {{2, 0xFFFF'FFFF}},
         N, {}},
        {"cmp_equal_sets_z_and_c",
         {
             0x4288,          // 00: cmp r0, r1
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{0, 5}, {1, 5}},
         {},
         Z | C, {}},
        {"adds_adcs_carry_into_high_word",
         {
             0x1880,          // 00: adds r0, r0, r2
             0x4159,          // 02: adcs r1, r3
             0xBE00,          // 04: bkpt 0x0000
         },
         0x4, {{0, 0xFFFF'FFFF}, {1, 0}, {2, 1}, {3, 0}},
         {{0, 0}, {1, 1}},
         0, {}},
        {"subs_sbcs_borrow_from_high_word",
         {
             0x1A80,          // 00: subs r0, r0, r2
             0x4199,          // 02: sbcs r1, r3
             0xBE00,          // 04: bkpt 0x0000
         },
         0x4, {{0, 0}, {1, 1}, {2, 1}, {3, 0}},
         {{0, 0xFFFF'FFFF}, {1, 0}},
         Z | C, {}},
        {"rsb_negates",
         {
             0x4248,          // 00: negs r0, r1
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{1, 1}},
         {{0, 0xFFFF'FFFF}},
         N, {}},
        {"rotated_immediate_gives_carry",
         {
             0xF05F, 0x4000,  // 00: movs.w r0, #2147483648
             0xBE00,          // 04: bkpt 0x0000
         },
         0x4, {},
         {{0, 0x8000'0000}},
         N | C, {}},
        {"plain_immediate_keeps_carry",
         {
             0xF011, 0x00FF,  // 00: ands.w r0, r1, #255
             0xBE00,          // 04: bkpt 0x0000
         },
         0x4, {{1, 0x1234}, {XPSR, XPSR_T | C_BIT}},
         {{0, 0x34}},
         C, {}},
        {"replicated_immediate",
         {
             0xF04F, 0x10AB,  // 00: mov.w r0, #11206827
             0xF06F, 0x21CD,  // 04: mvn.w r1, #3439381760
             0xF043, 0x3212,  // 08: orr.w r2, r3, #303174162
             0xBE00,          // 0c: bkpt 0x0000
         },
         0xc, {{3, 0x8000'0000}},
         {{0, 0x00AB'00AB}, {1, 0x32FF'32FF}, {2, 0x9212'1212}},
         NO_FLAGS, {}},
        {"lsls_shifts_out_carry",
         {
             0x0048,          // 00: lsls r0, r1, #1
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{1, 0x8000'0001}},
         {{0, 2}},
         C, {}},
        {"lsrs_by_32",
         {
             0x0808,          // 00: lsrs r0, r1, #32
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{1, 0x8000'0000}},
         {{0, 0}},
         Z | C, {}},
        {"asrs_by_register_past_32",
         {
             0x4111,          // 00: asrs r1, r2
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{1, 0x8000'0000}, {2, 40}},
         {{1, 0xFFFF'FFFF}},
         N | C, {}},
        {"rors_by_register_32_keeps_value",
         {
             0x41D1,          // 00: rors r1, r2
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{1, 0x8000'0001}, {2, 32}},
         {{1, 0x8000'0001}},
         N | C, {}},
        {"lsl_by_register_zero_keeps_carry",
         {
             0x4091,          // 00: lsls r1, r2
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{1, 5}, {2, 0x100}, {XPSR, XPSR_T | C_BIT}},
         {{1, 5}},
         C, {}},
        {"rrx_shifts_carry_in",
         {
             0xEA5F, 0x0031,  // 00: movs.w r0, r1, rrx
             0xBE00,          // 04: bkpt 0x0000
         },
         0x4, {{1, 1}, {XPSR, XPSR_T | C_BIT}},
         {{0, 0x8000'0000}},
         N | C, {}},
        {"shifted_register_operand",
         {
             0xEB01, 0x1002,  // 00: add.w r0, r1, r2, lsl #4
             0xEBA1, 0x0362,  // 04: sub.w r3, r1, r2, asr #1
             0xEA81, 0x1432,  // 08: eor.w r4, r1, r2, ror #4
             0xEA21, 0x2512,  // 0c: bic.w r5, r1, r2, lsr #8
             0xBE00,          // 10: bkpt 0x0000
         },
         0x10, {{1, 0x1000}, {2, 0xFFFF'FF0F}},
         {{0, 0xF0}, {3, 0x1079}, {4, 0xFFFF'EFF0}, {5, 0}},
         NO_FLAGS, {}},
        {"teq_and_tst_set_flags_only",
         {
             0xEA90, 0x0F01,  // 00: teq r0, r1
             0xF010, 0x4F00,  // 04: tst.w r0, #2147483648
             0xBE00,          // 08: bkpt 0x0000
         },
         0x8, {{0, 0x8000'0001}, {1, 0x8000'0001}},
         {{0, 0x8000'0001}},
         N | C, {}},
        {"cmn_adds_for_flags",
         {
             0xF110, 0x0F01,  // 00: cmn.w r0, #1
             0xBE00,          // 04: bkpt 0x0000
         },
         0x4, {{0, 0xFFFF'FFFF}},
         {},
         Z | C, {}},
        {"orn_and_mvn",
         {
             0xEA61, 0x0002,  // 00: orn r0, r1, r2
             0x43CB,          // 04: mvns r3, r1
             0xBE00,          // 06: bkpt 0x0000
         },
         0x6, {{1, 0xF0}, {2, 0xFFFF'FF00}},
         {{0, 0xFF}, {3, 0xFFFF'FF0F}},
         N, {}},
        {"flag_setting_16bit_forms_do_not_set_flags_in_it",
         {
             0x4280,          // 00: cmp r0, r0
             0xBF08,          // 02: it eq
             0x1889,          // 04: addeq r1, r1, r2
             0xBE00,          // 06: bkpt 0x0000
         },
         0x6, {{0, 0}, {1, 1}, {2, 1}},
         {{1, 2}},
         Z | C, {}},
        {"it_else_runs_the_other_side",
         {
             0x2800,          // 00: cmp r0, #0
             0xBF14,          // 02: ite ne
             0x2101,          // 04: movne r1, #1
             0x2102,          // 06: moveq r1, #2
             0xBE00,          // 08: bkpt 0x0000
         },
         0x8, {{0, 0}},
         {{1, 2}},
         Z | C, {}},
        {"itt_sequence_and_32bit_in_it",
         {
             0x2803,          // 00: cmp r0, #3
             0xBF85,          // 02: ittet hi
             0xF101, 0x0101,  // 04: addhi.w r1, r1, #1
             0x0089,          // 08: lslhi r1, r1, #2
             0x2207,          // 0a: movls r2, #7
             0x3301,          // 0c: addhi r3, #1
             0xBE00,          // 0e: bkpt 0x0000
         },
         0xe, {{0, 4}, {1, 1}, {2, 0}, {3, 0}},
         {{1, 8}, {2, 0}, {3, 1}},
         C, {}},
        {"cmp_inside_it_sets_flags",
         {
             0x2800,          // 00: cmp r0, #0
             0xBF04,          // 02: itt eq
             0x2905,          // 04: cmpeq r1, #5
             0x2201,          // 06: moveq r2, #1
             0xBE00,          // 08: bkpt 0x0000
         },
         0x8, {{0, 0}, {1, 4}, {2, 9}},
         {{2, 9}},
         N, {}},
        {"mul_mla_mls",
         {
             0x4348,          // 00: muls r0, r1
             0xFB01, 0x4203,  // 02: mla r2, r1, r3, r4
             0xFB01, 0x4513,  // 06: mls r5, r1, r3, r4
             0xBE00,          // 0a: bkpt 0x0000
         },
         0xa, {{0, 3}, {1, 0x1000'0001}, {3, 2}, {4, 100}},
         {{0, 0x3000'0003}, {2, 0x2000'0066}, {5, 0xE000'0062}},
         0, {}},
        {"muls_sets_n_z_only",
         {
             0x4348,          // 00: muls r0, r1
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{0, 0}, {1, 5}, {XPSR, XPSR_T | C_BIT | V_BIT}},
         {{0, 0}},
         Z | C | V, {}},
        {"long_multiplies",
         {
             0xFBA2, 0x0103,  // 00: umull r0, r1, r2, r3
             0xFB82, 0x4503,  // 04: smull r4, r5, r2, r3
             0xFBE2, 0x6703,  // 08: umlal r6, r7, r2, r3
             0xFBC2, 0x8903,  // 0c: smlal r8, r9, r2, r3
             0xBE00,          // 10: bkpt 0x0000
         },
         0x10, {{2, 0xFFFF'FFFF}, {3, 2}, {6, 1}, {7, 1}, {8, 1}, {9, 1}},
         {{0, 0xFFFF'FFFE}, {1, 1}, {4, 0xFFFF'FFFE}, {5, 0xFFFF'FFFF}, {6, 0xFFFF'FFFF}, {7, 2}, {8, 0xFFFF'FFFF}, {9, 0}},
         NO_FLAGS, {}},
        {"udiv_and_sdiv",
         {
             0xFBB1, 0xF0F2,  // 00: udiv r0, r1, r2
             0xFB94, 0xF3F2,  // 04: sdiv r3, r4, r2
             0xFB96, 0xF5F7,  // 08: sdiv r5, r6, r7
             0xBE00,          // 0c: bkpt 0x0000
         },
         0xc, {{1, 100}, {2, 7}, {4, uint32_t(-100)}, {6, 0x8000'0000}, {7, 0xFFFF'FFFF}},
         {{0, 14}, {3, uint32_t(-14)}, {5, 0x8000'0000}},
         NO_FLAGS, {}},
        {"division_by_zero_gives_zero",
         {
             0xFBB1, 0xF0F2,  // 00: udiv r0, r1, r2
             0xFB91, 0xF3F2,  // 04: sdiv r3, r1, r2
             0xBE00,          // 08: bkpt 0x0000
         },
         0x8, {{0, 5}, {1, 100}, {2, 0}, {3, 5}},
         {{0, 0}, {3, 0}},
         NO_FLAGS, {}},
        {"ssat_saturates_and_sets_q",
         {
             0xF301, 0x0007,  // 00: ssat r0, #8, r1
             0xF323, 0x120F,  // 04: ssat r2, #16, r3, asr #4
             0xBE00,          // 08: bkpt 0x0000
         },
         0x8, {{1, 0x1000}, {3, 0x0001'2340}},
         {{0, 127}, {2, 0x1234}},
         Q, {}},
        {"usat_clamps_negative_to_zero",
         {
             0xF381, 0x0008,  // 00: usat r0, #8, r1
             0xF383, 0x0284,  // 04: usat r2, #4, r3, lsl #2
             0xBE00,          // 08: bkpt 0x0000
         },
         0x8, {{1, uint32_t(-5)}, {3, 3}},
         {{0, 0}, {2, 12}},
         Q, {}},
        {"ssat_in_range_leaves_q",
         {
             0xF301, 0x001F,  // 00: ssat r0, #32, r1
             0xBE00,          // 04: bkpt 0x0000
         },
         0x4, {{1, 0x8000'0000}},
         {{0, 0x8000'0000}},
         0, {}},
        {"bitfields",
         {
             0xF361, 0x100B,  // 00: bfi r0, r1, #4, #8
             0xF36F, 0x020F,  // 04: bfc r2, #0, #16
             0xF3C4, 0x7303,  // 08: ubfx r3, r4, #28, #4
             0xF344, 0x7503,  // 0c: sbfx r5, r4, #28, #4
             0xF3C4, 0x061F,  // 10: ubfx r6, r4, #0, #32
             0xBE00,          // 14: bkpt 0x0000
         },
         0x14, {{0, 0xFFFF'FFFF}, {1, 0x12}, {2, 0x1234'5678}, {4, 0xA000'0001}},
         {{0, 0xFFFF'F12F}, {2, 0x1234'0000}, {3, 0xA}, {5, 0xFFFF'FFFA}, {6, 0xA000'0001}},
         NO_FLAGS, {}},
        {"bit_and_byte_order",
         {
             0xFAB1, 0xF081,  // 00: clz r0, r1
             0xFAB3, 0xF283,  // 04: clz r2, r3
             0xFA95, 0xF4A5,  // 08: rbit r4, r5
             0xBA2E,          // 0c: rev r6, r5
             0xBA6F,          // 0e: rev16 r7, r5
             0xFA95, 0xF8B5,  // 10: revsh.w r8, r5
             0xBE00,          // 14: bkpt 0x0000
         },
         0x14, {{1, 0x0001'0000}, {3, 0}, {5, 0x1234'5680}},
         {{0, 15}, {2, 32}, {4, 0x016A'2C48}, {6, 0x8056'3412}, {7, 0x3412'8056}, {8, 0xFFFF'8056}},
         NO_FLAGS, {}},
        {"byte_order_16bit_forms",
         {
             0xBA08,          // 00: rev r0, r1
             0xBA4A,          // 02: rev16 r2, r1
             0xBACB,          // 04: revsh r3, r1
             0xBE00,          // 06: bkpt 0x0000
         },
         0x6, {{1, 0x1234'5680}},
         {{0, 0x8056'3412}, {2, 0x3412'8056}, {3, 0xFFFF'8056}},
         NO_FLAGS, {}},
        {"extends",
         {
             0xB248,          // 00: sxtb r0, r1
             0xB20A,          // 02: sxth r2, r1
             0xB2CB,          // 04: uxtb r3, r1
             0xB28C,          // 06: uxth r4, r1
             0xFA5F, 0xF591,  // 08: uxtb.w r5, r1, ror #8
             0xFA0F, 0xF6A1,  // 0c: sxth.w r6, r1, ror #16
             0xBE00,          // 10: bkpt 0x0000
         },
         0x10, {{1, 0x8081'F2F3}},
         {{0, 0xFFFF'FFF3}, {2, 0xFFFF'F2F3}, {3, 0xF3}, {4, 0xF2F3}, {5, 0xF2}, {6, 0xFFFF'8081}},
         NO_FLAGS, {}},
        {"movw_movt",
         {
             0xF245, 0x6078,  // 00: movw r0, #22136
             0xF2C1, 0x2034,  // 04: movt r0, #4660
             0xF6CF, 0x71FF,  // 08: movt r1, #65535
             0xBE00,          // 0c: bkpt 0x0000
         },
         0xc, {{1, 0xAAAA'5555}},
         {{0, 0x1234'5678}, {1, 0xFFFF'5555}},
         NO_FLAGS, {}},
        {"addw_subw_and_sp_arithmetic",
         {
             0xF601, 0x70FF,  // 00: addw r0, r1, #4095
             0xF2A1, 0x0201,  // 04: subw r2, r1, #1
             0xAB02,          // 08: add r3, sp, #8
             0xB084,          // 0a: sub sp, #16
             0xF10D, 0x0404,  // 0c: add.w r4, sp, #4
             0xBE00,          // 10: bkpt 0x0000
         },
         0x10, {{1, 0x1000}},
         {{0, 0x1FFF}, {2, 0xFFF}, {3, STACK + 8}, {SP, STACK - 16}, {4, STACK - 12}},
         NO_FLAGS, {}},
        {"sp_writes_clear_the_low_bits",
         {
             0x4685,          // 00: mov sp, r0
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{0, 0x2000'0103}},
         {{SP, 0x2000'0100}},
         NO_FLAGS, {}},
        {"loads_with_offsets",
         {
             0x6841,          // 00: ldr r1, [r0, #4]
             0x7942,          // 02: ldrb r2, [r0, #5]
             0x88C3,          // 04: ldrh r3, [r0, #6]
             0x5744,          // 06: ldrsb r4, [r0, r5]
             0xF930, 0x6C02,  // 08: ldrsh.w r6, [r0, #-2]
             0xF850, 0x7025,  // 0c: ldr.w r7, [r0, r5, lsl #2]
             0xBE00,          // 10: bkpt 0x0000
         },
         0x10, {{0, BUFFER + 0x80}, {5, 1}},
         {{1, 0x8786'8584}, {2, 0x85}, {3, 0x8786}, {4, 0xFFFF'FF81}, {6, 0x7F7E}, {7, 0x8786'8584}},
         NO_FLAGS, {}},
        {"unaligned_word_and_halfword",
         {
             0xF8D0, 0x1001,  // 00: ldr.w r1, [r0, #1]
             0xF8B0, 0x2003,  // 04: ldrh.w r2, [r0, #3]
             0xF8C0, 0x1009,  // 08: str.w r1, [r0, #9]
             0xBE00,          // 0c: bkpt 0x0000
         },
         0xc, {{0, BUFFER}},
         {{1, 0x0403'0201}, {2, 0x0403}},
         NO_FLAGS, {{BUFFER + 8, 0x0302'0108}, {BUFFER + 12, 0x0F0E'0D04}}},
        {"pre_and_post_indexed",
         {
             0xF850, 0x1F04,  // 00: ldr.w r1, [r0, #4]!
             0xF850, 0x2908,  // 04: ldr.w r2, [r0], #-8
             0xF843, 0x1D04,  // 08: str.w r1, [r3, #-4]!
             0xF803, 0x2B02,  // 0c: strb.w r2, [r3], #2
             0xBE00,          // 10: bkpt 0x0000
         },
         0x10, {{0, BUFFER + 4}, {3, BUFFER + 0x40}},
         {{0, BUFFER}, {1, 0x0B0A'0908}, {2, 0x0B0A'0908}, {3, BUFFER + 0x3E}},
         NO_FLAGS, {{BUFFER + 0x3C, 0x0B0A'0908}}},
        {"stores_of_each_size",
         {
             0x6001,          // 00: str r1, [r0, #0]
             0x8081,          // 02: strh r1, [r0, #4]
             0xF880, 0x1007,  // 04: strb.w r1, [r0, #7]
             0x5081,          // 08: str r1, [r0, r2]
             0xBE00,          // 0a: bkpt 0x0000
         },
         0xa, {{0, BUFFER}, {1, 0xA1B2'C3D4}, {2, 8}},
         {},
         NO_FLAGS, {{BUFFER, 0xA1B2'C3D4}, {BUFFER + 4, 0xD406'C3D4}, {BUFFER + 8, 0xA1B2'C3D4}}},
        {"ldrd_strd",
         {
             0xE9D0, 0x1202,  // 00: ldrd r1, r2, [r0, #8]
             0xE960, 0x1202,  // 04: strd r1, r2, [r0, #-8]!
             0xE8F0, 0x3401,  // 08: ldrd r3, r4, [r0], #4
             0xBE00,          // 0c: bkpt 0x0000
         },
         0xc, {{0, BUFFER + 0x10}},
         {{0, BUFFER + 0xC}, {1, 0x1B1A'1918}, {2, 0x1F1E'1D1C}, {3, 0x1B1A'1918}, {4, 0x1F1E'1D1C}},
         NO_FLAGS, {{BUFFER + 8, 0x1B1A'1918}}},
        {"ldm_stm_push_pop",
         {
             0xB506,          // 00: push {r1, r2, lr}
             0xC818,          // 02: ldmia r0!, {r3, r4}
             0xE925, 0x0018,  // 04: stmdb r5!, {r3, r4}
             0xBCC0,          // 08: pop {r6, r7}
             0xE890, 0x0300,  // 0a: ldmia.w r0, {r8, r9}
             0xC502,          // 0e: stmia r5!, {r1}
             0xBE00,          // 10: bkpt 0x0000
         },
         0x10, {{0, BUFFER}, {1, 0x11}, {2, 0x22}, {5, BUFFER + 0x40}, {LR, 0x1234}},
         {{0, BUFFER + 8}, {3, 0x0302'0100}, {4, 0x0706'0504}, {6, 0x11}, {7, 0x22}, {8, 0x0B0A'0908}, {9, 0x0F0E'0D0C}, {5, BUFFER + 0x3C}, {SP, STACK - 4}},
         NO_FLAGS, {{BUFFER + 0x38, 0x11}, {BUFFER + 0x3C, 0x0706'0504}, {STACK - 4, 0x1234}}},
        {"ldm_with_base_loaded_wins",
         {
             0xC803,          // 00: ldmia r0, {r0, r1}
             0xBE00,          // 02: bkpt 0x0000
         },
         0x2, {{0, BUFFER}},
         {{0, 0x0302'0100}, {1, 0x0706'0504}},
         NO_FLAGS, {}},
        {"literal_loads_and_adr",
         {
             0x4804,          // 00: ldr r0, [pc, #16]
             0xA103,          // 02: add r1, pc, #12
             0xF8DF, 0x2008,  // 04: ldr.w r2, [pc, #8]
             0xF8BF, 0x3004,  // 08: ldrh.w r3, [pc, #4]
             0xBE00,          // 0c: bkpt 0x0000
             0xBF00,          // 0e: nop
             0xF00D, 0xCAFE,  // 10: .word 0xcafef00d
             0x5678, 0x1234,  // 14: .word 0x12345678
         },
         0xc, {},
         {{0, 0x1234'5678}, {1, CODE + 0x10}, {2, 0xCAFE'F00D}, {3, 0xF00D}},
         NO_FLAGS, {}},
        {"adr_and_add_read_pc",
         {
             0x4478,          // 00: add r0, pc
             0xF20F, 0x0100,  // 02: addw r1, pc, #0
             0x467A,          // 06: mov r2, pc
             0xBE00,          // 08: bkpt 0x0000
         },
         0x8, {{0, 0}},
         {{0, CODE + 4}, {1, CODE + 4}, {2, CODE + 10}},
         NO_FLAGS, {}},
        {"cbz_and_cbnz",
         {
             0xB100,          // 00: cbz r0, 4 <.text+0x4>
             0x2201,          // 02: movs r2, #1
             0xB901,          // 04: cbnz r1, 8 <.text+0x8>
             0x2301,          // 06: movs r3, #1
             0xBF00,          // 08: nop
             0xBE00,          // 0a: bkpt 0x0000
         },
         0xa, {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
         {{2, 0}, {3, 1}},
         NO_FLAGS, {}},
        {"conditional_branches",
         {
             0x4288,          // 00: cmp r0, r1
             0xDB00,          // 02: blt.n 6 <.text+0x6>
             0x2201,          // 04: movs r2, #1
             0xF280, 0x8001,  // 06: bge.w c <.text+0xc>
             0x2301,          // 0a: movs r3, #1
             0xBF00,          // 0c: nop
             0xBE00,          // 0e: bkpt 0x0000
         },
         0xe, {{0, uint32_t(-1)}, {1, 1}},
         {{2, 0}, {3, 1}},
         NO_FLAGS, {}},
        {"tbb_and_tbh",
         {
             0xE8DF, 0xF000,  // 00: tbb [pc, r0]
             0x0201,          // 04: .short 0x0201
             0x2101,          // 06: movs r1, #1
             0x2202,          // 08: movs r2, #2
             0xE8DF, 0xF013,  // 0a: tbh [pc, r3, lsl #1]
             0x0002,          // 0e: .short 0x0002
             0x0003,          // 10: .short 0x0003
             0x2404,          // 12: movs r4, #4
             0xBF00,          // 14: nop
             0xBE00,          // 16: bkpt 0x0000
         },
         0x16, {{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}},
         {{1, 0}, {2, 2}, {4, 4}},
         NO_FLAGS, {}},
        {"bl_sets_lr_with_thumb_bit",
         {
             0xF000, 0xF801,  // 00: bl 6 <.text+0x6>
             0xBF00,          // 04: nop
             0xBF00,          // 06: nop
             0xBE00,          // 08: bkpt 0x0000
         },
         0x8, {},
         {{LR, CODE + 5}},
         NO_FLAGS, {}},
        {"blx_and_bx_with_thumb_bit",
         {
             0xF20F, 0x0005,  // 00: addw r0, pc, #5
             0x4780,          // 04: blx r0
             0xBF00,          // 06: nop
             0xF20F, 0x0105,  // 08: addw r1, pc, #5
             0x4708,          // 0c: bx r1
             0x2201,          // 0e: movs r2, #1
             0xBF00,          // 10: nop
             0xBE00,          // 12: bkpt 0x0000
         },
         0x12, {{2, 0}},
         {{LR, CODE + 7}, {2, 0}},
         NO_FLAGS, {}},
        {"mov_and_add_to_pc_branch",
         {
             0xA001,          // 00: add r0, pc, #4
             0x4687,          // 02: mov pc, r0
             0x2201,          // 04: movs r2, #1
             0xBF00,          // 06: nop
             0x2100,          // 08: movs r1, #0
             0x448F,          // 0a: add pc, r1
             0x2303,          // 0c: movs r3, #3
             0x2404,          // 0e: movs r4, #4
             0xBE00,          // 10: bkpt 0x0000
             0xBF00,          // 12: nop
         },
         0x10, {{2, 0}, {3, 0}, {4, 0}},
         {{2, 0}, {3, 0}, {4, 4}},
         NO_FLAGS, {}},
        {"ldrex_strex",
         {
             0xE850, 0x1F00,  // 00: ldrex r1, [r0]
             0xE840, 0x3200,  // 04: strex r2, r3, [r0]
             0xE840, 0x3400,  // 08: strex r4, r3, [r0]
             0xE8D0, 0x5F4F,  // 0c: ldrexb r5, [r0]
             0xF3BF, 0x8F2F,  // 10: clrex
             0xE8C0, 0x3F46,  // 14: strexb r6, r3, [r0]
             0xE8D0, 0x7F5F,  // 18: ldrexh r7, [r0]
             0xE8C0, 0x3F58,  // 1c: strexh r8, r3, [r0]
             0xBE00,          // 20: bkpt 0x0000
         },
         0x20, {{0, BUFFER}, {3, 0x5A5A'5A5A}},
         {{1, 0x0302'0100}, {2, 0}, {4, 1}, {5, 0x5A}, {6, 1}, {7, 0x5A5A}, {8, 0}},
         NO_FLAGS, {{BUFFER, 0x5A5A'5A5A}}},
        {"msr_mrs_apsr",
         {
             0xF380, 0x8800,  // 00: msr CPSR_f, r0
             0xF3EF, 0x8100,  // 04: mrs r1, CPSR
             0xF3EF, 0x8203,  // 08: mrs r2, PSR
             0xF3EF, 0x8306,  // 0c: mrs r3, EPSR
             0xBE00,          // 10: bkpt 0x0000
         },
         0x10, {{0, 0xF800'00FF}},
         {{1, 0xF800'0000}, {2, 0xF800'0000}, {3, 0}},
         N | Z | C | V | Q, {}},
        {"hints_and_barriers_do_nothing",
         {
             0xBF00,          // 00: nop
             0xF3AF, 0x8000,  // 02: nop.w
             0xBF10,          // 06: yield
             0xBF40,          // 08: sev
             0xF3BF, 0x8F5F,  // 0a: dmb sy
             0xF3BF, 0x8F4F,  // 0e: dsb sy
             0xF3BF, 0x8F6F,  // 12: isb sy
             0xF890, 0xF000,  // 16: pld [r0]
             0x2101,          // 1a: movs r1, #1
             0xBE00,          // 1c: bkpt 0x0000
         },
         0x1c, {{0, 0}},
         {{1, 1}},
         NO_FLAGS, {}},
        {"logical_forms",
         {
             0xEA02, 0x0005,  // 00: and.w r0, r2, r5
             0xEA12, 0x11C5,  // 04: ands.w r1, r2, r5, lsl #7
             0xF022, 0x0301,  // 08: bic.w r3, r2, #1
             0x43AC,          // 0c: bics r4, r5
             0xEA42, 0x0685,  // 0e: orr.w r6, r2, r5, lsl #2
             0xF482, 0x7700,  // 12: eor.w r7, r2, #512
             0xEA7F, 0x5862,  // 16: mvns.w r8, r2, asr #21
             0x432C,          // 1a: orrs r4, r5
             0xEA82, 0x0905,  // 1c: eor.w r9, r2, r5
             0xBE00,          // 20: bkpt 0x0000
         },
         0x20, {{2, 0xF0F0'1234}, {4, 0xFFFF}, {5, 0xFF}},
         {{9, 0xF0F0'12CB}, {0, 0x34}, {1, 0x1200}, {3, 0xF0F0'1234}, {4, 0xFFFF}, {6, 0xF0F0'13FC}, {7, 0xF0F0'1034}, {8, 0x78}},
         C, {}},
        {"compare_forms",
         {
             0x4208,          // 00: tst r0, r1
             0xF3EF, 0x8200,  // 02: mrs r2, CPSR
             0xF090, 0x0F00,  // 06: teq r0, #0
             0xF3EF, 0x8300,  // 0a: mrs r3, CPSR
             0xEBB0, 0x6F01,  // 0e: cmp.w r0, r1, lsl #24
             0xF3EF, 0x8400,  // 12: mrs r4, CPSR
             0xBE00,          // 16: bkpt 0x0000
         },
         0x16, {{0, 0x8000'0001}, {1, 1}},
         {{2, 0}, {3, 0x8000'0000}, {4, 0x3000'0000}},
         C | V, {}},
        {"carry_forms",
         {
             0xF141, 0x0100,  // 00: adc.w r1, r1, #0
             0xEB42, 0x5204,  // 04: adc.w r2, r2, r4, lsl #20
             0xF173, 0x0300,  // 08: sbcs.w r3, r3, #0
             0xEB65, 0x0546,  // 0c: sbc.w r5, r5, r6, lsl #1
             0xEBD4, 0x0705,  // 10: rsbs r7, r4, r5
             0xEBD4, 0x0855,  // 14: rsbs r8, r4, r5, lsr #1
             0xBE00,          // 18: bkpt 0x0000
         },
         0x18, {{1, 5}, {2, 1}, {3, 0}, {4, 3}, {5, 10}, {6, 2}, {XPSR, XPSR_T | C_BIT}},
         {{1, 6}, {2, 0x30'0002}, {3, 0}, {5, 6}, {7, 3}, {8, 0}},
         Z | C, {}},
        {"memory_forms",
         {
             0x5C09,          // 00: ldrb r1, [r1, r0]
             0xF815, 0x2F01,  // 02: ldrb.w r2, [r5, #1]!
             0xF814, 0x3B01,  // 06: ldrb.w r3, [r4], #1
             0xF994, 0x606F,  // 0a: ldrsb.w r6, [r4, #111]
             0xF838, 0x7B02,  // 0e: ldrh.w r7, [r8], #2
             0xF849, 0x3B04,  // 12: str.w r3, [r9], #4
             0xF80A, 0x3000,  // 16: strb.w r3, [sl, r0]
             0xF80B, 0x3D01,  // 1a: strb.w r3, [fp, #-1]!
             0xF82C, 0x3B02,  // 1e: strh.w r3, [ip], #2
             0xE9CD, 0x3200,  // 22: strd r3, r2, [sp]
             0xFA27, 0xF000,  // 26: lsr.w r0, r7, r0
             0xE000,          // 2a: b.n 2e <.text+0x2e>
             0x2199,          // 2c: movs r1, #153
             0xBF00,          // 2e: nop
             0xBE00,          // 30: bkpt 0x0000
         },
         0x30, {{0, 2}, {1, BUFFER}, {4, BUFFER + 0x10}, {5, BUFFER + 0x20}, {8, BUFFER + 0x30}, {9, BUFFER + 0x40}, {10, BUFFER + 0x50}, {11, BUFFER + 0x60}, {12, BUFFER + 0x70}},
         {{0, 0xC4C}, {1, 2}, {2, 0x21}, {3, 0x10}, {4, BUFFER + 0x11}, {5, BUFFER + 0x21}, {6, 0xFFFF'FF80}, {7, 0x3130}, {8, BUFFER + 0x32}, {9, BUFFER + 0x44}, {11, BUFFER + 0x5F}, {12, BUFFER + 0x72}},
         NO_FLAGS, {{BUFFER + 0x40, 0x10}, {BUFFER + 0x50, 0x5310'5150}, {BUFFER + 0x5C, 0x105E'5D5C}, {BUFFER + 0x70, 0x7372'0010}, {STACK, 0x10}, {STACK + 4, 0x21}}},

    };
    // clang-format on
}

void run_cases(uint32_t code_base) {
    for (const Case& c : instruction_cases(code_base)) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.load(code_base, c.code);
        for (const Reg& r : c.in) {
            b.core.set_reg(r.first, r.second);
        }
        ASSERT_EQ(b.run(code_base), CoreStop::BKPT);
        EXPECT_EQ(b.core.reg(PC), code_base + c.end);
        for (const Reg& r : c.out) {
            EXPECT_EQ(b.core.reg(r.first), r.second) << "r" << r.first;
        }
        if (c.flags != NO_FLAGS) {
            EXPECT_EQ(int(b.core.reg(XPSR) >> 27), c.flags) << "NZCVQ";
        }
        for (const auto& m : c.mem) {
            EXPECT_EQ(b.word(m.first), m.second) << "word at " << std::hex << m.first;
        }
    }
}

TEST(ThumbCore, instruction_results_from_flash) {
    run_cases(FLASH_CODE);
}

TEST(ThumbCore, instruction_results_from_sram) {
    run_cases(SRAM_CODE);
}

// --- blocks and the block hook -----------------------------------------------------------------------

TEST(ThumbCore, blocks_end_after_branches_and_the_hook_sees_each_one) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x2001, // 00: movs r0, #1
                           0xE7FF, // 02: b.n 04
                           0x3001, // 04: adds r0, #1
                           0x2803, // 06: cmp r0, #3
                           0xD1FC, // 08: bne.n 04
                           0xBE00, // 0a: bkpt 0x0000
                       });
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {FLASH_CODE, 4}, {FLASH_CODE + 4, 6}, {FLASH_CODE + 4, 6}, {FLASH_CODE + 0xA, 2}};
    EXPECT_EQ(b.blocks, expected);
    EXPECT_EQ(b.core.reg(0), 3u);
    EXPECT_EQ(b.core.instructions(), 2u + 3 + 3);
}

TEST(ThumbCore, a_block_ends_at_the_end_of_its_page) {
    Bench b;
    const uint32_t start = SRAM_CODE + ThumbCore::PAGE - 6;
    b.load(start, {
                      0x3001,         // adds r0, #1
                      0x3001,         // adds r0, #1
                      0xF100, 0x0001, // add.w r0, r0, #1 (its second halfword in the next page)
                      0x3001,         // adds r0, #1
                      0xBE00,         // bkpt 0x0000
                  });
    ASSERT_EQ(b.run(start), CoreStop::BKPT);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{start, 8}, {start + 8, 4}};
    EXPECT_EQ(b.blocks, expected);
    EXPECT_EQ(b.core.reg(0), 4u);
}

TEST(ThumbCore, a_stop_from_the_block_hook_runs_nothing_of_the_block) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x2001, // 00: movs r0, #1
                           0xE7FF, // 02: b.n 04
                           0x2002, // 04: movs r0, #2
                           0xBE00, // 06: bkpt 0x0000
                       });
    b.on_block = [&](uint32_t address) {
        if (address == FLASH_CODE + 4) {
            b.core.stop();
        }
    };
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::STOPPED);
    EXPECT_EQ(b.core.reg(PC), FLASH_CODE + 4);
    EXPECT_EQ(b.core.reg(0), 1u);
    EXPECT_EQ(b.core.instructions(), 2u);
    b.on_block = nullptr;
    ASSERT_EQ(b.core.run(), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(0), 2u);
}

TEST(ThumbCore, a_pc_changed_by_the_block_hook_runs_the_new_target) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x2001, // 00: movs r0, #1
                           0xBE00, // 02: bkpt 0x0000
                           0x2002, // 04: movs r0, #2
                           0xBE00, // 06: bkpt 0x0000
                       });
    b.on_block = [&](uint32_t address) {
        if (address == FLASH_CODE) {
            b.core.set_reg(PC, FLASH_CODE + 4);
        }
    };
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(PC), FLASH_CODE + 6);
    EXPECT_EQ(b.core.reg(0), 2u);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{FLASH_CODE, 4}, {FLASH_CODE + 4, 4}};
    EXPECT_EQ(b.blocks, expected);
}

TEST(ThumbCore, flash_blocks_are_kept_until_invalidated_and_sram_code_is_decoded_each_time) {
    Bench b;
    const Code one = {0x2001, 0xBE00}; // movs r0, #1; bkpt
    const Code two = {0x2002, 0xBE00}; // movs r0, #2; bkpt
    for (const uint32_t base : {FLASH_CODE, SRAM_CODE}) {
        b.load(base, one);
        ASSERT_EQ(b.run(base), CoreStop::BKPT);
        EXPECT_EQ(b.core.reg(0), 1u);
        std::memcpy(b.at(base), two.data(), 4); // changed behind the core's back
        ASSERT_EQ(b.run(base), CoreStop::BKPT);
        EXPECT_EQ(b.core.reg(0), base == FLASH_CODE ? 1u : 2u) << std::hex << base;
        b.core.invalidate(base, 2);
        ASSERT_EQ(b.run(base), CoreStop::BKPT);
        EXPECT_EQ(b.core.reg(0), 2u);
    }
}

TEST(ThumbCore, invalidating_the_flash_forgets_the_blocks_decoded_through_its_alias) {
    Bench b;
    b.core.map_memory(0, FLASH_SIZE, b.flash.data(), false, true); // the boot alias
    const uint32_t alias = FLASH_CODE - FLASH;
    b.load(FLASH_CODE, {0x2001, 0xBE00}); // movs r0, #1; bkpt
    ASSERT_EQ(b.run(alias), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(0), 1u);
    b.load(FLASH_CODE, {0x2002, 0xBE00}); // movs r0, #2; bkpt; invalidated at 0x08000000 only
    ASSERT_EQ(b.run(alias), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(PC), alias + 2);
    EXPECT_EQ(b.core.reg(0), 2u);
}

TEST(ThumbCore, the_instruction_count_includes_instructions_skipped_by_it) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x4280, // 00: cmp r0, r0
                           0xBF14, // 02: ite ne
                           0x2101, // 04: movne r1, #1
                           0x2102, // 06: moveq r1, #2
                           0xBE00, // 08: bkpt 0x0000
                       });
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(1), 2u);
    EXPECT_EQ(b.core.instructions(), 4u);
}

// --- devices, stop and abort -------------------------------------------------------------------------

TEST(ThumbCore, each_device_access_is_made_once_in_program_order) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x6838,         // 00: ldr r0, [r7, #0]
                           0x6078,         // 02: str r0, [r7, #4]
                           0xE897, 0x000E, // 04: ldmia.w r7, {r1, r2, r3}
                           0xC706,         // 08: stmia r7!, {r1, r2}
                           0x787C,         // 0a: ldrb r4, [r7, #1]
                           0x807C,         // 0c: strh r4, [r7, #2]
                           0xBE00,         // 0e: bkpt 0x0000
                       });
    b.core.set_reg(7, DEVICE + 0x10);
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    const uint32_t d = DEVICE + 0x10;
    const std::vector<Bench::Access> expected = {
        {'r', d, 4, 0},
        {'w', d + 4, 4, Bench::device_word(d)},
        {'r', d, 4, 0},
        {'r', d + 4, 4, 0},
        {'r', d + 8, 4, 0},
        {'w', d, 4, Bench::device_word(d)},
        {'w', d + 4, 4, Bench::device_word(d + 4)},
        {'r', d + 9, 1, 0},
        {'w', d + 10, 2, Bench::device_word(d + 9) & 0xFF},
    };
    EXPECT_EQ(b.accesses, expected);
    EXPECT_EQ(b.core.reg(4), Bench::device_word(d + 9) & 0xFF);
    EXPECT_EQ(b.core.reg(7), d + 8);
}

TEST(ThumbCore, a_device_call_sees_the_instruction_and_the_count_of_those_before_it) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x2000,         // 00: movs r0, #0
                           0xF8D7, 0x1004, // 02: ldr.w r1, [r7, #4]
                           0x6039,         // 06: str r1, [r7, #0]
                           0xBE00,         // 08: bkpt 0x0000
                       });
    b.core.set_reg(7, DEVICE);
    std::vector<std::pair<uint32_t, uint64_t>> seen;
    b.on_access = [&](const Bench::Access&) {
        seen.emplace_back(b.core.current_pc(), b.core.instructions());
    };
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    const std::vector<std::pair<uint32_t, uint64_t>> expected = {{FLASH_CODE + 2, 1}, {FLASH_CODE + 6, 2}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(b.core.instructions(), 3u);
}

// A device load (r7) inside an IT block, an instruction of the block after it.
const Code DEVICE_LOAD_IN_IT = {
    0x4280, // 00: cmp r0, r0
    0xBF04, // 02: itt eq
    0x6839, // 04: ldreq r1, [r7, #0]
    0x3201, // 06: addeq r2, #1
    0xBE00, // 08: bkpt 0x0000
};

TEST(ThumbCore, a_stop_from_a_device_call_completes_the_instruction) {
    Bench b;
    b.load(FLASH_CODE, DEVICE_LOAD_IN_IT);
    b.core.set_reg(7, DEVICE);
    b.on_access = [&](const Bench::Access&) { b.core.stop(); };
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::STOPPED);
    EXPECT_EQ(b.core.reg(PC), FLASH_CODE + 6);
    EXPECT_EQ(b.core.reg(1), Bench::device_word(DEVICE));
    EXPECT_EQ(b.core.instructions(), 3u);
    // The IT block goes on with its second instruction.
    EXPECT_NE(b.core.reg(XPSR) & 0x0600'FC00u, 0u);
    b.on_access = nullptr;
    b.core.set_reg(XPSR, b.core.reg(XPSR) & ~Z_BIT); // the second one must still be conditional on EQ
    ASSERT_EQ(b.core.run(), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(2), 0u);
    EXPECT_EQ(b.core.reg(XPSR) & 0x0600'FC00u, 0u);
}

TEST(ThumbCore, a_stop_from_a_device_call_in_a_branch_leaves_pc_at_the_target) {
    Bench b;
    b.load(FLASH_CODE, {
                           0xBD01, // 00: pop {r0, pc}
                       });
    b.core.set_reg(SP, DEVICE + 0x20);
    b.on_access = [&](const Bench::Access&) { b.core.stop(); };
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::STOPPED);
    EXPECT_EQ(b.core.reg(PC), Bench::device_word(DEVICE + 0x24) & ~1u);
    EXPECT_EQ(b.core.reg(0), Bench::device_word(DEVICE + 0x20));
    EXPECT_EQ(b.core.reg(SP), DEVICE + 0x28);
}

TEST(ThumbCore, an_abort_from_a_device_call_undoes_the_instruction) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x2001, // 00: movs r0, #1
                           0xC91C, // 02: ldmia r1!, {r2, r3, r4}
                           0xBE00, // 04: bkpt 0x0000
                       });
    b.core.set_reg(1, DEVICE);
    b.core.set_reg(2, 0x22);
    b.core.set_reg(3, 0x33);
    int reads = 0;
    b.on_access = [&](const Bench::Access&) {
        if (++reads == 2) {
            b.core.abort_instruction();
        }
    };
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::ABORTED);
    EXPECT_EQ(b.core.reg(PC), FLASH_CODE + 2);
    EXPECT_EQ(b.core.reg(0), 1u);
    EXPECT_EQ(b.core.reg(1), DEVICE);
    EXPECT_EQ(b.core.reg(2), 0x22u);
    EXPECT_EQ(b.core.reg(3), 0x33u);
    EXPECT_EQ(b.core.instructions(), 1u);
    EXPECT_EQ(b.accesses.size(), 2u);
}

TEST(ThumbCore, an_aborted_store_keeps_the_stores_made_and_the_base) {
    Bench b;
    b.load(FLASH_CODE, {
                           0xC11C, // 00: stmia r1!, {r2, r3, r4}
                           0xBE00, // 02: bkpt 0x0000
                       });
    b.core.set_reg(1, DEVICE);
    b.core.set_reg(2, 0x22);
    b.core.set_reg(3, 0x33);
    b.core.set_reg(4, 0x44);
    b.on_access = [&](const Bench::Access& a) {
        if (a.value == 0x33) {
            b.core.abort_instruction();
        }
    };
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::ABORTED);
    EXPECT_EQ(b.core.reg(1), DEVICE);
    const std::vector<Bench::Access> expected = {{'w', DEVICE, 4, 0x22}, {'w', DEVICE + 4, 4, 0x33}};
    EXPECT_EQ(b.accesses, expected);
}

TEST(ThumbCore, an_abort_inside_an_it_block_keeps_its_state) {
    Bench b;
    b.load(FLASH_CODE, DEVICE_LOAD_IN_IT);
    b.core.set_reg(7, DEVICE);
    b.on_access = [&](const Bench::Access&) { b.core.abort_instruction(); };
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::ABORTED);
    EXPECT_EQ(b.core.reg(PC), FLASH_CODE + 4);
    const uint32_t it_state = b.core.reg(XPSR) & 0x0600'FC00u;
    b.on_access = nullptr;
    // Run again from the aborted instruction: the IT block is as it was before it.
    ASSERT_EQ(b.core.run(), CoreStop::BKPT);
    EXPECT_NE(it_state, 0u);
    EXPECT_EQ(b.core.reg(1), Bench::device_word(DEVICE));
    EXPECT_EQ(b.core.reg(2), 1u);
}

TEST(ThumbCore, stores_to_the_flash_go_to_the_owner_and_change_nothing) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x6001, // 00: str r1, [r0, #0]
                           0x7141, // 02: strb r1, [r0, #5]
                           0xBE00, // 04: bkpt 0x0000
                       });
    b.core.set_reg(0, FLASH + 0x800);
    b.core.set_reg(1, 0x1234'5678);
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    const std::vector<Bench::Access> expected = {{'f', FLASH + 0x800, 4, 0x1234'5678},
                                                 {'f', FLASH + 0x805, 1, 0x78}};
    EXPECT_EQ(b.accesses, expected);
    EXPECT_EQ(b.word(FLASH + 0x800), 0xFFFF'FFFFu);
}

// --- faults ------------------------------------------------------------------------------------------

TEST(ThumbCore, unmapped_accesses_fault_without_effect) {
    struct FaultCase {
        const char* name;
        uint32_t offset; // of the faulting instruction
        CoreStop stop;
        uint32_t address;
        unsigned size;
    };
    const uint32_t hole = SRAM + SRAM_SIZE; // nothing is mapped above the SRAM
    const FaultCase cases[] = {
        {"ldr.w r1, [r0, #4]!", 0, CoreStop::READ_FAULT, hole, 4},
        {"str.w r1, [r0, #4]!", 4, CoreStop::WRITE_FAULT, hole, 4},
        // A multiple store faults at its first word that is not mapped, before any store is made.
        {"stmia r0!, {r1, r2, r3}", 8, CoreStop::WRITE_FAULT, hole, 4},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.load(FLASH_CODE, {
                               0xF850, 0x1F04, // 00: ldr.w r1, [r0, #4]!
                               0xF840, 0x1F04, // 04: str.w r1, [r0, #4]!
                               0xC00E,         // 08: stmia r0!, {r1, r2, r3}
                               0xBE00,         // 0a: bkpt 0x0000
                           });
        b.core.set_reg(0, c.address - 4);
        b.core.set_reg(1, 0x11);
        if (c.offset == 8) {
            b.core.set_reg(0, c.address);
        }
        ASSERT_EQ(b.run(FLASH_CODE + c.offset), c.stop);
        EXPECT_EQ(b.core.reg(PC), FLASH_CODE + c.offset);
        EXPECT_EQ(b.core.fault_address(), c.address);
        EXPECT_EQ(b.core.fault_size(), c.size);
        EXPECT_EQ(b.core.reg(0), c.offset == 8 ? c.address : c.address - 4); // no writeback
        EXPECT_EQ(b.core.reg(1), 0x11u);
        EXPECT_EQ(b.core.instructions(), 0u);
        if (c.offset == 8) {
            EXPECT_EQ(b.word(hole - 8), 0u); // no store made of the STM
        }
    }
}

TEST(ThumbCore, an_unaligned_word_access_may_cross_a_page) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x6801, // 00: ldr r1, [r0, #0]
                           0x6002, // 02: str r2, [r0, #0]
                           0xBE00, // 04: bkpt 0x0000
                       });
    const uint32_t address = SRAM + ThumbCore::PAGE - 2;
    for (unsigned i = 0; i < 4; ++i) {
        *b.at(address + i) = uint8_t(0xA0 + i);
    }
    b.core.set_reg(0, address);
    b.core.set_reg(2, 0x0403'0201);
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(1), 0xA3A2'A1A0u);
    EXPECT_EQ(b.word(address), 0x0403'0201u);
}

TEST(ThumbCore, multiple_dual_and_exclusive_accesses_must_be_aligned) {
    const Code code = {
        0xE890, 0x0006, // 00: ldmia.w r0, {r1, r2}
        0xC006,         // 04: stmia r0!, {r1, r2}
        0xE9D0, 0x1200, // 06: ldrd r1, r2, [r0]
        0xE9C0, 0x1200, // 0a: strd r1, r2, [r0]
        0xE850, 0x1F00, // 0e: ldrex r1, [r0]
        0xE840, 0x2100, // 12: strex r1, r2, [r0]
        0xE8D0, 0x1F5F, // 16: ldrexh r1, [r0]
        0xBE00,         // 1a: bkpt 0x0000
    };
    for (const uint32_t offset : {0x00u, 0x04u, 0x06u, 0x0Au, 0x0Eu, 0x12u, 0x16u}) {
        SCOPED_TRACE(offset);
        Bench b;
        b.load(FLASH_CODE, code);
        b.core.set_reg(0, BUFFER + 2 - (offset == 0x16 ? 1 : 0)); // word-misaligned; odd for LDREXH
        b.core.set_reg(1, 0x11);
        ASSERT_EQ(b.run(FLASH_CODE + offset), CoreStop::UNALIGNED);
        EXPECT_EQ(b.core.reg(PC), FLASH_CODE + offset);
        EXPECT_EQ(b.core.reg(1), 0x11u);
    }
}

TEST(ThumbCore, a_fetch_from_unmapped_memory_stops_there) {
    Bench b;
    b.load(FLASH_CODE, {0x4700}); // bx r0
    b.core.set_reg(0, 0x6000'0001);
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::FETCH_FAULT);
    EXPECT_EQ(b.core.reg(PC), 0x6000'0000u);
    // A device window is no code either.
    ASSERT_EQ(b.run(DEVICE), CoreStop::FETCH_FAULT);
    EXPECT_TRUE(b.accesses.empty());
}

// --- stops, interworking, exception returns ----------------------------------------------------------

TEST(ThumbCore, system_instructions_stop_where_their_kind_says) {
    struct StopCase {
        const char* name;
        Code code;
        CoreStop stop;
        uint32_t pc; // offset
    };
    const StopCase cases[] = {
        {"svc 5", {0xDF05}, CoreStop::SVC, 2},
        {"bkpt 7", {0xBE07}, CoreStop::BKPT, 0},
        {"udf #3", {0xDE03}, CoreStop::UNDEFINED, 0},
        {"udf.w #0", {0xF7F0, 0xA000}, CoreStop::UNDEFINED, 0},
        {"wfi", {0xBF30}, CoreStop::WFI, 2},
        {"wfe", {0xBF20}, CoreStop::WFE, 2},
        {"wfi.w", {0xF3AF, 0x8003}, CoreStop::WFI, 4},
        {"mrc p15, 0, r0, c1, c0, 0", {0xEE11, 0x0F10}, CoreStop::COPROCESSOR, 0},
        {"ldc p1, c0, [r0]", {0xED90, 0x0100}, CoreStop::COPROCESSOR, 0},
        {"smlad r0, r1, r2, r3 (DSP)", {0xFB21, 0x3002}, CoreStop::UNDEFINED, 0},
        {"blx (immediate): no ARM state", {0xF000, 0xE800}, CoreStop::UNDEFINED, 0},
        {"setend (not in v7-M)", {0xB650}, CoreStop::UNDEFINED, 0},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        Code code = c.code;
        code.push_back(0xBE00);
        b.load(FLASH_CODE, code);
        ASSERT_EQ(b.run(FLASH_CODE), c.stop);
        EXPECT_EQ(b.core.reg(PC), FLASH_CODE + c.pc);
    }
}

TEST(ThumbCore, an_instruction_skipped_by_it_does_not_stop) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x2800, // 00: cmp r0, #0
                           0xBF18, // 02: it ne
                           0xDF01, // 04: svcne 1
                           0xBE00, // 06: bkpt 0x0000
                       });
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(PC), FLASH_CODE + 6);
}

TEST(ThumbCore, a_branch_to_an_even_address_clears_the_thumb_bit_and_stops_at_the_target) {
    Bench b;
    b.load(FLASH_CODE, {0x4700}); // bx r0
    b.core.set_reg(0, FLASH_CODE + 0x40);
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::INVALID_STATE);
    EXPECT_EQ(b.core.reg(PC), FLASH_CODE + 0x40);
    EXPECT_EQ(b.core.reg(XPSR) & XPSR_T, 0u);
    EXPECT_EQ(b.core.instructions(), 1u);
}

TEST(ThumbCore, exception_return_values_written_to_pc_stop_with_exc_return) {
    struct ReturnCase {
        const char* name;
        uint32_t offset;
        uint32_t sp_after; // offset from the starting SP
    };
    const ReturnCase cases[] = {
        {"bx lr", 0x0, 0},
        {"pop {r4, pc}", 0x2, 8},
        {"ldr.w pc, [sp], #4", 0x4, 4},
        {"ldmia.w sp!, {r0, r1, pc}", 0x8, 12},
    };
    for (const ReturnCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.load(FLASH_CODE, {
                               0x4770,         // 00: bx lr
                               0xBD10,         // 02: pop {r4, pc}
                               0xF85D, 0xFB04, // 04: ldr.w pc, [sp], #4
                               0xE8BD, 0x8003, // 08: ldmia.w sp!, {r0, r1, pc}
                               0xBE00,         // 0c: bkpt 0x0000
                           });
        b.core.set_reg(LR, 0xFFFF'FFF9);
        const uint32_t words = c.sp_after / 4;
        for (uint32_t i = 0; i + 1 < words; ++i) {
            std::memcpy(b.at(STACK + 4 * i), &i, 4);
        }
        const uint32_t exc_return = 0xFFFF'FFFD;
        if (words != 0) {
            std::memcpy(b.at(STACK + 4 * (words - 1)), &exc_return, 4);
        }
        ASSERT_EQ(b.run(FLASH_CODE + c.offset), CoreStop::EXC_RETURN);
        EXPECT_EQ(b.core.reg(PC), (words != 0 ? exc_return : 0xFFFF'FFF9u) & ~1u);
        EXPECT_EQ(b.core.reg(SP), STACK + c.sp_after);
        EXPECT_EQ(b.core.instructions(), 1u);
        EXPECT_NE(b.core.reg(XPSR) & XPSR_T, 0u);
    }
}

TEST(ThumbCore, mov_and_add_to_pc_do_not_interwork) {
    Bench b;
    b.load(FLASH_CODE, {
                           0x4687, // 00: mov pc, r0
                       });
    b.load(FLASH_CODE + 0x20, {0xBE00});
    b.core.set_reg(0, FLASH_CODE + 0x20); // bit 0 clear: still Thumb
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(PC), FLASH_CODE + 0x20);
    EXPECT_NE(b.core.reg(XPSR) & XPSR_T, 0u);
}

// --- special registers -------------------------------------------------------------------------------

TEST(ThumbCore, control_spsel_banks_the_stack_pointer_in_thread_mode_only) {
    Bench b;
    b.load(FLASH_CODE, {
                           0xF3EF, 0x8008, // 00: mrs r0, MSP
                           0xF3EF, 0x8109, // 04: mrs r1, PSP
                           0xF3EF, 0x8214, // 08: mrs r2, CONTROL
                           0xF383, 0x8809, // 0c: msr PSP, r3
                           0xF384, 0x8814, // 10: msr CONTROL, r4
                           0xF3EF, 0x8514, // 14: mrs r5, CONTROL
                           0xBE00,         // 18: bkpt 0x0000
                       });
    b.core.set_reg(ThumbCore::PSP, 0x2000'0800);
    b.core.set_reg(3, 0x2000'0A03);
    b.core.set_reg(4, 2);
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(0), STACK);
    EXPECT_EQ(b.core.reg(1), 0x2000'0800u);
    EXPECT_EQ(b.core.reg(2), 0u);
    EXPECT_EQ(b.core.reg(5), 2u);
    EXPECT_EQ(b.core.reg(SP), 0x2000'0A00u); // PSP, its low bits cleared
    EXPECT_EQ(b.core.reg(ThumbCore::PSP), 0x2000'0A00u);
    EXPECT_EQ(b.core.reg(ThumbCore::MSP), STACK);

    // Handler mode runs on MSP whatever SPSEL says, and its MSR CONTROL leaves SPSEL alone.
    b.core.set_reg(XPSR, XPSR_T | 11);
    EXPECT_EQ(b.core.reg(SP), STACK);
    b.core.set_reg(4, 0);
    ASSERT_EQ(b.run(FLASH_CODE + 0x10), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(5), 2u);
    b.core.set_reg(XPSR, XPSR_T);
    EXPECT_EQ(b.core.reg(SP), 0x2000'0A00u);
}

TEST(ThumbCore, masks_are_written_and_read_by_msr_and_mrs) {
    Bench b;
    b.load(FLASH_CODE, {
                           0xF380, 0x8810, // 00: msr PRIMASK, r0
                           0xF381, 0x8811, // 04: msr BASEPRI, r1
                           0xF382, 0x8812, // 08: msr BASEPRI_MAX, r2
                           0xF383, 0x8813, // 0c: msr FAULTMASK, r3
                           0xF3EF, 0x8410, // 10: mrs r4, PRIMASK
                           0xF3EF, 0x8511, // 14: mrs r5, BASEPRI
                           0xF3EF, 0x8613, // 18: mrs r6, FAULTMASK
                           0xBE00,         // 1c: bkpt 0x0000
                       });
    struct MaskCase {
        unsigned priority_bits;
        uint32_t primask, basepri, basepri_max, faultmask, ipsr;
        uint32_t want_primask, want_basepri, want_faultmask;
    };
    const MaskCase cases[] = {
        {8, 0xFF, 0x140, 0x00, 1, 0, 1, 0x40, 1}, // BASEPRI_MAX of 0 changes nothing
        {8, 0, 0x40, 0x80, 0, 0, 0, 0x40, 0},     // nor does a lower priority
        {8, 0, 0x40, 0x20, 0, 0, 0, 0x20, 0},     // a higher one raises it
        {8, 0, 0x00, 0x80, 0, 0, 0, 0x80, 0},     // as does any priority over none
        {8, 0, 0, 0, 1, 3, 0, 0, 0},              // HardFault cannot set FAULTMASK
        {4, 0, 0x47, 0x00, 0, 0, 0, 0x40, 0},     // four priority bits: BASEPRI[3:0] read as zero
        {4, 0, 0x40, 0x3F, 0, 0, 0, 0x30, 0},     // and BASEPRI_MAX compares the implemented bits
        {4, 0, 0x40, 0x0F, 0, 0, 0, 0x40, 0},     // so that 0x0F is no priority at all
    };
    for (const MaskCase& c : cases) {
        b.core.set_priority_bits(c.priority_bits);
        b.core.set_reg(XPSR, XPSR_T | c.ipsr);
        b.core.set_reg(0, c.primask);
        b.core.set_reg(1, c.basepri);
        b.core.set_reg(2, c.basepri_max);
        b.core.set_reg(3, c.faultmask);
        ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
        EXPECT_EQ(b.core.reg(4), c.want_primask);
        EXPECT_EQ(b.core.reg(5), c.want_basepri);
        EXPECT_EQ(b.core.reg(6), c.want_faultmask);
        EXPECT_EQ(b.core.reg(ThumbCore::BASEPRI), c.want_basepri);
    }
}

TEST(ThumbCore, cps_sets_and_clears_primask_and_faultmask) {
    Bench b;
    b.load(FLASH_CODE, {
                           0xB672,         // 00: cpsid i
                           0xB671,         // 02: cpsid f
                           0xF3EF, 0x8010, // 04: mrs r0, PRIMASK
                           0xF3EF, 0x8113, // 08: mrs r1, FAULTMASK
                           0xB662,         // 0c: cpsie i
                           0xB661,         // 0e: cpsie f
                           0xF3EF, 0x8210, // 10: mrs r2, PRIMASK
                           0xF3EF, 0x8313, // 14: mrs r3, FAULTMASK
                           0xBE00,         // 18: bkpt 0x0000
                       });
    b.core.set_reg(2, 7);
    b.core.set_reg(3, 7);
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(0), 1u);
    EXPECT_EQ(b.core.reg(1), 1u);
    EXPECT_EQ(b.core.reg(2), 0u);
    EXPECT_EQ(b.core.reg(3), 0u);
    // Each CPS ends its block, so that the owner sees the new mask before the next instruction.
    EXPECT_EQ(b.blocks.front(), std::make_pair(FLASH_CODE, 2u));
}

TEST(ThumbCore, unprivileged_thread_code_cannot_write_masks_or_control) {
    Bench b;
    b.load(FLASH_CODE, {
                           0xF380, 0x8810, // 00: msr PRIMASK, r0
                           0xF3EF, 0x8108, // 04: mrs r1, MSP
                           0xF3EF, 0x8210, // 08: mrs r2, PRIMASK
                           0xF383, 0x8814, // 0c: msr CONTROL, r3
                           0xF3EF, 0x8414, // 10: mrs r4, CONTROL
                           0xBE00,         // 14: bkpt 0x0000
                       });
    b.core.set_reg(ThumbCore::CONTROL, 1);
    b.core.set_reg(0, 1);
    b.core.set_reg(1, 5);
    b.core.set_reg(3, 0);
    ASSERT_EQ(b.run(FLASH_CODE), CoreStop::BKPT);
    EXPECT_EQ(b.core.reg(1), 0u); // the stack pointers read as zero
    EXPECT_EQ(b.core.reg(2), 0u);
    EXPECT_EQ(b.core.reg(4), 1u);
    EXPECT_EQ(b.core.reg(ThumbCore::PRIMASK), 0u);
}

TEST(ThumbCore, xpsr_holds_flags_it_state_thumb_bit_and_exception_number) {
    Bench b;
    const uint32_t xpsr = N_BIT | C_BIT | (1u << 27) | XPSR_T | (0x1Bu << 10) | (2u << 25) | 0x2A;
    b.core.set_reg(XPSR, xpsr);
    EXPECT_EQ(b.core.reg(XPSR), xpsr);
}

// --- the firmware ------------------------------------------------------------------------------------

// The instruction kinds reached from the image's vector table and from the code addresses in its
// literal pools, following branches and calls.
std::map<unsigned, uint32_t> firmware_kinds(std::vector<std::string>& undefined) {
    const Image image = load_image(QX_DEFAULT_FIRMWARE);
    auto read16 = [&](uint32_t address, uint16_t& v) {
        for (const ImageSegment& s : image.segments) {
            if (address >= s.address && address + 2 <= s.address + s.bytes.size()) {
                std::memcpy(&v, &s.bytes[address - s.address], 2);
                return true;
            }
        }
        return false;
    };
    auto read32 = [&](uint32_t address) {
        uint16_t lo = 0, hi = 0;
        read16(address, lo);
        read16(address + 2, hi);
        return uint32_t(lo) | (uint32_t(hi) << 16);
    };
    std::vector<uint32_t> work;
    for (uint32_t v = IMAGE_BASE + 4; v < IMAGE_BASE + 0x130; v += 4) {
        if (read32(v) & 1) {
            work.push_back(read32(v) & ~1u);
        }
    }
    std::set<uint32_t> seen;
    std::map<unsigned, uint32_t> kinds; // kind -> an address where the firmware uses it
    while (!work.empty()) {
        uint32_t a = work.back();
        work.pop_back();
        unsigned it_left = 0;
        while (seen.insert(a).second) {
            uint16_t hw1, hw2 = 0;
            if (!read16(a, hw1)) {
                break;
            }
            read16(a + 2, hw2);
            bool ends;
            const thumb_detail::Op o = thumb_detail::decode(a, hw1, hw2, ends);
            kinds.emplace(o.kind, a);
            const bool conditional = it_left != 0;
            it_left = it_left ? it_left - 1 : 0;
            switch (o.kind) {
            case thumb_detail::K_UNDEFINED:
            case thumb_detail::K_COPROCESSOR:
                undefined.push_back(image.symbol_at(a) + " at " + hex(a));
                break;
            case thumb_detail::K_IT:
                it_left = 4 - unsigned(__builtin_ctz(o.imm & 0xF));
                break;
            case thumb_detail::K_B:
            case thumb_detail::K_BL:
            case thumb_detail::K_BCOND:
            case thumb_detail::K_CBZ:
            case thumb_detail::K_CBNZ:
                work.push_back(o.imm);
                break;
            case thumb_detail::K_LDR_ABS: {
                // A literal with the Thumb bit that is the address of a symbol: a function pointer.
                const uint32_t literal = read32(o.imm);
                const uint32_t target = literal & ~1u;
                if ((literal & 1) && target >= IMAGE_BASE &&
                    image.address_of(image.symbol_at(target)) == target) {
                    work.push_back(target);
                }
                break;
            }
            default:
                break;
            }
            const bool falls_through = !ends || conditional || o.kind == thumb_detail::K_BL ||
                                       o.kind == thumb_detail::K_BLX || o.kind == thumb_detail::K_BCOND ||
                                       o.kind == thumb_detail::K_CBZ || o.kind == thumb_detail::K_CBNZ ||
                                       o.kind == thumb_detail::K_SVC || o.kind == thumb_detail::K_WFI ||
                                       o.kind == thumb_detail::K_WFE || o.kind == thumb_detail::K_MSR ||
                                       o.kind == thumb_detail::K_CPS || o.kind == thumb_detail::K_BARRIER ||
                                       o.kind == thumb_detail::K_YIELD || o.kind == thumb_detail::K_SEV;
            // A call at the end of a function may not return (the next bytes can be data).
            if (!falls_through || o.kind == thumb_detail::K_UNDEFINED ||
                image.symbol_at(a + o.len) != image.symbol_at(a)) {
                break;
            }
            a += o.len;
        }
    }
    return kinds;
}

TEST(ThumbCore, every_instruction_of_the_firmware_decodes_and_its_forms_are_in_the_results_table) {
    std::vector<std::string> undefined;
    const std::map<unsigned, uint32_t> used = firmware_kinds(undefined);
    EXPECT_TRUE(undefined.empty()) << undefined.size() << " undefined, the first " << undefined.front();
    EXPECT_GT(used.size(), 60u); // the walk reached the code

    // The forms the results table exercises, with the system instructions that have their own tests.
    std::set<unsigned> tested = {thumb_detail::K_SVC, thumb_detail::K_BKPT,   thumb_detail::K_WFI,
                                 thumb_detail::K_WFE, thumb_detail::K_MSR,    thumb_detail::K_MRS,
                                 thumb_detail::K_CPS, thumb_detail::K_LDR_PC, thumb_detail::K_UNDEFINED};
    for (const Case& c : instruction_cases(FLASH_CODE)) {
        for (size_t i = 0; i < c.code.size();) {
            bool ends;
            const uint16_t hw2 = i + 1 < c.code.size() ? c.code[i + 1] : 0;
            const thumb_detail::Op o =
                thumb_detail::decode(FLASH_CODE + uint32_t(2 * i), c.code[i], hw2, ends);
            tested.insert(o.kind);
            i += o.len / 2;
        }
    }
    for (const auto& [kind, address] : used) {
        EXPECT_TRUE(tested.count(kind)) << "op kind " << kind << " (the firmware's at " << hex(address)
                                        << ") is not in the results table";
    }
}

} // namespace
} // namespace qxsim
