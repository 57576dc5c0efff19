#include "sim/mcu/adc.hpp"

#include <algorithm>
#include <cmath>

namespace qxsim {

namespace {

constexpr RegisterSpec SR_REG{"ADC_SR", Adc::SR, 0, 0x0000001F, 0xFFFFFFE0};
// Discontinuous mode (DISCEN, JDISCEN, DISCNUM), JAUTO and the dual modes (DUALMOD) are not modelled.
constexpr RegisterSpec CR1_REG{"ADC_CR1", Adc::CR1, 0, 0x00C003FF, 0xFF300000};
// DMA is not modelled.
constexpr RegisterSpec CR2_REG{"ADC_CR2", Adc::CR2, 0, 0x00FEF80F, 0xFF0106F0};
constexpr RegisterSpec SMPR1_REG{"ADC_SMPR1", Adc::SMPR1, 0, 0x00FFFFFF, 0xFF000000};
constexpr RegisterSpec SMPR2_REG{"ADC_SMPR2", Adc::SMPR2, 0, 0x3FFFFFFF, 0xC0000000};
constexpr RegisterSpec JOFR_REG{"ADC_JOFRx", Adc::JOFR1, 0, 0x00000FFF, 0xFFFFF000};
constexpr RegisterSpec HTR_REG{"ADC_HTR", Adc::HTR, 0x00000FFF, 0x00000FFF, 0xFFFFF000};
constexpr RegisterSpec LTR_REG{"ADC_LTR", Adc::LTR, 0, 0x00000FFF, 0xFFFFF000};
constexpr RegisterSpec SQR1_REG{"ADC_SQR1", Adc::SQR1, 0, 0x00FFFFFF, 0xFF000000};
constexpr RegisterSpec SQR2_REG{"ADC_SQR2", Adc::SQR2, 0, 0x3FFFFFFF, 0xC0000000};
constexpr RegisterSpec SQR3_REG{"ADC_SQR3", Adc::SQR3, 0, 0x3FFFFFFF, 0xC0000000};
constexpr RegisterSpec JSQR_REG{"ADC_JSQR", Adc::JSQR, 0, 0x003FFFFF, 0xFFC00000};

// CAL and RSTCAL are set by software and cleared only by the hardware.
constexpr uint32_t CR2_SET_ONLY = Adc::CR2_CAL | Adc::CR2_RSTCAL;

} // namespace

Adc::Adc(std::string name, uint32_t base, unsigned irq, std::function<uint32_t()> adcclk_hz,
         IrqSink& irq_sink, Scheduler& scheduler)
    : Peripheral(std::move(name), base, SIZE), irq_(irq), adcclk_hz_(std::move(adcclk_hz)),
      irq_sink_(irq_sink), scheduler_(scheduler) {
    reset();
}

Adc::~Adc() {
    cancel(calibration_event_);
    cancel(reset_calibration_event_);
    cancel(conversion_event_);
}

void Adc::cancel(Scheduler::EventId& id) {
    if (id) {
        scheduler_.cancel(id);
        id = 0;
    }
}

void Adc::reset() {
    cancel(calibration_event_);
    cancel(reset_calibration_event_);
    cancel(conversion_event_);
    sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = 0;
    jofr_ = {};
    htr_ = HTR_REG.reset;
    ltr_ = 0;
    sqr1_ = sqr2_ = sqr3_ = jsqr_ = 0;
    jdr_ = {};
    dr_ = 0;
    powered_ = false;
    calibrated_ = false;
    converting_ = Group::NONE;
    regular_active_ = false;
    regular_index_ = injected_index_ = 0;
    update_irq();
}

void Adc::set_input(unsigned channel, std::function<double()> volts) {
    if (channel < EXTERNAL_CHANNELS) {
        inputs_[channel] = std::move(volts);
    }
}

void Adc::set_vref(std::function<double()> volts) {
    vref_ = std::move(volts);
}

// --- register access -----------------------------------------------------------------------------------

uint32_t Adc::register_value(uint32_t offset) const {
    switch (offset) {
    case SR:
        return sr_;
    case CR1:
        return cr1_;
    case CR2:
        return cr2_;
    case SMPR1:
        return smpr1_;
    case SMPR2:
        return smpr2_;
    case HTR:
        return htr_;
    case LTR:
        return ltr_;
    case SQR1:
        return sqr1_;
    case SQR2:
        return sqr2_;
    case SQR3:
        return sqr3_;
    case JSQR:
        return jsqr_;
    case DR:
        return dr_;
    default:
        if (offset >= JOFR1 && offset < JOFR1 + 16) {
            return jofr_[(offset - JOFR1) / 4];
        }
        if (offset >= JDR1 && offset < JDR1 + 16) {
            return jdr_[(offset - JDR1) / 4];
        }
        return 0;
    }
}

uint32_t Adc::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    if (word_offset > DR) {
        unimplemented("read", offset, 0);
        return 0;
    }
    const uint32_t value = register_value(word_offset);
    if (word_offset == DR) {
        // Reading the regular data register clears EOC.
        sr_ &= ~SR_EOC;
        update_irq();
    }
    return lanes_of(value, offset, size);
}

