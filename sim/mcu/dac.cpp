#include "sim/mcu/dac.hpp"

#include <algorithm>

namespace qxsim {

namespace {

// Per channel: EN, BOFF, TEN and TSEL are modelled; WAVE, MAMP and DMAEN are not.
constexpr RegisterSpec CR_REG{"DAC_CR", Dac::CR, 0, 0x003F003F, 0xE000E000};
constexpr RegisterSpec SWTRIGR_REG{"DAC_SWTRIGR", Dac::SWTRIGR, 0, 0x00000003, 0xFFFFFFFC};
constexpr RegisterSpec DHR12R1_REG{"DAC_DHR12R1", Dac::DHR12R1, 0, 0x00000FFF, 0xFFFFF000};
constexpr RegisterSpec DHR12L1_REG{"DAC_DHR12L1", Dac::DHR12L1, 0, 0x0000FFF0, 0xFFFF000F};
constexpr RegisterSpec DHR8R1_REG{"DAC_DHR8R1", Dac::DHR8R1, 0, 0x000000FF, 0xFFFFFF00};
constexpr RegisterSpec DHR12R2_REG{"DAC_DHR12R2", Dac::DHR12R2, 0, 0x00000FFF, 0xFFFFF000};
constexpr RegisterSpec DHR12L2_REG{"DAC_DHR12L2", Dac::DHR12L2, 0, 0x0000FFF0, 0xFFFF000F};
constexpr RegisterSpec DHR8R2_REG{"DAC_DHR8R2", Dac::DHR8R2, 0, 0x000000FF, 0xFFFFFF00};
constexpr RegisterSpec DHR12RD_REG{"DAC_DHR12RD", Dac::DHR12RD, 0, 0x0FFF0FFF, 0xF000F000};
constexpr RegisterSpec DHR12LD_REG{"DAC_DHR12LD", Dac::DHR12LD, 0, 0xFFF0FFF0, 0x000F000F};
constexpr RegisterSpec DHR8RD_REG{"DAC_DHR8RD", Dac::DHR8RD, 0, 0x0000FFFF, 0xFFFF0000};

} // namespace

Dac::Dac(std::string name, uint32_t base, std::function<uint32_t()> pclk1_hz, Scheduler& scheduler)
    : Peripheral(std::move(name), base, SIZE), pclk1_hz_(std::move(pclk1_hz)), scheduler_(scheduler) {
    reset();
}

Dac::~Dac() {
    for (auto& c : channels_) {
        cancel(c.transfer_event);
        cancel(c.settle_event);
        cancel(c.wake_event);
    }
}

void Dac::cancel(Scheduler::EventId& id) {
    if (id) {
        scheduler_.cancel(id);
        id = 0;
    }
}

void Dac::reset() {
    cr_ = 0;
    for (unsigned i = 0; i < 2; ++i) {
        Channel& c = channels_[i];
        cancel(c.transfer_event);
        cancel(c.settle_event);
        cancel(c.wake_event);
        const bool was_driving = c.driving;
        c = Channel{};
        if (was_driving) {
            notify(i);
        }
    }
}

std::optional<double> Dac::output(unsigned ch) const {
    const unsigned i = index_of(ch);
    const Channel& c = channels_[i];
    if (!c.driving) {
        return std::nullopt;
    }
    const double vref = vref_ ? vref_() : 3.3;
    const double volts = double(c.shown) / 4095.0 * vref;
    if (channel_cr(i) & CR_BOFF) {
        return volts;
    }
    // The output buffer saturates 0.2 V from either rail.
    return std::clamp(volts, BUFFER_HEADROOM_VOLTS,
                      std::max(BUFFER_HEADROOM_VOLTS, vref - BUFFER_HEADROOM_VOLTS));
}

double Dac::output_impedance(unsigned ch) const {
    return (channel_cr(index_of(ch)) & CR_BOFF) ? UNBUFFERED_IMPEDANCE_OHMS : 0.0;
}

void Dac::notify(unsigned i) {
    for (auto& l : listeners_) {
        l(i + 1);
    }
}

cycles_t Dac::apb1_cycle() const {
    const uint32_t hz = pclk1_hz_ ? pclk1_hz_() : 0;
    if (hz == 0) {
        return 1;
    }
    return (TICKS_PER_SECOND + hz - 1) / hz;
}

// --- register access -----------------------------------------------------------------------------------

uint32_t Dac::register_value(uint32_t offset) const {
    const Channel& c1 = channels_[0];
    const Channel& c2 = channels_[1];
    switch (offset) {
    case CR:
        return cr_;
    case SWTRIGR:
        return (c1.trigger_pending ? SWTRIG1 : 0) | (c2.trigger_pending ? SWTRIG2 : 0);
    case DHR12R1:
        return c1.dhr;
    case DHR12L1:
        return uint32_t(c1.dhr) << 4;
    case DHR8R1:
        return c1.dhr >> 4;
    case DHR12R2:
        return c2.dhr;
    case DHR12L2:
        return uint32_t(c2.dhr) << 4;
    case DHR8R2:
        return c2.dhr >> 4;
    case DHR12RD:
        return c1.dhr | uint32_t(c2.dhr) << 16;
    case DHR12LD:
        return uint32_t(c1.dhr) << 4 | uint32_t(c2.dhr) << 20;
    case DHR8RD:
        return uint32_t(c1.dhr >> 4) | uint32_t(c2.dhr >> 4) << 8;
    case DOR1:
        return c1.dor;
    case DOR2:
        return c2.dor;
    default:
        return 0;
    }
}

uint32_t Dac::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    if (word_offset > DOR2) {
        unimplemented("read", offset, 0);
        return 0;
    }
    return lanes_of(register_value(word_offset), offset, size);
}

