#pragma once
// A 24C02-style serial EEPROM: 256 bytes behind the 7-bit address 1010 A2 A1 A0 (0x50 to 0x57).
//
//   write:  S addr+W word-address data... P   the data land in the 8-byte page of the word address,
//           the low three address bits wrapping inside the page; the stop starts the write cycle
//   set:    S addr+W word-address P            only moves the address counter (no write cycle)
//   read:   S addr+R data... (master ACK each, NAK the last) P: from the address counter, which
//           rolls over from 0xFF to 0x00 (sequential read); a random read is a "set" followed by a
//           repeated start and a read
// The write cycle (tWR, 5 ms) begins at the stop; meanwhile the part does not acknowledge its
// address (acknowledge polling). A repeated start instead of the stop abandons the written bytes, as
// does a byte after the page's eighth-and-wrap (later bytes overwrite earlier ones in the page).
//
// Not modelled: the write-protect pin (always low: writes allowed).
#include <array>
#include <cstdint>

#include "sim/core/scheduler.hpp"
#include "sim/devices/i2c_target.hpp"

namespace qxsim {

class I2cEeprom : public I2cTarget {
  public:
    static constexpr unsigned SIZE = 256;
    static constexpr unsigned PAGE = 8;
    static constexpr cycles_t WRITE_CYCLE = ticks_from_ms(5);

    I2cEeprom(Scheduler& scheduler, uint16_t address = 0x50);

    uint16_t address() const override { return address_; }
    bool on_address(bool read) override;
    bool on_write(uint8_t byte) override;
    uint8_t on_read() override;
    void on_stop() override;
    void on_repeated_start() override;

    uint8_t at(unsigned address) const { return memory_[address % SIZE]; }
    void load(unsigned address, uint8_t value) { memory_[address % SIZE] = value; }
    bool writing() const { return scheduler_.now() < busy_until_; }
    // Write cycles started, and addressings refused because one was running.
    uint64_t write_cycles() const { return write_cycles_; }
    uint64_t busy_naks() const { return busy_naks_; }

  private:
    void end_transfer(bool stop);

    Scheduler& scheduler_;
    uint16_t address_;
    std::array<uint8_t, SIZE> memory_{};
    uint8_t counter_ = 0; // the internal address counter
    bool have_word_address_ = false;
    bool writing_transfer_ = false;
    std::array<uint8_t, PAGE> page_{};
    std::array<bool, PAGE> page_written_{};
    unsigned page_bytes_ = 0;
    cycles_t busy_until_ = 0;
    uint64_t write_cycles_ = 0;
    uint64_t busy_naks_ = 0;
};

} // namespace qxsim
