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
//
// A proven loop whose bus accesses are all reads of models that track their view (see Peripheral)
// is carried across events too. The iteration that meets an event would run it at its first
// block boundary at or after the event's tick (a bus access syncs at the end of its block, which
// is that boundary too); the fast-forward runs the due events there, as that sync would. When the
// models the loop reads kept their view, no interrupt became pending and the clock stayed, the
// iteration sees what it saw when proven and goes on as the others did. Otherwise the core is
// put at the start of the block the event fell in (the registers it had there in the probe, but
// for a down-counter's steps since, and the ticks and counts it had there), with the scheduler
// looked at once the core passes the event: from there on, it sees what running the loop sees.
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qxsim {

using namespace cpu_detail;

// The special registers (masks, CONTROL, PSP) change only through MSR and CPS, which end their
// block and are flagged when decoded: a loop without them keeps them, so they are not read.
// Only the registers in `mask` are read (the others are left 0): at a loop head probed before,
// those its code may write, since an iteration leaves the others as they are.
Cpu::Snapshot Cpu::snapshot(uint16_t mask) const {
    Snapshot s{};
    const uint32_t* r = core_.regs();
    for (unsigned i = 0; i < SNAPSHOT_REGS - 1; ++i) {
        if (mask & (1u << i)) {
            s.r[i] = r[i];
        }
    }
    if (mask & SNAPSHOT_XPSR) {
        s.r[SNAPSHOT_REGS - 1] = core_.reg(ThumbCore::XPSR);
    }
    return s;
}

bool Cpu::spin_watch_slow(uint32_t address, uint32_t previous, BlockInfo& info) {
    if (probe_.active) {
        if (address != probe_.head) {
            probe_.stores += info.stores;
            probe_.writes |= info.writes;
            probe_.spoiled |= (info.flags & BLOCK_SPECIAL) != 0;
            if (++probe_.blocks > MAX_PROBE_BLOCKS) {
                probe_.spoiled = true;
                return probe_finish(*probe_head_);
            }
            const unsigned b = probe_.blocks;
            probe_.block_address[b] = address;
            probe_.block_size[b] = info.size;
            probe_.block_ticks[b] = uint32_t(std::min<cycles_t>(now_ - probe_.start, 0xFFFF'FFFF));
            probe_.block_instructions[b] = uint32_t(instructions_ - probe_.instructions);
            probe_.block_cycles[b] = uint32_t(cycles_ - probe_.cycles);
            if (!probe_.untracked && probe_.mmio_writes == 0) {
                probe_.block_regs[b] = snapshot(probe_.snapshot_mask); // only a loop carried needs it
            }
            return true;
        }
        if (!probe_finish(info)) {
            return false;
        }
        if (stopping_) {
            return true;
        }
    }
    if (!short_jump_back(address, previous)) {
        return true;
    }
    return at_loop_head(address, info);
}

bool Cpu::probe_if_worth(uint32_t address, BlockInfo& info) {
    // A probe pays only when the iteration watched and one more end before the block hook must
    // look at the scheduler again: nearer to it, the loop just runs.
    if (info.loop_period != 0 && budget_ < now_ + 2 * cycles_t(info.loop_period) + 1) {
        return true;
    }
    probe_start(address, info);
    return true;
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
    probe_.block_ticks[0] = probe_.block_instructions[0] = probe_.block_cycles[0] = 0;
    probe_.block_regs[0] = probe_.regs;
    probe_.model_count = 0;
    probe_.untracked = false;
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
    if (!p.view_tracked()) {
        probe_.untracked = true;
    } else if (std::find(probe_.models.begin(), probe_.models.begin() + probe_.model_count, &p) ==
               probe_.models.begin() + probe_.model_count) {
        if (probe_.model_count == Probe::MAX_MODELS) {
            probe_.untracked = true;
        } else {
            probe_.models[probe_.model_count++] = &p;
        }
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
// Returns false when the core was sent into the middle of an iteration (the head block, whose hook
// this is, does not run).
bool Cpu::probe_finish(BlockInfo& head) {
    probe_.active = false;
    if (probe_.interrupted) {
        return true; // something outside the loop happened: no verdict, watch the next iteration
    }
    if (probe_.writes & ~probe_.snapshot_mask) {
        // The iteration went through code that writes registers left out of the snapshot: no
        // verdict; the next probe reads them too.
        head.loop_writes = probe_.writes;
        return true;
    }
    head.loop_writes = probe_.writes | 1u; // never 0 once probed (R0 is read needlessly at worst)
    bool proven = !probe_.spoiled && probe_.stores == probe_.mmio_writes &&
                  scheduler_.activity() == probe_.scheduler_activity && attention_ == probe_.attention &&
                  credit_cycles_ == 0 && whole_ticks_per_cycle_ != 0 && now_ > probe_.start;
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
        return true;
    }
    head.probe_fails = 0;
    last_spin_head_ = probe_.head;
    head.loop_period = uint16_t(std::min<cycles_t>(now_ - probe_.start, 0xFFFF));
    const cycles_t period = now_ - probe_.start;
    // Carrying the loop across events needs all it reads to be models tracking their view, no bus
    // write (a write's effect may depend on more than the view), and block starts the core can
    // be sent to (no IT block in flight).
    bool carry = !probe_.untracked && probe_.mmio_writes == 0;
    for (unsigned b = 1; b <= probe_.blocks && carry; ++b) {
        carry = (probe_.block_regs[b].r[SNAPSHOT_REGS - 1] & XPSR_IT) == 0;
    }
    std::array<uint64_t, Probe::MAX_MODELS> views{};
    for (unsigned m = 0; m < probe_.model_count; ++m) {
        views[m] = probe_.models[m]->view_generation();
    }
    const uint64_t ticks_per_cycle = whole_ticks_per_cycle_;
    const cycles_t start = now_;
    const uint64_t instructions = instructions_ - probe_.instructions;
    const uint64_t cycles = cycles_ - probe_.cycles;
    const uint64_t base_instructions = instructions_, base_cycles = cycles_;
    // Every tick an iteration's accesses and boundaries see is at most its end, so the k
    // iterations that end before the next event cannot have met it. With `carry`, the events the
    // next iteration meets are run here, at the tick the first of its block boundaries at or
    // after them would have run them (bus accesses come at the end of their block, so they sync
    // at a block boundary too). When the models the loop reads kept their view, no interrupt was
    // pended and the clock stayed, that iteration goes as the others, and so on. When not, the
    // core goes on at the start of the block the event fell in, the first point that can see it.
    cycles_t t = now_;    // the start of the iteration the core is at
    uint64_t done = 0;    // iterations completed since the probe
    bool partial = false; // the events of the iteration at t up to a block boundary have run
    bool idle = false;
    for (;;) {
        const cycles_t next = scheduler_.next_event();
        if (partial) {
            if (t + period < std::min(end_, next)) {
                t += period; // that iteration meets no more events and ends before the run does
                ++done;
                partial = false;
                continue;
            }
            if (next >= end_) {
                // The run ends in this iteration: the core runs it from its head, seeing what it
                // would have seen (the events run so far changed nothing it looks at).
                break;
            }
        } else {
            const cycles_t target = std::min(end_, next);
            if (target == NEVER && !counting) {
                idle = true; // nothing will ever change: the run is idle
                break;
            }
            if (target <= t) {
                break;
            }
            const uint64_t left = counter_limit - done;
            const uint64_t k = std::min(target == NEVER ? left : (target - t - 1) / period, left);
            t += k * period;
            done += k;
            if (!carry || next >= end_ || done == counter_limit) {
                break;
            }
        }
        // The iteration at t meets the event at `next`: it is due in block b.
        unsigned b = 0;
        while (b < probe_.blocks && t + probe_.block_ticks[b + 1] < next) {
            ++b;
        }
        const cycles_t sync = b < probe_.blocks ? t + probe_.block_ticks[b + 1] : t + period;
        scheduler_.advance_to(sync);
        scheduler_.run_due();
        ++events_carried_;
        if (!views_unchanged(views, ticks_per_cycle)) {
            // The core goes on at the start of block b, with the scheduler looked at once it is
            // past the event (as it would have been running it).
            const uint64_t before = fast_forwarded_ticks_;
            resume_in_iteration(b, regs, done);
            now_ = t + probe_.block_ticks[b];
            instructions_ = base_instructions + done * instructions + probe_.block_instructions[b];
            cycles_ = base_cycles + done * cycles + probe_.block_cycles[b];
            fast_forwarded_ticks_ = before + (now_ - start);
            ++fast_forwards_;
            generation_ = scheduler_.generation();
            budget_ = std::min(end_, next);
            return b == 0;
        }
        attention_seen_ = attention_;
        partial = true;
    }
    if (t == start && !idle && !partial) {
        return true;
    }
    if (counting) {
        set_reg(Reg(counter), regs.r[counter] - uint32_t(done) * (probe_.regs.r[counter] - regs.r[counter]));
    }
    now_ = t;
    instructions_ += done * instructions;
    cycles_ += done * cycles;
    if (t != start) {
        ++fast_forwards_;
        fast_forwarded_ticks_ += t - start;
    }
    generation_ = scheduler_.generation();
    recompute_budget();
    if (idle) {
        idle_wait_ = true;
        stop_emulation();
    }
    return true;
}

// After events run by a fast-forward: whether the loop still sees what it saw when proven.
bool Cpu::views_unchanged(const std::array<uint64_t, Probe::MAX_MODELS>& views,
                          uint64_t ticks_per_cycle) const {
    for (unsigned m = 0; m < probe_.model_count; ++m) {
        if (probe_.models[m]->view_generation() != views[m] || !probe_.models[m]->clock_enabled()) {
            return false;
        }
    }
    return attention_ == probe_.attention && whole_ticks_per_cycle_ == ticks_per_cycle &&
           !scs_.reset_requested() && !stop_request_.load(std::memory_order_relaxed);
}

// Puts the registers as they are at the start of `block` in the iteration `iterations` after the
// probe (whose head had `head_regs`, the one before it probe_.regs), and the core's PC there.
void Cpu::resume_in_iteration(unsigned block, const Snapshot& head_regs, uint64_t iterations) {
    Snapshot r = probe_.block_regs[block];
    // Only a down-counter differs between iterations: by the steps taken since the probe.
    for (unsigned i = 0; i <= unsigned(Reg::R12); ++i) {
        if (head_regs.r[i] != probe_.regs.r[i]) {
            const uint32_t step = probe_.regs.r[i] - head_regs.r[i];
            r.r[i] -= step * uint32_t(iterations + 1);
        }
    }
    if (block == 0) {
        for (unsigned i = 0; i <= unsigned(Reg::R12); ++i) {
            if (head_regs.r[i] != probe_.regs.r[i]) {
                set_reg(Reg(i), r.r[i]);
            }
        }
        return;
    }
    for (unsigned i = 0; i < SNAPSHOT_REGS; ++i) {
        if (probe_.snapshot_mask & (1u << i)) {
            set_reg(i == SNAPSHOT_REGS - 1 ? Reg::XPSR : Reg(i), r.r[i]);
        }
    }
    set_reg(Reg::PC, probe_.block_address[block]);
    previous_block_ = probe_.block_address[block - 1];
    next_sequential_ = probe_.block_address[block - 1] + probe_.block_size[block - 1];
}

} // namespace qxsim
