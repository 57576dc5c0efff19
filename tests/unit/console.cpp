/*
 * Gathers printed characters in one string that take_console hands over and empties; last_c is
 * kept, so a CR LF pair may straddle a take.
 */
#include "tests/unit/console.hpp"

#include <cstddef>

namespace {
std::string console_output;
char last_c = 0;
} // namespace

namespace qx {
size_t putc(char c) {
    size_t sent = 0;
    if (c == '\n' && last_c != '\r') {
        console_output += '\r';
        ++sent;
    }
    console_output += c;
    last_c = c;
    return sent + 1;
}
} // namespace qx

namespace qx_test {
std::string take_console() {
    std::string out;
    out.swap(console_output);
    return out;
}
} // namespace qx_test
