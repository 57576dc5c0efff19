// The board: flavour and version, pinout arrays, safe state, LEDs and the global commands.
// The hardware behind them (detection, rails, regulators, LED timer) comes with the board
// bring-up; until then the board reports itself as the light flavour, version '0', and
// every operation leaves the pins as the reset left them.
#include "lib/quorvex_global.hpp"

namespace qx {

bool quorvex_full = false;
char quorvex_version = '0';
const char* quorvex_global_pinout_io[10];
const char* quorvex_global_pinout_rscan[5];

const menu_command_t* const quorvex_global_commands = nullptr;
const uint8_t quorvex_global_commands_nb = 0;
const menu_command_t* const quorvex_global_full_commands = nullptr;
const uint8_t quorvex_global_full_commands_nb = 0;

void quorvex_setup(void) {}
void quorvex_safe_state(void) {}
void quorvex_leds_off(void) {}
void quorvex_led_blue_on(void) {}

} // namespace qx
