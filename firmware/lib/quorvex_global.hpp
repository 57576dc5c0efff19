#pragma once
// Board-level services shared by every mode.
#include <cstddef>
#include <cstdint>

#include "lib/menu.hpp"

namespace qx {

// A mode's action handler: validates (perform false) or carries out (perform true) one action body
// with its repetition count; false rejects the action and stops the interpretation.
using quorvex_global_action_handler_t = bool (*)(const char* action, uint32_t repetition, bool perform);

// Cuts actions into bodies with optional ":count" suffixes and passes each to action_handler in turn.
// Writes NULs into actions, so a string can be interpreted only once. Returns true when every action
// parsed and every handler call returned true (an empty string too); false at the first failure, or
// when actions or action_handler is null.
bool quorvex_global_actions(char* actions, bool perform, quorvex_global_action_handler_t action_handler);

// --- the board -------------------------------------------------------------------------------

// True on the full flavour (HV regulator, RS/CAN connector), false on the light one.
extern bool quorvex_full;
// Hardware version letter, '0' when unknown.
extern char quorvex_version;
// Signal name per I/O connector pin (slot i = pin i + 1), null for none.
extern const char* quorvex_global_pinout_io[10];
// Signal name per RS/CAN connector pin (slot i = pin i + 1), null for none; full boards only.
extern const char* quorvex_global_pinout_rscan[5];

// The global commands of every mode, and those of full boards only.
extern const menu_command_t* const quorvex_global_commands;
extern const uint8_t quorvex_global_commands_nb;
extern const menu_command_t* const quorvex_global_full_commands;
extern const uint8_t quorvex_global_full_commands_nb;

// Board bring-up at start-up: safe state, flavour and version detection, measurement, LED timer.
void quorvex_setup(void);
// Every output and connector pin back to its safe level.
void quorvex_safe_state(void);
// Both LEDs off, every pulse and blinking ended.
void quorvex_leds_off(void);
// Blue LED steadily on.
void quorvex_led_blue_on(void);

} // namespace qx
