#pragma once
// The board's serial side: the transceivers of the full board with the pulls on their control pins,
// and the serial peers plugged into the connectors with what sits between them and the pins.
//
//   I/O connector (both flavours), USART3: io5 = RX (PB11), io6 = TX (PB10), io7 = RTS (PB14),
//       io8 = CTS (PB13). A peer there is a 3.3 V logic device: push-pull TX on io5, its RX on io6,
//       with flow control its RTS on io8 and its CTS on io7; "pull-up" gives its inputs 10 kohm to
//       3.3 V (the external pull-ups of the open-drain drive mode).
//   RS/CAN connector (full boards), USART2 through the transceivers:
//       RS-232: PA2 TX -> T1 -> rscan3, rscan2 -> R1 -> PA3 RX, PA1 RTS -> T2 -> rscan5,
//               rscan4 -> R2 -> PA0 CTS; on only while PB5 is low and PC15 high;
//       RS-485: PA2 -> DI, RO -> PA3, DE = PC14 (active high), /RE = PC13 (active low), A = rscan3,
//               B = rscan4.
//       PB5 and PC13 (open-drain in the safe state) have 10 kohm pull-ups to 3.3 V and PC14 and PC15
//       100 kohm pull-downs, so that every transceiver is off while the pins float (after a reset).
//       CAN: PB9 -> TXD, RXD -> PB8, Rs = PC7 (10 kohm pull-up to 5 V: standby while PC7 floats or
//               is released), CANH = rscan4, CANL = rscan3; supplied from the 5 V rail.
//       A peer there has its own transceiver of the same kind, always on; an RS-485 peer drives the
//       bus only while it sends.
#include <memory>
#include <string>
#include <vector>

#include "sim/board/transceivers.hpp"
#include "sim/core/net.hpp"
#include "sim/devices/serial_peer.hpp"

namespace qxsim {

enum class SerialPort : uint8_t { UART, RS232, RS485 };

struct SerialPeerOptions {
    bool flow_control = false; // drive RTS and honour CTS
    bool pull_up = false;      // 10 kohm pull-ups on the peer's inputs (UART port only)
};

// "uart", "rs232", "rs485" (the --serial-peer names).
bool parse_serial_port(const std::string& text, SerialPort& port);
const char* serial_port_name(SerialPort port);

// A peer with what it brings along: its own logic nets and transceiver on the RS/CAN connector.
struct AttachedSerialPeer {
    SerialPort port = SerialPort::UART;
    std::vector<std::unique_ptr<Net>> nets;
    std::vector<std::unique_ptr<Link>> links;
    std::unique_ptr<Rs232Transceiver> rs232;
    std::unique_ptr<Rs485Transceiver> rs485;
    std::unique_ptr<SerialPeer> peer;
};

// The full board's transceivers and their control pulls.
struct BoardTransceivers {
    std::vector<std::unique_ptr<Link>> links;
    std::unique_ptr<Rs232Transceiver> rs232;
    std::unique_ptr<Rs485Transceiver> rs485;
    std::unique_ptr<CanTransceiver> can;
};

} // namespace qxsim
