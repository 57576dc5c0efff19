#include "sim/mcu/usart.hpp"

#include <algorithm>
#include <bit>

namespace qxsim {

namespace {

constexpr uint32_t SR_RESET = Usart::SR_TXE | Usart::SR_TC;
constexpr RegisterSpec SR_REG{"USART_SR", Usart::SR, SR_RESET, 0x000003FF, 0xFFFFFC00};
constexpr RegisterSpec DR_REG{"USART_DR", Usart::DR, 0, 0x000001FF, 0xFFFFFE00};
constexpr RegisterSpec BRR_REG{"USART_BRR", Usart::BRR, 0, 0x0000FFFF, 0xFFFF0000};
constexpr RegisterSpec CR1_REG{"USART_CR1", Usart::CR1, 0, 0x00003FFF, 0xFFFFC000};
// LIN (LBDL, LBDIE, LINEN) and the synchronous clock (LBCL, CPHA, CPOL, CLKEN) are not modelled.
constexpr RegisterSpec CR2_REG{"USART_CR2", Usart::CR2, 0, 0x0000300F, 0xFFFF8090};
// IrDA, half-duplex, smartcard and DMA (IREN, IRLP, HDSEL, NACK, SCEN, DMAR, DMAT) are not modelled.
constexpr RegisterSpec CR3_REG{"USART_CR3", Usart::CR3, 0, 0x00000701, 0xFFFFF800};
// The guard time and prescaler only act in the smartcard and IrDA modes.
constexpr RegisterSpec GTPR_REG{"USART_GTPR", Usart::GTPR, 0, 0x0000FFFF, 0xFFFF0000};

constexpr uint32_t SR_RC_W0 = Usart::SR_RXNE | Usart::SR_TC | Usart::SR_LBD | Usart::SR_CTS;
constexpr uint32_t SR_CLEARED_BY_DR_READ =
    Usart::SR_PE | Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE | Usart::SR_IDLE;
constexpr uint32_t CR1_FORMAT = Usart::CR1_M | Usart::CR1_PCE | Usart::CR1_PS;

} // namespace

Usart::Usart(std::string name, uint32_t base, unsigned irq, std::function<uint32_t()> bus_hz,
             IrqSink& irq_sink, Scheduler& scheduler)
    : Peripheral(std::move(name), base, SIZE), irq_(irq), bus_hz_(std::move(bus_hz)), irq_sink_(irq_sink),
      scheduler_(scheduler), self_(std::make_shared<Usart*>(this)) {
    opt_in_fast_forward();
    reset();
}

Usart::~Usart() {
    *self_ = nullptr;
    cancel(tx_event_);
    cancel(rx_event_);
    cancel(idle_event_);
}

void Usart::cancel(Scheduler::EventId& id) {
    if (id) {
        scheduler_.cancel(id);
        id = 0;
    }
}

void Usart::reset() {
    state_changed();
    cancel(tx_event_);
    cancel(rx_event_);
    cancel(idle_event_);
    sr_ = SR_RESET;
    brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    rdr_ = tdr_ = 0;
    sr_seen_errors_ = 0;
    sr_seen_tc_ = false;
    tx_frame_ = TxFrame::NONE;
    tx_frozen_ = false;
    preamble_pending_ = false;
    tx_edge_count_ = 0;
    rx_busy_ = false;
    rx_edges_.clear();
    idle_armed_ = false;
    tx_.set(true);
    update_outputs();
    update_irq();
}

void Usart::attach_rx(Net* net) {
    // A remap that leaves this USART's pins alone must not cut the frame it is receiving.
    if (net == rx_net_) {
        return;
    }
    state_changed();
    rx_stop();
    rx_net_ = net;
    if (!net || std::find(listened_rx_.begin(), listened_rx_.end(), net) != listened_rx_.end()) {
        return;
    }
    listened_rx_.push_back(net);
    // The listeners outlive the USART on the nets: they hold the cell the destructor empties.
    std::shared_ptr<Usart*> self = self_;
    net->on_change([self, net](bool level) {
        Usart* u = *self;
        if (u && u->rx_net_ == net) {
            u->rx_edge(level);
        }
    });
}

void Usart::attach_cts(Net* net) {
    state_changed();
    cts_net_ = net;
    if (!net) {
        tx_kick();
        update_irq();
        return;
    }
    if (std::find(listened_cts_.begin(), listened_cts_.end(), net) == listened_cts_.end()) {
        listened_cts_.push_back(net);
        std::shared_ptr<Usart*> self = self_;
        net->on_change([self, net](bool) {
            Usart* u = *self;
            if (!u || u->cts_net_ != net || !(u->cr3_ & CR3_CTSE)) {
                return;
            }
            // CTS is set on every toggle of nCTS; a low nCTS lets the next frame go.
            u->state_changed();
            u->sr_ |= SR_CTS;
            u->tx_kick();
            u->update_irq();
        });
    }
    tx_kick();
    update_irq();
}

// --- register access -----------------------------------------------------------------------------------

uint32_t Usart::register_value(uint32_t offset) const {
    switch (offset) {
    case SR:
        return sr_;
    case DR:
        return rdr_;
    case BRR:
        return brr_;
    case CR1:
        return cr1_;
    case CR2:
        return cr2_;
    case CR3:
        return cr3_;
    case GTPR:
        return gtpr_;
    default:
        return 0;
    }
}

uint32_t Usart::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    if (word_offset != SR && word_offset != DR && word_offset <= GTPR) {
        return lanes_of(register_value(word_offset), offset, size); // no side effects to fingerprint
    }
    if (word_offset == SR) {
        // An SR read changes nothing but the two flags it arms for the clearing sequences: the
        // state changed exactly when one of them did.
        const uint32_t errors = sr_ & SR_CLEARED_BY_DR_READ;
        const bool tc = (sr_ & SR_TC) != 0;
        if (errors != sr_seen_errors_ || tc != sr_seen_tc_) {
            sr_seen_errors_ = errors;
            sr_seen_tc_ = tc;
            state_changed();
        }
        return lanes_of(sr_, offset, size);
    }
    const auto before = state();
    const uint32_t value = bus_access_read(offset, size);
    if (state() != before) {
        state_changed();
    }
    return value;
}

