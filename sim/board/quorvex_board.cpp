#include "sim/board/quorvex_board.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "sim/core/vcd.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/devices/i2c_target.hpp"
#include "sim/devices/jumper.hpp"
#include "sim/devices/onewire_bus.hpp"
#include "sim/devices/onewire_devices.hpp"
#include "sim/devices/serial_peer.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/mcu/i2c.hpp"
#include "sim/devices/spi_target.hpp"
#include "sim/mcu/adc.hpp"
#include "sim/mcu/dac.hpp"
#include "sim/devices/usb_enumerator.hpp"
#include "sim/devices/usb_host.hpp"
#include "sim/mcu/adc.hpp"
#include "sim/mcu/dac.hpp"
#include "sim/mcu/flash.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/rcc.hpp"
#include "sim/mcu/spi.hpp"
#include "sim/mcu/timer.hpp"
#include "sim/mcu/usart.hpp"
#include "sim/mcu/usb.hpp"

namespace qxsim {

namespace {

constexpr const char* PORT_NAMES = "ABCDE";
constexpr unsigned APB2_AFIO = 0;
constexpr unsigned APB2_GPIOA = 2;
constexpr unsigned APB2_ADC1 = 9;
constexpr unsigned APB2_TIM1 = 11;
constexpr unsigned APB2_USART1 = 14;
constexpr unsigned APB1_TIM2 = 0;
constexpr unsigned APB1_TIM5 = 3;
constexpr unsigned APB1_DAC = 29;

// The board's measurement inputs: ADC1 channel and the pin it sits on.
constexpr std::pair<unsigned, const char*> ADC_INPUTS[] = {
    {8, "PB0"}, {9, "PB1"}, {11, "PC1"}, {12, "PC2"}, {15, "PC5"},
};

std::string pin_name(unsigned port, unsigned pin) {
    return std::string("P") + PORT_NAMES[port] + std::to_string(pin);
}

std::string fixed2(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

} // namespace

QuorvexBoard::QuorvexBoard(const BoardOptions& options) : light_(options.light) {
    for (unsigned port = 0; port < 5; ++port) {
        for (unsigned pin = 0; pin < GpioPort::PINS; ++pin) {
            const std::string name = pin_name(port, pin);
            nets_.emplace(name, std::make_unique<Net>(name));
        }
    }
    wiring_ = std::make_unique<BoardWiring>(nets_, light_, options.version_voltage, options.faults);
    leds_ = std::make_unique<Leds>(net("PA8"), scheduler_);

    cpu_ = std::make_unique<Cpu>(scheduler_, &clocks_);
    cpu_->load(options.firmware);
    flash_ = std::make_unique<Flash>();
    cpu_->set_flash_timing(&flash_->timing()); // the core fetches through FLASH_ACR's wait states
    rcc_ = std::make_unique<Rcc>(scheduler_, *flash_, cpu_->irq());
    clocks_.rcc = rcc_.get();
    // The core charges its instructions at HCLK, which it reads again only when told of a change.
    rcc_->on_clock_change([this] { cpu_->clock_changed(); });

    for (unsigned port = 0; port < 5; ++port) {
        std::array<Net*, GpioPort::PINS> pins{};
        for (unsigned pin = 0; pin < GpioPort::PINS; ++pin) {
            pins[pin] = &net(pin_name(port, pin));
        }
        gpio_.push_back(std::make_unique<GpioPort>(port, pins));
        // The MCU runs from the 3.3 V rail: its outputs reach it, its input thresholds follow it.
        gpio_.back()->set_vdd(wiring_->rail_3v3());
    }
    gpio_[0]->on_config_change([this](unsigned pin) {
        if (pin == 4 || pin == 5) {
            route_dac(pin - 3);
        }
    });
    afio_ = std::make_unique<Afio>(*gpio_[0], *gpio_[1]);
    usart1_ = std::make_unique<Usart>(
        "USART1", Usart::USART1_BASE, Usart::USART1_IRQ, [this] { return rcc_->pclk2_hz(); }, cpu_->irq(),
        scheduler_);

    add(*rcc_);
    add(*flash_);
    add(*afio_);
    afio_->set_clock_gate(rcc_->register_gate(RccBus::APB2, APB2_AFIO));
    rcc_->attach_reset(RccBus::APB2, APB2_AFIO, *afio_);
    for (unsigned port = 0; port < gpio_.size(); ++port) {
        add(*gpio_[port]);
        gpio_[port]->set_clock_gate(rcc_->register_gate(RccBus::APB2, APB2_GPIOA + port));
        rcc_->attach_reset(RccBus::APB2, APB2_GPIOA + port, *gpio_[port]);
    }
    add(*usart1_);
    usart1_->set_clock_gate(rcc_->register_gate(RccBus::APB2, APB2_USART1));
    rcc_->attach_reset(RccBus::APB2, APB2_USART1, *usart1_);
    wire_analog();

    // USART1 sits on PA9/PA10, or on PB6/PB7 when AFIO remaps it.
    route_usart1();
    afio_->on_remap([this] { route_usart1(); });
    wire_i2c(options.screen);
    wire_onewire(options);

    // The console: a USB-serial adapter whose TX drives the MCU's RX pin and whose RX listens to
    // the MCU's TX pin, at the console's rate, 8N1. Its RX input has a pull-up, as such adapters
    // do, so the line stays idle while the MCU's TX pin floats (during and after a reset).
    net("PA9").drive(net("PA9").add_driver("console adapter RX pull-up"), Drive::PULL_UP);
    SerialFormat format;
    format.baud = options.console_baud;
    console_ = std::make_unique<SerialPeer>("console", scheduler_, net("PA10"), net("PA9"), format);
    console_->set_keep_received(false); // every frame goes to the callback below, none is taken later
    console_->on_receive([this](const SerialFrame& frame) {
        if (frame.framing_error || frame.parity_error) {
            ++console_errors_;
            return;
        }
        if (console_sink_ && !usb_console_) {
            console_sink_(uint8_t(frame.value));
        }
    });
    wire_usb(options);
    wire_serial();
    wire_spi(options);
    jumper_ = std::make_unique<Jumper>();
    if (!options.jumper_a.empty()) {
        move_jumper(options.jumper_a, options.jumper_b);
    }
    attach_i2c_devices(options.i2c_devices);

    cpu_->reset();
}

std::string parse_jumper(const std::string& text, std::string& a, std::string& b) {
    const size_t dash = text.find('-');
    const auto pin = [](const std::string& name) {
        for (unsigned i = 1; i <= 10; ++i) {
            if (name == "io" + std::to_string(i) || (i <= 5 && name == "rscan" + std::to_string(i))) {
                return true;
            }
        }
        return false;
    };
    if (dash == std::string::npos || !pin(text.substr(0, dash)) || !pin(text.substr(dash + 1))) {
        return "a jumper goes between two connector pins, e.g. io4-io5 or io4-rscan3 (io1..io10, rscan1..rscan5)";
    }
    a = text.substr(0, dash);
    b = text.substr(dash + 1);
    return "";
}

void QuorvexBoard::move_jumper(const std::string& a, const std::string& b) {
    std::string x, y;
    if (!parse_jumper(a + "-" + b, x, y).empty()) {
        throw std::invalid_argument("no connector pin " + a + " or " + b);
    }
    if (light_ && (a.rfind("rscan", 0) == 0 || b.rfind("rscan", 0) == 0)) {
        throw std::invalid_argument("a light board has no RS/CAN connector");
    }
    jumper_->connect(net(a), net(b));
}

// ADC1 measures the rails through their dividers, referenced to the 3.3 V rail (VDDA = VREF+ on
// this package); the DAC sets the regulators; TIM1 channel 1 drives the LED pin; TIM2 and TIM5
// serve the baud-rate detection and the 1-Wire master.
void QuorvexBoard::wire_analog() {
    const auto vref = [this] { return wiring_->rail_3v3(); };
    adc1_ = std::make_unique<Adc>(
        "ADC1", Adc::ADC1_BASE, Adc::ADC1_2_IRQ, [this] { return rcc_->adcclk_hz(); }, cpu_->irq(),
        scheduler_);
    adc1_->set_vref(vref);
    for (const auto& [channel, pin] : ADC_INPUTS) {
        Net* n = &net(pin);
        adc1_->set_input(channel, [n] { return n->floating() ? std::nan("") : n->voltage(); });
    }
    add(*adc1_);
    adc1_->set_clock_gate(rcc_->register_gate(RccBus::APB2, APB2_ADC1));
    rcc_->attach_reset(RccBus::APB2, APB2_ADC1, *adc1_);

    dac_ = std::make_unique<Dac>(
        "DAC", Dac::BASE, [this] { return rcc_->pclk1_hz(); }, scheduler_);
    dac_->set_vref(vref);
    dac_->on_output_change([this](unsigned ch) { set_dac_output(ch, dac_->output(ch)); });
    add(*dac_);
    dac_->set_clock_gate(rcc_->register_gate(RccBus::APB1, APB1_DAC));
    rcc_->attach_reset(RccBus::APB1, APB1_DAC, *dac_);

    tim1_ = std::make_unique<Timer>(
        "TIM1", Timer::TIM1_BASE, TimerKind::ADVANCED,
        std::vector<unsigned>{Timer::TIM1_BRK_IRQ, Timer::TIM1_UP_IRQ, Timer::TIM1_TRG_COM_IRQ,
                              Timer::TIM1_CC_IRQ},
        [this] { return rcc_->tim_pclk2_hz(); }, cpu_->irq(), scheduler_);
    add(*tim1_);
    tim1_->set_clock_gate(rcc_->register_gate(RccBus::APB2, APB2_TIM1));
    rcc_->attach_reset(RccBus::APB2, APB2_TIM1, *tim1_);
    // TIM1_CH1 on PA8 (no remap used on this board).
    gpio_[0]->connect_alternate(8, &tim1_->channel_output(1), &tim1_->channel_enable(1));

    const auto general = [this](const char* name, uint32_t base, unsigned irq, unsigned enable_bit) {
        auto timer = std::make_unique<Timer>(
            name, base, TimerKind::GENERAL, std::vector<unsigned>{irq},
            [this] { return rcc_->tim_pclk1_hz(); }, cpu_->irq(), scheduler_);
        add(*timer);
        timer->set_clock_gate(rcc_->register_gate(RccBus::APB1, enable_bit));
        rcc_->attach_reset(RccBus::APB1, enable_bit, *timer);
        return timer;
    };
    tim2_ = general("TIM2", Timer::TIM2_BASE, Timer::TIM2_IRQ, APB1_TIM2);
    tim5_ = general("TIM5", Timer::TIM5_BASE, Timer::TIM5_IRQ, APB1_TIM5);
    route_timers();
    afio_->on_remap([this] { route_timers(); });
}

// The timers' channel inputs listen to their pins' input stages, as every alternate-function input
// does. TIM1 CH1..CH4 on PA8..PA11 and TIM5 CH1..CH4 on PA0..PA3 (their remaps are not used on this
// board); TIM2 as AFIO_MAPR's TIM2_REMAP says (RM0008, TIM2 alternate function remapping).
void QuorvexBoard::route_timers() {
    struct PinRef {
        unsigned port, pin;
    };
    constexpr unsigned PA = 0, PB = 1;
    constexpr PinRef TIM2_PINS[4][4] = {
        {{PA, 0}, {PA, 1}, {PA, 2}, {PA, 3}},     // 00: no remap
        {{PA, 15}, {PB, 3}, {PA, 2}, {PA, 3}},    // 01: partial remap 1
        {{PA, 0}, {PA, 1}, {PB, 10}, {PB, 11}},   // 10: partial remap 2
        {{PA, 15}, {PB, 3}, {PB, 10}, {PB, 11}},  // 11: full remap
    };
    const unsigned remap = (afio_->mapr() >> Afio::MAPR_TIM2_REMAP_SHIFT) & 3;
    for (unsigned ch = 1; ch <= 4; ++ch) {
        const PinRef p = TIM2_PINS[remap][ch - 1];
        tim2_->attach_input(ch, &gpio_[p.port]->input(p.pin));
        tim1_->attach_input(ch, &gpio_[0]->input(7 + ch));
        tim5_->attach_input(ch, &gpio_[0]->input(ch - 1));
    }
}

QuorvexBoard::~QuorvexBoard() {
    flush_vcd();
}

void QuorvexBoard::set_faults(const BoardFaults& faults) {
    wiring_->set_faults(faults);
    apply_transceiver_faults();
    for (auto& port : gpio_) {
        port->set_vdd(wiring_->rail_3v3());
    }
}

void QuorvexBoard::set_dac_output(unsigned channel, std::optional<double> volts) {
    if (channel != 1 && channel != 2) {
        throw std::invalid_argument("no DAC channel " + std::to_string(channel));
    }
    dac_outputs_[channel - 1] = volts;
    route_dac(channel);
}

void QuorvexBoard::route_dac(unsigned channel) {
    const bool analog = gpio_[0]->analog_input(channel + 3);
    wiring_->set_dac_output(channel, analog ? dac_outputs_[channel - 1] : std::nullopt);
}

void QuorvexBoard::start_vcd(const std::string& path) {
    vcd_ = std::make_unique<VcdWriter>(path, scheduler_);
    for (unsigned port = 0; port < 5; ++port) {
        for (unsigned pin = 0; pin < GpioPort::PINS; ++pin) {
            vcd_->add(net(pin_name(port, pin)));
        }
    }
    for (unsigned i = 1; i <= 10; ++i) {
        vcd_->add(net("io" + std::to_string(i)));
    }
    for (unsigned i = 1; !light_ && i <= 5; ++i) {
        vcd_->add(net("rscan" + std::to_string(i)));
    }
    vcd_->start();
}

void QuorvexBoard::flush_vcd() {
    if (vcd_) {
        vcd_->flush();
    }
}

double QuorvexBoard::rail_voltage(const std::string& rail) {
    if (rail == "5V" || rail == "3V3" || rail == "io2" || rail == "io3") {
        return net(rail).voltage();
    }
    if (rail == "LV") {
        return net("io4").voltage();
    }
    if (rail == "HV") {
        return light_ ? std::nan("") : net("rscan1").voltage();
    }
    throw std::out_of_range("no rail " + rail);
}

std::string QuorvexBoard::status_line() {
    char text[128];
    const std::string hv =
        light_ ? ""
               : (wiring_->hv_regulator_on() ? "  HV: " + fixed2(rail_voltage("HV")) + "V" : "  HV: off");
    std::snprintf(text, sizeof text, "Quorvex  LED: %s  5V/3V3: %s  LV: %.2fV%s", leds().name(),
                  wiring_->outputs_on() ? "on" : "off", rail_voltage("LV"), hv.c_str());
    return text;
}

void QuorvexBoard::add(Peripheral& peripheral) {
    cpu_->map(peripheral);
    peripherals_.push_back(&peripheral);
}

void QuorvexBoard::route_usart1() {
    const bool remapped = afio_->mapr() & Afio::MAPR_USART1_REMAP;
    GpioPort& to = *gpio_[remapped ? 1 : 0];
    GpioPort& from = *gpio_[remapped ? 0 : 1];
    from.disconnect_alternate(remapped ? 9 : 6, &usart1_->tx());
    to.connect_alternate(remapped ? 6 : 9, &usart1_->tx(), &usart1_->tx_enable());
    // The receiver listens to the pin's input stage, not to the wire: an analog-mode pin gives it 0.
    usart1_->attach_rx(remapped ? &gpio_[1]->input(7) : &gpio_[0]->input(10));
}

Net& QuorvexBoard::net(const std::string& name) {
    auto it = nets_.find(name);
    if (it == nets_.end()) {
        throw std::out_of_range("no net " + name);
    }
    return *it->second;
}

// SYSRESETREQ resets the whole chip as the reset pin would, except the reset-cause flags.
void QuorvexBoard::system_reset() {
    ++system_resets_;
    for (Peripheral* p : peripherals_) {
        p->reset();
    }
    rcc_->record_reset(ResetCause::SOFTWARE);
    route_usart1();
    route_i2c();
    route_serial();
    route_timers();
    cpu_->reset();
}

BoardStop QuorvexBoard::run_until(cycles_t t) {
    if (last_stop_ != BoardStop::TIME) {
        return last_stop_;
    }
    for (;;) {
        const RunResult r = cpu_->run_until(t);
        switch (r.reason) {
        case StopReason::REACHED:
        case StopReason::IDLE:
        case StopReason::STOP_REQUESTED:
            if (cpu_->spinning()) {
                // An endless loop nothing can leave: a fault handler or the trap for unexpected
                // interrupts. The firmware is as good as dead, so the run ends here.
                fault_report_ = cpu_->spin_report();
                return last_stop_ = BoardStop::FAULT;
            }
            return last_stop_ = BoardStop::TIME;
        case StopReason::FAULT:
            fault_report_ = r.fault.to_string();
            return last_stop_ = BoardStop::FAULT;
        case StopReason::SYSTEM_RESET:
            system_reset();
            break;
        case StopReason::CORE_RESET:
            // The bootloader runs after a core reset: with every reset-cause flag cleared it stays
            // in DFU mode, otherwise it starts the image again.
            if (rcc_->reset_flags_clear()) {
                bootloader_report_ =
                    "firmware entered the DFU bootloader (core reset with the reset-cause flags cleared)";
                return last_stop_ = BoardStop::BOOTLOADER;
            }
            cpu_->reset();
            break;
        }
    }
}

bool QuorvexBoard::run_until(const std::function<bool()>& done, cycles_t timeout, cycles_t slice) {
    const cycles_t end = now() + timeout;
    while (!done()) {
        if (now() >= end) {
            return false;
        }
        if (run_until(std::min(end, now() + slice)) != BoardStop::TIME) {
            return done();
        }
    }
    return true;
}

void QuorvexBoard::console_type(const std::string& bytes) {
    if (usb_console_) {
        usb_enumerator_->send(bytes);
        return;
    }
    console_->send(std::string_view(bytes));
}

bool QuorvexBoard::console_typing() const {
    if (usb_console_) {
        return usb_enumerator_->sending();
    }
    return !console_->idle();
}

cycles_t QuorvexBoard::console_last_activity() const {
    if (usb_console_) {
        return usb_enumerator_->last_activity();
    }
    return console_->last_activity();
}

bool QuorvexBoard::delay_running() const {
    return cpu_->scs().systick_enabled();
}

bool QuorvexBoard::console_quiet(cycles_t idle, cycles_t since) const {
    if (console_typing() || delay_running()) {
        return false;
    }
    const cycles_t last = std::max({since, console_last_activity(), cpu_->scs().systick_stopped_at()});
    const cycles_t silent = now() - last;
    return silent >= 10 * idle || (silent >= idle && cpu_->sleeping());
}

uint64_t QuorvexBoard::unimplemented_count() const {
    uint64_t n = cpu_->unimplemented_count() + i2c_devices_unimplemented();
    for (const Peripheral* p : peripherals_) {
        n += p->unimplemented_count();
    }
    return n;
}

uint64_t QuorvexBoard::violation_count() const {
    uint64_t n = cpu_->violation_count() + i2c_devices_violations() + onewire_violations();
    for (const Peripheral* p : peripherals_) {
        n += p->violation_count();
    }
    return n;
}

} // namespace qxsim
