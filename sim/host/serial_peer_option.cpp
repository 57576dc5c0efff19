/*
 * Turns the text of a serial peer option into a SerialPeerConfig and makes a peer on the board act
 * on it. The parser splits at commas, takes the first item apart into kind, port, baud and
 * framing, and fills a local config that reaches the caller only when everything was accepted.
 * start_serial_peer then builds a Runner, which attaches the peer and leaves the work to the peer
 * itself (echo, text), to a PeerPty, or to its own scheduler event (send, noise).
 */
#include "sim/host/serial_peer_option.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sim/host/peer_pty.hpp"

namespace qxsim {

namespace {

const char* const DEFAULT_TEXT = "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789\r\n";

// Empty parts are kept, so "a,,b" gives three parts and an empty text gives one. The result has at
// least one element, which is why the parser can use items[0] without a check.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) {
            return parts;
        }
        from = at + 1;
    }
}

// Takes digits only: no sign, space or hex prefix. The limit of 12 digits is tested before
// converting, so strtoull cannot overflow. A number above max still overwrites value, although the
// answer is false.
bool parse_number(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) {
        return false;
    }
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value <= max;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Stops at the first bad escape, a lone backslash at the end included, and leaves out partly
// filled.
bool unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i >= text.size()) {
            return false;
        }
        switch (text[i]) {
        case 'r':
            out.push_back('\r');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case 'x': {
            // i stands on the 'x' here. For \x2c the digits are 2 and 12, giving 2 * 16 + 12 = 44,
            // a comma; i += 2 then leaves i on the last digit for the loop to step past.
            const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                return false;
            }
            out.push_back(char(hi * 16 + lo));
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

} // namespace

