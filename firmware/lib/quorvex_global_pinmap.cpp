// The board's flavour and version, the pinout arrays and the I/O signal pin map.
#include "lib/quorvex_global.hpp"
#include "platform/gpio.hpp"

namespace qx {

bool quorvex_full = false;
char quorvex_version = '0';
const float quorvex_version_voltages[1] = {3.0f};
const char* quorvex_global_pinout_io[10];
const char* quorvex_global_pinout_rscan[5];
char quorvex_global_string[64];

// Each I/O signal pin is wired to two or three microcontroller pins so that different
// peripherals reach it; the pins of one group are wired together.
const char* const quorvex_io_names[QUORVEX_IO_PINS_NB] = {
    "I2C_SMBA/SPI_NSS/I2S_WS/UART1_CK",
    "SDIO_CMD",
    "UART1_CTS/SPI_SCK/I2S_CK",
    "SDIO_D3/UART2_RX",
    "I2C_SDA/UART1_RX",
    "SDIO_D0",
    "SPI_MOSI/I2S_SD",
    "SDIO_CK",
    "I2C_SCL/UART1_TX",
    "SDIO_D1",
    "I2S_MCK",
    "UART1_RTS/SPI_MISO",
    "SDIO_D2/UART2_TX",
};
const uint32_t quorvex_io_ports[QUORVEX_IO_PINS_NB] = {
    GPIOB, GPIOD, GPIOB, GPIOC, GPIOB, GPIOC, GPIOB, GPIOC, GPIOB, GPIOC, GPIOC, GPIOB, GPIOC,
};
const uint32_t quorvex_io_pins[QUORVEX_IO_PINS_NB] = {
    GPIO12, GPIO2, GPIO13, GPIO11, GPIO11, GPIO8, GPIO15, GPIO12, GPIO10, GPIO9, GPIO6, GPIO14, GPIO10,
};
const uint8_t quorvex_io_groups[QUORVEX_IO_PINS_NB] = {6, 6, 4, 4, 1, 1, 5, 5, 2, 2, 3, 3, 3};

} // namespace qx
