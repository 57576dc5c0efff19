// What ThumbCore promises its owner beyond the instruction set, where Unicorn is no judge: the
// device calls, abort_instruction() and stop() from them, stores to read-only memory, the faults
// and their addresses, the alignment faults, exception returns, the stops and their PCs, the
// blocks the owner sees, code that changes, and the banked stack pointers.
#include "sim/cpu/thumb_core.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qxsim {
namespace {

// Bit 24 of xPSR, the Thumb state bit. With it clear run() returns INVALID_STATE before the first
// instruction, so a test that writes XPSR and then expects code to run has to include it.
constexpr uint32_t XPSR_T = 1u << 24;
// The IT state lies in two pieces of xPSR: IT[1:0] in bits 26:25 (0x0600'0000) and IT[7:2] in bits
// 15:10 (0x0000'FC00).
constexpr uint32_t XPSR_IT = 0x0600'FC00;
constexpr uint32_t FLASH = 0x0800'0000, SRAM = 0x2000'0000, DEVICE = 0x4000'0000;
// The fault tests depend on the SRAM ending at SRAM + SRAM_SIZE with nothing mapped behind it, and
// on nothing being mapped just below SRAM.
constexpr uint32_t CODE_SIZE = 0x4000, SRAM_SIZE = 0x4000, DEVICE_SIZE = 0x400;
// Must stay outside the flash, the SRAM and the device window that SetUp() maps, or the fault
// tests would find memory here.
constexpr uint32_t UNMAPPED = 0x6000'0000;
// The initial main stack pointer, in the middle of the SRAM. The tests with a process stack put it
// at SRAM + 0x3000 or higher, so a push on one stack can't overwrite the other.
constexpr uint32_t STACK = SRAM + 0x2000;
// run() returns at this instruction with PC already past it, so a test can place one in the middle
// of a program, look at the state, and go on with another run().
constexpr uint16_t WFI = 0xBF30;

using Regs = std::vector<std::pair<unsigned, uint32_t>>;

// One hook call as the fixture logged it. Tests build the list they expect and compare it with
// calls_, which checks number, order and content of the calls together.
struct Call {
    // The order matters: operator<< uses the value as an index into KINDS.
    enum Kind : uint8_t { READ, WRITE, ROM } kind;
    uint32_t address;
    unsigned size;
    uint32_t value;
    uint32_t pc; // current_pc() during the call

    // Compares all five fields, pc included, so each comparison of calls also checks what
    // current_pc() returned inside the hook.
    bool operator==(const Call&) const = default;
};

// GoogleTest finds this operator through the namespace of Call and prints readable calls, not raw
// bytes, when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    static const char* const KINDS[3] = {"read", "write", "rom_write"};
    char text[96];
    // The casts make the arguments match %x also where uint32_t is not unsigned int. snprintf cuts
    // the text at the buffer size, so a longer format loses its end but does not overrun.
    std::snprintf(text, sizeof text, "%s(0x%08x, %u, 0x%08x) at 0x%08x", KINDS[c.kind], unsigned(c.address),
                  c.size, unsigned(c.value), unsigned(c.pc));
    return os << text;
}

// What the device returns: a different value for every address and size.
uint32_t device_value(uint32_t address, unsigned size) {
    // The multiplier is odd, so the product modulo 2^32 differs for every address, and so does the
    // word. A read from the wrong address therefore shows up as a wrong register value.
    const uint32_t v = 0x8A5C'3E71u ^ (address * 0x9E37'79B1u);
    // Narrow reads keep the low bits: size 2 gives the mask 0xFFFF, size 1 gives 0xFF. Size 4 is
    // handled apart because shifting a 32-bit value by 32 is undefined.
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

// Flips the sign bit and subtracts its weight. For 8 bits, 0x80 becomes 0x00 - 0x80 = 0xFFFF'FF80,
// and 0x7F becomes 0xFF - 0x80 = 0x7F. The bits of v above `bits` must be zero, which
// device_value() ensures for its narrow sizes.
uint32_t sign_extend(uint32_t v, unsigned bits) {
    const uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

// The fixture is both the owner of the core and its hooks: the core calls block(), device_read(),
// device_write() and rom_write() here, and these log the call before they pass control to a test's
// lambda. GoogleTest builds a new fixture for each test, but the cases in one test's loop share
// it, so registers, memory and logs carry over from case to case unless they are set or cleared.
class ThumbCoreDiffContract : public ::testing::Test, public ThumbCore::Hooks {
  protected:
    // The core works directly on the bytes of this vector and of sram_, so neither may be resized
    // once SetUp() has mapped them.
    std::vector<uint8_t> flash_ = std::vector<uint8_t>(CODE_SIZE, 0xFF);
    std::vector<uint8_t> sram_ = std::vector<uint8_t>(SRAM_SIZE, 0);
    // Only its address counts: it is the handle given to map_device(), and the hooks check that
    // the same pointer comes back.
    int device_ = 0;
    ThumbCore core_{*this};

    std::vector<Call> calls_;
    std::vector<std::pair<uint32_t, uint32_t>> blocks_;
    std::function<void(size_t)> on_device_; // with the index of the call in calls_
    // Runs from block(), before the instructions of that block; it may stop the core or move PC.
    std::function<void(uint32_t, uint32_t)> on_block_;

    void SetUp() override {
        // The last two arguments are writable and executable, in that order: flash is read-only
        // code, and the SRAM can also hold code.
        core_.map_memory(FLASH, CODE_SIZE, flash_.data(), false, true);
        core_.map_memory(SRAM, SRAM_SIZE, sram_.data(), true, true);
        core_.map_device(DEVICE, DEVICE_SIZE, &device_);
        core_.set_reg(ThumbCore::XPSR, XPSR_T);
        core_.set_reg(ThumbCore::SP, STACK);
        // A pattern, not zeros, so that a stray store or a load from the wrong place is visible.
        // Bytes 0, 1 and 2 are 3, 10 and 17; as 7 is odd, the values repeat only after 256 bytes.
        for (uint32_t i = 0; i < SRAM_SIZE; ++i) {
            sram_[i] = uint8_t(i * 7 + 3);
        }
    }

    // Maps a target address to the byte behind it. The address must lie in the flash or the SRAM,
    // since there is no check: everything from SRAM upwards indexes sram_, the rest flash_.
    uint8_t* host(uint32_t address) {
        return address >= SRAM ? &sram_[address - SRAM] : &flash_[address - FLASH];
    }
    void load(const std::vector<uint16_t>& code, uint32_t at = FLASH) {
        std::memcpy(host(at), code.data(), code.size() * 2);
        // The copy goes past the core, which may still hold blocks decoded from the old bytes;
        // without this call it could run those. The length is in bytes, two for each halfword.
        core_.invalidate(at, uint32_t(code.size() * 2));
    }
    // The code, then a WFI that ends the run after it.
    void load_then_wfi(std::vector<uint16_t> code) {
        // `code` is a copy, so the case tables stay as they are.
        code.push_back(WFI);
        load(code);
    }
    // Writes the bytes directly, with no hook, no permission check and no invalidation. That is
    // enough for data; code has to go through load().
    void put32(uint32_t address, uint32_t value) { std::memcpy(host(address), &value, 4); }
    uint32_t get32(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, host(address), 4);
        return v;
    }
    void set(const Regs& regs) {
        // The registers are written in the order given, which matters when one of them, such as
        // CONTROL or XPSR, decides which stack pointer SP stands for.
        for (const auto& [r, v] : regs) {
            core_.set_reg(r, v);
        }
    }
    CoreStop run_at(uint32_t pc) {
        // Only PC is set; flags, IT state and the other registers stay as they were. To go on
        // after a stop, tests call core_.run() directly.
        core_.set_reg(ThumbCore::PC, pc);
        return core_.run();
    }
    // Copies every register the core numbers, including the banked stack pointers and the masks,
    // so that a comparison also finds side effects a test did not think of.
    std::array<uint32_t, ThumbCore::REG_COUNT> snapshot() const {
        std::array<uint32_t, ThumbCore::REG_COUNT> r{};
        for (unsigned i = 0; i < ThumbCore::REG_COUNT; ++i) {
            r[i] = core_.reg(i);
        }
        return r;
    }
    // The registers that differ from `before`, but PC (for the messages).
    std::string changed(const std::array<uint32_t, ThumbCore::REG_COUNT>& before) const {
        std::string text;
        for (unsigned i = 0; i < ThumbCore::REG_COUNT; ++i) {
            if (i != ThumbCore::PC && core_.reg(i) != before[i]) {
                text += "reg " + std::to_string(i) + " ";
            }
        }
        return text;
    }

    void block(uint32_t address, uint32_t size) override {
        // Logged before the lambda runs, so a block that the lambda stops or leaves is in blocks_
        // too.
        blocks_.push_back({address, size});
        if (on_block_) {
            on_block_(address, size);
        }
    }
    uint32_t device_read(void* device, uint32_t address, unsigned size) override {
        EXPECT_EQ(device, &device_);
        const uint32_t v = device_value(address, size);
        // Logged before on_device_ runs, so the call's index is valid there and an aborted access
        // still appears in calls_.
        calls_.push_back({Call::READ, address, size, v, core_.current_pc()});
        if (on_device_) {
            on_device_(calls_.size() - 1);
        }
        // The value is returned even when on_device_ aborted the instruction; the abort tests
        // check that it then does not reach a register.
        return v;
    }
    void device_write(void* device, uint32_t address, unsigned size, uint32_t value) override {
        EXPECT_EQ(device, &device_);
        calls_.push_back({Call::WRITE, address, size, value, core_.current_pc()});
        if (on_device_) {
            on_device_(calls_.size() - 1);
        }
    }
    void rom_write(uint32_t address, unsigned size, uint32_t value) override {
        // Does not call on_device_, so a lambda there sees reads and writes of the device only.
        calls_.push_back({Call::ROM, address, size, value, core_.current_pc()});
    }
};

