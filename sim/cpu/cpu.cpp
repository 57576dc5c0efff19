#include "sim/cpu/cpu.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qxsim {

namespace {

constexpr uint32_t PAGE = 0x400; // Unicorn's page on ARM
constexpr uint32_t SYSTEM_MEMORY_SIZE = 0x1000;
constexpr uint32_t DBGMCU_SIZE = 0x400;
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
constexpr uint32_t EXCP_NOCP = 17;
constexpr uint32_t EXCP_INVSTATE = 18;
constexpr uint32_t EXCP_UNALIGNED = 22;

// Block cache entry: size << 16 | flags | instruction count.
constexpr uint32_t BLOCK_SELF_LOOP = 0x8000;
constexpr uint32_t BLOCK_COUNT_MASK = 0x0FFF;

constexpr uint16_t T16_WFI = 0xBF30;
constexpr uint16_t T16_WFE = 0xBF20;
constexpr uint16_t T16_YIELD = 0xBF10;
constexpr uint16_t T32_HINT = 0xF3AF; // first halfword of NOP.W/YIELD.W/WFE.W/WFI.W/SEV.W
constexpr uint16_t T32_YIELD2 = 0x8001;
constexpr uint16_t T32_WFE2 = 0x8002;
constexpr uint16_t T32_WFI2 = 0x8003;
constexpr uint16_t T16_B_SELF = 0xE7FE;                        // b .
constexpr uint16_t T32_B_SELF1 = 0xF7FF, T32_B_SELF2 = 0xBFFE; // b.w .

// The default unique ID: fixed so that runs are reproducible; a board may set its own.
constexpr std::array<uint32_t, 3> DEFAULT_UID = {0x0669FF35, 0x3530484B, 0x43173621};
// DEV_ID 0x414 (high density), REV_ID 0x1003 (revision "Y").
constexpr uint32_t DEFAULT_IDCODE = 0x1003'0414;

// A 32-bit Thumb-2 instruction starts with 0b11101, 0b11110 or 0b11111.
bool is_32bit(uint16_t hw) {
    return (hw >> 11) >= 0x1D;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

int uc_register(Reg r) {
    switch (r) {
    case Reg::SP:
        return UC_ARM_REG_SP;
    case Reg::LR:
        return UC_ARM_REG_LR;
    case Reg::PC:
        return UC_ARM_REG_PC;
    case Reg::XPSR:
        return UC_ARM_REG_XPSR;
    case Reg::MSP:
        return UC_ARM_REG_MSP;
    case Reg::PSP:
        return UC_ARM_REG_PSP;
    case Reg::PRIMASK:
        return UC_ARM_REG_PRIMASK;
    case Reg::BASEPRI:
        return UC_ARM_REG_BASEPRI;
    case Reg::FAULTMASK:
        return UC_ARM_REG_FAULTMASK;
    case Reg::CONTROL:
        return UC_ARM_REG_CONTROL;
    default:
        return UC_ARM_REG_R0 + int(r);
    }
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

// What one load or store instruction accesses, worked out from the registers.
struct Access {
    bool valid = false;
    bool load = false;
    uint32_t low = 0;
    uint32_t high = 0;         // one past the last byte
    uint32_t address_regs = 0; // registers the address is computed from
    uint32_t written_regs = 0; // registers the instruction writes
};

Access make_access(bool load, uint32_t address, uint32_t size, uint32_t address_regs, uint32_t written) {
    return Access{true, load, address, address + size, address_regs, written};
}

// Decodes the Thumb load/store forms; r holds R0..R15 with R15 = the instruction address.
Access decode_access(uint16_t hw1, uint16_t hw2, const uint32_t* r) {
    const uint32_t pc = r[15];
    const uint32_t literal_base = (pc + 4) & ~3u;
    if (!is_32bit(hw1)) {
        const unsigned rt = hw1 & 7, rn = (hw1 >> 3) & 7, rm = (hw1 >> 6) & 7, imm5 = (hw1 >> 6) & 31;
        const bool l = hw1 & 0x0800;
        if ((hw1 & 0xF800) == 0x4800) { // LDR (literal)
            return make_access(true, literal_base + (hw1 & 0xFF) * 4, 4, 0, 1u << ((hw1 >> 8) & 7));
        }
        if ((hw1 & 0xF000) == 0x5000) { // register offset
            static constexpr uint8_t SIZES[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            const unsigned op = (hw1 >> 9) & 7;
            const bool load = op >= 3;
            return make_access(load, r[rn] + r[rm], SIZES[op], 1u << rn | 1u << rm, load ? 1u << rt : 0);
        }
        if ((hw1 & 0xE000) == 0x6000) { // STR/LDR(B) immediate
            const uint32_t size = (hw1 & 0x1000) ? 1 : 4;
            return make_access(l, r[rn] + imm5 * size, size, 1u << rn, l ? 1u << rt : 0);
        }
        if ((hw1 & 0xF000) == 0x8000) { // STRH/LDRH immediate
            return make_access(l, r[rn] + imm5 * 2, 2, 1u << rn, l ? 1u << rt : 0);
        }
        if ((hw1 & 0xF000) == 0x9000) { // SP-relative
            return make_access(l, r[13] + (hw1 & 0xFF) * 4, 4, 1u << 13, l ? 1u << ((hw1 >> 8) & 7) : 0);
        }
        if ((hw1 & 0xFE00) == 0xB400) { // PUSH
            const uint32_t n = std::popcount(unsigned(hw1 & 0x1FF));
            return make_access(false, r[13] - 4 * n, 4 * n, 1u << 13, 1u << 13);
        }
        if ((hw1 & 0xFE00) == 0xBC00) { // POP
            const uint32_t n = std::popcount(unsigned(hw1 & 0x1FF));
            const uint32_t list = (hw1 & 0xFF) | ((hw1 & 0x100) ? 1u << 15 : 0);
            return make_access(true, r[13], 4 * n, 1u << 13, list | 1u << 13);
        }
        if ((hw1 & 0xF000) == 0xC000) { // STM/LDM
            const unsigned base = (hw1 >> 8) & 7;
            const uint32_t n = std::popcount(unsigned(hw1 & 0xFF));
            return make_access(l, r[base], 4 * n, 1u << base, (l ? hw1 & 0xFFu : 0) | 1u << base);
        }
        return {};
    }
    const unsigned rn = hw1 & 0xF, rt = hw2 >> 12;
    const uint32_t base = rn == 15 ? literal_base : r[rn];
    const bool l = hw1 & 0x0010;
    if ((hw1 & 0xFE40) == 0xE800) { // LDM/STM (IA, DB)
        const unsigned op = (hw1 >> 7) & 3;
        const uint32_t n = std::popcount(unsigned(hw2));
        const uint32_t wb = (hw1 & 0x20) ? 1u << rn : 0;
        if (op == 1) {
            return make_access(l, base, 4 * n, 1u << rn, (l ? hw2 : 0) | wb);
        }
        if (op == 2) {
            return make_access(l, base - 4 * n, 4 * n, 1u << rn, (l ? hw2 : 0) | wb);
        }
        return {};
    }
    if ((hw1 & 0xFE40) == 0xE840) { // dual, exclusive, table branch
        const bool p = hw1 & 0x0100, u = hw1 & 0x0080, w = hw1 & 0x0020;
        if (p || w) { // LDRD/STRD (immediate)
            const uint32_t imm = (hw2 & 0xFF) * 4;
            const uint32_t offset_address = u ? base + imm : base - imm;
            const uint32_t written = (l ? (1u << rt | 1u << ((hw2 >> 8) & 0xF)) : 0) | (w ? 1u << rn : 0);
            return make_access(l, p ? offset_address : base, 8, 1u << rn, written);
        }
        if (!u) { // LDREX/STREX
            return make_access(l, base + (hw2 & 0xFF) * 4, 4, 1u << rn,
                               l ? 1u << rt : 1u << ((hw2 >> 8) & 0xF));
        }
        const unsigned op3 = (hw2 >> 4) & 0xF, rm = hw2 & 0xF;
        if (l && op3 == 0) { // TBB
            return make_access(true, base + r[rm], 1, 1u << rn | 1u << rm, 0);
        }
        if (l && op3 == 1) { // TBH
            return make_access(true, base + 2 * r[rm], 2, 1u << rn | 1u << rm, 0);
        }
        if (op3 == 4 || op3 == 5) { // LDREXB/H, STREXB/H
            return make_access(l, base, op3 == 4 ? 1 : 2, 1u << rn, l ? 1u << rt : 1u << rm);
        }
        return {};
    }
    if ((hw1 & 0xFE00) == 0xF800) { // single load/store
        const unsigned size_field = (hw1 >> 5) & 3;
        if (size_field == 3) {
            return {};
        }
        const uint32_t size = 1u << size_field;
        const uint32_t written = l && rt != 15 ? 1u << rt : 0;
        if (rn == 15) { // literal
            const uint32_t imm = hw2 & 0xFFF;
            return make_access(true, (hw1 & 0x80) ? literal_base + imm : literal_base - imm, size, 0,
                               written);
        }
        if (hw1 & 0x0080) { // imm12
            return make_access(l, base + (hw2 & 0xFFF), size, 1u << rn, written);
        }
        if (hw2 & 0x0800) { // imm8 with index/writeback
            const bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
            const uint32_t imm = hw2 & 0xFF;
            const uint32_t address = p ? (u ? base + imm : base - imm) : base;
            return make_access(l, address, size, 1u << rn, written | (w ? 1u << rn : 0));
        }
        if ((hw2 & 0x0FC0) == 0) { // register offset, LSL #0-3
            const unsigned rm = hw2 & 0xF;
            return make_access(l, base + (r[rm] << ((hw2 >> 4) & 3)), size, 1u << rn | 1u << rm, written);
        }
    }
    return {};
}

} // namespace

// --- Unicorn callbacks --------------------------------------------------------------------------

struct Cpu::Mapping {
    Cpu* cpu;
    Peripheral* peripheral;
};

struct CpuHooks {
    static void block(uc_engine*, uint64_t address, uint32_t size, void* user) {
        static_cast<Cpu*>(user)->on_block(uint32_t(address), size);
    }
    static void interrupt(uc_engine*, uint32_t intno, void* user) {
        static_cast<Cpu*>(user)->on_interrupt(intno);
    }
    static bool write_protected(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value,
                                void* user) {
        return static_cast<Cpu*>(user)->on_write_protected(uint32_t(address), size, value);
    }
    static bool unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
        static_cast<Cpu*>(user)->on_unmapped(int(type), uint32_t(address), size);
        return false;
    }
    static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* m = static_cast<Cpu::Mapping*>(user);
        return m->cpu->mmio_read(*m->peripheral, uint32_t(offset), size);
    }
    static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* m = static_cast<Cpu::Mapping*>(user);
        m->cpu->mmio_write(*m->peripheral, uint32_t(offset), size, uint32_t(value));
    }
};

