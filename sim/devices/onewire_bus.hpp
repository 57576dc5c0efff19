#pragma once
// 1-Wire devices at standard speed, as Maxim's 1-Wire timing notes (AN126, AN937) and the DS18B20
// datasheet describe them.
//
// OneWireBus is what all the devices on one line share: it watches the line's level over virtual
// time, tells a reset pulse (low >= 480 us) from a time slot (the master's falling edge), hands each
// slot to every device, and gives each device its own open-drain driver on the net. It also measures
// what the master puts on the line, per kind of interval, against the standard-speed windows, and
// counts every interval outside its window as a violation:
//   reset low >= 480 us; reset high (release to the next slot) >= 480 us; write-0 low 60..120 us;
//   write-1 low and read low 1..15 us (a read's low is measured only when no device held the line);
//   recovery (release to the next falling edge) >= 1 us; slot (falling edge to falling edge, for
//   slots that follow each other within 240 us) >= 61 us. A low between 15 and 60 us, or between
//   120 and 480 us, is neither a slot nor a reset: a violation of the kind it is closest to.
// The bus judges the line only while at least one device is attached, as the devices see it: a bus
// with no device ignores every edge (the pin may carry another peripheral's traffic), and the
// first device attached starts timing from the next falling edge.
// A device answers in a slot the way the standard lets the slowest master still read it: it samples
// a written bit 30 us after the falling edge (the window is 15..60 us) and holds a 0 it sends for
// 25 us (valid at least until the master's 15 us sample); after a reset it waits 30 us and pulls the
// presence pulse for 120 us (windows 15..60 and 60..240 us).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class OneWireBus;

// One kind of interval the master times, with what was measured.
enum class OneWireInterval : uint8_t {
    RESET_LOW,
    RESET_HIGH,
    WRITE0_LOW,
    WRITE1_LOW,
    READ_LOW,
    RECOVERY,
    SLOT,
    COUNT,
};
const char* onewire_interval_name(OneWireInterval kind);

struct OneWireStat {
    uint64_t count = 0;
    uint64_t violations = 0;
    double min_us = 0.0;
    double max_us = 0.0;
};

// What a device does in the slot that has just begun.
enum class OneWireRole : uint8_t {
    IGNORE,  // deselected, or nothing to say: the slot passes by
    RECEIVE, // the master writes: sample the line 30 us in
    SEND0,   // the master reads a 0: hold the line low for 25 us
    SEND1,   // the master reads a 1: leave the line alone
};

class OneWireDevice {
  public:
    virtual ~OneWireDevice() = default;
    virtual std::string name() const = 0;
    // A reset pulse ended: forget the transaction; true to answer with a presence pulse.
    virtual bool on_reset() = 0;
    // A slot begins: what the device does in it.
    virtual OneWireRole on_slot() = 0;
    // The slot's bit: what the device sampled (RECEIVE) or sent (SEND0/SEND1).
    virtual void on_bit(bool bit) = 0;
    // Line voltage changes, for devices that draw power from the line.
    virtual void on_line_change(double /*volts*/) {}

  protected:
    friend class OneWireBus;
    OneWireBus* bus_ = nullptr;
    Net::DriverId driver_ = 0;
};

class OneWireBus {
  public:
    static constexpr double US = double(TICKS_PER_SECOND) / 1e6;
    static constexpr cycles_t WRITE_SAMPLE = ticks_from_us(30);
    static constexpr cycles_t READ_HOLD = ticks_from_us(25);
    static constexpr cycles_t PRESENCE_WAIT = ticks_from_us(30);
    static constexpr cycles_t PRESENCE_LOW = ticks_from_us(120);

    OneWireBus(std::string name, Scheduler& scheduler, Net& line);
    ~OneWireBus();
    OneWireBus(const OneWireBus&) = delete;
    OneWireBus& operator=(const OneWireBus&) = delete;

    // The device must outlive the bus.
    void attach(OneWireDevice& device);
    const std::vector<OneWireDevice*>& devices() const { return devices_; }
    Net& line() { return line_; }
    Scheduler& scheduler() { return scheduler_; }

    // Pull-downs and loads of a device on its own driver.
    void device_drive_low(OneWireDevice& device, bool low);
    void device_load(OneWireDevice& device, double ohms); // 0: none

    const OneWireStat& stat(OneWireInterval kind) const { return stats_[size_t(kind)]; }
    uint64_t violations() const;
    uint64_t resets() const { return resets_; }
    uint64_t presence_pulses() const { return presence_pulses_; }
    uint64_t slots() const { return slots_; }
    // One line per interval kind: "write0 low: 72 x, 62.4..62.9 us, 0 violations".
    std::string report() const;

  private:
    void on_level(bool level);
    void master_fall(cycles_t t);
    void master_rise(cycles_t t);
    void measure(OneWireInterval kind, cycles_t ticks, bool ok);
    void sample_slot(uint64_t slot_id);

    std::string name_;
    Scheduler& scheduler_;
    Net& line_;
    std::vector<OneWireDevice*> devices_;
    std::vector<OneWireRole> roles_;
    std::array<OneWireStat, size_t(OneWireInterval::COUNT)> stats_{};

    bool level_ = false;
    bool synced_ = true;          // a master falling edge was seen since the first device attached
    bool device_fall_ = false;    // the current low period was started by a device
    bool device_held_ = false;    // some device pulled the line during the current low period
    bool presence_ = false;       // inside the presence window after a reset
    cycles_t fall_ = 0;           // last master falling edge
    cycles_t rise_ = 0;           // last master rising edge (end of its low)
    bool have_rise_ = false;
    bool after_reset_ = false;    // the last master low was a reset pulse
    bool have_slot_ = false;      // a slot started, for the slot-to-slot interval
    cycles_t slot_start_ = 0;
    uint64_t slot_id_ = 0;
    uint64_t resets_ = 0;
    uint64_t presence_pulses_ = 0;
    uint64_t slots_ = 0;
    std::vector<Net::DriverId> low_drivers_;
};

} // namespace qxsim
