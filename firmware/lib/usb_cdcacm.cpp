#include "lib/usb_cdcacm.hpp"

namespace qx {

// The USB device is not brought up yet: the console runs on the UART alone, and characters
// meant for USB are dropped, as they are before a host has been attached.
void usb_cdcacm_setup(void) {}

void usb_cdcacm_putchar(char) {}

} // namespace qx
