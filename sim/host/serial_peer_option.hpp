#pragma once
// The --serial-peer option: a serial peer described in one word, plugged into the board.
//
//   KIND@PORT:BAUD:FRAMING[,OPTION...]
//   KIND     echo    sends back every character it receives
//            send    sends data=TEXT, at=MS and then every=MS (once without every)
//            text    sends data=TEXT (default a line of the alphabet) over and over, back to back,
//                    count=N characters in all (default: without end)
//            listen  sends nothing (with log, a monitor of the line)
//            noise   line noise: a burst of short random pulses every=MS (default 100)
//            pty     the peer's far side on a new pseudo-terminal (its path goes to standard error)
//   PORT     uart (I/O connector, USART3's pins), rs232 or rs485 (RS/CAN connector, full boards)
//   BAUD     any rate from 50 to 10000000
//   FRAMING  data bits 5..9, parity N E O M S, stop bits 1, 1.5 or 2: 8N1, 7M1, 5S1.5, 9N2
//   OPTION   rtscts        drive RTS and honour CTS
//            pullup        10 kohm pull-ups on the peer's inputs (uart: the external pull-ups)
//            delay=US      echo: wait before each echoed character
//            data=TEXT     send, text: the bytes; escapes \r \n \t \\ \xHH (\x2c for a comma)
//            at=MS, every=MS, count=N   as above; times in milliseconds of virtual time
//            fault=F       send, text: F is parity (the parity bit inverted), framing (a low stop
//                          bit), noise (a glitch inside a data bit) or break (a break instead)
//            fault-every=N every N-th character carries the fault (default 1)
//            log           every frame received to standard error: "peer@uart: 0x41 'A'", with
//                          "framing error" / "parity error" where the line said so
// Example: echo@uart:9600:7E1   pty@rs232:115200:8N1,rtscts   text@rs485:57600:8E1,count=500
#include <memory>
#include <string>
#include <vector>

#include "sim/board/quorvex_board.hpp"

namespace qxsim {

struct SerialPeerConfig {
    enum class Kind : uint8_t { ECHO_BACK, SEND, TEXT, LISTEN, NOISE, PTY };
    Kind kind = Kind::ECHO_BACK;
    SerialPort port = SerialPort::UART;
    SerialFormat format;
    SerialPeerOptions options;
    std::string data;
    uint64_t at_ms = 0;
    uint64_t every_ms = 0;
    uint64_t count = 0;
    uint64_t delay_us = 0;
    FrameFault fault = FrameFault::NONE;
    bool fault_break = false;
    unsigned fault_every = 1;
    bool log = false;
};

// Parses one peer; returns an error text, empty when it was taken.
std::string parse_serial_peer_option(const std::string& text, SerialPeerConfig& peer);

// What keeps a peer's behaviour running (its timers, its pty); destroy it before the board.
class SerialPeerRunner {
  public:
    virtual ~SerialPeerRunner() = default;
};

// Attaches the peer to the board and starts its behaviour. Throws std::exception on failure (a light
// board has no RS/CAN connector, a connector is taken, no pty).
std::unique_ptr<SerialPeerRunner> start_serial_peer(QuorvexBoard& board, const SerialPeerConfig& peer);

} // namespace qxsim
