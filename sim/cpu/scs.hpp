#pragma once
// The Cortex-M3 System Control Space (0xE000E000, 4 KiB): the NVIC, the SysTick timer and the
// system control block, as the ARMv7-M architecture and the Cortex-M3 r1p1 core of the STM32F103
// implement them. The model owns the exception state (pending, active, enables, priorities);
// the CPU runner asks it which exception to take and tells it when one is entered or returns.
//
// STM32F103 specifics: 68 interrupt lines (three 32-bit words per NVIC bit register), 4 priority
// bits (the upper nibble of each priority byte; the lower nibble reads as zero), SysTick's
// external reference clock is HCLK/8, and its calibration value gives 1 ms at 9 MHz.
#include "sim/core/clock_tree.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace qxsim {

constexpr uint32_t SCS_BASE = 0xE000'E000;
constexpr uint32_t SCS_SIZE = 0x1000;
constexpr unsigned IRQ_COUNT = 68;
constexpr unsigned EXCEPTION_COUNT = 16 + IRQ_COUNT;
constexpr unsigned IMPLEMENTED_PRIORITY_BITS = 4; // the upper nibble of each priority byte and of BASEPRI

// Exception numbers (IPSR values); interrupt n is exception 16 + n.
enum Exception : unsigned {
    EXC_THREAD = 0, // no exception: thread mode
    EXC_RESET = 1,
    EXC_NMI = 2,
    EXC_HARDFAULT = 3,
    EXC_MEMMANAGE = 4,
    EXC_BUSFAULT = 5,
    EXC_USAGEFAULT = 6,
    EXC_SVCALL = 11,
    EXC_DEBUGMON = 12,
    EXC_PENDSV = 14,
    EXC_SYSTICK = 15,
    EXC_IRQ0 = 16,
};

// The name of an exception for reports: "SysTick", "HardFault", "USART1" (interrupt 37)...
const char* exception_name(unsigned exc);

// The core's own priority masks, read from the CPU registers.
struct CoreMasks {
    bool primask = false;
    bool faultmask = false;
    uint8_t basepri = 0;
};

enum class ResetRequest { NONE, SYSTEM, CORE };

// Fault status bits (CFSR is MMFSR | BFSR << 8 | UFSR << 16).
namespace fsr {
constexpr uint32_t IACCVIOL = 1u << 0;
constexpr uint32_t DACCVIOL = 1u << 1;
constexpr uint32_t MUNSTKERR = 1u << 3;
constexpr uint32_t MSTKERR = 1u << 4;
constexpr uint32_t MMARVALID = 1u << 7;
constexpr uint32_t IBUSERR = 1u << 8;
constexpr uint32_t PRECISERR = 1u << 9;
constexpr uint32_t UNSTKERR = 1u << 11;
constexpr uint32_t STKERR = 1u << 12;
constexpr uint32_t BFARVALID = 1u << 15;
constexpr uint32_t UNDEFINSTR = 1u << 16;
constexpr uint32_t INVSTATE = 1u << 17;
constexpr uint32_t INVPC = 1u << 18;
constexpr uint32_t NOCP = 1u << 19;
constexpr uint32_t UNALIGNED = 1u << 24;
constexpr uint32_t DIVBYZERO = 1u << 25;
constexpr uint32_t HFSR_VECTTBL = 1u << 1;
constexpr uint32_t HFSR_FORCED = 1u << 30;
constexpr uint32_t HFSR_DEBUGEVT = 1u << 31;
} // namespace fsr

class Scs : public Peripheral, public IrqSink {
  public:
    // clocks gives HCLK for SysTick; without one the core runs from the 8 MHz HSI.
    Scs(Scheduler& scheduler, const ClockTree* clocks);
    ~Scs() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // Every register back to its reset value (VTOR 0, nothing pending or active, SysTick stopped).
    void reset() override;

    // A model's interrupt request line (level): while high the interrupt is (re)pended whenever
    // it is not active, also right after its handler returns; a rising edge while the handler
    // runs pends it again.
    void set_irq_line(unsigned irq, bool level) override;
    bool irq_line(unsigned irq) const { return irq < IRQ_COUNT && line_[irq]; }

    // --- exception state, for the CPU runner -------------------------------------------------
    void set_pending(unsigned exc);
    bool pending(unsigned exc) const { return exc < EXCEPTION_COUNT && pending_[exc]; }
    bool active(unsigned exc) const { return exc < EXCEPTION_COUNT && active_[exc]; }
    // Enabled: the NVIC enable of an interrupt, SHCSR for the configurable faults.
    bool enabled(unsigned exc) const;
    // The priority of an exception: -3, -2, -1 for Reset, NMI, HardFault, else 0..255.
    int priority(unsigned exc) const;
    // The part of the priority that decides preemption (AIRCR.PRIGROUP).
    int group_priority(unsigned exc) const;
    // The current execution priority: the highest active group priority, boosted by the masks;
    // 256 in thread mode with nothing masked.
    int execution_priority(const CoreMasks& masks) const;
    // The highest-priority pending and enabled exception, 0 when none.
    unsigned highest_pending() const;
    // The exception the core takes now, 0 when none may preempt.
    unsigned preempting(const CoreMasks& masks) const;
    // An exception is pending that the masks alone hold back (the core must watch them).
    bool held_by_masks(const CoreMasks& masks) const;
    // Entry: the exception leaves pending, becomes active and the one executing (VECTACTIVE).
    void activate(unsigned exc);
    // Return from the executing exception: it is no longer active; a level line still high pends it again.
    void deactivate(unsigned exc);
    // The exception executing (IPSR), 0 in thread mode.
    unsigned current() const { return stack_.empty() ? 0 : stack_.back(); }
    unsigned active_count() const { return unsigned(stack_.size()); }

