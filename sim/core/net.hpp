#pragma once
// An electrical net: a microcontroller pin, a connector pin, or a wire between them.
// Its level comes from what drives it: strong drivers (push-pull outputs, open-drain outputs
// pulling low) win over weak ones (internal or external pull-ups and pull-downs); a net that
// nothing drives floats. Later work adds voltages to it (rails, regulators, the ADC).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/scheduler.hpp"

namespace qxsim {

// The level changes a receiver saw on a line, in time order, since a moment it was idle (high).
using LineEdges = std::vector<std::pair<cycles_t, bool>>;

// The line's level at time t as those edges tell it.
inline bool level_at(const LineEdges& edges, cycles_t t) {
    bool level = true;
    for (const auto& [when, l] : edges) {
        if (when > t) {
            break;
        }
        level = l;
    }
    return level;
}

enum class Drive : uint8_t {
    NONE,      // not driving (input, analog, open-drain output released)
    LOW,       // strong low (push-pull low, open-drain low)
    HIGH,      // strong high (push-pull high)
    PULL_DOWN, // weak low
    PULL_UP,   // weak high
};

class Net {
  public:
    using DriverId = unsigned;
    using Listener = std::function<void(bool level)>;

    explicit Net(std::string name) : name_(std::move(name)) {}
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    const std::string& name() const { return name_; }
    // Each driver (a GPIO pin, a device) takes one slot and then changes only its own drive.
    DriverId add_driver(std::string who);
    void drive(DriverId id, Drive d);
    Drive drive_of(DriverId id) const { return drivers_[id].drive; }

    // The resolved logic level. A floating net reads low (digital inputs of this board see it so
    // only through their own pulls; tests can ask floating()).
    bool level() const { return level_; }
    bool floating() const { return floating_; }
    // Strong drivers disagree: a short between a high and a low output.
    bool contention() const { return contention_; }

    // Called with the new level after every change of the resolved level.
    void on_change(Listener l) { listeners_.push_back(std::move(l)); }
    size_t listener_count() const { return listeners_.size(); }

  private:
    struct Driver {
        std::string who;
        Drive drive;
    };
    void resolve();

    std::string name_;
    std::vector<Driver> drivers_;
    std::vector<Listener> listeners_;
    bool level_ = false;
    bool floating_ = true;
    bool contention_ = false;
};

// A peripheral's output that a GPIO pin in alternate-function mode puts on its net
// (a USART's TX, later a timer's channel or an SPI clock). Idle level is the model's choice.
class Signal {
  public:
    using Listener = std::function<void(bool level)>;
    explicit Signal(bool level) : level_(level) {}
    bool level() const { return level_; }
    void set(bool level) {
        if (level == level_) {
            return;
        }
        level_ = level;
        for (auto& l : listeners_) {
            l(level);
        }
    }
    void on_change(Listener l) { listeners_.push_back(std::move(l)); }

  private:
    bool level_;
    std::vector<Listener> listeners_;
};

} // namespace qxsim
