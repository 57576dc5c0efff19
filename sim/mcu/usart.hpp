#pragma once
// A USART of the STM32F103 (USART1 on APB2, USART2/USART3 on APB1) in asynchronous mode, working on
// the line: the transmitter shifts frames out on its TX signal bit by bit at the rate in BRR, the
// receiver samples its RX net with the 16x oversampling of the silicon (three samples around the
// middle of each bit, majority vote, noise when they disagree).
//
// Frames: a start bit, 8 or 9 data bits LSB first (M) of which the last is the parity bit when PCE is
// set (even or odd, PS), then 0.5, 1, 1.5 or 2 stop bits (CR2.STOP). One bit lasts BRR cycles of the
// bus clock (USARTDIV x 16), read from the clock when a frame starts.
//
// Modelled besides: the idle preamble sent when the transmitter is enabled, break characters (SBK),
// idle-line detection (IDLE), mute mode with wake-up by idle line or address mark (RWU, WAKE, ADD),
// RTS and CTS hardware flow control. Not modelled (counted as unimplemented when enabled): LIN,
// synchronous mode (CK), IrDA, smartcard, half-duplex, DMA.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class Usart : public Peripheral {
  public:
    static constexpr uint32_t USART1_BASE = 0x40013800;
    static constexpr uint32_t USART2_BASE = 0x40004400;
    static constexpr uint32_t USART3_BASE = 0x40004800;
    static constexpr unsigned USART1_IRQ = 37;
    static constexpr unsigned USART2_IRQ = 38;
    static constexpr unsigned USART3_IRQ = 39;
    static constexpr uint32_t SIZE = 0x400;

    static constexpr uint32_t SR = 0x00;
    static constexpr uint32_t DR = 0x04;
    static constexpr uint32_t BRR = 0x08;
    static constexpr uint32_t CR1 = 0x0C;
    static constexpr uint32_t CR2 = 0x10;
    static constexpr uint32_t CR3 = 0x14;
    static constexpr uint32_t GTPR = 0x18;

    static constexpr uint32_t SR_PE = 1u << 0;
    static constexpr uint32_t SR_FE = 1u << 1;
    static constexpr uint32_t SR_NE = 1u << 2;
    static constexpr uint32_t SR_ORE = 1u << 3;
    static constexpr uint32_t SR_IDLE = 1u << 4;
    static constexpr uint32_t SR_RXNE = 1u << 5;
    static constexpr uint32_t SR_TC = 1u << 6;
    static constexpr uint32_t SR_TXE = 1u << 7;
    static constexpr uint32_t SR_LBD = 1u << 8;
    static constexpr uint32_t SR_CTS = 1u << 9;

    static constexpr uint32_t CR1_SBK = 1u << 0;
    static constexpr uint32_t CR1_RWU = 1u << 1;
    static constexpr uint32_t CR1_RE = 1u << 2;
    static constexpr uint32_t CR1_TE = 1u << 3;
    static constexpr uint32_t CR1_IDLEIE = 1u << 4;
    static constexpr uint32_t CR1_RXNEIE = 1u << 5;
    static constexpr uint32_t CR1_TCIE = 1u << 6;
    static constexpr uint32_t CR1_TXEIE = 1u << 7;
    static constexpr uint32_t CR1_PEIE = 1u << 8;
    static constexpr uint32_t CR1_PS = 1u << 9;
    static constexpr uint32_t CR1_PCE = 1u << 10;
    static constexpr uint32_t CR1_WAKE = 1u << 11;
    static constexpr uint32_t CR1_M = 1u << 12;
    static constexpr uint32_t CR1_UE = 1u << 13;

    static constexpr uint32_t CR2_ADD = 0xF;
    static constexpr uint32_t CR2_LBDIE = 1u << 6;
    static constexpr unsigned CR2_STOP_SHIFT = 12;
    static constexpr uint32_t CR2_STOP = 3u << CR2_STOP_SHIFT;
    static constexpr uint32_t STOP_1 = 0, STOP_0_5 = 1, STOP_2 = 2, STOP_1_5 = 3;

    static constexpr uint32_t CR3_EIE = 1u << 0;
    static constexpr uint32_t CR3_DMAR = 1u << 6;
    static constexpr uint32_t CR3_RTSE = 1u << 8;
    static constexpr uint32_t CR3_CTSE = 1u << 9;
    static constexpr uint32_t CR3_CTSIE = 1u << 10;

    // bus_hz gives the clock of the bus the USART sits on (PCLK2 for USART1, PCLK1 for the others).
    Usart(std::string name, uint32_t base, unsigned irq, std::function<uint32_t()> bus_hz, IrqSink& irq_sink,
          Scheduler& scheduler);
    ~Usart() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    // Without its clock the USART stops where it is: a frame being sent holds its line level and
    // goes on when the clock returns; a frame being received is lost.
    void clock_gate_changed(bool open) override;
    // Every register reads a function of the model's state (the line is sampled by events).
    bool stable_read(uint32_t offset) const override { return offset < SIZE && (offset & ~3u) <= GTPR; }

    // TX: high while idle, the frame bits while shifting. tx_enable is high while the transmitter drives
    // the pin (enabled, or finishing a frame); while it is low the pin returns to its port configuration.
    Signal& tx() { return tx_; }
    Signal& tx_enable() { return tx_enable_; }
    // nRTS: low while the receiver can take a frame (RDR empty); rts_enable is high while RTSE is set.
    Signal& rts() { return rts_; }
    Signal& rts_enable() { return rts_enable_; }
    // The nets the receiver samples and the transmitter's nCTS input; either can be re-attached (after a
    // remap) or detached with null. A detached nCTS counts as asserted.
    void attach_rx(Net* net);
    void attach_cts(Net* net);

    // SR as it stands, without the side effects of a bus read (which arms the flag-clearing sequences).
    uint32_t status() const { return sr_; }
    bool irq_line() const { return irq_level_; }

  private:
    enum class TxFrame : uint8_t { NONE, DATA, IDLE, BREAK };
    // One frame's bit clock: the edges of the frame are computed from its start in sixteenths of a bit,
    // so fractional bit times stay exact over the frame.
    struct Timebase {
        cycles_t start = 0;
        uint64_t num = 0; // ticks per sixteenth of a bit = num / den
        uint64_t den = 1;
        cycles_t at16(uint64_t n) const { return start + (n * num + den / 2) / den; }
    };
    struct Format {
        unsigned data_bits = 8; // 8 or 9, parity included
        bool parity = false;
        bool odd = false;
        unsigned stop_halves = 2; // 1, 2, 3 or 4 half bits
    };

    uint32_t register_value(uint32_t offset) const;
    uint32_t bus_access_read(uint32_t offset, unsigned size);
    // Everything an access can change, compared before and after each bus access for the
    // fast-forward's state generation. A plain struct: its comparison inlines, a tuple's did not.
    struct Fingerprint {
        uint32_t sr, brr, cr1, cr2, cr3, gtpr;
        uint16_t rdr, tdr;
        uint32_t sr_seen_errors;
        bool sr_seen_tc, irq_level;
        TxFrame tx_frame;
        bool preamble_pending;
        size_t tx_step;
        Scheduler::EventId tx_event, rx_event, idle_event;
        bool rx_busy, idle_armed, tx_level;
        size_t tx_edges, rx_edges;
        cycles_t tx_start;
        bool tx_frozen;
        bool operator==(const Fingerprint&) const = default;
    };
    Fingerprint state() const {
        return Fingerprint{sr_,          brr_,           cr1_,        cr2_,         cr3_,
                           gtpr_,        rdr_,           tdr_,        sr_seen_errors_, sr_seen_tc_,
                           irq_level_,   tx_frame_,      preamble_pending_, tx_step_, tx_event_,
                           rx_event_,    idle_event_,    rx_busy_,    idle_armed_,  tx_.level(),
                           tx_edge_count_, rx_edges_.size(), tx_time_.start, tx_frozen_};
    }
    void write_register(uint32_t offset, uint32_t value);
    uint32_t read_dr();
    void write_dr(uint32_t value);
    void write_cr1(uint32_t value);

    Format format() const;
    bool make_timebase(cycles_t start, Timebase& tb);
    bool frame_in_flight() const;

    bool tx_start_next(cycles_t t);
    void tx_begin(TxFrame kind, cycles_t t, uint16_t word);
    // Appends the edge `sixteenths` into the frame when it changes the level.
    void tx_add_edge(uint64_t sixteenths, bool level);
    void tx_step();
    void tx_frame_done();
    void tx_kick();
    bool cts_allows() const;

    void rx_edge(bool level);
    void rx_begin(cycles_t t);
    void rx_check_start();
    void rx_complete();
    void rx_stop();
    void rx_deliver(uint16_t word, bool fe, bool pe, bool ne);
    void rx_idle_detected();
    bool level_at(cycles_t t) const;
    bool sample(unsigned bit, bool& noisy) const;
    void cancel(Scheduler::EventId& id);

    void update_outputs();
    void update_irq();

    unsigned irq_;
    std::function<uint32_t()> bus_hz_;
    IrqSink& irq_sink_;
    Scheduler& scheduler_;

    uint32_t sr_ = 0;
    uint32_t brr_ = 0;
    uint32_t cr1_ = 0;
    uint32_t cr2_ = 0;
    uint32_t cr3_ = 0;
    uint32_t gtpr_ = 0;
    uint16_t rdr_ = 0;
    uint16_t tdr_ = 0;
    // The flags seen by the last SR read: a DR read then clears the error/idle ones, a DR write TC.
    uint32_t sr_seen_errors_ = 0;
    bool sr_seen_tc_ = false;
    bool irq_level_ = false;

    // transmitter
    TxFrame tx_frame_ = TxFrame::NONE;
    bool preamble_pending_ = false;
    Timebase tx_time_;
    // The frame's line changes at their ticks, computed once when the frame starts: the first bit,
    // then only the bits whose level differs from the one before (a bit equal to its neighbour makes
    // no edge on the line). At most a start bit, 9 data bits and a stop bit.
    struct TxEdge {
        cycles_t at = 0;
        bool level = true;
    };
    std::array<TxEdge, 11> tx_edges_{};
    size_t tx_edge_count_ = 0;
    cycles_t tx_end_ = 0; // when the frame's last stop bit (or the break's mark) ends
    size_t tx_step_ = 0;  // the next edge of tx_edges_ to put on the line
    Scheduler::EventId tx_event_ = 0;
    bool tx_frozen_ = false; // the clock stopped during a frame
    cycles_t tx_frozen_at_ = 0;

    // receiver
    Net* rx_net_ = nullptr;
    Net* cts_net_ = nullptr;
    // Nets that carry a listener of ours. A net's listeners cannot be removed, so each net gets
    // one, which passes edges on only while the net is the attached one: re-attaching the same
    // net (at every system reset, at every AFIO_MAPR write) must not double the edges.
    std::vector<Net*> listened_rx_;
    std::vector<Net*> listened_cts_;
    bool rx_busy_ = false;
    Format rx_format_;
    Timebase rx_time_;
    LineEdges rx_edges_;
    bool rx_start_noisy_ = false;
    bool idle_armed_ = false;
    Scheduler::EventId rx_event_ = 0;
    Scheduler::EventId idle_event_ = 0;

    Signal tx_{true};
    Signal tx_enable_{false};
    Signal rts_{true};
    Signal rts_enable_{false};
    std::shared_ptr<Usart*> self_;
};

} // namespace qxsim
