#include "sim/devices/onewire_bus.hpp"

#include <algorithm>
#include <cstdio>

namespace qxsim {

namespace {

constexpr cycles_t us(uint64_t n) {
    return ticks_from_us(n);
}

} // namespace

const char* onewire_interval_name(OneWireInterval kind) {
    switch (kind) {
    case OneWireInterval::RESET_LOW:
        return "reset low";
    case OneWireInterval::RESET_HIGH:
        return "reset high";
    case OneWireInterval::WRITE0_LOW:
        return "write-0 low";
    case OneWireInterval::WRITE1_LOW:
        return "write-1 low";
    case OneWireInterval::READ_LOW:
        return "read low";
    case OneWireInterval::RECOVERY:
        return "recovery";
    case OneWireInterval::SLOT:
        return "slot";
    case OneWireInterval::COUNT:
        break;
    }
    return "?";
}

OneWireBus::OneWireBus(std::string name, Scheduler& scheduler, Net& line)
    : name_(std::move(name)), scheduler_(scheduler), line_(line) {
    level_ = line_.level();
    line_.on_change([this](bool level) { on_level(level); });
    line_.on_update([this] {
        for (OneWireDevice* d : devices_) {
            d->on_line_change(line_.floating() ? 0.0 : line_.voltage());
        }
    });
}

OneWireBus::~OneWireBus() = default;

void OneWireBus::attach(OneWireDevice& device) {
    if (devices_.empty()) {
        // The first device starts watching a line it has not seen so far: nothing before this
        // moment is an interval it could time, and a low already under way has no known start.
        level_ = line_.level();
        device_fall_ = false;
        device_held_ = false;
        have_rise_ = false;
        have_slot_ = false;
        after_reset_ = false;
        synced_ = level_;
    }
    device.bus_ = this;
    device.driver_ = line_.add_driver(name_ + ": " + device.name());
    devices_.push_back(&device);
    roles_.push_back(OneWireRole::IGNORE);
}

void OneWireBus::device_drive_low(OneWireDevice& device, bool low) {
    if (low) {
        if (line_.level()) {
            // The line falls because of a device, not the master: no slot begins.
            device_fall_ = true;
        }
        device_held_ = true;
        line_.drive(device.driver_, Drive::LOW);
    } else {
        line_.drive(device.driver_, Drive::NONE);
    }
}

void OneWireBus::device_load(OneWireDevice& device, double ohms) {
    if (ohms <= 0.0) {
        line_.drive(device.driver_, Drive::NONE);
        return;
    }
    // A load the pull-up cannot carry (a parasitic device converting without the strong pull-up)
    // holds the line low like a device's pull-down: the fall it causes is no slot, and a master
    // low it stretches is not the master's to time.
    const bool was_high = line_.level();
    device_fall_ = device_fall_ || was_high;
    line_.drive_source(device.driver_, 0.0, ohms);
    if (line_.level()) {
        device_fall_ = device_fall_ && !was_high; // the pull-up carries it: nothing fell
    } else {
        device_held_ = true;
    }
}

void OneWireBus::on_level(bool level) {
    if (level == level_) {
        return;
    }
    level_ = level;
    if (devices_.empty()) {
        // The line is judged only as the devices on it see it: with none attached, whatever else
        // drives this pin (another peripheral's output on the same connector pin, say a UART's TX)
        // is not 1-Wire traffic and nothing is there to time it.
        return;
    }
    if (!synced_) {
        // Attached while the line was low: the first master edge to time from is the next fall.
        if (!level) {
            synced_ = true;
        } else {
            return;
        }
    }
    const cycles_t t = scheduler_.time();
    if (t == 0) {
        // The board is being wired at power-on: drivers join the line one after the other.
        return;
    }
    if (!level) {
        if (device_fall_) {
            return;
        }
        master_fall(t);
        return;
    }
    if (device_fall_) {
        device_fall_ = false;
        return;
    }
    master_rise(t);
}

void OneWireBus::measure(OneWireInterval kind, cycles_t ticks, bool ok) {
    OneWireStat& s = stats_[size_t(kind)];
    const double v = double(ticks) / US;
    s.min_us = s.count == 0 ? v : std::min(s.min_us, v);
    s.max_us = s.count == 0 ? v : std::max(s.max_us, v);
    s.count++;
    if (!ok) {
        s.violations++;
    }
}

void OneWireBus::master_fall(cycles_t t) {
    if (have_rise_) {
        const cycles_t high = t - rise_;
        if (after_reset_) {
            measure(OneWireInterval::RESET_HIGH, high, high >= us(480));
        } else {
            measure(OneWireInterval::RECOVERY, high, high >= us(1));
        }
    }
    if (have_slot_ && !after_reset_ && t - slot_start_ < us(240)) {
        measure(OneWireInterval::SLOT, t - slot_start_, t - slot_start_ >= us(61));
    }
    have_slot_ = true;
    slot_start_ = t;
    fall_ = t;
    device_held_ = false;
    after_reset_ = false;
    slots_++;

    const uint64_t id = ++slot_id_;
    for (size_t i = 0; i < devices_.size(); ++i) {
        roles_[i] = devices_[i]->on_slot();
        if (roles_[i] == OneWireRole::SEND0) {
            OneWireDevice* d = devices_[i];
            device_drive_low(*d, true);
            scheduler_.schedule_at(t + READ_HOLD, [this, d] { device_drive_low(*d, false); });
        }
    }
    scheduler_.schedule_at(t + WRITE_SAMPLE, [this, id] { sample_slot(id); });
}

void OneWireBus::sample_slot(uint64_t id) {
    if (id != slot_id_) {
        return; // a later slot began before this one's sample point: the master cut it short
    }
    const bool sample = line_.level();
    for (size_t i = 0; i < devices_.size(); ++i) {
        switch (roles_[i]) {
        case OneWireRole::RECEIVE:
            devices_[i]->on_bit(sample);
            break;
        case OneWireRole::SEND0:
            devices_[i]->on_bit(false);
            break;
        case OneWireRole::SEND1:
            devices_[i]->on_bit(true);
            break;
        case OneWireRole::IGNORE:
            break;
        }
        roles_[i] = OneWireRole::IGNORE;
    }
}

void OneWireBus::master_rise(cycles_t t) {
    const cycles_t low = t - fall_;
    rise_ = t;
    have_rise_ = true;
    if (low >= us(480)) {
        measure(OneWireInterval::RESET_LOW, low, true);
        resets_++;
        after_reset_ = true;
        have_slot_ = false;
        ++slot_id_; // whatever the devices had pending for the slot this low began is void
        bool any = false;
        for (OneWireDevice* d : devices_) {
            if (d->on_reset()) {
                any = true;
                scheduler_.schedule_at(t + PRESENCE_WAIT, [this, d] { device_drive_low(*d, true); });
                scheduler_.schedule_at(t + PRESENCE_WAIT + PRESENCE_LOW, [this, d] { device_drive_low(*d, false); });
            }
        }
        if (any) {
            presence_pulses_++;
        }
        return;
    }
    if (device_held_) {
        return; // a device held the line past the master's own low: its length is not visible
    }
    if (low > us(120)) {
        // Too long for a slot, too short for a reset.
        measure(OneWireInterval::RESET_LOW, low, false);
        return;
    }
    bool reading = false;
    bool writing = false;
    for (OneWireRole r : roles_) {
        reading = reading || r == OneWireRole::SEND1;
        writing = writing || r == OneWireRole::RECEIVE;
    }
    if (low >= us(37)) { // nearer the write-0 window than the short one
        measure(OneWireInterval::WRITE0_LOW, low, low >= us(60));
        return;
    }
    const bool ok = low >= us(1) && low < us(15);
    measure(reading && !writing ? OneWireInterval::READ_LOW : OneWireInterval::WRITE1_LOW, low, ok);
}

uint64_t OneWireBus::violations() const {
    uint64_t n = 0;
    for (const OneWireStat& s : stats_) {
        n += s.violations;
    }
    return n;
}

std::string OneWireBus::report() const {
    std::string text;
    for (size_t k = 0; k < stats_.size(); ++k) {
        const OneWireStat& s = stats_[k];
        char line[128];
        std::snprintf(line, sizeof line, "%s: %llu x, %.2f..%.2f us, %llu violations\n",
                      onewire_interval_name(OneWireInterval(k)), (unsigned long long)s.count, s.min_us, s.max_us,
                      (unsigned long long)s.violations);
        text += line;
    }
    return text;
}

} // namespace qxsim