    uint32_t vtor() const { return vtor_; }
    void set_vtor(uint32_t value) { vtor_ = value & VTOR_MASK; }
    // CCR.STKALIGN: exception frames aligned to 8 bytes.
    bool stack_align8() const { return ccr_ & CCR_STKALIGN; }
    // CCR.NONBASETHRDENA: thread mode may be entered with exceptions still active.
    bool nonbase_thread_enable() const { return ccr_ & CCR_NONBASETHRDENA; }

    // A reset requested through AIRCR, returned once and then forgotten.
    ResetRequest take_reset_request();
    bool reset_requested() const { return reset_request_ != ResetRequest::NONE; }

    // Latches fault status as the core does when it detects a fault (CFSR bits, HFSR bits and
    // the address into MMFAR or BFAR when the matching VALID bit is given).
    void latch_fault(uint32_t cfsr, uint32_t hfsr, uint32_t address);
    uint32_t cfsr() const { return cfsr_; }
    uint32_t hfsr() const { return hfsr_; }

    // Called after every change the core has to look at: a pending bit, an enable, a
    // priority, a mask-relevant setting, a reset request.
    void set_attention_handler(std::function<void()> handler) { attention_ = std::move(handler); }

    // HCLK changed: SysTick counts at the new rate from now on (the counter is clocked by HCLK or
    // HCLK/8, so a change reaches it at once, not at the next register access).
    void clock_changed();
    // An exception became pending while SCR.SEVONPEND was set (a WFE wake-up event); returned
    // once and then forgotten.
    bool take_pend_event() {
        const bool event = pend_event_;
        pend_event_ = false;
        return event;
    }

    // SysTick's current value (what SYST_CVR reads), without side effects.
    uint32_t systick_value();
    // SysTick is counting (CTRL.ENABLE).
    bool systick_enabled() const { return systick_.ctrl & 1u; }
    // When the counter was last switched off (0: never): the end of the firmware's last delay.
    cycles_t systick_stopped_at() const { return systick_.stopped_at; }

  private:
    static constexpr uint32_t VTOR_MASK = 0x3FFF'FF80;
    static constexpr uint32_t CCR_NONBASETHRDENA = 1u << 0;
    static constexpr uint32_t CCR_USERSETMPEND = 1u << 1;
    static constexpr uint32_t CCR_STKALIGN = 1u << 9;
    static constexpr uint32_t SCR_SEVONPEND = 1u << 4;

    uint32_t read_word(uint32_t offset);
    void write_word(uint32_t offset, uint32_t value, uint32_t lanes);
    uint32_t read_icsr() const;
    void write_icsr(uint32_t value);
    void write_aircr(uint32_t value);
    uint32_t read_shcsr() const;
    void write_shcsr(uint32_t value);
    uint32_t read_priority_word(uint32_t first_exc) const;
    void write_priority_word(uint32_t first_exc, uint32_t value, uint32_t lanes, uint32_t implemented_lanes);
    void set_pending_bit(unsigned exc, bool value);
    void notify();

    // --- SysTick: the count is derived from the virtual clock -----------------------------
    void systick_refresh_rate();
    uint64_t systick_edges(cycles_t t) const;
    cycles_t systick_tick_of_edge(uint64_t edge) const;
    uint32_t systick_value_after(uint64_t d) const;
    uint64_t systick_next_zero_after(uint64_t d) const;
    void systick_latch_countflag();
    void systick_reanchor();
    void systick_reschedule();
    void systick_wrap();
    uint32_t read_syst_csr();
    void write_syst_csr(uint32_t value);

    Scheduler& scheduler_;
    const ClockTree* clocks_;
    std::function<void()> attention_;

    std::array<bool, EXCEPTION_COUNT> pending_{};
    std::array<uint64_t, (EXCEPTION_COUNT + 63) / 64>
        pending_mask_{}; // pending_ as bits, for highest_pending()
    std::array<bool, EXCEPTION_COUNT> active_{};
    std::array<uint8_t, EXCEPTION_COUNT> priority_{};
    std::array<bool, IRQ_COUNT> enable_{};
    std::array<bool, IRQ_COUNT> line_{};
    std::vector<unsigned> stack_; // active exceptions, innermost last
    unsigned pending_count_ = 0;

    uint32_t vtor_ = 0;
    uint32_t prigroup_ = 0;
    uint32_t ccr_ = 0;
    uint32_t scr_ = 0;
    uint32_t actlr_ = 0;
    uint32_t shcsr_enables_ = 0;
    uint32_t cfsr_ = 0;
    uint32_t hfsr_ = 0;
    uint32_t mmfar_ = 0;
    uint32_t bfar_ = 0;
    ResetRequest reset_request_ = ResetRequest::NONE;
    bool pend_event_ = false;

    struct SysTick {
        uint32_t ctrl = 0; // ENABLE, TICKINT, CLKSOURCE
        cycles_t stopped_at = 0;
        uint32_t load = 0;
        uint32_t value = 0;        // the count at anchor_edge (held while the counter is stopped)
        uint64_t anchor_edge = 0;  // count-clock edges since the epoch at the anchor
        uint64_t flag_checked = 0; // edges after the anchor already looked at for COUNTFLAG
        bool countflag = false;
        // The count clock: edges(t) = epoch_edges + floor((t - epoch_tick) * num / den).
        cycles_t epoch_tick = 0;
        uint64_t epoch_edges = 0;
        uint64_t num = 0;
        uint64_t den = 1;
        Scheduler::EventId event = 0;
        bool event_scheduled = false;
    } systick_;
};

} // namespace qxsim
