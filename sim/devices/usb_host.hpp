#pragma once
// A USB full-speed host controller with one root port, at the packet level, on virtual time.
//
// The port: a device that pulls D+ up for the attach debounce time is connected; a reset drives SE0
// for the reset time and then gives the device the recovery time before the first transfer. While
// the port is enabled, a frame starts every millisecond with a SOF, and the frame's bit time
// (12,000 bits at 12 Mb/s) is filled with transactions: periodic (interrupt) ones first, then
// control, then bulk in turn. Each transaction costs its bus time (token, data packet, handshake and
// the gaps between them), so that at most 19 bulk packets of 64 bytes fit in one frame, as on a real
// bus. A pipe that NAKs is not polled again in the same frame until another pipe has moved data
// (the device cannot have changed its mind in between unless its firmware ran, which it has when
// something else moved).
//
// Transfers follow the protocol: control transfers in their SETUP, data and status stages with
// DATA0/DATA1 (the data stage starts with DATA1, the status stage is DATA1); bulk and interrupt
// transfers keep one data toggle per endpoint (cleared by a bus reset or clear_toggles()); an IN
// transfer ends at a short packet or when the requested length is reached. Failures are reported
// as the transfer's status: STALL; NO_RESPONSE after three transactions without an answer;
// BABBLE for a packet larger than the endpoint's maximum; OVERFLOW for more data than asked;
// TIMEOUT for a control transfer NAKed past its time-out; DISCONNECTED when the device goes away.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/scheduler.hpp"
#include "sim/core/usb_port.hpp"

namespace qxsim {

struct UsbSetupPacket {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool device_to_host() const { return (request_type & 0x80) != 0; }
    void to_bytes(uint8_t out[8]) const;
};

enum class UsbStatus : uint8_t { OK, STALL, NO_RESPONSE, BABBLE, OVERFLOW, TIMEOUT, DISCONNECTED, CANCELLED };
const char* usb_status_name(UsbStatus s);

struct UsbTransferResult {
    UsbStatus status = UsbStatus::OK;
    std::vector<uint8_t> data; // IN: what was received (also the part before a failure)
};
using UsbTransferCallback = std::function<void(const UsbTransferResult&)>;

// Per-frame and per-transaction counters, for tests and benchmarks.
struct UsbHostStats {
    uint64_t frames = 0;
    uint64_t transactions = 0;
    uint64_t naks = 0;
    uint64_t stalls = 0;
    uint64_t no_answers = 0;
    uint64_t toggle_mismatches = 0; // IN data with the wrong toggle (a retransmission), dropped
    uint64_t in_bytes = 0;
    uint64_t out_bytes = 0;
    unsigned max_data_packets_in_frame = 0;
};

// The port's delays, from the USB 2.0 minimum figures; a control transfer's time-out as Linux's.
struct UsbHostTiming {
    cycles_t attach_debounce = ticks_from_ms(100); // TATTDB
    cycles_t reset = ticks_from_ms(10);           // TDRST
    cycles_t reset_recovery = ticks_from_ms(10);  // TRSTRCY
    cycles_t control_timeout = ticks_from_ms(5000);
};

class UsbHost {
  public:
    using Timing = UsbHostTiming;
    static constexpr unsigned FRAME_BITS = 12000;
    static constexpr cycles_t TICKS_PER_BIT = TICKS_PER_SECOND / 12'000'000;

    UsbHost(Scheduler& scheduler, UsbDevicePort& port, Timing timing = {});
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    // Port state. Listeners run from the host's events.
    bool connected() const { return connected_; }
    bool enabled() const { return enabled_; }
    void on_connect(std::function<void()> f) { connect_listeners_.push_back(std::move(f)); }
    void on_disconnect(std::function<void()> f) { disconnect_listeners_.push_back(std::move(f)); }
    // Tells the port that D+ changed (a hub notices a detach within microseconds, not at its next poll).
    void attach_changed();
    // Resets the port (SE0 for the reset time, then the recovery time) and enables it; `done` runs
    // once transfers may start. Pending transfers fail with CANCELLED.
    void reset_port(std::function<void()> done);
    // Stops the frames (the bus suspends); a reset or resume_port() starts them again.
    void suspend_port();
    void resume_port();
    uint16_t frame_number() const { return frame_; }

