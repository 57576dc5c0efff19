// The board's bring-up (flavour and version detection, measurement and regulator set-up) and
// its safe state.
#include <cmath>

#include "global.hpp"
#include "lib/quorvex_global.hpp"
#include "platform/adc.hpp"
#include "platform/dac.hpp"
#include "platform/gpio.hpp"
#include "platform/rcc.hpp"

namespace qx {

// An output at 2 MHz with its level: the latch is written before the mode, so that the pin
// never shows the other level in between.
static void quorvex_global_output(uint32_t port, uint16_t gpios, bool high, uint8_t cnf) {
    if (high) {
        gpio_set(port, gpios);
    } else {
        gpio_clear(port, gpios);
    }
    gpio_set_mode(port, GPIO_MODE_OUTPUT_2_MHZ, cnf, gpios);
}

static void quorvex_global_input_float(uint32_t port, uint16_t gpios) {
    gpio_set_mode(port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, gpios);
}

static void quorvex_global_input_analog(uint32_t port, uint16_t gpios) {
    gpio_set_mode(port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, gpios);
}

void quorvex_safe_state(void) {
    quorvex_global_output(GPIOB, GPIO3, true, GPIO_CNF_OUTPUT_OPENDRAIN); // 5 V and 3.3 V outputs off
    quorvex_global_output(GPIOA, GPIO6, false, GPIO_CNF_OUTPUT_PUSHPULL); // LV regulator off
    quorvex_global_output(GPIOA, GPIO7, true, GPIO_CNF_OUTPUT_OPENDRAIN); // HV regulator off
    quorvex_global_input_analog(GPIOA, GPIO4);
    quorvex_global_input_analog(GPIOA, GPIO5);
    // PA15, PB3 and PB4 belong to the JTAG port after reset; serial-wire debug alone frees them.
    gpio_primary_remap(AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, 0);
    quorvex_global_output(GPIOB, GPIO4, true, GPIO_CNF_OUTPUT_OPENDRAIN);  // LV rail not on 5 V
    quorvex_global_output(GPIOA, GPIO15, true, GPIO_CNF_OUTPUT_OPENDRAIN); // embedded pull-ups off
    for (uint8_t i = 0; i < QUORVEX_IO_PINS_NB; ++i) {
        quorvex_global_input_float(quorvex_io_ports[i], uint16_t(quorvex_io_pins[i]));
    }
    if (!quorvex_full) {
        return;
    }
    quorvex_global_input_float(GPIOA, GPIO2);
    quorvex_global_input_float(GPIOA, GPIO3);
    quorvex_global_input_float(GPIOA, GPIO1);
    quorvex_global_input_float(GPIOA, GPIO0);
    // RS-232 transceiver off: it works only with PB5 low and PC15 high.
    quorvex_global_output(GPIOB, GPIO5, true, GPIO_CNF_OUTPUT_OPENDRAIN);
    quorvex_global_output(GPIOC, GPIO15, false, GPIO_CNF_OUTPUT_PUSHPULL);
    // RS-485 receiver (active low) and driver (active high) off.
    quorvex_global_output(GPIOC, GPIO13, true, GPIO_CNF_OUTPUT_OPENDRAIN);
    quorvex_global_output(GPIOC, GPIO14, false, GPIO_CNF_OUTPUT_PUSHPULL);
    quorvex_global_input_float(GPIOA, GPIO2);
    quorvex_global_input_float(GPIOA, GPIO3);
    quorvex_global_input_float(GPIOB, GPIO9);
    quorvex_global_input_float(GPIOB, GPIO8);
    quorvex_global_output(GPIOC, GPIO7, true, GPIO_CNF_OUTPUT_OPENDRAIN); // CAN transceiver in standby
}

// The version pin is left floating on unversioned boards and driven to a version voltage on
// the others: a floating pin follows the internal pull both ways, a driven one does not.
static void quorvex_global_version_detect(void) {
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO0);
    gpio_set(GPIOB, GPIO0);
    // The internal pull (about 40 kOhm) charges the pin's capacitance before it is read.
    sleep_us(10);
    const bool version_up = gpio_get(GPIOB, GPIO0) != 0;
    gpio_clear(GPIOB, GPIO0);
    sleep_us(10);
    const bool version_down = gpio_get(GPIOB, GPIO0) != 0;
    quorvex_global_input_analog(GPIOB, GPIO0);
    quorvex_version = '0';
    if (version_up && !version_down) {
        return;
    }
    const double voltage = quorvex_vreg_get(QUORVEX_VERSION_CHANNEL);
    const size_t versions = sizeof(quorvex_version_voltages) / sizeof(quorvex_version_voltages[0]);
    for (size_t i = 0; i < versions; ++i) {
        const double expected = quorvex_version_voltages[i];
        // The window is open at both ends: 2.8 V and 3.2 V themselves match no version.
        if (voltage > expected - 0.2 && voltage < expected + 0.2) {
            quorvex_version = char('A' + i);
            return;
        }
    }
}

