#include "tests/fuzz/grammar.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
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

// --- the modes ----------------------------------------------------------------------------
// Each mode's own commands take their arguments in that mode's syntax. The action strings of the
// protocol modes share one shape (actions separated by spaces or commas, each perhaps repeated
// with ":n"); each mode brings its own tokens. Repetitions and waits stay small, so that no action
// string keeps the board busy for seconds.

constexpr std::array<std::string_view, 7> VALUE_TOKENS = {"0", "7", "65", "255", "0x00", "0x41", "0b101"};

// A number in one of the forms the action strings read.
void number_token(Rng& rng, std::string& out, uint32_t max) {
    const uint32_t v = rng.range(0, max);
    char text[24];
    switch (rng.range(0, 3)) {
    case 0:
        std::snprintf(text, sizeof text, "%u", v);
        break;
    case 1:
        std::snprintf(text, sizeof text, "0x%02x", v);
        break;
    case 2: {
        std::string bits = "0b";
        for (int b = 7; b >= 0; --b) {
            bits.push_back((v >> b) & 1 ? '1' : '0');
        }
        out += bits;
        return;
    }
    default:
        std::snprintf(text, sizeof text, "0x%X", v);
        break;
    }
    out += text;
}

void quoted_token(Rng& rng, std::string& out) {
    constexpr std::string_view TEXT_CHARS = "abcdefghijklmnopqrstuvwxyzABCXYZ0123456789 .:,-";
    const char quote = rng.chance(70) ? '"' : '\'';
    out.push_back(quote);
    for (uint32_t n = rng.range(0, 6); n > 0; --n) {
        out.push_back(TEXT_CHARS[rng.range(0, uint32_t(TEXT_CHARS.size() - 1))]);
    }
    out.push_back(quote);
}

// Tokens no action string takes: each makes the whole string malformed.
void malformed_token(Rng& rng, std::string& out) {
    constexpr std::array<std::string_view, 16> BAD = {"0x",   "0xzz", "0b2", "r:", ":3",   "\"open",
                                                      "12a",  "r:x",  "0q",  "w",  "x0r5", "'a",
                                                      "m:-1", "u::2", "[[",  "0bx"};
    if (rng.chance(70)) {
        out += rng.pick(std::span<const std::string_view>(BAD));
    } else {
        word(rng, out, 1, 5);
    }
}

enum class Family : uint8_t { I2C, SPI, ONEWIRE, SERIAL };

// One action of `family`.
void action_token(Rng& rng, Family family, std::string& out) {
    const uint32_t r = rng.range(1, 100);
    if (r <= 8) {
        out += rng.chance(50) ? "u" : "m";
        if (rng.chance(80)) {
            const uint32_t count = out.back() == 'u' ? rng.range(0, 2000) : rng.range(0, 50);
            out.push_back(':');
            out += std::to_string(count);
        }
        return;
    }
    if (r <= 22) {
        out += "r";
        if (rng.chance(60)) {
            out.push_back(':');
            out += std::to_string(rng.range(0, family == Family::ONEWIRE ? 9 : 4));
        }
        return;
    }
    if (r <= 30) {
        quoted_token(rng, out);
        return;
    }
    if (r <= 45 && family != Family::SERIAL) {
        out += rng.chance(50) ? "[" : "]";
        return;
    }
    if (r <= 58 && family == Family::I2C) {
        // A slave selection: the address in any number form with its r or w.
        if (rng.chance(60)) {
            out += rng.chance(50) ? "0x50" : "0x48";
        } else {
            number_token(rng, out, 0x7F);
        }
        out.push_back(rng.chance(50) ? 'w' : 'r');
        return;
    }
    if (r <= 58 && family == Family::ONEWIRE) {
        // The ROM and function commands of a thermometer.
        constexpr std::array<std::string_view, 6> COMMANDS = {"0xcc", "0x44", "0x33", "0xbe", "0xf0", "0x55"};
        out += rng.pick(std::span<const std::string_view>(COMMANDS));
        return;
    }
    if (r <= 58 && family == Family::SPI) {
        out += rng.chance(50) ? "0x9f" : "0x03";
        return;
    }
    if (rng.chance(30)) {
        out += rng.pick(std::span<const std::string_view>(VALUE_TOKENS));
    } else {
        number_token(rng, out, family == Family::SPI ? 0xFFFF : 0xFF);
    }
    if (rng.chance(12)) {
        out.push_back(':');
        out += std::to_string(rng.range(0, 8));
    }
}

