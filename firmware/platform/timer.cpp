#include "platform/timer.hpp"

#include "platform/rcc.hpp"

namespace qx {

void timer_set_mode(uint32_t timer_base, uint32_t clock_div, uint32_t alignment, uint32_t direction) {
    timer(timer_base).CR1 = (timer(timer_base).CR1 & ~TIM_CR1_MODE_MASK) | clock_div | alignment | direction;
}

void timer_set_oc_mode(uint32_t timer_base, tim_oc_id oc_id, tim_oc_mode oc_mode) {
    volatile uint32_t& ccmr = oc_id < TIM_OC3 ? timer(timer_base).CCMR1 : timer(timer_base).CCMR2;
    const unsigned shift = (oc_id % 2) * 8;
    ccmr = (ccmr & ~((TIM_CCMR_CCS_MASK | TIM_CCMR_OCM_MASK) << shift)) |
           (uint32_t(oc_mode) << (TIM_CCMR_OCM_SHIFT + shift));
}

// The byte of TIMx_CCMR1/2 that belongs to channel `ic`.
static volatile uint32_t& ccmr_of(uint32_t timer_base, uint8_t ic, unsigned& shift) {
    shift = (ic % 2) * 8;
    return ic < TIM_IC3 ? timer(timer_base).CCMR1 : timer(timer_base).CCMR2;
}

void timer_ic_set_input(uint32_t timer_base, tim_ic_id ic, tim_ic_input in) {
    // CCxS: 01 the channel's own input, 10 its neighbour's (TI1 with TI2, TI3 with TI4), 11 TRC.
    const tim_ic_input own[4] = {TIM_IC_IN_TI1, TIM_IC_IN_TI2, TIM_IC_IN_TI3, TIM_IC_IN_TI4};
    const tim_ic_input neighbour[4] = {TIM_IC_IN_TI2, TIM_IC_IN_TI1, TIM_IC_IN_TI4, TIM_IC_IN_TI3};
    uint32_t ccs = 0;
    if (in == TIM_IC_OUT) {
        ccs = 0;
    } else if (in == own[ic]) {
        ccs = 1;
    } else if (in == neighbour[ic]) {
        ccs = 2;
    } else if (in == TIM_IC_IN_TRC) {
        ccs = 3;
    } else {
        // TI3 or TI4 cannot reach channels 1 and 2, nor TI1 or TI2 channels 3 and 4: our bug.
        for (;;) {
        }
    }
    unsigned shift = 0;
    volatile uint32_t& ccmr = ccmr_of(timer_base, ic, shift);
    ccmr = (ccmr & ~(TIM_CCMR_CCS_MASK << shift)) | (ccs << shift);
}

void timer_ic_set_filter(uint32_t timer_base, tim_ic_id ic, tim_ic_filter flt) {
    unsigned shift = 0;
    volatile uint32_t& ccmr = ccmr_of(timer_base, ic, shift);
    ccmr = (ccmr & ~(TIM_CCMR_ICF_MASK << shift)) | (uint32_t(flt) << (TIM_CCMR_ICF_SHIFT + shift));
}

void timer_ic_set_prescaler(uint32_t timer_base, tim_ic_id ic, tim_ic_psc psc) {
    unsigned shift = 0;
    volatile uint32_t& ccmr = ccmr_of(timer_base, ic, shift);
    ccmr = (ccmr & ~(TIM_CCMR_ICPSC_MASK << shift)) | (uint32_t(psc) << (TIM_CCMR_ICPSC_SHIFT + shift));
}

void timer_ic_set_polarity(uint32_t timer_base, tim_ic_id ic, tim_ic_pol pol) {
    const uint32_t bit = TIM_CCER_CC1P << (4 * ic);
    if (pol == TIM_IC_FALLING) {
        timer(timer_base).CCER |= bit;
    } else {
        timer(timer_base).CCER &= ~bit;
    }
}

void timer_reset(uint32_t timer_base) {
    switch (timer_base) {
    case TIM1:
        rcc_periph_reset_pulse(RST_TIM1);
        break;
    case TIM2:
        rcc_periph_reset_pulse(RST_TIM2);
        break;
    case TIM5:
        rcc_periph_reset_pulse(RST_TIM5);
        break;
    default:
        // Only the timers this board uses have their reset bit named; anything else is our bug.
        for (;;) {
        }
    }
}

} // namespace qx