static void quorvex_global_adc_setup(void) {
    // ADCCLK is PCLK2 / 6 = 12 MHz (at most 14 MHz), set with the clock tree.
    rcc_periph_clock_enable(RCC_ADC1);
    adc_power_off(ADC1);
    adc_disable_scan_mode(ADC1);
    adc_disable_discontinuous_mode_regular(ADC1);
    adc_set_single_conversion_mode(ADC1);
    adc_set_sample_time_on_all_channels(ADC1, ADC_SMPR_SMP_28DOT5CYC);
    // Channel 17, the internal reference, is the scale of every measurement.
    adc_enable_temperature_sensor(ADC1);
    adc_power_on(ADC1);
    // The converter needs tSTAB (1 us at most) after power-on, and at least two ADC clock
    // cycles powered on before a calibration: 1 us is 12 cycles at 12 MHz.
    sleep_us(1);
    adc_reset_calibration(ADC1);
    adc_calibrate(ADC1);
}

static void quorvex_global_dac_setup(void) {
    quorvex_global_input_analog(GPIOA, GPIO4);
    rcc_periph_clock_enable(RCC_DAC);
    dac_disable(DAC_CHANNEL1);
    dac_buffer_enable(DAC_CHANNEL1);
    if (quorvex_full) {
        quorvex_global_input_analog(GPIOA, GPIO5);
        dac_disable(DAC_CHANNEL2);
        dac_buffer_enable(DAC_CHANNEL2);
    }
    dac_set_trigger_source(DAC_CR_TSEL1_SW | DAC_CR_TSEL2_SW);
}

void quorvex_setup(void) {
    rcc_periph_clock_enable(RCC_GPIOA);
    rcc_periph_clock_enable(RCC_GPIOB);
    rcc_periph_clock_enable(RCC_GPIOC);
    rcc_periph_clock_enable(RCC_GPIOD);
    rcc_periph_clock_enable(RCC_AFIO);
    quorvex_safe_state();

    // Flavour: on full boards PC5 sits on the HV rail's divider, which holds it low against
    // the internal pull-up; on light boards nothing is connected and the pull-up wins.
    gpio_set(GPIOC, GPIO5);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO5);
    if (gpio_get(GPIOC, GPIO5)) {
        quorvex_full = false;
    } else {
        quorvex_full = true;
        quorvex_safe_state(); // now also the full-only pins
    }

    rcc_periph_clock_enable(RCC_GPIOB);
    quorvex_global_input_analog(GPIOB, GPIO1); // 5 V rail
    rcc_periph_clock_enable(RCC_GPIOC);
    quorvex_global_input_analog(GPIOC, GPIO2); // 3.3 V rail
    rcc_periph_clock_enable(RCC_GPIOC);
    quorvex_global_input_analog(GPIOC, GPIO1); // LV rail
    rcc_periph_clock_enable(RCC_GPIOC);
    quorvex_global_input_analog(GPIOC, GPIO5); // HV rail
    rcc_periph_clock_enable(RCC_GPIOB);
    quorvex_global_input_analog(GPIOB, GPIO0); // version

    quorvex_global_adc_setup();
    quorvex_global_version_detect();
    quorvex_global_dac_setup();
    quorvex_leds_setup();
}

} // namespace qx
