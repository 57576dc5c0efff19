/*
 * Drives the USB peripheral model through its registers and packet memory as interrupt-driven
 * firmware would, answering as a CDC ACM serial device. DeferredIrq turns the interrupt level into
 * delayed handler calls. After start() everything follows from isr(): a bus reset prepares
 * endpoint 0, SETUP packets select a reply or a state change, and SET_CONFIGURATION opens the bulk
 * endpoints. Bulk data received is recorded and, if wanted, queued for sending back one packet at
 * a time.
 */
#include "tests/sim/usb_test_device.hpp"

#include <algorithm>

namespace qxtest {

using qxsim::UsbFs;

void DeferredIrq::set_irq_line(unsigned irq, bool level) {
    if (irq >= 64) {
        return;
    }
    // A falling level cancels nothing; the pending call checks the level when it is due.
    levels_[irq] = level;
    if (level) {
        arm(irq);
    }
}

void DeferredIrq::arm(unsigned irq) {
    // At most one call is pending, so repeated rises within the latency are merged.
    if (armed_) {
        return;
    }
    armed_ = true;
    scheduler_.schedule_in(latency_, [this, irq] {
        // Cleared before the handler runs, so that a rise caused by the handler can arm the next
        // call.
        armed_ = false;
        if (levels_[irq] && handler_) {
            handler_();
        }
        // Level-triggered: as long as the line stays high, the handler is called again after
        // another latency.
        if (levels_[irq]) {
            arm(irq);
        }
    });
}

namespace {

// Buffers of 64 bytes each, placed after the buffer table, which takes 8 bytes for each of 8
// endpoints, 0x00 to 0x3F.
constexpr unsigned EP0_TX = 0x40, EP0_RX = 0x80, EP1_TX = 0xC0, EP2_RX = 0x100, EP2_TX = 0x140;
// Lies outside the two-bit state values, so it cannot be mistaken for one.
constexpr unsigned KEEP = ~0u;

std::vector<uint8_t> string_descriptor(const std::string& s) {
    // Two header bytes plus UTF-16LE text, in which an ASCII character is followed by a zero. The
    // length must fit one byte, which limits the text to 126 characters.
    std::vector<uint8_t> d{uint8_t(2 + 2 * s.size()), 3};
    for (char c : s) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

} // namespace

std::vector<uint8_t> test_device_descriptor() {
    // Multi-byte fields are little-endian, so 0x34, 0x12 is vendor 0x1234. Endpoint 0 takes
    // 64-byte packets; strings 1 and 2 name maker and product, and 0 means no serial number.
    return {18, 1, 0x00, 0x02, 0x02, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 0, 1};
}

std::vector<uint8_t> test_configuration_descriptor() {
    std::vector<uint8_t> d{
        9, 2, 0, 0, 2, 1, 0, 0x80, 50,                   // configuration, 2 interfaces
        9, 4, 0, 0, 1, 0x02, 0x02, 0, 0,                 // communication interface
        5, 0x24, 0x00, 0x10, 0x01,                       // header
        5, 0x24, 0x01, 0x00, 0x01,                       // call management
        4, 0x24, 0x02, 0x00,                             // abstract control management
        5, 0x24, 0x06, 0x00, 0x01,                       // union
        7, 5, 0x81, 0x03, 16, 0, 255,                    // notification endpoint
        9, 4, 1, 0, 2, 0x0A, 0, 0, 0,                    // data interface
        7, 5, 0x02, 0x02, 64, 0, 0,                      // bulk OUT
        7, 5, 0x82, 0x02, 64, 0, 0,                      // bulk IN
    };
    // The total length is filled in from the real size, here 67, so entries can be added above
    // without adjusting it.
    d[2] = uint8_t(d.size());
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

UsbTestDevice::UsbTestDevice(UsbFs& usb, qxsim::Scheduler& scheduler) : usb_(usb), scheduler_(scheduler) {}

void UsbTestDevice::start() {
    // Leaves power-down but keeps the reset on until the transceiver has settled. Stale flags are
    // then cleared before the interrupts are unmasked, so the first one is a real event. Endpoints
    // are set up later, by the bus reset.
    set_reg(UsbFs::CNTR, UsbFs::CNTR_FRES);
    scheduler_.schedule_in(UsbFs::STARTUP_TICKS, [this] {
        set_reg(UsbFs::CNTR, 0);
        set_reg(UsbFs::ISTR, 0);
        set_reg(UsbFs::CNTR, UsbFs::CNTR_CTRM | UsbFs::CNTR_RESETM);
    });
}

void UsbTestDevice::pma_write(unsigned address, const uint8_t* data, unsigned n) {
    for (unsigned i = 0; i < n; i += 2) {
        const uint16_t w = uint16_t(data[i] | (i + 1 < n ? data[i + 1] << 8 : 0));
        // Packet memory is 16 bits wide but sits at every second halfword for the CPU, so local
        // address 0x40 is at offset 0x80. Addresses must be even; an odd last byte is padded with
        // zero.
        usb_.packet_memory().write((address + i) * 2, 2, w);
    }
}

void UsbTestDevice::pma_read(unsigned address, uint8_t* data, unsigned n) {
    for (unsigned i = 0; i < n; i += 2) {
        const uint16_t w = uint16_t(usb_.packet_memory().read((address + i) * 2, 2));
        data[i] = uint8_t(w);
        if (i + 1 < n) {
            data[i + 1] = uint8_t(w >> 8);
        }
    }
}

// The usual EPnR update: write 1 to the toggle bits that must change, 1 to both CTR bits (no change).
void UsbTestDevice::set_stat(unsigned ep, unsigned rx, unsigned tx) {
    const uint16_t v = reg(UsbFs::EP0R + 4 * ep);
    // Type, address and kind are plain bits and must be written back. The toggle bits stay 0 here,
    // which leaves them as they are.
    uint16_t w = uint16_t((v & (UsbFs::EP_EA | UsbFs::EP_TYPE | UsbFs::EP_KIND)) | UsbFs::EP_CTR_RX |
                          UsbFs::EP_CTR_TX);
    if (rx != KEEP) {
        w |= uint16_t((v ^ (rx << UsbFs::EP_STAT_RX_SHIFT)) & UsbFs::EP_STAT_RX);
    }
    if (tx != KEEP) {
        // Going from NAK (binary 10) to VALID (11) gives an XOR of 01, so only the low bit is
        // flipped.
        w |= uint16_t((v ^ (tx << UsbFs::EP_STAT_TX_SHIFT)) & UsbFs::EP_STAT_TX);
    }
    set_reg(UsbFs::EP0R + 4 * ep, w);
}

void UsbTestDevice::clear_ctr(unsigned ep, uint16_t which) {
    const uint16_t v = reg(UsbFs::EP0R + 4 * ep);
    // Writing 0 clears a CTR bit and 1 leaves it, so the other direction keeps a completion that
    // has not been handled yet.
    const uint16_t w = uint16_t((v & (UsbFs::EP_EA | UsbFs::EP_TYPE | UsbFs::EP_KIND)) |
                                ((UsbFs::EP_CTR_RX | UsbFs::EP_CTR_TX) & ~which));
    set_reg(UsbFs::EP0R + 4 * ep, w);
}

void UsbTestDevice::setup_endpoint(unsigned ep, unsigned type, unsigned tx_address, unsigned rx_address,
                                   unsigned rx_size) {
    const uint8_t entry[8] = {uint8_t(tx_address), uint8_t(tx_address >> 8), 0, 0, uint8_t(rx_address),
                              uint8_t(rx_address >> 8),
                              // 64 bytes: BL_SIZE = 1, NUM_BLOCK = 1 (two blocks of 32)
                              0, uint8_t(rx_size >= 64 ? 0x84 : 0x00)};
    // The table starts at address 0, as on_reset sets BTABLE, with one 8-byte entry per endpoint.
    pma_write(8 * ep, entry, 8);
    // EA = ep, the type; toggles to DATA0 (writing 1 to a set DTOG clears it), states disabled.
    const uint16_t v = reg(UsbFs::EP0R + 4 * ep);
    // Writing the toggle bits back as read flips each set one to 0, so callers start from a
    // disabled endpoint even when it was in use before.
    const uint16_t w = uint16_t(ep | (type << UsbFs::EP_TYPE_SHIFT) | UsbFs::EP_CTR_RX | UsbFs::EP_CTR_TX |
                                (v & (UsbFs::EP_DTOG_RX | UsbFs::EP_DTOG_TX | UsbFs::EP_STAT_RX |
                                      UsbFs::EP_STAT_TX)));
    set_reg(UsbFs::EP0R + 4 * ep, w);
}

void UsbTestDevice::on_reset() {
    ++resets;
    set_reg(UsbFs::BTABLE, 0);
    setup_endpoint(0, UsbFs::TYPE_CONTROL, EP0_TX, EP0_RX, 64);
    set_stat(0, UsbFs::STAT_VALID, UsbFs::STAT_NAK);
    // Enabled at address 0 only after endpoint 0 can receive, since the host's next packet is a
    // SETUP.
    set_reg(UsbFs::DADDR, UsbFs::DADDR_EF);
    configuration = 0;
    // A packet loaded before the reset will not complete, so pump() must not wait for it. Bytes
    // still in tx_ stay queued for the next configuration.
    tx_busy_ = false;
    pending_address_ = -1;
}

void UsbTestDevice::isr() {
    for (;;) {
        const uint16_t istr = reg(UsbFs::ISTR);
        if (istr & UsbFs::ISTR_RESET) {
            // Flags here are cleared by writing 0, so the inverted mask clears RESET alone. Reset
            // goes first because it invalidates whatever the endpoints had pending.
            set_reg(UsbFs::ISTR, uint16_t(~UsbFs::ISTR_RESET));
            on_reset();
            continue;
        }
        if (!(istr & UsbFs::ISTR_CTR)) {
            set_reg(UsbFs::ISTR, 0);
            return;
        }
        const unsigned ep = istr & UsbFs::ISTR_EP_ID;
        const uint16_t epr = reg(UsbFs::EP0R + 4 * ep);
        if (epr & UsbFs::EP_CTR_RX) {
            // Read before the flag is cleared, because the hardware holds the SETUP bit steady
            // only while CTR_RX is set.
            const bool setup = (epr & UsbFs::EP_SETUP) != 0;
            clear_ctr(ep, UsbFs::EP_CTR_RX);
            if (ep == 0) {
                setup ? on_setup() : on_ep0_out();
            } else if (ep == 2) {
                on_bulk_out();
            }
        }
        if (epr & UsbFs::EP_CTR_TX) {
            clear_ctr(ep, UsbFs::EP_CTR_TX);
            if (ep == 0) {
                on_ep0_in();
            } else if (ep == 2) {
                // Must come before pump(), which returns at once while a packet is marked as in
                // flight.
                tx_busy_ = false;
                pump();
            }
        }
    }
}

void UsbTestDevice::stall_ep0() {
    set_stat(0, UsbFs::STAT_STALL, UsbFs::STAT_STALL);
}

void UsbTestDevice::ep0_send_next() {
    const size_t n = std::min<size_t>(64, ep0_data_.size() - ep0_offset_);
    pma_write(EP0_TX, ep0_data_.data() + ep0_offset_, unsigned(n));
    // Byte 2 of the table entry is the transmit count. It and the data must be in place before
    // VALID, which lets the peripheral answer the next IN. At the end of the data n is 0, which
    // sends a zero-length packet.
    usb_.packet_memory().write((8 * 0 + 2) * 2, 2, uint16_t(n));
    ep0_offset_ += n;
    set_stat(0, KEEP, UsbFs::STAT_VALID);
}

void UsbTestDevice::on_setup() {
    uint8_t s[8];
    pma_read(EP0_RX, s, 8);
    const Request r{s[0], s[1], uint16_t(s[2] | s[3] << 8), uint16_t(s[4] | s[5] << 8),
                    uint16_t(s[6] | s[7] << 8)};
    // Recorded before anything is decided, so tests also see requests that are held or stalled. A
    // held request leaves endpoint 0 NAKing.
    requests.push_back(r);
    if (hold_control) {
        return;
    }
    std::vector<uint8_t> reply;
    bool ok = true;
    bool in = (r.type & 0x80) != 0;
    ep0_out_pending_ = false;
    if (r.type == 0x80 && r.request == 6) {
        const uint8_t kind = uint8_t(r.value >> 8), index = uint8_t(r.value);
        if (kind == 1 && index == 0) {
            reply = test_device_descriptor();
        } else if (kind == 2 && index == 0) {
            reply = test_configuration_descriptor();
        } else if (kind == 3 && index == 0) {
            reply = {4, 3, 0x09, 0x04};
        } else if (kind == 3 && index == 1) {
            reply = string_descriptor("Test maker");
        } else if (kind == 3 && index == 2) {
            reply = string_descriptor("Test serial device");
        } else {
            ok = false;
        }
    } else if (r.type == 0x00 && r.request == 5 && r.length == 0 && r.value < 128) {
        // Only remembered: the status stage still runs at the old address, so on_ep0_in() applies
        // it once that packet has gone.
        pending_address_ = r.value;
    } else if (r.type == 0x00 && r.request == 9 && r.length == 0 && r.value <= 1) {
        configuration = uint8_t(r.value);
        if (configuration) {
            setup_endpoint(1, UsbFs::TYPE_INTERRUPT, EP1_TX, 0, 0);
            setup_endpoint(2, UsbFs::TYPE_BULK, EP2_TX, EP2_RX, 64);
            set_stat(1, KEEP, UsbFs::STAT_NAK);
            set_stat(2, UsbFs::STAT_VALID, UsbFs::STAT_NAK);
            // Sends bytes queued before the configuration was chosen; this works only because
            // configuration has been set above.
            pump();
        }
    } else if (r.type == 0x80 && r.request == 8 && r.length > 0) {
        reply = {configuration};
    } else if (r.type == 0x80 && r.request == 0 && r.length > 0) {
        reply = {0, 0};
    } else if (r.type == 0x21 && r.request == 0x20 && r.length == 7) {
        // The seven bytes arrive in a later OUT packet, so the status stage waits for
        // on_ep0_out().
        ep0_out_pending_ = true;
    } else if (r.type == 0x21 && r.request == 0x22 && r.length == 0) {
        control_line_state = r.value;
    } else {
        ok = false;
    }
    if (!ok) {
        stall_ep0();
        return;
    }
    if (in) {
        if (!ignore_wlength && reply.size() > r.length) {
            reply.resize(r.length);
        }
        // A reply shorter than asked that fills whole packets ends with a zero-length packet.
        ep0_zlp_ = reply.size() < r.length && reply.size() % 64 == 0;
        ep0_data_ = reply;
        ep0_offset_ = 0;
        ep0_send_next();
        set_stat(0, UsbFs::STAT_VALID, KEEP); // the status OUT
    } else if (ep0_out_pending_) {
        set_stat(0, UsbFs::STAT_VALID, KEEP);
    } else {
        // Status stage: a zero-length IN.
        usb_.packet_memory().write(2 * 2, 2, 0);
        // Emptied so that on_ep0_in() finds nothing left over from an earlier reply and rearms
        // reception.
        ep0_data_.clear();
        ep0_offset_ = 0;
        ep0_zlp_ = false;
        set_stat(0, KEEP, UsbFs::STAT_VALID);
    }
}

void UsbTestDevice::on_ep0_out() {
    if (ep0_out_pending_) {
        // The receive count is in the low 10 bits; the bits above hold the buffer size.
        const unsigned n = usb_.packet_memory().read((8 * 0 + 6) * 2, 2) & 0x3FF;
        line_coding.assign(n, 0);
        pma_read(EP0_RX, line_coding.data(), n);
        ep0_out_pending_ = false;
        usb_.packet_memory().write(2 * 2, 2, 0);
        ep0_data_.clear();
        ep0_offset_ = 0;
        set_stat(0, KEEP, UsbFs::STAT_VALID);
        return;
    }
    // The status stage of a control read: ready for the next SETUP.
    set_stat(0, UsbFs::STAT_VALID, KEEP);
}

void UsbTestDevice::on_ep0_in() {
    if (pending_address_ >= 0) {
        set_reg(UsbFs::DADDR, uint16_t(UsbFs::DADDR_EF | pending_address_));
        pending_address_ = -1;
    }
    if (ep0_offset_ < ep0_data_.size() || ep0_zlp_) {
        // All data has gone and only the closing empty packet remains; clearing the flag makes it
        // go out once.
        if (ep0_offset_ >= ep0_data_.size()) {
            ep0_zlp_ = false;
        }
        ep0_send_next();
        return;
    }
    set_stat(0, UsbFs::STAT_VALID, KEEP);
}

void UsbTestDevice::on_bulk_out() {
    const unsigned n = usb_.packet_memory().read((8 * 2 + 6) * 2, 2) & 0x3FF;
    std::string data(n, '\0');
    pma_read(EP2_RX, reinterpret_cast<uint8_t*>(data.data()), n);
    received += data;
    if (echo) {
        tx_ += data;
        pump();
    }
    // The peripheral went to NAK after the packet; reception is reopened only now that the buffer
    // has been copied, or the next packet could overwrite it.
    set_stat(2, UsbFs::STAT_VALID, KEEP);
}

void UsbTestDevice::send(const std::string& bytes) {
    tx_ += bytes;
    pump();
}

void UsbTestDevice::pump() {
    // The endpoint has a single transmit buffer, so a second packet must wait for the first one's
    // completion. Calling this at any moment is harmless; 150 queued bytes leave as 64, 64 and 22.
    if (tx_busy_ || tx_.empty() || configuration == 0) {
        return;
    }
    const size_t n = std::min<size_t>(64, tx_.size());
    pma_write(EP2_TX, reinterpret_cast<const uint8_t*>(tx_.data()), unsigned(n));
    usb_.packet_memory().write((8 * 2 + 2) * 2, 2, uint16_t(n));
    // The bytes can be dropped already, because a resend after a lost ACK comes from packet
    // memory.
    tx_.erase(0, n);
    tx_busy_ = true;
    set_stat(2, KEEP, UsbFs::STAT_VALID);
}

} // namespace qxtest
