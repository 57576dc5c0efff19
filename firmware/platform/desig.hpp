#pragma once
// Device electronic signature: the factory-programmed unique device identifier.
#include "platform/mmio.hpp"

namespace qx {

// 96 bits in three words, read-only, in the system memory area.
constexpr uint32_t DESIG_UNIQUE_ID_BASE = 0x1FFFF7E8;
// The flash memory size in KiB, a 16-bit read-only register just below the unique ID.
constexpr uint32_t DESIG_FLASH_SIZE_BASE = 0x1FFFF7E0;

// The flash size register as the factory programmed it (0xFFFF on an unprogrammed part).
inline uint16_t desig_get_flash_size(void) {
    return mmio16(DESIG_FLASH_SIZE_BASE);
}

// The unique ID as three words, the word at the lowest address first.
inline void desig_get_unique_id(uint32_t result[3]) {
    for (unsigned i = 0; i < 3; ++i) {
        result[i] = mmio32(DESIG_UNIQUE_ID_BASE + 4 * i);
    }
}

} // namespace qx
