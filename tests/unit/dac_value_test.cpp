// The DAC codes that set the LV and HV regulators.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "lib/quorvex_global.hpp"

namespace {

struct dac_case_t {
    const char* name;
    uint16_t (*formula)(double voltage, double reference);
    double voltage;
    double reference;
    uint16_t code;
};

std::ostream& operator<<(std::ostream& os, const dac_case_t& c) {
    return os << c.name;
}

class DacValue : public ::testing::TestWithParam<dac_case_t> {};

TEST_P(DacValue, GivesTheRegulatorsCode) {
    const dac_case_t& c = GetParam();
    EXPECT_EQ(c.formula(c.voltage, c.reference), c.code);
}

// The codes, worked out by hand from the regulators' transfer functions: the LV regulator gives
// 3.2 V with its adjust pin at 0.8 V and 3 V less per volt above; the HV regulator 13.75 V at
// 1.25 V and 10 V less per volt above. Results are truncated, not rounded.
INSTANTIATE_TEST_SUITE_P(
    Regulators, DacValue,
    ::testing::Values(dac_case_t{"Lv3V2At3V3", qx::quorvex_lv_dac_value, 3.2, 3.3, 992},   // 0.8 V: 992.7
                      dac_case_t{"Lv1V7At3V3", qx::quorvex_lv_dac_value, 1.7, 3.3, 1613},  // 1.3 V: 1613.2
                      dac_case_t{"Lv4V85At3V3", qx::quorvex_lv_dac_value, 4.85, 3.3, 310}, // 0.25 V: 310.2
                      dac_case_t{"Lv3V2At3V0", qx::quorvex_lv_dac_value, 3.2, 3.0, 1092},  // 0.8 V: 1092.0
                      dac_case_t{"Hv13V75At3V3", qx::quorvex_hv_dac_value, 13.75, 3.3,
                                 1551},                                                   // 1.25 V: 1551.1
                      dac_case_t{"Hv12At3V3", qx::quorvex_hv_dac_value, 12.0, 3.3, 1768}, // 1.425 V: 1768.3
                      dac_case_t{"Hv24At3V3", qx::quorvex_hv_dac_value, 24.0, 3.3, 279},  // 0.225 V: 279.2
                      dac_case_t{"Hv3V3At3V3", qx::quorvex_hv_dac_value, 3.3, 3.3, 2847}, // 2.295 V: 2847.9
                      // A low reference asks for more than full scale: held at 4095 (the lowest voltage)
                      // instead of wrapping to a small code, which would drive the rail high.
                      dac_case_t{"LvLowReferenceClamps", qx::quorvex_lv_dac_value, 0.31, 1.5, 4095},
                      dac_case_t{"HvLowReferenceClamps", qx::quorvex_hv_dac_value, 3.29, 2.0, 4095},
                      // Beyond the top of the range the code would be negative: 0, the highest voltage.
                      dac_case_t{"HvAboveRangeIsZero", qx::quorvex_hv_dac_value, 30.0, 3.3, 0},
                      dac_case_t{"LvNanReferenceIsFullScale", qx::quorvex_lv_dac_value, 1.0, NAN, 4095},
                      dac_case_t{"HvZeroReferenceIsFullScale", qx::quorvex_hv_dac_value, 12.0, 0.0, 4095}),
    [](const ::testing::TestParamInfo<dac_case_t>& info) { return std::string(info.param.name); });

} // namespace
