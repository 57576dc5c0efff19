#pragma once
// Reset and clock control: the clock tree, peripheral clock enables and resets, reset causes.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t RCC_BASE = 0x40021000;

struct rcc_t {
    volatile uint32_t CR;
    volatile uint32_t CFGR;
    volatile uint32_t CIR;
    volatile uint32_t APB2RSTR;
    volatile uint32_t APB1RSTR;
    volatile uint32_t AHBENR;
    volatile uint32_t APB2ENR;
    volatile uint32_t APB1ENR;
    volatile uint32_t BDCR;
    volatile uint32_t CSR;
};
static_assert(offsetof(rcc_t, CFGR) == 0x04);
static_assert(offsetof(rcc_t, APB2ENR) == 0x18);
static_assert(offsetof(rcc_t, CSR) == 0x24);
inline rcc_t& rcc() {
    return regs<rcc_t>(RCC_BASE);
}

// RCC_CR
constexpr uint32_t RCC_CR_HSION = 1u << 0;
constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

// RCC_CFGR:
// | 26:24 MCO | 22 USBPRE | 21:18 PLLMUL | 17 PLLXTPRE | 16 PLLSRC | 15:14 ADCPRE
// | 13:11 PPRE2 | 10:8 PPRE1 | 7:4 HPRE | 3:2 SWS | 1:0 SW |
constexpr uint32_t RCC_CFGR_SW_SHIFT = 0;
constexpr uint32_t RCC_CFGR_SW_MASK = 0x3;
constexpr uint32_t RCC_CFGR_SWS_SHIFT = 2;
constexpr uint32_t RCC_CFGR_SW_HSI = 0x0;
constexpr uint32_t RCC_CFGR_SW_HSE = 0x1;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x2;
constexpr uint32_t RCC_CFGR_HPRE_SHIFT = 4;
constexpr uint32_t RCC_CFGR_HPRE_MASK = 0xF;
constexpr uint32_t RCC_CFGR_HPRE_NODIV = 0x0;
constexpr uint32_t RCC_CFGR_PPRE1_SHIFT = 8;
constexpr uint32_t RCC_CFGR_PPRE2_SHIFT = 11;
constexpr uint32_t RCC_CFGR_PPRE_MASK = 0x7;
constexpr uint32_t RCC_CFGR_PPRE_NODIV = 0x0;
constexpr uint32_t RCC_CFGR_PPRE_DIV2 = 0x4;
constexpr uint32_t RCC_CFGR_ADCPRE_SHIFT = 14;
constexpr uint32_t RCC_CFGR_ADCPRE_MASK = 0x3;
constexpr uint32_t RCC_CFGR_ADCPRE_DIV6 = 0x2;
constexpr uint32_t RCC_CFGR_PLLSRC_HSE = 1u << 16;
constexpr uint32_t RCC_CFGR_PLLXTPRE_DIV2 = 1u << 17;
constexpr uint32_t RCC_CFGR_PLLMUL_SHIFT = 18;
constexpr uint32_t RCC_CFGR_PLLMUL_MASK = 0xF;
constexpr uint32_t RCC_CFGR_PLLMUL_X9 = 0x7;
constexpr uint32_t RCC_CFGR_USBPRE_NODIV = 1u << 22; // clear: USB clock = PLL / 1.5

// RCC_CSR: reset-cause flags, cleared together by writing RMVF.
constexpr uint32_t RCC_CSR_RMVF = 1u << 24;
constexpr uint32_t RCC_CSR_PINRSTF = 1u << 26;
constexpr uint32_t RCC_CSR_PORRSTF = 1u << 27;
constexpr uint32_t RCC_CSR_SFTRSTF = 1u << 28;
constexpr uint32_t RCC_CSR_IWDGRSTF = 1u << 29;
constexpr uint32_t RCC_CSR_WWDGRSTF = 1u << 30;
constexpr uint32_t RCC_CSR_LPWRRSTF = 1u << 31;
constexpr uint32_t RCC_CSR_RESET_FLAGS = 0xFC000000;

