#pragma once
// The base of every memory-mapped model: its address window, its clock gate, its reset,
// and the accounting of accesses it does not implement.
#include <cstdint>
#include <functional>
#include <string>

namespace qxsim {

// Where a model's interrupt request lines end up (the NVIC). Lines are level signals:
// a model raises a line while its (flag and enable) condition holds and lowers it otherwise.
class IrqSink {
  public:
    virtual ~IrqSink() = default;
    virtual void set_irq_line(unsigned irq, bool level) = 0;
};

// One register of a model's map, as the reference manual gives it.
//   implemented: bits the model behaves as the manual says;
//   reserved:    bits the manual reserves (read as the reset value, writes have no effect);
//   any other bit is unimplemented: writing it away from its reset value is logged and counted.
struct RegisterSpec {
    const char* name;
    uint32_t offset;
    uint32_t reset;
    uint32_t implemented;
    uint32_t reserved;
};

// Sub-word bus accesses. A read returns the addressed byte lanes of the register's word.
inline uint32_t lanes_of(uint32_t word, uint32_t offset, unsigned size) {
    if (size >= 4) {
        return word;
    }
    const uint32_t v = word >> ((offset & 3) * 8);
    return size == 1 ? v & 0xFF : v & 0xFFFF;
}
// An APB peripheral sees every write as 32 bits: the bridge repeats 8- or 16-bit data across the word.
inline uint32_t apb_write_value(unsigned size, uint32_t value) {
    if (size == 1) {
        return (value & 0xFF) * 0x01010101u;
    }
    if (size == 2) {
        return (value & 0xFFFF) * 0x00010001u;
    }
    return value;
}
// On the AHB (RCC, FLASH) a byte or half-word write changes only its own byte lanes.
inline uint32_t merge_lanes(uint32_t current, uint32_t offset, unsigned size, uint32_t value) {
    if (size >= 4) {
        return value;
    }
    const unsigned shift = (offset & 3) * 8;
    const uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
    return (current & ~mask) | ((value << shift) & mask);
}

// A clock gate read straight from the RCC's registers: open while the enable bit is set and, when
// there is a reset register, the reset bit is clear. The CPU asks it on every bus access, so it is
// two loads rather than a call through a std::function.
struct ClockGate {
    const uint32_t* enable = nullptr;
    const uint32_t* reset = nullptr; // null: no reset bit (AHB)
    uint32_t mask = 0;
    bool open() const { return (*enable & mask) != 0 && !(reset && (*reset & mask) != 0); }
};

class Peripheral {
  public:
    Peripheral(std::string name, uint32_t base, uint32_t size)
        : name_(std::move(name)), base_(base), size_(size) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // A bus access as the CPU makes it: with the peripheral's clock off, reads return 0 and
    // writes are lost (what an APB peripheral does on the STM32F1 when its enable bit is clear);
    // such an access is a firmware bug the silicon does not report, so it is counted as a violation.
    uint32_t bus_read(uint32_t offset, unsigned size) {
        if (!clock_enabled()) {
            unclocked_access("read", offset);
            return 0;
        }
        return read(offset, size);
    }
    void bus_write(uint32_t offset, unsigned size, uint32_t value) {
        if (!clock_enabled()) {
            unclocked_access("write", offset);
            return;
        }
        write(offset, size, value);
    }
    // The model answered the last access with a bus error (the CPU takes a precise BusFault).
    bool take_bus_error() {
        const bool error = bus_error_;
        bus_error_ = false;
        return error;
    }

    // Register access behind the clock gate. size is 1, 2 or 4 bytes; offset is from base().
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
    // Back to the reset values: a system reset, or the peripheral's reset bit in the RCC.
    virtual void reset() = 0;
    // The RCC opened or closed the model's clock (its enable bit changed). A model that works in
    // time (a transmitter shifting a frame) freezes while its clock is off.
    virtual void clock_gate_changed(bool /*open*/) {}

