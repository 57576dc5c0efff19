#pragma once
// Devices on an I2C bus, as the I2C-bus standard (UM10204) describes a target.
//
// I2cTarget is what a device implements: its address (7 or 10 bits) and four reactions (address ->
// ack, write -> ack, read -> byte, stop), plus an optional clock stretch after each acknowledged byte.
// I2cBus is the engine shared by all the targets on one pair of nets: it watches SCL and SDA, finds
// start and stop conditions, shifts bits in on the rising edges of SCL and out on the falling ones,
// matches addresses, drives the acknowledge and the read bits on SDA and stretches SCL, through its own
// open-drain driver slots on both nets. A byte that no target acknowledges is left to the pull-up (NAK).
// It also measures the SCL low and high periods inside transfers, for the timing checks of the tests.
//
// SdaHolder is the classic stuck bus: a target that was cut off in the middle of a read keeps SDA low
// until the master clocks out the rest of its byte.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class I2cTarget {
  public:
    virtual ~I2cTarget() = default;
    // The address: 7 bits, or 10 bits when ten_bit() is true.
    virtual uint16_t address() const = 0;
    virtual bool ten_bit() const { return false; }
    // The master addressed this target (after a start or a repeated start): ack or not.
    virtual bool on_address(bool read) = 0;
    // A byte written by the master: ack or not.
    virtual bool on_write(uint8_t byte) = 0;
    // The next byte the master reads.
    virtual uint8_t on_read() = 0;
    // The master's acknowledge of the byte just read (false: NAK, the last byte).
    virtual void on_read_ack(bool /*ack*/) {}
    // A stop condition, or a repeated start, ends the transfer with this target.
    virtual void on_stop() = 0;
    // A repeated start ended it; a target that tells the two apart (a write committed only on a
    // stop) overrides this.
    virtual void on_repeated_start() { on_stop(); }
    // How long to hold SCL low after the acknowledge clock of each byte: 0 none, NEVER for good.
    virtual cycles_t stretch() { return 0; }
};

class I2cBus {
  public:
    I2cBus(std::string name, Scheduler& scheduler, Net& scl, Net& sda);
    ~I2cBus();
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;

    const std::string& name() const { return name_; }
    // The target must outlive the bus or be detached first.
    void attach(I2cTarget& target);
    void detach(I2cTarget& target);

    // What the engine saw, for tests and traces.
    uint64_t starts() const { return starts_; }
    uint64_t stops() const { return stops_; }
    // The shortest SCL low and high periods between a start and its stop (NEVER before any).
    cycles_t min_scl_low() const { return min_low_; }
    cycles_t min_scl_high() const { return min_high_; }
    void clear_timing() { min_low_ = min_high_ = NEVER; }

  private:
    enum class State : uint8_t { IDLE, ADDRESS, SECOND_ADDRESS, WRITE, READ, IGNORE };

    void scl_changed(bool level);
    void sda_changed(bool level);
    void start_condition();
    void stop_condition();
    void byte_received();
    void after_ack_clock();
    void drive_sda(bool low);
    void hold_scl(cycles_t ticks);
    I2cTarget* find(uint16_t address, bool ten_bit) const;
    bool any_ten_bit_with(unsigned high_bits) const;

    std::string name_;
    Scheduler& scheduler_;
    Net& scl_;
    Net& sda_;
    Net::DriverId scl_driver_;
    Net::DriverId sda_driver_;
    std::vector<I2cTarget*> targets_;

    State state_ = State::IDLE;
    I2cTarget* active_ = nullptr;
    I2cTarget* last_ten_bit_ = nullptr; // the 10-bit target addressed last, for a read after Sr
    unsigned header_high_ = 0;
    unsigned bit_ = 0; // bits of the current byte clocked in or out, 8 = acknowledge clock
    uint8_t shift_ = 0;
    bool acking_ = false;      // we drive the acknowledge of the current byte
    bool read_ack_ = false;    // the master's acknowledge of the byte read
    bool address_ack_ = false; // the acknowledge clock just ended was an address byte's
    uint8_t shift_out_ = 0;    // the byte being read by the master
    uint64_t starts_ = 0;
    uint64_t stops_ = 0;
    cycles_t last_scl_edge_ = 0;
    cycles_t min_low_ = NEVER;
    cycles_t min_high_ = NEVER;
    Scheduler::EventId stretch_event_ = 0;
    std::shared_ptr<I2cBus*> self_;
};

// A target that holds SDA low until `pulses` falling edges of SCL have clocked it free.
class SdaHolder {
  public:
    SdaHolder(Scheduler& scheduler, Net& scl, Net& sda);
    ~SdaHolder();
    void hold(unsigned pulses);
    bool holding() const { return pulses_left_ > 0; }

  private:
    Net& sda_;
    Net::DriverId driver_;
    unsigned pulses_left_ = 0;
    std::shared_ptr<SdaHolder*> self_;
};

// A plain test target: ACK or NAK chosen per byte, bytes to read, clock stretching, and a log of what
// it saw ("S", "A50W", "W12", "R34", "n" for the master's NAK, "P").
class TestTarget : public I2cTarget {
  public:
    explicit TestTarget(uint16_t address, bool ten_bit = false) : address_(address), ten_bit_(ten_bit) {}
    uint16_t address() const override { return address_; }
    bool ten_bit() const override { return ten_bit_; }
    bool on_address(bool read) override;
    bool on_write(uint8_t byte) override;
    uint8_t on_read() override;
    void on_read_ack(bool ack) override;
    void on_stop() override;
    cycles_t stretch() override { return stretch_; }

    bool ack_address = true;
    // Written byte n (0-based, counted over the target's life) is not acknowledged when in this list.
    std::vector<unsigned> nak_writes;
    std::vector<uint8_t> read_data; // read in turn; 0xFF once used up
    std::vector<uint8_t> written;
    std::string log;
    cycles_t stretch_ = 0;

  private:
    uint16_t address_;
    bool ten_bit_;
    size_t read_index_ = 0;
};

} // namespace qxsim
