#include "sim/devices/serial_peer.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace qxsim {

namespace {

void check_format(const SerialFormat& f) {
    if (f.baud == 0 || f.data_bits < 5 || f.data_bits > 9) {
        throw std::invalid_argument("SerialPeer: unsupported format");
    }
}

bool parity_bit(uint16_t value, Parity parity) {
    const bool odd_ones = std::popcount(unsigned(value)) & 1;
    switch (parity) {
    case Parity::EVEN:
        return odd_ones;
    case Parity::ODD:
        return !odd_ones;
    case Parity::MARK:
        return true;
    default:
        return false;
    }
}

} // namespace

SerialPeer::SerialPeer(std::string name, Scheduler& scheduler, Net& tx, Net& rx, SerialFormat format)
    : name_(std::move(name)), scheduler_(scheduler), tx_(tx), rx_(rx), driver_(tx.add_driver(name_)),
      format_(format), self_(std::make_shared<SerialPeer*>(this)) {
    check_format(format_);
    // A UART output idles at mark.
    tx_.drive(driver_, Drive::HIGH);
    std::weak_ptr<SerialPeer*> self = self_;
    rx_.on_change([self](bool level) {
        if (auto p = self.lock()) {
            (*p)->rx_edge(level);
        }
    });
}

SerialPeer::~SerialPeer() {
    self_.reset();
    if (tx_event_) {
        scheduler_.cancel(tx_event_);
    }
    if (rx_event_) {
        scheduler_.cancel(rx_event_);
    }
}

void SerialPeer::set_format(const SerialFormat& format) {
    check_format(format);
    format_ = format;
}

unsigned SerialPeer::stop_halves() const {
    switch (format_.stop_bits) {
    case StopBits::ONE_AND_HALF:
        return 3;
    case StopBits::TWO:
        return 4;
    default:
        return 2;
    }
}

// --- transmitter ---------------------------------------------------------------------------------------

void SerialPeer::send(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        send_word(b);
    }
}

void SerialPeer::send(std::string_view text) {
    for (char c : text) {
        send_word(uint8_t(c));
    }
}

void SerialPeer::send_word(uint16_t value) {
    queue_.push_back(Item{value, 0});
    if (!sending_) {
        sending_ = true;
        burst_start_ = scheduler_.time();
        burst_halves_ = 0;
        burst_baud_ = format_.baud;
        tx_start_frame();
    }
}

void SerialPeer::send_break(unsigned bit_times) {
    queue_.push_back(Item{0, std::max(1u, bit_times)});
    if (!sending_) {
        sending_ = true;
        burst_start_ = scheduler_.time();
        burst_halves_ = 0;
        burst_baud_ = format_.baud;
        tx_start_frame();
    }
}

cycles_t SerialPeer::tx_at(uint64_t halves) const {
    const uint64_t h = burst_halves_ + halves;
    return burst_start_ + (h * TICKS_PER_SECOND + burst_baud_) / (2 * uint64_t(burst_baud_));
}

void SerialPeer::tx_start_frame() {
    if (format_.baud != burst_baud_) {
        // A new rate starts a new burst at this frame boundary.
        burst_start_ = scheduler_.time();
        burst_halves_ = 0;
        burst_baud_ = format_.baud;
    }
    const Item item = queue_.front();
    queue_.pop_front();
    frame_.clear();
    frame_.emplace_back(0, false);
    if (item.break_bits) {
        frame_.emplace_back(2 * uint64_t(item.break_bits), true);
        frame_halves_ = 2 * uint64_t(item.break_bits) + 2;
    } else {
        const unsigned n = format_.data_bits;
        const uint16_t value = item.value & ((1u << n) - 1);
        uint64_t h = 2;
        for (unsigned i = 0; i < n; ++i, h += 2) {
            frame_.emplace_back(h, (value >> i) & 1);
        }
        if (format_.parity != Parity::NONE) {
            frame_.emplace_back(h, parity_bit(value, format_.parity));
            h += 2;
        }
        frame_.emplace_back(h, true);
        frame_halves_ = h + stop_halves();
    }
    step_ = 0;
    tx_step();
}