    // --- poll-loop fast-forward --------------------------------------------------------------
    // The CPU skips the rest of a poll loop, charging the time it would have taken, only when it
    // can prove the loop changes nothing before the next scheduled event. Safe by default: any
    // access to a model that has not opted in makes the loop run instruction by instruction.
    // A model that calls opt_in_fast_forward() promises three things:
    //   - state_generation() changes on every change of its state, whatever causes it: a write,
    //     a read with a side effect (arming or clearing a flag sequence), an event, an input edge.
    //     Call state_changed() for it; comparing a fingerprint of the state before and after an
    //     access (see Usart) is the least error-prone way;
    //   - stable_read(offset) is true only where a read returns a function of that state: never
    //     of the time (a counting timer's CNT, SysTick's CVR) nor of an input that can change
    //     without a scheduled event;
    //   - all it does in time is done by events on the Scheduler.
    bool fast_forward_safe() const { return fast_forward_opt_in_; }
    uint64_t state_generation() const { return state_generation_; }
    virtual bool stable_read(uint32_t /*offset*/) const { return false; }
    // A proven poll loop may also be carried across scheduled events (they are run in order, the
    // core is not re-entered between them) while it reads only models that track their view: a
    // model that calls opt_in_view() promises that view_generation() changes whenever anything
    // changes that the value or the side effect of a read of a stable_read() register, or one of
    // its interrupt lines, depends on. Changes the CPU cannot see (a bit being shifted out, a line
    // the model drives) leave it as it is. Call view_changed() for it; comparing the view before and
    // after each entry point (an access, an event, an input edge, a reset) is the least
    // error-prone way.
    bool view_tracked() const { return view_opt_in_; }
    uint64_t view_generation() const { return view_generation_; }

    // The clock gate (the RCC enable bit); a model without one is always clocked. Either form
    // replaces the other.
    void set_clock_gate(std::function<bool()> gate) {
        gate_ = std::move(gate);
        register_gate_ = ClockGate{};
    }
    void set_clock_gate(const ClockGate& gate) {
        register_gate_ = gate;
        gate_ = nullptr;
    }
    bool clock_enabled() const {
        if (register_gate_.enable) {
            return register_gate_.open();
        }
        return !gate_ || gate_();
    }

    // Accesses to unknown offsets and writes to unimplemented bits. The system tests assert zero.
    uint64_t unimplemented_count() const { return unimplemented_; }
    // Uses that the real part would not survive or that the manual forbids (e.g. 72 MHz with
    // too few flash wait states, writing a register that must not be written in this state).
    uint64_t violation_count() const { return violations_; }
    void set_logger(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  protected:
    void opt_in_fast_forward() { fast_forward_opt_in_ = true; }
    void state_changed() { ++state_generation_; }
    void opt_in_view() { view_opt_in_ = true; }
    void view_changed() { ++view_generation_; }
    // Answers the access being made with a bus error.
    void bus_error() { bus_error_ = true; }
    // Records an access the model does not implement (an unknown offset, an unimplemented bit).
    void unimplemented(const char* what, uint32_t offset, uint32_t value);
    // Checks a write against a register's spec: counts changes to unimplemented bits.
    // Returns the value with reserved bits kept at their reset value.
    uint32_t checked_write(const RegisterSpec& reg, uint32_t value) {
        const uint32_t unimplemented_bits = ~(reg.implemented | reg.reserved);
        if ((value ^ reg.reset) & unimplemented_bits) {
            unimplemented(reg.name, reg.offset, value);
        }
        return (value & ~reg.reserved) | (reg.reset & reg.reserved);
    }
    // Records a use the silicon would not accept (counted and logged).
    void violation(const std::string& text);
    void log(const std::string& text) const;

  private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
    std::function<bool()> gate_;
    ClockGate register_gate_;
    std::function<void(const std::string&)> log_;
    void unclocked_access(const char* what, uint32_t offset);

    uint64_t unimplemented_ = 0;
    uint64_t violations_ = 0;
    uint64_t state_generation_ = 0;
    uint64_t view_generation_ = 0;
    bool fast_forward_opt_in_ = false;
    bool view_opt_in_ = false;
    bool bus_error_ = false;
};

} // namespace qxsim
