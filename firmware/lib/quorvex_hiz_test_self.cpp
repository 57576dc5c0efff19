// The board self-test: with nothing plugged in, the identity of the microcontroller, the rails, the
// regulators, every I/O pin's pulls and wiring, the embedded pull-ups and the transceivers.
#include "global.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_global.hpp"
#include "lib/quorvex_hiz.hpp"
#include "platform/dbgmcu.hpp"
#include "platform/desig.hpp"
#include "platform/gpio.hpp"

namespace qx {

// Every pin of the I/O pin map as an input with its pull, the latch (the pull's direction) first.
static void quorvex_hiz_self_pull_all(bool up) {
    // For a pulled input the output latch selects the direction, 1 for up and 0 for down. A pin
    // that is still an output when it gets here drives the new level briefly, until the mode
    // changes.
    for (uint8_t i = 0; i < QUORVEX_IO_PINS_NB; ++i) {
        const uint16_t pin = uint16_t(quorvex_io_pins[i]);
        if (up) {
            gpio_set(quorvex_io_ports[i], pin);
        } else {
            gpio_clear(quorvex_io_ports[i], pin);
        }
        gpio_set_mode(quorvex_io_ports[i], GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, pin);
    }
}

// The matrix test calls this for the driving pin as well as for the pins it watches, so a
// push-pull output has to read back its own level too.
static bool quorvex_hiz_self_io_high(uint8_t i) {
    return gpio_get(quorvex_io_ports[i], uint16_t(quorvex_io_pins[i])) != 0;
}

// Identity findings are printed and the test goes on, whereas a rail outside its window returns
// false at once. Both rails are measured twice, before and after the output switch is closed, and
// each case has its own message.
static bool quorvex_hiz_self_identity_and_rails(void) {
    const uint32_t dev_id = dbgmcu_get_dev_id();
    // A DEV_ID of 0 passes without a message: on STM32F1 parts the register can read as zero when
    // no debugger is attached, so zero says nothing about the device.
    if (dev_id != 0 && dev_id != DBGMCU_IDCODE_DEV_ID_HIGH_DENSITY) {
        printf("this (DEV_ID=%03x) is not a high-density device: a wrong micro-controller might have been "
               "used\n",
               dev_id);
    }
    // An unprogrammed size word reads as all ones, so no size can be taken from it.
    if (desig_get_flash_size() == 0xFFFF) {
        printf("unknown flash size: this is probably a defective micro-controller\n");
    }

    float voltage = quorvex_vreg_get(QUORVEX_5V_CHANNEL);
    // Both ends of the 4.0 V to 5.5 V window are accepted: 4.0 V passes, 3.99 V does not.
    if (voltage < 4.0f) {
        printf("5V power rail voltage is too low: %.2fV\n", double(voltage));
        return false;
    }
    if (voltage > 5.5f) {
        printf("5V power rail voltage is too high: %.2fV\n", double(voltage));
        return false;
    }
    voltage = quorvex_vreg_get(QUORVEX_3V3_CHANNEL);
    if (voltage < 3.0f) {
        printf("3.3V power rail voltage is too low: %.2fV\n", double(voltage));
        return false;
    }
    if (double(voltage) > 3.6) {
        printf("3.3V power rail voltage is too high: %.2fV\n", double(voltage));
        return false;
    }

    // The same limits apply again with the outputs on. Nothing is plugged in, so a sag seen now
    // but not before points to the board's own output path.
    quorvex_vout_switch(true);
    voltage = quorvex_vreg_get(QUORVEX_5V_CHANNEL);
    if (voltage < 4.0f) {
        printf("5V power rail voltage is too low when 5V output is enabled: %.2fV\n", double(voltage));
        return false;
    }
    if (voltage > 5.5f) {
        printf("5V power rail voltage is too high when 5V output is enabled: %.2fV\n", double(voltage));
        return false;
    }
    voltage = quorvex_vreg_get(QUORVEX_3V3_CHANNEL);
    if (voltage < 3.0f) {
        printf("3.3V power rail voltage is too low when 3V3 output is enabled: %.2fV\n", double(voltage));
        return false;
    }
    if (double(voltage) > 3.6) {
        printf("3.3V power rail voltage is too high when 3V3 is enabled: %.2fV\n", double(voltage));
        return false;
    }
    quorvex_vout_switch(false);
    return true;
}

// Takes the LV regulator through three states: off, enabled on its own divider, and set to a
// chosen value. The float returned by quorvex_lv_set is judged as the measured output, so no
// separate reading is needed after it.
static bool quorvex_hiz_self_lv(void) {
    float voltage = quorvex_lv_set(0);
    if (double(voltage) > 0.2) {
        printf("LV voltage is %.2fV instead of 0V when the regulator is disabled\n", double(voltage));
        return false;
    }
    // With DAC channel 1 still disabled the regulator's adjust input is undriven: its own
    // divider alone sets the output.
    gpio_set(GPIOA, GPIO6);
    // The output needs time to rise; a reading taken during the ramp could fall under the 3.0 V
    // limit.
    sleep_ms(5);
    voltage = quorvex_vreg_get(QUORVEX_LV_CHANNEL);
    if (voltage < 3.0f) {
        printf("LV voltage is lower (%.2fV) than expected (%.2fV) when the regulator is enabled\n",
               double(voltage), 3.2);
        return false;
    }
    if (double(voltage) > 3.2 + 0.2) {
        printf("LV voltage is higher (%.2fV) than expected (%.2fV) when the regulator is enabled\n",
               double(voltage), 3.2);
        return false;
    }
    // 2.5 V is asked for and 2.3 V to 2.7 V accepted. The value lies well away from the 3.2 V of
    // the divider, so a control path without effect would leave about 3.2 V and be caught as too
    // high.
    voltage = quorvex_lv_set(2.5f);
    if (double(voltage) < 2.5 - 0.2) {
        printf("LV voltage is lower (%.2fV) than set (%.2fV)\n", double(voltage), 2.5);
        return false;
    }
    if (double(voltage) > 2.5 + 0.2) {
        printf("LV voltage is highed (%.2fV) than set (%.2fV)\n", double(voltage), 2.5);
        return false;
    }
    quorvex_lv_set(0);
    return true;
}

// Same three states as for LV, with wider tolerances of 0.4 V around 13.75 V (13.35 V to 14.15 V)
// and around 12 V (11.6 V to 12.4 V).
static bool quorvex_hiz_self_hv(void) {
    float voltage = quorvex_hv_set(0);
    if (double(voltage) > 0.2) {
        printf("HV voltage is %.2fV instead of 0V when the regulator is disabled\n", double(voltage));
        return false;
    }
    // The enable polarity is the reverse of LV's: clearing PA7 turns this regulator on, while PA6
    // has to be set.
    gpio_clear(GPIOA, GPIO7);
    sleep_ms(10);
    voltage = quorvex_vreg_get(QUORVEX_HV_CHANNEL);
    if (double(voltage) < 13.75 - 0.4) {
        printf("HV voltage is lower (%.2fV) than expected (%.2fV) when regulator is enabled\n",
               double(voltage), 13.75);
        return false;
    }
    if (double(voltage) > 13.75 + 0.4) {
        printf("HV voltage is higher (%.2fV) than expected (%.2fV) when regulator is enabled\n",
               double(voltage), 13.75);
        return false;
    }
    // As with LV, the set value differs from the divider's by more than the tolerance: an output
    // stuck near 13.75 V exceeds 12.4 V and fails.
    voltage = quorvex_hv_set(12);
    if (double(voltage) < 12.0 - 0.4) {
        printf("HV voltage is lower (%.2fV) than set (%.2fV)\n", double(voltage), 12.0);
        return false;
    }
    if (double(voltage) > 12.0 + 0.4) {
        printf("HV voltage is higher (%.2fV) than set (%.2fV)\n", double(voltage), 12.0);
        return false;
    }
    quorvex_hv_set(0);
    return true;
}

// Shows that the weak internal pull alone can move each pin both ways. A pin that stays high
// against the pull-down, or low against the pull-up, is held by something else on the board. This
// has to pass before the matrix, which takes working pulls for granted.
static bool quorvex_hiz_self_pulls(void) {
    quorvex_hiz_self_pull_all(false);
    for (uint8_t i = 0; i < QUORVEX_IO_PINS_NB; ++i) {
        if (quorvex_hiz_self_io_high(i)) {
            printf("signal %s is high although it is pulled low (internal)\n", quorvex_io_names[i]);
            return false;
        }
    }
    quorvex_hiz_self_pull_all(true);
    for (uint8_t i = 0; i < QUORVEX_IO_PINS_NB; ++i) {
        if (!quorvex_hiz_self_io_high(i)) {
            printf("signal %s is low although it is pulled up (internal)\n", quorvex_io_names[i]);
            return false;
        }
    }
    return true;
}

// One pin driven to `high` while the others are pulled the other way: the pins of its group must
// follow it, all others must keep their pull (no short to another group, no open link).
static bool quorvex_hiz_self_matrix(bool high) {
    // The resting level is the opposite of the driven one, so a pin at the driven level must have
    // got it from pin i. With `high` true everything rests at 0, pin i goes to 1, its group must
    // read 1 and the other groups 0.
    quorvex_hiz_self_pull_all(!high);
    for (uint8_t i = 0; i < QUORVEX_IO_PINS_NB; ++i) {
        const uint32_t port = quorvex_io_ports[i];
        const uint16_t pin = uint16_t(quorvex_io_pins[i]);
        const unsigned group = quorvex_io_groups[i];
        // The latch first: as an input it only turns the weak pull around, whereas the mode first
        // would drive the pull's level for a moment.
        if (high) {
            gpio_set(port, pin);
        } else {
            gpio_clear(port, pin);
        }
        gpio_set_mode(port, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, pin);
        // j also passes over i itself, so a driver that cannot reach its own level is reported
        // with the same name twice. Each pin takes its turn as the driver, which tries a link
        // between two pins from both ends.
        for (uint8_t j = 0; j < QUORVEX_IO_PINS_NB; ++j) {
            const bool level = quorvex_hiz_self_io_high(j);
            if (quorvex_io_groups[j] == group) {
                if (level != high) {
                    printf(high ? "signal %s of I/O-%u is low while it should be set high by signal %s of "
                                  "I/O-%u\n"
                                : "signal %s of I/O-%u is high while it should be set low by signal %s of "
                                  "I/O-%u\n",
                           quorvex_io_names[j], group, quorvex_io_names[i], group);
                    return false;
                }
            } else if (level == high) {
                // A pin of another group reached the driven level, so its weak pull lost against a
                // connection to pin i. The first group printed is that of j, the second that of i.
                printf(high ? "signal %s of I/O-%u is high while it should not be set high by signal %s of "
                              "I/O-%u\n"
                            : "signal %s of I/O-%u is low while it should not be set low by signal %s of "
                              "I/O-%u\n",
                       quorvex_io_names[j], unsigned(quorvex_io_groups[j]), quorvex_io_names[i], group);
                return false;
            }
        }
        // Back to a pulled input, the mode first so that the pin never drives the other level.
        gpio_set_mode(port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, pin);
        // The latch also picks the pull, so it must return to the resting level. Left at the
        // driven level, this pin would be pulled that way and be reported as a short once a pin of
        // another group is driven.
        if (high) {
            gpio_clear(port, pin);
        } else {
            gpio_set(port, pin);
        }
    }
    return true;
}

// The internal pull-downs stay on, so a signal reads high only if its embedded pull-up wins
// against them. A missing or open resistor leaves its signal low and gets it named.
static bool quorvex_hiz_self_embedded_5v(void) {
    quorvex_hiz_self_pull_all(false);
    quorvex_lv_set(5);
    // The supply behind the resistors is judged before the pins, so a weak supply is reported as
    // such and not as a bad signal.
    const float voltage = quorvex_embedded_pullup(true);
    if (voltage < 4.0f) {
        printf("5V power rail voltage is too low when used to pull up: %.2fV\n", double(voltage));
        return false;
    }
    if (voltage > 5.5f) {
        printf("5V power rail voltage is too high when used to pull up: %.2fV\n", double(voltage));
        return false;
    }
    for (uint8_t i = 0; i < QUORVEX_IO_PINS_NB; ++i) {
        if (!quorvex_hiz_self_io_high(i)) {
            printf("signal %s is low although it is pulled up by 5V (embedded)\n", quorvex_io_names[i]);
            return false;
        }
    }
    quorvex_embedded_pullup(false);
    quorvex_lv_set(0);
    return true;
}

// Repeats the embedded pull-up test with the LV regulator as the supply. The pull-downs are
// applied again first, so the function does not depend on how the previous test left the pins.
static bool quorvex_hiz_self_embedded_lv(void) {
    quorvex_hiz_self_pull_all(false);
    quorvex_lv_set(3.3f);
    const float voltage = quorvex_embedded_pullup(true);
    // 3.3 V is requested, but the window is centred on 3.2 V: 3.0 V to 3.4 V is accepted.
    if (voltage < 3.0f) {
        printf("LV voltage is lower (%.2fV) than expected (%.2fV) when used to pull up\n", double(voltage),
               3.2);
        return false;
    }
    if (double(voltage) > 3.2 + 0.2) {
        printf("LV voltage is higher (%.2fV) than expected (%.2fV) when used to pull up\n", double(voltage),
               3.2);
        return false;
    }
    for (uint8_t i = 0; i < QUORVEX_IO_PINS_NB; ++i) {
        if (!quorvex_hiz_self_io_high(i)) {
            printf("signal %s is low although it is pulled up by LV (embedded)\n", quorvex_io_names[i]);
            return false;
        }
    }
    quorvex_lv_set(0);
    quorvex_embedded_pullup(false);
    return true;
}

// Sends PA2 through the transceiver and reads it back on PA3, with driver and receiver enabled
// together. Before each reading the pull on RX is set against the expected level, so a receiver
// that drives nothing cannot pass.
static bool quorvex_hiz_self_rs485(void) {
    gpio_set(GPIOC, GPIO14);   // driver on
    gpio_clear(GPIOC, GPIO13); // receiver on
    gpio_clear(GPIOA, GPIO2);
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO2);
    gpio_set(GPIOA, GPIO3);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO3);
    sleep_us(100);
    if (gpio_get(GPIOA, GPIO3)) {
        printf("RS-485 RX is high while TX is set low\n");
        return false;
    }
    // The pull is turned to down before TX goes high, because RX is now expected to read 1.
    gpio_clear(GPIOA, GPIO3);
    gpio_set(GPIOA, GPIO2);
    sleep_us(100);
    if (!gpio_get(GPIOA, GPIO3)) {
        printf("RS-485 RX is low while TX is set high\n");
        return false;
    }
    gpio_set(GPIOC, GPIO13);
    gpio_clear(GPIOC, GPIO14);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO2 | GPIO3);
    return true;
}

