#include "sim/mcu/usb.hpp"

#include <cstdio>

namespace qxsim {

namespace {

constexpr RegisterSpec EPR_REG{"USB_EPnR", UsbFs::EP0R, 0, 0x0000FFFF, 0xFFFF0000};
// RESUME (remote wake-up signalling) is not modelled.
constexpr RegisterSpec CNTR_REG{"USB_CNTR", UsbFs::CNTR, 0x0003, 0x0000FF0F, 0xFFFF00E0};
constexpr RegisterSpec ISTR_REG{"USB_ISTR", UsbFs::ISTR, 0, 0x0000FF1F, 0xFFFF00E0};
constexpr RegisterSpec DADDR_REG{"USB_DADDR", UsbFs::DADDR, 0, 0x000000FF, 0xFFFFFF00};
constexpr RegisterSpec BTABLE_REG{"USB_BTABLE", UsbFs::BTABLE, 0, 0x0000FFF8, 0xFFFF0007};

// EPnR bit kinds: read/write, toggled by writing 1, cleared by writing 0, read-only.
constexpr uint16_t EP_RW = UsbFs::EP_EA | UsbFs::EP_KIND | UsbFs::EP_TYPE;
constexpr uint16_t EP_TOGGLE = UsbFs::EP_STAT_TX | UsbFs::EP_DTOG_TX | UsbFs::EP_STAT_RX | UsbFs::EP_DTOG_RX;
constexpr uint16_t EP_RC_W0 = UsbFs::EP_CTR_TX | UsbFs::EP_CTR_RX;
// ISTR flags cleared by writing 0 (CTR, DIR and EP_ID are read-only).
constexpr uint16_t ISTR_RC_W0 = 0x7F00;
constexpr uint16_t CNTR_MASKS = 0xFF00;

// The receive buffer size COUNTn_RX allocates: BL_SIZE = 0 counts blocks of 2 bytes (0..62),
// BL_SIZE = 1 blocks of 32 bytes, NUM_BLOCK + 1 of them (32..1024).
unsigned rx_buffer_size(uint16_t count_rx) {
    const unsigned blocks = (count_rx >> UsbFs::COUNT_RX_NUM_BLOCK_SHIFT) & 0x1F;
    return (count_rx & UsbFs::COUNT_RX_BL_SIZE) ? 32 * (blocks + 1) : 2 * blocks;
}

// The USB clock must be within the full-speed data rate tolerance (12 Mb/s +-0.25%).
bool usb_clock_in_tolerance(uint32_t hz) {
    return hz >= UsbFs::CLOCK_HZ - UsbFs::CLOCK_HZ / 400 && hz <= UsbFs::CLOCK_HZ + UsbFs::CLOCK_HZ / 400;
}

} // namespace

// --- packet memory ---------------------------------------------------------------------------------------

uint8_t UsbPacketMemory::byte(unsigned address) const {
    const uint16_t w = word(address & ~1u);
    return (address & 1) ? uint8_t(w >> 8) : uint8_t(w);
}

void UsbPacketMemory::set_byte(unsigned address, uint8_t value) {
    uint16_t& w = words_[(address / 2) % WORDS];
    w = (address & 1) ? uint16_t((w & 0x00FF) | (value << 8)) : uint16_t((w & 0xFF00) | value);
}

uint32_t UsbPacketMemory::read(uint32_t offset, unsigned size) {
    // Each 16-bit word sits in the lower half of a 32-bit slot; the upper half reads as zero.
    const uint32_t slot = words_[(offset / 4) % WORDS];
    return lanes_of(slot, offset, size);
}

void UsbPacketMemory::write(uint32_t offset, unsigned size, uint32_t value) {
    const unsigned index = (offset / 4) % WORDS;
    if (size == 1) {
        violation("packet memory written by a byte access (half-words or words only)");
        return;
    }
    if (offset & 2) {
        violation("packet memory written in the upper half of a word slot, which holds no memory");
        return;
    }
    words_[index] = uint16_t(value);
}

// --- the peripheral ----------------------------------------------------------------------------------------

UsbFs::UsbFs(IrqSink& irq, Scheduler& scheduler, std::function<uint32_t()> usb_clock_hz)
    : Peripheral("USB", BASE, SIZE), irq_(irq), scheduler_(scheduler), usb_clock_hz_(std::move(usb_clock_hz)),
      self_(std::make_shared<UsbFs*>(this)) {
    reset();
}

UsbFs::~UsbFs() {
    self_.reset();
    if (esof_event_) {
        scheduler_.cancel(esof_event_);
    }
}

void UsbFs::reset() {
    if (esof_event_) {
        scheduler_.cancel(esof_event_);
        esof_event_ = 0;
    }
    epr_.fill(0);
    cntr_ = CNTR_REG.reset;
    istr_flags_ = 0;
    daddr_ = 0;
    btable_ = 0;
    frame_number_ = 0;
    lost_sofs_ = 0;
    sofs_since_reset_ = 0;
    locked_ = false;
    suspended_ = false;
    clock_reported_ = false;
    update_transceiver();
    update_irq();
}

uint16_t UsbFs::istr_value() const {
    uint16_t v = istr_flags_;
    // CTR and EP_ID name the lowest-numbered endpoint with a completed transaction; DIR says
    // whether it has received (CTR_RX, alone or with CTR_TX) or only sent.
    for (unsigned n = 0; n < ENDPOINTS; ++n) {
        if (epr_[n] & (EP_CTR_RX | EP_CTR_TX)) {
            v |= ISTR_CTR | uint16_t(n);
            if (epr_[n] & EP_CTR_RX) {
                v |= ISTR_DIR;
            }
            break;
        }
    }
    return v;
}

uint16_t UsbFs::fnr_value() const {
    uint16_t v = frame_number_ & FNR_FN;
    v |= uint16_t(lost_sofs_ << FNR_LSOF_SHIFT);
    if (locked_) {
        v |= FNR_LCK;
    }
    // The lines as the receiver sees them: idle J (D+ high) while attached, SE0 during a bus reset.
    if (!(cntr_ & CNTR_PDWN) && attached() && !in_bus_reset_) {
        v |= FNR_RXDP;
    }
    return v;
}

uint32_t UsbFs::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    uint32_t v = 0;
    if (word_offset < ENDPOINTS * 4) {
        v = epr_[word_offset / 4];
    } else {
        switch (word_offset) {
        case CNTR:
            v = cntr_;
            break;
        case ISTR:
            v = istr_value();
            break;
        case FNR:
            v = fnr_value();
            break;
        case DADDR:
            v = daddr_;
            break;
        case BTABLE:
            v = btable_;
            break;
        default:
            unimplemented("read", offset, 0);
            return 0;
        }
    }
    return lanes_of(v, offset, size);
}

