#pragma once
// The OLED screen's frame buffer: text, title and connector pictures.
#include <cstdint>

#include "lib/font.hpp"

namespace qx {

// Clears the buffer, detects and initialises the screen, shows the empty buffer if present.
void quorvex_oled_setup(void);
// Clears the whole buffer (no transfer).
void quorvex_oled_clear(void);
// Draws text with its first glyph's left column at `column` and the glyphs' bottom row at `row`.
void quorvex_oled_text_pos(uint8_t column, uint8_t row, font_name font_name, const char* text);
// The title: clears rows 0 to 15 and draws text at column 1, bottom row 14.
void quorvex_oled_text_left(const char* text);
// Draws the I/O connector (io_connector true) or the RS/CAN connector with its pin names.
void quorvex_oled_text_pinout(const char* pins[10], bool io_connector);
// Shows the buffer on the screen.
void quorvex_oled_update(void);

} // namespace qx
