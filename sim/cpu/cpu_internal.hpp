#pragma once
// Constants and helpers shared by the parts of the CPU runner (cpu*.cpp); not for other layers.
#include "sim/cpu/thumb_core.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace qxsim::cpu_detail {

constexpr uint32_t PAGE = ThumbCore::PAGE; // the mapping granule
constexpr uint32_t HSI_HZ = 8'000'000;

constexpr uint32_t EXC_RETURN_HANDLER = 0xFFFF'FFF1;
constexpr uint32_t EXC_RETURN_THREAD_MSP = 0xFFFF'FFF9;
constexpr uint32_t EXC_RETURN_THREAD_PSP = 0xFFFF'FFFD;
constexpr uint32_t XPSR_T = 1u << 24;
constexpr uint32_t XPSR_STACK_ALIGN = 1u << 9; // in a stacked xPSR: the frame was padded by 4 bytes
constexpr uint32_t XPSR_IT = 0x0600'FC00;
constexpr uint32_t CONTROL_SPSEL = 1u << 1;
constexpr uint32_t FRAME_SIZE = 0x20;

constexpr uint16_t T16_B_SELF = 0xE7FE;                        // b .
constexpr uint16_t T32_B_SELF1 = 0xF7FF, T32_B_SELF2 = 0xBFFE; // b.w .

// A block holds at most 512 instructions and ends at the end of its 1 KiB page.
constexpr uint32_t MAX_BLOCK_BYTES = 4096;

inline std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

} // namespace qxsim::cpu_detail
