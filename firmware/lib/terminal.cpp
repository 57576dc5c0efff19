#include "lib/terminal.hpp"

#include <cstdlib>
#include <cstring>

#include "lib/print.hpp"

namespace qx {

char* terminal_prefix = nullptr;
void (*terminal_process)(char* line) = nullptr;

char terminal_buffer[TERMINAL_BUFFER_SIZE];
uint16_t terminal_end = 0;
uint16_t terminal_line = 0;
uint16_t terminal_pos = 0;
bool terminal_last = true;
bool terminal_insert = true;

namespace {

// The highest index the 0 byte ending the last line may take. With terminal_end above
// TERMINAL_LAST_INDEX - 1 there is no room left for one more byte.
constexpr uint16_t TERMINAL_LAST_INDEX = TERMINAL_BUFFER_SIZE - 1;

constexpr char KEY_CTRL_C = 0x03;
constexpr char KEY_LF = 0x0a;
constexpr char KEY_CR = 0x0d;
constexpr char KEY_ESC = 0x1b;
constexpr char KEY_DEL = 0x7f;

constexpr uint8_t ESCAPE_CODE_SIZE = 8;
char escape_code[ESCAPE_CODE_SIZE];
uint8_t escape_pos = 0;

enum escape_result_t : uint8_t {
    ESCAPE_STORED,   // the byte belongs to the sequence, which goes on
    ESCAPE_FINISHED, // the sequence is complete (executed or discarded)
    ESCAPE_ABORTED,  // the byte cannot belong to a sequence and is ordinary input
};

// Index of the 0 byte that ends the line starting at line.
uint16_t terminal_line_end(uint16_t line) {
    return static_cast<uint16_t>(line + std::strlen(&terminal_buffer[line]));
}

// Start of the line whose ending 0 byte is at zero: just after the nearest earlier 0 byte, or 0.
uint16_t terminal_line_start(uint16_t zero) {
    uint16_t start = zero;
    while (start > 0 && terminal_buffer[start - 1] != 0) {
        start--;
    }
    return start;
}

// Evicts the oldest line; false when that would remove the displayed line or the only line.
bool terminal_remove_line() {
    if (terminal_line == 0) {
        return false;
    }
    const uint16_t first_end = terminal_line_end(0);
    if (first_end == terminal_end) {
        return false;
    }
    const uint16_t removed = first_end + 1;
    std::memmove(&terminal_buffer[0], &terminal_buffer[removed], terminal_end - removed + 1);
    terminal_end -= removed;
    terminal_line -= removed;
    terminal_pos -= removed;
    return true;
}

// Reverses the bytes from index from to index to, both included.
void terminal_reverse(uint16_t from, uint16_t to) {
    while (from < to) {
        const char saved = terminal_buffer[from];
        terminal_buffer[from] = terminal_buffer[to];
        terminal_buffer[to] = saved;
        from++;
        to--;
    }
}

// Moves the nb_copy characters at to_copy with their 0 byte to the end of the used part (their
// 0 byte lands on terminal_end), and everything from to_shift = to_copy + nb_copy + 1 up to
// terminal_end forward to to_copy. A rotation by three in-place reversals: it needs neither a
// second buffer nor a stack frame per moved byte.
void terminal_shift_line(uint16_t to_copy, uint16_t nb_copy, uint16_t to_shift) {
    terminal_reverse(to_copy, to_copy + nb_copy);
    terminal_reverse(to_shift, terminal_end);
    terminal_reverse(to_copy, terminal_end);
}

// Turns a recalled history line into an editable last line, leaving the history entry unchanged.
void terminal_copy_line() {
    if (terminal_last) {
        return;
    }
    const uint16_t length = terminal_line_end(terminal_line) - terminal_line;
    while (terminal_end >= TERMINAL_LAST_INDEX - length && terminal_remove_line()) {
    }
    const uint16_t column = terminal_pos - terminal_line;
    if (terminal_end < TERMINAL_LAST_INDEX - length) {
        const uint16_t copy = terminal_end + 1;
        std::memcpy(&terminal_buffer[copy], &terminal_buffer[terminal_line], length);
        terminal_end = copy + length;
        terminal_buffer[terminal_end] = 0;
        terminal_line = copy;
        terminal_pos = copy + column;
    } else {
        // No room for a copy: the displayed line is the first one, the only line that cannot be
        // evicted, so it is moved to the end instead.
        terminal_shift_line(0, length, length + 1);
        terminal_line = terminal_end - length;
        terminal_pos = terminal_line + column;
    }
    terminal_last = true;
}

// Keeps the (non-empty) last line as history and starts a new empty line after it.
void terminal_start_line() {
    while (terminal_end > TERMINAL_LAST_INDEX - 1 && terminal_remove_line()) {
    }
    uint16_t start = terminal_end + 1;
    if (terminal_end > TERMINAL_LAST_INDEX - 1) {
        // The line fills the whole buffer: nothing of it can be kept.
        start = 0;
    }
    terminal_buffer[start] = 0;
    terminal_end = start;
    terminal_line = start;
    terminal_pos = start;
}

// Displays the line starting at line, keeping the cursor at the end or in its column.
void terminal_show_line(uint16_t line) {
    const uint16_t old_end = terminal_line_end(terminal_line);
    const uint16_t new_end = terminal_line_end(line);
    if (terminal_pos == old_end) {
        terminal_pos = new_end;
    } else {
        const uint16_t column = terminal_pos - terminal_line;
        const uint16_t length = new_end - line;
        terminal_pos = line + (column < length ? column : length);
    }
    terminal_line = line;
    terminal_last = new_end == terminal_end;
}

// Removes the character at index at from the last line.
void terminal_delete_at(uint16_t at) {
    std::memmove(&terminal_buffer[at], &terminal_buffer[at + 1], terminal_end - at);
    terminal_end--;
}

// Moves the cursor to the start (home) or the end of the line shown.
void terminal_home_end(bool home) {
    terminal_pos = home ? terminal_line : terminal_line_end(terminal_line);
}

// Runs a complete "ESC [" sequence of size bytes in escape_code ('[', parameters, final byte).
void terminal_escape_execute(uint8_t size) {
    const char final_byte = escape_code[size - 1];
    const uint8_t parameters = size - 2;
    char parameter_text[ESCAPE_CODE_SIZE];
    std::memcpy(parameter_text, &escape_code[1], parameters);
    parameter_text[parameters] = 0;
    const int count = parameters == 0 ? 1 : std::atoi(parameter_text);

    switch (final_byte) {
    case 'A':
        for (int i = 0; i < count && terminal_line != 0; i++) {
            terminal_show_line(terminal_line_start(terminal_line - 1));
        }
        return;
    case 'B':
        for (int i = 0; i < count && !terminal_last; i++) {
            terminal_show_line(terminal_line_end(terminal_line) + 1);
        }
        return;
    case 'C': {
        const uint16_t end = terminal_line_end(terminal_line);
        for (int i = 0; i < count && terminal_pos < end; i++) {
            terminal_pos++;
        }
        return;
    }
    case 'D':
        for (int i = 0; i < count && terminal_pos > terminal_line; i++) {
            terminal_pos--;
        }
        return;
    case 'H':
    case 'F':
        // xterm's cursor keys: Home and End without parameters.
        if (parameters == 0) {
            terminal_home_end(final_byte == 'H');
        }
        return;
    case '~':
        break;
    default:
        return;
    }

    if (parameters != 1) {
        return;
    }
    switch (escape_code[1]) {
    case '1':
    case '4':
        // Home and End as VT220-style terminals (screen, picocom) send them.
        terminal_home_end(escape_code[1] == '1');
        return;
    case '2':
        terminal_insert = !terminal_insert;
        return;
    case '3':
        terminal_copy_line();
        if (terminal_pos != terminal_end) {
            terminal_delete_at(terminal_pos);
        }
        return;
    case '5':
        if (terminal_line != 0) {
            terminal_show_line(0);
        }
        return;
    case '6':
        if (!terminal_last) {
            terminal_show_line(terminal_line_start(terminal_end));
        }
        return;
    case '7':
    case '8':
        terminal_home_end(escape_code[1] == '7');
        return;
    default:
        return;
    }
}

// Feeds one byte to the escape sequence in progress.
escape_result_t terminal_escape_collect(char c) {
    const auto byte = static_cast<uint8_t>(c);
    if (escape_pos == 1) {
        if (byte >= 0x40 && byte <= 0x5f) {
            escape_code[0] = c;
            escape_pos = 2;
            return ESCAPE_STORED;
        }
        escape_pos = 0;
        return ESCAPE_ABORTED;
    }
    if (byte >= 0x20 && byte <= 0x3f) {
        // Parameter bytes past the eighth are dropped; the final byte then discards the sequence.
        if (escape_pos <= ESCAPE_CODE_SIZE) {
            escape_code[escape_pos - 1] = c;
            escape_pos++;
        }
        return ESCAPE_STORED;
    }
    if (byte >= 0x40 && byte <= 0x7f) {
        if (escape_pos <= ESCAPE_CODE_SIZE) {
            escape_code[escape_pos - 1] = c;
            if (escape_code[0] == '[') {
                terminal_escape_execute(escape_pos);
            } else if (escape_code[0] == 'O' && escape_pos == 2 && (c == 'H' || c == 'F')) {
                // Home and End in the application cursor-key mode: ESC O H, ESC O F.
                terminal_home_end(c == 'H');
            }
        }
        escape_pos = 0;
        return ESCAPE_FINISHED;
    }
    escape_pos = 0;
    return ESCAPE_ABORTED;
}

// Stores an ordinary character at the cursor of the last line.
void terminal_put_char(char c) {
    if (terminal_insert) {
        while (terminal_end > TERMINAL_LAST_INDEX - 1 && terminal_remove_line()) {
        }
        if (terminal_end > TERMINAL_LAST_INDEX - 1) {
            return;
        }
        std::memmove(&terminal_buffer[terminal_pos + 1], &terminal_buffer[terminal_pos],
                     terminal_end - terminal_pos + 1);
        terminal_buffer[terminal_pos] = c;
        terminal_pos++;
        terminal_end++;
        terminal_buffer[terminal_end] = 0;
        return;
    }
    while (terminal_pos == terminal_end && terminal_pos > TERMINAL_LAST_INDEX - 1 && terminal_remove_line()) {
    }
    if (terminal_pos == terminal_end && terminal_pos > TERMINAL_LAST_INDEX - 1) {
        return;
    }
    terminal_buffer[terminal_pos] = c;
    terminal_pos++;
    if (terminal_pos > terminal_end) {
        terminal_end = terminal_pos;
        terminal_buffer[terminal_end] = 0;
    }
}

// Ctrl-C: abandons the line without running it.
void terminal_cancel() {
    if (!terminal_last) {
        terminal_line = terminal_line_start(terminal_end);
        terminal_last = true;
    }
    if (terminal_line != terminal_end) {
        terminal_start_line();
    }
    terminal_pos = terminal_end;
    qx::printf("\n");
}

// Redraws the prompt line and puts the terminal's cursor back on the edited position.
void terminal_print_line() {
    const char* prefix = terminal_prefix != nullptr ? terminal_prefix : "";
    qx::printf("\r\x1b[K%s%s%s", prefix, ": ", &terminal_buffer[terminal_line]);
    const uint16_t end = terminal_line_end(terminal_line);
    if (terminal_pos != end) {
        qx::printf("\x1b[%uD", static_cast<unsigned>(end - terminal_pos));
    }
}

} // namespace

void terminal_setup() {
    terminal_buffer[0] = 0;
    terminal_end = 0;
    terminal_pos = 0;
    terminal_line = 0;
    terminal_last = true;
    escape_pos = 0;
    terminal_send(0);
}

void terminal_send(char c) {
    // A CR LF pair ends one line; the CR survives other characters typed in between.
    static char newline_last = 0;

    if (escape_pos != 0) {
        switch (terminal_escape_collect(c)) {
        case ESCAPE_STORED:
            return;
        case ESCAPE_FINISHED:
            terminal_print_line();
            return;
        case ESCAPE_ABORTED:
            break;
        }
    }

    if (c == 0) {
        terminal_print_line();
        return;
    }
    if (c == KEY_ESC) {
        escape_pos = 1;
        return;
    }
    if (c == KEY_CTRL_C) {
        terminal_cancel();
        terminal_print_line();
        return;
    }

    terminal_copy_line();
    if (c == KEY_CR || c == KEY_LF) {
        if (!(c == KEY_LF && newline_last == KEY_CR)) {
            qx::printf("\n");
            if (terminal_process != nullptr) {
                terminal_process(&terminal_buffer[terminal_line]);
            }
            if (terminal_line != terminal_end) {
                terminal_start_line();
            }
        }
        newline_last = c;
    } else if (c == KEY_DEL) {
        if (terminal_pos != terminal_line) {
            terminal_pos--;
            terminal_delete_at(terminal_pos);
        }
    } else {
        terminal_put_char(c);
    }
    terminal_print_line();
}

} // namespace qx
