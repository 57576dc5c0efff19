/*
 * Offers USART2 as an RS-232 port by handing a table of its pins, clocks and timer to the generic
 * UART code, which supplies the dialogue and the commands. Setup selects that table, passes lines
 * on until the dialogue is done, and only then switches the transceiver on and publishes the pin
 * names. Exit stops the UART before it switches the transceiver off.
 */
#include "lib/quorvex_rs232.hpp"

#include "lib/quorvex_global.hpp"
#include "lib/quorvex_oled.hpp"
#include "lib/quorvex_uart_generic.hpp"
#include "platform/gpio.hpp"
#include "platform/nvic.hpp"
#include "platform/usart.hpp"

namespace qx {

// TIM2 channel 4 sits on PA3, the RX pin itself, with TIM2's own pin mapping.
static const quorvex_uart_generic_specific_t quorvex_uart_generic_rs232 = {
    .usart = USART2,
    .usart_rcc = RCC_USART2,
    .usart_rst = RST_USART2,
    .multidrive = false,
    .tx_port = GPIOA,
    .tx_pin = GPIO2,
    .tx_rcc = RCC_GPIOA,
    .tx_pre = nullptr,
    .tx_post = nullptr,
    .rx_port = GPIOA,
    .rx_pin = GPIO3,
    .rx_rcc = RCC_GPIOA,
    .rx_pre = nullptr,
    .rx_post = nullptr,
    .hwflowctl = true,
    .rts_port = GPIOA,
    .rts_pin = GPIO1,
    .rts_rcc = RCC_GPIOA,
    .cts_port = GPIOA,
    .cts_pin = GPIO0,
    .cts_rcc = RCC_GPIOA,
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

// The command list is the generic one and works on whichever table was configured last, so setup
// has to select this mode's table first.
const quorvex_mode_t quorvex_rs232_mode = {
    .name = "rs232",
    .description = "Recommended Standard 232",
    .full_only = true,
    .setup = quorvex_rs232_setup,
    .commands = quorvex_uart_generic_commands,
    .commands_nb = QUORVEX_UART_GENERIC_COMMANDS_NB,
    .exit = quorvex_rs232_exit,
};

bool quorvex_rs232_setup(char** prefix, const char* line) {
    if (line == nullptr) {
        // A null line opens the dialogue, so the table is chosen once, before the generic code
        // asks its first question.
        quorvex_uart_generic_configure(&quorvex_uart_generic_rs232);
    }
    // Until the dialogue is complete, the transceiver pins and the pin names stay untouched.
    if (!quorvex_uart_generic_setup(prefix, line)) {
        return false;
    }
    // The transceiver works while PB5 is low and PC15 high; latches first, so neither pin ever
    // shows the other level in between.
    gpio_clear(GPIOB, GPIO5);
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO5);
    gpio_set(GPIOC, GPIO15);
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO15);
    quorvex_led_blue_off();
    *prefix = const_cast<char*>("RS-232");
    quorvex_oled_text_left("RS-232");
    // The global tables keep these pointers after the return, which is fine for string literals as
    // they last as long as the program.
    static const char* const pinout_rscan[5] = {"HV", "Rx", "Tx", "CTS", "RTS"};
    quorvex_global_pinout_io[0] = "GND";
    quorvex_global_pinout_io[1] = "5V";
    quorvex_global_pinout_io[2] = "3V3";
    quorvex_global_pinout_io[3] = "LV";
    for (unsigned i = 4; i < 10; ++i) {
        quorvex_global_pinout_io[i] = nullptr;
    }
    for (unsigned i = 0; i < 5; ++i) {
        quorvex_global_pinout_rscan[i] = pinout_rscan[i];
    }
    // The screen draws the RS/CAN connector with its ten label positions.
    const char* screen[10] = {"HV", "GND", "Rx", "3V3", "Tx", nullptr, "CTS", nullptr, "RTS", nullptr};
    // Even entries fill the upper row and odd ones the lower, from right to left: Rx at index 2
    // gets slot 4 - 2 / 2 = 3, so its cell starts at x = 72.
    quorvex_oled_text_pinout(screen, false);
    quorvex_oled_update();
    return true;
}

void quorvex_rs232_exit(void) {
    quorvex_uart_generic_exit();
    // The opposite levels to those of setup turn the transceiver off; both pins remain outputs and
    // keep holding it there.
    gpio_set(GPIOB, GPIO5);
    gpio_clear(GPIOC, GPIO15);
}

} // namespace qx
