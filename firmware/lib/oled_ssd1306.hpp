#pragma once
// The SSD1306 128 x 64 OLED controller on I2C1 at 0x3C.
#include <cstdint>

namespace qx {

// Detects and initialises the module (display left off); true when it answered the set-up.
bool oled_ssd1306_setup(void);
// Display on / off; the controller keeps its memory.
void oled_ssd1306_on(void);
void oled_ssd1306_off(void);
// Writes display_length bytes from the start of the controller's memory (page 0, column 0).
void oled_ssd1306_display(const uint8_t* display_data, uint16_t display_length);

} // namespace qx
