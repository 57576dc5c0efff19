/*
 * Loads one start state into either of two emulators, runs a Thumb program to an end address and
 * reduces the result to an Outcome that can be compared. Engine owns one host buffer per region
 * and both emulators are mapped straight onto theirs, so program bytes go in through memory(), are
 * announced with code_changed() and are then executed by run(). Registers are loaded afresh by
 * run(), while memory keeps what earlier runs stored. The difference functions compare what two
 * runs left behind. Separate from all this, thumb_code_ranges() reads an ELF file's symbols to
 * find where its Thumb code lies.
 */
#include "tests/sim/thumb_core_diff_rig.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace qxsim::diff {

namespace {

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

const char* stop_name(CoreStop s) {
    switch (s) {
    case CoreStop::STOPPED:
        return "STOPPED";
    case CoreStop::ABORTED:
        return "ABORTED";
    case CoreStop::EXC_RETURN:
        return "EXC_RETURN";
    case CoreStop::WFI:
        return "WFI";
    case CoreStop::WFE:
        return "WFE";
    case CoreStop::SVC:
        return "SVC";
    case CoreStop::BKPT:
        return "BKPT";
    case CoreStop::UNDEFINED:
        return "UNDEFINED";
    case CoreStop::COPROCESSOR:
        return "COPROCESSOR";
    case CoreStop::INVALID_STATE:
        return "INVALID_STATE";
    case CoreStop::UNALIGNED:
        return "UNALIGNED";
    case CoreStop::FETCH_FAULT:
        return "FETCH_FAULT";
    case CoreStop::READ_FAULT:
        return "READ_FAULT";
    case CoreStop::WRITE_FAULT:
        return "WRITE_FAULT";
    }
    // With no default in the switch, compilers can warn when CoreStop gains a value that has no
    // name here.
    return "?";
}

// A page of its own for Unicorn's CLREX stub, outside every region the tests map.
constexpr uint32_t STUB_PAGE = 0x6000'0000;
constexpr uint32_t STUB_SIZE = 0x400;

} // namespace

const char* ending_name(Ending e) {
    switch (e) {
    case Ending::END:
        return "end";
    case Ending::READ_FAULT:
        return "read fault";
    case Ending::WRITE_FAULT:
        return "write fault";
    case Ending::ROM_WRITE:
        return "store to read-only memory";
    case Ending::UNALIGNED:
        return "unaligned access";
    case Ending::OTHER:
        return "other";
    }
    return "?";
}

// memory_[i] backs regions_[i]. The engines hand out raw pointers into these buffers, so neither
// the vectors' sizes nor their order may change after construction.
Engine::Engine(const std::vector<Region>& regions) : regions_(regions) {
    for (const Region& r : regions_) {
        memory_.emplace_back(r.size, 0);
    }
}

// Matches only the exact start of a region: an address further inside one throws as well.
uint8_t* Engine::memory(uint32_t base) {
    for (size_t i = 0; i < regions_.size(); ++i) {
        if (regions_[i].base == base) {
            return memory_[i].data();
        }
    }
    throw std::invalid_argument("no region at " + hex(base));
}

// Unlike memory(), an unknown base is not an error here but gives 0.
uint32_t Engine::region_size(uint32_t base) const {
    for (const Region& r : regions_) {
        if (r.base == base) {
            return r.size;
        }
    }
    return 0;
}

// --- Unicorn -------------------------------------------------------------------------------------

struct UnicornEngine::Hooks {
    // Returning false leaves the access unhandled, so uc_emu_start() fails with the error code
    // that run() turns into an Ending. That code carries no address, hence the copy kept here.
    static bool fault(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
        static_cast<UnicornEngine*>(user)->fault_address_ = uint32_t(address);
        return false;
    }
    // A run ended by uc_emu_stop() still returns UC_ERR_OK, so the recorded number is what lets
    // run() tell an exception from a normal end.
    static void interrupt(uc_engine* uc, uint32_t number, void* user) {
        static_cast<UnicornEngine*>(user)->interrupt_ = int(number);
        uc_emu_stop(uc);
    }
};

