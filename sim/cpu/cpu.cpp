#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qxsim {

using namespace cpu_detail;

// --- the core's callbacks -----------------------------------------------------------------------

uint32_t Cpu::CoreHooks::device_read(void* device, uint32_t address, unsigned size) {
    Peripheral& p = *static_cast<Peripheral*>(device);
    return cpu.mmio_read(p, address - p.base(), size);
}

void Cpu::CoreHooks::device_write(void* device, uint32_t address, unsigned size, uint32_t value) {
    Peripheral& p = *static_cast<Peripheral*>(device);
    cpu.mmio_write(p, address - p.base(), size, value);
    cpu.refresh_timing_key(); // the write may have been to FLASH_ACR
}

void Cpu::CoreHooks::rom_write(uint32_t address, unsigned size, uint32_t value) {
    cpu.on_rom_write(address, size, value);
}

// --- construction --------------------------------------------------------------------------------

Cpu::Cpu(Scheduler& scheduler, const ClockTree* clocks)
    : scheduler_(scheduler), clocks_(clocks), scs_(scheduler, clocks),
      sram_bitband_(*this, "SRAM bit-band", SRAM_BITBAND_ALIAS, SRAM_BASE, SRAM_SIZE),
      peripheral_bitband_(*this, "peripheral bit-band", PERIPHERAL_BITBAND_ALIAS, PERIPHERAL_BITBAND_REGION,
                          PERIPHERAL_BITBAND_SIZE),
      flash_(FLASH_SIZE, 0xFF), sram_(SRAM_SIZE, 0), block_cache_(FLASH_SIZE / 2) {
    core_.set_priority_bits(IMPLEMENTED_PRIORITY_BITS);
    core_.map_memory(FLASH_BASE, FLASH_SIZE, flash_.data(), false, true);
    // Booting from main flash, the part shows the flash at address 0 too.
    core_.map_memory(0, FLASH_SIZE, flash_.data(), false, true);
    core_.map_memory(SRAM_BASE, SRAM_SIZE, sram_.data(), true, true);
    map_internal(scs_);
    map_internal(system_memory_);
    map_internal(dbgmcu_);
    map_internal(sram_bitband_);
    map_internal(peripheral_bitband_);

    scs_.set_attention_handler([this] {
        budget_ = 0;
        ++attention_;
    });
    refresh_clock();
    reset();
}

Cpu::~Cpu() = default;

