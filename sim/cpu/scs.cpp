/*
 * Models the System Control Space: the interrupt controller, the system exceptions, SysTick and
 * the fault and reset registers. Peripheral models raise lines, and software writes registers
 * through write(), which reduces each access to a word plus a mask of byte lanes. Both end in the
 * pending, enable, active and priority state, and changes that may affect what runs next call
 * notify(). The core then asks preempting() what to take, reports entry with activate() and return
 * with deactivate(). Priorities compare as numbers: the smaller value is the more urgent.
 */
#include "sim/cpu/scs.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace qxsim {

namespace {

// System Control Space offsets.
constexpr uint32_t ICTR = 0x004;
constexpr uint32_t ACTLR = 0x008;
constexpr uint32_t SYST_CSR = 0x010;
constexpr uint32_t SYST_RVR = 0x014;
constexpr uint32_t SYST_CVR = 0x018;
constexpr uint32_t SYST_CALIB = 0x01C;
constexpr uint32_t NVIC_ISER = 0x100;
constexpr uint32_t NVIC_ICER = 0x180;
constexpr uint32_t NVIC_ISPR = 0x200;
constexpr uint32_t NVIC_ICPR = 0x280;
constexpr uint32_t NVIC_IABR = 0x300;
constexpr uint32_t NVIC_IPR = 0x400;
constexpr uint32_t NVIC_IPR_END = 0x4F0; // the architecture's 124 priority words; ours stop at 68 bytes
constexpr uint32_t CPUID = 0xD00;
constexpr uint32_t ICSR = 0xD04;
constexpr uint32_t VTOR = 0xD08;
constexpr uint32_t AIRCR = 0xD0C;
constexpr uint32_t SCR = 0xD10;
constexpr uint32_t CCR = 0xD14;
constexpr uint32_t SHPR1 = 0xD18;
constexpr uint32_t SHPR3 = 0xD20;
constexpr uint32_t SHCSR = 0xD24;
constexpr uint32_t CFSR = 0xD28;
constexpr uint32_t HFSR = 0xD2C;
constexpr uint32_t DFSR = 0xD30;
constexpr uint32_t MMFAR = 0xD34;
constexpr uint32_t BFAR = 0xD38;
constexpr uint32_t AFSR = 0xD3C;
constexpr uint32_t STIR = 0xF00;

// Cortex-M3 r1p1: implementer ARM, variant 1, architecture v7-M, part C23, revision 1.
constexpr uint32_t CPUID_VALUE = 0x411F'C231;
// 68 interrupts: INTLINESNUM = ceil(68 / 32) - 1.
constexpr uint32_t ICTR_VALUE = (IRQ_COUNT + 31) / 32 - 1;
// SysTick reference clock HCLK/8 = 9 MHz at 72 MHz: TENMS = 9000, reference present, exact.
constexpr uint32_t CALIB_VALUE = 9000;

constexpr uint32_t CSR_ENABLE = 1u << 0;

constexpr uint32_t ICSR_NMIPENDSET = 1u << 31;
constexpr uint32_t ICSR_PENDSVSET = 1u << 28;
constexpr uint32_t ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
constexpr uint32_t ICSR_ISRPENDING = 1u << 22;
constexpr uint32_t ICSR_RETTOBASE = 1u << 11;

constexpr uint32_t AIRCR_VECTKEY = 0x05FA;
constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA05;
constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t AIRCR_VECTRESET = 1u << 0;

constexpr uint32_t SHCSR_MEMFAULTENA = 1u << 16;
constexpr uint32_t SHCSR_BUSFAULTENA = 1u << 17;
constexpr uint32_t SHCSR_USGFAULTENA = 1u << 18;
constexpr uint32_t SHCSR_ENABLES = SHCSR_MEMFAULTENA | SHCSR_BUSFAULTENA | SHCSR_USGFAULTENA;

// The STM32F103 implements the upper four bits of every priority byte.
constexpr uint8_t PRIORITY_BITS = 0xF0;

// Registers written through checked_write: name, offset, reset value, implemented bits, reserved bits.
constexpr RegisterSpec SPEC_ACTLR{"ACTLR", ACTLR, 0, 0, ~0x7u};
constexpr RegisterSpec SPEC_SYST_CSR{"SYST_CSR", SYST_CSR, 0, 0x7, ~0x7u};
constexpr RegisterSpec SPEC_SYST_RVR{"SYST_RVR", SYST_RVR, 0, 0x00FF'FFFF, 0xFF00'0000};
constexpr RegisterSpec SPEC_VTOR{"VTOR", VTOR, 0, 0x3FFF'FF80, 0xC000'007F};
constexpr RegisterSpec SPEC_AIRCR{"AIRCR", AIRCR, 0, 0xFFFF'0705, 0x0000'F8F8};
// SLEEPONEXIT and SLEEPDEEP change how the core sleeps; neither is modelled. SEVONPEND is: a newly
// pending interrupt then sets the event register (take_pend_event).
constexpr RegisterSpec SPEC_SCR{"SCR", SCR, 0, 0, ~0x16u};
// UNALIGN_TRP, DIV_0_TRP and BFHFNMIGN are kept but not acted on: the core neither traps unaligned
// accesses nor divisions by zero.
// STKALIGN resets to 0 on r1p1 (4-byte aligned frames) and is set by software that wants 8.
constexpr RegisterSpec SPEC_CCR{"CCR", CCR, 0, 0x203, ~0x31Bu};

const char* const SYSTEM_EXCEPTION_NAMES[16] = {"Thread",       "Reset",      "NMI",        "HardFault",
                                                "MemManage",    "BusFault",   "UsageFault", "Reserved7",
                                                "Reserved8",    "Reserved9",  "Reserved10", "SVCall",
                                                "DebugMonitor", "Reserved13", "PendSV",     "SysTick"};

// STM32F103 high-density interrupt lines; 60 to 67 are not connected on this line of parts.
const char* const IRQ_NAMES[60] = {
    "WWDG",          "PVD",           "TAMPER",         "RTC",           "FLASH",         "RCC",
    "EXTI0",         "EXTI1",         "EXTI2",          "EXTI3",         "EXTI4",         "DMA1_Channel1",
    "DMA1_Channel2", "DMA1_Channel3", "DMA1_Channel4",  "DMA1_Channel5", "DMA1_Channel6", "DMA1_Channel7",
    "ADC1_2",        "USB_HP_CAN_TX", "USB_LP_CAN_RX0", "CAN_RX1",       "CAN_SCE",       "EXTI9_5",
    "TIM1_BRK",      "TIM1_UP",       "TIM1_TRG_COM",   "TIM1_CC",       "TIM2",          "TIM3",
    "TIM4",          "I2C1_EV",       "I2C1_ER",        "I2C2_EV",       "I2C2_ER",       "SPI1",
    "SPI2",          "USART1",        "USART2",         "USART3",        "EXTI15_10",     "RTCAlarm",
    "USBWakeup",     "TIM8_BRK",      "TIM8_UP",        "TIM8_TRG_COM",  "TIM8_CC",       "ADC3",
    "FSMC",          "SDIO",          "TIM5",           "SPI3",          "UART4",         "UART5",
    "TIM6",          "TIM7",          "DMA2_Channel1",  "DMA2_Channel2", "DMA2_Channel3", "DMA2_Channel4_5"};

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

// Bytes and halfwords are accepted for the interrupt and system handler priorities and for CFSR;
// read() and write() report narrower accesses to the rest.
bool byte_accessible(uint32_t offset) {
    return (offset >= NVIC_IPR && offset < NVIC_IPR_END) || (offset >= SHPR1 && offset < SHCSR) ||
           (offset >= CFSR && offset < HFSR);
}

} // namespace

