// The 1-Wire line: I/O connector pin 6 (io6, PC9's pin), with the devices plugged into it. Besides
// the devices, two things a user can put on the pin: an external 4.7 kOhm pull-up to 3.3 V
// ("pullup") and a short to ground ("short").
#include "sim/board/quorvex_board.hpp"

#include <stdexcept>

#include "sim/devices/onewire_bus.hpp"
#include "sim/devices/onewire_devices.hpp"

namespace qxsim {

namespace {

constexpr double EXTERNAL_PULL_UP_OHMS = 4700.0;
constexpr double EXTERNAL_PULL_UP_VOLTS = 3.3;

} // namespace

void QuorvexBoard::wire_onewire(const BoardOptions& options) {
    onewire_bus_ = std::make_unique<OneWireBus>("1-Wire", scheduler_, net("io6"));
    for (const std::string& spec : options.onewire_devices) {
        const std::string error = attach_onewire(spec);
        if (!error.empty()) {
            throw std::invalid_argument(error);
        }
    }
}

std::string QuorvexBoard::attach_onewire(const std::string& spec) {
    Net& line = net("io6");
    if (spec == "pullup") {
        line.drive_source(line.add_driver("external 4.7 kOhm pull-up"), EXTERNAL_PULL_UP_VOLTS, EXTERNAL_PULL_UP_OHMS);
        return "";
    }
    if (spec == "short") {
        line.drive(line.add_driver("short to ground"), Drive::LOW);
        return "";
    }
    std::string error;
    auto device = make_onewire_device(spec, unsigned(onewire_devices_.size()), &error);
    if (!device) {
        return error;
    }
    onewire_bus_->attach(*device);
    onewire_devices_.push_back(std::move(device));
    return "";
}

std::vector<OneWireRomDevice*> QuorvexBoard::onewire_devices() {
    std::vector<OneWireRomDevice*> devices;
    for (auto& d : onewire_devices_) {
        devices.push_back(d.get());
    }
    return devices;
}

const std::vector<std::string>& QuorvexBoard::default_onewire_devices() {
    // Two thermometers (the second goes into alarm state with its first conversion: 30.5 C against
    // TH = 28), a DS2401-style serial number, a DS2431-style EEPROM's ROM and one that reports alarm.
    static const std::vector<std::string> devices = {
        "pullup",
        "ds18b20:temp=21.5,serial=0x00000B5E1E01",
        "ds18b20:temp=30.5,th=28,tl=-10,serial=0x00000B5E1E02",
        "serial:family=0x01,serial=0x000001A2B3C4",
        "serial:family=0x2D,serial=0x000000C0FFEE",
        "serial:family=0x20,serial=0x0000000A1A2A,alarm",
    };
    return devices;
}

uint64_t QuorvexBoard::onewire_violations() const {
    return onewire_bus_ ? onewire_bus_->violations() : 0;
}

} // namespace qxsim
