#pragma once
// Runs sessions in parallel, each in a child process forked from one booted board, so that a
// crash or a hang of one session costs only that session. Each child types its script, judges
// the transcript and sends the verdict back through a pipe; a child that outlives its wall-time
// limit is killed and counts as a hang, one that dies without a verdict as an unexpected exit.
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/fuzz/oracle.hpp"
#include "tests/fuzz/session.hpp"

namespace qxfuzz {

struct Outcome {
    uint64_t tag = 0;
    Verdict verdict;
    cycles_t virtual_time = 0; // of the session, from power-on
};

class Pool {
  public:
    // `booted` has run its boot and stays untouched here: every child starts from a copy of it.
    Pool(Session& booted, const Expectations& expect, unsigned jobs, std::chrono::milliseconds wall_limit);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    unsigned jobs() const { return jobs_; }
    size_t running() const { return children_.size(); }
    // Starts a session; call only while running() < jobs().
    void submit(uint64_t tag, const std::string& script);
    // Waits for a session to end; false when none runs.
    bool collect(Outcome& outcome);
    // Runs every script, at most jobs() at a time; outcomes in the order of `scripts`.
    std::vector<Outcome> run_all(const std::vector<std::string>& scripts);

  private:
    struct Child {
        pid_t pid;
        int fd;
        uint64_t tag;
        std::chrono::steady_clock::time_point deadline;
        std::string received;
    };
    Outcome finish(Child& child, bool timed_out);

    Session& booted_;
    const Expectations& expect_;
    unsigned jobs_;
    std::chrono::milliseconds wall_limit_;
    std::vector<Child> children_;
};

} // namespace qxfuzz
