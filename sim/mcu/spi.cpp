#include "sim/mcu/spi.hpp"

#include <algorithm>

namespace qxsim {

namespace {

// The hardware CRC (CRCNEXT, CRCEN) is not modelled.
constexpr RegisterSpec CR1_REG{"SPI_CR1", Spi::CR1, 0, 0x0000CFFF, 0xFFFF0000};
// DMA requests (RXDMAEN, TXDMAEN) are not modelled.
constexpr RegisterSpec CR2_REG{"SPI_CR2", Spi::CR2, 0, 0x000000E4, 0xFFFFFF18};
// CHSIDE and UDR belong to the I2S mode and never set; CRCERR is rc_w0, the rest read-only.
constexpr RegisterSpec SR_REG{"SPI_SR", Spi::SR, Spi::SR_TXE, 0x000000FF, 0xFFFFFF00};
constexpr RegisterSpec DR_REG{"SPI_DR", Spi::DR, 0, 0x0000FFFF, 0xFFFF0000};
// The polynomial is kept; nothing computes with it.
constexpr RegisterSpec CRCPR_REG{"SPI_CRCPR", Spi::CRCPR, 0x0007, 0x0000FFFF, 0xFFFF0000};
// Read-only: writes have no effect.
constexpr RegisterSpec RXCRCR_REG{"SPI_RXCRCR", Spi::RXCRCR, 0, 0x0000FFFF, 0xFFFF0000};
constexpr RegisterSpec TXCRCR_REG{"SPI_TXCRCR", Spi::TXCRCR, 0, 0x0000FFFF, 0xFFFF0000};
// The I2S mode is not modelled: any change of these two registers is counted.
constexpr RegisterSpec I2SCFGR_REG{"SPI_I2SCFGR", Spi::I2SCFGR, 0, 0, 0xFFFFF000};
constexpr RegisterSpec I2SPR_REG{"SPI_I2SPR", Spi::I2SPR, 0x0002, 0, 0xFFFFFC00};

constexpr uint32_t SR_ERRORS = Spi::SR_OVR | Spi::SR_MODF | Spi::SR_CRCERR;
// Settings that must hold still while a frame is shifted.
constexpr uint32_t CR1_FRAME_SETTINGS = Spi::CR1_CPHA | Spi::CR1_CPOL | Spi::CR1_MSTR | Spi::CR1_BR |
                                        Spi::CR1_LSBFIRST | Spi::CR1_RXONLY | Spi::CR1_DFF | Spi::CR1_BIDIOE |
                                        Spi::CR1_BIDIMODE;

} // namespace

Spi::Spi(std::string name, uint32_t base, unsigned irq, bool has_i2s, std::function<uint32_t()> bus_hz,
         IrqSink& irq_sink, Scheduler& scheduler)
    : Peripheral(std::move(name), base, SIZE), irq_(irq), has_i2s_(has_i2s), bus_hz_(std::move(bus_hz)),
      irq_sink_(irq_sink), scheduler_(scheduler), self_(std::make_shared<Spi*>(this)) {
    reset();
}

Spi::~Spi() {
    self_.reset();
    if (event_) {
        scheduler_.cancel(event_);
    }
}

void Spi::reset() {
    if (event_) {
        scheduler_.cancel(event_);
        event_ = 0;
    }
    cr1_ = cr2_ = 0;
    sr_ = SR_TXE;
    crcpr_ = CRCPR_REG.reset;
    i2scfgr_ = 0;
    i2spr_ = I2SPR_REG.reset;
    tx_buffer_ = rx_buffer_ = 0;
    ovr_dr_read_ = modf_sr_accessed_ = false;
    active_ = false;
    edge_ = 0;
    mosi_.set(false);
    update_outputs();
    update_irq();
}

void Spi::attach_nss(Net* net) {
    nss_in_ = net;
    if (net && std::find(listened_nss_.begin(), listened_nss_.end(), net) == listened_nss_.end()) {
        listened_nss_.push_back(net);
        std::weak_ptr<Spi*> self = self_;
        net->on_change([self, net](bool level) {
            auto s = self.lock();
            if (s && (*s)->nss_in_ == net && !level) {
                (*s)->check_mode_fault();
            }
        });
    }
    check_mode_fault();
}

// --- register access ------------------------------------------------------------------------------

uint32_t Spi::register_value(uint32_t offset) const {
    switch (offset) {
    case CR1:
        return cr1_;
    case CR2:
        return cr2_;
    case SR:
        return sr_;
    case DR:
        return rx_buffer_;
    case CRCPR:
        return crcpr_;
    case I2SCFGR:
        return i2scfgr_;
    case I2SPR:
        return i2spr_;
    default:
        return 0; // RXCRCR, TXCRCR: no CRC is computed
    }
}

uint32_t Spi::read(uint32_t offset, unsigned size) {
    const uint32_t word = offset & ~3u;
    switch (word) {
    case SR: {
        const uint32_t value = sr_;
        // MODF clears with an SR access followed by a CR1 write; OVR with a DR read then an SR read.
        modf_sr_accessed_ = (sr_ & SR_MODF) != 0;
        if ((sr_ & SR_OVR) && ovr_dr_read_) {
            sr_ &= ~SR_OVR;
            ovr_dr_read_ = false;
            update_irq();
        }
        return lanes_of(value, offset, size);
    }
    case DR:
        return lanes_of(read_dr(), offset, size);
    case I2SCFGR:
    case I2SPR:
        if (!has_i2s_) {
            unimplemented("read", offset, 0);
            return 0;
        }
        return lanes_of(register_value(word), offset, size);
    case CR1:
    case CR2:
    case CRCPR:
    case RXCRCR:
    case TXCRCR:
        return lanes_of(register_value(word), offset, size);
    default:
        unimplemented("read", offset, 0);
        return 0;
    }
}

void Spi::write(uint32_t offset, unsigned size, uint32_t value) {
    write_register(offset & ~3u, apb_write_value(size, value));
}

void Spi::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
    case CR1:
        write_cr1(checked_write(CR1_REG, value));
        return;
    case CR2:
        cr2_ = checked_write(CR2_REG, value);
        update_outputs();
        break;
    case SR: {
        // Only CRCERR is writable, and only to 0; the access counts in the MODF clearing sequence.
        const uint32_t v = checked_write(SR_REG, value);
        if (!(v & SR_CRCERR)) {
            sr_ &= ~SR_CRCERR;
        }
        modf_sr_accessed_ = (sr_ & SR_MODF) != 0;
        break;
    }
    case DR:
        write_dr(checked_write(DR_REG, value));
        return;
    case CRCPR:
        crcpr_ = checked_write(CRCPR_REG, value);
        break;
    case RXCRCR:
        checked_write(RXCRCR_REG, value);
        break;
    case TXCRCR:
        checked_write(TXCRCR_REG, value);
        break;
    case I2SCFGR:
    case I2SPR:
        if (!has_i2s_) {
            unimplemented("write", offset, value);
            return;
        }
        if (offset == I2SCFGR) {
            i2scfgr_ = checked_write(I2SCFGR_REG, value);
        } else {
            i2spr_ = checked_write(I2SPR_REG, value);
        }
        break;
    default:
        unimplemented("write", offset, value);
        return;
    }
    update_irq();
}

