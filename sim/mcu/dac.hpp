#pragma once
// The DAC of the STM32F103 (APB1, 0x40007400): two 12-bit channels on PA4 (channel 1) and PA5
// (channel 2), referenced to VREF+.
//
// Data path: a write to one of the data holding registers (12-bit right- or left-aligned, 8-bit, for one
// channel or both) loads DHRx; DHRx moves to DORx one APB1 cycle later when the trigger is off (TENx = 0),
// or, with the trigger on and the software trigger selected (TSELx = 111), one APB1 cycle after SWTRIGx is
// written (the manual gives three APB1 cycles for the hardware triggers, which are not modelled).
// SWTRIGx clears itself when the transfer is done.
//
// Analog side: ENx powers the channel's output stage; it drives the pin tWAKEUP after being set and stops
// driving at once when cleared. A new DORx value reaches the pin tSETTLING after the transfer (a step, not
// a slope). The output is DORx / 4095 × VREF+; with the output buffer on (BOFFx = 0) it cannot swing
// closer than 0.2 V to either rail and its output impedance is taken as zero (it must see a load of at
// least 5 kΩ, the board's business); with the buffer off the full range is available behind 15 kΩ.
// Not modelled (counted as unimplemented): noise and triangle waves (WAVEx, MAMPx), DMA (DMAENx),
// the hardware triggers (TSELx other than 111 with TENx set). The DAC has no interrupt on this part.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class Dac : public Peripheral {
  public:
    static constexpr uint32_t BASE = 0x40007400;
    static constexpr uint32_t SIZE = 0x400;

    static constexpr uint32_t CR = 0x00;
    static constexpr uint32_t SWTRIGR = 0x04;
    static constexpr uint32_t DHR12R1 = 0x08;
    static constexpr uint32_t DHR12L1 = 0x0C;
    static constexpr uint32_t DHR8R1 = 0x10;
    static constexpr uint32_t DHR12R2 = 0x14;
    static constexpr uint32_t DHR12L2 = 0x18;
    static constexpr uint32_t DHR8R2 = 0x1C;
    static constexpr uint32_t DHR12RD = 0x20;
    static constexpr uint32_t DHR12LD = 0x24;
    static constexpr uint32_t DHR8RD = 0x28;
    static constexpr uint32_t DOR1 = 0x2C;
    static constexpr uint32_t DOR2 = 0x30;

    // CR: channel 1 in bits 15:0, channel 2 the same fields in bits 31:16.
    static constexpr unsigned CH2_SHIFT = 16;
    static constexpr uint32_t CR_EN = 1u << 0;
    static constexpr uint32_t CR_BOFF = 1u << 1;
    static constexpr uint32_t CR_TEN = 1u << 2;
    static constexpr unsigned CR_TSEL_SHIFT = 3;
    static constexpr uint32_t CR_TSEL = 7u << CR_TSEL_SHIFT;
    static constexpr uint32_t CR_WAVE = 3u << 6;
    static constexpr uint32_t CR_MAMP = 0xFu << 8;
    static constexpr uint32_t CR_DMAEN = 1u << 12;
    static constexpr uint32_t TSEL_SOFTWARE = 7;
    static constexpr uint32_t SWTRIG1 = 1u << 0;
    static constexpr uint32_t SWTRIG2 = 1u << 1;

    // Datasheet figures (typical): output settling within 1 LSB, wake-up from the off state.
    static constexpr cycles_t SETTLING = ticks_from_us(3);
    static constexpr cycles_t WAKEUP = ticks_from_us(13) / 2; // 6.5 µs
    static constexpr double BUFFER_HEADROOM_VOLTS = 0.2;
    static constexpr double UNBUFFERED_IMPEDANCE_OHMS = 15'000.0;

    // pclk1_hz gives the APB1 clock, which times the DHR-to-DOR transfers.
    Dac(std::string name, uint32_t base, std::function<uint32_t()> pclk1_hz, Scheduler& scheduler);
    ~Dac() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // VREF+ (on this part VDDA, the 3.3 V rail); 3.3 V until set. Read whenever output() is asked.
    void set_vref(std::function<double()> volts) { vref_ = std::move(volts); }
    // The voltage channel ch (1 or 2) drives on its pin; nullopt while the channel does not drive it.
    std::optional<double> output(unsigned ch) const;
    // The output impedance of a driving channel in ohms.
    double output_impedance(unsigned ch) const;
    // Called with the channel number after every change of what output(ch) gives, except VREF+ moving.
    void on_output_change(std::function<void(unsigned ch)> listener) {
        listeners_.push_back(std::move(listener));
    }
    // DORx as it stands (ch 1 or 2).
    uint16_t dor(unsigned ch) const { return channels_[index_of(ch)].dor; }

  private:
    struct Channel {
        uint16_t dhr = 0;
        uint16_t dor = 0;
        uint16_t shown = 0;   // the code the pin shows (DOR once settled)
        bool driving = false; // enabled and awake
        bool trigger_pending = false;
        Scheduler::EventId transfer_event = 0;
        Scheduler::EventId settle_event = 0;
        Scheduler::EventId wake_event = 0;
    };

    static unsigned index_of(unsigned ch) { return ch == 2 ? 1 : 0; }
    uint32_t channel_cr(unsigned i) const { return (cr_ >> (i * CH2_SHIFT)) & 0xFFFF; }
    uint32_t register_value(uint32_t offset) const;
    void write_register(uint32_t offset, uint32_t value);
    void write_cr(uint32_t value);
    void write_swtrigr(uint32_t value);
    void load_dhr(unsigned i, uint16_t code);
    void schedule_transfer(unsigned i);
    void transfer(unsigned i);
    void settled(unsigned i);
    void woken(unsigned i);
    cycles_t apb1_cycle() const;
    void cancel(Scheduler::EventId& id);
    void notify(unsigned i);

    std::function<uint32_t()> pclk1_hz_;
    Scheduler& scheduler_;
    std::function<double()> vref_;
    std::vector<std::function<void(unsigned)>> listeners_;
    uint32_t cr_ = 0;
    std::array<Channel, 2> channels_{};
};

} // namespace qxsim