void Adc::write(uint32_t offset, unsigned size, uint32_t value) {
    write_register(offset & ~3u, apb_write_value(size, value));
}

void Adc::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
    case SR:
        // Every flag is rc_w0: writing 0 clears it, writing 1 leaves it.
        sr_ &= checked_write(SR_REG, value) | ~SR_REG.implemented;
        break;
    case CR1:
        write_cr1(checked_write(CR1_REG, value));
        break;
    case CR2:
        write_cr2(checked_write(CR2_REG, value));
        break;
    case SMPR1:
        smpr1_ = checked_write(SMPR1_REG, value);
        break;
    case SMPR2:
        smpr2_ = checked_write(SMPR2_REG, value);
        break;
    case HTR:
        htr_ = checked_write(HTR_REG, value);
        break;
    case LTR:
        ltr_ = checked_write(LTR_REG, value);
        break;
    case SQR1:
        write_sequence(offset, checked_write(SQR1_REG, value));
        break;
    case SQR2:
        write_sequence(offset, checked_write(SQR2_REG, value));
        break;
    case SQR3:
        write_sequence(offset, checked_write(SQR3_REG, value));
        break;
    case JSQR:
        write_sequence(offset, checked_write(JSQR_REG, value));
        break;
    case DR:
        // The data registers are read-only: the write is lost, as on the silicon.
        return;
    default:
        if (offset >= JOFR1 && offset < JOFR1 + 16) {
            jofr_[(offset - JOFR1) / 4] = checked_write(JOFR_REG, value);
            break;
        }
        if (offset >= JDR1 && offset < JDR1 + 16) {
            return;
        }
        unimplemented("write", offset, value);
        return;
    }
    update_irq();
}

void Adc::write_cr1(uint32_t value) {
    cr1_ = value;
}

void Adc::write_sequence(uint32_t offset, uint32_t value) {
    uint32_t& reg = offset == SQR1 ? sqr1_ : offset == SQR2 ? sqr2_ : offset == SQR3 ? sqr3_ : jsqr_;
    const bool changed = reg != value;
    reg = value;
    if (!changed) {
        return;
    }
    // A sequence register changed during a conversion of its group: the conversion is reset and the
    // new group is started from its first channel.
    if (offset == JSQR) {
        if (converting_ == Group::INJECTED) {
            abort_conversion();
            injected_index_ = 0;
            start_conversion(Group::INJECTED);
        }
        return;
    }
    if (regular_active_) {
        regular_index_ = 0;
        if (converting_ == Group::REGULAR) {
            abort_conversion();
            start_conversion(Group::REGULAR);
        }
    }
}

