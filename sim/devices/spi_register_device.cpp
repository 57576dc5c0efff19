/*
 * Turns SPI frames into register accesses. The base class calls on_select, then frame_out as a
 * frame starts and frame_in once it is complete, so the command taken by one frame_in decides what
 * the next frame_out sends.
 */
#include "sim/devices/spi_register_device.hpp"

namespace qxsim {

namespace {

SpiTargetFormat register_format(unsigned mode) {
    SpiTargetFormat f;
    f.mode = mode;
    return f;
}

} // namespace

SpiRegisterDevice::SpiRegisterDevice(std::string name, const SpiTargetPins& pins, unsigned mode,
                                     uint8_t identity)
    : SpiTarget(std::move(name), pins, register_format(mode)), three_wire_(pins.sdi == pins.sdo) {
    registers_[0] = identity;
}

void SpiRegisterDevice::on_select() {
    have_command_ = false;
    reading_ = false;
}

std::optional<uint32_t> SpiRegisterDevice::frame_out() {
    if (!have_command_ || !reading_) {
        return std::nullopt;
    }
    const uint8_t value = registers_[address_];
    address_ = (address_ + 1) % REGISTERS;
    return value;
}

void SpiRegisterDevice::frame_in(uint32_t value) {
    const uint8_t byte = uint8_t(value);
    if (!have_command_) {
        have_command_ = true;
        reading_ = (byte & READ) != 0;
        address_ = (byte & 0x7F) % REGISTERS;
        return;
    }
    if (reading_) {
        return;
    }
    // A write to register 0 is dropped but still advances the address, so command 0x00 followed by
    // two bytes changes only register 1.
    if (address_ != 0) {
        registers_[address_] = byte;
    }
    address_ = (address_ + 1) % REGISTERS;
}

} // namespace qxsim
