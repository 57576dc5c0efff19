// Voltage measurement, the 5 V / 3.3 V outputs, the LV and HV regulators and the embedded
// pull-ups. The outputs' state is their control pins' state: nothing is kept in memory.
#include <cmath>

#include "global.hpp"
#include "lib/quorvex_global.hpp"
#include "platform/adc.hpp"
#include "platform/dac.hpp"
#include "platform/gpio.hpp"

namespace qx {

// The internal reference voltage that scales every reading.
static constexpr double QUORVEX_VREFINT = 1.2;
// The HV rail reaches its pin through a 3 : 20 divider.
static constexpr double QUORVEX_HV_DIVIDER = 0.13043478260869565;

// One blocking conversion of `channel` (single conversion, regular group of length 1).
static uint32_t quorvex_global_convert(uint8_t channel) {
    const uint8_t sequence[1] = {channel};
    adc_set_regular_sequence(ADC1, 1, sequence);
    adc_clear_status(ADC1);
    adc_start_conversion_direct(ADC1);
    while (!adc_eoc(ADC1)) {
    }
    return adc_read_regular(ADC1);
}

// The factor between the pin's voltage and the measured one, 0 for a channel without one.
static double quorvex_global_channel_factor(uint8_t channel) {
    switch (channel) {
    case QUORVEX_VERSION_CHANNEL:
        return 1.0;
    case QUORVEX_5V_CHANNEL:
    case QUORVEX_LV_CHANNEL:
    case QUORVEX_3V3_CHANNEL:
        return 2.0; // halved by a 1 : 1 divider
    case QUORVEX_HV_CHANNEL:
        return 1.0 / QUORVEX_HV_DIVIDER;
    default:
        return 0.0;
    }
}

float quorvex_vreg_get(uint8_t channel) {
    const double factor = quorvex_global_channel_factor(channel);
    if (factor == 0.0) {
        return NAN;
    }
    // The supply (also the ADC's reference) is not known exactly; the internal reference is.
    const uint32_t internal_value = quorvex_global_convert(ADC_CHANNEL_VREF);
    const uint32_t desired_value = quorvex_global_convert(channel);
    if (internal_value == 0) {
        return NAN; // no scale: the reference cannot read 0 on a working part
    }
    const float scaled = float(double(desired_value) * factor);
    return float((QUORVEX_VREFINT / double(internal_value)) * double(scaled));
}

// A DAC reference that is no positive, finite voltage cannot scale a code.
static bool quorvex_global_reference_valid(float reference) {
    return std::isfinite(reference) && reference > 0;
}

float quorvex_lv_set(float voltage) {
    if (std::isnan(voltage)) {
        return NAN;
    }
    if (double(voltage) <= QUORVEX_LV_OFF_UPTO) {
        gpio_clear(GPIOA, GPIO6);
        dac_disable(DAC_CHANNEL1);
        gpio_set(GPIOB, GPIO4);
    } else if (double(voltage) > QUORVEX_LV_5V_ABOVE) {
        gpio_clear(GPIOB, GPIO4);
    } else {
        gpio_set(GPIOB, GPIO4);
        const float reference = quorvex_vreg_get(QUORVEX_3V3_CHANNEL);
        if (!quorvex_global_reference_valid(reference)) {
            gpio_clear(GPIOA, GPIO6);
            return NAN;
        }
        dac_load_data_buffer_single(quorvex_lv_dac_value(voltage, reference), RIGHT12, DAC_CHANNEL1);
        dac_software_trigger(DAC_CHANNEL1);
        dac_enable(DAC_CHANNEL1);
        gpio_set(GPIOA, GPIO6);
    }
    sleep_ms(50); // the rail settles
    return quorvex_vreg_get(QUORVEX_LV_CHANNEL);
}

float quorvex_hv_set(float voltage) {
    if (!quorvex_full || std::isnan(voltage)) {
        return NAN;
    }
    if (double(voltage) < QUORVEX_HV_OFF_BELOW) {
        gpio_set(GPIOA, GPIO7);
        dac_disable(DAC_CHANNEL2);
    } else {
        if (voltage > QUORVEX_HV_MAX) {
            voltage = QUORVEX_HV_MAX;
        }
        const float reference = quorvex_vreg_get(QUORVEX_3V3_CHANNEL);
        if (!quorvex_global_reference_valid(reference)) {
            gpio_set(GPIOA, GPIO7);
            return NAN;
        }
        dac_load_data_buffer_single(quorvex_hv_dac_value(voltage, reference), RIGHT12, DAC_CHANNEL2);
        dac_software_trigger(DAC_CHANNEL2);
        dac_enable(DAC_CHANNEL2);
        gpio_clear(GPIOA, GPIO7);
    }
    sleep_ms(100); // the rail settles
    return quorvex_vreg_get(QUORVEX_HV_CHANNEL);
}

bool quorvex_vout_switch(bool on) {
    if (on) {
        gpio_clear(GPIOB, GPIO3);
    } else {
        gpio_set(GPIOB, GPIO3);
    }
    sleep_ms(1);
    // Written as "inside the range" so that a reading without a scale (NaN) is a fault too.
    bool fault = false;
    const double rail_5v = quorvex_vreg_get(QUORVEX_5V_CHANNEL);
    if (!(rail_5v >= 4.0 && rail_5v <= 5.5)) {
        fault = true;
    }
    const double rail_3v3 = quorvex_vreg_get(QUORVEX_3V3_CHANNEL);
    if (!(rail_3v3 >= 3.0 && rail_3v3 <= 3.6)) {
        fault = true;
    }
    return !fault;
}

float quorvex_embedded_pullup(bool on) {
    if (on) {
        gpio_clear(GPIOA, GPIO15);
    } else {
        gpio_set(GPIOA, GPIO15);
    }
    return quorvex_vreg_get(QUORVEX_LV_CHANNEL);
}

void quorvex_global_power_led_update(void) {
    const bool on = !gpio_get(GPIOB, GPIO3) || !gpio_get(GPIOB, GPIO4) || gpio_get(GPIOA, GPIO6) ||
                    (quorvex_full && !gpio_get(GPIOA, GPIO7));
    if (on) {
        quorvex_led_red_on();
    } else {
        quorvex_led_red_off();
    }
}

} // namespace qx
