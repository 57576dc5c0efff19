// The timer's register map, its software events, its outputs and its interrupt lines. The counter itself
// is in timer_counter.cpp.
#include "sim/mcu/timer.hpp"

#include <stdexcept>

namespace qxsim {

namespace {

// CKD divides CK_INT into fDTS, the sampling clock of the input filters (the dead-time generator
// it also clocks is not modelled).
constexpr RegisterSpec CR1_REG{"TIMx_CR1", Timer::CR1, 0, 0x000003FF, 0xFFFFFC00};
// Master mode, TI1 selection, DMA selection and, on TIM1, the idle states and the commutation preload.
constexpr RegisterSpec CR2_ADV_REG{"TIM1_CR2", Timer::CR2, 0, 0, 0xFFFF8002};
constexpr RegisterSpec CR2_GP_REG{"TIMx_CR2", Timer::CR2, 0, 0, 0xFFFFFF07};
// The slave mode controller and the external trigger input.
constexpr RegisterSpec SMCR_REG{"TIMx_SMCR", Timer::SMCR, 0, 0, 0xFFFF0008};
// The DMA request enables are not modelled.
constexpr RegisterSpec DIER_ADV_REG{"TIM1_DIER", Timer::DIER, 0, 0x000000FF, 0xFFFF8000};
constexpr RegisterSpec DIER_GP_REG{"TIMx_DIER", Timer::DIER, 0, 0x0000005F, 0xFFFFA0A0};
constexpr RegisterSpec SR_ADV_REG{"TIM1_SR", Timer::SR, 0, 0x00001EFF, 0xFFFFE100};
constexpr RegisterSpec SR_GP_REG{"TIMx_SR", Timer::SR, 0, 0x00001E5F, 0xFFFFE1A0};
constexpr RegisterSpec EGR_ADV_REG{"TIM1_EGR", Timer::EGR, 0, 0x000000FF, 0xFFFFFF00};
constexpr RegisterSpec EGR_GP_REG{"TIMx_EGR", Timer::EGR, 0, 0x0000005F, 0xFFFFFFA0};
// Per channel, by its CCxS: as an output OCxPE and OCxM (the fast enable OCxFE and the clear enable
// OCxCE are not modelled); as an input capturing TIx or its neighbour every bit (ICxF, ICxPSC,
// CCxS); capturing TRC nothing, as the slave mode controller is not modelled.
constexpr uint32_t CCMR_OUTPUT_BITS = 0x78;
constexpr uint32_t CCMR_INPUT_BITS = 0xFF;
constexpr uint32_t ccmr_implemented(uint32_t value) {
    uint32_t bits = 0;
    for (unsigned half = 0; half < 2; ++half) {
        const uint32_t ccs = (value >> (8 * half)) & Timer::CCMR_CCS;
        const uint32_t channel = ccs == Timer::CC_OUTPUT         ? CCMR_OUTPUT_BITS
                                 : ccs == Timer::CC_INPUT_TRC ? 0u
                                                              : CCMR_INPUT_BITS;
        bits |= channel << (8 * half);
    }
    return bits;
}
// CCxE and CCxP; the complementary outputs of TIM1 (CCxNE, CCxNP) are not modelled.
constexpr RegisterSpec CCER_ADV_REG{"TIM1_CCER", Timer::CCER, 0, 0x00003333, 0xFFFFC000};
constexpr RegisterSpec CCER_GP_REG{"TIMx_CCER", Timer::CCER, 0, 0x00003333, 0xFFFFCCCC};
constexpr RegisterSpec CNT_REG{"TIMx_CNT", Timer::CNT, 0, 0x0000FFFF, 0xFFFF0000};
constexpr RegisterSpec PSC_REG{"TIMx_PSC", Timer::PSC, 0, 0x0000FFFF, 0xFFFF0000};
constexpr RegisterSpec ARR_REG{"TIMx_ARR", Timer::ARR, 0, 0x0000FFFF, 0xFFFF0000};
constexpr RegisterSpec RCR_REG{"TIM1_RCR", Timer::RCR, 0, 0x000000FF, 0xFFFFFF00};
constexpr RegisterSpec CCR_REG{"TIMx_CCRx", Timer::CCR1, 0, 0x0000FFFF, 0xFFFF0000};
// Only MOE: dead time, lock, off-state selections, break input and automatic output enable are not modelled.
constexpr RegisterSpec BDTR_REG{"TIM1_BDTR", Timer::BDTR, 0, 0x00008000, 0xFFFF0000};
constexpr RegisterSpec DCR_REG{"TIMx_DCR", Timer::DCR, 0, 0, 0xFFFFE0E0};
constexpr RegisterSpec DMAR_REG{"TIMx_DMAR", Timer::DMAR, 0, 0, 0xFFFF0000};

constexpr uint32_t CC_FLAGS = 0xFu << 1;

} // namespace

Timer::Timer(std::string name, uint32_t base, TimerKind kind, std::vector<unsigned> irqs,
             std::function<uint32_t()> clk_hz, IrqSink& irq_sink, Scheduler& scheduler)
    : Peripheral(std::move(name), base, SIZE), kind_(kind), irqs_(std::move(irqs)),
      clk_hz_(std::move(clk_hz)), irq_sink_(irq_sink), scheduler_(scheduler), self_(std::make_shared<Timer*>(this)) {
    if (irqs_.size() != (kind == TimerKind::ADVANCED ? 4u : 1u)) {
        throw std::invalid_argument("Timer: TIM1 takes four interrupt lines, the other timers one");
    }
    irq_levels_ = {};
    reset();
}

Timer::~Timer() {
    *self_ = nullptr;
    if (event_) {
        scheduler_.cancel(event_);
    }
    for (Scheduler::EventId& e : filter_event_) {
        if (e) {
            scheduler_.cancel(e);
        }
    }
}

void Timer::reset() {
    if (event_) {
        scheduler_.cancel(event_);
        event_ = 0;
    }
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = 0;
    ccmr_ = {};
    ccer_ = 0;
    route_captures();
    psc_ = psc_active_ = 0;
    arr_ = arr_active_ = 0;
    rcr_ = repetition_ = 0;
    ccr_ = {};
    ccr_active_ = {};
    bdtr_ = dcr_ = 0;
    cnt_ = 0;
    down_ = false;
    anchor_ = scheduler_.time();
    event_steps_ = 0;
    ref_ = {};
    reset_inputs();
    update_outputs();
    update_irq();
}

// --- register access -----------------------------------------------------------------------------------

uint32_t Timer::register_value(uint32_t offset) const {
    switch (offset) {
    case CR1: {
        uint32_t v = cr1_;
        if (cms() != 0) {
            // In centre-aligned mode DIR is read-only and shows the direction the counter moves in.
            v = (v & ~CR1_DIR) | (down_ ? CR1_DIR : 0);
        }
        return v;
    }
    case CR2:
        return cr2_;
    case SMCR:
        return smcr_;
    case DIER:
        return dier_;
    case SR:
        return sr_;
    case EGR:
        return 0; // write-only
    case CCMR1:
        return ccmr_[0];
    case CCMR2:
        return ccmr_[1];
    case CCER:
        return ccer_;
    case CNT:
        return counter();
    case PSC:
        return psc_;
    case ARR:
        return arr_;
    case RCR:
        return rcr_;
    case BDTR:
        return bdtr_;
    case DCR:
        return dcr_;
    case DMAR:
        return 0;
    default:
        if (offset >= CCR1 && offset < CCR1 + 16) {
            return ccr_[(offset - CCR1) / 4];
        }
        return 0;
    }
}

uint32_t Timer::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    const bool tim1_only = word_offset == RCR || word_offset == BDTR;
    if (word_offset > DMAR || (tim1_only && !advanced())) {
        unimplemented("read", offset, 0);
        return 0;
    }
    const uint32_t value = register_value(word_offset);
    if (word_offset >= CCR1 && word_offset < CCR1 + 16) {
        const unsigned i = (word_offset - CCR1) / 4;
        if (!output_compare(i) && (sr_ & (CC1IF << i))) {
            // In input mode, reading the captured value clears CCxIF (CCxOF stays).
            sr_ &= ~(CC1IF << i);
            update_irq();
        }
    }
    return lanes_of(value, offset, size);
}

