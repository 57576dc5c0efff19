#include "tests/fuzz/oracle.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace qxfuzz {

namespace {

constexpr std::string_view PROMPT_START = "\r\x1b[K";

// The escape sequences the firmware writes: erase to the end of the line, cursor left by a
// count (the editor's redraw), and colour selection (the banner). ESC '[' digits/';' final.
constexpr std::array<char, 3> SEQUENCE_FINALS = {'K', 'D', 'm'};

// Words that reset the board as the first word of a line, in every mode.
constexpr std::array<std::string_view, 2> RESET_WORDS = {"R", "reset"};
// Words that reboot into the DFU bootloader as the first word of a line in the resting mode.
constexpr std::array<std::string_view, 2> BOOTLOADER_WORDS = {"b", "bootloader"};
constexpr std::string_view RESTING_PROMPT = "HiZ: ";

// The command word of a line: leading spaces skipped, up to the next space (the only separator).
std::string_view command_word(std::string_view line) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        return {};
    }
    return line.substr(start, line.find(' ', start) - start);
}

bool printable(unsigned char b) {
    return b >= 0x20 && b <= 0x7E;
}

// Length of the firmware escape sequence at `at` (which holds ESC), or 0 when it is none.
size_t sequence_length(std::string_view s, size_t at) {
    size_t i = at + 1;
    if (i >= s.size() || s[i] != '[') {
        return 0;
    }
    ++i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) {
        ++i;
    }
    if (i >= s.size()) {
        return 0;
    }
    return std::find(SEQUENCE_FINALS.begin(), SEQUENCE_FINALS.end(), s[i]) != SEQUENCE_FINALS.end()
               ? i + 1 - at
               : 0;
}

// `shown` starts with the editor's echo of `line` at the prompt `prefix`, or with prompts
// drawn late and then that echo at the last of them (whose prefix goes to `prefix`).
bool echo_after_late_prompts(std::string_view shown, std::string_view line, std::string& prefix,
                             int depth = 0) {
    const std::string echo = expected_echo(prefix, line);
    if (shown.compare(0, echo.size(), echo) == 0) {
        return true;
    }
    if (depth > 3 || shown.substr(0, PROMPT_START.size()) != PROMPT_START) {
        return false;
    }
    for (size_t j = PROMPT_START.size(); j + 1 < shown.size() && printable(uint8_t(shown[j])); ++j) {
        if (shown[j] != ':' || shown[j + 1] != ' ') {
            continue;
        }
        std::string late(shown.substr(PROMPT_START.size(), j - PROMPT_START.size()));
        if (echo_after_late_prompts(shown.substr(j + 2), line, late, depth + 1)) {
            prefix = late;
            return true;
        }
    }
    return false;
}

