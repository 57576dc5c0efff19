#pragma once
// The firmware's date, fixed at build time: shown at start-up, in the USB serial number and
// by the version report.
#include <cstdint>

namespace qx {

inline constexpr uint16_t FIRMWARE_YEAR = 2018;
inline constexpr uint8_t FIRMWARE_MONTH = 8;
inline constexpr uint8_t FIRMWARE_DAY = 11;

} // namespace qx
