#pragma once
// A Value Change Dump of nets on virtual time, as GTKWave, PulseView and sigrok-cli read it.
// Each net is a one-bit wire: 0 or 1 its logic level, z while floating, x while in contention.
// Time is in nanoseconds (a 72 MHz tick is 13.9 ns, so no two ticks share a timestamp).
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class VcdWriter : public NetProbe {
  public:
    // Opens `path` for writing; throws when it cannot.
    VcdWriter(const std::string& path, const Scheduler& scheduler);
    ~VcdWriter() override;
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Adds a net under `name` (its own name by default). Only before start().
    void add(Net& net, const std::string& name = "");
    // Writes the header and every net's value now; from here on each change is written.
    void start();
    void flush();

    // The state character of a net: '0', '1', 'z' or 'x'.
    static char state_of(const Net& net);
    static uint64_t ns_from_ticks(cycles_t ticks) { return (ticks * 125 + 4) / 9; }

    void net_changed(const Net& net) override;

  private:
    struct Var {
        Net* net;
        std::string name;
        std::string id;
        char last;
    };
    void write_time();

    std::FILE* file_;
    const Scheduler& scheduler_;
    std::vector<Var> vars_;
    std::unordered_map<const Net*, size_t> index_;
    bool started_ = false;
    uint64_t last_ns_ = 0;
    bool time_written_ = false;
};

} // namespace qxsim
