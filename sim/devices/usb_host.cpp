/*
 * Models a full-speed host controller in simulated time: it watches for a device, resets the port,
 * and then runs 1 ms frames in which queued transfers are cut into transactions. Transfers enter
 * through add(); next_transaction() schedules a slot at the right bit time, pick() chooses a
 * transfer, and the run functions talk to the port and move that transfer on. Ended transfers are
 * first marked and then removed by finish_ended(), which calls their callbacks. No transaction
 * runs until reset_port() has enabled the port, and transfers queued earlier wait for it. The
 * shared state is the transfer queue, the data toggles per endpoint, and bits_used_, the part of
 * the current frame already spent.
 */
#include "sim/devices/usb_host.hpp"

#include <algorithm>

namespace qxsim {

namespace {

// Bus time of the pieces of a full-speed transaction, in bit times: SYNC, PID, fields, CRC, EOP.
constexpr unsigned TOKEN_BITS = 8 + 8 + 11 + 5 + 3;
// SYNC, PID and end of packet: 19 bits.
constexpr unsigned HANDSHAKE_BITS = 8 + 8 + 3;
constexpr unsigned GAP_BITS = 8; // turn-around and inter-packet delay
// SYNC, PID, n bytes, a 16-bit CRC and end of packet. An empty packet takes 35 bits and one of 64
// bytes takes 547.
constexpr unsigned data_bits(unsigned n) {
    return 8 + 8 + 8 * n + 16 + 3;
}
// Token, data, handshake and the gaps between and after them.
constexpr unsigned transaction_bits(unsigned n) {
    // For 64 bytes: 35 + 8 + 547 + 8 + 19 + 8 = 625 bits.
    return TOKEN_BITS + GAP_BITS + data_bits(n) + GAP_BITS + HANDSHAKE_BITS + GAP_BITS;
}
// An IN answered with a handshake only.
constexpr unsigned HANDSHAKE_ONLY_BITS = TOKEN_BITS + GAP_BITS + HANDSHAKE_BITS + GAP_BITS;
// The host waits this long for an answer that does not come.
constexpr unsigned TIMEOUT_BITS = 18;
constexpr unsigned SOF_BITS = TOKEN_BITS + GAP_BITS;
// No transaction may run into the end-of-frame interval.
constexpr unsigned EOF_BITS = 32;
// Together these pin the capacity of a frame at nineteen full 64-byte transactions: 43 + 19 * 625
// = 11918 bits must fit and 43 + 20 * 625 = 12543 must not. A change to any of the bit counts
// above can break the build here.
static_assert(SOF_BITS + 19 * transaction_bits(64) <= UsbHost::FRAME_BITS - EOF_BITS);
static_assert(SOF_BITS + 20 * transaction_bits(64) > UsbHost::FRAME_BITS - EOF_BITS);

// Missing answers tolerated by one transfer before it ends; an acknowledged transaction sets the
// count back to zero.
constexpr unsigned MAX_ERRORS = 3;

} // namespace

// The 16-bit fields go out low byte first: a value of 0x0302 becomes 02 03.
void UsbSetupPacket::to_bytes(uint8_t out[8]) const {
    out[0] = request_type;
    out[1] = request;
    out[2] = uint8_t(value);
    out[3] = uint8_t(value >> 8);
    out[4] = uint8_t(index);
    out[5] = uint8_t(index >> 8);
    out[6] = uint8_t(length);
    out[7] = uint8_t(length >> 8);
}

const char* usb_status_name(UsbStatus s) {
    switch (s) {
    case UsbStatus::OK:
        return "ok";
    case UsbStatus::STALL:
        return "stall";
    case UsbStatus::NO_RESPONSE:
        return "no response";
    case UsbStatus::BABBLE:
        return "babble";
    case UsbStatus::OVERFLOW:
        return "overflow";
    case UsbStatus::TIMEOUT:
        return "timeout";
    case UsbStatus::DISCONNECTED:
        return "disconnected";
    case UsbStatus::CANCELLED:
        // Leaves the switch for the return below, which also gives a value outside the enumeration
        // a name.
        break;
    }
    return "cancelled";
}

UsbHost::UsbHost(Scheduler& scheduler, UsbDevicePort& port, Timing timing)
    : scheduler_(scheduler), port_(port), timing_(timing) {
    schedule_poll();
}

// The scheduled events capture this, so they must not outlive the host. Transfers still queued are
// dropped without their callbacks being called.
UsbHost::~UsbHost() {
    for (Scheduler::EventId* e : {&poll_event_, &frame_event_, &slot_event_, &reset_event_}) {
        if (*e) {
            scheduler_.cancel(*e);
        }
    }
}

// --- the port -----------------------------------------------------------------------------------------------

void UsbHost::schedule_poll() {
    // Keeps at most one poll pending, so any path may ask for one.
    if (poll_event_) {
        return;
    }
    poll_event_ = scheduler_.schedule_at(scheduler_.time() + ticks_from_ms(1), [this] {
        // Cleared first, because poll_attach() schedules the next poll and would otherwise find
        // this one still registered.
        poll_event_ = 0;
        poll_attach();
    });
}

void UsbHost::poll_attach() {
    // Returning here ends the chain of polls. disconnect() starts it again once the frames, or the
    // end of a reset, find the device gone.
    if (enabled_ || resetting_) {
        return; // the frames watch the line while the port runs
    }
    const bool attached = port_.attached();
    if (connected_) {
        if (!attached) {
            disconnect();
            return;
        }
    } else if (attached) {
        // Remembers when the device was first seen. The debounce is measured from there, and a
        // poll that finds no device clears it, so the attachment has to last.
        if (attach_seen_ == NEVER) {
            attach_seen_ = scheduler_.time();
        }
        if (scheduler_.time() - attach_seen_ >= timing_.attach_debounce) {
            // Set before the listeners run, because they may call reset_port() at once and that
            // does nothing while connected_ is false.
            connected_ = true;
            attach_seen_ = NEVER;
            for (auto& f : connect_listeners_) {
                f();
            }
        }
    } else {
        attach_seen_ = NEVER;
    }
    schedule_poll();
}

// Reacts to a detach at once, without waiting for the next poll or frame. A new attachment is left
// to the polls, which debounce it, and during a reset the check at its end does this job.
void UsbHost::attach_changed() {
    if (port_.attached() || resetting_) {
        return;
    }
    if (connected_) {
        disconnect();
    } else {
        attach_seen_ = NEVER; // the debounce starts again
    }
}

// The flags are cleared before any callback runs, so a transfer callback that asks whether the
// device is connected gets the new answer and does not start a retry. Transfers are failed before
// the disconnect listeners are told.
void UsbHost::disconnect() {
    connected_ = false;
    enabled_ = false;
    suspended_ = false;
    attach_seen_ = NEVER;
    for (Scheduler::EventId* e : {&frame_event_, &slot_event_}) {
        if (*e) {
            scheduler_.cancel(*e);
            *e = 0;
        }
    }
    fail_all(UsbStatus::DISCONNECTED);
    for (auto& f : disconnect_listeners_) {
        f();
    }
    schedule_poll();
}

// Without a connected device this returns and done is never called. A second reset during a
// running one cancels its event, so the earlier done is dropped too.
void UsbHost::reset_port(std::function<void()> done) {
    if (!connected_) {
        return;
    }
    enabled_ = false;
    suspended_ = false;
    for (Scheduler::EventId* e : {&frame_event_, &slot_event_, &reset_event_}) {
        if (*e) {
            scheduler_.cancel(*e);
            *e = 0;
        }
    }
    // The port is already disabled here, so transfers that these callbacks queue stay in the queue
    // until the frames start again.
    fail_all(UsbStatus::CANCELLED);
    resetting_ = true;
    port_.bus_reset_begin();
    reset_event_ = scheduler_.schedule_at(scheduler_.time() + timing_.reset, [this, done = std::move(done)]() mutable {
        port_.bus_reset_end();
        resetting_ = false;
        // A bus reset puts every endpoint of the device back to DATA0, and the host's side has to
        // match.
        toggles_.clear();
        // attach_changed() ignores changes during a reset, so a device that left meanwhile is
        // noticed here.
        if (!port_.attached()) {
            reset_event_ = 0;
            disconnect();
            return;
        }
        enabled_ = true;
        // Frames begin before the recovery time is over, so the device already sees start-of-frame
        // packets while the caller still waits for done.
        start_frame();
        reset_event_ = scheduler_.schedule_at(scheduler_.time() + timing_.reset_recovery, [this, done = std::move(done)] {
            reset_event_ = 0;
            // disconnect() does not cancel this event, so a device lost during the recovery time
            // is caught by enabled_, and done is not called.
            if (enabled_ && done) {
                done();
            }
        });
    });
}

// Stops frames and transactions but keeps the queue; transfers go on from where they were after
// resume_port().
void UsbHost::suspend_port() {
    suspended_ = true;
    for (Scheduler::EventId* e : {&frame_event_, &slot_event_}) {
        if (*e) {
            scheduler_.cancel(*e);
            *e = 0;
        }
    }
}

void UsbHost::resume_port() {
    // The check on suspended_ keeps a second call from starting another chain of frames beside the
    // running one.
    if (suspended_ && enabled_) {
        suspended_ = false;
        start_frame();
    }
}

// --- frames -------------------------------------------------------------------------------------------------

void UsbHost::start_frame() {
    frame_event_ = 0;
    // A slot left from the old frame was placed relative to the old frame_start_ and would not fit
    // the new count.
    if (slot_event_) {
        scheduler_.cancel(slot_event_);
        slot_event_ = 0;
    }
    if (!enabled_ || suspended_) {
        return;
    }
    if (!port_.attached()) {
        disconnect();
        return;
    }
    frame_start_ = scheduler_.time();
    last_frame_packets_ = frame_packets_;
    frame_packets_ = 0;
    ++stats_.frames;
    // The frame number on the bus has 11 bits and goes from 2047 to 0. Interrupt scheduling uses
    // stats_.frames, which does not wrap there.
    frame_ = uint16_t((frame_ + 1) & 0x7FF);
    bits_used_ = SOF_BITS;
    // A transfer that was refused in the last frame may try again in this one.
    for (Transfer& t : transfers_) {
        t.nak_this_frame = false;
    }
    // Scheduled before the device hears of the frame, so that a disconnect() during port_.sof()
    // finds the event and cancels it.
    frame_event_ = scheduler_.schedule_at(scheduler_.time() + ticks_from_ms(1), [this] { start_frame(); });
    port_.sof(frame_);
    next_transaction();
}

// Keeps at most one slot scheduled. It is called by each new transfer, each frame start and each
// finished slot, and the first of them to come wins.
void UsbHost::next_transaction() {
    if (slot_event_ || !enabled_ || suspended_) {
        return;
    }
    const unsigned elapsed = unsigned((scheduler_.time() - frame_start_) / TICKS_PER_BIT);
    // A transfer queued late in an idle frame must not start in the past: with 43 bits used and
    // 5000 elapsed, it starts at bit 5000.
    bits_used_ = std::max(bits_used_, elapsed);
    slot_event_ = scheduler_.schedule_at(frame_start_ + cycles_t(bits_used_) * TICKS_PER_BIT, [this] {
        slot_event_ = 0;
        const unsigned elapsed_now = unsigned((scheduler_.time() - frame_start_) / TICKS_PER_BIT);
        bits_used_ = std::max(bits_used_, elapsed_now);
        Transfer* t = pick();
        // Compares the worst case, before anything is sent, because a transaction cannot be
        // stopped halfway. After this return the rest of the frame stays idle unless a new
        // transfer is queued.
        if (!t || bits_used_ + cost_bits(*t) > FRAME_BITS - EOF_BITS) {
            return; // nothing to do, or it does not fit: the next frame goes on
        }
        ++stats_.transactions;
        // True means that something moved or ended, so the device may now accept what it refused
        // before, and all transfers get another try in this frame. When every candidate has been
        // refused and nothing moves, pick() returns null and the frame goes idle.
        if (run(*t)) {
            for (Transfer& other : transfers_) {
                other.nak_this_frame = false;
            }
        }
        // t may be gone after this call. The callbacks can queue new transfers and so schedule a
        // slot already, in which case next_transaction() returns.
        finish_ended();
        next_transaction();
    });
}

// Periodic transfers due in this frame, then the control transfer, then bulk in turn; of the transfers
// queued on one endpoint only the oldest is active.
UsbHost::Transfer* UsbHost::pick() {
    // Only the oldest transfer of each endpoint (the head of its queue) may run. The heads depend on
    // the queue alone (a transfer's device, kind and endpoint never change), so they are found again
    // only after the queue changed. One walk over them in queue order sorts them out: the first
    // interrupt transfer due wins at once (no head before it can), else the first control transfer,
    // else the bulk heads take turns.
    if (!pick_heads_valid_) {
        std::vector<unsigned>& seen = pick_seen_;
        seen.clear();
        pick_heads_.clear();
        for (size_t i = 0; i < transfers_.size(); ++i) {
            const Transfer& t = transfers_[i];
            const unsigned key = (unsigned(t.address) << 8) | (t.kind == Kind::CONTROL ? 0x100u : t.endpoint);
            if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
                seen.push_back(key);
                pick_heads_.push_back(i);
            }
        }
        // Whatever inserts or removes transfers has to clear this flag, as add(), finish() and
        // fail_all() do; otherwise the stored indices point at the wrong entries.
        pick_heads_valid_ = true;
    }
    std::vector<Transfer*>& bulk = pick_bulk_;
    bulk.clear();
    Transfer* control = nullptr;
    for (const size_t head : pick_heads_) {
        Transfer& t = transfers_[head];
        switch (t.kind) {
        case Kind::INTERRUPT_IN:
            // Due once the frame counter has reached next_frame, which run_in() moves on by the
            // interval at each try.
            if (t.next_frame <= stats_.frames && !t.nak_this_frame) {
                return &t;
            }
            break;
        case Kind::CONTROL:
            // A control transfer that was refused steps aside for the rest of the frame, or until
            // something moves, so bulk traffic can use the time.
            if (!control && !t.nak_this_frame) {
                control = &t;
            }
            break;
        case Kind::BULK_IN:
        case Kind::BULK_OUT:
            // Refused heads are added as well, so a NAK does not change the size of the ring that
            // rr_ counts in.
            bulk.push_back(&t);
            break;
        }
    }
    if (control) {
        return control;
    }
    for (size_t i = 0; i < bulk.size(); ++i) {
        // With two heads and rr_ at 1, head 1 is tried first and then head 0. If head 0 is taken,
        // rr_ becomes (1 + 1 + 1) % 2 = 1, so head 1 is first in line next time. An empty list
        // skips the loop and with it the division by zero.
        Transfer* t = bulk[(rr_ + i) % bulk.size()];
        if (!t->nak_this_frame) {
            rr_ = (rr_ + i + 1) % bulk.size();
            return t;
        }
    }
    return nullptr;
}

