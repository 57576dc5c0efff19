#pragma once
// Digital-to-analog converter: two 12-bit channels, output 1 on PA4 and output 2 on PA5.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t DAC_BASE = 0x40007400; // on APB1

struct dac_t {
    volatile uint32_t CR;
    volatile uint32_t SWTRIGR;
    volatile uint32_t DHR12R1;
    volatile uint32_t DHR12L1;
    volatile uint32_t DHR8R1;
    volatile uint32_t DHR12R2;
    volatile uint32_t DHR12L2;
    volatile uint32_t DHR8R2;
    volatile uint32_t DHR12RD;
    volatile uint32_t DHR12LD;
    volatile uint32_t DHR8RD;
    volatile uint32_t DOR1; // read-only
    volatile uint32_t DOR2; // read-only
};
static_assert(offsetof(dac_t, SWTRIGR) == 0x04);
static_assert(offsetof(dac_t, DHR12R1) == 0x08);
static_assert(offsetof(dac_t, DHR12R2) == 0x14);
static_assert(offsetof(dac_t, DHR12RD) == 0x20);
static_assert(offsetof(dac_t, DOR1) == 0x2C);
static_assert(offsetof(dac_t, DOR2) == 0x30);
inline dac_t& dac() {
    return regs<dac_t>(DAC_BASE);
}

// DAC_CR, channel 1 in the low half, channel 2 the same 16 bits higher:
// | 12 DMAEN1 | 11:8 MAMP1 | 7:6 WAVE1 | 5:3 TSEL1 | 2 TEN1 | 1 BOFF1 | 0 EN1 |
// BOFF set switches the output buffer off. TSEL may change only while TEN is 0.
constexpr uint32_t DAC_CR_EN1 = 1u << 0;
constexpr uint32_t DAC_CR_BOFF1 = 1u << 1;
constexpr uint32_t DAC_CR_TEN1 = 1u << 2;
constexpr uint32_t DAC_CR_TSEL1_SHIFT = 3;
constexpr uint32_t DAC_CR_TSEL1_MASK = 0x7u << DAC_CR_TSEL1_SHIFT;
constexpr uint32_t DAC_CR_TSEL1_SW = 0x7u << DAC_CR_TSEL1_SHIFT;
constexpr uint32_t DAC_CR_EN2 = 1u << 16;
constexpr uint32_t DAC_CR_BOFF2 = 1u << 17;
constexpr uint32_t DAC_CR_TEN2 = 1u << 18;
constexpr uint32_t DAC_CR_TSEL2_SHIFT = 19;
constexpr uint32_t DAC_CR_TSEL2_MASK = 0x7u << DAC_CR_TSEL2_SHIFT;
constexpr uint32_t DAC_CR_TSEL2_SW = 0x7u << DAC_CR_TSEL2_SHIFT;

// DAC_SWTRIGR: write-only in effect; a bit set by software is cleared by hardware once DHR has
// moved to DOR, and writing 0 does nothing, so it is written, never read-modified.
constexpr uint32_t DAC_SWTRIGR_SWTRIG1 = 1u << 0;
constexpr uint32_t DAC_SWTRIGR_SWTRIG2 = 1u << 1;

enum dac_channel : uint8_t {
    DAC_CHANNEL1 = 1,
    DAC_CHANNEL2 = 2,
};

// How a data value is laid out in its holding register.
enum dac_align : uint8_t {
    RIGHT8,
    RIGHT12,
    LEFT12,
};

// The channel's CR bits moved to its half of the register.
constexpr uint32_t dac_cr_bits(dac_channel channel, uint32_t channel1_bits) {
    return channel == DAC_CHANNEL2 ? channel1_bits << 16 : channel1_bits;
}

// Once a channel is enabled its pin is connected to the converter output.
inline void dac_enable(dac_channel channel) {
    dac().CR |= dac_cr_bits(channel, DAC_CR_EN1);
}
inline void dac_disable(dac_channel channel) {
    dac().CR &= ~dac_cr_bits(channel, DAC_CR_EN1);
}
inline void dac_buffer_enable(dac_channel channel) {
    dac().CR &= ~dac_cr_bits(channel, DAC_CR_BOFF1);
}
inline void dac_buffer_disable(dac_channel channel) {
    dac().CR |= dac_cr_bits(channel, DAC_CR_BOFF1);
}
// Selects the trigger of one or both channels (DAC_CR_TSELx_* values, already in place).
void dac_set_trigger_source(uint32_t tsel);
// Writes `value` into the channel's holding register of the given alignment.
void dac_load_data_buffer_single(uint16_t value, dac_align align, dac_channel channel);
// Requests the transfer of the channel's holding register to its output register.
inline void dac_software_trigger(dac_channel channel) {
    dac().SWTRIGR = channel == DAC_CHANNEL2 ? DAC_SWTRIGR_SWTRIG2 : DAC_SWTRIGR_SWTRIG1;
}

} // namespace qx
