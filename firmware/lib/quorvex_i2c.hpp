#pragma once
// The I2C mode: I2C2 as a bus master on I/O pins 5 (SDA) and 6 (SCL).
#include <cstdint>

#include "application.hpp"

namespace qx {

// The questions of the setup dialogue, in the order they are asked.
enum quorvex_i2c_setting_t : uint8_t {
    QUORVEX_I2C_SETTING_NONE = 0,
    QUORVEX_I2C_SETTING_SPEED = 1,
    QUORVEX_I2C_SETTING_ADDRESSBITS = 2,
    QUORVEX_I2C_SETTING_PULLUP = 3,
    QUORVEX_I2C_SETTING_DONE = 4,
};

// The mode's descriptor.
extern const quorvex_mode_t quorvex_i2c_mode;

// One step of the setup dialogue; true once I2C2 and its pins are configured.
bool quorvex_i2c_setup(char** prefix, const char* line);
// Releases I2C2 and its pins, and the embedded pull-ups.
void quorvex_i2c_exit(void);
// The action handler for quorvex_global_actions: validates (perform false) or performs one action.
bool quorvex_i2c_action(const char* action, uint32_t repetition, bool perform);
// Resets I2C2 (bus recovery) and sets it up again at the chosen speed.
void quorvex_i2c_command_reset(void* argument);
// The action command: lists the actions without an argument, otherwise checks and performs them.
void quorvex_i2c_command_actions(void* argument);
// Probes every address of the chosen size for reading and lists those acknowledged.
void quorvex_i2c_command_scan(void* argument);
// One bus phase each, reported on the console.
void quorvex_i2c_select(uint16_t slave, bool write);
void quorvex_i2c_write(uint8_t data);
void quorvex_i2c_read(void);

} // namespace qx
