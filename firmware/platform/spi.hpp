#pragma once
// Serial peripheral interfaces, as masters.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t SPI1 = 0x40013000; // on APB2
constexpr uint32_t SPI2 = 0x40003800; // on APB1

struct spi_t {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t SR;
    volatile uint32_t DR;
    volatile uint32_t CRCPR;
    volatile uint32_t RXCRCR;
    volatile uint32_t TXCRCR;
    volatile uint32_t I2SCFGR;
    volatile uint32_t I2SPR;
};
static_assert(offsetof(spi_t, SR) == 0x08);
static_assert(offsetof(spi_t, DR) == 0x0C);
static_assert(offsetof(spi_t, I2SPR) == 0x20);
inline spi_t& spi(uint32_t base) {
    return regs<spi_t>(base);
}

// SPI_CR1:
// | 15 BIDIMODE | 14 BIDIOE | 13 CRCEN | 12 CRCNEXT | 11 DFF | 10 RXONLY | 9 SSM | 8 SSI
// | 7 LSBFIRST | 6 SPE | 5:3 BR | 2 MSTR | 1 CPOL | 0 CPHA |
// DFF may change only while SPE is clear; BR, CPOL, CPHA and LSBFIRST not during a transfer.
constexpr uint32_t SPI_CR1_CPHA = 1u << 0;
constexpr uint32_t SPI_CR1_CPOL = 1u << 1;
constexpr uint32_t SPI_CR1_MSTR = 1u << 2;
constexpr uint32_t SPI_CR1_BR_SHIFT = 3;
constexpr uint32_t SPI_CR1_BR_MASK = 0x7u << SPI_CR1_BR_SHIFT;
constexpr uint32_t SPI_CR1_SPE = 1u << 6;
constexpr uint32_t SPI_CR1_LSBFIRST = 1u << 7;
constexpr uint32_t SPI_CR1_SSI = 1u << 8;
constexpr uint32_t SPI_CR1_SSM = 1u << 9;
constexpr uint32_t SPI_CR1_RXONLY = 1u << 10;
constexpr uint32_t SPI_CR1_DFF = 1u << 11;
constexpr uint32_t SPI_CR1_BIDIOE = 1u << 14;
constexpr uint32_t SPI_CR1_BIDIMODE = 1u << 15;

// SPI_SR. RXNE clears by reading DR; OVR by reading DR then SR; MODF by an SR access then a CR1 write.
constexpr uint32_t SPI_SR_RXNE = 1u << 0;
constexpr uint32_t SPI_SR_TXE = 1u << 1;
constexpr uint32_t SPI_SR_MODF = 1u << 5;
constexpr uint32_t SPI_SR_OVR = 1u << 6;
constexpr uint32_t SPI_SR_BSY = 1u << 7;

// Baud-rate prescaler indices: SPI clock = bus clock / 2^(index + 1).
constexpr uint8_t SPI_CR1_BAUDRATE_FPCLK_DIV_2 = 0;
constexpr uint8_t SPI_CR1_BAUDRATE_FPCLK_DIV_256 = 7;

// Pulses the peripheral's reset bit: every register back to its reset value.
void spi_reset(uint32_t spi_base);
// Sets BR to `index` (0 = /2 ... 7 = /256); an index above 7 changes nothing.
void spi_set_baudrate_prescaler(uint32_t spi_base, uint8_t index);
// SPI mode 0 to 3: bit 1 of the mode is CPOL, bit 0 CPHA.
void spi_set_standard_mode(uint32_t spi_base, uint8_t mode);
// DFF: the SPI must be disabled.
inline void spi_set_dff_8bit(uint32_t spi_base) {
    spi(spi_base).CR1 &= ~SPI_CR1_DFF;
}
inline void spi_set_dff_16bit(uint32_t spi_base) {
    spi(spi_base).CR1 |= SPI_CR1_DFF;
}
inline void spi_send_msb_first(uint32_t spi_base) {
    spi(spi_base).CR1 &= ~SPI_CR1_LSBFIRST;
}
inline void spi_send_lsb_first(uint32_t spi_base) {
    spi(spi_base).CR1 |= SPI_CR1_LSBFIRST;
}
// Two data lines (MOSI and MISO).
inline void spi_set_full_duplex_mode(uint32_t spi_base) {
    spi(spi_base).CR1 &= ~(SPI_CR1_BIDIMODE | SPI_CR1_RXONLY);
}
// One data line (MOSI for a master), transmitting: BIDIOE set.
inline void spi_set_bidirectional_mode(uint32_t spi_base) {
    spi(spi_base).CR1 |= SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE;
}
// The direction of the data line in bidirectional mode. While receiving, a master clocks from the
// moment SPE is set until SPE is cleared, finishing the frame under way.
inline void spi_set_bidirectional_transmit_only_mode(uint32_t spi_base) {
    spi(spi_base).CR1 |= SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE;
}
inline void spi_set_bidirectional_receive_only_mode(uint32_t spi_base) {
    spi(spi_base).CR1 = (spi(spi_base).CR1 | SPI_CR1_BIDIMODE) & ~SPI_CR1_BIDIOE;
}
// NSS from SSI instead of the pin.
inline void spi_enable_software_slave_management(uint32_t spi_base) {
    spi(spi_base).CR1 |= SPI_CR1_SSM;
}
// The software NSS input inactive (high): a master needs it so, or it faults (MODF).
inline void spi_set_nss_high(uint32_t spi_base) {
    spi(spi_base).CR1 |= SPI_CR1_SSI;
}
inline void spi_set_master_mode(uint32_t spi_base) {
    spi(spi_base).CR1 |= SPI_CR1_MSTR;
}
inline void spi_enable(uint32_t spi_base) {
    spi(spi_base).CR1 |= SPI_CR1_SPE;
}
inline void spi_disable(uint32_t spi_base) {
    spi(spi_base).CR1 &= ~SPI_CR1_SPE;
}
inline bool spi_get_flag(uint32_t spi_base, uint32_t flag) {
    return (spi(spi_base).SR & flag) != 0;
}
// Waits for an empty transmit buffer, then writes the frame (8-bit frames keep the low byte).
void spi_send(uint32_t spi_base, uint16_t data);
// Waits for a received frame, then reads it (which clears RXNE).
uint16_t spi_read(uint32_t spi_base);

} // namespace qx