void Cpu::map_internal(Peripheral& peripheral) {
    if (peripheral.base() % PAGE != 0) {
        throw std::runtime_error(peripheral.name() + ": base " + hex(peripheral.base()) +
                                 " is not aligned to the 1 KiB mapping granule");
    }
    const uint32_t base = peripheral.base();
    const uint32_t size = (peripheral.size() + PAGE - 1) / PAGE * PAGE;
    const auto overlaps = [&](uint32_t b, uint32_t n) { return base < b + n && b < base + size; };
    bool taken =
        overlaps(0, FLASH_SIZE) || overlaps(FLASH_BASE, FLASH_SIZE) || overlaps(SRAM_BASE, SRAM_SIZE);
    for (const Peripheral* m : mappings_) {
        taken |= overlaps(m->base(), (m->size() + PAGE - 1) / PAGE * PAGE);
    }
    if (taken) {
        throw std::runtime_error(peripheral.name() + ": cannot map " + hex(base) + ".." +
                                 hex(base + size - 1) + ": the window overlaps another mapping");
    }
    core_.map_device(base, size, &peripheral);
    mappings_.push_back(&peripheral);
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
    ++outside_changes_;
    probe_.active = false;
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    for (const ImageSegment& s : image.segments) {
        std::memcpy(flash_.data() + (s.address - FLASH_BASE), s.bytes.data(), s.bytes.size());
    }
    image_ = image;
    std::fill(block_cache_.begin(), block_cache_.end(), BlockInfo{});
    counter_loop_.valid = false;
    core_.invalidate(FLASH_BASE, FLASH_SIZE); // the alias at 0 shows the same bytes: its blocks go too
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
    core_.invalidate(FLASH_BASE + offset, uint32_t(size)); // and through the alias at 0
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
        std::memcpy(data, sram_.data() + (address - SRAM_BASE), size);
        return true;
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
    ++outside_changes_;
    if (const auto offset = flash_offset(address, size)) {
        std::memcpy(flash_.data() + *offset, data, size);
        invalidate_code(*offset, size);
        return;
    }
    if (sram_range(address, uint32_t(size))) {
        std::memcpy(sram_.data() + (address - SRAM_BASE), data, size);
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

// Reg numbers the registers as ThumbCore does.
static_assert(unsigned(Reg::PC) == ThumbCore::PC && unsigned(Reg::XPSR) == ThumbCore::XPSR &&
              unsigned(Reg::MSP) == ThumbCore::MSP && unsigned(Reg::CONTROL) == ThumbCore::CONTROL);

uint32_t Cpu::reg(Reg r) const {
    return core_.reg(unsigned(r));
}

void Cpu::set_reg(Reg r, uint32_t value) {
    ++outside_changes_;
    if (r == Reg::PC) {
        value &= ~1u; // bit 0 of a branch target selects Thumb state, not an address bit
        sleeping_ = false;
        spinning_ = false;
    }
    core_.set_reg(unsigned(r), value);
}

CoreMasks Cpu::masks() const {
    return CoreMasks{(reg(Reg::PRIMASK) & 1) != 0, (reg(Reg::FAULTMASK) & 1) != 0,
                     uint8_t(reg(Reg::BASEPRI))};
}

// --- reset -----------------------------------------------------------------------------------------

void Cpu::reset() {
    ++outside_changes_;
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
    const uint32_t entry = vectors[1] & ~1u;
    core_.set_reg(ThumbCore::PC, entry);
    set_reg(Reg::XPSR, (vectors[1] & 1) ? XPSR_T : 0);
    sleeping_ = false;
    spinning_ = false;
    idle_wait_ = false;
    wfe_sleep_ = false;
    event_register_ = false;
    core_.clear_exclusive();
    probe_.active = false;
    candidate_hits_ = 0;
    last_spin_head_ = 0;
    next_sequential_ = entry;
    fault_.reset();
    stop_request_.store(false);
}

// Exception entry and return: the core clears its local exclusive monitor on both.
void Cpu::branch_to(uint32_t target) {
    next_sequential_ = target & ~1u;
    core_.clear_exclusive();
    set_reg(Reg::PC, target);
}

Peripheral* Cpu::peripheral_at(uint32_t address) const {
    for (Peripheral* p : mappings_) {
        if (address - p->base() < p->size()) {
            return p;
        }
    }
    return nullptr;
}

// --- the block hook --------------------------------------------------------------------------------

// What a block costs depends on the flash timing, which changes rarely (FLASH_ACR): both costs
// are kept with the block for the timing they were worked out for.
inline uint32_t Cpu::info_cycles(BlockInfo& info, uint32_t address, bool after_branch) const {
    const uint8_t key = timing_key_;
    if (info.timing_key != key) {
        BlockTiming b;
        b.cycles = info.cycles;
        b.literal_loads = info.literal_loads;
        b.lines = info.lines;
        const bool flash = from_flash(address);
        info.cycles_sequential = block_cycles(b, flash, *flash_timing_, false, address);
        info.cycles_branch = block_cycles(b, flash, *flash_timing_, true, address);
        info.timing_key = key;
    }
    return after_branch ? info.cycles_branch : info.cycles_sequential;
}

// The block hook runs for every block executed, so the lookup of a block already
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
    if (in_core_) {
        core_.stop();
    }
}

// A branch to itself is a wait for the handlers in thread mode with interrupts unmasked; anywhere
// else (a handler, PRIMASK or FAULTMASK set) only a fault-level exception could leave it.
bool Cpu::thread_wait_allowed() {
    return scs_.current() == EXC_THREAD && (reg(Reg::PRIMASK) & 1) == 0 && (reg(Reg::FAULTMASK) & 1) == 0;
}

inline void Cpu::on_block(uint32_t address, uint32_t size) {
    if (stopping_) {
        return;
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
    block_info_ = &info;
    block_after_branch_ = after_branch;
    next_sequential_ = address + size;
    if (info.flags & BLOCK_SEV) {
        event_register_ = true;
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

// The core calls this before every block: on_block is inlined here, one call per block.
void Cpu::CoreHooks::block(uint32_t address, uint32_t size) {
    cpu.on_block(address, size);
}

bool Cpu::block_slow_path(uint32_t address) {
    if (stop_request_.load()) {
        probe_.interrupted = true;
        stop_emulation();
        return false;
    }
    // Events run here are something outside the loop being watched. Reaching the end of the run
    // alone is not: the iteration may go on in the next run (see run_until()).
    const uint64_t activity = scheduler_.activity();
    sync_models();
    if (scheduler_.activity() != activity) {
        probe_.interrupted = true;
    }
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
    if (interrupt_due() && stop_at_access(false)) {
        return 0;
    }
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
    if (interrupt_due() && stop_at_access(false)) {
        return;
    }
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
    // taken right after this instruction.
    if (interrupt_due()) {
        stop_at_access(true);
    }
}

void Cpu::bus_error(Peripheral& p, uint32_t offset, unsigned size, bool write) {
    const uint32_t address = p.base() + offset;
    configurable_fault(EXC_BUSFAULT, fsr::PRECISERR | fsr::BFARVALID,
                       std::string("precise data bus error: ") + (write ? "write" : "read") + " of " +
                           std::to_string(size) + " bytes answered with an error by " + p.name(),
                       core_.current_pc(), address);
    stop_emulation();
}

// Stops the core at the accessing instruction: before it (the instruction is abandoned and runs
// again after the handler; true: the access must not be made) or after it. When the core stops
// already (an earlier access of the same instruction), or is not running, the access is made and
// the interrupt waits for the stop. The block was charged in full when it started; what it did
// not run is credited to the blocks that follow (the rest of it runs again, as a block of its own,
// after the handler).
bool Cpu::stop_at_access(bool after) {
    if (stopping_ || !in_core_) {
        return false;
    }
    const uint32_t pc = core_.current_pc();
    uint32_t stop = pc;
    if (after) {
        uint16_t hw = 0;
        read_code(pc, &hw, 2);
        stop = pc + (is_32bit(hw) ? 4 : 2);
        core_.stop();
    } else {
        core_.abort_instruction();
    }
    stopping_ = true;
    // The block as it was charged when it started (its costs stay as they were until it starts again).
    const BlockInfo& block = *block_info_;
    const uint32_t block_size = block.size;
    const uint32_t charged = block_after_branch_ ? block.cycles_branch : block.cycles_sequential;
    if (stop - block_address_ > block_size || block_size > MAX_BLOCK_BYTES) {
        return !after;
    }
    uint8_t code[MAX_BLOCK_BYTES + 2] = {};
    if (!read_code(block_address_, code, block_size)) {
        return !after;
    }
    const BlockTiming done = time_code(code, stop - block_address_, block_address_);
    const uint32_t done_cycles =
        block_cycles(done, from_flash(block_address_), *flash_timing_, block_after_branch_, block_address_);
    credit_cycles_ += charged > done_cycles ? charged - done_cycles : 0;
    instructions_ -= block.instructions - std::min<uint32_t>(block.instructions, done.instructions);
    next_sequential_ = stop;
    return !after;
}

// --- memory protection ----------------------------------------------------------------------------

// Without the FLASH programming sequence the flash ignores CPU writes.
void Cpu::on_rom_write(uint32_t address, unsigned size, uint32_t value) {
    ++flash_violations_;
    log("violation: write of " + hex(value) + " (" + std::to_string(size) + " bytes) to flash at " +
        hex(address) + " ignored (no programming sequence)");
}

// --- the run loop ----------------------------------------------------------------------------------

// An iteration being watched may span two runs (a caller running the board in short slices cuts
// most of them). It proves nothing when the caller changed anything it may have looked at in
// between: memory, a register, the image, a model it accessed (a model it accesses only after the
// pause is seen as it is then, as a change before the iteration would be), the time or the clock.
// The events the caller schedules and the interrupts it pends fail the proof at its end.
RunResult Cpu::run_until(cycles_t t) {
    const cycles_t now = now_;
    const uint64_t hclk = hclk_;
    const bool survives = probe_.active && probe_survives_pause();
    RunResult result = run_loop(t, survives && scheduler_.now() <= now, hclk);
    if (probe_.active) {
        probe_.outside_changes = outside_changes_;
        for (unsigned m = 0; m < probe_.model_count; ++m) {
            probe_.model_states[m] = probe_.models[m]->state_generation();
        }
    }
    return result;
}

bool Cpu::probe_survives_pause() const {
    if (probe_.untracked || probe_.outside_changes != outside_changes_) {
        return false;
    }
    for (unsigned m = 0; m < probe_.model_count; ++m) {
        if (probe_.model_states[m] != probe_.models[m]->state_generation()) {
            return false;
        }
    }
    return true;
}

RunResult Cpu::run_loop(cycles_t t, bool probe_goes_on, uint64_t hclk_before) {
    end_ = t;
    now_ = std::max(now_, scheduler_.now());
    refresh_clock();
    if (!probe_goes_on || hclk_ != hclk_before) {
        probe_.interrupted = true;
    }
    for (;;) {
        sync_models();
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
        refresh_timing_key(); // the flash may have been reset or set up between two runs
        watch_masks_ = scs_.held_by_masks(m);
        generation_ = scheduler_.generation();
        attention_seen_ = attention_;
        recompute_budget();
        in_core_ = true;
        const CoreStop stop = core_.run();
        in_core_ = false;
        handle_stop(stop);
    }
}

} // namespace qxsim
