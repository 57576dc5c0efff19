#pragma once
// A serial device at the other end of a UART line (a terminal, a target board, a USB-serial adapter):
// it drives its TX net with frames at its own baud rate and framing, and decodes what arrives on its
// RX net. Bit edges are computed from the start of the burst of back-to-back frames in sixteenths of
// a bit, so a rate such as 921600 baud (78.125 ticks a bit) keeps exact fractional timing over any
// length, and a glitch can sit inside a bit.
//
// Besides plain frames it sends what a faulty line or device gives a receiver: a wrong parity bit, a
// low stop bit (a framing error), a glitch in the middle of a data bit (noise), a break, and line noise
// (short random pulses on the idle line). With RTS/CTS attached it honours CTS (a high nCTS holds the
// next frame; the frame on the line is finished, as UARTs do) and drives RTS (low: ready to receive).
// Behaviours: echo what it receives, send scripted bytes at given times, generate text continuously.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

enum class Parity : uint8_t { NONE, EVEN, ODD, MARK, SPACE };
enum class StopBits : uint8_t { ONE, ONE_AND_HALF, TWO };

struct SerialFormat {
    uint32_t baud = 115200;
    unsigned data_bits = 8; // 5 to 9, parity not included
    Parity parity = Parity::NONE;
    StopBits stop_bits = StopBits::ONE;
};

// Parses a framing such as "8N1", "7M1", "5S1.5", "9E2": data bits 5..9, parity N/E/O/M/S, stop
// bits 1, 1.5 or 2. Returns false (format untouched) when the text is not one.
bool parse_framing(const std::string& text, SerialFormat& format);
// The parity bit a sender puts after `value` (its data bits only).
bool serial_parity_bit(uint16_t value, Parity parity);

// One frame the peer received.
struct SerialFrame {
    uint16_t value = 0;         // the data bits, parity not included
    bool framing_error = false; // the stop bit was low
    bool parity_error = false;
    cycles_t time = 0; // when the stop bit was sampled
};

// What is wrong with a frame sent on purpose.
enum class FrameFault : uint8_t {
    NONE,
    PARITY,  // the parity bit inverted (with no parity configured: nothing)
    FRAMING, // the first stop bit low
    NOISE,   // a glitch of 1/16 bit at the middle of data bit 0: the value survives, NE is set
};

class SerialPeer {
  public:
    // tx: the net the peer drives (wired to the MCU's RX); rx: the net it listens to (the MCU's TX).
    SerialPeer(std::string name, Scheduler& scheduler, Net& tx, Net& rx, SerialFormat format);
    ~SerialPeer();
    SerialPeer(const SerialPeer&) = delete;
    SerialPeer& operator=(const SerialPeer&) = delete;

    const std::string& name() const { return name_; }
    // Takes effect at the next frame sent or received.
    void set_format(const SerialFormat& format);
    const SerialFormat& format() const { return format_; }
    // Idle (mark) bit times after each data frame, as a slower sender leaves them; 0 by default.
    void set_gap_bits(unsigned bits) { gap_bits_ = bits; }

    // Queues frames to send; they follow one another with the gap set (none by default).
    void send(std::span<const uint8_t> bytes);
    void send(std::string_view text);
    void send_word(uint16_t value); // up to 9 data bits
    void send_faulty(uint16_t value, FrameFault fault);
    // Holds the line low for `bit_times` bits, then one bit of mark.
    void send_break(unsigned bit_times);
    // Line noise: `glitches` low pulses of 1/16 to 3/2 bit at pseudo-random places (from `seed`)
    // over `bit_times` bits of idle line, then one bit of mark.
    void send_noise(unsigned bit_times, unsigned glitches, uint32_t seed);
    // Nothing queued and the last frame's stop bits are out.
    bool idle() const { return !sending_ && queue_.empty(); }
    // Frames waiting behind the one on the line.
    size_t queued() const { return queue_.size(); }
    // High from the first start bit of a burst to the end of its last stop bit (an RS-485 peer
    // enables its driver with it).
    Signal& transmitting() { return transmitting_; }

    // Hardware flow control: the peer drives `rts` (low: ready to receive) and sends only while
    // `cts` is low. Either may be null.
    void attach_flow_control(Net* rts, Net* cts);
    void set_rts_ready(bool ready);

