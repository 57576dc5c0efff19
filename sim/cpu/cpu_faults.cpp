/*
 * Turns the reason the core stopped into what the runner does next: an exception return, an SVCall
 * entry, a sleep or a recorded fault. handle_stop picks the case. Most faults go through
 * configurable_fault, which settles between the named fault and HardFault and latches the status
 * bits in the SCS, then through fault, which stores a report in fault_. These two only record:
 * neither enters a fault handler. The report and the spin text are worded for a person to read.
 */
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

#include <cstring>

namespace qxsim {

using namespace cpu_detail;

// Gives, for example, "HardFault: BKPT with no debugger attached (PC 0x08000100 in main, LR ...,
// xPSR ..., SP ...)". The address and symbol parts are left out when there are none.
std::string FaultReport::to_string() const {
    std::string text = exception + ": " + cause;
    if (address_valid) {
        text += " at " + hex(address);
    }
    text += " (PC " + hex(pc);
    if (!pc_exact) {
        text += " (block start)";
    }
    if (!symbol.empty()) {
        text += " in " + symbol;
    }
    text += ", LR " + hex(lr) + ", xPSR " + hex(xpsr) + ", SP " + hex(sp) + ")";
    return text;
}

// LR, SP and xPSR are read at the time of the call, so callers must report before or after
// changing them according to what the report should show. The PC is passed in because it is often
// not the current one. A later call replaces the earlier report.
void Cpu::fault(std::string exception, std::string cause, uint32_t pc, std::optional<uint32_t> address,
                bool pc_exact) {
    FaultReport r;
    r.exception = std::move(exception);
    r.cause = std::move(cause);
    r.pc = pc;
    r.pc_exact = pc_exact;
    r.lr = reg(Reg::LR);
    r.sp = reg(Reg::SP);
    r.xpsr = reg(Reg::XPSR);
    r.address_valid = address.has_value();
    // The 0 stands for no address; address_valid tells it from a real access to address 0.
    r.address = address.value_or(0);
    r.symbol = image_.symbol_at(pc);
    fault_ = std::move(r);
    sleeping_ = false;
    spinning_ = false;
}

// Lower numbers are more urgent and the comparison is strict: at execution priority 2, a fault of
// priority 1 is taken, but one of priority 2 escalates.
void Cpu::configurable_fault(unsigned exc, uint32_t cfsr, std::string cause, uint32_t pc,
                             std::optional<uint32_t> address, bool pc_exact) {
    // A disabled fault, or one that cannot preempt the current priority, escalates to HardFault.
    const bool taken = scs_.enabled(exc) && scs_.group_priority(exc) < scs_.execution_priority(masks());
    // The specific cause bits are latched even on escalation, so HFSR says it was forced and CFSR
    // still says why.
    scs_.latch_fault(cfsr, taken ? 0 : fsr::HFSR_FORCED, address.value_or(0));
    std::string name = taken ? exception_name(exc) : "HardFault";
    if (!taken) {
        cause += std::string(" (") + exception_name(exc) + " escalated)";
    }
    fault(std::move(name), std::move(cause), pc, address, pc_exact);
}

// SVC is synchronous: taken at once, or a HardFault if its priority cannot preempt. pc is the
// return address, after the SVC.
void Cpu::take_svc(uint32_t pc) {
    if (scs_.group_priority(EXC_SVCALL) < scs_.execution_priority(masks())) {
        scs_.set_pending(EXC_SVCALL);
        enter_exception(EXC_SVCALL, pc);
        return;
    }
    scs_.latch_fault(0, fsr::HFSR_FORCED, 0);
    // SVC is a 16-bit instruction, so a return address of 0x08000102 is reported as 0x08000100,
    // the SVC itself.
    fault("HardFault", "SVC at a priority that cannot take SVCall (SVCall escalated)", pc - 2, std::nullopt);
}

void Cpu::handle_stop(CoreStop stop) {
    const uint32_t pc = reg(Reg::PC);
    // A fault recorded while the block ran is kept, since handling the stop as well could
    // overwrite it with a less direct cause.
    if (fault_) {
        return;
    }
    switch (stop) {
    case CoreStop::STOPPED:
    case CoreStop::ABORTED:
        return; // the runner stopped it: the run loop goes on
    case CoreStop::EXC_RETURN:
        // The PC has lost bit 0, so 0xFFFFFFF8 becomes 0xFFFFFFF9 again. Other values in this
        // range, such as 0xFFFFFFF5, also go on to exception_return, which rejects them as
        // invalid.
        if ((pc & 0xFFFF'FFF0) == 0xFFFF'FFF0) {
            exception_return(pc | 1);
            return;
        }
        configurable_fault(EXC_MEMMANAGE, fsr::IACCVIOL, "instruction fetch from the execute-never region",
                           pc, pc);
        return;
    case CoreStop::WFI:
        // Unlike WFE, this does not look at the event register.
        sleeping_ = true;
        return;
    case CoreStop::WFE:
        // WFE sleeps unless the event register is set, and clears it.
        if (!event_register_) {
            sleeping_ = true;
            wfe_sleep_ = true;
        }
        // A set event lets just one WFE pass; a second with no event in between sleeps.
        event_register_ = false;
        return;
    case CoreStop::SVC:
        take_svc(pc);
        return;
    case CoreStop::BKPT:
        scs_.latch_fault(0, fsr::HFSR_DEBUGEVT, 0);
        fault("HardFault", "BKPT with no debugger attached", pc, std::nullopt);
        return;
    case CoreStop::UNDEFINED:
        configurable_fault(EXC_USAGEFAULT, fsr::UNDEFINSTR, "undefined instruction", pc, std::nullopt);
        return;
    case CoreStop::COPROCESSOR:
        configurable_fault(EXC_USAGEFAULT, fsr::NOCP, "coprocessor instruction", pc, std::nullopt);
        return;
    case CoreStop::INVALID_STATE:
        configurable_fault(EXC_USAGEFAULT, fsr::INVSTATE, "execution in ARM state (Thumb bit clear)", pc,
                           std::nullopt);
        return;
    case CoreStop::UNALIGNED:
        configurable_fault(EXC_USAGEFAULT, fsr::UNALIGNED, "unaligned access", pc, std::nullopt);
        return;
    case CoreStop::READ_FAULT:
    case CoreStop::WRITE_FAULT: {
        const bool write = stop == CoreStop::WRITE_FAULT;
        configurable_fault(EXC_BUSFAULT, fsr::PRECISERR | fsr::BFARVALID,
                           std::string("precise data bus error: ") + (write ? "write" : "read") + " of " +
                               std::to_string(core_.fault_size()) + " bytes where nothing is mapped",
                           pc, core_.fault_address());
        return;
    }
    case CoreStop::FETCH_FAULT:
        configurable_fault(EXC_BUSFAULT, fsr::IBUSERR, "instruction fetch where nothing is mapped", pc, pc);
        return;
    }
    // Reached only for a stop value that none of the cases names, as each case returns.
    fault("HardFault", "core stopped without a cause", pc, std::nullopt);
}

// Empty unless the core is spinning, so the result can also serve as the test.
std::string Cpu::spin_report() const {
    if (!spinning_) {
        return "";
    }
    const uint32_t at = pc();
    std::string text = "firmware stopped at " + hex(at);
    const std::string symbol = image_.symbol_at(at);
    if (!symbol.empty()) {
        text += " in " + symbol;
    }
    const unsigned exc = scs_.current();
    if (exc == EXC_THREAD) {
        text += " (thread mode)";
    } else if (exc >= EXC_IRQ0) {
        // Interrupts are numbered from EXC_IRQ0, which itself prints as interrupt 0.
        text += std::string(" (handling ") + exception_name(exc) + ", interrupt " +
                std::to_string(exc - EXC_IRQ0) + ")";
    } else {
        text += std::string(" (handling ") + exception_name(exc) + ")";
    }
    return text;
}

} // namespace qxsim
