#include "sim/mcu/i2c.hpp"

#include <algorithm>

namespace qxsim {

namespace {

// SMBus (SMBUS, SMBTYPE, ENARP), PEC (ENPEC, PEC), ALERT, general call (ENGC) and the slave's
// NOSTRETCH are not modelled.
constexpr RegisterSpec CR1_REG{
    "I2C_CR1", I2c::CR1, 0,
    I2c::CR1_PE | I2c::CR1_START | I2c::CR1_STOP | I2c::CR1_ACK | I2c::CR1_POS | I2c::CR1_SWRST, 0xFFFF4004};
// DMA requests (DMAEN, LAST) are not modelled.
constexpr RegisterSpec CR2_REG{"I2C_CR2", I2c::CR2, 0,
                               I2c::CR2_FREQ | I2c::CR2_ITERREN | I2c::CR2_ITEVTEN | I2c::CR2_ITBUFEN,
                               0xFFFFE0C0};
// Kept as written (bit 14 is the one RM0008 asks software to keep at 1): nothing addresses us as a slave.
constexpr RegisterSpec OAR1_REG{"I2C_OAR1", I2c::OAR1, 0, 0x0000C3FF, 0xFFFF3C00};
constexpr RegisterSpec OAR2_REG{"I2C_OAR2", I2c::OAR2, 0, 0x000000FF, 0xFFFFFF00};
constexpr RegisterSpec DR_REG{"I2C_DR", I2c::DR, 0, 0x000000FF, 0xFFFFFF00};
// The SMBus flags (PECERR, TIMEOUT, SMBALERT) are never set; writing 0 to them is as harmless as to
// any other rc_w0 flag, so they count as implemented.
constexpr RegisterSpec SR1_REG{"I2C_SR1", I2c::SR1, 0, 0x0000DFDF, 0xFFFF2020};
constexpr RegisterSpec CCR_REG{"I2C_CCR", I2c::CCR, 0, 0x0000CFFF, 0xFFFF3000};
constexpr RegisterSpec TRISE_REG{"I2C_TRISE", I2c::TRISE, 0x0002, 0x0000003F, 0xFFFFFFC0};

constexpr uint32_t SR1_ERRORS = I2c::SR1_BERR | I2c::SR1_ARLO | I2c::SR1_AF | I2c::SR1_OVR | I2c::SR1_PECERR |
                                I2c::SR1_TIMEOUT | I2c::SR1_SMBALERT;
constexpr uint32_t SR1_EVENTS = I2c::SR1_SB | I2c::SR1_ADDR | I2c::SR1_ADD10 | I2c::SR1_STOPF | I2c::SR1_BTF;
constexpr uint32_t SR1_BUFFER = I2c::SR1_TXE | I2c::SR1_RXNE;

// The fastest bus the I2C-bus standard allows in each mode (UM10204 table 10): the shortest
// low and high periods of SCL, in ns.
constexpr uint64_t SM_LOW_NS = 4700, SM_HIGH_NS = 4000;
constexpr uint64_t FM_LOW_NS = 1300, FM_HIGH_NS = 600;

} // namespace

I2c::I2c(std::string name, uint32_t base, unsigned event_irq, unsigned error_irq,
         std::function<uint32_t()> bus_hz, IrqSink& irq_sink, Scheduler& scheduler)
    : Peripheral(std::move(name), base, SIZE), event_irq_(event_irq), error_irq_(error_irq),
      bus_hz_(std::move(bus_hz)), irq_sink_(irq_sink), scheduler_(scheduler),
      self_(std::make_shared<I2c*>(this)) {
    opt_in_fast_forward();
    opt_in_view();
    reset();
}

I2c::~I2c() {
    *self_ = nullptr;
    cancel_event();
}

void I2c::reset() {
    state_changed();
    view_changed();
    view_.cr1 = view_.cr2 = view_.oar1 = view_.oar2 = view_.ccr = 0;
    view_.trise = TRISE_REG.reset;
    clear_state();
    recompute_busy();
    update_irq();
    enabled_.set(false);
}

// Everything but the configuration registers: flags, data, the bit engine, the lines released.
void I2c::clear_state() {
    cancel_event();
    view_.sr1 = 0;
    view_.sr1_seen = 0;
    view_.dr = 0;
    view_.msl = view_.tra = false;
    phase_ = Phase::IDLE;
    step_ = Step::NONE;
    waiting_rise_ = false;
    rx_shift_full_ = false;
    own_condition_ = false;
    set_sda(true);
    scl_out_.set(true);
}

void I2c::attach(Net* scl, Net* sda) {
    state_changed();
    view_changed();
    if (rise_deferred_) {
        rise_window_fall(); // the rise check left out reads the line it is given now
    }
    scl_net_ = scl;
    sda_net_ = sda;
    for (bool is_scl : {true, false}) {
        Net* net = is_scl ? scl : sda;
        if (!net || std::find(listened_.begin(), listened_.end(), net) != listened_.end()) {
            continue;
        }
        listened_.push_back(net);
        // The listener outlives the model on the net: it holds the cell the destructor empties.
        std::shared_ptr<I2c*> self = self_;
        net->on_change([self, net](bool level) {
            if (!*self) {
                return;
            }
            I2c& me = **self;
            const auto view = me.view();
            me.state_changed();
            if (net == me.scl_net_) {
                me.filter_watch(true, level);
                me.scl_changed(level);
            } else if (net == me.sda_net_) {
                me.filter_watch(false, level);
                me.sda_changed(level);
            }
            if (me.view() != view) {
                me.view_changed();
            }
        });
    }
    recompute_busy();
}

void I2c::inject_filter_lock() {
    state_changed();
    view_changed();
    filter_locked_ = true;
    filter_scl_cycled_ = filter_sda_cycled_ = false;
    filter_scl_low_seen_ = filter_sda_low_seen_ = false;
    view_.busy = true;
    busy_stale_ = true;
}

// The locked filters let go once each line has been pulled low and released again.
void I2c::filter_watch(bool scl, bool level) {
    if (!filter_locked_) {
        return;
    }
    bool& low_seen = scl ? filter_scl_low_seen_ : filter_sda_low_seen_;
    bool& cycled = scl ? filter_scl_cycled_ : filter_sda_cycled_;
    if (!level) {
        low_seen = true;
    } else if (low_seen) {
        cycled = true;
    }
    if (filter_scl_cycled_ && filter_sda_cycled_) {
        filter_locked_ = false;
        log("analog filters follow the pins again; BUSY stays until SWRST");
    }
}

bool I2c::scl_level() const {
    return scl_net_ && scl_net_->level();
}

bool I2c::sda_level() const {
    return !filter_locked_ && sda_net_ && sda_net_->level();
}

void I2c::recompute_busy() {
    if (filter_locked_) {
        view_.busy = true;
        busy_stale_ = true;
        return;
    }
    busy_stale_ = false;
    view_.busy = !(scl_level() && sda_level());
}

uint32_t I2c::sr2() const {
    return (view_.msl ? SR2_MSL : 0) | (view_.busy ? SR2_BUSY : 0) | (view_.tra ? SR2_TRA : 0);
}

// --- register access -----------------------------------------------------------------------------------

uint32_t I2c::register_value(uint32_t offset) const {
    switch (offset) {
    case CR1:
        return view_.cr1;
    case CR2:
        return view_.cr2;
    case OAR1:
        return view_.oar1;
    case OAR2:
        return view_.oar2;
    case DR:
        return view_.dr;
    case SR1:
        return view_.sr1;
    case SR2:
        return sr2();
    case CCR:
        return view_.ccr;
    case TRISE:
        return view_.trise;
    default:
        return 0;
    }
}

bool I2c::stable_read(uint32_t offset) const {
    const uint32_t word_offset = offset & ~3u;
    return offset < SIZE && word_offset <= TRISE && word_offset != DR;
}

uint32_t I2c::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    if (word_offset == SR1) {
        // A status poll's read: its one side effect is to note the flags seen.
        if (view_.sr1_seen != view_.sr1) {
            state_changed();
            view_changed();
        }
        return read_register(offset, size);
    }
    if (word_offset != SR2 && word_offset != DR) {
        return read_register(offset, size); // the configuration registers read without side effects
    }
    const auto before = state();
    const auto view_before = view();
    const uint32_t value = read_register(offset, size);
    if (state() != before) {
        state_changed();
    }
    if (view() != view_before) {
        view_changed();
    }
    return value;
}

