/*
 * Models a SPI NOR flash chip as a byte-driven state machine. Each selection is one transaction:
 * the first byte received is the command, later bytes are address, dummy or data according to
 * their position, and output is chosen from the count of bytes already received. Reads answer
 * while the transfer runs, but writes, erases and power changes take effect only when the chip is
 * deselected, after their length has been checked. The array, status bits and power-down state
 * last across selections, and a scheduler event ends each busy period.
 */
#include "sim/devices/spi_flash.hpp"

#include <algorithm>
#include <stdexcept>

namespace qxsim {

namespace {

constexpr uint8_t CMD_WRSR = 0x01;
constexpr uint8_t CMD_PP = 0x02;
constexpr uint8_t CMD_READ = 0x03;
constexpr uint8_t CMD_WRDI = 0x04;
constexpr uint8_t CMD_RDSR1 = 0x05;
constexpr uint8_t CMD_WREN = 0x06;
constexpr uint8_t CMD_FAST_READ = 0x0B;
constexpr uint8_t CMD_SE = 0x20;
constexpr uint8_t CMD_RDSR2 = 0x35;
constexpr uint8_t CMD_BE32 = 0x52;
constexpr uint8_t CMD_CE_60 = 0x60;
constexpr uint8_t CMD_REMS = 0x90;
constexpr uint8_t CMD_RDID = 0x9F;
constexpr uint8_t CMD_RES = 0xAB;
constexpr uint8_t CMD_DP = 0xB9;
constexpr uint8_t CMD_CE = 0xC7;
constexpr uint8_t CMD_BE64 = 0xD8;

// Status register bits the write-status instruction can change: SR1 BP0..BP2, TB, SEC, SRP0;
// SR2 SRP1, QE and the security-register lock bits (LB1..LB3).
constexpr uint8_t SR1_WRITABLE = 0xFC;
constexpr uint8_t SR2_WRITABLE = 0x3B;

SpiTargetFormat flash_format(unsigned mode) {
    // Runs in the base class initialiser, so a bad mode throws before the memory array is
    // allocated.
    if (mode != 0 && mode != 3) {
        throw std::invalid_argument("the flash works in SPI mode 0 or 3");
    }
    SpiTargetFormat f;
    f.mode = mode;
    return f;
}

} // namespace

SpiFlash::SpiFlash(std::string name, const SpiTargetPins& pins, Scheduler& scheduler, unsigned mode,
                   const SpiFlashTiming& timing)
    : SpiTarget(std::move(name), pins, flash_format(mode)), scheduler_(scheduler), timing_(timing),
      memory_(SIZE, 0xFF) {}

SpiFlash::~SpiFlash() {
    // The pending event captures this, so it must not outlive the object; zero means none is
    // pending.
    if (busy_event_) {
        scheduler_.cancel(busy_event_);
    }
}

void SpiFlash::on_select() {
    // Only per-transaction state is reset.
    ignored_ = false;
    command_ = 0;
    count_ = 0;
    address_ = 0;
    out_index_ = 0;
    program_.clear();
}

// Reading has side effects: the address or ID index advances, so this must run once per byte sent,
// before frame_in() counts that byte.
std::optional<uint32_t> SpiFlash::frame_out() {
    if (count_ == 0 || ignored_) {
        return std::nullopt;
    }
    switch (command_) {
    case CMD_RDID:
        return JEDEC_ID[(count_ - 1) % JEDEC_ID.size()];
    case CMD_RDSR1:
        // Read afresh for each byte, so one long status read can watch BUSY fall.
        return sr1_;
    case CMD_RDSR2:
        return sr2_;
    case CMD_READ:
    case CMD_FAST_READ: {
        // Command plus three address bytes make 4; the fast read adds one dummy byte, making 5.
        const uint32_t first_data = command_ == CMD_READ ? 4 : 5;
        if (count_ < first_data) {
            return std::nullopt;
        }
        const uint8_t value = memory_[address_];
        address_ = (address_ + 1) % SIZE;
        return value;
    }
    case CMD_REMS:
        if (count_ < 4) {
            return std::nullopt;
        }
        // Address bit 0 chooses which of the two IDs comes first; they then alternate.
        return ((address_ + out_index_++) & 1) ? DEVICE_ID : JEDEC_ID[0];
    case CMD_RES:
        return count_ >= 4 ? std::optional<uint32_t>(DEVICE_ID) : std::nullopt;
    default:
        return std::nullopt;
    }
}

void SpiFlash::frame_in(uint32_t value) {
    const uint8_t byte = uint8_t(value);
    ++count_;
    if (count_ == 1) {
        command_ = byte;
        // While powered down only the release is heard; while busy only the status reads.
        if (powered_down_) {
            // Decided once at the command byte, so a command begun while busy stays ignored even
            // if BUSY clears before deselection.
            ignored_ = command_ != CMD_RES;
        } else if (busy()) {
            ignored_ = command_ != CMD_RDSR1 && command_ != CMD_RDSR2;
        }
        return;
    }
    if (ignored_) {
        return;
    }
    switch (command_) {
    case CMD_READ:
    case CMD_FAST_READ:
    case CMD_PP:
    case CMD_SE:
    case CMD_BE32:
    case CMD_BE64:
    case CMD_REMS:
        if (count_ <= 4) {
            // Bytes 2 to 4 arrive high byte first; the mask relies on SIZE being a power of two.
            address_ = ((address_ << 8) | byte) & (SIZE - 1);
            return;
        }
        if (command_ == CMD_PP) {
            // The address counter wraps inside the page; a later byte for the same cell replaces
            // the earlier one, as the page buffer does.
            const uint32_t n = count_ - 5;
            const uint32_t cell = (address_ & ~(PAGE - 1)) | ((address_ + n) & (PAGE - 1));
            if (n >= PAGE) {
                // Entry i always holds the cell for data byte i, so byte PAGE lands on entry 0
                // again and the list never exceeds one page.
                program_[n % PAGE].second = byte;
            } else {
                program_.emplace_back(cell, byte);
            }
        }
        return;
    case CMD_WRSR:
        if (count_ <= 3) {
            new_status_[count_ - 2] = byte;
        }
        return;
    default:
        return;
    }
}

void SpiFlash::on_deselect(bool partial) {
    // A transfer cut off inside a byte changes nothing, and WEL stays as it was.
    if (ignored_ || count_ == 0 || partial) {
        return;
    }
    switch (command_) {
    case CMD_WREN:
        if (count_ == 1) {
            sr1_ |= SR1_WEL;
        }
        return;
    case CMD_WRDI:
        if (count_ == 1) {
            sr1_ &= ~SR1_WEL;
        }
        return;
    case CMD_DP:
        powered_down_ = count_ == 1 || powered_down_;
        return;
    case CMD_RES:
        // Any length wakes the chip, whether or not the ID was read.
        powered_down_ = false;
        return;
    case CMD_WRSR:
        if (!write_enabled() || count_ < 2) {
            return;
        }
        sr1_ = uint8_t((sr1_ & ~SR1_WRITABLE) | (new_status_[0] & SR1_WRITABLE));
        // A one-byte write leaves SR2 alone.
        if (count_ >= 3) {
            sr2_ = uint8_t((sr2_ & ~SR2_WRITABLE) | (new_status_[1] & SR2_WRITABLE));
        }
        start_busy(timing_.write_status);
        return;
    case CMD_PP:
        if (!write_enabled() || count_ < 5) {
            return;
        }
        for (const auto& [cell, byte] : program_) {
            // Programming can only clear bits: 0x3C over 0xF0 leaves 0x30. Only an erase sets them
            // again.
            memory_[cell] &= byte;
        }
        start_busy(timing_.page_program);
        return;
    case CMD_SE:
    case CMD_BE32:
    case CMD_BE64: {
        // Extra or missing bytes cancel the erase.
        if (!write_enabled() || count_ != 4) {
            return;
        }
        const uint32_t size = command_ == CMD_SE ? 4096 : command_ == CMD_BE32 ? 32768 : 65536;
        // Rounds down to the block start: 0xA345 becomes 0xA000 for 4 KB, 0x8000 for 32 KB and 0
        // for 64 KB.
        erase(address_ & ~(size - 1), size);
        start_busy(command_ == CMD_SE     ? timing_.sector_erase
                   : command_ == CMD_BE32 ? timing_.block_erase_32k
                                          : timing_.block_erase_64k);
        return;
    }
    case CMD_CE:
    case CMD_CE_60:
        if (!write_enabled() || count_ != 1) {
            return;
        }
        erase(0, SIZE);
        start_busy(timing_.chip_erase);
        return;
    default:
        return;
    }
}

void SpiFlash::erase(uint32_t address, uint32_t size) {
    // There is no bounds check: callers pass an aligned block or the whole array.
    std::fill(memory_.begin() + address, memory_.begin() + address + size, 0xFF);
}

// The array changes at once; nothing can read it before BUSY clears, since reads are ignored meanwhile.
void SpiFlash::start_busy(cycles_t duration) {
    sr1_ |= SR1_BUSY;
    busy_event_ = scheduler_.schedule_at(scheduler_.time() + duration, [this] {
        busy_event_ = 0;
        // WEL falls together with BUSY, so each write or erase needs its own write enable.
        sr1_ &= ~(SR1_BUSY | SR1_WEL);
    });
}

} // namespace qxsim