uint32_t Usart::bus_access_read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    switch (word_offset) {
    case DR:
        return lanes_of(read_dr(), offset, size);
    case BRR:
    case CR1:
    case CR2:
    case CR3:
    case GTPR:
        return lanes_of(register_value(word_offset), offset, size);
    default:
        unimplemented("read", offset, 0);
        return 0;
    }
}

void Usart::write(uint32_t offset, unsigned size, uint32_t value) {
    const auto before = state();
    write_register(offset & ~3u, apb_write_value(size, value));
    if (state() != before) {
        state_changed();
    }
}

void Usart::clock_gate_changed(bool open) {
    state_changed();
    if (!open) {
        if (tx_event_ != 0) {
            cancel(tx_event_);
            tx_frozen_ = true;
            tx_frozen_at_ = scheduler_.time();
        }
        rx_stop();
        return;
    }
    if (!tx_frozen_) {
        return;
    }
    tx_frozen_ = false;
    // The frame goes on from the bit it stopped in, late by the time the clock was off. The
    // edges still to come move by that time exactly: each is the start plus its offset.
    const cycles_t late = scheduler_.time() - tx_frozen_at_;
    tx_time_.start += late;
    for (size_t i = tx_step_; i < tx_edge_count_; ++i) {
        tx_edges_[i].at += late;
    }
    tx_end_ += late;
    if (tx_step_ < tx_edge_count_) {
        tx_event_ = scheduler_.schedule_at(tx_edges_[tx_step_].at, [this] { tx_step(); });
    } else {
        tx_event_ = scheduler_.schedule_at(tx_end_, [this] { tx_frame_done(); });
    }
}

void Usart::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
    case SR: {
        // RXNE, TC, LBD and CTS are cleared by writing 0; the other flags are read-only.
        const uint32_t v = checked_write(SR_REG, value);
        sr_ &= v | ~SR_RC_W0;
        break;
    }
    case DR:
        write_dr(checked_write(DR_REG, value));
        return;
    case BRR: {
        const uint32_t v = checked_write(BRR_REG, value);
        if (v != brr_ && frame_in_flight()) {
            violation("USART_BRR changed during a frame");
        }
        brr_ = v;
        break;
    }
    case CR1:
        write_cr1(checked_write(CR1_REG, value));
        return;
    case CR2: {
        const uint32_t v = checked_write(CR2_REG, value);
        if ((v ^ cr2_) & CR2_STOP && frame_in_flight()) {
            violation("USART_CR2: STOP changed during a frame");
        }
        cr2_ = v;
        break;
    }
    case CR3:
        cr3_ = checked_write(CR3_REG, value);
        tx_kick();
        break;
    case GTPR:
        gtpr_ = checked_write(GTPR_REG, value);
        break;
    default:
        unimplemented("write", offset, value);
        return;
    }
    update_outputs();
    update_irq();
}

