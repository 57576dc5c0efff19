#include "lib/i2c_master.hpp"

#include "global.hpp"
#include "platform/gpio.hpp"
#include "platform/i2c.hpp"
#include "platform/rcc.hpp"

namespace qx {

// The bound of every wait on the peripheral or on a line, in polls. One poll is a status read and
// a few instructions, some 10 cycles at 72 MHz, so the bound is about 30 ms: longer than a byte at
// the slowest rate (about 2 ms at 4.4 kHz) and than the 25 ms a target may stretch the clock under
// SMBus rules, short enough that a stuck bus never stalls the console noticeably.
static constexpr uint32_t I2C_MASTER_WAIT_POLLS = 200000;
// Half a clock period of the hand-driven recovery sequence: standard-mode timing (4.7 us low,
// 4 us high, 4.7 us start set-up), so any target follows it.
static constexpr uint32_t I2C_MASTER_RECOVERY_HALF_US = 5;
// A target stuck in the middle of a byte lets SDA go after at most nine clocks.
static constexpr unsigned I2C_MASTER_RECOVERY_CLOCKS = 9;

// Anything but the two I2C peripherals is a bug of ours: stop here rather than write elsewhere.
static void i2c_master_check(uint32_t i2c) {
    if (i2c != I2C1 && i2c != I2C2) {
        for (;;) {
        }
    }
}

static rcc_periph_clken RCC_I2C(uint32_t i2c) {
    i2c_master_check(i2c);
    return i2c == I2C1 ? RCC_I2C1 : RCC_I2C2;
}

static rcc_periph_clken RCC_GPIO_PORT_SCL(uint32_t i2c) {
    i2c_master_check(i2c);
    return RCC_GPIOB;
}

static rcc_periph_clken RCC_GPIO_PORT_SDA(uint32_t i2c) {
    i2c_master_check(i2c);
    return RCC_GPIOB;
}

static uint32_t GPIO_PORT_SCL(uint32_t i2c) {
    i2c_master_check(i2c);
    return GPIOB;
}

static uint32_t GPIO_PORT_SDA(uint32_t i2c) {
    i2c_master_check(i2c);
    return GPIOB;
}

// I2C1's pins follow the remap bit as it is at the moment of the call.
static bool i2c1_remapped(void) {
    return (afio().MAPR & AFIO_MAPR_I2C1_REMAP) != 0;
}

static uint16_t GPIO_PIN_SCL(uint32_t i2c) {
    i2c_master_check(i2c);
    if (i2c == I2C1) {
        return i2c1_remapped() ? GPIO8 : GPIO6;
    }
    return GPIO10;
}

static uint16_t GPIO_PIN_SDA(uint32_t i2c) {
    i2c_master_check(i2c);
    if (i2c == I2C1) {
        return i2c1_remapped() ? GPIO9 : GPIO7;
    }
    return GPIO11;
}

// Polls until `done` holds for the status read; false on a bus error (BERR or ARLO, which end
// every wait) or when the awaited state does not come within the bound.
template <typename Done> static bool i2c_master_wait(uint32_t i2c, Done done) {
    for (uint32_t polls = 0; polls < I2C_MASTER_WAIT_POLLS; ++polls) {
        const uint32_t sr1 = i2c_get_sr1(i2c);
        if (sr1 & (I2C_SR1_BERR | I2C_SR1_ARLO)) {
            return false;
        }
        if (done(sr1)) {
            return true;
        }
    }
    return false;
}

// Waits for the end of an address byte: `flag` (ADDR or ADD10) when acknowledged, AF when not.
// The SR1 read that sees the flag is the first half of its clearing sequence.
static i2c_master_rc i2c_master_wait_address(uint32_t i2c, uint32_t flag) {
    uint32_t seen = 0;
    if (!i2c_master_wait(i2c, [&](uint32_t sr1) {
            seen = sr1;
            return (sr1 & (flag | I2C_SR1_AF)) != 0;
        })) {
        return I2C_MASTER_RC_BUS_ERROR;
    }
    return (seen & I2C_SR1_AF) ? I2C_MASTER_RC_NAK : I2C_MASTER_RC_NONE;
}

// Waits until a line driven by hand reads `high`; false when something holds it past the bound.
static bool i2c_master_wait_line(uint32_t port, uint16_t pin, bool high) {
    for (uint32_t polls = 0; polls < I2C_MASTER_WAIT_POLLS; ++polls) {
        if ((gpio_get(port, pin) != 0) == high) {
            return true;
        }
    }
    return false;
}

void i2c_master_setup(uint32_t i2c, uint16_t frequency) {
    i2c_master_check(i2c);
    // Latch high before the mode: the line is never pulled low on the way.
    rcc_periph_clock_enable(RCC_GPIO_PORT_SCL(i2c));
    gpio_set(GPIO_PORT_SCL(i2c), GPIO_PIN_SCL(i2c));
    gpio_set_mode(GPIO_PORT_SCL(i2c), GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN,
                  GPIO_PIN_SCL(i2c));
    rcc_periph_clock_enable(RCC_GPIO_PORT_SDA(i2c));
    gpio_set(GPIO_PORT_SDA(i2c), GPIO_PIN_SDA(i2c));
    gpio_set_mode(GPIO_PORT_SDA(i2c), GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN,
                  GPIO_PIN_SDA(i2c));
    rcc_periph_clock_enable(RCC_AFIO);
    rcc_periph_clock_enable(RCC_I2C(i2c));

    i2c_reset(i2c);
    i2c_peripheral_disable(i2c);
    i2c_set_software_reset(i2c);
    i2c_clear_software_reset(i2c);

    if (frequency == 0) {
        frequency = 1;
    } else if (frequency >= 400) {
        frequency = 400;
    }
    // FREQ, CCR and TRISE are written while PE is clear, as the peripheral requires.
    const uint32_t mhz = rcc_apb1_frequency / 1000000;
    i2c_set_clock_frequency(i2c, uint8_t(mhz));
    uint32_t ccr = rcc_apb1_frequency / (uint32_t(frequency) * 2000);
    uint32_t trise = 0;
    if (frequency <= 100) {
        i2c_set_standard_mode(i2c);
        trise = 1000 / (1000 / mhz) + 1;
        // The field's smallest legal value in standard mode.
        if (ccr < 4) {
            ccr = 4;
        }
    } else {
        i2c_set_fast_mode(i2c);
        trise = 300 / (1000 / mhz) + 1;
        if (ccr < 1) {
            ccr = 1;
        }
    }
    // Below about 4.4 kHz the 12-bit field cannot hold the divider: run at the slowest rate.
    if (ccr > I2C_CCR_CCR_MASK) {
        ccr = I2C_CCR_CCR_MASK;
    }
    i2c_set_ccr(i2c, uint16_t(ccr));
    i2c_set_trise(i2c, uint16_t(trise));
    i2c_peripheral_enable(i2c);
}

void i2c_master_release(uint32_t i2c) {
    i2c_master_check(i2c);
    i2c_reset(i2c);
    i2c_peripheral_disable(i2c);
    rcc_periph_clock_disable(RCC_I2C(i2c));
    gpio_set_mode(GPIO_PORT_SCL(i2c), GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO_PIN_SCL(i2c));
    gpio_set_mode(GPIO_PORT_SDA(i2c), GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO_PIN_SDA(i2c));
}

// The levels of SCL and SDA against the internal pull-downs (SDA read only when SCL is high), the
// pins left as they were. A line reads high only with a pull-up resistor on it and nothing
// holding it low.
struct i2c_master_lines_t {
    bool scl_high;
    bool sda_high;
};
static i2c_master_lines_t i2c_master_read_lines(uint32_t i2c) {
    const uint32_t port = GPIO_PORT_SCL(i2c); // both lines are on one port
    const uint16_t scl = GPIO_PIN_SCL(i2c);
    const uint16_t sda = GPIO_PIN_SDA(i2c);
    // The port may not be clocked yet (this runs before any set-up); without its clock the
    // lines would read low and the bus would look unpulled.
    rcc_periph_clock_enable(RCC_GPIO_PORT_SCL(i2c));
    const gpio_port_config_t config = gpio_get_port_config(port);
    const uint16_t latches = gpio_get_output(port, scl | sda);

    // Mode first, latch second: a line that was a released open-drain output becomes a pulled-up
    // input for a moment instead of being driven low, which the bus would see as a start.
    gpio_set_mode(port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, sda);
    gpio_set_mode(port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, scl);
    gpio_clear(port, scl | sda); // pull-down selected
    i2c_master_lines_t lines;
    lines.scl_high = gpio_get(port, scl) != 0;
    lines.sda_high = lines.scl_high && gpio_get(port, sda) != 0;

    gpio_set_output(port, scl | sda, latches);
    gpio_set_port_config(port, config);
    return lines;
}

bool i2c_master_check_signals(uint32_t i2c) {
    i2c_master_check(i2c);
    const i2c_master_lines_t lines = i2c_master_read_lines(i2c);
    return lines.scl_high && lines.sda_high;
}

bool i2c_master_sda_held(uint32_t i2c) {
    i2c_master_check(i2c);
    const i2c_master_lines_t lines = i2c_master_read_lines(i2c);
    return lines.scl_high && !lines.sda_high;
}

bool i2c_master_busy(uint32_t i2c) {
    i2c_master_check(i2c);
    return (i2c_get_sr2(i2c) & I2C_SR2_BUSY) != 0;
}

void i2c_master_reset(uint32_t i2c) {
    i2c_master_check(i2c);
    const uint32_t scl_port = GPIO_PORT_SCL(i2c);
    const uint32_t sda_port = GPIO_PORT_SDA(i2c);
    const uint16_t scl = GPIO_PIN_SCL(i2c);
    const uint16_t sda = GPIO_PIN_SDA(i2c);

    // Held in its software reset the peripheral lets go of both lines at once, also as master in
    // the middle of a transfer, where clearing PE is not allowed before the transfer ends. The
    // reset clears the timing too: it is kept to be put back.
    const i2c_timing_t timing = i2c_get_timing(i2c);
    i2c_set_software_reset(i2c);
    // Both lines as plain open-drain outputs, released (latch before mode).
    gpio_set(scl_port, scl);
    gpio_set_mode(scl_port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, scl);
    i2c_master_wait_line(scl_port, scl, true);
    gpio_set(sda_port, sda);
    gpio_set_mode(sda_port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, sda);
    // A target cut off in the middle of a byte may hold SDA low, waiting for the rest of its
    // clocks: clock SCL until it lets go (the I2C-bus "bus clear"), at most nine times.
    for (unsigned clocks = 0;
         clocks < I2C_MASTER_RECOVERY_CLOCKS && !i2c_master_wait_line(sda_port, sda, true); ++clocks) {
        gpio_clear(scl_port, scl);
        sleep_us(I2C_MASTER_RECOVERY_HALF_US);
        gpio_set(scl_port, scl);
        i2c_master_wait_line(scl_port, scl, true);
        sleep_us(I2C_MASTER_RECOVERY_HALF_US);
    }

    // Start (SDA falls while SCL is high), one clock, stop (SDA rises while SCL is high): every
    // target's state machine is back at idle.
    gpio_clear(sda_port, sda);
    i2c_master_wait_line(sda_port, sda, false);
    sleep_us(I2C_MASTER_RECOVERY_HALF_US);
    gpio_clear(scl_port, scl);
    i2c_master_wait_line(scl_port, scl, false);
    sleep_us(I2C_MASTER_RECOVERY_HALF_US);
    gpio_set(scl_port, scl);
    i2c_master_wait_line(scl_port, scl, true);
    sleep_us(I2C_MASTER_RECOVERY_HALF_US);
    gpio_set(sda_port, sda);
    i2c_master_wait_line(sda_port, sda, true);

    gpio_set_mode(scl_port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, scl);
    gpio_set_mode(sda_port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, sda);
    // Leaving the software reset now, with the bus free, also clears a BUSY flag that the line
    // filters left stuck. The peripheral may not be enabled with FREQ below 2 MHz: the timing it
    // had is put back first, so the bus works again at its old rate.
    i2c_clear_software_reset(i2c);
    i2c_set_timing(i2c, timing);
    i2c_peripheral_enable(i2c);
}

static bool i2c_master_read_addressed(uint32_t i2c);
static i2c_master_rc i2c_master_read_one_and(uint32_t i2c, void (*send)(uint32_t));

i2c_master_rc i2c_master_start(uint32_t i2c) {
    i2c_master_check(i2c);
    if (i2c_get_cr1(i2c) & (I2C_CR1_START | I2C_CR1_STOP)) {
        return I2C_MASTER_RC_START_STOP_IN_PROGESS;
    }
    if (i2c_master_read_addressed(i2c)) {
        // A select for reading with nothing read: the repeated start follows one NAKed byte.
        const i2c_master_rc rc = i2c_master_read_one_and(i2c, i2c_send_start);
        if (rc != I2C_MASTER_RC_NONE) {
            return rc;
        }
    } else {
        i2c_send_start(i2c);
    }
    // START clears once the condition is on the bus; SB then tells it happened.
    if (!i2c_master_wait(i2c, [i2c](uint32_t) { return !(i2c_get_cr1(i2c) & I2C_CR1_START); })) {
        return I2C_MASTER_RC_BUS_ERROR;
    }
    if (!i2c_master_wait(i2c, [](uint32_t sr1) { return (sr1 & I2C_SR1_SB) != 0; })) {
        return I2C_MASTER_RC_BUS_ERROR;
    }
    return (i2c_get_sr2(i2c) & I2C_SR2_MSL) ? I2C_MASTER_RC_NONE : I2C_MASTER_RC_NOT_MASTER;
}

i2c_master_rc i2c_master_select_slave(uint32_t i2c, uint16_t slave, bool address_10bit, bool write) {
    i2c_master_check(i2c);
    // Reading SR1 here is also the first half of clearing SB, the address write the second.
    if (!(i2c_get_sr1(i2c) & I2C_SR1_SB)) {
        const i2c_master_rc rc = i2c_master_start(i2c);
        if (rc != I2C_MASTER_RC_NONE) {
            return rc;
        }
    }
    if (!(i2c_get_sr2(i2c) & I2C_SR2_MSL)) {
        return I2C_MASTER_RC_NOT_MASTER;
    }
    i2c_clear_sr1_flags(i2c, I2C_SR1_AF);

    if (!address_10bit) {
        i2c_send_7bit_address(i2c, uint8_t(slave), write ? I2C_WRITE : I2C_READ);
        const i2c_master_rc rc = i2c_master_wait_address(i2c, I2C_SR1_ADDR);
        if (rc != I2C_MASTER_RC_NONE) {
            return rc;
        }
    } else {
        // Header 11110 A9 A8 R/W, then the low eight address bits.
        const uint8_t header = uint8_t(0xF0 | (((slave >> 8) & 3) << 1));
        i2c_send_data(i2c, header);
        i2c_master_rc rc = i2c_master_wait_address(i2c, I2C_SR1_ADD10);
        if (rc != I2C_MASTER_RC_NONE) {
            return rc;
        }
        i2c_clear_sr1_flags(i2c, I2C_SR1_AF);
        i2c_send_data(i2c, uint8_t(slave)); // with the SR1 read above, clears ADD10
        rc = i2c_master_wait_address(i2c, I2C_SR1_ADDR);
        if (rc != I2C_MASTER_RC_NONE) {
            return rc;
        }
        if (!write) {
            // ADDR must be cleared (SR1 then SR2) before the repeated start can go out: while it
            // is set the peripheral holds SCL low.
            (void)i2c_get_sr2(i2c);
            rc = i2c_master_start(i2c);
            if (rc != I2C_MASTER_RC_NONE) {
                return rc;
            }
            i2c_clear_sr1_flags(i2c, I2C_SR1_AF);
            i2c_send_data(i2c, uint8_t(header | I2C_READ));
            rc = i2c_master_wait_address(i2c, I2C_SR1_ADDR);
            if (rc != I2C_MASTER_RC_NONE) {
                return rc;
            }
        }
    }

    if (!write) {
        // A receiving master clocks the first byte as soon as ADDR is cleared, with the acknowledge
        // CR1 holds by then. ADDR stays set here, SCL held low, until the read knows how many
        // bytes it takes (or the stop or restart that follows decides that it takes one).
        return I2C_MASTER_RC_NONE;
    }
    // Reading SR2 after the SR1 read that saw ADDR clears ADDR and ends the address phase.
    const bool transmitter = (i2c_get_sr2(i2c) & I2C_SR2_TRA) != 0;
    return transmitter ? I2C_MASTER_RC_NONE : I2C_MASTER_RC_NOT_TRANSMIT;
}

// An address phase for reading left open by the select (ADDR set, SCL held low).
static bool i2c_master_read_addressed(uint32_t i2c) {
    return (i2c_get_sr1(i2c) & I2C_SR1_ADDR) != 0;
}

// Ends an open read address phase with one byte not acknowledged and the condition `send` asks
// for (RM0008's single-byte reception): ACK cleared before ADDR, the condition set right after, and
// the byte dropped once it is in. Without the byte the target would still drive SDA.
static i2c_master_rc i2c_master_read_one_and(uint32_t i2c, void (*send)(uint32_t)) {
    i2c_disable_ack(i2c);
    (void)i2c_get_sr2(i2c); // after the SR1 read that saw ADDR: clears it
    send(i2c);
    if (!i2c_master_wait(i2c, [](uint32_t sr1) { return (sr1 & I2C_SR1_RxNE) != 0; })) {
        return I2C_MASTER_RC_BUS_ERROR;
    }
    (void)i2c_get_data(i2c);
    return I2C_MASTER_RC_NONE;
}

i2c_master_rc i2c_master_read(uint32_t i2c, uint8_t* data, size_t data_size) {
    i2c_master_check(i2c);
    if (data == nullptr || data_size == 0) {
        return I2C_MASTER_RC_NONE;
    }
    // Fresh from a select: the first byte's acknowledge is set before ADDR is cleared.
    if (i2c_master_read_addressed(i2c)) {
        if (data_size > 1) {
            i2c_enable_ack(i2c);
        } else {
            i2c_disable_ack(i2c);
        }
    }
    const uint32_t sr2 = i2c_get_sr2(i2c);
    if (!(sr2 & I2C_SR2_MSL)) {
        return I2C_MASTER_RC_NOT_MASTER;
    }
    if (sr2 & I2C_SR2_TRA) {
        return I2C_MASTER_RC_NOT_RECEIVE;
    }
    if (i2c_get_sr1(i2c) & I2C_SR1_AF) {
        return I2C_MASTER_RC_NOT_READY;
    }
    for (size_t i = 0; i < data_size; ++i) {
        // ACK decides the acknowledge bit of the byte being received: the last one gets none.
        if (i + 1 == data_size) {
            i2c_disable_ack(i2c);
        } else {
            i2c_enable_ack(i2c);
        }
        if (!i2c_master_wait(i2c, [](uint32_t sr1) { return (sr1 & I2C_SR1_RxNE) != 0; })) {
            return I2C_MASTER_RC_BUS_ERROR;
        }
        data[i] = i2c_get_data(i2c);
    }
    return I2C_MASTER_RC_NONE;
}

static bool i2c_master_wait_btf(uint32_t i2c) {
    return i2c_master_wait(i2c, [](uint32_t sr1) { return (sr1 & I2C_SR1_BTF) != 0; });
}

static bool i2c_master_wait_rxne(uint32_t i2c) {
    return i2c_master_wait(i2c, [](uint32_t sr1) { return (sr1 & I2C_SR1_RxNE) != 0; });
}

// The receiving master decides each byte's acknowledge at its eighth clock and clocks on until a
// stop or a restart is asked, so the last byte's NAK and the stop must be set while the bytes
// before it are still in DR and the shift register: RM0008's sequences for one, two and more
// bytes. BTF (DR and the shift register full) holds SCL low, so a slow `received` only slows the
// bus down.
i2c_master_rc i2c_master_read_stop(uint32_t i2c, size_t data_size, void (*received)(uint8_t data)) {
    i2c_master_check(i2c);
    if (data_size == 0) {
        return I2C_MASTER_RC_NONE;
    }
    if (!i2c_master_read_addressed(i2c)) {
        // Not right after a select for reading: a receiver in the middle of a transfer, or no
        // receiver at all.
        const uint32_t sr2 = i2c_get_sr2(i2c);
        if (!(sr2 & I2C_SR2_MSL)) {
            return I2C_MASTER_RC_NOT_MASTER;
        }
        return (sr2 & I2C_SR2_TRA) ? I2C_MASTER_RC_NOT_RECEIVE : I2C_MASTER_RC_NOT_READY;
    }
    if (data_size == 1) {
        i2c_disable_ack(i2c);
        (void)i2c_get_sr2(i2c); // clears ADDR: the byte is clocked with a NAK
        i2c_send_stop(i2c);
        if (!i2c_master_wait_rxne(i2c)) {
            return I2C_MASTER_RC_BUS_ERROR;
        }
        received(i2c_get_data(i2c));
    } else if (data_size == 2) {
        // POS: ACK applies to the next byte, so the first is acknowledged and the second is not.
        i2c_enable_pos(i2c);
        i2c_enable_ack(i2c);
        (void)i2c_get_sr2(i2c);
        i2c_disable_ack(i2c);
        if (!i2c_master_wait_btf(i2c)) {
            i2c_disable_pos(i2c);
            return I2C_MASTER_RC_BUS_ERROR;
        }
        i2c_send_stop(i2c);
        const uint8_t first = i2c_get_data(i2c);
        const uint8_t second = i2c_get_data(i2c);
        i2c_disable_pos(i2c);
        received(first);
        received(second);
    } else {
        i2c_enable_ack(i2c);
        (void)i2c_get_sr2(i2c);
        for (size_t left = data_size; left > 3; --left) {
            if (!i2c_master_wait_rxne(i2c)) {
                return I2C_MASTER_RC_BUS_ERROR;
            }
            received(i2c_get_data(i2c));
        }
        // Byte N-2 in DR, N-1 in the shift register: clearing ACK now makes byte N the NAKed one.
        if (!i2c_master_wait_btf(i2c)) {
            return I2C_MASTER_RC_BUS_ERROR;
        }
        i2c_disable_ack(i2c);
        received(i2c_get_data(i2c));
        // N-1 in DR, N in the shift register: the stop follows byte N.
        if (!i2c_master_wait_btf(i2c)) {
            return I2C_MASTER_RC_BUS_ERROR;
        }
        i2c_send_stop(i2c);
        received(i2c_get_data(i2c));
        if (!i2c_master_wait_rxne(i2c)) {
            return I2C_MASTER_RC_BUS_ERROR;
        }
        received(i2c_get_data(i2c));
    }
    // The stop is on the bus once the peripheral has left master mode.
    if (!i2c_master_wait(i2c, [i2c](uint32_t) { return !(i2c_get_sr2(i2c) & I2C_SR2_MSL); })) {
        return I2C_MASTER_RC_BUS_ERROR;
    }
    return I2C_MASTER_RC_NONE;
}

i2c_master_rc i2c_master_write(uint32_t i2c, const uint8_t* data, size_t data_size) {
    i2c_master_check(i2c);
    if (data == nullptr || data_size == 0) {
        return I2C_MASTER_RC_NONE;
    }
    // A read address phase still open: reading SR2 would clear ADDR and start a reception.
    if (i2c_master_read_addressed(i2c)) {
        return I2C_MASTER_RC_NOT_TRANSMIT;
    }
    const uint32_t sr2 = i2c_get_sr2(i2c);
    if (!(sr2 & I2C_SR2_MSL)) {
        return I2C_MASTER_RC_NOT_MASTER;
    }
    if (!(sr2 & I2C_SR2_TRA)) {
        return I2C_MASTER_RC_NOT_TRANSMIT;
    }
    if (i2c_get_sr1(i2c) & I2C_SR1_AF) {
        return I2C_MASTER_RC_NOT_READY;
    }
    for (size_t i = 0; i < data_size; ++i) {
        i2c_clear_sr1_flags(i2c, I2C_SR1_AF);
        i2c_send_data(i2c, data[i]);
        // TxE: the byte went on to the shift register, DR takes the next. AF: a byte was refused;
        // the peripheral then sends nothing more until a stop or a repeated start.
        // The last byte waits for BTF, its acknowledge clock done, so that a NAK of the last byte
        // is reported by this write and not by the next phase.
        const uint32_t done = i + 1 == data_size ? I2C_SR1_BTF : I2C_SR1_TxE;
        uint32_t seen = 0;
        if (!i2c_master_wait(i2c, [&](uint32_t sr1) {
                seen = sr1;
                return (sr1 & (done | I2C_SR1_AF)) != 0;
            })) {
            return I2C_MASTER_RC_BUS_ERROR;
        }
        if (seen & I2C_SR1_AF) {
            return I2C_MASTER_RC_NAK;
        }
    }
    return I2C_MASTER_RC_NONE;
}

i2c_master_rc i2c_master_stop(uint32_t i2c) {
    i2c_master_check(i2c);
    if (!(i2c_get_sr2(i2c) & I2C_SR2_BUSY)) {
        return I2C_MASTER_RC_NONE;
    }
    if (i2c_get_cr1(i2c) & (I2C_CR1_START | I2C_CR1_STOP)) {
        return I2C_MASTER_RC_START_STOP_IN_PROGESS;
    }
    if (i2c_master_read_addressed(i2c)) {
        // A select for reading with nothing read: the stop follows one NAKed byte.
        const i2c_master_rc rc = i2c_master_read_one_and(i2c, i2c_send_stop);
        if (rc != I2C_MASTER_RC_NONE) {
            return rc;
        }
    } else {
        // The stop goes out after the byte in progress; MSL falls once it is on the bus.
        i2c_send_stop(i2c);
    }
    if (!i2c_master_wait(i2c, [i2c](uint32_t) { return !(i2c_get_cr1(i2c) & I2C_CR1_STOP); })) {
        return I2C_MASTER_RC_BUS_ERROR;
    }
    if (!i2c_master_wait(i2c, [i2c](uint32_t) { return !(i2c_get_sr2(i2c) & I2C_SR2_MSL); })) {
        return I2C_MASTER_RC_BUS_ERROR;
    }
    return I2C_MASTER_RC_NONE;
}

i2c_master_rc i2c_master_slave_write(uint32_t i2c, uint16_t slave, bool address_10bit, const uint8_t* data,
                                     size_t data_size) {
    i2c_master_check(i2c);
    i2c_master_rc rc = i2c_master_start(i2c);
    if (rc != I2C_MASTER_RC_NONE) {
        return rc;
    }
    rc = i2c_master_select_slave(i2c, slave, address_10bit, true);
    if (rc == I2C_MASTER_RC_NONE && data != nullptr && data_size != 0) {
        rc = i2c_master_write(i2c, data, data_size);
    }
    i2c_master_stop(i2c);
    return rc;
}

} // namespace qx
