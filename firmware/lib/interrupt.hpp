#pragma once
// Run-time handlers for the peripheral interrupts that have no vector of their own.
#include "platform/nvic.hpp"
#include "startup/vectors.hpp"

namespace qx {

// Handler per interrupt number, null when none is installed. Install one before enabling
// its interrupt in the NVIC; an interrupt without a handler stops the firmware in isr_handler.
extern vector_table_entry_t interrupt_table[NVIC_IRQ_COUNT];

} // namespace qx
