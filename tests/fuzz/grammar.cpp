#include "tests/fuzz/grammar.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>

namespace qxfuzz {

namespace {

constexpr char ESC = 0x1B;
constexpr char DEL = 0x7F;
constexpr char CTRL_C = 0x03;
constexpr char CTRL_D = 0x04;

constexpr std::string_view WORD_CHARS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:/=+!?#%&*()[]{}<>,;'\"`~^|$@\\";

void word(Rng& rng, std::string& out, uint32_t lo, uint32_t hi) {
    const uint32_t n = rng.range(lo, hi);
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(WORD_CHARS[rng.range(0, uint32_t(WORD_CHARS.size() - 1))]);
    }
}

// Spaces are the only separator of the command parser: vary them.
void spaces(Rng& rng, std::string& out, uint32_t max) {
    out.append(rng.range(0, max), ' ');
}

// --- the pieces ---------------------------------------------------------------------------

void make_word(Rng& rng, const Vocabulary&, std::string& out) {
    word(rng, out, 1, 10);
}

// A short printable line: the oracle checks its echo exactly.
void make_line(Rng& rng, const Vocabulary&, std::string& out) {
    const uint32_t words = rng.range(0, 4);
    for (uint32_t i = 0; i < words; ++i) {
        spaces(rng, out, i == 0 ? 1 : 2);
        word(rng, out, 1, 8);
    }
    out.push_back('\r');
}

void make_command(Rng& rng, const Vocabulary& vocab, std::string& out) {
    if (vocab.commands.empty()) {
        return;
    }
    spaces(rng, out, rng.chance(20) ? 3 : 0);
    out += rng.pick(vocab.commands);
    if (rng.chance(30)) {
        out.push_back(' ');
        word(rng, out, 1, 6);
    }
    if (rng.chance(10)) {
        out.push_back(' ');
    }
    out.push_back('\r');
}

// `mode` with odd arguments: known names with extra spaces, case changes, typos, tabs, long ones.
void make_mode(Rng& rng, const Vocabulary& vocab, std::string& out) {
    out += rng.chance(50) ? "mode" : "m";
    const std::string name = vocab.modes.empty() ? std::string("hiz") : rng.pick(vocab.modes);
    switch (rng.range(0, 9)) {
    case 0: // the list
        break;
    case 1:
        out += " ";
        out += name;
        break;
    case 2:
        out += "   ";
        out += name;
        break;
    case 3:
        out += " ";
        out += name;
        out += " ";
        break;
    case 4: {
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return char(std::toupper(c)); });
        out += " ";
        out += upper;
        break;
    }
    case 5:
        out += " ";
        out += name;
        out += " ";
        out += name;
        break;
    case 6:
        out += " \t";
        out += name;
        break;
    case 7:
        out += " ";
        out += name.substr(0, rng.range(0, uint32_t(name.size())));
        break;
    case 8:
        out.push_back(' ');
        word(rng, out, 1, 12);
        break;
    case 9:
        out.push_back(' ');
        word(rng, out, 30, 55);
        break;
    }
    out.push_back('\r');
}

void make_enter(Rng& rng, const Vocabulary&, std::string& out) {
    constexpr std::array<std::string_view, 6> ENTERS = {"\r", "\n", "\r\n", "\n\r", "\r\r", "\n\n"};
    out += rng.pick(std::span<const std::string_view>(ENTERS));
}

// The keys the editor knows: arrows with and without counts, and the '~' keys.
void make_escape(Rng& rng, const Vocabulary&, std::string& out) {
    out.push_back(ESC);
    out.push_back('[');
    if (rng.chance(50)) {
        constexpr std::string_view ARROWS = "ABCD";
        if (rng.chance(40)) {
            out += std::to_string(rng.range(0, 30));
        }
        out.push_back(ARROWS[rng.range(0, 3)]);
    } else {
        out.push_back(char('2' + rng.range(0, 6)));
        out.push_back('~');
    }
}

// Sequences the editor must survive: unknown, too long, cut short by a control byte, non-'['.
void make_broken_escape(Rng& rng, const Vocabulary&, std::string& out) {
    out.push_back(ESC);
    switch (rng.range(0, 9)) {
    case 0: // ESC then an ordinary character
        word(rng, out, 1, 1);
        break;
    case 1: // SS3 keys: swallowed
        out += "O";
        out.push_back("ABCDHF"[rng.range(0, 5)]);
        break;
    case 2: // more parameter bytes than the collector keeps
        out.push_back('[');
        for (uint32_t i = rng.range(7, 20); i > 0; --i) {
            out.push_back(char(rng.range(0x20, 0x3F)));
        }
        out.push_back(char(rng.range(0x40, 0x7E)));
        break;
    case 3: // cut by a control byte
        out.push_back('[');
        out += std::to_string(rng.range(0, 9));
        out.push_back(char(rng.range(0, 0x1F)));
        break;
    case 4: // a second ESC
        out.push_back(ESC);
        out += "[A";
        break;
    case 5: // parameters the '~' keys do not take
        out += "[";
        out += std::to_string(rng.range(0, 99));
        out += "~";
        break;
    case 6: // modifiers, as xterm sends them
        out += "[1;";
        out += std::to_string(rng.range(2, 8));
        out.push_back("ABCD"[rng.range(0, 3)]);
        break;
    case 7: // a byte from the upper half inside
        out.push_back('[');
        out.push_back(char(rng.range(0x80, 0xFF)));
        break;
    case 8: // ESC alone
        break;
    case 9: // a final byte in the 0x60..0x7E range, or DEL
        out.push_back('[');
        out.push_back(char(rng.range(0x60, 0x7F)));
        break;
    }
}

