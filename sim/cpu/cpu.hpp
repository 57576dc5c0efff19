#pragma once
// The CPU runner of the virtual board: the STM32F103's Cortex-M3, its memory map, exception entry
// and return, and the virtual clock.
//
// ThumbCore executes the instruction set and knows nothing of the M-profile exception model; this
// runner adds it. The System Control Space (Scs) holds the exception state. An exception is
// entered at a block boundary: from the block hook (writing PC there keeps the block from running
// and goes on at the handler), between runs of the core when it stops or wakes up (SVC, an
// exception return, a wait for an interrupt).
//
// Time is charged per block, decoded once and cached by address: the cycles of the Cortex-M3
// timing table, the flash wait states of FLASH_ACR with the prefetch buffer, and the pipeline
// refill of the branch that led to the block (see thumb.hpp for the approximations). The core
// stops at block boundaries, with one exception: a bus access after which an interrupt can preempt
// stops right after (or, when models caught up by the access pended it, right before) the
// accessing instruction, so that the interrupt is taken where the core would take it.
//
// Poll-loop fast-forward: a short loop that provably changes nothing until the next scheduled
// event (see Peripheral for what the models promise) has its remaining iterations charged at once,
// ending at the block boundary where running it would have seen the event.
//
// Memory map:
//   0x00000000  256 KiB  flash alias (the part boots from main flash)
//   0x08000000  256 KiB  flash, read/execute; 0x08000000..0x08001FFF is the (erased) bootloader
//   0x1FFFF000    4 KiB  system memory: flash size register, 96-bit unique ID
//   0x20000000   48 KiB  SRAM
//   0xE000E000    4 KiB  System Control Space
//   0x22000000  1.5 MiB  SRAM bit-band alias (one word per bit of the 48 KiB)
//   0x42000000   32 MiB  peripheral bit-band alias (one word per bit of 0x40000000..0x400FFFFF)
//   0xE0042000    1 KiB  DBGMCU
//   plus every Peripheral given to map(); any other address is a bus fault.
#include "sim/core/clock_tree.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/cpu/bitband.hpp"
#include "sim/cpu/elf.hpp"
#include "sim/cpu/scs.hpp"
#include "sim/cpu/thumb.hpp"
#include "sim/cpu/thumb_core.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qxsim {

constexpr uint32_t SRAM_BASE = 0x2000'0000;
constexpr uint32_t SRAM_SIZE = 48 * 1024;
constexpr uint32_t SYSTEM_MEMORY_BASE = 0x1FFF'F000;
constexpr uint32_t DBGMCU_BASE = 0xE004'2000;

// Core cycles of the Cortex-M3's exception sequences (zero wait-state memory).
constexpr unsigned EXCEPTION_ENTRY_CYCLES = 12;
constexpr unsigned EXCEPTION_RETURN_CYCLES = 10;
constexpr unsigned TAIL_CHAIN_CYCLES = 6;

// The system memory words the firmware reads: the flash size register (0x1FFFF7E0, 16 bits,
// in KiB) and the 96-bit unique device ID (0x1FFFF7E8..0x1FFFF7F3). Read-only.
class SystemMemory : public Peripheral {
  public:
    SystemMemory();
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override {}
    void set_unique_id(const std::array<uint32_t, 3>& words) { uid_ = words; }
    void set_flash_size_kib(uint16_t kib) { flash_kib_ = kib; }

  private:
    std::array<uint32_t, 3> uid_;
    uint16_t flash_kib_ = 256;
};

// DBGMCU: IDCODE (DEV_ID 0x414, high density; REV_ID 0x1003) and CR. On this part user software
// reads both as 0 unless a debugger is connected (device errata: the debug registers are not
// readable by user software); writes to CR then have no effect either.
class Dbgmcu : public Peripheral {
  public:
    Dbgmcu();
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override { cr_ = 0; }
    void set_idcode(uint32_t value) { idcode_ = value; }
    void set_debugger_attached(bool attached) { debugger_ = attached; }

  private:
    uint32_t idcode_;
    uint32_t cr_ = 0;
    bool debugger_ = false;
};

