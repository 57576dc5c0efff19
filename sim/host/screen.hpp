#pragma once
// Showing the board's OLED screen on the host: as a PNG file (lit pixels in the panel's colour, scaled
// so that each pixel is a visible square) and as terminal art with Unicode half blocks (two pixel rows
// per character line).
#include <cstdint>
#include <string>

#include "sim/devices/ssd1306.hpp"

namespace qxsim {

// The panel's colour of a lit pixel at full contrast, 0xRRGGBB.
constexpr uint32_t SCREEN_COLOUR = 0xE8F4FF;
constexpr unsigned SCREEN_SCALE = 4;

// Writes the glass as an 8-bit RGB PNG of (128 x scale) x (64 x scale) pixels. The file is written
// beside `path` and renamed over it, so a viewer never reads half a picture. False (with a reason in
// `error`) when the file cannot be written.
bool write_screen_png(const std::string& path, const Ssd1306::Glass& glass, std::string* error = nullptr,
                      unsigned scale = SCREEN_SCALE, uint32_t colour = SCREEN_COLOUR);

// The glass as 32 lines of 128 characters, framed, each line ended with `newline`. A character shows
// two pixel rows: upper half block, lower half block, full block or space.
std::string screen_art(const Ssd1306::Glass& glass, const char* newline = "\n");

} // namespace qxsim
