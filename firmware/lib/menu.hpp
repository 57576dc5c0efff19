#pragma once
// Command tables: one row per command, matched against a typed line.
#include <cstddef>
#include <cstdint>

namespace qx {

// The kind of argument a command takes, and what its handler receives (null when the line has
// none). The value or text lives only while the handler runs; a handler that keeps text copies it.
enum menu_argument_t : uint8_t {
    MENU_ARGUMENT_NONE = 0,     // null
    MENU_ARGUMENT_SIGNED = 1,   // int32_t*
    MENU_ARGUMENT_UNSIGNED = 2, // uint32_t*
    MENU_ARGUMENT_FLOAT = 3,    // double*
    MENU_ARGUMENT_STRING = 4,   // char* (the rest of the line)
};

// One row of a command table.
struct menu_command_t {
    char shortcut;                           // one-character shortcut, 0 for none
    const char* name;                        // the command word, null for none
    const char* command_description;         // shown by help; may be null
    menu_argument_t argument;                // kind of the argument
    const char* argument_description;        // shown after the name by help; may be null
    void (*command_handler)(void* argument); // may be null
};

// Runs the row of command_list that matches line; true when a row took the line, false when none
// did (or the line could not be copied).
bool menu_handle_command(const char* line, const menu_command_t* command_list, size_t command_list_length);
// Prints the help listing of one table.
void menu_print_commands(const menu_command_t* command_list, size_t command_list_length);

} // namespace qx