enum class Reg {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    SP,
    LR,
    PC,
    XPSR,
    MSP,
    PSP,
    PRIMASK,
    BASEPRI,
    FAULTMASK,
    CONTROL
};

// What the firmware would have taken (and not survived) instead of going on.
struct FaultReport {
    std::string exception; // "HardFault", "BusFault", "UsageFault", "MemManage"
    std::string cause;     // what happened, e.g. "precise data bus error: read of 4 bytes"
    uint32_t pc = 0;       // the faulting instruction (see pc_exact)
    bool pc_exact = true;  // false: pc is the start of the block the fault happened in
    uint32_t lr = 0;
    uint32_t sp = 0;
    uint32_t xpsr = 0;
    uint32_t address = 0; // the faulting data or instruction address
    bool address_valid = false;
    std::string symbol; // the function containing pc, when the image has symbols
    // One line: "HardFault: <cause> at 0x... (PC 0x... in <symbol>, LR 0x..., xPSR 0x..., SP 0x...)".
    std::string to_string() const;
};

enum class StopReason {
    REACHED,        // the requested time was reached
    FAULT,          // see RunResult::fault; the core stays stopped until reset()
    SYSTEM_RESET,   // AIRCR.SYSRESETREQ: the board resets every model and the core
    CORE_RESET,     // AIRCR.VECTRESET: a core-only reset (the bootloader decides what follows)
    STOP_REQUESTED, // request_stop()
    IDLE,           // asleep or stopped with nothing scheduled that could wake it (only for t = NEVER)
};

struct RunResult {
    StopReason reason = StopReason::REACHED;
    FaultReport fault; // when reason == FAULT
};

class Cpu {
  public:
    // clocks gives HCLK, the core clock (8 MHz HSI without one). The runner reads it at the start
    // of every run_until() and whenever clock_changed() is called: a clock tree whose frequencies
    // change while the core runs (the RCC) must call it on every change.
    Cpu(Scheduler& scheduler, const ClockTree* clocks = nullptr);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Loads an ELF or .bin image into the flash (throws ImageError); the rest of the flash
    // stays erased (0xFF). Call reset() afterwards to start it.
    void load(const std::string& path);
    void load(const Image& image);
    const Image& image() const { return image_; }

    // Maps a peripheral model at its base address (1 KiB granularity; throws std::runtime_error
    // when the window overlaps another mapping).
    void map(Peripheral& peripheral);

    // The NVIC input of the interrupt lines, and the whole System Control Space.
    IrqSink& irq() { return scs_; }
    Scs& scs() { return scs_; }
    SystemMemory& system_memory() { return system_memory_; }
    Dbgmcu& dbgmcu() { return dbgmcu_; }

    // Core and SCS reset, then start the image the way the bootloader does: VTOR = 0x08002000,
    // MSP and PC from the image's vector table, thread mode, privileged, interrupts enabled.
    void reset();

    // Runs until the virtual time reaches t (at a block boundary, so possibly a few ticks past),
    // or something stops the core first.
    RunResult run_until(cycles_t t);
    // Makes run_until return STOP_REQUESTED at the next block boundary; safe from any thread.
    void request_stop() { stop_request_.store(true); }
    // HCLK has changed: instructions from now on are charged at the new rate, and SysTick counts
    // at it from now on. The board connects the RCC's on_clock_change to it, so that the block hook
    // never has to ask the clock tree.
    void clock_changed();
    // The flash interface's wait states and prefetch buffer (the FLASH model's, read at every
    // block); without one the flash has no wait states.
    void set_flash_timing(const FlashTiming* timing) {
        flash_timing_ = timing ? timing : &NO_WAIT_STATES;
        refresh_timing_key();
    }
    // Poll-loop fast-forward (on by default). Off, every loop runs instruction by instruction;
    // the results are the same, only slower: for debugging the fast-forward itself.
    void set_fast_forward(bool on) {
        fast_forward_ = on;
        ++outside_changes_;
    }
    bool fast_forward() const { return fast_forward_; }
    // Called at every exception entry (exception number, virtual time), for traces.
    using ExceptionObserver = void (*)(void* context, unsigned exc, cycles_t at);
    void set_exception_observer(ExceptionObserver observer, void* context) {
        exception_observer_ = observer;
        exception_context_ = context;
    }

