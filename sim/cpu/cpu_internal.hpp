#pragma once
// Constants and helpers shared by the parts of the CPU runner (cpu*.cpp); not for other layers.
#include <cstdint>
#include <cstdio>
#include <string>

namespace qxsim::cpu_detail {

constexpr uint32_t PAGE = 0x400; // Unicorn's page on ARM
constexpr uint32_t HSI_HZ = 8'000'000;

constexpr uint32_t EXC_RETURN_HANDLER = 0xFFFF'FFF1;
constexpr uint32_t EXC_RETURN_THREAD_MSP = 0xFFFF'FFF9;
constexpr uint32_t EXC_RETURN_THREAD_PSP = 0xFFFF'FFFD;
constexpr uint32_t XPSR_T = 1u << 24;
constexpr uint32_t XPSR_STACK_ALIGN = 1u << 9; // in a stacked xPSR: the frame was padded by 4 bytes
constexpr uint32_t XPSR_IT = 0x0600'FC00;
constexpr uint32_t CONTROL_SPSEL = 1u << 1;
constexpr uint32_t FRAME_SIZE = 0x20;

// A Thumb PC is always even, so emulation never reaches this "until" address by itself.
constexpr uint64_t UNTIL_NEVER = 0xFFFF'FFFF;

// Exception numbers the emulated core reports to the interrupt hook.
constexpr uint32_t EXCP_UDEF = 1;
constexpr uint32_t EXCP_SWI = 2;
constexpr uint32_t EXCP_PREFETCH_ABORT = 3;
constexpr uint32_t EXCP_DATA_ABORT = 4;
constexpr uint32_t EXCP_BKPT = 7;
// Unicorn's own exception return, raised instead of the prefetch abort when the translated code
// already runs in handler mode (an IPSR written non-zero, as a preempting handler leaves it).
constexpr uint32_t EXCP_EXCEPTION_EXIT = 8;
constexpr uint32_t EXCP_NOCP = 17;
constexpr uint32_t EXCP_INVSTATE = 18;
constexpr uint32_t EXCP_UNALIGNED = 22;

constexpr uint16_t T16_WFI = 0xBF30;
constexpr uint16_t T16_WFE = 0xBF20;
constexpr uint16_t T16_YIELD = 0xBF10;
constexpr uint16_t T16_SEV = 0xBF40;
constexpr uint16_t T32_HINT = 0xF3AF; // first halfword of NOP.W/YIELD.W/WFE.W/WFI.W/SEV.W
constexpr uint16_t T32_YIELD2 = 0x8001;
constexpr uint16_t T32_WFE2 = 0x8002;
constexpr uint16_t T32_WFI2 = 0x8003;
constexpr uint16_t T32_SEV2 = 0x8004;
constexpr uint16_t T16_B_SELF = 0xE7FE;                        // b .
constexpr uint16_t T32_B_SELF1 = 0xF7FF, T32_B_SELF2 = 0xBFFE; // b.w .

// A translated block holds at most 512 instructions and crosses at most one 1 KiB page.
constexpr uint32_t MAX_BLOCK_BYTES = 4096;

inline std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

} // namespace qxsim::cpu_detail
