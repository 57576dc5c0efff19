// The connector pins test: one lead of a jumper wire stays on I/O pin 4 (the LV rail, measurable
// while its regulator is off) and the user moves the other from pin to pin as asked. The firmware
// drives the pin under test, sees the connection on the LV measurement, then checks that the pin
// can be driven back. The RS-232 loopbacks at the end join two RS/CAN pins instead.
#include "global.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_global.hpp"
#include "lib/quorvex_hiz.hpp"
#include "lib/quorvex_oled.hpp"
#include "platform/dac.hpp"
#include "platform/gpio.hpp"

namespace qx {

enum quorvex_hiz_pins_rc : uint8_t {
    QUORVEX_HIZ_PINS_PASS,
    QUORVEX_HIZ_PINS_FAIL,
    QUORVEX_HIZ_PINS_INTERRUPTED, // a key became available during a wait
};

static const char* const quorvex_hiz_pins_prefix = "connect I/O pin 4 to ";
// Where the user must connect, as the OLED draws it: "O" in the marked slots, null elsewhere.
static const char* quorvex_hiz_pins_marks[10];

static double quorvex_hiz_pins_lv(void) {
    return double(quorvex_vreg_get(QUORVEX_LV_CHANNEL));
}

static void quorvex_hiz_pins_output(uint32_t port, uint16_t pin, bool high, uint8_t cnf) {
    if (high) {
        gpio_set(port, pin);
    } else {
        gpio_clear(port, pin);
    }
    gpio_set_mode(port, GPIO_MODE_OUTPUT_2_MHZ, cnf, pin);
}

static void quorvex_hiz_pins_show(bool io_connector) {
    quorvex_oled_text_pinout(quorvex_hiz_pins_marks, io_connector);
    quorvex_oled_update();
}

// The prompt has been printed: only the red LED while the firmware waits for the connection.
static void quorvex_hiz_pins_ask(uint8_t slot_a, int slot_b, bool io_connector) {
    quorvex_leds_off();
    quorvex_led_red_on();
    quorvex_hiz_pins_marks[slot_a] = "O";
    if (slot_b >= 0) {
        quorvex_hiz_pins_marks[slot_b] = "O";
    }
    quorvex_hiz_pins_show(io_connector);
}

static void quorvex_hiz_pins_clear(uint8_t slot_a, int slot_b) {
    quorvex_hiz_pins_marks[slot_a] = nullptr;
    if (slot_b >= 0) {
        quorvex_hiz_pins_marks[slot_b] = nullptr;
    }
}

// Polls every 100 ms until the connection is seen or a key is available, then shows that the
// wait is over (blue LED only). False when a key ended it.
static bool quorvex_hiz_pins_wait(bool (*detected)(void)) {
    do {
        sleep_ms(100);
    } while (!detected() && !user_input_available);
    quorvex_led_red_off();
    quorvex_led_blue_on();
    return !user_input_available;
}

static bool quorvex_hiz_pins_lv_low(void) {
    return quorvex_hiz_pins_lv() <= 0.2;
}
static bool quorvex_hiz_pins_lv_present(void) {
    return quorvex_hiz_pins_lv() >= 0.2;
}
// Above 3.5 V the jumper is still on the 5 V pin.
static bool quorvex_hiz_pins_lv_3v3(void) {
    const double lv = quorvex_hiz_pins_lv();
    return lv >= 0.2 && lv <= 3.5;
}
static bool quorvex_hiz_pins_lv_rs485(void) {
    return quorvex_hiz_pins_lv() >= 2.0f;
}
static bool quorvex_hiz_pins_rx_low(void) {
    return gpio_get(GPIOA, GPIO3) == 0;
}
static bool quorvex_hiz_pins_cts_low(void) {
    return gpio_get(GPIOA, GPIO0) == 0;
}

static quorvex_hiz_pins_rc quorvex_hiz_pins_ground(void) {
    quorvex_hiz_pins_output(GPIOA, GPIO4, true, GPIO_CNF_OUTPUT_PUSHPULL);
    printf("%sI/O pin 1\n", quorvex_hiz_pins_prefix);
    quorvex_hiz_pins_ask(0, -1, true);
    if (!quorvex_hiz_pins_wait(quorvex_hiz_pins_lv_low)) {
        return QUORVEX_HIZ_PINS_INTERRUPTED;
    }
    gpio_clear(GPIOA, GPIO4);
    sleep_ms(100);
    if (!(quorvex_hiz_pins_lv() <= 0.2)) {
        printf("I/O pin 4 is high while it should be low and shorted to ground\n");
        return QUORVEX_HIZ_PINS_FAIL;
    }
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO4);
    quorvex_hiz_pins_clear(0, -1);
    return QUORVEX_HIZ_PINS_PASS;
}