std::string show(std::string_view s, size_t max = 48) {
    std::string out;
    for (unsigned char c : s.substr(0, max)) {
        if (printable(c) && c != '\\') {
            out.push_back(char(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (s.size() > max) {
        out += "...";
    }
    return out;
}

std::string first_line(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

Verdict found(FindingKind kind, std::string reason, bool lossy) {
    return Verdict{kind, std::move(reason), lossy};
}

} // namespace

const char* finding_name(FindingKind kind) {
    switch (kind) {
    case FindingKind::NONE:
        return "none";
    case FindingKind::FAULT:
        return "fault";
    case FindingKind::EXIT:
        return "exit";
    case FindingKind::HANG:
        return "hang";
    case FindingKind::ACCOUNTING:
        return "accounting";
    case FindingKind::BAD_BYTE:
        return "bad-byte";
    case FindingKind::NO_PROMPT:
        return "no-prompt";
    case FindingKind::LOST_INPUT:
        return "lost-input";
    case FindingKind::NO_RECOVERY:
        return "no-recovery";
    }
    return "?";
}

bool ends_with_prompt(std::string_view output, std::string* prefix) {
    const size_t start = output.rfind(PROMPT_START);
    if (start == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = output.substr(start + PROMPT_START.size());
    if (rest.size() < 2 || rest.substr(rest.size() - 2) != ": ") {
        return false;
    }
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return printable(uint8_t(c)); })) {
        return false;
    }
    if (prefix != nullptr) {
        *prefix = std::string(rest.substr(0, rest.size() - 2));
    }
    return true;
}

namespace {

// The byte at `at` is a value the serial modes show as "'%c'/0x%02x": itself, then in hexadecimal.
bool shown_with_its_hex(std::string_view s, size_t at) {
    if (at == 0 || s[at - 1] != '\'' || at + 7 > s.size() || s.substr(at + 1, 4) != "'/0x") {
        return false;
    }
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", unsigned(uint8_t(s[at])));
    return s.substr(at + 5, 2) == hex;
}

} // namespace

size_t first_bad_byte(std::string_view output, const bool typed[256], bool escape_sent) {
    for (size_t i = 0; i < output.size(); ++i) {
        const auto b = uint8_t(output[i]);
        if (shown_with_its_hex(output, i)) {
            continue;
        }
        if (b == 0x1B) {
            // The editor never stores an ESC (it always starts a sequence), so a typed ESC does
            // not excuse one in the output; one sent on a serial line may come back received.
            // A reset waits for the UART to send its last frame, so no sequence is ever cut short.
            const size_t n = sequence_length(output, i);
            if (n == 0 && escape_sent) {
                continue;
            }
            if (n == 0) {
                return i;
            }
            i += n - 1;
            continue;
        }
        if (printable(b) || b == '\r' || b == '\n' || b == '\t' || typed[b]) {
            continue;
        }
        return i;
    }
    return std::string_view::npos;
}

std::string expected_echo(const std::string& prefix, std::string_view line) {
    std::string echo;
    for (size_t n = 1; n <= line.size(); ++n) {
        echo += std::string(PROMPT_START) + prefix + ": " + std::string(line.substr(0, n));
    }
    return echo + "\r\n";
}

bool plain_line(std::string_view typed) {
    if (typed.empty() || typed.size() > INPUT_QUEUE || typed.back() != '\r') {
        return false;
    }
    const std::string_view line = typed.substr(0, typed.size() - 1);
    return std::all_of(line.begin(), line.end(), [](char c) { return printable(uint8_t(c)); });
}

bool at_command_prompt(std::string_view prefix) {
    // A setup dialogue's question shows its current answer as the default, in brackets.
    return !prefix.ends_with(']');
}

bool resets_board(std::string_view line) {
    const std::string_view word = command_word(line);
    return std::find(RESET_WORDS.begin(), RESET_WORDS.end(), word) != RESET_WORDS.end();
}

bool asked_for_bootloader(std::string_view output) {
    // The output ends with the last redraw of the line and the CR LF of its Enter: prompt, line,
    // perhaps the cursor moved left into it, then the line end.
    const size_t start = output.rfind(PROMPT_START);
    if (start == std::string_view::npos || !output.ends_with("\r\n")) {
        return false;
    }
    std::string_view shown = output.substr(start + PROMPT_START.size());
    shown.remove_suffix(2);
    if (!shown.starts_with(RESTING_PROMPT)) {
        return false;
    }
    shown.remove_prefix(RESTING_PROMPT.size());
    if (const size_t esc = shown.rfind('\x1b'); esc != std::string_view::npos && shown.ends_with('D')) {
        shown = shown.substr(0, esc);
    }
    const std::string_view word = command_word(shown);
    return std::find(BOOTLOADER_WORDS.begin(), BOOTLOADER_WORDS.end(), word) != BOOTLOADER_WORDS.end();
}

bool waits_for_key(std::string_view output) {
    if (!output.ends_with("\r\n")) {
        return false;
    }
    // The start question of the self-test and the pins test.
    if (output.ends_with("(or any other key to abort)\r\n")) {
        return true;
    }
    // A pins test step waiting for the jumper; any key interrupts it.
    const size_t line = output.rfind("\r\n", output.size() - 3);
    const std::string_view last = output.substr(line == std::string_view::npos ? 0 : line + 2);
    return last.starts_with("connect ");
}

namespace {

// The firmware's texts of the commands that run until a key.
constexpr std::string_view PRESS_ANY_KEY = "\r\npress any key to exit\r\n";
constexpr std::string_view SCAN_RUNNING = "\r\nI2C slaves found: ";
constexpr std::string_view SEARCH_RUNNING = "\r\nsearching ROM codes";
constexpr std::string_view OFFER = "press y to use configuration found: ";
constexpr std::string_view TRANSCEIVE_START = "\r\npress 5 times escape to exit\r\n";
constexpr unsigned ESCAPES_TO_LEAVE = 5;
constexpr char ESC = 0x1B;

// What the console showed since its last prompt was drawn (all of it when none was).
std::string_view since_last_prompt(std::string_view output) {
    const size_t at = output.rfind(PROMPT_START);
    return at == std::string_view::npos ? output : output.substr(at);
}

// The console state carried from one burst to the next.
struct Track {
    ConsoleWait wait = ConsoleWait::EDITOR;
    unsigned escapes = 0; // transceive's count of ESC in a row
    bool previous_escape = false;
    // A serial action string runs: a read or write that a key ends takes that key, and the command
    // then takes one more when it is waiting, so a second key typed right after is gone too.
    bool takes_two = false;
};

// The serial modes' action command, whose read or write a key ends.
constexpr std::array<std::string_view, 2> ACTION_WORDS = {"a", "action"};

// The command word of the line whose CR led to `shown` (which starts with its prompt's redraw).
std::string_view line_word(std::string_view shown) {
    if (!shown.starts_with(PROMPT_START)) {
        return {};
    }
    const size_t end = shown.find("\r\n");
    const size_t colon = shown.find(": ");
    if (end == std::string_view::npos || colon == std::string_view::npos || colon > end) {
        return {};
    }
    return command_word(shown.substr(colon + 2, end - colon - 2));
}

// One burst through the state machine. `to_editor` gets the index of `typed` from which the editor
// had the keys again (0 when it had them all along), npos when it never had them (transceive
// throughout), or UNKNOWN_AT when the burst outran the queue inside transceive.
constexpr size_t UNKNOWN_AT = std::string_view::npos - 1;

ConsoleWait end_state(const Burst& b) {
    if (ends_with_prompt(b.output, nullptr)) {
        return ConsoleWait::EDITOR;
    }
    if (runs_transceive(b.output, b.asleep)) {
        return ConsoleWait::TRANSCEIVE;
    }
    if (runs_until_key(b.output, b.asleep)) {
        return ConsoleWait::COMMAND;
    }
    if (!b.typed.empty() && b.typed.back() == '\r' && waits_for_key(b.output)) {
        return ConsoleWait::BOARD_TEST;
    }
    return ConsoleWait::EDITOR;
}

void step(Track& track, const Burst& b, size_t& to_editor) {
    to_editor = 0;
    if (track.wait == ConsoleWait::TRANSCEIVE) {
        if (b.typed.size() > INPUT_QUEUE) {
            // The queue may have dropped keys, ESC among them: the output tells whether it left
            // (it draws its prompt again). Until then it shows only what the line received.
            if (b.output.find(PROMPT_START) == std::string::npos && !b.asleep) {
                to_editor = std::string_view::npos;
                return;
            }
            to_editor = UNKNOWN_AT;
        } else {
            to_editor = std::string_view::npos;
            for (size_t i = 0; i < b.typed.size(); ++i) {
                // As the firmware counts: an ESC after an ESC adds one, another ESC starts at one.
                const bool escape = b.typed[i] == ESC;
                if (escape) {
                    track.escapes = track.previous_escape ? track.escapes + 1 : 1;
                }
                track.previous_escape = escape;
                if (escape && track.escapes >= ESCAPES_TO_LEAVE) {
                    to_editor = i + 1;
                    break;
                }
            }
            if (to_editor == std::string_view::npos) {
                return;
            }
        }
    } else if (track.wait != ConsoleWait::EDITOR) {
        to_editor = 1;
    }
    track = Track{end_state(b)};
    if (track.wait == ConsoleWait::COMMAND) {
        const std::string_view shown = since_last_prompt(b.output);
        const std::string_view word = line_word(shown);
        track.takes_two = shown.find(PRESS_ANY_KEY) != std::string_view::npos &&
                          std::find(ACTION_WORDS.begin(), ACTION_WORDS.end(), word) != ACTION_WORDS.end();
    }
}

// The output with what a serial line received masked: transceive, receive and the other commands a
// key ends show the line's bytes raw, and a line carries any byte (the board's own TX reaches its
// RX through the pull-ups, corrupted where the pull-up rail is unpowered). Masked: from the start
// of the burst while it began in such a state, and from such a command's start text, each up to the
// next prompt drawn.
std::string without_line_data(const std::string& output, ConsoleWait before) {
    std::string judged = output;
    const auto mask = [&](size_t from) {
        const size_t to = std::min(judged.find(PROMPT_START, from), judged.size());
        for (size_t i = from; i < to; ++i) {
            judged[i] = '.';
        }
        return to;
    };
    if (before == ConsoleWait::TRANSCEIVE || before == ConsoleWait::COMMAND) {
        mask(0);
    }
    for (const std::string_view start : {TRANSCEIVE_START, PRESS_ANY_KEY}) {
        for (size_t at = output.find(start); at != std::string::npos; at = output.find(start, at + 1)) {
            mask(at + start.size());
        }
    }
    return judged;
}

} // namespace

bool runs_until_key(std::string_view output, bool asleep) {
    if (asleep || ends_with_prompt(output, nullptr)) {
        return false;
    }
    const std::string_view shown = since_last_prompt(output);
    if (shown.find(PRESS_ANY_KEY) != std::string_view::npos ||
        shown.find(SCAN_RUNNING) != std::string_view::npos ||
        shown.find(SEARCH_RUNNING) != std::string_view::npos) {
        return true;
    }
    if (!shown.ends_with("\r\n")) {
        return false;
    }
    const size_t line = shown.rfind("\r\n", shown.size() - 3);
    return shown.substr(line == std::string_view::npos ? 0 : line + 2).starts_with(OFFER);
}

bool runs_transceive(std::string_view output, bool asleep) {
    // What the line received since may follow its start.
    return !asleep && !ends_with_prompt(output, nullptr) &&
           since_last_prompt(output).find(TRANSCEIVE_START) != std::string_view::npos;
}

std::vector<ConsoleWait> console_waits(const Transcript& t) {
    std::vector<ConsoleWait> waits;
    Track track;
    for (const Burst& b : t.bursts) {
        waits.push_back(track.wait);
        size_t to_editor = 0;
        step(track, b, to_editor);
    }
    waits.push_back(track.wait);
    return waits;
}

std::string leave_wait(ConsoleWait wait) {
    switch (wait) {
    case ConsoleWait::EDITOR:
        return {};
    case ConsoleWait::TRANSCEIVE:
        return std::string(ESCAPES_TO_LEAVE, ESC) + "\r";
    case ConsoleWait::BOARD_TEST:
    case ConsoleWait::COMMAND:
        return "\r";
    }
    return {};
}

Verdict judge(const Transcript& t, const Expectations& expect) {
    const bool lossy = std::any_of(t.bursts.begin(), t.bursts.end(),
                                   [](const Burst& b) { return b.typed.size() > INPUT_QUEUE; });
    if (t.stop == qxsim::BoardStop::FAULT) {
        return found(FindingKind::FAULT, "firmware fault: " + first_line(t.stop_report), lossy);
    }
    if (t.stop == qxsim::BoardStop::BOOTLOADER) {
        // Asked for: the session ends there, with nothing left to recover.
        if (!t.bursts.empty() && asked_for_bootloader(t.bursts.back().output)) {
            return found(FindingKind::NONE, "", lossy);
        }
        return found(FindingKind::EXIT, first_line(t.stop_report), lossy);
    }
    if (!t.boot_quiet) {
        return found(FindingKind::HANG, "the boot never went quiet", lossy);
    }
    for (size_t k = 0; k < t.bursts.size(); ++k) {
        if (!t.bursts[k].quiet) {
            return found(FindingKind::HANG,
                         "no quiet after burst " + std::to_string(k) + " \"" + show(t.bursts[k].typed) + "\"",
                         lossy);
        }
    }
    if (t.unimplemented != 0 || t.violations != 0 || t.console_errors != 0) {
        return found(FindingKind::ACCOUNTING,
                     "unimplemented " + std::to_string(t.unimplemented) + ", violations " +
                         std::to_string(t.violations) + ", console errors " +
                         std::to_string(t.console_errors),
                     lossy);
    }

    bool typed[256] = {};
    if (const size_t bad = first_bad_byte(t.boot, typed); bad != std::string_view::npos) {
        return found(FindingKind::BAD_BYTE, "boot output byte " + show(t.boot.substr(bad, 1)), lossy);
    }
    std::string prefix;
    if (!ends_with_prompt(t.boot, &prefix)) {
        return found(FindingKind::NO_PROMPT, "no prompt after the boot", lossy);
    }

    Track track;
    bool escape_sent = false; // an ESC went out on a serial line
    // The last byte the console showed before the burst being judged: the console ends a line with
    // "\n" alone after a '\r' (one a serial line received, say), whenever that was shown.
    char shown_last = t.boot.empty() ? '\0' : t.boot.back();
    for (size_t k = 0; k < t.bursts.size(); ++k) {
        const Burst& b = t.bursts[k];
        const char shown_before = shown_last;
        if (!b.output.empty()) {
            shown_last = b.output.back();
        }
        const std::string where = "burst " + std::to_string(k) + " \"" + show(b.typed) + "\"";
        for (unsigned char c : b.typed) {
            typed[c] = true;
        }
        const ConsoleWait before = track.wait;
        const bool takes_two = track.takes_two;
        size_t to_editor = 0;
        step(track, b, to_editor);
        const ConsoleWait after = track.wait;
        if (before == ConsoleWait::TRANSCEIVE) {
            // The keys transceive sent to the line: all but the fifth ESC that left it.
            const size_t sent = to_editor == std::string_view::npos || to_editor == UNKNOWN_AT
                                    ? b.typed.size()
                                    : to_editor - 1;
            escape_sent = escape_sent || b.typed.find(ESC) < sent;
        }
        if (const size_t bad = first_bad_byte(without_line_data(b.output, before), typed, escape_sent);
            bad != std::string_view::npos) {
            return found(FindingKind::BAD_BYTE,
                         where + ": output byte " + show(b.output.substr(bad, 1)) + " after \"" +
                             show(b.output.substr(bad > 24 ? bad - 24 : 0, std::min<size_t>(bad, 24))) + "\"",
                         lossy);
        }
        // A value written to a line may come back as received data: the embedded pull-ups of
        // open-drain outputs hang from one rail, which couples TX to RX.
        for (size_t i = 0; i < b.output.size(); ++i) {
            if (shown_with_its_hex(b.output, i)) {
                typed[uint8_t(b.output[i])] = true;
                escape_sent = escape_sent || b.output[i] == ESC;
            }
        }
        if (to_editor == std::string_view::npos) {
            // Transceive took every key of the burst: it shows only what it receives (judged
            // above), never a prompt.
            if (b.output.find(PROMPT_START) != std::string::npos) {
                return found(FindingKind::LOST_INPUT,
                             where + ": transceive showed \"" + show(b.output) + "\" before five ESC", lossy);
            }
            if (b.asleep) {
                return found(FindingKind::NO_PROMPT, where + ": transceive stopped before five ESC", lossy);
            }
            continue;
        }
        // Every burst but perhaps the script's last ends with a CR, which always ends the line
        // (also inside an escape sequence), and the queue drops its oldest bytes, never that CR.
        const bool ends_line = !b.typed.empty() && b.typed.back() == '\r';
        std::string next_prefix;
        const bool at_prompt = ends_with_prompt(b.output, &next_prefix);
        if (ends_line && after == ConsoleWait::EDITOR && !at_prompt) {
            return found(FindingKind::NO_PROMPT,
                         where + ": ends with \"" +
                             show(b.output.substr(b.output.size() > 40 ? b.output.size() - 40 : 0)) + "\"" +
                             (b.asleep ? "" : " (the core still runs)"),
                         lossy);
        }
        if (before == ConsoleWait::EDITOR && plain_line(b.typed) && after != ConsoleWait::BOARD_TEST) {
            const std::string_view line = std::string_view(b.typed).substr(0, b.typed.size() - 1);
            if (resets_board(line) && at_command_prompt(prefix)) {
                if (b.resets != 1 || b.output.find(expect.banner) == std::string::npos) {
                    return found(FindingKind::LOST_INPUT,
                                 where + ": a reset line did not reset the board once", lossy);
                }
            } else {
                // The quiet rule may fall into the moment between the end of a delay and the
                // prompt drawn after it (the start-up splash): the prompt then opens this burst.
                std::string_view shown = b.output;
                const std::string echo = expected_echo(prefix, line);
                if (!echo_after_late_prompts(shown, line, prefix)) {
                    return found(FindingKind::LOST_INPUT,
                                 where + ": echo \"" + show(shown, 64) + "\", expected \"" + show(echo, 64) +
                                     "\"",
                                 lossy);
                }
                if (b.resets != 0) {
                    return found(FindingKind::LOST_INPUT, where + ": the board reset", lossy);
                }
            }
        } else if (before == ConsoleWait::COMMAND || before == ConsoleWait::TRANSCEIVE) {
            // The command ended (its first key; detect's offer, when it asks, takes the second)
            // or five ESC left transceive: its prompt is drawn again and the rest of the burst
            // is the editor's.
            const std::string lead = std::string(PROMPT_START) + prefix + ": ";
            const size_t drawn = b.output.find(lead);
            const bool exact = to_editor != UNKNOWN_AT && b.typed.size() <= INPUT_QUEUE;
            // Before it, transceive's exit shows what the line received, then the line end: "\r\n",
            // or "\n" alone when a received '\r' was the last byte shown, in an earlier burst too.
            const std::string_view head =
                std::string_view(b.output).substr(0, drawn == std::string::npos ? 0 : drawn);
            const bool line_end = head.ends_with("\r\n") || (head == "\n" && shown_before == '\r');
            if (drawn == std::string::npos || (before == ConsoleWait::TRANSCEIVE && exact && !line_end)) {
                return found(FindingKind::NO_PROMPT,
                             where + ": " +
                                 (before == ConsoleWait::COMMAND ? "the command a key ended" : "transceive") +
                                 " showed \"" + show(b.output, 64) + "\", not the prompt \"" + show(lead) +
                                 "\"",
                             lossy);
            }
            size_t from = to_editor;
            if (before == ConsoleWait::COMMAND &&
                b.output.substr(0, drawn).find(OFFER) != std::string::npos) {
                from = 2;
            }
            const std::string_view typed_line(b.typed);
            if (exact && from < b.typed.size() && plain_line(typed_line.substr(from))) {
                const std::string_view rest = typed_line.substr(from, b.typed.size() - from - 1);
                const std::string_view shown = std::string_view(b.output).substr(drawn + lead.size());
                // A command that ended on its own just before the key left the key to the editor.
                const bool whole =
                    before == ConsoleWait::COMMAND && plain_line(typed_line) &&
                    shown.starts_with(expected_echo(prefix, typed_line.substr(0, b.typed.size() - 1)));
                // The second key taken: the next character, or the CR itself.
                const bool second_taken =
                    takes_two &&
                    (rest.empty() ? shown.empty() : shown.starts_with(expected_echo(prefix, rest.substr(1))));
                const bool rest_echoed = shown.starts_with(expected_echo(prefix, rest));
                if (!rest_echoed && !whole && !second_taken) {
                    return found(FindingKind::LOST_INPUT,
                                 where + ": after the key that ended it, echo \"" + show(shown, 64) +
                                     "\", expected \"" + show(expected_echo(prefix, rest), 64) + "\"",
                                 lossy);
                }
                // The line the editor had: the rest, the whole line, or the rest without the
                // second key the command took.
                const std::string_view editor_line = rest_echoed ? rest
                                                     : whole     ? typed_line.substr(0, b.typed.size() - 1)
                                                                 : rest.substr(rest.empty() ? 0 : 1);
                if (b.resets != (resets_board(editor_line) && at_command_prompt(prefix) ? 1u : 0u)) {
                    return found(FindingKind::LOST_INPUT,
                                 where + ": the board reset " + std::to_string(b.resets) + " times", lossy);
                }
            }
        }
        if (ends_line && after == ConsoleWait::EDITOR) {
            prefix = next_prefix;
        } else if ((after == ConsoleWait::COMMAND || after == ConsoleWait::TRANSCEIVE) && before != after) {
            // The command started at the last prompt this burst drew (a dialogue may have ended
            // before it): that prompt comes back when the command ends.
            const size_t at = b.output.rfind(PROMPT_START);
            const size_t colon = at == std::string::npos ? std::string::npos : b.output.find(": ", at);
            if (colon != std::string::npos) {
                prefix = b.output.substr(at + PROMPT_START.size(), colon - at - PROMPT_START.size());
            }
        }
    }

    if (t.bursts.empty() || t.bursts.back().typed != "help\r") {
        return found(FindingKind::NO_RECOVERY, "the session did not end with the help line", lossy);
    }
    if (t.bursts.back().output != expect.help_reply) {
        return found(FindingKind::NO_RECOVERY, "help answered \"" + show(t.bursts.back().output, 80) + "\"",
                     lossy);
    }
    return Verdict{FindingKind::NONE, "", lossy};
}

} // namespace qxfuzz
