/*
 * Selects clock rate and mode in CR1 and moves frames through DR, polling SR with no timeout.
 */
#include "platform/spi.hpp"

#include "platform/rcc.hpp"

namespace qx {

void spi_reset(uint32_t spi_base) {
    // Any base other than SPI1 resets SPI2.
    rcc_periph_reset_pulse(spi_base == SPI1 ? RST_SPI1 : RST_SPI2);
}

void spi_set_baudrate_prescaler(uint32_t spi_base, uint8_t index) {
    if (index > SPI_CR1_BAUDRATE_FPCLK_DIV_256) {
        return;
    }
    spi(spi_base).CR1 = (spi(spi_base).CR1 & ~SPI_CR1_BR_MASK) | (uint32_t(index) << SPI_CR1_BR_SHIFT);
}

void spi_set_standard_mode(uint32_t spi_base, uint8_t mode) {
    const uint32_t bits = ((mode & 2) ? SPI_CR1_CPOL : 0) | ((mode & 1) ? SPI_CR1_CPHA : 0);
    spi(spi_base).CR1 = (spi(spi_base).CR1 & ~(SPI_CR1_CPOL | SPI_CR1_CPHA)) | bits;
}

void spi_send(uint32_t spi_base, uint16_t data) {
    while (!(spi(spi_base).SR & SPI_SR_TXE)) {
    }
    spi(spi_base).DR = data;
}

uint16_t spi_read(uint32_t spi_base) {
    // A full-duplex master receives only while it sends, so a read with no frame sent before it
    // waits forever.
    while (!(spi(spi_base).SR & SPI_SR_RXNE)) {
    }
    return uint16_t(spi(spi_base).DR);
}

} // namespace qx
