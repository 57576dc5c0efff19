#pragma once
// Any frame of 5 to 8 data bits with no, even, odd, mark or space parity on a USART that itself
// frames only 8 or 9 bits and knows only even and odd parity: the hardware parity stays off and
// the parity bit is computed, inserted and checked in software inside the data word.
//
// Word layout (8 bits, or 9 when 8 data bits carry a parity bit):
//   | ones ... | parity (bit n) | data bits n-1 .. 0 |
// sent least significant bit first, so a short frame is the standard frame followed by idle time.
#include <array>
#include <cstdint>

namespace qx {

enum usart_enhanced_parity_t : uint8_t {
    USART_ENHANCED_PARITY_NONE = 0,
    USART_ENHANCED_PARITY_EVEN = 1,
    USART_ENHANCED_PARITY_ODD = 2,
    USART_ENHANCED_PARITY_MARK = 3,
    USART_ENHANCED_PARITY_SPACE = 4,
};

// Entry i is true when i has an even number of one bits.
extern const std::array<bool, 256> usart_enhanced_even_parity_lut;

// Sets the hardware word length and switches the hardware parity off for `databits` (5 to 8)
// and `parity`; false, changing nothing, for another USART than USART1..3 or settings out of range.
// Baud rate, stop bits, flow control and mode are the caller's.
bool usart_enhanced_config(uint32_t usart, uint8_t databits, usart_enhanced_parity_t parity);
// Sends the low data bits of `data` with their parity bit; the caller has seen TXE.
void usart_enhanced_send(uint32_t usart, uint8_t data);
// The data bits of the received word, its parity judged; the caller has seen RXNE.
// 0xff, touching nothing, on an unsupported USART.
uint8_t usart_enhanced_recv(uint32_t usart);
// The parity error of the last word received with usart_enhanced_recv.
bool usart_enhanced_parity_error(uint32_t usart);

} // namespace qx
