#pragma once
// A USB full-speed cable between a host controller and a device, at the packet level.
//
// The host side calls these in the order the wire carries them: a token, then (OUT, SETUP) the data
// packet, and reads back the device's answer. One call is one whole transaction (token, data,
// handshake), done at the current virtual time; the host controller spaces them by their bus time.
// The device side answers as the silicon would, including not at all (a time-out on the wire).
#include <cstdint>
#include <vector>

namespace qxsim {

enum class UsbHandshake : uint8_t {
    ACK,
    NAK,
    STALL,
    NONE, // no answer: nobody at that address or endpoint, or a device that cannot take part
};

const char* usb_handshake_name(UsbHandshake h);

// What a device sent back to an IN token.
struct UsbInPacket {
    UsbHandshake handshake = UsbHandshake::NONE; // ACK: `data` was sent (the host's ACK follows)
    bool data1 = false;                          // DATA1 rather than DATA0
    std::vector<uint8_t> data;
};

class UsbDevicePort {
  public:
    virtual ~UsbDevicePort() = default;
    // The device pulls D+ up (a full-speed device is present and not held disconnected).
    virtual bool attached() const = 0;
    // The host drives SE0 (reset signalling) from now until bus_reset_end().
    virtual void bus_reset_begin() = 0;
    virtual void bus_reset_end() = 0;
    // A start-of-frame packet with the 11-bit frame number.
    virtual void sof(uint16_t frame) = 0;
    // SETUP + DATA0 (8 bytes) to address/endpoint; the device answers ACK or nothing.
    virtual UsbHandshake setup(uint8_t address, uint8_t endpoint, const uint8_t* data, unsigned length) = 0;
    // OUT + DATA0/1.
    virtual UsbHandshake out(uint8_t address, uint8_t endpoint, bool data1, const uint8_t* data,
                             unsigned length) = 0;
    // IN; when the device sends data, `host_acks` says whether the host's ACK reaches it (false plays a
    // lost handshake: the device must send the same data again).
    virtual UsbInPacket in(uint8_t address, uint8_t endpoint, bool host_acks = true) = 0;
};

} // namespace qxsim