// --- device accesses ---------------------------------------------------------------------------

struct DeviceCase {
    const char* name;
    std::vector<uint16_t> code; // then WFI
    Regs regs;
    std::vector<Call> calls; // in order; a read's value is device_value()
    // Only the registers named here are checked. An empty list checks the calls alone.
    Regs after;
};

// The expected value comes from the same function the hook uses, so both sides agree by
// construction. The default pc suits an access by the first instruction of a program at FLASH.
Call rd(uint32_t offset, unsigned size, uint32_t pc = FLASH) {
    return {Call::READ, DEVICE + offset, size, device_value(DEVICE + offset, size), pc};
}
// `value` is what the hook should receive, already cut to the access size: STRB of 0x11223344 is
// expected as 0x44.
Call wr(uint32_t offset, unsigned size, uint32_t value, uint32_t pc = FLASH) {
    return {Call::WRITE, DEVICE + offset, size, value, pc};
}

// Runs each program to its WFI and compares the whole call log, so an extra, missing, split or
// reordered access fails as well as a wrong one.
TEST_F(ThumbCoreDiffContract, DeviceAccessesAreOneCallEachInProgramOrder) {
    const uint32_t D = DEVICE;
    // The expected addresses include the addressing mode. The LDRSH with #-2 and writeback reads D
    // + 0x0E and leaves that in r1, while the post-indexed LDR reads D + 0x10 and leaves D + 0x14.
    // STMDB of two registers from D + 0x10 starts at D + 0x08 and goes upwards. In the last case
    // CMP sets Z, NE fails, and no call may be made.
    const DeviceCase cases[] = {
        {"ldr r0, [r1]", {0x6808}, {{1, D + 0x10}}, {rd(0x10, 4)}, {{0, device_value(D + 0x10, 4)}}},
        {"ldrh r0, [r1, #2]", {0x8848}, {{1, D + 0x10}}, {rd(0x12, 2)}, {{0, device_value(D + 0x12, 2)}}},
        {"ldrsb r0, [r1, r2]",
         {0x5688},
         {{1, D + 0x10}, {2, 3}},
         {rd(0x13, 1)},
         {{0, sign_extend(device_value(D + 0x13, 1), 8)}}},
        {"ldrsh.w r0, [r1, #-2]!",
         {0xF931, 0x0D02},
         {{1, D + 0x10}},
         {rd(0x0E, 2)},
         {{0, sign_extend(device_value(D + 0x0E, 2), 16)}, {1, D + 0x0E}}},
        {"ldr.w r0, [r1], #4", {0xF851, 0x0B04}, {{1, D + 0x10}}, {rd(0x10, 4)}, {{1, D + 0x14}}},
        {"str r0, [r1]", {0x6008}, {{0, 0x11223344}, {1, D + 0x10}}, {wr(0x10, 4, 0x11223344)}, {}},
        {"strb r0, [r1, #1]", {0x7048}, {{0, 0x11223344}, {1, D + 0x10}}, {wr(0x11, 1, 0x44)}, {}},
        {"strh.w r0, [r1, #6]",
         {0xF8A1, 0x0006},
         {{0, 0x11223344}, {1, D + 0x10}},
         {wr(0x16, 2, 0x3344)},
         {}},
        {"ldm r1!, {r2, r3, r4}",
         {0xC91C},
         {{1, D + 0x10}},
         {rd(0x10, 4), rd(0x14, 4), rd(0x18, 4)},
         {{1, D + 0x1C},
          {2, device_value(D + 0x10, 4)},
          {3, device_value(D + 0x14, 4)},
          {4, device_value(D + 0x18, 4)}}},
        {"stmdb r1!, {r2, r3}",
         {0xE921, 0x000C},
         {{1, D + 0x10}, {2, 0xA}, {3, 0xB}},
         {wr(0x08, 4, 0xA), wr(0x0C, 4, 0xB)},
         {{1, D + 0x08}}},
        {"ldrd r2, r3, [r1, #8]",
         {0xE9D1, 0x2302},
         {{1, D + 0x10}},
         {rd(0x18, 4), rd(0x1C, 4)},
         {{2, device_value(D + 0x18, 4)}, {3, device_value(D + 0x1C, 4)}}},
        {"push {r0, r1} onto a device",
         {0xB403},
         {{0, 1}, {1, 2}, {ThumbCore::SP, D + 0x100}},
         {wr(0xF8, 4, 1), wr(0xFC, 4, 2)},
         {{ThumbCore::SP, D + 0xF8}}},
        {"cmp r0, r0; it ne; ldrne r0, [r1]: skipped",
         {0x4280, 0xBF18, 0x6808},
         {{0, 5}, {1, D}},
         {},
         {{0, 5}}},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the log, so it has to be empty before each run.
        calls_.clear();
        load_then_wfi(c.code);
        set(c.regs);
        EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
        EXPECT_EQ(calls_, c.calls);
        for (const auto& [r, v] : c.after) {
            EXPECT_EQ(core_.reg(r), v) << "register " << r;
        }
    }
}

