#pragma once
// The general-purpose I/O ports GPIOA..GPIOG (0x40010800 + 0x400 * n) and the alternate-function I/O
// block AFIO (0x40010000) of the STM32F103.
//
// Each pin sits on a net of the board and drives it as its configuration says:
//   input analog / floating          -> not driving
//   input pull-up/pull-down (CNF=10)  -> weak pull, up when the ODR bit is 1, down when it is 0
//   output push-pull                  -> strong high or low from ODR
//   output open-drain                 -> strong low when the ODR bit is 0, released when 1
//   alternate-function push-pull/OD   -> the same, from the peripheral's output signal
// A drive changes at the very register write that changes it, so the order of the writes (latch
// before mode, or mode before latch) is visible on the net.
//
// An alternate-function output is driven by the signal of the peripheral connected to the pin. While
// that peripheral does not drive its output (its enable signal is low, e.g. a USART with its transmitter
// disabled) the pin returns to its I/O port configuration: it drives the ODR latch, with the output type
// (push-pull or open-drain) of its mode. A pin configured as an alternate-function output with no
// peripheral connected at all does the same, and the configuration is counted as unimplemented: the
// peripheral behind it is not modelled.
//
// Inputs: each pin's Schmitt trigger reads the net's voltage against the thresholds at the port's
// VDD (VIL max 0.28*(VDD-2)+0.8 V, VIH min 0.41*(VDD-2)+1.3 V); between them the input keeps its
// last level, and a floating net reads low. The trigger is off in analog mode: the input data
// register and the alternate-function inputs then read 0. Alternate-function inputs (a USART's RX)
// take the trigger's output whatever else the pin's configuration says; input(pin) is that signal
// as a net a peripheral model listens to.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/peripheral.hpp"

namespace qxsim {

class GpioPort : public Peripheral {
  public:
    static constexpr uint32_t BASE_A = 0x40010800;
    static constexpr uint32_t STRIDE = 0x400;
    static constexpr unsigned PINS = 16;

    static constexpr uint32_t CRL = 0x00;
    static constexpr uint32_t CRH = 0x04;
    static constexpr uint32_t IDR = 0x08;
    static constexpr uint32_t ODR = 0x0C;
    static constexpr uint32_t BSRR = 0x10;
    static constexpr uint32_t BRR = 0x14;
    static constexpr uint32_t LCKR = 0x18;
    static constexpr uint32_t LCKK = 1u << 16;

    // index 0 = GPIOA ... 6 = GPIOG. `nets` are the board's nets of pins 0..15; a null entry is an
    // unbonded pin, which gets a net of its own. The port takes one driver slot on each net.
    GpioPort(unsigned index, const std::array<Net*, PINS>& nets);
    ~GpioPort() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // CRL/CRH to 0x44444444 (floating inputs), ODR 0, the lock released. Debug-port overrides stay
    // (they belong to AFIO's SWJ_CFG).
    void reset() override;

    // A peripheral output a pin puts on its net in alternate-function mode, and optionally the signal
    // that says whether the peripheral drives it at all (high = drives; none: always). Several
    // peripherals may share a pin (USART3 TX and I2C2 SCL on PB10): the one that drives reaches the
    // net, and two at once is a violation, as the manual asks that only one be enabled. Connecting
    // an output again replaces its enable. Signals must outlive the port or be disconnected first.
    void connect_alternate(unsigned pin, Signal* output, Signal* enable = nullptr);
    void disconnect_alternate(unsigned pin, Signal* output);
    // The debug port (JTAG/SWD) takes a pin over whatever its configuration says: `drive` is what the
    // pin does meanwhile; nullopt gives the pin back to the port. Called by Afio.
    void set_debug_function(unsigned pin, std::optional<Drive> drive);

    // Called with the pin after every change of a pin's MODE/CNF field (and at reset).
    void on_config_change(std::function<void(unsigned pin)> l) { config_listeners_.push_back(std::move(l)); }
    bool analog_input(unsigned pin) const { return analog(pin); }

    // The supply of the port's output drivers and input thresholds (the board's 3.3 V rail).
    void set_vdd(double volts);
    double vdd() const { return vdd_; }

    unsigned index() const { return index_; }
    Net& net(unsigned pin) const { return *nets_[pin]; }
    // The pin's input as alternate-function inputs see it (the Schmitt trigger's output).
    Net& input(unsigned pin) const { return *inputs_[pin]; }
    // The level the pin's Schmitt trigger holds (what IDR shows unless the pin is analog).
    bool schmitt_level(unsigned pin) const { return (schmitt_ >> pin) & 1; }
    // What the pin drives on its net now.
    Drive drive_of(unsigned pin) const { return nets_[pin]->drive_of(driver_[pin]); }
    // The 4-bit MODE/CNF field of the pin.
    unsigned config_of(unsigned pin) const { return (cr_[pin / 8] >> (4 * (pin % 8))) & 0xF; }
    uint16_t odr() const { return odr_; }
    bool locked() const { return lock_state_ == LockState::LOCKED; }

