// The detection table of the serial modes' detect command, on virtual time: a peer on the UART pins
// sends text or random bytes at each standard rate and a few odd ones, with 5 to 8 data bits and each
// parity; per cell, whether the configuration offered at the end is right, wrong or missing, and after
// how many words the last report appeared. The cells run in child processes, one board each, on every core.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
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

const uint32_t RATES[] = {1200,   1800,   2400,   4800,   9600,   19200,  38400,  57600,
                          115200, 230400, 460800, 576000, 921600, 100000, 250000};
const Parity PARITIES[] = {Parity::NONE, Parity::EVEN, Parity::ODD, Parity::MARK, Parity::SPACE};
const char PARITY_LETTERS[] = "NEOMS";
constexpr unsigned WORDS = 240; // sent per cell

const std::string TEXT = "Hello World! The quick brown fox jumps over the lazy dog. 0123456789\r\n";

enum class Verdict : uint8_t { RIGHT, WRONG, UNDECIDED };

// What the peer sends: the text back to back, random bytes back to back, or the text with idle bits
// after each frame, as a slower sender or a person typing leaves them.
struct Source {
    const char* name;
    bool random;
    unsigned gap_bits;
};
const Source SOURCES[] = {{"text", false, 0}, {"random bytes", true, 0}, {"text, 4 idle bits after each frame", false, 4}};

struct Cell {
    uint32_t rate = 0;
    unsigned bits = 8;
    unsigned parity = 0; // index into PARITIES
    unsigned source = 0; // index into SOURCES
};

struct Result {
    Verdict verdict = Verdict::UNDECIDED;
    uint32_t words = 0;   // words sent when the last report first appeared
    char report[32] = {}; // the configuration offered at the end ("9600 8N1"), empty when none
};

class DetectSession {
  public:
    explicit DetectSession(const qxsim::BoardOptions& options) : board_(options) {
        board_.on_console_output([this](uint8_t byte) { console_.push_back(char(byte)); });
        peer_ = std::make_unique<SerialPeer>("device", board_.scheduler(), board_.net("io5"), board_.net("io6"),
                                             SerialFormat{});
    }
    ~DetectSession() { peer_.reset(); }

    bool wait_for(const std::string& text, size_t from, cycles_t timeout = qxsim::ticks_from_ms(3000)) {
        return board_.run_until([&] { return console_.find(text, from) != std::string::npos; }, timeout);
    }
    bool boot() { return wait_for("\r\x1b[KHiZ: ", 0); }

    // The UART mode at 115200 8N1, from wherever the board is.
    bool enter_uart() {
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
        board_.console_type("115200\r8\r1\r2\r1\r1\r");
        return wait_for("\r\x1b[KUART: ", from);
    }

    Result run(const Cell& cell) {
        Result result;
        peer_->stop_text();
        board_.run_until([&] { return peer_->idle(); }, qxsim::ticks_from_ms(1000));
        if (!enter_uart()) {
            std::snprintf(result.report, sizeof result.report, "no mode");
            return result;
        }
        const Source& source = SOURCES[cell.source];
        peer_->set_format({cell.rate, cell.bits, PARITIES[cell.parity], StopBits::ONE});
        peer_->set_gap_bits(source.gap_bits);
        size_t from = console_.size();
        board_.console_type("d\r");
        if (!wait_for("press any key to exit\r\n", from)) {
            std::snprintf(result.report, sizeof result.report, "no start");
            return result;
        }
        std::string data = TEXT;
        if (source.random) {
            std::mt19937 rng(cell.rate * 131 + cell.bits * 7 + cell.parity);
            data.clear();
            for (unsigned i = 0; i < WORDS; ++i) {
                data.push_back(char(rng() & 0xff));
            }
        }
        peer_->start_text(data, WORDS);
        // Watch the reports while the words go out.
        const std::string marker = "\r\nnew UART configuration found: ";
        size_t seen = console_.size();
        std::string last;
        const cycles_t frame = qxsim::TICKS_PER_SECOND * (12 + source.gap_bits) / cell.rate;
        board_.run_until(
            [&] {
                for (;;) {
                    const size_t at = console_.find(marker, seen);
                    if (at == std::string::npos) {
                        break;
                    }
                    const size_t end = console_.find("\r\n", at + marker.size());
                    if (end == std::string::npos) {
                        break;
                    }
                    const std::string report = console_.substr(at + marker.size(), end - at - marker.size());
                    if (report != last) {
                        last = report;
                        result.words = uint32_t(peer_->text_sent());
                    }
                    seen = end;
                }
                return peer_->idle();
            },
            frame * (WORDS + 10) + qxsim::ticks_from_ms(100), qxsim::ticks_from_us(200));
        board_.run_for(qxsim::ticks_from_ms(5));
        from = console_.size();
        board_.console_type("k");
        board_.run_for(qxsim::ticks_from_ms(5));
        // The verdict is on the offer, which is what a user adopts with y.
        const std::string offer_marker = "press y to use configuration found: ";
        const size_t offer_at = console_.find(offer_marker, from);
        if (offer_at != std::string::npos) {
            const size_t start = offer_at + offer_marker.size();
            last = console_.substr(start, console_.find("\r\n", start) - start);
            board_.console_type("n");
        } else {
            last.clear();
        }
        wait_for("\r\x1b[KUART: ", from, qxsim::ticks_from_ms(1000));
        if (last.empty()) {
            return result;
        }
        std::snprintf(result.report, sizeof result.report, "%s", last.c_str());
        // Right: the framing, and a rate a receiver can work with (within 3 % of the line's); a rate
        // snapped to a standard one further off (250000 to 230400) is wrong however it is reached.
        char framing[16];
        std::snprintf(framing, sizeof framing, " %u%c1", cell.bits, PARITY_LETTERS[cell.parity]);
        const size_t space = last.find(' ');
        const double reported = space == std::string::npos ? 0.0 : std::strtod(last.c_str(), nullptr);
        const bool rate_ok = std::fabs(reported - cell.rate) <= 0.03 * cell.rate;
        result.verdict = rate_ok && last.substr(space == std::string::npos ? 0 : space) == framing ? Verdict::RIGHT
                                                                                                  : Verdict::WRONG;
        return result;
    }

