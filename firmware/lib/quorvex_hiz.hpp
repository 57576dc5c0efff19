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

} // namespace qx