// A whole action string; now and then with a malformed token, or none at all (the action list).
void action_string(Rng& rng, Family family, std::string& out) {
    if (rng.chance(6)) {
        return;
    }
    std::string actions;
    const uint32_t n = rng.range(1, 7);
    const uint32_t bad = rng.chance(15) ? rng.range(0, n - 1) : n;
    for (uint32_t i = 0; i < n && actions.size() < 44; ++i) {
        if (i != 0) {
            actions += rng.chance(80) ? " " : ",";
        }
        if (i == bad) {
            malformed_token(rng, actions);
        } else {
            action_token(rng, family, actions);
        }
    }
    out.push_back(' ');
    out += actions;
}

void args_i2c_actions(Rng& rng, std::string& out) {
    if (rng.chance(30)) {
        // A register read from the EEPROM's address, as one would type it.
        out += rng.chance(50) ? " [ 0x50w 0x00 ] [ 0x50r r:2 ]" : " [ 0x50w 0x00 0x41 0x42 ]";
        return;
    }
    action_string(rng, Family::I2C, out);
}
void args_spi_actions(Rng& rng, std::string& out) {
    if (rng.chance(30)) {
        out += rng.chance(50) ? " [ 0x9f r:3 ]" : " [ 0x03 0 0 0 r:4 ] u:10 m:1";
        return;
    }
    action_string(rng, Family::SPI, out);
}
void args_onewire_actions(Rng& rng, std::string& out) {
    if (rng.chance(30)) {
        out += rng.chance(50) ? " [ 0xcc 0x44 ]" : " [ 0xcc 0xbe r:9 ]";
        return;
    }
    action_string(rng, Family::ONEWIRE, out);
}
void args_serial_actions(Rng& rng, std::string& out) {
    if (rng.chance(30)) {
        out += rng.chance(50) ? " 65 0x41 \"hi\" r:3 u:10" : " 0b1010 'ok' m:2";
        return;
    }
    action_string(rng, Family::SERIAL, out);
}

// The receive forms, and one it refuses.
void args_receive(Rng& rng, std::string& out) {
    constexpr std::array<std::string_view, 7> FORMS = {"", " hex", " h", " bin", " b", " x", " hex bin"};
    out += rng.pick(std::span<const std::string_view>(FORMS));
}

void args_transmit(Rng& rng, std::string& out) {
    if (rng.chance(20)) {
        return; // CR+LF
    }
    out.push_back(' ');
    word(rng, out, 1, 10);
    if (rng.chance(40)) {
        out.push_back(' ');
        word(rng, out, 1, 8);
    }
}

void args_search(Rng& rng, std::string& out) {
    constexpr std::array<std::string_view, 4> ARGS = {"", " alarm", " x", " alarm alarm"};
    out += rng.pick(std::span<const std::string_view>(ARGS));
}

// The low-voltage rail, which the embedded pull-ups hang from: without it the open-drain buses
// read low and their scans and searches stop at once.
void args_volts(Rng& rng, std::string& out) {
    constexpr std::array<std::string_view, 7> VOLTS = {" 3.3", " 5", " 1.8", " 0", " 4.9", " x", ""};
    out += rng.pick(std::span<const std::string_view>(VOLTS));
}

void args_power(Rng& rng, std::string& out) {
    constexpr std::array<std::string_view, 4> ARGS = {" on", " off", "", " x"};
    out += rng.pick(std::span<const std::string_view>(ARGS));
}

void args_none(Rng& rng, std::string& out) {
    if (rng.chance(10)) {
        out.push_back(' ');
        word(rng, out, 1, 4);
    }
}

// What may follow a command line in its own piece: transceive takes keys until five ESC in a row.
void after_nothing(Rng&, std::string&) {}
void after_transceive(Rng& rng, std::string& out) {
    for (uint32_t n = rng.range(0, 2); n > 0; --n) {
        word(rng, out, 1, 8);
        out.push_back('\r');
    }
    if (rng.chance(75)) {
        out.append(rng.chance(85) ? 5 : rng.range(1, 7), ESC);
        if (rng.chance(50)) {
            word(rng, out, 1, 6);
        }
        out.push_back('\r');
    }
}

// One row per command of a mode (`modes`: names separated by spaces, "*" for every mode but the
// resting one): the command's long name in the help listing, its weight, its arguments, and what
// the piece types after the line. A row is used only where the image's help lists the command.
struct ModeCommand {
    std::string_view modes;
    std::string_view command;
    unsigned weight;
    void (*args)(Rng& rng, std::string& out);
    void (*after)(Rng& rng, std::string& out);
};

