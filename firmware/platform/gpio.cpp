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

} // namespace qx
