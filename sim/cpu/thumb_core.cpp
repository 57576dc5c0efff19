// ThumbCore: the memory map, the block cache and the registers. The executor is in
// thumb_core_exec.cpp, the decoder in thumb_core_decode.cpp.
#include "sim/cpu/thumb_core.hpp"
#include "sim/cpu/thumb_core_internal.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qxsim {

using thumb_detail::Block;

ThumbCore::Impl::Impl(ThumbCore& owner) : core(owner), hooks(owner.hooks_) {
    // Every 1 MiB slot starts on one shared table, so a lookup can follow the pointer without a
    // null test. That table must stay empty: map_pages swaps in a fresh one before it writes an
    // entry.
    l1.fill(&unmapped);
}

// Impl's constructor reads owner.hooks_, so hooks_ has to be initialised ahead of impl_.
ThumbCore::ThumbCore(Hooks& hooks) : hooks_(hooks), impl_(std::make_unique<Impl>(*this)) {}

ThumbCore::~ThumbCore() = default;

// --- memory map ------------------------------------------------------------------------------------

namespace {

// Zero is a multiple of the page size, so an empty mapping needs its own test. The end is worked
// out in 64 bits: the last page, 0xFFFFFC00 with size 0x400, ends at exactly 4 GiB and passes,
// where a 32-bit sum would wrap to 0.
void check_pages(uint32_t base, uint32_t size) {
    if (base % ThumbCore::PAGE != 0 || size % ThumbCore::PAGE != 0 || size == 0 ||
        uint64_t(base) + size > (uint64_t(1) << 32)) {
        throw std::invalid_argument("ThumbCore: mapping of " + std::to_string(size) + " bytes at " +
                                    std::to_string(base) + " is not made of whole 1 KiB pages");
    }
}

} // namespace

// Writes one entry per 1 KiB page over whatever was there, so the latest mapping of an address
// wins. Address 0x20000400 lands in slot 0x200 of l1, entry 1 of its table.
void ThumbCore::Impl::map_pages(uint32_t base, uint32_t size, const Page& first, bool memory) {
    for (uint32_t offset = 0; offset < size; offset += PAGE) {
        const uint32_t address = base + offset;
        PageTable*& table = l1[address >> 20];
        if (table == &unmapped) {
            tables.push_back(std::make_unique<PageTable>());
            table = tables.back().get();
        }
        Page p = first;
        if (memory) {
            p.host = first.host + offset;
        }
        (*table)[(address >> 10) & 1023] = p;
    }
    remap();
}

// Works out the fast windows and the block caches again after a change of the map. A cache is
// kept while its region stays mapped as a whole; the others go, with their blocks.
void ThumbCore::Impl::remap() {
    // A region is intact when each page still has the access bits and host pointer that map_memory
    // gave it. One page covered by a later mapping is enough to fail, as a window over the whole
    // region would bypass that page.
    auto intact = [this](const Region& r) {
        const uint8_t access = uint8_t(A_READ | (r.writable ? A_WRITE : 0) | (r.executable ? A_EXEC : 0));
        for (uint32_t offset = 0; offset < r.size; offset += PAGE) {
            const Page& p = page(r.base + offset);
            if (p.access != access || p.host != r.data + offset) {
                return false;
            }
        }
        return true;
    };
    // Both windows are chosen afresh: the largest intact writable region becomes ram and the
    // largest intact read-only one rom, the earlier mapping winning a tie.
    ram = Window{};
    rom = Window{};
    std::vector<CacheWindow> kept;
    for (const Region& r : regions) {
        if (!intact(r)) {
            continue;
        }
        Window& w = r.writable ? ram : rom;
        if (r.size > w.size) {
            w = Window{r.base, r.size, r.data};
        }
        if (!r.writable && r.executable) {
            CacheWindow cache{r.base, r.size, r.data, {}};
            // The same base, size and buffer mean that the blocks still fit, so they move over
            // instead of being decoded again.
            for (CacheWindow& old : caches) {
                if (old.base == r.base && old.size == r.size && old.data == r.data) {
                    cache.blocks = std::move(old.blocks);
                }
            }
            if (cache.blocks.empty()) {
                // One slot per halfword, so a block can start at any even offset: 64 KiB take
                // 32768 slots.
                cache.blocks.resize(r.size / 2);
            }
            kept.push_back(std::move(cache));
        }
    }
    // Vectors moved out above are empty by now, so this meets only the blocks of dropped caches.
    // They go to retired instead of being destroyed, which keeps a pointer to the block being run
    // valid.
    for (CacheWindow& old : caches) {
        for (auto& b : old.blocks) {
            if (b) {
                retired.push_back(std::move(b));
            }
        }
    }
    caches = std::move(kept);
}

