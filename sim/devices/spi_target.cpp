#include "sim/devices/spi_target.hpp"

#include <stdexcept>

namespace qxsim {

SpiTarget::SpiTarget(std::string name, const SpiTargetPins& pins, const SpiTargetFormat& format)
    : name_(std::move(name)), pins_(pins), format_(format), self_(std::make_shared<SpiTarget*>(this)) {
    if (!pins.sck || !pins.sdi || !pins.sdo || !pins.cs) {
        throw std::invalid_argument(name_ + ": an SPI device needs its clock, data and select nets");
    }
    if (format.mode > 3 || format.bits == 0 || format.bits > 32) {
        throw std::invalid_argument(name_ + ": bad SPI frame format");
    }
    sdo_driver_ = pins.sdo->add_driver(name_);
    // Nets keep their listeners for good: each checks that the device still exists.
    std::weak_ptr<SpiTarget*> self = self_;
    pins.cs->on_change([self](bool level) {
        if (auto t = self.lock()) {
            (*t)->cs_changed(level);
        }
    });
    pins.sck->on_change([self](bool level) {
        if (auto t = self.lock()) {
            (*t)->sck_changed(level);
        }
    });
    // A device sees a selection at a falling edge of CS, so one plugged in with CS already low
    // waits for the next one.
}

SpiTarget::~SpiTarget() {
    self_.reset();
    pins_.sdo->release(sdo_driver_);
}

void SpiTarget::cs_changed(bool level) {
    if (!level && !selected_) {
        selected_ = true;
        bit_ = 0;
        in_ = 0;
        on_select();
        if ((format_.mode & 1) == 0) {
            begin_frame();
        } else {
            frame_pending_ = true;
        }
    } else if (level && selected_) {
        const bool partial = !frame_pending_ && bit_ != 0;
        selected_ = false;
        frame_pending_ = false;
        release();
        on_deselect(partial);
    }
}

void SpiTarget::begin_frame() {
    frame_pending_ = false;
    bit_ = 0;
    in_ = 0;
    out_ = frame_out();
    drive_bit();
}

void SpiTarget::sck_changed(bool level) {
    if (!selected_) {
        return;
    }
    // Modes 0 and 3 sample on the rising edge, modes 1 and 2 on the falling edge.
    const bool sample_rising = format_.mode == 0 || format_.mode == 3;
    if (level == sample_rising) {
        if (frame_pending_) {
            return; // a CPHA = 1 device has not seen the frame's first edge yet
        }
        const uint32_t b = pins_.sdi->level() ? 1 : 0;
        in_ |= format_.msb_first ? b << (format_.bits - 1 - bit_) : b << bit_;
        if (++bit_ == format_.bits) {
            ++frames_;
            const uint32_t value = in_;
            frame_pending_ = true;
            bit_ = 0;
            in_ = 0;
            // A 3-wire device lets go of the line at the end of its frame.
            if (pins_.sdo == pins_.sdi) {
                release();
            }
            frame_in(value);
        }
        return;
    }
    if (frame_pending_) {
        begin_frame();
    } else {
        drive_bit();
    }
}

void SpiTarget::drive_bit() {
    if (!out_) {
        release();
        return;
    }
    const unsigned shift = format_.msb_first ? format_.bits - 1 - bit_ : bit_;
    pins_.sdo->drive(sdo_driver_, ((*out_ >> shift) & 1) ? Drive::HIGH : Drive::LOW, format_.supply);
}

void SpiTarget::release() {
    pins_.sdo->release(sdo_driver_);
}

} // namespace qxsim
