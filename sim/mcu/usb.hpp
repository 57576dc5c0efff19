#pragma once
// The USB full-speed device interface of the STM32F103 (registers at 0x40005C00, packet memory at
// 0x40006000), on the cable side a UsbDevicePort that a host controller model drives packet by packet.
//
// Registers: EP0R..EP7R (EA, STAT_TX/RX and DTOG_TX/RX toggled by writing 1, CTR_TX/RX cleared by
// writing 0, SETUP read-only, EP_TYPE, EP_KIND), CNTR (FRES and PDWN set at reset, the suspend bits,
// the interrupt masks), ISTR (CTR with EP_ID/DIR computed from the endpoint registers; the other
// flags cleared by writing 0), FNR, DADDR, BTABLE. The packet memory is 256 words of 16 bits; the
// CPU sees word n at 0x40006000 + 4n (the upper half of each 32-bit slot holds nothing). The buffer
// descriptor table at BTABLE gives, per endpoint, ADDRn_TX, COUNTn_TX, ADDRn_RX, COUNTn_RX
// (BL_SIZE/NUM_BLOCK set the receive buffer size).
//
// Transactions follow the endpoint state machine: SETUP is taken by a control endpoint whatever its
// STAT_RX (unless disabled); OUT/IN answer by STAT_RX/STAT_TX (DISABLED: no answer, STALL, NAK,
// VALID); a completed transaction sets CTR_RX/CTR_TX, toggles the data toggle and sets the status
// to NAK; an OUT with the wrong data toggle is acknowledged and dropped (a retransmission); an OUT
// larger than its buffer is answered STALL without an interrupt; a control endpoint with EP_KIND
// (STATUS_OUT) stalls an OUT carrying data.
//
// The device takes part only with its clock enabled, the transceiver powered (PDWN clear), FRES and
// the RESET flag clear, DADDR.EF set, and a USB clock of 48 MHz (the PLL locked, USBPRE matching).
//
// Interrupts: USB_LP_CAN_RX0 (20) for every source; USB_HP_CAN_TX (19) only serves isochronous and
// double-buffered bulk endpoints, which are not modelled (configuring one is counted as unimplemented),
// so it never rises. Not modelled: remote wake-up signalling (CNTR.RESUME counted as unimplemented),
// CRC and bit-stuffing errors (the host model makes none, so ERR and PMAOVR never set).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "sim/core/net.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/core/usb_port.hpp"

namespace qxsim {

class UsbFs;

// The packet memory window at 0x40006000, owned by UsbFs and gated by the same clock.
class UsbPacketMemory : public Peripheral {
  public:
    static constexpr uint32_t BASE = 0x40006000;
    static constexpr uint32_t SIZE = 0x400;
    static constexpr unsigned WORDS = 256;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override {} // SRAM keeps its contents over a reset

    // Device-side view in bytes (packet memory addresses 0..511).
    uint8_t byte(unsigned address) const;
    void set_byte(unsigned address, uint8_t value);
    uint16_t word(unsigned address) const { return words_[(address / 2) % WORDS]; }
    void set_word(unsigned address, uint16_t value) { words_[(address / 2) % WORDS] = value; }

  private:
    friend class UsbFs;
    UsbPacketMemory() : Peripheral("USB_PMA", BASE, SIZE) {}
    std::array<uint16_t, WORDS> words_{};
};

class UsbFs : public Peripheral, public UsbDevicePort {
  public:
    static constexpr uint32_t BASE = 0x40005C00;
    static constexpr uint32_t SIZE = 0x400;
    static constexpr unsigned LP_IRQ = 20; // USB_LP_CAN_RX0
    static constexpr unsigned HP_IRQ = 19; // USB_HP_CAN_TX
    static constexpr unsigned ENDPOINTS = 8;
    static constexpr uint32_t CLOCK_HZ = 48'000'000;

    static constexpr uint32_t EP0R = 0x00;
    static constexpr uint32_t CNTR = 0x40;
    static constexpr uint32_t ISTR = 0x44;
    static constexpr uint32_t FNR = 0x48;
    static constexpr uint32_t DADDR = 0x4C;
    static constexpr uint32_t BTABLE = 0x50;

