#include "lib/font.hpp"

namespace qx {

// The glyph tables come with the screen drawing; the sizes are already used to lay out text.
const font_s fonts[FONT_MAX] = {
    {5, 8, nullptr},
    {6, 10, nullptr},
    {9, 14, nullptr},
};

} // namespace qx
