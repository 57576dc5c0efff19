// Throughput of the serial modes, measured on virtual time with a serial peer on the UART pins:
// the highest baud rate at which receive (each display form) and transceive (both ways) lose
// nothing with a peer sending continuously, and the line rate reached by transmit.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/quorvex_board.hpp"
#include "sim/devices/serial_peer.hpp"

namespace qxbench {
namespace {

using qxsim::cycles_t;
using qxsim::Parity;
using qxsim::SerialFormat;
using qxsim::SerialPeer;
using qxsim::StopBits;

// (A requirement on a template parameter, so that a board without the member makes it false.)
template <typename Board> constexpr bool has_serial_ports = requires(Board& b) {
    b.usart3();
};
constexpr bool BOARD_HAS_SERIAL_PORTS = has_serial_ports<qxsim::QuorvexBoard>;

const uint32_t RATES[] = {9600,   19200,  38400,  57600,   115200,  230400,
                          460800, 576000, 921600, 1000000, 1500000, 2000000};

class SerialSession {
  public:
    explicit SerialSession(const qxsim::BoardOptions& options) : board_(options) {
        board_.on_console_output([this](uint8_t byte) { console_.push_back(char(byte)); });
        peer_ = std::make_unique<SerialPeer>("device", board_.scheduler(), board_.net("io5"),
                                             board_.net("io6"), SerialFormat{});
    }
    ~SerialSession() { peer_.reset(); }

    bool wait_for(const std::string& text, size_t from, cycles_t timeout = qxsim::ticks_from_ms(3000)) {
        return board_.run_until([&] { return console_.find(text, from) != std::string::npos; }, timeout);
    }
    bool boot() { return wait_for("\r\x1b[KHiZ: ", 0); }

    // Leaves any mode and enters the UART mode at `baud`, 8N1, no flow control, push-pull.
    bool enter_uart(uint32_t baud) {
        // Ctrl-D first (it leaves the mode of the last measurement), the HiZ prompt awaited.
        size_t from = console_.size();
        board_.console_type("\x04");
        if (!wait_for("\r\x1b[KHiZ: ", from)) {
            return false;
        }
        board_.run_for(qxsim::ticks_from_ms(1));
        from = console_.size();
        board_.console_type("mode uart\r");
        if (!wait_for("\r\x1b[Kbaud rate", from)) {
            return false;
        }
        board_.run_for(qxsim::ticks_from_ms(1));
        from = console_.size();
        board_.console_type(std::to_string(baud) + "\r8\r1\r2\r1\r1\r");
        peer_->set_format({baud, 8, Parity::NONE, StopBits::ONE});
        return wait_for("\r\x1b[KUART: ", from);
    }

    // Starts a streaming command and waits for its first line. The line is typed one key at a
    // time, each after the editor's echo of the last: the editor redraws the whole line for every
    // key, so a long line typed at the console's rate would overrun the input queue.
    bool start(const std::string& line, const std::string& first) {
        for (size_t n = 1; n <= line.size(); ++n) {
            const size_t at = console_.size();
            board_.console_type(line.substr(n - 1, 1));
            if (!wait_for(": " + line.substr(0, n), at)) {
                return false;
            }
        }
        const size_t from = console_.size();
        board_.console_type("\r");
        if (!wait_for(first, from)) {
            return false;
        }
        mark_ = console_.find(first, from) + first.size();
        return true;
    }
    // Ends it with `keys` and returns what it printed in between.
    std::string stop(const std::string& keys) {
        board_.run_until([&] { return peer_->idle(); }, qxsim::ticks_from_ms(5000));
        board_.run_for(qxsim::ticks_from_ms(20));
        const size_t end = console_.size();
        board_.console_type(keys);
        wait_for("\r\x1b[KUART: ", end);
        return console_.substr(mark_, end - mark_);
    }

    qxsim::QuorvexBoard& board() { return board_; }
    SerialPeer& peer() { return *peer_; }