void UsbFs::write(uint32_t offset, unsigned size, uint32_t value) {
    if (size == 1) {
        violation("register written by a byte access (half-words or words only)");
    }
    const uint32_t v = apb_write_value(size, value);
    const uint32_t word_offset = offset & ~3u;
    if (word_offset < ENDPOINTS * 4) {
        write_epr(word_offset / 4, uint16_t(checked_write(EPR_REG, v)));
        return;
    }
    switch (word_offset) {
    case CNTR:
        write_cntr(uint16_t(checked_write(CNTR_REG, v)));
        return;
    case ISTR:
        istr_flags_ &= uint16_t(checked_write(ISTR_REG, v)) | ~ISTR_RC_W0;
        break;
    case FNR:
        break; // read-only
    case DADDR:
        daddr_ = uint16_t(checked_write(DADDR_REG, v));
        break;
    case BTABLE:
        btable_ = uint16_t(checked_write(BTABLE_REG, v));
        break;
    default:
        unimplemented("write", offset, value);
        return;
    }
    update_irq();
}

void UsbFs::write_epr(unsigned n, uint16_t v) {
    const uint16_t old = epr_[n];
    uint16_t next = v & EP_RW;
    next |= (old ^ v) & EP_TOGGLE;       // a 1 toggles, a 0 keeps
    next |= old & v & EP_RC_W0;          // a 0 clears, a 1 keeps
    next |= old & EP_SETUP;              // read-only
    epr_[n] = next;
    const unsigned t = (next & EP_TYPE) >> EP_TYPE_SHIFT;
    if (((old ^ next) & (EP_TYPE | EP_KIND)) != 0) {
        if (t == TYPE_ISO) {
            unimplemented("isochronous endpoint in USB_EPnR", EP0R + 4 * n, v);
        } else if (t == TYPE_BULK && (next & EP_KIND)) {
            unimplemented("double-buffered bulk endpoint (EP_KIND) in USB_EPnR", EP0R + 4 * n, v);
        }
    }
    update_irq();
}

