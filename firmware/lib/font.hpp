#pragma once
// Fixed-width fonts of the OLED screen.
#include <cstdint>

namespace qx {

enum font_name : uint8_t {
    FONT_MIREL8 = 0,
    FONT_MIREL10 = 1,
    FONT_MIREL14 = 2,
    FONT_MAX = 3, // the number of fonts
};

struct font_s {
    uint8_t width;          // columns per glyph
    uint8_t height;         // rows per glyph
    const uint16_t* glyphs; // the glyph columns, one uint16_t per column, bit 0 the top row
};

// Indexed by font_name.
extern const font_s fonts[FONT_MAX];

} // namespace qx
