// The board's USB port: the USB peripheral on PA11 (D-) and PA12 (D+), the D+ pull-up fitted on the
// board, and the host at the other end of the cable.
//
// The pull-up is external, so D+ is high (a full-speed device present) whenever nothing drives PA12
// low: once powered (CNTR.PDWN clear) the transceiver owns both pins whatever their GPIO
// configuration; before that, PA12 as a push-pull output driven low holds D+ low, which the host
// sees as a disconnection, and PA12 left a floating input lets the pull-up announce a device that
// does not answer yet.
#include <optional>

#include "sim/board/quorvex_board.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/devices/usb_enumerator.hpp"
#include "sim/devices/usb_host.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/rcc.hpp"
#include "sim/mcu/usb.hpp"

namespace qxsim {

namespace {
constexpr unsigned APB1_USB = 23;
constexpr unsigned PIN_DM = 11, PIN_DP = 12;
} // namespace

void QuorvexBoard::wire_usb(const BoardOptions& options) {
    usb_ = std::make_unique<UsbFs>(cpu_->irq(), scheduler_, [this] { return rcc_->usb_kernel_clock_hz(); });
    add(*usb_);
    add(usb_->packet_memory());
    usb_->set_clock_gate(rcc_->register_gate(RccBus::APB1, APB1_USB));
    usb_->packet_memory().set_clock_gate(rcc_->register_gate(RccBus::APB1, APB1_USB));
    rcc_->attach_reset(RccBus::APB1, APB1_USB, *usb_);

    Net& dp = net("PA12");
    Net& dm = net("PA11");
    dp.drive(dp.add_driver("D+ 1.5 kOhm pull-up"), Drive::PULL_UP);
    if (options.usb_host) {
        dm.drive(dm.add_driver("host D- 15 kOhm pull-down"), Drive::PULL_DOWN);
    }
    usb_->transceiver_on().on_change([this](bool on) {
        const std::optional<Drive> owned = on ? std::optional<Drive>(Drive::NONE) : std::nullopt;
        gpio_[0]->set_debug_function(PIN_DM, owned);
        gpio_[0]->set_debug_function(PIN_DP, owned);
    });
    usb_->set_attach_sense([&dp] { return dp.level(); });

    if (!options.usb_host) {
        return;
    }
    usb_host_ = std::make_unique<UsbHost>(scheduler_, *usb_);
    dp.on_change([this](bool) { usb_host_->attach_changed(); });
    usb_enumerator_ = std::make_unique<UsbEnumerator>(scheduler_, *usb_host_);
    usb_console_ = options.usb_console;
    usb_enumerator_->on_data([this](const uint8_t* data, size_t n) {
        if (console_sink_ && usb_console_) {
            for (size_t i = 0; i < n; ++i) {
                console_sink_(data[i]);
            }
        }
    });
}

} // namespace qxsim