// I/O pin 2 (5 V) or 3 (3.3 V): the power outputs on until the jumper is seen, then off again.
static quorvex_hiz_pins_rc quorvex_hiz_pins_power(bool rail_5v) {
    gpio_clear(GPIOB, GPIO3);
    if (rail_5v) {
        printf("%sI/O pin 2\n", quorvex_hiz_pins_prefix);
    } else {
        printf("%sI/O pin 3\n", quorvex_hiz_pins_prefix);
    }
    const uint8_t slot = rail_5v ? 1 : 2;
    quorvex_hiz_pins_ask(slot, -1, true);
    if (rail_5v) {
        if (!quorvex_hiz_pins_wait(quorvex_hiz_pins_lv_present)) {
            return QUORVEX_HIZ_PINS_INTERRUPTED;
        }
    } else {
        // Two levels: the inner wait until the window holds once, then a second reading; when
        // that no longer holds the inner wait starts over.
        bool held = false;
        while (!held && !user_input_available) {
            do {
                sleep_ms(100);
            } while (!quorvex_hiz_pins_lv_3v3() && !user_input_available);
            if (user_input_available) {
                break;
            }
            sleep_ms(100);
            held = quorvex_hiz_pins_lv_3v3();
        }
        quorvex_led_red_off();
        quorvex_led_blue_on();
        if (user_input_available) {
            return QUORVEX_HIZ_PINS_INTERRUPTED;
        }
    }
    gpio_set(GPIOB, GPIO3);
    sleep_ms(100);
    if (!(quorvex_hiz_pins_lv() <= 0.2)) {
        printf(rail_5v ? "5V output is high while the power output should be switched off\n"
                       : "3V3 output is high while the power output should be switched off\n");
        return QUORVEX_HIZ_PINS_FAIL;
    }
    quorvex_hiz_pins_clear(slot, -1);
    return QUORVEX_HIZ_PINS_PASS;
}

// I/O pin g + 4, driven through the first pin of group g in the pin map.
static quorvex_hiz_pins_rc quorvex_hiz_pins_signal(unsigned group) {
    uint8_t index = 0;
    while (quorvex_io_groups[index] != group) {
        ++index;
    }
    const uint32_t port = quorvex_io_ports[index];
    const uint16_t pin = uint16_t(quorvex_io_pins[index]);
    const unsigned io_pin = group + 4;
    quorvex_hiz_pins_output(port, pin, true, GPIO_CNF_OUTPUT_PUSHPULL);
    printf("%sI/O pin %u\n", quorvex_hiz_pins_prefix, io_pin);
    quorvex_hiz_pins_ask(uint8_t(io_pin - 1), -1, true);
    if (!quorvex_hiz_pins_wait(quorvex_hiz_pins_lv_present)) {
        return QUORVEX_HIZ_PINS_INTERRUPTED;
    }
    gpio_clear(port, pin);
    sleep_ms(100);
    if (!(quorvex_hiz_pins_lv() <= 0.2)) {
        printf("I/O pin %u is high while it should be low\n", io_pin);
        return QUORVEX_HIZ_PINS_FAIL;
    }
    gpio_set_mode(port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, pin);
    quorvex_hiz_pins_clear(uint8_t(io_pin - 1), -1);
    return QUORVEX_HIZ_PINS_PASS;
}

static quorvex_hiz_pins_rc quorvex_hiz_pins_hv(void) {
    // 2.125 V on the regulator's adjust input gives 5.0 V, safe on I/O pin 4.
    const double reference = double(quorvex_vreg_get(QUORVEX_3V3_CHANNEL));
    dac_load_data_buffer_single(uint16_t(2.125 / reference * 4095), RIGHT12, DAC_CHANNEL2);
    dac_software_trigger(DAC_CHANNEL2);
    dac_enable(DAC_CHANNEL2);
    gpio_clear(GPIOA, GPIO7);
    printf("%sRS/CAN pin 1\n", quorvex_hiz_pins_prefix);
    quorvex_hiz_pins_ask(0, -1, false);
    if (!quorvex_hiz_pins_wait(quorvex_hiz_pins_lv_present)) {
        return QUORVEX_HIZ_PINS_INTERRUPTED;
    }
    gpio_set(GPIOA, GPIO7);
    dac_disable(DAC_CHANNEL2);
    sleep_ms(100);
    if (!(quorvex_hiz_pins_lv() <= 0.2)) {
        printf("HV output is high while voltage regulator should be switched off\n");
        return QUORVEX_HIZ_PINS_FAIL;
    }
    quorvex_hiz_pins_clear(0, -1);
    return QUORVEX_HIZ_PINS_PASS;
}

