/*
 * Turns scripts into outcomes by giving each one a forked child and a pipe. submit() forks and
 * records the child in children_, and the child encodes its verdict into the pipe. collect() polls
 * the pipes, gathers partial bytes per child and passes the first one that ends or expires to
 * finish(), which reaps it and decodes the verdict. children_ is the shared state: an entry owns
 * an unreaped pid and an open read end until finish() or the destructor releases both.
 */
#include "tests/fuzz/pool.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qxfuzz {

namespace {

// The verdict on the wire: kind, lossy, virtual time, then the reason up to the end.
std::string encode(const Verdict& v, cycles_t virtual_time) {
    // The virtual time travels as raw bytes, which works because both ends are the same program
    // image after fork().
    std::string out;
    out.push_back(char(v.kind));
    out.push_back(v.lossy ? 1 : 0);
    out.append(reinterpret_cast<const char*>(&virtual_time), sizeof virtual_time);
    return out + v.reason;
}

bool decode(const std::string& in, Outcome& outcome) {
    constexpr size_t HEAD = 2 + sizeof(cycles_t);
    // A message shorter than the fixed head leaves the outcome untouched; an empty reason is still
    // valid.
    if (in.size() < HEAD) {
        return false;
    }
    outcome.verdict.kind = FindingKind(uint8_t(in[0]));
    outcome.verdict.lossy = in[1] != 0;
    std::memcpy(&outcome.virtual_time, in.data() + 2, sizeof(cycles_t));
    outcome.verdict.reason = in.substr(HEAD);
    return true;
}

void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += size_t(n);
    }
}

} // namespace

// Both references must outlive the pool. At least one job is needed because with zero run_all()
// would never submit and would loop forever.
Pool::Pool(Session& booted, const Expectations& expect, unsigned jobs, std::chrono::milliseconds wall_limit)
    : booted_(booted), expect_(expect), jobs_(std::max(1u, jobs)), wall_limit_(wall_limit) {}

Pool::~Pool() {
    for (Child& c : children_) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        close(c.fd);
    }
}

void Pool::submit(uint64_t tag, const std::string& script) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // Flushed before the fork, or buffered text would be copied into the child and could be
    // printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        close(fds[0]);
        const Transcript& t = booted_.type(script, expect_.help_reply);
        write_all(fds[1], encode(judge(t, expect_), t.virtual_time));
        close(fds[1]);
        // _exit runs no destructors, so the child's copy of this pool cannot kill the siblings
        // listed in its children_.
        _exit(0);
    }
    // The parent must drop its write end, or the read in collect() would never see end of file.
    close(fds[1]);
    children_.push_back(Child{pid, fds[0], tag, std::chrono::steady_clock::now() + wall_limit_, {}});
}

Outcome Pool::finish(Child& child, bool timed_out) {
    if (timed_out) {
        kill(child.pid, SIGKILL);
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.fd);
    Outcome outcome;
    outcome.tag = child.tag;
    if (timed_out) {
        outcome.verdict = {FindingKind::HANG,
                           "the session outlived its wall-time limit of " +
                               std::to_string(wall_limit_.count()) + " ms",
                           false};
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !decode(child.received, outcome)) {
        outcome.verdict = {FindingKind::EXIT,
                           WIFSIGNALED(status) ? std::string("the session process died of signal ") +
                                                     strsignal(WTERMSIG(status))
                                               : "the session process ended without a verdict",
                           false};
    }
    return outcome;
}

bool Pool::collect(Outcome& outcome) {
    while (!children_.empty()) {
        const auto now = std::chrono::steady_clock::now();
        auto first_deadline = children_.front().deadline;
        for (size_t i = 0; i < children_.size(); ++i) {
            if (children_[i].deadline <= now) {
                outcome = finish(children_[i], true);
                children_.erase(children_.begin() + long(i));
                return true;
            }
            first_deadline = std::min(first_deadline, children_[i].deadline);
        }
        std::vector<pollfd> fds;
        for (const Child& c : children_) {
            fds.push_back(pollfd{c.fd, POLLIN, 0});
        }
        // The cast truncates, so one is added: with 0.4 ms left, poll waits 1 ms instead of
        // spinning on 0.
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(first_deadline - now).count() + 1;
        if (poll(fds.data(), fds.size(), int(wait)) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        // fds[i] matches children_[i] only until an erase, hence the return right after it. After
        // EINTR revents are still zero and the loop just retries.
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(children_[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                children_[i].received.append(buffer, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            outcome = finish(children_[i], false);
            children_.erase(children_.begin() + long(i));
            return true;
        }
    }
    return false;
}

std::vector<Outcome> Pool::run_all(const std::vector<std::string>& scripts) {
    std::vector<Outcome> outcomes(scripts.size());
    size_t next = 0;
    Outcome done;
    while (next < scripts.size() || running() > 0) {
        while (next < scripts.size() && running() < jobs_) {
            // The index serves as the tag, so if script 1 ends before script 0, its outcome still
            // lands in slot 1.
            submit(next, scripts[next]);
            ++next;
        }
        if (collect(done)) {
            outcomes[done.tag] = done;
        }
    }
    return outcomes;
}

} // namespace qxfuzz