const char* exception_name(unsigned exc) {
    if (exc < 16) {
        return SYSTEM_EXCEPTION_NAMES[exc];
    }
    if (exc - 16 < 60) {
        return IRQ_NAMES[exc - 16];
    }
    // Each exception has its own buffer, so a returned name stays valid when another is asked for,
    // and two can appear in one message. Exception 76 becomes "IRQ60".
    static char text[EXCEPTION_COUNT][12];
    if (exc >= EXCEPTION_COUNT) {
        return "invalid";
    }
    std::snprintf(text[exc], sizeof text[exc], "IRQ%u", exc - 16);
    return text[exc];
}

Scs::Scs(Scheduler& scheduler, const ClockTree* clocks)
    : Peripheral("SCS", SCS_BASE, SCS_SIZE), scheduler_(scheduler), clocks_(clocks) {
    reset();
}

Scs::~Scs() {
    // Without this the scheduler would keep an event for a SysTick that no longer exists.
    if (systick_.event_scheduled) {
        scheduler_.cancel(systick_.event);
    }
}

void Scs::reset() {
    // The event must be cancelled before systick_ is replaced below, which discards the id needed
    // to cancel it.
    if (systick_.event_scheduled) {
        scheduler_.cancel(systick_.event);
    }
    pending_.fill(false);
    pending_mask_.fill(0);
    active_.fill(false);
    priority_.fill(0);
    enable_.fill(false);
    stack_.clear();
    pending_count_ = 0;
    vtor_ = 0;
    prigroup_ = 0;
    ccr_ = SPEC_CCR.reset;
    // Clearing SEVONPEND before the lines are looked at again keeps the interrupts pended below
    // from setting pend_event_.
    scr_ = 0;
    pend_event_ = false;
    actlr_ = 0;
    shcsr_enables_ = 0;
    cfsr_ = 0;
    hfsr_ = 0;
    mmfar_ = 0;
    bfar_ = 0;
    reset_request_ = ResetRequest::NONE;
    systick_ = SysTick{};
    systick_refresh_rate();
    // Lines still held high by models pend their interrupts again at once.
    for (unsigned irq = 0; irq < IRQ_COUNT; ++irq) {
        // line_ itself is not cleared by a reset, because the levels belong to the models that
        // drive them.
        if (line_[irq]) {
            set_pending_bit(EXC_IRQ0 + irq, true);
        }
    }
    notify();
}