// --- abort_instruction() and stop() from a device call ------------------------------------------

struct AbortCase {
    const char* name;
    std::vector<uint16_t> code; // then WFI
    Regs regs;
    // Counts from 0 within the case, as calls_ is cleared first; 1 means the second access of a
    // multiple load or store.
    size_t abort_at; // the device call that aborts
    // In bytes from FLASH; also where PC must be after the abort.
    uint32_t offset; // of the aborted instruction
    unsigned done;   // instructions completed before it
    // PC is not listed, as the test derives it from `offset`.
    Regs after;      // registers the completed instructions changed
    std::vector<Call> calls;
};

// An abort must leave every register as it was before the instruction, so that the owner can run
// it again. For LDM aborted at its second read this means that neither r2, already read, nor the
// base r1 may change.
TEST_F(ThumbCoreDiffContract, AbortedInstructionHasNoEffectAndPcStaysAtIt) {
    const uint32_t D = DEVICE;
    // In the last case MOVS r5, #7 completes first. It clears the N and Z flags that the case sets
    // beforehand, so xPSR is expected as plain XPSR_T, PC at FLASH + 2 and the count one higher.
    const AbortCase cases[] = {
        {"ldr.w r0, [r1], #4", {0xF851, 0x0B04}, {{1, D + 0x10}}, 0, 0, 0, {}, {rd(0x10, 4)}},
        {"ldm r1!, {r2, r3, r4}: the second read",
         {0xC91C},
         {{1, D + 0x10}},
         1,
         0,
         0,
         {},
         {rd(0x10, 4), rd(0x14, 4)}},
        {"stmia r1!, {r2, r3}: the second write (the first stays made)",
         {0xC10C},
         {{1, D + 0x10}, {2, 5}, {3, 6}},
         1,
         0,
         0,
         {},
         {wr(0x10, 4, 5), wr(0x14, 4, 6)}},
        {"pop {r4, r5}: the second read",
         {0xBC30},
         {{ThumbCore::SP, D + 0x100}},
         1,
         0,
         0,
         {},
         {rd(0x100, 4), rd(0x104, 4)}},
        {"movs r5, #7; ldr r0, [r1]: after a completed instruction",
         {0x2507, 0x6808},
         {{1, D + 0x10}, {ThumbCore::XPSR, XPSR_T | 0xC000'0000}},
         0,
         2,
         1,
         {{5, 7}, {ThumbCore::XPSR, XPSR_T}},
         {rd(0x10, 4, FLASH + 2)}},
    };
    for (const AbortCase& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        load_then_wfi(c.code);
        set(c.regs);
        const size_t abort_at = c.abort_at;
        // Captures a local of this loop pass by reference, so the hook has to be removed before
        // the pass ends.
        on_device_ = [&](size_t index) {
            if (index == abort_at) {
                core_.abort_instruction();
            }
        };
        // Taken after the case's registers are set and before the run; the changes of completed
        // instructions and the new PC are then put in.
        auto expected = snapshot();
        for (const auto& [r, v] : c.after) {
            expected[r] = v;
        }
        // The counter is not reset between cases, so only the difference means anything.
        const uint64_t count = core_.instructions();
        EXPECT_EQ(run_at(FLASH), CoreStop::ABORTED);
        EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH + c.offset);
        EXPECT_EQ(core_.instructions(), count + c.done);
        expected[ThumbCore::PC] = FLASH + c.offset;
        EXPECT_EQ(snapshot(), expected) << "changed: " << changed(expected);
        // The aborted access is the last one in the list: the remaining registers of an LDM or STM
        // must cause no further call.
        EXPECT_EQ(calls_, c.calls);
        on_device_ = nullptr;
    }
}

// Aborts the first instruction in an IT block and then resumes. If the abort lost or advanced the
// IT state, the retried LDREQ and the MOVEQ after it would run under the wrong condition.
TEST_F(ThumbCoreDiffContract, AbortInsideAnItBlockKeepsTheItState) {
    // cmp r0, r0; itt eq; ldreq r2, [r1]; moveq r3, #1; wfi
    load({0x4280, 0xBF04, 0x680A, 0x2301, WFI});
    set({{0, 9}, {1, DEVICE + 0x20}, {2, 0}, {3, 0}});
    on_device_ = [&](size_t) { core_.abort_instruction(); };
    EXPECT_EQ(run_at(FLASH), CoreStop::ABORTED);
    // CMP and ITT are two bytes each, so the LDREQ is at offset 4.
    EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH + 4);
    // After ITT EQ the IT state is 0x04 (EQ, one more instruction after this one): IT[7:2] in
    // xPSR bits 15:10.
    EXPECT_EQ(core_.reg(ThumbCore::XPSR) & XPSR_IT, 0x0400u);
    EXPECT_EQ(core_.reg(2), 0u);
    // Without the hook the same load now completes. run() goes on from the PC and IT state that
    // the abort left, with nothing restored by the test.
    on_device_ = nullptr;
    EXPECT_EQ(core_.run(), CoreStop::WFI);
    EXPECT_EQ(core_.reg(2), device_value(DEVICE + 0x20, 4));
    EXPECT_EQ(core_.reg(3), 1u);
    // The mask takes the IT bits and the flags N, Z, C, V and Q. 9 - 9 is zero without a borrow,
    // which sets Z (bit 30) and C (bit 29): 0x6000'0000.
    EXPECT_EQ(core_.reg(ThumbCore::XPSR) & (XPSR_IT | 0xF800'0000u), 0x6000'0000u)
        << "Z and C from the CMP, no IT state";
}

// In contrast to abort_instruction(), stop() takes effect after the current instruction: its
// result is written, PC moves past it, and the next instruction does not run.
TEST_F(ThumbCoreDiffContract, StopFromADeviceCallCompletesTheInstruction) {
    // ldr r0, [r1]; movs r6, #1; wfi
    load({0x6808, 0x2601, WFI});
    set({{1, DEVICE + 0x10}, {6, 0}});
    on_device_ = [&](size_t) { core_.stop(); };
    EXPECT_EQ(run_at(FLASH), CoreStop::STOPPED);
    EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH + 2);
    EXPECT_EQ(core_.reg(0), device_value(DEVICE + 0x10, 4));
    // The MOVS is in the same block as the load, so the stop must act between two instructions and
    // not only at the end of a block.
    EXPECT_EQ(core_.reg(6), 0u);
    on_device_ = nullptr;
    EXPECT_EQ(core_.run(), CoreStop::WFI);
    EXPECT_EQ(core_.reg(6), 1u);

    // ldm r1!, {r2, r3, r4}: stopped at the first read, all three are made
    calls_.clear();
    load({0xC91C, WFI});
    set({{1, DEVICE + 0x10}});
    on_device_ = [&](size_t index) {
        if (index == 0) {
            core_.stop();
        }
    };
    EXPECT_EQ(run_at(FLASH), CoreStop::STOPPED);
    EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH + 2);
    EXPECT_EQ(calls_, (std::vector<Call>{rd(0x10, 4), rd(0x14, 4), rd(0x18, 4)}));
    // Writeback is complete too: 0x10 plus three words is 0x1C.
    EXPECT_EQ(core_.reg(1), DEVICE + 0x1C);
    EXPECT_EQ(core_.reg(4), device_value(DEVICE + 0x18, 4));
}

