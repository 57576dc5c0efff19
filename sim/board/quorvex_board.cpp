#include "sim/board/quorvex_board.hpp"

#include <stdexcept>

#include "sim/cpu/cpu.hpp"
#include "sim/devices/serial_peer.hpp"
#include "sim/mcu/flash.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/rcc.hpp"
#include "sim/mcu/usart.hpp"

namespace qxsim {

namespace {

constexpr const char* PORT_NAMES = "ABCDE";
constexpr unsigned APB2_AFIO = 0;
constexpr unsigned APB2_GPIOA = 2;
constexpr unsigned APB2_USART1 = 14;

std::string pin_name(unsigned port, unsigned pin) {
    return std::string("P") + PORT_NAMES[port] + std::to_string(pin);
}

} // namespace

QuorvexBoard::QuorvexBoard(const BoardOptions& options) : light_(options.light) {
    for (unsigned port = 0; port < 5; ++port) {
        for (unsigned pin = 0; pin < GpioPort::PINS; ++pin) {
            const std::string name = pin_name(port, pin);
            nets_.emplace(name, std::make_unique<Net>(name));
        }
    }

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
    }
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

    // USART1 sits on PA9/PA10, or on PB6/PB7 when AFIO remaps it.
    route_usart1();
    afio_->on_remap([this] { route_usart1(); });

    // The console: a USB-serial adapter whose TX drives the MCU's RX pin and whose RX listens to
    // the MCU's TX pin, at the console's rate, 8N1. Its RX input has a pull-up, as such adapters
    // do, so the line stays idle while the MCU's TX pin floats (during and after a reset).
    net("PA9").drive(net("PA9").add_driver("console adapter RX pull-up"), Drive::PULL_UP);
    SerialFormat format;
    format.baud = options.console_baud;
    console_ = std::make_unique<SerialPeer>("console", scheduler_, net("PA10"), net("PA9"), format);
    console_->on_receive([this](const SerialFrame& frame) {
        if (frame.framing_error || frame.parity_error) {
            ++console_errors_;
            return;
        }
        if (console_sink_) {
            console_sink_(uint8_t(frame.value));
        }
    });

    cpu_->reset();
}

QuorvexBoard::~QuorvexBoard() = default;

void QuorvexBoard::add(Peripheral& peripheral) {
    cpu_->map(peripheral);
    peripherals_.push_back(&peripheral);
}

void QuorvexBoard::route_usart1() {
    const bool remapped = afio_->mapr() & Afio::MAPR_USART1_REMAP;
    gpio_[0]->connect_alternate(9, remapped ? nullptr : &usart1_->tx(),
                                remapped ? nullptr : &usart1_->tx_enable());
    gpio_[1]->connect_alternate(6, remapped ? &usart1_->tx() : nullptr,
                                remapped ? &usart1_->tx_enable() : nullptr);
    usart1_->attach_rx(remapped ? &net("PB7") : &net("PA10"));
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
    console_->send(std::string_view(bytes));
}

bool QuorvexBoard::console_typing() const {
    return !console_->idle();
}

cycles_t QuorvexBoard::console_last_activity() const {
    return console_->last_activity();
}

bool QuorvexBoard::delay_running() const {
    return cpu_->scs().systick_enabled();
}

uint64_t QuorvexBoard::unimplemented_count() const {
    uint64_t n = cpu_->unimplemented_count();
    for (const Peripheral* p : peripherals_) {
        n += p->unimplemented_count();
    }
    return n;
}

uint64_t QuorvexBoard::violation_count() const {
    uint64_t n = cpu_->violation_count();
    for (const Peripheral* p : peripherals_) {
        n += p->violation_count();
    }
    return n;
}

} // namespace qxsim
