#pragma once
// The USB console: a CDC-ACM serial port with a DFU runtime interface, on the firmware's own USB
// device stack.

namespace qx {

// Starts the USB device; once, after the board bring-up (the serial number needs the version).
void usb_cdcacm_setup(void);
// Queues one character for the host; never waits for the host. When the 256-character ring is
// full the oldest character is dropped.
void usb_cdcacm_putchar(char c);
// Forces the host to see a disconnection (D+ held low for a moment).
void usb_disconnect(void);
// Before a reset: lets a host that is reading take what is queued (waits only while it makes
// progress, a fraction of a second at most), then powers the USB peripheral down and holds D+
// low, so that the host sees the adapter leave rather than stop answering. Main loop only.
void usb_cdcacm_detach(void);

} // namespace qx