// The counter has to be exact in the middle of a block, since an owner may derive time from it in
// a device call. The LDR comes after two instructions and sees before + 2; the STR sees before +
// 3.
TEST_F(ThumbCoreDiffContract, DuringADeviceCallTheCountHoldsTheInstructionsBeforeIt) {
    // movs r5, #1; movs r6, #2; ldr r0, [r1]; str r0, [r1, #4]; wfi
    load({0x2501, 0x2602, 0x6808, 0x6048, WFI});
    set({{1, DEVICE + 0x10}});
    std::vector<uint64_t> counts;
    on_device_ = [&](size_t) { counts.push_back(core_.instructions()); };
    const uint64_t before = core_.instructions();
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(counts, (std::vector<uint64_t>{before + 2, before + 3}));
    on_device_ = nullptr;
}

// --- stores to read-only memory ---------------------------------------------------------------------

TEST_F(ThumbCoreDiffContract, StoreToReadOnlyMemoryReportsItAndLeavesTheBytes) {
    // Far enough behind the programs at FLASH that a store which did get through would not change
    // the running code.
    const uint32_t R = FLASH + 0x800;
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
        Call call;
    } cases[] = {
        {"str r0, [r1]", {0x6008}, {Call::ROM, R, 4, 0x11223344, FLASH}},
        {"strb r0, [r1, #1]", {0x7048}, {Call::ROM, R + 1, 1, 0x44, FLASH}},
        {"strh.w r0, [r1, #6]", {0xF8A1, 0x0006}, {Call::ROM, R + 6, 2, 0x3344, FLASH}},
        {"movs r6, #1; str r0, [r1]", {0x2601, 0x6008}, {Call::ROM, R, 4, 0x11223344, FLASH + 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        std::vector<uint16_t> code = c.code;
        code.push_back(0x2701); // movs r7, #1: execution goes on after the store
        load_then_wfi(code);
        // Copied after load_then_wfi(), which itself changes flash_.
        const std::vector<uint8_t> before = flash_;
        set({{0, 0x11223344}, {1, R}, {7, 0}});
        EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
        // Exactly one report, with the value cut to the store's size and the PC of the store.
        EXPECT_EQ(calls_, std::vector<Call>{c.call});
        EXPECT_EQ(flash_, before);
        EXPECT_EQ(core_.reg(7), 1u);
    }

    // stmia r1!, {r2, r3}: both words reported, none written
    calls_.clear();
    load({0xC10C, WFI});
    const std::vector<uint8_t> before = flash_;
    set({{1, R}, {2, 5}, {3, 6}});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(flash_, before);
    // The base is still written back: to the program the store looks as if it had succeeded.
    EXPECT_EQ(core_.reg(1), R + 8);
    // Adds up bytes, not calls, so the test does not fix how the core divides the two words among
    // its reports. They must lie within the eight bytes at R and add up to 8.
    unsigned bytes = 0;
    for (const Call& call : calls_) {
        EXPECT_EQ(call.kind, Call::ROM);
        EXPECT_TRUE(call.address >= R && call.address + call.size <= R + 8) << call;
        bytes += call.size;
    }
    EXPECT_EQ(bytes, 8u);
}

// --- faults ------------------------------------------------------------------------------------------

TEST_F(ThumbCoreDiffContract, AccessToUnmappedMemoryFaultsAtTheInstructionWithTheAddress) {
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
        Regs regs;
        CoreStop stop;
        // The first unmapped word, not the start of the transfer. LDM from 8 bytes before the
        // SRAM's end has two good words and faults at SRAM + SRAM_SIZE; STMDB of two registers
        // from SRAM + 4 starts at SRAM - 4 and faults there.
        uint32_t address;
        unsigned size;
    } cases[] = {
        {"ldr r0, [r1]", {0x6808}, {{1, UNMAPPED}}, CoreStop::READ_FAULT, UNMAPPED, 4},
        {"ldrh r0, [r1, #2]", {0x8848}, {{1, UNMAPPED}}, CoreStop::READ_FAULT, UNMAPPED + 2, 2},
        {"strb r0, [r1, #1]", {0x7048}, {{1, UNMAPPED}}, CoreStop::WRITE_FAULT, UNMAPPED + 1, 1},
        {"ldr.w r0, [r1, #4]!", {0xF851, 0x0F04}, {{1, UNMAPPED}}, CoreStop::READ_FAULT, UNMAPPED + 4, 4},
        // A multiple access faults at its first word that is not mapped.
        {"push {r0, r1} below the SRAM",
         {0xB403},
         {{ThumbCore::SP, SRAM}},
         CoreStop::WRITE_FAULT,
         SRAM - 8,
         4},
        {"ldm r1!, {r2, r3, r4} across the end of the SRAM",
         {0xC91C},
         {{1, SRAM + SRAM_SIZE - 8}},
         CoreStop::READ_FAULT,
         SRAM + SRAM_SIZE,
         4},
        {"stmia r1!, {r2, r3} across the end of the SRAM",
         {0xC10C},
         {{1, SRAM + SRAM_SIZE - 4}},
         CoreStop::WRITE_FAULT,
         SRAM + SRAM_SIZE,
         4},
        {"stmdb r1!, {r2, r3} from the start of the SRAM",
         {0xE921, 0x000C},
         {{1, SRAM + 4}},
         CoreStop::WRITE_FAULT,
         SRAM - 4,
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tested instruction is at offset 2 in either width: a 32-bit one takes both middle
        // halfwords, a 16-bit one is followed by a WFI in the spare place. PC at FLASH + 2 then
        // shows that the fault belongs to it and not to the start of the block.
        load({0x2701, c.code[0], c.code.size() > 1 ? c.code[1] : WFI, WFI}); // movs r7, #1 first
        set(c.regs);
        set({{7, 0}});
        const std::vector<uint8_t> sram = sram_;
        EXPECT_EQ(run_at(FLASH), c.stop);
        EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH + 2);
        EXPECT_EQ(core_.fault_address(), c.address);
        EXPECT_EQ(core_.fault_size(), c.size);
        EXPECT_EQ(core_.reg(7), 1u);
        for (const auto& [r, v] : c.regs) {
            EXPECT_EQ(core_.reg(r), v) << "register " << r << " changed";
        }
        // For the STMIA across the end, the first word is in mapped memory, and it must not be
        // written either. This differs from a device, where an access already made can't be taken
        // back.
        EXPECT_EQ(sram_, sram);
    }

    // A branch to unmapped memory faults at the fetch.
    load({0x4700}); // bx r0
    set({{0, UNMAPPED | 1}});
    // BX moves bit 0 of the target into T, so the fault is reported at the even address, with PC
    // at the target and not at the branch.
    EXPECT_EQ(run_at(FLASH), CoreStop::FETCH_FAULT);
    EXPECT_EQ(core_.reg(ThumbCore::PC), UNMAPPED);
}