void Timer::write(uint32_t offset, unsigned size, uint32_t value) {
    write_register(offset & ~3u, apb_write_value(size, value));
}

void Timer::write_register(uint32_t offset, uint32_t value) {
    const bool tim1_only = offset == RCR || offset == BDTR;
    if (offset > DMAR || (tim1_only && !advanced())) {
        unimplemented("write", offset, value);
        return;
    }
    // Bring the counter to now before anything that may change how it moves.
    rebase();
    switch (offset) {
    case CR1:
        write_cr1(checked_write(CR1_REG, value));
        break;
    case CR2:
        cr2_ = checked_write(advanced() ? CR2_ADV_REG : CR2_GP_REG, value);
        break;
    case SMCR:
        smcr_ = checked_write(SMCR_REG, value);
        break;
    case DIER:
        dier_ = checked_write(advanced() ? DIER_ADV_REG : DIER_GP_REG, value);
        break;
    case SR: {
        // Every flag is rc_w0: writing 0 clears it, writing 1 leaves it.
        const RegisterSpec& sr_reg = advanced() ? SR_ADV_REG : SR_GP_REG;
        sr_ &= checked_write(sr_reg, value) | ~sr_reg.implemented;
        break;
    }
    case EGR:
        write_egr(checked_write(advanced() ? EGR_ADV_REG : EGR_GP_REG, value));
        break;
    case CCMR1:
    case CCMR2: {
        const unsigned index = offset == CCMR1 ? 0 : 1;
        const RegisterSpec reg{index == 0 ? "TIMx_CCMR1" : "TIMx_CCMR2", offset, 0, ccmr_implemented(value),
                               0xFFFF0000};
        write_ccmr(index, checked_write(reg, value));
        break;
    }
    case CCER: {
        const uint32_t old = ccer_;
        ccer_ = checked_write(advanced() ? CCER_ADV_REG : CCER_GP_REG, value);
        for (unsigned i = 0; i < CHANNELS; ++i) {
            if (!((ccer_ >> (4 * i)) & CCER_CCE) && ((old >> (4 * i)) & CCER_CCE)) {
                // The capture prescaler is reset as soon as the channel is switched off.
                ic_events_[i] = 0;
            }
        }
        route_captures();
        break;
    }
    case CNT:
        // The prescaler counter keeps its phase: the anchor stays at the last counter step.
        cnt_ = uint16_t(checked_write(CNT_REG, value));
        if (cms() != 0 && cnt_ == 0) {
            down_ = false;
        }
        refresh_pwm();
        break;
    case PSC:
        // Buffered: the new ratio is taken at the next update event.
        psc_ = uint16_t(checked_write(PSC_REG, value));
        break;
    case ARR:
        arr_ = uint16_t(checked_write(ARR_REG, value));
        if (!(cr1_ & CR1_ARPE)) {
            arr_active_ = arr_;
        }
        break;
    case RCR:
        rcr_ = uint8_t(checked_write(RCR_REG, value));
        break;
    case BDTR:
        bdtr_ = checked_write(BDTR_REG, value);
        break;
    case DCR:
        dcr_ = checked_write(DCR_REG, value);
        break;
    case DMAR:
        checked_write(DMAR_REG, value);
        break;
    default: {
        const unsigned i = (offset - CCR1) / 4;
        const uint16_t v = uint16_t(checked_write(CCR_REG, value));
        if (!output_compare(i)) {
            break; // read-only in input mode: it holds the last capture
        }
        ccr_[i] = v;
        if (!(ccmr_of(i) & CCMR_OCPE)) {
            ccr_active_[i] = ccr_[i];
        }
        refresh_pwm();
        break;
    }
    }
    reschedule();
    update_outputs();
    update_irq();
}

