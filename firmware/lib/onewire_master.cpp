// The slot engine: the main loop prepares a transfer, starts TIM5 and sleeps; tim5_isr drives every
// edge of the line from the timer's compare and update events.
#include "lib/onewire_master.hpp"

#include "global.hpp"
#include "platform/cortex.hpp"
#include "platform/gpio.hpp"
#include "platform/nvic.hpp"
#include "platform/rcc.hpp"
#include "platform/timer.hpp"

namespace qx {

static volatile uint8_t onewire_master_state = ONEWIRE_STATE_IDLE;
static volatile bool slave_presence = false;
uint8_t* onewire_master_buffer = nullptr;
uint32_t onewire_master_buffer_size = 0;
static volatile uint32_t buffer_bit = 0;
static bool onewire_master_timer_on = false; // TIM5 clocked and set up by onewire_master_setup

// One microsecond in timer ticks (no prescaler, so the timer counts at its bus clock).
static uint32_t onewire_master_tick(void) {
    return rcc_ahb_frequency / 1000000;
}

// The line: "low" clears the open-drain latch, "release" sets it and the pull-up raises the line.
static void onewire_master_line_low(void) {
    gpio_clear(GPIOC, GPIO9);
}
static void onewire_master_line_release(void) {
    gpio_set(GPIOC, GPIO9);
}
static void onewire_master_line_open_drain(void) {
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, GPIO9);
}

static bool onewire_master_finished(void) {
    return onewire_master_state == ONEWIRE_STATE_DONE || onewire_master_state == ONEWIRE_STATE_ERROR;
}

// The handler moves the state; the main loop only sleeps until it ends in DONE or ERROR.
static void onewire_master_wait(void) {
    while (!onewire_master_finished()) {
        cm_sleep_unless(onewire_master_finished);
    }
}

void onewire_master_setup(void) {
    const uint32_t t = onewire_master_tick();

    rcc_periph_clock_enable(RCC_GPIOC);
    // Latch first, mode second: the line never shows a low while the pin becomes an output.
    onewire_master_line_release();
    onewire_master_line_open_drain();

    rcc_periph_clock_enable(RCC_TIM5);
    timer_reset(TIM5);
    timer_disable_counter(TIM5);
    timer_set_mode(TIM5, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    timer_set_prescaler(TIM5, 0);

    timer_clear_flag(TIM5, TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF | TIM_SR_CC4IF);
    // Each compare event falls n us after the counter starts at 0 (CNT matches n x T - 1).
    timer_set_oc_value(TIM5, TIM_OC1, 1 * t - 1);
    timer_set_oc_value(TIM5, TIM_OC2, 7 * t - 1);
    timer_set_oc_value(TIM5, TIM_OC3, 62 * t - 1);
    timer_set_oc_value(TIM5, TIM_OC4, 60 * t - 1);

    timer_clear_flag(TIM5, TIM_SR_UIF);
    timer_update_on_overflow(TIM5);
    timer_enable_irq(TIM5, TIM_DIER_UIE);
    nvic_set_priority(NVIC_TIM5_IRQ, IRQ_PRIORITY_ONEWIRE);
    nvic_enable_irq(NVIC_TIM5_IRQ);

    slave_presence = false;
    onewire_master_state = ONEWIRE_STATE_IDLE;
    onewire_master_timer_on = true;
}

void onewire_master_release(void) {
    // TIM5's registers answer only while its clock runs: a mode left before its setup (say, in
    // its dialogue) never started it and has nothing to stop there.
    if (onewire_master_timer_on) {
        nvic_disable_irq(NVIC_TIM5_IRQ);
        timer_disable_counter(TIM5);
        timer_reset(TIM5);
        rcc_periph_clock_disable(RCC_TIM5);
        onewire_master_timer_on = false;
    }
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO9);
}

