#pragma once
// Device electronic signature: the factory-programmed unique device identifier.
#include "platform/mmio.hpp"

namespace qx {

// 96 bits in three words, read-only, in the system memory area.
constexpr uint32_t DESIG_UNIQUE_ID_BASE = 0x1FFFF7E8;

// The unique ID as three words, the word at the lowest address first.
inline void desig_get_unique_id(uint32_t result[3]) {
    for (unsigned i = 0; i < 3; ++i) {
        result[i] = mmio32(DESIG_UNIQUE_ID_BASE + 4 * i);
    }
}

} // namespace qx
