#pragma once
// Inter-integrated circuit interfaces (I2C1, I2C2), master use only.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t I2C1 = 0x40005400; // on APB1
constexpr uint32_t I2C2 = 0x40005800; // on APB1

// Only the low 16 bits of each register exist; every register is read and written as a word.
struct i2c_t {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t OAR1;
    volatile uint32_t OAR2;
    volatile uint32_t DR;
    volatile uint32_t SR1;
    volatile uint32_t SR2;
    volatile uint32_t CCR;
    volatile uint32_t TRISE;
};
static_assert(offsetof(i2c_t, CR2) == 0x04);
static_assert(offsetof(i2c_t, DR) == 0x10);
static_assert(offsetof(i2c_t, SR1) == 0x14);
static_assert(offsetof(i2c_t, SR2) == 0x18);
static_assert(offsetof(i2c_t, CCR) == 0x1C);
static_assert(offsetof(i2c_t, TRISE) == 0x20);
inline i2c_t& i2c(uint32_t base) {
    return regs<i2c_t>(base);
}

// I2C_CR1:
// | 15 SWRST | 13 ALERT | 12 PEC | 11 POS | 10 ACK | 9 STOP | 8 START | 7 NOSTRETCH | 6 ENGC
// | 5 ENPEC | 4 ENARP | 3 SMBTYPE | 1 SMBUS | 0 PE |
// START and STOP are cleared by the hardware once the condition is on the bus; while one of them
// is set no read-modify-write of CR1 may happen, or the request would be written a second time.
constexpr uint32_t I2C_CR1_PE = 1u << 0;
constexpr uint32_t I2C_CR1_START = 1u << 8;
constexpr uint32_t I2C_CR1_STOP = 1u << 9;
constexpr uint32_t I2C_CR1_ACK = 1u << 10;
constexpr uint32_t I2C_CR1_POS = 1u << 11;
constexpr uint32_t I2C_CR1_SWRST = 1u << 15;

// I2C_CR2: | 12 LAST | 11 DMAEN | 10 ITBUFEN | 9 ITEVTEN | 8 ITERREN | 5:0 FREQ (APB1 in MHz) |
constexpr uint32_t I2C_CR2_FREQ_MASK = 0x3F;

// I2C_SR1. SB clears by reading SR1 and then writing DR; ADDR by reading SR1 and then SR2;
// ADD10 by reading SR1 and then writing DR; RxNE by reading DR, TxE by writing it.
// BERR, ARLO, AF and OVR are rc_w0: writing 0 clears them, writing 1 leaves them.
constexpr uint32_t I2C_SR1_SB = 1u << 0;
constexpr uint32_t I2C_SR1_ADDR = 1u << 1;
constexpr uint32_t I2C_SR1_BTF = 1u << 2;
constexpr uint32_t I2C_SR1_ADD10 = 1u << 3;
constexpr uint32_t I2C_SR1_STOPF = 1u << 4;
constexpr uint32_t I2C_SR1_RxNE = 1u << 6;
constexpr uint32_t I2C_SR1_TxE = 1u << 7;
constexpr uint32_t I2C_SR1_BERR = 1u << 8;
constexpr uint32_t I2C_SR1_ARLO = 1u << 9;
constexpr uint32_t I2C_SR1_AF = 1u << 10;
constexpr uint32_t I2C_SR1_OVR = 1u << 11;
// The rc_w0 flags of plain I2C use (the SMBus and PEC ones cannot be set with SMBus and PEC off).
constexpr uint32_t I2C_SR1_ERROR_FLAGS = I2C_SR1_BERR | I2C_SR1_ARLO | I2C_SR1_AF | I2C_SR1_OVR;

// I2C_SR2: | 15:8 PEC | 7 DUALF | 6 SMBHOST | 5 SMBDEFAULT | 4 GENCALL | 2 TRA | 1 BUSY | 0 MSL |
constexpr uint32_t I2C_SR2_MSL = 1u << 0;
constexpr uint32_t I2C_SR2_BUSY = 1u << 1;
constexpr uint32_t I2C_SR2_TRA = 1u << 2;

// I2C_CCR: | 15 F/S | 14 DUTY | 11:0 CCR | (written only while PE is clear)
constexpr uint32_t I2C_CCR_CCR_MASK = 0xFFF;
constexpr uint32_t I2C_CCR_DUTY = 1u << 14;
constexpr uint32_t I2C_CCR_FS = 1u << 15;

// I2C_TRISE: | 5:0 TRISE | (written only while PE is clear)
constexpr uint32_t I2C_TRISE_MASK = 0x3F;