// The worst case of the transaction t would run next: its longest data packet.
unsigned UsbHost::cost_bits(const Transfer& t) const {
    if (t.kind == Kind::CONTROL && t.stage == Stage::SETUP) {
        return transaction_bits(8);
    }
    // The size of an OUT packet is known beforehand: a full packet or what is left.
    if (t.kind == Kind::BULK_OUT || (t.kind == Kind::CONTROL && t.stage == Stage::DATA && !t.setup.device_to_host())) {
        return transaction_bits(unsigned(std::min<size_t>(t.max_packet, t.out.size() - t.offset)));
    }
    if (t.kind == Kind::CONTROL && t.stage == Stage::STATUS) {
        return transaction_bits(0);
    }
    // For IN data the device decides the length, so a full packet is assumed.
    return transaction_bits(t.max_packet);
}

// --- transfers ----------------------------------------------------------------------------------------------

unsigned UsbHost::add(Transfer t) {
    t.id = next_id_++;
    // No transfer gets id 0, even after the counter wraps.
    if (next_id_ == 0) {
        next_id_ = 1;
    }
    t.started = scheduler_.time();
    // Makes an interrupt transfer due at once; its interval counts from the first try.
    t.next_frame = stats_.frames;
    const unsigned id = t.id;
    transfers_.push_back(std::move(t));
    pick_heads_valid_ = false;
    // This only schedules a slot. The transaction runs later from the scheduler, so the caller has
    // the id before done can be called.
    next_transaction();
    return id;
}

