#include "platform/scb.hpp"

#include "platform/cortex.hpp"

namespace qx {

void scb_reset_system() {
    cm_data_sync();
    mmio32(SCB_AIRCR) = SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ;
    // The reset is not instantaneous: wait for it rather than run on.
    for (;;) {
    }
}

void scb_reset_core() {
    cm_data_sync();
    mmio32(SCB_AIRCR) = SCB_AIRCR_VECTKEY | SCB_AIRCR_VECTRESET;
    for (;;) {
    }
}

} // namespace qx