constexpr std::array<ModeCommand, 16> MODE_COMMANDS = {{
    {"i2c", "action", 8, args_i2c_actions, after_nothing},
    {"i2c", "scan", 3, args_none, after_nothing},
    {"i2c", "reset_i2c", 1, args_none, after_nothing},
    {"spi", "action", 8, args_spi_actions, after_nothing},
    {"1-wire", "action", 8, args_onewire_actions, after_nothing},
    {"1-wire", "search", 3, args_search, after_nothing},
    {"uart rs232 rs485", "action", 6, args_serial_actions, after_nothing},
    {"uart rs232 rs485", "receive", 2, args_receive, after_nothing},
    {"uart rs232 rs485", "transmit", 3, args_transmit, after_nothing},
    {"uart rs232 rs485", "transceive", 2, args_none, after_transceive},
    {"uart rs232 rs485", "error", 1, args_none, after_nothing},
    {"uart rs232 rs485", "detect", 1, args_none, after_nothing},
    {"*", "LV", 2, args_volts, after_nothing},
    {"*", "power", 1, args_power, after_nothing},
    {"*", "pinout", 1, args_none, after_nothing},
    {"*", "help", 1, args_none, after_nothing},
}};

bool row_is_for(const ModeCommand& row, const std::string& mode) {
    if (row.modes == "*") {
        return true;
    }
    std::istringstream names{std::string(row.modes)};
    std::string name;
    while (names >> name) {
        if (name == mode) {
            return true;
        }
    }
    return false;
}

// The shortcut or the name of `command` as `mode`'s help or the common help lists it; false when
// neither lists it.
bool command_word_of(Rng& rng, const ModeVocabulary& mode, const Vocabulary& vocab, std::string_view command,
                     std::string& out) {
    for (const CommandWords& w : mode.commands) {
        if (w.name == command) {
            out += !w.shortcut.empty() && rng.chance(60) ? w.shortcut : w.name;
            return true;
        }
    }
    if (std::find(vocab.commands.begin(), vocab.commands.end(), std::string(command)) !=
        vocab.commands.end()) {
        out += command;
        return true;
    }
    return false;
}

// A command line of `mode`, from its rows, or one of its listed commands with a word.
void mode_command_line(Rng& rng, const ModeVocabulary& mode, const Vocabulary& vocab, std::string& out) {
    unsigned total = 0;
    for (const ModeCommand& row : MODE_COMMANDS) {
        total += row_is_for(row, mode.name) ? row.weight : 0;
    }
    if (total != 0 && rng.chance(90)) {
        uint32_t r = rng.range(0, total - 1);
        for (const ModeCommand& row : MODE_COMMANDS) {
            if (!row_is_for(row, mode.name)) {
                continue;
            }
            if (r >= row.weight) {
                r -= row.weight;
                continue;
            }
            if (!command_word_of(rng, mode, vocab, row.command, out)) {
                break; // the image has no such command: a generic line instead
            }
            row.args(rng, out);
            out.push_back('\r');
            row.after(rng, out);
            return;
        }
    }
    if (mode.commands.empty()) {
        return;
    }
    const CommandWords& w = rng.pick(mode.commands);
    out += !w.shortcut.empty() && rng.chance(50) ? w.shortcut : w.name;
    args_none(rng, out);
    out.push_back('\r');
}

// An answer the question takes: one of its listed choices, or a number in its range.
std::string valid_answer(Rng& rng, const Question& q) {
    if (!q.choices.empty()) {
        return rng.pick(q.choices);
    }
    switch (rng.range(0, 3)) {
    case 0:
        return std::to_string(q.low);
    case 1:
        return std::to_string(q.high);
    default:
        return std::to_string(q.low + long(rng.next() % uint64_t(q.high - q.low + 1)));
    }
}

// An answer it refuses, and asks again: just outside the range or the list, or junk.
std::string refused_answer(Rng& rng, const Question& q) {
    switch (rng.range(0, 5)) {
    case 0:
        return q.choices.empty() ? std::to_string(q.low - 1) : "0";
    case 1:
        return q.choices.empty() ? std::to_string(q.high + 1) : "9";
    case 2:
        return "99999999999999999999";
    case 3:
        return "-1";
    case 4:
        return q.choices.empty() ? "x" : q.choices.front() + q.choices.front();
    default: {
        std::string junk;
        word(rng, junk, 1, 6);
        return junk;
    }
    }
}

// Enters `mode` and answers its questions: mostly valid or default (empty) answers, sometimes a
// refused one first, now and then Ctrl-D halfway (back to the resting mode). True when every
// question was answered.
bool enter_mode(Rng& rng, const ModeVocabulary& mode, std::string& out) {
    out += rng.chance(70) ? "m " : "mode ";
    out += mode.name;
    out.push_back('\r');
    for (const Question& q : mode.dialogue) {
        for (uint32_t refused = 0;; ++refused) {
            const uint32_t r = rng.range(1, 100);
            if (r <= 3) {
                out.push_back(CTRL_D);
                return false;
            }
            if (r <= 45 || refused >= 2) {
                out.push_back('\r');
                break;
            }
            if (r <= 80) {
                out += valid_answer(rng, q) + "\r";
                break;
            }
            out += refused_answer(rng, q) + "\r";
        }
    }
    return true;
}

