#pragma once
// The OLED screen's frame buffer: text, title and connector pictures.
#include <cstdint>

#include "lib/font.hpp"

namespace qx {

// Clears the buffer, detects and initialises the screen, shows the empty buffer if present.
// Without a screen every call below still draws into the buffer; updates then do nothing.
void quorvex_oled_setup(void);
// Clears the whole buffer (no transfer).
void quorvex_oled_clear(void);
// ORs text onto the buffer, its first glyph's left column at `column` and the glyphs' bottom row
// at `row`; out-of-range positions and fonts, null texts and non-printable characters are skipped.
void quorvex_oled_text_pos(uint8_t column, uint8_t row, font_name font_name, const char* text);
// The title: clears rows 0 to 15 and draws text at column 1, bottom row 14.
void quorvex_oled_text_left(const char* text);
// Draws text right-aligned in the title line (bottom row 14), clearing nothing.
void quorvex_oled_text_right(const char* text);
// Clears rows 16 to 63 and draws the I/O connector (io_connector true) or the RS/CAN connector
// with the ten pin names (a null name: a cross; an empty one: nothing).
void quorvex_oled_text_pinout(const char* pins[10], bool io_connector);
// Shows the buffer on the screen.
void quorvex_oled_update(void);

} // namespace qx