void Scs::notify() {
    // Without a registered callback the change is only recorded in the state, where the next query
    // finds it.
    if (attention_) {
        attention_();
    }
}

// --- exception state -------------------------------------------------------------------------

void Scs::set_pending_bit(unsigned exc, bool value) {
    // pending_, pending_mask_ and pending_count_ describe the same set and must change together.
    // This early return guarantees a real change, which the toggle and the count below depend on:
    // repeating a set would otherwise clear the mask bit. Exception 67 is bit 3 of word 1.
    if (pending_[exc] == value) {
        return;
    }
    pending_[exc] = value;
    pending_mask_[exc / 64] ^= uint64_t(1) << (exc % 64);
    pending_count_ += value ? 1 : -1;
    if (value && (scr_ & SCR_SEVONPEND)) {
        pend_event_ = true; // a WFE wake-up event, even for a disabled or masked exception
    }
    notify();
}

void Scs::set_pending(unsigned exc) {
    // Number 0 is Thread mode and doubles as "nothing pending" in highest_pending(), so it must
    // not be pended.
    if (exc == EXC_THREAD || exc >= EXCEPTION_COUNT) {
        return;
    }
    set_pending_bit(exc, true);
}

void Scs::set_irq_line(unsigned irq, bool level) {
    if (irq >= IRQ_COUNT) {
        unimplemented("interrupt line", irq, level);
        return;
    }
    // The edge has to be computed before line_ takes the new level.
    const bool rising = level && !line_[irq];
    line_[irq] = level;
    // While the handler is active, only a new rising edge pends the interrupt again; a line that
    // merely stays high is picked up by deactivate(). A falling level leaves an already pending
    // interrupt pending.
    if (level && (rising || !active_[EXC_IRQ0 + irq])) {
        set_pending_bit(EXC_IRQ0 + irq, true);
    }
}

bool Scs::enabled(unsigned exc) const {
    if (exc >= EXC_IRQ0) {
        return exc < EXCEPTION_COUNT && enable_[exc - EXC_IRQ0];
    }
    switch (exc) {
    case EXC_NMI:
    case EXC_HARDFAULT:
    case EXC_SVCALL:
    case EXC_PENDSV:
    case EXC_SYSTICK:
        return true;
    case EXC_MEMMANAGE:
        // A fault whose enable is off can still be pended, but highest_pending() passes over it
        // until software enables it.
        return shcsr_enables_ & SHCSR_MEMFAULTENA;
    case EXC_BUSFAULT:
        return shcsr_enables_ & SHCSR_BUSFAULTENA;
    case EXC_USAGEFAULT:
        return shcsr_enables_ & SHCSR_USGFAULTENA;
    default:
        return false; // Reset is never pended; DebugMonitor needs a debugger (DEMCR.MON_EN)
    }
}

