// The blue and red LEDs on PA8: high lights blue, low red, a floating input neither; TIM1
// channel 1 shows both (fast PWM) or alternates them (slow PWM), and its update interrupt
// times the pulses.
#include "global.hpp"
#include "lib/quorvex_global.hpp"
#include "platform/gpio.hpp"
#include "platform/nvic.hpp"
#include "platform/rcc.hpp"
#include "platform/timer.hpp"
#include "startup/vectors.hpp"

namespace qx {

// Shared with tim1_up_isr. A pulse is started by writing its timer flag before its timeout,
// and the interrupt only decrements a timeout whose flag is set, so no lock is needed.
static volatile uint32_t quorvex_global_led_blue_timeout = 0;
static volatile bool quorvex_global_led_blue_timer = false;
static volatile uint32_t quorvex_global_led_red_timeout = 0;
static volatile bool quorvex_global_led_red_timer = false;

// TIM1 counts at 72 MHz / (3295 + 1), about 21.845 kHz.
static constexpr uint32_t QUORVEX_LED_PRESCALER = 3295;
// An update every 22 ticks (about 1 ms): the pulse tick.
static uint32_t quorvex_global_led_tick_period(void) {
    return rcc_ahb_frequency / 3296000;
}
// High for 10 of the 22 ticks: about 990 Hz, both LEDs appear lit.
static uint32_t quorvex_global_led_both_value(void) {
    return rcc_ahb_frequency / 6592000;
}

static void quorvex_leds_update(void) {
    if (quorvex_global_led_blue_timer && quorvex_global_led_blue_timeout == 0) {
        quorvex_global_led_blue_timer = false;
    }
    if (quorvex_global_led_red_timer && quorvex_global_led_red_timeout == 0) {
        quorvex_global_led_red_timer = false;
    }
    if (!quorvex_global_led_blue_timer && !quorvex_global_led_red_timer) {
        timer_disable_counter(TIM1);
        timer_disable_irq(TIM1, TIM_DIER_UIE);
    }
    const bool blue = quorvex_global_led_blue_timeout != 0;
    const bool red = quorvex_global_led_red_timeout != 0;
    if (blue && red) {
        timer_set_period(TIM1, quorvex_global_led_tick_period());
        timer_set_oc_value(TIM1, TIM_OC1, quorvex_global_led_both_value());
        timer_enable_oc_output(TIM1, TIM_OC1);
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO8);
        timer_enable_counter(TIM1);
    } else if (blue) {
        timer_disable_oc_output(TIM1, TIM_OC1);
        gpio_set(GPIOA, GPIO8);
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO8);
    } else if (red) {
        timer_disable_oc_output(TIM1, TIM_OC1);
        gpio_clear(GPIOA, GPIO8);
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO8);
    } else {
        timer_disable_oc_output(TIM1, TIM_OC1);
        gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8);
    }
}

// Starts the 1 ms tick that counts the pulses down.
static void quorvex_led_pulse_setup(void) {
    timer_disable_oc_output(TIM1, TIM_OC1);
    timer_set_period(TIM1, quorvex_global_led_tick_period());
    // An update flag left from a free-running PWM would take a millisecond off the pulse.
    timer_clear_flag(TIM1, TIM_SR_UIF);
    timer_enable_irq(TIM1, TIM_DIER_UIE);
    timer_enable_counter(TIM1);
}

void quorvex_leds_setup(void) {
    rcc_periph_clock_enable(RCC_TIM1);
    rcc_periph_reset_pulse(RST_TIM1);
    timer_set_mode(TIM1, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    timer_set_prescaler(TIM1, QUORVEX_LED_PRESCALER);
    // PSC is preloaded: an update event makes it count at the divided rate from the first tick
    // on. The update flag that the event sets is cleared before any interrupt is enabled.
    timer_generate_event(TIM1, TIM_EGR_UG);
    timer_clear_flag(TIM1, TIM_SR_UIF);
    timer_set_oc_mode(TIM1, TIM_OC1, TIM_OCM_PWM1);
    timer_disable_oc_output(TIM1, TIM_OC1);
    // TIM1's channel outputs stay inactive until the main output is enabled.
    timer_enable_break_main_output(TIM1);
    timer_set_period(TIM1, quorvex_global_led_tick_period());
    nvic_set_priority(NVIC_TIM1_UP_IRQ, IRQ_PRIORITY_OTHER);
    nvic_enable_irq(NVIC_TIM1_UP_IRQ);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8);
    quorvex_global_led_blue_timeout = 0;
    quorvex_global_led_blue_timer = false;
    quorvex_global_led_red_timeout = 0;
    quorvex_global_led_red_timer = false;
}