uint32_t Usart::read_dr() {
    // Reading DR empties RDR (RXNE) and, after an SR read, clears the error and idle flags that read saw.
    const uint16_t value = rdr_;
    sr_ &= ~(SR_RXNE | sr_seen_errors_);
    sr_seen_errors_ = 0;
    update_outputs();
    update_irq();
    return value;
}

void Usart::write_dr(uint32_t value) {
    // An SR read that saw TC followed by this write clears TC.
    if (sr_seen_tc_) {
        sr_ &= ~SR_TC;
        sr_seen_tc_ = false;
    }
    tdr_ = uint16_t(value & 0x1FF);
    sr_ &= ~SR_TXE;
    tx_kick();
    update_irq();
}

void Usart::write_cr1(uint32_t v) {
    const uint32_t old = cr1_;
    if (v == old) {
        // Rewriting the value CR1 holds (the console driver does it in its wait loop) changes no
        // enable, format or wake-up bit. The outputs follow every change of their inputs already
        // (CR1, CR3, RXNE, the frame in flight), so only the kick and the interrupt line are
        // looked at again, as a changing write would.
        tx_kick();
        update_irq();
        return;
    }
    if ((v ^ old) & CR1_FORMAT && frame_in_flight()) {
        violation("USART_CR1: M, PCE or PS changed during a frame");
    }
    // With address-mark wake-up, software cannot change RWU while RXNE is set.
    if ((v & CR1_WAKE) && (sr_ & SR_RXNE)) {
        v = (v & ~CR1_RWU) | (old & CR1_RWU);
    }
    cr1_ = v;
    const bool rx_was = (old & CR1_UE) && (old & CR1_RE);
    const bool rx_now = (v & CR1_UE) && (v & CR1_RE);
    if (rx_was && !rx_now) {
        rx_stop();
    }
    const bool tx_was = (old & CR1_UE) && (old & CR1_TE);
    const bool tx_now = (v & CR1_UE) && (v & CR1_TE);
    if (!tx_was && tx_now) {
        // Enabling the transmitter sends an idle frame before the first data frame.
        preamble_pending_ = true;
    }
    if (tx_was && !tx_now && tx_frame_ == TxFrame::IDLE) {
        // Nothing of value is on the line: the preamble simply stops.
        cancel(tx_event_);
        tx_frame_ = TxFrame::NONE;
        tx_.set(true);
    }
    tx_kick();
    update_outputs();
    update_irq();
}

// --- timing --------------------------------------------------------------------------------------------

Usart::Format Usart::format() const {
    Format f;
    f.data_bits = (cr1_ & CR1_M) ? 9 : 8;
    f.parity = (cr1_ & CR1_PCE) != 0;
    f.odd = (cr1_ & CR1_PS) != 0;
    static constexpr unsigned STOP_HALVES[4] = {2, 1, 4, 3};
    f.stop_halves = STOP_HALVES[(cr2_ >> CR2_STOP_SHIFT) & 3];
    return f;
}

bool Usart::make_timebase(cycles_t start, Timebase& tb) {
    const uint32_t fck = bus_hz_ ? bus_hz_() : 0;
    // USARTDIV below 1 (a mantissa of 0) gives no baud clock.
    if (brr_ < 16 || fck == 0) {
        violation("USART: no baud clock (BRR " + std::to_string(brr_) + ", bus clock " + std::to_string(fck) +
                  " Hz)");
        return false;
    }
    // One bit lasts BRR bus-clock cycles.
    tb.start = start;
    tb.num = uint64_t(brr_) * TICKS_PER_SECOND;
    tb.den = uint64_t(fck) * 16;
    return true;
}

bool Usart::frame_in_flight() const {
    return tx_frame_ == TxFrame::DATA || tx_frame_ == TxFrame::BREAK || rx_busy_;
}

// --- transmitter ---------------------------------------------------------------------------------------

bool Usart::cts_allows() const {
    return !(cr3_ & CR3_CTSE) || !cts_net_ || !cts_net_->level();
}

