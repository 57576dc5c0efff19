#include "lib/interrupt.hpp"

namespace qx {

vector_table_entry_t interrupt_table[NVIC_IRQ_COUNT];

} // namespace qx

extern "C" void isr_handler(void) {
    using namespace qx;
    // No interrupt nests another at the common priority, so exactly one active bit is set:
    // the interrupt being served.
    unsigned irq = NVIC_IRQ_COUNT;
    for (unsigned word = 0; word < 3; ++word) {
        const uint32_t active = NVIC_IABR(word);
        if (active != 0) {
            irq = 32 * word + unsigned(__builtin_ctz(active));
            break;
        }
    }
    if (irq >= NVIC_IRQ_COUNT || interrupt_table[irq] == nullptr) {
        // An interrupt nobody handles would fire again at once: stop here, a reset recovers.
        for (;;) {
        }
    }
    interrupt_table[irq]();
}