uint32_t I2c::read_register(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    switch (word_offset) {
    case SR1:
        view_.sr1_seen = view_.sr1;
        return lanes_of(view_.sr1, offset, size);
    case SR2: {
        const uint32_t v = sr2();
        read_sr2_side_effects();
        return lanes_of(v, offset, size);
    }
    case DR:
        return lanes_of(read_dr(), offset, size);
    case CR1:
    case CR2:
    case OAR1:
    case OAR2:
    case CCR:
    case TRISE:
        return lanes_of(register_value(word_offset), offset, size);
    default:
        unimplemented("read", offset, 0);
        return 0;
    }
}

void I2c::write(uint32_t offset, unsigned size, uint32_t value) {
    const auto before = state();
    const auto view_before = view();
    write_register(offset & ~3u, apb_write_value(size, value));
    if (state() != before) {
        state_changed();
    }
    if (view() != view_before) {
        view_changed();
    }
}

void I2c::write_register(uint32_t offset, uint32_t value) {
    // Under software reset only SWRST itself can be written.
    if ((view_.cr1 & CR1_SWRST) && offset != CR1 && offset <= TRISE) {
        return;
    }
    switch (offset) {
    case CR1:
        write_cr1(checked_write(CR1_REG, value));
        return;
    case CR2:
        view_.cr2 = checked_write(CR2_REG, value);
        break;
    case OAR1:
        view_.oar1 = checked_write(OAR1_REG, value);
        break;
    case OAR2:
        view_.oar2 = checked_write(OAR2_REG, value);
        break;
    case DR:
        write_dr(checked_write(DR_REG, value));
        return;
    case SR1: {
        // The error flags are cleared by writing 0; the event flags are read-only.
        const uint32_t v = checked_write(SR1_REG, value);
        view_.sr1 &= v | ~SR1_ERRORS;
        break;
    }
    case SR2:
        return; // read-only
    case CCR: {
        const uint32_t v = checked_write(CCR_REG, value);
        if ((view_.cr1 & CR1_PE) && v != view_.ccr) {
            violation(std::string() + "CCR written while PE is set (RM0008: configure it only with PE = 0)");
        }
        view_.ccr = v;
        break;
    }
    case TRISE: {
        const uint32_t v = checked_write(TRISE_REG, value);
        if ((view_.cr1 & CR1_PE) && v != view_.trise) {
            violation(std::string() +
                      "TRISE written while PE is set (RM0008: configure it only with PE = 0)");
        }
        view_.trise = v;
        break;
    }
    default:
        unimplemented("write", offset, value);
        return;
    }
    update_irq();
}

