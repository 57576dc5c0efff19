// Host time per instruction of ThumbCore on a loop of ordinary code from the flash (word sums
// with shifted operands, byte and halfword copies in SRAM, an IT block, a call with PUSH/POP and
// a division), with a block hook that does what a CPU runner does: checks a budget.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/cpu/thumb_core.hpp"

namespace qxbench {

namespace {

constexpr uint32_t FLASH = 0x0800'0000;
constexpr uint32_t SRAM = 0x2000'0000;

// The program (at FLASH), an endless loop.
const uint16_t PROGRAM[] = {
    0x2700,         // 00 movs r7, #0
    0xF04F, 0x5000, // 02 outer: mov.w r0, #0x20000000
    0x2140,         // 06 movs r1, #64
    0x2200,         // 08 movs r2, #0
    0xF850, 0x3B04, // 0a sum: ldr.w r3, [r0], #4
    0xEB02, 0x12F3, // 0e add.w r2, r2, r3, ror #7
    0x404A,         // 12 eors r2, r1
    0x3901,         // 14 subs r1, #1
    0xD1F8,         // 16 bne.n sum
    0xF04F, 0x5000, // 18 mov.w r0, #0x20000000
    0x2120,         // 1c movs r1, #32
    0x7843,         // 1e copy: ldrb r3, [r0, #1]
    0x7083,         // 20 strb r3, [r0, #2]
    0x8884,         // 22 ldrh r4, [r0, #4]
    0x3401,         // 24 adds r4, #1
    0x80C4,         // 26 strh r4, [r0, #6]
    0x429C,         // 28 cmp r4, r3
    0xBF8C,         // 2a ite hi
    0x4625,         // 2c movhi r5, r4
    0x461D,         // 2e movls r5, r3
    0x3008,         // 30 adds r0, #8
    0x3901,         // 32 subs r1, #1
    0xD1F3,         // 34 bne.n copy
    0xF000, 0xF802, // 36 bl func
    0x3701,         // 3a adds r7, #1
    0xE7E1,         // 3c b.n outer
    0xB530,         // 3e func: push {r4, r5, lr}
    0x240A,         // 40 movs r4, #10
    0x00A5,         // 42 lsls r5, r4, #2
    0xFBB5, 0xF5F4, // 44 udiv r5, r5, r4
    0x3C01,         // 48 subs r4, #1
    0xD1FA,         // 4a bne.n func+4
    0xBD30,         // 4c pop {r4, r5, pc}
};

class BenchHooks : public qxsim::ThumbCore::Hooks {
  public:
    qxsim::ThumbCore* core = nullptr;
    uint64_t budget = 0;
    uint64_t blocks = 0;
    void block(uint32_t, uint32_t) override {
        ++blocks;
        if (core->instructions() >= budget) {
            core->stop();
        }
    }
    uint32_t device_read(void*, uint32_t, unsigned) override { return 0; }
    void device_write(void*, uint32_t, unsigned, uint32_t) override {}
    void rom_write(uint32_t, unsigned, uint32_t) override {}
};

} // namespace

// Prints the host nanoseconds per instruction and per block.
void thumb_core_bench() {
    std::vector<uint8_t> flash(64 * 1024, 0xFF);
    std::vector<uint8_t> sram(48 * 1024, 0);
    std::memcpy(flash.data(), PROGRAM, sizeof PROGRAM);
    BenchHooks hooks;
    qxsim::ThumbCore core(hooks);
    hooks.core = &core;
    core.map_memory(FLASH, uint32_t(flash.size()), flash.data(), false, true);
    core.map_memory(0, uint32_t(flash.size()), flash.data(), false, true);
    core.map_memory(SRAM, uint32_t(sram.size()), sram.data(), true, true);
    core.set_reg(qxsim::ThumbCore::XPSR, 1u << 24);
    core.set_reg(qxsim::ThumbCore::SP, SRAM + 0x8000);
    core.set_reg(qxsim::ThumbCore::PC, FLASH);

    hooks.budget = 1'000'000; // warm-up: decodes the blocks
    core.run();
    const uint64_t i0 = core.instructions(), b0 = hooks.blocks;
    hooks.budget = i0 + 200'000'000;
    const auto t0 = std::chrono::steady_clock::now();
    core.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t instructions = core.instructions() - i0, blocks = hooks.blocks - b0;
    std::printf("ThumbCore interpreter: %.2f ns per instruction, %.1f instructions per block, "
                "%.0f M instructions per host second\n",
                seconds * 1e9 / double(instructions), double(instructions) / double(blocks),
                double(instructions) / seconds / 1e6);
}

} // namespace qxbench