// The addresses are all within the SRAM, so alignment is the only reason to fault. LDREXH needs an
// even address; the others need a multiple of 4.
TEST_F(ThumbCoreDiffContract, MisalignedMultipleDualAndExclusiveAccessesFault) {
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
        uint32_t address;
    } cases[] = {
        {"ldm.w r1, {r2, r3}", {0xE891, 0x000C}, SRAM + 0x102},
        {"stmia r1!, {r2, r3}", {0xC10C}, SRAM + 0x101},
        {"ldrd r2, r3, [r1]", {0xE9D1, 0x2300}, SRAM + 0x106},
        {"strd r2, r3, [r1]", {0xE9C1, 0x2300}, SRAM + 0x103},
        {"ldrex r0, [r1]", {0xE851, 0x0F00}, SRAM + 0x102},
        {"strex r0, r2, [r1]", {0xE841, 0x2000}, SRAM + 0x101},
        {"ldrexh r0, [r1]", {0xE8D1, 0x0F5F}, SRAM + 0x101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load_then_wfi(c.code);
        set({{0, 0x55}, {1, c.address}, {2, 0x12345678}, {3, 0x9ABCDEF0}});
        const std::vector<uint8_t> sram = sram_;
        const auto before = snapshot();
        EXPECT_EQ(run_at(FLASH), CoreStop::UNALIGNED);
        EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH);
        auto expected = before;
        // The snapshot holds the PC from before run_at(), so it is replaced; everything else has
        // to match, including r1 where the instruction would write it back.
        expected[ThumbCore::PC] = FLASH;
        EXPECT_EQ(snapshot(), expected) << "changed: " << changed(expected);
        EXPECT_EQ(sram_, sram);
    }
}

TEST_F(ThumbCoreDiffContract, WordAndHalfwordAccessesMayBeMisaligned) {
    // In little-endian order the bytes from 0x100 are 11 22 33 44 55 66 and so on. The word at
    // 0x101 is therefore 0x55443322, and the halfword at 0x103 is 0x5544.
    put32(SRAM + 0x100, 0x44332211);
    put32(SRAM + 0x104, 0x88776655);
    put32(SRAM + 0x108, 0xCCBBAA99);
    // ldr r0, [r1]; ldrh r2, [r1, #2]; ldrd r4, r5, [r3]; wfi
    load({0x6808, 0x884A, 0xE9D3, 0x4500, WFI});
    set({{1, SRAM + 0x101}, {3, SRAM + 0x104}});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(0), 0x55443322u);
    EXPECT_EQ(core_.reg(2), 0x5544u);
    EXPECT_EQ(core_.reg(4), 0x88776655u) << "LDRD needs word alignment only";
    EXPECT_EQ(core_.reg(5), 0xCCBBAA99u);
}

// --- exception returns ----------------------------------------------------------------------------

