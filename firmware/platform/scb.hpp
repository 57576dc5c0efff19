#pragma once
// System control block: resets requested through AIRCR.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t SCB_AIRCR = 0xE000ED0C;
// AIRCR writes are ignored unless they carry the key in the upper half.
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2; // the whole chip, as a reset pin would
constexpr uint32_t SCB_AIRCR_VECTRESET = 1u << 0;   // the core only; peripherals keep running

// Resets the whole microcontroller; does not return.
[[noreturn]] void scb_reset_system();
// Resets the processor core only; does not return.
[[noreturn]] void scb_reset_core();

} // namespace qx
