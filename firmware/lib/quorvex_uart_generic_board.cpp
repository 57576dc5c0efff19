// The board services of quorvex_uart_generic_board.hpp, for a board layer without them.
#include "lib/quorvex_uart_generic_board.hpp"

#if !defined(QX_SERIAL_BOARD_LAYER)
namespace qx {

char quorvex_global_string[64];

// PA15 low connects the embedded pull-ups; the LV rail is not measured without the ADC set-up.
float quorvex_embedded_pullup(bool on) {
    if (on) {
        gpio_clear(GPIOA, GPIO15);
    } else {
        gpio_set(GPIOA, GPIO15);
    }
    return __builtin_nanf("");
}

// Without the LED timer the activity LED stays as it is.
void quorvex_led_blue_off(void) {}
void quorvex_led_blue_pulse(uint32_t) {}

void rcc_periph_reset_pulse(rcc_periph_rst rst) {
    volatile uint32_t& reset = mmio32(RCC_BASE + (rst >> 8));
    reset = reset | (1u << (rst & 0x1F));
    reset = reset & ~(1u << (rst & 0x1F));
}

static uint32_t afio_mapr_swj_cfg = AFIO_MAPR_SWJ_CFG_FULL_SWJ;

void gpio_primary_remap(uint32_t swjcfg, uint32_t maps) {
    afio_mapr_swj_cfg = swjcfg & AFIO_MAPR_SWJ_CFG_MASK;
    afio().MAPR = afio_mapr_swj_cfg | (afio().MAPR & AFIO_MAPR_REMAP_MASK) | (maps & AFIO_MAPR_REMAP_MASK);
}

void gpio_set_remap(uint32_t mask, uint32_t maps) {
    const uint32_t keep = afio().MAPR & AFIO_MAPR_REMAP_MASK & ~mask;
    afio().MAPR = afio_mapr_swj_cfg | keep | (maps & mask & AFIO_MAPR_REMAP_MASK);
}

} // namespace qx
#endif
