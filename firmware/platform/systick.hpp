#pragma once
// The Cortex-M SysTick timer: a 24-bit down-counter clocked by HCLK (or HCLK / 8).
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t STK_CTRL = 0xE000E010;
constexpr uint32_t STK_LOAD = 0xE000E014;
constexpr uint32_t STK_VAL = 0xE000E018;

// STK_CTRL: | 16 COUNTFLAG (cleared by reading) | 2 CLKSOURCE (1 = HCLK) | 1 TICKINT | 0 ENABLE |
constexpr uint32_t STK_CTRL_ENABLE = 1u << 0;
constexpr uint32_t STK_CTRL_TICKINT = 1u << 1;
constexpr uint32_t STK_CTRL_CLKSOURCE_AHB = 1u << 2;
constexpr uint32_t STK_LOAD_RELOAD_MAX = 0x00FFFFFF;

inline void systick_counter_enable() {
    mmio32(STK_CTRL) |= STK_CTRL_ENABLE;
}
inline void systick_counter_disable() {
    mmio32(STK_CTRL) &= ~STK_CTRL_ENABLE;
}
inline void systick_interrupt_enable() {
    mmio32(STK_CTRL) |= STK_CTRL_TICKINT;
}
inline void systick_interrupt_disable() {
    mmio32(STK_CTRL) &= ~STK_CTRL_TICKINT;
}
// Any write to VAL clears the count (and COUNTFLAG); the next clock reloads it from LOAD.
inline void systick_clear() {
    mmio32(STK_VAL) = 0;
}
// Counts HCLK and wraps `freq` times a second; false when the reload value does not fit 24 bits.
bool systick_set_frequency(uint32_t freq, uint32_t ahb);

} // namespace qx