    // --- state ---------------------------------------------------------------------------------
    uint32_t reg(Reg r) const;
    void set_reg(Reg r, uint32_t value);
    uint32_t pc() const { return reg(Reg::PC); }
    // Flash (also through its alias at 0) and SRAM as the core sees them. write_memory may
    // write the flash, as a programmer would. Throws std::out_of_range elsewhere.
    void read_memory(uint32_t address, void* data, size_t size) const;
    void write_memory(uint32_t address, const void* data, size_t size);
    uint32_t read32(uint32_t address) const;
    void write32(uint32_t address, uint32_t value);

    // The virtual time the core has reached, in ticks of the 72 MHz reference.
    cycles_t ticks() const { return now_; }
    // Instructions executed; sleeping and spinning (see below) execute none.
    uint64_t instructions() const { return instructions_; }
    // Core cycles spent executing (exception sequences included, sleep excluded).
    uint64_t cycles() const { return cycles_; }
    // Poll loops fast-forwarded, and the virtual ticks they were advanced by.
    uint64_t fast_forwards() const { return fast_forwards_; }
    uint64_t fast_forwarded_ticks() const { return fast_forwarded_ticks_; }
    // Scheduler runs (sync points) a fast-forward carried a loop across.
    uint64_t events_carried() const { return events_carried_; }

    // The core waits for an interrupt (WFI, or WFE without an event).
    bool sleeping() const { return sleeping_; }
    // The core sits in a branch to itself (b .) that only a fault-level exception could leave:
    // in a handler, or in thread mode with PRIMASK or FAULTMASK set, the firmware stopped (a
    // fault handler's endless loop, the trap for unexpected interrupts). Time then passes without
    // instructions; an exception of a higher priority still preempts it. A `b .` in thread mode
    // with interrupts enabled is a program waiting for its handlers, not a stop.
    bool spinning() const { return spinning_; }
    // "firmware stopped at 0x... in <function> (handling <exception>)"; "" unless spinning().
    std::string spin_report() const;
    // The fault that stopped the core, nullptr if none.
    const FaultReport* fault() const { return fault_ ? &*fault_ : nullptr; }

    // Flash writes by the CPU (ignored: the flash is written only through the FLASH
    // programming sequence) plus the counts of the built-in models.
    uint64_t violation_count() const;
    uint64_t unimplemented_count() const;
    void set_logger(std::function<void(const std::string&)> log);

  private:
    // What the core calls back: the block hook and the bus.
    struct CoreHooks : ThumbCore::Hooks {
        explicit CoreHooks(Cpu& c) : cpu(c) {}
        void block(uint32_t address, uint32_t size) override;
        uint32_t device_read(void* device, uint32_t address, unsigned size) override;
        void device_write(void* device, uint32_t address, unsigned size, uint32_t value) override;
        void rom_write(uint32_t address, unsigned size, uint32_t value) override;
        Cpu& cpu;
    };
    friend class BitBand;

    // A block as decoded once: its timing and what the runner must notice in it.
    struct BlockInfo {
        uint16_t size = 0; // 0: not decoded
        uint16_t instructions = 0;
        uint16_t cycles = 0;
        uint8_t literal_loads = 0;
        uint8_t lines = 0;
        uint8_t stores = 0;
        uint8_t flags = 0;
        uint8_t probe_skip = 0;   // loop-head visits left before the next fast-forward probe
        uint8_t probe_fails = 0;  // failed probes in a row at this loop head
        uint16_t writes = 0;      // the registers its instructions may write (R0-R12, SP, LR)
        uint16_t loop_writes = 0; // at a loop head: those of the last iteration probed (0: none yet)
        uint16_t loop_period = 0; // at a loop head: the ticks of the last iteration proven (0: none yet)
        // The block's cycles as it follows on from the previous block and after a branch, worked
        // out for the flash timing in timing_key (0: not yet).
        uint8_t timing_key = 0;
        uint32_t cycles_sequential = 0;
        uint32_t cycles_branch = 0;
    };
    static constexpr uint8_t BLOCK_SELF_LOOP = 1;
    static constexpr uint8_t BLOCK_SEV = 8;
    static constexpr uint8_t BLOCK_SPECIAL = 16; // MSR or CPS: writes the masks, CONTROL or a stack pointer