unsigned UsbHost::control(uint8_t address, unsigned max_packet, const UsbSetupPacket& setup,
                          std::vector<uint8_t> out_data, UsbTransferCallback done) {
    Transfer t;
    t.kind = Kind::CONTROL;
    t.address = address;
    t.max_packet = max_packet;
    t.setup = setup;
    // The OUT data is made exactly wLength bytes long, padded with zeros or cut, so the data stage
    // always matches what the setup packet announced.
    if (!setup.device_to_host()) {
        out_data.resize(setup.length);
    }
    t.out = std::move(out_data);
    // The limit for received data; it stays 0 for requests that send data to the device.
    t.length = setup.device_to_host() ? setup.length : 0;
    t.done = std::move(done);
    return add(std::move(t));
}

unsigned UsbHost::bulk_out(uint8_t address, uint8_t endpoint, unsigned max_packet, std::vector<uint8_t> data,
                           UsbTransferCallback done, bool zero_length_end) {
    Transfer t;
    t.kind = Kind::BULK_OUT;
    t.address = address;
    t.endpoint = endpoint & 0x0F;
    t.max_packet = max_packet;
    t.out = std::move(data);
    // An empty transfer still has to put one packet on the bus, so it counts as asking for a
    // zero-length one.
    t.zlp = zero_length_end || t.out.empty();
    t.done = std::move(done);
    return add(std::move(t));
}

