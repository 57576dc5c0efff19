#pragma once
// Nested vectored interrupt controller: enables, pending and active bits of the peripheral interrupts.
#include "platform/mmio.hpp"

namespace qx {

// Bit n of word n / 32 belongs to interrupt number n.
constexpr uint32_t NVIC_ISER_BASE = 0xE000E100; // write 1 to enable
constexpr uint32_t NVIC_ICER_BASE = 0xE000E180; // write 1 to disable
constexpr uint32_t NVIC_ISPR_BASE = 0xE000E200; // write 1 to pend
constexpr uint32_t NVIC_ICPR_BASE = 0xE000E280; // write 1 to clear pending
constexpr uint32_t NVIC_IABR_BASE = 0xE000E300; // read-only: handler active
constexpr uint32_t NVIC_IPR_BASE = 0xE000E400;  // one byte a interrupt; this part implements bits 7:4
inline volatile uint32_t& NVIC_IABR(unsigned word) {
    return mmio32(NVIC_IABR_BASE + 4 * word);
}

// The peripheral interrupts of the STM32F103 high-density part that have a handler of their own.
constexpr uint8_t NVIC_USB_LP_CAN_RX0_IRQ = 20;
constexpr uint8_t NVIC_TIM1_UP_IRQ = 25;
constexpr uint8_t NVIC_TIM2_IRQ = 28;
constexpr uint8_t NVIC_USART1_IRQ = 37;
constexpr uint8_t NVIC_TIM5_IRQ = 50;
constexpr unsigned NVIC_IRQ_COUNT = 68;

inline void nvic_enable_irq(uint8_t irqn) {
    mmio32(NVIC_ISER_BASE + 4 * (irqn / 32)) = 1u << (irqn % 32);
}
inline void nvic_disable_irq(uint8_t irqn) {
    mmio32(NVIC_ICER_BASE + 4 * (irqn / 32)) = 1u << (irqn % 32);
}
// Lower values are more urgent; a handler is preempted only by a more urgent one.
inline void nvic_set_priority(uint8_t irqn, uint8_t priority) {
    mmio8(NVIC_IPR_BASE + irqn) = priority;
}
inline void nvic_set_pending_irq(uint8_t irqn) {
    mmio32(NVIC_ISPR_BASE + 4 * (irqn / 32)) = 1u << (irqn % 32);
}

} // namespace qx