int Scs::priority(unsigned exc) const {
    switch (exc) {
    case EXC_RESET:
        return -3;
    case EXC_NMI:
        return -2;
    case EXC_HARDFAULT:
        return -1;
    default:
        // 256 lies beyond any priority byte, so an unknown exception ranks below all real ones.
        return exc < EXCEPTION_COUNT ? priority_[exc] : 256;
    }
}

int Scs::group_priority(unsigned exc) const {
    // The fixed negative priorities must bypass the mask, which would turn them into ordinary
    // positive values. With prigroup_ 5 the mask is 0xC0, so priority 0x70 belongs to group 0x40.
    // With prigroup_ 7 the mask is 0, and all configurable exceptions share one group.
    const int p = priority(exc);
    if (p < 0) {
        return p;
    }
    // PRIGROUP n splits the byte into group bits [7:n+1] and subpriority bits [n:0].
    return p & (0xFF << (prigroup_ + 1)) & 0xFF;
}

int Scs::execution_priority(const CoreMasks& masks) const {
    // 256 stands for Thread mode with no masks, which any enabled exception can interrupt.
    int prio = 256;
    // The whole stack is searched because the latest entry need not be the most urgent: software
    // can change priorities while handlers are active.
    for (unsigned exc : stack_) {
        prio = std::min(prio, group_priority(exc));
    }
    const uint8_t basepri = masks.basepri & PRIORITY_BITS;
    // A BASEPRI of 0 switches the masking off rather than masking from priority 0. Otherwise it is
    // cut to its group like any priority: 0x50 with prigroup_ 5 blocks group 0x40 and everything
    // less urgent.
    if (basepri != 0) {
        prio = std::min(prio, int(basepri & (0xFF << (prigroup_ + 1)) & 0xFF));
    }
    // PRIMASK raises the level to 0, which still lets HardFault and NMI through; FAULTMASK below
    // raises it to -1, which leaves only NMI.
    if (masks.primask) {
        prio = std::min(prio, 0);
    }
    if (masks.faultmask) {
        prio = std::min(prio, -1);
    }
    return prio;
}

unsigned Scs::highest_pending() const {
    if (pending_count_ == 0) {
        return 0;
    }
    unsigned best = 0;
    int best_priority = 0;
    // The pending exceptions in ascending order (the core asks this at every block boundary
    // where something changed, so only the pending ones are looked at).
    for (unsigned word = 0; word < pending_mask_.size(); ++word) {
        // Each round clears the lowest set bit, so the loop runs once per pending exception rather
        // than once per possible one.
        for (uint64_t bits = pending_mask_[word]; bits != 0; bits &= bits - 1) {
            const unsigned exc = 64 * word + unsigned(std::countr_zero(bits));
            if (exc == EXC_THREAD || !enabled(exc)) {
                continue;
            }
            // Lowest priority value wins, then the lowest exception number.
            const int p = priority(exc);
            // The strict comparison keeps the first exception found on a tie: if 20 and 30 both
            // have priority 0x40, 20 is returned. The full priority is compared here, so the
            // subpriority decides the order within a group.
            if (best == 0 || p < best_priority) {
                best = exc;
                best_priority = p;
            }
        }
    }
    return best;
}

unsigned Scs::preempting(const CoreMasks& masks) const {
    const unsigned exc = highest_pending();
    // An equal group does not preempt. With prigroup_ 5, a pending priority of 0x40 waits for an
    // active handler at 0x70, since both fall in group 0x40.
    if (exc == 0 || group_priority(exc) >= execution_priority(masks)) {
        return 0;
    }
    return exc;
}

bool Scs::held_by_masks(const CoreMasks& masks) const {
    const unsigned exc = highest_pending();
    // True when the exception would run with the masks cleared but the present ones stop it; one
    // that has to wait for an active handler anyway does not count.
    return exc != 0 && group_priority(exc) < execution_priority(CoreMasks{}) &&
           group_priority(exc) >= execution_priority(masks);
}

void Scs::activate(unsigned exc) {
    // Clearing the pending state on entry lets a request that arrives during the handler be
    // recorded as a new one.
    set_pending_bit(exc, false);
    active_[exc] = true;
    stack_.push_back(exc);
}