void ThumbCore::map_memory(uint32_t base, uint32_t size, uint8_t* data, bool writable, bool executable) {
    check_pages(base, size);
    Impl& m = *impl_;
    // Recorded ahead of map_pages, whose remap walks regions; otherwise the new memory would get
    // neither window nor cache. The buffer is used in place, so it has to outlive its use by the
    // core.
    m.regions.push_back(Impl::Region{base, size, data, writable, executable});
    Impl::Page p;
    p.host = data;
    p.access = uint8_t(Impl::A_READ | (writable ? Impl::A_WRITE : 0) | (executable ? Impl::A_EXEC : 0));
    m.map_pages(base, size, p, true);
}

void ThumbCore::map_device(uint32_t base, uint32_t size, void* device) {
    check_pages(base, size);
    Impl::Page p;
    p.device = device;
    // With no execute bit, fetch16 refuses the page, so code cannot run from a device.
    p.access = Impl::A_DEVICE;
    impl_->map_pages(base, size, p, false);
}

// Forgets the blocks of one cache window that overlap [address, end).
void ThumbCore::Impl::forget_blocks(CacheWindow& w, uint32_t address, uint64_t end) {
    // A block starts at most one page before the bytes it holds (its last instruction may reach
    // 2 bytes into the next page).
    const uint64_t window_end = uint64_t(w.base) + w.size;
    // For address 0x08000810 the scan starts at 0x08000400. In the first page of the address space
    // nothing is subtracted, because the result would wrap.
    const uint64_t reach = uint64_t(address & ~(PAGE - 1)) - (address >= PAGE ? PAGE : 0);
    const uint64_t first = reach > w.base ? reach : w.base;
    const uint64_t last = end < window_end ? end : window_end;
    for (uint64_t a = first; a < last; a += 2) {
        auto& slot = w.blocks[(a - w.base) / 2];
        // A block met early in the scan may end before the changed bytes, and such a block is
        // kept.
        if (slot && uint64_t(slot->address) + slot->size > address) {
            retired.push_back(std::move(slot));
        }
    }
}

// The bytes may be seen at other addresses too (the flash's alias at 0): the blocks decoded from
// them through any window go.
void ThumbCore::invalidate(uint32_t address, uint32_t size) {
    Impl& m = *impl_;
    const uint64_t end = uint64_t(address) + size;
    // Clips the range to each cache window it falls in, turns that part into host bytes, then
    // looks for the windows whose buffer overlaps those bytes, the same one included. With one
    // buffer mapped at 0x08000000 and at 0, a change at 0x08000100 also drops the blocks that hold
    // 0x100.
    for (const Impl::CacheWindow& w : m.caches) {
        const uint64_t lo = address > w.base ? address : w.base;
        const uint64_t hi = end < uint64_t(w.base) + w.size ? end : uint64_t(w.base) + w.size;
        if (lo >= hi) {
            continue;
        }
        const uint8_t* bytes = w.data + (lo - w.base);
        const uint64_t count = hi - lo;
        for (Impl::CacheWindow& v : m.caches) {
            if (bytes + count > v.data && bytes < v.data + v.size) {
                const uint64_t from = bytes > v.data ? uint64_t(bytes - v.data) : 0;
                const uint64_t to = std::min<uint64_t>(uint64_t(bytes + count - v.data), v.size);
                m.forget_blocks(v, uint32_t(v.base + from), uint64_t(v.base) + to);
            }
        }
    }
}

// Only an unmapped page fails; read-only and device pages pass, because write_slow hands their
// stores to the hooks. Each step goes to the start of the next page, so 4 bytes at 0x3FE test
// 0x3FE and then 0x400. The 64-bit counter lets a range that ends at 4 GiB finish.
bool ThumbCore::Impl::writable_range(uint32_t address, uint32_t size) const {
    for (uint64_t a = address; a < uint64_t(address) + size; a = (a & ~uint64_t(PAGE - 1)) + PAGE) {
        if (page(uint32_t(a)).access == 0) {
            return false;
        }
    }
    return true;
}

// A multiple store that would reach unmapped memory faults at its first word there, before any
// of its stores is made.
uint32_t ThumbCore::Impl::first_unmapped_word(uint32_t low, uint32_t bytes) const {
    for (uint64_t a = low; a < uint64_t(low) + bytes; a += 4) {
        if (!writable_range(uint32_t(a), 4)) {
            return uint32_t(a);
        }
    }
    // This is also the answer when every word is mapped, so the result alone does not prove a
    // fault.
    return low;
}

