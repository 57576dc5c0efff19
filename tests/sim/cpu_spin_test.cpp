// Poll-loop fast-forward: a loop that provably changes nothing until the next event is skipped
// to it, with the same result as running it; a loop that makes progress, or that reads what
// the fast-forward cannot vouch for, always runs.
#include "tests/sim/cpu_fixture.hpp"

#include <gtest/gtest.h>

namespace qxsim {
namespace {

using namespace cpu_fixture;

// Polls bit 0 of the flag model's status register, then logs r0 (0).
const Code FLAG_POLL = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0401, // 04: movt r4, #0x4001
    0x6821,         // 08: ldr r1, [r4, #0]
    0xf011, 0x0f01, // 0a: tst.w r1, #1
    0xd0fb,         // 0e: beq.n 8
    0xf240, 0x0400, // 10: movw r4, #0
    0xf2c4, 0x0400, // 14: movt r4, #0x4000
    0x60a0,         // 18: str r0, [r4, #8]
    0xe7fe,         // 1a: b.n 1a
};

// The same poll through a call that also writes the status (0) to the flag model's control
// register; logs the status (1).
const Code FLAG_POLL_CALL = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0401, // 04: movt r4, #0x4001
    0xf000, 0xf808, // 08: bl 1c
    0x2800,         // 0c: cmp r0, #0
    0xd0fb,         // 0e: beq.n 8
    0xf240, 0x0400, // 10: movw r4, #0
    0xf2c4, 0x0400, // 14: movt r4, #0x4000
    0x60a0,         // 18: str r0, [r4, #8]
    0xe7fe,         // 1a: b.n 1a
    0x6820,         // 1c: ldr r0, [r4, #0]
    0xf000, 0x0001, // 1e: and.w r0, r0, #1
    0x6060,         // 22: str r0, [r4, #4]
    0x4770,         // 24: bx lr
};

// Counts in the SRAM word 0x20000300 forever.
const Code RAM_COUNTER = {
    0xf240, 0x3200, // 00: movw r2, #0x300
    0xf2c2, 0x0200, // 04: movt r2, #0x2000
    0x6811,         // 08: ldr r1, [r2, #0]
    0x3101,         // 0a: adds r1, #1
    0x6011,         // 0c: str r1, [r2, #0]
    0xe7fb,         // 0e: b.n 8
};

// Starts SysTick (LOAD 0xFFFF, HCLK) and polls SYST_CVR until it is 1 to 17, then logs it less one.
const Code SYSTICK_POLL = {
    0xf24e, 0x0510, // 00: movw r5, #0xe010
    0xf2ce, 0x0500, // 04: movt r5, #0xe000
    0xf64f, 0x70ff, // 08: movw r0, #0xffff
    0x6068,         // 0c: str r0, [r5, #4]
    0x2005,         // 0e: movs r0, #5
    0x6028,         // 10: str r0, [r5, #0]
    0x68a9,         // 12: ldr r1, [r5, #8]
    0x3901,         // 14: subs r1, #1
    0x2910,         // 16: cmp r1, #16
    0xd8fb,         // 18: bhi.n 12
    0xf240, 0x0400, // 1a: movw r4, #0
    0xf2c4, 0x0400, // 1e: movt r4, #0x4000
    0x60a1,         // 22: str r1, [r4, #8]
    0xe7fe,         // 24: b.n 24
};

// Polls the probe's line register until it is not zero, then logs it.
const Code UNSAFE_POLL = {
    0xf240, 0x0400, // 00: movw r4, #0
    0xf2c4, 0x0400, // 04: movt r4, #0x4000
    0x6821,         // 08: ldr r1, [r4, #0]
    0x2900,         // 0a: cmp r1, #0
    0xd0fc,         // 0c: beq.n 8
    0x60a1,         // 0e: str r1, [r4, #8]
    0xe7fe,         // 10: b.n 10
};

// MOVW rd, #imm16.
Code movw(unsigned rd, uint16_t imm) {
    return {uint16_t(0xf240 | ((imm >> 1) & 0x0400) | (imm >> 12)),
            uint16_t(((imm << 4) & 0x7000) | (rd << 8) | (imm & 0xFF))};
}

