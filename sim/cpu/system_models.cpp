#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

namespace qxsim {

using namespace cpu_detail;

namespace {

constexpr uint32_t SYSTEM_MEMORY_SIZE = 0x1000;
constexpr uint32_t DBGMCU_SIZE = 0x400;
// The default unique ID: fixed so that runs are reproducible; a board may set its own.
constexpr std::array<uint32_t, 3> DEFAULT_UID = {0x0669FF35, 0x3530484B, 0x43173621};
// DEV_ID 0x414 (high density), REV_ID 0x1003 (revision "Y").
constexpr uint32_t DEFAULT_IDCODE = 0x1003'0414;
// DBGMCU_CR: the stop-in-debug and trace controls only matter with a debugger attached.
constexpr RegisterSpec SPEC_DBGMCU_CR{"DBGMCU_CR", 0x004, 0, 0, 0x81C0'0018};

} // namespace

SystemMemory::SystemMemory()
    : Peripheral("SYSMEM", SYSTEM_MEMORY_BASE, SYSTEM_MEMORY_SIZE), uid_(DEFAULT_UID) {}

uint32_t SystemMemory::read(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
        const uint32_t at = offset + i;
        uint32_t byte;
        if (at >= 0x7E0 && at < 0x7E2) {
            byte = flash_kib_ >> (8 * (at - 0x7E0));
        } else if (at >= 0x7E2 && at < 0x7E8) {
            byte = 0xFF; // reserved, reads as unprogrammed
        } else if (at >= 0x7E8 && at < 0x7F4) {
            byte = uid_[(at - 0x7E8) / 4] >> (8 * ((at - 0x7E8) % 4));
        } else {
            unimplemented("read", offset, 0);
            return 0;
        }
        value |= (byte & 0xFF) << (8 * i);
    }
    return value;
}

void SystemMemory::write(uint32_t offset, unsigned, uint32_t value) {
    violation("write of " + hex(value) + " to read-only system memory at " + hex(base() + offset));
}

Dbgmcu::Dbgmcu() : Peripheral("DBGMCU", DBGMCU_BASE, DBGMCU_SIZE), idcode_(DEFAULT_IDCODE) {}

uint32_t Dbgmcu::read(uint32_t offset, unsigned size) {
    uint32_t word;
    if ((offset & ~3u) == 0x000) {
        word = idcode_;
    } else if ((offset & ~3u) == 0x004) {
        word = cr_;
    } else {
        unimplemented("read", offset, 0);
        return 0;
    }
    if (!debugger_) {
        return 0; // not readable by user software without a debugger (device errata)
    }
    const uint32_t mask = size == 4 ? 0xFFFF'FFFF : (1u << (8 * size)) - 1;
    return (word >> (8 * (offset & 3))) & mask;
}

void Dbgmcu::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset == 0x004 && size == 4) {
        const uint32_t v = checked_write(SPEC_DBGMCU_CR, value);
        if (debugger_) {
            cr_ = v;
        }
        return;
    }
    if (offset < 4) {
        violation("write to the read-only DBGMCU_IDCODE");
        return;
    }
    unimplemented("write", offset, value);
}

} // namespace qxsim
