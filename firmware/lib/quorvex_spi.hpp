#pragma once
// The SPI mode: SPI2 as a master on I/O pins 7 (MISO), 8 (SCK), 9 (MOSI) and 10 (SS).
#include <cstdint>

#include "application.hpp"

namespace qx {

// The questions of the setup dialogue, in the order they are asked.
enum quorvex_spi_setting_t : uint8_t {
    QUORVEX_SPI_SETTING_NONE = 0,
    QUORVEX_SPI_SETTING_DUPLEX = 1,
    QUORVEX_SPI_SETTING_FREQUENCY = 2,
    QUORVEX_SPI_SETTING_DATABITS = 3,
    QUORVEX_SPI_SETTING_BITORDER = 4,
    QUORVEX_SPI_SETTING_MODE = 5,
    QUORVEX_SPI_SETTING_DRIVE = 6,
    QUORVEX_SPI_SETTING_DONE = 7,
};

// The mode's descriptor.
extern const quorvex_mode_t quorvex_spi_mode;

// One step of the setup dialogue; true once SPI2 and its pins are configured.
bool quorvex_spi_setup(char** prefix, const char* line);
// Releases SPI2 and its pins, and the embedded pull-ups.
void quorvex_spi_exit(void);
// One frame out (and, in full-duplex, the frame clocked in meanwhile), both printed.
void quorvex_spi_write(uint16_t value);
// The action handler for quorvex_global_actions: validates (perform false) or performs one action.
bool quorvex_spi_action(const char* action, uint32_t repetition, bool perform);
// The action command: lists the actions without an argument, otherwise checks and performs them.
void quorvex_spi_command_actions(void* argument);

} // namespace qx
