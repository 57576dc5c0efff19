#pragma once
// The bench for tiny Thumb programs on the CPU runner: a flash image whose vector table points
// every unused entry at a trap, a probe peripheral at 0x40000000 that drives interrupt lines and
// logs values with their tick, and a fixed clock tree.
#include "sim/cpu/cpu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace qxsim::cpu_fixture {

using Code = std::vector<uint16_t>;

inline constexpr uint32_t MAIN = 0x0800'2200;
inline constexpr uint32_t HANDLER_A = 0x0800'2400;
inline constexpr uint32_t HANDLER_B = 0x0800'2500;
inline constexpr uint32_t TRAP_ADDRESS = 0x0800'2600;
inline constexpr uint32_t STACK_TOP = 0x2000'C000;
inline constexpr uint32_t PROBE = 0x4000'0000;
inline constexpr uint32_t XPSR_T = 1u << 24;

inline constexpr uint32_t NVIC_IPR0 = 0x400;
inline constexpr uint32_t NVIC_IABR0 = 0x300;
inline constexpr uint32_t SCB_AIRCR = 0xD0C;
inline constexpr uint32_t SCB_CCR = 0xD14;
inline constexpr uint32_t SCB_SHCSR = 0xD24;

// Unexpected exceptions end here: a branch to itself.
inline const Code TRAP = {
    0xe7fe, // 00: b.n 0x00
};

class FixedClocks : public ClockTree {
  public:
    explicit FixedClocks(uint32_t hz) : hz_(hz) {}
    uint32_t sysclk_hz() const override { return hz_; }
    uint32_t hclk_hz() const override { return hz_; }
    uint32_t pclk1_hz() const override { return hz_ / 2; }
    uint32_t pclk2_hz() const override { return hz_; }
    // A clock switch (the board's RCC does this); tell the core with Cpu::clock_changed().
    void set(uint32_t hz) { hz_ = hz; }

  private:
    uint32_t hz_;
};

// A bench instrument for the programs: drives interrupt lines and records what they log.
class Probe : public Peripheral {
  public:
    struct Entry {
        uint32_t value;
        cycles_t at;
    };
    Probe(Scheduler& scheduler, IrqSink& irq)
        : Peripheral("PROBE", PROBE, 0x400), scheduler_(scheduler), irq_(irq) {}
    uint32_t read(uint32_t offset, unsigned) override { return offset == 0 ? lines_ : 0; }
    void write(uint32_t offset, unsigned, uint32_t value) override {
        if (offset == 0) {
            set_lines(value);
        } else if (offset == 8) {
            log.push_back({value, scheduler_.now()});
        }
    }
    void reset() override {}
    void set_lines(uint32_t lines) {
        lines_ = lines & 0xFF;
        for (unsigned i = 0; i < 8; ++i) {
            irq_.set_irq_line(i, (lines_ >> i) & 1);
        }
    }
    uint32_t lines() const { return lines_; }
    std::vector<uint32_t> values() const {
        std::vector<uint32_t> v;
        for (const Entry& e : log) {
            v.push_back(e.value);
        }
        return v;
    }
    std::vector<Entry> log;

  private:
    Scheduler& scheduler_;
    IrqSink& irq_;
    uint32_t lines_ = 0;
};

class CpuTest : public ::testing::Test {
  protected:
    explicit CpuTest(uint32_t hclk = 72'000'000) : clocks(hclk) {
        cpu.map(probe);
        cpu.write32(IMAGE_BASE, STACK_TOP);
        cpu.write32(IMAGE_BASE + 4, MAIN | 1);
        for (unsigned exc = 2; exc < EXCEPTION_COUNT; ++exc) {
            cpu.write32(IMAGE_BASE + 4 * exc, TRAP_ADDRESS | 1);
        }
        place(TRAP_ADDRESS, TRAP);
    }
    void place(uint32_t address, const Code& code) {
        cpu.write_memory(address, code.data(), code.size() * 2);
    }
    void handler(unsigned exc, uint32_t address, const Code& code) {
        place(address, code);
        cpu.write32(IMAGE_BASE + 4 * exc, address | 1);
    }
    // Places main, resets the core and applies the register presets.
    void start(const Code& main, std::initializer_list<std::pair<Reg, uint32_t>> regs = {}) {
        place(MAIN, main);
        cpu.reset();
        for (const auto& [r, v] : regs) {
            cpu.set_reg(r, v);
        }
    }

    FixedClocks clocks;
    Scheduler scheduler;
    Cpu cpu{scheduler, &clocks};
    Probe probe{scheduler, cpu.irq()};
};

} // namespace qxsim::cpu_fixture
