// The SPI connection of the board: SPI2 on PB12 (NSS), PB13 (SCK), PB14 (MISO) and PB15 (MOSI), which
// the board routes to I/O pins 10, 8, 7 and 9, and the SPI device a user plugs onto those pins.
#include <stdexcept>

#include "sim/board/quorvex_board.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/devices/spi_flash.hpp"
#include "sim/devices/spi_register_device.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/rcc.hpp"
#include "sim/mcu/spi.hpp"

namespace qxsim {

namespace {
constexpr unsigned APB1_SPI2 = 14;
constexpr unsigned PIN_NSS = 12, PIN_SCK = 13, PIN_MISO = 14, PIN_MOSI = 15;
} // namespace

// Works on a local copy, so the caller's device stays untouched on an error. The result is an
// error text, and an empty string means success. For example "flash:mode=3" splits at the colon
// into the kind "flash" and the option "mode=3", which gives mode 3.
std::string parse_spi_device(const std::string& text, SpiDeviceOptions& device) {
    SpiDeviceOptions d;
    const size_t colon = text.find(':');
    // Without a colon, find returns npos and substr takes the whole text as the kind.
    const std::string kind = text.substr(0, colon);
    if (kind == "none") {
        d.kind = SpiDeviceKind::NONE;
    } else if (kind == "flash") {
        d.kind = SpiDeviceKind::FLASH;
    } else if (kind == "three-wire") {
        d.kind = SpiDeviceKind::THREE_WIRE;
        // The kind sets its default mode here, before the option is read, so that a "mode=" option
        // can still override it.
        d.mode = 3;
    } else if (kind == "fixed-mode") {
        d.kind = SpiDeviceKind::FIXED_MODE;
        d.mode = 1;
    } else {
        return "unknown SPI device '" + kind + "' (flash, three-wire, fixed-mode or none)";
    }
    if (colon != std::string::npos) {
        const std::string option = text.substr(colon + 1);
        // Exactly six characters: "mode=" and one digit. The length is tested before option[5] is
        // read, so "flash:" with nothing after the colon is refused here, and "none" takes no
        // option at all.
        if (d.kind == SpiDeviceKind::NONE || option.size() != 6 || option.compare(0, 5, "mode=") != 0 ||
            option[5] < '0' || option[5] > '3') {
            return "SPI device option '" + option + "': mode=0..3";
        }
        d.mode = unsigned(option[5] - '0');
        if (d.kind == SpiDeviceKind::FLASH && d.mode != 0 && d.mode != 3) {
            return "the flash works in SPI mode 0 or 3";
        }
    }
    device = d;
    return "";
}

// Needs cpu_, rcc_ and gpio_ to exist already, since it takes the interrupt input, clock gate and
// port B from them.
void QuorvexBoard::wire_spi(const BoardOptions& options) {
    spi2_ = std::make_unique<Spi>(
        "SPI2", Spi::SPI2_BASE, Spi::SPI2_IRQ, true, [this] { return rcc_->pclk1_hz(); }, cpu_->irq(),
        scheduler_);
    add(*spi2_);
    spi2_->set_clock_gate(rcc_->register_gate(RccBus::APB1, APB1_SPI2));
    rcc_->attach_reset(RccBus::APB1, APB1_SPI2, *spi2_);

    GpioPort& port_b = *gpio_[1];
    port_b.connect_alternate(PIN_SCK, &spi2_->sck(), &spi2_->sck_enable());
    port_b.connect_alternate(PIN_MOSI, &spi2_->mosi(), &spi2_->mosi_enable());
    port_b.connect_alternate(PIN_NSS, &spi2_->nss(), &spi2_->nss_enable());
    // The receiver and the mode-fault detector listen to the pins' input stages.
    spi2_->attach_miso(&port_b.input(PIN_MISO));
    spi2_->attach_mosi_input(&port_b.input(PIN_MOSI));
    spi2_->attach_nss(&port_b.input(PIN_NSS));

    // Named from the device's side: its sdi is on MOSI's pin (io9) and its sdo on MISO's (io7).
    SpiTargetPins pins;
    pins.sck = &net("io8");
    pins.sdi = &net("io9");
    pins.sdo = &net("io7");
    pins.cs = &net("io10");
    const SpiDeviceOptions& device = options.spi_device;
    switch (device.kind) {
    case SpiDeviceKind::NONE:
        break;
    case SpiDeviceKind::FLASH:
        spi_device_ = std::make_unique<SpiFlash>("SPI flash", pins, scheduler_, device.mode);
        break;
    case SpiDeviceKind::THREE_WIRE:
        // Both data directions share io9, so this device leaves io7 alone.
        pins.sdo = pins.sdi;
        spi_device_ = std::make_unique<SpiRegisterDevice>("3-wire SPI device", pins, device.mode,
                                                          SPI_THREE_WIRE_IDENTITY);
        break;
    case SpiDeviceKind::FIXED_MODE:
        spi_device_ = std::make_unique<SpiRegisterDevice>("SPI register device", pins, device.mode,
                                                          SPI_FIXED_MODE_IDENTITY);
        break;
    }
}

} // namespace qxsim
