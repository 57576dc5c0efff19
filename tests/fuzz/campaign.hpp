#pragma once
// A fuzzing campaign: learn what a fresh board answers, then run generated cases in parallel
// until the case count or the time is reached; save each finding and shrink it to a minimal
// reproducer that still fails the same way.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/quorvex_board.hpp"
#include "tests/fuzz/grammar.hpp"
#include "tests/fuzz/oracle.hpp"
#include "tests/fuzz/pool.hpp"

namespace qxfuzz {

struct Reference {
    Expectations expect;
    Vocabulary vocab;
};

// Boots fresh boards and asks them for help and for the mode list. Throws when the image does not
// answer as a console at all (then there is nothing to fuzz).
Reference learn_reference(const qxsim::BoardOptions& options);

// Delta debugging: removes lines, then bytes, from `body` (CASE_TAIL is appended to every
// candidate) while the case still fails with `kind`, until nothing more can go or `deadline`
// passes. Candidates of one step run in parallel. Counts the sessions run in `runs`.
std::string shrink(Pool& pool, const std::string& body, FindingKind kind,
                   std::chrono::steady_clock::time_point deadline, uint64_t* runs = nullptr);

struct CampaignOptions {
    uint64_t seed = 1;
    uint64_t cases = 0; // stop after this many cases; 0: run until `minutes` pass
    double minutes = 1;
    unsigned jobs = 1;
    std::chrono::milliseconds wall_limit{30'000}; // per session
    std::string findings_dir;                     // empty: findings are not saved
    double shrink_seconds = 120;                  // per finding kind
    bool progress = false;                        // a status line now and then
};

struct CampaignResult {
    uint64_t cases = 0;
    uint64_t lossy = 0; // cases with a burst longer than the input queue
    uint64_t findings = 0;
    double seconds = 0;
    double virtual_seconds = 0;
};

CampaignResult run_campaign(const qxsim::BoardOptions& options, const CampaignOptions& campaign);

} // namespace qxfuzz