// --- built-in models -----------------------------------------------------------------------------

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

namespace {
// DBGMCU_CR: the stop-in-debug and trace controls only matter with a debugger attached.
constexpr RegisterSpec SPEC_DBGMCU_CR{"DBGMCU_CR", 0x004, 0, 0, 0x81C0'0018};
} // namespace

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
    const uint32_t mask = size == 4 ? 0xFFFF'FFFF : (1u << (8 * size)) - 1;
    return (word >> (8 * (offset & 3))) & mask;
}

void Dbgmcu::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset == 0x004 && size == 4) {
        cr_ = checked_write(SPEC_DBGMCU_CR, value);
        return;
    }
    if (offset < 4) {
        violation("write to the read-only DBGMCU_IDCODE");
        return;
    }
    unimplemented("write", offset, value);
}

// --- fault reports -------------------------------------------------------------------------------

std::string FaultReport::to_string() const {
    std::string text = exception + ": " + cause;
    if (address_valid) {
        text += " at " + hex(address);
    }
    text += " (PC " + hex(pc);
    if (!pc_exact) {
        text += " (block start)";
    }
    if (!symbol.empty()) {
        text += " in " + symbol;
    }
    text += ", LR " + hex(lr) + ", xPSR " + hex(xpsr) + ", SP " + hex(sp) + ")";
    return text;
}