void SerialPeer::tx_step() {
    tx_event_ = 0;
    const cycles_t t = scheduler_.time();
    bool level = tx_.drive_of(driver_) == Drive::HIGH;
    while (step_ < frame_.size() && tx_at(frame_[step_].first) <= t) {
        level = frame_[step_].second;
        tx_.drive(driver_, level ? Drive::HIGH : Drive::LOW);
        ++step_;
    }
    while (step_ < frame_.size() && frame_[step_].second == level) {
        ++step_;
    }
    if (step_ < frame_.size()) {
        tx_event_ = scheduler_.schedule_at(tx_at(frame_[step_].first), [this] { tx_step(); });
        return;
    }
    tx_event_ = scheduler_.schedule_at(tx_at(frame_halves_), [this] {
        tx_event_ = 0;
        burst_halves_ += frame_halves_;
        if (queue_.empty()) {
            sending_ = false;
            return;
        }
        tx_start_frame();
    });
}

// --- receiver --------------------------------------------------------------------------------------------

cycles_t SerialPeer::rx_at(uint64_t sixteenths) const {
    const uint64_t baud = rx_format_.baud;
    return rx_start_ + (sixteenths * TICKS_PER_SECOND + 8 * baud) / (16 * baud);
}

bool SerialPeer::rx_level_at(cycles_t t) const { return level_at(rx_edges_, t); }

void SerialPeer::rx_edge(bool level) {
    const cycles_t t = scheduler_.time();
    last_activity_ = std::max(last_activity_, t);
    if (rx_busy_) {
        rx_edges_.emplace_back(t, level);
        return;
    }
    if (!level) {
        rx_begin(t);
    }
}

void SerialPeer::rx_begin(cycles_t t) {
    rx_format_ = format_;
    rx_busy_ = true;
    rx_start_ = t;
    rx_edges_.clear();
    rx_edges_.emplace_back(t, false);
    rx_event_ = scheduler_.schedule_at(rx_at(9), [this] { rx_check_start(); });
}

void SerialPeer::rx_check_start() {
    rx_event_ = 0;
    if (rx_level_at(rx_at(8))) {
        // A glitch, not a start bit.
        rx_busy_ = false;
        const auto last = rx_edges_.back();
        rx_edges_.clear();
        if (!last.second && last.first > rx_start_) {
            rx_begin(last.first);
        }
        return;
    }
    const unsigned bits = rx_format_.data_bits + (rx_format_.parity != Parity::NONE ? 1 : 0);
    rx_event_ = scheduler_.schedule_at(rx_at(16 * (1 + bits) + 9), [this] { rx_complete(); });
}

void SerialPeer::rx_complete() {
    rx_event_ = 0;
    const unsigned n = rx_format_.data_bits;
    SerialFrame frame;
    for (unsigned i = 0; i < n; ++i) {
        if (rx_level_at(rx_at(16 * (1 + i) + 8))) {
            frame.value |= uint16_t(1u << i);
        }
    }
    unsigned stop_bit = 1 + n;
    if (rx_format_.parity != Parity::NONE) {
        frame.parity_error =
            rx_level_at(rx_at(16 * (1 + n) + 8)) != parity_bit(frame.value, rx_format_.parity);
        ++stop_bit;
    }
    const cycles_t stop_sample = rx_at(16 * stop_bit + 8);
    frame.framing_error = !rx_level_at(stop_sample);
    frame.time = stop_sample;
    last_activity_ = std::max(last_activity_, stop_sample);
    // The frame's edges leave the list; the next frame's list reuses the storage of an earlier
    // one (this runs for every frame received, so it should not allocate each time).
    std::vector<std::pair<cycles_t, bool>> edges;
    edges.swap(rx_edges_);
    rx_edges_.swap(rx_spare_);
    rx_edges_.clear();
    rx_busy_ = false;
    received_.push_back(frame);
    if (callback_) {
        callback_(frame);
    }
    // The next start bit may already have begun.
    for (size_t i = 0; i < edges.size(); ++i) {
        if (edges[i].first > stop_sample && !edges[i].second) {
            rx_begin(edges[i].first);
            rx_edges_.insert(rx_edges_.end(), edges.begin() + long(i) + 1, edges.end());
            break;
        }
    }
    edges.clear();
    rx_spare_.swap(edges);
}

std::string SerialPeer::take_text() {
    std::string text;
    for (const auto& f : received_) {
        text.push_back(char(f.value));
    }
    received_.clear();
    return text;
}

} // namespace qxsim
