#pragma once
// The console's line editor: one prompt line with a history, edited with VT100 keys.
#include <cstdint>

namespace qx {

// Size of the buffer that holds the line being typed and the history.
inline constexpr uint16_t TERMINAL_BUFFER_SIZE = 1024;

// Prompt prefix shown before ": " (null shows nothing); the modes point it at their own text.
extern char* terminal_prefix;
// Called with each completed line (0-terminated, inside the buffer); null only keeps the lines.
extern void (*terminal_process)(char* line);

// Empties the buffer and the history, then draws the prompt.
void terminal_setup();
// Handles one typed character and redraws the prompt line; the character 0 only redraws.
void terminal_send(char c);

// The editor's state, readable for inspection.
extern char terminal_buffer[TERMINAL_BUFFER_SIZE]; // all lines, oldest first, each ended by a 0 byte
extern uint16_t terminal_end;                      // index of the 0 byte that ends the last line
extern uint16_t terminal_line;                     // index of the displayed line's first character
extern uint16_t terminal_pos;                      // cursor index within the displayed line
extern bool terminal_last;                         // the displayed line is the last line, not a recalled one
extern bool terminal_insert;                       // insert mode (true) or overwrite mode (false)

} // namespace qx
