#include "sim/host/console_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/devices/jumper.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/host/screen.hpp"

namespace qxsim {

namespace {

constexpr char CTRL_RIGHT_BRACKET = 0x1D;
constexpr char CTRL_BACKSLASH = 0x1C; // shows the screen; never typed into the console
// Starts a jumper command ("io4-io5" or "off", ended by Enter), read by the bridge, never typed
// into the console. Not Ctrl-J: that is the line feed some terminals send.
constexpr char CTRL_CARET = 0x1E;

// Reports why a run ended on standard error; returns the exit status for it.
int report_stop(QuorvexBoard& board) {
    switch (board.last_stop()) {
    case BoardStop::FAULT:
        std::fprintf(stderr, "quorvex-sim: firmware fault\n%s\n", board.fault_report().c_str());
        return EXIT_FIRMWARE_FAULT;
    case BoardStop::BOOTLOADER:
        std::fprintf(stderr, "quorvex-sim: %s\n", board.bootloader_report().c_str());
        return EXIT_BOOTLOADER;
    case BoardStop::TIME:
        break;
    }
    return EXIT_OK;
}

// Puts a terminal into raw mode for as long as it lives.
class RawMode {
  public:
    explicit RawMode(int fd) : fd_(fd) {
        if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        termios raw = saved_;
        cfmakeraw(&raw);
        active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~RawMode() {
        if (active_) {
            tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Writes everything, retrying short writes; false when the other side is gone.
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 10);
                continue;
            }
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Takes the screen keys out of what was typed and draws the screen for each.
std::string take_screen_keys(QuorvexBoard& board, std::string typed, int out_fd) {
    for (size_t key; (key = typed.find(CTRL_BACKSLASH)) != std::string::npos;) {
        typed.erase(key, 1);
        const Ssd1306* screen = board.screen();
        write_all(out_fd, screen ? "\r\n" + screen_art(screen->glass(), "\r\n")
                                 : std::string("\r\n(this board has no screen)\r\n"));
    }
    return typed;
}
// Takes the jumper commands out of what was typed (`entry` holds one being typed across reads,
// echoed locally) and moves the jumper for each one ended by Enter.
std::string take_jumper_keys(QuorvexBoard& board, const std::string& typed, int out_fd, std::optional<std::string>& entry) {
    std::string rest;
    for (const char c : typed) {
        if (!entry) {
            if (c == CTRL_CARET) {
                entry = "";
                write_all(out_fd, "\r\njumper (A-B or off): ");
            } else {
                rest.push_back(c);
            }
            continue;
        }
        if (c != '\r' && c != '\n') {
            entry->push_back(c);
            write_all(out_fd, std::string(1, c));
            continue;
        }
        std::string a, b;
        std::string message;
        if (*entry == "off") {
            board.jumper().disconnect();
        } else if (const std::string error = parse_jumper(*entry, a, b); !error.empty()) {
            message = error;
        } else {
            try {
                board.move_jumper(a, b);
            } catch (const std::invalid_argument& e) {
                message = e.what();
            }
        }
        write_all(out_fd, "\r\njumper: " + (message.empty() ? board.jumper().describe() : message) + "\r\n");
        entry.reset();
    }
    return rest;
}

// Follows the firmware's output far enough to know whether it stands between escape sequences,
// where a title update can go without cutting one in two.
class EscapeTracker {
  public:
    void feed(const std::string& bytes) {
        for (const char c : bytes) {
            step(static_cast<unsigned char>(c));
        }
    }
    bool between_sequences() const { return state_ == State::TEXT; }

  private:
    enum class State : uint8_t { TEXT, ESC, CSI, OSC, OSC_ESC };
    void step(unsigned char c) {
        switch (state_) {
        case State::TEXT:
            state_ = c == 0x1B ? State::ESC : State::TEXT;
            return;
        case State::ESC:
            state_ = c == '[' ? State::CSI : c == ']' ? State::OSC : State::TEXT;
            return;
        case State::CSI:
            if (c >= 0x40 && c <= 0x7E) {
                state_ = State::TEXT;
            }
            return;
        case State::OSC:
            state_ = c == 0x07 ? State::TEXT : c == 0x1B ? State::OSC_ESC : State::OSC;
            return;
        case State::OSC_ESC:
            state_ = c == '\\' ? State::TEXT : State::OSC;
            return;
        }
    }
    State state_ = State::TEXT;
};

// Runs the board in step with the wall clock (never ahead of it), moving bytes between the
// console and a host file descriptor. `quit` says whether a byte from the host ends the run.
int serve(QuorvexBoard& board, int in_fd, int out_fd, bool ctrl_bracket_quits, bool show_status = false) {
    std::string pending_output;
    EscapeTracker escapes;
    std::string title;
    std::optional<std::string> jumper_entry;
    board.on_console_output([&](uint8_t byte) { pending_output.push_back(char(byte)); });
    const auto start = std::chrono::steady_clock::now();
    const cycles_t virtual_start = board.now();
    const cycles_t slice = ticks_from_ms(1);
    for (;;) {
        if (board.run_for(slice) != BoardStop::TIME) {
            write_all(out_fd, pending_output);
            return report_stop(board);
        }
        if (!pending_output.empty()) {
            if (!write_all(out_fd, pending_output)) {
                return EXIT_OK;
            }
            escapes.feed(pending_output);
            pending_output.clear();
        }
        // The LEDs and the rails in the terminal's title (OSC 0), away from the console's own text.
        if (show_status && escapes.between_sequences()) {
            const std::string now = board.status_line();
            if (now != title) {
                title = now;
                write_all(out_fd, "\x1b]0;" + title + "\x07");
            }
        }
        // Sleep (while listening to the host) as long as virtual time is ahead of real time.
        const auto virtual_elapsed =
            std::chrono::microseconds((board.now() - virtual_start) / ticks_from_us(1));
        const auto real_elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        const int wait_ms = int(std::max<int64_t>(0, (virtual_elapsed - real_elapsed).count() / 1000));
        pollfd p{in_fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) > 0) {
            if (p.revents & POLLIN) {
                char buffer[256];
                const ssize_t n = read(in_fd, buffer, sizeof buffer);
                if (n == 0) {
                    return EXIT_OK;
                }
                if (n > 0) {
                    std::string typed(buffer, size_t(n));
                    if (ctrl_bracket_quits) {
                        typed = take_screen_keys(board, typed, out_fd);
                        typed = take_jumper_keys(board, typed, out_fd, jumper_entry);
                        const size_t quit = typed.find(CTRL_RIGHT_BRACKET);
                        if (quit != std::string::npos) {
                            board.console_type(typed.substr(0, quit));
                            return EXIT_OK;
                        }
                    }
                    board.console_type(typed);
                }
            } else if (p.revents & (POLLERR | POLLNVAL)) {
                return EXIT_OK;
            }
        }
    }
}

} // namespace

int run_terminal_console(QuorvexBoard& board) {
    std::fprintf(stderr, "quorvex-sim: UART console at 921600 8N1; press Ctrl-] to quit, Ctrl-\\ to show "
                         "the screen, Ctrl-^ to move the jumper wire\r\n");
    RawMode raw(STDIN_FILENO);
    return serve(board, STDIN_FILENO, STDOUT_FILENO, true, isatty(STDOUT_FILENO) != 0);
}

int run_pty_console(QuorvexBoard& board) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("quorvex-sim: pseudo-terminal");
        return EXIT_USAGE;
    }
    const char* path = ptsname(master);
    // Keeping the other side open means a client may come and go without the master seeing a
    // hang-up; raw mode there so that no line discipline touches the console's bytes.
    const int keep = open(path, O_RDWR | O_NOCTTY);
    RawMode raw(keep);
    std::printf("%s\n", path);
    std::fflush(stdout);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    const int status = serve(board, master, master, false);
    close(keep);
    close(master);
    return status;
}

