#pragma once
// The 1-Wire mode on PC9 (I/O connector pin 6): the pull-up and power dialogue, action strings
// (reset and presence, byte writes and reads, waits) and the ROM search listing with family names.
#include <cstdint>

#include "application.hpp"

namespace qx {

// The question the setup dialogue is at.
enum quorvex_onewire_setting_t : uint8_t {
    QUORVEX_ONEWIRE_SETTING_NONE = 0,
    QUORVEX_ONEWIRE_SETTING_PULLUP = 1,
    QUORVEX_ONEWIRE_SETTING_POWER = 2,
    QUORVEX_ONEWIRE_SETTING_DONE = 3,
};

// The mode's descriptor ("1-wire").
extern const quorvex_mode_t quorvex_onewire_mode;

// One step of the setup dialogue; true once the mode runs.
bool quorvex_onewire_setup(char** prefix, const char* line);
// Releases the line and the timer, switches the embedded pull-ups off.
void quorvex_onewire_exit(void);
// The action handler: validates (perform false) or performs one action; false for a malformed one.
bool quorvex_onewire_action(const char* action, uint32_t repetition, bool perform);
// The actions command: the help without an argument, else the action string, checked first.
void quorvex_onewire_command_actions(void* argument);
// The search command: lists every ROM code on the bus, or those in alarm state with "alarm".
void quorvex_onewire_rom_search(void* argument);

} // namespace qx
