/*
 * Resets an I2C peripheral and sets its bus timing, leaving neighbouring CR2 and CCR bits alone.
 */
#include "platform/i2c.hpp"

#include "platform/rcc.hpp"

namespace qx {

void i2c_reset(uint32_t i2c_base) {
    // Any base other than I2C1 resets I2C2.
    rcc_periph_reset_pulse(i2c_base == I2C1 ? RST_I2C1 : RST_I2C2);
}

void i2c_set_clock_frequency(uint32_t i2c_base, uint8_t mhz) {
    i2c(i2c_base).CR2 = (i2c(i2c_base).CR2 & ~I2C_CR2_FREQ_MASK) | (mhz & I2C_CR2_FREQ_MASK);
}

void i2c_set_ccr(uint32_t i2c_base, uint16_t ccr) {
    // F/S and DUTY survive, so mode and divider can be set in either order.
    i2c(i2c_base).CCR = (i2c(i2c_base).CCR & ~I2C_CCR_CCR_MASK) | (ccr & I2C_CCR_CCR_MASK);
}

void i2c_set_trise(uint32_t i2c_base, uint16_t trise) {
    i2c(i2c_base).TRISE = trise & I2C_TRISE_MASK;
}

} // namespace qx
