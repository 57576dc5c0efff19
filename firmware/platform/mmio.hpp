#pragma once
// Memory-mapped register access. Every peripheral register is reached through one of these
// so that each access is a single volatile load or store of the register's own width.
#include <cstddef>
#include <cstdint>

namespace qx {

inline volatile uint32_t& mmio32(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}
inline volatile uint16_t& mmio16(uint32_t address) {
    return *reinterpret_cast<volatile uint16_t*>(address);
}
inline volatile uint8_t& mmio8(uint32_t address) {
    return *reinterpret_cast<volatile uint8_t*>(address);
}

// A register block at `base`, laid out as the struct T (checked with static_assert next to T).
template <typename T> inline T& regs(uint32_t base) {
    return *reinterpret_cast<T*>(base);
}

} // namespace qx
