#include "sim/core/trace.hpp"

#include <cstdio>

namespace qxsim {

void Trace::line(cycles_t at, const std::string& text) {
    out_ << at << ' ' << text << '\n';
    ++lines_;
}

void Trace::watch(Net& net) {
    Net* n = &net;
    net.on_change([this, n](bool level) {
        const char state = n->contention() ? 'x' : n->floating() ? 'z' : level ? '1' : '0';
        line(scheduler_.time(), "net " + n->name() + ' ' + state);
    });
}

void Trace::exception(cycles_t at, unsigned number, const char* name) {
    line(at, "exception " + std::to_string(number) + ' ' + name);
}

void Trace::byte(cycles_t at, const char* stream, uint8_t value) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", unsigned(value));
    line(at, std::string("byte ") + stream + ' ' + hex);
}

} // namespace qxsim
