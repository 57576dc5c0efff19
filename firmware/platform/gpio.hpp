#pragma once
// General-purpose I/O ports and the alternate-function I/O block.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t GPIOA = 0x40010800;
constexpr uint32_t GPIOB = 0x40010C00;
constexpr uint32_t GPIOC = 0x40011000;
constexpr uint32_t GPIOD = 0x40011400;
constexpr uint32_t GPIOE = 0x40011800;
constexpr uint32_t AFIO_BASE = 0x40010000;

struct gpio_t {
    volatile uint32_t CRL; // pins 0-7: 4 bits each, | CNF[1:0] | MODE[1:0] |
    volatile uint32_t CRH; // pins 8-15
    volatile uint32_t IDR;
    volatile uint32_t ODR;
    volatile uint32_t BSRR; // write-only: low half sets, high half resets; set wins when both
    volatile uint32_t BRR;  // write-only: resets
    volatile uint32_t LCKR;
};
static_assert(offsetof(gpio_t, IDR) == 0x08);
static_assert(offsetof(gpio_t, BSRR) == 0x10);
static_assert(offsetof(gpio_t, LCKR) == 0x18);
inline gpio_t& gpio(uint32_t port) {
    return regs<gpio_t>(port);
}

constexpr uint16_t GPIO0 = 1u << 0;
constexpr uint16_t GPIO1 = 1u << 1;
constexpr uint16_t GPIO2 = 1u << 2;
constexpr uint16_t GPIO3 = 1u << 3;
constexpr uint16_t GPIO4 = 1u << 4;
constexpr uint16_t GPIO5 = 1u << 5;
constexpr uint16_t GPIO6 = 1u << 6;
constexpr uint16_t GPIO7 = 1u << 7;
constexpr uint16_t GPIO8 = 1u << 8;
constexpr uint16_t GPIO9 = 1u << 9;
constexpr uint16_t GPIO10 = 1u << 10;
constexpr uint16_t GPIO11 = 1u << 11;
constexpr uint16_t GPIO12 = 1u << 12;
constexpr uint16_t GPIO13 = 1u << 13;
constexpr uint16_t GPIO14 = 1u << 14;
constexpr uint16_t GPIO15 = 1u << 15;

// MODE: input, or output with its slew rate.
constexpr uint8_t GPIO_MODE_INPUT = 0x0;
constexpr uint8_t GPIO_MODE_OUTPUT_10_MHZ = 0x1;
constexpr uint8_t GPIO_MODE_OUTPUT_2_MHZ = 0x2;
constexpr uint8_t GPIO_MODE_OUTPUT_50_MHZ = 0x3;
// CNF with MODE = input. With pull-up/down, the ODR bit chooses: 1 = up, 0 = down.
constexpr uint8_t GPIO_CNF_INPUT_ANALOG = 0x0;
constexpr uint8_t GPIO_CNF_INPUT_FLOAT = 0x1;
constexpr uint8_t GPIO_CNF_INPUT_PULL_UPDOWN = 0x2;
// CNF with MODE = output.
constexpr uint8_t GPIO_CNF_OUTPUT_PUSHPULL = 0x0;
constexpr uint8_t GPIO_CNF_OUTPUT_OPENDRAIN = 0x1;
constexpr uint8_t GPIO_CNF_OUTPUT_ALTFN_PUSHPULL = 0x2;
constexpr uint8_t GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN = 0x3;

// Sets MODE and CNF of every pin in `gpios`; the output latch is not touched.
void gpio_set_mode(uint32_t port, uint8_t mode, uint8_t cnf, uint16_t gpios);
// Output latches (also the pull direction of pull-up/down inputs), atomically through BSRR/BRR.
inline void gpio_set(uint32_t port, uint16_t gpios) {
    gpio(port).BSRR = gpios;
}
inline void gpio_clear(uint32_t port, uint16_t gpios) {
    gpio(port).BRR = gpios;
}
// The output latch bits of the pins in `gpios`.
inline uint16_t gpio_get_output(uint32_t port, uint16_t gpios) {
    return uint16_t(gpio(port).ODR & gpios);
}
// Sets the latches of `gpios` to the matching bits of `levels` in one BSRR store.
inline void gpio_set_output(uint32_t port, uint16_t gpios, uint16_t levels) {
    gpio(port).BSRR = uint32_t(levels & gpios) | (uint32_t(~levels & gpios) << 16);
}
// Both configuration registers of a port, to put every pin's MODE and CNF back later.
struct gpio_port_config_t {
    uint32_t crl;
    uint32_t crh;
};
inline gpio_port_config_t gpio_get_port_config(uint32_t port) {
    return {gpio(port).CRL, gpio(port).CRH};
}
inline void gpio_set_port_config(uint32_t port, const gpio_port_config_t& config) {
    gpio(port).CRL = config.crl;
    gpio(port).CRH = config.crh;
}
// The input levels of the pins in `gpios`.
inline uint16_t gpio_get(uint32_t port, uint16_t gpios) {
    return uint16_t(gpio(port).IDR & gpios);
}

