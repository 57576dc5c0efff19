#pragma once
// The Cortex-M3 bit-band aliases: every word of an alias region stands for one bit of its
// bit-band region. A read returns the bit in bit 0; a write of bit 0 sets or clears the bit with
// an atomic read-modify-write of the region, of the same size as the alias access.
//   SRAM:        0x22000000 + (byte offset * 32) + (bit * 4)  ->  0x20000000 + byte offset
//   peripherals: 0x42000000 + (byte offset * 32) + (bit * 4)  ->  0x40000000 + byte offset
#include "sim/core/peripheral.hpp"

#include <cstdint>

namespace qxsim {

class Cpu;

constexpr uint32_t SRAM_BITBAND_ALIAS = 0x2200'0000;
constexpr uint32_t PERIPHERAL_BITBAND_REGION = 0x4000'0000;
constexpr uint32_t PERIPHERAL_BITBAND_ALIAS = 0x4200'0000;
constexpr uint32_t PERIPHERAL_BITBAND_SIZE = 0x10'0000; // 1 MiB of peripheral space

class BitBand : public Peripheral {
  public:
    // region_size: the bytes of the bit-band region the alias covers (the alias is 32 times larger).
    BitBand(Cpu& cpu, const char* name, uint32_t alias_base, uint32_t region_base, uint32_t region_size);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override {}

  private:
    // The region access that an alias access of `size` bytes at `offset` stands for.
    struct Target {
        uint32_t address; // aligned to size
        uint32_t mask;    // the bit within the value of that access
    };
    Target target(uint32_t offset, unsigned size) const;
    bool region_read(uint32_t address, unsigned size, uint32_t& value);
    void region_write(uint32_t address, unsigned size, uint32_t value);

    Cpu& cpu_;
    uint32_t region_base_;
};

} // namespace qxsim