// --- construction --------------------------------------------------------------------------------

Cpu::Cpu(Scheduler& scheduler, const ClockTree* clocks)
    : scheduler_(scheduler), clocks_(clocks), scs_(scheduler, clocks), flash_(FLASH_SIZE, 0xFF),
      block_cache_(FLASH_SIZE / 2, 0) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    owner_.reset(uc_);
    // UC_MODE_MCLASS would select a Cortex-M33; the M3 must be asked for by model.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
    check(uc_mem_map_ptr(uc_, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash");
    // Booting from main flash, the part shows the flash at address 0 too.
    check(uc_mem_map_ptr(uc_, 0, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash alias");
    check(uc_mem_map(uc_, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL), "map SRAM");
    map_internal(scs_);
    map_internal(system_memory_);
    map_internal(dbgmcu_);

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&CpuHooks::block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&CpuHooks::interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&CpuHooks::write_protected),
                      this, 1, 0),
          "write-protect hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&CpuHooks::unmapped), this, 1,
                      0),
          "unmapped hook");

    scs_.set_attention_handler([this] { budget_ = 0; });
    refresh_clock();
    reset();
}

Cpu::~Cpu() = default;

void Cpu::UcClose::operator()(uc_struct* uc) const {
    uc_close(uc);
}

void Cpu::map_internal(Peripheral& peripheral) {
    if (peripheral.base() % PAGE != 0) {
        throw std::runtime_error(peripheral.name() + ": base " + hex(peripheral.base()) +
                                 " is not aligned to the 1 KiB mapping granule");
    }
    const uint32_t size = (peripheral.size() + PAGE - 1) / PAGE * PAGE;
    auto mapping = std::make_unique<Mapping>(Mapping{this, &peripheral});
    const uc_err err = uc_mmio_map(uc_, peripheral.base(), size, &CpuHooks::mmio_read, mapping.get(),
                                   &CpuHooks::mmio_write, mapping.get());
    if (err != UC_ERR_OK) {
        throw std::runtime_error(peripheral.name() + ": cannot map " + hex(peripheral.base()) + ".." +
                                 hex(peripheral.base() + size - 1) + ": " + uc_strerror(err));
    }
    mappings_.push_back(std::move(mapping));
}

void Cpu::map(Peripheral& peripheral) {
    map_internal(peripheral);
}

void Cpu::set_logger(std::function<void(const std::string&)> log) {
    log_ = log;
    scs_.set_logger(log);
    system_memory_.set_logger(log);
    dbgmcu_.set_logger(log);
}

void Cpu::log(const std::string& text) const {
    if (log_) {
        log_("CPU: " + text);
    } else {
        std::fprintf(stderr, "CPU: %s\n", text.c_str());
    }
}

uint64_t Cpu::violation_count() const {
    return flash_violations_ + scs_.violation_count() + system_memory_.violation_count() +
           dbgmcu_.violation_count();
}

uint64_t Cpu::unimplemented_count() const {
    return scs_.unimplemented_count() + system_memory_.unimplemented_count() + dbgmcu_.unimplemented_count();
}

// --- image and memory ----------------------------------------------------------------------------

void Cpu::load(const std::string& path) {
    load(load_image(path));
}

void Cpu::load(const Image& image) {
    restore_flash();
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    for (const ImageSegment& s : image.segments) {
        std::memcpy(flash_.data() + (s.address - FLASH_BASE), s.bytes.data(), s.bytes.size());
    }
    image_ = image;
    std::fill(block_cache_.begin(), block_cache_.end(), 0);
    uc_ctl_remove_cache(uc_, FLASH_BASE, FLASH_BASE + FLASH_SIZE);
    uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
}

namespace {

// Where [address, address + size) lies in the flash, seen at 0x08000000 or through the alias at 0.
std::optional<uint32_t> flash_offset(uint32_t address, size_t size) {
    if (size > FLASH_SIZE) {
        return std::nullopt;
    }
    if (address >= FLASH_BASE && address - FLASH_BASE <= FLASH_SIZE - size) {
        return address - FLASH_BASE;
    }
    if (address <= FLASH_SIZE - size) {
        return address;
    }
    return std::nullopt;
}

// A translated block holds at most 512 instructions and crosses at most one 1 KiB page.
constexpr uint32_t MAX_BLOCK_BYTES = 4096;

} // namespace

void Cpu::invalidate_code(uint32_t offset, size_t size) {
    const uint32_t first = offset > MAX_BLOCK_BYTES ? offset - MAX_BLOCK_BYTES : 0;
    std::fill(block_cache_.begin() + first / 2, block_cache_.begin() + (offset + size + 1) / 2, 0);
    uc_ctl_remove_cache(uc_, FLASH_BASE + offset, FLASH_BASE + offset + size);
    uc_ctl_remove_cache(uc_, offset, offset + size);
}

bool Cpu::sram_range(uint32_t address, uint32_t size) const {
    return address >= SRAM_BASE && size <= SRAM_SIZE && address - SRAM_BASE <= SRAM_SIZE - size;
}

bool Cpu::read_code(uint32_t address, void* data, size_t size) const {
    if (const auto offset = flash_offset(address, size)) {
        std::memcpy(data, flash_.data() + *offset, size);
        return true;
    }
    if (sram_range(address, uint32_t(size))) {
        return uc_mem_read(uc_, address, data, size) == UC_ERR_OK;
    }
    return false;
}

void Cpu::read_memory(uint32_t address, void* data, size_t size) const {
    if (!read_code(address, data, size)) {
        throw std::out_of_range("read of " + std::to_string(size) + " bytes at " + hex(address) +
                                " outside flash and SRAM");
    }
}