// Pulls the line low and starts TIM5 counting from 0 at the same instant, so every compare event
// of the slot (or the end of the reset pulse) is timed from the falling edge. The line is made an
// open-drain output beforehand, released, so that nothing slow sits between the two; interrupts
// are masked across them (two stores) because any handler taken in between, with the line
// already low and the timer not yet counting, would stretch the low by its whole run time.
static void onewire_master_start_low(void) {
    onewire_master_line_release();
    onewire_master_line_open_drain();
    const uint32_t primask = cm_mask_interrupts();
    onewire_master_line_low();
    timer_enable_counter(TIM5);
    cm_restore_interrupts(primask);
}

bool onewire_master_reset(void) {
    const uint32_t t = onewire_master_tick();
    timer_disable_counter(TIM5);
    timer_set_counter(TIM5, 0);
    timer_set_period(TIM5, 490 * t - 1);

    slave_presence = false;
    onewire_master_state = ONEWIRE_STATE_MASTER_RESET;

    onewire_master_start_low();

    onewire_master_wait();
    if (onewire_master_state == ONEWIRE_STATE_ERROR) {
        return false;
    }
    return slave_presence;
}

// Both transfers: slots of 64 us, the line pulled low at the start of each and released by the
// compare events (channel 3 at 62 us ends every slot's low time, leaving 2 us of recovery).
static bool onewire_master_transfer(uint8_t state, uint32_t irqs) {
    const uint32_t t = onewire_master_tick();
    buffer_bit = 0;
    onewire_master_state = state;

    timer_disable_counter(TIM5);
    timer_set_counter(TIM5, 0);
    timer_set_period(TIM5, (62 * t - 1) + 2 * t);

    timer_clear_flag(TIM5, TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF);
    timer_enable_irq(TIM5, irqs);

    onewire_master_start_low();

    onewire_master_wait();
    return onewire_master_state == ONEWIRE_STATE_DONE;
}

bool onewire_master_write(void) {
    // A write of 0 bits runs and ends in the error state at its first slot event.
    return onewire_master_transfer(ONEWIRE_STATE_MASTER_WRITE, TIM_DIER_CC2IE | TIM_DIER_CC3IE);
}

bool onewire_master_read(void) {
    if (onewire_master_buffer_size == 0) {
        return false;
    }
    return onewire_master_transfer(ONEWIRE_STATE_MASTER_READ, TIM_DIER_CC1IE | TIM_DIER_CC2IE | TIM_DIER_CC3IE);
}

bool onewire_master_read_byte(uint8_t* data) {
    if (data == nullptr) {
        return false;
    }
    onewire_master_buffer_size = 8;
    onewire_master_buffer = data;
    return onewire_master_read();
}

bool onewire_master_write_byte(uint8_t data) {
    static uint8_t byte;
    byte = data;
    onewire_master_buffer_size = 8;
    onewire_master_buffer = &byte;
    return onewire_master_write();
}

static bool onewire_master_buffer_get(uint32_t bit) {
    return (onewire_master_buffer[bit / 8] >> (bit % 8)) & 1u;
}

static void onewire_master_buffer_put(uint32_t bit, bool value) {
    if (value) {
        onewire_master_buffer[bit / 8] |= uint8_t(1u << (bit % 8));
    } else {
        onewire_master_buffer[bit / 8] &= uint8_t(~(1u << (bit % 8)));
    }
}

static void onewire_master_stop(uint32_t irqs) {
    timer_disable_counter(TIM5);
    timer_disable_irq(TIM5, irqs);
}

