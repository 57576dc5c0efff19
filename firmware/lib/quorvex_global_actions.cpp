/*
 * Cuts a string of actions in place into NUL-terminated bodies with repetition counts and hands
 * them to the handler one after the other. The check runs the same interpretation on a heap copy
 * with perform false, which leaves the original intact for a performing run. Parsing and handling
 * alternate, so with perform true the actions ahead of a malformed one have already been carried
 * out when false comes back.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/print.hpp"

#include "lib/quorvex_global.hpp"

namespace qx {

namespace {

bool quorvex_global_actions_is_quote(char c) {
    return c == '"' || c == '\'';
}

bool quorvex_global_actions_is_separator(char c) {
    return c == '\0' || c == ' ' || c == ',';
}

} // namespace

bool quorvex_global_actions(char* actions, bool perform, quorvex_global_action_handler_t action_handler) {
    if (actions == nullptr || action_handler == nullptr) {
        return false;
    }
    char* position = actions;
    bool last_action = false;
    while (*position != '\0' && !last_action) {
        char* action = position;

        // A quoted body keeps spaces, commas and colons; its quotes stay part of it.
        char* body_end;
        if (quorvex_global_actions_is_quote(action[0])) {
            body_end = action + 1;
            // Only the quote character that opened the body closes it, so "it's" is one body;
            // reaching the end of the string first rejects it.
            while (*body_end != action[0]) {
                if (*body_end == '\0') {
                    return false;
                }
                body_end++;
            }
            body_end++;
        } else {
            // The first character always belongs to the body, even a separator or ':'.
            body_end = action + 1;
            while (*body_end != '\0' && *body_end != ' ' && *body_end != ':' && *body_end != ',') {
                body_end++;
            }
        }

        char* separator = body_end;
        while (!quorvex_global_actions_is_separator(*separator)) {
            separator++;
        }
        // In "ab:3,c" the comma becomes NUL and the next round starts at c. At the end of the
        // string position does not move, so last_action has to end the loop.
        if (*separator == '\0') {
            last_action = true;
        } else {
            *separator = '\0';
            position = separator + 1;
        }

        uint32_t repetition = 1;
        if (body_end != separator) {
            // Refuses text straight after a closing quote, as in 'a'b, and a colon with no count,
            // as in a:.
            if (body_end[0] != ':' || body_end[1] == '\0') {
                return false;
            }
            // Digits only, since strtol would also take a sign or leading blanks. A count of 0
            // passes and reaches the handler as 0.
            for (const char* digit = body_end + 1; *digit != '\0'; digit++) {
                if (*digit < '0' || *digit > '9') {
                    return false;
                }
            }
            // strtol saturates at the largest long; where long is wider than 32 bits the count is
            // held to the same largest value.
            long count = strtol(body_end + 1, nullptr, 10);
            if (count > INT32_MAX) {
                count = INT32_MAX;
            }
            repetition = static_cast<uint32_t>(count);
        }

        *body_end = '\0';
        if (!action_handler(action, repetition, perform)) {
            return false;
        }
    }
    return true;
}

bool quorvex_global_actions_check(const char* actions, quorvex_global_action_handler_t action_handler) {
    const size_t length = strlen(actions);
    char* copy = static_cast<char*>(calloc(length + 1, 1));
    if (copy == nullptr) {
        printf("not enough memory to check the action(s)\n");
        return false;
    }
    memcpy(copy, actions, length + 1);
    const bool valid = quorvex_global_actions(copy, false, action_handler);
    free(copy);
    if (!valid) {
        printf("malformed action(s)\n");
    }
    return valid;
}

} // namespace qx