    // A loop body spans at most this much code (from the head to the start of its last block).
    static constexpr uint32_t MAX_LOOP_SPAN = 256;
    // The registers compared at a loop head: R0-R12, SP, LR, xPSR.
    static constexpr unsigned SNAPSHOT_REGS = 16;
    static constexpr uint16_t SNAPSHOT_XPSR = 1u << 15;
    static constexpr uint16_t SNAPSHOT_ALL = 0xFFFF;
    struct Snapshot {
        std::array<uint32_t, SNAPSHOT_REGS> r;
        bool operator==(const Snapshot&) const = default;
    };
    // One iteration of a candidate poll loop being watched.
    static constexpr unsigned MAX_PROBE_BLOCKS = 16;
    struct Probe {
        bool active = false;
        uint32_t head = 0;
        unsigned blocks = 0;
        // The blocks run, the head's first: what a loop with a down-counter is checked against.
        std::array<uint32_t, MAX_PROBE_BLOCKS + 1> block_address{};
        std::array<uint16_t, MAX_PROBE_BLOCKS + 1> block_size{};
        unsigned stores = 0;                   // store instructions in the blocks run
        unsigned mmio_writes = 0;              // bus writes to models
        uint16_t snapshot_mask = SNAPSHOT_ALL; // the registers in regs (the others stay 0)
        uint16_t writes = 0;                   // the registers the blocks run may have written
        bool spoiled = false;                  // the iteration disproved a spin (progress, an unsafe access)
        bool interrupted = false;              // something outside the loop happened (an event, an exception)
        Snapshot regs{};
        cycles_t start = 0;
        uint64_t instructions = 0;
        uint64_t cycles = 0;
        uint64_t scheduler_activity = 0;
        uint64_t attention = 0;
        // Where each block started in the iteration (ticks, instructions and cycles after the
        // head's start) and the registers it started with: where the core goes on when an event
        // carried across turns out to change what the loop sees.
        std::array<uint32_t, MAX_PROBE_BLOCKS + 1> block_ticks{};
        std::array<uint32_t, MAX_PROBE_BLOCKS + 1> block_instructions{};
        std::array<uint32_t, MAX_PROBE_BLOCKS + 1> block_cycles{};
        std::array<Snapshot, MAX_PROBE_BLOCKS + 1> block_regs{};
        // The models the iteration accessed; untracked: one of them does not track its view (or
        // there were too many to list).
        static constexpr unsigned MAX_MODELS = 4;
        std::array<Peripheral*, MAX_MODELS> models{};
        unsigned model_count = 0;
        bool untracked = false;
        // What the caller could have changed between two runs, as the last run left it: an
        // iteration goes on across two runs only when none of it moved (see run_until()).
        uint64_t outside_changes = 0;
        std::array<uint64_t, MAX_MODELS> model_states{};
    };

    RunResult run_loop(cycles_t t, bool probe_goes_on, uint64_t hclk_before);
    bool probe_survives_pause() const;
    void map_internal(Peripheral& peripheral);
    void on_block(uint32_t address, uint32_t size);
    bool block_slow_path(uint32_t address);
    void stop_emulation();
    void on_rom_write(uint32_t address, unsigned size, uint32_t value);
    uint64_t mmio_read(Peripheral& p, uint32_t offset, unsigned size);
    void mmio_write(Peripheral& p, uint32_t offset, unsigned size, uint32_t value);
    Peripheral* peripheral_at(uint32_t address) const;
    bool interrupt_due();
    void bus_error(Peripheral& p, uint32_t offset, unsigned size, bool write);
    bool stop_at_access(bool after);