void UsbFs::write_cntr(uint16_t v) {
    const uint16_t old = cntr_;
    if ((old & CNTR_PDWN) && !(v & CNTR_PDWN)) {
        powered_at_ = scheduler_.time();
        if (!usb_clock_in_tolerance(usb_clock_hz_())) {
            char text[128];
            std::snprintf(text, sizeof text, "USB transceiver powered with a USB clock of %u Hz (48 MHz needed)",
                          unsigned(usb_clock_hz_()));
            violation(text);
            clock_reported_ = true;
        }
    }
    if ((old & CNTR_FRES) && !(v & CNTR_FRES) && !(v & CNTR_PDWN) &&
        scheduler_.time() - powered_at_ < STARTUP_TICKS) {
        violation("USB_CNTR: FRES cleared less than tSTARTUP (1 us) after PDWN");
    }
    cntr_ = v;
    if (!(old & CNTR_FRES) && (v & CNTR_FRES)) {
        // A forced reset acts as a reset on the bus does: the RESET flag, the function address and
        // the endpoint registers cleared.
        usb_reset();
    }
    if (v & CNTR_PDWN) {
        suspended_ = false;
    }
    update_transceiver();
    update_irq();
}

void UsbFs::usb_reset() {
    istr_flags_ |= ISTR_RESET;
    epr_.fill(0);
    daddr_ = 0;
    sofs_since_reset_ = 0;
    locked_ = false;
    lost_sofs_ = 0;
    suspended_ = false;
    if (esof_event_) {
        scheduler_.cancel(esof_event_);
        esof_event_ = 0;
    }
}

void UsbFs::update_transceiver() {
    transceiver_on_.set(!(cntr_ & CNTR_PDWN));
}

void UsbFs::update_irq() {
    const uint16_t istr = istr_value();
    const bool level = (istr & cntr_ & CNTR_MASKS) != 0;
    if (level != lp_level_) {
        lp_level_ = level;
        irq_.set_irq_line(LP_IRQ, level);
    }
}

// --- the cable side ----------------------------------------------------------------------------------------

bool UsbFs::attached() const {
    if (attach_sense_) {
        return attach_sense_();
    }
    return !(cntr_ & CNTR_PDWN);
}

bool UsbFs::clock_ok() {
    if (usb_clock_in_tolerance(usb_clock_hz_())) {
        clock_reported_ = false;
        return true;
    }
    ++wrong_clock_transactions_;
    if (!clock_reported_) {
        clock_reported_ = true;
        violation("USB traffic while the USB clock is not 48 MHz (PLL, USBPRE)");
    }
    return false;
}

// Whether the macrocell hears the bus at all: clocked, powered, not held in reset.
bool UsbFs::can_take_part() {
    if (!clock_enabled() || (cntr_ & (CNTR_PDWN | CNTR_FRES)) || in_bus_reset_) {
        return false;
    }
    return clock_ok();
}

void UsbFs::activity() {
    // Bus activity wakes a suspended peripheral: WKUP, and the low-power mode left by hardware.
    if (suspended_) {
        suspended_ = false;
        istr_flags_ |= ISTR_WKUP;
        cntr_ &= ~CNTR_LP_MODE;
    }
}

void UsbFs::bus_reset_begin() {
    if (!clock_enabled() || (cntr_ & CNTR_PDWN)) {
        return;
    }
    in_bus_reset_ = true;
    activity();
    usb_reset();
    update_irq();
}

void UsbFs::bus_reset_end() {
    in_bus_reset_ = false;
}

void UsbFs::sof(uint16_t frame) {
    if (!can_take_part()) {
        return;
    }
    activity();
    frame_number_ = frame & FNR_FN;
    lost_sofs_ = 0;
    if (++sofs_since_reset_ >= 2) {
        locked_ = true;
    }
    istr_flags_ |= ISTR_SOF;
    arm_esof();
    update_irq();
}

