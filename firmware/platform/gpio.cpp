#include "platform/gpio.hpp"

namespace qx {

void gpio_set_mode(uint32_t port, uint8_t mode, uint8_t cnf, uint16_t gpios) {
    // One read-modify-write per configuration register, so that every pin of the set
    // changes in the same store.
    uint32_t crl = gpio(port).CRL;
    uint32_t crh = gpio(port).CRH;
    const uint32_t nibble = uint32_t(cnf << 2) | mode;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (!(gpios & (1u << pin))) {
            continue;
        }
        const unsigned shift = (pin % 8) * 4;
        uint32_t& cr = pin < 8 ? crl : crh;
        cr = (cr & ~(0xFu << shift)) | (nibble << shift);
    }
    if (gpios & 0x00FF) {
        gpio(port).CRL = crl;
    }
    if (gpios & 0xFF00) {
        gpio(port).CRH = crh;
    }
}

// The SWJ_CFG field as last written; the reset value selects the full debug port.
static uint32_t afio_mapr_swj_cfg = AFIO_MAPR_SWJ_CFG_FULL_SWJ;

void gpio_primary_remap(uint32_t swjcfg, uint32_t maps) {
    afio_mapr_swj_cfg = swjcfg & AFIO_MAPR_SWJ_CFG_MASK;
    const uint32_t remaps = (afio().MAPR & AFIO_MAPR_REMAP_MASK) | (maps & AFIO_MAPR_REMAP_MASK);
    afio().MAPR = afio_mapr_swj_cfg | remaps;
}

void gpio_set_remap(uint32_t mask, uint32_t maps) {
    const uint32_t keep = afio().MAPR & AFIO_MAPR_REMAP_MASK & ~mask;
    afio().MAPR = afio_mapr_swj_cfg | keep | (maps & mask & AFIO_MAPR_REMAP_MASK);
}

} // namespace qx