TEST_F(ThumbCoreDiffContract, PcWrittenWithAnExcReturnValueStopsWithThatValue) {
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
        Regs regs;
        // The value written, with bit 0 cleared: 0xFFFF'FFF9 is read back as 0xFFFF'FFF8.
        uint32_t pc;
        Regs after;
    } cases[] = {
        {"bx r0", {0x4700}, {{0, 0xFFFF'FFF9}}, 0xFFFF'FFF8, {}},
        {"bx r0 at the lowest such value", {0x4700}, {{0, 0xF000'0001}}, 0xF000'0000, {}},
        {"pop {r4, pc}",
         {0xBD10},
         {{ThumbCore::SP, SRAM + 0x200}},
         0xFFFF'FFFC,
         {{4, 0x1234}, {ThumbCore::SP, SRAM + 0x208}}},
        {"ldr.w pc, [r1]", {0xF8D1, 0xF000}, {{1, SRAM + 0x300}}, 0xFFFF'FFF0, {}},
        {"ldm.w r1!, {r2, pc}",
         {0xE8B1, 0x8004},
         {{1, SRAM + 0x310}},
         0xFFFF'FFF8,
         {{1, SRAM + 0x318}, {2, 7}}},
    };
    // Stack and table words for the loading cases. POP takes 0x1234 into r4 and 0xFFFF'FFFD into
    // PC, and SP moves up by 8 to SRAM + 0x208.
    put32(SRAM + 0x200, 0x1234);
    put32(SRAM + 0x204, 0xFFFF'FFFD);
    put32(SRAM + 0x300, 0xFFFF'FFF1);
    put32(SRAM + 0x310, 7);
    put32(SRAM + 0x314, 0xFFFF'FFF9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.code);
        // The low bits of xPSR hold the exception number. A nonzero one means handler mode, where
        // the architecture gives these PC values their special meaning.
        core_.set_reg(ThumbCore::XPSR, XPSR_T | 15); // in the SysTick handler
        set(c.regs);
        EXPECT_EQ(run_at(FLASH), CoreStop::EXC_RETURN);
        EXPECT_EQ(core_.reg(ThumbCore::PC), c.pc);
        for (const auto& [r, v] : c.after) {
            EXPECT_EQ(core_.reg(r), v) << "register " << r;
        }
    }

    // Just below that range it is an ordinary branch (here to unmapped memory).
    load({0x4700});
    set({{0, 0xEFFF'FFFF}});
    // The core is still in handler mode here, so the value alone makes the difference.
    EXPECT_EQ(run_at(FLASH), CoreStop::FETCH_FAULT);
    EXPECT_EQ(core_.reg(ThumbCore::PC), 0xEFFF'FFFEu);
}

// --- the stops and their PCs -----------------------------------------------------------------------

TEST_F(ThumbCoreDiffContract, EachStopLeavesPcWhereItsReasonSays) {
    struct Case {
        const char* name;
        std::vector<uint16_t> insn;
        CoreStop stop;
        // Counted from FLASH with the leading two-byte MOVS included: 4 is just after a 16-bit
        // instruction, 6 just after a 32-bit one, and 2 is the instruction itself.
        uint32_t pc; // offset
    } cases[] = {
        {"wfi", {0xBF30}, CoreStop::WFI, 4},
        {"wfi.w", {0xF3AF, 0x8003}, CoreStop::WFI, 6},
        {"wfe", {0xBF20}, CoreStop::WFE, 4},
        {"wfe.w", {0xF3AF, 0x8002}, CoreStop::WFE, 6},
        {"svc #5", {0xDF05}, CoreStop::SVC, 4},
        {"bkpt #1", {0xBE01}, CoreStop::BKPT, 2},
        {"udf #0", {0xDE00}, CoreStop::UNDEFINED, 2},
        {"udf.w #0", {0xF7F0, 0xA000}, CoreStop::UNDEFINED, 2},
        {"mrc p15, 0, r0, c1, c0, 0", {0xEE11, 0x0F10}, CoreStop::COPROCESSOR, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> code = {0x2701}; // movs r7, #1
        code.insert(code.end(), c.insn.begin(), c.insn.end());
        code.push_back(0x2702); // movs r7, #2: not reached
        load(code);
        set({{7, 0}});
        EXPECT_EQ(run_at(FLASH), c.stop);
        EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH + c.pc);
        EXPECT_EQ(core_.reg(7), 1u);
    }

    // With EPSR.T clear nothing runs.
    load({0x2701, WFI});
    set({{7, 0}, {ThumbCore::XPSR, 0}});
    EXPECT_EQ(run_at(FLASH), CoreStop::INVALID_STATE);
    EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH);
    EXPECT_EQ(core_.reg(7), 0u);

    // BX to an even address clears T: the fault is at the target.
    load({0x2701, 0x4700});
    set({{0, FLASH + 0x100}, {ThumbCore::XPSR, XPSR_T}});
    // Valid code at the target, so that only the cleared T bit can stop the run. If it did
    // execute, r7 would be 2.
    load({0x2702, WFI}, FLASH + 0x100);
    EXPECT_EQ(run_at(FLASH), CoreStop::INVALID_STATE);
    EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH + 0x100);
    EXPECT_EQ(core_.reg(7), 1u);
}

// --- blocks -----------------------------------------------------------------------------------------

using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(ThumbCoreDiffContract, BlocksEndAfterABranch) {
    // nop; nop; adds r0, #1; b.n +8 (to 0xE); nop x3; nop; wfi
    load({0xBF00, 0xBF00, 0x3001, 0xE002, 0xBF00, 0xBF00, 0xBF00, 0xBF00, WFI});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    // The first block is four halfwords, the branch included: 8 bytes. B.N at offset 6 goes to 6 +
    // 4 + 2 * 2 = 0xE, where a NOP and the WFI make 4 more. The NOPs jumped over never appear.
    EXPECT_EQ(blocks_, (Blocks{{FLASH, 8}, {FLASH + 0xE, 4}}));

    // cmp r0, r0; bne.n (not taken); nop; wfi
    blocks_.clear();
    load({0x4280, 0xD102, 0xBF00, WFI});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    // A conditional branch ends the block even when it is not taken, so the next instruction
    // starts a new one at offset 4.
    EXPECT_EQ(blocks_, (Blocks{{FLASH, 4}, {FLASH + 4, 4}}));
}

// These instructions can change what the owner has to look at next, such as the interrupt masks.
// Ending the block after them gives it a block() call before the next instruction.
TEST_F(ThumbCoreDiffContract, BlocksEndAfterTheSystemInstructions) {
    struct Case {
        const char* name;
        std::vector<uint16_t> insn;
    } cases[] = {
        {"yield", {0xBF10}},
        {"sev", {0xBF40}},
        {"isb", {0xF3BF, 0x8F6F}},
        {"dsb", {0xF3BF, 0x8F4F}},
        {"dmb", {0xF3BF, 0x8F5F}},
        {"cpsie i", {0xB662}},
        {"msr primask, r0", {0xF380, 0x8810}},
        {"msr apsr_nzcvq, r0", {0xF380, 0x8800}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        blocks_.clear();
        std::vector<uint16_t> code = {0xBF00};
        code.insert(code.end(), c.insn.begin(), c.insn.end());
        code.push_back(0xBF00);
        load_then_wfi(code);
        set({{0, 0}});
        EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
        // The leading NOP and the instruction, in bytes: 4 for a 16-bit one, 6 for a 32-bit one
        // such as ISB. The second block is the NOP and the WFI, again 4.
        const uint32_t first = 2 + 2 * uint32_t(c.insn.size());
        EXPECT_EQ(blocks_, (Blocks{{FLASH, first}, {FLASH + first, 4}}));
    }
}

// Straight code that crosses a page boundary is split there: three NOPs fill the last 6 bytes, and
// the fourth NOP with the WFI forms a block in the next page.
TEST_F(ThumbCoreDiffContract, BlocksEndAtThePageEnd) {
    load({0xBF00, 0xBF00, 0xBF00, 0xBF00, WFI}, FLASH + ThumbCore::PAGE - 6);
    EXPECT_EQ(run_at(FLASH + ThumbCore::PAGE - 6), CoreStop::WFI);
    EXPECT_EQ(blocks_, (Blocks{{FLASH + ThumbCore::PAGE - 6, 6}, {FLASH + ThumbCore::PAGE, 4}}));
}

// The core must look at the stop request and at PC again after the hook returns, and before it
// runs anything from the block it announced.
TEST_F(ThumbCoreDiffContract, BlockHookStopsOrRedirectsBeforeTheBlockRuns) {
    load({0x2001, WFI});                // movs r0, #1; wfi
    load({0x2102, WFI}, FLASH + 0x100); // movs r1, #2; wfi
    set({{0, 0}, {1, 0}});
    on_block_ = [&](uint32_t, uint32_t) { core_.stop(); };
    const uint64_t count = core_.instructions();
    EXPECT_EQ(run_at(FLASH), CoreStop::STOPPED);
    EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH);
    EXPECT_EQ(core_.reg(0), 0u);
    // Announcing a block does not count its instructions.
    EXPECT_EQ(core_.instructions(), count);

    blocks_.clear();
    on_block_ = [&](uint32_t address, uint32_t) {
        if (address == FLASH) {
            core_.set_reg(ThumbCore::PC, FLASH + 0x100);
        }
    };
    // Goes on from FLASH, where the stop left PC, so the same block is announced again and this
    // time redirected.
    EXPECT_EQ(core_.run(), CoreStop::WFI);
    EXPECT_EQ(core_.reg(0), 0u) << "the block the hook moved away from ran";
    EXPECT_EQ(core_.reg(1), 2u);
    EXPECT_EQ(core_.reg(ThumbCore::PC), FLASH + 0x104);
    // The abandoned block at FLASH comes first, then the one at the new PC, which gets a call of
    // its own.
    ASSERT_EQ(blocks_.size(), 2u);
    EXPECT_EQ(blocks_[1], (std::pair<uint32_t, uint32_t>{FLASH + 0x100, 4}));
}

// --- code that changes -------------------------------------------------------------------------------

TEST_F(ThumbCoreDiffContract, InvalidatedReadOnlyCodeIsDecodedAgain) {
    load({0x2001, WFI}); // movs r0, #1
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(0), 1u);
    // Replaces the first halfword only; the WFI from the first load is still behind it.
    load({0x2002}); // movs r0, #2 (load() invalidates)
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(0), 2u);
}

TEST_F(ThumbCoreDiffContract, CodeInRamSeesItsOwnStores) {
    const uint32_t code = SRAM + 0x100, target = SRAM + 0x110;
    // The branch is at 0x102 and goes to 0x102 + 4 + 2 * 5 = 0x110, the target.
    load({0x8011, 0xE005}, code); // strh r1, [r2]; b.n target
    load({0x2001, WFI}, target);  // movs r0, #1; wfi
    // Runs the target once so that the core has seen its old code; otherwise the later run could
    // not show a stale block.
    EXPECT_EQ(run_at(target), CoreStop::WFI);
    EXPECT_EQ(core_.reg(0), 1u);
    set({{1, 0x2002}, {2, target}}); // the store makes it movs r0, #2
    // The test does not call invalidate() after the store: for writable memory the core has to
    // notice its own stores.
    EXPECT_EQ(run_at(code), CoreStop::WFI);
    EXPECT_EQ(core_.reg(0), 2u);
}

// The changed bytes are neither at the start nor at the end of the block, so the core has to find
// blocks by the range they cover and not by their start address.
TEST_F(ThumbCoreDiffContract, InvalidatingTheMiddleOfABlockDropsTheBlock) {
    load({0x2001, 0x2101, 0x2201, WFI}); // movs r0, #1; movs r1, #1; movs r2, #1; wfi
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(2), 1u);
    load({0x2202}, FLASH + 4); // movs r2, #2, invalidating only its own two bytes
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(2), 2u);
}

TEST_F(ThumbCoreDiffContract, AMappingReplacesTheCodeOfThePageBefore) {
    load({0x2001, WFI}); // movs r0, #1
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(0), 1u);
    // Has to outlive the runs below, as the core reads the mapped bytes from here.
    std::vector<uint8_t> other(ThumbCore::PAGE, 0xFF);
    const uint16_t code[2] = {0x2003, WFI}; // movs r0, #3
    std::memcpy(other.data(), code, sizeof code);
    // Maps over the first page only, and without invalidate(): the new mapping itself has to drop
    // what was decoded from the old bytes.
    core_.map_memory(FLASH, ThumbCore::PAGE, other.data(), false, true);
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(0), 3u) << "the block decoded from the old page ran";
}

TEST_F(ThumbCoreDiffContract, CodeIsFetchedOnlyFromExecutableMemory) {
    std::vector<uint8_t> data(ThumbCore::PAGE, 0);
    const uint16_t code[2] = {0x2003, WFI}; // movs r0, #3
    std::memcpy(data.data(), code, sizeof code);
    // Writable but not executable. It holds valid code, so a core that ignored the flag would set
    // r0 to 3 and stop at the WFI.
    core_.map_memory(0x2200'0000, ThumbCore::PAGE, data.data(), true, false);
    for (const uint32_t target : {0x2200'0000u, DEVICE}) {
        SCOPED_TRACE(target);
        load({0x4708}); // bx r1
        set({{0, 0}, {1, target | 1}});
        EXPECT_EQ(run_at(FLASH), CoreStop::FETCH_FAULT);
        EXPECT_EQ(core_.reg(ThumbCore::PC), target);
        EXPECT_EQ(core_.reg(0), 0u);
    }
}

// The WFI between LDREX and STREX returns control to the test, which can then close the monitor as
// an owner would between the two.
TEST_F(ThumbCoreDiffContract, ExclusiveMonitorOpensWithLdrexAndClosesForTheOwner) {
    put32(SRAM + 0x400, 0x11111111);
    // ldrex r0, [r1]; wfi; strex r2, r3, [r1]; wfi
    load({0xE851, 0x0F00, WFI, 0xE841, 0x3200, WFI});
    set({{1, SRAM + 0x400}, {3, 0x22222222}});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_TRUE(core_.exclusive_open());
    core_.clear_exclusive(); // as on an exception entry
    // Resumes at the STREX. A result of 1 means that the store was refused, and memory must keep
    // the old word.
    EXPECT_EQ(core_.run(), CoreStop::WFI);
    EXPECT_EQ(core_.reg(2), 1u) << "STREX succeeded with the monitor closed";
    EXPECT_EQ(get32(SRAM + 0x400), 0x11111111u);

    // The same sequence without clear_exclusive(): now the STREX succeeds with result 0, and that
    // closes the monitor by itself.
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.run(), CoreStop::WFI);
    EXPECT_EQ(core_.reg(2), 0u);
    EXPECT_EQ(get32(SRAM + 0x400), 0x22222222u);
    EXPECT_FALSE(core_.exclusive_open());
}

// --- the special registers ---------------------------------------------------------------------------

TEST_F(ThumbCoreDiffContract, MsrAndMrsReachBothStackPointers) {
    // msr psp, r0; mrs r1, psp; mrs r2, msp; wfi
    load({0xF380, 0x8809, 0xF3EF, 0x8109, 0xF3EF, 0x8208, WFI});
    set({{0, SRAM + 0x3000}});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(ThumbCore::PSP), SRAM + 0x3000);
    EXPECT_EQ(core_.reg(1), SRAM + 0x3000);
    EXPECT_EQ(core_.reg(2), STACK);
    // CONTROL is 0, so SP is the main stack pointer, and writing PSP must not move it.
    EXPECT_EQ(core_.reg(ThumbCore::SP), STACK);
    EXPECT_EQ(core_.reg(ThumbCore::MSP), STACK);
}

TEST_F(ThumbCoreDiffContract, ControlSpselSwitchesSpInThreadMode) {
    // The process stack pointer is set up while MSP is still the active one.
    core_.set_reg(ThumbCore::PSP, SRAM + 0x3000);
    // movs r0, #2; msr control, r0; isb; push {r3}; wfi
    load({0x2002, 0xF380, 0x8814, 0xF3BF, 0x8F6F, 0xB408, WFI});
    set({{3, 0xC0FFEE}});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(ThumbCore::CONTROL), 2u);
    // SP and PSP must agree: the push went through the selected pointer and moved it by 4, and MSP
    // stayed at STACK.
    EXPECT_EQ(core_.reg(ThumbCore::SP), SRAM + 0x3000 - 4);
    EXPECT_EQ(core_.reg(ThumbCore::PSP), SRAM + 0x3000 - 4);
    EXPECT_EQ(core_.reg(ThumbCore::MSP), STACK);
    EXPECT_EQ(get32(SRAM + 0x3000 - 4), 0xC0FFEEu);

    // set_reg(CONTROL) switches too, and SP then writes the selected one.
    core_.set_reg(ThumbCore::CONTROL, 0);
    EXPECT_EQ(core_.reg(ThumbCore::SP), STACK);
    core_.set_reg(ThumbCore::CONTROL, 2);
    EXPECT_EQ(core_.reg(ThumbCore::SP), SRAM + 0x3000 - 4);
    // A write to SP goes to the selected bank, so PSP follows and MSP does not.
    core_.set_reg(ThumbCore::SP, SRAM + 0x3800);
    EXPECT_EQ(core_.reg(ThumbCore::PSP), SRAM + 0x3800);
    EXPECT_EQ(core_.reg(ThumbCore::MSP), STACK);
}

TEST_F(ThumbCoreDiffContract, HandlerModeUsesMspAndIgnoresSpselWrites) {
    core_.set_reg(ThumbCore::PSP, SRAM + 0x3000);
    core_.set_reg(ThumbCore::CONTROL, 2);
    // A nonzero exception number means handler mode, in which SP is MSP even though CONTROL still
    // selects PSP.
    core_.set_reg(ThumbCore::XPSR, XPSR_T | 11); // SVCall
    EXPECT_EQ(core_.reg(ThumbCore::SP), STACK);
    // mrs r1, ipsr; movs r0, #0; msr control, r0; push {r3}; wfi
    load({0xF3EF, 0x8105, 0x2000, 0xF380, 0x8814, 0xB408, WFI});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(1), 11u);
    EXPECT_EQ(core_.reg(ThumbCore::CONTROL) & 2, 2u) << "SPSEL is not written in handler mode";
    EXPECT_EQ(core_.reg(ThumbCore::MSP), STACK - 4);
    EXPECT_EQ(core_.reg(ThumbCore::PSP), SRAM + 0x3000);
    // Only the mode changes here. PSP was kept, untouched by the handler's push, and SP is that
    // register again.
    core_.set_reg(ThumbCore::XPSR, XPSR_T); // back in thread mode: PSP again
    EXPECT_EQ(core_.reg(ThumbCore::SP), SRAM + 0x3000);
}

