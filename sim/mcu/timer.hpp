#pragma once
// The 16-bit timers of the STM32F103: the advanced-control timer TIM1 (APB2) and the general-purpose
// timers TIM2..TIM5 (APB1), one class for both kinds.
//
// The counter is computed from the virtual clock, never ticked: the model keeps the counter value at
// one step of the counter clock (an anchor) and schedules only the next moment at which something
// happens: an overflow or underflow (update event, repetition counter, preload transfers, one-pulse
// stop), or a match of CNT with a capture/compare register (CCxIF, the output compare modes). Between
// two such moments CNT is the anchor value plus the counter-clock steps elapsed.
//
// Modelled: up, down and the three centre-aligned counting modes, the prescaler (preloaded, taking effect
// at the update event), ARR with and without preload, UDIS, URS, OPM, UG, the repetition counter and the
// main output enable (TIM1), the output compare modes (frozen, active, inactive and toggle on match,
// forced levels, PWM 1 and 2) with CCRx preload, CCxE and CCxP, the software event generation (EGR),
// and the interrupt lines. The counter clock is the internal clock CK_INT, read from clk_hz when the
// counter is (re)anchored; the prescaler counter restarts when CEN is set.
// The counter is blocked while the auto-reload value is 0 (its reset value on this part).
//
// Input capture: each channel's input TIx is the input stage of the pin it is routed to
// (attach_input). TIx passes the digital filter of ICxF: a new level is taken once N consecutive
// samples at fSAMPLING have shown it (fSAMPLING is fCK_INT or fDTS / 2..32, fDTS being CK_INT divided
// by CKD; ICxF = 0 samples at fDTS and takes every level at once). A channel in input mode
// (CCxS = 01: its own TIx, 10: its neighbour's, TI1<->TI2, TI3<->TI4) detects the edge that
// CCxP selects (0 rising, 1 falling), counts ICxPSC events (1, 2, 4 or 8) per capture and, with
// CCxE set, copies CNT into CCRx and sets CCxIF; a capture while CCxIF is still set sets CCxOF too.
// Reading CCRx clears CCxIF; CCRx is read-only in input mode; CCxS can change only while CCxE is 0;
// CCxG of EGR captures as an edge would.
// Not modelled (counted as unimplemented when used): TRC as capture input (CCxS = 11) and the slave
// mode controller and external clocks (SMCR), the master mode and CR2 options (TI1S among them),
// complementary outputs, dead time, break input, lock and off-state selection (BDTR other than MOE),
// output compare fast and clear enables, DMA (DIER DMA bits, DCR, DMAR).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

enum class TimerKind : uint8_t { ADVANCED, GENERAL };

class Timer : public Peripheral {
  public:
    static constexpr uint32_t TIM1_BASE = 0x40012C00;
    static constexpr uint32_t TIM2_BASE = 0x40000000;
    static constexpr uint32_t TIM3_BASE = 0x40000400;
    static constexpr uint32_t TIM4_BASE = 0x40000800;
    static constexpr uint32_t TIM5_BASE = 0x40000C00;
    static constexpr uint32_t SIZE = 0x400;
    // TIM1 has four lines (break, update, trigger and commutation, capture/compare), passed in this order;
    // the general-purpose timers one line for every source.
    static constexpr unsigned TIM1_BRK_IRQ = 24;
    static constexpr unsigned TIM1_UP_IRQ = 25;
    static constexpr unsigned TIM1_TRG_COM_IRQ = 26;
    static constexpr unsigned TIM1_CC_IRQ = 27;
    static constexpr unsigned TIM2_IRQ = 28;
    static constexpr unsigned TIM3_IRQ = 29;
    static constexpr unsigned TIM4_IRQ = 30;
    static constexpr unsigned TIM5_IRQ = 50;

    static constexpr uint32_t CR1 = 0x00;
    static constexpr uint32_t CR2 = 0x04;
    static constexpr uint32_t SMCR = 0x08;
    static constexpr uint32_t DIER = 0x0C;
    static constexpr uint32_t SR = 0x10;
    static constexpr uint32_t EGR = 0x14;
    static constexpr uint32_t CCMR1 = 0x18;
    static constexpr uint32_t CCMR2 = 0x1C;
    static constexpr uint32_t CCER = 0x20;
    static constexpr uint32_t CNT = 0x24;
    static constexpr uint32_t PSC = 0x28;
    static constexpr uint32_t ARR = 0x2C;
    static constexpr uint32_t RCR = 0x30;  // TIM1 only
    static constexpr uint32_t CCR1 = 0x34; // CCR2..4 follow at 4-byte steps
    static constexpr uint32_t BDTR = 0x44; // TIM1 only
    static constexpr uint32_t DCR = 0x48;
    static constexpr uint32_t DMAR = 0x4C;