    // Transfers; each returns an id for cancel(). `max_packet` is the endpoint's wMaxPacketSize.
    unsigned control(uint8_t address, unsigned max_packet, const UsbSetupPacket& setup,
                     std::vector<uint8_t> out_data, UsbTransferCallback done);
    unsigned bulk_out(uint8_t address, uint8_t endpoint, unsigned max_packet, std::vector<uint8_t> data,
                      UsbTransferCallback done, bool zero_length_end = false);
    unsigned bulk_in(uint8_t address, uint8_t endpoint, unsigned max_packet, unsigned length,
                     UsbTransferCallback done);
    // Polled once every `interval` frames until it ends.
    unsigned interrupt_in(uint8_t address, uint8_t endpoint, unsigned max_packet, unsigned interval,
                          unsigned length, UsbTransferCallback done);
    // Ends a transfer with CANCELLED (its callback runs); false when it has already ended.
    bool cancel(unsigned id);
    // Back to DATA0 on every endpoint of the device (after SET_CONFIGURATION, SET_INTERFACE,
    // CLEAR_FEATURE(ENDPOINT_HALT) on one endpoint: give its address with the direction bit).
    void clear_toggles(uint8_t address);
    void clear_toggle(uint8_t address, uint8_t endpoint);

    // The next IN data packet is not acknowledged (a handshake lost on the wire), for tests.
    void lose_next_in_ack() { lose_in_ack_ = true; }
    const UsbHostStats& stats() const { return stats_; }
    // Data packets that moved in the frame before the current one.
    unsigned data_packets_last_frame() const { return last_frame_packets_; }

  private:
    enum class Kind : uint8_t { CONTROL, BULK_OUT, BULK_IN, INTERRUPT_IN };
    enum class Stage : uint8_t { SETUP, DATA, STATUS };
    struct Transfer {
        unsigned id = 0;
        Kind kind = Kind::BULK_IN;
        uint8_t address = 0;
        uint8_t endpoint = 0; // with the direction bit for bulk/interrupt
        unsigned max_packet = 64;
        unsigned interval = 1;
        uint64_t next_frame = 0; // interrupt: the frame count it is next due in
        UsbSetupPacket setup;
        Stage stage = Stage::SETUP;
        bool toggle = false; // control: the toggle of the next data/status packet
        std::vector<uint8_t> out;
        size_t offset = 0;
        unsigned length = 0; // IN: bytes asked for
        bool zlp = false;
        bool zlp_sent = false;
        std::vector<uint8_t> in;
        unsigned errors = 0;
        cycles_t started = 0;
        bool nak_this_frame = false;
        bool finished = false;
        UsbStatus status = UsbStatus::OK;
        UsbTransferCallback done;
    };

    void schedule_poll();
    void poll_attach();
    void start_frame();
    void next_transaction();
    Transfer* pick();
    unsigned cost_bits(const Transfer& t) const;
    // Runs one transaction of t; true when it moved the transfer on. A transfer that ends is marked
    // `finished` (its callback runs later, from finish(), once nothing refers to it any more).
    bool run(Transfer& t);
    bool run_control(Transfer& t);
    bool run_out(Transfer& t);
    bool run_in(Transfer& t);
    // Receives one IN data packet into t; false when it ended t.
    bool take_in(Transfer& t, const UsbInPacket& p, bool& toggle, unsigned limit);
    bool no_answer(Transfer& t);
    void end(Transfer& t, UsbStatus status) {
        t.finished = true;
        t.status = status;
    }
    void finish(unsigned id, UsbStatus status);
    void finish_ended();
    void fail_all(UsbStatus status);
    void disconnect();
    bool& toggle_of(uint8_t address, uint8_t endpoint) { return toggles_[(unsigned(address) << 8) | endpoint]; }
    unsigned add(Transfer t);

    Scheduler& scheduler_;
    UsbDevicePort& port_;
    Timing timing_;
    bool connected_ = false;
    bool enabled_ = false;
    bool suspended_ = false;
    bool resetting_ = false;
    cycles_t attach_seen_ = NEVER;
    uint16_t frame_ = 0;
    cycles_t frame_start_ = 0;
    unsigned bits_used_ = 0;
    unsigned frame_packets_ = 0;
    unsigned last_frame_packets_ = 0;
    unsigned next_id_ = 1;
    size_t rr_ = 0; // round-robin position among the bulk transfers
    // pick()'s working lists, kept from one transaction to the next so that picking allocates nothing.
    std::vector<unsigned> pick_seen_;
    std::vector<Transfer*> pick_bulk_;
    // The head of each endpoint's queue, as indices into transfers_ in queue order; found again at
    // the next pick after any transfer is added or removed.
    std::vector<size_t> pick_heads_;
    bool pick_heads_valid_ = false;
    bool lose_in_ack_ = false;
    std::vector<Transfer> transfers_;
    std::map<unsigned, bool> toggles_;
    std::vector<std::function<void()>> connect_listeners_;
    std::vector<std::function<void()>> disconnect_listeners_;
    Scheduler::EventId poll_event_ = 0;
    Scheduler::EventId frame_event_ = 0;
    Scheduler::EventId slot_event_ = 0;
    Scheduler::EventId reset_event_ = 0;
    UsbHostStats stats_;
    std::shared_ptr<UsbHost*> self_;
};

} // namespace qxsim