// A peripheral clock: the enable register's offset in the high byte, the bit in the low byte.
enum rcc_periph_clken : uint16_t {
    RCC_DMA1 = (0x14 << 8) | 0,
    RCC_SRAM = (0x14 << 8) | 2,
    RCC_AFIO = (0x18 << 8) | 0,
    RCC_GPIOA = (0x18 << 8) | 2,
    RCC_GPIOB = (0x18 << 8) | 3,
    RCC_GPIOC = (0x18 << 8) | 4,
    RCC_GPIOD = (0x18 << 8) | 5,
    RCC_GPIOE = (0x18 << 8) | 6,
    RCC_ADC1 = (0x18 << 8) | 9,
    RCC_TIM1 = (0x18 << 8) | 11,
    RCC_SPI1 = (0x18 << 8) | 12,
    RCC_USART1 = (0x18 << 8) | 14,
    RCC_TIM2 = (0x1C << 8) | 0,
    RCC_TIM5 = (0x1C << 8) | 3,
    RCC_SPI2 = (0x1C << 8) | 14,
    RCC_USART2 = (0x1C << 8) | 17,
    RCC_USART3 = (0x1C << 8) | 18,
    RCC_I2C1 = (0x1C << 8) | 21,
    RCC_I2C2 = (0x1C << 8) | 22,
    RCC_USB = (0x1C << 8) | 23,
    RCC_DAC = (0x1C << 8) | 29,
};

// A peripheral reset: the reset register's offset in the high byte, the bit in the low byte.
enum rcc_periph_rst : uint16_t {
    RST_AFIO = (0x0C << 8) | 0,
    RST_GPIOA = (0x0C << 8) | 2,
    RST_GPIOB = (0x0C << 8) | 3,
    RST_GPIOC = (0x0C << 8) | 4,
    RST_GPIOD = (0x0C << 8) | 5,
    RST_ADC1 = (0x0C << 8) | 9,
    RST_TIM1 = (0x0C << 8) | 11,
    RST_SPI1 = (0x0C << 8) | 12,
    RST_USART1 = (0x0C << 8) | 14,
    RST_TIM2 = (0x10 << 8) | 0,
    RST_TIM5 = (0x10 << 8) | 3,
    RST_SPI2 = (0x10 << 8) | 14,
    RST_USART2 = (0x10 << 8) | 17,
    RST_USART3 = (0x10 << 8) | 18,
    RST_I2C1 = (0x10 << 8) | 21,
    RST_I2C2 = (0x10 << 8) | 22,
    RST_USB = (0x10 << 8) | 23,
    RST_DAC = (0x10 << 8) | 29,
};

// The bus clocks as set by the last clock setup (the reset state runs everything on HSI).
extern uint32_t rcc_ahb_frequency;
extern uint32_t rcc_apb1_frequency;
extern uint32_t rcc_apb2_frequency;

// Enables / disables the clock of one peripheral.
void rcc_periph_clock_enable(rcc_periph_clken clken);
void rcc_periph_clock_disable(rcc_periph_clken clken);
// Whether the peripheral's clock is enabled; an unclocked peripheral ignores its registers.
bool rcc_periph_clock_enabled(rcc_periph_clken clken);
// Holds one peripheral in reset and releases it: all its registers return to their reset values.
void rcc_periph_reset_pulse(rcc_periph_rst rst);
// Clears every reset-cause flag of RCC_CSR (they are cleared together through RMVF).
inline void rcc_clear_reset_flags() {
    rcc().CSR |= RCC_CSR_RMVF;
}
// 8 MHz crystal through the PLL to a 72 MHz SYSCLK: AHB 72 MHz, APB1 36 MHz, APB2 72 MHz,
// ADC 12 MHz, USB 48 MHz, two flash wait states. Updates the rcc_*_frequency values.
void rcc_clock_setup_in_hse_8mhz_out_72mhz();

} // namespace qx
