#include "lib/menu.hpp"

#include <cstdlib>
#include <cstring>

#include "lib/print.hpp"

namespace qx {

namespace {

// The single space is the only separator: a tab belongs to the word it is in.
constexpr const char* menu_separators = " ";

bool menu_row_matches(const menu_command_t& row, const char* word) {
    if (word[0] == row.shortcut && word[1] == '\0') {
        return true;
    }
    return row.name != nullptr && strcmp(word, row.name) == 0;
}

// Converts the argument of the matched row and runs its handler; the copy holds the split line.
void menu_run(const menu_command_t& row, const char* line, char* copy, size_t length, const char* word) {
    if (row.argument == MENU_ARGUMENT_NONE) {
        row.command_handler(nullptr);
        return;
    }
    char* argument = strtok(nullptr, menu_separators);
    if (argument == nullptr) {
        row.command_handler(nullptr);
        return;
    }
    switch (row.argument) {
    case MENU_ARGUMENT_SIGNED: {
        int32_t value = atoi(argument);
        row.command_handler(&value);
        return;
    }
    case MENU_ARGUMENT_UNSIGNED: {
        // A negative number wraps around: "-1" gives the largest value.
        uint32_t value = static_cast<uint32_t>(atoi(argument));
        row.command_handler(&value);
        return;
    }
    case MENU_ARGUMENT_FLOAT: {
        double value = atof(argument);
        row.command_handler(&value);
        return;
    }
    case MENU_ARGUMENT_STRING: {
        const size_t word_length = strlen(word);
        const size_t argument_length = strlen(argument);
        // With exactly one space after the command word, index w + 1 + a of the line is the character
        // after the argument; a space there means more text follows, so the terminator strtok wrote is
        // turned back into a space and the argument runs to the end of the line. When the argument
        // ends the line (reachable with extra spaces, as in "m   x"), the terminator after it is the
        // end of the copy and must stay, or the text would run past the buffer.
        char* argument_end = argument + argument_length;
        if (line[word_length + 1 + argument_length] == ' ' && argument_end < copy + length) {
            *argument_end = ' ';
        }
        row.command_handler(argument);
        return;
    }
    case MENU_ARGUMENT_NONE:
        return;
    }
}

} // namespace

bool menu_handle_command(const char* line, const menu_command_t* command_list, size_t command_list_length) {
    if (line == nullptr || line[0] == '\0' || command_list == nullptr || command_list_length == 0) {
        return false;
    }
    const size_t length = strlen(line);
    // strtok cuts the line in place, so it works on a copy; the caller's line stays intact.
    char* copy = static_cast<char*>(calloc(length + 1, 1));
    if (copy == nullptr) {
        return false;
    }
    // The bound includes the terminator, so nothing is cut off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
    strncpy(copy, line, length + 1);
#pragma GCC diagnostic pop

    char* word = strtok(copy, menu_separators);
    if (word == nullptr) {
        free(copy);
        return false;
    }

    for (size_t i = 0; i < command_list_length; i++) {
        const menu_command_t& row = command_list[i];
        if (!menu_row_matches(row, word)) {
            continue;
        }
        if (row.command_handler != nullptr) {
            menu_run(row, line, copy, length, word);
        }
        free(copy);
        return true;
    }

    for (size_t i = 0; i < command_list_length; i++) {
        const menu_command_t& row = command_list[i];
        if (row.shortcut != 0 || row.name != nullptr) {
            continue;
        }
        if (row.command_handler != nullptr) {
            row.command_handler(word);
        }
        free(copy);
        return true;
    }

    free(copy);
    return false;
}

void menu_print_commands(const menu_command_t* command_list, size_t command_list_length) {
    if (command_list == nullptr) {
        return;
    }
    for (size_t i = 0; i < command_list_length; i++) {
        const menu_command_t& row = command_list[i];
        if (row.name == nullptr) {
            continue;
        }
        if (row.shortcut != 0) {
            printf("%c|", row.shortcut);
        }
        printf("%s", row.name);
        if (row.argument != MENU_ARGUMENT_NONE && row.argument_description != nullptr) {
            printf(" %s", row.argument_description);
        } else {
            printf("\t");
        }
        if (row.command_description != nullptr) {
            printf("\t%s", row.command_description);
        }
        printf("\n");
    }
}

} // namespace qx