void UsbFs::arm_esof() {
    if (esof_event_) {
        scheduler_.cancel(esof_event_);
    }
    // The next SOF is due one frame later; allow a few bit times of host jitter.
    std::weak_ptr<UsbFs*> self = self_;
    esof_event_ = scheduler_.schedule_at(scheduler_.time() + ticks_from_us(1000) + ticks_from_us(2), [self] {
        if (auto u = self.lock()) {
            (*u)->esof_event_ = 0;
            (*u)->missed_sof();
        }
    });
}

void UsbFs::missed_sof() {
    if (cntr_ & (CNTR_PDWN | CNTR_FRES)) {
        return;
    }
    istr_flags_ |= ISTR_ESOF;
    if (lost_sofs_ < 3) {
        ++lost_sofs_;
    }
    if (lost_sofs_ >= 3) {
        // Three frames without traffic: the bus is suspended.
        istr_flags_ |= ISTR_SUSP;
        suspended_ = true;
    } else {
        std::weak_ptr<UsbFs*> self = self_;
        esof_event_ = scheduler_.schedule_at(scheduler_.time() + ticks_from_us(1000), [self] {
            if (auto u = self.lock()) {
                (*u)->esof_event_ = 0;
                (*u)->missed_sof();
            }
        });
    }
    update_irq();
}

int UsbFs::find_endpoint(uint8_t address, uint8_t endpoint) {
    if (!(daddr_ & DADDR_EF) || (daddr_ & DADDR_ADD) != (address & 0x7F)) {
        return -1;
    }
    for (unsigned n = 0; n < ENDPOINTS; ++n) {
        if ((epr_[n] & EP_EA) == (endpoint & 0x0F)) {
            return int(n);
        }
    }
    return -1;
}

void UsbFs::set_stat_rx(unsigned n, unsigned stat) {
    epr_[n] = uint16_t((epr_[n] & ~EP_STAT_RX) | (stat << EP_STAT_RX_SHIFT));
}

void UsbFs::set_stat_tx(unsigned n, unsigned stat) {
    epr_[n] = uint16_t((epr_[n] & ~EP_STAT_TX) | (stat << EP_STAT_TX_SHIFT));
}

UsbFs::Buffer UsbFs::rx_buffer(unsigned n) const {
    const unsigned entry = (btable_ & 0xFFF8u) + 8 * n;
    return Buffer{unsigned(pma_.word(entry + 4) & 0xFFFE), rx_buffer_size(pma_.word(entry + 6))};
}

UsbFs::Buffer UsbFs::tx_buffer(unsigned n) const {
    const unsigned entry = (btable_ & 0xFFF8u) + 8 * n;
    return Buffer{unsigned(pma_.word(entry) & 0xFFFE), unsigned(pma_.word(entry + 2) & 0x03FF)};
}

void UsbFs::store_rx(unsigned n, const uint8_t* data, unsigned length) {
    const Buffer b = rx_buffer(n);
    for (unsigned i = 0; i < length; ++i) {
        pma_.set_byte((b.address + i) % 512, data[i]);
    }
    const unsigned entry = (btable_ & 0xFFF8u) + 8 * n;
    pma_.set_word(entry + 6, uint16_t((pma_.word(entry + 6) & ~COUNT_RX_COUNT) | (length & COUNT_RX_COUNT)));
}

