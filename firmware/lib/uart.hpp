#pragma once
// The console on USART1 (PA9 TX, PA10 RX, 921600 8N1), interrupt-driven.

namespace qx {

// Sets up USART1 and its pins, enables its receive interrupt; once, after board_setup.
void uart_setup(void);
// Queues one character for transmission; waits only while the 64-character ring is full.
void uart_putchar_nonblocking(char c);
// Waits until every queued character, the last one's stop bit included, is on the line.
void uart_flush(void);

} // namespace qx
