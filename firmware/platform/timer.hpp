#pragma once
// Timers: the advanced-control TIM1 and the general-purpose TIM2 to TIM5 share this layout
// (the break and repetition registers exist on TIM1 and TIM8 only).
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t TIM1 = 0x40012C00; // on APB2
constexpr uint32_t TIM2 = 0x40000000; // on APB1
constexpr uint32_t TIM3 = 0x40000400;
constexpr uint32_t TIM4 = 0x40000800;
constexpr uint32_t TIM5 = 0x40000C00;

struct timer_t {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t SMCR;
    volatile uint32_t DIER;
    volatile uint32_t SR;
    volatile uint32_t EGR;
    volatile uint32_t CCMR1;
    volatile uint32_t CCMR2;
    volatile uint32_t CCER;
    volatile uint32_t CNT;
    volatile uint32_t PSC;
    volatile uint32_t ARR;
    volatile uint32_t RCR;
    volatile uint32_t CCR[4];
    volatile uint32_t BDTR;
    volatile uint32_t DCR;
    volatile uint32_t DMAR;
};
static_assert(offsetof(timer_t, DIER) == 0x0C);
static_assert(offsetof(timer_t, SR) == 0x10);
static_assert(offsetof(timer_t, CCMR1) == 0x18);
static_assert(offsetof(timer_t, CCER) == 0x20);
static_assert(offsetof(timer_t, PSC) == 0x28);
static_assert(offsetof(timer_t, RCR) == 0x30);
static_assert(offsetof(timer_t, CCR) == 0x34);
static_assert(offsetof(timer_t, BDTR) == 0x44);
static_assert(offsetof(timer_t, DMAR) == 0x4C);
inline timer_t& timer(uint32_t base) {
    return regs<timer_t>(base);
}

// TIMx_CR1: | 9:8 CKD | 7 ARPE | 6:5 CMS | 4 DIR | 3 OPM | 2 URS | 1 UDIS | 0 CEN |
constexpr uint32_t TIM_CR1_CEN = 1u << 0;
constexpr uint32_t TIM_CR1_UDIS = 1u << 1;
constexpr uint32_t TIM_CR1_URS = 1u << 2;
constexpr uint32_t TIM_CR1_OPM = 1u << 3;
constexpr uint32_t TIM_CR1_ARPE = 1u << 7;
constexpr uint32_t TIM_CR1_DIR_UP = 0u << 4;
constexpr uint32_t TIM_CR1_DIR_DOWN = 1u << 4;
constexpr uint32_t TIM_CR1_CMS_EDGE = 0x0u << 5;
constexpr uint32_t TIM_CR1_CMS_CENTER_1 = 0x1u << 5;
constexpr uint32_t TIM_CR1_CMS_CENTER_2 = 0x2u << 5;
constexpr uint32_t TIM_CR1_CMS_CENTER_3 = 0x3u << 5;
constexpr uint32_t TIM_CR1_CKD_CK_INT = 0x0u << 8;
constexpr uint32_t TIM_CR1_CKD_CK_INT_MUL_2 = 0x1u << 8;
constexpr uint32_t TIM_CR1_CKD_CK_INT_MUL_4 = 0x2u << 8;
constexpr uint32_t TIM_CR1_MODE_MASK = (0x3u << 8) | (0x3u << 5) | (1u << 4);

