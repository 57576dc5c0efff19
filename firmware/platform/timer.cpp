#include "platform/timer.hpp"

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

} // namespace qx
