#pragma once
// What the serial modes take from the board layer and the platform beyond the USART: the board's
// prompt buffer, embedded pull-ups and activity LED, AFIO remapping, peripheral resets, and the
// TIM2 input-capture names a port record carries for the baud-rate detection.
// A board layer that provides these itself (it comes with platform/timer.hpp) takes precedence.
#include <cstdint>

#include "lib/quorvex_global.hpp"
#include "platform/gpio.hpp"
#include "platform/rcc.hpp"

#if __has_include("platform/timer.hpp")
#include "platform/timer.hpp"
#define QX_SERIAL_BOARD_LAYER 1
#endif

namespace qx {

#if !defined(QX_SERIAL_BOARD_LAYER)
// Scratch buffer in which a setup dialogue formats its question.
extern char quorvex_global_string[64];
// Connects (on) or disconnects the embedded pull-ups to the LV rail; returns the LV voltage.
float quorvex_embedded_pullup(bool on);
// Blue LED off; lit for `ms` milliseconds.
void quorvex_led_blue_off(void);
void quorvex_led_blue_pulse(uint32_t ms);

// A peripheral reset: the reset register's offset in the high byte, the bit in the low byte.
enum rcc_periph_rst : uint16_t {
    RST_USART2 = (0x10 << 8) | 17,
    RST_USART3 = (0x10 << 8) | 18,
};
// Holds one peripheral in reset and releases it: all its registers return to their reset values.
void rcc_periph_reset_pulse(rcc_periph_rst rst);

struct afio_t {
    volatile uint32_t EVCR;
    volatile uint32_t MAPR;
};
static_assert(offsetof(afio_t, MAPR) == 0x04);
inline afio_t& afio() {
    return regs<afio_t>(AFIO_BASE);
}
// AFIO_MAPR: | 26:24 SWJ_CFG (write-only) | ... | 9:8 TIM2 | ... |
// SWJ_CFG reads back undefined, so it is written from a shadow with every update.
constexpr uint32_t AFIO_MAPR_SWJ_CFG_SHIFT = 24;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_MASK = 0x7u << AFIO_MAPR_SWJ_CFG_SHIFT;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_FULL_SWJ = 0x0u << AFIO_MAPR_SWJ_CFG_SHIFT;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON = 0x2u << AFIO_MAPR_SWJ_CFG_SHIFT;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_SHIFT = 8;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_MASK = 0x3u << AFIO_MAPR_TIM2_REMAP_SHIFT;
constexpr uint32_t AFIO_MAPR_REMAP_MASK = 0x001FFFFF;
// Sets the debug port configuration and adds the remap bits in `maps`; the others keep their values.
void gpio_primary_remap(uint32_t swjcfg, uint32_t maps);
// Replaces the remap fields under `mask` with `maps`, keeping the debug port configuration.
void gpio_set_remap(uint32_t mask, uint32_t maps);

constexpr uint32_t TIM2 = 0x40000000;
constexpr uint32_t TIM_SR_CC4IF = 1u << 4;
constexpr uint32_t TIM_DIER_CC4IE = 1u << 4;
#endif

// TIM2_REMAP: 00 CH1-CH4 on PA0-PA3; 10 (partial remap 2) CH3 on PB10 and CH4 on PB11.
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_NO_REMAP = 0x0u << AFIO_MAPR_TIM2_REMAP_SHIFT;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_PARTIAL_REMAP1 = 0x1u << AFIO_MAPR_TIM2_REMAP_SHIFT;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_PARTIAL_REMAP2 = 0x2u << AFIO_MAPR_TIM2_REMAP_SHIFT;
constexpr uint32_t AFIO_MAPR_TIM2_REMAP_FULL_REMAP = 0x3u << AFIO_MAPR_TIM2_REMAP_SHIFT;

// Input capture: the channel, and the input it captures (CCxS in TIMx_CCMRy).
enum tim_ic_id : uint8_t { TIM_IC1 = 0, TIM_IC2 = 1, TIM_IC3 = 2, TIM_IC4 = 3 };
enum tim_ic_input : uint8_t {
    TIM_IC_OUT = 0,
    TIM_IC_IN_TI1 = 1,
    TIM_IC_IN_TI2 = 2,
    TIM_IC_IN_TRC = 3,
    TIM_IC_IN_TI3 = 5,
    TIM_IC_IN_TI4 = 6,
};
// TIMx_SR over-capture flag of channel 4 (rc_w0).
constexpr uint32_t TIM_SR_CC4OF = 1u << 12;
// TIMx_CCR4 is at offset 0x40 of the timer.
constexpr uint32_t TIM_CCR4_OFFSET = 0x40;

} // namespace qx