void Cpu::write_memory(uint32_t address, const void* data, size_t size) {
    if (const auto offset = flash_offset(address, size)) {
        std::memcpy(flash_.data() + *offset, data, size);
        invalidate_code(*offset, size);
        return;
    }
    if (sram_range(address, uint32_t(size))) {
        uc_mem_write(uc_, address, data, size);
        return;
    }
    throw std::out_of_range("write of " + std::to_string(size) + " bytes at " + hex(address) +
                            " outside flash and SRAM");
}

uint32_t Cpu::read32(uint32_t address) const {
    uint32_t v;
    read_memory(address, &v, 4);
    return v;
}

void Cpu::write32(uint32_t address, uint32_t value) {
    write_memory(address, &value, 4);
}

uint32_t Cpu::reg(Reg r) const {
    uint32_t v = 0;
    uc_reg_read(uc_, uc_register(r), &v);
    return v;
}

void Cpu::set_reg(Reg r, uint32_t value) {
    if (r == Reg::PC) {
        value |= 1; // the M profile only executes Thumb code
        sleeping_ = false;
        spinning_ = false;
    }
    uc_reg_write(uc_, uc_register(r), &value);
}

CoreMasks Cpu::masks() const {
    return CoreMasks{(reg(Reg::PRIMASK) & 1) != 0, (reg(Reg::FAULTMASK) & 1) != 0,
                     uint8_t(reg(Reg::BASEPRI))};
}

// --- reset -----------------------------------------------------------------------------------------