void Scs::deactivate(unsigned exc) {
    active_[exc] = false;
    // The search starts at the most recent entry but does not require exc to be on top, so
    // handlers may finish out of order. If exc is not on the stack, the stack stays as it is.
    auto it = std::find(stack_.rbegin(), stack_.rend(), exc);
    if (it != stack_.rend()) {
        // base() of a reverse iterator points one element further on, so the iterator is advanced
        // first to name the element that was found.
        stack_.erase(std::next(it).base());
    }
    // A handler that returns without silencing its device finds the line still high, so the
    // interrupt becomes pending again and can be entered once more.
    if (exc >= EXC_IRQ0 && line_[exc - EXC_IRQ0]) {
        set_pending_bit(exc, true);
    }
    // Needed even if nothing was pended: the execution priority may have dropped, so an exception
    // that was waiting may now run.
    notify();
}

ResetRequest Scs::take_reset_request() {
    // Reading clears the request, so one write to AIRCR leads to one reset.
    const ResetRequest r = reset_request_;
    reset_request_ = ResetRequest::NONE;
    return r;
}

void Scs::latch_fault(uint32_t cfsr, uint32_t hfsr, uint32_t address) {
    cfsr_ |= cfsr;
    hfsr_ |= hfsr;
    // Status bits accumulate until software clears them, but an address is replaced only by a
    // fault that supplies a valid one.
    if (cfsr & fsr::MMARVALID) {
        mmfar_ = address;
    }
    if (cfsr & fsr::BFARVALID) {
        bfar_ = address;
    }
}

// --- register access -------------------------------------------------------------------------

uint32_t Scs::read(uint32_t offset, unsigned size) {
    const unsigned shift = 8 * (offset & 3);
    if (size != 4 && !byte_accessible(offset)) {
        violation(std::to_string(size) + "-byte read at offset " + hex(offset) +
                  ": the register is word-accessible only");
        return 0;
    }
    if (size == 4 && (offset & 3) != 0) {
        violation("unaligned word read at offset " + hex(offset));
        return 0;
    }
    // Narrow reads fetch the whole word and cut out their bytes. A byte read at 0xD23 reads the
    // word at 0xD20 and shifts it by 24, which gives the SysTick priority.
    const uint32_t word = read_word(offset & ~3u);
    // The full word is a separate case because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = size == 4 ? 0xFFFF'FFFF : (1u << (8 * size)) - 1;
    return (word >> shift) & mask;
}

void Scs::write(uint32_t offset, unsigned size, uint32_t value) {
    const unsigned shift = 8 * (offset & 3);
    if (size != 4 && !byte_accessible(offset)) {
        violation(std::to_string(size) + "-byte write at offset " + hex(offset) +
                  ": the register is word-accessible only");
        return;
    }
    if (size == 4 && (offset & 3) != 0) {
        violation("unaligned word write at offset " + hex(offset));
        return;
    }
    // The mask travels with the value so that write_word can tell a byte written as zero from one
    // not written. A byte 0x60 at 0xD23 arrives as 0x60000000 with lanes 0xFF000000.
    const uint32_t mask = size == 4 ? 0xFFFF'FFFF : ((1u << (8 * size)) - 1) << shift;
    write_word(offset & ~3u, (value << shift) & mask, mask);
}

