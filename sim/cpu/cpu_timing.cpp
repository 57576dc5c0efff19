// The virtual clock of the CPU runner: what a block costs and how cycles become ticks.
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

#include <algorithm>
#include <cstring>

namespace qxsim {

using namespace cpu_detail;

namespace {

// Where [address, address + size) lies in the flash, seen at 0x08000000 or through the alias at 0.
bool flash_block_offset(uint32_t address, uint32_t size, uint32_t& offset) {
    // The subtraction is unsigned, so an address below the flash wraps to a huge value and one
    // comparison rejects both sides. 0x08000100 gives offset 0x100 directly; 0x100 wraps to
    // 0xF8000100 and is then taken as an alias offset.
    offset = address - FLASH_BASE;
    if (offset >= FLASH_SIZE) {
        offset = address;
    }
    return offset < FLASH_SIZE && size <= FLASH_SIZE - offset;
}

} // namespace

void Cpu::refresh_clock() {
    uint64_t hz = clocks_ ? clocks_->hclk_hz() : HSI_HZ;
    if (hz == 0) {
        hz = HSI_HZ;
    }
    if (hz == hclk_) {
        return;
    }
    hclk_ = hz;
    // The remainder counts in units of 1/hclk_ tick, so a value left from the old rate has no
    // meaning at the new one.
    frac_ = 0;
    whole_ticks_per_cycle_ = TICKS_PER_SECOND % hz == 0 ? TICKS_PER_SECOND / hz : 0;
}

void Cpu::clock_changed() {
    refresh_clock();
    scs_.clock_changed();
}

void Cpu::charge_fraction(uint64_t cycles) {
    // The remainder is carried over, so rounding does not add up. At 5 ticks for every 2 cycles,
    // single cycles yield 2 ticks, then 3.
    frac_ += cycles * TICKS_PER_SECOND;
    now_ += frac_ / hclk_;
    frac_ %= hclk_;
}

void Cpu::sync_models() {
    scheduler_.advance_to(now_);
    if (scheduler_.next_event() <= scheduler_.now()) {
        scheduler_.run_due();
    }
}

void Cpu::recompute_budget() {
    budget_ = watch_masks_ ? 0 : std::min(end_, scheduler_.next_event());
}

[[gnu::noinline]] Cpu::BlockInfo& Cpu::decode_block(uint32_t address, uint32_t size) {
    const uint8_t* code;
    // Blocks outside the flash share ram_block_, which the next such call overwrites; flash blocks
    // get a slot per halfword, the same one through either address.
    BlockInfo* info = &ram_block_;
    uint8_t ram[MAX_BLOCK_BYTES];
    size = std::min<uint32_t>(size, sizeof ram);
    uint32_t offset;
    if (flash_block_offset(address, size, offset)) {
        code = flash_.data() + offset;
        info = &block_cache_[offset / 2];
    } else {
        if (!read_code(address, ram, size)) {
            ram_block_ = BlockInfo{};
            return ram_block_;
        }
        code = ram;
    }
    const BlockTiming t = time_code(code, size, address);
    BlockInfo b;
    // The counts saturate at the width of their fields instead of wrapping to small values.
    b.size = uint16_t(size);
    b.instructions = uint16_t(std::min<uint32_t>(t.instructions, 0xFFFF));
    b.cycles = uint16_t(std::min<uint32_t>(t.cycles, 0xFFFF));
    b.literal_loads = uint8_t(std::min<uint32_t>(t.literal_loads, 0xFF));
    b.lines = uint8_t(std::min<uint32_t>(t.lines, 0xFF));
    b.stores = uint8_t(std::min<uint32_t>(t.stores, 0xFF));
    uint16_t hw[2] = {0, 0};
    std::memcpy(hw, code, std::min<uint32_t>(size, 4));
    if ((size == 2 && hw[0] == T16_B_SELF) || (size == 4 && hw[0] == T32_B_SELF1 && hw[1] == T32_B_SELF2)) {
        b.flags |= BLOCK_SELF_LOOP;
    }
    b.flags |= t.has_sev ? BLOCK_SEV : 0;
    b.flags |= t.has_special ? BLOCK_SPECIAL : 0;
    uint32_t writes = 0;
    for (uint32_t offset = 0; offset + 2 <= size;) {
        uint16_t hw1, hw2 = 0;
        std::memcpy(&hw1, code + offset, 2);
        // A 32-bit instruction cut off by the block's end keeps hw2 at 0, so nothing past the
        // block is read.
        if (is_32bit(hw1) && offset + 4 <= size) {
            std::memcpy(&hw2, code + offset + 2, 2);
        }
        writes |= written_registers(hw1, hw2);
        offset += is_32bit(hw1) ? 4 : 2;
    }
    b.writes = uint16_t(writes & 0x7FFF); // PC, which every block ends by changing, is not compared
    *info = b;
    return *info;
}

} // namespace qxsim