void Timer::write_cr1(uint32_t value) {
    const uint32_t old = cr1_;
    const unsigned old_cms = cms();
    const unsigned new_cms = (value & CR1_CMS) >> CR1_CMS_SHIFT;
    if ((old & CR1_CEN) && (old_cms == 0) != (new_cms == 0)) {
        violation("TIMx_CR1: switched between edge-aligned and centre-aligned mode with the counter enabled");
    }
    if (new_cms != 0) {
        // DIR is read-only in the centre-aligned modes.
        value = (value & ~CR1_DIR) | (old & CR1_DIR);
    }
    cr1_ = value;
    if (new_cms == 0) {
        down_ = (value & CR1_DIR) != 0;
    } else if (old_cms == 0) {
        down_ = false;
    }
    if (!(value & CR1_ARPE)) {
        // Without preload the counter compares with ARR as written.
        arr_active_ = arr_;
    }
    if ((value & CR1_CEN) && !(old & CR1_CEN)) {
        // The counter starts from its current value; the prescaler counts (PSC + 1) clocks to the first step.
        anchor_now();
    }
    refresh_pwm();
}

void Timer::write_egr(uint32_t value) {
    if (value & EGR_UG) {
        // Re-initialise the counter and the prescaler counter, then update the registers.
        const bool update = !(cr1_ & CR1_UDIS);
        if (update) {
            update_event(false);
        }
        cnt_ = (cms() == 0 && (cr1_ & CR1_DIR)) ? arr_active_ : 0;
        if (cms() != 0) {
            down_ = false;
        }
        anchor_now();
        refresh_pwm();
    }
    for (unsigned i = 0; i < CHANNELS; ++i) {
        if (!(value & (EGR_CC1G << i))) {
            continue;
        }
        if (output_compare(i)) {
            // In output mode a capture/compare event only sets the flag.
            sr_ |= CC1IF << i;
        } else {
            // In input mode it captures the counter as an edge would.
            capture(i);
        }
    }
    if (value & EGR_TG) {
        sr_ |= TIF;
    }
    if (advanced() && (value & EGR_COMG)) {
        sr_ |= COMIF;
    }
    if (advanced() && (value & EGR_BG)) {
        // A break event: the outputs are switched off.
        sr_ |= BIF;
        bdtr_ &= ~BDTR_MOE;
    }
}

