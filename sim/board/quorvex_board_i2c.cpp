// The board's I2C wiring: I2C1 on PB6 (SCL) / PB7 (SDA), or PB8/PB9 when AFIO remaps it, with the
// SSD1306 module at 0x3C whose board carries the 4.7 kOhm pull-ups of both lines; I2C2 on PB10/PB11,
// the I/O connector's I2C pins, with no device until one is attached. A board without the screen
// has nothing on PB6/PB7 at all: no device and no pull-ups.
#include "sim/board/quorvex_board.hpp"

#include <string>

#include "sim/cpu/cpu.hpp"
#include "sim/devices/i2c_eeprom.hpp"
#include "sim/devices/i2c_lm75.hpp"
#include "sim/devices/i2c_register_target.hpp"
#include "sim/devices/i2c_target.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/i2c.hpp"
#include "sim/mcu/rcc.hpp"
#include "sim/mcu/usart.hpp"

namespace qxsim {

namespace {

constexpr unsigned APB1_I2C1 = 21;
constexpr unsigned APB1_I2C2 = 22;
constexpr uint32_t MAPR_I2C1_REMAP = 1u << 1;
// The module's pull-ups: strong enough against the MCU's 40 kOhm pull-downs that the firmware's
// line check reads both lines high (about 2.95 V).
constexpr double SCREEN_SUPPLY = 3.3;
constexpr double SCREEN_PULL_UP_OHMS = 4700.0;

// Clocks the stuck target needs: the rest of a byte and its acknowledge.
constexpr unsigned STUCK_CLOCKS = 9;

} // namespace

std::string parse_i2c_device(const std::string& text, I2cDeviceOptions& device) {
    I2cDeviceOptions d;
    const size_t at = text.find('@');
    const std::string kind = text.substr(0, at);
    if (kind == "eeprom") {
        d = {I2cDeviceKind::EEPROM, 0x50};
    } else if (kind == "lm75") {
        d = {I2cDeviceKind::LM75, 0x48};
    } else if (kind == "tenbit") {
        d = {I2cDeviceKind::TENBIT, 0x2A5};
    } else if (kind == "nakdata") {
        d = {I2cDeviceKind::NAKDATA, 0x30};
    } else if (kind == "stuck") {
        d = {I2cDeviceKind::STUCK, 0};
    } else {
        return "unknown I2C device '" + kind + "' (eeprom, lm75, tenbit, nakdata or stuck)";
    }
    if (at != std::string::npos) {
        const std::string text_address = text.substr(at + 1);
        if (d.kind == I2cDeviceKind::STUCK) {
            return "the stuck device has no address";
        }
        size_t used = 0;
        unsigned long value = 0;
        const bool hex = text_address.size() > 2 && text_address[0] == '0' &&
                         (text_address[1] == 'x' || text_address[1] == 'X');
        const std::string digits = hex ? text_address.substr(2) : text_address;
        if (digits.empty() ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
            return "I2C device address '" + text_address + "': a number, e.g. 0x50";
        }
        value = std::stoul(digits, &used, hex ? 16 : 10);
        // 7-bit addresses 0x00-0x07 and 0x78-0x7F are reserved by the I2C-bus standard.
        const bool ten = d.kind == I2cDeviceKind::TENBIT;
        if ((ten && value > 0x3FF) || (!ten && (value < 0x08 || value > 0x77))) {
            return "I2C device address '" + text_address + "' out of range (" +
                   (ten ? "0x000-0x3FF" : "0x08-0x77") + ")";
        }
        d.address = uint16_t(value);
    }
    device = d;
    return "";
}

void QuorvexBoard::attach_i2c_devices(const std::vector<I2cDeviceOptions>& devices) {
    for (const I2cDeviceOptions& d : devices) {
        std::unique_ptr<I2cTarget> target;
        switch (d.kind) {
        case I2cDeviceKind::EEPROM:
            target = std::make_unique<I2cEeprom>(scheduler_, d.address);
            break;
        case I2cDeviceKind::LM75:
            target = std::make_unique<I2cLm75>(d.address);
            break;
        case I2cDeviceKind::TENBIT:
            target = std::make_unique<I2cRegisterTarget>(d.address, true, I2C_TENBIT_IDENTITY);
            break;
        case I2cDeviceKind::NAKDATA:
            target = std::make_unique<I2cDataNakTarget>(d.address, I2C_NAKDATA_IDENTITY);
            break;
        case I2cDeviceKind::STUCK:
            i2c2_stuck_->hold(STUCK_CLOCKS);
            continue;
        }
        i2c2_bus_->attach(*target);
        i2c2_devices_.push_back(std::move(target));
    }
}

void QuorvexBoard::wire_i2c(bool screen) {
    i2c1_ = std::make_unique<I2c>(
        "I2C1", I2c::I2C1_BASE, I2c::I2C1_EV_IRQ, I2c::I2C1_ER_IRQ, [this] { return rcc_->pclk1_hz(); },
        cpu_->irq(), scheduler_);
    i2c2_ = std::make_unique<I2c>(
        "I2C2", I2c::I2C2_BASE, I2c::I2C2_EV_IRQ, I2c::I2C2_ER_IRQ, [this] { return rcc_->pclk1_hz(); },
        cpu_->irq(), scheduler_);
    for (auto [i2c, bit] : {std::pair{i2c1_.get(), APB1_I2C1}, std::pair{i2c2_.get(), APB1_I2C2}}) {
        add(*i2c);
        i2c->set_clock_gate(rcc_->register_gate(RccBus::APB1, bit));
        rcc_->attach_reset(RccBus::APB1, bit, *i2c);
    }

    i2c1_bus_ = std::make_unique<I2cBus>("I2C1 bus", scheduler_, net("PB6"), net("PB7"));
    i2c2_bus_ = std::make_unique<I2cBus>("I2C2 bus", scheduler_, net("PB10"), net("PB11"));
    i2c1_stuck_ = std::make_unique<SdaHolder>(scheduler_, net("PB6"), net("PB7"));
    i2c2_stuck_ = std::make_unique<SdaHolder>(scheduler_, net("PB10"), net("PB11"));
    if (screen) {
        for (const char* line : {"PB6", "PB7"}) {
            Net& n = net(line);
            n.drive_source(n.add_driver("screen module 4.7 kOhm pull-up"), SCREEN_SUPPLY,
                           SCREEN_PULL_UP_OHMS);
        }
        screen_ = std::make_unique<Ssd1306>(0x3C);
        i2c1_bus_->attach(*screen_);
    }

    route_i2c();
    afio_->on_remap([this] { route_i2c(); });
}

// The I2C outputs reach their pins through the GPIO alternate function; the interfaces read the
// lines from the nets. PB6/PB7 are also USART1's remapped pins: remapped there, USART1 has them.
void QuorvexBoard::route_i2c() {
    const bool i2c1_remapped = afio_->mapr() & MAPR_I2C1_REMAP;
    GpioPort& b = *gpio_[1];
    // I2C1 on PB6/PB7, or on PB8/PB9 remapped; it shares PB6/PB7 with USART1's remapped pins and
    // PB10/PB11 with USART3, so each output counts only while its interface is enabled.
    const unsigned scl = i2c1_remapped ? 8 : 6, old_scl = i2c1_remapped ? 6 : 8;
    b.disconnect_alternate(old_scl, &i2c1_->scl());
    b.disconnect_alternate(old_scl + 1, &i2c1_->sda());
    b.connect_alternate(scl, &i2c1_->scl(), &i2c1_->enabled());
    b.connect_alternate(scl + 1, &i2c1_->sda(), &i2c1_->enabled());
    i2c1_->attach(&net(i2c1_remapped ? "PB8" : "PB6"), &net(i2c1_remapped ? "PB9" : "PB7"));
    b.connect_alternate(10, &i2c2_->scl(), &i2c2_->enabled());
    b.connect_alternate(11, &i2c2_->sda(), &i2c2_->enabled());
    i2c2_->attach(&net("PB10"), &net("PB11"));
}

uint64_t QuorvexBoard::i2c_devices_unimplemented() const {
    return screen_ ? screen_->unimplemented_count() : 0;
}

uint64_t QuorvexBoard::i2c_devices_violations() const {
    return screen_ ? screen_->violation_count() : 0;
}

} // namespace qxsim
