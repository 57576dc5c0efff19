/*
 * Ties each glyph table to its cell size.
 */
#include "lib/font.hpp"

namespace qx {

// Row order must match font_name's values.
const font_s fonts[FONT_MAX] = {
    {5, 8, font_mirel8},
    {6, 10, font_mirel10},
    {9, 14, font_mirel14},
};

} // namespace qx
