// The DAC codes of the LV and HV regulators: pure arithmetic, kept apart from the hardware.
#include <cmath>

#include "lib/quorvex_global.hpp"

namespace qx {

// A DAC code from a voltage on the converter's output; out-of-range codes are clamped, because
// a 12-bit register would keep only the low bits of a larger code and drive a wrong voltage.
// Both regulators give their lowest voltage at full scale, so a code that cannot be computed
// (a reference of 0 or NaN) becomes full scale.
static uint16_t quorvex_global_dac_code(double dac_voltage, double reference) {
    const double code = dac_voltage / reference * 4095;
    if (std::isnan(code) || code > 4095) {
        return 4095;
    }
    if (code < 0) {
        return 0;
    }
    return uint16_t(uint32_t(code));
}

// The LV regulator gives 3.2 V with its adjust input undriven and 3 V less for every volt the
// DAC rises above 0.8 V.
uint16_t quorvex_lv_dac_value(double voltage, double reference) {
    return quorvex_global_dac_code((3.2 - voltage) * 0.3333333333333333 + 0.8, reference);
}

// The HV regulator gives 13.75 V undriven and 10 V less for every volt above 1.25 V.
uint16_t quorvex_hv_dac_value(double voltage, double reference) {
    return quorvex_global_dac_code((13.75 - voltage) * 0.1 + 1.25, reference);
}

} // namespace qx