void Usart::tx_kick() {
    if (tx_frame_ == TxFrame::NONE) {
        tx_start_next(scheduler_.time());
        update_outputs();
    }
}

bool Usart::tx_start_next(cycles_t t) {
    if (!(cr1_ & CR1_UE) || !(cr1_ & CR1_TE)) {
        return false;
    }
    if (cr1_ & CR1_SBK) {
        tx_begin(TxFrame::BREAK, t, 0);
        return tx_frame_ != TxFrame::NONE;
    }
    if (preamble_pending_) {
        preamble_pending_ = false;
        tx_begin(TxFrame::IDLE, t, 0);
        return tx_frame_ != TxFrame::NONE;
    }
    if (!(sr_ & SR_TXE) && cts_allows()) {
        tx_begin(TxFrame::DATA, t, tdr_);
        if (tx_frame_ == TxFrame::NONE) {
            return false;
        }
        // TDR moved into the shift register.
        sr_ |= SR_TXE;
        return true;
    }
    return false;
}

void Usart::tx_begin(TxFrame kind, cycles_t t, uint16_t word) {
    if (!make_timebase(t, tx_time_)) {
        return;
    }
    const Format f = format();
    const uint64_t data_end = 16 * (1 + f.data_bits);
    tx_edge_count_ = 0;
    switch (kind) {
    case TxFrame::DATA: {
        const unsigned n = f.data_bits;
        uint16_t bits = word & ((1u << n) - 1);
        if (f.parity) {
            // The parity replaces the MSB of the data written.
            const uint16_t data = bits & ((1u << (n - 1)) - 1);
            const bool odd_ones = std::popcount(unsigned(data)) & 1;
            bits = data | uint16_t((odd_ones != f.odd) << (n - 1));
        }
        tx_add_edge(0, false);
        for (unsigned i = 0; i < n; ++i) {
            tx_add_edge(16 * (1 + i), (bits >> i) & 1);
        }
        tx_add_edge(data_end, true);
        tx_end_ = tx_time_.at16(data_end + 8 * f.stop_halves);
        break;
    }
    case TxFrame::IDLE:
        tx_add_edge(0, true);
        tx_end_ = tx_time_.at16(data_end + 8 * f.stop_halves);
        break;
    case TxFrame::BREAK:
        // A frame of zeros including the stop bit position, then one bit of mark so that the next
        // start bit can be seen.
        tx_add_edge(0, false);
        tx_add_edge(data_end + 16, true);
        tx_end_ = tx_time_.at16(data_end + 32);
        break;
    case TxFrame::NONE:
        return;
    }
    tx_frame_ = kind;
    tx_step_ = 0;
    tx_step();
}

void Usart::tx_add_edge(uint64_t sixteenths, bool level) {
    // The first edge is always put on the line; after it the line holds the last edge's level.
    if (tx_edge_count_ != 0 && tx_edges_[tx_edge_count_ - 1].level == level) {
        return;
    }
    tx_edges_[tx_edge_count_++] = TxEdge{tx_time_.at16(sixteenths), level};
}

void Usart::tx_step() {
    state_changed();
    tx_event_ = 0;
    // Apply every edge due now.
    const cycles_t t = tx_step_ == 0 ? tx_time_.start : scheduler_.time();
    while (tx_step_ < tx_edge_count_ && tx_edges_[tx_step_].at <= t) {
        const bool level = tx_edges_[tx_step_].level;
        tx_.set(level);
        // SBK is cleared by the hardware during the stop bit of the break.
        if (tx_frame_ == TxFrame::BREAK && level) {
            cr1_ &= ~CR1_SBK;
        }
        ++tx_step_;
    }
    if (tx_step_ < tx_edge_count_) {
        tx_event_ = scheduler_.schedule_at(tx_edges_[tx_step_].at, [this] { tx_step(); });
    } else {
        tx_event_ = scheduler_.schedule_at(tx_end_, [this] { tx_frame_done(); });
    }
}

void Usart::tx_frame_done() {
    state_changed();
    tx_event_ = 0;
    const TxFrame done = tx_frame_;
    tx_frame_ = TxFrame::NONE;
    const bool transmitter_off = !(cr1_ & CR1_TE);
    if ((cr1_ & CR1_UE) && transmitter_off && (done == TxFrame::DATA || done == TxFrame::BREAK)) {
        // Clearing TE during a transmission freezes the baud counters: that frame is corrupted on the line.
        violation("USART_CR1: TE cleared during a transmission");
    }
    if (!tx_start_next(scheduler_.time()) && (sr_ & SR_TXE)) {
        // The last frame is out and nothing follows.
        sr_ |= SR_TC;
    }
    update_outputs();
    update_irq();
}