unsigned UsbHost::bulk_in(uint8_t address, uint8_t endpoint, unsigned max_packet, unsigned length,
                          UsbTransferCallback done) {
    Transfer t;
    t.kind = Kind::BULK_IN;
    t.address = address;
    // The direction bit is kept in the stored endpoint, so that IN and OUT of the same number have
    // separate queues and toggles.
    t.endpoint = uint8_t(0x80 | (endpoint & 0x0F));
    t.max_packet = max_packet;
    t.length = length;
    t.done = std::move(done);
    return add(std::move(t));
}

unsigned UsbHost::interrupt_in(uint8_t address, uint8_t endpoint, unsigned max_packet, unsigned interval,
                               unsigned length, UsbTransferCallback done) {
    Transfer t;
    t.kind = Kind::INTERRUPT_IN;
    t.address = address;
    t.endpoint = uint8_t(0x80 | (endpoint & 0x0F));
    t.max_packet = max_packet;
    // With an interval of 0 the transfer would be due again within the same frame.
    t.interval = std::max(1u, interval);
    t.length = length;
    t.done = std::move(done);
    return add(std::move(t));
}

// done is called with CANCELLED before this returns. The result is false when the id is no longer
// queued.
bool UsbHost::cancel(unsigned id) {
    for (const Transfer& t : transfers_) {
        if (t.id == id) {
            finish(id, UsbStatus::CANCELLED);
            return true;
        }
    }
    return false;
}