  private:
    enum class LockState : uint8_t { OPEN, WROTE_1, WROTE_0, WROTE_1_AGAIN, LOCKED };
    struct Alternate {
        Signal* output = nullptr;
        Signal* enable = nullptr;
    };

    uint32_t register_value(uint32_t offset);
    void write_register(uint32_t offset, uint32_t value);
    void write_config(unsigned half, uint32_t value);
    void write_lckr(uint32_t value);
    Drive compute_drive(unsigned pin) const;
    void update_pin(unsigned pin);
    void drive_pin(unsigned pin);
    void update_all();
    bool analog(unsigned pin) const;
    void config_changed(const std::array<uint32_t, 2>& old);
    void sample_input(unsigned pin);
    void update_input(unsigned pin);

    unsigned index_;
    std::array<Net*, PINS> nets_{};
    std::array<std::unique_ptr<Net>, PINS> own_nets_{};
    std::array<Net::DriverId, PINS> driver_{};
    std::array<std::unique_ptr<Net>, PINS> inputs_{};
    uint16_t schmitt_ = 0;
    std::vector<std::function<void(unsigned)>> config_listeners_;
    double vdd_ = electrical::LOGIC_SUPPLY;
    // The input thresholds at vdd_ (electrical::vil_max and vih_min of it).
    double vil_ = electrical::vil_max(electrical::LOGIC_SUPPLY);
    double vih_ = electrical::vih_min(electrical::LOGIC_SUPPLY);
    // The alternate-function sources of each pin, in the order they were connected.
    std::array<std::vector<Alternate>, PINS> alternate_{};
    std::vector<std::pair<Signal*, unsigned>> listened_;
    uint16_t alternate_clash_ = 0; // pins where two sources drive at once
    std::array<std::optional<Drive>, PINS> debug_{};
    std::array<uint32_t, 2> cr_{};
    uint16_t odr_ = 0;
    uint16_t lck_ = 0;
    LockState lock_state_ = LockState::OPEN;
    uint16_t lock_sequence_bits_ = 0;
    // The net and signal listeners may outlive the port: they hold this cell, which the destructor
    // empties, and look into it before touching the port (a plain load, where a weak pointer's lock
    // costs two atomic operations at every edge).
    std::shared_ptr<GpioPort*> self_;
};

// AFIO: the event output, the remapping of peripheral pins (MAPR, MAPR2), the debug port
// configuration (SWJ_CFG) and the EXTI line sources. Ports A and B are given so that the debug port
// can hold PA13/PA14/PA15/PB3/PB4 as SWJ_CFG says; after reset the full SWJ port owns them:
// JTMS/SWDIO (PA13) pull-up, JTCK/SWCLK (PA14) pull-down, JTDI (PA15) pull-up, JTDO (PB3) floating,
// NJTRST (PB4) pull-up.
class Afio : public Peripheral {
  public:
    static constexpr uint32_t BASE = 0x40010000;
    static constexpr uint32_t SIZE = 0x400;

    static constexpr uint32_t EVCR = 0x00;
    static constexpr uint32_t MAPR = 0x04;
    static constexpr uint32_t EXTICR1 = 0x08;
    static constexpr uint32_t MAPR2 = 0x1C;

    static constexpr uint32_t MAPR_USART1_REMAP = 1u << 2;
    static constexpr uint32_t MAPR_USART2_REMAP = 1u << 3;
    static constexpr unsigned MAPR_USART3_REMAP_SHIFT = 4;
    static constexpr unsigned MAPR_TIM2_REMAP_SHIFT = 8;
    static constexpr unsigned MAPR_SWJ_CFG_SHIFT = 24;
    static constexpr unsigned SWJ_FULL = 0, SWJ_NO_NJTRST = 1, SWJ_JTAG_OFF = 2, SWJ_OFF = 4;

    Afio(GpioPort& port_a, GpioPort& port_b);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // The remap fields of MAPR (SWJ_CFG excluded: it is write-only, see swj_cfg()).
    uint32_t mapr() const { return mapr_; }
    uint32_t mapr2() const { return mapr2_; }
    unsigned swj_cfg() const { return swj_cfg_; }
    // The port (0 = A ... 6 = G) whose pin `line` feeds EXTI line `line`.
    unsigned exti_source(unsigned line) const { return (exticr_[line / 4] >> (4 * (line % 4))) & 0xF; }
    // Called after a change of MAPR's remap fields or MAPR2, so the board can re-route peripheral pins.
    void on_remap(std::function<void()> listener) { remap_listeners_.push_back(std::move(listener)); }

  private:
    uint32_t register_value(uint32_t offset) const;
    void write_register(uint32_t offset, uint32_t value);
    void apply_debug_port();
    void remapped();

    GpioPort& port_a_;
    GpioPort& port_b_;
    uint32_t evcr_ = 0;
    uint32_t mapr_ = 0;
    uint32_t mapr2_ = 0;
    unsigned swj_cfg_ = SWJ_FULL;
    std::array<uint32_t, 4> exticr_{};
    std::vector<std::function<void()>> remap_listeners_;
};

} // namespace qxsim