void Dac::write(uint32_t offset, unsigned size, uint32_t value) {
    write_register(offset & ~3u, apb_write_value(size, value));
}

void Dac::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
    case CR:
        write_cr(checked_write(CR_REG, value));
        return;
    case SWTRIGR:
        write_swtrigr(checked_write(SWTRIGR_REG, value));
        return;
    case DHR12R1:
        load_dhr(0, uint16_t(checked_write(DHR12R1_REG, value)));
        return;
    case DHR12L1:
        load_dhr(0, uint16_t(checked_write(DHR12L1_REG, value) >> 4));
        return;
    case DHR8R1:
        load_dhr(0, uint16_t(checked_write(DHR8R1_REG, value) << 4));
        return;
    case DHR12R2:
        load_dhr(1, uint16_t(checked_write(DHR12R2_REG, value)));
        return;
    case DHR12L2:
        load_dhr(1, uint16_t(checked_write(DHR12L2_REG, value) >> 4));
        return;
    case DHR8R2:
        load_dhr(1, uint16_t(checked_write(DHR8R2_REG, value) << 4));
        return;
    case DHR12RD: {
        const uint32_t v = checked_write(DHR12RD_REG, value);
        load_dhr(0, uint16_t(v & 0xFFF));
        load_dhr(1, uint16_t((v >> 16) & 0xFFF));
        return;
    }
    case DHR12LD: {
        const uint32_t v = checked_write(DHR12LD_REG, value);
        load_dhr(0, uint16_t((v >> 4) & 0xFFF));
        load_dhr(1, uint16_t((v >> 20) & 0xFFF));
        return;
    }
    case DHR8RD: {
        const uint32_t v = checked_write(DHR8RD_REG, value);
        load_dhr(0, uint16_t((v & 0xFF) << 4));
        load_dhr(1, uint16_t(((v >> 8) & 0xFF) << 4));
        return;
    }
    case DOR1:
    case DOR2:
        // The output registers are read-only: the write is lost, as on the silicon.
        return;
    default:
        unimplemented("write", offset, value);
        return;
    }
}

