// The pinout command: both connectors as text art, drawn from the pinout arrays.
#include <cstring>

#include "lib/print.hpp"
#include "lib/quorvex_global.hpp"

namespace qx {

static void quorvex_global_pinout_repeat(char c, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        printf("%c", c);
    }
}

// A slot's name, "x" for a slot without a signal.
static const char* quorvex_global_pinout_name(const char* name) {
    return name != nullptr ? name : "x";
}

// One line of the I/O connector: the names of `row` (0 upper, 1 lower) from column 4 to 0,
// each filled with spaces to its column's width.
static void quorvex_global_pinout_io_line(unsigned row, const size_t width[5]) {
    printf("|");
    for (int c = 4; c >= 0; --c) {
        const char* name = quorvex_global_pinout_name(quorvex_global_pinout_io[2 * c + row]);
        printf("%s", name);
        quorvex_global_pinout_repeat(' ', width[c] - strlen(name));
        if (c != 0) {
            printf(" ");
        }
    }
    printf("|\n");
}

void quorvex_global_pinout(void*) {
    bool no_pinout = true;
    bool rscan_used = false;
    for (const char* name : quorvex_global_pinout_rscan) {
        rscan_used = rscan_used || name != nullptr;
    }
    if (quorvex_full && rscan_used) {
        size_t width = 0;
        for (const char* name : quorvex_global_pinout_rscan) {
            width += name != nullptr ? strlen(name) : 1;
        }
        printf("RS/CAN connector pinout:\n");
        printf("+");
        quorvex_global_pinout_repeat('-', width + 4);
        printf("+\n");
        // Pin 5 at the left, pin 1 at the right, as the connector faces the user.
        printf("|");
        for (int slot = 4; slot >= 0; --slot) {
            printf("%s", quorvex_global_pinout_name(quorvex_global_pinout_rscan[slot]));
            if (slot != 0) {
                printf(" ");
            }
        }
        printf("|\n");
        printf("+");
        quorvex_global_pinout_repeat('-', width + 4);
        printf("+\n");
        no_pinout = false;
    }

    bool io_used = false;
    for (const char* name : quorvex_global_pinout_io) {
        io_used = io_used || name != nullptr;
    }
    if (!io_used) {
        if (no_pinout) {
            printf("no pins are used\n");
        }
        return;
    }

    // Column c holds the odd pin 2c + 1 in the upper line and the even pin 2c + 2 below it.
    size_t w[5];
    for (unsigned c = 0; c < 5; ++c) {
        const char* upper = quorvex_global_pinout_io[2 * c];
        const char* lower = quorvex_global_pinout_io[2 * c + 1];
        w[c] = upper != nullptr ? strlen(upper) : 1;
        if (lower != nullptr && strlen(lower) > w[c]) {
            w[c] = strlen(lower);
        }
        if (lower == nullptr && w[c] == 0) {
            w[c] = 1;
        }
    }
    printf("I/O connector pinout:\n");
    // The key notch of the connector sits over the middle column.
    printf("+");
    quorvex_global_pinout_repeat('-', w[4] + w[3] + 1);
    quorvex_global_pinout_repeat(' ', w[2] + 2);
    quorvex_global_pinout_repeat('-', w[1] + w[0] + 1);
    printf("+\n");
    quorvex_global_pinout_io_line(0, w);
    quorvex_global_pinout_io_line(1, w);
    printf("+");
    quorvex_global_pinout_repeat('-', w[0] + w[1] + w[2] + w[3] + w[4] + 4);
    printf("+\n");
}

} // namespace qx
