#pragma once
// Analog-to-digital converter ADC1: single software-started conversions of the regular group.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t ADC1 = 0x40012400; // on APB2

struct adc_t {
    volatile uint32_t SR;
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t SMPR1; // channels 10-17
    volatile uint32_t SMPR2; // channels 0-9
    volatile uint32_t JOFR[4];
    volatile uint32_t HTR;
    volatile uint32_t LTR;
    volatile uint32_t SQR1;
    volatile uint32_t SQR2;
    volatile uint32_t SQR3;
    volatile uint32_t JSQR;
    volatile uint32_t JDR[4];
    volatile uint32_t DR;
};
static_assert(offsetof(adc_t, CR2) == 0x08);
static_assert(offsetof(adc_t, SMPR2) == 0x10);
static_assert(offsetof(adc_t, HTR) == 0x24);
static_assert(offsetof(adc_t, SQR1) == 0x2C);
static_assert(offsetof(adc_t, SQR3) == 0x34);
static_assert(offsetof(adc_t, JDR) == 0x3C);
static_assert(offsetof(adc_t, DR) == 0x4C);
inline adc_t& adc(uint32_t base) {
    return regs<adc_t>(base);
}

// ADC_SR: every flag is rc_w0 (software clears it by writing 0; writing 1 has no effect).
// EOC is also cleared by reading DR.
constexpr uint32_t ADC_SR_AWD = 1u << 0;
constexpr uint32_t ADC_SR_EOC = 1u << 1;
constexpr uint32_t ADC_SR_JEOC = 1u << 2;
constexpr uint32_t ADC_SR_JSTRT = 1u << 3;
constexpr uint32_t ADC_SR_STRT = 1u << 4;

// ADC_CR1: | 23 AWDEN | 22 JAWDEN | 19:16 DUALMOD | 15:13 DISCNUM | 12 JDISCEN | 11 DISCEN
// | 10 JAUTO | 9 AWDSGL | 8 SCAN | 7 JEOCIE | 6 AWDIE | 5 EOCIE | 4:0 AWDCH |
constexpr uint32_t ADC_CR1_SCAN = 1u << 8;
constexpr uint32_t ADC_CR1_DISCEN = 1u << 11;

// ADC_CR2: | 23 TSVREFE | 22 SWSTART | 21 JSWSTART | 20 EXTTRIG | 19:17 EXTSEL | 15 JEXTTRIG
// | 14:12 JEXTSEL | 11 ALIGN | 8 DMA | 3 RSTCAL | 2 CAL | 1 CONT | 0 ADON |
constexpr uint32_t ADC_CR2_ADON = 1u << 0;
constexpr uint32_t ADC_CR2_CONT = 1u << 1;
constexpr uint32_t ADC_CR2_CAL = 1u << 2;
constexpr uint32_t ADC_CR2_RSTCAL = 1u << 3;
constexpr uint32_t ADC_CR2_ALIGN = 1u << 11;
constexpr uint32_t ADC_CR2_TSVREFE = 1u << 23;

// ADC_SMPRx: three bits per channel, the sampling time in ADC clock cycles.
constexpr uint8_t ADC_SMPR_SMP_1DOT5CYC = 0x0;
constexpr uint8_t ADC_SMPR_SMP_7DOT5CYC = 0x1;
constexpr uint8_t ADC_SMPR_SMP_13DOT5CYC = 0x2;
constexpr uint8_t ADC_SMPR_SMP_28DOT5CYC = 0x3;
constexpr uint8_t ADC_SMPR_SMP_41DOT5CYC = 0x4;
constexpr uint8_t ADC_SMPR_SMP_55DOT5CYC = 0x5;
constexpr uint8_t ADC_SMPR_SMP_71DOT5CYC = 0x6;
constexpr uint8_t ADC_SMPR_SMP_239DOT5CYC = 0x7;

// ADC_SQR1: | 23:20 L (sequence length - 1) | 19:0 SQ16..SQ13 |; SQR2 SQ12..SQ7; SQR3 SQ6..SQ1,
// five bits each, SQ1 in the lowest bits of SQR3.
constexpr uint32_t ADC_SQR1_L_SHIFT = 20;
constexpr uint32_t ADC_SQR1_L_MASK = 0xFu << ADC_SQR1_L_SHIFT;
constexpr uint8_t ADC_SQR_MAX_CHANNELS = 16;

// The internal channels, readable once TSVREFE is set.
constexpr uint8_t ADC_CHANNEL_TEMP = 16;
constexpr uint8_t ADC_CHANNEL_VREF = 17;

// ADON from 0 to 1 wakes the converter; the analog part then needs tSTAB before it converts.
inline void adc_power_on(uint32_t adc_base) {
    adc(adc_base).CR2 |= ADC_CR2_ADON;
}
inline void adc_power_off(uint32_t adc_base) {
    adc(adc_base).CR2 &= ~ADC_CR2_ADON;
}
inline void adc_disable_scan_mode(uint32_t adc_base) {
    adc(adc_base).CR1 &= ~ADC_CR1_SCAN;
}
inline void adc_disable_discontinuous_mode_regular(uint32_t adc_base) {
    adc(adc_base).CR1 &= ~ADC_CR1_DISCEN;
}
inline void adc_set_single_conversion_mode(uint32_t adc_base) {
    adc(adc_base).CR2 &= ~ADC_CR2_CONT;
}
inline void adc_set_right_aligned(uint32_t adc_base) {
    adc(adc_base).CR2 &= ~ADC_CR2_ALIGN;
}
// Connects the temperature sensor (channel 16) and the internal reference (channel 17).
inline void adc_enable_temperature_sensor(uint32_t adc_base) {
    adc(adc_base).CR2 |= ADC_CR2_TSVREFE;
}
inline void adc_disable_temperature_sensor(uint32_t adc_base) {
    adc(adc_base).CR2 &= ~ADC_CR2_TSVREFE;
}
// The same sampling time (ADC_SMPR_SMP_*) for channels 0 to 17.
void adc_set_sample_time_on_all_channels(uint32_t adc_base, uint8_t time);
// Resets the calibration register and waits until the converter reports it done.
void adc_reset_calibration(uint32_t adc_base);
// Runs the self-calibration and waits for its end; the converter must be powered on.
void adc_calibrate(uint32_t adc_base);
// The regular sequence: `length` (1 to 16) channels, converted in the order given.
void adc_set_regular_sequence(uint32_t adc_base, uint8_t length, const uint8_t channels[]);
// Starts a conversion of the regular group by setting ADON again while already on; the
// converter ignores the write as a start when any other CR2 bit changes in the same store.
inline void adc_start_conversion_direct(uint32_t adc_base) {
    adc(adc_base).CR2 |= ADC_CR2_ADON;
}
// Clears every status flag (they are rc_w0, so writing 0 clears them all).
inline void adc_clear_status(uint32_t adc_base) {
    adc(adc_base).SR = 0;
}
// True once the regular conversion has ended.
inline bool adc_eoc(uint32_t adc_base) {
    return (adc(adc_base).SR & ADC_SR_EOC) != 0;
}
// The last regular result (12 bits, right-aligned); reading DR clears EOC.
inline uint32_t adc_read_regular(uint32_t adc_base) {
    return adc(adc_base).DR & 0xFFFFu;
}

} // namespace qx