UnicornEngine::UnicornEngine(const std::vector<Region>& regions) : Engine(regions), stub_(STUB_SIZE, 0) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    // The model has to be chosen before the first mapping, because Unicorn refuses to change it
    // once the engine is initialised.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
    for (size_t i = 0; i < regions_.size(); ++i) {
        const Region& r = regions_[i];
        const uint32_t prot =
            UC_PROT_READ | (r.writable ? UC_PROT_WRITE : 0) | (r.executable ? UC_PROT_EXEC : 0);
        // Unicorn works directly on the host buffer: guest stores show up in memory() without
        // copying, and the buffer must outlive uc_.
        check(uc_mem_map_ptr(uc_, r.base, r.size, prot, memory_[i].data()), "map");
    }
    const uint16_t clrex[2] = {0xF3BF, 0x8F2F};
    std::memcpy(stub_.data(), clrex, sizeof clrex);
    check(uc_mem_map_ptr(uc_, STUB_PAGE, STUB_SIZE, UC_PROT_READ | UC_PROT_EXEC, stub_.data()), "map stub");
    uc_hook hook;
    // A begin above the end (1, 0) makes a hook cover all addresses. One handle variable serves
    // all three hooks because none is removed singly; uc_close() drops them.
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&Hooks::fault), this, 1, 0),
          "hook unmapped");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Hooks::fault), this, 1, 0),
          "hook protected");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::interrupt), this, 1, 0),
          "hook interrupt");
}

// Runs before the members and the Engine base are destroyed, so stub_ and memory_ still exist
// while Unicorn lets go of them.
UnicornEngine::~UnicornEngine() {
    uc_close(uc_);
}

// Writes through the host pointer go unnoticed by Unicorn, which would keep running its old
// translation. The end is exclusive and computed in 64 bits, so a range reaching the top of the
// address space does not wrap to 0.
void UnicornEngine::code_changed(uint32_t address, uint32_t size) {
    uc_ctl_remove_cache(uc_, address, uint64_t(address) + size);
}

void UnicornEngine::close_monitor() {
    // Only the T bit is set: Thumb state with an empty IT state, so that CLREX is not made
    // conditional by what the last run left. This overwrites xPSR, which run() loads again.
    uint32_t xpsr = 1u << 24;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    // Bit 0 of the start address selects Thumb, and the end lies 4 bytes on, just past the one
    // 32-bit instruction.
    check(uc_emu_start(uc_, STUB_PAGE | 1, STUB_PAGE + 4, 0, 0), "clrex");
}

