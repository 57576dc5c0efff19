#pragma once
// A small SPI peripheral with a register file, the kind of sensor or I/O expander that answers in
// one clock mode only. Each transaction starts with a command byte: bit 7 set reads, clear writes;
// bits 6..0 are the first register's address (modulo the register count). The following frames
// write or read registers, the address incrementing after each. Register 0 holds the device's
// identity and ignores writes.
//
// Two forms: a 4-wire device (its own data output) and a 3-wire device whose one data line carries
// both directions; the latter drives the line only while it sends a register's value and lets go
// of it at the end of each frame.
#include <array>
#include <cstdint>
#include <optional>

#include "sim/devices/spi_target.hpp"

namespace qxsim {

class SpiRegisterDevice : public SpiTarget {
  public:
    static constexpr unsigned REGISTERS = 32;
    static constexpr uint8_t READ = 0x80;

    // For the 3-wire form give the same net as pins.sdi and pins.sdo.
    SpiRegisterDevice(std::string name, const SpiTargetPins& pins, unsigned mode, uint8_t identity);

    uint8_t reg(unsigned address) const { return registers_.at(address); }
    void set_reg(unsigned address, uint8_t value) { registers_.at(address) = value; }
    bool three_wire() const { return three_wire_; }

  protected:
    void on_select() override;
    std::optional<uint32_t> frame_out() override;
    void frame_in(uint32_t value) override;

  private:
    std::array<uint8_t, REGISTERS> registers_{};
    bool three_wire_;
    bool have_command_ = false;
    bool reading_ = false;
    unsigned address_ = 0;
};

} // namespace qxsim