void I2c::write_cr1(uint32_t value) {
    apply_cr1(value);
    enabled_.set(view_.cr1 & CR1_PE);
}

void I2c::apply_cr1(uint32_t value) {
    const uint32_t old = view_.cr1;
    if (value & CR1_SWRST) {
        // Under reset: every register back to its reset value, SWRST held. RM0008 names this the way
        // out of a locked state, so it is no violation even in the middle of a transfer.
        view_.cr1 = CR1_SWRST;
        view_.cr2 = view_.oar1 = view_.oar2 = view_.ccr = 0;
        view_.trise = TRISE_REG.reset;
        clear_state();
        update_irq();
        return;
    }
    if (old & CR1_SWRST) {
        // Out of reset the interface looks at the lines afresh: a BUSY kept by a locked filter only
        // clears if the filter follows the pins again.
        view_.cr1 = 0;
        recompute_busy();
    }
    const bool was_enabled = view_.cr1 & CR1_PE;
    view_.cr1 = value;
    if (!(value & CR1_PE)) {
        if (was_enabled) {
            if (view_.msl || phase_ != Phase::IDLE) {
                violation(std::string() + "PE cleared during a transfer as master");
            }
            disable();
        }
        // START, STOP and ACK are cleared by hardware while PE is 0.
        view_.cr1 &= ~(CR1_START | CR1_STOP | CR1_ACK);
        update_irq();
        return;
    }
    if (!was_enabled) {
        check_configuration();
    }
    kick();
    update_irq();
}