void quorvex_led_blue_on(void) {
    quorvex_global_led_blue_timer = false;
    quorvex_global_led_blue_timeout = 1;
    quorvex_leds_update();
}

void quorvex_led_blue_off(void) {
    quorvex_global_led_blue_timer = false;
    quorvex_global_led_blue_timeout = 0;
    quorvex_leds_update();
}

void quorvex_led_red_on(void) {
    quorvex_global_led_red_timer = false;
    quorvex_global_led_red_timeout = 1;
    quorvex_leds_update();
}

void quorvex_led_red_off(void) {
    quorvex_global_led_red_timer = false;
    quorvex_global_led_red_timeout = 0;
    quorvex_leds_update();
}

void quorvex_leds_off(void) {
    quorvex_global_led_blue_timer = false;
    quorvex_global_led_blue_timeout = 0;
    quorvex_global_led_red_timer = false;
    quorvex_global_led_red_timeout = 0;
    quorvex_leds_update();
}

void quorvex_led_blue_pulse(uint32_t ms) {
    if (ms == 0) {
        quorvex_led_blue_off();
        return;
    }
    quorvex_global_led_blue_timer = true;
    quorvex_global_led_blue_timeout = ms;
    quorvex_led_pulse_setup();
    quorvex_leds_update();
}

void quorvex_leds_blink(double period, double duty) {
    if (!(period >= 0 && period <= 6 && duty >= 0 && duty <= 1)) {
        return;
    }
    timer_disable_counter(TIM1);
    timer_disable_irq(TIM1, TIM_DIER_UIE);
    if (quorvex_global_led_blue_timer) {
        quorvex_global_led_blue_timer = false;
        quorvex_global_led_blue_timeout = 0;
    }
    if (quorvex_global_led_red_timer) {
        quorvex_global_led_red_timer = false;
        quorvex_global_led_red_timeout = 0;
    }
    if (period == 0) {
        if (duty >= 0.5) {
            quorvex_global_led_blue_timeout = 1;
        } else {
            quorvex_global_led_red_timeout = 1;
        }
        quorvex_leds_update();
        return;
    }
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO8);
    timer_set_counter(TIM1, 0);
    // Period 6 is the longest cycle: an auto-reload of 65535 ticks, 3.0 s.
    const double ticks = period / 6 * 65535;
    timer_set_period(TIM1, uint32_t(ticks));
    timer_set_oc_value(TIM1, TIM_OC1, uint32_t(ticks * duty));
    timer_enable_oc_output(TIM1, TIM_OC1);
    timer_enable_counter(TIM1);
}

} // namespace qx

extern "C" void tim1_up_isr(void) {
    using namespace qx;
    if (!timer_get_flag(TIM1, TIM_SR_UIF)) {
        return;
    }
    timer_clear_flag(TIM1, TIM_SR_UIF);
    if (quorvex_global_led_blue_timer && quorvex_global_led_blue_timeout != 0) {
        quorvex_global_led_blue_timeout = quorvex_global_led_blue_timeout - 1;
    }
    if (quorvex_global_led_red_timer && quorvex_global_led_red_timeout != 0) {
        quorvex_global_led_red_timeout = quorvex_global_led_red_timeout - 1;
    }
    if (quorvex_global_led_blue_timeout == 0 || quorvex_global_led_red_timeout == 0) {
        quorvex_leds_update();
    }
}