// The MRS results keep each intermediate value in a register, so a single run checks every step.
// For BASEPRI a lower number is a higher priority: from 0x40, BASEPRI_MAX ignores 0x60 and takes
// 0x20.
TEST_F(ThumbCoreDiffContract, MasksFollowMsrAndCps) {
    // cpsid i; mrs r1, primask; cpsie i; mrs r2, primask; cpsid f; mrs r3, faultmask; cpsie f;
    // msr basepri, r4 (0x40); msr basepri_max, r5 (0x60: lower, ignored); mrs r6, basepri;
    // msr basepri_max, r8 (0x20: higher, taken); mrs r9, basepri; wfi
    load({0xB672, 0xF3EF, 0x8110, 0xB662, 0xF3EF, 0x8210, 0xB671, 0xF3EF, 0x8313, 0xB661, 0xF384,
          0x8811, 0xF385, 0x8812, 0xF3EF, 0x8611, 0xF388, 0x8812, 0xF3EF, 0x8911, WFI});
    set({{4, 0x40}, {5, 0x60}, {8, 0x20}});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(1), 1u);
    EXPECT_EQ(core_.reg(2), 0u);
    EXPECT_EQ(core_.reg(3), 1u);
    EXPECT_EQ(core_.reg(ThumbCore::PRIMASK), 0u);
    EXPECT_EQ(core_.reg(ThumbCore::FAULTMASK), 0u);
    EXPECT_EQ(core_.reg(6), 0x40u);
    EXPECT_EQ(core_.reg(9), 0x20u);
    EXPECT_EQ(core_.reg(ThumbCore::BASEPRI), 0x20u);
}

