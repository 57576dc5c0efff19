#pragma once
// An LM75-style digital temperature sensor at 1001 A2 A1 A0 (0x48 to 0x4F).
//
// The first byte written after the address is the pointer (only its two low bits count; the others
// must be zero): 0 temperature (read only), 1 configuration (one byte), 2 THYST and 3 TOS (two
// bytes each). Later bytes of the same write go into the pointed register, MSB first. A read starts
// at the pointed register's first byte; reading on past its end repeats it. Temperatures are
// two's complement in the upper nine bits of the sixteen, 0.5 degC per step.
// Power-on values: pointer 0, configuration 0x00, THYST 75 degC (0x4B00), TOS 80 degC (0x5000).
//
// Not modelled: the OS output and its comparator/interrupt modes (the configuration bits are kept),
// the conversion time (the temperature register always holds the set temperature).
#include <cstdint>

#include "sim/devices/i2c_target.hpp"

namespace qxsim {

class I2cLm75 : public I2cTarget {
  public:
    explicit I2cLm75(uint16_t address = 0x48) : address_(address) {}

    uint16_t address() const override { return address_; }
    bool on_address(bool read) override;
    bool on_write(uint8_t byte) override;
    uint8_t on_read() override;
    void on_stop() override {}

    // The measured temperature, rounded down to the half degree.
    void set_temperature(double celsius);
    uint16_t temperature_register() const { return temperature_; }
    uint8_t configuration() const { return configuration_; }
    uint16_t thyst() const { return thyst_; }
    uint16_t tos() const { return tos_; }
    uint8_t pointer() const { return pointer_; }

  private:
    uint16_t value(uint8_t pointer) const;
    unsigned width(uint8_t pointer) const { return pointer == 1 ? 1 : 2; }

    uint16_t address_;
    uint8_t pointer_ = 0;
    uint16_t temperature_ = 0x1900; // 25.0 degC
    uint8_t configuration_ = 0x00;
    uint16_t thyst_ = 0x4B00;
    uint16_t tos_ = 0x5000;
    bool first_byte_ = false; // the next byte written is the pointer
    unsigned index_ = 0;      // byte of the register being written or read
    uint16_t staged_ = 0;
};

} // namespace qxsim
