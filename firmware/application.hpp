#pragma once
// Start-up, main loop, modes and the console's character sink.
#include <cstddef>

#include "lib/menu.hpp"

namespace qx {

// The mode descriptor: one constant instance per mode.
struct quorvex_mode_t {
    const char* name;        // the word that selects the mode with `mode` (exact match)
    const char* description; // shown in the mode list
    const bool full_only;    // the mode needs the full board flavour
    // One step of the setup dialogue: line is null on entry, then each typed line;
    // returns true once the setup is complete. *prefix is the prompt to show.
    bool (*setup)(char** prefix, const char* line);
    const menu_command_t* commands; // the mode's command table
    const uint8_t commands_nb;      // its number of rows
    void (*exit)(void);             // called when the mode is left
};

// Sends one character to both host links; a lone LF goes out as CR LF.
// Returns the number of characters sent (1, or 2 with the inserted CR).
size_t putc(char c);

} // namespace qx
