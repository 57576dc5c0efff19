#pragma once
// The line transceivers between 3.3 V logic nets and a serial cable, as the full board carries them on
// its RS/CAN connector and as a device at the cable's other end has them too.
//
// RS-232 (MAX3232 class, 3.3 V supply, two drivers and two receivers), inverting:
//   driver: a logic high on its input puts -5.4 V (mark) on its output, a low +5.4 V (space), behind
//       150 ohm (at least +-5 V into 3 kohm); while the transceiver is off the output is high impedance;
//   receiver: its input is 5 kohm to ground, powered or not, so an open input reads 0 V, which is a
//       mark; above 1.5 V the output goes low, below 1.2 V high, in between it keeps its level
//       (hysteresis); while off the output is high impedance.
//   The board gates the whole part with two controls: it works only while its active-low control
//   (PB5) is low and its active-high control (PC15) is high.
// RS-485/422 (MAX3485 class, 3.3 V, half duplex):
//   driver, while DE is high: DI high puts A at 3.2 V and B at 0.1 V, DI low the reverse, each behind
//       20 ohm (1.8 V differential into 54 ohm); while DE is low A and B are high impedance;
//   receiver, while /RE is low: RO high when VA - VB >= +200 mV, low when <= -200 mV, unchanged in
//       between; an open input sits at its input network's bias (1 V), and with both inputs open the
//       output is high (open-circuit fail-safe); while /RE is high RO is high impedance.
//   A bus that no driver holds floats: the VCD shows z.
// CAN (MCP2551 class, 5 V supply, high-speed):
//   TXD has an internal pull-up to VCC (so an open-drain controller output works); it is dominant
//       below 0.3 VCC and recessive above 0.7 VCC, keeping its state in between;
//   Rs above 0.75 VCC is standby: the transmitter is off and, as in the low-power mode of parts of
//       this class, the bus is no longer biased (high impedance); the receiver still works;
//   recessive (normal mode): CANH and CANL each biased to VCC / 2 behind the common-mode input
//       resistance (10 kohm, within the datasheet's 5 to 50 kohm); dominant: CANH at 3.5 V and
//       CANL at 1.5 V behind 25 ohm each (2 V differential);
//   receiver: RXD low (dominant) when VCANH - VCANL >= 0.9 V, high at or below 0.5 V, unchanged in
//       between; RXD is a push-pull output to VCC, driven in every mode;
//   a TXD held dominant for longer than the permanent-dominant time-out (1.25 ms) switches the
//       transmitter off until TXD is recessive again, so a stuck controller cannot block the bus.
// Every part can be dead (a fault: unpowered or broken): it then drives none of its outputs.
// Propagation delays (a few hundred ns) are not modelled: an output follows its input at once.
#include <memory>
#include <string>
#include <vector>

#include "sim/core/net.hpp"

namespace qxsim {

class Rs232Transceiver {
  public:
    static constexpr double VCC = 3.3;
    static constexpr double DRIVER_VOLTS = 5.4;
    static constexpr double DRIVER_OHMS = 150.0;
    static constexpr double RECEIVER_INPUT_OHMS = 5e3;
    static constexpr double RECEIVER_RISING = 1.5;
    static constexpr double RECEIVER_FALLING = 1.2;

    // Any net may be null (a channel not wired). The part takes a driver slot on each net it drives.
    struct Wiring {
        Net* t1_in = nullptr;
        Net* t1_out = nullptr;
        Net* t2_in = nullptr;
        Net* t2_out = nullptr;
        Net* r1_in = nullptr;
        Net* r1_out = nullptr;
        Net* r2_in = nullptr;
        Net* r2_out = nullptr;
    };

    Rs232Transceiver(std::string name, const Wiring& wiring, bool enabled);
    ~Rs232Transceiver();
    Rs232Transceiver(const Rs232Transceiver&) = delete;
    Rs232Transceiver& operator=(const Rs232Transceiver&) = delete;

    void set_enabled(bool on);
    bool enabled() const { return enabled_; }
    void set_dead(bool dead);