uint32_t Scs::read_word(uint32_t offset) {
    if (offset >= NVIC_ISER && offset < NVIC_IPR) {
        // Each register bank spans 0x80 bytes with one bit per interrupt: offset 0x104 is bank
        // 0x100, group 1, and so covers interrupts 32 to 63.
        const uint32_t group = (offset & 0x7F) / 4;
        const uint32_t kind = offset & ~0x7Fu;
        uint32_t bits = 0;
        for (unsigned bit = 0; bit < 32; ++bit) {
            const unsigned irq = group * 32 + bit;
            if (irq >= IRQ_COUNT) {
                break; // interrupts the part does not have read as zero
            }
            bool set = false;
            if (kind == NVIC_ISER || kind == NVIC_ICER) {
                set = enable_[irq];
            } else if (kind == NVIC_ISPR || kind == NVIC_ICPR) {
                set = pending_[EXC_IRQ0 + irq];
            } else if (kind == NVIC_IABR) {
                set = active_[EXC_IRQ0 + irq];
            }
            bits |= uint32_t(set) << bit;
        }
        return bits;
    }
    if (offset >= NVIC_IPR && offset < NVIC_IPR_END) {
        // There is one priority byte per interrupt, so the byte offset within the bank is the
        // interrupt number: 0x410 starts at interrupt 16.
        return read_priority_word(EXC_IRQ0 + (offset - NVIC_IPR));
    }
    switch (offset) {
    case ICTR:
        return ICTR_VALUE;
    case ACTLR:
        return actlr_;
    case SYST_CSR:
        return read_syst_csr();
    case SYST_RVR:
        return systick_.load;
    case SYST_CVR:
        return systick_value();
    case SYST_CALIB:
        return CALIB_VALUE;
    case CPUID:
        return CPUID_VALUE;
    case ICSR:
        return read_icsr();
    case VTOR:
        return vtor_;
    case AIRCR:
        // The upper half reads as 0xFA05 whereas a write needs 0x05FA, so software that writes
        // back what it read without replacing the key has its write ignored.
        return AIRCR_VECTKEYSTAT << 16 | prigroup_ << 8;
    case SCR:
        return scr_;
    case CCR:
        return ccr_;
    case SHPR1:
    case SHPR1 + 4:
    case SHPR3:
        // The system handler priorities start with exception 4 at SHPR1, so the three words begin
        // at exceptions 4, 8 and 12.
        return read_priority_word(4 + (offset - SHPR1));
    case SHCSR:
        return read_shcsr();
    case CFSR:
        return cfsr_;
    case HFSR:
        return hfsr_;
    case DFSR:
        return 0; // no debugger: no debug event ever happens
    case MMFAR:
        return mmfar_;
    case BFAR:
        return bfar_;
    case AFSR:
        return 0;
    case STIR:
        violation("read of the write-only STIR");
        return 0;
    default:
        unimplemented("read", offset, 0);
        return 0;
    }
}

