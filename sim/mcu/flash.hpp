#pragma once
// The flash memory interface (FLITF) at 0x40022000: the access control register with the wait states
// and the prefetch buffer, and the programming interface (keys, status, control, address, option bytes).
// Only the access control is modelled in full; erasing and programming are not (each attempt to start
// one is counted as unimplemented).
#include <cstdint>
#include <tuple>

#include "sim/core/clock_tree.hpp"
#include "sim/core/peripheral.hpp"

namespace qxsim {

class Flash : public Peripheral {
  public:
    static constexpr uint32_t BASE = 0x40022000;
    static constexpr uint32_t SIZE = 0x400;

    static constexpr uint32_t ACR = 0x00;
    static constexpr uint32_t KEYR = 0x04;
    static constexpr uint32_t OPTKEYR = 0x08;
    static constexpr uint32_t SR = 0x0C;
    static constexpr uint32_t CR = 0x10;
    static constexpr uint32_t AR = 0x14;
    static constexpr uint32_t OBR = 0x1C;
    static constexpr uint32_t WRPR = 0x20;

    static constexpr uint32_t ACR_LATENCY = 0x7;
    static constexpr uint32_t ACR_HLFCYA = 1u << 3;
    static constexpr uint32_t ACR_PRFTBE = 1u << 4;
    static constexpr uint32_t ACR_PRFTBS = 1u << 5;
    static constexpr uint32_t CR_LOCK = 1u << 7;
    static constexpr uint32_t CR_OPTWRE = 1u << 9;
    static constexpr uint32_t KEY1 = 0x45670123;
    static constexpr uint32_t KEY2 = 0xCDEF89AB;

    Flash();

    // The clock tree the wait-state and prefetch rules are checked against (the RCC attaches itself).
    void attach_clocks(const ClockTree* clocks) { clocks_ = clocks; }

    // The wait states in ACR.LATENCY.
    unsigned latency() const { return acr_ & ACR_LATENCY; }
    // Whether the prefetch buffer is on (PRFTBS).
    bool prefetch_enabled() const { return (acr_ & ACR_PRFTBS) != 0; }
    // Both, for the core's fetch timing (kept up to date, so it can be read at every block).
    const FlashTiming& timing() const { return timing_; }
    // No register reads with a side effect or changes in time.
    bool stable_read(uint32_t offset) const override { return (offset & ~3u) <= WRPR; }
    // The wait states that a system clock of `sysclk_hz` needs: 0 up to 24 MHz, 1 up to 48 MHz, else 2.
    static unsigned required_latency(uint32_t sysclk_hz);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

  private:
    uint32_t register_value(uint32_t offset);
    void write_register(uint32_t offset, uint32_t value);
    void write_acr(uint32_t value);
    void write_key(uint32_t value, bool option);
    void write_cr(uint32_t value);

    auto state() const {
        return std::make_tuple(acr_, sr_, cr_, ar_, key_step_, option_key_step_, locked_out_);
    }

    const ClockTree* clocks_ = nullptr;
    FlashTiming timing_;
    uint32_t acr_ = 0;
    uint32_t sr_ = 0;
    uint32_t cr_ = 0;
    uint32_t ar_ = 0;
    unsigned key_step_ = 0;
    unsigned option_key_step_ = 0;
    bool locked_out_ = false;
};

} // namespace qxsim
