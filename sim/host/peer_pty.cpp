#include "sim/host/peer_pty.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace qxsim {

PeerPty::PeerPty(Scheduler& scheduler, SerialPeer& peer) : scheduler_(scheduler), peer_(peer) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        if (master_ >= 0) {
            close(master_);
        }
        throw std::runtime_error("cannot open a pseudo-terminal for the serial peer");
    }
    path_ = ptsname(master_);
    // Holding the far side open lets a client come and go without a hang-up on the master; raw
    // mode there so that no line discipline changes the bytes.
    keep_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (keep_ >= 0) {
        termios raw{};
        if (tcgetattr(keep_, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(keep_, TCSANOW, &raw);
        }
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    schedule();
}

PeerPty::~PeerPty() {
    if (event_) {
        scheduler_.cancel(event_);
    }
    if (keep_ >= 0) {
        close(keep_);
    }
    close(master_);
}

void PeerPty::schedule() {
    event_ = scheduler_.schedule_at(scheduler_.time() + ticks_from_ms(1), [this] {
        event_ = 0;
        poll();
        schedule();
    });
}

void PeerPty::received(const SerialFrame& frame) {
    if (frame.framing_error) {
        return;
    }
    pending_.push_back(char(frame.value));
    // Nobody reading: keep the latest bytes only, as a terminal's scroll-back would.
    if (pending_.size() > MAX_PENDING) {
        pending_.erase(0, pending_.size() - MAX_PENDING);
    }
}

void PeerPty::poll() {
    while (!pending_.empty()) {
        const ssize_t n = write(master_, pending_.data(), pending_.size());
        if (n <= 0) {
            break; // nobody reads: keep it for later (EAGAIN), or the far side is gone
        }
        pending_.erase(0, size_t(n));
    }
    if (peer_.queued() >= MAX_QUEUED) {
        return;
    }
    char buffer[MAX_QUEUED];
    const ssize_t n = read(master_, buffer, MAX_QUEUED - peer_.queued());
    if (n > 0) {
        peer_.send(std::string_view(buffer, size_t(n)));
    }
}

} // namespace qxsim
