#include "sim/core/net.hpp"

namespace qxsim {

Net::DriverId Net::add_driver(std::string who) {
    drivers_.push_back(Driver{std::move(who), Drive::NONE});
    return DriverId(drivers_.size() - 1);
}

void Net::drive(DriverId id, Drive d) {
    if (drivers_[id].drive == d) {
        return;
    }
    drivers_[id].drive = d;
    resolve();
}

void Net::resolve() {
    bool strong_low = false, strong_high = false, weak_low = false, weak_high = false;
    for (const auto& d : drivers_) {
        strong_low |= d.drive == Drive::LOW;
        strong_high |= d.drive == Drive::HIGH;
        weak_low |= d.drive == Drive::PULL_DOWN;
        weak_high |= d.drive == Drive::PULL_UP;
    }
    contention_ = strong_low && strong_high;
    bool level;
    if (strong_low || strong_high) {
        // A push-pull high against a low: the low side wins here, as an open-drain bus would.
        level = !strong_low;
        floating_ = false;
    } else if (weak_low || weak_high) {
        level = !weak_low;
        floating_ = false;
    } else {
        level = false;
        floating_ = true;
    }
    if (level == level_) {
        return;
    }
    level_ = level;
    for (auto& l : listeners_) {
        l(level);
    }
}

} // namespace qxsim
