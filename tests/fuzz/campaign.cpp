/*
 * Learns from fresh boards what the console answers, keeps a pool of sessions busy with generated
 * cases, then shrinks and saves the failing ones. run_campaign has to learn the reference first,
 * because the pool judges against its expectations and the cases are made from its vocabulary.
 * Findings wait in memory until the case loop has drained the pool; only then does shrinking send
 * its own scripts through that same pool. Bodies are generated, shrunk and saved without the case
 * tail, which is added just before a run.
 */
#include "tests/fuzz/campaign.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

namespace qxfuzz {

namespace {

using Clock = std::chrono::steady_clock;

// Adding the tail only here keeps it out of the units that ddmin cuts, so no candidate can lose
// it.
std::string with_tail(const std::string& body) {
    return body + std::string(CASE_TAIL);
}

// Cuts after each CR, so that the first pass of the shrinker removes whole lines.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> units;
    std::string unit;
    for (char c : s) {
        unit.push_back(c);
        if (c == '\r') {
            units.push_back(std::move(unit));
            unit.clear();
        }
    }
    // Text after the last CR becomes a unit of its own, so joining the units gives back the input
    // exactly: "a\rb" splits into "a\r" and "b".
    if (!unit.empty()) {
        units.push_back(std::move(unit));
    }
    return units;
}

// Leaves out the half-open range [skip_from, skip_to). The defaults skip nothing, since every
// index is >= 0.
std::string join(const std::vector<std::string>& units, size_t skip_from = 0, size_t skip_to = 0) {
    std::string s;
    for (size_t i = 0; i < units.size(); ++i) {
        if (i < skip_from || i >= skip_to) {
            s += units[i];
        }
    }
    return s;
}

// One ddmin pass over `units`: tries each of n chunks alone and each complement, all in parallel;
// keeps the first that still fails (chunks before complements, as they are smaller).
std::vector<std::string> ddmin(Pool& pool, std::vector<std::string> units, FindingKind kind,
                               Clock::time_point deadline, uint64_t* runs) {
    size_t n = 2;
    // The deadline is checked only between rounds, so a round already started runs to its end.
    // Fewer than two units come back unchanged; a single line can still be cut in the byte pass.
    while (units.size() >= 2 && Clock::now() < deadline) {
        // After a removal fewer units than n may be left; the clamp keeps every chunk non-empty.
        n = std::min(n, units.size());
        std::vector<std::string> candidates;
        std::vector<std::pair<size_t, size_t>> spans;
        for (size_t i = 0; i < n; ++i) {
            // Multiplying before dividing makes neighbouring spans meet and cover all units even
            // when n does not divide evenly: 5 units with n = 2 give [0,2) and [2,5).
            spans.emplace_back(units.size() * i / n, units.size() * (i + 1) / n);
        }
        // The order matters below: candidate k < n is chunk k alone, candidate n + i is everything
        // but chunk i.
        for (const auto& [from, to] : spans) {
            candidates.push_back(
                join(std::vector<std::string>(units.begin() + long(from), units.begin() + long(to))));
        }
        for (const auto& [from, to] : spans) {
            candidates.push_back(join(units, from, to));
        }
        std::vector<std::string> scripts;
        for (const std::string& c : candidates) {
            scripts.push_back(with_tail(c));
        }
        const std::vector<Outcome> outcomes = pool.run_all(scripts);
        if (runs != nullptr) {
            *runs += outcomes.size();
        }
        // One past the end means that no candidate failed. Only the kind is compared, so a smaller
        // case may fail with another reason than the original. The lowest index wins.
        size_t hit = outcomes.size();
        for (size_t k = 0; k < outcomes.size(); ++k) {
            if (outcomes[k].verdict.kind == kind) {
                hit = k;
                break;
            }
        }
        // A single chunk is enough to fail: keep just that and start again with halves.
        if (hit < n) {
            const auto [from, to] = spans[hit];
            units = std::vector<std::string>(units.begin() + long(from), units.begin() + long(to));
            n = 2;
        } else if (hit < outcomes.size()) {
            // Index hit - n is the chunk whose absence still fails. Dropping one from n keeps the
            // chunk size about the same: 8 units with n = 4 become 6 units with n = 3, still 2 per
            // chunk.
            const auto [from, to] = spans[hit - n];
            units.erase(units.begin() + long(from), units.begin() + long(to));
            n = std::max<size_t>(n - 1, 2);
        } else if (n >= units.size()) {
            // The chunks were single units already and none could go, so finer cuts do not exist.
            break;
        } else {
            n = std::min(units.size(), n * 2);
        }
    }
    return units;
}

// Every byte is escaped, printable ones too ('A' becomes \x41), so quotes, percent signs and
// backslashes need no special care in the replay command. The loop variable is unsigned so that
// bytes from 0x80 up print as two digits instead of being sign-extended.
std::string escape_for_printf(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
    return out;
}

// A failed case kept for saving: `index` is its case number, which with the seed names the files,
// and `body` lacks the case tail.
struct Finding {
    uint64_t index;
    Verdict verdict;
    std::string body;
};

void save(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// The session still runs and its last burst ended at a prompt, whose prefix goes to `prefix`.
bool running_at_prompt(const Transcript& t, std::string& prefix) {
    return t.stop == qxsim::BoardStop::TIME && !t.bursts.empty() && t.bursts.back().quiet &&
           ends_with_prompt(t.bursts.back().output, &prefix);
}

} // namespace

Reference learn_reference(const qxsim::BoardOptions& options) {
    Reference ref;
    const Transcript help = run_session(options, "help\r");
    const Transcript modes = run_session(options, "m\r");
    if (help.bursts.size() != 1 || modes.bursts.size() != 1 ||
        !ends_with_prompt(help.bursts[0].output, nullptr)) {
        throw std::runtime_error("the image does not answer help at its first prompt");
    }
    ref.expect.help_reply = help.bursts[0].output;
    const size_t welcome = help.boot.find("welcome to");
    // When the banner is missing, `welcome` is npos and this search finds nothing either, so one
    // test afterwards covers both.
    const size_t end = help.boot.find("\r\n", welcome);
    if (welcome == std::string::npos || end == std::string::npos) {
        throw std::runtime_error("the image prints no welcome banner");
    }
    ref.expect.banner = help.boot.substr(welcome, end + 2 - welcome);
    ref.vocab = learn_vocabulary(help.bursts[0].output, modes.bursts[0].output);
    if (ref.vocab.commands.empty()) {
        throw std::runtime_error("no commands in the help listing");
    }
    // Each mode entered once, every question answered with its default, then its help.
    for (const std::string& mode : ref.vocab.modes) {
        // A new session per mode, so that no mode starts from the state another one left. Any
        // prompt that is not a command prompt counts as a question. The limit of 16 ends a
        // dialogue that keeps asking; help is then typed into it, and the check below throws
        // unless that leads to a command prompt.
        Session session(options);
        session.boot();
        session.type("m " + mode + "\r");
        std::vector<std::string> questions;
        std::string prefix;
        while (running_at_prompt(session.transcript(), prefix) && !at_command_prompt(prefix) &&
               questions.size() < 16) {
            questions.push_back(prefix);
            session.type("\r");
        }
        session.type("help\r");
        const Transcript& t = session.transcript();
        if (!running_at_prompt(t, prefix) || !at_command_prompt(prefix)) {
            throw std::runtime_error("mode " + mode + " does not come back to a prompt after its help");
        }
        ref.vocab.mode_words.push_back(
            learn_mode(mode, questions, t.bursts.back().output, ref.expect.help_reply));
    }
    return ref;
}

// The line pass goes first to leave the byte pass fewer units to try. Both share one deadline: if
// the lines use it up, the byte pass returns its input as it is.
std::string shrink(Pool& pool, const std::string& body, FindingKind kind, Clock::time_point deadline,
                   uint64_t* runs) {
    std::vector<std::string> lines = ddmin(pool, split_lines(body), kind, deadline, runs);
    std::vector<std::string> bytes;
    for (char c : join(lines)) {
        bytes.emplace_back(1, c);
    }
    return join(ddmin(pool, bytes, kind, deadline, runs));
}

CampaignResult run_campaign(const qxsim::BoardOptions& options, const CampaignOptions& campaign) {
    const Reference ref = learn_reference(options);
    // Declared before the pool, so it is destroyed after it.
    Session booted(options);
    booted.boot();
    Pool pool(booted, ref.expect, campaign.jobs, campaign.wall_limit);

    const auto start = Clock::now();
    const auto stop_at = start + std::chrono::milliseconds(int64_t(campaign.minutes * 60'000));
    auto next_report = start + std::chrono::seconds(10);
    CampaignResult result;
    std::vector<Finding> findings;
    std::map<uint64_t, std::string> bodies; // of the cases running now
    uint64_t next = 0;
    // A non-zero case count decides alone and `minutes` is ignored. Either limit only stops new
    // submissions; the outer loop goes on until the running cases are collected.
    const auto more = [&] { return campaign.cases != 0 ? next < campaign.cases : Clock::now() < stop_at; };
    Outcome done;
    while (more() || pool.running() > 0) {
        while (more() && pool.running() < pool.jobs()) {
            // The case number is also the tag, so outcomes may come back in any order and still
            // find their body.
            bodies[next] = make_case(campaign.seed, next, ref.vocab);
            pool.submit(next, with_tail(bodies[next]));
            ++next;
        }
        if (!pool.collect(done)) {
            continue;
        }
        ++result.cases;
        result.lossy += done.verdict.lossy ? 1 : 0;
        result.virtual_seconds += double(done.virtual_time) / double(qxsim::TICKS_PER_SECOND);
        if (done.verdict.kind != FindingKind::NONE) {
            std::fprintf(stderr, "console_fuzz: case %llu: %s: %s\n", (unsigned long long)done.tag,
                         finding_name(done.verdict.kind), done.verdict.reason.c_str());
            // The body has to be copied here, before the erase below drops it.
            findings.push_back(Finding{done.tag, done.verdict, bodies[done.tag]});
        }
        bodies.erase(done.tag);
        if (campaign.progress && Clock::now() >= next_report) {
            next_report += std::chrono::seconds(10);
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            std::fprintf(stderr, "console_fuzz: %llu cases in %.0f s (%.1f/s), %zu findings\n",
                         (unsigned long long)result.cases, s, double(result.cases) / s, findings.size());
        }
    }
    // Taken before shrinking, so the rate covers the generated cases only.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.findings = findings.size();

    if (!campaign.findings_dir.empty() && !findings.empty()) {
        // The result is ignored: a directory that exists already is fine.
        mkdir(campaign.findings_dir.c_str(), 0777);
    }
    std::map<FindingKind, bool> shrunk_kinds;
    for (const Finding& f : findings) {
        if (campaign.findings_dir.empty()) {
            break;
        }
        const std::string name = std::string(finding_name(f.verdict.kind)) + "-seed" +
                                 std::to_string(campaign.seed) + "-case" + std::to_string(f.index);
        std::string reproducer = f.body;
        std::string shrink_note = "not shrunk (an earlier finding of this kind was)";
        // The first lookup of a kind inserts false, so the first finding collected of each kind is
        // shrunk and later ones are saved whole.
        if (!shrunk_kinds[f.verdict.kind]) {
            shrunk_kinds[f.verdict.kind] = true;
            uint64_t runs = 0;
            reproducer = shrink(
                pool, f.body, f.verdict.kind,
                Clock::now() + std::chrono::milliseconds(int64_t(campaign.shrink_seconds * 1000)), &runs);
            // Run once more to record what the reproducer gives now, as its reason may differ from
            // the one first reported.
            const Outcome again = pool.run_all({with_tail(reproducer)}).front();
            shrink_note = "shrunk from " + std::to_string(f.body.size()) + " to " +
                          std::to_string(reproducer.size()) + " bytes in " + std::to_string(runs) +
                          " sessions; now: " + finding_name(again.verdict.kind) + ": " + again.verdict.reason;
        }
        // What the session typed after the case tail (the recovery), so that the batch replay
        // types all of it.
        std::string recovery;
        {
            const std::string script = with_tail(reproducer);
            const Transcript t = run_session(options, script, ref.expect.help_reply);
            std::string typed;
            for (const Burst& b : t.bursts) {
                typed += b.typed;
            }
            // Holds only if the session typed the whole script, which also keeps the substr offset
            // in range. Otherwise the recovery stays empty.
            if (typed.starts_with(script)) {
                recovery = typed.substr(script.size());
            }
        }
        save(campaign.findings_dir, name + ".bin", reproducer);
        save(campaign.findings_dir, name + ".orig.bin", f.body);
        // The tail is spelled out in the printf text rather than taken from CASE_TAIL, so the two
        // have to be kept the same.
        save(campaign.findings_dir, name + ".txt",
             std::string("finding: ") + finding_name(f.verdict.kind) + "\nreason: " + f.verdict.reason +
                 "\nseed: " + std::to_string(campaign.seed) + ", case: " + std::to_string(f.index) +
                 (f.verdict.lossy ? " (typing outran the input queue)" : "") + "\n" + shrink_note +
                 "\nreproducer (" + name + ".bin, ends before the case tail):\n  " +
                 escape_for_printf(reproducer) +
                 "\nreplay (the case tail, then the recovery the fuzzer typed" +
                 (recovery.empty() ? ": none" : "") + "):\n  { cat " + name +
                 ".bin; printf '\\x04\\rhelp\\r" + escape_for_printf(recovery) +
                 "'; } | build/sim/quorvex-sim --batch " + std::string(FUZZ_BOARD_OPTIONS) + "\n" +
                 "  build/tests/fuzz/console_fuzz --replay " + name + ".bin\n" +
                 "  (--replay adds the recovery as the fuzzer does: where the tail met a command that a key"
                 " ends, transceive, a line kept by Ctrl-D or a command that took it, and its help did not"
                 " answer)\n");
        std::fprintf(stderr, "console_fuzz: saved %s/%s.bin (%s)\n", campaign.findings_dir.c_str(),
                     name.c_str(), shrink_note.c_str());
    }
    return result;
}

} // namespace qxfuzz
