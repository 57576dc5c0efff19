#pragma once
// A trace of what happens on the virtual board, one line per happening, stamped with its virtual
// tick (72 MHz):
//   "<tick> net <name> <0|1|z|x>"        the resolved level of a net changed (z floating, x contention)
//   "<tick> exception <number> <name>"   the core entered an exception
//   "<tick> byte <stream> <hh>"          a byte went by on a serial stream (hex)
// Virtual time only, so two runs of the same inputs give the same trace byte for byte; that is
// how the poll-loop fast-forward is shown to change nothing.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class Trace {
  public:
    Trace(Scheduler& scheduler, std::ostream& out) : scheduler_(scheduler), out_(out) {}
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Records every level change of the net from now on (the listener stays with the net, so the
    // trace must outlive it).
    void watch(Net& net);
    void exception(cycles_t at, unsigned number, const char* name);
    void byte(cycles_t at, const char* stream, uint8_t value);
    uint64_t lines() const { return lines_; }

  private:
    // Writes "<at> <a><b><c>\n" in one piece (a line is written for every edge of every pin).
    void line(cycles_t at, std::string_view a, std::string_view b = {}, std::string_view c = {});

    Scheduler& scheduler_;
    std::ostream& out_;
    uint64_t lines_ = 0;
};

} // namespace qxsim