  private:
    qxsim::QuorvexBoard board_;
    std::string console_;
    std::unique_ptr<SerialPeer> peer_;
};

std::vector<Cell> all_cells() {
    std::vector<Cell> cells;
    for (unsigned source = 0; source < std::size(SOURCES); ++source) {
        for (uint32_t rate : RATES) {
            for (unsigned bits = 5; bits <= 8; ++bits) {
                for (unsigned p = 0; p < 5; ++p) {
                    cells.push_back({rate, bits, p, source});
                }
            }
        }
    }
    return cells;
}

// Cell i goes to child i % jobs; each child writes (index, result) records to its pipe.
std::vector<Result> run_parallel(const qxsim::BoardOptions& options, const std::vector<Cell>& cells,
                                 unsigned jobs) {
    std::vector<Result> results(cells.size());
    std::vector<std::pair<pid_t, int>> children;
    for (unsigned j = 0; j < jobs; ++j) {
        int fds[2];
        if (pipe(fds) != 0) {
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            DetectSession session(options);
            const bool booted = session.boot();
            for (size_t i = j; i < cells.size(); i += jobs) {
                Result r;
                if (booted) {
                    r = session.run(cells[i]);
                }
                const uint32_t index = uint32_t(i);
                if (write(fds[1], &index, sizeof index) != sizeof index || write(fds[1], &r, sizeof r) != sizeof r) {
                    _exit(1);
                }
            }
            close(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    for (auto& [pid, fd] : children) {
        uint32_t index = 0;
        Result r;
        while (read(fd, &index, sizeof index) == sizeof index && read(fd, &r, sizeof r) == sizeof r) {
            if (index < results.size()) {
                results[index] = r;
            }
        }
        close(fd);
        waitpid(pid, nullptr, 0);
    }
    return results;
}

} // namespace

void detect_bench(const qxsim::BoardOptions& options) {
    const std::vector<Cell> cells = all_cells();
    const unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<Result> results = run_parallel(options, cells, jobs);
    std::printf("serial detect table (%u words a cell, 1 stop bit; cell: + right (framing, and rate within 3 %%), "
                "x wrong, . nothing reported; number: words sent when the last report appeared)\n",
                WORDS);
    size_t k = 0;
    for (const Source& source : SOURCES) {
        std::printf("  %s\n  %7s ", source.name, "");
        for (unsigned bits = 5; bits <= 8; ++bits) {
            for (unsigned p = 0; p < 5; ++p) {
                std::printf(" %u%c  ", bits, PARITY_LETTERS[p]);
            }
        }
        std::printf("\n");
        unsigned right = 0, wrong = 0, undecided = 0;
        std::map<std::string, std::vector<std::string>> wrong_reports; // framing -> what was reported
        for (uint32_t rate : RATES) {
            std::printf("  %7u ", rate);
            for (unsigned bits = 5; bits <= 8; ++bits) {
                for (unsigned p = 0; p < 5; ++p, ++k) {
                    const Result& r = results[k];
                    const char mark = r.verdict == Verdict::RIGHT ? '+' : r.verdict == Verdict::WRONG ? 'x' : '.';
                    if (r.verdict == Verdict::UNDECIDED) {
                        std::printf(" .   ");
                    } else {
                        std::printf(" %c%-3u", mark, std::min(r.words, 999u));
                    }
                    right += r.verdict == Verdict::RIGHT;
                    wrong += r.verdict == Verdict::WRONG;
                    undecided += r.verdict == Verdict::UNDECIDED;
                    if (r.verdict == Verdict::WRONG) {
                        const std::string framing = std::to_string(bits) + PARITY_LETTERS[p];
                        std::string got = r.report;
                        auto& list = wrong_reports[framing];
                        // The framing part only, unless the rate is what went wrong.
                        const size_t space = got.find(' ');
                        if (space != std::string::npos &&
                            std::fabs(std::strtod(got.c_str(), nullptr) - rate) <= 0.03 * rate) {
                            got = got.substr(space + 1);
                        }
                        if (std::find(list.begin(), list.end(), got) == list.end()) {
                            list.push_back(got);
                        }
                    }
                }
            }
            std::printf("\n");
        }
        std::printf("  %s: %u right, %u wrong, %u nothing reported of %zu cells\n", source.name,
                    right, wrong, undecided, std::size(RATES) * 20);
        std::printf("  reported instead:");
        for (const auto& [framing, list] : wrong_reports) {
            std::printf(" %s->", framing.c_str());
            for (size_t i = 0; i < list.size() && i < 4; ++i) {
                std::printf("%s%s", i ? "|" : "", list[i].c_str());
            }
            if (list.size() > 4) {
                std::printf("|...");
            }
        }
        std::printf("\n");
    }
}

} // namespace qxbench
