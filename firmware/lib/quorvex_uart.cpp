#include "lib/quorvex_uart.hpp"

#include "lib/quorvex_global.hpp"
#include "lib/quorvex_oled.hpp"
#include "lib/quorvex_uart_generic.hpp"
#include "platform/gpio.hpp"
#include "platform/nvic.hpp"
#include "platform/usart.hpp"

namespace qx {

// TIM2 channel 4 captures PB11 (the RX pin) once TIM2 is remapped (partial remap 2).
static const quorvex_uart_generic_specific_t quorvex_uart_generic_uart = {
    .usart = USART3,
    .usart_rcc = RCC_USART3,
    .usart_rst = RST_USART3,
    .multidrive = true,
    .tx_port = GPIOB,
    .tx_pin = GPIO10,
    .tx_rcc = RCC_GPIOB,
    .tx_pre = nullptr,
    .tx_post = nullptr,
    .rx_port = GPIOB,
    .rx_pin = GPIO11,
    .rx_rcc = RCC_GPIOB,
    .rx_pre = nullptr,
    .rx_post = nullptr,
    .hwflowctl = true,
    .rts_port = GPIOB,
    .rts_pin = GPIO14,
    .rts_rcc = RCC_GPIOB,
    .cts_port = GPIOB,
    .cts_pin = GPIO13,
    .cts_rcc = RCC_GPIOB,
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

const quorvex_mode_t quorvex_uart_mode = {
    .name = "uart",
    .description = "Universal Asynchronous Receiver-Transmitter",
    .full_only = false,
    .setup = quorvex_uart_setup,
    .commands = quorvex_uart_generic_commands,
    .commands_nb = QUORVEX_UART_GENERIC_COMMANDS_NB,
    .exit = quorvex_uart_exit,
};

bool quorvex_uart_setup(char** prefix, const char* line) {
    if (line == nullptr) {
        quorvex_uart_generic_configure(&quorvex_uart_generic_uart);
    }
    if (!quorvex_uart_generic_setup(prefix, line)) {
        return false;
    }
    quorvex_led_blue_off();
    // TIM2's partial remap 2 puts channel 4 on PB11, the RX pin, for the baud-rate detection; it
    // moves only TIM2's pins (channel 3 onto PB10, USART3's TX, where TIM2 drives nothing: its
    // channels are off outside the detection, and there channel 4 is an input).
    gpio_primary_remap(AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, AFIO_MAPR_TIM2_REMAP_PARTIAL_REMAP2);
    *prefix = const_cast<char*>("UART");
    quorvex_oled_text_left("UART");
    static const char* const pinout_io[10] = {"GND", "5V",  "3V3", "LV",    "Rx",
                                              "Tx",  "RTS", "CTS", nullptr, nullptr};
    for (unsigned i = 0; i < 10; ++i) {
        quorvex_global_pinout_io[i] = pinout_io[i];
    }
    if (quorvex_full) {
        quorvex_global_pinout_rscan[0] = "HV";
        for (unsigned i = 1; i < 5; ++i) {
            quorvex_global_pinout_rscan[i] = nullptr;
        }
    }
    quorvex_oled_text_pinout(quorvex_global_pinout_io, true);
    quorvex_oled_update();
    return true;
}

void quorvex_uart_exit(void) {
    quorvex_uart_generic_exit();
    // TIM2 back on PA0-PA3; every other remap stays, and the debug port keeps JTAG off and
    // serial wire on, as the safe state set it.
    gpio_set_remap(AFIO_MAPR_TIM2_REMAP_MASK, AFIO_MAPR_TIM2_REMAP_NO_REMAP);
}

} // namespace qx
