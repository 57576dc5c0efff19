/*
 * Routes triggers to the two DAC channels and stores samples, cut to their alignment's width, in
 * the holding registers.
 */
#include "platform/dac.hpp"

namespace qx {

void dac_set_trigger_source(uint32_t tsel) {
    // A channel whose TSEL bits are all zero in `tsel` keeps its present trigger, so one can
    // change alone.
    uint32_t clear = 0;
    if (tsel & DAC_CR_TSEL1_MASK) {
        clear |= DAC_CR_TSEL1_MASK;
    }
    if (tsel & DAC_CR_TSEL2_MASK) {
        clear |= DAC_CR_TSEL2_MASK;
    }
    dac().CR = (dac().CR & ~clear) | tsel;
}

void dac_load_data_buffer_single(uint16_t value, dac_align align, dac_channel channel) {
    const bool second = channel == DAC_CHANNEL2;
    switch (align) {
    case RIGHT8:
        (second ? dac().DHR8R2 : dac().DHR8R1) = value & 0xFFu;
        break;
    case RIGHT12:
        (second ? dac().DHR12R2 : dac().DHR12R1) = value & 0xFFFu;
        break;
    case LEFT12:
        (second ? dac().DHR12L2 : dac().DHR12L1) = value & 0xFFF0u;
        break;
    }
}

} // namespace qx
