#pragma once
// The RS-485/422 mode: the RS-485 transceiver on the RS/CAN connector (USART2 on PA2/PA3, A and B
// on RS/CAN pins 3 and 4), its driver and receiver switched around every operation; full boards only.
#include "application.hpp"

namespace qx {

extern const quorvex_mode_t quorvex_rs485_mode;

// The serial dialogue, then the transceiver's enables set to off and the pinout shown.
bool quorvex_rs485_setup(char** prefix, const char* line);
// Releases the port with the receiver and the driver off.
void quorvex_rs485_exit(void);

// Transceiver hooks of the port record: driver enable PC14 (active high), receiver enable PC13
// (active low).
void quorvex_rs485_drive_enable(void);
void quorvex_rs485_drive_disable(void);
void quorvex_rs485_receive_enable(void);
void quorvex_rs485_receive_disable(void);

} // namespace qx