void Cpu::reset() {
    restore_flash();
    scs_.reset();
    // What the bootloader leaves behind when it starts the application.
    scs_.set_vtor(IMAGE_BASE);
    set_reg(Reg::XPSR, XPSR_T); // thread mode first, so that CONTROL and the stack pointers bank right
    set_reg(Reg::CONTROL, 0);
    set_reg(Reg::PRIMASK, 0);
    set_reg(Reg::FAULTMASK, 0);
    set_reg(Reg::BASEPRI, 0);
    for (int r = int(Reg::R0); r <= int(Reg::R12); ++r) {
        set_reg(Reg(r), 0);
    }
    set_reg(Reg::PSP, 0);
    uint32_t vectors[2];
    read_code(IMAGE_BASE, vectors, sizeof vectors);
    set_reg(Reg::MSP, vectors[0]);
    set_reg(Reg::LR, 0xFFFF'FFFF);
    // The bootloader branches with BX: a reset vector without the Thumb bit selects ARM state,
    // which the M profile faults on at the first instruction.
    uint32_t entry = vectors[1] & ~1u;
    uc_reg_write(uc_, UC_ARM_REG_PC, &entry);
    set_reg(Reg::XPSR, (vectors[1] & 1) ? XPSR_T : 0);
    sleeping_ = false;
    spinning_ = false;
    event_register_ = false;
    fault_.reset();
    unmapped_.reset();
    stop_request_.store(false);
}

// --- virtual clock -------------------------------------------------------------------------------

void Cpu::refresh_clock() {
    uint64_t hz = clocks_ ? clocks_->hclk_hz() : HSI_HZ;
    if (hz == 0) {
        hz = HSI_HZ;
    }
    if (hz == hclk_) {
        return;
    }
    hclk_ = hz;
    frac_ = 0;
    whole_ticks_per_cycle_ = TICKS_PER_SECOND % hz == 0 ? TICKS_PER_SECOND / hz : 0;
}

void Cpu::charge_cycles(uint64_t cycles) {
    if (whole_ticks_per_cycle_ != 0) {
        now_ += cycles * whole_ticks_per_cycle_;
        return;
    }
    frac_ += cycles * TICKS_PER_SECOND;
    now_ += frac_ / hclk_;
    frac_ %= hclk_;
}

void Cpu::sync_models() {
    scheduler_.advance_to(now_);
    if (scheduler_.next_event() <= scheduler_.now()) {
        scheduler_.run_due();
    }
}

void Cpu::recompute_budget() {
    budget_ = watch_masks_ ? 0 : std::min(end_, scheduler_.next_event());
}

// The block hook runs for every translated block executed, so the lookup of a block already
// decoded stays small enough to be inlined there; decoding (and its 4 KiB buffer for code in
// SRAM) is kept out of line.
inline uint32_t Cpu::block_info(uint32_t address, uint32_t size) {
    // The flash at 0x08000000, else its alias at 0 (as flash_offset() finds them). A block too
    // long for the cache (none is) never matches an entry and is left to decode_block().
    uint32_t offset = address - FLASH_BASE;
    if (offset >= FLASH_SIZE) {
        offset = address;
    }
    if (offset < FLASH_SIZE && size <= FLASH_SIZE - offset) {
        const uint32_t info = block_cache_[offset / 2];
        if (info != 0 && (info >> 16) == size) {
            return info;
        }
    }
    return decode_block(address, size);
}

[[gnu::noinline]] uint32_t Cpu::decode_block(uint32_t address, uint32_t size) {
    const uint8_t* code;
    uint32_t* cache = nullptr;
    uint8_t ram[MAX_BLOCK_BYTES];
    size = std::min<uint32_t>(size, sizeof ram);
    if (const auto offset = flash_offset(address, size)) {
        code = flash_.data() + *offset;
        cache = &block_cache_[*offset / 2];
    } else {
        if (uc_mem_read(uc_, address, ram, size) != UC_ERR_OK) {
            return 0;
        }
        code = ram;
    }
    if (cache && *cache != 0 && (*cache >> 16) == size) {
        return *cache;
    }
    uint32_t count = 0;
    uint32_t offset = 0;
    while (offset + 2 <= size) {
        uint16_t hw;
        std::memcpy(&hw, code + offset, 2);
        offset += is_32bit(hw) ? 4 : 2;
        ++count;
    }
    uint32_t info = size << 16 | std::min<uint32_t>(count, BLOCK_COUNT_MASK);
    uint16_t hw[2] = {0, 0};
    std::memcpy(hw, code, std::min<uint32_t>(size, 4));
    if ((size == 2 && hw[0] == T16_B_SELF) || (size == 4 && hw[0] == T32_B_SELF1 && hw[1] == T32_B_SELF2)) {
        info |= BLOCK_SELF_LOOP;
    }
    if (cache) {
        *cache = info;
    }
    return info;
}

// --- the block hook --------------------------------------------------------------------------------

void Cpu::stop_emulation() {
    stopping_ = true;
    uc_emu_stop(uc_);
}

void Cpu::on_block(uint32_t address, uint32_t size) {
    if (stopping_) {
        return;
    }
    if (now_ >= budget_ || scheduler_.generation() != generation_ ||
        stop_request_.load(std::memory_order_relaxed)) {
        if (!block_slow_path(address)) {
            return; // this block does not run now
        }
    }
    const uint32_t info = block_info(address, size);
    if ((info & BLOCK_SELF_LOOP) && (reg(Reg::XPSR) & XPSR_IT) == 0) {
        // Only an exception can leave a branch to itself, and none can be taken now.
        spinning_ = true;
        stop_emulation();
        return;
    }
    block_address_ = address;
    block_size_ = size;
    instructions_ += info & BLOCK_COUNT_MASK;
    charge_cycles(info & BLOCK_COUNT_MASK);
}

bool Cpu::block_slow_path(uint32_t address) {
    if (stop_request_.load() || !flash_writes_.empty()) {
        stop_emulation();
        return false;
    }
    sync_models();
    generation_ = scheduler_.generation();
    if (scs_.reset_requested()) {
        stop_emulation();
        return false;
    }
    watch_masks_ = false;
    if (scs_.highest_pending() != 0) {
        const CoreMasks m = masks();
        if (const unsigned exc = scs_.preempting(m)) {
            // Writing PC from the block hook abandons the block and goes on at the handler.
            if (!enter_exception(exc, address)) {
                stop_emulation();
            }
            return false;
        }
        // CPSIE and MSR end their block, so the next block boundary sees the mask drop.
        watch_masks_ = scs_.held_by_masks(m);
    }
    if (now_ >= end_) {
        stop_emulation();
        return false;
    }
    recompute_budget();
    return true;
}

// --- MMIO ------------------------------------------------------------------------------------------

uint64_t Cpu::mmio_read(Peripheral& p, uint32_t offset, unsigned size) {
    sync_models();
    return p.bus_read(offset, size);
}

void Cpu::mmio_write(Peripheral& p, uint32_t offset, unsigned size, uint32_t value) {
    sync_models();
    // A write to the RCC that changes HCLK reaches the core through clock_changed(), from inside
    // this call: the instructions after the write are charged at the new rate.
    p.bus_write(offset, size, value);
}

// --- memory protection ----------------------------------------------------------------------------

bool Cpu::on_write_protected(uint32_t address, int size, int64_t value) {
    const auto at = flash_offset(address, 1);
    if (!at) {
        return false;
    }
    const uint32_t offset = *at;
    // Without the FLASH programming sequence the flash ignores CPU writes. The emulator lets
    // the write through; the old bytes go back before the next block runs.
    const uint32_t n = std::min<uint32_t>(uint32_t(size), FLASH_SIZE - offset);
    flash_writes_.push_back(
        {offset, std::vector<uint8_t>(flash_.begin() + offset, flash_.begin() + offset + n)});
    ++flash_violations_;
    log("violation: write of " + hex(uint32_t(value)) + " to flash at " + hex(address) +
        " ignored (no programming sequence)");
    budget_ = 0;
    return true;
}

void Cpu::restore_flash() {
    if (flash_writes_.empty()) {
        return;
    }
    for (auto it = flash_writes_.rbegin(); it != flash_writes_.rend(); ++it) {
        std::memcpy(flash_.data() + it->offset, it->old.data(), it->old.size());
        invalidate_code(it->offset, it->old.size());
    }
    flash_writes_.clear();
}

void Cpu::on_unmapped(int type, uint32_t address, int size) {
    unmapped_ = UnmappedAccess{type, address, size};
}

// --- faults ----------------------------------------------------------------------------------------

void Cpu::fault(std::string exception, std::string cause, uint32_t pc, std::optional<uint32_t> address,
                bool pc_exact) {
    FaultReport r;
    r.exception = std::move(exception);
    r.cause = std::move(cause);
    r.pc = pc;
    r.pc_exact = pc_exact;
    r.lr = reg(Reg::LR);
    r.sp = reg(Reg::SP);
    r.xpsr = reg(Reg::XPSR);
    r.address_valid = address.has_value();
    r.address = address.value_or(0);
    r.symbol = image_.symbol_at(pc);
    fault_ = std::move(r);
    sleeping_ = false;
    spinning_ = false;
}

void Cpu::configurable_fault(unsigned exc, uint32_t cfsr, std::string cause, uint32_t pc,
                             std::optional<uint32_t> address, bool pc_exact) {
    // A disabled fault, or one that cannot preempt the current priority, escalates to HardFault.
    const bool taken = scs_.enabled(exc) && scs_.group_priority(exc) < scs_.execution_priority(masks());
    scs_.latch_fault(cfsr, taken ? 0 : fsr::HFSR_FORCED, address.value_or(0));
    std::string name = taken ? exception_name(exc) : "HardFault";
    if (!taken) {
        cause += std::string(" (") + exception_name(exc) + " escalated)";
    }
    fault(std::move(name), std::move(cause), pc, address, pc_exact);
}

// Unicorn reports a data abort at the start of its block. The faulting instruction is the one
// whose access covers the address, worked out from the registers as they are now: the
// instructions before it have run, it and those after it have not.
uint32_t Cpu::locate_data_fault(uint32_t address, bool write, bool& exact) const {
    exact = false;
    uint32_t r[16];
    for (int i = 0; i < 13; ++i) {
        r[i] = reg(Reg(i));
    }
    r[13] = reg(Reg::SP);
    r[14] = reg(Reg::LR);
    std::vector<uint8_t> code(block_size_ + 2, 0);
    if (block_size_ == 0 || !read_code(block_address_, code.data(), block_size_)) {
        return block_address_;
    }
    struct Candidate {
        uint32_t pc;
        bool clobbers_address;
    };
    std::vector<Candidate> matches;
    for (uint32_t offset = 0; offset + 2 <= block_size_;) {
        uint16_t hw1, hw2 = 0;
        std::memcpy(&hw1, &code[offset], 2);
        const uint32_t length = is_32bit(hw1) ? 4 : 2;
        if (length == 4) {
            std::memcpy(&hw2, &code[offset + 2], 2);
        }
        r[15] = block_address_ + offset;
        const Access a = decode_access(hw1, hw2, r);
        if (a.valid && a.load != write && address - a.low < a.high - a.low) {
            matches.push_back({r[15], (a.written_regs & a.address_regs) != 0});
        }
        offset += length;
    }
    if (matches.empty()) {
        return block_address_;
    }
    exact = true;
    // An earlier instruction that rewrote its own address registers only seems to match.
    for (const Candidate& c : matches) {
        if (!c.clobbers_address || &c == &matches.back()) {
            return c.pc;
        }
    }
    return matches.front().pc;
}

// --- exceptions ------------------------------------------------------------------------------------

bool Cpu::enter_exception(unsigned exc, uint32_t pc) {
    // r0-r3, r12, lr, then xPSR, CONTROL and both stack pointers, in one call.
    int ids[10] = {UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,  UC_ARM_REG_R12,
                   UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP, UC_ARM_REG_PSP};
    uint32_t values[10] = {};
    void* pointers[10];
    for (int i = 0; i < 10; ++i) {
        pointers[i] = &values[i];
    }
    uc_reg_read_batch(uc_, ids, pointers, 10);
    uint32_t frame_regs[8] = {values[0], values[1], values[2], values[3], values[4], values[5], pc, 0};
    const uint32_t xpsr = values[6];
    const uint32_t control = values[7];
    const bool from_handler = scs_.current() != 0;
    const bool use_psp = !from_handler && (control & CONTROL_SPSEL);
    const uint32_t sp = use_psp ? values[9] : values[8];
    // With CCR.STKALIGN the frame starts on an 8-byte boundary; bit 9 of the stacked xPSR
    // records the padding word so that the return can undo it.
    const bool pad = scs_.stack_align8() && (sp & 4);
    const uint32_t frame = (sp - FRAME_SIZE) & ~(pad ? 4u : 0u);
    frame_regs[7] = (xpsr & ~XPSR_STACK_ALIGN) | (pad ? XPSR_STACK_ALIGN : 0);
    if (!sram_range(frame, FRAME_SIZE)) {
        configurable_fault(EXC_BUSFAULT, fsr::STKERR,
                           std::string("stacking for ") + exception_name(exc) + " with SP " + hex(sp) +
                               " outside SRAM",
                           pc, std::nullopt);
        return false;
    }
    uint32_t vector;
    const uint32_t vector_address = scs_.vtor() + 4 * exc;
    if (!read_code(vector_address, &vector, 4)) {
        scs_.latch_fault(0, fsr::HFSR_VECTTBL, 0);
        fault("HardFault", std::string("vector table read for ") + exception_name(exc) + " failed", pc,
              vector_address);
        return false;
    }
    uc_mem_write(uc_, frame, frame_regs, sizeof frame_regs);
    if (use_psp) {
        set_reg(Reg::PSP, frame);
        set_reg(Reg::CONTROL, control & ~CONTROL_SPSEL); // handlers always run on the main stack
    } else {
        set_reg(Reg::MSP, frame);
    }
    scs_.activate(exc);
    set_reg(Reg::XPSR, XPSR_T | exc);
    set_reg(Reg::LR, from_handler ? EXC_RETURN_HANDLER
                     : use_psp    ? EXC_RETURN_THREAD_PSP
                                  : EXC_RETURN_THREAD_MSP);
    if (!(vector & 1)) {
        configurable_fault(EXC_USAGEFAULT, fsr::INVSTATE,
                           std::string("the vector of ") + exception_name(exc) + " (" + hex(vector) +
                               ") lacks the Thumb bit",
                           vector, std::nullopt);
        return false;
    }
    set_reg(Reg::PC, vector);
    charge_cycles(EXCEPTION_ENTRY_CYCLES);
    event_register_ = true;
    return true;
}

void Cpu::exception_return(uint32_t exc_return) {
    const unsigned exc = scs_.current();
    if (exc == EXC_THREAD) {
        // Outside handler mode an EXC_RETURN value is only an address in the execute-never region.
        configurable_fault(EXC_MEMMANAGE, fsr::IACCVIOL, "branch to an EXC_RETURN value in thread mode",
                           exc_return & ~1u, exc_return & ~1u);
        stop_emulation();
        return;
    }
    const bool valid = exc_return == EXC_RETURN_HANDLER || exc_return == EXC_RETURN_THREAD_MSP ||
                       exc_return == EXC_RETURN_THREAD_PSP;
    const bool to_thread = exc_return != EXC_RETURN_HANDLER;
    std::string problem;
    if (!valid) {
        problem = "invalid EXC_RETURN " + hex(exc_return);
    } else if (to_thread && scs_.active_count() > 1 && !scs_.nonbase_thread_enable()) {
        problem = "return to thread mode with " + std::to_string(scs_.active_count() - 1) +
                  " other exception(s) active";
    } else if (!to_thread && scs_.active_count() < 2) {
        problem = "return to handler mode with no other exception active";
    }
    if (!problem.empty()) {
        configurable_fault(EXC_USAGEFAULT, fsr::INVPC,
                           problem + " (returning from " + exception_name(exc) + ")", exc_return & ~1u,
                           std::nullopt);
        stop_emulation();
        return;
    }
    scs_.deactivate(exc);
    if (exc != EXC_NMI) {
        set_reg(Reg::FAULTMASK, 0); // every return but NMI's drops FAULTMASK
    }

    // Tail-chaining: a pending exception that may run now is entered on the frame already stacked.
    if (const unsigned next = scs_.highest_pending() != 0 ? scs_.preempting(masks()) : 0) {
        uint32_t vector;
        if (!read_code(scs_.vtor() + 4 * next, &vector, 4) || !(vector & 1)) {
            fault("HardFault", std::string("bad vector for ") + exception_name(next), exc_return & ~1u,
                  scs_.vtor() + 4 * next);
            stop_emulation();
            return;
        }
        scs_.activate(next);
        set_reg(Reg::XPSR, XPSR_T | next);
        set_reg(Reg::LR, exc_return);
        set_reg(Reg::PC, vector);
        charge_cycles(TAIL_CHAIN_CYCLES);
        event_register_ = true;
        return;
    }

    const bool psp = exc_return == EXC_RETURN_THREAD_PSP;
    const uint32_t sp = psp ? reg(Reg::PSP) : reg(Reg::MSP);
    uint32_t w[8];
    if (!sram_range(sp, FRAME_SIZE) || uc_mem_read(uc_, sp, w, sizeof w) != UC_ERR_OK) {
        configurable_fault(EXC_BUSFAULT, fsr::UNSTKERR, "unstacking from SP " + hex(sp) + " outside SRAM",
                           exc_return & ~1u, std::nullopt);
        stop_emulation();
        return;
    }
    const uint32_t xpsr = w[7];
    const unsigned expected = to_thread ? 0 : scs_.current();
    if ((xpsr & 0x1FF) != expected) {
        configurable_fault(EXC_USAGEFAULT, fsr::INVPC,
                           "stacked IPSR " + std::to_string(xpsr & 0x1FF) + " does not match the return to " +
                               exception_name(expected),
                           w[6], std::nullopt);
        stop_emulation();
        return;
    }
    if (!(xpsr & XPSR_T)) {
        configurable_fault(EXC_USAGEFAULT, fsr::INVSTATE, "return to ARM state (stacked xPSR T bit clear)",
                           w[6], std::nullopt);
        stop_emulation();
        return;
    }
    const uint32_t new_sp = sp + FRAME_SIZE + ((xpsr & XPSR_STACK_ALIGN) && scs_.stack_align8() ? 4 : 0);
    set_reg(Reg::XPSR, xpsr & ~XPSR_STACK_ALIGN);
    if (to_thread) {
        const uint32_t control = reg(Reg::CONTROL);
        set_reg(Reg::CONTROL, (control & ~CONTROL_SPSEL) | (psp ? CONTROL_SPSEL : 0));
    }
    set_reg(psp ? Reg::PSP : Reg::MSP, new_sp);
    int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    void* const pointers[6] = {&w[0], &w[1], &w[2], &w[3], &w[4], &w[5]};
    uc_reg_write_batch(uc_, ids, pointers, 6);
    set_reg(Reg::PC, w[6]);
    charge_cycles(EXCEPTION_RETURN_CYCLES);
    event_register_ = true;
}

void Cpu::on_interrupt(uint32_t intno) {
    const uint32_t pc = reg(Reg::PC);
    switch (intno) {
    case EXCP_PREFETCH_ABORT:
        if ((pc & 0xFFFF'FFF0) == 0xFFFF'FFF0) {
            exception_return(pc | 1);
            return;
        }
        configurable_fault(EXC_MEMMANAGE, fsr::IACCVIOL, "instruction fetch from the execute-never region",
                           pc, pc);
        break;
    case EXCP_SWI: {
        // SVC is synchronous: taken at once, or a HardFault if its priority cannot preempt.
        if (scs_.group_priority(EXC_SVCALL) < scs_.execution_priority(masks())) {
            scs_.set_pending(EXC_SVCALL);
            if (enter_exception(EXC_SVCALL, pc)) {
                return;
            }
            break;
        }
        scs_.latch_fault(0, fsr::HFSR_FORCED, 0);
        fault("HardFault", "SVC at a priority that cannot take SVCall (SVCall escalated)", pc - 2,
              std::nullopt);
        break;
    }
    case EXCP_BKPT:
        scs_.latch_fault(0, fsr::HFSR_DEBUGEVT, 0);
        fault("HardFault", "BKPT with no debugger attached", pc, std::nullopt);
        break;
    case EXCP_UDEF:
        configurable_fault(EXC_USAGEFAULT, fsr::UNDEFINSTR, "undefined instruction", pc, std::nullopt);
        break;
    case EXCP_INVSTATE:
        configurable_fault(EXC_USAGEFAULT, fsr::INVSTATE, "execution in ARM state", pc, std::nullopt);
        break;
    case EXCP_NOCP:
        configurable_fault(EXC_USAGEFAULT, fsr::NOCP, "coprocessor instruction", pc, std::nullopt);
        break;
    case EXCP_UNALIGNED:
        configurable_fault(EXC_USAGEFAULT, fsr::UNALIGNED, "unaligned access", pc, std::nullopt);
        break;
    case EXCP_DATA_ABORT:
        configurable_fault(EXC_BUSFAULT, fsr::PRECISERR, "data abort", pc, std::nullopt);
        break;
    default:
        fault("HardFault", "core exception " + std::to_string(intno), pc, std::nullopt);
        break;
    }
    stop_emulation();
}

// WFE and YIELD end emulation as invalid instructions with PC already past them.
bool Cpu::hint_after_invalid(uint32_t pc) {
    uint16_t h[2];
    bool wfe = false, yield = false;
    if (read_code(pc - 4, h, 4) && h[0] == T32_HINT && (h[1] == T32_WFE2 || h[1] == T32_YIELD2)) {
        wfe = h[1] == T32_WFE2;
        yield = !wfe;
    } else if (read_code(pc - 2, h, 2) && (h[0] == T16_WFE || h[0] == T16_YIELD)) {
        wfe = h[0] == T16_WFE;
        yield = !wfe;
    }
    // The hint ends its block; an undefined instruction right behind one is reported at its own
    // address, from a block of its own.
    if ((!wfe && !yield) || block_address_ + block_size_ != pc) {
        return false;
    }
    if (wfe) {
        // WFE sleeps unless the event register is set, and clears it.
        if (!event_register_) {
            sleeping_ = true;
        }
        event_register_ = false;
    }
    return true;
}

void Cpu::handle_stop(int err) {
    const uint32_t pc = reg(Reg::PC);
    if (fault_) {
        return;
    }
    switch (err) {
    case UC_ERR_OK: {
        if (stopping_) {
            return;
        }
        uint16_t h[2];
        if ((read_code(pc - 2, h, 2) && h[0] == T16_WFI) ||
            (read_code(pc - 4, h, 4) && h[0] == T32_HINT && h[1] == T32_WFI2)) {
            sleeping_ = true;
            return;
        }
        fault("HardFault", "emulation ended without a cause", pc, std::nullopt);
        return;
    }
    case UC_ERR_INSN_INVALID: {
        if (hint_after_invalid(pc)) {
            return;
        }
        if (!(reg(Reg::XPSR) & XPSR_T)) {
            configurable_fault(EXC_USAGEFAULT, fsr::INVSTATE, "execution in ARM state (Thumb bit clear)", pc,
                               std::nullopt);
            return;
        }
        uint16_t hw = 0;
        read_code(pc, &hw, 2);
        // Coprocessor space (CDP, MCR, MRC, LDC, STC): the M3 has no coprocessor.
        if ((hw & 0xEC00) == 0xEC00) {
            configurable_fault(EXC_USAGEFAULT, fsr::NOCP, "coprocessor instruction", pc, std::nullopt);
            return;
        }
        configurable_fault(EXC_USAGEFAULT, fsr::UNDEFINSTR, "undefined instruction", pc, std::nullopt);
        return;
    }
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED: {
        const bool write = err == UC_ERR_WRITE_UNMAPPED;
        const uint32_t address = unmapped_ ? unmapped_->address : 0;
        const int size = unmapped_ ? unmapped_->size : 0;
        bool exact = false;
        const uint32_t at = locate_data_fault(address, write, exact);
        configurable_fault(EXC_BUSFAULT, fsr::PRECISERR | fsr::BFARVALID,
                           std::string("precise data bus error: ") + (write ? "write" : "read") + " of " +
                               std::to_string(size) + " bytes where nothing is mapped",
                           at, address, exact);
        return;
    }
    case UC_ERR_FETCH_UNMAPPED:
        configurable_fault(EXC_BUSFAULT, fsr::IBUSERR, "instruction fetch where nothing is mapped", pc, pc);
        return;
    case UC_ERR_FETCH_PROT:
        configurable_fault(EXC_MEMMANAGE, fsr::IACCVIOL, "instruction fetch from non-executable memory", pc,
                           pc);
        return;
    default:
        fault("HardFault", std::string("emulator error: ") + uc_strerror(uc_err(err)), pc, std::nullopt);
        return;
    }
}

// --- the run loop ----------------------------------------------------------------------------------

RunResult Cpu::run_until(cycles_t t) {
    const auto start = std::chrono::steady_clock::now();
    RunResult result = run_loop(t);
    host_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

RunResult Cpu::run_loop(cycles_t t) {
    end_ = t;
    now_ = std::max(now_, scheduler_.now());
    refresh_clock();
    for (;;) {
        sync_models();
        restore_flash();
        if (fault_) {
            return RunResult{StopReason::FAULT, *fault_};
        }
        switch (scs_.take_reset_request()) {
        case ResetRequest::SYSTEM:
            return RunResult{StopReason::SYSTEM_RESET, {}};
        case ResetRequest::CORE:
            return RunResult{StopReason::CORE_RESET, {}};
        case ResetRequest::NONE:
            break;
        }
        if (stop_request_.exchange(false)) {
            return RunResult{StopReason::STOP_REQUESTED, {}};
        }
        if (now_ >= t) {
            return RunResult{StopReason::REACHED, {}};
        }
        const CoreMasks m = scs_.highest_pending() != 0 ? masks() : CoreMasks{};
        if (const unsigned exc = scs_.preempting(m)) {
            sleeping_ = false;
            spinning_ = false;
            enter_exception(exc, reg(Reg::PC));
            continue;
        }
        if (sleeping_) {
            // WFI wakes for an exception that would preempt were PRIMASK clear; with PRIMASK
            // set the core then goes on after the WFI without taking it.
            CoreMasks wake = m;
            wake.primask = false;
            if (scs_.preempting(wake) != 0) {
                sleeping_ = false;
                continue;
            }
        }
        if (sleeping_ || spinning_) {
            const cycles_t next = std::min(scheduler_.next_event(), t);
            if (next == NEVER) {
                return RunResult{StopReason::IDLE, {}};
            }
            now_ = std::max(now_, next);
            frac_ = 0;
            continue;
        }
        stopping_ = false;
        unmapped_.reset();
        watch_masks_ = scs_.held_by_masks(m);
        generation_ = scheduler_.generation();
        recompute_budget();
        const uint32_t begin = reg(Reg::PC) | ((reg(Reg::XPSR) & XPSR_T) ? 1 : 0);
        const uc_err err = uc_emu_start(uc_, begin, UNTIL_NEVER, 0, 0);
        restore_flash();
        handle_stop(err);
    }
}

std::string Cpu::spin_report() const {
    if (!spinning_) {
        return "";
    }
    const uint32_t at = pc();
    std::string text = "firmware stopped at " + hex(at);
    const std::string symbol = image_.symbol_at(at);
    if (!symbol.empty()) {
        text += " in " + symbol;
    }
    const unsigned exc = scs_.current();
    if (exc == EXC_THREAD) {
        text += " (thread mode)";
    } else if (exc >= EXC_IRQ0) {
        text += std::string(" (handling ") + exception_name(exc) + ", interrupt " +
                std::to_string(exc - EXC_IRQ0) + ")";
    } else {
        text += std::string(" (handling ") + exception_name(exc) + ")";
    }
    return text;
}

} // namespace qxsim