void I2c::disable() {
    clear_state();
}

void I2c::check_configuration() {
    const uint32_t freq = view_.cr2 & CR2_FREQ;
    const uint32_t pclk_mhz = bus_hz_() / 1'000'000;
    const bool fast = view_.ccr & CCR_FS;
    if (freq < 2 || freq > 36 || (fast && freq < 4)) {
        violation(std::string() + "FREQ " + std::to_string(freq) + " MHz is not allowed" +
                  (fast ? " in fast mode (4 to 36)" : " (2 to 36)"));
    } else if (freq != pclk_mhz) {
        violation(std::string() + "FREQ " + std::to_string(freq) + " MHz does not match PCLK1 (" +
                  std::to_string(pclk_mhz) + " MHz)");
    }
    const uint32_t ccr = view_.ccr & CCR_MASK;
    const uint32_t minimum = (fast && (view_.ccr & CCR_DUTY)) ? 1 : 4;
    if (ccr < minimum) {
        violation(std::string() + "CCR " + std::to_string(ccr) + " below its minimum " +
                  std::to_string(minimum));
        return;
    }
    const Timing t = timing();
    const uint64_t low_ns = t.low * 1'000'000'000ull / TICKS_PER_SECOND;
    const uint64_t high_ns = t.high * 1'000'000'000ull / TICKS_PER_SECOND;
    if (low_ns < (fast ? FM_LOW_NS : SM_LOW_NS) || high_ns < (fast ? FM_HIGH_NS : SM_HIGH_NS)) {
        violation(std::string() + "SCL low " + std::to_string(low_ns) + " ns / high " +
                  std::to_string(high_ns) + " ns is faster than the I2C-bus standard allows in " +
                  (fast ? "fast" : "standard") + " mode");
    }
}

cycles_t I2c::pclk_ticks(uint64_t pclk_cycles) const {
    return pclk_ticks(pclk_cycles, bus_hz_());
}

cycles_t I2c::pclk_ticks(uint64_t pclk_cycles, uint32_t bus_hz) {
    const uint64_t hz = std::max<uint32_t>(bus_hz, 1);
    return std::max<cycles_t>(1, (pclk_cycles * TICKS_PER_SECOND + hz / 2) / hz);
}

I2c::Timing I2c::timing() {
    const uint32_t hz = bus_hz_();
    TimingCache& cache = timing_cache_;
    if (cache.valid && cache.ccr == view_.ccr && cache.trise == view_.trise && cache.bus_hz == hz) {
        return cache.timing;
    }
    const bool fast = view_.ccr & CCR_FS;
    const bool duty = view_.ccr & CCR_DUTY;
    const uint32_t minimum = (fast && duty) ? 1 : 4;
    const uint64_t ccr = std::max<uint32_t>(view_.ccr & CCR_MASK, minimum);
    Timing t;
    if (!fast) {
        t.high = pclk_ticks(ccr, hz);
        t.low = pclk_ticks(ccr, hz);
    } else if (!duty) {
        t.high = pclk_ticks(ccr, hz);
        t.low = pclk_ticks(2 * ccr, hz);
    } else {
        t.high = pclk_ticks(9 * ccr, hz);
        t.low = pclk_ticks(16 * ccr, hz);
    }
    t.rise = pclk_ticks(std::max<uint32_t>(view_.trise, 1), hz);
    cache = TimingCache{true, view_.ccr, view_.trise, hz, t};
    return t;
}