void UsbHost::clear_toggles(uint8_t address) {
    for (auto it = toggles_.begin(); it != toggles_.end();) {
        // The address is the part of the key above the low eight bits: 0x181 is endpoint 0x81 of
        // address 1. Erasing returns the next entry, which keeps the iterator valid.
        it = (it->first >> 8) == address ? toggles_.erase(it) : std::next(it);
    }
}

void UsbHost::clear_toggle(uint8_t address, uint8_t endpoint) {
    toggles_.erase((unsigned(address) << 8) | endpoint);
}

// The transfer is moved out and erased before its callback runs, so the callback may queue, cancel
// or reset without disturbing an entry still in use here.
void UsbHost::finish(unsigned id, UsbStatus status) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [id](const Transfer& t) { return t.id == id; });
    if (it == transfers_.end()) {
        return;
    }
    Transfer t = std::move(*it);
    transfers_.erase(it);
    pick_heads_valid_ = false;
    if (t.done) {
        UsbTransferResult r;
        r.status = status;
        r.data = std::move(t.in);
        t.done(r);
    }
}

void UsbHost::finish_ended() {
    // Searches from the start after each one, because a callback may have changed the queue and
    // made any iterator invalid.
    for (;;) {
        auto it = std::find_if(transfers_.begin(), transfers_.end(), [](const Transfer& t) { return t.finished; });
        if (it == transfers_.end()) {
            return;
        }
        finish(it->id, it->status);
    }
}

