#include "lib/quorvex_oled.hpp"

namespace qx {

// No screen driver yet: the board behaves as one without a screen, where drawing has no
// visible effect and callers need not care.
void quorvex_oled_setup(void) {}
void quorvex_oled_clear(void) {}
void quorvex_oled_text_pos(uint8_t, uint8_t, font_name, const char*) {}
void quorvex_oled_text_left(const char*) {}
void quorvex_oled_text_pinout(const char* [10], bool) {}
void quorvex_oled_update(void) {}

} // namespace qx
