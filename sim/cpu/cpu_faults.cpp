#include "sim/cpu/cpu.hpp"
#include "sim/cpu/cpu_internal.hpp"

#include <cstring>
#include <vector>

#include <unicorn/unicorn.h>

namespace qxsim {

using namespace cpu_detail;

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
    r.address = address.value_or(0);
    r.symbol = image_.symbol_at(pc);
    fault_ = std::move(r);
    sleeping_ = false;
    spinning_ = false;
}

void Cpu::configurable_fault(unsigned exc, uint32_t cfsr, std::string cause, uint32_t pc,
                             std::optional<uint32_t> address, bool pc_exact) {
    // A disabled fault, or one that cannot preempt the current priority, escalates to HardFault.
    const bool taken = scs_.enabled(exc) && scs_.group_priority(exc) < scs_.execution_priority(masks());
    scs_.latch_fault(cfsr, taken ? 0 : fsr::HFSR_FORCED, address.value_or(0));
    std::string name = taken ? exception_name(exc) : "HardFault";
    if (!taken) {
        cause += std::string(" (") + exception_name(exc) + " escalated)";
    }
    fault(std::move(name), std::move(cause), pc, address, pc_exact);
}

// Unicorn reports a data abort at the start of its block. The faulting instruction is the one
// whose access covers the address, worked out from the registers as they are now: the
// instructions before it have run, it and those after it have not.
uint32_t Cpu::locate_data_fault(uint32_t address, bool write, bool& exact) const {
    exact = false;
    uint32_t r[16];
    for (int i = 0; i < 13; ++i) {
        r[i] = reg(Reg(i));
    }
    r[13] = reg(Reg::SP);
    r[14] = reg(Reg::LR);
    std::vector<uint8_t> code(block_size_ + 2, 0);
    if (block_size_ == 0 || !read_code(block_address_, code.data(), block_size_)) {
        return block_address_;
    }
    struct Candidate {
        uint32_t pc;
        bool clobbers_address;
    };
    std::vector<Candidate> matches;
    for (uint32_t offset = 0; offset + 2 <= block_size_;) {
        uint16_t hw1, hw2 = 0;
        std::memcpy(&hw1, &code[offset], 2);
        const uint32_t length = is_32bit(hw1) ? 4 : 2;
        if (length == 4) {
            std::memcpy(&hw2, &code[offset + 2], 2);
        }
        r[15] = block_address_ + offset;
        const Access a = decode_access(hw1, hw2, r);
        if (a.valid && a.load != write && address - a.low < a.high - a.low) {
            matches.push_back({r[15], (a.written_regs & a.address_regs) != 0});
        }
        offset += length;
    }
    if (matches.empty()) {
        return block_address_;
    }
    exact = true;
    // An earlier instruction that rewrote its own address registers only seems to match.
    for (const Candidate& c : matches) {
        if (!c.clobbers_address || &c == &matches.back()) {
            return c.pc;
        }
    }
    return matches.front().pc;
}

