#include "lib/uart.hpp"

#include <cstdint>

#include "global.hpp"
#include "platform/gpio.hpp"
#include "platform/nvic.hpp"
#include "platform/rcc.hpp"
#include "platform/usart.hpp"
#include "startup/vectors.hpp"

namespace qx {

static constexpr uint8_t TX_SIZE = 64;
static volatile uint8_t tx_buffer[TX_SIZE];
static volatile uint8_t tx_i = 0;    // next character to send
static volatile uint8_t tx_used = 0; // characters waiting

void uart_setup(void) {
    rcc_periph_clock_enable(RCC_GPIOA);
    rcc_periph_clock_enable(RCC_USART1);
    rcc_periph_clock_enable(RCC_AFIO);

    // The latch selects the pull-up of the RX input; written before the mode.
    gpio_set(GPIOA, GPIO10);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO10);

    usart_set_baudrate(USART1, 921600);
    usart_set_databits(USART1, 8);
    usart_set_stopbits(USART1, USART_STOPBITS_1);
    usart_set_mode(USART1, USART_MODE_TX_RX);
    usart_set_parity(USART1, USART_PARITY_NONE);
    usart_set_flow_control(USART1, USART_FLOWCONTROL_NONE);

    nvic_set_priority(NVIC_USART1_IRQ, IRQ_PRIORITY_CONSOLE_UART);
    nvic_enable_irq(NVIC_USART1_IRQ);
    usart_enable_rx_interrupt(USART1);
    usart_enable(USART1);

    // TX goes to the pin only now that the transmitter idles high: an alternate-function pin
    // whose peripheral is not driving yet would put a low level on the line, which the host
    // would take for a start bit and a garbage character.
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO9);

    tx_i = 0;
    tx_used = 0;
}

void uart_putchar_nonblocking(char c) {
    // Full: let the handler drain the ring (one character every ~10.9 us at 921600 baud). The
    // handler leaves the interrupt enabled while characters wait, so one enable keeps it on.
    if (tx_used >= TX_SIZE) {
        usart_enable_tx_interrupt(USART1);
        while (tx_used >= TX_SIZE) {
        }
    }
    // With TXEIE off the handler's transmit side cannot touch the ring during the update.
    usart_disable_tx_interrupt(USART1);
    tx_buffer[(tx_i + tx_used) % TX_SIZE] = uint8_t(c);
    tx_used = tx_used + 1;
    usart_enable_tx_interrupt(USART1);
}

void uart_flush(void) {
    if (tx_used != 0) {
        usart_enable_tx_interrupt(USART1);
        while (tx_used != 0) {
        }
    }
    // The ring is empty once the handler has written the last character to DR; TC rises only
    // after that character's stop bit has left the shift register.
    while (!usart_get_flag(USART1, USART_SR_TC)) {
    }
}

} // namespace qx

extern "C" void usart1_isr(void) {
    using namespace qx;
    if ((usart(USART1).CR1 & USART_CR1_TXEIE) && usart_get_flag(USART1, USART_SR_TXE)) {
        if (tx_used != 0) {
            usart_send(USART1, tx_buffer[tx_i]);
            tx_i = (tx_i + 1) % TX_SIZE;
            tx_used = tx_used - 1;
        } else {
            usart_disable_tx_interrupt(USART1);
        }
    }
    for (;;) {
        const uint32_t sr = usart(USART1).SR;
        if (sr & USART_SR_RXNE) {
            user_input_store(char(usart_recv(USART1) & 0xFF));
        } else if (sr & USART_SR_ORE) {
            // An overrun seen only after the last byte was taken: with RXNEIE it holds the
            // interrupt line up until the SR-then-DR sequence clears it, so read DR (it holds
            // that byte again, not a new one) to clear it.
            usart_recv(USART1);
        } else {
            break;
        }
    }
}