struct afio_t {
    volatile uint32_t EVCR;
    volatile uint32_t MAPR;
    volatile uint32_t EXTICR[4];
    volatile uint32_t reserved;
    volatile uint32_t MAPR2;
};
static_assert(offsetof(afio_t, MAPR) == 0x04);
static_assert(offsetof(afio_t, EXTICR) == 0x08);
static_assert(offsetof(afio_t, MAPR2) == 0x1C);
inline afio_t& afio() {
    return regs<afio_t>(AFIO_BASE);
}

// AFIO_MAPR: | 26:24 SWJ_CFG (write-only) | 20:16 ADC/TIM5 remaps | 15 PD01 | 14:13 CAN
// | 12 TIM4 | 11:10 TIM3 | 9:8 TIM2 | 7:6 TIM1 | 5:4 USART3 | 3 USART2 | 2 USART1 | 1 I2C1 | 0 SPI1 |
// SWJ_CFG reads back undefined, so a read-modify-write of MAPR would store garbage into it:
// gpio_primary_remap keeps the last value written in a shadow and writes it with every update.
constexpr uint32_t AFIO_MAPR_SWJ_CFG_SHIFT = 24;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_MASK = 0x7u << AFIO_MAPR_SWJ_CFG_SHIFT;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_FULL_SWJ = 0x0u << AFIO_MAPR_SWJ_CFG_SHIFT;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_FULL_SWJ_NO_JNTRST = 0x1u << AFIO_MAPR_SWJ_CFG_SHIFT;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON = 0x2u << AFIO_MAPR_SWJ_CFG_SHIFT;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_OFF = 0x4u << AFIO_MAPR_SWJ_CFG_SHIFT;
constexpr uint32_t AFIO_MAPR_SPI1_REMAP = 1u << 0;
constexpr uint32_t AFIO_MAPR_I2C1_REMAP = 1u << 1;
constexpr uint32_t AFIO_MAPR_USART1_REMAP = 1u << 2;
constexpr uint32_t AFIO_MAPR_USART2_REMAP = 1u << 3;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_SHIFT = 8;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_MASK = 0x3u << AFIO_MAPR_TIM2_REMAP_SHIFT;
// TIM2_REMAP: 00 CH1-CH4 on PA0-PA3; 01 CH1 on PA15, CH2 on PB3; 10 CH3 on PB10, CH4 on PB11; 11 both.
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_NO_REMAP = 0x0u << AFIO_MAPR_TIM2_REMAP_SHIFT;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_PARTIAL_REMAP1 = 0x1u << AFIO_MAPR_TIM2_REMAP_SHIFT;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_PARTIAL_REMAP2 = 0x2u << AFIO_MAPR_TIM2_REMAP_SHIFT;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_FULL_REMAP = 0x3u << AFIO_MAPR_TIM2_REMAP_SHIFT;
constexpr uint32_t AFIO_MAPR_REMAP_MASK = 0x001FFFFF; // every remap field below SWJ_CFG

// Sets the debug port configuration (AFIO_MAPR_SWJ_CFG_*) and adds the remap bits in `maps`;
// the other remap bits keep their values. AFIO's clock must be on.
void gpio_primary_remap(uint32_t swjcfg, uint32_t maps);
// Replaces the remap fields under `mask` with `maps`, keeping the debug port configuration
// last set by gpio_primary_remap (e.g. to switch a timer's pins back and forth).
void gpio_set_remap(uint32_t mask, uint32_t maps);

} // namespace qx