    static constexpr uint32_t CR1_CEN = 1u << 0;
    static constexpr uint32_t CR1_UDIS = 1u << 1;
    static constexpr uint32_t CR1_URS = 1u << 2;
    static constexpr uint32_t CR1_OPM = 1u << 3;
    static constexpr uint32_t CR1_DIR = 1u << 4;
    static constexpr unsigned CR1_CMS_SHIFT = 5;
    static constexpr uint32_t CR1_CMS = 3u << CR1_CMS_SHIFT;
    static constexpr uint32_t CR1_ARPE = 1u << 7;

    // DIER enables and SR flags share their positions.
    static constexpr uint32_t UIF = 1u << 0;
    static constexpr uint32_t CC1IF = 1u << 1; // CCxIF = CC1IF << (x - 1)
    static constexpr uint32_t COMIF = 1u << 5;
    static constexpr uint32_t TIF = 1u << 6;
    static constexpr uint32_t BIF = 1u << 7;
    static constexpr uint32_t CC1OF = 1u << 9;

    static constexpr uint32_t EGR_UG = 1u << 0;
    static constexpr uint32_t EGR_CC1G = 1u << 1;
    static constexpr uint32_t EGR_COMG = 1u << 5;
    static constexpr uint32_t EGR_TG = 1u << 6;
    static constexpr uint32_t EGR_BG = 1u << 7;

    // CCMRx, output compare, per channel (channel 1/3 in bits 7:0, 2/4 in bits 15:8).
    static constexpr uint32_t CCMR_CCS = 3u << 0;
    // CCxS: the channel is an output (00) or captures TIx (01), its neighbour's input (10), TRC (11).
    enum CcSelection : uint32_t { CC_OUTPUT = 0, CC_INPUT_OWN = 1, CC_INPUT_NEIGHBOUR = 2, CC_INPUT_TRC = 3 };
    // CCMRx, input capture, per channel: | 7:4 ICxF | 3:2 ICxPSC | 1:0 CCxS |
    static constexpr unsigned CCMR_ICPSC_SHIFT = 2;
    static constexpr uint32_t CCMR_ICPSC = 3u << CCMR_ICPSC_SHIFT;
    static constexpr unsigned CCMR_ICF_SHIFT = 4;
    static constexpr uint32_t CCMR_ICF = 0xFu << CCMR_ICF_SHIFT;
    static constexpr uint32_t CCMR_OCPE = 1u << 3;
    static constexpr unsigned CCMR_OCM_SHIFT = 4;
    static constexpr uint32_t CCMR_OCM = 7u << CCMR_OCM_SHIFT;
    enum OcMode : uint32_t {
        OC_FROZEN = 0,
        OC_ACTIVE_ON_MATCH = 1,
        OC_INACTIVE_ON_MATCH = 2,
        OC_TOGGLE = 3,
        OC_FORCE_INACTIVE = 4,
        OC_FORCE_ACTIVE = 5,
        OC_PWM1 = 6,
        OC_PWM2 = 7,
    };
    // CCER per channel x at bit 4 (x - 1).
    static constexpr uint32_t CCER_CCE = 1u << 0;
    static constexpr uint32_t CCER_CCP = 1u << 1;
    static constexpr uint32_t BDTR_MOE = 1u << 15;
    static constexpr unsigned CR1_CKD_SHIFT = 8;
    static constexpr uint32_t CR1_CKD = 3u << CR1_CKD_SHIFT;

    static constexpr unsigned CHANNELS = 4;

    // irqs: for ADVANCED {BRK, UP, TRG_COM, CC}, for GENERAL {the timer's line}.
    // clk_hz gives CK_INT (the bus clock, doubled when the APB prescaler divides).
    Timer(std::string name, uint32_t base, TimerKind kind, std::vector<unsigned> irqs,
          std::function<uint32_t()> clk_hz, IrqSink& irq_sink, Scheduler& scheduler);
    ~Timer() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // Channel x (1..4): OCx, the reference through the polarity; high-impedance when the output stage is
    // off (channel_enable low: CCxE clear, or MOE clear on TIM1), when the pin returns to its port setting.
    Signal& channel_output(unsigned ch) { return outputs_[ch - 1]; }
    Signal& channel_enable(unsigned ch) { return enables_[ch - 1]; }
    // The net a channel's input (TIx) is taken from: the input stage of the pin the channel is routed
    // to, or null (reads low). Routing it elsewhere is seen as an edge when the levels differ.
    void attach_input(unsigned ch, Net* net);

    TimerKind kind() const { return kind_; }
    // CNT now, SR, OCxREF, whether the counter runs, without side effects.
    uint16_t counter() const;
    uint32_t status() const { return sr_; }
    bool oc_reference(unsigned ch) const { return ref_[ch - 1]; }
    bool running() const { return (cr1_ & CR1_CEN) != 0; }

