#pragma once
// Universal synchronous/asynchronous receiver-transmitters.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t USART1 = 0x40013800; // on APB2
constexpr uint32_t USART2 = 0x40004400; // on APB1
constexpr uint32_t USART3 = 0x40004800; // on APB1

struct usart_t {
    volatile uint32_t SR;
    volatile uint32_t DR;
    volatile uint32_t BRR;
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t CR3;
    volatile uint32_t GTPR;
};
static_assert(offsetof(usart_t, BRR) == 0x08);
static_assert(offsetof(usart_t, CR1) == 0x0C);
static_assert(offsetof(usart_t, GTPR) == 0x18);
inline usart_t& usart(uint32_t base) {
    return regs<usart_t>(base);
}

// USART_SR. RXNE clears by reading DR; PE/FE/NE/ORE/IDLE by reading SR and then DR.
constexpr uint32_t USART_SR_PE = 1u << 0;
constexpr uint32_t USART_SR_FE = 1u << 1;
constexpr uint32_t USART_SR_NE = 1u << 2;
constexpr uint32_t USART_SR_ORE = 1u << 3;
constexpr uint32_t USART_SR_IDLE = 1u << 4;
constexpr uint32_t USART_SR_RXNE = 1u << 5;
constexpr uint32_t USART_SR_TC = 1u << 6;
constexpr uint32_t USART_SR_TXE = 1u << 7;

// USART_CR1: | 13 UE | 12 M | 11 WAKE | 10 PCE | 9 PS | 8 PEIE | 7 TXEIE | 6 TCIE | 5 RXNEIE
// | 4 IDLEIE | 3 TE | 2 RE | 1 RWU | 0 SBK |
constexpr uint32_t USART_CR1_RE = 1u << 2;
constexpr uint32_t USART_CR1_TE = 1u << 3;
constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;
constexpr uint32_t USART_CR1_TCIE = 1u << 6;
constexpr uint32_t USART_CR1_TXEIE = 1u << 7;
constexpr uint32_t USART_CR1_PS = 1u << 9;
constexpr uint32_t USART_CR1_PCE = 1u << 10;
constexpr uint32_t USART_CR1_M = 1u << 12;
constexpr uint32_t USART_CR1_UE = 1u << 13;

// USART_CR2: | 13:12 STOP |
constexpr uint32_t USART_CR2_STOP_MASK = 0x3u << 12;
constexpr uint32_t USART_STOPBITS_1 = 0x0u << 12;
constexpr uint32_t USART_STOPBITS_0_5 = 0x1u << 12;
constexpr uint32_t USART_STOPBITS_2 = 0x2u << 12;
constexpr uint32_t USART_STOPBITS_1_5 = 0x3u << 12;

// USART_CR3: hardware flow control
constexpr uint32_t USART_CR3_RTSE = 1u << 8;
constexpr uint32_t USART_CR3_CTSE = 1u << 9;

constexpr uint32_t USART_MODE_RX = USART_CR1_RE;
constexpr uint32_t USART_MODE_TX = USART_CR1_TE;
constexpr uint32_t USART_MODE_TX_RX = USART_CR1_RE | USART_CR1_TE;
constexpr uint32_t USART_PARITY_NONE = 0;
constexpr uint32_t USART_PARITY_EVEN = USART_CR1_PCE;
constexpr uint32_t USART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;
constexpr uint32_t USART_FLOWCONTROL_NONE = 0;
constexpr uint32_t USART_FLOWCONTROL_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;

// BRR = bus clock / baud, rounded: the divider in sixteenths of the bus clock.
void usart_set_baudrate(uint32_t usart_base, uint32_t baud);
// 8 or 9 bits per frame after the start bit, parity bit included (CR1.M).
void usart_set_databits(uint32_t usart_base, uint32_t bits);
void usart_set_stopbits(uint32_t usart_base, uint32_t stopbits);
void usart_set_mode(uint32_t usart_base, uint32_t mode);
void usart_set_parity(uint32_t usart_base, uint32_t parity);
void usart_set_flow_control(uint32_t usart_base, uint32_t flowcontrol);
inline void usart_enable(uint32_t usart_base) {
    usart(usart_base).CR1 = usart(usart_base).CR1 | USART_CR1_UE;
}
inline void usart_disable(uint32_t usart_base) {
    usart(usart_base).CR1 = usart(usart_base).CR1 & ~USART_CR1_UE;
}
inline void usart_enable_rx_interrupt(uint32_t usart_base) {
    usart(usart_base).CR1 = usart(usart_base).CR1 | USART_CR1_RXNEIE;
}
inline void usart_disable_rx_interrupt(uint32_t usart_base) {
    usart(usart_base).CR1 = usart(usart_base).CR1 & ~USART_CR1_RXNEIE;
}
inline void usart_enable_tx_interrupt(uint32_t usart_base) {
    usart(usart_base).CR1 = usart(usart_base).CR1 | USART_CR1_TXEIE;
}
inline void usart_disable_tx_interrupt(uint32_t usart_base) {
    usart(usart_base).CR1 = usart(usart_base).CR1 & ~USART_CR1_TXEIE;
}
inline bool usart_get_flag(uint32_t usart_base, uint32_t flag) {
    return (usart(usart_base).SR & flag) != 0;
}
// The whole status register. Reading it is the first half of clearing PE, FE, NE, ORE and IDLE,
// so a receiver takes it before it reads the data register that belongs to it.
inline uint32_t usart_get_status(uint32_t usart_base) {
    return usart(usart_base).SR;
}
#if defined(QX_NATIVE)
// Natively built modules reach the data register through the test's own USART.
void usart_send(uint32_t usart_base, uint16_t data);
uint16_t usart_recv(uint32_t usart_base);
#else
// Writes the data register (the caller checks TXE first); 9 bits are kept, and with M = 0 the
// transmitter sends only the low 8 of them.
inline void usart_send(uint32_t usart_base, uint16_t data) {
    usart(usart_base).DR = data & 0x1FFu;
}
// Reads the data register, which clears RXNE (and, after a status read, the error flags).
// With M = 0 bit 8 reads 0.
inline uint16_t usart_recv(uint32_t usart_base) {
    return uint16_t(usart(usart_base).DR & 0x1FFu);
}
#endif

} // namespace qx
