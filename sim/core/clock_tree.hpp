#pragma once
// The clock frequencies the RCC model derives from its registers, as other models need them:
// the CPU runner charges instructions at SYSCLK (through HCLK), SysTick counts HCLK or HCLK/8,
// each peripheral times itself on its bus clock.
#include <cstdint>

namespace qxsim {

class ClockTree {
  public:
    virtual ~ClockTree() = default;
    virtual uint32_t sysclk_hz() const = 0;
    virtual uint32_t hclk_hz() const = 0;  // AHB: core, SysTick, DMA
    virtual uint32_t pclk1_hz() const = 0; // APB1: USART2..5, I2C, SPI2/3, TIM2..7, DAC
    virtual uint32_t pclk2_hz() const = 0; // APB2: USART1, SPI1, TIM1/8, ADC, GPIO, AFIO
};

// The flash interface's access timing as FLASH_ACR sets it: the wait states of each 64-bit line
// fetched and whether the prefetch buffer is on. The FLASH model owns it; the core reads it.
struct FlashTiming {
    unsigned wait_states = 0;
    bool prefetch = true;
};

} // namespace qxsim
