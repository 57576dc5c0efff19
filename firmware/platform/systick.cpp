#include "platform/systick.hpp"

namespace qx {

bool systick_set_frequency(uint32_t freq, uint32_t ahb) {
    if (freq == 0 || ahb / freq == 0) {
        return false;
    }
    // The counter runs LOAD + 1 clocks from one wrap to the next.
    const uint32_t reload = ahb / freq - 1;
    if (reload > STK_LOAD_RELOAD_MAX) {
        return false;
    }
    mmio32(STK_CTRL) |= STK_CTRL_CLKSOURCE_AHB;
    mmio32(STK_LOAD) = reload;
    return true;
}

} // namespace qx
