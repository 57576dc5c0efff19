#pragma once
// The Cortex-M3's instruction set: an interpreter of ARMv7-M Thumb code (the 16-bit and the
// 32-bit Thumb-2 instructions of the M3, without floating point or DSP extensions) over a memory
// map given by its owner.
//
// The core holds the registers, the flags, the IT state, the special registers and the local
// exclusive monitor, and executes. It knows nothing of time, of the NVIC or of exception entry:
// it reports what happened (a stop) and its owner, the CPU runner, does the rest. Code runs in
// blocks: a block starts where execution arrives and ends after the first instruction that may
// write PC, after MSR, CPS, SVC, BKPT, UDF, WFI, WFE, YIELD, SEV, ISB, DSB and DMB, at the end of a
// 1 KiB page, or after MAX_BLOCK_INSTRUCTIONS instructions. The owner sees every block before it
// runs (Hooks::block) and can keep it from running.
//
// Blocks decoded from read-only memory (the flash) are kept by address until invalidate(); code
// in writable memory is decoded again each time it runs, so self-modifying RAM code is never stale.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace qxsim {

// Why run() returned. The PC (reg 15) tells where, as each reason says.
enum class CoreStop : uint8_t {
    STOPPED,       // stop() was called: before a block (PC at it) or during an instruction (PC after it)
    ABORTED,       // abort_instruction() was called: PC at the instruction, which had no effect
    EXC_RETURN,    // PC was written with a value of 0xF0000000 or above (BX, POP, LDM, LDR to PC):
                   // PC holds the value written (bit 0 cleared), the instruction is complete
    WFI,           // PC after the WFI
    WFE,           // PC after the WFE
    SVC,           // PC after the SVC
    BKPT,          // PC at the BKPT
    UNDEFINED,     // PC at an undefined (or unpredictable and rejected) instruction
    COPROCESSOR,   // PC at a coprocessor instruction (the M3 has none)
    INVALID_STATE, // PC at an instruction fetched with the Thumb bit (EPSR.T) clear
    UNALIGNED,     // PC at an access that must be aligned and is not (LDM, STM, LDRD, STRD, LDREX, STREX)
    FETCH_FAULT,   // PC at an address where no readable memory is mapped
    READ_FAULT,    // PC at a load from an unmapped address (fault_address, fault_size)
    WRITE_FAULT,   // PC at a store to an unmapped address (fault_address, fault_size)
};

class ThumbCore {
  public:
    static constexpr unsigned MAX_BLOCK_INSTRUCTIONS = 512;
    static constexpr uint32_t PAGE = 0x400;

    // What the owner provides. The device calls may call stop() or abort_instruction().
    class Hooks {
      public:
        virtual ~Hooks() = default;
        // A block of `size` bytes at `address` is about to run. It runs unless the hook called
        // stop() or wrote PC (then execution goes on where PC points, with a new block, even when
        // PC was written with the same address).
        virtual void block(uint32_t address, uint32_t size) = 0;
        // A load from / store to a device window (map_device); address is absolute. A device
        // read or write is made exactly once per access the instruction makes, in program order.
        virtual uint32_t device_read(void* device, uint32_t address, unsigned size) = 0;
        virtual void device_write(void* device, uint32_t address, unsigned size, uint32_t value) = 0;
        // A store to read-only memory (the flash): the bytes stay as they were.
        virtual void rom_write(uint32_t address, unsigned size, uint32_t value) = 0;
    };

    // Register numbers for reg() and set_reg(): 0..15 as in the instruction set, then these.
    static constexpr unsigned SP = 13, LR = 14, PC = 15;
    static constexpr unsigned XPSR = 16;          // APSR flags | IPSR | EPSR (T and IT bits)
    static constexpr unsigned MSP = 17, PSP = 18; // the banked stack pointers (one of them is SP)
    static constexpr unsigned PRIMASK = 19, BASEPRI = 20, FAULTMASK = 21, CONTROL = 22;
    static constexpr unsigned REG_COUNT = 23;

    explicit ThumbCore(Hooks& hooks);
    ~ThumbCore();
    ThumbCore(const ThumbCore&) = delete;
    ThumbCore& operator=(const ThumbCore&) = delete;

    // Memory map, in 1 KiB pages (base and size multiples of PAGE). Memory is host memory the
    // owner keeps alive; read-only memory sends stores to Hooks::rom_write. A later mapping of a
    // page replaces an earlier one. Executable: code may be fetched from it.
    void map_memory(uint32_t base, uint32_t size, uint8_t* data, bool writable, bool executable);
    void map_device(uint32_t base, uint32_t size, void* device);
    // Forget the decoded blocks that overlap [address, address + size) (the owner changed code).
    void invalidate(uint32_t address, uint32_t size);

    // Runs from PC until a stop. PC must be the address of the next instruction (bit 0 clear);
    // the Thumb bit is EPSR.T in XPSR.
    CoreStop run();
    // From a hook: return from run() before the block (from Hooks::block) or after the
    // instruction being executed (from a device call), with the instruction complete.
    void stop() { stop_ = true; }
    // From a device call: abandon the instruction being executed as if it had not started
    // (registers and flags as before it; stores it already made stay made). run() returns ABORTED.
    void abort_instruction() { abort_ = true; }
    // The address of the instruction being executed (valid during the device calls).
    uint32_t current_pc() const { return current_pc_; }
    // Where a READ_FAULT or WRITE_FAULT happened.
    uint32_t fault_address() const { return fault_address_; }
    unsigned fault_size() const { return fault_size_; }

    // Registers. Setting CONTROL or the IPSR part of XPSR switches SP between MSP and PSP as the
    // M profile banks them (handler mode always uses MSP).
    uint32_t reg(unsigned r) const;
    void set_reg(unsigned r, uint32_t value);
    // R0..R15 in one read (for the owner's loop checks), without the banking work.
    const uint32_t* regs() const { return r_.data(); }
    // R0..R12 and LR, which nothing banks: what exception entry and return move.
    void set_plain_reg(unsigned r, uint32_t value) { r_[r] = value; }

    // The priority bits the part implements (8 by default): BASEPRI keeps only its top `bits`
    // bits, as the STM32F1's 4 make BASEPRI[3:0] read as zero.
    void set_priority_bits(unsigned bits);

    // The local exclusive monitor: LDREX opens it, STREX and CLREX close it; the owner closes it
    // on exception entry and return.
    void clear_exclusive() { exclusive_open_ = false; }
    bool exclusive_open() const { return exclusive_open_; }

    // Instructions executed since construction (an aborted one is not counted). During a device
    // call: those before the instruction being executed.
    uint64_t instructions() const;

  private:
    struct Impl;
    Hooks& hooks_;
    std::array<uint32_t, 16> r_{};
    uint32_t current_pc_ = 0;
    uint32_t fault_address_ = 0;
    unsigned fault_size_ = 0;
    bool stop_ = false;
    bool abort_ = false;
    bool pc_written_ = false; // set_reg(PC) since the block hook was called
    bool exclusive_open_ = false;
    uint64_t instructions_ = 0;
    std::unique_ptr<Impl> impl_;
};

} // namespace qxsim
