/*
 * Turns an access to an alias word into one of the same size on the region behind it. target()
 * works out the aligned address and the bit's mask; region_read() and region_write() then go to
 * SRAM directly or to a peripheral through the CPU's MMIO path. A write reads the current value
 * first, so the neighbouring bits are written back as read.
 */
#include "sim/cpu/bitband.hpp"

#include "sim/cpu/cpu.hpp"

namespace qxsim {

BitBand::BitBand(Cpu& cpu, const char* name, uint32_t alias_base, uint32_t region_base, uint32_t region_size)
    : Peripheral(name, alias_base, region_size * 32), cpu_(cpu), region_base_(region_base) {}

BitBand::Target BitBand::target(uint32_t offset, unsigned size) const {
    const uint32_t byte = offset / 32;
    const unsigned bit = (offset / 4) % 8;
    const uint32_t address = region_base_ + byte;
    const uint32_t aligned = address & ~(size - 1);
    // For a 4-byte access at offset 0x2C, byte is 1 and bit is 3; the address aligns down by 1, so
    // the mask is 1 << 11.
    return Target{aligned, 1u << ((address - aligned) * 8 + bit)};
}

bool BitBand::region_read(uint32_t address, unsigned size, uint32_t& value) {
    if (address >= SRAM_BASE && address - SRAM_BASE < SRAM_SIZE) {
        // A read of 1 or 2 bytes fills only the low part of value.
        value = 0;
        cpu_.read_memory(address, &value, size);
        return true;
    }
    Peripheral* p = cpu_.peripheral_at(address);
    if (!p) {
        unimplemented("read (nothing mapped in the bit-band region)", address - region_base_, 0);
        return false;
    }
    value = uint32_t(cpu_.mmio_read(*p, address - p->base(), size));
    return true;
}

void BitBand::region_write(uint32_t address, unsigned size, uint32_t value) {
    if (address >= SRAM_BASE && address - SRAM_BASE < SRAM_SIZE) {
        cpu_.write_memory(address, &value, size);
        return;
    }
    if (Peripheral* p = cpu_.peripheral_at(address)) {
        cpu_.mmio_write(*p, address - p->base(), size, value);
    }
}

uint32_t BitBand::read(uint32_t offset, unsigned size) {
    const Target t = target(offset, size);
    uint32_t value = 0;
    if (!region_read(t.address, size, value)) {
        return 0;
    }
    return (value & t.mask) ? 1 : 0;
}

void BitBand::write(uint32_t offset, unsigned size, uint32_t value) {
    const Target t = target(offset, size);
    uint32_t current = 0;
    // With nothing mapped there, the write ends here, already reported by region_read().
    if (!region_read(t.address, size, current)) {
        return;
    }
    region_write(t.address, size, (value & 1) ? current | t.mask : current & ~t.mask);
}

} // namespace qxsim