Code concat(std::initializer_list<Code> parts) {
    Code all;
    for (const Code& c : parts) {
        all.insert(all.end(), c.begin(), c.end());
    }
    return all;
}

// Polls bit 0 of the flag model's status register at most `bound` times (r5 counts down), then
// logs the count left (0: timed out).
Code bounded_poll(uint16_t bound) {
    return concat({{
                       0xf240, 0x0400, // 00: movw r4, #0
                       0xf2c4, 0x0401, // 04: movt r4, #0x4001
                   },
                   movw(5, bound), // 08: movw r5, #bound
                   {
                       0x6821,         // 0c: ldr r1, [r4, #0]
                       0xf011, 0x0f01, // 0e: tst.w r1, #1
                       0xd101,         // 12: bne.n 18
                       0x3d01,         // 14: subs r5, #1
                       0xd1f9,         // 16: bne.n c
                       0xf240, 0x0400, // 18: movw r4, #0
                       0xf2c4, 0x0400, // 1c: movt r4, #0x4000
                       0x60a5,         // 20: str r5, [r4, #8]
                       0xe7fe,         // 22: b.n 22
                   }});
}

// The same poll, but the loop also compares its count (it ends at 0x40 left): the count is seen.
const Code COUNT_COMPARED = concat({{
                                        0xf240, 0x0400, // 00: movw r4, #0
                                        0xf2c4, 0x0401, // 04: movt r4, #0x4001
                                    },
                                    movw(5, 3000), // 08: movw r5, #3000
                                    {
                                        0x6821,         // 0c: ldr r1, [r4, #0]
                                        0xf011, 0x0f01, // 0e: tst.w r1, #1
                                        0xd102,         // 12: bne.n 1a
                                        0x3d01,         // 14: subs r5, #1
                                        0x2d40,         // 16: cmp r5, #0x40
                                        0xd1f8,         // 18: bne.n c
                                        0xf240, 0x0400, // 1a: movw r4, #0
                                        0xf2c4, 0x0400, // 1e: movt r4, #0x4000
                                        0x60a5,         // 22: str r5, [r4, #8]
                                        0xe7fe,         // 24: b.n 24
                                    }});

constexpr uint32_t FLAG_BASE = 0x4001'0000;
constexpr uint32_t COUNTER = 0x2000'0300;
constexpr cycles_t FLAG_AT = 50'000;

// Flash timing as the firmware runs at 72 MHz.
const FlashTiming FLASH_72MHZ{2, true};

// Sets a core up to run `program` from MAIN with the flash timing above.
void load_main(Cpu& cpu, const Code& program, bool fast_forward) {
    cpu.set_fast_forward(fast_forward);
    cpu.set_flash_timing(&FLASH_72MHZ);
    cpu.write32(IMAGE_BASE, STACK_TOP);
    cpu.write32(IMAGE_BASE + 4, MAIN | 1);
    cpu.write_memory(MAIN, program.data(), program.size() * 2);
}

// A model that opts in: a status register whose bit 0 an event sets, and a control register.
class FlagModel : public Peripheral {
  public:
    explicit FlagModel(Scheduler& scheduler) : Peripheral("FLAG", FLAG_BASE, 0x400) {
        opt_in_fast_forward();
        scheduler.schedule_at(FLAG_AT, [this] {
            status_ = 1;
            state_changed();
        });
    }
    uint32_t read(uint32_t offset, unsigned) override { return offset == 0 ? status_ : control_; }
    void write(uint32_t offset, unsigned, uint32_t value) override {
        if (offset == 4 && value != control_) {
            control_ = value;
            state_changed();
        }
    }
    void reset() override {}
    bool stable_read(uint32_t offset) const override { return offset == 0 || offset == 4; }

  private:
    uint32_t status_ = 0;
    uint32_t control_ = 0;
};

struct Outcome {
    std::vector<Probe::Entry> log;
    cycles_t ticks;
    uint64_t instructions;
    uint64_t cycles;
    std::vector<uint32_t> regs;
    uint32_t counter;
    uint64_t fast_forwards;
    uint64_t fast_forwarded_ticks;
};

