// Poll-loop fast-forward.
//
// A loop head is the target of a short backward jump. When the core comes back to the same head
// twice in a row, one iteration is watched (a probe). The iteration proves the loop is spinning
// when, from head to head:
//   - the registers at the head (R0-R12, SP, LR, xPSR) are the same, and no MSR or CPS ran (the
//     only ways to change the masks, CONTROL and the other stack pointer);
//   - no store reached memory: every store instruction executed was a bus write to a model;
//   - every model accessed has opted in to fast-forward (see Peripheral), each read was of a
//     register declared stable, and no access changed a model's state generation;
//   - no event was scheduled or ran, the SCS reported no change, no exception was taken, no block
//     boundary had to look at the scheduler, and the flash was not written.
// The next iteration then starts from the same state and does the same; so do all until the next
// scheduled event. The iterations that end before it are charged at once (their ticks,
// instructions and cycles), and the core goes on at the head of the first iteration that would
// meet the event, at the same tick running them would have reached: the result is the same.
//
// A bounded poll (a status read with a timeout count) makes one kind of progress: a register
// counts down. The iteration then proves the same but for that register when it went down by d,
// nothing else changed, and the only instruction in the loop's code that reads or writes it is a
// SUBS of d from it. With the counter in [1, 0x7FFFFFFF] before and after that SUBS, it clears N, Z
// and V and sets C every time: every iteration does the same, but for the counter's value, which
// nothing else sees. The iterations skipped are the ones that end before the next event and leave
// the counter at 1 or more; the core goes on with the counter where they would have left it.
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qxsim {

using namespace cpu_detail;

namespace {

// A loop body spans at most this much code (from the head to the start of its last block).
constexpr uint32_t MAX_LOOP_SPAN = 256;

} // namespace

// The special registers (masks, CONTROL, PSP) change only through MSR and CPS, which end their
// block and are flagged when decoded: a loop without them keeps them, so they are not read.
// Only the registers in `mask` are read (the others are left 0): at a loop head probed before,
// those its code may write, since an iteration leaves the others as they are.
Cpu::Snapshot Cpu::snapshot(uint16_t mask) const {
    static constexpr int IDS[SNAPSHOT_REGS] = {
        UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
        UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
    Snapshot s{};
    int ids[SNAPSHOT_REGS];
    void* pointers[SNAPSHOT_REGS];
    int count = 0;
    for (unsigned i = 0; i < SNAPSHOT_REGS; ++i) {
        if (mask & (1u << i)) {
            ids[count] = IDS[i];
            pointers[count++] = &s.r[i];
        }
    }
    uc_reg_read_batch(uc_, ids, pointers, count);
    return s;
}

void Cpu::spin_watch(uint32_t address, BlockInfo& info) {
    const uint32_t previous = previous_block_;
    previous_block_ = address;
    if (probe_.active) {
        if (address != probe_.head) {
            probe_.stores += info.stores;
            probe_.writes |= info.writes;
            probe_.spoiled |= (info.flags & BLOCK_SPECIAL) != 0;
            if (++probe_.blocks > MAX_PROBE_BLOCKS) {
                probe_.spoiled = true;
                probe_finish(*probe_head_);
                return;
            }
            probe_.block_address[probe_.blocks] = address;
            probe_.block_size[probe_.blocks] = info.size;
            return;
        }
        probe_finish(info);
        if (stopping_) {
            return;
        }
    }
    if (address > previous || previous - address > MAX_LOOP_SPAN || !from_flash(address)) {
        return;
    }
    if (address != candidate_head_) {
        candidate_head_ = address;
        candidate_hits_ = 0;
    }
    if (++candidate_hits_ < 2 && address != last_spin_head_) {
        return;
    }
    if (info.probe_skip != 0) {
        --info.probe_skip;
        return;
    }
    // A probe pays only when the iteration watched and one more end before the block hook must
    // look at the scheduler again: nearer to it, the loop just runs.
    if (info.loop_period != 0 && budget_ < now_ + 2 * cycles_t(info.loop_period) + 1) {
        return;
    }
    probe_start(address, info);
}

void Cpu::probe_start(uint32_t address, BlockInfo& info) {
    probe_.active = true;
    probe_.head = address;
    probe_head_ = &info;
    probe_.blocks = 0;
    probe_.block_address[0] = address;
    probe_.block_size[0] = info.size;
    probe_.stores = info.stores;
    probe_.writes = info.writes;
    probe_.spoiled = (info.flags & BLOCK_SPECIAL) != 0;
    probe_.mmio_writes = 0;
    probe_.interrupted = false;
    probe_.snapshot_mask = info.loop_writes ? uint16_t(info.loop_writes | SNAPSHOT_XPSR) : SNAPSHOT_ALL;
    probe_.regs = snapshot(probe_.snapshot_mask);
    probe_.start = now_;
    probe_.instructions = instructions_;
    probe_.cycles = cycles_;
    probe_.scheduler_activity = scheduler_.activity();
    probe_.attention = attention_;
}

void Cpu::probe_access(Peripheral& p, uint32_t offset, bool write, uint64_t generation_before) {
    if (!p.fast_forward_safe() || (!write && !p.stable_read(offset)) ||
        p.state_generation() != generation_before) {
        probe_.spoiled = true;
    }
    if (write) {
        ++probe_.mmio_writes;
    }
}

// The iterations a loop whose only progress is a down-counter (see the top of this file) can be
// skipped by, as far as the counter goes, with the counter's register; 0 when the iteration from
// `before` to `after` is not one of such a loop.
uint64_t Cpu::counter_iterations(const Snapshot& before, const Snapshot& after, unsigned& counter) {
    constexpr unsigned NONE = SNAPSHOT_REGS;
    unsigned changed = NONE;
    for (unsigned i = 0; i < SNAPSHOT_REGS; ++i) {
        if (before.r[i] != after.r[i]) {
            if (changed != NONE || i > unsigned(Reg::R12)) {
                return 0; // more than one register, or SP, LR or xPSR changed
            }
            changed = i;
        }
    }
    if (changed == NONE) {
        return 0;
    }
    const uint32_t from = before.r[changed], to = after.r[changed];
    const uint32_t step = from - to;
    if (from > 0x7FFF'FFFF || to == 0 || to >= from || step > 0xFF) {
        return 0;
    }
    const CounterLoop& c = counter_loop_;
    const bool known =
        c.valid && c.counter == changed && c.step == step && c.blocks == probe_.blocks &&
        std::equal(c.block_address.begin(), c.block_address.begin() + c.blocks + 1,
                   probe_.block_address.begin()) &&
        std::equal(c.block_size.begin(), c.block_size.begin() + c.blocks + 1, probe_.block_size.begin());
    if (!known) {
        if (!counter_code(changed, step)) {
            return 0;
        }
        // Code in flash changes only through invalidate_code(), which forgets it.
        bool in_flash = true;
        for (unsigned b = 0; b <= probe_.blocks; ++b) {
            in_flash &= from_flash(probe_.block_address[b]);
        }
        if (in_flash) {
            counter_loop_ =
                CounterLoop{probe_.blocks, probe_.block_address, probe_.block_size, changed, step, true};
        }
    }
    counter = changed;
    return (to - 1) / step;
}

// Whether the blocks of the probe use the register `counter` in one instruction only, a SUBS of
// `step` from it, and have no IT block.
bool Cpu::counter_code(unsigned counter, uint32_t step) const {
    const uint32_t bit = 1u << counter;
    unsigned counts = 0;
    uint8_t code[MAX_BLOCK_BYTES + 2];
    for (unsigned b = 0; b <= probe_.blocks; ++b) {
        const uint32_t size = std::min<uint32_t>(probe_.block_size[b], MAX_BLOCK_BYTES);
        if (size == 0 || !read_code(probe_.block_address[b], code, size)) {
            return false;
        }
        for (uint32_t offset = 0; offset + 2 <= size;) {
            uint16_t hw1, hw2 = 0;
            std::memcpy(&hw1, &code[offset], 2);
            const uint32_t length = is_32bit(hw1) ? 4 : 2;
            if (length == 4) {
                if (offset + 4 > size) {
                    return false;
                }
                std::memcpy(&hw2, &code[offset + 2], 2);
            }
            offset += length;
            if (time_instruction(hw1, hw2).it) {
                return false; // a 16-bit SUBS in an IT block sets no flags
            }
            if (((read_registers(hw1, hw2) | written_registers(hw1, hw2)) & bit) == 0) {
                continue;
            }
            // SUBS Rdn, #imm8 (T1), outside IT: the counter's one use.
            const bool subs = length == 2 && (hw1 & 0xF800) == 0x3800 && ((hw1 >> 8) & 7) == counter &&
                              (hw1 & 0xFF) == step;
            if (!subs || ++counts > 1) {
                return false;
            }
        }
    }
    return counts == 1;
}

// At the loop head again (or past the block limit): decides, and fast-forwards when proven.
void Cpu::probe_finish(BlockInfo& head) {
    probe_.active = false;
    if (probe_.interrupted) {
        return; // something outside the loop happened: no verdict, watch the next iteration
    }
    if (probe_.writes & ~probe_.snapshot_mask) {
        // The iteration went through code that writes registers left out of the snapshot: no
        // verdict; the next probe reads them too.
        head.loop_writes = probe_.writes;
        return;
    }
    head.loop_writes = probe_.writes | 1u; // never 0 once probed (R0 is read needlessly at worst)
    bool proven = !probe_.spoiled && probe_.stores == probe_.mmio_writes &&
                  scheduler_.activity() == probe_.scheduler_activity && attention_ == probe_.attention &&
                  flash_writes_.empty() && credit_cycles_ == 0 && whole_ticks_per_cycle_ != 0 &&
                  now_ > probe_.start;
    // A loop counting down a register may go on for as many iterations as the count allows.
    uint64_t counter_limit = std::numeric_limits<uint64_t>::max();
    unsigned counter = 0;
    bool counting = false;
    Snapshot regs{};
    if (proven) {
        regs = snapshot(probe_.snapshot_mask);
        if (regs != probe_.regs) {
            counter_limit = counter_iterations(probe_.regs, regs, counter);
            counting = counter_limit != 0;
            proven = counting;
        }
    }
    if (!proven) {
        // Back off from a loop that makes progress: watch it again only after 2^n visits.
        head.probe_fails = uint8_t(std::min<unsigned>(head.probe_fails + 1u, 8u));
        head.probe_skip = uint8_t(std::min<unsigned>((1u << head.probe_fails) - 1u, 255u));
        if (last_spin_head_ == probe_.head) {
            last_spin_head_ = 0;
        }
        return;
    }
    head.probe_fails = 0;
    last_spin_head_ = probe_.head;
    head.loop_period = uint16_t(std::min<cycles_t>(now_ - probe_.start, 0xFFFF));
    const cycles_t target = std::min(end_, scheduler_.next_event());
    if (target == NEVER && !counting) {
        idle_wait_ = true; // nothing will ever change: the run is idle
        stop_emulation();
        return;
    }
    const cycles_t period = now_ - probe_.start;
    if (target <= now_) {
        return;
    }
    // Every tick an iteration's accesses and boundaries see is at most its end, so the k
    // iterations that end before the target cannot have met the event.
    const uint64_t k =
        std::min(target == NEVER ? counter_limit : (target - now_ - 1) / period, counter_limit);
    if (k == 0) {
        return;
    }
    if (counting) {
        set_reg(Reg(counter), regs.r[counter] - uint32_t(k) * (probe_.regs.r[counter] - regs.r[counter]));
    }
    now_ += k * period;
    instructions_ += k * (instructions_ - probe_.instructions);
    cycles_ += k * (cycles_ - probe_.cycles);
    ++fast_forwards_;
    fast_forwarded_ticks_ += k * period;
}

} // namespace qxsim