// Takes three readings in a fixed order: recessive, dominant, and recessive again after the
// transceiver's time-out. The pull on RX opposes the expected level in the first two.
static bool quorvex_hiz_self_can(void) {
    gpio_clear(GPIOC, GPIO7); // transceiver active
    gpio_set(GPIOB, GPIO9);   // recessive: the open drain released
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, GPIO9);
    gpio_clear(GPIOB, GPIO8);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO8);
    sleep_us(100);
    if (!gpio_get(GPIOB, GPIO8)) {
        printf("CAN RX is low while TX is set high\n");
        return false;
    }
    gpio_set(GPIOB, GPIO8);
    gpio_clear(GPIOB, GPIO9); // dominant
    sleep_us(100);
    if (gpio_get(GPIOB, GPIO8)) {
        printf("CAN RX is high while TX is set low\n");
        return false;
    }
    // A transmitter held dominant for longer than its time-out releases the bus by itself.
    sleep_ms(10);
    // The TX latch still holds 0 here, so a high RX means that the transceiver itself let go of
    // the bus.
    if (!gpio_get(GPIOB, GPIO8)) {
        printf("CAN RX is low while the output should be back to recessive\n");
        return false;
    }
    gpio_set(GPIOC, GPIO7);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO9 | GPIO8);
    return true;
}

