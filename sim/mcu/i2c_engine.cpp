// The bit engine of the I2C master: the conditions and the bit clock it makes on SCL and SDA, and
// what it sees of the lines. The register side is in i2c.cpp.
#include <algorithm>

#include "sim/mcu/i2c.hpp"

namespace qxsim {

// --- the bit engine ----------------------------------------------------------------------------------------

void I2c::cancel_event() {
    rise_deferred_ = false;
    if (event_) {
        scheduler_.cancel(event_);
        event_ = 0;
    }
}

void I2c::schedule_step(cycles_t at, Step step) {
    cancel_event();
    step_ = step;
    // The one pending step is cancelled by the destructor, so the event may hold the model itself: a
    // plain pointer fits the std::function's own storage, and the step allocates nothing.
    event_ = scheduler_.schedule_at(at, [this] {
        const auto view = this->view();
        state_changed();
        event_ = 0;
        run_step();
        if (this->view() != view) {
            view_changed();
        }
    });
}

void I2c::set_sda(bool level, bool own_condition) {
    own_condition_ = own_condition;
    sda_out_.set(level);
    own_condition_ = false;
}

bool I2c::waiting() const {
    switch (phase_) {
    case Phase::WAIT_SB:
    case Phase::WAIT_ADD10:
    case Phase::WAIT_ADDR:
    case Phase::WAIT_TX_DATA:
    case Phase::WAIT_RX_BTF:
    case Phase::WAIT_NAK:
        return true;
    default:
        return false;
    }
}

// A stop or a (repeated) start asked while the master holds SCL low between bytes goes out now.
bool I2c::pending_condition() {
    if (!view_.msl) {
        return false;
    }
    if (view_.cr1 & CR1_STOP) {
        begin_pulse(Pulse::STOP, false);
        return true;
    }
    if (view_.cr1 & CR1_START) {
        begin_pulse(Pulse::RESTART, true);
        return true;
    }
    return false;
}

void I2c::kick() {
    if (!(view_.cr1 & CR1_PE)) {
        return;
    }
    if (phase_ == Phase::IDLE && (view_.cr1 & CR1_START)) {
        try_start();
        return;
    }
    if (waiting()) {
        pending_condition();
    }
}

void I2c::try_start() {
    phase_ = Phase::WAIT_FREE;
    if (view_.busy) {
        return; // goes on when a stop condition frees the bus
    }
    const cycles_t now = scheduler_.time();
    schedule_step(std::max(now + pclk_ticks(2), bus_free_at_), Step::START_SDA);
}

void I2c::run_step() {
    const cycles_t now = scheduler_.time();
    switch (step_) {
    case Step::NONE:
        return;
    case Step::START_SDA:
        // From an idle bus: SDA falls while SCL is high, then SCL follows after tHD;STA.
        if (view_.busy || !(view_.cr1 & CR1_PE) || !(view_.cr1 & CR1_START)) {
            phase_ = (view_.cr1 & CR1_START) && (view_.cr1 & CR1_PE) ? Phase::WAIT_FREE : Phase::IDLE;
            return;
        }
        timing_ = timing();
        phase_ = Phase::START;
        set_sda(false, true);
        schedule_step(now + timing_.high, Step::START_SCL);
        return;
    case Step::START_SCL:
        scl_out_.set(false);
        start_done();
        return;
    case Step::SET_SDA:
        set_sda(pulse_sda_);
        schedule_step(pulse_start_ + timing_.low, Step::RELEASE_SCL);
        return;
    case Step::RELEASE_SCL:
        scl_out_.set(true);
        released_at_ = now;
        if (scl_level()) {
            // The line rose with the release: the rise check TRISE later would find it high and
            // schedule the end of the high period at this same time, unless the line falls before
            // it. So the end is scheduled now; a fall inside the window brings the check back at its
            // own tick (rise_window_fall).
            schedule_step(std::max(released_at_ + timing_.high, now + timing_.rise), Step::END_HIGH);
            rise_deferred_ = true;
            return;
        }
        schedule_step(now + timing_.rise, Step::CHECK_RISE);
        return;
    case Step::CHECK_RISE:
        if (!scl_level()) {
            // A target holds SCL low: the high period starts when the line rises (scl_changed).
            waiting_rise_ = true;
            step_ = Step::NONE;
            return;
        }
        schedule_step(std::max(released_at_ + timing_.high, now), Step::END_HIGH);
        return;
    case Step::END_HIGH:
        rise_deferred_ = false; // the window has passed: the master's own fall needs no check
        end_high();
        return;
    }
}

void I2c::begin_pulse(Pulse kind, bool sda_level) {
    timing_ = timing();
    pulse_ = kind;
    pulse_sda_ = sda_level;
    waiting_rise_ = false;
    pulse_start_ = scheduler_.time();
    if (kind == Pulse::STOP) {
        phase_ = Phase::STOP;
    } else if (kind == Pulse::RESTART) {
        phase_ = Phase::START;
    }
    if (sda_out_.level() == sda_level) {
        // SDA already has the level: setting it would change nothing (only the bit engine moves its
        // output, and each of those moves cancels this pulse), so SCL's release follows directly.
        schedule_step(pulse_start_ + timing_.low, Step::RELEASE_SCL);
        return;
    }
    schedule_step(pulse_start_ + timing_.low / 4, Step::SET_SDA);
}

void I2c::end_high() {
    switch (pulse_) {
    case Pulse::BIT: {
        const bool sampled = sda_level();
        scl_out_.set(false);
        if (phase_ == Phase::TX_BYTE) {
            tx_bit_done(sampled);
        } else if (phase_ == Phase::RX_BYTE) {
            rx_bit_done(sampled);
        }
        return;
    }
    case Pulse::RESTART:
        // SCL high after the released SDA: SDA falls (the repeated start), SCL follows after tHD;STA.
        set_sda(false, true);
        schedule_step(scheduler_.time() + timing_.high, Step::START_SCL);
        return;
    case Pulse::STOP:
        // SDA rises while SCL is high: the stop condition, seen by sda_changed.
        set_sda(true, true);
        if (phase_ == Phase::STOP && sda_level() && scl_level()) {
            stop_done(); // a line not attached to a net, or seen before the listener ran
        }
        // Otherwise something holds SDA low: the stop completes when the line rises.
        return;
    }
}

void I2c::start_done() {
    view_.cr1 &= ~CR1_START;
    // BTF is cleared by hardware after a start (or a stop) condition, as RM0008 says; a repeated
    // start after a transmission must not leave it standing for the reception that follows.
    view_.sr1 &= ~(SR1_TXE | SR1_BTF);
    view_.sr1 |= SR1_SB;
    view_.msl = true;
    view_.busy = true;
    first_byte_after_start_ = true;
    phase_ = Phase::WAIT_SB;
    update_irq();
}

void I2c::stop_done() {
    view_.cr1 &= ~CR1_STOP;
    view_.sr1 &= ~(SR1_TXE | SR1_BTF);
    view_.msl = false;
    view_.tra = false;
    phase_ = Phase::IDLE;
    step_ = Step::NONE;
    cancel_event();
    bus_free_at_ = scheduler_.time() + timing_.low;
    update_irq();
    if ((view_.cr1 & CR1_PE) && (view_.cr1 & CR1_START)) {
        try_start();
    }
}

void I2c::begin_tx_byte(uint8_t byte, bool address) {
    phase_ = Phase::TX_BYTE;
    shift_ = byte;
    bit_index_ = 0;
    shifting_address_ = address;
    if (address) {
        // The first byte after a start that reads 11110xx0 is the header of a 10-bit address.
        header_10bit_ = first_byte_after_start_ && (byte & 0xF9) == 0xF0;
        second_address_byte_ = !first_byte_after_start_;
        first_byte_after_start_ = false;
    }
    begin_pulse(Pulse::BIT, (shift_ & 0x80) != 0);
}

void I2c::tx_bit_done(bool sampled) {
    if (bit_index_ < 8) {
        const bool sent = (shift_ >> (7 - bit_index_)) & 1;
        if (sent && !sampled) {
            lose_arbitration();
            return;
        }
        ++bit_index_;
        // After the eighth bit the acknowledge clock, with SDA released for the receiver.
        begin_pulse(Pulse::BIT, bit_index_ < 8 ? ((shift_ >> (7 - bit_index_)) & 1) != 0 : true);
        return;
    }
    if (sampled) {
        // Not acknowledged: the master keeps SCL low until software asks for a stop or a restart.
        view_.sr1 |= SR1_AF;
        phase_ = Phase::WAIT_NAK;
        update_irq();
        pending_condition();
        return;
    }
    if (shifting_address_) {
        address_acknowledged();
    } else {
        data_acknowledged();
    }
}

void I2c::address_acknowledged() {
    if (header_10bit_) {
        view_.sr1 |= SR1_ADD10;
        phase_ = Phase::WAIT_ADD10;
        update_irq();
        return;
    }
    // The direction is the last bit of a 7-bit address or of a 10-bit header; the second byte of a
    // 10-bit address follows a header with the write bit.
    view_.tra = second_address_byte_ ? true : (shift_ & 1) == 0;
    view_.sr1 |= SR1_ADDR;
    if (view_.tra) {
        view_.sr1 |= SR1_TXE;
    }
    rx_ack_latched_ = (view_.cr1 & CR1_ACK) != 0;
    phase_ = Phase::WAIT_ADDR;
    update_irq();
}

void I2c::data_acknowledged() {
    if (pending_condition()) {
        return;
    }
    if (!(view_.sr1 & SR1_TXE)) {
        // The next byte is waiting in DR: it moves to the shift register and DR is free again.
        view_.sr1 |= SR1_TXE;
        begin_tx_byte(view_.dr, false);
        update_irq();
        return;
    }
    view_.sr1 |= SR1_BTF;
    phase_ = Phase::WAIT_TX_DATA;
    update_irq();
}

void I2c::begin_rx_byte() {
    phase_ = Phase::RX_BYTE;
    shift_ = 0;
    bit_index_ = 0;
    // With POS set, ACK as it is when a byte starts decides that byte's acknowledge.
    rx_ack_latched_ = (view_.cr1 & CR1_ACK) != 0;
    begin_pulse(Pulse::BIT, true);
}

void I2c::rx_bit_done(bool sampled) {
    if (bit_index_ < 8) {
        shift_ = uint8_t((shift_ << 1) | (sampled ? 1 : 0));
        ++bit_index_;
        if (bit_index_ < 8) {
            begin_pulse(Pulse::BIT, true);
            return;
        }
        // The acknowledge clock: ACK (or, with POS, the ACK latched when the byte began) decides.
        const bool ack = (view_.cr1 & CR1_POS) ? rx_ack_latched_ : (view_.cr1 & CR1_ACK) != 0;
        begin_pulse(Pulse::BIT, !ack);
        return;
    }
    rx_byte_done();
}

void I2c::rx_byte_done() {
    if (view_.sr1 & SR1_RXNE) {
        // DR not read yet: the byte waits in the shift register and SCL stays low (BTF).
        rx_shift_full_ = true;
        view_.sr1 |= SR1_BTF;
        phase_ = Phase::WAIT_RX_BTF;
        update_irq();
        pending_condition();
        return;
    }
    view_.dr = shift_;
    view_.sr1 |= SR1_RXNE;
    update_irq();
    next_rx_or_wait();
}

void I2c::next_rx_or_wait() {
    if (pending_condition()) {
        return;
    }
    begin_rx_byte();
}

void I2c::lose_arbitration() {
    view_.sr1 |= SR1_ARLO;
    view_.msl = false;
    view_.tra = false;
    phase_ = Phase::IDLE;
    step_ = Step::NONE;
    cancel_event();
    set_sda(true);
    scl_out_.set(true);
    update_irq();
}

// --- the lines -----------------------------------------------------------------------------------------

// SCL fell while the rise check of the current pulse was left out: the check is needed after all, at
// its own tick. A fall at that very tick comes after the check (the CPU's accesses follow the
// tick's events, and an event scheduled after the release sorts after the check), which found the
// line high: the end of the high period stays as scheduled.
void I2c::rise_window_fall() {
    const cycles_t check_at = released_at_ + timing_.rise;
    if (scheduler_.time() < check_at) {
        schedule_step(check_at, Step::CHECK_RISE);
    }
    rise_deferred_ = false;
}

void I2c::scl_changed(bool level) {
    // Before the clock test: the bit engine's steps run whatever the clock gate says.
    if (!level && rise_deferred_) {
        rise_window_fall();
    }
    if (!clock_enabled()) {
        return;
    }
    if (!level) {
        view_.busy = true;
        return;
    }
    if (waiting_rise_) {
        waiting_rise_ = false;
        // Clock synchronisation: the high period counts in full from the moment the line rose.
        schedule_step(scheduler_.time() + timing_.high, Step::END_HIGH);
    }
}

void I2c::sda_changed(bool level) {
    if (!clock_enabled()) {
        return;
    }
    const bool seen = sda_level();
    if (!seen) {
        view_.busy = true;
    }
    if (!scl_level() || filter_locked_) {
        return;
    }
    // SDA changed while SCL is high: a start or a stop condition.
    const bool mid_transfer = phase_ == Phase::TX_BYTE || phase_ == Phase::RX_BYTE;
    if (mid_transfer && !own_condition_) {
        view_.sr1 |= SR1_BERR;
        update_irq();
    }
    if (!level) {
        view_.busy = true;
        return;
    }
    if (!busy_stale_) {
        view_.busy = false;
    }
    if (phase_ == Phase::STOP) {
        stop_done();
        return;
    }
    if (!view_.msl) {
        view_.cr1 &= ~CR1_STOP;
        bus_free_at_ = scheduler_.time() + timing().low;
        if (phase_ == Phase::WAIT_FREE && !view_.busy) {
            try_start();
        }
    }
}

} // namespace qxsim