// --- receiver --------------------------------------------------------------------------------------------

bool Usart::level_at(cycles_t t) const {
    return qxsim::level_at(rx_edges_, t);
}

bool Usart::sample(unsigned bit, bool& noisy) const {
    // Samples 8, 9 and 10 of the sixteen in the bit; the majority decides, disagreement is noise.
    const uint64_t base = 16 * uint64_t(bit);
    const int ones = int(level_at(rx_time_.at16(base + 7))) + int(level_at(rx_time_.at16(base + 8))) +
                     int(level_at(rx_time_.at16(base + 9)));
    if (ones == 1 || ones == 2) {
        noisy = true;
    }
    return ones >= 2;
}

void Usart::rx_edge(bool level) {
    state_changed();
    const cycles_t t = scheduler_.time();
    if (rx_busy_) {
        rx_edges_.emplace_back(t, level);
        return;
    }
    if (!(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) {
        return;
    }
    cancel(idle_event_);
    if (!level) {
        // A falling edge on an idle line: a start bit, perhaps.
        rx_begin(t);
        return;
    }
    // The line rose after a break or a glitch: a whole frame of marks from here is an idle line.
    Timebase tb;
    if (make_timebase(t, tb)) {
        const Format f = format();
        idle_event_ = scheduler_.schedule_at(tb.at16(16 * (1 + f.data_bits) + 8 * f.stop_halves),
                                             [this] { rx_idle_detected(); });
    }
}

void Usart::rx_begin(cycles_t t) {
    if (!make_timebase(t, rx_time_)) {
        return;
    }
    rx_format_ = format();
    rx_busy_ = true;
    rx_start_noisy_ = false;
    rx_edges_.clear();
    rx_edges_.emplace_back(t, false);
    rx_event_ = scheduler_.schedule_at(rx_time_.at16(10), [this] { rx_check_start(); });
}

void Usart::rx_check_start() {
    state_changed();
    rx_event_ = 0;
    bool noisy = false;
    if (sample(0, noisy)) {
        // The line went back high: no start bit after all; wait for the next falling edge.
        rx_busy_ = false;
        const auto last = rx_edges_.back();
        rx_edges_.clear();
        if (!last.second && last.first > rx_time_.start && (cr1_ & CR1_UE) && (cr1_ & CR1_RE)) {
            rx_begin(last.first);
        }
        return;
    }
    rx_start_noisy_ = noisy;
    const unsigned n = rx_format_.data_bits;
    uint64_t done16;
    switch (rx_format_.stop_halves) {
    case 1:
        done16 = 16 * (1 + n) + 8; // half a stop bit, not sampled
        break;
    case 4:
        done16 = 16 * (2 + n); // RXNE at the end of the first of two stop bits
        break;
    default:
        done16 = 16 * (1 + n) + 10; // just after the stop bit's samples
        break;
    }
    rx_event_ = scheduler_.schedule_at(rx_time_.at16(done16), [this] { rx_complete(); });
}

void Usart::rx_complete() {
    state_changed();
    rx_event_ = 0;
    const unsigned n = rx_format_.data_bits;
    bool noisy = rx_start_noisy_;
    uint16_t word = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (sample(1 + i, noisy)) {
            word |= uint16_t(1u << i);
        }
    }
    bool fe = false;
    uint64_t ready16 = 16 * (1 + n);
    if (rx_format_.stop_halves != 1) {
        // 0.5 stop bit is not sampled: no framing error can be seen then.
        fe = !sample(1 + n, noisy);
        ready16 += 9;
    }
    bool pe = false;
    if (rx_format_.parity) {
        pe = ((std::popcount(unsigned(word)) & 1) != 0) != rx_format_.odd;
    }
    const uint64_t frame16 = 16 * (1 + n) + 8 * rx_format_.stop_halves;
    const cycles_t ready_at = rx_time_.at16(ready16);
    const cycles_t idle_at = rx_time_.at16(2 * frame16);
    auto edges = std::move(rx_edges_);
    rx_edges_.clear();
    rx_busy_ = false;
    rx_deliver(word, fe, pe, noisy);

    // A start bit may already have begun after the stop bit was sampled.
    for (size_t i = 0; i < edges.size(); ++i) {
        if (edges[i].first > ready_at && !edges[i].second) {
            if (!(cr1_ & CR1_UE) || !(cr1_ & CR1_RE)) {
                return;
            }
            rx_begin(edges[i].first);
            if (rx_busy_) {
                rx_edges_.insert(rx_edges_.end(), edges.begin() + long(i) + 1, edges.end());
            }
            return;
        }
    }
    // An idle line is a whole frame of marks after the stop bits.
    if (rx_net_ && rx_net_->level()) {
        idle_event_ = scheduler_.schedule_at(idle_at, [this] { rx_idle_detected(); });
    }
}