TEST_F(ThumbCoreDiffContract, BasepriKeepsThePriorityBitsThePartImplements) {
    // msr basepri, r0; mrs r1, basepri; msr basepri_max, r2; mrs r3, basepri; wfi
    const std::vector<uint16_t> code = {0xF380, 0x8811, 0xF3EF, 0x8111, 0xF382, 0x8812, 0xF3EF, 0x8311, WFI};
    struct Case {
        unsigned bits;
        // `written` goes through BASEPRI and is read back as `read`; `raised` goes through
        // BASEPRI_MAX and gives `after`. With 4 bits the low half is dropped: 0x5F reads as 0x50,
        // and 0x4F becomes 0x40, which is higher and is taken.
        uint32_t written, raised, read, after;
    } cases[] = {
        {8, 0x5F, 0x5E, 0x5F, 0x5E},
        {4, 0x5F, 0x4F, 0x50, 0x40},
        {4, 0x5F, 0x5E, 0x50, 0x50}, // the same priority once the low bits are gone: no raise
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        core_.set_priority_bits(c.bits);
        load(code);
        set({{0, c.written}, {2, c.raised}, {ThumbCore::BASEPRI, 0}});
        EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
        EXPECT_EQ(core_.reg(1), c.read);
        EXPECT_EQ(core_.reg(3), c.after);
        EXPECT_EQ(core_.reg(ThumbCore::BASEPRI), c.after);
    }
}

// The writes are ignored rather than faulting, so the program reaches its WFI. Reading CONTROL
// still works and shows that the code could not clear nPRIV for itself.
TEST_F(ThumbCoreDiffContract, UnprivilegedCodeCannotWriteTheMasksOrControl) {
    core_.set_reg(ThumbCore::CONTROL, 1); // nPRIV
    // movs r0, #1; msr primask, r0; cpsid i; movs r0, #0; msr control, r0; mrs r1, control; wfi
    load({0x2001, 0xF380, 0x8810, 0xB672, 0x2000, 0xF380, 0x8814, 0xF3EF, 0x8114, WFI});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(ThumbCore::PRIMASK), 0u);
    EXPECT_EQ(core_.reg(ThumbCore::CONTROL), 1u);
    EXPECT_EQ(core_.reg(1), 1u);
}

// The T bit is set in the core but reads as zero through MRS: XPSR gives flags and exception
// number, 0xC000'000F, EPSR gives 0, APSR only the flags, and IEPSR only the number 15.
TEST_F(ThumbCoreDiffContract, MrsOfThePsrsReadsNoExecutionStateBits) {
    core_.set_reg(ThumbCore::XPSR, XPSR_T | 0xC000'0000 | 15); // N, Z, in the SysTick handler
    // mrs r1, xpsr; mrs r2, epsr; mrs r3, apsr; mrs r4, iepsr; wfi
    load({0xF3EF, 0x8103, 0xF3EF, 0x8206, 0xF3EF, 0x8300, 0xF3EF, 0x8407, WFI});
    EXPECT_EQ(run_at(FLASH), CoreStop::WFI);
    EXPECT_EQ(core_.reg(1), 0xC000'000Fu);
    EXPECT_EQ(core_.reg(2), 0u);
    EXPECT_EQ(core_.reg(3), 0xC000'0000u);
    EXPECT_EQ(core_.reg(4), 15u);
}

} // namespace
} // namespace qxsim