uint32_t I2c::read_dr() {
    const uint32_t value = view_.dr;
    if (view_.sr1 & SR1_RXNE) {
        view_.sr1 &= ~SR1_RXNE;
    }
    if ((view_.sr1 & SR1_BTF) && (view_.sr1_seen & SR1_BTF)) {
        view_.sr1 &= ~SR1_BTF;
        view_.sr1_seen &= ~SR1_BTF;
    }
    if (rx_shift_full_ && !(view_.sr1 & SR1_BTF)) {
        // The byte waiting in the shift register moves into DR.
        view_.dr = shift_;
        rx_shift_full_ = false;
        view_.sr1 |= SR1_RXNE;
        if (phase_ == Phase::WAIT_RX_BTF) {
            next_rx_or_wait();
        }
    }
    update_irq();
    return value;
}

void I2c::write_dr(uint32_t value) {
    if (!(view_.cr1 & CR1_PE)) {
        return;
    }
    view_.dr = uint8_t(value);
    if ((view_.sr1 & SR1_SB) && (view_.sr1_seen & SR1_SB)) {
        // Reading SR1 then writing the address into DR clears SB and sends the address.
        view_.sr1 &= ~SR1_SB;
        view_.sr1_seen &= ~SR1_SB;
        if (phase_ == Phase::WAIT_SB) {
            begin_tx_byte(view_.dr, true);
        }
        update_irq();
        return;
    }
    if ((view_.sr1 & SR1_ADD10) && (view_.sr1_seen & SR1_ADD10)) {
        view_.sr1 &= ~SR1_ADD10;
        view_.sr1_seen &= ~SR1_ADD10;
        if (phase_ == Phase::WAIT_ADD10) {
            header_10bit_ = false;
            begin_tx_byte(view_.dr, true);
        }
        update_irq();
        return;
    }
    if (view_.sr1 & SR1_RXNE) {
        view_.sr1 &= ~SR1_RXNE; // RxNE is cleared by a read or a write of DR
    }
    view_.sr1 &= ~SR1_TXE;
    if ((view_.sr1 & SR1_BTF) && (view_.sr1_seen & SR1_BTF)) {
        view_.sr1 &= ~SR1_BTF;
        view_.sr1_seen &= ~SR1_BTF;
    }
    if (phase_ == Phase::WAIT_TX_DATA && !(view_.sr1 & SR1_BTF)) {
        view_.sr1 |= SR1_TXE;
        begin_tx_byte(view_.dr, false);
    }
    update_irq();
}

void I2c::read_sr2_side_effects() {
    if ((view_.sr1 & SR1_ADDR) && (view_.sr1_seen & SR1_ADDR)) {
        // Reading SR1 then SR2 clears ADDR and ends the address phase.
        view_.sr1 &= ~SR1_ADDR;
        view_.sr1_seen &= ~SR1_ADDR;
        if (phase_ == Phase::WAIT_ADDR) {
            if (pending_condition()) {
                // a stop or restart asked during the address phase goes out now
            } else if (view_.tra) {
                phase_ = Phase::WAIT_TX_DATA;
                if (!(view_.sr1 & SR1_TXE)) {
                    // Data written while ADDR was set goes out now.
                    view_.sr1 |= SR1_TXE;
                    begin_tx_byte(view_.dr, false);
                }
            } else {
                begin_rx_byte();
            }
        }
        update_irq();
    }
}

void I2c::update_irq() {
    const bool event = (view_.cr2 & CR2_ITEVTEN) &&
                       ((view_.sr1 & SR1_EVENTS) || ((view_.cr2 & CR2_ITBUFEN) && (view_.sr1 & SR1_BUFFER)));
    const bool error = (view_.cr2 & CR2_ITERREN) && (view_.sr1 & SR1_ERRORS);
    if (event != view_.event_level) {
        view_.event_level = event;
        irq_sink_.set_irq_line(event_irq_, event);
    }
    if (error != view_.error_level) {
        view_.error_level = error;
        irq_sink_.set_irq_line(error_irq_, error);
    }
}

} // namespace qxsim