void Usart::rx_deliver(uint16_t word, bool fe, bool pe, bool ne) {
    const unsigned n = rx_format_.data_bits;
    const bool address_mark = (word >> (n - 1)) & 1;
    const bool own_address = (word & CR2_ADD) == (cr2_ & CR2_ADD);
    if (cr1_ & CR1_WAKE) {
        if (address_mark) {
            if (!own_address) {
                // Another node's address: mute until our own address comes.
                cr1_ |= CR1_RWU;
                return;
            }
            cr1_ &= ~CR1_RWU;
        }
    }
    if (cr1_ & CR1_RWU) {
        // In mute mode no status bit is set.
        return;
    }
    if (sr_ & SR_RXNE) {
        // Overrun: RDR keeps the previous frame, the new one is lost.
        sr_ |= SR_ORE;
    } else {
        rdr_ = word;
        sr_ |= SR_RXNE;
        sr_ |= (fe ? SR_FE : 0) | (pe ? SR_PE : 0) | (ne ? SR_NE : 0);
        idle_armed_ = true;
    }
    update_outputs();
    update_irq();
}

void Usart::rx_idle_detected() {
    state_changed();
    idle_event_ = 0;
    if ((cr1_ & CR1_RWU) && !(cr1_ & CR1_WAKE)) {
        // Idle-line wake-up: leave mute mode, without setting IDLE.
        cr1_ &= ~CR1_RWU;
        return;
    }
    // IDLE is set once per idle period, and only after a frame has been received since the last one.
    if (!(cr1_ & CR1_RWU) && idle_armed_) {
        idle_armed_ = false;
        sr_ |= SR_IDLE;
        update_irq();
    }
}

void Usart::rx_stop() {
    cancel(rx_event_);
    cancel(idle_event_);
    rx_busy_ = false;
    rx_edges_.clear();
}

// --- outputs and the interrupt line ------------------------------------------------------------------

void Usart::update_outputs() {
    const bool transmitter = (cr1_ & CR1_UE) && (cr1_ & CR1_TE);
    tx_enable_.set(transmitter || tx_frame_ != TxFrame::NONE);
    const bool receiver_ready = (cr1_ & CR1_RE) && !(sr_ & SR_RXNE);
    rts_.set(!receiver_ready);
    rts_enable_.set((cr1_ & CR1_UE) && (cr3_ & CR3_RTSE));
}

void Usart::update_irq() {
    // The flags that raise the line with their enables set. TXEIE, TCIE, RXNEIE and IDLEIE sit
    // at the positions of their flags in SR.
    static_assert(CR1_TXEIE == SR_TXE && CR1_TCIE == SR_TC && CR1_RXNEIE == SR_RXNE && CR1_IDLEIE == SR_IDLE);
    uint32_t enabled = cr1_ & (SR_TXE | SR_TC | SR_RXNE | SR_IDLE);
    if (cr1_ & CR1_RXNEIE) {
        enabled |= SR_ORE;
    }
    if (cr1_ & CR1_PEIE) {
        enabled |= SR_PE;
    }
    if (cr3_ & CR3_CTSIE) {
        enabled |= SR_CTS;
    }
    if (cr2_ & CR2_LBDIE) {
        enabled |= SR_LBD;
    }
    // The error interrupt serves DMA reception only.
    if ((cr3_ & CR3_EIE) && (cr3_ & CR3_DMAR)) {
        enabled |= SR_FE | SR_NE | SR_ORE;
    }
    const bool level = (sr_ & enabled) != 0;
    if (level == irq_level_) {
        return;
    }
    irq_level_ = level;
    irq_sink_.set_irq_line(irq_, level);
}

} // namespace qxsim