// Leaves the exclusive monitor as it is, whereas CoreEngine::run() clears its own; call
// close_monitor() first when both must start alike.
Outcome UnicornEngine::run(const State& from, uint32_t end) {
    // Only R0 to R12 are addressed by offset here; SP, LR and PC have identifiers of their own
    // outside that sequence.
    for (int r = 0; r < 13; ++r) {
        uc_reg_write(uc_, UC_ARM_REG_R0 + r, &from.r[r]);
    }
    uc_reg_write(uc_, UC_ARM_REG_SP, &from.r[13]);
    uc_reg_write(uc_, UC_ARM_REG_LR, &from.r[14]);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &from.xpsr);
    // The hooks write these only when something happens, so values from an earlier run would be
    // reported as this run's. The mark for no exception is -1 because the test below accepts any
    // number from 0 up.
    fault_address_ = 0;
    interrupt_ = -1;
    const uc_err err = uc_emu_start(uc_, from.r[15] | 1, end, 0, 0);

    Outcome out;
    for (int r = 0; r < 13; ++r) {
        uc_reg_read(uc_, UC_ARM_REG_R0 + r, &out.state.r[r]);
    }
    uc_reg_read(uc_, UC_ARM_REG_SP, &out.state.r[13]);
    uc_reg_read(uc_, UC_ARM_REG_LR, &out.state.r[14]);
    uc_reg_read(uc_, UC_ARM_REG_PC, &out.state.r[15]);
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &out.state.xpsr);
    out.fault_address = fault_address_;
    // Outcome starts as OTHER, so the branches that set only `detail` end as OTHER.
    switch (err) {
    case UC_ERR_OK:
        if (interrupt_ >= 0) {
            out.detail = "exception " + std::to_string(interrupt_) + " at " + hex(out.state.r[15]);
        } else if (out.state.r[15] == end) {
            out.ending = Ending::END;
        } else {
            out.detail = "stopped at " + hex(out.state.r[15]);
        }
        break;
    case UC_ERR_READ_UNMAPPED:
        out.ending = Ending::READ_FAULT;
        break;
    case UC_ERR_WRITE_UNMAPPED:
        out.ending = Ending::WRITE_FAULT;
        break;
    case UC_ERR_WRITE_PROT:
        out.ending = Ending::ROM_WRITE;
        break;
    // Fetches from unmapped addresses and invalid instructions land here too. The address printed
    // is 0 if no memory hook fired.
    default:
        out.detail =
            std::string("unicorn error: ") + uc_strerror(err) + " (address " + hex(fault_address_) + ")";
        break;
    }
    return out;
}

// --- ThumbCore -----------------------------------------------------------------------------------

CoreEngine::CoreEngine(const std::vector<Region>& regions) : Engine(regions), core_(*this) {
    // core_ received *this while blocks_, rom_writes_ and device_calls_ were not yet constructed,
    // as they are declared after it; the hooks that use them may run only from here on.
    for (size_t i = 0; i < regions_.size(); ++i) {
        const Region& r = regions_[i];
        core_.map_memory(r.base, r.size, memory_[i].data(), r.writable, r.executable);
    }
}

void CoreEngine::code_changed(uint32_t address, uint32_t size) {
    core_.invalidate(address, size);
}

void CoreEngine::block(uint32_t, uint32_t) {
    // Every program of these tests runs forward only: this many blocks is a runaway.
    if (++blocks_ > 10'000) {
        // First reached at block 10,001, as the count goes up before the test and run() resets it
        // to 0.
        core_.stop();
    }
}

// The constructor maps plain memory only, so a call here is unexpected. It is logged and answered
// with 0, and run() then reports the whole run as OTHER.
uint32_t CoreEngine::device_read(void*, uint32_t address, unsigned size) {
    device_calls_ += "device_read(" + hex(address) + ", " + std::to_string(size) + ") ";
    return 0;
}

void CoreEngine::device_write(void*, uint32_t address, unsigned size, uint32_t) {
    device_calls_ += "device_write(" + hex(address) + ", " + std::to_string(size) + ") ";
}

void CoreEngine::rom_write(uint32_t address, unsigned size, uint32_t value) {
    // Entries are in execution order, so the first one corresponds to the store at which Unicorn
    // stops with ROM_WRITE. The Outcome does not mention them: read rom_writes() before the next
    // run clears it.
    rom_writes_.push_back({core_.current_pc(), address, size, value});
}

