#pragma once
// Cortex-M3 core instructions that C++ has no words for.
#include <cstdint>

namespace qx {

// Sleeps the core until an interrupt (or any event that would take one) arrives.
inline void cm_wait_for_interrupt() {
    __asm__ volatile("wfi" ::: "memory");
}
// Masks every configurable interrupt (PRIMASK = 1); pending ones are taken at cm_enable_interrupts.
inline void cm_disable_interrupts() {
    __asm__ volatile("cpsid i" ::: "memory");
}
inline void cm_enable_interrupts() {
    __asm__ volatile("cpsie i" ::: "memory");
}
// Masks every configurable interrupt and returns the previous PRIMASK, for a critical section that
// may itself run inside a handler; cm_restore_interrupts puts that PRIMASK back.
inline uint32_t cm_mask_interrupts() {
    uint32_t primask;
    __asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask)::"memory");
    return primask;
}
inline void cm_restore_interrupts(uint32_t primask) {
    __asm__ volatile("msr primask, %0" ::"r"(primask) : "memory");
}
// Sleeps until an interrupt unless `condition` already holds, without the lost wake-up of a
// plain check-then-WFI: an interrupt that makes the condition true between the check and the
// WFI would otherwise be serviced first and leave the core asleep until some later interrupt.
// With PRIMASK set, WFI still wakes on a pending interrupt; it is then taken at CPSIE.
template <typename Condition> inline void cm_sleep_unless(Condition condition) {
    cm_disable_interrupts();
    if (!condition()) {
        cm_wait_for_interrupt();
    }
    cm_enable_interrupts();
}

// Completes every outstanding memory access before the next instruction (before a reset request).
inline void cm_data_sync() {
    __asm__ volatile("dsb" ::: "memory");
}

} // namespace qx
