#pragma once
// The two emulators of the differential tests behind one interface: ThumbCore, and Unicorn as
// the outside judge, each over its own copy of the same memory regions.
#include "sim/cpu/thumb_core.hpp"
#include "tests/sim/thumb_core_diff_gen.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct uc_struct;

namespace qxsim::diff {

// The xPSR bits both emulators must agree on: N Z C V Q, the IT state and the T bit.
constexpr uint32_t XPSR_COMPARED = 0xFF00'FC00;

struct Region {
    uint32_t base;
    uint32_t size;
    bool writable;
    bool executable;
};

// How a run ended.
enum class Ending : uint8_t {
    END,         // at the end address
    READ_FAULT,  // a load from an unmapped address
    WRITE_FAULT, // a store to an unmapped address
    ROM_WRITE,   // a store to read-only memory (Unicorn stops; ThumbCore reports it and goes on)
    UNALIGNED,   // ThumbCore only: an access that must be aligned was not
    OTHER,       // anything else (`detail` says what)
};

struct Outcome {
    Ending ending = Ending::OTHER;
    std::string detail;
    uint32_t fault_pc = 0;      // ThumbCore: the instruction that faulted
    uint32_t fault_address = 0; // the address it accessed
    State state;
};

const char* ending_name(Ending e);

class Engine {
  public:
    virtual ~Engine() = default;
    // The host copy of the region that starts at `base` (as given to the constructor).
    uint8_t* memory(uint32_t base);
    uint32_t region_size(uint32_t base) const;
    // The owner changed code bytes in [address, address + size).
    virtual void code_changed(uint32_t address, uint32_t size) = 0;
    // Runs from `from` until PC reaches `end` (a BKPT must be there for ThumbCore).
    virtual Outcome run(const State& from, uint32_t end) = 0;

  protected:
    explicit Engine(const std::vector<Region>& regions);
    std::vector<Region> regions_;
    std::vector<std::vector<uint8_t>> memory_;
};

// Unicorn 2 as a Cortex-M3. After a fault its PC is the start of the translated block, not the
// instruction: a fault is placed by running up to the instruction and then that one alone. A
// block it translated for one end address may run past another one after a fault in it: the
// owner drops the code of a run (code_changed) before running it again to another end.
class UnicornEngine : public Engine {
  public:
    explicit UnicornEngine(const std::vector<Region>& regions);
    ~UnicornEngine() override;
    void code_changed(uint32_t address, uint32_t size) override;
    Outcome run(const State& from, uint32_t end) override;
    // Runs CLREX (from a page of its own) so that the exclusive monitor is closed.
    void close_monitor();

    struct Hooks;

  private:
    uc_struct* uc_ = nullptr;
    uint32_t fault_address_ = 0;
    int interrupt_ = -1;
    std::vector<uint8_t> stub_;
};

class CoreEngine : public Engine, public ThumbCore::Hooks {
  public:
    explicit CoreEngine(const std::vector<Region>& regions);
    void code_changed(uint32_t address, uint32_t size) override;
    Outcome run(const State& from, uint32_t end) override;
    ThumbCore& core() { return core_; }

    struct RomWrite {
        uint32_t pc, address;
        unsigned size;
        uint32_t value;
    };
    const std::vector<RomWrite>& rom_writes() const { return rom_writes_; }

  private:
    void block(uint32_t address, uint32_t size) override;
    uint32_t device_read(void* device, uint32_t address, unsigned size) override;
    void device_write(void* device, uint32_t address, unsigned size, uint32_t value) override;
    void rom_write(uint32_t address, unsigned size, uint32_t value) override;

    ThumbCore core_;
    unsigned blocks_ = 0;
    std::vector<RomWrite> rom_writes_;
    std::string device_calls_;
};

// The registers and compared xPSR bits in which two end states differ, the first one first;
// empty when they agree.
std::string state_differences(const State& unicorn, const State& core);
// The first byte at which two copies of a region differ, as text; empty when equal.
std::string memory_differences(const uint8_t* unicorn, const uint8_t* core, uint32_t base, uint32_t size);
std::string state_text(const State& s);

// The code of an ELF image's .text: [begin, end) ranges its mapping symbols ($t, $d) mark as
// Thumb code.
struct CodeRange {
    uint32_t begin, end;
};
std::vector<CodeRange> thumb_code_ranges(const std::string& elf_path);

} // namespace qxsim::diff
