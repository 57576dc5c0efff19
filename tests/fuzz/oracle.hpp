#pragma once
// Judges one console session. What counts as a finding:
//   - the firmware faulted, entered the bootloader, or never went quiet (a hang);
//   - a model saw an access it does not implement or the silicon would refuse, or the console
//     saw a framing or parity error;
//   - the console sent a byte that is neither printable, nor CR, LF or TAB, nor part of an
//     escape sequence the firmware writes, nor a byte that was typed (the editor echoes what it
//     stores, control characters included), nor a value a serial mode shows as "'%c'/0x%02x",
//     nor a byte shown so before: no peer is plugged into the serial lines, so what they receive
//     is what the board sent (the open-drain outputs' pull-ups share one rail, coupling TX to RX);
//   - a line did not end with a clean prompt once the console went quiet after its CR, unless it
//     left a state that takes the next keys: a board test's question waiting for a key, or a
//     command that a key ends (receive, error, detect, an action string's read, a scan, a search,
//     detect's offer), both of which the next burst's first key answers, or transceive, which
//     sends every key to the line until five ESC in a row (the bursts typed meanwhile are not
//     lines: they show only what the line received, never a prompt). Such a state counts only
//     while the core keeps running: a command that really ended sleeps at its prompt;
//   - after a key ended a command, or five ESC ended transceive, the rest of the burst did not
//     come back at a fresh prompt as the editor's exact redraws;
//   - a short printable line did not come back as the editor's exact redraws followed by the
//     line end, or a reset line did not reset the board (or another line did);
//   - after the final Ctrl-D and help (and the recovery Session::type adds when the case ended
//     in one of the states above), the console did not show the help listing and a clean prompt
//     exactly as a freshly booted board does.
// Bursts longer than the firmware's input queue may lose characters, so only the prompt, the
// bytes and the recovery are checked for them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/session.hpp"

namespace qxfuzz {

// The input queue of the firmware: a burst no longer than this cannot overflow it, since the
// queue is empty at every quiet point.
constexpr size_t INPUT_QUEUE = 64;

enum class FindingKind {
    NONE,
    FAULT,       // firmware fault or lock-up
    EXIT,        // the firmware left (bootloader) or the session process died
    HANG,        // no quiet within the limits
    ACCOUNTING,  // unimplemented or refused register accesses, console framing errors
    BAD_BYTE,    // an output byte that should not be there
    NO_PROMPT,   // a line did not end with a clean prompt
    LOST_INPUT,  // a short line was not echoed exactly, or did not reset as it should
    NO_RECOVERY, // the final help did not answer as on a fresh board
};

const char* finding_name(FindingKind kind);

struct Verdict {
    FindingKind kind = FindingKind::NONE;
    std::string reason; // one line
    bool lossy = false; // some burst was longer than the input queue
};

// What a fresh board shows, learned from the image before fuzzing.
struct Expectations {
    std::string help_reply; // the whole output of "help\r" typed at the first prompt
    std::string banner;     // the welcome banner, as printed after every reset
};

Verdict judge(const Transcript& transcript, const Expectations& expect);

// The parts of the judgement, for tests.
// The prefix of the clean prompt `output` ends with ("\r\x1b[K" PREFIX ": "), or npos-like false.
bool ends_with_prompt(std::string_view output, std::string* prefix);
// The index of the first byte of `output` that is not allowed, or npos. `typed` is every byte
// typed so far (and every value written to a line); `escape_sent`: an ESC went out on a serial
// line, whence it may come back as received data, outside any sequence.
size_t first_bad_byte(std::string_view output, const bool typed[256], bool escape_sent = false);
// What the editor sends while a printable `line` is typed at an empty prompt `prefix`, then Enter.
std::string expected_echo(const std::string& prefix, std::string_view line);
// A printable line (no control bytes) followed by its CR, short enough to reach the editor whole.
bool plain_line(std::string_view typed);
// The prompt `prefix` (without ": ") is a mode's command prompt, not a setup question.
bool at_command_prompt(std::string_view prefix);
// The line's first word is a command that resets the board.
bool resets_board(std::string_view line);
// The output ends with the resting mode's line that asks for the DFU bootloader, entered.
bool asked_for_bootloader(std::string_view output);
// The output ends with a board test's question that waits for a key (its start, or a pins test
// step waiting for the jumper) instead of a prompt.
bool waits_for_key(std::string_view output);
// The output, shown while the core kept running (`asleep` false), ends inside a command that a key
// ends: one that streams or waits until a key ("press any key to exit"), a scan or search a key
// stops, or detect's offer that takes one key.
bool runs_until_key(std::string_view output, bool asleep);
// The output, shown while the core kept running, ends inside transceive, which sends every key to
// the line until five ESC in a row.
bool runs_transceive(std::string_view output, bool asleep);

// Where the keys typed next go.
enum class ConsoleWait : uint8_t {
    EDITOR,     // the line editor (a prompt, or a question of a dialogue)
    BOARD_TEST, // a board test's question or step (waits_for_key)
    COMMAND,    // a command that the next key ends (runs_until_key)
    TRANSCEIVE, // transceive, until five ESC in a row
};
// The state before each burst and after the last: size() is bursts.size() + 1.
std::vector<ConsoleWait> console_waits(const Transcript& transcript);
// What leaves `wait` as a burst of its own, ending with a CR so that it replays in batch mode:
// empty for the editor (RECOVERY_TAIL alone does), five ESC for transceive, a key (CR) otherwise.
std::string leave_wait(ConsoleWait wait);

} // namespace qxfuzz