Outcome CoreEngine::run(const State& from, uint32_t end) {
    core_.set_reg(ThumbCore::XPSR, from.xpsr);
    for (unsigned r = 0; r < 16; ++r) {
        core_.set_reg(r, from.r[r]);
    }
    // Otherwise a load-exclusive from an earlier run could let a store-exclusive in this one
    // succeed.
    core_.clear_exclusive();
    blocks_ = 0;
    rom_writes_.clear();
    device_calls_.clear();
    // The core is not told `end`; the BKPT placed there halts it, and the PC is compared with
    // `end` afterwards.
    const CoreStop stop = core_.run();

    Outcome out;
    for (unsigned r = 0; r < 16; ++r) {
        out.state.r[r] = core_.reg(r);
    }
    out.state.xpsr = core_.reg(ThumbCore::XPSR);
    out.fault_pc = out.state.r[15];
    out.fault_address = core_.fault_address();
    switch (stop) {
    case CoreStop::BKPT:
        if (out.state.r[15] == end) {
            out.ending = Ending::END;
        } else {
            out.detail = std::string("BKPT at ") + hex(out.state.r[15]);
        }
        break;
    case CoreStop::READ_FAULT:
        out.ending = Ending::READ_FAULT;
        break;
    case CoreStop::WRITE_FAULT:
        out.ending = Ending::WRITE_FAULT;
        break;
    case CoreStop::UNALIGNED:
        out.ending = Ending::UNALIGNED;
        break;
    default:
        out.detail = std::string(stop_name(stop)) + " at " + hex(out.state.r[15]);
        break;
    }
    // Overrides even a run that reached `end`, and appends to any detail already set.
    if (!device_calls_.empty()) {
        out.ending = Ending::OTHER;
        out.detail += " device calls without a device: " + device_calls_;
    }
    return out;
}

// --- comparison ----------------------------------------------------------------------------------

