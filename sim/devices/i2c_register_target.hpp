#pragma once
// Two small I2C targets for the corner cases of a bus.
//
// I2cRegisterTarget: a register file of 16 bytes behind a pointer, at a 7- or a 10-bit address. The
// first byte written is the pointer (low four bits), the next ones fill registers from it; reads
// go on from the pointer; the pointer steps on after each byte, wrapping at 16. Register 0 is an
// identity byte given at construction.
//
// I2cDataNakTarget: acknowledges its address but refuses every data byte written to it (a device
// whose input buffer is full, or that takes no writes); reads return its identity byte.
#include <array>
#include <cstdint>

#include "sim/devices/i2c_target.hpp"

namespace qxsim {

class I2cRegisterTarget : public I2cTarget {
  public:
    static constexpr unsigned SIZE = 16;
    I2cRegisterTarget(uint16_t address, bool ten_bit, uint8_t identity);

    uint16_t address() const override { return address_; }
    bool ten_bit() const override { return ten_bit_; }
    bool on_address(bool read) override;
    bool on_write(uint8_t byte) override;
    uint8_t on_read() override;
    void on_stop() override {}

    uint8_t reg(unsigned index) const { return registers_[index % SIZE]; }
    uint8_t pointer() const { return pointer_; }

  private:
    uint16_t address_;
    bool ten_bit_;
    std::array<uint8_t, SIZE> registers_{};
    uint8_t pointer_ = 0;
    bool first_byte_ = false;
};

class I2cDataNakTarget : public I2cTarget {
  public:
    I2cDataNakTarget(uint16_t address, uint8_t identity) : address_(address), identity_(identity) {}

    uint16_t address() const override { return address_; }
    bool on_address(bool) override { return true; }
    bool on_write(uint8_t) override {
        ++refused_;
        return false;
    }
    uint8_t on_read() override { return identity_; }
    void on_stop() override {}
    uint64_t refused() const { return refused_; }

  private:
    uint16_t address_;
    uint8_t identity_;
    uint64_t refused_ = 0;
};

} // namespace qxsim