// Runs a program on a fresh core, with the probe's lines raised at FLAG_AT too.
Outcome run(const Code& program, bool fast_forward, cycles_t until = 100'000) {
    FixedClocks clocks(72'000'000);
    Scheduler scheduler;
    Cpu cpu(scheduler, &clocks);
    Probe probe(scheduler, cpu.irq());
    FlagModel flag(scheduler);
    cpu.map(probe);
    cpu.map(flag);
    load_main(cpu, program, fast_forward);
    cpu.write32(COUNTER, 0);
    scheduler.schedule_at(FLAG_AT, [&] { probe.write(0, 4, 0x80); }); // a line no interrupt is enabled for
    cpu.reset();
    EXPECT_EQ(cpu.run_until(until).reason, StopReason::REACHED);
    Outcome o{probe.log, cpu.ticks(),         cpu.instructions(),  cpu.cycles(),
              {},        cpu.read32(COUNTER), cpu.fast_forwards(), cpu.fast_forwarded_ticks()};
    for (int r = int(Reg::R0); r <= int(Reg::XPSR); ++r) {
        o.regs.push_back(cpu.reg(Reg(r)));
    }
    return o;
}

void expect_same(const Outcome& on, const Outcome& off) {
    ASSERT_EQ(on.log.size(), off.log.size());
    for (size_t i = 0; i < on.log.size(); ++i) {
        EXPECT_EQ(on.log[i].value, off.log[i].value);
        EXPECT_EQ(on.log[i].at, off.log[i].at) << "log entry " << i;
    }
    EXPECT_EQ(on.ticks, off.ticks);
    EXPECT_EQ(on.instructions, off.instructions);
    EXPECT_EQ(on.cycles, off.cycles);
    EXPECT_EQ(on.regs, off.regs);
    EXPECT_EQ(on.counter, off.counter);
}

struct PollCase {
    const char* name;
    const Code* program;
    uint32_t logged;
};

class CpuSpinTest : public ::testing::TestWithParam<PollCase> {};

