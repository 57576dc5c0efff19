#pragma once
// The RS-232 mode: the RS-232 transceiver on the RS/CAN connector (USART2 on PA2/PA3, RTS PA1,
// CTS PA0); full boards only.
#include "application.hpp"

namespace qx {

extern const quorvex_mode_t quorvex_rs232_mode;

// The serial dialogue, then the transceiver switched on and the pinout shown; true when done.
bool quorvex_rs232_setup(char** prefix, const char* line);
// Releases the port and switches the transceiver off.
void quorvex_rs232_exit(void);

} // namespace qx
