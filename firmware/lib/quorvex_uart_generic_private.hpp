#pragma once
// Shared between the engine's files: the waits and hooks of the byte operations.
#include <cstdint>

namespace qx {

// Waits until one of the bound USART's status `flags` is set (true) or a key is typed (false).
bool quorvex_uart_generic_wait_flag(uint32_t flags);
// Waits until the last frame is out (TC); with flow control a typed key ends the wait (false).
bool quorvex_uart_generic_wait_sent(void);
// Takes a typed key and drops it; true when there was one.
bool quorvex_uart_generic_drop_key(void);
// Calls a transceiver hook of the port record when it is set.
void quorvex_uart_generic_hook(void (*hook)(void));
// The byte operations; false when a typed key ended them (the key is taken).
bool quorvex_uart_generic_write_byte(uint8_t value);
bool quorvex_uart_generic_read_byte(void);

} // namespace qx
