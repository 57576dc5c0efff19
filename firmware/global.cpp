#include "global.hpp"

#include "platform/cortex.hpp"
#include "platform/gpio.hpp"
#include "platform/rcc.hpp"
#include "platform/systick.hpp"
#include "startup/vectors.hpp"

namespace qx {

static volatile uint32_t sleep_duration = 0;

static constexpr uint8_t USER_INPUT_SIZE = 64;
static volatile uint8_t user_input_buffer[USER_INPUT_SIZE];
static volatile uint8_t user_input_i = 0;
static volatile uint8_t user_input_used = 0;
volatile bool user_input_available = false;

// Both delays: `duration` periods of a SysTick running at `rate` ticks a second.
static void sleep_ticks(uint32_t duration, uint32_t rate) {
    systick_counter_disable();
    if (!systick_set_frequency(rate, rcc_ahb_frequency)) {
        for (;;) {
        }
    }
    systick_clear();
    systick_interrupt_enable();
    sleep_duration = duration;
    systick_counter_enable();
    while (sleep_duration != 0) {
        cm_sleep_unless([] { return sleep_duration == 0; });
    }
}

void sleep_us(uint32_t duration) {
    sleep_ticks(duration, 1000000);
}

void sleep_ms(uint32_t duration) {
    sleep_ticks(duration, 1000);
}

void user_input_store(char c) {
    // The console UART's handler may preempt the USB handler in the middle of this.
    const uint32_t primask = cm_mask_interrupts();
    if (user_input_used >= USER_INPUT_SIZE) {
        user_input_i = (user_input_i + 1) % USER_INPUT_SIZE;
        user_input_used = user_input_used - 1;
    }
    user_input_buffer[(user_input_i + user_input_used) % USER_INPUT_SIZE] = uint8_t(c);
    user_input_used = user_input_used + 1;
    user_input_available = true;
    cm_restore_interrupts(primask);
}

char user_input_get(void) {
    while (!user_input_available) {
        cm_sleep_unless([] { return user_input_available; });
    }
    // Masked so that a character stored by an interrupt in the middle is neither lost nor
    // counted twice.
    cm_disable_interrupts();
    const char c = char(user_input_buffer[user_input_i]);
    user_input_i = (user_input_i + 1) % USER_INPUT_SIZE;
    user_input_used = user_input_used - 1;
    user_input_available = user_input_used != 0;
    cm_enable_interrupts();
    return c;
}

void board_setup(void) {
    rcc_periph_clock_enable(RCC_GPIOA);
    // PA8 drives the LED pair: high lights blue, low red; floating lights neither.
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8);
    user_input_available = false;
    user_input_i = 0;
    user_input_used = 0;
}

} // namespace qx

extern "C" void sys_tick_handler(void) {
    using namespace qx;
    if (sleep_duration != 0) {
        sleep_duration = sleep_duration - 1;
    }
    if (sleep_duration == 0) {
        systick_counter_disable();
        systick_interrupt_disable();
        sleep_duration = 0;
    }
}
