/*
 * Stores bytes in a small register array through one pointer that persists across transfers, so a
 * write that sends only the pointer selects where a later read begins.
 */
#include "sim/devices/i2c_register_target.hpp"

namespace qxsim {

I2cRegisterTarget::I2cRegisterTarget(uint16_t address, bool ten_bit, uint8_t identity)
    : address_(address), ten_bit_(ten_bit) {
    registers_[0] = identity;
}

bool I2cRegisterTarget::on_address(bool read) {
    first_byte_ = !read;
    return true;
}

bool I2cRegisterTarget::on_write(uint8_t byte) {
    if (first_byte_) {
        first_byte_ = false;
        // A first byte of 0x13 selects register 3 and stores nothing.
        pointer_ = byte % SIZE;
        return true;
    }
    registers_[pointer_] = byte;
    pointer_ = uint8_t((pointer_ + 1) % SIZE);
    return true;
}

uint8_t I2cRegisterTarget::on_read() {
    const uint8_t value = registers_[pointer_];
    pointer_ = uint8_t((pointer_ + 1) % SIZE);
    return value;
}

} // namespace qxsim