    // EPnR
    static constexpr uint16_t EP_EA = 0x000F;
    static constexpr unsigned EP_STAT_TX_SHIFT = 4;
    static constexpr uint16_t EP_STAT_TX = 0x0030;
    static constexpr uint16_t EP_DTOG_TX = 0x0040;
    static constexpr uint16_t EP_CTR_TX = 0x0080;
    static constexpr uint16_t EP_KIND = 0x0100;
    static constexpr unsigned EP_TYPE_SHIFT = 9;
    static constexpr uint16_t EP_TYPE = 0x0600;
    static constexpr uint16_t EP_SETUP = 0x0800;
    static constexpr unsigned EP_STAT_RX_SHIFT = 12;
    static constexpr uint16_t EP_STAT_RX = 0x3000;
    static constexpr uint16_t EP_DTOG_RX = 0x4000;
    static constexpr uint16_t EP_CTR_RX = 0x8000;
    static constexpr unsigned STAT_DISABLED = 0, STAT_STALL = 1, STAT_NAK = 2, STAT_VALID = 3;
    static constexpr unsigned TYPE_BULK = 0, TYPE_CONTROL = 1, TYPE_ISO = 2, TYPE_INTERRUPT = 3;

    // CNTR
    static constexpr uint16_t CNTR_FRES = 1u << 0;
    static constexpr uint16_t CNTR_PDWN = 1u << 1;
    static constexpr uint16_t CNTR_LP_MODE = 1u << 2;
    static constexpr uint16_t CNTR_FSUSP = 1u << 3;
    static constexpr uint16_t CNTR_RESUME = 1u << 4;
    static constexpr uint16_t CNTR_ESOFM = 1u << 8;
    static constexpr uint16_t CNTR_SOFM = 1u << 9;
    static constexpr uint16_t CNTR_RESETM = 1u << 10;
    static constexpr uint16_t CNTR_SUSPM = 1u << 11;
    static constexpr uint16_t CNTR_WKUPM = 1u << 12;
    static constexpr uint16_t CNTR_ERRM = 1u << 13;
    static constexpr uint16_t CNTR_PMAOVRM = 1u << 14;
    static constexpr uint16_t CNTR_CTRM = 1u << 15;
    // ISTR (the flags sit at the positions of their masks)
    static constexpr uint16_t ISTR_EP_ID = 0x000F;
    static constexpr uint16_t ISTR_DIR = 1u << 4;
    static constexpr uint16_t ISTR_ESOF = 1u << 8;
    static constexpr uint16_t ISTR_SOF = 1u << 9;
    static constexpr uint16_t ISTR_RESET = 1u << 10;
    static constexpr uint16_t ISTR_SUSP = 1u << 11;
    static constexpr uint16_t ISTR_WKUP = 1u << 12;
    static constexpr uint16_t ISTR_ERR = 1u << 13;
    static constexpr uint16_t ISTR_PMAOVR = 1u << 14;
    static constexpr uint16_t ISTR_CTR = 1u << 15;
    // FNR
    static constexpr uint16_t FNR_FN = 0x07FF;
    static constexpr unsigned FNR_LSOF_SHIFT = 11;
    static constexpr uint16_t FNR_LCK = 1u << 13;
    static constexpr uint16_t FNR_RXDM = 1u << 14;
    static constexpr uint16_t FNR_RXDP = 1u << 15;
    // DADDR
    static constexpr uint16_t DADDR_ADD = 0x7F;
    static constexpr uint16_t DADDR_EF = 0x80;
    // COUNTn_RX
    static constexpr uint16_t COUNT_RX_COUNT = 0x03FF;
    static constexpr unsigned COUNT_RX_NUM_BLOCK_SHIFT = 10;
    static constexpr uint16_t COUNT_RX_BL_SIZE = 0x8000;

    // The transceiver needs this long after PDWN is cleared before FRES may be cleared (tSTARTUP).
    static constexpr cycles_t STARTUP_TICKS = ticks_from_us(1);