// On an error peer stays untouched. Commas are split before escapes are decoded, so a comma inside
// data has to be written as \x2c.
std::string parse_serial_peer_option(const std::string& text, SerialPeerConfig& peer) {
    const std::string usage = "serial peer '" + text + "': ";
    const std::vector<std::string> items = split(text, ',');
    const size_t at = items[0].find('@');
    if (at == std::string::npos) {
        return usage + "expected KIND@PORT:BAUD:FRAMING, e.g. echo@uart:9600:7E1";
    }
    SerialPeerConfig s;
    const std::string kind = items[0].substr(0, at);
    if (kind == "echo") {
        s.kind = SerialPeerConfig::Kind::ECHO_BACK;
    } else if (kind == "send") {
        s.kind = SerialPeerConfig::Kind::SEND;
    } else if (kind == "text") {
        s.kind = SerialPeerConfig::Kind::TEXT;
    } else if (kind == "listen") {
        s.kind = SerialPeerConfig::Kind::LISTEN;
    } else if (kind == "noise") {
        s.kind = SerialPeerConfig::Kind::NOISE;
    } else if (kind == "pty") {
        s.kind = SerialPeerConfig::Kind::PTY;
    } else {
        return usage + "unknown kind '" + kind + "' (echo, send, text, listen, noise, pty)";
    }
    const std::vector<std::string> line = split(items[0].substr(at + 1), ':');
    if (line.size() != 3) {
        return usage + "expected PORT:BAUD:FRAMING after the '@'";
    }
    if (!parse_serial_port(line[0], s.port)) {
        return usage + "unknown port '" + line[0] + "' (uart, rs232, rs485)";
    }
    uint64_t baud = 0;
    if (!parse_number(line[1], 10'000'000, baud) || baud < 50) {
        return usage + "the baud rate is a number from 50 to 10000000";
    }
    s.format.baud = uint32_t(baud);
    if (!parse_framing(line[2], s.format)) {
        return usage + "the framing is data bits 5-9, parity N/E/O/M/S, stop bits 1/1.5/2, e.g. 8N1";
    }
    bool have_data = false;
    for (size_t i = 1; i < items.size(); ++i) {
        const std::string& item = items[i];
        const size_t eq = item.find('=');
        // Without '=', eq is npos and substr takes the whole item as the key. Only the first '='
        // splits, so data=a=b has the value a=b. has_value tells a bare flag from an empty value:
        // "rtscts=" is refused as unknown.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        const bool has_value = eq != std::string::npos;
        uint64_t n = 0;
        if (key == "rtscts" && !has_value) {
            s.options.flow_control = true;
        } else if (key == "pullup" && !has_value) {
            s.options.pull_up = true;
        } else if (key == "log" && !has_value) {
            s.log = true;
        } else if (key == "data" && has_value) {
            if (!unescape(value, s.data) || s.data.empty()) {
                return usage + "data takes text with the escapes \\r \\n \\t \\\\ \\xHH";
            }
            have_data = true;
        } else if ((key == "at" || key == "every" || key == "count" || key == "delay" ||
                    key == "fault-every") &&
                   has_value) {
            // fire() takes a remainder by fault_every, so 0 must be refused here.
            if (!parse_number(value, 1'000'000'000, n) || (key == "fault-every" && n == 0)) {
                return usage + key + " takes a number";
            }
            if (key == "at") {
                s.at_ms = n;
            } else if (key == "every") {
                s.every_ms = n;
            } else if (key == "count") {
                s.count = n;
            } else if (key == "delay") {
                s.delay_us = n;
            } else {
                s.fault_every = unsigned(n);
            }
        } else if (key == "fault" && has_value) {
            if (value == "parity") {
                s.fault = FrameFault::PARITY;
            } else if (value == "framing") {
                s.fault = FrameFault::FRAMING;
            } else if (value == "noise") {
                s.fault = FrameFault::NOISE;
            } else if (value == "break") {
                // A flag of its own, because a break replaces the character while the other faults
                // alter its frame. With both set, fire() sends the break.
                s.fault_break = true;
            } else {
                return usage + "fault is parity, framing, noise or break";
            }
        } else {
            return usage + "unknown option '" + item + "'";
        }
    }
    if (s.options.pull_up && s.port != SerialPort::UART) {
        return usage + "pullup is for the uart port";
    }
    if (s.kind == SerialPeerConfig::Kind::SEND && !have_data) {
        return usage + "send needs data=TEXT";
    }
    if (s.kind == SerialPeerConfig::Kind::TEXT && !have_data) {
        s.data = DEFAULT_TEXT;
    }
    peer = s;
    return "";
}

namespace {

// Holds the config by value but the scheduler and peer by reference, so both must outlive it. The
// receive callback and the scheduled event capture this, which is why the destructor has to undo
// them.
class Runner : public SerialPeerRunner {
  public:
    Runner(QuorvexBoard& board, const SerialPeerConfig& peer)
        : config_(peer), scheduler_(board.scheduler()),
          peer_(board.attach_serial_peer(peer.port, peer.format, peer.options)) {
        if (peer.kind == SerialPeerConfig::Kind::PTY) {
            pty_ = std::make_unique<PeerPty>(scheduler_, peer_);
            std::fprintf(stderr, "quorvex-sim: serial peer %s on %s\n", peer_.name().c_str(),
                         pty_->path().c_str());
        }
        peer_.on_receive([this](const SerialFrame& f) { received(f); });
        switch (peer.kind) {
        case SerialPeerConfig::Kind::ECHO_BACK:
            peer_.set_echo(true, ticks_from_us(peer.delay_us));
            break;
        case SerialPeerConfig::Kind::SEND:
        case SerialPeerConfig::Kind::NOISE:
            // at is a point in virtual time, not a delay from attaching; schedule() moves a point
            // already past to the present.
            schedule(ticks_from_ms(peer.at_ms));
            break;
        case SerialPeerConfig::Kind::TEXT:
            // fault_every is 1 by default, so 0 is passed in its place when no fault was chosen.
            peer_.start_text(peer.data, peer.count,
                             peer.fault_break || peer.fault != FrameFault::NONE ? peer.fault_every : 0,
                             peer.fault, peer.fault_break);
            break;
        case SerialPeerConfig::Kind::LISTEN:
        case SerialPeerConfig::Kind::PTY:
            break;
        }
    }
    ~Runner() override {
        if (event_) {
            scheduler_.cancel(event_);
        }
        peer_.on_receive(nullptr);
        peer_.set_echo(false);
        peer_.stop_text();
    }

  private:
    void received(const SerialFrame& f) {
        if (config_.log) {
            // Only printable ASCII is shown as itself: 0x41 gives 'A', 0x0d gives '.'.
            const char c = f.value >= 0x20 && f.value < 0x7F ? char(f.value) : '.';
            std::fprintf(stderr, "%s: 0x%02x '%c'%s%s\n", peer_.name().c_str(), unsigned(f.value), c,
                         f.framing_error ? " framing error" : "", f.parity_error ? " parity error" : "");
        }
        if (pty_) {
            pty_->received(f);
        }
    }
    void schedule(cycles_t at) {
        event_ = scheduler_.schedule_at(std::max(at, scheduler_.time()), [this] {
            // The event is spent once it fires; clearing the id first keeps the destructor from
            // cancelling one that is gone.
            event_ = 0;
            fire();
            // Without every, noise repeats each 100 ms while send gets 0 here and so fires once.
            const uint64_t every =
                config_.kind == SerialPeerConfig::Kind::NOISE && !config_.every_ms ? 100 : config_.every_ms;
            if (every) {
                schedule(scheduler_.time() + ticks_from_ms(every));
            }
        });
    }
    void fire() {
        if (config_.kind == SerialPeerConfig::Kind::NOISE) {
            peer_.send_noise(20, 6, ++seed_);
            return;
        }
        for (const char c : config_.data) {
            // The count runs on across repeats of the text. With data=abc and fault-every=2, the
            // first round spoils b (2), the second a (4) and c (6).
            ++sent_;
            const bool faulty = (config_.fault_break || config_.fault != FrameFault::NONE) &&
                                sent_ % config_.fault_every == 0;
            if (faulty && config_.fault_break) {
                peer_.send_break(2 * (2 + config_.format.data_bits));
            } else {
                peer_.send_faulty(uint8_t(c), faulty ? config_.fault : FrameFault::NONE);
            }
        }
    }

    SerialPeerConfig config_;
    Scheduler& scheduler_;
    SerialPeer& peer_;
    std::unique_ptr<PeerPty> pty_;
    Scheduler::EventId event_ = 0;
    uint64_t sent_ = 0;
    uint32_t seed_ = 0;
};

} // namespace

std::unique_ptr<SerialPeerRunner> start_serial_peer(QuorvexBoard& board, const SerialPeerConfig& peer) {
    return std::make_unique<Runner>(board, peer);
}

} // namespace qxsim
