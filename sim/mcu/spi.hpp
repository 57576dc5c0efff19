#pragma once
// A serial peripheral interface of the STM32F103 (SPI1 on APB2, SPI2 on APB1) as a master, working
// on the lines: SCK, MOSI and the hardware NSS output are signals the GPIO pins carry in
// alternate-function mode; the receiver samples MISO (or, in bidirectional mode, the MOSI pin) through
// the pin's input stage at the sampling edges.
//
// One bit lasts 2^(BR+1) cycles of the bus clock, read when a frame starts. CPOL gives SCK's idle
// level; with CPHA = 0 a bit is put out before its first (leading) edge and sampled on it, with
// CPHA = 1 it is put out on the leading edge and sampled on the trailing one. 8- or 16-bit frames
// (DFF), MSB or LSB first. Frames follow one another without a gap while the transmit buffer is
// refilled in time.
//
// Modes: full duplex; receive-only (RXONLY, or bidirectional with BIDIOE = 0), in which the master
// clocks continuously from SPE = 1 and, when SPE is cleared, ends the frame under way; bidirectional
// transmit (BIDIMODE, BIDIOE = 1), in which nothing is received. NSS by software (SSM, SSI) or by the
// pin; the hardware NSS output (SSOE) is low while the master is enabled.
//
// Flags: TXE (buffer free), RXNE (frame received, cleared by reading DR), BSY, OVR (a frame completed
// while RXNE was still set; the frame is lost; cleared by reading DR then SR), MODF (NSS input low in
// master mode: SPE and MSTR are cleared; cleared by an SR access then a CR1 write).
//
// Not modelled (counted as unimplemented when used): slave mode, the hardware CRC (CRCEN, CRCNEXT),
// DMA requests, the I2S mode of SPI2.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class Spi : public Peripheral {
  public:
    static constexpr uint32_t SPI1_BASE = 0x40013000;
    static constexpr uint32_t SPI2_BASE = 0x40003800;
    static constexpr unsigned SPI1_IRQ = 35;
    static constexpr unsigned SPI2_IRQ = 36;
    static constexpr uint32_t SIZE = 0x400;

    static constexpr uint32_t CR1 = 0x00;
    static constexpr uint32_t CR2 = 0x04;
    static constexpr uint32_t SR = 0x08;
    static constexpr uint32_t DR = 0x0C;
    static constexpr uint32_t CRCPR = 0x10;
    static constexpr uint32_t RXCRCR = 0x14;
    static constexpr uint32_t TXCRCR = 0x18;
    static constexpr uint32_t I2SCFGR = 0x1C;
    static constexpr uint32_t I2SPR = 0x20;

    static constexpr uint32_t CR1_CPHA = 1u << 0;
    static constexpr uint32_t CR1_CPOL = 1u << 1;
    static constexpr uint32_t CR1_MSTR = 1u << 2;
    static constexpr unsigned CR1_BR_SHIFT = 3;
    static constexpr uint32_t CR1_BR = 7u << CR1_BR_SHIFT;
    static constexpr uint32_t CR1_SPE = 1u << 6;
    static constexpr uint32_t CR1_LSBFIRST = 1u << 7;
    static constexpr uint32_t CR1_SSI = 1u << 8;
    static constexpr uint32_t CR1_SSM = 1u << 9;
    static constexpr uint32_t CR1_RXONLY = 1u << 10;
    static constexpr uint32_t CR1_DFF = 1u << 11;
    static constexpr uint32_t CR1_CRCNEXT = 1u << 12;
    static constexpr uint32_t CR1_CRCEN = 1u << 13;
    static constexpr uint32_t CR1_BIDIOE = 1u << 14;
    static constexpr uint32_t CR1_BIDIMODE = 1u << 15;

    static constexpr uint32_t CR2_RXDMAEN = 1u << 0;
    static constexpr uint32_t CR2_TXDMAEN = 1u << 1;
    static constexpr uint32_t CR2_SSOE = 1u << 2;
    static constexpr uint32_t CR2_ERRIE = 1u << 5;
    static constexpr uint32_t CR2_RXNEIE = 1u << 6;
    static constexpr uint32_t CR2_TXEIE = 1u << 7;

    static constexpr uint32_t SR_RXNE = 1u << 0;
    static constexpr uint32_t SR_TXE = 1u << 1;
    static constexpr uint32_t SR_CHSIDE = 1u << 2;
    static constexpr uint32_t SR_UDR = 1u << 3;
    static constexpr uint32_t SR_CRCERR = 1u << 4;
    static constexpr uint32_t SR_MODF = 1u << 5;
    static constexpr uint32_t SR_OVR = 1u << 6;
    static constexpr uint32_t SR_BSY = 1u << 7;

    // bus_hz gives the clock of the bus the SPI sits on (PCLK2 for SPI1, PCLK1 for SPI2). has_i2s:
    // the instance has the I2S registers (SPI2 and SPI3 of the high-density parts).
    Spi(std::string name, uint32_t base, unsigned irq, bool has_i2s, std::function<uint32_t()> bus_hz,
        IrqSink& irq_sink, Scheduler& scheduler);
    ~Spi() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // The master's outputs. Each *_enable is high while the SPI drives that pin: SCK and MOSI in
    // master mode (MOSI not while the master only receives), NSS while SSOE and the master is enabled.
    Signal& sck() { return sck_; }
    Signal& sck_enable() { return sck_enable_; }
    Signal& mosi() { return mosi_; }
    Signal& mosi_enable() { return mosi_enable_; }
    Signal& nss() { return nss_; }
    Signal& nss_enable() { return nss_enable_; }
    // The inputs as the pins' input stages give them: MISO, the MOSI pin (the data line of the
    // bidirectional mode) and the NSS pin. Null detaches (reads low).
    void attach_miso(Net* net) { miso_in_ = net; }
    void attach_mosi_input(Net* net) { mosi_in_ = net; }
    void attach_nss(Net* net);

    // SR as it stands, without the side effects of a bus read.
    uint32_t status() const { return sr_; }
    bool irq_line() const { return irq_level_; }
    // Frames completed since reset, for tests and benchmarks.
    uint64_t frames() const { return frames_; }

  private:
    // The bit clock of one frame: half bit n ends at start + n * num / den ticks.
    struct Timebase {
        cycles_t start = 0;
        uint64_t num = 0;
        uint64_t den = 1;
        cycles_t at(uint64_t halves) const { return start + (halves * num + den / 2) / den; }
    };

    uint32_t register_value(uint32_t offset) const;
    void write_register(uint32_t offset, uint32_t value);
    void write_cr1(uint32_t value);
    void write_dr(uint32_t value);
    uint32_t read_dr();

    bool master_enabled() const { return (cr1_ & (CR1_SPE | CR1_MSTR)) == (CR1_SPE | CR1_MSTR); }
    bool receive_only() const;
    bool transmitting() const;
    bool nss_input_low() const;
    void check_mode_fault();
    void mode_fault();
    void try_start(cycles_t t);
    void start_frame(cycles_t t);
    void edge();
    void end_frame();
    void abort_frame();
    void put_bit(unsigned index);
    void deliver(uint16_t value);
    void update_outputs();
    void update_irq();

    unsigned irq_;
    bool has_i2s_;
    std::function<uint32_t()> bus_hz_;
    IrqSink& irq_sink_;
    Scheduler& scheduler_;

    uint32_t cr1_ = 0;
    uint32_t cr2_ = 0;
    uint32_t sr_ = 0;
    uint32_t crcpr_ = 0;
    uint32_t i2scfgr_ = 0;
    uint32_t i2spr_ = 0;
    uint16_t tx_buffer_ = 0;
    uint16_t rx_buffer_ = 0;
    bool irq_level_ = false;
    // The flag-clearing sequences: OVR by a DR read then an SR read, MODF by an SR access then a
    // CR1 write.
    bool ovr_dr_read_ = false;
    bool modf_sr_accessed_ = false;

    // the frame under way
    bool active_ = false;
    bool stop_after_frame_ = false;
    Timebase time_;
    unsigned bits_ = 8;
    unsigned edge_ = 0; // edges made so far, 0 .. 2 * bits_
    bool frame_cpha_ = false;
    bool frame_cpol_ = false;
    bool frame_lsb_ = false;
    bool frame_tx_ = true;
    bool frame_bidi_ = false;
    uint16_t shift_out_ = 0;
    uint16_t shift_in_ = 0;
    Scheduler::EventId event_ = 0;
    uint64_t frames_ = 0;

    Net* miso_in_ = nullptr;
    Net* mosi_in_ = nullptr;
    Net* nss_in_ = nullptr;
    std::vector<Net*> listened_nss_;

    Signal sck_{false};
    Signal sck_enable_{false};
    Signal mosi_{false};
    Signal mosi_enable_{false};
    Signal nss_{true};
    Signal nss_enable_{false};
    std::shared_ptr<Spi*> self_;
};

} // namespace qxsim
