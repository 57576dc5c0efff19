#pragma once
// The firmware's own formatted output. Conversions: c s u U d D x X h H b B f; a capital
// letter takes a 64-bit argument. Flag '+', width "0<digits>", precision ".<digits>" (for f).
#include <cstddef>
#include <cstdint>

namespace qx {

// Error bits of the last printf/snprintf call (cleared at the start of each call).
inline constexpr uint8_t PRINT_ERROR_INCOMPLETE = 0x01; // the format ends inside a conversion
inline constexpr uint8_t PRINT_ERROR_FORMAT = 0x02;     // width/precision too large, or unknown conversion
inline constexpr uint8_t PRINT_ERROR_COUNT = 0x04;      // the character count saturated at 2^32 - 1
inline constexpr uint8_t PRINT_ERROR_TRUNCATED = 0x08;  // a character did not fit into the buffer
extern uint8_t print_error;

// Formats to putc; returns the number of characters produced (an inserted CR counts).
size_t printf(const char* format, ...);
// Formats into str (size bytes with the terminator); returns the length of the complete output.
size_t snprintf(char* str, size_t size, const char* format, ...);

} // namespace qx
