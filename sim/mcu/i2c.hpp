#pragma once
// An I2C interface of the STM32F103 (I2C1 at 0x40005400, I2C2 at 0x40005800, both on APB1) as a bus
// master working on the wires: it generates start, repeated start and stop conditions, shifts address
// and data bytes out and in bit by bit on its SCL and SDA outputs (open drain, through the GPIO
// alternate function) and reads the lines back from their nets.
//
// Timing comes from CCR and TRISE on the bus clock PCLK1, read at each bit:
//   standard mode:           Thigh = Tlow = CCR x Tpclk1
//   fast mode, DUTY = 0:     Thigh = CCR x Tpclk1, Tlow = 2 x CCR x Tpclk1
//   fast mode, DUTY = 1:     Thigh = 9 x CCR x Tpclk1, Tlow = 16 x CCR x Tpclk1
// Thigh includes the rise time: the master releases SCL and looks at the line TRISE bus clocks later;
// when it is still low (a target stretching the clock) the master waits for it and counts Thigh in full
// from the moment it rose (clock synchronisation). SDA changes a quarter of Tlow after SCL falls.
//
// Flags and the sequences that clear them (RM0008 26.6.6): SB by reading SR1 then writing DR, ADDR by
// reading SR1 then SR2, BTF and ADD10 by reading SR1 then accessing/writing DR, RxNE by reading DR,
// TxE by writing DR, the error flags by writing 0. The master holds SCL low while SB, ADDR, ADD10 or BTF
// waits for software, and after a missing acknowledge until a stop or a repeated start is asked.
//
// BUSY follows the lines (set when SDA or SCL is low, cleared by a stop condition), also while PE is 0.
// The errata fault "analog filter locks BUSY" can be injected: the filters then see SDA low whatever the
// pin does, BUSY stays set through SWRST, PE toggles and resets, and a start is never sent; the filters
// follow the pins again once both lines have been driven low and high again through the GPIO, and the
// stale BUSY then goes with the next SWRST (the errata sheet's recovery sequence).
//
// Not modelled (counted as unimplemented when enabled): SMBus, PEC, ARP, general call, DMA, the slave
// mode features that only another master on the bus could use (NOSTRETCH, ENGC). OAR1/OAR2 are kept
// as written: no other master is ever on these buses to address the interface as a slave.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class I2c : public Peripheral {
  public:
    static constexpr uint32_t I2C1_BASE = 0x40005400;
    static constexpr uint32_t I2C2_BASE = 0x40005800;
    static constexpr unsigned I2C1_EV_IRQ = 31;
    static constexpr unsigned I2C1_ER_IRQ = 32;
    static constexpr unsigned I2C2_EV_IRQ = 33;
    static constexpr unsigned I2C2_ER_IRQ = 34;
    static constexpr uint32_t SIZE = 0x400;

    static constexpr uint32_t CR1 = 0x00;
    static constexpr uint32_t CR2 = 0x04;
    static constexpr uint32_t OAR1 = 0x08;
    static constexpr uint32_t OAR2 = 0x0C;
    static constexpr uint32_t DR = 0x10;
    static constexpr uint32_t SR1 = 0x14;
    static constexpr uint32_t SR2 = 0x18;
    static constexpr uint32_t CCR = 0x1C;
    static constexpr uint32_t TRISE = 0x20;

    static constexpr uint32_t CR1_PE = 1u << 0;
    static constexpr uint32_t CR1_SMBUS = 1u << 1;
    static constexpr uint32_t CR1_SMBTYPE = 1u << 3;
    static constexpr uint32_t CR1_ENARP = 1u << 4;
    static constexpr uint32_t CR1_ENPEC = 1u << 5;
    static constexpr uint32_t CR1_ENGC = 1u << 6;
    static constexpr uint32_t CR1_NOSTRETCH = 1u << 7;
    static constexpr uint32_t CR1_START = 1u << 8;
    static constexpr uint32_t CR1_STOP = 1u << 9;
    static constexpr uint32_t CR1_ACK = 1u << 10;
    static constexpr uint32_t CR1_POS = 1u << 11;
    static constexpr uint32_t CR1_PEC = 1u << 12;
    static constexpr uint32_t CR1_ALERT = 1u << 13;
    static constexpr uint32_t CR1_SWRST = 1u << 15;

    static constexpr uint32_t CR2_FREQ = 0x3F;
    static constexpr uint32_t CR2_ITERREN = 1u << 8;
    static constexpr uint32_t CR2_ITEVTEN = 1u << 9;
    static constexpr uint32_t CR2_ITBUFEN = 1u << 10;
    static constexpr uint32_t CR2_DMAEN = 1u << 11;
    static constexpr uint32_t CR2_LAST = 1u << 12;

    static constexpr uint32_t SR1_SB = 1u << 0;
    static constexpr uint32_t SR1_ADDR = 1u << 1;
    static constexpr uint32_t SR1_BTF = 1u << 2;
    static constexpr uint32_t SR1_ADD10 = 1u << 3;
    static constexpr uint32_t SR1_STOPF = 1u << 4;
    static constexpr uint32_t SR1_RXNE = 1u << 6;
    static constexpr uint32_t SR1_TXE = 1u << 7;
    static constexpr uint32_t SR1_BERR = 1u << 8;
    static constexpr uint32_t SR1_ARLO = 1u << 9;
    static constexpr uint32_t SR1_AF = 1u << 10;
    static constexpr uint32_t SR1_OVR = 1u << 11;
    static constexpr uint32_t SR1_PECERR = 1u << 12;
    static constexpr uint32_t SR1_TIMEOUT = 1u << 14;
    static constexpr uint32_t SR1_SMBALERT = 1u << 15;

    static constexpr uint32_t SR2_MSL = 1u << 0;
    static constexpr uint32_t SR2_BUSY = 1u << 1;
    static constexpr uint32_t SR2_TRA = 1u << 2;

    static constexpr uint32_t CCR_MASK = 0x0FFF;
    static constexpr uint32_t CCR_DUTY = 1u << 14;
    static constexpr uint32_t CCR_FS = 1u << 15;

    // bus_hz gives PCLK1.
    I2c(std::string name, uint32_t base, unsigned event_irq, unsigned error_irq,
        std::function<uint32_t()> bus_hz, IrqSink& irq_sink, Scheduler& scheduler);
    ~I2c() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // Reads with no side effect on the value read: the status and configuration registers (DR is
    // left out: reading it moves a received byte along).
    bool stable_read(uint32_t offset) const override;
    // The RCC reset (and a system reset): every register to its reset value. A locked analog filter
    // stays locked (errata: not even a system reset clears it).
    void reset() override;

    // The peripheral's outputs for the GPIO alternate function: high = released, low = pulling low.
    Signal& scl() { return scl_out_; }
    Signal& sda() { return sda_out_; }
    // High while PE is set: only then do the outputs reach a pin another peripheral may share.
    Signal& enabled() { return enabled_; }
    // The nets the interface reads the lines from (re-attached after a remap); null detaches.
    void attach(Net* scl, Net* sda);

    // Errata fault injection: the analog filters of the I/Os lock low (see the header comment).
    void inject_filter_lock();
    bool filter_locked() const { return filter_locked_; }

    // Registers as they stand, without the side effects of a bus read.
    uint32_t sr1() const { return view_.sr1; }
    uint32_t sr2() const;
    uint32_t cr1() const { return view_.cr1; }
    bool event_irq_line() const { return view_.event_level; }
    bool error_irq_line() const { return view_.error_level; }

  private:
    // What the bit engine is doing. SCL is held low by the master in every WAIT_ state.
    enum class Phase : uint8_t {
        IDLE,         // not master, lines released
        WAIT_FREE,    // START asked, waiting for the bus to be free (BUSY clear, bus free time)
        START,        // generating a (repeated) start condition
        WAIT_SB,      // start sent, SB set, waiting for the address in DR
        TX_BYTE,      // shifting an address or data byte out (8 bits and the acknowledge clock)
        WAIT_ADD10,   // 10-bit header acknowledged, waiting for the second address byte
        WAIT_ADDR,    // address acknowledged, ADDR set
        WAIT_TX_DATA, // transmitter: waiting for data in DR (TxE, or BTF after a data byte)
        RX_BYTE,      // receiving 8 bits and clocking their acknowledge
        WAIT_RX_BTF,  // receiver: a byte in the shift register, DR still full (BTF)
        WAIT_NAK,     // the target did not acknowledge (AF): waiting for stop or restart
        STOP,         // generating a stop condition
    };
    // What one SCL clock pulse is for: a bit, the clock of a repeated start, the clock of a stop.
    enum class Pulse : uint8_t { BIT, RESTART, STOP };
    // The steps of a pulse: SCL low for Tlow (SDA set after a quarter of it), released, its rise
    // checked TRISE later, high until Thigh ends; a start from an idle bus only has its two edges.
    enum class Step : uint8_t { NONE, SET_SDA, RELEASE_SCL, CHECK_RISE, END_HIGH, START_SDA, START_SCL };
    struct Timing {
        cycles_t low = 0;
        cycles_t high = 0;
        cycles_t rise = 0;
    };

    uint32_t register_value(uint32_t offset) const;
    uint32_t read_register(uint32_t offset, unsigned size);
    void write_register(uint32_t offset, uint32_t value);
    // Everything a bus access can change, compared before and after each one for the
    // fast-forward's state generation (events, line changes and resets count as changes anyway).
    auto state() const {
        return std::make_tuple(view_, phase_, pulse_, step_, event_, timing_.low, timing_.high, timing_.rise,
                               pulse_start_, released_at_, waiting_rise_, rise_deferred_, pulse_sda_, shift_,
                               bit_index_, shifting_address_, first_byte_after_start_, header_10bit_,
                               second_address_byte_, rx_ack_latched_, rx_shift_full_, own_condition_,
                               bus_free_at_, filter_locked_, busy_stale_, scl_out_.level(), sda_out_.level(),
                               enabled_.level());
    }
    // What the CPU can see: every register value, what the clearing sequences of the flags have
    // seen, and the interrupt lines. The bit engine's progress through a byte is not part of it.
    // Compared around every bit step and line edge: the model keeps these fields together in view_,
    // so taking the view is one copy and comparing it one memcmp (no padding: every byte is a field
    // or the zeroed spare).
    struct View {
        uint32_t cr1 = 0, cr2 = 0, oar1 = 0, oar2 = 0, ccr = 0, trise = 2, sr1 = 0;
        // SR1 flags seen by the last SR1 read: the second access of a clearing sequence clears them.
        uint32_t sr1_seen = 0;
        uint8_t dr = 0;
        bool msl = false, busy = false, tra = false;
        bool event_level = false, error_level = false;
        uint8_t spare[2] = {};
        bool operator==(const View& o) const { return std::memcmp(this, &o, sizeof(View)) == 0; }
    };
    static_assert(sizeof(View) == 40, "View has no padding");
    View view() const { return view_; }
    void write_cr1(uint32_t value);
    void apply_cr1(uint32_t value);
    void write_dr(uint32_t value);
    uint32_t read_dr();
    void read_sr2_side_effects();
    void clear_state();
    void disable();
    void recompute_busy();

    Timing timing();
    cycles_t pclk_ticks(uint64_t pclk_cycles) const;
    static cycles_t pclk_ticks(uint64_t pclk_cycles, uint32_t bus_hz);
    void check_configuration();

    // the bit engine
    void cancel_event();
    void schedule_step(cycles_t at, Step step);
    void run_step();
    void kick();
    bool waiting() const;
    bool pending_condition();
    void try_start();
    void begin_pulse(Pulse kind, bool sda_level);
    void end_high();
    void start_done();
    void stop_done();
    void begin_tx_byte(uint8_t byte, bool address);
    void tx_bit_done(bool sampled);
    void address_acknowledged();
    void data_acknowledged();
    void begin_rx_byte();
    void rx_bit_done(bool sampled);
    void rx_byte_done();
    void next_rx_or_wait();
    void lose_arbitration();
    void set_sda(bool level, bool own_condition = false);

    // the lines as the interface sees them (through the analog filters)
    bool scl_level() const;
    bool sda_level() const;
    void scl_changed(bool level);
    void rise_window_fall();
    void sda_changed(bool level);
    void filter_watch(bool scl, bool level);

    void update_irq();

    unsigned event_irq_;
    unsigned error_irq_;
    std::function<uint32_t()> bus_hz_;
    IrqSink& irq_sink_;
    Scheduler& scheduler_;

    View view_;

    Phase phase_ = Phase::IDLE;
    Pulse pulse_ = Pulse::BIT;
    Step step_ = Step::NONE;
    Scheduler::EventId event_ = 0;
    Timing timing_;
    // timing() for the CCR, TRISE and PCLK1 it was last computed from (it is asked at every bit).
    struct TimingCache {
        bool valid = false;
        uint32_t ccr = 0;
        uint32_t trise = 0;
        uint32_t bus_hz = 0;
        Timing timing;
    } timing_cache_;
    cycles_t pulse_start_ = 0;
    cycles_t released_at_ = 0;
    bool waiting_rise_ = false;
    // END_HIGH is pending in place of a rise check left out (the line was high at the release).
    bool rise_deferred_ = false;
    bool pulse_sda_ = true;
    uint8_t shift_ = 0;
    unsigned bit_index_ = 0; // 0..7 the data bits, 8 the acknowledge clock
    bool shifting_address_ = false;
    bool first_byte_after_start_ = false;
    bool header_10bit_ = false;
    bool second_address_byte_ = false;
    bool rx_ack_latched_ = false;
    bool rx_shift_full_ = false; // a received byte waits in the shift register (BTF)
    bool own_condition_ = false; // the master itself is making a start or stop condition
    cycles_t bus_free_at_ = 0;

    Net* scl_net_ = nullptr;
    Net* sda_net_ = nullptr;
    std::vector<Net*> listened_;
    bool filter_locked_ = false;
    bool filter_scl_cycled_ = false, filter_sda_cycled_ = false;
    bool filter_scl_low_seen_ = false, filter_sda_low_seen_ = false;
    bool busy_stale_ = false;

    Signal scl_out_{true};
    Signal sda_out_{true};
    Signal enabled_{false};
    std::shared_ptr<I2c*> self_;
};

} // namespace qxsim
