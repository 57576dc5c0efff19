/*
 * Moves the core into and out of exception handlers. Entry saves eight words in SRAM on the stack
 * in use, marks the exception active in the SCS and branches to its vector. Return checks the
 * EXC_RETURN value, marks the exception inactive, then either enters the next pending exception on
 * the same frame or loads the words back. Both halves must agree on the word order, the padding
 * bit and the code left in LR. A failed step is recorded as a fault: entry then returns false,
 * while return stops the emulation.
 */
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

#include <cstring>

namespace qxsim {

using namespace cpu_detail;

// pc is where execution resumes after the handler, and is stacked as word 6. A false result comes
// with a fault already recorded, so a caller has nothing more to report.
bool Cpu::enter_exception(unsigned exc, uint32_t pc) {
    // r0-r3, r12 and lr straight from the core (nothing banks them), then xPSR, CONTROL and the stack
    // pointer in use.
    const uint32_t* r = core_.regs();
    uint32_t frame_regs[8] = {r[0], r[1], r[2], r[3], r[12], r[14], pc, 0};
    const uint32_t xpsr = reg(Reg::XPSR);
    const uint32_t control = reg(Reg::CONTROL);
    // Only thread mode can be using the process stack, so a nested entry stacks on MSP whatever
    // CONTROL says.
    const bool from_handler = scs_.current() != 0;
    const bool use_psp = !from_handler && (control & CONTROL_SPSEL);
    const uint32_t sp = use_psp ? reg(Reg::PSP) : reg(Reg::MSP);
    // With CCR.STKALIGN the frame starts on an 8-byte boundary; bit 9 of the stacked xPSR
    // records the padding word so that the return can undo it.
    const bool pad = scs_.stack_align8() && (sp & 4);
    // With SP 0x20001004 and padding, SP - 0x20 is 0x20000FE4 and clearing bit 2 gives 0x20000FE0.
    // SP 0x20001000 gives 0x20000FE0 as well without padding, so only bit 9 tells the return which
    // SP to restore.
    const uint32_t frame = (sp - FRAME_SIZE) & ~(pad ? 4u : 0u);
    frame_regs[7] = (xpsr & ~XPSR_STACK_ALIGN) | (pad ? XPSR_STACK_ALIGN : 0);
    if (!sram_range(frame, FRAME_SIZE)) {
        configurable_fault(EXC_BUSFAULT, fsr::STKERR,
                           std::string("stacking for ") + exception_name(exc) + " with SP " + hex(sp) +
                               " outside SRAM",
                           pc, std::nullopt);
        return false;
    }
    uint32_t vector;
    const uint32_t vector_address = scs_.vtor() + 4 * exc;
    // The vector is read before the frame is written, so a failed read leaves SRAM, both stack
    // pointers and the active exceptions as they were.
    if (!read_code(vector_address, &vector, 4)) {
        scs_.latch_fault(0, fsr::HFSR_VECTTBL, 0);
        fault("HardFault", std::string("vector table read for ") + exception_name(exc) + " failed", pc,
              vector_address);
        return false;
    }
    std::memcpy(sram_.data() + (frame - SRAM_BASE), frame_regs, sizeof frame_regs);
    if (use_psp) {
        set_reg(Reg::PSP, frame);
        set_reg(Reg::CONTROL, control & ~CONTROL_SPSEL); // handlers always run on the main stack
    } else {
        set_reg(Reg::MSP, frame);
    }
    scs_.activate(exc);
    // The handler starts with clear condition flags and no IT state; the interrupted code's own
    // are kept in word 7 of the frame.
    set_reg(Reg::XPSR, XPSR_T | exc);
    // This code is how exception_return later learns which stack holds the frame and which mode to
    // go back to.
    set_reg(Reg::LR, from_handler ? EXC_RETURN_HANDLER
                     : use_psp    ? EXC_RETURN_THREAD_PSP
                                  : EXC_RETURN_THREAD_MSP);
    // Checked only after activation, so the fault report shows the LR, SP and xPSR the handler
    // would have started with.
    if (!(vector & 1)) {
        configurable_fault(EXC_USAGEFAULT, fsr::INVSTATE,
                           std::string("the vector of ") + exception_name(exc) + " (" + hex(vector) +
                               ") lacks the Thumb bit",
                           vector, std::nullopt);
        return false;
    }
    branch_to(vector);
    cycles_ += EXCEPTION_ENTRY_CYCLES;
    charge_cycles(EXCEPTION_ENTRY_CYCLES);
    // An exception counts as an event: the next WFE passes without sleeping.
    event_register_ = true;
    // Makes a loop probe in progress end without a verdict, since its iteration was not
    // undisturbed.
    probe_.interrupted = true;
    if (exception_observer_) {
        exception_observer_(exception_context_, exc, now_);
    }
    return true;
}

// Expects bit 0 of exc_return to be set, as handle_stop does, because the valid codes are compared
// whole. The checks before deactivate() leave the exception active when they refuse the return.
void Cpu::exception_return(uint32_t exc_return) {
    const unsigned exc = scs_.current();
    if (exc == EXC_THREAD) {
        // Outside handler mode an EXC_RETURN value is only an address in the execute-never region.
        configurable_fault(EXC_MEMMANAGE, fsr::IACCVIOL, "branch to an EXC_RETURN value in thread mode",
                           exc_return & ~1u, exc_return & ~1u);
        stop_emulation();
        return;
    }
    const bool valid = exc_return == EXC_RETURN_HANDLER || exc_return == EXC_RETURN_THREAD_MSP ||
                       exc_return == EXC_RETURN_THREAD_PSP;
    const bool to_thread = exc_return != EXC_RETURN_HANDLER;
    std::string problem;
    if (!valid) {
        problem = "invalid EXC_RETURN " + hex(exc_return);
    } else if (to_thread && scs_.active_count() > 1 && !scs_.nonbase_thread_enable()) {
        // active_count() still includes the exception that is returning, hence the 1 taken off
        // here and the minimum of 2 for a return to handler mode.
        problem = "return to thread mode with " + std::to_string(scs_.active_count() - 1) +
                  " other exception(s) active";
    } else if (!to_thread && scs_.active_count() < 2) {
        problem = "return to handler mode with no other exception active";
    }
    if (!problem.empty()) {
        configurable_fault(EXC_USAGEFAULT, fsr::INVPC,
                           problem + " (returning from " + exception_name(exc) + ")", exc_return & ~1u,
                           std::nullopt);
        stop_emulation();
        return;
    }
    // The finished exception must be inactive, and FAULTMASK dropped, before the search for a
    // pending one below, or their priority could still hold it back.
    scs_.deactivate(exc);
    if (exc != EXC_NMI) {
        set_reg(Reg::FAULTMASK, 0); // every return but NMI's drops FAULTMASK
    }

    // Tail-chaining: a pending exception that may run now is entered on the frame already stacked.
    if (const unsigned next = scs_.highest_pending() != 0 ? scs_.preempting(masks()) : 0) {
        uint32_t vector;
        if (!read_code(scs_.vtor() + 4 * next, &vector, 4) || !(vector & 1)) {
            fault("HardFault", std::string("bad vector for ") + exception_name(next), exc_return & ~1u,
                  scs_.vtor() + 4 * next);
            stop_emulation();
            return;
        }
        scs_.activate(next);
        set_reg(Reg::XPSR, XPSR_T | next);
        // The chained handler gets the same EXC_RETURN value, so its own return unloads the frame
        // that the first entry stacked.
        set_reg(Reg::LR, exc_return);
        branch_to(vector);
        cycles_ += TAIL_CHAIN_CYCLES;
        charge_cycles(TAIL_CHAIN_CYCLES);
        event_register_ = true;
        probe_.interrupted = true;
        if (exception_observer_) {
            exception_observer_(exception_context_, next, now_);
        }
        return;
    }

    const bool psp = exc_return == EXC_RETURN_THREAD_PSP;
    const uint32_t sp = psp ? reg(Reg::PSP) : reg(Reg::MSP);
    uint32_t w[8];
    if (!sram_range(sp, FRAME_SIZE)) {
        configurable_fault(EXC_BUSFAULT, fsr::UNSTKERR, "unstacking from SP " + hex(sp) + " outside SRAM",
                           exc_return & ~1u, std::nullopt);
        stop_emulation();
        return;
    }
    std::memcpy(w, sram_.data() + (sp - SRAM_BASE), sizeof w);
    const uint32_t xpsr = w[7];
    // ExceptionReturn only checks that the stacked IPSR agrees with the mode returned to: zero for
    // thread mode, any exception number for handler mode.
    if (((xpsr & 0x1FF) == 0) != to_thread) {
        configurable_fault(EXC_USAGEFAULT, fsr::INVPC,
                           "stacked IPSR " + std::to_string(xpsr & 0x1FF) +
                               " does not agree with the return to " + (to_thread ? "thread" : "handler") +
                               " mode",
                           w[6], std::nullopt);
        stop_emulation();
        return;
    }
    if (!(xpsr & XPSR_T)) {
        configurable_fault(EXC_USAGEFAULT, fsr::INVSTATE, "return to ARM state (stacked xPSR T bit clear)",
                           w[6], std::nullopt);
        stop_emulation();
        return;
    }
    // Frame 0x20000FE0 with bit 9 set gives 0x20001004, and without it 0x20001000. The bit is
    // ignored while STKALIGN is off.
    const uint32_t new_sp = sp + FRAME_SIZE + ((xpsr & XPSR_STACK_ALIGN) && scs_.stack_align8() ? 4 : 0);
    set_reg(Reg::XPSR, xpsr & ~XPSR_STACK_ALIGN);
    // Entry cleared SPSEL for a PSP frame, so a return to thread mode sets it again from the code;
    // a return to handler mode leaves CONTROL alone.
    if (to_thread) {
        const uint32_t control = reg(Reg::CONTROL);
        set_reg(Reg::CONTROL, (control & ~CONTROL_SPSEL) | (psp ? CONTROL_SPSEL : 0));
    }
    set_reg(psp ? Reg::PSP : Reg::MSP, new_sp);
    static constexpr unsigned IDS[6] = {0, 1, 2, 3, 12, 14}; // r0-r3, r12, lr
    for (int i = 0; i < 6; ++i) {
        core_.set_plain_reg(IDS[i], w[i]);
    }
    branch_to(w[6]);
    cycles_ += EXCEPTION_RETURN_CYCLES;
    charge_cycles(EXCEPTION_RETURN_CYCLES);
    event_register_ = true;
    probe_.interrupted = true;
}

} // namespace qxsim