void Adc::write_cr2(uint32_t value) {
    const uint32_t old = cr2_;
    cr2_ = (value & ~CR2_SET_ONLY) | ((old | value) & CR2_SET_ONLY);
    const bool adon_before = old & CR2_ADON;
    const bool adon = value & CR2_ADON;

    if (!adon) {
        if (adon_before) {
            power_down();
        }
    } else if (!adon_before) {
        power_up();
    } else if (((value ^ old) & ~CR2_ADON) == 0) {
        // ADON written with 1 again, and nothing else changed in the same write, starts the regular group.
        // (A write that changes any other bit starts nothing, so that a set-up cannot start a stray
        // conversion.)
        trigger_regular();
    }

    if ((cr2_ & CR2_EXTTRIG) && ((cr2_ & CR2_EXTSEL) >> CR2_EXTSEL_SHIFT) != EXTSEL_SWSTART) {
        unimplemented("ADC_CR2 external trigger of the regular group (EXTSEL)", CR2, value);
    }
    if ((cr2_ & CR2_JEXTTRIG) && ((cr2_ & CR2_JEXTSEL) >> CR2_JEXTSEL_SHIFT) != EXTSEL_SWSTART) {
        unimplemented("ADC_CR2 external trigger of the injected group (JEXTSEL)", CR2, value);
    }

    if ((value & CR2_RSTCAL) && !(old & CR2_RSTCAL)) {
        start_calibration(CR2_RSTCAL);
    }
    if ((value & CR2_CAL) && !(old & CR2_CAL)) {
        start_calibration(CR2_CAL);
    }
    // SWSTART and JSWSTART act only with their trigger enabled and the software start selected.
    if ((cr2_ & CR2_SWSTART) && (cr2_ & CR2_EXTTRIG) &&
        ((cr2_ & CR2_EXTSEL) >> CR2_EXTSEL_SHIFT) == EXTSEL_SWSTART) {
        trigger_regular();
    }
    if ((cr2_ & CR2_JSWSTART) && (cr2_ & CR2_JEXTTRIG) &&
        ((cr2_ & CR2_JEXTSEL) >> CR2_JEXTSEL_SHIFT) == EXTSEL_SWSTART) {
        trigger_injected();
    }
}

// --- power and calibration ---------------------------------------------------------------------------

void Adc::power_up() {
    powered_ = true;
    powered_at_ = scheduler_.time();
}

void Adc::power_down() {
    if (calibration_event_ || reset_calibration_event_) {
        violation("ADC powered down during a calibration");
    }
    cancel(calibration_event_);
    cancel(reset_calibration_event_);
    cr2_ &= ~(CR2_CAL | CR2_RSTCAL);
    abort_conversion();
    regular_active_ = false;
    powered_ = false;
    // The calibration is to be run again after every power-up.
    calibrated_ = false;
}

void Adc::start_calibration(uint32_t bit) {
    const cycles_t now = scheduler_.time();
    const uint32_t adcclk = adcclk_hz_ ? adcclk_hz_() : 0;
    if (!powered_) {
        violation(bit == CR2_CAL ? "ADC_CR2: CAL set with the ADC powered down"
                                 : "ADC_CR2: RSTCAL set with the ADC powered down");
    } else if (adcclk != 0 &&
               now - powered_at_ < half_cycles_to_ticks(2 * POWERED_BEFORE_CALIBRATION_CYCLES, adcclk)) {
        violation("ADC_CR2: calibration started less than two ADCCLK cycles after power-up");
    }
    if (converting_ != Group::NONE) {
        violation("ADC_CR2: calibration started during a conversion");
    }
    if (adcclk > MAX_ADCCLK_HZ) {
        violation("ADC calibrated with ADCCLK above 14 MHz");
    }
    if (adcclk == 0) {
        // Without ADCCLK the calibration never ends: the bit stays set.
        violation("ADC calibration started without ADCCLK");
        return;
    }
    const unsigned cycles = bit == CR2_CAL ? CALIBRATION_CYCLES : RESET_CALIBRATION_CYCLES;
    Scheduler::EventId& id = bit == CR2_CAL ? calibration_event_ : reset_calibration_event_;
    cancel(id);
    id = scheduler_.schedule_at(now + half_cycles_to_ticks(2 * cycles, adcclk),
                                [this, bit] { calibration_done(bit); });
}

void Adc::calibration_done(uint32_t bit) {
    cr2_ &= ~bit;
    if (bit == CR2_CAL) {
        calibration_event_ = 0;
        calibrated_ = true;
        // The calibration code is left in DR (EOC stays as it is).
        dr_ = CALIBRATION_CODE;
    } else {
        reset_calibration_event_ = 0;
        calibrated_ = false;
    }
}

// --- conversions ------------------------------------------------------------------------------------

unsigned Adc::regular_length() const {
    return (cr1_ & CR1_SCAN) ? ((sqr1_ >> 20) & 0xF) + 1 : 1;
}

