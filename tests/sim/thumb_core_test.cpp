// ThumbCore on its own: the results of the instruction forms the firmware uses (from the flash
// and from SRAM), and the contract with its owner: blocks and the block hook, device accesses,
// stop and abort, faults, the stops of the system instructions, interworking and exception
// returns, the special registers and their banking, the block cache.
#include "sim/cpu/thumb_core.hpp"
#include "sim/cpu/thumb_core_internal.hpp"
#include "sim/cpu/elf.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// --- instruction results ---------------------------------------------------------------------------

struct Case {
    const char* name;
    Code code;
    uint32_t end; // offset of the BKPT that ends the program
    std::vector<Reg> in;
    std::vector<Reg> out;
    int flags;                                       // NZCVQ expected after, or NO_FLAGS
    std::vector<std::pair<uint32_t, uint32_t>> mem; // words expected in SRAM after
};

// The programs, placed at CODE; each ends with a BKPT.
std::vector<Case> instruction_cases(uint32_t CODE) {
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

    };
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

} // namespace
} // namespace qxsim