    // Sends back every frame it receives (the value, with the peer's own framing), after `delay`.
    void set_echo(bool on, cycles_t delay = 0);
    // Sends `bytes` at virtual time `at` (now if passed); steps may be given in any order.
    void send_at(cycles_t at, std::string bytes);
    // Sends `text` over and over, back to back, `count` frames in all (0: without end). Every
    // `fault_every`-th frame (0: none) carries `fault`, or is a break of 2 frames' length when
    // `as_break`.
    void start_text(std::string text, uint64_t count = 0, unsigned fault_every = 0,
                    FrameFault fault = FrameFault::NONE, bool as_break = false);
    void stop_text();
    uint64_t text_sent() const { return text_sent_; }

    // Called for every frame received.
    void on_receive(std::function<void(const SerialFrame&)> callback) { callback_ = std::move(callback); }
    // The frames received since the last call.
    std::vector<SerialFrame> take_received() { return std::exchange(received_, {}); }
    // Whether received frames are kept for take_received() and take_text() (by default they are).
    // A peer whose frames only go to on_receive() turns it off: the list would grow without end.
    void set_keep_received(bool keep) { keep_received_ = keep; }
    // The values of the frames received since the last call, as text.
    std::string take_text();
    // The last time anything happened on the RX line (an edge or the end of a frame), 0 if never.
    cycles_t last_activity() const { return last_activity_; }

  private:
    enum class ItemKind : uint8_t { DATA, BREAK, NOISE };
    struct Item {
        ItemKind kind = ItemKind::DATA;
        uint16_t value = 0;
        FrameFault fault = FrameFault::NONE;
        unsigned bits = 0; // break and noise length
        unsigned glitches = 0;
        uint32_t seed = 0;
    };

    void enqueue(const Item& item);
    void begin_burst();
    cycles_t tx_at(uint64_t subs) const;
    void tx_start_frame();
    void tx_step();
    void tx_frame_done();
    bool cts_holds() const;
    void build_frame(const Item& item);
    void text_refill();
    void rx_edge(bool level);
    void rx_begin(cycles_t t);
    void rx_check_start();
    void rx_complete();
    bool rx_level_at(cycles_t t) const;
    cycles_t rx_at(uint64_t sixteenths) const;
    unsigned stop_sixteenths() const;

    std::string name_;
    Scheduler& scheduler_;
    Net& tx_;
    Net& rx_;
    Net::DriverId driver_;
    SerialFormat format_;
    unsigned gap_bits_ = 0;

    // transmitter: a burst starts at burst_start_; burst_sub_ 32nds of a bit of it have passed at
    // the start of the current frame.
    std::deque<Item> queue_;
    bool sending_ = false;
    bool waiting_cts_ = false;
    cycles_t burst_start_ = 0;
    uint64_t burst_sub_ = 0;
    uint32_t burst_baud_ = 0;
    std::vector<std::pair<uint64_t, bool>> frame_; // (32nds of a bit from the frame start, level)
    uint64_t frame_end_ = 0;
    size_t step_ = 0;
    Scheduler::EventId tx_event_ = 0;
    Signal transmitting_{false};

    // flow control
    Net* rts_ = nullptr;
    Net* cts_ = nullptr;
    Net::DriverId rts_driver_ = 0;
    bool rts_ready_ = true;

    // behaviours
    bool echo_ = false;
    cycles_t echo_delay_ = 0;
    bool text_on_ = false;
    std::string text_;
    size_t text_pos_ = 0;
    uint64_t text_count_ = 0;
    uint64_t text_sent_ = 0;
    unsigned text_fault_every_ = 0;
    FrameFault text_fault_ = FrameFault::NONE;
    bool text_as_break_ = false;

    // receiver
    bool rx_busy_ = false;
    SerialFormat rx_format_;
    cycles_t rx_start_ = 0;
    LineEdges rx_edges_;
    LineEdges rx_spare_; // empty; keeps its capacity for rx_edges_
    Scheduler::EventId rx_event_ = 0;
    std::function<void(const SerialFrame&)> callback_;
    std::vector<SerialFrame> received_;
    bool keep_received_ = true;
    cycles_t last_activity_ = 0;
    std::shared_ptr<SerialPeer*> self_;
};

} // namespace qxsim
