#pragma once
// I2C bus master on I2C1 or I2C2, one bus phase per call; blocking, polled, bounded in time.
#include <cstddef>
#include <cstdint>

namespace qx {

enum i2c_master_rc : uint8_t {
    I2C_MASTER_RC_NONE = 0,                  // success
    I2C_MASTER_RC_START_STOP_IN_PROGESS = 1, // a start or stop condition is still pending
    I2C_MASTER_RC_NOT_MASTER = 2,            // no start was sent, or it was lost
    I2C_MASTER_RC_NOT_TRANSMIT = 3,          // not in transmitter mode
    I2C_MASTER_RC_NOT_RECEIVE = 4,           // not in receiver mode
    I2C_MASTER_RC_NOT_READY = 5,             // the acknowledge failure was already set
    I2C_MASTER_RC_NAK = 6,                   // address or data byte not acknowledged
    I2C_MASTER_RC_BUS_ERROR = 7,             // bus error, arbitration lost, or the bus stalled
};

// Pins and peripheral as master at `frequency` kHz (clamped to 1 to 400), enabled.
void i2c_master_setup(uint32_t i2c, uint16_t frequency);
// Peripheral reset, disabled and unclocked; SCL and SDA floating inputs.
void i2c_master_release(uint32_t i2c);
// True when SCL and SDA both read high against the internal pull-downs (the bus is pulled up and
// free). The pins are left as they were.
bool i2c_master_check_signals(uint32_t i2c);
// True when SCL reads high but SDA low against the internal pull-downs: the bus is pulled up and
// a target holds SDA (one cut off in the middle of a byte). The pins are left as they were.
bool i2c_master_sda_held(uint32_t i2c);
// True while the peripheral sees the bus busy (from a start until the stop, or a line held low).
bool i2c_master_busy(uint32_t i2c);
// Bus recovery: frees a line held by a target, start / one clock / stop by hand, then resets and
// re-enables the peripheral with the timing it had.
void i2c_master_reset(uint32_t i2c);
// Start condition (repeated start when already master); waits until master.
i2c_master_rc i2c_master_start(uint32_t i2c);
// Sends the 7- or 10-bit address for writing or reading, with its own start if none is pending.
i2c_master_rc i2c_master_select_slave(uint32_t i2c, uint16_t slave, bool address_10bit, bool write);
// Receives data_size bytes, acknowledging all but the last.
i2c_master_rc i2c_master_read(uint32_t i2c, uint8_t* data, size_t data_size);
// Right after a select for reading: receives data_size bytes, acknowledging all but the last, and
// ends the transaction with a stop right after the last, so no byte more is clocked; each byte
// goes to `received` as it arrives (the bus waits, clock held low, while it works).
i2c_master_rc i2c_master_read_stop(uint32_t i2c, size_t data_size, void (*received)(uint8_t data));
// Transmits data_size bytes, stopping at the first one not acknowledged.
i2c_master_rc i2c_master_write(uint32_t i2c, const uint8_t* data, size_t data_size);
// Stop condition; waits until the peripheral has left master mode. Nothing to do on an idle bus.
i2c_master_rc i2c_master_stop(uint32_t i2c);
// One write transaction: start, select for writing, write, stop. The select's or write's result.
i2c_master_rc i2c_master_slave_write(uint32_t i2c, uint16_t slave, bool address_10bit, const uint8_t* data,
                                     size_t data_size);

} // namespace qx
