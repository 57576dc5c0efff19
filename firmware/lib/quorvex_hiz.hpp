#pragma once
// The high-impedance mode: the resting mode, with every connector pin released.
#include "application.hpp"

namespace qx {

// The mode's descriptor, also the default mode.
extern const quorvex_mode_t quorvex_hiz_mode;

// Needs no settings: shows the mode and completes on its first call (always true).
bool quorvex_hiz_setup(char** prefix, const char* line);
// Nothing to release.
void quorvex_hiz_exit(void);
// Prints the flavour, the hardware version, the firmware date and the unique device ID.
void quorvex_hiz_version(void* argument);
// Reboots into the DFU bootloader; does not return.
[[noreturn]] void quorvex_hiz_bootloader(void* argument);

// The board self-test command: argument null, empty or "halt" (char*); anything else is refused.
void quorvex_hiz_command_test_self(void* argument);
// Checks the board with nothing plugged in, stopping at the first fault; with halt the board stays
// as it was at the fault until a key is pressed. True when every check passed.
bool quorvex_hiz_test_self(bool halt);
// The connector pins test command: argument null, empty or "halt" (char*).
void quorvex_hiz_command_test_pins(void* argument);
// Guides the user through every connector pin with a jumper wire from I/O pin 4. True when every
// check passed or the user interrupted the test with a key.
bool quorvex_hiz_test_pins(bool halt);

// Shared by both tests: parses the optional argument into halt; false (after printing the refusal)
// when the argument is neither absent, empty nor "halt".
bool quorvex_hiz_test_argument(const void* argument, bool& halt);
// The warning printed when a test starts with halt.
void quorvex_hiz_test_halt_warning(void);
// After a failed check: with halt, blink and keep the board as it is until a key is available;
// without, say why the test stops. Then the safe state and the failure blinking.
void quorvex_hiz_test_fail(bool halt);

} // namespace qx
