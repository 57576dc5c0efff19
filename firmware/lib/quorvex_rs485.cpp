/*
 * Runs USART2 through an RS-485/422 transceiver by giving the generic serial engine a port record
 * with two pairs of hooks. Setup binds the record on its null call, feeds each answer to the
 * engine's dialogue, then sets the transceiver's enables and fills the pinout tables. After that
 * the engine performs the actions and calls the hooks around each byte. Exit lets the engine
 * release the port first, then returns both enables to off.
 */
#include "lib/quorvex_rs485.hpp"

#include "lib/quorvex_global.hpp"
#include "lib/quorvex_oled.hpp"
#include "lib/quorvex_uart_generic.hpp"
#include "platform/gpio.hpp"
#include "platform/nvic.hpp"
#include "platform/usart.hpp"

namespace qx {

// Half duplex: the engine switches the driver on only around a byte going out and the receiver
// only while it listens; no RTS/CTS lines, push-pull into the transceiver.
static const quorvex_uart_generic_specific_t quorvex_uart_generic_rs485 = {
    .usart = USART2,
    .usart_rcc = RCC_USART2,
    .usart_rst = RST_USART2,
    .multidrive = false,
    .tx_port = GPIOA,
    .tx_pin = GPIO2,
    .tx_rcc = RCC_GPIOA,
    .tx_pre = quorvex_rs485_drive_enable,
    .tx_post = quorvex_rs485_drive_disable,
    .rx_port = GPIOA,
    .rx_pin = GPIO3,
    .rx_rcc = RCC_GPIOA,
    .rx_pre = quorvex_rs485_receive_enable,
    .rx_post = quorvex_rs485_receive_disable,
    .hwflowctl = false,
    .rts_port = 0,
    .rts_pin = 0,
    .rts_rcc = rcc_periph_clken(0),
    .cts_port = 0,
    .cts_pin = 0,
    .cts_rcc = rcc_periph_clken(0),
    .timer = TIM2,
    .timer_rcc = RCC_TIM2,
    .timer_port = GPIOA,
    .timer_port_rcc = RCC_GPIOA,
    .timer_pin = GPIO3,
    .timer_ic = TIM_IC4,
    .timer_ic_in_ti = TIM_IC_IN_TI4,
    .timer_sr_ccif = TIM_SR_CC4IF,
    .timer_sr_ccof = TIM_SR_CC4OF,
    .timer_ccr = reinterpret_cast<volatile uint32_t*>(TIM2_CCR4),
    .timer_dier_ccie = TIM_DIER_CC4IE,
    .timer_nvic_irq = NVIC_TIM2_IRQ,
};

const quorvex_mode_t quorvex_rs485_mode = {
    .name = "rs485",
    .description = "Recommended Standard 485/422",
    .full_only = true,
    .setup = quorvex_rs485_setup,
    .commands = quorvex_uart_generic_commands,
    .commands_nb = QUORVEX_UART_GENERIC_COMMANDS_NB,
    .exit = quorvex_rs485_exit,
};

void quorvex_rs485_drive_enable(void) {
    gpio_set(GPIOC, GPIO14);
}

// Runs as tx_post, after the engine's wait for transmission complete; dropping PC14 earlier would
// cut the frame on the bus.
void quorvex_rs485_drive_disable(void) {
    gpio_clear(GPIOC, GPIO14);
}

void quorvex_rs485_receive_enable(void) {
    gpio_clear(GPIOC, GPIO13);
}

// Off between reads, so neither bus traffic nor this port's own writes reach the RX pin.
void quorvex_rs485_receive_disable(void) {
    gpio_set(GPIOC, GPIO13);
}

bool quorvex_rs485_setup(char** prefix, const char* line) {
    if (line == nullptr) {
        quorvex_uart_generic_configure(&quorvex_uart_generic_rs485);
    }
    // False means a question is still open or an answer was refused, so the code below runs once,
    // after the last answer.
    if (!quorvex_uart_generic_setup(prefix, line)) {
        return false;
    }
    // Driver off (PC14 low) and receiver off (PC13 high), latches before modes.
    gpio_clear(GPIOC, GPIO14);
    // With the mode set before the latch, a leftover 1 would switch the driver onto the bus.
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO14);
    gpio_set(GPIOC, GPIO13);
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, GPIO13);
    quorvex_led_blue_off();
    *prefix = const_cast<char*>("RS-485/422");
    quorvex_oled_text_left("RS-485/422");
    static const char* const pinout_rscan[5] = {"HV", nullptr, "A", "B", nullptr};
    quorvex_global_pinout_io[0] = "GND";
    quorvex_global_pinout_io[1] = "5V";
    quorvex_global_pinout_io[2] = "3V3";
    quorvex_global_pinout_io[3] = "LV";
    // Clears labels an earlier mode may have left, such as SPI's MISO to SS.
    for (unsigned i = 4; i < 10; ++i) {
        quorvex_global_pinout_io[i] = nullptr;
    }
    for (unsigned i = 0; i < 5; ++i) {
        quorvex_global_pinout_rscan[i] = pinout_rscan[i];
    }
    // The display gets its own list, mixing labels of both connectors.
    const char* screen[10] = {"HV", "GND", nullptr, "3V3", "A", nullptr, "B", nullptr, nullptr, nullptr};
    quorvex_oled_text_pinout(screen, false);
    quorvex_oled_update();
    return true;
}

void quorvex_rs485_exit(void) {
    quorvex_uart_generic_exit();
    gpio_set(GPIOC, GPIO13);
    gpio_clear(GPIOC, GPIO14);
}

} // namespace qx
