#include "sim/devices/i2c_eeprom.hpp"

namespace qxsim {

I2cEeprom::I2cEeprom(Scheduler& scheduler, uint16_t address) : scheduler_(scheduler), address_(address) {
    memory_.fill(0xFF); // an erased part
}

bool I2cEeprom::on_address(bool read) {
    if (writing()) {
        ++busy_naks_; // inside the write cycle the part ignores the bus
        return false;
    }
    writing_transfer_ = !read;
    have_word_address_ = false;
    page_bytes_ = 0;
    page_written_.fill(false);
    return true;
}

bool I2cEeprom::on_write(uint8_t byte) {
    if (!have_word_address_) {
        have_word_address_ = true;
        counter_ = byte;
        return true;
    }
    // The page latch: the low three bits of the counter wrap inside the page.
    const unsigned offset = counter_ % PAGE;
    page_[offset] = byte;
    page_written_[offset] = true;
    ++page_bytes_;
    counter_ = uint8_t((counter_ & ~(PAGE - 1)) | ((offset + 1) % PAGE));
    return true;
}

uint8_t I2cEeprom::on_read() {
    const uint8_t value = memory_[counter_];
    counter_ = uint8_t(counter_ + 1); // sequential reads roll over the whole array
    return value;
}

void I2cEeprom::end_transfer(bool stop) {
    if (stop && writing_transfer_ && page_bytes_ > 0) {
        const unsigned base = counter_ & ~(PAGE - 1);
        for (unsigned i = 0; i < PAGE; ++i) {
            if (page_written_[i]) {
                memory_[base + i] = page_[i];
            }
        }
        busy_until_ = scheduler_.now() + WRITE_CYCLE;
        ++write_cycles_;
    }
    writing_transfer_ = false;
    page_bytes_ = 0;
    page_written_.fill(false);
}

void I2cEeprom::on_stop() {
    end_transfer(true);
}

void I2cEeprom::on_repeated_start() {
    end_transfer(false);
}

} // namespace qxsim