const ModeVocabulary* pick_mode(Rng& rng, const Vocabulary& vocab) {
    if (vocab.mode_words.empty()) {
        return nullptr;
    }
    return &rng.pick(vocab.mode_words);
}

// A mode entered through its dialogue, then a few of its commands.
void make_mode_session(Rng& rng, const Vocabulary& vocab, std::string& out) {
    const ModeVocabulary* mode = pick_mode(rng, vocab);
    if (mode == nullptr) {
        out += "m\r";
        return;
    }
    if (!enter_mode(rng, *mode, out)) {
        return;
    }
    // Often the pull-ups' voltage first, as the mode asks for it.
    if (rng.chance(50) && command_word_of(rng, *mode, vocab, "LV", out)) {
        constexpr std::array<std::string_view, 3> VOLTS = {" 3.3", " 5", " 1.8"};
        out += rng.pick(std::span<const std::string_view>(VOLTS));
        out.push_back('\r');
    }
    for (uint32_t n = rng.range(1, 4); n > 0; --n) {
        mode_command_line(rng, *mode, vocab, out);
    }
}

// Only the dialogue, answered in every way.
void make_dialogue(Rng& rng, const Vocabulary& vocab, std::string& out) {
    const ModeVocabulary* mode = pick_mode(rng, vocab);
    if (mode == nullptr) {
        out += "m\r";
        return;
    }
    enter_mode(rng, *mode, out);
}

// A command of some mode, typed in whatever mode the session is in.
void make_mode_command(Rng& rng, const Vocabulary& vocab, std::string& out) {
    const ModeVocabulary* mode = pick_mode(rng, vocab);
    if (mode == nullptr) {
        out += "h\r";
        return;
    }
    const size_t before = out.size();
    mode_command_line(rng, *mode, vocab, out);
    if (out.size() == before) {
        out += "h\r";
    }
}

// Weights: mostly lines and keys; resets and queue overflows now and then.
constexpr std::array<Piece, 19> PIECES = {{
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
    {"mode-session", 8, make_mode_session},
    {"dialogue", 3, make_dialogue},
    {"mode-command", 6, make_mode_command},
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

std::vector<CommandWords> learn_commands(const std::string& help_reply) {
    std::vector<CommandWords> rows;
    for (const std::string& line : listing_lines(help_reply, "available commands:")) {
        CommandWords w;
        size_t name_at = 0;
        if (line.size() > 2 && line[1] == '|') {
            w.shortcut = line.substr(0, 1);
            name_at = 2;
        }
        w.name = line.substr(name_at, line.find_first_of(" \t", name_at) - name_at);
        rows.push_back(w);
    }
    return rows;
}

Question learn_question(const std::string& text) {
    Question q;
    q.text = text;
    // The choices are the last parenthesis before the default in brackets.
    const size_t bracket = text.rfind(" [");
    const size_t open = text.rfind('(', bracket);
    const size_t close = text.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos || close > bracket) {
        return q;
    }
    const std::string inside = text.substr(open + 1, close - open - 1);
    if (const size_t dash = inside.find('-');
        dash != std::string::npos && inside.find(',') == std::string::npos) {
        q.low = std::strtol(inside.c_str(), nullptr, 10);
        q.high = std::strtol(inside.c_str() + dash + 1, nullptr, 10);
        return q;
    }
    std::istringstream in(inside);
    std::string choice;
    while (std::getline(in, choice, ',')) {
        q.choices.push_back(choice);
    }
    return q;
}

ModeVocabulary learn_mode(const std::string& mode, const std::vector<std::string>& questions,
                          const std::string& help_reply, const std::string& resting_help) {
    ModeVocabulary words;
    words.name = mode;
    for (const std::string& text : questions) {
        words.dialogue.push_back(learn_question(text));
    }
    const std::vector<std::string> resting = listing_lines(resting_help, "available commands:");
    const std::vector<std::string> lines = listing_lines(help_reply, "available commands:");
    const std::vector<CommandWords> rows = learn_commands(help_reply);
    for (size_t i = 0; i < lines.size() && i < rows.size(); ++i) {
        if (std::find(resting.begin(), resting.end(), lines[i]) == resting.end()) {
            words.commands.push_back(rows[i]);
        }
    }
    return words;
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
