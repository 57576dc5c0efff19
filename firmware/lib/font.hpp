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
    const uint16_t* glyphs; // width words per character from 32 to 126, one per column from the
                            // left; bit 0 is the bottom row, bit height - 1 the top one
};

// The glyph tables (scripts/gen_fonts.py writes them into font_glyphs.cpp).
extern const uint16_t font_mirel8[95 * 5];
extern const uint16_t font_mirel10[95 * 6];
extern const uint16_t font_mirel14[95 * 9];

// Indexed by font_name.
extern const font_s fonts[FONT_MAX];

} // namespace qx