void Dac::write_cr(uint32_t value) {
    const uint32_t old = cr_;
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned shift = i * CH2_SHIFT;
        const uint32_t before = (old >> shift) & 0xFFFF;
        const uint32_t after = (value >> shift) & 0xFFFF;
        // (A write that disables the channel may change TSEL with it.)
        if ((before & CR_EN) && (after & CR_EN) && ((before ^ after) & CR_TSEL)) {
            violation(i == 0 ? "DAC_CR: TSEL1 changed while channel 1 is enabled"
                             : "DAC_CR: TSEL2 changed while channel 2 is enabled");
        }
        if ((after & CR_TEN) && ((after & CR_TSEL) >> CR_TSEL_SHIFT) != TSEL_SOFTWARE) {
            unimplemented(i == 0 ? "DAC_CR hardware trigger (TSEL1)" : "DAC_CR hardware trigger (TSEL2)", CR,
                          value);
        }
    }
    cr_ = value;
    for (unsigned i = 0; i < 2; ++i) {
        const uint32_t before = (old >> (i * CH2_SHIFT)) & 0xFFFF;
        const uint32_t after = channel_cr(i);
        Channel& c = channels_[i];
        if ((after & CR_EN) && !(before & CR_EN)) {
            // The output stage powers up and drives the pin after its wake-up time.
            c.wake_event = scheduler_.schedule_in(WAKEUP, [this, i] { woken(i); });
        } else if (!(after & CR_EN) && (before & CR_EN)) {
            cancel(c.wake_event);
            cancel(c.settle_event);
            c.shown = c.dor;
            if (c.driving) {
                c.driving = false;
                notify(i);
            }
        } else if (((before ^ after) & CR_BOFF) && c.driving) {
            notify(i);
        }
    }
}

void Dac::write_swtrigr(uint32_t value) {
    for (unsigned i = 0; i < 2; ++i) {
        if (!(value & (1u << i))) {
            continue;
        }
        Channel& c = channels_[i];
        c.trigger_pending = true;
        schedule_transfer(i);
    }
}

void Dac::load_dhr(unsigned i, uint16_t code) {
    Channel& c = channels_[i];
    c.dhr = code;
    // Without a trigger the holding register moves to the output register on the next APB1 cycle.
    if (!(channel_cr(i) & CR_TEN)) {
        schedule_transfer(i);
    }
}

void Dac::schedule_transfer(unsigned i) {
    Channel& c = channels_[i];
    if (c.transfer_event) {
        return; // a transfer is already due this cycle; it takes DHR as it stands then
    }
    c.transfer_event = scheduler_.schedule_in(apb1_cycle(), [this, i] { transfer(i); });
}

void Dac::transfer(unsigned i) {
    Channel& c = channels_[i];
    c.transfer_event = 0;
    const uint32_t cr = channel_cr(i);
    const bool software_trigger = (cr & CR_TEN) && ((cr & CR_TSEL) >> CR_TSEL_SHIFT) == TSEL_SOFTWARE;
    const bool triggered = c.trigger_pending;
    c.trigger_pending = false;
    // With the trigger on, only the software trigger moves the data; SWTRIGx is cleared either way.
    if ((cr & CR_TEN) && !(triggered && software_trigger)) {
        return;
    }
    if (c.dor == c.dhr) {
        return;
    }
    c.dor = c.dhr;
    if (!c.driving) {
        c.shown = c.dor;
        return;
    }
    cancel(c.settle_event);
    c.settle_event = scheduler_.schedule_in(SETTLING, [this, i] { settled(i); });
}

void Dac::settled(unsigned i) {
    Channel& c = channels_[i];
    c.settle_event = 0;
    if (c.shown != c.dor) {
        c.shown = c.dor;
        notify(i);
    }
}

void Dac::woken(unsigned i) {
    Channel& c = channels_[i];
    c.wake_event = 0;
    c.shown = c.dor;
    c.driving = true;
    notify(i);
}

} // namespace qxsim
