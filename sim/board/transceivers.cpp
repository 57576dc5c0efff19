/*
 * Models RS-232, RS-485 and CAN transceivers as voltage sources and threshold detectors between
 * logic nets and cable nets. Each constructor takes driver slots on its nets, subscribes to their
 * changes and then runs a first update, so the outputs match the inputs from the start. After that
 * a net change leads to an update method, which reads levels or voltages and drives or releases
 * the part's slots. The subscriptions hold only a weak pointer to self_, so a callback that comes
 * after the part is destroyed does nothing. The nets are kept as raw pointers and must outlive
 * their use by the part.
 */
#include "sim/board/transceivers.hpp"

namespace qxsim {

// --- RS-232 ----------------------------------------------------------------------------------------------

Rs232Transceiver::Rs232Transceiver(std::string name, const Wiring& w, bool enabled)
    : enabled_(enabled), self_(std::make_shared<Rs232Transceiver*>(this)) {
    drivers_[0] = Driver{w.t1_in, w.t1_out, 0};
    drivers_[1] = Driver{w.t2_in, w.t2_out, 0};
    // The stored level starts high, the mark state, so a channel without an input net reports an
    // idle line.
    receivers_[0] = Receiver{w.r1_in, w.r1_out, 0, true};
    receivers_[1] = Receiver{w.r2_in, w.r2_out, 0, true};
    std::weak_ptr<Rs232Transceiver*> self = self_;
    for (unsigned i = 0; i < 2; ++i) {
        Driver& d = drivers_[i];
        if (d.out) {
            d.id = d.out->add_driver(name + " T" + std::to_string(i + 1) + "OUT");
        }
        if (d.in) {
            // The driver needs only the logic level, whereas the receiver below compares voltages
            // and therefore subscribes with on_update.
            d.in->on_change([self, i](bool) {
                if (auto p = self.lock()) {
                    (*p)->update_driver((*p)->drivers_[i]);
                }
            });
        }
        Receiver& r = receivers_[i];
        if (r.in) {
            // The receiver's input resistor to ground is there whether the part is on or not.
            r.in->drive_source(r.in->add_driver(name + " R" + std::to_string(i + 1) + "IN 5k"), 0.0,
                               RECEIVER_INPUT_OHMS);
            r.in->on_update([self, i] {
                if (auto p = self.lock()) {
                    (*p)->update_receiver((*p)->receivers_[i]);
                }
            });
        }
        if (r.out) {
            r.id = r.out->add_driver(name + " R" + std::to_string(i + 1) + "OUT");
        }
    }
    // Comes last because it drives through the slot ids assigned in the loop above.
    set_enabled(enabled);
}

Rs232Transceiver::~Rs232Transceiver() {
    self_.reset();
}

// Refreshes all channels even when the value is unchanged: the constructor and set_dead rely on
// that.
void Rs232Transceiver::set_enabled(bool on) {
    enabled_ = on;
    for (auto& d : drivers_) {
        update_driver(d);
    }
    for (auto& r : receivers_) {
        update_receiver(r);
    }
}

void Rs232Transceiver::set_dead(bool dead) {
    dead_ = dead;
    set_enabled(enabled_);
}

void Rs232Transceiver::update_driver(Driver& d) {
    if (!d.out) {
        return;
    }
    if (!enabled_ || dead_) {
        d.out->release(d.id);
        return;
    }
    // Inverting: a logic high (idle, mark) is the negative level. An unwired input counts as high.
    const bool high = !d.in || d.in->level();
    // Into one 5 kohm receiver input a high gives about -5.4 * 5000 / 5150 = -5.24 V, well past
    // the receiver's thresholds.
    d.out->drive_source(d.id, high ? -DRIVER_VOLTS : DRIVER_VOLTS, DRIVER_OHMS);
}

// The level is tracked before the enable check, so a part that is switched on shows the line's
// present state at once. An input at 1.3 V keeps the last level: low after +5 V, high after 0 V.
void Rs232Transceiver::update_receiver(Receiver& r) {
    if (r.in) {
        const double v = r.in->floating() ? 0.0 : r.in->voltage();
        if (v >= RECEIVER_RISING) {
            r.level = false;
        } else if (v <= RECEIVER_FALLING) {
            r.level = true;
        }
    }
    if (!r.out) {
        return;
    }
    if (!enabled_ || dead_) {
        r.out->release(r.id);
        return;
    }
    r.out->drive(r.id, r.level ? Drive::HIGH : Drive::LOW, VCC);
}

// --- RS-485 ----------------------------------------------------------------------------------------------

Rs485Transceiver::Rs485Transceiver(std::string name, const Wiring& w)
    : w_(w), self_(std::make_shared<Rs485Transceiver*>(this)) {
    // A and B must be wired, while RO and DI may be null.
    a_id_ = w_.a->add_driver(name + " A");
    b_id_ = w_.b->add_driver(name + " B");
    if (w_.ro) {
        ro_id_ = w_.ro->add_driver(name + " RO");
    }
    std::weak_ptr<Rs485Transceiver*> self = self_;
    if (w_.di) {
        w_.di->on_change([self](bool) {
            if (auto p = self.lock()) {
                (*p)->update_driver();
            }
        });
    }
    for (Net* n : {w_.a, w_.b}) {
        n->on_update([self] {
            if (auto p = self.lock()) {
                (*p)->update_receiver();
            }
        });
    }
    // Both enables start false, so this first pass leaves A, B and RO released until the setters
    // are called.
    update_driver();
    update_receiver();
}

Rs485Transceiver::~Rs485Transceiver() {
    self_.reset();
}

void Rs485Transceiver::set_driver_enabled(bool on) {
    if (on == driver_on_) {
        return;
    }
    driver_on_ = on;
    update_driver();
}

void Rs485Transceiver::set_receiver_enabled(bool on) {
    if (on == receiver_on_) {
        return;
    }
    receiver_on_ = on;
    update_receiver();
}

void Rs485Transceiver::set_dead(bool dead) {
    dead_ = dead;
    update_driver();
    update_receiver();
}

void Rs485Transceiver::update_driver() {
    if (!driver_on_ || dead_) {
        w_.a->release(a_id_);
        w_.b->release(b_id_);
        return;
    }
    // An unwired DI counts as high. With DI low, A is at 0.1 V and B at 3.2 V, so an unloaded pair
    // shows -3.1 V.
    const bool high = !w_.di || w_.di->level();
    w_.a->drive_source(a_id_, high ? DRIVER_HIGH : DRIVER_LOW, DRIVER_OHMS);
    w_.b->drive_source(b_id_, high ? DRIVER_LOW : DRIVER_HIGH, DRIVER_OHMS);
}

// With only B open and A at 3.2 V the result is 3.2 - 1.0 = 2.2 V.
double Rs485Transceiver::differential() const {
    const double va = w_.a->floating() ? OPEN_INPUT_BIAS : w_.a->voltage();
    const double vb = w_.b->floating() ? OPEN_INPUT_BIAS : w_.b->voltage();
    return va - vb;
}

void Rs485Transceiver::update_receiver() {
    // Needs its own case: two open inputs have the same bias, so their difference of 0 V would
    // fall between the thresholds and keep the old level.
    if (w_.a->floating() && w_.b->floating()) {
        level_ = true; // open-circuit fail-safe
    } else {
        const double vid = differential();
        if (vid >= THRESHOLD) {
            level_ = true;
        } else if (vid <= -THRESHOLD) {
            level_ = false;
        }
    }
    if (!w_.ro) {
        return;
    }
    if (!receiver_on_ || dead_) {
        w_.ro->release(ro_id_);
        return;
    }
    w_.ro->drive(ro_id_, level_ ? Drive::HIGH : Drive::LOW, VCC);
}

// --- CAN -------------------------------------------------------------------------------------------------

CanTransceiver::CanTransceiver(std::string name, const Wiring& w, Scheduler& scheduler)
    : w_(w), scheduler_(scheduler), self_(std::make_shared<CanTransceiver*>(this)) {
    txd_pull_ = w_.txd->add_driver(name + " TXD pull-up");
    w_.txd->drive_source(txd_pull_, VCC, TXD_PULL_UP_OHMS);
    rxd_id_ = w_.rxd->add_driver(name + " RXD");
    canh_id_ = w_.canh->add_driver(name + " CANH");
    canl_id_ = w_.canl->add_driver(name + " CANL");
    std::weak_ptr<CanTransceiver*> self = self_;
    for (Net* n : {w_.txd, w_.rs}) {
        n->on_update([self] {
            if (auto p = self.lock()) {
                (*p)->update_inputs();
            }
        });
    }
    for (Net* n : {w_.canh, w_.canl}) {
        n->on_update([self] {
            if (auto p = self.lock()) {
                (*p)->update_receiver();
            }
        });
    }
    update_inputs();
    update_receiver();
}

CanTransceiver::~CanTransceiver() {
    self_.reset();
    // Drops a time-out still pending for this part.
    scheduler_.cancel(timeout_event_);
}

void CanTransceiver::set_dead(bool dead) {
    dead_ = dead;
    if (dead_) {
        // A dead part loses its internal pull-up too. If nothing else drives TXD, update_inputs
        // then reads it as recessive.
        w_.txd->release(txd_pull_);
    } else {
        w_.txd->drive_source(txd_pull_, VCC, TXD_PULL_UP_OHMS);
    }
    update_inputs();
    update_receiver();
}

void CanTransceiver::update_inputs() {
    // An unconnected Rs or TXD sits where the part's own pulls take it: standby, recessive.
    standby_ = w_.rs->floating() || w_.rs->voltage() > STANDBY_ABOVE;
    const double txd = w_.txd->floating() ? VCC : w_.txd->voltage();
    const bool was_dominant = txd_dominant_;
    // The limits are 1.5 V and 3.5 V, so TXD at 2.5 V keeps its previous state.
    if (txd < INPUT_LOW_BELOW) {
        txd_dominant_ = true;
    } else if (txd > INPUT_HIGH_ABOVE) {
        txd_dominant_ = false;
    }
    // Only the edge to dominant starts the timer, so further updates while TXD stays dominant do
    // not extend it. It follows TXD alone and also runs in standby.
    if (txd_dominant_ && !was_dominant) {
        std::weak_ptr<CanTransceiver*> self = self_;
        timeout_event_ = scheduler_.schedule_in(DOMINANT_TIMEOUT, [self] {
            if (auto p = self.lock()) {
                (*p)->timeout_event_ = 0;
                (*p)->timed_out_ = true;
                (*p)->update_bus();
            }
        });
    } else if (!txd_dominant_ && was_dominant) {
        // The recessive edge stops the timer and lifts an expired time-out, so the next dominant
        // edge transmits again.
        scheduler_.cancel(timeout_event_);
        timeout_event_ = 0;
        timed_out_ = false;
    }
    update_bus();
}

void CanTransceiver::update_bus() {
    transmitting_ = !dead_ && !standby_ && txd_dominant_ && !timed_out_;
    if (dead_ || standby_) {
        w_.canh->release(canh_id_);
        w_.canl->release(canl_id_);
    } else if (transmitting_) {
        // Across the usual 60 ohm of bus termination this gives 2 * 60 / 110 = 1.09 V, above the
        // 0.9 V a receiver needs.
        w_.canh->drive_source(canh_id_, CANH_DOMINANT, DRIVER_OHMS);
        w_.canl->drive_source(canl_id_, CANL_DOMINANT, DRIVER_OHMS);
    } else {
        // The 10 kohm bias is weak enough for another node's 25 ohm drivers to pull the bus
        // dominant.
        w_.canh->drive_source(canh_id_, RECESSIVE_VOLTS, INPUT_OHMS);
        w_.canl->drive_source(canl_id_, RECESSIVE_VOLTS, INPUT_OHMS);
    }
}

void CanTransceiver::update_receiver() {
    // An open line reads 0 V, so a bus with both lines open has no difference and is recessive.
    const double vh = w_.canh->floating() ? 0.0 : w_.canh->voltage();
    const double vl = w_.canl->floating() ? 0.0 : w_.canl->voltage();
    const double vdiff = vh - vl;
    if (vdiff >= DOMINANT_ABOVE) {
        level_ = false;
    } else if (vdiff <= RECESSIVE_BELOW) {
        level_ = true;
    }
    // Standby is not tested here, so RXD keeps following the bus in that mode; only a dead part
    // releases it.
    if (dead_) {
        w_.rxd->release(rxd_id_);
        return;
    }
    w_.rxd->drive(rxd_id_, level_ ? Drive::HIGH : Drive::LOW, VCC);
}

} // namespace qxsim
