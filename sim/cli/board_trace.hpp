#pragma once
// The trace of a Quorvex board (see sim/core/trace.hpp): every pin's net, the core's exception
// entries, and the bytes of the UART console in both directions, decoded from PA9 and PA10 by
// listening serial peers of their own (the console bridge keeps the board's console output).
#include <memory>
#include <ostream>
#include <string>

#include "sim/board/quorvex_board.hpp"
#include "sim/core/trace.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/devices/serial_peer.hpp"

namespace qxsim {

class BoardTrace {
  public:
    BoardTrace(QuorvexBoard& board, std::ostream& out) : trace_(board.scheduler(), out) {
        for (const char port : std::string("ABCDE")) {
            for (int pin = 0; pin < 16; ++pin) {
                trace_.watch(board.net(std::string("P") + port + std::to_string(pin)));
            }
        }
        board.cpu().set_exception_observer(
            [](void* self, unsigned exc, cycles_t at) {
                static_cast<BoardTrace*>(self)->trace_.exception(at, exc, exception_name(exc));
            },
            this);
        SerialFormat format;
        format.baud = 921600;
        listen(board, "PA9", "console-out", format, tx_listener_, tx_quiet_);
        listen(board, "PA10", "console-in", format, rx_listener_, rx_quiet_);
    }
    BoardTrace(const BoardTrace&) = delete;
    BoardTrace& operator=(const BoardTrace&) = delete;

  private:
    // A peer whose own TX goes to a net of its own, so that it only listens.
    void listen(QuorvexBoard& board, const char* pin, const char* stream, const SerialFormat& format,
                std::unique_ptr<SerialPeer>& peer, Net& quiet) {
        peer = std::make_unique<SerialPeer>(std::string("trace ") + stream, board.scheduler(), quiet,
                                            board.net(pin), format);
        peer->on_receive([this, stream](const SerialFrame& frame) {
            trace_.byte(frame.time, stream, uint8_t(frame.value));
        });
    }

    Trace trace_;
    Net tx_quiet_{"trace console-out"};
    Net rx_quiet_{"trace console-in"};
    std::unique_ptr<SerialPeer> tx_listener_;
    std::unique_ptr<SerialPeer> rx_listener_;
};

} // namespace qxsim
