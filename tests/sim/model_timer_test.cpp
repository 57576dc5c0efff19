// Model tests of the timers (TIM1 and a general-purpose timer): registers poked directly, the counter,
// the flags and the channel outputs observed on the virtual clock. No CPU, no firmware.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/mcu/timer.hpp"

namespace qxsim {
namespace {

class FakeIrq : public IrqSink {
  public:
    void set_irq_line(unsigned irq, bool level) override {
        lines[irq] = level;
        history.emplace_back(irq, level);
    }
    bool level(unsigned irq) const {
        auto it = lines.find(irq);
        return it != lines.end() && it->second;
    }
    std::map<unsigned, bool> lines;
    std::vector<std::pair<unsigned, bool>> history;
};

using Edges = std::vector<std::pair<cycles_t, bool>>;

struct Rig {
    Scheduler sched;
    FakeIrq irq;
    uint32_t clk = 72'000'000;
    Timer tim;
    std::array<Edges, 4> out;      // each channel output's changes
    std::vector<cycles_t> updates; // the times UIF went from clear to set

    explicit Rig(TimerKind kind = TimerKind::ADVANCED)
        : tim(
              kind == TimerKind::ADVANCED ? "TIM1" : "TIM5",
              kind == TimerKind::ADVANCED ? Timer::TIM1_BASE : Timer::TIM5_BASE, kind,
              kind == TimerKind::ADVANCED ? std::vector<unsigned>{Timer::TIM1_BRK_IRQ, Timer::TIM1_UP_IRQ,
                                                                  Timer::TIM1_TRG_COM_IRQ, Timer::TIM1_CC_IRQ}
                                          : std::vector<unsigned>{Timer::TIM5_IRQ},
              [this] { return clk; }, irq, sched) {
        for (unsigned ch = 1; ch <= 4; ++ch) {
            tim.channel_output(ch).on_change(
                [this, ch](bool level) { out[ch - 1].emplace_back(sched.time(), level); });
        }
        tim.set_logger([](const std::string&) {});
    }
    uint32_t rd(uint32_t offset) { return tim.bus_read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { tim.bus_write(offset, 4, value); }
    void run_to(cycles_t t) {
        while (sched.next_event() <= t) {
            const bool had_uif = tim.status() & Timer::UIF;
            sched.advance_to(sched.next_event());
            sched.run_due();
            if (!had_uif && (tim.status() & Timer::UIF)) {
                updates.push_back(sched.now());
                wr(Timer::SR, ~Timer::UIF); // as an update handler would
            }
        }
        sched.advance_to(t);
    }
    void run_for(cycles_t d) { run_to(sched.now() + d); }
    // PSC, ARR and the prescaler loaded by UG (UIF of the UG cleared), then the counter started.
    cycles_t start(uint16_t psc, uint16_t arr, uint32_t cr1 = 0) {
        wr(Timer::PSC, psc);
        wr(Timer::ARR, arr);
        wr(Timer::EGR, Timer::EGR_UG);
        wr(Timer::SR, 0);
        wr(Timer::CR1, cr1 | Timer::CR1_CEN);
        return sched.now();
    }
};

TEST(Timer, reset_values) {
    for (const TimerKind kind : {TimerKind::ADVANCED, TimerKind::GENERAL}) {
        Rig r(kind);
        for (uint32_t offset = 0; offset <= Timer::DMAR; offset += 4) {
            if (kind == TimerKind::GENERAL && (offset == Timer::RCR || offset == Timer::BDTR)) {
                continue;
            }
            EXPECT_EQ(r.rd(offset), 0u) << "offset " << offset;
        }
        EXPECT_EQ(r.tim.unimplemented_count(), 0u);
        for (unsigned ch = 1; ch <= 4; ++ch) {
            EXPECT_FALSE(r.tim.channel_enable(ch).level());
        }
    }
    // The repetition counter and the break and dead-time register exist on TIM1 only.
    Rig r(TimerKind::GENERAL);
    r.rd(Timer::RCR);
    r.wr(Timer::BDTR, Timer::BDTR_MOE);
    EXPECT_EQ(r.tim.unimplemented_count(), 2u);
}

// The LED timer: PSC 3295, ARR 21, CCR1 10 at 72 MHz: CK_CNT ticks every 3296 cycles, so OC1 is high for
// 10 ticks and low for 12 of every 22 (about 993 Hz).
TEST(Timer, pwm1_edges_at_compare_and_update) {
    Rig r;
    r.wr(Timer::CCR1, 10);
    r.wr(Timer::CCMR1, Timer::OC_PWM1 << Timer::CCMR_OCM_SHIFT);
    r.wr(Timer::BDTR, Timer::BDTR_MOE);
    r.wr(Timer::CCER, Timer::CCER_CCE);
    EXPECT_TRUE(r.tim.channel_enable(1).level());
    r.out[0].clear();
    r.wr(Timer::DIER, Timer::UIF);
    const cycles_t t0 = r.start(3295, 21);
    r.run_to(t0 + 3 * 22 * 3296);
    Edges expected;
    for (cycles_t p = 0; p < 3; ++p) {
        expected.emplace_back(t0 + (p * 22 + 10) * 3296, false);
        expected.emplace_back(t0 + (p + 1) * 22 * 3296, true);
    }
    EXPECT_EQ(r.out[0], expected);
    const std::vector<cycles_t> updates{t0 + 22 * 3296, t0 + 44 * 3296, t0 + 66 * 3296};
    EXPECT_EQ(r.updates, updates);
    EXPECT_EQ(r.tim.violation_count(), 0u);
    EXPECT_EQ(r.tim.unimplemented_count(), 0u);
}

TEST(Timer, update_interrupt_line_follows_uif_and_uie) {
    Rig r;
    r.wr(Timer::DIER, Timer::UIF);
    r.wr(Timer::PSC, 71);
    r.wr(Timer::ARR, 999);
    r.wr(Timer::EGR, Timer::EGR_UG); // UG sets UIF too (URS clear)
    EXPECT_TRUE(r.irq.level(Timer::TIM1_UP_IRQ));
    r.wr(Timer::SR, ~Timer::UIF);
    EXPECT_FALSE(r.irq.level(Timer::TIM1_UP_IRQ));
    r.wr(Timer::CR1, Timer::CR1_CEN);
    const cycles_t t0 = r.sched.now();
    r.sched.advance_to(t0 + ticks_from_ms(1) - 1);
    r.sched.run_due();
    EXPECT_FALSE(r.irq.level(Timer::TIM1_UP_IRQ));
    r.sched.advance_to(t0 + ticks_from_ms(1));
    r.sched.run_due();
    EXPECT_TRUE(r.irq.level(Timer::TIM1_UP_IRQ)); // 72 × 1000 clocks: exactly 1 ms
    EXPECT_FALSE(r.irq.level(Timer::TIM1_CC_IRQ));
    EXPECT_FALSE(r.irq.level(Timer::TIM1_BRK_IRQ));
}

TEST(Timer, general_purpose_timer_takes_every_source_on_its_one_line) {
    Rig r(TimerKind::GENERAL);
    r.wr(Timer::DIER, Timer::CC1IF << 3); // CC4IE
    r.wr(Timer::CCR1 + 12, 250);
    const cycles_t t0 = r.start(0, 999);
    r.run_to(t0 + 249);
    EXPECT_FALSE(r.irq.level(Timer::TIM5_IRQ));
    r.run_to(t0 + 250);
    EXPECT_TRUE(r.tim.status() & (Timer::CC1IF << 3));
    EXPECT_TRUE(r.irq.level(Timer::TIM5_IRQ));
    r.wr(Timer::SR, 0);
    EXPECT_FALSE(r.irq.level(Timer::TIM5_IRQ));
    r.wr(Timer::DIER, Timer::UIF);
    r.sched.advance_to(t0 + 1000);
    r.sched.run_due();
    EXPECT_TRUE(r.irq.level(Timer::TIM5_IRQ));
}

TEST(Timer, prescaler_is_taken_at_the_update_event) {
    Rig r;
    r.wr(Timer::PSC, 3295);
    r.wr(Timer::ARR, 21);
    r.wr(Timer::CR1, Timer::CR1_CEN);
    const cycles_t t0 = r.sched.now();
    r.run_to(t0 + 22 + 2 * 22 * 3296);
    // The first period still runs at the reset prescaler (divide by 1).
    const std::vector<cycles_t> updates{t0 + 22, t0 + 22 + 22 * 3296, t0 + 22 + 44 * 3296};
    EXPECT_EQ(r.updates, updates);
}

TEST(Timer, counter_follows_virtual_time_and_freezes_when_stopped) {
    Rig r(TimerKind::GENERAL);
    const cycles_t t0 = r.start(7, 99); // a step every 8 ticks
    const std::pair<cycles_t, uint32_t> points[] = {{0, 0}, {7, 0}, {8, 1}, {799, 99}, {800, 0}, {1000, 25}};
    for (const auto& [dt, cnt] : points) {
        r.run_to(t0 + dt);
        EXPECT_EQ(r.rd(Timer::CNT), cnt) << "at +" << dt;
    }
    r.wr(Timer::CR1, 0);
    r.run_for(10'000);
    EXPECT_EQ(r.rd(Timer::CNT), 25u);
    EXPECT_EQ(r.sched.next_event(), NEVER);
    r.wr(Timer::CNT, 90);
    r.wr(Timer::CR1, Timer::CR1_CEN);
    const cycles_t t1 = r.sched.now();
    r.run_to(t1 + 8 * 10);
    EXPECT_EQ(r.rd(Timer::CNT), 0u);
    EXPECT_EQ(r.updates.back(), t1 + 80);
}

TEST(Timer, counter_is_blocked_while_arr_is_zero) {
    Rig r(TimerKind::GENERAL);
    r.wr(Timer::CR1, Timer::CR1_CEN);
    r.run_for(100'000);
    EXPECT_EQ(r.rd(Timer::CNT), 0u);
    EXPECT_TRUE(r.updates.empty());
}

TEST(Timer, timer_clock_sets_the_counting_rate) {
    Rig r(TimerKind::GENERAL);
    r.clk = 36'000'000; // 2 ticks per CK_INT cycle
    const cycles_t t0 = r.start(0, 99);
    r.run_to(t0 + 100);
    EXPECT_EQ(r.rd(Timer::CNT), 50u);
    r.run_to(t0 + 200);
    EXPECT_EQ(r.updates, std::vector<cycles_t>{t0 + 200});
}

TEST(Timer, output_compare_modes_on_match) {
    struct Case {
        Timer::OcMode mode;
        bool initial;
        std::vector<bool> after_matches; // OC2REF after the 1st, 2nd, 3rd match
    };
    const Case cases[] = {
        {Timer::OC_FROZEN, false, {false, false, false}},
        {Timer::OC_ACTIVE_ON_MATCH, false, {true, true, true}},
        {Timer::OC_INACTIVE_ON_MATCH, false, {false, false, false}},
        {Timer::OC_TOGGLE, false, {true, false, true}},
        {Timer::OC_FORCE_ACTIVE, true, {true, true, true}},
        {Timer::OC_FORCE_INACTIVE, false, {false, false, false}},
    };
    for (const auto& c : cases) {
        Rig r(TimerKind::GENERAL);
        r.wr(Timer::CCR1 + 4, 5);
        r.wr(Timer::CCMR1, uint32_t(c.mode) << (8 + Timer::CCMR_OCM_SHIFT));
        r.wr(Timer::CCER, Timer::CCER_CCE << 4);
        EXPECT_EQ(r.tim.oc_reference(2), c.initial) << c.mode;
        const cycles_t t0 = r.start(0, 9);
        for (unsigned m = 0; m < 3; ++m) {
            const cycles_t match = t0 + 5 + 10 * m;
            r.run_to(match - 1);
            if (m == 0) {
                EXPECT_FALSE(r.tim.status() & (Timer::CC1IF << 1));
            }
            r.run_to(match);
            EXPECT_EQ(r.tim.oc_reference(2), c.after_matches[m]) << "mode " << c.mode << " match " << m;
            EXPECT_TRUE(r.tim.status() & (Timer::CC1IF << 1)) << "mode " << c.mode;
            EXPECT_EQ(r.tim.channel_output(2).level(), c.after_matches[m]);
            r.wr(Timer::SR, ~(Timer::CC1IF << 1));
        }
    }
}

TEST(Timer, polarity_and_enable_gate_the_channel_output) {
    Rig r(TimerKind::GENERAL);
    r.wr(Timer::CCMR2, Timer::OC_FORCE_ACTIVE << Timer::CCMR_OCM_SHIFT); // channel 3
    EXPECT_FALSE(r.tim.channel_enable(3).level());
    EXPECT_FALSE(r.tim.channel_output(3).level());
    r.wr(Timer::CCER, Timer::CCER_CCE << 8);
    EXPECT_TRUE(r.tim.channel_enable(3).level());
    EXPECT_TRUE(r.tim.channel_output(3).level());
    r.wr(Timer::CCER, (Timer::CCER_CCE | Timer::CCER_CCP) << 8);
    EXPECT_FALSE(r.tim.channel_output(3).level());
    EXPECT_TRUE(r.tim.oc_reference(3));
}

TEST(Timer, main_output_enable_gates_tim1_and_a_break_event_clears_it) {
    Rig r;
    r.wr(Timer::CCMR1, Timer::OC_FORCE_ACTIVE << Timer::CCMR_OCM_SHIFT);
    r.wr(Timer::CCER, Timer::CCER_CCE);
    EXPECT_FALSE(r.tim.channel_enable(1).level()); // MOE clear
    r.wr(Timer::BDTR, Timer::BDTR_MOE);
    EXPECT_TRUE(r.tim.channel_enable(1).level());
    EXPECT_TRUE(r.tim.channel_output(1).level());
    r.wr(Timer::DIER, Timer::BIF);
    r.wr(Timer::EGR, Timer::EGR_BG);
    EXPECT_FALSE(r.rd(Timer::BDTR) & Timer::BDTR_MOE);
    EXPECT_FALSE(r.tim.channel_enable(1).level());
    EXPECT_TRUE(r.irq.level(Timer::TIM1_BRK_IRQ));
    EXPECT_FALSE(r.irq.level(Timer::TIM1_UP_IRQ));
}

TEST(Timer, pwm2_is_the_inverse_of_pwm1) {
    Rig r(TimerKind::GENERAL);
    r.wr(Timer::CCR1, 3);
    r.wr(Timer::CCMR1, Timer::OC_PWM2 << Timer::CCMR_OCM_SHIFT);
    r.wr(Timer::CCER, Timer::CCER_CCE);
    const cycles_t t0 = r.start(0, 9);
    r.run_to(t0 + 20);
    const Edges expected{{t0 + 3, true}, {t0 + 10, false}, {t0 + 13, true}, {t0 + 20, false}};
    EXPECT_EQ(r.out[0], expected);
}

TEST(Timer, pwm_duty_extremes) {
    // CCR1 0: never active; CCR1 above ARR: always active.
    for (const auto& [ccr, level] : {std::pair<uint32_t, bool>{0, false}, {10, true}, {0xFFFF, true}}) {
        Rig r(TimerKind::GENERAL);
        r.wr(Timer::CCR1, ccr);
        r.wr(Timer::CCMR1, Timer::OC_PWM1 << Timer::CCMR_OCM_SHIFT);
        r.wr(Timer::CCER, Timer::CCER_CCE);
        r.out[0].clear();
        const cycles_t t0 = r.start(0, 9);
        r.run_to(t0 + 100);
        EXPECT_TRUE(r.out[0].empty()) << "CCR1 " << ccr;
        EXPECT_EQ(r.tim.channel_output(1).level(), level) << "CCR1 " << ccr;
    }
}

TEST(Timer, compare_preload_takes_the_new_value_at_the_update) {
    for (const bool preload : {false, true}) {
        Rig r(TimerKind::GENERAL);
        r.wr(Timer::CCR1, 5);
        r.wr(Timer::CCMR1, Timer::OC_PWM1 << Timer::CCMR_OCM_SHIFT | (preload ? Timer::CCMR_OCPE : 0));
        r.wr(Timer::CCER, Timer::CCER_CCE);
        r.out[0].clear();
        const cycles_t t0 = r.start(0, 9);
        r.run_to(t0 + 2);
        r.wr(Timer::CCR1, 8);
        r.run_to(t0 + 20);
        const Edges with_preload{{t0 + 5, false}, {t0 + 10, true}, {t0 + 18, false}, {t0 + 20, true}};
        const Edges without{{t0 + 8, false}, {t0 + 10, true}, {t0 + 18, false}, {t0 + 20, true}};
        EXPECT_EQ(r.out[0], preload ? with_preload : without) << "preload " << preload;
    }
}

TEST(Timer, auto_reload_preload) {
    for (const bool preload : {false, true}) {
        Rig r(TimerKind::GENERAL);
        const cycles_t t0 = r.start(0, 99, preload ? Timer::CR1_ARPE : 0);
        r.run_to(t0 + 10);
        r.wr(Timer::ARR, 49);
        r.run_to(t0 + 200);
        const std::vector<cycles_t> with_preload{t0 + 100, t0 + 150, t0 + 200};
        const std::vector<cycles_t> without{t0 + 50, t0 + 100, t0 + 150, t0 + 200};
        EXPECT_EQ(r.updates, preload ? with_preload : without) << "ARPE " << preload;
    }
}

TEST(Timer, one_pulse_mode_stops_at_the_update_event) {
    Rig r(TimerKind::GENERAL);
    const cycles_t t0 = r.start(0, 49, Timer::CR1_OPM);
    r.run_to(t0 + 1000);
    EXPECT_EQ(r.updates, std::vector<cycles_t>{t0 + 50});
    EXPECT_FALSE(r.rd(Timer::CR1) & Timer::CR1_CEN);
    EXPECT_EQ(r.rd(Timer::CNT), 0u);
}

TEST(Timer, down_counting_underflows_after_arr_plus_one_steps) {
    Rig r(TimerKind::GENERAL);
    r.wr(Timer::CR1, Timer::CR1_DIR);
    const cycles_t t0 = r.start(0, 9, Timer::CR1_DIR);
    EXPECT_EQ(r.rd(Timer::CNT), 9u); // UG loads ARR when counting down
    r.run_to(t0 + 3);
    EXPECT_EQ(r.rd(Timer::CNT), 6u);
    r.run_to(t0 + 25);
    EXPECT_EQ(r.updates, (std::vector<cycles_t>{t0 + 10, t0 + 20}));
    EXPECT_EQ(r.rd(Timer::CNT), 4u);
}

TEST(Timer, centre_aligned_counts_up_and_down_with_symmetric_pwm) {
    Rig r(TimerKind::GENERAL);
    r.wr(Timer::CCR1, 2);
    r.wr(Timer::CCMR1, Timer::OC_PWM1 << Timer::CCMR_OCM_SHIFT);
    r.wr(Timer::CCER, Timer::CCER_CCE);
    r.out[0].clear();
    const cycles_t t0 = r.start(0, 4, 3u << Timer::CR1_CMS_SHIFT);
    r.run_to(t0 + 5);
    EXPECT_EQ(r.rd(Timer::CNT), 3u);
    EXPECT_TRUE(r.rd(Timer::CR1) & Timer::CR1_DIR); // counting down
    r.run_to(t0 + 16);
    // 0 1 [2 3 4 3] 2 1 0 1 [2 ...]: active while below CCR1 going up, at or below going down.
    const Edges expected{{t0 + 2, false}, {t0 + 6, true}, {t0 + 10, false}, {t0 + 14, true}};
    EXPECT_EQ(r.out[0], expected);
    // An update at every overflow (CNT = ARR) and underflow (CNT = 0).
    EXPECT_EQ(r.updates, (std::vector<cycles_t>{t0 + 4, t0 + 8, t0 + 12, t0 + 16}));
}

TEST(Timer, centre_aligned_modes_flag_matches_by_direction) {
    // CCR1 2 with ARR 4 matches at step 2 (counting up) and step 6 (counting down).
    struct Case {
        unsigned cms;
        bool at_up;
        bool at_down;
    };
    for (const Case c : {Case{1, false, true}, Case{2, true, false}, Case{3, true, true}}) {
        Rig r(TimerKind::GENERAL);
        r.wr(Timer::CCR1, 2);
        const cycles_t t0 = r.start(0, 4, c.cms << Timer::CR1_CMS_SHIFT);
        r.run_to(t0 + 2);
        EXPECT_EQ(bool(r.tim.status() & Timer::CC1IF), c.at_up) << "CMS " << c.cms;
        r.wr(Timer::SR, 0);
        r.run_to(t0 + 6);
        EXPECT_EQ(bool(r.tim.status() & Timer::CC1IF), c.at_down) << "CMS " << c.cms;
    }
}

TEST(Timer, repetition_counter_spaces_the_update_events) {
    Rig r;
    r.wr(Timer::RCR, 2);
    const cycles_t t0 = r.start(0, 9); // UG loads the repetition counter
    r.run_to(t0 + 90);
    EXPECT_EQ(r.updates, (std::vector<cycles_t>{t0 + 30, t0 + 60, t0 + 90}));
}

TEST(Timer, update_request_source_and_update_disable) {
    Rig r(TimerKind::GENERAL);
    r.wr(Timer::CR1, Timer::CR1_URS);
    r.wr(Timer::EGR, Timer::EGR_UG);
    EXPECT_FALSE(r.tim.status() & Timer::UIF); // UG sets no flag with URS
    r.wr(Timer::PSC, 1);
    r.wr(Timer::ARR, 9);
    r.wr(Timer::CR1, Timer::CR1_URS | Timer::CR1_UDIS | Timer::CR1_CEN);
    const cycles_t t0 = r.sched.now();
    r.run_to(t0 + 25);
    EXPECT_TRUE(r.updates.empty());  // no update event while UDIS is set,
    EXPECT_EQ(r.rd(Timer::CNT), 5u); // so the prescaler stayed at 0: 25 steps, wrapped at 10 and 20
    r.wr(Timer::CR1, Timer::CR1_URS | Timer::CR1_CEN);
    r.run_to(t0 + 30);
    EXPECT_EQ(r.updates, std::vector<cycles_t>{t0 + 30}); // an overflow sets UIF with URS set
    r.run_to(t0 + 50);
    EXPECT_EQ(r.updates.back(), t0 + 50); // now at the new prescaler: 10 steps of 2 ticks
}

TEST(Timer, status_flags_are_rc_w0_and_egr_sets_them) {
    Rig r;
    r.wr(Timer::EGR, Timer::EGR_CC1G | (Timer::EGR_CC1G << 2) | Timer::EGR_TG | Timer::EGR_COMG);
    EXPECT_EQ(r.tim.status(), Timer::CC1IF | (Timer::CC1IF << 2) | Timer::TIF | Timer::COMIF);
    EXPECT_EQ(r.rd(Timer::EGR), 0u);
    r.wr(Timer::SR, 0xFFFF);
    EXPECT_EQ(r.tim.status(), Timer::CC1IF | (Timer::CC1IF << 2) | Timer::TIF | Timer::COMIF);
    r.wr(Timer::DIER, Timer::TIF | (Timer::CC1IF << 2));
    EXPECT_TRUE(r.irq.level(Timer::TIM1_TRG_COM_IRQ));
    EXPECT_TRUE(r.irq.level(Timer::TIM1_CC_IRQ));
    r.wr(Timer::SR, ~Timer::TIF);
    EXPECT_FALSE(r.irq.level(Timer::TIM1_TRG_COM_IRQ));
    EXPECT_TRUE(r.irq.level(Timer::TIM1_CC_IRQ));
    r.wr(Timer::SR, 0);
    EXPECT_EQ(r.tim.status(), 0u);
    EXPECT_FALSE(r.irq.level(Timer::TIM1_CC_IRQ));
}

TEST(Timer, changing_the_alignment_while_counting_is_a_violation) {
    Rig r(TimerKind::GENERAL);
    r.start(0, 99);
    r.wr(Timer::CR1, Timer::CR1_CEN | (1u << Timer::CR1_CMS_SHIFT));
    EXPECT_EQ(r.tim.violation_count(), 1u);
}

TEST(Timer, unimplemented_features_are_counted) {
    struct Case {
        TimerKind kind;
        uint32_t offset;
        uint32_t value;
    };
    const Case cases[] = {
        {TimerKind::GENERAL, Timer::SMCR, 0x7},      // external clock mode 1
        {TimerKind::GENERAL, Timer::CR2, 2u << 4},   // MMS: update as TRGO
        {TimerKind::GENERAL, Timer::CCMR2, 3u << 8}, // CC4S: capture of TRC (slave mode controller)
        {TimerKind::GENERAL, Timer::DIER, 1u << 8},  // UDE
        {TimerKind::GENERAL, Timer::DCR, 1},         // DMA burst
        {TimerKind::GENERAL, Timer::DMAR, 1},
        {TimerKind::ADVANCED, Timer::CCER, 1u << 2},  // CC1NE
        {TimerKind::ADVANCED, Timer::BDTR, 0x10},     // dead time
        {TimerKind::ADVANCED, Timer::CCMR1, 1u << 2}, // OC1FE
        {TimerKind::GENERAL, 0x50, 1},                // beyond the map
    };
    for (const auto& c : cases) {
        Rig r(c.kind);
        r.wr(c.offset, c.value);
        EXPECT_EQ(r.tim.unimplemented_count(), 1u) << "offset " << c.offset << " value " << c.value;
    }
}

TEST(Timer, reset_stops_the_counter_and_clears_the_outputs) {
    Rig r;
    r.wr(Timer::CCMR1, Timer::OC_FORCE_ACTIVE << Timer::CCMR_OCM_SHIFT);
    r.wr(Timer::CCER, Timer::CCER_CCE);
    r.wr(Timer::BDTR, Timer::BDTR_MOE);
    r.start(0, 99);
    r.run_for(50);
    r.tim.reset();
    EXPECT_EQ(r.sched.next_event(), NEVER);
    EXPECT_EQ(r.rd(Timer::CNT), 0u);
    EXPECT_FALSE(r.tim.channel_enable(1).level());
    EXPECT_FALSE(r.tim.channel_output(1).level());
}

// --- input capture ---------------------------------------------------------------------------------

// A general-purpose timer counting CK_INT (72 MHz: one count a tick, ARR 0xFFFF) with two input nets,
// on TI3 and TI4, driven at chosen times.
struct CaptureRig : Rig {
    Net ti3{"TI3"}, ti4{"TI4"};
    CaptureRig() : Rig(TimerKind::GENERAL) {
        ti3.add_driver("source");
        ti4.add_driver("source");
        ti3.drive(0, Drive::HIGH);
        ti4.drive(0, Drive::HIGH);
        tim.attach_input(3, &ti3);
        tim.attach_input(4, &ti4);
    }
    // Channel 4 capturing `ccs` (1: TI4, 2: TI3) with ICxF, ICxPSC and CCER bits (CC4E set here).
    void capture4(uint32_t ccs, uint32_t icf = 0, uint32_t icpsc = 0, bool falling = true) {
        wr(Timer::CCMR2, (ccs | icpsc << Timer::CCMR_ICPSC_SHIFT | icf << Timer::CCMR_ICF_SHIFT) << 8);
        wr(Timer::CCER, (Timer::CCER_CCE | (falling ? Timer::CCER_CCP : 0)) << 12);
    }
    void drive_at(Net& n, cycles_t t, bool level) {
        sched.schedule_at(t, [&n, level] { n.drive(0, level ? Drive::HIGH : Drive::LOW); });
    }
    // Low pulses of `width` ticks starting at each of `starts`.
    void pulses(Net& n, std::initializer_list<cycles_t> starts, cycles_t width) {
        for (cycles_t t : starts) {
            drive_at(n, t, false);
            drive_at(n, t + width, true);
        }
    }
    static constexpr uint32_t CC4IF = Timer::CC1IF << 3;
    static constexpr uint32_t CC4OF = Timer::CC1OF << 3;
    static constexpr uint32_t CCR4 = Timer::CCR1 + 12;
};

// The counter value at the edge the polarity selects goes into CCR4; the other edge captures nothing.
TEST(TimerCapture, the_selected_edge_captures_the_counter) {
    for (const bool falling : {true, false}) {
        SCOPED_TRACE(falling ? "falling" : "rising");
        CaptureRig r;
        r.capture4(Timer::CC_INPUT_OWN, 0, 0, falling);
        const cycles_t t0 = r.start(0, 0xFFFF);
        r.drive_at(r.ti4, t0 + 1000, false);
        r.run_to(t0 + 1500);
        EXPECT_EQ(bool(r.tim.status() & CaptureRig::CC4IF), falling);
        r.drive_at(r.ti4, t0 + 2000, true);
        r.run_to(t0 + 2500);
        ASSERT_TRUE(r.tim.status() & CaptureRig::CC4IF);
        EXPECT_EQ(r.rd(CaptureRig::CCR4), falling ? 1000u : 2000u);
        EXPECT_FALSE(r.tim.status() & CaptureRig::CC4IF) << "reading CCR4 clears CC4IF";
        EXPECT_FALSE(r.tim.status() & CaptureRig::CC4OF);
        EXPECT_EQ(r.tim.unimplemented_count(), 0u);
    }
}

TEST(TimerCapture, the_neighbour_input_is_captured_with_ccs_10) {
    CaptureRig r;
    r.capture4(Timer::CC_INPUT_NEIGHBOUR);
    const cycles_t t0 = r.start(0, 0xFFFF);
    r.pulses(r.ti4, {t0 + 100}, 10); // TI4 is not the input now
    r.pulses(r.ti3, {t0 + 300}, 10);
    r.run_to(t0 + 400);
    EXPECT_EQ(r.rd(CaptureRig::CCR4), 300u);
}

// ICxF: N samples at fSAMPLING must agree. A low pulse shorter than that is never seen; a longer one
// is taken at the N-th sample, so the capture is late by the filter's length.
TEST(TimerCapture, the_input_filter_drops_short_pulses_and_delays_the_edge) {
    struct Case {
        uint32_t icf;
        uint32_t ckd; // fDTS = CK_INT / 2^ckd
        cycles_t short_pulse, long_pulse;
        cycles_t delay; // from the edge (on a sample) to the capture
    };
    const Case cases[] = {
        {0, 0, 0, 1, 0},    // no filter: every edge, at once
        {1, 0, 1, 3, 1},    // fCK_INT, N = 2
        {3, 0, 7, 9, 7},    // fCK_INT, N = 8
        {4, 0, 10, 12, 10}, // fDTS / 2, N = 6: samples every 2 ticks
        {4, 1, 20, 24, 20}, // the same with fDTS = CK_INT / 2: every 4 ticks
        {15, 0, 224, 256, 224}, // fDTS / 32, N = 8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("ICF " + std::to_string(c.icf) + " CKD " + std::to_string(c.ckd));
        CaptureRig r;
        r.capture4(Timer::CC_INPUT_OWN, c.icf);
        const cycles_t t0 = r.start(0, 0xFFFF, c.ckd << Timer::CR1_CKD_SHIFT);
        // Edges on multiples of 256 ticks from a start on a multiple of 256: every sample grid agrees.
        const cycles_t base = (t0 / 256 + 1) * 256;
        if (c.short_pulse > 0) {
            r.pulses(r.ti4, {base}, c.short_pulse);
            r.run_to(base + 1024);
            EXPECT_FALSE(r.tim.status() & CaptureRig::CC4IF) << "a pulse of " << c.short_pulse;
        }
        r.pulses(r.ti4, {base + 2048}, c.long_pulse);
        r.run_to(base + 4096);
        ASSERT_TRUE(r.tim.status() & CaptureRig::CC4IF) << "a pulse of " << c.long_pulse;
        EXPECT_EQ(r.rd(CaptureRig::CCR4), uint32_t(base + 2048 + c.delay - t0));
    }
}

// ICxPSC: a capture every 1, 2, 4 or 8 edges; switching the channel off restarts the count.
TEST(TimerCapture, the_capture_prescaler_counts_edges) {
    for (uint32_t psc = 0; psc < 4; ++psc) {
        SCOPED_TRACE("ICPSC " + std::to_string(psc));
        const unsigned every = 1u << psc;
        CaptureRig r;
        r.capture4(Timer::CC_INPUT_OWN, 0, psc);
        const cycles_t t0 = r.start(0, 0xFFFF);
        std::vector<uint32_t> captured;
        for (unsigned k = 1; k <= 16; ++k) {
            r.pulses(r.ti4, {t0 + 100 * k}, 10);
            r.run_to(t0 + 100 * k + 50);
            if (r.tim.status() & CaptureRig::CC4IF) {
                captured.push_back(r.rd(CaptureRig::CCR4));
            }
        }
        std::vector<uint32_t> expected;
        for (unsigned k = every; k <= 16; k += every) {
            expected.push_back(100 * k);
        }
        EXPECT_EQ(captured, expected);
    }
    // One edge counted, the channel off and on: the next capture needs the full count again.
    CaptureRig r;
    r.capture4(Timer::CC_INPUT_OWN, 0, 1);
    const cycles_t t0 = r.start(0, 0xFFFF);
    r.pulses(r.ti4, {t0 + 100}, 10);
    r.run_to(t0 + 150);
    r.wr(Timer::CCER, Timer::CCER_CCP << 12);
    r.wr(Timer::CCER, (Timer::CCER_CCE | Timer::CCER_CCP) << 12);
    r.pulses(r.ti4, {t0 + 200}, 10);
    r.run_to(t0 + 250);
    EXPECT_FALSE(r.tim.status() & CaptureRig::CC4IF);
    r.pulses(r.ti4, {t0 + 300}, 10);
    r.run_to(t0 + 350);
    EXPECT_TRUE(r.tim.status() & CaptureRig::CC4IF);
}

// A capture while CC4IF is still set sets CC4OF; reading CCR4 clears only CC4IF, writing 0 CC4OF.
TEST(TimerCapture, over_capture_is_flagged_until_cleared) {
    CaptureRig r;
    r.capture4(Timer::CC_INPUT_OWN);
    const cycles_t t0 = r.start(0, 0xFFFF);
    r.pulses(r.ti4, {t0 + 100, t0 + 200}, 10);
    r.run_to(t0 + 300);
    EXPECT_EQ(r.tim.status() & (CaptureRig::CC4IF | CaptureRig::CC4OF), CaptureRig::CC4IF | CaptureRig::CC4OF);
    EXPECT_EQ(r.rd(CaptureRig::CCR4), 200u) << "the last capture is kept";
    EXPECT_EQ(r.tim.status() & (CaptureRig::CC4IF | CaptureRig::CC4OF), CaptureRig::CC4OF);
    r.wr(Timer::SR, ~CaptureRig::CC4OF);
    EXPECT_EQ(r.tim.status(), 0u);
    // CC4IF also clears by writing 0, without a read.
    r.pulses(r.ti4, {t0 + 400}, 10);
    r.run_to(t0 + 500);
    r.wr(Timer::SR, ~CaptureRig::CC4IF);
    EXPECT_EQ(r.tim.status(), 0u);
}

// The timer's one line carries CC4IF with CC4IE and UIF with UIE; with URS only an overflow sets UIF,
// so a measurement across overflows counts them from the update interrupts.
TEST(TimerCapture, capture_and_overflow_raise_the_timer_line) {
    CaptureRig r;
    r.capture4(Timer::CC_INPUT_OWN);
    r.wr(Timer::CR1, Timer::CR1_URS);
    r.wr(Timer::ARR, 0xFFFF);
    r.wr(Timer::EGR, Timer::EGR_UG);
    EXPECT_FALSE(r.tim.status() & Timer::UIF) << "UG sets no UIF with URS";
    r.wr(Timer::DIER, Timer::UIF | CaptureRig::CC4IF);
    r.wr(Timer::CR1, Timer::CR1_URS | Timer::CR1_CEN);
    const cycles_t t0 = r.sched.now();
    r.pulses(r.ti4, {t0 + 1000}, 10);
    r.run_to(t0 + 1100);
    EXPECT_TRUE(r.irq.level(Timer::TIM5_IRQ));
    EXPECT_EQ(r.rd(CaptureRig::CCR4), 1000u);
    EXPECT_FALSE(r.irq.level(Timer::TIM5_IRQ)) << "the read cleared the only source";
    // The next edge two overflows later: the rig's handler saw both updates.
    r.pulses(r.ti4, {t0 + 2 * 0x10000 + 500}, 10);
    r.run_to(t0 + 2 * 0x10000 + 600);
    EXPECT_EQ(r.updates, (std::vector<cycles_t>{t0 + 0x10000, t0 + 2 * 0x10000}));
    EXPECT_EQ(r.rd(CaptureRig::CCR4), 500u);
}

// CCRx is read-only in input mode, CCxS changes only with CCxE clear, and CC4G captures.
TEST(TimerCapture, input_mode_register_rules) {
    CaptureRig r;
    r.capture4(Timer::CC_INPUT_OWN);
    const cycles_t t0 = r.start(0, 0xFFFF);
    r.run_to(t0 + 777);
    r.wr(Timer::EGR, Timer::EGR_CC1G << 3);
    EXPECT_TRUE(r.tim.status() & CaptureRig::CC4IF);
    r.wr(CaptureRig::CCR4, 5);
    EXPECT_EQ(r.rd(CaptureRig::CCR4), 777u);
    EXPECT_EQ(r.tim.violation_count(), 0u);
    r.wr(Timer::CCMR2, Timer::CC_INPUT_NEIGHBOUR << 8); // CC4E is set
    EXPECT_EQ(r.tim.violation_count(), 1u);
    EXPECT_EQ(r.rd(Timer::CCMR2), Timer::CC_INPUT_OWN << 8u);
    // A capturing channel drives no output.
    EXPECT_FALSE(r.tim.channel_enable(4).level());
    EXPECT_EQ(r.tim.unimplemented_count(), 0u);
}

// Routing an input to another net is an edge when the levels differ; the old net is no longer heard.
TEST(TimerCapture, a_rerouted_input_follows_its_new_net) {
    CaptureRig r;
    Net other("other");
    other.add_driver("source");
    other.drive(0, Drive::LOW);
    r.capture4(Timer::CC_INPUT_OWN);
    const cycles_t t0 = r.start(0, 0xFFFF);
    r.run_to(t0 + 40);
    r.tim.attach_input(4, &other);
    EXPECT_EQ(r.rd(CaptureRig::CCR4), 40u) << "high to low by the move";
    r.pulses(r.ti4, {t0 + 100}, 10);
    r.run_to(t0 + 200);
    EXPECT_FALSE(r.tim.status() & CaptureRig::CC4IF);
    other.drive(0, Drive::HIGH);
    r.pulses(other, {t0 + 300}, 10);
    r.run_to(t0 + 400);
    EXPECT_EQ(r.rd(CaptureRig::CCR4), 300u);
}

} // namespace
} // namespace qxsim