namespace {

// Size 4 is split off because shifting a 32-bit value by 32 is undefined.
uint32_t size_mask(unsigned size) {
    return size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
}

} // namespace

// Before a device call: the owner sees the instruction's address, and the instruction count of
// the ones before it in the block (the loop counts a block's instructions when it leaves it).
void ThumbCore::Impl::enter_owner() {
    // While an instruction runs, R15 holds its address plus 4, so 0x104 for one at 0x100. This has
    // to come before a hook call, since instructions() looks for current_pc_ in the block.
    core.current_pc_ = core.r_[15] - 4;
}

// Inside a block (the owner is in a device call) the count is worked out only when asked for: the
// instructions of the block before the one being executed.
uint64_t ThumbCore::instructions() const {
    const Impl& m = *impl_;
    if (m.running == nullptr) {
        return instructions_;
    }
    // Adds up instruction lengths until the current address comes up. In a block at 0x100 with
    // lengths 2, 4 and 2, an instruction at 0x106 adds 2 to running_base.
    uint32_t address = m.running->address;
    uint64_t count = m.running_base;
    for (const thumb_detail::Op& o : m.running->ops) {
        if (address == current_pc_) {
            break;
        }
        address += o.len;
        ++count;
    }
    return count;
}

bool ThumbCore::Impl::read_slow(uint32_t address, unsigned size, uint32_t& value) {
    const Page& p = page(address);
    if (p.access & A_DEVICE) {
        enter_owner();
        value = hooks.device_read(p.device, address, size) & size_mask(size);
        // An abort raised during the hook makes the read fail although value is already set, so
        // callers must go by the return value.
        if (core.abort_) {
            fail = Fail::ABORT;
            return false;
        }
        return true;
    }
    const uint32_t offset = address & (PAGE - 1);
    if ((p.access & A_READ) && offset + size <= PAGE) {
        value = 0;
        std::memcpy(&value, p.host + offset, size);
        return true;
    }
    // The whole access is checked before its first byte is read, so an unmapped second page faults
    // without a device having seen half a read.
    if ((p.access & A_READ) && writable_range(address, size)) {
        // An unaligned access across a page boundary: byte by byte, each from its own page.
        value = 0;
        for (unsigned i = 0; i < size; ++i) {
            const uint32_t a = address + i;
            const Page& q = page(a);
            uint32_t byte;
            if (q.access & A_DEVICE) {
                enter_owner();
                byte = hooks.device_read(q.device, a, 1) & 0xFF;
                if (core.abort_) {
                    fail = Fail::ABORT;
                    return false;
                }
            } else {
                byte = q.host[a & (PAGE - 1)];
            }
            value |= byte << (8 * i);
        }
        return true;
    }
    core.fault_address_ = address;
    core.fault_size_ = size;
    fail = Fail::READ;
    return false;
}

bool ThumbCore::Impl::write_slow(uint32_t address, unsigned size, uint32_t value) {
    value &= size_mask(size);
    const Page& p = page(address);
    const uint32_t offset = address & (PAGE - 1);
    if (p.access & A_DEVICE) {
        enter_owner();
        hooks.device_write(p.device, address, size, value);
    } else if ((p.access & A_WRITE) && offset + size <= PAGE) {
        std::memcpy(p.host + offset, &value, size);
        return true;
    } else if ((p.access & A_READ) && offset + size <= PAGE) {
        enter_owner();
        hooks.rom_write(address, size, value);
    } else if (p.access != 0 && writable_range(address, size)) {
        // Across pages each byte follows the rule of its own page. An abort stops the loop, but
        // bytes stored before it stay written.
        for (unsigned i = 0; i < size && !core.abort_; ++i) {
            const uint32_t a = address + i;
            const Page& q = page(a);
            const uint32_t byte = (value >> (8 * i)) & 0xFF;
            if (q.access & A_DEVICE) {
                enter_owner();
                hooks.device_write(q.device, a, 1, byte);
            } else if (q.access & A_WRITE) {
                q.host[a & (PAGE - 1)] = uint8_t(byte);
            } else {
                enter_owner();
                hooks.rom_write(a, 1, byte);
            }
        }
    } else {
        core.fault_address_ = address;
        core.fault_size_ = size;
        fail = Fail::WRITE;
        return false;
    }
    if (core.abort_) {
        fail = Fail::ABORT;
        return false;
    }
    return true;
}