// The CAN line that shares the RS-485 pin the jumper is on: L on pin 3, H on pin 4.
static quorvex_hiz_pins_rc quorvex_hiz_pins_can(bool can_h) {
    gpio_clear(GPIOC, GPIO7);
    quorvex_hiz_pins_output(GPIOB, GPIO9, true, GPIO_CNF_OUTPUT_OPENDRAIN);
    sleep_us(100);
    double lv = quorvex_hiz_pins_lv();
    if (can_h) {
        if (lv < 0.5f) {
            printf("CAN H output is low while it should be at recessive 2.5V\n");
            return QUORVEX_HIZ_PINS_FAIL;
        }
        if (lv > 3.0f) {
            printf("CAN H output is high while it should be at recessive 2.5V\n");
            return QUORVEX_HIZ_PINS_FAIL;
        }
    } else {
        if (lv < 0.4) {
            printf("CAN L output is low while it should be at recessive 2.5V\n");
            return QUORVEX_HIZ_PINS_FAIL;
        }
        if (lv > 3.0f) {
            printf("CAN L output is high while it should be at recessive 2.5V\n");
            return QUORVEX_HIZ_PINS_FAIL;
        }
    }
    gpio_clear(GPIOB, GPIO9);
    sleep_us(100);
    lv = quorvex_hiz_pins_lv();
    if (can_h) {
        if (lv < 2.5f) {
            printf("CAN H output is low while it dominant >2.75V\n");
            printf("%.02f\n", lv);
            return QUORVEX_HIZ_PINS_FAIL;
        }
    } else if (lv > 2.5f) {
        printf("CAN L output is high while it should at dominant <2.25V\n");
        return QUORVEX_HIZ_PINS_FAIL;
    }
    gpio_set(GPIOC, GPIO7);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO9);
    return QUORVEX_HIZ_PINS_PASS;
}

// RS/CAN pin 3 (A, b_pin false) or 4 (B) driven by the RS-485 driver, then its CAN line.
static quorvex_hiz_pins_rc quorvex_hiz_pins_rs485(bool b_pin) {
    gpio_set(GPIOC, GPIO14);
    quorvex_hiz_pins_output(GPIOA, GPIO2, !b_pin, GPIO_CNF_OUTPUT_PUSHPULL);
    const uint8_t slot = b_pin ? 6 : 4;
    if (b_pin) {
        printf("%sRS/CAN pin 4\n", quorvex_hiz_pins_prefix);
    } else {
        printf("%sRS/CAN pin 3\n", quorvex_hiz_pins_prefix);
    }
    quorvex_hiz_pins_ask(slot, -1, false);
    if (!quorvex_hiz_pins_wait(quorvex_hiz_pins_lv_rs485)) {
        return QUORVEX_HIZ_PINS_INTERRUPTED;
    }
    if (b_pin) {
        gpio_set(GPIOA, GPIO2);
    } else {
        gpio_clear(GPIOA, GPIO2);
    }
    sleep_ms(100);
    if (quorvex_hiz_pins_lv() > 1.0f) {
        printf(b_pin ? "RS-485 output B is high while it should be low\n"
                     : "RS-485 output A is high while it should be low\n");
        return QUORVEX_HIZ_PINS_FAIL;
    }
    gpio_clear(GPIOC, GPIO14);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO2);
    quorvex_hiz_pins_clear(slot, -1);
    return quorvex_hiz_pins_can(b_pin);
}

// RS-232 TX (PA2) to RX (PA3) through RS/CAN pins 3 and 2, or RTS (PA1) to CTS (PA0) through 5
// and 4: the output low (space, positive on the line) must pull the pulled-up input low.
static quorvex_hiz_pins_rc quorvex_hiz_pins_rs232(bool handshake) {
    const uint16_t out = handshake ? GPIO1 : GPIO2;
    const uint16_t in = handshake ? GPIO0 : GPIO3;
    const uint8_t slot_a = handshake ? 6 : 2;
    const uint8_t slot_b = handshake ? 8 : 4;
    if (!handshake) {
        quorvex_hiz_pins_output(GPIOB, GPIO5, false, GPIO_CNF_OUTPUT_OPENDRAIN);
        quorvex_hiz_pins_output(GPIOC, GPIO15, true, GPIO_CNF_OUTPUT_PUSHPULL);
    }
    quorvex_hiz_pins_output(GPIOA, out, false, GPIO_CNF_OUTPUT_PUSHPULL);
    gpio_set(GPIOA, in);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, in);
    if (!handshake) {
        sleep_ms(5); // the transceiver's charge pumps start
        printf("connect RS/CAN pin 2 to RS/CAN pin 3\n");
    } else {
        printf("connect RS/CAN pin 4 to RS/CAN pin 5\n");
    }
    quorvex_hiz_pins_ask(slot_a, slot_b, false);
    if (!quorvex_hiz_pins_wait(handshake ? quorvex_hiz_pins_cts_low : quorvex_hiz_pins_rx_low)) {
        return QUORVEX_HIZ_PINS_INTERRUPTED;
    }
    gpio_set(GPIOA, out);
    gpio_clear(GPIOA, in);
    sleep_ms(100);
    if (!gpio_get(GPIOA, in)) {
        printf(handshake ? "RS-232 CTS is high while it should be set low by RS-232 RTS\n"
                         : "RS-232 RX is high while it should be set low by RS-232 TX\n");
        return QUORVEX_HIZ_PINS_FAIL;
    }
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, uint16_t(out | in));
    if (handshake) {
        gpio_set(GPIOB, GPIO5);
        gpio_clear(GPIOC, GPIO15);
    }
    quorvex_hiz_pins_clear(slot_a, slot_b);
    return QUORVEX_HIZ_PINS_PASS;
}