unsigned Adc::injected_length() const {
    return (cr1_ & CR1_SCAN) ? ((jsqr_ >> 20) & 0x3) + 1 : 1;
}

unsigned Adc::regular_channel(unsigned index) const {
    // SQ1..SQ6 in SQR3, SQ7..SQ12 in SQR2, SQ13..SQ16 in SQR1, five bits each.
    const uint32_t reg = index < 6 ? sqr3_ : index < 12 ? sqr2_ : sqr1_;
    return (reg >> (5 * (index % 6))) & 0x1F;
}

unsigned Adc::injected_channel(unsigned index) const {
    // A sequence shorter than four ends at JSQ4: JL = 0 converts JSQ4 alone, JL = 1 JSQ3 then JSQ4, ...
    const unsigned length = ((jsqr_ >> 20) & 0x3) + 1;
    const unsigned slot = 4 - length + index;
    return (jsqr_ >> (5 * slot)) & 0x1F;
}

unsigned Adc::sample_half_cycles(unsigned channel) const {
    if (channel >= CHANNELS) {
        return SAMPLE_HALF_CYCLES[0];
    }
    // SMP0..SMP9 in SMPR2, SMP10..SMP17 in SMPR1, three bits each.
    const uint32_t code = channel < 10 ? (smpr2_ >> (3 * channel)) & 7 : (smpr1_ >> (3 * (channel - 10))) & 7;
    return SAMPLE_HALF_CYCLES[code];
}

cycles_t Adc::half_cycles_to_ticks(uint64_t half_cycles, uint32_t adcclk) const {
    const uint64_t den = 2 * uint64_t(adcclk);
    return (half_cycles * TICKS_PER_SECOND + den - 1) / den;
}

void Adc::trigger_regular() {
    if (!powered_) {
        return;
    }
    if (cr2_ & (CR2_CAL | CR2_RSTCAL)) {
        violation("ADC conversion started during a calibration");
        return;
    }
    if (regular_active_) {
        // The ADC is busy with the group: the trigger is not taken.
        return;
    }
    regular_active_ = true;
    regular_index_ = 0;
    if (converting_ == Group::NONE) {
        start_conversion(Group::REGULAR);
    }
}

void Adc::trigger_injected() {
    if (!powered_) {
        return;
    }
    if (cr2_ & (CR2_CAL | CR2_RSTCAL)) {
        violation("ADC injected conversion started during a calibration");
        return;
    }
    if (converting_ == Group::INJECTED) {
        return;
    }
    if (converting_ == Group::REGULAR) {
        // An injected trigger resets the regular conversion under way; the regular group resumes at that
        // channel once the injected group is done.
        abort_conversion();
    }
    injected_index_ = 0;
    start_conversion(Group::INJECTED);
}

void Adc::start_conversion(Group group) {
    const cycles_t now = scheduler_.time();
    const uint32_t adcclk = adcclk_hz_ ? adcclk_hz_() : 0;
    if (group == Group::REGULAR) {
        cr2_ &= ~CR2_SWSTART;
        sr_ |= SR_STRT;
        channel_ = regular_channel(regular_index_);
    } else {
        cr2_ &= ~CR2_JSWSTART;
        sr_ |= SR_JSTRT;
        channel_ = injected_channel(injected_index_);
    }
    if (now - powered_at_ < STABILISATION) {
        violation("ADC conversion started before the stabilisation time (tSTAB) after power-up");
    }
    if (adcclk > MAX_ADCCLK_HZ) {
        violation("ADC conversion with ADCCLK above 14 MHz");
    }
    if (adcclk == 0) {
        violation("ADC conversion started without ADCCLK");
        regular_active_ = group == Group::REGULAR ? false : regular_active_;
        return;
    }
    converting_ = group;
    conversion_start_ = now;
    conversion_adcclk_ = adcclk;
    conversion_sample_ = sample_half_cycles(channel_);
    conversion_event_ = scheduler_.schedule_at(now + half_cycles_to_ticks(conversion_sample_, adcclk),
                                               [this] { sample_done(); });
    update_irq();
}

void Adc::sample_done() {
    // The sample-and-hold capacitor is disconnected from the input here; the approximation follows.
    sampled_code_ = sample_channel(channel_);
    conversion_event_ = scheduler_.schedule_at(
        conversion_start_ +
            half_cycles_to_ticks(conversion_sample_ + CONVERSION_HALF_CYCLES, conversion_adcclk_),
        [this] { conversion_done(); });
}