TEST_P(CpuSpinTest, a_status_flag_poll_is_skipped_to_the_event_with_the_same_result) {
    const Outcome on = run(*GetParam().program, true);
    const Outcome off = run(*GetParam().program, false);

    expect_same(on, off);
    ASSERT_EQ(on.log.size(), 1u);
    EXPECT_EQ(on.log[0].value, GetParam().logged);
    EXPECT_GE(on.log[0].at, FLAG_AT);
    EXPECT_LT(on.log[0].at, FLAG_AT + 100);
    // Nearly all of the wait was skipped, and nothing of it without the fast-forward.
    EXPECT_GE(on.fast_forwards, 1u);
    EXPECT_GT(on.fast_forwarded_ticks, FLAG_AT * 9 / 10);
    EXPECT_EQ(off.fast_forwards, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuSpinTest,
                         ::testing::Values(PollCase{"OneBlock", &FLAG_POLL, 0},
                                           PollCase{"ThroughACallThatWrites", &FLAG_POLL_CALL, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bounded poll whose only progress is its count: skipped to the event or to the count's end,
// whichever comes first, with the count left where running every iteration leaves it.
struct BoundedCase {
    const char* name;
    uint16_t bound;
    bool times_out;
};

class CpuBoundedPollTest : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(CpuBoundedPollTest, is_skipped_with_the_same_count_left) {
    const Code program = bounded_poll(GetParam().bound);
    const Outcome on = run(program, true);
    const Outcome off = run(program, false);

    expect_same(on, off);
    ASSERT_EQ(on.log.size(), 1u);
    const cycles_t loop_ends = on.log[0].at;
    if (GetParam().times_out) {
        EXPECT_EQ(on.log[0].value, 0u);
        EXPECT_LT(loop_ends, FLAG_AT);
    } else {
        EXPECT_GT(on.log[0].value, 0u);
        EXPECT_LT(on.log[0].value, GetParam().bound);
        EXPECT_GE(loop_ends, FLAG_AT);
        EXPECT_LT(loop_ends, FLAG_AT + 100);
    }
    // Most of the loop was skipped, beside the wait after it; nothing without the fast-forward.
    EXPECT_GT(on.fast_forwarded_ticks, (100'000 - loop_ends) + loop_ends * 8 / 10);
    EXPECT_EQ(off.fast_forwards, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuBoundedPollTest,
                         ::testing::Values(BoundedCase{"EventFirst", 20000, false},
                                           BoundedCase{"CountEndsFirst", 2000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ProgressCase {
    const char* name;
    const Code* program;
};

class CpuNoSpinTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(CpuNoSpinTest, a_loop_that_can_see_progress_always_runs) {
    const Outcome on = run(*GetParam().program, true);
    const Outcome off = run(*GetParam().program, false);

    expect_same(on, off);
    // Only the final wait after the loop (a branch to itself) may be skipped.
    const cycles_t loop_ends = on.log.empty() ? 100'000 : on.log.back().at;
    EXPECT_LE(on.fast_forwarded_ticks, 100'000 - loop_ends);
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuNoSpinTest,
                         ::testing::Values(ProgressCase{"CounterInRam", &RAM_COUNTER},
                                           ProgressCase{"CountingTimerPoll", &SYSTICK_POLL},
                                           ProgressCase{"CountAlsoCompared", &COUNT_COMPARED},
                                           ProgressCase{"ModelThatDidNotOptIn", &UNSAFE_POLL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CpuNoSpinTest, the_ram_counter_counts_every_loop) {
    const Outcome on = run(RAM_COUNTER, true, 20'000);
    EXPECT_EQ(on.fast_forwarded_ticks, 0u);
    // ldr 2, adds 1, str 2, b 1 + P + 2 wait states, over the two flash lines of the loop.
    EXPECT_GT(on.counter, 20'000u / 12);
    EXPECT_LT(on.counter, 20'000u / 7);
}

TEST(CpuNoSpinTest, the_timer_poll_ends_when_the_count_gets_low) {
    const Outcome on = run(SYSTICK_POLL, true);
    ASSERT_EQ(on.log.size(), 1u);
    EXPECT_LE(on.log[0].value, 16u);
    // About 0xFFFF - 17 counts at HCLK after it was started.
    EXPECT_GE(on.log[0].at, 0xFFFFu - 17);
    EXPECT_LT(on.log[0].at, 0xFFFFu + 100);
}

// --- carrying a proven loop across events --------------------------------------------------------

constexpr uint32_t LINE_BASE = 0x4001'1000;
constexpr cycles_t BIT_FIRST = 1'000;
constexpr cycles_t BIT_LAST = 90'000;

// A line level other models see (as a GPIO input register does): it changes at every edge, and
// its view with it.
class LineModel : public Peripheral {
  public:
    LineModel() : Peripheral("LINE", LINE_BASE, 0x400) {
        opt_in_fast_forward();
        opt_in_view();
    }
    uint32_t read(uint32_t, unsigned) override { return level_; }
    void write(uint32_t, unsigned, uint32_t) override {}
    void reset() override {}
    bool stable_read(uint32_t offset) const override { return offset == 0; }
    void toggle() {
        level_ ^= 1;
        state_changed();
        view_changed();
    }

  private:
    uint32_t level_ = 0;
};

// A bus interface as the I2C master is: an event at every `bit` ticks moves its engine on (and
// toggles the line), which the status register does not show; bit 0 of the status is set at
// `flag_at`. With `view` it tracks its view (the engine's steps leave it), without it it does not.
class BusModel : public Peripheral {
  public:
    BusModel(Scheduler& scheduler, LineModel& line, cycles_t flag_at, cycles_t bit, bool view)
        : Peripheral("BUS", FLAG_BASE, 0x400), scheduler_(scheduler), line_(line), bit_(bit) {
        opt_in_fast_forward();
        if (view) {
            opt_in_view();
        }
        scheduler.schedule_at(BIT_FIRST, [this] { step(); });
        scheduler.schedule_at(flag_at, [this] {
            status_ = 1;
            state_changed();
            view_changed();
        });
    }
    uint32_t read(uint32_t offset, unsigned) override { return offset == 0 ? status_ : control_; }
    void write(uint32_t offset, unsigned, uint32_t value) override {
        if (offset == 4 && value != control_) {
            control_ = value;
            state_changed();
            view_changed();
        }
    }
    void reset() override {}
    bool stable_read(uint32_t offset) const override { return offset == 0 || offset == 4; }
    uint64_t steps() const { return steps_; }

  private:
    void step() {
        ++steps_;
        state_changed();
        line_.toggle();
        if (scheduler_.due_time() + bit_ <= BIT_LAST) {
            scheduler_.schedule_at(scheduler_.due_time() + bit_, [this] { step(); });
        }
    }
    Scheduler& scheduler_;
    LineModel& line_;
    cycles_t bit_;
    uint32_t status_ = 0;
    uint32_t control_ = 0;
    uint64_t steps_ = 0;
};

// Interrupt 0's handler: logs 0x99 and lowers the probe's lines.
const Code LOG_AND_LOWER = {
    0xf240, 0x0000, // 00: movw r0, #0
    0xf2c4, 0x0000, // 04: movt r0, #0x4000
    0x2199,         // 08: movs r1, #0x99
    0x6081,         // 0a: str r1, [r0, #8]
    0x2100,         // 0c: movs r1, #0
    0x6001,         // 0e: str r1, [r0, #0]
    0x4770,         // 10: bx lr
};

// Counts five rising and falling edges of the line (waits for 1, then for 0), then logs r6 (0).
const Code EDGE_COUNT = concat({movw(4, 0x1000),
                                {
                                    0xf2c4, 0x0401, // 04: movt r4, #0x4001
                                    0x2605,         // 08: movs r6, #5
                                    0x6821,         // 0a: ldr r1, [r4, #0]
                                    0xf011, 0x0f01, // 0c: tst.w r1, #1
                                    0xd0fb,         // 10: beq.n a
                                    0x6821,         // 12: ldr r1, [r4, #0]
                                    0xf011, 0x0f01, // 14: tst.w r1, #1
                                    0xd1fb,         // 18: bne.n 12
                                    0x3e01,         // 1a: subs r6, #1
                                    0xd1f5,         // 1c: bne.n a
                                    0xf240, 0x0400, // 1e: movw r4, #0
                                    0xf2c4, 0x0400, // 22: movt r4, #0x4000
                                    0x60a6,         // 26: str r6, [r4, #8]
                                    0xe7fe,         // 28: b.n 28
                                }});

struct BusRun {
    cycles_t flag_at = FLAG_AT;
    cycles_t bit = 67;
    bool view = true;
    cycles_t irq_at = 0; // 0: no interrupt
};

struct BusOutcome {
    Outcome o;
    uint64_t carried;
    uint64_t steps;
};

// Runs a program on a fresh core beside a bus model stepping every `bit` ticks.
BusOutcome run_bus(const Code& program, bool fast_forward, const BusRun& r = {}) {
    FixedClocks clocks(72'000'000);
    Scheduler scheduler;
    Cpu cpu(scheduler, &clocks);
    Probe probe(scheduler, cpu.irq());
    LineModel line;
    BusModel bus(scheduler, line, r.flag_at, r.bit, r.view);
    cpu.map(probe);
    cpu.map(bus);
    cpu.map(line);
    load_main(cpu, program, fast_forward);
    cpu.write32(IMAGE_BASE + 4 * EXC_IRQ0, HANDLER_A | 1);
    cpu.write_memory(HANDLER_A, LOG_AND_LOWER.data(), LOG_AND_LOWER.size() * 2);
    cpu.reset();
    if (r.irq_at != 0) {
        cpu.scs().write(0x100, 4, 1); // NVIC_ISER0: interrupt 0
        scheduler.schedule_at(r.irq_at, [&] { probe.set_lines(1); });
    }
    EXPECT_EQ(cpu.run_until(100'000).reason, StopReason::REACHED);
    BusOutcome b{{probe.log,
                  cpu.ticks(),
                  cpu.instructions(),
                  cpu.cycles(),
                  {},
                  0,
                  cpu.fast_forwards(),
                  cpu.fast_forwarded_ticks()},
                 cpu.events_carried(),
                 bus.steps()};
    for (int i = int(Reg::R0); i <= int(Reg::XPSR); ++i) {
        b.o.regs.push_back(cpu.reg(Reg(i)));
    }
    return b;
}

struct CarryCase {
    const char* name;
    Code program;
    uint16_t bound; // of a bounded poll, which logs the count left; 0: an unbounded one, which logs 0
};

class CpuCarryTest : public ::testing::TestWithParam<CarryCase> {};

// The bus steps about 730 times during the wait; the loop is carried across them and ends where
// running it ends, wherever in the loop's blocks the flag's event falls.
TEST_P(CpuCarryTest, a_poll_of_a_bus_whose_steps_it_cannot_see_goes_across_them) {
    for (cycles_t shift = 0; shift < 24; ++shift) {
        const BusRun r{FLAG_AT + shift};
        const BusOutcome on = run_bus(GetParam().program, true, r);
        const BusOutcome off = run_bus(GetParam().program, false, r);
        SCOPED_TRACE(shift);
        expect_same(on.o, off.o);
        EXPECT_EQ(on.steps, off.steps);
        ASSERT_EQ(on.o.log.size(), 1u);
        if (GetParam().bound == 0) {
            EXPECT_EQ(on.o.log[0].value, 0u);
        } else {
            EXPECT_GT(on.o.log[0].value, 0u); // the count left
            EXPECT_LT(on.o.log[0].value, GetParam().bound);
        }
        EXPECT_GE(on.o.log[0].at, r.flag_at);
        EXPECT_LT(on.o.log[0].at, r.flag_at + 100);
        EXPECT_GT(on.carried, (FLAG_AT - BIT_FIRST) / r.bit);
        EXPECT_GT(on.o.fast_forwarded_ticks, FLAG_AT * 9 / 10);
        EXPECT_EQ(off.carried, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuCarryTest,
                         ::testing::Values(CarryCase{"Unbounded", FLAG_POLL, 0},
                                           CarryCase{"Bounded", bounded_poll(40000), 40000}),
                         [](const auto& info) { return std::string(info.param.name); });

// What must not be carried across the steps: the result is the one of running every iteration.
struct StopCase {
    const char* name;
    Code program;
    BusRun run;
};

class CpuNoCarryTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(CpuNoCarryTest, stops_where_running_the_loop_sees_a_change) {
    const BusOutcome on = run_bus(GetParam().program, true, GetParam().run);
    const BusOutcome off = run_bus(GetParam().program, false, GetParam().run);
    expect_same(on.o, off.o);
    EXPECT_EQ(on.steps, off.steps);
    ASSERT_FALSE(on.o.log.empty());
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuNoCarryTest,
                         ::testing::Values(
                             // the line's input register changes at every step
                             StopCase{"LineEdges", EDGE_COUNT, BusRun{}},
                             // the count is compared: it is seen, the loop is not even proven
                             StopCase{"CountCompared", COUNT_COMPARED, BusRun{}},
                             // a model that does not track its view
                             StopCase{"UntrackedModel", FLAG_POLL, BusRun{FLAG_AT, 67, false}},
                             // an interrupt pended between two steps is taken where it is when running
                             StopCase{"InterruptBetween", FLAG_POLL, BusRun{FLAG_AT, 67, true, 20'011}},
                             StopCase{"InterruptInBoundedPoll", bounded_poll(40000),
                                      BusRun{FLAG_AT, 67, true, 30'003}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CpuNoCarryTest, the_edges_and_the_interrupt_are_seen_at_their_ticks) {
    const BusOutcome edges = run_bus(EDGE_COUNT, true);
    ASSERT_EQ(edges.o.log.size(), 1u);
    // Ten edges, 67 ticks apart, from the first at BIT_FIRST.
    EXPECT_GE(edges.o.log[0].at, BIT_FIRST + 9 * 67);
    EXPECT_LT(edges.o.log[0].at, BIT_FIRST + 9 * 67 + 100);

    const BusOutcome irq = run_bus(FLAG_POLL, true, BusRun{FLAG_AT, 67, true, 20'011});
    ASSERT_EQ(irq.o.log.size(), 2u);
    EXPECT_EQ(irq.o.log[0].value, 0x99u);
    EXPECT_GE(irq.o.log[0].at, 20'011u);
    EXPECT_LT(irq.o.log[0].at, 20'011u + 100);
    EXPECT_EQ(irq.o.log[1].value, 0u);
    // Without a view, the poll is skipped only up to each step: only the wait after it (a branch
    // to itself, which reads nothing) is carried across the steps that follow the flag.
    const BusOutcome untracked = run_bus(FLAG_POLL, true, BusRun{FLAG_AT, 67, false});
    ASSERT_EQ(untracked.o.log.size(), 1u);
    const uint64_t steps_after = (BIT_LAST - BIT_FIRST) / 67 - (untracked.o.log[0].at - BIT_FIRST) / 67;
    EXPECT_LE(untracked.carried, steps_after);
    EXPECT_GT(untracked.carried, steps_after - 5);
}

// --- a loop watched across two runs ----------------------------------------------------------------

// Polls a word until it is not zero, then logs it: the SRAM word 0x20000300, or the line model.
Code word_poll(uint16_t low, uint16_t high) {
    return concat({movw(2, low),
                   {
                       uint16_t(0xf2c0 | ((high >> 1) & 0x0400) | (high >> 12)),
                       uint16_t(((high << 4) & 0x7000) | 0x0200 | (high & 0xFF)), // 04: movt r2, #high
                       0x6811,                                                    // 08: ldr r1, [r2, #0]
                       0x2900,                                                    // 0a: cmp r1, #0
                       0xd0fc,                                                    // 0c: beq.n 8
                       0xf240, 0x0400,                                            // 0e: movw r4, #0
                       0xf2c4, 0x0400,                                            // 12: movt r4, #0x4000
                       0x60a1,                                                    // 16: str r1, [r4, #8]
                       0xe7fe,                                                    // 18: b.n 18
                   }});
}

// The caller runs the board a tick at a time (each run ends after a block, so the iterations
// watched span two runs), then changes what the loop reads (the SRAM word through write32, or the
// line model directly) and runs it on for long: the loop must see the change at once.
// `changed` gets the core's tick at the change.
Outcome run_paused(bool ram, bool fast_forward, cycles_t change_at, cycles_t& changed) {
    FixedClocks clocks(72'000'000);
    Scheduler scheduler;
    Cpu cpu(scheduler, &clocks);
    Probe probe(scheduler, cpu.irq());
    LineModel line;
    cpu.map(probe);
    cpu.map(line);
    load_main(cpu, ram ? word_poll(0x0300, 0x2000) : word_poll(0x1000, 0x4001), fast_forward);
    cpu.write32(COUNTER, 0);
    scheduler.schedule_at(50'000, [] {}); // something to fast-forward to
    cpu.reset();
    for (cycles_t t = 1; t < change_at; ++t) {
        cpu.run_until(std::max(t, cpu.ticks() + 1));
    }
    changed = cpu.ticks();
    if (ram) {
        cpu.write32(COUNTER, 7);
    } else {
        line.toggle();
    }
    EXPECT_EQ(cpu.run_until(60'000).reason, StopReason::REACHED);
    return Outcome{probe.log, cpu.ticks(),         cpu.instructions(),  cpu.cycles(),
                   {},        cpu.read32(COUNTER), cpu.fast_forwards(), cpu.fast_forwarded_ticks()};
}

TEST(CpuPausedProbeTest, a_change_between_two_runs_is_seen_by_the_next_iteration) {
    for (const bool ram : {true, false}) {
        for (cycles_t change_at = 2; change_at < 60; ++change_at) {
            SCOPED_TRACE(std::string(ram ? "SRAM word" : "line model") + " changed at " +
                         std::to_string(change_at));
            cycles_t changed_on = 0, changed_off = 0;
            const Outcome on = run_paused(ram, true, change_at, changed_on);
            const Outcome off = run_paused(ram, false, change_at, changed_off);
            ASSERT_EQ(changed_on, changed_off);
            ASSERT_EQ(on.log.size(), 1u);
            ASSERT_EQ(off.log.size(), 1u);
            EXPECT_EQ(on.log[0].value, ram ? 7u : 1u);
            EXPECT_EQ(on.log[0].at, off.log[0].at);
            EXPECT_LT(on.log[0].at, changed_on + 100);
            EXPECT_EQ(on.ticks, off.ticks);
            EXPECT_EQ(on.instructions, off.instructions);
        }
    }
}

} // namespace
} // namespace qxsim