static quorvex_hiz_pins_rc quorvex_hiz_pins_steps(void) {
    quorvex_hiz_pins_rc rc = quorvex_hiz_pins_ground();
    if (rc == QUORVEX_HIZ_PINS_PASS) {
        rc = quorvex_hiz_pins_power(true);
    }
    if (rc == QUORVEX_HIZ_PINS_PASS) {
        rc = quorvex_hiz_pins_power(false);
    }
    for (unsigned group = 1; group <= 6 && rc == QUORVEX_HIZ_PINS_PASS; ++group) {
        rc = quorvex_hiz_pins_signal(group);
    }
    if (rc != QUORVEX_HIZ_PINS_PASS || !quorvex_full) {
        return rc;
    }
    quorvex_hiz_pins_marks[3] = nullptr; // the array is now the RS/CAN connector
    rc = quorvex_hiz_pins_hv();
    if (rc == QUORVEX_HIZ_PINS_PASS) {
        rc = quorvex_hiz_pins_rs485(false);
    }
    if (rc == QUORVEX_HIZ_PINS_PASS) {
        rc = quorvex_hiz_pins_rs485(true);
    }
    if (rc == QUORVEX_HIZ_PINS_PASS) {
        rc = quorvex_hiz_pins_rs232(false);
    }
    if (rc == QUORVEX_HIZ_PINS_PASS) {
        rc = quorvex_hiz_pins_rs232(true);
    }
    return rc;
}

static void quorvex_hiz_pins_restore_oled(void) {
    quorvex_oled_text_left("HiZ");
    quorvex_oled_text_pinout(quorvex_global_pinout_io, true);
    quorvex_oled_update();
}

static void quorvex_hiz_pins_fresh_marks(void) {
    for (auto& mark : quorvex_hiz_pins_marks) {
        mark = nullptr;
    }
    quorvex_hiz_pins_marks[3] = "O";
}

bool quorvex_hiz_test_pins(bool halt) {
    printf("performing pins test\n");
    if (halt) {
        quorvex_hiz_test_halt_warning();
    }
    quorvex_leds_off();
    quorvex_led_red_on();
    quorvex_hiz_pins_fresh_marks();
    quorvex_oled_text_right("pins test");
    quorvex_hiz_pins_show(true);
    printf("connect one lead of jumper wire to I/O pin 4 and press space to start (or any other key to "
           "abort)\n");
    if (user_input_get() != ' ') {
        printf("pins test aborted\n");
        quorvex_led_red_off();
        quorvex_led_blue_on();
        quorvex_hiz_pins_restore_oled();
        return false;
    }
    quorvex_safe_state();
    quorvex_hiz_pins_fresh_marks();
    quorvex_oled_text_right("pins test");
    quorvex_oled_update();

    const quorvex_hiz_pins_rc rc = quorvex_hiz_pins_steps();
    if (rc == QUORVEX_HIZ_PINS_FAIL) {
        quorvex_hiz_test_fail(halt);
        printf("pins test failed\n");
        if (user_input_available) {
            user_input_get(); // the key that ended the halt state is no typed input
        }
        quorvex_hiz_pins_restore_oled();
        return false;
    }
    if (rc == QUORVEX_HIZ_PINS_INTERRUPTED) {
        // The key stays queued: it reaches the line editor afterwards.
        printf("user interrupted the test\n");
    }
    quorvex_safe_state();
    quorvex_led_red_off();
    quorvex_led_blue_on();
    printf("pins test succeeded\n");
    quorvex_hiz_pins_restore_oled();
    return true;
}

void quorvex_hiz_command_test_pins(void* argument) {
    bool halt = false;
    if (!quorvex_hiz_test_argument(argument, halt)) {
        return;
    }
    quorvex_hiz_test_pins(halt);
}

} // namespace qx