void Adc::conversion_done() {
    conversion_event_ = 0;
    const Group group = converting_;
    converting_ = Group::NONE;
    ++conversions_;
    const uint16_t code = sampled_code_;
    watchdog(channel_, code, group);
    const bool left = cr2_ & CR2_ALIGN;

    if (group == Group::REGULAR) {
        dr_ = left ? uint16_t(code << 4) : code;
        sr_ |= SR_EOC;
        ++regular_index_;
        if (regular_index_ >= regular_length()) {
            regular_index_ = 0;
            regular_active_ = (cr2_ & CR2_CONT) != 0;
        }
    } else {
        // The offset is subtracted and the result, which may be negative, sign-extended.
        const int value = int(code) - int(jofr_[injected_index_] & 0xFFF);
        jdr_[injected_index_] = left ? uint16_t(int16_t(value * 8)) : uint16_t(int16_t(value));
        ++injected_index_;
        if (injected_index_ < injected_length()) {
            start_conversion(Group::INJECTED);
            return;
        }
        injected_index_ = 0;
        // The end of the injected group sets JEOC and, as the EOC description reads ("at the end of a
        // group channel conversion (regular or injected)"), EOC.
        sr_ |= SR_JEOC | SR_EOC;
    }
    if (regular_active_) {
        start_conversion(Group::REGULAR);
    }
    update_irq();
}

void Adc::abort_conversion() {
    cancel(conversion_event_);
    converting_ = Group::NONE;
}

uint16_t Adc::sample_channel(unsigned channel) {
    if (channel >= CHANNELS) {
        unimplemented("conversion of a channel that does not exist (SQx/JSQx above 17)", channel, channel);
        return 0;
    }
    if ((channel == TEMPERATURE_CHANNEL || channel == VREFINT_CHANNEL) && !(cr2_ & CR2_TSVREFE)) {
        violation(channel == TEMPERATURE_CHANNEL ? "temperature sensor converted with TSVREFE clear"
                                                 : "VREFINT converted with TSVREFE clear");
    }
    return code_of(channel);
}

uint16_t Adc::code_of(unsigned channel) const {
    double volts;
    if (channel < EXTERNAL_CHANNELS) {
        if (!inputs_[channel]) {
            return FLOATING_READING;
        }
        volts = inputs_[channel]();
        if (std::isnan(volts)) {
            return FLOATING_READING;
        }
    } else if (channel == TEMPERATURE_CHANNEL || channel == VREFINT_CHANNEL) {
        if (!(cr2_ & CR2_TSVREFE)) {
            // The sensor and the reference are switched off: the channel sees ground.
            return 0;
        }
        volts = channel == VREFINT_CHANNEL ? VREFINT_VOLTS
                                           : V25_VOLTS - (temperature_ - 25.0) * AVG_SLOPE_VOLTS_PER_C;
    } else {
        return 0;
    }
    const double vref = vref_ ? vref_() : 3.3;
    if (!(vref > 0.0)) {
        return 0;
    }
    const double code = std::round(volts / vref * 4095.0);
    return uint16_t(std::clamp(code, 0.0, 4095.0));
}

void Adc::watchdog(unsigned channel, uint16_t code, Group group) {
    const bool guarded = group == Group::REGULAR ? (cr1_ & CR1_AWDEN) : (cr1_ & CR1_JAWDEN);
    if (!guarded || ((cr1_ & CR1_AWDSGL) && channel != (cr1_ & CR1_AWDCH))) {
        return;
    }
    // The watchdog compares the raw 12-bit code, before alignment and injected offsets.
    if (code > htr_ || code < ltr_) {
        sr_ |= SR_AWD;
    }
}

void Adc::update_irq() {
    const bool level = ((sr_ & SR_EOC) && (cr1_ & CR1_EOCIE)) || ((sr_ & SR_AWD) && (cr1_ & CR1_AWDIE)) ||
                       ((sr_ & SR_JEOC) && (cr1_ & CR1_JEOCIE));
    if (level == irq_level_) {
        return;
    }
    irq_level_ = level;
    irq_sink_.set_irq_line(irq_, level);
}

} // namespace qxsim
