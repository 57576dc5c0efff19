#include "sim/devices/i2c_lm75.hpp"

#include <cmath>

namespace qxsim {

void I2cLm75::set_temperature(double celsius) {
    const long halves = long(std::floor(celsius * 2.0));
    temperature_ = uint16_t((halves & 0x1FF) << 7);
}

uint16_t I2cLm75::value(uint8_t pointer) const {
    switch (pointer) {
    case 0:
        return temperature_;
    case 1:
        return uint16_t(configuration_ << 8);
    case 2:
        return thyst_;
    default:
        return tos_;
    }
}

bool I2cLm75::on_address(bool read) {
    first_byte_ = !read;
    index_ = 0;
    return true;
}

bool I2cLm75::on_write(uint8_t byte) {
    if (first_byte_) {
        first_byte_ = false;
        pointer_ = byte & 3;
        index_ = 0;
        return true;
    }
    if (pointer_ == 0) {
        return true; // the temperature register is read only; the byte is acknowledged and dropped
    }
    if (pointer_ == 1) {
        configuration_ = byte;
        return true;
    }
    // THYST and TOS: MSB then LSB, of which only the top bit (0.5 degC) exists.
    if (index_ == 0) {
        staged_ = uint16_t(byte << 8);
        index_ = 1;
        return true;
    }
    staged_ = uint16_t(staged_ | (byte & 0x80));
    (pointer_ == 2 ? thyst_ : tos_) = staged_;
    index_ = 0;
    return true;
}

uint8_t I2cLm75::on_read() {
    const uint16_t v = value(pointer_);
    const uint8_t byte = index_ == 0 ? uint8_t(v >> 8) : uint8_t(v);
    index_ = (index_ + 1) % width(pointer_);
    return byte;
}

} // namespace qxsim
