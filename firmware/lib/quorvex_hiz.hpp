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

} // namespace qx
