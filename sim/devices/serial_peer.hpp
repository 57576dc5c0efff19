#pragma once
// A serial device at the other end of a UART line (a terminal, a target board, a USB-serial adapter):
// it drives its TX net with frames at its own baud rate and framing, and decodes what arrives on its
// RX net. Bit edges are computed from the start of the burst of back-to-back frames in half bits, so a
// rate such as 921600 baud (78.125 ticks a bit) keeps exact fractional timing over any length.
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

// One frame the peer received.
struct SerialFrame {
    uint16_t value = 0;         // the data bits, parity not included
    bool framing_error = false; // the stop bit was low
    bool parity_error = false;
    cycles_t time = 0; // when the stop bit was sampled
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

    // Queues frames to send; they follow one another without gaps.
    void send(std::span<const uint8_t> bytes);
    void send(std::string_view text);
    void send_word(uint16_t value); // up to 9 data bits
    // Holds the line low for `bit_times` bits, then one bit of mark.
    void send_break(unsigned bit_times);
    // Nothing queued and the last frame's stop bits are out.
    bool idle() const { return !sending_ && queue_.empty(); }

    // Called for every frame received.
    void on_receive(std::function<void(const SerialFrame&)> callback) { callback_ = std::move(callback); }
    // The frames received since the last call.
    std::vector<SerialFrame> take_received() { return std::exchange(received_, {}); }
    // The values of the frames received since the last call, as text.
    std::string take_text();
    // The last time anything happened on the RX line (an edge or the end of a frame), 0 if never.
    cycles_t last_activity() const { return last_activity_; }

  private:
    struct Item {
        uint16_t value;
        unsigned break_bits; // 0 for a data frame
    };

    cycles_t tx_at(uint64_t halves) const;
    void tx_start_frame();
    void tx_step();
    void rx_edge(bool level);
    void rx_begin(cycles_t t);
    void rx_check_start();
    void rx_complete();
    bool rx_level_at(cycles_t t) const;
    cycles_t rx_at(uint64_t sixteenths) const;
    unsigned stop_halves() const;

    std::string name_;
    Scheduler& scheduler_;
    Net& tx_;
    Net& rx_;
    Net::DriverId driver_;
    SerialFormat format_;

    // transmitter: a burst starts at burst_start_; burst_halves_ half bits of it have passed at the
    // start of the current frame.
    std::deque<Item> queue_;
    bool sending_ = false;
    cycles_t burst_start_ = 0;
    uint64_t burst_halves_ = 0;
    uint32_t burst_baud_ = 0;
    std::vector<std::pair<uint64_t, bool>> frame_; // (half bits from the frame start, level)
    uint64_t frame_halves_ = 0;
    size_t step_ = 0;
    Scheduler::EventId tx_event_ = 0;

    // receiver
    bool rx_busy_ = false;
    SerialFormat rx_format_;
    cycles_t rx_start_ = 0;
    LineEdges rx_edges_;
    LineEdges rx_spare_; // empty; keeps its capacity for rx_edges_
    Scheduler::EventId rx_event_ = 0;
    std::function<void(const SerialFrame&)> callback_;
    std::vector<SerialFrame> received_;
    cycles_t last_activity_ = 0;
    std::shared_ptr<SerialPeer*> self_;
};

} // namespace qxsim
