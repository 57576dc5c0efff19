#pragma once
// Embedded flash interface: read wait states and the prefetch buffer.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t FLASH_BASE = 0x40022000;
constexpr uint32_t FLASH_ACR = FLASH_BASE + 0x00;

// FLASH_ACR: | 5 PRFTBS (ro) | 4 PRFTBE | 3 HLFCYA | 2:0 LATENCY |
constexpr uint32_t FLASH_ACR_LATENCY_MASK = 0x7;
constexpr uint32_t FLASH_ACR_LATENCY_0WS = 0x0; // SYSCLK up to 24 MHz
constexpr uint32_t FLASH_ACR_LATENCY_1WS = 0x1; // up to 48 MHz
constexpr uint32_t FLASH_ACR_LATENCY_2WS = 0x2; // up to 72 MHz
constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;

inline void flash_set_ws(uint32_t latency) {
    mmio32(FLASH_ACR) = (mmio32(FLASH_ACR) & ~FLASH_ACR_LATENCY_MASK) | latency;
}

} // namespace qx