bool ThumbCore::Impl::fetch16(uint32_t address, uint16_t& hw) const {
    const Page& p = page(address);
    // On failure hw is left alone. The address has to be even, so that both bytes lie in one page.
    if ((p.access & A_EXEC) == 0) {
        return false;
    }
    std::memcpy(&hw, p.host + (address & (PAGE - 1)), 2);
    return true;
}

// --- blocks ----------------------------------------------------------------------------------------

bool ThumbCore::Impl::decode_block(uint32_t address, Block& block) const {
    block.address = address;
    block.ops.clear();
    const uint32_t page_end = (address | (PAGE - 1)) + 1; // 0 past the last page
    uint32_t a = address;
    while (block.ops.size() < MAX_BLOCK_INSTRUCTIONS) {
        uint16_t hw1, hw2 = 0;
        if (!fetch16(a, hw1) || (thumb_detail::is_32bit(hw1) && !fetch16(a + 2, hw2))) {
            // A failed fetch only ends the block if something was decoded before it. A later
            // lookup that starts at the bad address gets an empty block and fails there.
            break;
        }
        bool ends;
        const thumb_detail::Op o = thumb_detail::decode(a, hw1, hw2, ends);
        block.ops.push_back(o);
        a += o.len;
        // Both sides are distances from the start, so this holds even when page_end has wrapped to
        // 0: from 0xFFFFFFF0 the limit is 0x10 bytes. A 32-bit instruction can step 2 bytes over
        // the end, hence >= and not ==.
        if (ends || a - address >= page_end - address) {
            break;
        }
    }
    block.size = a - address;
    return !block.ops.empty();
}

const Block* ThumbCore::Impl::find_or_decode_block(uint32_t address) {
    for (CacheWindow& w : caches) {
        // An address below the window wraps to a large offset, so one comparison checks both ends.
        const uint32_t offset = address - w.base;
        if (offset < w.size) {
            std::unique_ptr<Block>& slot = w.blocks[offset / 2];
            if (!slot) {
                auto block = std::make_unique<Block>();
                if (!decode_block(address, *block)) {
                    return nullptr;
                }
                block->ops.shrink_to_fit();
                slot = std::move(block);
            }
            return slot.get();
        }
    }
    // Writable memory has no cache, so its code is decoded on every call and a program that
    // changes its own code in RAM needs no invalidate. The result lasts only until the next such
    // call overwrites scratch.
    return decode_block(address, scratch) ? &scratch : nullptr;
}

// --- registers -------------------------------------------------------------------------------------

void ThumbCore::Impl::set_control(uint32_t value) {
    // r_[13] is the active stack pointer and other_sp the idle one, so a change of which is active
    // has to swap them. The state is sampled before control changes, or the swap would be missed.
    const bool before = psp_active();
    control = value & 3;
    if (psp_active() != before) {
        std::swap(core.r_[13], other_sp);
    }
}

void ThumbCore::Impl::set_ipsr(uint32_t value) {
    // Entering or leaving handler mode can change the active stack pointer too, hence the same
    // swap.
    const bool before = psp_active();
    ipsr = value & 0x1FF;
    if (psp_active() != before) {
        std::swap(core.r_[13], other_sp);
    }
}

uint32_t ThumbCore::Impl::xpsr() const {
    // The IT state is split: its low 2 bits go to bits 26 and 25, the other 6 to bits 15 to 10. An
    // it of 0x08 becomes 0x800, which set_xpsr turns back into 0x08.
    return (n << 31) | (z << 30) | (c << 29) | (v << 28) | (q << 27) | ((it & 3) << 25) | (thumb << 24) |
           ((it >> 2) << 10) | ipsr;
}

void ThumbCore::Impl::set_xpsr(uint32_t value) {
    n = value >> 31;
    z = (value >> 30) & 1;
    c = (value >> 29) & 1;
    v = (value >> 28) & 1;
    q = (value >> 27) & 1;
    it = ((value >> 25) & 3) | ((value >> 8) & 0xFC);
    thumb = (value >> 24) & 1;
    set_ipsr(value);
}

uint32_t ThumbCore::reg(unsigned r) const {
    const Impl& m = *impl_;
    if (r < 16) {
        return r_[r];
    }
    switch (r) {
    case XPSR:
        return m.xpsr();
    case MSP:
        return m.psp_active() ? m.other_sp : r_[13];
    case PSP:
        return m.psp_active() ? r_[13] : m.other_sp;
    case PRIMASK:
        return m.primask;
    case BASEPRI:
        return m.basepri;
    case FAULTMASK:
        return m.faultmask;
    case CONTROL:
        return m.control;
    default:
        throw std::out_of_range("ThumbCore::reg: no register " + std::to_string(r));
    }
}

