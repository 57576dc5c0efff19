#pragma once
// A pseudo-terminal for the far side of a serial peer: what a program writes to it the peer sends on
// the line, what the peer receives appears there, so a user plays the device from another terminal
// (picocom, screen, a script). The pty is polled every millisecond of virtual time, which the
// terminal and --pty consoles pace to real time.
#include <string>

#include "sim/core/scheduler.hpp"
#include "sim/devices/serial_peer.hpp"

namespace qxsim {

class PeerPty {
  public:
    // Opens the pseudo-terminal (raw mode on its far side); throws std::runtime_error when it cannot.
    PeerPty(Scheduler& scheduler, SerialPeer& peer);
    ~PeerPty();
    PeerPty(const PeerPty&) = delete;
    PeerPty& operator=(const PeerPty&) = delete;

    const std::string& path() const { return path_; }
    // A frame the peer received, for the pty (frames with a framing error, breaks among them, are
    // not characters and are dropped).
    void received(const SerialFrame& frame);
    // Reads what the user typed into the peer's queue and writes out what waits; called by the
    // periodic event, and by tests.
    void poll();

  private:
    static constexpr size_t MAX_QUEUED = 16; // frames the peer may hold before the pty is read again
    static constexpr size_t MAX_PENDING = 65536;
    void schedule();

    Scheduler& scheduler_;
    SerialPeer& peer_;
    int master_ = -1;
    int keep_ = -1;
    std::string path_;
    std::string pending_;
    Scheduler::EventId event_ = 0;
};

} // namespace qxsim