void Timer::write_ccmr(unsigned index, uint32_t value) {
    const uint32_t old = ccmr_[index];
    for (unsigned half = 0; half < 2; ++half) {
        const unsigned i = 2 * index + half;
        const uint32_t ccs = CCMR_CCS << (8 * half);
        if (((old ^ value) & ccs) && ((ccer_ >> (4 * i)) & CCER_CCE)) {
            // CCxS is writable only while the channel is off (CCxE = 0).
            violation("TIMx_CCMR" + std::to_string(index + 1) + ": CC" + std::to_string(i + 1) +
                      "S changed with CC" + std::to_string(i + 1) + "E set");
            value = (value & ~ccs) | (old & ccs);
        }
        const uint32_t psc = CCMR_ICPSC << (8 * half);
        if ((old ^ value) & (psc | ccs)) {
            ic_events_[i] = 0;
        }
    }
    ccmr_[index] = value;
    route_captures();
    for (unsigned half = 0; half < 2; ++half) {
        const unsigned i = 2 * index + half;
        const uint32_t before = (old >> (8 * half)) & 0xFF;
        const uint32_t after = (value >> (8 * half)) & 0xFF;
        if (!output_compare(i)) {
            continue; // the bits are the input filter and prescaler
        }
        if ((before & CCMR_OCPE) && !(after & CCMR_OCPE)) {
            // Without preload the comparator sees CCRx as written.
            ccr_active_[i] = ccr_[i];
        }
        switch (mode_of(i)) {
        case OC_FORCE_INACTIVE:
            ref_[i] = false;
            break;
        case OC_FORCE_ACTIVE:
            ref_[i] = true;
            break;
        default:
            // Frozen and the on-match modes keep OCxREF; the PWM modes follow the comparison below.
            break;
        }
    }
    refresh_pwm();
}

// --- outputs and interrupt lines -------------------------------------------------------------------------

void Timer::update_outputs() {
    const bool main_enable = !advanced() || (bdtr_ & BDTR_MOE);
    for (unsigned i = 0; i < CHANNELS; ++i) {
        const uint32_t bits = ccer_ >> (4 * i);
        const bool polarity = bits & CCER_CCP;
        const bool enabled = output_compare(i) && (bits & CCER_CCE) && main_enable;
        // A disabled output stage drives nothing; its level (0 on the general-purpose timers, CCxP on TIM1)
        // only matters to whoever watches the signal.
        const bool level = enabled ? (ref_[i] != polarity) : (advanced() && polarity);
        // The level first, then the enable, so the pin never shows a stale level while driven.
        if (enabled) {
            outputs_[i].set(level);
            enables_[i].set(true);
        } else {
            enables_[i].set(false);
            outputs_[i].set(level);
        }
    }
}

void Timer::update_irq() {
    const uint32_t pending = sr_ & dier_;
    if (pending == irq_pending_seen_) {
        return; // the lines were set from this very value and still stand as set
    }
    irq_pending_seen_ = pending;
    std::array<bool, 4> levels{};
    if (advanced()) {
        levels[0] = pending & BIF;
        levels[1] = pending & UIF;
        levels[2] = pending & (TIF | COMIF);
        levels[3] = pending & CC_FLAGS;
    } else {
        levels[0] = pending & (UIF | CC_FLAGS | TIF);
    }
    for (size_t i = 0; i < irqs_.size(); ++i) {
        if (levels[i] != irq_levels_[i]) {
            irq_levels_[i] = levels[i];
            irq_sink_.set_irq_line(irqs_[i], levels[i]);
        }
    }
}

} // namespace qxsim