  private:
    struct Driver {
        Net* in = nullptr;
        Net* out = nullptr;
        Net::DriverId id = 0;
    };
    struct Receiver {
        Net* in = nullptr;
        Net* out = nullptr;
        Net::DriverId id = 0;
        bool level = true; // the output level the hysteresis holds
    };
    void update_driver(Driver& d);
    void update_receiver(Receiver& r);

    bool enabled_;
    bool dead_ = false;
    Driver drivers_[2];
    Receiver receivers_[2];
    std::shared_ptr<Rs232Transceiver*> self_;
};

class Rs485Transceiver {
  public:
    static constexpr double VCC = 3.3;
    static constexpr double DRIVER_HIGH = 3.2;
    static constexpr double DRIVER_LOW = 0.1;
    static constexpr double DRIVER_OHMS = 20.0;
    static constexpr double THRESHOLD = 0.2;
    static constexpr double OPEN_INPUT_BIAS = 1.0;

    struct Wiring {
        Net* di = nullptr;
        Net* ro = nullptr;
        Net* a = nullptr;
        Net* b = nullptr;
    };

    Rs485Transceiver(std::string name, const Wiring& wiring);
    ~Rs485Transceiver();
    Rs485Transceiver(const Rs485Transceiver&) = delete;
    Rs485Transceiver& operator=(const Rs485Transceiver&) = delete;

    void set_driver_enabled(bool on);
    void set_receiver_enabled(bool on);
    void set_dead(bool dead);
    bool driver_enabled() const { return driver_on_; }
    bool receiver_enabled() const { return receiver_on_; }
    // The differential voltage the receiver sees (open inputs at their bias).
    double differential() const;

  private:
    void update_driver();
    void update_receiver();

    Wiring w_;
    Net::DriverId a_id_ = 0, b_id_ = 0, ro_id_ = 0;
    bool driver_on_ = false;
    bool receiver_on_ = false;
    bool dead_ = false;
    bool level_ = true;
    std::shared_ptr<Rs485Transceiver*> self_;
};

class CanTransceiver {
  public:
    static constexpr double VCC = 5.0;
    static constexpr double TXD_PULL_UP_OHMS = 25e3;
    static constexpr double INPUT_LOW_BELOW = 0.3 * VCC;
    static constexpr double INPUT_HIGH_ABOVE = 0.7 * VCC;
    static constexpr double STANDBY_ABOVE = 0.75 * VCC;
    static constexpr double RECESSIVE_VOLTS = VCC / 2;
    static constexpr double INPUT_OHMS = 10e3;
    static constexpr double CANH_DOMINANT = 3.5;
    static constexpr double CANL_DOMINANT = 1.5;
    static constexpr double DRIVER_OHMS = 25.0;
    static constexpr double DOMINANT_ABOVE = 0.9;
    static constexpr double RECESSIVE_BELOW = 0.5;
    static constexpr cycles_t DOMINANT_TIMEOUT = ticks_from_us(1250);

    struct Wiring {
        Net* txd = nullptr;
        Net* rxd = nullptr;
        Net* rs = nullptr; // standby control
        Net* canh = nullptr;
        Net* canl = nullptr;
    };

    CanTransceiver(std::string name, const Wiring& wiring, Scheduler& scheduler);
    ~CanTransceiver();
    CanTransceiver(const CanTransceiver&) = delete;
    CanTransceiver& operator=(const CanTransceiver&) = delete;

    void set_dead(bool dead);
    bool standby() const { return standby_; }
    // The transmitter puts a dominant level on the bus now.
    bool transmitting() const { return transmitting_; }
    // The permanent-dominant time-out has switched the transmitter off.
    bool timed_out() const { return timed_out_; }
    // RXD's level: false while the bus is dominant.
    bool rxd_level() const { return level_; }

  private:
    void update_inputs();
    void update_bus();
    void update_receiver();

    Wiring w_;
    Scheduler& scheduler_;
    Net::DriverId txd_pull_ = 0, rxd_id_ = 0, canh_id_ = 0, canl_id_ = 0;
    Scheduler::EventId timeout_event_ = 0;
    bool dead_ = false;
    bool standby_ = true;
    bool txd_dominant_ = false;
    bool timed_out_ = false;
    bool transmitting_ = false;
    bool level_ = true;
    std::shared_ptr<CanTransceiver*> self_;
};

} // namespace qxsim
