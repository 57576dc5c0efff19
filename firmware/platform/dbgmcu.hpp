#pragma once
// The debug MCU block: the device identity code.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t DBGMCU_IDCODE = 0xE0042000;
// DBGMCU_IDCODE: | 31:16 REV_ID | 15:12 reserved | 11:0 DEV_ID |
constexpr uint32_t DBGMCU_IDCODE_DEV_ID_MASK = 0xFFF;
// DEV_ID of the high-density STM32F101/F103 line.
constexpr uint32_t DBGMCU_IDCODE_DEV_ID_HIGH_DENSITY = 0x414;

// The 12-bit device identifier. Without a debugger attached early parts read the whole register as
// 0 (errata: the debug registers are not readable by user software).
inline uint32_t dbgmcu_get_dev_id(void) {
    return mmio32(DBGMCU_IDCODE) & DBGMCU_IDCODE_DEV_ID_MASK;
}

} // namespace qx
