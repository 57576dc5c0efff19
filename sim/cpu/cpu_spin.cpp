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
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

#include <unicorn/unicorn.h>

namespace qxsim {

using namespace cpu_detail;

namespace {

// A loop body spans at most this much code (from the head to the start of its last block).
constexpr uint32_t MAX_LOOP_SPAN = 256;
constexpr unsigned MAX_PROBE_BLOCKS = 16;

} // namespace

// The special registers (masks, CONTROL, PSP) change only through MSR and CPS, which end their
// block and are flagged when decoded: a loop without them keeps them, so they are not read.
Cpu::Snapshot Cpu::snapshot() const {
    static constexpr int IDS[SNAPSHOT_REGS] = {
        UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
        UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
    Snapshot s{};
    void* pointers[SNAPSHOT_REGS];
    for (unsigned i = 0; i < SNAPSHOT_REGS; ++i) {
        pointers[i] = &s.r[i];
    }
    uc_reg_read_batch(uc_, const_cast<int*>(IDS), pointers, SNAPSHOT_REGS);
    return s;
}

void Cpu::spin_watch(uint32_t address, BlockInfo& info) {
    const uint32_t previous = previous_block_;
    previous_block_ = address;
    if (probe_.active) {
        if (address != probe_.head) {
            probe_.stores += info.stores;
            probe_.spoiled |= (info.flags & BLOCK_SPECIAL) != 0;
            if (++probe_.blocks > MAX_PROBE_BLOCKS) {
                probe_.spoiled = true;
                probe_finish(*probe_head_);
            }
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
    probe_start(address, info);
}

void Cpu::probe_start(uint32_t address, BlockInfo& info) {
    probe_.active = true;
    probe_.head = address;
    probe_head_ = &info;
    probe_.blocks = 0;
    probe_.stores = info.stores;
    probe_.spoiled = (info.flags & BLOCK_SPECIAL) != 0;
    probe_.mmio_writes = 0;
    probe_.interrupted = false;
    probe_.regs = snapshot();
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

// At the loop head again (or past the block limit): decides, and fast-forwards when proven.
void Cpu::probe_finish(BlockInfo& head) {
    probe_.active = false;
    if (probe_.interrupted) {
        return; // something outside the loop happened: no verdict, watch the next iteration
    }
    const bool proven = !probe_.spoiled && probe_.stores == probe_.mmio_writes &&
                        scheduler_.activity() == probe_.scheduler_activity &&
                        attention_ == probe_.attention && flash_writes_.empty() && credit_cycles_ == 0 &&
                        whole_ticks_per_cycle_ != 0 && now_ > probe_.start && snapshot() == probe_.regs;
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
    const cycles_t target = std::min(end_, scheduler_.next_event());
    if (target == NEVER) {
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
    const uint64_t k = (target - now_ - 1) / period;
    if (k == 0) {
        return;
    }
    now_ += k * period;
    instructions_ += k * (instructions_ - probe_.instructions);
    cycles_ += k * (cycles_ - probe_.cycles);
    ++fast_forwards_;
    fast_forwarded_ticks_ += k * period;
}

} // namespace qxsim
