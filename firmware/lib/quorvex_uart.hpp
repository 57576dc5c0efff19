#pragma once
// The UART mode: a 3.3 V UART on the I/O connector (USART3 on PB10/PB11, RTS PB14, CTS PB13).
#include "application.hpp"

namespace qx {

extern const quorvex_mode_t quorvex_uart_mode;

// The serial dialogue, then TIM2 remapped onto the RX pin and the pinout shown; true when done.
bool quorvex_uart_setup(char** prefix, const char* line);
// Releases the port and puts TIM2 back onto its own pins.
void quorvex_uart_exit(void);

} // namespace qx