void UsbHost::fail_all(UsbStatus status) {
    std::vector<Transfer> failed;
    // The queue is emptied before the first callback, so transfers queued by the callbacks land in
    // the new queue and are not failed with the old ones.
    failed.swap(transfers_);
    pick_heads_valid_ = false;
    for (Transfer& t : failed) {
        if (t.done) {
            UsbTransferResult r;
            r.status = status;
            r.data = std::move(t.in);
            t.done(r);
        }
    }
}

// --- transactions ------------------------------------------------------------------------------------------

bool UsbHost::run(Transfer& t) {
    // The result says whether anything moved or ended. A NAK gives false, and so does a missing
    // answer that is still within the limit.
    switch (t.kind) {
    case Kind::CONTROL:
        return run_control(t);
    case Kind::BULK_OUT:
        return run_out(t);
    case Kind::BULK_IN:
    case Kind::INTERRUPT_IN:
        return run_in(t);
    }
    return false;
}

// Unlike a NAK, a missing answer does not set nak_this_frame, so the transfer can be picked again
// in the same frame.
bool UsbHost::no_answer(Transfer& t) {
    ++stats_.no_answers;
    if (++t.errors >= MAX_ERRORS) {
        end(t, UsbStatus::NO_RESPONSE);
        return true;
    }
    return false;
}

// Returns true while more packets are expected, and false when the data is complete or the
// transfer has ended with an error; callers tell the two apart by t.finished. With a limit of 128
// and 64-byte packets, a first full packet gives true, and a second full one or a short one gives
// false.
bool UsbHost::take_in(Transfer& t, const UsbInPacket& p, bool& toggle, unsigned limit) {
    if (p.data1 != toggle) {
        // A packet sent again because our ACK was lost: acknowledged, and dropped.
        ++stats_.toggle_mismatches;
        return true;
    }
    // The toggle is left alone here; it advances only for a packet that is accepted.
    if (p.data.size() > t.max_packet) {
        end(t, UsbStatus::BABBLE);
        return false;
    }
    toggle = !toggle;
    ++frame_packets_;
    stats_.max_data_packets_in_frame = std::max(stats_.max_data_packets_in_frame, frame_packets_);
    stats_.in_bytes += p.data.size();
    const size_t room = limit - t.in.size();
    if (p.data.size() > room) {
        // Keeps the part that fits: with a limit of 9 and 8 bytes already in, a second packet of 8
        // adds one byte and ends in an overflow.
        t.in.insert(t.in.end(), p.data.begin(), p.data.begin() + long(room));
        end(t, UsbStatus::OVERFLOW);
        return false;
    }
    t.in.insert(t.in.end(), p.data.begin(), p.data.end());
    return p.data.size() == t.max_packet && t.in.size() < limit;
}

