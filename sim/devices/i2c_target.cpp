/*
 * Decodes I2C traffic from level changes on two nets and passes the bytes to the attached targets.
 * An SDA change while SCL is high frames a transfer; inside one, bit_ counts rising SCL edges, the
 * eighth completing a byte and the ninth sampling the acknowledge. The answers are worked out on
 * the falling edges that follow, so SDA is switched while SCL is low. state_ and active_ decide
 * who answers, and a start or stop resets both. A separate holder can keep SDA low for a counted
 * number of SCL falls.
 */
#include "sim/devices/i2c_target.hpp"

#include <algorithm>
#include <cstdio>

namespace qxsim {

I2cBus::I2cBus(std::string name, Scheduler& scheduler, Net& scl, Net& sda)
    : name_(std::move(name)), scheduler_(scheduler), scl_(scl), sda_(sda),
      scl_driver_(scl.add_driver(name_ + " targets SCL")),
      sda_driver_(sda.add_driver(name_ + " targets SDA")), self_(std::make_shared<I2cBus*>(this)) {
    // The listeners outlive the bus on the nets: they hold the cell the destructor empties.
    std::shared_ptr<I2cBus*> self = self_;
    scl.on_change([self](bool level) {
        if (I2cBus* bus = *self) {
            bus->scl_changed(level);
        }
    });
    sda.on_change([self](bool level) {
        if (I2cBus* bus = *self) {
            bus->sda_changed(level);
        }
    });
}

I2cBus::~I2cBus() {
    *self_ = nullptr;
    if (stretch_event_) {
        scheduler_.cancel(stretch_event_);
    }
}

void I2cBus::attach(I2cTarget& target) {
    if (std::find(targets_.begin(), targets_.end(), &target) == targets_.end()) {
        targets_.push_back(&target);
    }
}

void I2cBus::detach(I2cTarget& target) {
    targets_.erase(std::remove(targets_.begin(), targets_.end(), &target), targets_.end());
    if (active_ == &target) {
        active_ = nullptr;
        // The rest of the transfer is ignored until the next start. SDA is released in case an
        // acknowledge or a 0 bit was being driven for this target.
        state_ = State::IGNORE;
        drive_sda(false);
    }
    if (last_ten_bit_ == &target) {
        last_ten_bit_ = nullptr;
    }
}

// The first attached match wins when two targets share an address. The width is compared too, so
// 7-bit 0x50 and 10-bit 0x050 stay distinct.
I2cTarget* I2cBus::find(uint16_t address, bool ten_bit) const {
    for (I2cTarget* t : targets_) {
        if (t->ten_bit() == ten_bit && t->address() == address) {
            return t;
        }
    }
    return nullptr;
}

bool I2cBus::any_ten_bit_with(unsigned high_bits) const {
    for (const I2cTarget* t : targets_) {
        if (t->ten_bit() && ((t->address() >> 8) & 3) == high_bits) {
            return true;
        }
    }
    return false;
}

void I2cBus::drive_sda(bool low) {
    sda_.drive(sda_driver_, low ? Drive::LOW : Drive::NONE);
}

// SCL is already low when after_ack_clock calls this, so the driver only prolongs that low phase.
// NEVER schedules no release and the line stays held.
void I2cBus::hold_scl(cycles_t ticks) {
    if (ticks == 0) {
        return;
    }
    scl_.drive(scl_driver_, Drive::LOW);
    if (ticks == NEVER) {
        return;
    }
    std::shared_ptr<I2cBus*> self = self_;
    stretch_event_ = scheduler_.schedule_in(ticks, [self] {
        if (I2cBus* bus = *self) {
            bus->stretch_event_ = 0;
            bus->scl_.drive(bus->scl_driver_, Drive::NONE);
        }
    });
}

void I2cBus::sda_changed(bool level) {
    if (!scl_.level()) {
        return; // data changes while SCL is low
    }
    if (!level) {
        start_condition();
    } else {
        stop_condition();
    }
}

void I2cBus::start_condition() {
    ++starts_;
    if (active_) {
        active_->on_repeated_start(); // it ends the transfer with the target addressed before
        active_ = nullptr;
    }
    drive_sda(false);
    state_ = State::ADDRESS;
    bit_ = 0;
    shift_ = 0;
    acking_ = false;
    // The first high period is measured from the start condition to the fall of SCL.
    last_scl_edge_ = scheduler_.time();
}

void I2cBus::stop_condition() {
    if (state_ == State::IDLE) {
        return;
    }
    ++stops_;
    if (active_) {
        active_->on_stop();
        active_ = nullptr;
    }
    // Once stopped, a 10-bit read needs the full address again; a read header alone is not
    // acknowledged.
    last_ten_bit_ = nullptr;
    drive_sda(false);
    state_ = State::IDLE;
}

void I2cBus::scl_changed(bool level) {
    if (state_ == State::IDLE) {
        return;
    }
    const cycles_t now = scheduler_.time();
    const cycles_t period = now - last_scl_edge_;
    last_scl_edge_ = now;
    if (level) {
        min_low_ = std::min(min_low_, period);
        // Rising edge: the receiver samples SDA.
        if (bit_ < 8) {
            shift_ = uint8_t((shift_ << 1) | (sda_.level() ? 1 : 0));
        } else if (bit_ == 8 && state_ == State::READ) {
            // This also samples our own acknowledge of a read address; address_ack_ makes
            // after_ack_clock disregard it.
            read_ack_ = !sda_.level();
        }
        ++bit_;
        return;
    }
    min_high_ = std::min(min_high_, period);
    // Falling edge: the transmitter puts the next bit on SDA.
    if (bit_ == 8) {
        if (state_ == State::READ) {
            drive_sda(false); // SDA released for the master's acknowledge
        } else {
            byte_received();
        }
        return;
    }
    if (bit_ == 9) {
        after_ack_clock();
        return;
    }
    if (state_ == State::READ && bit_ >= 1 && bit_ <= 7) {
        // Bit 7 went out in after_ack_clock, so bits 6 to 0 follow here: for 0xA5 with bit_ at 1,
        // (0xA5 >> 6) & 1 is 0 and SDA is pulled low.
        drive_sda(((shift_out_ >> (7 - bit_)) & 1) == 0);
    }
}

void I2cBus::byte_received() {
    bool ack = false;
    address_ack_ = false;
    switch (state_) {
    case State::ADDRESS: {
        address_ack_ = true;
        const bool read = shift_ & 1;
        // Tested before the 7-bit lookup, which would take these headers for addresses 0x78 to
        // 0x7B.
        if ((shift_ & 0xF8) == 0xF0) {
            // 11110xx: the header of a 10-bit address, xx its two high bits.
            const unsigned high = (shift_ >> 1) & 3;
            if (!read) {
                // Several targets may share the high bits, so the header is acknowledged without
                // calling on_address; the second byte picks one.
                ack = any_ten_bit_with(high);
                header_high_ = high;
                state_ = ack ? State::SECOND_ADDRESS : State::IGNORE;
            } else if (last_ten_bit_ && ((last_ten_bit_->address() >> 8) & 3) == high) {
                // A read header after a repeated start reaches the 10-bit target addressed before it.
                ack = last_ten_bit_->on_address(true);
                active_ = ack ? last_ten_bit_ : nullptr;
                state_ = ack ? State::READ : State::IGNORE;
            } else {
                state_ = State::IGNORE;
            }
            break;
        }
        I2cTarget* t = find(uint16_t(shift_ >> 1), false);
        ack = t && t->on_address(read);
        active_ = ack ? t : nullptr;
        state_ = ack ? (read ? State::READ : State::WRITE) : State::IGNORE;
        break;
    }
    case State::SECOND_ADDRESS: {
        address_ack_ = true;
        // Header 0xF4 leaves header_high_ at 2, and a second byte of 0xA5 then makes 0x2A5.
        I2cTarget* t = find(uint16_t((header_high_ << 8) | shift_), true);
        ack = t && t->on_address(false);
        active_ = ack ? t : nullptr;
        last_ten_bit_ = active_;
        state_ = ack ? State::WRITE : State::IGNORE;
        break;
    }
    case State::WRITE:
        // A refused byte leaves the state at WRITE, so later bytes still reach the target.
        ack = active_ && active_->on_write(shift_);
        break;
    default:
        break;
    }
    acking_ = ack;
    if (ack) {
        drive_sda(true);
    }
}

void I2cBus::after_ack_clock() {
    bit_ = 0;
    shift_ = 0;
    // acking_ is cleared below, so its value is kept for the stretch decision.
    bool continuing = acking_;
    if (acking_) {
        drive_sda(false);
        acking_ = false;
    }
    if (state_ == State::READ && active_) {
        if (!address_ack_) {
            active_->on_read_ack(read_ack_);
            // active_ stays set after a NAK, so the stop or repeated start still reaches this
            // target.
            if (!read_ack_) {
                // The master's NAK ends the read: the target lets go until a stop or a restart.
                state_ = State::IGNORE;
                drive_sda(false);
                return;
            }
            continuing = true;
        }
        address_ack_ = false;
        shift_out_ = active_->on_read();
        // The top bit must be on SDA before the next rising edge; a 1 is sent by releasing the
        // line.
        drive_sda((shift_out_ & 0x80) == 0);
    }
    // Stretching follows a byte acknowledged by either side. A 10-bit header is acknowledged while
    // active_ is still null, so it gets no stretch.
    if (continuing && active_) {
        hold_scl(active_->stretch());
    }
}

// --- SdaHolder -----------------------------------------------------------------------------------------

SdaHolder::SdaHolder(Scheduler&, Net& scl, Net& sda)
    : sda_(sda), driver_(sda.add_driver("stuck target SDA")), self_(std::make_shared<SdaHolder*>(this)) {
    // The listener shares a cell that the destructor empties, so later SCL changes find null and
    // return.
    std::shared_ptr<SdaHolder*> self = self_;
    scl.on_change([self](bool level) {
        SdaHolder* h = *self;
        if (level || !h || h->pulses_left_ == 0) {
            return;
        }
        if (--h->pulses_left_ == 0) {
            h->sda_.drive(h->driver_, Drive::NONE);
        }
    });
}

SdaHolder::~SdaHolder() {
    *self_ = nullptr;
}

// Replaces any count in progress. With 3, the third falling edge of SCL releases SDA; with 0, it
// is released at once.
void SdaHolder::hold(unsigned pulses) {
    pulses_left_ = pulses;
    sda_.drive(driver_, pulses ? Drive::LOW : Drive::NONE);
}

// --- TestTarget -----------------------------------------------------------------------------------------

namespace {
// Two digits up to 0xFF and three above: 0x50 gives 50 and 0x2A5 gives 2A5.
std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, v > 0xFF ? "%03X" : "%02X", v & 0x3FF);
    return buf;
}
} // namespace

bool TestTarget::on_address(bool read) {
    log.append("A").append(hex2(address_)).append(read ? "R" : "W").append(ack_address ? " " : "n ");
    return ack_address;
}

bool TestTarget::on_write(uint8_t byte) {
    // Taken before push_back, so the first byte has index 0. A refused byte is still recorded in
    // written.
    const unsigned index = unsigned(written.size());
    written.push_back(byte);
    const bool ack = std::find(nak_writes.begin(), nak_writes.end(), index) == nak_writes.end();
    log.append("W").append(hex2(byte)).append(ack ? " " : "n ");
    return ack;
}

uint8_t TestTarget::on_read() {
    const uint8_t b = read_index_ < read_data.size() ? read_data[read_index_] : 0xFF;
    // The index also moves on past the end and is not reset between transfers, so bytes appended
    // after an overrun can be skipped.
    ++read_index_;
    log.append("R").append(hex2(b));
    return b;
}

void TestTarget::on_read_ack(bool ack) {
    log += ack ? "a " : "n ";
}

// The inherited on_repeated_start calls this, so a repeated start logs P as well.
void TestTarget::on_stop() {
    log += "P ";
}

} // namespace qxsim
