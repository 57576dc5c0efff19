#pragma once
// A 25-series SPI NOR flash in the manner of the Winbond W25Q80DV (8 Mbit, 1 MiB): modes 0 and 3,
// MSB first, the standard single-I/O command set.
//
//   9F JEDEC ID (EF 40 14, repeated)      90 manufacturer/device ID (3 address bytes; EF 13 ...)
//   AB release power-down / device ID     B9 power-down (then only AB is obeyed)
//   05 / 35 read status register 1 / 2 (repeated, live)
//   06 write enable (WEL)  04 write disable  01 write status register(s) (needs WEL)
//   03 read (24-bit address)  0B fast read (address + one dummy byte); the address wraps at the end
//   02 page program: up to 256 bytes, wrapping inside the 256-byte page; bits only go from 1 to 0
//   20 sector erase 4 KiB, 52 block erase 32 KiB, D8 block erase 64 KiB, C7 / 60 chip erase
// Instructions that change the memory or the status register need WEL and are carried out when CS
// rises on a byte boundary (not at all otherwise); they set BUSY for the part's typical time, and
// clear BUSY and WEL at its end. While BUSY, only the status reads are obeyed.
//
// Not modelled: the block-protect bits are kept in the status register but protect nothing; the
// dual/quad instructions, the security registers, the unique ID, suspend/resume and the reset
// instructions (ignored as unknown instructions are).
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/core/scheduler.hpp"
#include "sim/devices/spi_target.hpp"

namespace qxsim {

struct SpiFlashTiming {
    // Typical times of the datasheet's AC characteristics.
    cycles_t write_status = ticks_from_ms(10);
    cycles_t page_program = ticks_from_us(700);
    cycles_t sector_erase = ticks_from_ms(45);
    cycles_t block_erase_32k = ticks_from_ms(120);
    cycles_t block_erase_64k = ticks_from_ms(150);
    cycles_t chip_erase = ticks_from_ms(2000);
};

class SpiFlash : public SpiTarget {
  public:
    static constexpr uint32_t SIZE = 1u << 20;
    static constexpr uint32_t PAGE = 256;
    static constexpr std::array<uint8_t, 3> JEDEC_ID = {0xEF, 0x40, 0x14};
    static constexpr uint8_t DEVICE_ID = 0x13;
    static constexpr uint8_t SR1_BUSY = 1u << 0;
    static constexpr uint8_t SR1_WEL = 1u << 1;

    // format.mode 0 or 3 (the part supports both); the frame is 8 bits MSB first whatever is given.
    SpiFlash(std::string name, const SpiTargetPins& pins, Scheduler& scheduler, unsigned mode = 0,
             const SpiFlashTiming& timing = {});
    ~SpiFlash() override;

    // The memory array, erased (all 0xFF) at power-on.
    std::vector<uint8_t>& memory() { return memory_; }
    uint8_t status1() const { return sr1_; }
    uint8_t status2() const { return sr2_; }
    bool busy() const { return (sr1_ & SR1_BUSY) != 0; }
    bool powered_down() const { return powered_down_; }

  protected:
    void on_select() override;
    void on_deselect(bool partial) override;
    std::optional<uint32_t> frame_out() override;
    void frame_in(uint32_t value) override;

  private:
    bool write_enabled() const { return (sr1_ & SR1_WEL) != 0; }
    void start_busy(cycles_t duration);
    void erase(uint32_t address, uint32_t size);

    Scheduler& scheduler_;
    SpiFlashTiming timing_;
    std::vector<uint8_t> memory_;
    uint8_t sr1_ = 0;
    uint8_t sr2_ = 0;
    bool powered_down_ = false;
    Scheduler::EventId busy_event_ = 0;

    // the instruction under way
    bool ignored_ = false;
    uint8_t command_ = 0;
    uint32_t count_ = 0; // bytes received since CS fell
    uint32_t address_ = 0;
    uint32_t out_index_ = 0;
    std::array<uint8_t, 2> new_status_{};
    std::vector<std::pair<uint32_t, uint8_t>> program_;
};

} // namespace qxsim
