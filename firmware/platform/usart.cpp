/*
 * Derives the baud divider from the bus clock; the other setters replace one field and keep the
 * register's other bits.
 */
#include "platform/usart.hpp"

#include "platform/rcc.hpp"

namespace qx {

void usart_set_baudrate(uint32_t usart_base, uint32_t baud) {
    // USART1 hangs on APB2, the others on APB1.
    const uint32_t clock = usart_base == USART1 ? rcc_apb2_frequency : rcc_apb1_frequency;
    // Adding half of baud rounds to nearest: 36 MHz at 115200 is 312.5, stored as 313; baud must
    // be nonzero.
    usart(usart_base).BRR = (clock + baud / 2) / baud;
}

void usart_set_databits(uint32_t usart_base, uint32_t bits) {
    if (bits == 8) {
        usart(usart_base).CR1 &= ~USART_CR1_M;
    } else {
        // Any count but 8 selects 9 bits.
        usart(usart_base).CR1 |= USART_CR1_M;
    }
}

void usart_set_stopbits(uint32_t usart_base, uint32_t stopbits) {
    usart(usart_base).CR2 = (usart(usart_base).CR2 & ~USART_CR2_STOP_MASK) | stopbits;
}

void usart_set_mode(uint32_t usart_base, uint32_t mode) {
    usart(usart_base).CR1 = (usart(usart_base).CR1 & ~USART_MODE_TX_RX) | mode;
}

void usart_set_parity(uint32_t usart_base, uint32_t parity) {
    // The odd mask covers PCE and PS, so going from odd to even clears PS.
    usart(usart_base).CR1 = (usart(usart_base).CR1 & ~USART_PARITY_ODD) | parity;
}

void usart_set_flow_control(uint32_t usart_base, uint32_t flowcontrol) {
    usart(usart_base).CR3 = (usart(usart_base).CR3 & ~USART_FLOWCONTROL_RTS_CTS) | flowcontrol;
}

} // namespace qx
