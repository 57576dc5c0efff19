#pragma once
// The USB console: a CDC-ACM serial port with a DFU runtime interface.

namespace qx {

// Starts the USB device; once, after the board bring-up (the serial number needs the version).
void usb_cdcacm_setup(void);
// Queues one character for the host; never waits for the host.
void usb_cdcacm_putchar(char c);

} // namespace qx