void ThumbCore::set_reg(unsigned r, uint32_t value) {
    Impl& m = *impl_;
    // R13 is whichever stack pointer is active now, so its value lands elsewhere if CONTROL or
    // XPSR is set first. MSP and PSP do not depend on that order.
    if (r < 16) {
        r_[r] = r == PC ? value & ~1u : value;
        pc_written_ |= r == PC;
        return;
    }
    switch (r) {
    case XPSR:
        m.set_xpsr(value);
        break;
    case MSP:
        (m.psp_active() ? m.other_sp : r_[13]) = value;
        break;
    case PSP:
        (m.psp_active() ? r_[13] : m.other_sp) = value;
        break;
    case PRIMASK:
        m.primask = value & 1;
        break;
    case BASEPRI:
        m.basepri = value & m.basepri_mask;
        break;
    case FAULTMASK:
        m.faultmask = value & 1;
        break;
    case CONTROL:
        m.set_control(value);
        break;
    default:
        throw std::out_of_range("ThumbCore::set_reg: no register " + std::to_string(r));
    }
}

// MRS: the EPSR reads as zero; the stack pointers read as zero unprivileged.
uint32_t ThumbCore::Impl::mrs(unsigned sysm) const {
    switch (sysm) {
    case 8:
        return privileged() ? (psp_active() ? other_sp : core.r_[13]) : 0;
    case 9:
        return privileged() ? (psp_active() ? core.r_[13] : other_sp) : 0;
    case 16:
        return primask;
    case 17:
    case 18:
        return basepri;
    case 19:
        return faultmask;
    case 20:
        return control;
    default:
        break;
    }
    // From here sysm is read as bits: bit 0 adds the IPSR and a clear bit 2 adds the flags. So 0
    // gives the flags, 5 the IPSR and 3 both.
    uint32_t value = 0;
    if (sysm & 1) {
        value |= ipsr;
    }
    if ((sysm & 4) == 0) {
        value |= (n << 31) | (z << 30) | (c << 29) | (v << 28) | (q << 27);
    }
    return value;
}

// MSR: the IPSR and EPSR ignore writes; the rest needs privilege. FAULTMASK cannot be set from
// the NMI or HardFault handler (their priority is not above -1).
void ThumbCore::Impl::msr(unsigned sysm, uint32_t value) {
    if (sysm < 8) {
        // The flags are open to unprivileged code, so they are handled ahead of the privilege
        // test.
        if (sysm < 4) {
            n = value >> 31;
            z = (value >> 30) & 1;
            c = (value >> 29) & 1;
            v = (value >> 28) & 1;
            q = (value >> 27) & 1;
        }
        return;
    }
    if (!privileged()) {
        return;
    }
    switch (sysm) {
    case 8:
        (psp_active() ? other_sp : core.r_[13]) = value & ~3u;
        break;
    case 9:
        (psp_active() ? core.r_[13] : other_sp) = value & ~3u;
        break;
    case 16:
        primask = value & 1;
        break;
    case 17:
        basepri = value & basepri_mask;
        break;
    case 18: {
        // BASEPRI_MAX only raises the priority masked (a lower value, or any over none).
        const uint32_t priority = value & basepri_mask;
        // With basepri at 0x40, a write of 0x20 is taken, but 0x80 and 0 are not. With basepri at
        // 0, which masks nothing, 0x80 is taken.
        if (priority != 0 && (priority < basepri || basepri == 0)) {
            basepri = priority;
        }
        break;
    }
    case 19:
        if (ipsr != 2 && ipsr != 3) {
            faultmask = value & 1;
        }
        break;
    case 20:
        // SPSEL is written in thread mode only; handler mode always runs on MSP.
        set_control(ipsr == 0 ? value : (value & 1) | (control & 2));
        break;
    default:
        break;
    }
}

void ThumbCore::set_priority_bits(unsigned bits) {
    Impl& m = *impl_;
    // Keeps the top bits of the byte: 4 bits give 0xFF00 >> 4 = 0xFF0, cut to 0xF0.
    m.basepri_mask = bits >= 8 ? 0xFF : (0xFF00u >> bits) & 0xFF;
    // The current value is cut as well, so that a later BASEPRI_MAX write compares two values
    // under the same mask.
    m.basepri &= m.basepri_mask;
}

CoreStop ThumbCore::run() {
    return impl_->run();
}

} // namespace qxsim