bool UsbHost::run_control(Transfer& t) {
    const uint8_t a = t.address;
    const auto nak = [&] {
        ++stats_.naks;
        t.nak_this_frame = true;
        // The time limit runs from when the transfer was queued and is looked at when the device
        // answers NAK. Bulk and interrupt transfers have no such limit and may be refused
        // indefinitely.
        if (scheduler_.time() - t.started >= timing_.control_timeout) {
            end(t, UsbStatus::TIMEOUT);
        }
        return false;
    };
    const auto stall = [&] {
        ++stats_.stalls;
        end(t, UsbStatus::STALL);
        return true;
    };
    switch (t.stage) {
    case Stage::SETUP: {
        uint8_t bytes[8];
        t.setup.to_bytes(bytes);
        const UsbHandshake h = port_.setup(a, 0, bytes, 8);
        // A missing answer costs the 18-bit timeout instead of the 19-bit handshake, so 176 bits
        // instead of 177.
        bits_used_ += transaction_bits(8) - (h == UsbHandshake::NONE ? HANDSHAKE_BITS - TIMEOUT_BITS : 0);
        if (h == UsbHandshake::NONE) {
            return no_answer(t);
        }
        if (h == UsbHandshake::STALL) {
            return stall();
        }
        if (h == UsbHandshake::NAK) {
            return nak(); // a device may not NAK a SETUP; the host tries again
        }
        t.errors = 0;
        // The stage after a SETUP begins with DATA1, whichever stage it is.
        t.toggle = true;
        t.stage = t.setup.length > 0 ? Stage::DATA : Stage::STATUS;
        stats_.out_bytes += 8;
        ++frame_packets_;
        return true;
    }
    case Stage::DATA:
        if (t.setup.device_to_host()) {
            // One-shot: when set, the device is told that this ACK was lost, although the host
            // keeps the data. The device's repeat then arrives with the old toggle and take_in()
            // drops it.
            const bool ack = !lose_in_ack_;
            lose_in_ack_ = false;
            const UsbInPacket p = port_.in(a, 0, ack);
            bits_used_ += p.handshake == UsbHandshake::ACK ? transaction_bits(unsigned(p.data.size()))
                          : p.handshake == UsbHandshake::NONE ? TOKEN_BITS + GAP_BITS + TIMEOUT_BITS
                                                              : HANDSHAKE_ONLY_BITS;
            switch (p.handshake) {
            case UsbHandshake::NONE:
                return no_answer(t);
            case UsbHandshake::NAK:
                return nak();
            case UsbHandshake::STALL:
                return stall();
            case UsbHandshake::ACK:
                break;
            }
            t.errors = 0;
            if (!take_in(t, p, t.toggle, t.length)) {
                // An error in take_in() has already ended the transfer; otherwise a short packet
                // or a full buffer leads to the status stage.
                if (!t.finished) {
                    t.stage = Stage::STATUS;
                    t.toggle = true;
                }
            }
            return true;
        } else {
            const size_t n = std::min<size_t>(t.max_packet, t.out.size() - t.offset);
            const UsbHandshake h = port_.out(a, 0, t.toggle, t.out.data() + t.offset, unsigned(n));
            bits_used_ += transaction_bits(unsigned(n));
            switch (h) {
            case UsbHandshake::NONE:
                return no_answer(t);
            case UsbHandshake::NAK:
                return nak();
            case UsbHandshake::STALL:
                return stall();
            case UsbHandshake::ACK:
                break;
            }
            t.errors = 0;
            // Toggle and offset advance only after an ACK, so a refused or unanswered packet is
            // sent again unchanged.
            t.toggle = !t.toggle;
            t.offset += n;
            stats_.out_bytes += n;
            ++frame_packets_;
            if (t.offset >= t.out.size()) {
                t.stage = Stage::STATUS;
                t.toggle = true;
            }
            return true;
        }
    case Stage::STATUS:
        // The status stage runs against the direction of the data: an empty OUT after IN data, and
        // an IN after OUT data or when there was no data stage.
        if (t.setup.device_to_host() && t.setup.length > 0) {
            const UsbHandshake h = port_.out(a, 0, true, nullptr, 0);
            bits_used_ += transaction_bits(0);
            switch (h) {
            case UsbHandshake::NONE:
                return no_answer(t);
            case UsbHandshake::NAK:
                return nak();
            case UsbHandshake::STALL:
                return stall();
            case UsbHandshake::ACK:
                break;
            }
            end(t, UsbStatus::OK);
            return true;
        } else {
            const UsbInPacket p = port_.in(a, 0, true);
            bits_used_ += p.handshake == UsbHandshake::ACK ? transaction_bits(unsigned(p.data.size()))
                                                           : HANDSHAKE_ONLY_BITS;
            switch (p.handshake) {
            case UsbHandshake::NONE:
                return no_answer(t);
            case UsbHandshake::NAK:
                return nak();
            case UsbHandshake::STALL:
                return stall();
            case UsbHandshake::ACK:
                break;
            }
            // A status packet has to be DATA1; anything else is counted and the stage is tried
            // again.
            if (!p.data1) {
                ++stats_.toggle_mismatches;
                return true;
            }
            // The status packet must be empty; data in it ends the transfer with an overflow.
            end(t, p.data.empty() ? UsbStatus::OK : UsbStatus::OVERFLOW);
            return true;
        }
    }
    return false;
}