  private:
    qxsim::QuorvexBoard board_;
    std::string console_;
    size_t mark_ = 0;
    std::unique_ptr<SerialPeer> peer_;
};

// Printable bytes, so that the character form shows each as one console character.
std::string stream_text(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text.push_back(char(0x21 + i % 94));
    }
    return text;
}

std::string shown(const std::string& sent, const char* form) {
    std::string out;
    char item[16];
    for (unsigned char c : sent) {
        if (std::string(form) == "hex") {
            std::snprintf(item, sizeof item, "%02x ", c);
        } else if (std::string(form) == "bin") {
            for (int b = 7; b >= 0; --b) {
                item[7 - b] = char('0' + ((c >> b) & 1));
            }
            item[8] = ' ';
            item[9] = '\0';
        } else {
            item[0] = char(c);
            item[1] = '\0';
        }
        out += item;
    }
    return out;
}

// Lists the rates at which nothing was lost and those at which something was.
void report_limit(const char* what, const std::vector<std::pair<uint32_t, bool>>& results) {
    std::string lossless, lossy;
    for (const auto& [rate, ok] : results) {
        std::string& list = ok ? lossless : lossy;
        if (!list.empty()) {
            list += ' ';
        }
        list += std::to_string(rate);
    }
    std::printf("serial %s: lossless at [%s] baud, loses bytes at [%s] baud\n", what, lossless.c_str(),
                lossy.c_str());
}

} // namespace

void serial_bench(const qxsim::BoardOptions& options) {
    if constexpr (!BOARD_HAS_SERIAL_PORTS) {
        std::printf("serial: the virtual board has no USART2/USART3 on their pins yet\n");
        return;
    } else {
        SerialSession s(options);
        if (!s.boot()) {
            std::printf("serial: no prompt\n");
            return;
        }
        const std::string stream = stream_text(2000);
        for (const char* form : {"", "hex", "bin"}) {
            std::vector<std::pair<uint32_t, bool>> results;
            for (uint32_t rate : RATES) {
                if (!s.enter_uart(rate) || !s.start(std::string("r ") + form, "press any key to exit\r\n")) {
                    results.emplace_back(rate, false);
                    continue;
                }
                s.peer().send(stream);
                results.emplace_back(rate, s.stop("k") == shown(stream, form));
            }
            const std::string what =
                std::string("receive ") + (form[0] ? form : "characters") + " (8N1, 2000 bytes)";
            report_limit(what.c_str(), results);
        }

        // transceive: the line into the console, the console into the line, and both at once.
        const std::string typed = stream_text(300);
        std::vector<std::pair<uint32_t, bool>> in, out, both;
        for (uint32_t rate : RATES) {
            for (int direction = 0; direction < 3; ++direction) {
                if (!s.enter_uart(rate) || !s.start("x", "press 5 times escape to exit\r\n")) {
                    continue;
                }
                s.peer().take_received();
                if (direction != 1) {
                    s.peer().send(stream);
                }
                if (direction != 0) {
                    s.board().console_type(typed);
                    s.board().run_until([&] { return !s.board().console_typing(); },
                                        qxsim::ticks_from_ms(5000));
                }
                const std::string printed = s.stop("\x1b\x1b\x1b\x1b\x1b");
                const bool line_ok = direction == 1 || printed == stream;
                // The first four escapes of the exit go out like any key.
                const bool keys_ok = direction == 0 || s.peer().take_text() == typed + "\x1b\x1b\x1b\x1b";
                (direction == 0 ? in : direction == 1 ? out : both).emplace_back(rate, line_ok && keys_ok);
            }
        }
        report_limit("transceive line to console (2000 bytes)", in);
        report_limit("transceive console to line (300 keys at 921600)", out);
        report_limit("transceive both ways at once", both);

        // transmit of a long text: bytes per second on the line against the line's byte rate.
        const std::string text = stream_text(200);
        for (uint32_t rate : {9600u, 115200u, 921600u, 2000000u}) {
            if (!s.enter_uart(rate)) {
                continue;
            }
            s.peer().take_received();
            if (!s.start("t " + text, "press any key to exit\r\n")) {
                continue;
            }
            s.stop("");
            const auto frames = s.peer().take_received();
            if (frames.size() != text.size()) {
                std::printf("serial transmit at %u baud: %zu of %zu bytes arrived\n", rate, frames.size(),
                            text.size());
                continue;
            }
            const double seconds =
                double(frames.back().time - frames.front().time) / double(qxsim::TICKS_PER_SECOND);
            const double bytes_per_s = double(frames.size() - 1) / seconds;
            std::printf("serial transmit of %zu bytes at %u baud: %.0f bytes/s on the line, %.1f %% of the "
                        "line's %.0f bytes/s\n",
                        text.size(), rate, bytes_per_s, 100.0 * bytes_per_s / (rate / 10.0), rate / 10.0);
        }
    }
}

} // namespace qxbench
