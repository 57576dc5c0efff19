#include "lib/quorvex_hiz.hpp"

#include "lib/quorvex_global.hpp"
#include "lib/quorvex_oled.hpp"

namespace qx {

// The mode's own commands (version report, self-test, pins test, bootloader) come later.
const quorvex_mode_t quorvex_hiz_mode = {
    .name = "hiz",
    .description = "High Impedance (Z)",
    .full_only = false,
    .setup = quorvex_hiz_setup,
    .commands = nullptr,
    .commands_nb = 0,
    .exit = quorvex_hiz_exit,
};

bool quorvex_hiz_setup(char** prefix, const char*) {
    *prefix = const_cast<char*>("HiZ");
    quorvex_leds_off();
    quorvex_led_blue_on();
    quorvex_oled_text_left("HiZ");
    quorvex_global_pinout_io[0] = "GND";
    quorvex_global_pinout_io[1] = "5V";
    quorvex_global_pinout_io[2] = "3V3";
    quorvex_global_pinout_io[3] = "LV";
    for (unsigned i = 4; i < 10; ++i) {
        quorvex_global_pinout_io[i] = nullptr;
    }
    if (quorvex_full) {
        quorvex_global_pinout_rscan[0] = "HV";
        for (unsigned i = 1; i < 5; ++i) {
            quorvex_global_pinout_rscan[i] = nullptr;
        }
    }
    quorvex_oled_text_pinout(quorvex_global_pinout_io, true);
    quorvex_oled_update();
    return true;
}

void quorvex_hiz_exit(void) {}

} // namespace qx