// TIMx_DIER and TIMx_SR: the interrupt enables sit on the bits of their flags.
// The SR flags are rc_w0: written 0 to clear, a 1 leaves them as they are.
constexpr uint32_t TIM_DIER_UIE = 1u << 0;
constexpr uint32_t TIM_DIER_CC1IE = 1u << 1;
constexpr uint32_t TIM_DIER_CC2IE = 1u << 2;
constexpr uint32_t TIM_DIER_CC3IE = 1u << 3;
constexpr uint32_t TIM_DIER_CC4IE = 1u << 4;
constexpr uint32_t TIM_SR_UIF = 1u << 0;
constexpr uint32_t TIM_SR_CC1IF = 1u << 1;
constexpr uint32_t TIM_SR_CC2IF = 1u << 2;
constexpr uint32_t TIM_SR_CC3IF = 1u << 3;
constexpr uint32_t TIM_SR_CC4IF = 1u << 4;
// Over-capture: a capture happened while CCxIF was still set.
constexpr uint32_t TIM_SR_CC1OF = 1u << 9;
constexpr uint32_t TIM_SR_CC2OF = 1u << 10;
constexpr uint32_t TIM_SR_CC3OF = 1u << 11;
constexpr uint32_t TIM_SR_CC4OF = 1u << 12;
// Every flag of SR: TIM1 has COMIF and BIF (bits 5 and 7) that the general-purpose timers lack.
constexpr uint32_t TIM_SR_FLAGS_ADVANCED = 0x1EFF;
constexpr uint32_t TIM_SR_FLAGS_GENERAL = 0x1E5F;
constexpr uint32_t timer_sr_flags(uint32_t timer_base) {
    return timer_base == TIM1 ? TIM_SR_FLAGS_ADVANCED : TIM_SR_FLAGS_GENERAL;
}

// TIMx_EGR: write-only event requests; UG reloads the prescaler and the counter.
constexpr uint32_t TIM_EGR_UG = 1u << 0;

// Input capture: the channel, and what it captures (the CCxS field of TIMx_CCMR1/2: 01 its own
// input TIx, 10 its neighbour's, 11 TRC).
enum tim_ic_id : uint8_t { TIM_IC1 = 0, TIM_IC2 = 1, TIM_IC3 = 2, TIM_IC4 = 3 };
enum tim_ic_input : uint8_t {
    TIM_IC_OUT = 0,
    TIM_IC_IN_TI1 = 1,
    TIM_IC_IN_TI2 = 2,
    TIM_IC_IN_TRC = 3,
    TIM_IC_IN_TI3 = 5,
    TIM_IC_IN_TI4 = 6,
};
// Addresses of capture/compare registers that constant records point to (CCR1 at 0x34).
constexpr uint32_t TIM2_CCR4 = TIM2 + 0x40;

// TIMx_CCMR1/2 in input mode, per channel: | 7:4 ICxF | 3:2 ICxPSC | 1:0 CCxS |
// CCxS is writable only while the channel is off (CCxE = 0).
constexpr uint32_t TIM_CCMR_ICPSC_SHIFT = 2;
constexpr uint32_t TIM_CCMR_ICPSC_MASK = 0x3u << TIM_CCMR_ICPSC_SHIFT;
constexpr uint32_t TIM_CCMR_ICF_SHIFT = 4;
constexpr uint32_t TIM_CCMR_ICF_MASK = 0xFu << TIM_CCMR_ICF_SHIFT;
// ICxF: the sampling clock of the input's digital filter and the samples N that must agree
// before a new level is taken (fDTS is CK_INT divided by CKD).
enum tim_ic_filter : uint8_t {
    TIM_IC_OFF = 0x0, // sampled at fDTS, every level taken at once
    TIM_IC_CK_INT_N_2 = 0x1,
    TIM_IC_CK_INT_N_4 = 0x2,
    TIM_IC_CK_INT_N_8 = 0x3,
    TIM_IC_DTF_DIV_2_N_6 = 0x4,
    TIM_IC_DTF_DIV_2_N_8 = 0x5,
    TIM_IC_DTF_DIV_4_N_6 = 0x6,
    TIM_IC_DTF_DIV_4_N_8 = 0x7,
    TIM_IC_DTF_DIV_8_N_6 = 0x8,
    TIM_IC_DTF_DIV_8_N_8 = 0x9,
    TIM_IC_DTF_DIV_16_N_5 = 0xA,
    TIM_IC_DTF_DIV_16_N_6 = 0xB,
    TIM_IC_DTF_DIV_16_N_8 = 0xC,
    TIM_IC_DTF_DIV_32_N_5 = 0xD,
    TIM_IC_DTF_DIV_32_N_6 = 0xE,
    TIM_IC_DTF_DIV_32_N_8 = 0xF,
};
// ICxPSC: one capture every 1, 2, 4 or 8 edges.
enum tim_ic_psc : uint8_t { TIM_IC_PSC_OFF = 0, TIM_IC_PSC_2 = 1, TIM_IC_PSC_4 = 2, TIM_IC_PSC_8 = 3 };
// CCxP in input mode: the edge that captures.
enum tim_ic_pol : uint8_t { TIM_IC_RISING = 0, TIM_IC_FALLING = 1 };