std::string state_text(const State& s) {
    static const char* const NAMES[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                          "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    std::string text;
    for (unsigned r = 0; r < 16; ++r) {
        char item[32];
        std::snprintf(item, sizeof item, "%s=%08x%s", NAMES[r], unsigned(s.r[r]), r % 8 == 7 ? "\n" : " ");
        text += item;
    }
    char flags[64];
    const uint32_t x = s.xpsr;
    // xPSR splits the IT state: bits 15:10 hold IT[7:2] and bits 26:25 hold IT[1:0]. For
    // 0x07008400 the first part gives 0x84 and the second 3, so it=87 is printed.
    const uint32_t it = ((x >> 8) & 0xFC) | ((x >> 25) & 3);
    std::snprintf(flags, sizeof flags, "xpsr=%08x (%c%c%c%c%c it=%02x)\n", unsigned(x), x >> 31 ? 'N' : '-',
                  (x >> 30) & 1 ? 'Z' : '-', (x >> 29) & 1 ? 'C' : '-', (x >> 28) & 1 ? 'V' : '-',
                  (x >> 27) & 1 ? 'Q' : '-', unsigned(it));
    return text + flags;
}

std::string state_differences(const State& unicorn, const State& core) {
    static const char* const NAMES[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                          "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    std::string text;
    for (unsigned r = 0; r < 16; ++r) {
        if (unicorn.r[r] != core.r[r]) {
            text +=
                std::string(NAMES[r]) + ": unicorn " + hex(unicorn.r[r]) + ", core " + hex(core.r[r]) + "\n";
        }
    }
    // The mask drops bits such as the exception number, which may differ without counting as a
    // mismatch; the printed values are masked the same way.
    if ((unicorn.xpsr ^ core.xpsr) & XPSR_COMPARED) {
        text += "xpsr (NZCVQ, IT, T): unicorn " + hex(unicorn.xpsr & XPSR_COMPARED) + ", core " +
                hex(core.xpsr & XPSR_COMPARED) + "\n";
    }
    return text;
}

// Both buffers must hold at least `size` bytes; `base` serves only to turn the offset into a guest
// address for the text.
std::string memory_differences(const uint8_t* unicorn, const uint8_t* core, uint32_t base, uint32_t size) {
    const auto mismatch = std::mismatch(unicorn, unicorn + size, core);
    if (mismatch.first == unicorn + size) {
        return "";
    }
    const uint32_t at = uint32_t(mismatch.first - unicorn);
    // Everything before `at` is equal, so counting from there still gives the total for the
    // region.
    size_t count = 0;
    for (uint32_t i = at; i < size; ++i) {
        count += unicorn[i] != core[i];
    }
    char text[128];
    std::snprintf(text, sizeof text, "memory at %s: unicorn %02x, core %02x (%zu bytes differ)\n",
                  hex(base + at).c_str(), unicorn[at], core[at], count);
    return text;
}

// --- the image's code ------------------------------------------------------------------------------

std::vector<CodeRange> thumb_code_ranges(const std::string& elf_path) {
    std::ifstream in(elf_path, std::ios::binary);
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Assembles little-endian values byte by byte, and reads past the end of the file give 0, so a
    // truncated file yields zero fields instead of an out-of-bounds access.
    const auto u16 = [&](size_t at) { return at + 2 <= f.size() ? uint32_t(f[at] | f[at + 1] << 8) : 0u; };
    const auto u32 = [&](size_t at) { return at + 4 <= f.size() ? (u16(at) | u16(at + 2) << 16) : 0u; };
    // 52 bytes is the size of a 32-bit ELF header, whose layout all offsets below assume. A file
    // that could not be opened arrives here empty and is rejected too.
    if (f.size() < 52 || f[0] != 0x7F || f[1] != 'E') {
        throw std::runtime_error(elf_path + ": not an ELF file");
    }
    const uint32_t shoff = u32(32), shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
    const auto section = [&](uint32_t i) { return size_t(shoff) + size_t(i) * shentsize; };
    const uint32_t names = u32(section(shstrndx) + 16);
    uint32_t text_index = 0, text_begin = 0, text_end = 0;
    for (uint32_t i = 0; i < shnum; ++i) {
        const size_t name = names + u32(section(i));
        // Comparing six bytes includes the terminating zero, so a section such as .text.startup
        // does not match.
        if (name + 6 <= f.size() && std::memcmp(&f[name], ".text", 6) == 0) {
            text_index = i;
            text_begin = u32(section(i) + 12);
            text_end = text_begin + u32(section(i) + 20);
        }
    }
    // Sorted by address, since each range ends at the next mark whatever the order of the symbol
    // table. Of several marks at one address, the last one read wins.
    std::map<uint32_t, bool> marks; // address -> Thumb code follows
    for (uint32_t i = 0; i < shnum; ++i) {
        if (u32(section(i) + 4) != 2) { // SHT_SYMTAB
            continue;
        }
        const uint32_t offset = u32(section(i) + 16), size = u32(section(i) + 20);
        // The symbol table's link field (offset 24) is the index of the section holding its names;
        // offset 16 there is that section's place in the file.
        const uint32_t strings = u32(section(u32(section(i) + 24)) + 16);
        for (uint32_t s = 0; s + 16 <= size; s += 16) {
            const size_t sym = size_t(offset) + s;
            const size_t name = strings + u32(sym);
            if (u16(sym + 14) != text_index || name + 3 > f.size() || f[name] != '$') {
                continue;
            }
            const char kind = char(f[name + 1]);
            // Accepts a bare $t and suffixed forms like $t.5, but not $tx. Data and ARM marks are
            // stored as well because they end the Thumb range before them.
            if ((kind == 't' || kind == 'd' || kind == 'a') && (f[name + 2] == 0 || f[name + 2] == '.')) {
                marks[u32(sym + 4)] = kind == 't';
            }
        }
    }
    std::vector<CodeRange> ranges;
    for (auto it = marks.begin(); it != marks.end(); ++it) {
        if (!it->second) {
            continue;
        }
        const auto next = std::next(it);
        // With $t at 0x100, $d at 0x120, $t at 0x130 and .text ending at 0x200, the result is
        // [0x100, 0x120) and [0x130, 0x200). Two $t marks in a row give two adjoining ranges, not
        // one.
        const uint32_t end = next == marks.end() ? text_end : next->first;
        if (it->first >= text_begin && end > it->first) {
            ranges.push_back({it->first, std::min(end, text_end)});
        }
    }
    return ranges;
}

} // namespace qxsim::diff