    void sync_models();
    void refresh_clock();
    // Every block start charges its cycles: whole ticks per cycle inline, the rest out of line.
    void charge_cycles(uint64_t cycles) {
        if (whole_ticks_per_cycle_ != 0) {
            now_ += cycles * whole_ticks_per_cycle_;
            return;
        }
        charge_fraction(cycles);
    }
    void charge_fraction(uint64_t cycles);
    BlockInfo& block_info(uint32_t address, uint32_t size);
    BlockInfo& decode_block(uint32_t address, uint32_t size);
    uint32_t info_cycles(BlockInfo& info, uint32_t address, bool after_branch) const;
    // The flash timing as a block's costs are kept for (never 0): read again wherever it may have
    // changed (after every bus write, at the start of a run).
    void refresh_timing_key() {
        timing_key_ =
            uint8_t(0x80 | (flash_timing_->prefetch ? 0x40 : 0) | (flash_timing_->wait_states & 0x3F));
    }
    static bool from_flash(uint32_t address) {
        return address < FLASH_SIZE || address - FLASH_BASE < FLASH_SIZE;
    }
    CoreMasks masks() const;
    void recompute_budget();
    void invalidate_code(uint32_t flash_offset, size_t size);

    // Poll-loop fast-forward (cpu_spin.cpp).
    // Watches the blocks for a loop head; false: the block does not run now. The common case, a
    // block after one below it with no probe running, is decided inline.
    bool spin_watch(uint32_t address, BlockInfo& info) {
        const uint32_t previous = previous_block_;
        previous_block_ = address;
        if (probe_.active) {
            return spin_watch_slow(address, previous, info);
        }
        return !short_jump_back(address, previous) || at_loop_head(address, info);
    }
    // A jump back to flash by no more than a loop spans: the block may be a loop head. Forward,
    // or back further (a return to a caller, mostly), it is not.
    static bool short_jump_back(uint32_t address, uint32_t previous) {
        return address <= previous && previous - address <= MAX_LOOP_SPAN && from_flash(address);
    }
    // At a possible loop head: a probe starts once the same head comes twice in a row (at once
    // at the head of the last loop proven), unless the head backs off after failed probes.
    bool at_loop_head(uint32_t address, BlockInfo& info) {
        if (address != candidate_head_) {
            candidate_head_ = address;
            candidate_hits_ = 0;
        }
        if (++candidate_hits_ < 2 && address != last_spin_head_) {
            return true;
        }
        if (info.probe_skip != 0) {
            --info.probe_skip;
            return true;
        }
        return probe_if_worth(address, info);
    }
    bool probe_if_worth(uint32_t address, BlockInfo& info);
    bool spin_watch_slow(uint32_t address, uint32_t previous, BlockInfo& info);
    void probe_start(uint32_t address, BlockInfo& info);
    // false: the block was abandoned (the core goes on elsewhere; it must not be charged)
    bool probe_finish(BlockInfo& head);
    bool views_unchanged(const std::array<uint64_t, Probe::MAX_MODELS>& views,
                         uint64_t ticks_per_cycle) const;
    void resume_in_iteration(unsigned block, const Snapshot& head_regs, uint64_t iterations);
    void probe_access(Peripheral& p, uint32_t offset, bool write, uint64_t generation_before);
    Snapshot snapshot(uint16_t mask) const;
    uint64_t counter_iterations(const Snapshot& before, const Snapshot& after, unsigned& counter);

    bool enter_exception(unsigned exc, uint32_t return_address);
    void exception_return(uint32_t exc_return);
    void branch_to(uint32_t target);
    void handle_stop(CoreStop stop);
    void take_svc(uint32_t pc);
    bool thread_wait_allowed();

    void fault(std::string exception, std::string cause, uint32_t pc, std::optional<uint32_t> address,
               bool pc_exact = true);
    void configurable_fault(unsigned exc, uint32_t cfsr, std::string cause, uint32_t pc,
                            std::optional<uint32_t> address, bool pc_exact = true);
    bool read_code(uint32_t address, void* data, size_t size) const;
    bool sram_range(uint32_t address, uint32_t size) const;
    void log(const std::string& text) const;