int run_batch_console(QuorvexBoard& board, std::istream& input, std::ostream& output, uint32_t idle_ms) {
    board.on_console_output([&](uint8_t byte) { output.put(char(byte)); });
    const cycles_t idle = ticks_from_ms(idle_ms);
    // When the last typed byte's stop bit was out. The quiet period counts from the later of that
    // and the firmware's last output: an answer may not have begun when the line's last byte
    // arrives (a reset command cuts its own echo), and the next line must not be typed into that gap.
    cycles_t typed_at = 0;
    // Quiet: nothing on the console line for `idle`, and the firmware asleep waiting for input,
    // not in a timed wait (the start-up splash keeps the console silent for half a second before
    // the first prompt) nor between the end of one and the prompt it leads to.
    const auto quiet = [&] {
        return !board.console_typing() && board.waiting_for_input() &&
               board.now() - std::max(typed_at, board.console_last_activity()) >= idle;
    };
    // Waits for quiet; false when the firmware stopped.
    const auto wait_quiet = [&] {
        while (!quiet()) {
            if (board.run_for(ticks_from_us(100)) != BoardStop::TIME) {
                return false;
            }
        }
        return true;
    };
    const std::string script{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    bool running = wait_quiet();
    for (size_t i = 0; running && i < script.size(); ++i) {
        board.console_type(std::string(1, script[i]));
        while (running && board.console_typing()) {
            running = board.run_for(ticks_from_us(10)) == BoardStop::TIME;
        }
        typed_at = board.now();
        if (running && script[i] == '\r') {
            running = wait_quiet();
        }
    }
    if (running) {
        wait_quiet();
    }
    output.flush();
    return report_stop(board);
}

} // namespace qxsim