void Spi::write_cr1(uint32_t value) {
    if ((sr_ & SR_MODF) && modf_sr_accessed_) {
        sr_ &= ~SR_MODF;
    }
    modf_sr_accessed_ = false;
    if (sr_ & SR_MODF) {
        // While MODF is set the SPI cannot be made master or enabled again.
        value &= ~(CR1_SPE | CR1_MSTR);
    }
    const uint32_t old = cr1_;
    const uint32_t changed = old ^ value;
    if (active_ && (changed & CR1_FRAME_SETTINGS)) {
        violation(name() + ": SPI_CR1 frame settings changed during a transfer");
        abort_frame();
    } else if (active_ && (changed & CR1_SPE) && !(value & CR1_SPE) && frame_tx_) {
        // In the transmitting modes the SPI may be disabled only once BSY is clear; cutting a frame
        // short leaves the slave with a partial frame.
        violation(name() + ": SPE cleared while BSY was set");
        abort_frame();
    }
    if ((old & CR1_SPE) && (value & CR1_SPE) && (changed & CR1_DFF)) {
        violation(name() + ": DFF changed while the SPI was enabled");
    }
    cr1_ = value;
    if ((value & CR1_SPE) && !(value & CR1_MSTR)) {
        unimplemented("SPI_CR1 (slave mode)", CR1, value);
    }
    check_mode_fault();
    update_outputs();
    try_start(scheduler_.time());
    update_irq();
}