bool UsbHost::run_out(Transfer& t) {
    const size_t n = std::min<size_t>(t.max_packet, t.out.size() - t.offset);
    // A reference to the toggle stored for the endpoint, which carries over from one transfer to
    // the next, unlike the one a control transfer keeps for itself.
    bool& toggle = toggle_of(t.address, t.endpoint);
    const UsbHandshake h = port_.out(t.address, t.endpoint, toggle, t.out.data() + t.offset, unsigned(n));
    bits_used_ += transaction_bits(unsigned(n));
    switch (h) {
    case UsbHandshake::NONE:
        return no_answer(t);
    case UsbHandshake::NAK:
        ++stats_.naks;
        t.nak_this_frame = true;
        return false;
    case UsbHandshake::STALL:
        ++stats_.stalls;
        end(t, UsbStatus::STALL);
        return true;
    case UsbHandshake::ACK:
        break;
    }
    t.errors = 0;
    toggle = !toggle;
    ++frame_packets_;
    stats_.max_data_packets_in_frame = std::max(stats_.max_data_packets_in_frame, frame_packets_);
    stats_.out_bytes += n;
    t.offset += n;
    if (n == 0) {
        t.zlp_sent = true;
    }
    // When a closing empty packet is asked for, it is needed only if the data ends on a packet
    // boundary. 128 bytes in packets of 64 take two packets and an empty one; 100 bytes end with
    // the 36-byte packet, which is short by itself.
    if (t.offset >= t.out.size() && (!t.zlp || t.zlp_sent || (t.out.size() % t.max_packet) != 0)) {
        end(t, UsbStatus::OK);
    }
    return true;
}

bool UsbHost::run_in(Transfer& t) {
    if (t.kind == Kind::INTERRUPT_IN) {
        // Set before the transaction, so a refused poll waits out the interval as well: tried in
        // frame 100 with an interval of 8, it is due again in frame 108.
        t.next_frame = stats_.frames + t.interval;
    }
    const bool ack = !lose_in_ack_;
    lose_in_ack_ = false;
    const UsbInPacket p = port_.in(t.address, t.endpoint & 0x0F, ack);
    // Charges what happened and not the worst case used for planning: 61 bits for no answer and 70
    // for a NAK or STALL, so a refused read leaves most of its reserved time to others.
    bits_used_ += p.handshake == UsbHandshake::ACK    ? transaction_bits(unsigned(p.data.size()))
                  : p.handshake == UsbHandshake::NONE ? TOKEN_BITS + GAP_BITS + TIMEOUT_BITS
                                                      : HANDSHAKE_ONLY_BITS;
    switch (p.handshake) {
    case UsbHandshake::NONE:
        return no_answer(t);
    case UsbHandshake::NAK:
        ++stats_.naks;
        t.nak_this_frame = true;
        return false;
    case UsbHandshake::STALL:
        ++stats_.stalls;
        end(t, UsbStatus::STALL);
        return true;
    case UsbHandshake::ACK:
        break;
    }
    t.errors = 0;
    bool& toggle = toggle_of(t.address, t.endpoint);
    // If more data is expected, or the packet was a repeat, the transfer stays at the head of its
    // queue for another transaction.
    if (!take_in(t, p, toggle, t.length) && !t.finished) {
        end(t, UsbStatus::OK);
    }
    return true;
}

} // namespace qxsim