// TIMx_CCMR1/2 in output mode, per channel: | 7 OCxCE | 6:4 OCxM | 3 OCxPE | 2 OCxFE | 1:0 CCxS |
// (channels 1 and 3 in the low byte, 2 and 4 in the high byte)
enum tim_oc_id : uint8_t {
    TIM_OC1 = 0,
    TIM_OC2 = 1,
    TIM_OC3 = 2,
    TIM_OC4 = 3,
};
enum tim_oc_mode : uint8_t {
    TIM_OCM_FROZEN = 0x0,
    TIM_OCM_ACTIVE = 0x1,
    TIM_OCM_INACTIVE = 0x2,
    TIM_OCM_TOGGLE = 0x3,
    TIM_OCM_FORCE_LOW = 0x4,
    TIM_OCM_FORCE_HIGH = 0x5,
    TIM_OCM_PWM1 = 0x6, // active while CNT < CCR (counting up)
    TIM_OCM_PWM2 = 0x7,
};
constexpr uint32_t TIM_CCMR_CCS_MASK = 0x3u;
constexpr uint32_t TIM_CCMR_OCM_SHIFT = 4;
constexpr uint32_t TIM_CCMR_OCM_MASK = 0x7u << TIM_CCMR_OCM_SHIFT;

// TIMx_CCER, per channel four bits: | CCxNP | CCxNE | CCxP | CCxE |
constexpr uint32_t TIM_CCER_CC1E = 1u << 0;
constexpr uint32_t TIM_CCER_CC1P = 1u << 1;

// TIM1_BDTR: | 15 MOE | 14 AOE | 13 BKP | 12 BKE | 11 OSSR | 10 OSSI | 9:8 LOCK | 7:0 DTG |
// TIM1's channel outputs stay inactive until MOE is set.
constexpr uint32_t TIM_BDTR_MOE = 1u << 15;