// The end of a period: the end of the reset pulse, of the presence window, or of a slot.
static void onewire_master_update_event(void) {
    switch (onewire_master_state) {
    case ONEWIRE_STATE_MASTER_RESET:
        timer_clear_flag(TIM5, TIM_SR_CC4IF);
        timer_enable_irq(TIM5, TIM_DIER_CC4IE);
        onewire_master_line_release();
        onewire_master_state = ONEWIRE_STATE_SLAVE_PRESENCE;
        break;
    case ONEWIRE_STATE_SLAVE_PRESENCE:
        onewire_master_stop(TIM_DIER_CC4IE);
        onewire_master_state = ONEWIRE_STATE_DONE;
        break;
    case ONEWIRE_STATE_MASTER_WRITE:
    case ONEWIRE_STATE_MASTER_READ:
        if (buffer_bit < onewire_master_buffer_size) {
            onewire_master_line_low();
            // The slot's compare events count from this falling edge, not from the overflow: the
            // handler's entry (or another handler running meanwhile) delays the edge, and a release
            // still due at the old 1 or 7 us would shorten the low below the standard's 1 us, or to
            // nothing. Flags the old count already set belong to no slot.
            timer_set_counter(TIM5, 0);
            timer_clear_flag(TIM5, TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF);
        } else {
            onewire_master_stop(TIM_DIER_CC1IE | TIM_DIER_CC2IE | TIM_DIER_CC3IE);
            onewire_master_state = ONEWIRE_STATE_DONE;
        }
        break;
    default:
        onewire_master_stop(TIM_DIER_CC1IE | TIM_DIER_CC2IE | TIM_DIER_CC3IE | TIM_DIER_CC4IE);
        onewire_master_line_release();
        onewire_master_state = ONEWIRE_STATE_ERROR;
        break;
    }
}

// 7 us into a slot: a write releases the line for a 1 bit; a read samples what the slaves left.
static void onewire_master_slot_middle(void) {
    const uint8_t state = onewire_master_state;
    if (state != ONEWIRE_STATE_MASTER_WRITE && state != ONEWIRE_STATE_MASTER_READ) {
        return;
    }
    if (buffer_bit >= onewire_master_buffer_size) {
        timer_disable_irq(TIM5, TIM_DIER_CC2IE);
        onewire_master_state = ONEWIRE_STATE_ERROR;
        return;
    }
    if (state == ONEWIRE_STATE_MASTER_WRITE) {
        if (onewire_master_buffer_get(buffer_bit)) {
            onewire_master_line_release();
        }
    } else {
        onewire_master_buffer_put(buffer_bit, gpio_get(GPIOC, GPIO9) != 0);
    }
    buffer_bit = buffer_bit + 1;
}

} // namespace qx

// One flag per entry, in this order; flags of channels whose interrupt is disabled are cleared the
// same way (a compare flag is set at every match), and the NVIC enters again while an enabled one
// remains set.
void tim5_isr(void) {
    using namespace qx;
    if (timer_get_flag(TIM5, TIM_SR_UIF)) {
        timer_clear_flag(TIM5, TIM_SR_UIF);
        onewire_master_update_event();
        return;
    }
    if (timer_get_flag(TIM5, TIM_SR_CC1IF)) {
        timer_clear_flag(TIM5, TIM_SR_CC1IF);
        if (onewire_master_state == ONEWIRE_STATE_MASTER_READ) {
            onewire_master_line_release();
        }
        return;
    }
    if (timer_get_flag(TIM5, TIM_SR_CC2IF)) {
        timer_clear_flag(TIM5, TIM_SR_CC2IF);
        onewire_master_slot_middle();
        return;
    }
    if (timer_get_flag(TIM5, TIM_SR_CC3IF)) {
        timer_clear_flag(TIM5, TIM_SR_CC3IF);
        onewire_master_line_release();
        return;
    }
    if (timer_get_flag(TIM5, TIM_SR_CC4IF)) {
        timer_clear_flag(TIM5, TIM_SR_CC4IF);
        slave_presence = gpio_get(GPIOC, GPIO9) == 0;
        return;
    }
    // None of the five flags: an entry TIM5 did not ask for. Whatever transfer runs can no longer be
    // trusted, so it ends here in the error state, the counter stopped and the line released (idle
    // high); the update interrupt stays enabled for the next transfer.
    onewire_master_stop(TIM_DIER_CC1IE | TIM_DIER_CC2IE | TIM_DIER_CC3IE | TIM_DIER_CC4IE);
    onewire_master_line_release();
    onewire_master_state = ONEWIRE_STATE_ERROR;
}