void Cpu::on_interrupt(uint32_t intno) {
    const uint32_t pc = reg(Reg::PC);
    switch (intno) {
    case EXCP_EXCEPTION_EXIT:
    case EXCP_PREFETCH_ABORT:
        if ((pc & 0xFFFF'FFF0) == 0xFFFF'FFF0) {
            exception_return(pc | 1);
            return;
        }
        if (intno == EXCP_EXCEPTION_EXIT) {
            fault("HardFault", "exception return to " + std::to_string(pc), pc, std::nullopt);
            break;
        }
        configurable_fault(EXC_MEMMANAGE, fsr::IACCVIOL, "instruction fetch from the execute-never region",
                           pc, pc);
        break;
    case EXCP_SWI: {
        // SVC is synchronous: taken at once, or a HardFault if its priority cannot preempt.
        if (scs_.group_priority(EXC_SVCALL) < scs_.execution_priority(masks())) {
            scs_.set_pending(EXC_SVCALL);
            if (enter_exception(EXC_SVCALL, pc)) {
                return;
            }
            break;
        }
        scs_.latch_fault(0, fsr::HFSR_FORCED, 0);
        fault("HardFault", "SVC at a priority that cannot take SVCall (SVCall escalated)", pc - 2,
              std::nullopt);
        break;
    }
    case EXCP_BKPT:
        scs_.latch_fault(0, fsr::HFSR_DEBUGEVT, 0);
        fault("HardFault", "BKPT with no debugger attached", pc, std::nullopt);
        break;
    case EXCP_UDEF:
        configurable_fault(EXC_USAGEFAULT, fsr::UNDEFINSTR, "undefined instruction", pc, std::nullopt);
        break;
    case EXCP_INVSTATE:
        configurable_fault(EXC_USAGEFAULT, fsr::INVSTATE, "execution in ARM state", pc, std::nullopt);
        break;
    case EXCP_NOCP:
        configurable_fault(EXC_USAGEFAULT, fsr::NOCP, "coprocessor instruction", pc, std::nullopt);
        break;
    case EXCP_UNALIGNED:
        configurable_fault(EXC_USAGEFAULT, fsr::UNALIGNED, "unaligned access", pc, std::nullopt);
        break;
    case EXCP_DATA_ABORT:
        configurable_fault(EXC_BUSFAULT, fsr::PRECISERR, "data abort", pc, std::nullopt);
        break;
    default:
        fault("HardFault", "core exception " + std::to_string(intno), pc, std::nullopt);
        break;
    }
    stop_emulation();
}

// WFE and YIELD end emulation as invalid instructions with PC already past them.
bool Cpu::hint_after_invalid(uint32_t pc) {
    uint16_t h[2];
    bool wfe = false, yield = false;
    if (read_code(pc - 4, h, 4) && h[0] == T32_HINT && (h[1] == T32_WFE2 || h[1] == T32_YIELD2)) {
        wfe = h[1] == T32_WFE2;
        yield = !wfe;
    } else if (read_code(pc - 2, h, 2) && (h[0] == T16_WFE || h[0] == T16_YIELD)) {
        wfe = h[0] == T16_WFE;
        yield = !wfe;
    }
    // The hint ends its block; an undefined instruction right behind one is reported at its own
    // address, from a block of its own.
    if ((!wfe && !yield) || block_address_ + block_size_ != pc) {
        return false;
    }
    if (wfe) {
        // WFE sleeps unless the event register is set, and clears it.
        if (!event_register_) {
            sleeping_ = true;
            wfe_sleep_ = true;
        }
        event_register_ = false;
    }
    return true;
}

void Cpu::handle_stop(int err) {
    const uint32_t pc = reg(Reg::PC);
    if (fault_) {
        return;
    }
    switch (err) {
    case UC_ERR_OK: {
        if (stopping_) {
            return;
        }
        uint16_t h[2];
        if ((read_code(pc - 2, h, 2) && h[0] == T16_WFI) ||
            (read_code(pc - 4, h, 4) && h[0] == T32_HINT && h[1] == T32_WFI2)) {
            sleeping_ = true;
            return;
        }
        fault("HardFault", "emulation ended without a cause", pc, std::nullopt);
        return;
    }
    case UC_ERR_INSN_INVALID: {
        if (hint_after_invalid(pc)) {
            return;
        }
        if (!(reg(Reg::XPSR) & XPSR_T)) {
            configurable_fault(EXC_USAGEFAULT, fsr::INVSTATE, "execution in ARM state (Thumb bit clear)", pc,
                               std::nullopt);
            return;
        }
        uint16_t hw = 0;
        read_code(pc, &hw, 2);
        // Coprocessor space (CDP, MCR, MRC, LDC, STC): the M3 has no coprocessor.
        if ((hw & 0xEC00) == 0xEC00) {
            configurable_fault(EXC_USAGEFAULT, fsr::NOCP, "coprocessor instruction", pc, std::nullopt);
            return;
        }
        configurable_fault(EXC_USAGEFAULT, fsr::UNDEFINSTR, "undefined instruction", pc, std::nullopt);
        return;
    }
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED: {
        const bool write = err == UC_ERR_WRITE_UNMAPPED;
        const uint32_t address = unmapped_ ? unmapped_->address : 0;
        const int size = unmapped_ ? unmapped_->size : 0;
        bool exact = false;
        const uint32_t at = locate_data_fault(address, write, exact);
        configurable_fault(EXC_BUSFAULT, fsr::PRECISERR | fsr::BFARVALID,
                           std::string("precise data bus error: ") + (write ? "write" : "read") + " of " +
                               std::to_string(size) + " bytes where nothing is mapped",
                           at, address, exact);
        return;
    }
    case UC_ERR_FETCH_UNMAPPED:
        configurable_fault(EXC_BUSFAULT, fsr::IBUSERR, "instruction fetch where nothing is mapped", pc, pc);
        return;
    case UC_ERR_FETCH_PROT:
        configurable_fault(EXC_MEMMANAGE, fsr::IACCVIOL, "instruction fetch from non-executable memory", pc,
                           pc);
        return;
    default:
        fault("HardFault", std::string("emulator error: ") + uc_strerror(uc_err(err)), pc, std::nullopt);
        return;
    }
}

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
        text += std::string(" (handling ") + exception_name(exc) + ", interrupt " +
                std::to_string(exc - EXC_IRQ0) + ")";
    } else {
        text += std::string(" (handling ") + exception_name(exc) + ")";
    }
    return text;
}

} // namespace qxsim
