/*
 * Formats net changes, exceptions and serial bytes into text lines stamped with a tick; everything
 * goes through line(), which hands each finished line to the stream in a single write and counts
 * it.
 */
#include "sim/core/trace.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace qxsim {

void Trace::line(cycles_t at, std::string_view a, std::string_view b, std::string_view c) {
    char small[128];
    std::string large;
    // 21 is the 20 digits a 64-bit tick can take plus the space after them; the final 1 is the
    // newline.
    const size_t size = 21 + a.size() + b.size() + c.size() + 1;
    char* buf = small;
    if (size > sizeof small) {
        large.resize(size);
        buf = large.data();
    }
    char* p = std::to_chars(buf, buf + 20, at).ptr;
    *p++ = ' ';
    for (const std::string_view part : {a, b, c}) {
        p = std::copy(part.begin(), part.end(), p);
    }
    *p++ = '\n';
    out_.write(buf, p - buf);
    ++lines_;
}

void Trace::watch(Net& net) {
    Net* n = &net;
    net.on_change([this, n](bool level) {
        const char state = n->contention() ? 'x' : n->floating() ? 'z' : level ? '1' : '0';
        const char tail[2] = {' ', state};
        line(scheduler_.time(), "net ", n->name(), std::string_view(tail, 2));
    });
}

void Trace::exception(cycles_t at, unsigned number, const char* name) {
    char text[32];
    char* p = std::to_chars(text, text + sizeof text - 1, number).ptr;
    *p++ = ' ';
    line(at, "exception ", std::string_view(text, p - text), name);
}

void Trace::byte(cycles_t at, const char* stream, uint8_t value) {
    char hex[4];
    // A space, two digits and the terminator fill the four bytes; the view passed on leaves the
    // terminator out.
    std::snprintf(hex, sizeof hex, " %02x", unsigned(value));
    line(at, "byte ", stream, std::string_view(hex, 3));
}

} // namespace qxsim
