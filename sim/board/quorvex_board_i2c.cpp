// The board's I2C wiring: I2C1 on PB6 (SCL) / PB7 (SDA), or PB8/PB9 when AFIO remaps it, with the
// SSD1306 module at 0x3C whose board carries the 4.7 kOhm pull-ups of both lines; I2C2 on PB10/PB11,
// the I/O connector's I2C pins, with no device until one is attached. A board without the screen
// has nothing on PB6/PB7 at all: no device and no pull-ups.
#include "sim/board/quorvex_board.hpp"

#include "sim/cpu/cpu.hpp"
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

} // namespace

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
