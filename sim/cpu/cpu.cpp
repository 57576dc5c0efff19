#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qxsim {

using namespace cpu_detail;

namespace {

// The exclusive monitor's trampoline: CLREX, then LDR PC from the word one page above. The core
// clears its local monitor on every exception entry and return; Unicorn's does not, so the
// runner passes through these two instructions when an LDREX may have left the monitor open.
constexpr uint32_t TRAMPOLINE = 0x1FFF'E000;
constexpr uint32_t TRAMPOLINE_TARGET = TRAMPOLINE + PAGE;
constexpr uint16_t TRAMPOLINE_CODE[4] = {0xF3BF, 0x8F2F,  // clrex
                                         0xF8DF, 0xF3F8}; // ldr.w pc, [pc, #0x3F8]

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

// --- construction --------------------------------------------------------------------------------

Cpu::Cpu(Scheduler& scheduler, const ClockTree* clocks)
    : scheduler_(scheduler), clocks_(clocks), scs_(scheduler, clocks),
      sram_bitband_(*this, "SRAM bit-band", SRAM_BITBAND_ALIAS, SRAM_BASE, SRAM_SIZE),
      peripheral_bitband_(*this, "peripheral bit-band", PERIPHERAL_BITBAND_ALIAS, PERIPHERAL_BITBAND_REGION,
                          PERIPHERAL_BITBAND_SIZE),
      flash_(FLASH_SIZE, 0xFF), block_cache_(FLASH_SIZE / 2) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    owner_.reset(uc_);
    // UC_MODE_MCLASS would select a Cortex-M33; the M3 must be asked for by model.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
    check(uc_mem_map_ptr(uc_, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash");
    // Booting from main flash, the part shows the flash at address 0 too.
    check(uc_mem_map_ptr(uc_, 0, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash alias");
    check(uc_mem_map(uc_, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL), "map SRAM");
    check(uc_mem_map(uc_, TRAMPOLINE, 2 * PAGE, UC_PROT_READ | UC_PROT_EXEC), "map trampoline");
    check(uc_mem_write(uc_, TRAMPOLINE, TRAMPOLINE_CODE, sizeof TRAMPOLINE_CODE), "write trampoline");
    map_internal(scs_);
    map_internal(system_memory_);
    map_internal(dbgmcu_);
    map_internal(sram_bitband_);
    map_internal(peripheral_bitband_);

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

    scs_.set_attention_handler([this] {
        budget_ = 0;
        ++attention_;
    });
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
    sram_bitband_.set_logger(log);
    peripheral_bitband_.set_logger(log);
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
           dbgmcu_.violation_count() + sram_bitband_.violation_count() +
           peripheral_bitband_.violation_count();
}

uint64_t Cpu::unimplemented_count() const {
    return scs_.unimplemented_count() + system_memory_.unimplemented_count() + dbgmcu_.unimplemented_count() +
           sram_bitband_.unimplemented_count() + peripheral_bitband_.unimplemented_count();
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
    std::fill(block_cache_.begin(), block_cache_.end(), BlockInfo{});
    counter_loop_.valid = false;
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

} // namespace

void Cpu::invalidate_code(uint32_t offset, size_t size) {
    counter_loop_.valid = false;
    const uint32_t first = offset > MAX_BLOCK_BYTES ? offset - MAX_BLOCK_BYTES : 0;
    std::fill(block_cache_.begin() + first / 2, block_cache_.begin() + (offset + size + 1) / 2, BlockInfo{});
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
    idle_wait_ = false;
    wfe_sleep_ = false;
    event_register_ = false;
    monitor_open_ = false;
    probe_.active = false;
    candidate_hits_ = 0;
    last_spin_head_ = 0;
    resume_pending_ = false;
    next_sequential_ = entry;
    fault_.reset();
    unmapped_.reset();
    stop_request_.store(false);
}

void Cpu::branch_to(uint32_t target) {
    next_sequential_ = target & ~1u;
    if (!monitor_open_) {
        set_reg(Reg::PC, target);
        return;
    }
    monitor_open_ = false;
    const uint32_t literal = target | 1;
    uc_mem_write(uc_, TRAMPOLINE_TARGET, &literal, sizeof literal);
    set_reg(Reg::PC, TRAMPOLINE);
}

Peripheral* Cpu::peripheral_at(uint32_t address) const {
    for (const auto& m : mappings_) {
        if (address - m->peripheral->base() < m->peripheral->size()) {
            return m->peripheral;
        }
    }
    return nullptr;
}

// --- the block hook --------------------------------------------------------------------------------

inline uint32_t Cpu::info_cycles(const BlockInfo& info, uint32_t address, bool after_branch) const {
    BlockTiming b;
    b.cycles = info.cycles;
    b.literal_loads = info.literal_loads;
    b.lines = info.lines;
    return block_cycles(b, from_flash(address), *flash_timing_, after_branch, address);
}

// The block hook runs for every translated block executed, so the lookup of a block already
// decoded stays small enough to be inlined there; decoding (and its 4 KiB buffer for code in
// SRAM) is kept out of line.
inline Cpu::BlockInfo& Cpu::block_info(uint32_t address, uint32_t size) {
    // The flash at 0x08000000, else its alias at 0 (as flash_offset() finds them).
    uint32_t offset = address - FLASH_BASE;
    if (offset >= FLASH_SIZE) {
        offset = address;
    }
    if (offset < FLASH_SIZE && size <= FLASH_SIZE - offset) {
        BlockInfo& info = block_cache_[offset / 2];
        if (info.size == size) {
            return info;
        }
    }
    return decode_block(address, size);
}

void Cpu::stop_emulation() {
    stopping_ = true;
    uc_emu_stop(uc_);
}

// A branch to itself is a wait for the handlers in thread mode with interrupts unmasked; anywhere
// else (a handler, PRIMASK or FAULTMASK set) only a fault-level exception could leave it.
bool Cpu::thread_wait_allowed() {
    return scs_.current() == EXC_THREAD && (reg(Reg::PRIMASK) & 1) == 0 && (reg(Reg::FAULTMASK) & 1) == 0;
}

void Cpu::on_block(uint32_t address, uint32_t size) {
    if (stopping_ || (address & ~(PAGE - 1)) == TRAMPOLINE) {
        return; // the trampoline's two instructions belong to the exception sequence's cycles
    }
    if (now_ >= budget_ || scheduler_.generation() != generation_ ||
        stop_request_.load(std::memory_order_relaxed)) {
        if (!block_slow_path(address)) {
            return; // this block does not run now
        }
    }
    BlockInfo& info = block_info(address, size);
    if ((info.flags & BLOCK_SELF_LOOP) && (reg(Reg::XPSR) & XPSR_IT) == 0 && !thread_wait_allowed()) {
        spinning_ = true;
        stop_emulation();
        return;
    }
    if (fast_forward_) {
        if (!spin_watch(address, info) || stopping_) {
            return;
        }
    }
    const bool after_branch = address != next_sequential_;
    uint32_t cycles = info_cycles(info, address, after_branch);
    block_address_ = address;
    block_size_ = size;
    block_start_ = now_;
    block_after_branch_ = after_branch;
    block_cycles_ = cycles;
    block_instructions_ = info.instructions;
    block_access_count_ = 0;
    next_sequential_ = address + size;
    if (info.flags & (BLOCK_EXCLUSIVE | BLOCK_SEV)) {
        monitor_open_ |= (info.flags & BLOCK_EXCLUSIVE) != 0;
        event_register_ |= (info.flags & BLOCK_SEV) != 0;
    }
    if (credit_cycles_ != 0) {
        const uint32_t credit = std::min<uint64_t>(credit_cycles_, cycles);
        credit_cycles_ -= credit;
        cycles -= credit;
    }
    instructions_ += info.instructions;
    cycles_ += cycles;
    charge_cycles(cycles);
}

bool Cpu::block_slow_path(uint32_t address) {
    probe_.interrupted = true;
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
    if (scs_.take_pend_event()) {
        event_register_ = true;
    }
    watch_masks_ = false;
    attention_seen_ = attention_;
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

// An interrupt that can preempt now (looked at only after the SCS reported a change).
bool Cpu::interrupt_due() {
    if (attention_ == attention_seen_) {
        return false;
    }
    attention_seen_ = attention_;
    return scs_.highest_pending() != 0 && scs_.preempting(masks()) != 0;
}

uint64_t Cpu::mmio_read(Peripheral& p, uint32_t offset, unsigned size) {
    sync_models();
    // The models caught up with the time of this access pended an interrupt: it comes first.
    if (interrupt_due() && stop_at_access(p.base() + offset, size, false, false)) {
        return 0;
    }
    note_access(p.base() + offset, size, false);
    const uint64_t generation = p.state_generation();
    const uint32_t value = p.bus_read(offset, size);
    if (probe_.active) {
        probe_access(p, offset, false, generation);
    }
    if (p.take_bus_error()) {
        bus_error(p, offset, size, false);
    }
    return value;
}

void Cpu::mmio_write(Peripheral& p, uint32_t offset, unsigned size, uint32_t value) {
    sync_models();
    if (interrupt_due() && stop_at_access(p.base() + offset, size, true, false)) {
        return;
    }
    note_access(p.base() + offset, size, true);
    const uint64_t generation = p.state_generation();
    // A write to the RCC that changes HCLK reaches the core through clock_changed(), from inside
    // this call: the instructions after the write are charged at the new rate.
    p.bus_write(offset, size, value);
    if (probe_.active) {
        probe_access(p, offset, true, generation);
    }
    if (p.take_bus_error()) {
        bus_error(p, offset, size, true);
        return;
    }
    // The write pended an interrupt that preempts (ISPR, an enable with its flag set): it is
    // taken right after this instruction; when the instruction cannot be told, at the next block.
    if (interrupt_due()) {
        stop_at_access(p.base() + offset, size, true, true);
    }
}

void Cpu::bus_error(Peripheral& p, uint32_t offset, unsigned size, bool write) {
    const uint32_t address = p.base() + offset;
    bool exact = false;
    const uint32_t at = locate_data_fault(address, write, exact);
    configurable_fault(EXC_BUSFAULT, fsr::PRECISERR | fsr::BFARVALID,
                       std::string("precise data bus error: ") + (write ? "write" : "read") + " of " +
                           std::to_string(size) + " bytes answered with an error by " + p.name(),
                       at, address, exact);
    stop_emulation();
}

// Unicorn leaves a block abandoned from inside a bus access with the registers of the
// instructions before the accessing one and the PC of the block start. The accessing
// instruction is found among the single loads and stores of the block that match the access
// with the registers as they are now: a match whose address registers a later instruction
// rewrote before the next match only seems to match; of the others, the one after as many as
// there were identical accesses earlier in this block is it. When that does not settle it (a
// mismatch in the counts, an IT block), nothing stops and the interrupt waits for the next
// block boundary.
bool Cpu::stop_at_access(uint32_t address, unsigned size, bool write, bool after) {
    if (block_size_ == 0 || block_size_ > MAX_BLOCK_BYTES || stopping_) {
        return false;
    }
    uint8_t code[MAX_BLOCK_BYTES + 2] = {};
    if (!read_code(block_address_, code, block_size_)) {
        return false;
    }
    int ids[15];
    uint32_t r[16];
    void* pointers[15];
    for (int i = 0; i < 15; ++i) {
        ids[i] = i < 13 ? UC_ARM_REG_R0 + i : (i == 13 ? UC_ARM_REG_SP : UC_ARM_REG_LR);
        pointers[i] = &r[i];
    }
    uc_reg_read_batch(uc_, ids, pointers, 15);
    struct Candidate {
        uint32_t pc;
        uint32_t end;
        uint32_t address_regs;
        bool genuine;
    };
    Candidate candidates[8];
    unsigned count = 0;
    for (uint32_t offset = 0; offset + 2 <= block_size_;) {
        uint16_t hw1, hw2 = 0;
        std::memcpy(&hw1, &code[offset], 2);
        const uint32_t length = is_32bit(hw1) ? 4 : 2;
        if (length == 4) {
            std::memcpy(&hw2, &code[offset + 2], 2);
        }
        if (time_instruction(hw1, hw2).it) {
            return false;
        }
        r[15] = block_address_ + offset;
        // A rewrite of an earlier match's address registers (before this instruction) unmasks it.
        const uint32_t written = written_registers(hw1, hw2);
        const Access a = decode_access(hw1, hw2, r);
        const bool match =
            a.valid && a.single && a.load != write && a.low == address && a.high - a.low == size;
        if (count != 0 && (written & candidates[count - 1].address_regs)) {
            candidates[count - 1].genuine = false;
        }
        if (match) {
            if (count == std::size(candidates)) {
                return false;
            }
            candidates[count++] = Candidate{r[15], r[15] + length, a.address_regs, true};
        }
        offset += length;
    }
    // The accesses before this one (a stop after the access finds it recorded already).
    const unsigned before = block_access_count_ - (after ? 1 : 0);
    unsigned earlier = 0;
    for (unsigned i = 0; i < before && i < std::size(block_accesses_); ++i) {
        const BusAccess& b = block_accesses_[i];
        earlier += b.address == address && b.size == size && b.write == write ? 1 : 0;
    }
    if (block_access_count_ > std::size(block_accesses_)) {
        return false;
    }
    unsigned seen = 0;
    const Candidate* found = nullptr;
    for (unsigned i = 0; i < count; ++i) {
        if (!candidates[i].genuine) {
            continue;
        }
        if (seen++ == earlier) {
            found = &candidates[i];
        }
    }
    if (!found || seen != earlier + 1) {
        return false;
    }
    const uint32_t stop = after ? found->end : found->pc;
    // The block was charged in full when it started; what it did not run is credited to the
    // blocks that follow (the rest of it runs again, as a block of its own, after the handler).
    const BlockTiming done = time_code(code, stop - block_address_, block_address_);
    const uint32_t done_cycles =
        block_cycles(done, from_flash(block_address_), *flash_timing_, block_after_branch_, block_address_);
    credit_cycles_ += block_cycles_ > done_cycles ? block_cycles_ - done_cycles : 0;
    instructions_ -= block_instructions_ - std::min<uint32_t>(block_instructions_, done.instructions);
    next_sequential_ = stop;
    resume_pc_ = stop;
    resume_pending_ = true;
    stop_emulation();
    return true;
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

// --- the run loop ----------------------------------------------------------------------------------

RunResult Cpu::run_until(cycles_t t) {
    const auto start = std::chrono::steady_clock::now();
    RunResult result = run_loop(t);
    host_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

RunResult Cpu::run_loop(cycles_t t) {
    // Between two runs the caller may have changed memory or a model directly: an iteration being
    // watched proves nothing across that.
    probe_.interrupted = true;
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
        if (idle_wait_) {
            idle_wait_ = false;
            return RunResult{StopReason::IDLE, {}};
        }
        if (now_ >= t) {
            return RunResult{StopReason::REACHED, {}};
        }
        if (scs_.take_pend_event()) {
            event_register_ = true;
        }
        const CoreMasks m = scs_.highest_pending() != 0 ? masks() : CoreMasks{};
        if (const unsigned exc = scs_.preempting(m)) {
            sleeping_ = false;
            wfe_sleep_ = false;
            spinning_ = false;
            enter_exception(exc, reg(Reg::PC));
            continue;
        }
        if (sleeping_) {
            // WFI wakes for an exception that would preempt were PRIMASK clear; with PRIMASK
            // set the core then goes on after the WFI without taking it. WFE wakes only for one
            // that preempts as the masks stand, or for an event (SEV, SEVONPEND), which it consumes.
            CoreMasks wake = m;
            wake.primask = wfe_sleep_ ? m.primask : false;
            if (scs_.preempting(wake) != 0 || (wfe_sleep_ && event_register_)) {
                if (wfe_sleep_) {
                    event_register_ = false;
                }
                sleeping_ = false;
                wfe_sleep_ = false;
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
        attention_seen_ = attention_;
        recompute_budget();
        const uint32_t begin = reg(Reg::PC) | ((reg(Reg::XPSR) & XPSR_T) ? 1 : 0);
        const uc_err err = uc_emu_start(uc_, begin, UNTIL_NEVER, 0, 0);
        if (resume_pending_) {
            resume_pending_ = false;
            set_reg(Reg::PC, resume_pc_);
        }
        restore_flash();
        handle_stop(err);
    }
}

} // namespace qxsim