void Scs::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
    if (offset >= NVIC_ISER && offset < NVIC_IPR) {
        const uint32_t group = (offset & 0x7F) / 4;
        const uint32_t kind = offset & ~0x7Fu;
        if (kind == NVIC_IABR) {
            violation("write to the read-only NVIC_IABR" + std::to_string(group));
            return;
        }
        // Only the bits written as 1 act, and only for interrupts the part has: those are visited
        // in ascending order, as a walk over all 32 bits would visit them.
        const unsigned first_irq = group * 32;
        uint32_t bits = 0;
        if (first_irq < IRQ_COUNT) {
            const unsigned lines = IRQ_COUNT - first_irq;
            // The last group starts at interrupt 64 and has 4 lines, so its mask is 0xF. A full
            // group takes the value as it is, since a shift by 32 or more would be undefined.
            bits = lines >= 32 ? value : value & ((1u << lines) - 1);
        }
        bool changed = false;
        for (; bits != 0; bits &= bits - 1) {
            const unsigned irq = first_irq + unsigned(std::countr_zero(bits));
            if (kind == NVIC_ISER || kind == NVIC_ICER) {
                // Enables are collected into a single notification for the word; the pending bits
                // below notify through set_pending_bit as they change.
                changed |= enable_[irq] != (kind == NVIC_ISER);
                enable_[irq] = kind == NVIC_ISER;
            } else if (kind == NVIC_ISPR) {
                set_pending_bit(EXC_IRQ0 + irq, true);
            } else {
                // A level still asserted pends the interrupt again at once.
                set_pending_bit(EXC_IRQ0 + irq, line_[irq] && !active_[EXC_IRQ0 + irq]);
            }
        }
        if (changed) {
            notify();
        }
        return;
    }
    if (offset >= NVIC_IPR && offset < NVIC_IPR_END) {
        const uint32_t first = EXC_IRQ0 + (offset - NVIC_IPR);
        uint32_t implemented_lanes = 0;
        for (unsigned i = 0; i < 4; ++i) {
            // write_priority_word relies on this mask to stay inside priority_. At offset 0x440
            // the exceptions are 80 to 83 and all lanes count; from 0x444 on none does, and the
            // write has no effect.
            if (first + i < EXCEPTION_COUNT) {
                implemented_lanes |= 0xFFu << (8 * i);
            }
        }
        write_priority_word(first, value, lanes, implemented_lanes);
        return;
    }
    switch (offset) {
    case ACTLR:
        actlr_ = checked_write(SPEC_ACTLR, value);
        return;
    case SYST_CSR:
        write_syst_csr(checked_write(SPEC_SYST_CSR, value));
        return;
    case SYST_RVR:
        // These two calls come before the new reload value is stored and so still see the old one;
        // the rescheduling after it uses the new one.
        systick_refresh_rate();
        systick_reanchor();
        systick_.load = checked_write(SPEC_SYST_RVR, value);
        systick_reschedule();
        return;
    case SYST_CVR:
        // Any write clears the counter and COUNTFLAG; the next count edge reloads it.
        systick_refresh_rate();
        systick_.value = 0;
        systick_.countflag = false;
        systick_.anchor_edge = systick_edges(scheduler_.now());
        systick_.flag_checked = 0;
        systick_reschedule();
        return;
    case ICTR:
    case SYST_CALIB:
    case CPUID:
        violation("write to a read-only register at offset " + hex(offset));
        return;
    case ICSR:
        write_icsr(value);
        return;
    case VTOR:
        vtor_ = checked_write(SPEC_VTOR, value);
        // 84 vectors round up to a 128-word table, which must be aligned to its size.
        if (vtor_ & 0x180) {
            // Bits 7 and 8 can be set in VTOR but break the 512-byte alignment: 0x08002080 is
            // reported and 0x08002200 is not. The value is kept in both cases.
            violation("VTOR " + hex(vtor_) + " is not aligned to the 512-byte vector table");
        }
        return;
    case AIRCR:
        write_aircr(value);
        return;
    case SCR:
        scr_ = checked_write(SPEC_SCR, value);
        return;
    case CCR:
        ccr_ = checked_write(SPEC_CCR, value);
        notify();
        return;
    case SHPR1:
        write_priority_word(4, value, lanes, 0x00FF'FFFF); // MemManage, BusFault, UsageFault
        return;
    case SHPR1 + 4:
        write_priority_word(8, value, lanes, 0xFF00'0000); // SVCall
        return;
    case SHPR3:
        write_priority_word(12, value, lanes, 0xFFFF'00FF); // DebugMonitor, PendSV, SysTick
        return;
    case SHCSR:
        write_shcsr(value);
        return;
    case CFSR:
        // Bytes outside the access are excluded, so clearing one fault group with a byte write
        // leaves the others latched.
        cfsr_ &= ~(value & lanes); // write 1 to clear
        return;
    case HFSR:
        hfsr_ &= ~(value & (fsr::HFSR_VECTTBL | fsr::HFSR_FORCED | fsr::HFSR_DEBUGEVT));
        return;
    case DFSR:
    case AFSR:
        return;
    case MMFAR:
        mmfar_ = value;
        return;
    case BFAR:
        bfar_ = value;
        return;
    case STIR:
        // The low nine bits hold an interrupt number, not an exception number: writing 37 pends
        // USART1. Numbers the part does not have are ignored.
        if ((value & 0x1FF) < IRQ_COUNT) {
            set_pending_bit(EXC_IRQ0 + (value & 0x1FF), true);
        }
        return;
    default:
        unimplemented("write", offset, value);
        return;
    }
}

uint32_t Scs::read_priority_word(uint32_t first_exc) const {
    uint32_t word = 0;
    for (unsigned i = 0; i < 4; ++i) {
        // Bytes beyond the last exception read as zero, matching the writes that have no effect
        // there.
        if (first_exc + i < EXCEPTION_COUNT) {
            word |= uint32_t(priority_[first_exc + i]) << (8 * i);
        }
    }
    return word;
}

void Scs::write_priority_word(uint32_t first_exc, uint32_t value, uint32_t lanes,
                              uint32_t implemented_lanes) {
    bool changed = false;
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t lane = 0xFFu << (8 * i);
        // A byte changes only if the access covers it and the register implements it, so reserved
        // bytes keep their zero.
        if (!(lanes & lane & implemented_lanes)) {
            continue;
        }
        // The low four bits are dropped when stored, so writing 0x5F reads back as 0x50.
        const uint8_t p = uint8_t(value >> (8 * i)) & PRIORITY_BITS;
        changed |= priority_[first_exc + i] != p;
        priority_[first_exc + i] = p;
    }
    // A new priority may let a waiting exception preempt, so the core has to look again; rewriting
    // the same value costs nothing.
    if (changed) {
        notify();
    }
}

uint32_t Scs::read_icsr() const {
    bool isr_pending = false;
    for (unsigned exc = EXC_IRQ0; exc < EXCEPTION_COUNT; ++exc) {
        // This counts disabled interrupts too, whereas the pending number below comes from
        // highest_pending(), which skips them. ISRPENDING can thus be set while that number is 0.
        isr_pending |= pending_[exc];
    }
    uint32_t v = current();
    v |= (highest_pending() & 0x3FF) << 12;
    // The bit is set with one active exception and also with none.
    v |= active_count() <= 1 ? ICSR_RETTOBASE : 0;
    v |= isr_pending ? ICSR_ISRPENDING : 0;
    v |= pending_[EXC_NMI] ? ICSR_NMIPENDSET : 0;
    v |= pending_[EXC_PENDSV] ? ICSR_PENDSVSET : 0;
    v |= pending_[EXC_SYSTICK] ? ICSR_PENDSTSET : 0;
    return v;
}

void Scs::write_icsr(uint32_t value) {
    // The status fields (VECTACTIVE, VECTPENDING, ISRPENDING, RETTOBASE) are read-only.
    if (value & ICSR_NMIPENDSET) {
        set_pending_bit(EXC_NMI, true);
    }
    // If set and clear are both written as 1, set wins. With neither written the state is left
    // alone, so software can write a single bit without reading the register first.
    if (value & ICSR_PENDSVSET) {
        set_pending_bit(EXC_PENDSV, true);
    } else if (value & ICSR_PENDSVCLR) {
        set_pending_bit(EXC_PENDSV, false);
    }
    if (value & ICSR_PENDSTSET) {
        set_pending_bit(EXC_SYSTICK, true);
    } else if (value & ICSR_PENDSTCLR) {
        set_pending_bit(EXC_SYSTICK, false);
    }
}

void Scs::write_aircr(uint32_t value) {
    if ((value >> 16) != AIRCR_VECTKEY) {
        // The core ignores the whole write without the key.
        violation("AIRCR write without VECTKEY 0x05FA ignored");
        return;
    }
    const uint32_t v = checked_write(SPEC_AIRCR, value);
    // Regrouping changes which pending exceptions may preempt without touching any priority byte.
    // A write of 0x05FA0500 selects prigroup_ 5.
    if ((v >> 8 & 7) != prigroup_) {
        prigroup_ = v >> 8 & 7;
        notify();
    }
    // The reset is only requested here; it takes effect when take_reset_request() is called. If
    // both bits are written, the system reset wins.
    if (v & AIRCR_SYSRESETREQ) {
        reset_request_ = ResetRequest::SYSTEM;
        notify();
    } else if (v & AIRCR_VECTRESET) {
        reset_request_ = ResetRequest::CORE;
        notify();
    }
}

uint32_t Scs::read_shcsr() const {
    uint32_t v = shcsr_enables_;
    v |= uint32_t(active_[EXC_MEMMANAGE]) << 0;
    v |= uint32_t(active_[EXC_BUSFAULT]) << 1;
    v |= uint32_t(active_[EXC_USAGEFAULT]) << 3;
    v |= uint32_t(active_[EXC_SVCALL]) << 7;
    v |= uint32_t(active_[EXC_DEBUGMON]) << 8;
    v |= uint32_t(active_[EXC_PENDSV]) << 10;
    v |= uint32_t(active_[EXC_SYSTICK]) << 11;
    // The pended bits do not follow the order of the active ones: UsageFault comes first, ahead of
    // MemManage and BusFault.
    v |= uint32_t(pending_[EXC_USAGEFAULT]) << 12;
    v |= uint32_t(pending_[EXC_MEMMANAGE]) << 13;
    v |= uint32_t(pending_[EXC_BUSFAULT]) << 14;
    v |= uint32_t(pending_[EXC_SVCALL]) << 15;
    return v;
}

void Scs::write_shcsr(uint32_t value) {
    // Writing the active and pended bits rewrites the exception state (an RTOS restoring a
    // context does it); only the enables are modelled, other changes are counted.
    if ((value ^ read_shcsr()) & ~SHCSR_ENABLES & 0x0000'FD8B) {
        // The mask 0xFD8B holds exactly the active and pended bits that read_shcsr() assembles, so
        // reading the register, changing an enable and writing it back is not counted as long as
        // those bits still match.
        unimplemented("SHCSR active/pended bits", SHCSR, value);
    }
    // Enabling a fault that is already pending makes it eligible in highest_pending(), hence the
    // notification.
    if ((value & SHCSR_ENABLES) != shcsr_enables_) {
        shcsr_enables_ = value & SHCSR_ENABLES;
        notify();
    }
}

} // namespace qxsim
