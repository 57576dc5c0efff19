#include "sim/devices/serial_peer.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <stdexcept>

namespace qxsim {

namespace {

// The transmitter's time unit: a 32nd of a bit, fine enough for a glitch between the receiver's
// three samples (at 7/16, 8/16 and 9/16 of a bit).
constexpr uint64_t SUB = 32;

void check_format(const SerialFormat& f) {
    if (f.baud == 0 || f.data_bits < 5 || f.data_bits > 9) {
        throw std::invalid_argument("SerialPeer: unsupported format");
    }
}

// xorshift32: the same seed gives the same noise on every run.
uint32_t next_random(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

} // namespace

bool serial_parity_bit(uint16_t value, Parity parity) {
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

bool parse_framing(const std::string& text, SerialFormat& format) {
    if (text.size() < 3 || text[0] < '5' || text[0] > '9') {
        return false;
    }
    SerialFormat f = format;
    f.data_bits = unsigned(text[0] - '0');
    switch (std::toupper(static_cast<unsigned char>(text[1]))) {
    case 'N':
        f.parity = Parity::NONE;
        break;
    case 'E':
        f.parity = Parity::EVEN;
        break;
    case 'O':
        f.parity = Parity::ODD;
        break;
    case 'M':
        f.parity = Parity::MARK;
        break;
    case 'S':
        f.parity = Parity::SPACE;
        break;
    default:
        return false;
    }
    const std::string stop = text.substr(2);
    if (stop == "1") {
        f.stop_bits = StopBits::ONE;
    } else if (stop == "1.5") {
        f.stop_bits = StopBits::ONE_AND_HALF;
    } else if (stop == "2") {
        f.stop_bits = StopBits::TWO;
    } else {
        return false;
    }
    format = f;
    return true;
}

SerialPeer::SerialPeer(std::string name, Scheduler& scheduler, Net& tx, Net& rx, SerialFormat format)
    : name_(std::move(name)), scheduler_(scheduler), tx_(tx), rx_(rx), driver_(tx.add_driver(name_)),
      format_(format), self_(std::make_shared<SerialPeer*>(this)) {
    check_format(format_);
    // A UART output idles at mark.
    tx_.drive(driver_, Drive::HIGH);
    // The listeners outlive the peer on the nets: they hold the cell the destructor empties.
    std::shared_ptr<SerialPeer*> self = self_;
    rx_.on_change([self](bool level) {
        if (SerialPeer* p = *self) {
            p->rx_edge(level);
        }
    });
}

SerialPeer::~SerialPeer() {
    *self_ = nullptr;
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

unsigned SerialPeer::stop_sixteenths() const {
    switch (format_.stop_bits) {
    case StopBits::ONE_AND_HALF:
        return 24;
    case StopBits::TWO:
        return 32;
    default:
        return 16;
    }
}

// --- flow control and behaviours ---------------------------------------------------------------------

void SerialPeer::attach_flow_control(Net* rts, Net* cts) {
    rts_ = rts;
    cts_ = cts;
    if (rts_) {
        rts_driver_ = rts_->add_driver(name_ + " RTS");
        set_rts_ready(rts_ready_);
    }
    if (cts_) {
        std::shared_ptr<SerialPeer*> self = self_;
        cts_->on_change([self](bool level) {
            SerialPeer* p = *self;
            if (!p || level || !p->waiting_cts_) {
                return;
            }
            // nCTS went low: the held frame goes now.
            p->waiting_cts_ = false;
            if (!p->queue_.empty()) {
                p->begin_burst();
            }
        });
    }
}

void SerialPeer::set_rts_ready(bool ready) {
    rts_ready_ = ready;
    if (rts_) {
        rts_->drive(rts_driver_, ready ? Drive::LOW : Drive::HIGH);
    }
}

bool SerialPeer::cts_holds() const {
    return cts_ && cts_->level();
}

void SerialPeer::set_echo(bool on, cycles_t delay) {
    echo_ = on;
    echo_delay_ = delay;
}

void SerialPeer::send_at(cycles_t at, std::string bytes) {
    const cycles_t when = std::max(at, scheduler_.time());
    // The event may outlive the peer: it holds only a weak reference.
    std::shared_ptr<SerialPeer*> self = self_;
    scheduler_.schedule_at(when, [self, bytes = std::move(bytes)] {
        if (SerialPeer* p = *self) {
            p->send(bytes);
        }
    });
}

void SerialPeer::start_text(std::string text, uint64_t count, unsigned fault_every, FrameFault fault,
                            bool as_break) {
    if (text.empty()) {
        throw std::invalid_argument("SerialPeer: empty text");
    }
    text_on_ = true;
    text_ = std::move(text);
    text_pos_ = 0;
    text_count_ = count;
    text_sent_ = 0;
    text_fault_every_ = fault_every;
    text_fault_ = fault;
    text_as_break_ = as_break;
    text_refill();
}

void SerialPeer::stop_text() {
    text_on_ = false;
}

// Keeps two frames queued behind the one on the line, so the text goes out back to back without
// the queue growing.
void SerialPeer::text_refill() {
    while (text_on_ && queue_.size() < 2) {
        if (text_count_ && text_sent_ >= text_count_) {
            text_on_ = false;
            return;
        }
        ++text_sent_;
        Item item;
        item.value = uint8_t(text_[text_pos_]);
        text_pos_ = (text_pos_ + 1) % text_.size();
        if (text_fault_every_ && text_sent_ % text_fault_every_ == 0) {
            if (text_as_break_) {
                item.kind = ItemKind::BREAK;
                item.bits = 2 * (2 + format_.data_bits);
            } else {
                item.fault = text_fault_;
            }
        }
        enqueue(item);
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
    send_faulty(value, FrameFault::NONE);
}

void SerialPeer::send_faulty(uint16_t value, FrameFault fault) {
    Item item;
    item.value = value;
    item.fault = fault;
    enqueue(item);
}

void SerialPeer::send_break(unsigned bit_times) {
    Item item;
    item.kind = ItemKind::BREAK;
    item.bits = std::max(1u, bit_times);
    enqueue(item);
}

void SerialPeer::send_noise(unsigned bit_times, unsigned glitches, uint32_t seed) {
    Item item;
    item.kind = ItemKind::NOISE;
    item.bits = std::max(1u, bit_times);
    item.glitches = glitches;
    item.seed = seed ? seed : 1;
    enqueue(item);
}

void SerialPeer::enqueue(const Item& item) {
    queue_.push_back(item);
    if (!sending_ && !waiting_cts_) {
        begin_burst();
    }
}

void SerialPeer::begin_burst() {
    sending_ = true;
    burst_start_ = scheduler_.time();
    burst_sub_ = 0;
    burst_baud_ = format_.baud;
    transmitting_.set(true);
    tx_start_frame();
}

cycles_t SerialPeer::tx_at(uint64_t subs) const {
    const uint64_t s = burst_sub_ + subs;
    return burst_start_ + (s * TICKS_PER_SECOND + SUB / 2 * burst_baud_) / (SUB * uint64_t(burst_baud_));
}

void SerialPeer::tx_start_frame() {
    if (cts_holds()) {
        // A UART looks at CTS before each frame; the burst ends here and a new one starts when
        // nCTS falls.
        sending_ = false;
        waiting_cts_ = true;
        transmitting_.set(false);
        return;
    }
    if (format_.baud != burst_baud_) {
        // A new rate starts a new burst at this frame boundary.
        burst_start_ = scheduler_.time();
        burst_sub_ = 0;
        burst_baud_ = format_.baud;
    }
    const Item item = queue_.front();
    queue_.pop_front();
    build_frame(item);
    step_ = 0;
    tx_step();
}

void SerialPeer::build_frame(const Item& item) {
    frame_.clear();
    switch (item.kind) {
    case ItemKind::BREAK:
        frame_.emplace_back(0, false);
        frame_.emplace_back(SUB * item.bits, true);
        frame_end_ = SUB * (item.bits + 1);
        return;
    case ItemKind::NOISE: {
        // Low pulses of 2 to 48 32nds of a bit, each followed by at least two 32nds of mark.
        uint32_t state = item.seed;
        const uint64_t span = SUB * item.bits;
        std::vector<uint64_t> starts;
        for (unsigned i = 0; i < item.glitches; ++i) {
            starts.push_back(next_random(state) % span);
        }
        std::sort(starts.begin(), starts.end());
        uint64_t free_from = 0;
        for (uint64_t at : starts) {
            at = std::max(at, free_from);
            const uint64_t width = 2 + next_random(state) % 47;
            if (at + width >= span) {
                break;
            }
            frame_.emplace_back(at, false);
            frame_.emplace_back(at + width, true);
            free_from = at + width + 2;
        }
        frame_end_ = span + SUB;
        return;
    }
    case ItemKind::DATA:
        break;
    }
    frame_.emplace_back(0, false);
    const unsigned n = format_.data_bits;
    const uint16_t value = item.value & ((1u << n) - 1);
    uint64_t at = SUB;
    for (unsigned i = 0; i < n; ++i, at += SUB) {
        const bool bit = (value >> i) & 1;
        frame_.emplace_back(at, bit);
        if (i == 0 && item.fault == FrameFault::NOISE) {
            // Inverted for one 32nd around the middle sample only, so the majority keeps the bit.
            frame_.emplace_back(at + SUB / 2 - 1, !bit);
            frame_.emplace_back(at + SUB / 2 + 1, bit);
        }
    }
    if (format_.parity != Parity::NONE) {
        const bool parity = serial_parity_bit(value, format_.parity);
        frame_.emplace_back(at, item.fault == FrameFault::PARITY ? !parity : parity);
        at += SUB;
    }
    const uint64_t stop = SUB * stop_sixteenths() / 16;
    if (item.fault == FrameFault::FRAMING) {
        // The stop bit low for a whole bit, then the stop bits the format asks for.
        frame_.emplace_back(at, false);
        at += SUB;
    }
    frame_.emplace_back(at, true);
    frame_end_ = at + stop + SUB * gap_bits_;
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
    tx_event_ = scheduler_.schedule_at(tx_at(frame_end_), [this] { tx_frame_done(); });
}

void SerialPeer::tx_frame_done() {
    tx_event_ = 0;
    burst_sub_ += frame_end_;
    text_refill();
    if (queue_.empty()) {
        sending_ = false;
        transmitting_.set(false);
        return;
    }
    tx_start_frame();
}

// --- receiver --------------------------------------------------------------------------------------------

cycles_t SerialPeer::rx_at(uint64_t sixteenths) const {
    const uint64_t baud = rx_format_.baud;
    return rx_start_ + (sixteenths * TICKS_PER_SECOND + 8 * baud) / (16 * baud);
}

bool SerialPeer::rx_level_at(cycles_t t) const {
    return level_at(rx_edges_, t);
}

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
    // The samples come in time order: one walk over the edges gives the level at each of them, as
    // level_at() would from the start of the list.
    size_t next_edge = 0;
    bool line = true;
    const auto level_then = [&](cycles_t t) {
        while (next_edge < rx_edges_.size() && rx_edges_[next_edge].first <= t) {
            line = rx_edges_[next_edge].second;
            ++next_edge;
        }
        return line;
    };
    for (unsigned i = 0; i < n; ++i) {
        if (level_then(rx_at(16 * (1 + i) + 8))) {
            frame.value |= uint16_t(1u << i);
        }
    }
    unsigned stop_bit = 1 + n;
    if (rx_format_.parity != Parity::NONE) {
        frame.parity_error =
            level_then(rx_at(16 * (1 + n) + 8)) != serial_parity_bit(frame.value, rx_format_.parity);
        ++stop_bit;
    }
    const cycles_t stop_sample = rx_at(16 * stop_bit + 8);
    frame.framing_error = !level_then(stop_sample);
    frame.time = stop_sample;
    last_activity_ = std::max(last_activity_, stop_sample);
    // The frame's edges leave the list; the next frame's list reuses the storage of an earlier
    // one (this runs for every frame received, so it should not allocate each time).
    std::vector<std::pair<cycles_t, bool>> edges;
    edges.swap(rx_edges_);
    rx_edges_.swap(rx_spare_);
    rx_edges_.clear();
    rx_busy_ = false;
    if (keep_received_) {
        received_.push_back(frame);
    }
    if (callback_) {
        callback_(frame);
    }
    // An echo device sends back what its UART gave it; a break or a broken frame is not a character.
    if (echo_ && !frame.framing_error) {
        if (echo_delay_ == 0) {
            send_word(frame.value);
        } else {
            const uint16_t value = frame.value;
            std::shared_ptr<SerialPeer*> self = self_;
            scheduler_.schedule_at(scheduler_.time() + echo_delay_, [self, value] {
                if (SerialPeer* p = *self) {
                    p->send_word(value);
                }
            });
        }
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
