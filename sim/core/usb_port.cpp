/*
 * Maps a handshake to a constant string; NONE, like a value outside the enum, gives "no answer".
 */
#include "sim/core/usb_port.hpp"

namespace qxsim {

const char* usb_handshake_name(UsbHandshake h) {
    switch (h) {
    case UsbHandshake::ACK:
        return "ACK";
    case UsbHandshake::NAK:
        return "NAK";
    case UsbHandshake::STALL:
        return "STALL";
    case UsbHandshake::NONE:
        break;
    }
    return "no answer";
}

} // namespace qxsim
