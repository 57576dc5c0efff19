#include "platform/adc.hpp"

namespace qx {

void adc_set_sample_time_on_all_channels(uint32_t adc_base, uint8_t time) {
    uint32_t smpr2 = 0;
    for (unsigned channel = 0; channel < 10; ++channel) {
        smpr2 |= uint32_t(time & 0x7) << (channel * 3);
    }
    uint32_t smpr1 = 0;
    for (unsigned channel = 10; channel < 18; ++channel) {
        smpr1 |= uint32_t(time & 0x7) << ((channel - 10) * 3);
    }
    adc(adc_base).SMPR2 = smpr2;
    adc(adc_base).SMPR1 = smpr1;
}

void adc_reset_calibration(uint32_t adc_base) {
    adc(adc_base).CR2 |= ADC_CR2_RSTCAL;
    // RSTCAL reads 1 until the calibration register is initialised.
    while (adc(adc_base).CR2 & ADC_CR2_RSTCAL) {
    }
}

void adc_calibrate(uint32_t adc_base) {
    adc(adc_base).CR2 |= ADC_CR2_CAL;
    // The hardware clears CAL at the end of the calibration.
    while (adc(adc_base).CR2 & ADC_CR2_CAL) {
    }
}

void adc_set_regular_sequence(uint32_t adc_base, uint8_t length, const uint8_t channels[]) {
    if (length == 0 || length > ADC_SQR_MAX_CHANNELS) {
        return;
    }
    uint32_t sqr[3] = {0, 0, 0}; // SQR3, SQR2, SQR1: six, six and four slots of five bits
    for (unsigned i = 0; i < length; ++i) {
        sqr[i / 6] |= uint32_t(channels[i] & 0x1F) << ((i % 6) * 5);
    }
    sqr[2] |= uint32_t(length - 1) << ADC_SQR1_L_SHIFT;
    adc(adc_base).SQR3 = sqr[0];
    adc(adc_base).SQR2 = sqr[1];
    adc(adc_base).SQR1 = sqr[2];
}

} // namespace qx