  private:
    bool advanced() const { return kind_ == TimerKind::ADVANCED; }
    unsigned cms() const { return (cr1_ & CR1_CMS) >> CR1_CMS_SHIFT; }
    uint32_t ccmr_of(unsigned i) const { return (ccmr_[i / 2] >> (8 * (i % 2))) & 0xFF; }
    OcMode mode_of(unsigned i) const { return OcMode((ccmr_of(i) & CCMR_OCM) >> CCMR_OCM_SHIFT); }
    bool output_compare(unsigned i) const { return (ccmr_of(i) & CCMR_CCS) == 0; }
    // The input TIx (0-based) that channel i captures; CHANNELS when it is no input-capture channel.
    unsigned capture_source(unsigned i) const;
    // Recomputes capturers_ from CCMRx and CCER; called after every change of either.
    void route_captures();

    uint32_t register_value(uint32_t offset) const;
    void write_register(uint32_t offset, uint32_t value);
    void write_cr1(uint32_t value);
    void write_egr(uint32_t value);
    void write_ccmr(unsigned index, uint32_t value);

    // counting (timer_counter.cpp)
    bool counting() const;
    uint64_t steps_at(cycles_t t) const;
    cycles_t step_time(uint64_t steps) const;
    uint16_t moved(uint16_t from, uint64_t steps) const;
    void rebase();
    void anchor_now();
    void reschedule();
    uint64_t steps_to_next_event() const;
    void on_event();
    bool step_once();
    void counter_update();
    void update_event(bool from_counter);
    void compare_match(unsigned i, bool arrived_counting_down);
    bool pwm_level(unsigned i) const;
    void refresh_pwm();

    void update_outputs();
    void update_irq();

    // input capture (timer_capture.cpp)
    void input_changed(unsigned ti);
    void filtered_level(unsigned ti, bool level);
    void capture(unsigned i);
    bool raw_input(unsigned ti) const { return inputs_[ti] && inputs_[ti]->level(); }
    void reset_inputs();

    TimerKind kind_;
    std::vector<unsigned> irqs_;
    std::function<uint32_t()> clk_hz_;
    IrqSink& irq_sink_;
    Scheduler& scheduler_;

    uint32_t cr1_ = 0;
    uint32_t cr2_ = 0;
    uint32_t smcr_ = 0;
    uint32_t dier_ = 0;
    uint32_t sr_ = 0;
    std::array<uint32_t, 2> ccmr_{};
    uint32_t ccer_ = 0;
    uint16_t psc_ = 0;        // preload
    uint16_t psc_active_ = 0; // the prescaler in use
    uint16_t arr_ = 0;        // preload
    uint16_t arr_active_ = 0;
    uint8_t rcr_ = 0;
    uint8_t repetition_ = 0;                      // the repetition down-counter
    std::array<uint16_t, CHANNELS> ccr_{};        // preload
    std::array<uint16_t, CHANNELS> ccr_active_{}; // what the comparators see
    uint32_t bdtr_ = 0;
    uint32_t dcr_ = 0;

    // The counter: its value at the anchor (a step of the counter clock, or the moment CEN was set) and
    // its direction (from DIR in edge-aligned mode, from the turns in centre-aligned mode).
    uint16_t cnt_ = 0;
    bool down_ = false;
    cycles_t anchor_ = 0;
    uint32_t anchor_clk_ = 0;
    uint64_t event_steps_ = 0; // steps from the anchor to the scheduled event
    Scheduler::EventId event_ = 0;

    std::array<bool, CHANNELS> ref_{}; // OCxREF
    std::array<Net*, CHANNELS> inputs_{};
    std::vector<std::pair<Net*, unsigned>> listened_inputs_;
    std::array<bool, CHANNELS> ti_filtered_{};                 // TIxF, the filter's output
    std::array<Scheduler::EventId, CHANNELS> filter_event_{}; // a new level being validated
    std::array<uint8_t, CHANNELS> ic_events_{};               // edges counted by the capture prescaler
    // Per input TIx, the channels (bit i for channel i + 1) that capture its edges: CCxE set and
    // TIx selected by CCxS. A function of CCMRx and CCER, kept so that an edge no channel takes
    // costs no walk over the channels.
    std::array<uint8_t, CHANNELS> capturers_{};
    // Net listeners outlive nothing: they check this token before touching the timer.
    std::shared_ptr<Timer*> self_;
    std::array<Signal, CHANNELS> outputs_{Signal{false}, Signal{false}, Signal{false}, Signal{false}};
    std::array<Signal, CHANNELS> enables_{Signal{false}, Signal{false}, Signal{false}, Signal{false}};
    std::array<bool, 4> irq_levels_{}; // the first irqs_.size() are used
    // SR & DIER when update_irq last set the lines (a value SR & DIER cannot take before the first
    // time): the lines are a function of it alone, so an unchanged value leaves every line as it is.
    uint32_t irq_pending_seen_ = ~0u;
};

} // namespace qxsim
