/*
 * Turns accesses a model cannot honour into a count and a log line, the count going up first so a
 * logger that reads it sees the current access included.
 */
#include "sim/core/peripheral.hpp"

#include <cstdio>

namespace qxsim {

void Peripheral::log(const std::string& text) const {
    if (log_) {
        log_(name_ + ": " + text);
    } else {
        std::fprintf(stderr, "%s: %s\n", name_.c_str(), text.c_str());
    }
}

void Peripheral::unimplemented(const char* what, uint32_t offset, uint32_t value) {
    ++unimplemented_;
    char text[128];
    // A long register name is cut at 127 characters rather than overrunning the buffer.
    std::snprintf(text, sizeof text, "unimplemented %s at offset 0x%03x (value 0x%08x)", what,
                  unsigned(offset), unsigned(value));
    log(text);
}

void Peripheral::unclocked_access(const char* what, uint32_t offset) {
    char text[96];
    std::snprintf(text, sizeof text, "%s at offset 0x%03x with the peripheral's clock off (lost)", what,
                  unsigned(offset));
    // Counted there, so one unclocked access adds one violation and no unimplemented access.
    violation(text);
}

void Peripheral::violation(const std::string& text) {
    ++violations_;
    log("violation: " + text);
}

} // namespace qxsim