void Spi::write_dr(uint32_t value) {
    if (!(sr_ & SR_TXE)) {
        violation(name() + ": SPI_DR written with the transmit buffer full (TXE clear)");
    }
    tx_buffer_ = uint16_t((cr1_ & CR1_DFF) ? value & 0xFFFF : value & 0xFF);
    sr_ &= ~SR_TXE;
    try_start(scheduler_.time());
    update_irq();
}

uint32_t Spi::read_dr() {
    const uint16_t value = rx_buffer_;
    if (sr_ & SR_RXNE) {
        sr_ &= ~SR_RXNE;
    }
    if (sr_ & SR_OVR) {
        ovr_dr_read_ = true;
    }
    update_irq();
    return value;
}

// --- the master -----------------------------------------------------------------------------------

bool Spi::receive_only() const {
    if (cr1_ & CR1_BIDIMODE) {
        return !(cr1_ & CR1_BIDIOE);
    }
    return (cr1_ & CR1_RXONLY) != 0;
}

bool Spi::nss_input_low() const {
    if (cr1_ & CR1_SSM) {
        return !(cr1_ & CR1_SSI);
    }
    if (cr2_ & CR2_SSOE) {
        return false; // NSS is the master's own output
    }
    return !nss_in_ || !nss_in_->level();
}

void Spi::check_mode_fault() {
    if (master_enabled() && nss_input_low()) {
        mode_fault();
    }
}

void Spi::mode_fault() {
    sr_ |= SR_MODF;
    cr1_ &= ~(CR1_SPE | CR1_MSTR);
    if (active_) {
        abort_frame();
    }
    update_outputs();
    update_irq();
}

void Spi::try_start(cycles_t t) {
    if (active_ || !master_enabled()) {
        return;
    }
    if (receive_only() || !(sr_ & SR_TXE)) {
        start_frame(t);
    }
}

void Spi::start_frame(cycles_t t) {
    const uint32_t hz = bus_hz_();
    if (hz == 0) {
        return;
    }
    frame_cpha_ = (cr1_ & CR1_CPHA) != 0;
    frame_cpol_ = (cr1_ & CR1_CPOL) != 0;
    frame_lsb_ = (cr1_ & CR1_LSBFIRST) != 0;
    frame_bidi_ = (cr1_ & CR1_BIDIMODE) != 0;
    frame_tx_ = !receive_only();
    bits_ = (cr1_ & CR1_DFF) ? 16 : 8;
    if (frame_tx_) {
        // The buffer is loaded into the shift register as the first bit goes out: TXE sets.
        shift_out_ = tx_buffer_;
        sr_ |= SR_TXE;
    }
    shift_in_ = 0;
    edge_ = 0;
    active_ = true;
    sr_ |= SR_BSY;
    // A half bit is 2^BR cycles of the bus clock.
    const unsigned br = (cr1_ & CR1_BR) >> CR1_BR_SHIFT;
    time_.start = t;
    time_.num = (uint64_t(1) << br) * TICKS_PER_SECOND;
    time_.den = hz;
    if (!frame_cpha_ && frame_tx_) {
        put_bit(0);
    }
    event_ = scheduler_.schedule_at(time_.at(1), [this] { edge(); });
    update_irq();
}