UsbHandshake UsbFs::setup(uint8_t address, uint8_t endpoint, const uint8_t* data, unsigned length) {
    if (!can_take_part()) {
        return UsbHandshake::NONE;
    }
    activity();
    const int found = find_endpoint(address, endpoint);
    // Only a control endpoint that is not disabled takes a SETUP; it takes it whatever else its
    // STAT_RX says (a SETUP cannot be refused).
    if (found < 0 || type(unsigned(found)) != TYPE_CONTROL || stat_rx(unsigned(found)) == STAT_DISABLED) {
        return UsbHandshake::NONE;
    }
    const unsigned n = unsigned(found);
    if (length > rx_buffer(n).size) {
        // Buffer overrun: the excess is not written and the transaction fails without an interrupt.
        return UsbHandshake::STALL;
    }
    store_rx(n, data, length);
    // SETUP clears DTOG_RX (the SETUP's DATA0 is then taken and toggles it to 1) and sets DTOG_TX, so
    // that both directions of the data stage start with DATA1; both directions are left NAKing until
    // the firmware has looked at the request.
    // SETUP is frozen while CTR_RX is set, so that the handler of an earlier reception sees its own kind.
    const bool frozen = (epr_[n] & EP_CTR_RX) != 0;
    epr_[n] = uint16_t((epr_[n] | EP_DTOG_RX | EP_DTOG_TX | EP_CTR_RX));
    if (!frozen) {
        epr_[n] |= EP_SETUP;
    }
    set_stat_rx(n, STAT_NAK);
    set_stat_tx(n, STAT_NAK);
    update_irq();
    return UsbHandshake::ACK;
}

UsbHandshake UsbFs::out(uint8_t address, uint8_t endpoint, bool data1, const uint8_t* data, unsigned length) {
    if (!can_take_part()) {
        return UsbHandshake::NONE;
    }
    activity();
    const int found = find_endpoint(address, endpoint);
    if (found < 0) {
        return UsbHandshake::NONE;
    }
    const unsigned n = unsigned(found);
    if (type(n) == TYPE_ISO) {
        return UsbHandshake::NONE;
    }
    switch (stat_rx(n)) {
    case STAT_DISABLED:
        return UsbHandshake::NONE;
    case STAT_STALL:
        return UsbHandshake::STALL;
    case STAT_NAK:
        return UsbHandshake::NAK;
    default:
        break;
    }
    if (type(n) == TYPE_CONTROL && (epr_[n] & EP_KIND) && length != 0) {
        // STATUS_OUT: the status stage of a control read must be a zero-length packet.
        return UsbHandshake::STALL;
    }
    const bool expected = (epr_[n] & EP_DTOG_RX) != 0;
    if (data1 != expected) {
        // The host did not see our last ACK and sent the packet again: acknowledge, keep nothing.
        return UsbHandshake::ACK;
    }
    const Buffer b = rx_buffer(n);
    if (length > b.size) {
        for (unsigned i = 0; i < b.size; ++i) {
            pma_.set_byte((b.address + i) % 512, data[i]);
        }
        return UsbHandshake::STALL;
    }
    store_rx(n, data, length);
    if (!(epr_[n] & EP_CTR_RX)) {
        epr_[n] &= ~EP_SETUP;
    }
    epr_[n] = uint16_t((epr_[n] ^ EP_DTOG_RX) | EP_CTR_RX);
    set_stat_rx(n, STAT_NAK);
    update_irq();
    return UsbHandshake::ACK;
}

UsbInPacket UsbFs::in(uint8_t address, uint8_t endpoint, bool host_acks) {
    UsbInPacket p;
    if (!can_take_part()) {
        return p;
    }
    activity();
    const int found = find_endpoint(address, endpoint);
    if (found < 0) {
        return p;
    }
    const unsigned n = unsigned(found);
    if (type(n) == TYPE_ISO) {
        return p;
    }
    switch (stat_tx(n)) {
    case STAT_DISABLED:
        return p;
    case STAT_STALL:
        p.handshake = UsbHandshake::STALL;
        return p;
    case STAT_NAK:
        p.handshake = UsbHandshake::NAK;
        return p;
    default:
        break;
    }
    const Buffer b = tx_buffer(n);
    if (b.address + b.size > 512) {
        violation("USB transmit buffer runs past the end of the packet memory");
    }
    p.handshake = UsbHandshake::ACK;
    p.data1 = (epr_[n] & EP_DTOG_TX) != 0;
    p.data.resize(b.size);
    for (unsigned i = 0; i < b.size; ++i) {
        p.data[i] = pma_.byte((b.address + i) % 512);
    }
    if (host_acks) {
        epr_[n] = uint16_t((epr_[n] ^ EP_DTOG_TX) | EP_CTR_TX);
        set_stat_tx(n, STAT_NAK);
        update_irq();
    }
    return p;
}

} // namespace qxsim
