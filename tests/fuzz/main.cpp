// console_fuzz: random console sessions on the real image; see the README's fuzzing section.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/campaign.hpp"

namespace {

const char* const USAGE = R"(usage: console_fuzz [options]

Types random console sessions into the real firmware image on the virtual board, in parallel
child processes, and reports each session that faults, hangs, exits, sends a byte it should
not, loses a line or does not recover to the help listing after a final Ctrl-D and help.
Findings are saved and shrunk to a minimal reproducer.

options:
  --seed N          the campaign's seed (default 1); case I of seed N is always the same
  --minutes M       run for M minutes (default 1; fractions allowed)
  --cases N         run exactly N cases instead
  --jobs N          sessions at a time (default: the number of cores)
  --findings DIR    where findings go (default build/fuzz-findings); "" keeps none
  --shrink-s S      time to shrink one finding, in seconds (default 120)
  --wall-ms MS      wall-time limit of one session (default 30000)
  --firmware PATH   the image (default: the built image)
  --print-case I    print case I of the seed, escaped, and exit
  --replay FILE     type FILE and the case tail at a fresh board, print each burst and the verdict
  --help            this text

Exit status: 0 no findings, 1 findings, 2 bad usage or an image that does not answer.
)";

// Printable ASCII passes through and each other byte becomes a backslash, an x and two hex digits,
// so "a" followed by a CR gives a\x0d. The backslash is escaped as well, otherwise a typed one
// could be mistaken for the start of an escape.
std::string escaped(const std::string& s) {
    std::string out;
    // Unsigned, so that a byte of 0x80 or more reaches the %02x as two digits; a negative char
    // would be widened to eight and cut off by the buffer.
    for (unsigned char c : s) {
        if (c >= 0x20 && c <= 0x7E && c != '\\') {
            out.push_back(char(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "console_fuzz: %s\n%s", message.c_str(), USAGE);
    return 2;
}

// Accepts the text only if strtod consumes all of it: "1.5" passes, "10x" stops at the x, and "-1"
// and NaN fail the last comparison. Empty text needs its own test because strtod leaves `end` on
// the terminator there too. `value` is written even when the result is false.
bool parse_number(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && value >= 0;
}

// Learns the reference from the same board options as the replayed session, so the help reply it
// is judged against comes from the same image. Returns the exit status.
int replay(const qxsim::BoardOptions& options, const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return usage_error("cannot read " + path);
    }
    // Read unformatted from a binary stream, so that CR, NUL and whitespace bytes reach the
    // console as saved.
    const std::string body{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    const qxfuzz::Reference ref = qxfuzz::learn_reference(options);
    // The file holds the case body alone; the tail is added here because judge() reports
    // no-recovery unless the last burst is the help line.
    const qxfuzz::Transcript t =
        qxfuzz::run_session(options, body + std::string(qxfuzz::CASE_TAIL), ref.expect.help_reply);
    std::printf("boot: %s\n", escaped(t.boot).c_str());
    for (const qxfuzz::Burst& b : t.bursts) {
        std::printf("typed: %s\nshown: %s\n", escaped(b.typed).c_str(), escaped(b.output).c_str());
    }
    const qxfuzz::Verdict v = qxfuzz::judge(t, ref.expect);
    std::printf("verdict: %s%s%s\n", qxfuzz::finding_name(v.kind), v.reason.empty() ? "" : ": ",
                v.reason.c_str());
    return v.kind == qxfuzz::FindingKind::NONE ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    qxsim::BoardOptions options = qxfuzz::fuzz_board(QX_DEFAULT_FIRMWARE);
    qxfuzz::CampaignOptions campaign;
    // sysconf returns -1 when the count is unknown, and the lower bound then gives one job.
    campaign.jobs = unsigned(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    campaign.findings_dir = "build/fuzz-findings";
    campaign.progress = true;
    std::string replay_path;
    // -1 stands for not asked; parse_number refuses negative values, so no argument can produce
    // it, and case 0 stays valid.
    long print_case = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Tested before the value check below, since help is the one option that takes no value.
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            return usage_error("unknown option or missing value: " + arg);
        }
        const std::string value = argv[++i];
        double number = 0;
        // Parsed for every option, though text options ignore the result. A numeric option with a
        // bad value matches no branch and ends in the final else.
        const bool numeric = parse_number(value, number);
        if (arg == "--seed" && numeric) {
            // Read again from the text as an integer, because a double cannot hold every 64-bit
            // seed exactly.
            campaign.seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--minutes" && numeric && number > 0) {
            campaign.minutes = number;
        } else if (arg == "--cases" && numeric && number >= 1) {
            campaign.cases = uint64_t(number);
        } else if (arg == "--jobs" && numeric && number >= 1) {
            campaign.jobs = unsigned(number);
        } else if (arg == "--findings") {
            campaign.findings_dir = value;
        } else if (arg == "--shrink-s" && numeric) {
            campaign.shrink_seconds = number;
        } else if (arg == "--wall-ms" && numeric && number >= 1) {
            campaign.wall_limit = std::chrono::milliseconds(int64_t(number));
        } else if (arg == "--firmware") {
            options.firmware = value;
        } else if (arg == "--print-case" && numeric) {
            print_case = long(number);
        } else if (arg == "--replay") {
            replay_path = value;
        } else {
            return usage_error("bad option or value: " + arg + " " + value);
        }
    }
    try {
        if (!replay_path.empty()) {
            return replay(options, replay_path);
        }
        // The image has to run first even to print a case: make_case takes the learned vocabulary,
        // so seed and index alone do not fix the text.
        if (print_case >= 0) {
            const qxfuzz::Reference ref = qxfuzz::learn_reference(options);
            std::printf("%s\n",
                        escaped(qxfuzz::make_case(campaign.seed, uint64_t(print_case), ref.vocab)).c_str());
            return 0;
        }
        const qxfuzz::CampaignResult r = qxfuzz::run_campaign(options, campaign);
        std::printf("console_fuzz: seed %llu: %llu cases in %.1f s (%.1f cases/s on %u jobs, %.1f s of "
                    "virtual time), "
                    "%llu outran the input queue, %llu findings\n",
                    (unsigned long long)campaign.seed, (unsigned long long)r.cases, r.seconds,
                    r.seconds > 0 ? double(r.cases) / r.seconds : 0.0, campaign.jobs, r.virtual_seconds,
                    (unsigned long long)r.lossy, (unsigned long long)r.findings);
        return r.findings == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "console_fuzz: %s\n", e.what());
        return 2;
    }
}