    // usb_clock_hz: the 48 MHz USB clock as the RCC delivers it (0 while the PLL is not locked).
    UsbFs(IrqSink& irq, Scheduler& scheduler, std::function<uint32_t()> usb_clock_hz);
    ~UsbFs() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    UsbPacketMemory& packet_memory() { return pma_; }
    // High while the transceiver is powered (PDWN clear): it then owns PA11/PA12 whatever their GPIO
    // configuration says.
    Signal& transceiver_on() { return transceiver_on_; }
    // What the host sees of D+ (the board's pull-up and whatever holds the line low). Without one,
    // D+ is pulled up while the transceiver is powered.
    void set_attach_sense(std::function<bool()> sense) { attach_sense_ = std::move(sense); }

    // UsbDevicePort
    bool attached() const override;
    void bus_reset_begin() override;
    void bus_reset_end() override;
    void sof(uint16_t frame) override;
    UsbHandshake setup(uint8_t address, uint8_t endpoint, const uint8_t* data, unsigned length) override;
    UsbHandshake out(uint8_t address, uint8_t endpoint, bool data1, const uint8_t* data,
                     unsigned length) override;
    UsbInPacket in(uint8_t address, uint8_t endpoint, bool host_acks) override;

    // State for tests, without the side effects of a bus access.
    uint16_t endpoint_register(unsigned n) const { return epr_[n]; }
    uint16_t istr() const { return istr_value(); }
    uint16_t cntr() const { return cntr_; }
    bool lp_irq_line() const { return lp_level_; }
    // Transactions the device could not take part in because its USB clock was not 48 MHz.
    uint64_t wrong_clock_transactions() const { return wrong_clock_transactions_; }

  private:
    struct Buffer {
        unsigned address;
        unsigned size; // receive buffers: the size from BL_SIZE/NUM_BLOCK; transmit: COUNTn_TX
    };

    uint16_t istr_value() const;
    uint16_t fnr_value() const;
    void write_epr(unsigned n, uint16_t value);
    void write_cntr(uint16_t value);
    void usb_reset();
    bool clock_ok();
    bool can_take_part();
    int find_endpoint(uint8_t address, uint8_t endpoint);
    void activity();
    unsigned stat_rx(unsigned n) const { return (epr_[n] & EP_STAT_RX) >> EP_STAT_RX_SHIFT; }
    unsigned stat_tx(unsigned n) const { return (epr_[n] & EP_STAT_TX) >> EP_STAT_TX_SHIFT; }
    unsigned type(unsigned n) const { return (epr_[n] & EP_TYPE) >> EP_TYPE_SHIFT; }
    void set_stat_rx(unsigned n, unsigned stat);
    void set_stat_tx(unsigned n, unsigned stat);
    Buffer rx_buffer(unsigned n) const;
    Buffer tx_buffer(unsigned n) const;
    void store_rx(unsigned n, const uint8_t* data, unsigned length);
    void arm_esof();
    void missed_sof();
    void update_transceiver();
    void update_irq();

    IrqSink& irq_;
    Scheduler& scheduler_;
    std::function<uint32_t()> usb_clock_hz_;
    std::function<bool()> attach_sense_;
    UsbPacketMemory pma_;

    std::array<uint16_t, ENDPOINTS> epr_{};
    uint16_t cntr_ = 0;
    uint16_t istr_flags_ = 0; // ESOF..PMAOVR; CTR, DIR and EP_ID come from the endpoint registers
    uint16_t daddr_ = 0;
    uint16_t btable_ = 0;
    uint16_t frame_number_ = 0;
    unsigned lost_sofs_ = 0;
    unsigned sofs_since_reset_ = 0;
    bool locked_ = false;
    bool in_bus_reset_ = false;
    bool suspended_ = false;
    cycles_t powered_at_ = 0;
    Scheduler::EventId esof_event_ = 0;
    bool lp_level_ = false;
    bool clock_reported_ = false;
    uint64_t wrong_clock_transactions_ = 0;
    Signal transceiver_on_{false};
    std::shared_ptr<UsbFs*> self_;
};

} // namespace qxsim