// Clock division, centre/edge alignment and direction (TIM_CR1_CKD_*, TIM_CR1_CMS_*, TIM_CR1_DIR_*).
void timer_set_mode(uint32_t timer_base, uint32_t clock_div, uint32_t alignment, uint32_t direction);
// The prescaler is preloaded: a new value applies from the next update event.
inline void timer_set_prescaler(uint32_t timer_base, uint32_t value) {
    timer(timer_base).PSC = value & 0xFFFFu;
}
// The auto-reload value; without ARPE it applies at once.
inline void timer_set_period(uint32_t timer_base, uint32_t period) {
    timer(timer_base).ARR = period & 0xFFFFu;
}
inline void timer_set_counter(uint32_t timer_base, uint32_t count) {
    timer(timer_base).CNT = count & 0xFFFFu;
}
// Requests events (TIM_EGR_*); EGR reads as 0, so it is written, never read-modified.
inline void timer_generate_event(uint32_t timer_base, uint32_t events) {
    timer(timer_base).EGR = events;
}
// The output-compare mode of one channel; the channel must be configured as an output (CCxS = 00).
void timer_set_oc_mode(uint32_t timer_base, tim_oc_id oc_id, tim_oc_mode oc_mode);
inline void timer_set_oc_value(uint32_t timer_base, tim_oc_id oc_id, uint32_t value) {
    timer(timer_base).CCR[oc_id] = value & 0xFFFFu;
}
inline void timer_enable_oc_output(uint32_t timer_base, tim_oc_id oc_id) {
    timer(timer_base).CCER |= TIM_CCER_CC1E << (4 * oc_id);
}
inline void timer_disable_oc_output(uint32_t timer_base, tim_oc_id oc_id) {
    timer(timer_base).CCER &= ~(TIM_CCER_CC1E << (4 * oc_id));
}
// Input capture. The channel captures `in` (its own TIx, its neighbour's, or TRC); the channel
// must be off (timer_ic_disable) while its input is chosen.
void timer_ic_set_input(uint32_t timer_base, tim_ic_id ic, tim_ic_input in);
void timer_ic_set_filter(uint32_t timer_base, tim_ic_id ic, tim_ic_filter flt);
void timer_ic_set_prescaler(uint32_t timer_base, tim_ic_id ic, tim_ic_psc psc);
void timer_ic_set_polarity(uint32_t timer_base, tim_ic_id ic, tim_ic_pol pol);
// CCxE: captures on (also resets the capture prescaler when switched off).
inline void timer_ic_enable(uint32_t timer_base, tim_ic_id ic) {
    timer(timer_base).CCER |= TIM_CCER_CC1E << (4 * ic);
}
inline void timer_ic_disable(uint32_t timer_base, tim_ic_id ic) {
    timer(timer_base).CCER &= ~(TIM_CCER_CC1E << (4 * ic));
}
// The captured value; in input mode reading CCRx clears the channel's CCxIF.
inline uint32_t timer_ic_get_value(uint32_t timer_base, tim_ic_id ic) {
    return timer(timer_base).CCR[ic] & 0xFFFFu;
}
// Advanced timers only: the main output enable that gates every channel output.
inline void timer_enable_break_main_output(uint32_t timer_base) {
    timer(timer_base).BDTR |= TIM_BDTR_MOE;
}
inline void timer_disable_break_main_output(uint32_t timer_base) {
    timer(timer_base).BDTR &= ~TIM_BDTR_MOE;
}
// URS: only a counter overflow or underflow sets UIF and raises the update interrupt; UG and the
// slave mode controller still update the registers, silently.
inline void timer_update_on_overflow(uint32_t timer_base) {
    timer(timer_base).CR1 |= TIM_CR1_URS;
}
inline void timer_update_on_any(uint32_t timer_base) {
    timer(timer_base).CR1 &= ~TIM_CR1_URS;
}
// Holds the timer in reset through RCC and releases it: every register returns to its reset value.
// The timer's clock must be enabled for the registers to be written afterwards.
void timer_reset(uint32_t timer_base);
inline void timer_enable_counter(uint32_t timer_base) {
    timer(timer_base).CR1 |= TIM_CR1_CEN;
}
inline void timer_disable_counter(uint32_t timer_base) {
    timer(timer_base).CR1 &= ~TIM_CR1_CEN;
}
// Interrupt enables (TIM_DIER_*).
inline void timer_enable_irq(uint32_t timer_base, uint32_t irq) {
    timer(timer_base).DIER |= irq;
}
inline void timer_disable_irq(uint32_t timer_base, uint32_t irq) {
    timer(timer_base).DIER &= ~irq;
}
inline bool timer_get_flag(uint32_t timer_base, uint32_t flag) {
    return (timer(timer_base).SR & flag) != 0;
}
// All of SR in one read, for a handler that must judge its flags at one instant.
inline uint32_t timer_get_flags(uint32_t timer_base) {
    return timer(timer_base).SR;
}
// Writing 0 clears an rc_w0 flag and writing 1 keeps it: one store of all flags but `flag`,
// without the read-modify-write that would lose a flag set between the read and the write.
// The reserved bits are written 0, as the manual asks.
inline void timer_clear_flag(uint32_t timer_base, uint32_t flag) {
    timer(timer_base).SR = timer_sr_flags(timer_base) & ~flag;
}

} // namespace qx
