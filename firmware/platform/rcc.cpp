#include "platform/rcc.hpp"

#include "platform/flash.hpp"

namespace qx {

uint32_t rcc_ahb_frequency = 8000000;
uint32_t rcc_apb1_frequency = 8000000;
uint32_t rcc_apb2_frequency = 8000000;

static volatile uint32_t& rcc_enable_register(rcc_periph_clken clken) {
    return mmio32(RCC_BASE + (clken >> 8));
}

void rcc_periph_clock_enable(rcc_periph_clken clken) {
    rcc_enable_register(clken) |= 1u << (clken & 0x1F);
}

bool rcc_periph_clock_enabled(rcc_periph_clken clken) {
    return (rcc_enable_register(clken) >> (clken & 0x1F)) & 1;
}

void rcc_periph_clock_disable(rcc_periph_clken clken) {
    rcc_enable_register(clken) &= ~(1u << (clken & 0x1F));
}

void rcc_periph_reset_pulse(rcc_periph_rst rst) {
    volatile uint32_t& reset = mmio32(RCC_BASE + (rst >> 8));
    reset |= 1u << (rst & 0x1F);
    reset &= ~(1u << (rst & 0x1F));
}

static void rcc_set_sysclk_source(uint32_t sw) {
    rcc().CFGR = (rcc().CFGR & ~(RCC_CFGR_SW_MASK << RCC_CFGR_SW_SHIFT)) | (sw << RCC_CFGR_SW_SHIFT);
    // The switch takes effect only once the new source is running; SWS tells when.
    while (((rcc().CFGR >> RCC_CFGR_SWS_SHIFT) & RCC_CFGR_SW_MASK) != sw) {
    }
}

void rcc_clock_setup_in_hse_8mhz_out_72mhz() {
    // Run from HSI while the crystal and the PLL are brought up.
    rcc().CR |= RCC_CR_HSION;
    while (!(rcc().CR & RCC_CR_HSIRDY)) {
    }
    rcc_set_sysclk_source(RCC_CFGR_SW_HSI);

    rcc().CR |= RCC_CR_HSEON;
    while (!(rcc().CR & RCC_CR_HSERDY)) {
    }
    rcc_set_sysclk_source(RCC_CFGR_SW_HSE);

    // Prescalers before the PLL runs: APB1 may not exceed 36 MHz, the ADC 14 MHz.
    uint32_t cfgr = rcc().CFGR;
    cfgr &= ~((RCC_CFGR_HPRE_MASK << RCC_CFGR_HPRE_SHIFT) | (RCC_CFGR_PPRE_MASK << RCC_CFGR_PPRE1_SHIFT) |
              (RCC_CFGR_PPRE_MASK << RCC_CFGR_PPRE2_SHIFT) | (RCC_CFGR_ADCPRE_MASK << RCC_CFGR_ADCPRE_SHIFT));
    cfgr |= (RCC_CFGR_HPRE_NODIV << RCC_CFGR_HPRE_SHIFT) | (RCC_CFGR_PPRE_DIV2 << RCC_CFGR_PPRE1_SHIFT) |
            (RCC_CFGR_PPRE_NODIV << RCC_CFGR_PPRE2_SHIFT) | (RCC_CFGR_ADCPRE_DIV6 << RCC_CFGR_ADCPRE_SHIFT);
    rcc().CFGR = cfgr;

    // 72 MHz needs two flash wait states, set before the clock goes up.
    flash_set_ws(FLASH_ACR_LATENCY_2WS);

    // PLL = HSE (undivided) x 9; its settings may only change while it is off.
    cfgr = rcc().CFGR;
    cfgr &=
        ~((RCC_CFGR_PLLMUL_MASK << RCC_CFGR_PLLMUL_SHIFT) | RCC_CFGR_PLLXTPRE_DIV2 | RCC_CFGR_USBPRE_NODIV);
    cfgr |= (RCC_CFGR_PLLMUL_X9 << RCC_CFGR_PLLMUL_SHIFT) | RCC_CFGR_PLLSRC_HSE;
    rcc().CFGR = cfgr;

    rcc().CR |= RCC_CR_PLLON;
    while (!(rcc().CR & RCC_CR_PLLRDY)) {
    }
    rcc_set_sysclk_source(RCC_CFGR_SW_PLL);

    rcc_ahb_frequency = 72000000;
    rcc_apb1_frequency = 36000000;
    rcc_apb2_frequency = 72000000;
}

} // namespace qx