// The timing registers (FREQ of CR2, CCR, TRISE), to put them back after a software reset.
struct i2c_timing_t {
    uint32_t cr2_freq;
    uint32_t ccr;
    uint32_t trise;
};
inline i2c_timing_t i2c_get_timing(uint32_t i2c_base) {
    return {i2c(i2c_base).CR2 & I2C_CR2_FREQ_MASK, i2c(i2c_base).CCR, i2c(i2c_base).TRISE};
}
// Only while PE is clear.
inline void i2c_set_timing(uint32_t i2c_base, const i2c_timing_t& timing) {
    i2c(i2c_base).CR2 = (i2c(i2c_base).CR2 & ~I2C_CR2_FREQ_MASK) | timing.cr2_freq;
    i2c(i2c_base).CCR = timing.ccr;
    i2c(i2c_base).TRISE = timing.trise;
}

// Direction bit of the address byte.
constexpr uint8_t I2C_WRITE = 0;
constexpr uint8_t I2C_READ = 1;

// Pulses the peripheral's reset bit in RCC_APB1RSTR: every register back to its reset value.
void i2c_reset(uint32_t i2c_base);
inline void i2c_peripheral_enable(uint32_t i2c_base) {
    i2c(i2c_base).CR1 |= I2C_CR1_PE;
}
inline void i2c_peripheral_disable(uint32_t i2c_base) {
    i2c(i2c_base).CR1 &= ~I2C_CR1_PE;
}
// SWRST holds the peripheral in reset while set; the registers return to their reset values.
inline void i2c_set_software_reset(uint32_t i2c_base) {
    i2c(i2c_base).CR1 |= I2C_CR1_SWRST;
}
inline void i2c_clear_software_reset(uint32_t i2c_base) {
    i2c(i2c_base).CR1 &= ~I2C_CR1_SWRST;
}
// The APB1 clock in MHz (2 to 36), from which the peripheral times the bus.
void i2c_set_clock_frequency(uint32_t i2c_base, uint8_t mhz);
inline void i2c_set_standard_mode(uint32_t i2c_base) {
    i2c(i2c_base).CCR &= ~I2C_CCR_FS;
}
// Fast mode with DUTY 0: the low phase lasts two CCR periods, the high phase one.
inline void i2c_set_fast_mode(uint32_t i2c_base) {
    i2c(i2c_base).CCR |= I2C_CCR_FS;
}
// The CCR field, in APB1 clock periods (12 bits; larger values are cut to the field).
void i2c_set_ccr(uint32_t i2c_base, uint16_t ccr);
// The maximum rise time in APB1 clock periods, plus one (6 bits).
void i2c_set_trise(uint32_t i2c_base, uint16_t trise);
// Start (a repeated start when already master) and stop requests.
inline void i2c_send_start(uint32_t i2c_base) {
    i2c(i2c_base).CR1 |= I2C_CR1_START;
}
inline void i2c_send_stop(uint32_t i2c_base) {
    i2c(i2c_base).CR1 |= I2C_CR1_STOP;
}
// Writes the address byte (slave << 1) | readwrite into DR.
inline void i2c_send_7bit_address(uint32_t i2c_base, uint8_t slave, uint8_t readwrite) {
    i2c(i2c_base).DR = uint8_t((slave << 1) | readwrite);
}
inline void i2c_send_data(uint32_t i2c_base, uint8_t data) {
    i2c(i2c_base).DR = data;
}
// Reads DR, which clears RxNE.
inline uint8_t i2c_get_data(uint32_t i2c_base) {
    return uint8_t(i2c(i2c_base).DR & 0xFF);
}
inline void i2c_enable_ack(uint32_t i2c_base) {
    i2c(i2c_base).CR1 |= I2C_CR1_ACK;
}
inline void i2c_disable_ack(uint32_t i2c_base) {
    i2c(i2c_base).CR1 &= ~I2C_CR1_ACK;
}
// POS: ACK decides the acknowledge of the byte after the one being received (two-byte reception).
inline void i2c_enable_pos(uint32_t i2c_base) {
    i2c(i2c_base).CR1 |= I2C_CR1_POS;
}
inline void i2c_disable_pos(uint32_t i2c_base) {
    i2c(i2c_base).CR1 &= ~I2C_CR1_POS;
}
inline uint32_t i2c_get_sr1(uint32_t i2c_base) {
    return i2c(i2c_base).SR1;
}
inline uint32_t i2c_get_sr2(uint32_t i2c_base) {
    return i2c(i2c_base).SR2;
}
inline uint32_t i2c_get_cr1(uint32_t i2c_base) {
    return i2c(i2c_base).CR1;
}
// Clears rc_w0 flags of SR1 (of I2C_SR1_ERROR_FLAGS) and leaves the others as they are.
inline void i2c_clear_sr1_flags(uint32_t i2c_base, uint32_t flags) {
    i2c(i2c_base).SR1 = I2C_SR1_ERROR_FLAGS & ~flags;
}

} // namespace qx