void make_del(Rng& rng, const Vocabulary&, std::string& out) {
    out.append(rng.range(1, 12), DEL);
}

void make_ctrl_c(Rng&, const Vocabulary&, std::string& out) {
    out.push_back(CTRL_C);
}

void make_ctrl_d(Rng&, const Vocabulary&, std::string& out) {
    out.push_back(CTRL_D);
}

// Control characters the editor stores as ordinary ones (tab, backspace, ...), and upper-half bytes.
void make_control(Rng& rng, const Vocabulary&, std::string& out) {
    for (uint32_t i = rng.range(1, 4); i > 0; --i) {
        out.push_back(rng.chance(70) ? char(rng.range(0x00, 0x1F)) : char(rng.range(0x80, 0xFF)));
    }
}

void make_random_bytes(Rng& rng, const Vocabulary&, std::string& out) {
    for (uint32_t i = rng.range(1, 16); i > 0; --i) {
        out.push_back(char(rng.range(0, 255)));
    }
}

// Longer than the input queue: typed at the link's pace it overflows it.
void make_long_line(Rng& rng, const Vocabulary&, std::string& out) {
    word(rng, out, 65, 220);
    out.push_back('\r');
}

// Enough lines to fill the 1024-byte history several times over and evict its oldest lines.
void make_history_fill(Rng& rng, const Vocabulary&, std::string& out) {
    for (uint32_t i = rng.range(12, 40); i > 0; --i) {
        word(rng, out, 20, 60);
        out.push_back('\r');
    }
}

// Walks the history, perhaps edits the recalled line, then enters or cancels it.
void make_history_walk(Rng& rng, const Vocabulary&, std::string& out) {
    constexpr std::array<std::string_view, 6> KEYS = {"\x1b[A",  "\x1b[B", "\x1b[5~",
                                                      "\x1b[6~", "\x1b[D", "\x1b[C"};
    for (uint32_t i = rng.range(1, 8); i > 0; --i) {
        out += rng.pick(std::span<const std::string_view>(KEYS));
    }
    if (rng.chance(50)) {
        word(rng, out, 1, 4);
    }
    if (rng.chance(30)) {
        out += "\x1b[3~";
    }
    out.push_back(rng.chance(70) ? '\r' : CTRL_C);
}

void make_reset(Rng& rng, const Vocabulary& vocab, std::string& out) {
    spaces(rng, out, rng.chance(20) ? 2 : 0);
    out += vocab.resets.empty() ? std::string("R") : rng.pick(vocab.resets);
    if (rng.chance(20)) {
        out += " x";
    }
    out.push_back('\r');
}

// Weights: mostly lines and keys; resets and queue overflows now and then.
constexpr std::array<Piece, 16> PIECES = {{
    {"word", 12, make_word},
    {"line", 10, make_line},
    {"command", 10, make_command},
    {"mode", 8, make_mode},
    {"enter", 10, make_enter},
    {"escape", 8, make_escape},
    {"broken-escape", 5, make_broken_escape},
    {"del", 6, make_del},
    {"ctrl-c", 4, make_ctrl_c},
    {"ctrl-d", 3, make_ctrl_d},
    {"control", 4, make_control},
    {"random-bytes", 4, make_random_bytes},
    {"long-line", 2, make_long_line},
    {"history-fill", 1, make_history_fill},
    {"history-walk", 4, make_history_walk},
    {"reset", 1, make_reset},
}};

std::vector<std::string> listing_lines(const std::string& reply, std::string_view title) {
    std::vector<std::string> lines;
    const size_t start = reply.find(title);
    if (start == std::string::npos) {
        return lines;
    }
    std::istringstream in(reply.substr(start + title.size()));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The listing ends where the prompt is redrawn.
        if (line.empty() || line.find('\x1b') != std::string::npos) {
            if (!lines.empty()) {
                break;
            }
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace

Vocabulary learn_vocabulary(const std::string& help_reply, const std::string& modes_reply) {
    Vocabulary vocab;
    for (const std::string& line : listing_lines(help_reply, "available commands:")) {
        std::vector<std::string> words;
        size_t name_at = 0;
        if (line.size() > 2 && line[1] == '|') {
            words.push_back(line.substr(0, 1));
            name_at = 2;
        }
        words.push_back(line.substr(name_at, line.find_first_of(" \t", name_at) - name_at));
        // A row whose name or shortcut is a reset word resets: both go to the reset words.
        const bool reset =
            std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "reset"; });
        for (const std::string& w : words) {
            (reset ? vocab.resets : vocab.commands).push_back(w);
        }
    }
    for (const std::string& line : listing_lines(modes_reply, "available modes:")) {
        vocab.modes.push_back(line.substr(0, line.find('\t')));
    }
    return vocab;
}

std::span<const Piece> pieces() {
    return PIECES;
}

std::string make_case(uint64_t seed, uint64_t index, const Vocabulary& vocab) {
    Rng rng(seed * 0x100000001B3ull ^ (index + 1) * 0x9E3779B97F4A7C15ull);
    unsigned total = 0;
    for (const Piece& p : PIECES) {
        total += p.weight;
    }
    std::string out;
    for (uint32_t n = rng.range(1, 24); n > 0; --n) {
        uint32_t r = rng.range(0, total - 1);
        for (const Piece& p : PIECES) {
            if (r < p.weight) {
                p.make(rng, vocab, out);
                break;
            }
            r -= p.weight;
        }
    }
    return out;
}

} // namespace qxfuzz