void Spi::put_bit(unsigned index) {
    const unsigned shift = frame_lsb_ ? index : bits_ - 1 - index;
    mosi_.set((shift_out_ >> shift) & 1);
}

// One SCK edge. The master samples its input before moving SCK and changes MOSI after it, so a
// device that acts on the same edge sees the levels as they were just before it (hold time).
void Spi::edge() {
    event_ = 0;
    if (!clock_enabled()) {
        violation(name() + ": clock switched off during a transfer");
        abort_frame();
        update_irq();
        return;
    }
    const unsigned k = ++edge_;
    const bool leading = (k % 2) == 1;
    const bool sample = frame_cpha_ ? !leading : leading;
    const unsigned bit = (k - 1) / 2;
    const bool receiving = !(frame_bidi_ && frame_tx_);
    if (sample && receiving) {
        Net* in = frame_bidi_ ? mosi_in_ : miso_in_;
        const uint16_t level = (in && in->level()) ? 1 : 0;
        if (frame_lsb_) {
            shift_in_ = uint16_t(shift_in_ | (level << bit));
        } else {
            shift_in_ = uint16_t((shift_in_ << 1) | level);
        }
    }
    sck_.set(frame_cpol_ != leading);
    if (!sample && frame_tx_) {
        // CPHA = 0: the next bit follows the trailing edge; CPHA = 1: this bit leaves on the leading one.
        const unsigned index = frame_cpha_ ? bit : bit + 1;
        if (index < bits_) {
            put_bit(index);
        }
    }
    if (sample && bit == bits_ - 1 && receiving) {
        deliver(shift_in_);
    }
    if (k == 2 * bits_) {
        end_frame();
        return;
    }
    event_ = scheduler_.schedule_at(time_.at(k + 1), [this] { edge(); });
}

void Spi::deliver(uint16_t value) {
    if (sr_ & SR_RXNE) {
        // The buffer keeps the unread frame; the new one is lost.
        sr_ |= SR_OVR;
        ovr_dr_read_ = false;
    } else {
        rx_buffer_ = value;
        sr_ |= SR_RXNE;
    }
    update_irq();
}

void Spi::end_frame() {
    active_ = false;
    ++frames_;
    try_start(time_.at(2 * bits_));
    if (!active_) {
        sr_ &= ~SR_BSY;
    }
    update_irq();
}

void Spi::abort_frame() {
    if (event_) {
        scheduler_.cancel(event_);
        event_ = 0;
    }
    active_ = false;
    sr_ &= ~SR_BSY;
    sck_.set((cr1_ & CR1_CPOL) != 0);
}

void Spi::update_outputs() {
    const bool master = (cr1_ & CR1_MSTR) != 0;
    if (!active_) {
        sck_.set((cr1_ & CR1_CPOL) != 0);
    }
    sck_enable_.set(master);
    mosi_enable_.set(master && !receive_only());
    nss_.set(false);
    nss_enable_.set(master && (cr1_ & CR1_SPE) && !(cr1_ & CR1_SSM) && (cr2_ & CR2_SSOE));
}

void Spi::update_irq() {
    const bool level = ((cr2_ & CR2_TXEIE) && (sr_ & SR_TXE)) || ((cr2_ & CR2_RXNEIE) && (sr_ & SR_RXNE)) ||
                       ((cr2_ & CR2_ERRIE) && (sr_ & SR_ERRORS));
    if (level != irq_level_) {
        irq_level_ = level;
        irq_sink_.set_irq_line(irq_, level);
    }
}

} // namespace qxsim