    static constexpr FlashTiming NO_WAIT_STATES{0, true};

    Scheduler& scheduler_;
    const ClockTree* clocks_;
    const FlashTiming* flash_timing_ = &NO_WAIT_STATES;
    uint8_t timing_key_ = 0x80 | 0x40; // NO_WAIT_STATES
    CoreHooks hooks_{*this};
    ThumbCore core_{hooks_};
    bool in_core_ = false; // ThumbCore::run() is executing
    Scs scs_;
    SystemMemory system_memory_;
    Dbgmcu dbgmcu_;
    BitBand sram_bitband_;
    BitBand peripheral_bitband_;
    std::vector<Peripheral*> mappings_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> sram_;
    std::vector<BlockInfo> block_cache_; // per flash halfword
    BlockInfo ram_block_;                // the last block decoded from SRAM
    Image image_;

    // Virtual clock: now_ ticks of the 72 MHz reference; one core cycle is
    // TICKS_PER_SECOND / hclk_ ticks, the remainder carried in frac_.
    cycles_t now_ = 0;
    uint64_t hclk_ = 8'000'000;
    uint64_t whole_ticks_per_cycle_ = 9; // 0 when HCLK does not divide 72 MHz
    uint64_t frac_ = 0;
    uint64_t instructions_ = 0;
    // Bumped by every change a caller can make between two runs: memory, registers, the image, a
    // reset, the fast-forward switch. The runner's own set_reg calls bump it too, which is harmless:
    // it is compared only from the end of one run to the start of the next.
    uint64_t outside_changes_ = 0;
    uint64_t cycles_ = 0;

    // The current run slice.
    cycles_t end_ = 0;
    cycles_t budget_ = 0; // the block hook looks closer once now_ reaches it
    uint64_t generation_ = 0;
    bool watch_masks_ = false; // an exception waits for PRIMASK/BASEPRI/FAULTMASK to drop
    bool stopping_ = false;
    std::atomic<bool> stop_request_{false};
    // The block being executed (for locating a data fault, and what it was charged: its costs
    // as they were worked out when it started), and whether a branch led to it.
    uint32_t block_address_ = 0;
    const BlockInfo* block_info_ = &ram_block_;
    bool block_after_branch_ = false;
    uint64_t credit_cycles_ = 0;   // charged for instructions a stop inside a block did not run
    uint32_t next_sequential_ = 0; // the address that follows on from the last block
    uint64_t attention_ = 0;       // changes the SCS reported (pending, enables, priorities...)
    uint64_t attention_seen_ = 0;

    bool sleeping_ = false;
    bool spinning_ = false;
    bool idle_wait_ = false; // a thread-mode wait with nothing scheduled (t = NEVER)
    bool event_register_ = false;
    bool wfe_sleep_ = false; // asleep in WFE (wakes by the WFE rule, not the WFI one)

    bool fast_forward_ = true;
    Probe probe_;
    BlockInfo* probe_head_ = nullptr;
    // The last loop in flash found to count down a register (its code is decoded once, not at
    // every probe); cleared when the flash changes.
    struct CounterLoop {
        unsigned blocks = 0;
        std::array<uint32_t, MAX_PROBE_BLOCKS + 1> block_address{};
        std::array<uint16_t, MAX_PROBE_BLOCKS + 1> block_size{};
        unsigned counter = 0;
        uint32_t step = 0;
        bool valid = false;
    };
    CounterLoop counter_loop_;
    bool counter_code(unsigned counter, uint32_t step) const;
    uint32_t previous_block_ = 0;
    uint32_t candidate_head_ = 0;
    unsigned candidate_hits_ = 0;
    uint32_t last_spin_head_ = 0;
    uint64_t fast_forwards_ = 0;
    uint64_t fast_forwarded_ticks_ = 0;
    uint64_t events_carried_ = 0;

    ExceptionObserver exception_observer_ = nullptr;
    void* exception_context_ = nullptr;

    std::optional<FaultReport> fault_;
    uint64_t flash_violations_ = 0;
    std::function<void(const std::string&)> log_;
};

} // namespace qxsim