// The order goes from the basic to the dependent: rails before regulators, pulls before the
// matrix. The short-circuit operators stop at the first failure, so later steps do not run on a
// board already known to be bad.
static bool quorvex_hiz_self_checks(void) {
    if (!quorvex_hiz_self_identity_and_rails() || !quorvex_hiz_self_lv()) {
        return false;
    }
    if (quorvex_full && !quorvex_hiz_self_hv()) {
        return false;
    }
    if (!quorvex_hiz_self_pulls() || !quorvex_hiz_self_matrix(true) || !quorvex_hiz_self_matrix(false)) {
        return false;
    }
    if (!quorvex_hiz_self_embedded_5v() || !quorvex_hiz_self_embedded_lv()) {
        return false;
    }
    // Without quorvex_full the HV regulator was skipped above and the transceivers are skipped
    // here, so reaching this point is a full pass.
    if (!quorvex_full) {
        return true;
    }
    return quorvex_hiz_self_rs485() && quorvex_hiz_self_can();
}

// Returns true when the checks that apply to this board passed; an abort and a failure both give
// false. The red LED is lit from the prompt on and gives way to blue on success.
bool quorvex_hiz_test_self(bool halt) {
    printf("performing self-test\n");
    if (halt) {
        quorvex_hiz_test_halt_warning();
    }
    printf("remove all cables from connectors and press space to start (or any other key to abort)\n");
    quorvex_leds_off();
    quorvex_led_red_on();
    if (user_input_get() != ' ') {
        printf("self-test aborted\n");
        return false;
    }
    printf("self-test running\n");
    quorvex_safe_state();

    if (quorvex_hiz_self_checks()) {
        printf("self-test succeeded\n");
        // The checks leave the I/O pins as pulled inputs, so the safe state is restored before
        // success is shown on the LEDs.
        quorvex_safe_state();
        quorvex_led_red_off();
        quorvex_led_blue_on();
        return true;
    }
    // With `halt` set the board is held inside this call, so the line below appears once that has
    // ended.
    quorvex_hiz_test_fail(halt);
    printf("self-test failed\n");
    if (user_input_available) {
        user_input_get(); // the key that ended the halt state is no typed input
    }
    return false;
}

// A refused argument ends the command before the prompt; otherwise `halt` has been filled in
// through the reference.
void quorvex_hiz_command_test_self(void* argument) {
    bool halt = false;
    if (!quorvex_hiz_test_argument(argument, halt)) {
        return;
    }
    quorvex_hiz_test_self(halt);
}

} // namespace qx
