// Model tests of the USART on the line: registers poked directly, the TX signal recorded edge by edge,
// frames put on the RX net at chosen ticks. No CPU, no firmware.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "sim/mcu/usart.hpp"

namespace qxsim {
namespace {

// Checks the simulated USART in simulated ticks, using bus accesses and a hand-driven line. The
// tests build a fresh Rig, program registers over the bus, queue edges on RX and then advance the
// scheduler; queued edges do nothing until that advance. The transmitter's output comes back as
// timestamped edges, compared with edges computed from the frame's bits, while the receiver is
// judged by its flags, DR and the level last given to the interrupt sink. Order matters: the baud
// rate goes in before the transmitter is enabled, and enabling it puts one frame of mark ahead of
// the data. Bus reads of SR and DR take part in clearing flags, so checks in between peek at the
// status without a bus access.
class FakeIrq : public IrqSink {
  public:
    void set_irq_line(unsigned irq, bool level) override { lines[irq] = level; }
    // An interrupt whose line was never set reads as low, and asking about it adds no entry to the
    // map.
    bool level(unsigned irq) const {
        auto it = lines.find(irq);
        return it != lines.end() && it->second;
    }
    std::map<unsigned, bool> lines;
};

using Edges = std::vector<std::pair<cycles_t, bool>>;

constexpr cycles_t BIT = 78; // BRR 0x4E from a 72 MHz PCLK2: the console's 921600 baud, nearly

// Member order matters: the scheduler, the interrupt sink and the RX net exist before the Usart
// that refers to them, and outlive it. The clock lambda and the TX listener capture `this`, so a
// Rig must stay where it was built.
struct Rig {
    Scheduler sched;
    FakeIrq irq;
    // Read through a lambda, so a test can change it after construction, before it programs the
    // baud rate.
    uint32_t pclk = 72'000'000;
    Net rx{"rx"};
    Net::DriverId remote = rx.add_driver("remote");
    Usart usart{"USART1", Usart::USART1_BASE, Usart::USART1_IRQ, [this] { return pclk; }, irq, sched};
    Edges line; // the TX signal's edges

    Rig() {
        // RX idles at mark before the receiver is attached, so the first falling edge it meets is
        // one the test drove.
        rx.drive(remote, Drive::HIGH);
        usart.attach_rx(&rx);
        usart.tx().on_change([this](bool level) { line.emplace_back(sched.time(), level); });
    }
    // A real bus read with its side effects: reading SR arms the flag-clearing sequence, and
    // reading DR empties the receive register.
    uint32_t rd(uint32_t offset) { return usart.bus_read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { usart.bus_write(offset, 4, value); }
    // Peeks at the flags without a bus access, so a check made this way does not count as the SR
    // read of a clearing sequence.
    uint32_t sr() const { return usart.status(); }
    // Stops at each event's own tick, so callbacks see the right time, and asks for the next event
    // again after each stop because a callback may schedule more. Events at `t` itself are run
    // too; the last advance covers the stretch after the final event.
    void run_to(cycles_t t) {
        while (sched.next_event() <= t) {
            sched.advance_to(sched.next_event());
            sched.run_due();
        }
        sched.advance_to(t);
    }
    void run_for(cycles_t d) { run_to(sched.now() + d); }
    // BRR comes first because enabling the transmitter with no baud rate counts as a violation.
    // CR1 is written whole, so bits from an earlier write are lost unless passed in again.
    void enable(uint32_t cr1 = 0, uint32_t cr2 = 0, uint32_t brr = BIT) {
        wr(Usart::BRR, brr);
        wr(Usart::CR2, cr2);
        wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE | cr1);
    }
    // Queues the change and returns; the net moves when a later run reaches `t`.
    void drive_at(cycles_t t, bool level) {
        sched.schedule_at(t, [this, level] { rx.drive(remote, level ? Drive::HIGH : Drive::LOW); });
    }
    // Puts a frame on RX from `at`: a start bit, `nbits` of `word` LSB first, one stop bit at
    // `stop_level`, then mark. Returns the end of the stop bit.
    cycles_t put(cycles_t at, uint32_t word, unsigned nbits = 8, bool stop_level = true, cycles_t bit = BIT) {
        // With put(100, 0x31) the line falls at 100, bit 0 starts at 178, the stop bit at 100 + 9
        // * 78 = 802, and the return value is 880.
        drive_at(at, false);
        for (unsigned i = 0; i < nbits; ++i) {
            drive_at(at + (1 + i) * bit, (word >> i) & 1);
        }
        drive_at(at + (1 + nbits) * bit, stop_level);
        // A following frame may start on this same tick. Its low is scheduled after this high, and
        // the events must run in that order or the start bit would be lost.
        drive_at(at + (2 + nbits) * bit, true);
        return at + (2 + nbits) * bit;
    }
    // The first falling edge of the TX line at or after `from`.
    cycles_t first_start(cycles_t from = 0) const {
        for (const auto& [t, level] : line) {
            if (!level && t >= from) {
                return t;
            }
        }
        // With no falling edge the result is NEVER, so a comparison with an expected tick fails
        // instead of passing by chance.
        return NEVER;
    }
    // Takes the last edge at or before `t`, so an edge exactly at `t` already counts. Before the
    // first edge the line is at mark. The edges must be in time order, as the recording gives
    // them.
    bool level_at(cycles_t t) const {
        bool level = true;
        for (const auto& [when, l] : line) {
            if (when > t) {
                break;
            }
            level = l;
        }
        return level;
    }
};

// The edges a frame makes: `levels` one per bit from `start`, each bit `bit` ticks (fractional allowed).
Edges frame_edges(cycles_t start, double bit, const std::vector<bool>& levels) {
    Edges edges;
    // The line rests at mark before the frame, so the low start bit makes the first edge.
    bool current = true;
    for (size_t k = 0; k < levels.size(); ++k) {
        if (levels[k] != current) {
            // Each edge is rounded from its own distance to `start` instead of adding up rounded
            // bits, so errors do not pile up. With 112.5 ticks a bit, edges 1, 2 and 3 fall at
            // 113, 225 and 338.
            edges.emplace_back(start + cycles_t(std::llround(double(k) * bit)), levels[k]);
            current = levels[k];
        }
    }
    return edges;
}

// Gives the start bit, the data LSB first and one stop bit: 0x01 with 8 bits becomes 0, 1, seven
// zeros, 1. Parity is not computed, so a caller includes it in `word`.
std::vector<bool> frame_levels(uint32_t word, unsigned nbits) {
    std::vector<bool> levels{false};
    for (unsigned i = 0; i < nbits; ++i) {
        levels.push_back((word >> i) & 1);
    }
    levels.push_back(true);
    return levels;
}

// The board attaches the RX net again at every system reset and AFIO_MAPR write; a second
// listener on the same net would hand every edge to the receiver twice.
TEST(Usart, reattaching_the_same_rx_net_adds_no_listener) {
    Rig r;
    // Counted after the Rig has attached the net once, so the expected number already includes the
    // receiver.
    const size_t listeners = r.rx.listener_count();
    for (int i = 0; i < 3; ++i) {
        r.usart.attach_rx(&r.rx);
        r.usart.attach_rx(nullptr);
    }
    r.usart.attach_rx(&r.rx);
    EXPECT_EQ(r.rx.listener_count(), listeners);
}

TEST(Usart, reset_values) {
    Rig r;
    // TXE and TC are set out of reset: nothing waits in TDR and nothing is being sent. Later tests
    // use this to raise interrupts without sending a frame.
    EXPECT_EQ(r.rd(Usart::SR), 0x00C0u);
    for (uint32_t offset : {Usart::DR, Usart::BRR, Usart::CR1, Usart::CR2, Usart::CR3, Usart::GTPR}) {
        EXPECT_EQ(r.rd(offset), 0u) << "offset " << offset;
    }
    EXPECT_TRUE(r.usart.tx().level());
    EXPECT_FALSE(r.usart.tx_enable().level());
    EXPECT_FALSE(r.usart.irq_line());
}

TEST(Usart, transmit_bit_timing_on_the_line) {
    Rig r;
    r.wr(Usart::BRR, BIT);
    r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE);
    EXPECT_TRUE(r.usart.tx_enable().level());
    // This read is the first half of clearing TC; the DR write below is the second. Without it TC
    // would stay set.
    r.rd(Usart::SR);
    r.wr(Usart::DR, 0xA5);
    EXPECT_EQ(r.sr() & (Usart::SR_TXE | Usart::SR_TC), 0u) << "TDR full, TC cleared by SR read + DR write";
    // Enabling the transmitter sends an idle frame (ten bits of mark) before the data.
    const cycles_t start = 10 * BIT;
    // One tick before the preamble ends the byte must still be in TDR, which pins the start to
    // tick 780 exactly.
    r.run_to(start - 1);
    EXPECT_TRUE(r.line.empty());
    EXPECT_FALSE(r.sr() & Usart::SR_TXE);
    r.run_to(start);
    EXPECT_TRUE(r.sr() & Usart::SR_TXE) << "TDR moved into the shift register";
    r.run_to(start + 10 * BIT - 1);
    EXPECT_FALSE(r.sr() & Usart::SR_TC);
    r.run_to(start + 10 * BIT);
    EXPECT_TRUE(r.sr() & Usart::SR_TC) << "TC at the end of the stop bit";
    // 0xA5 goes out LSB first as 1,0,1,0,0,1,0,1. Edges therefore fall at bit times 0, 1, 2, 3, 4,
    // 6, 7 and 8, and the stop bit adds none because the last data bit is already high.
    EXPECT_EQ(r.line, frame_edges(start, BIT, frame_levels(0xA5, 8)));
}

// Ticks are those of a 72 MHz clock, so a bit lasts BRR * 72 MHz / PCLK of them. BRR 100 at 64 MHz
// gives 112.5 ticks, and BRR 417 at 48 MHz gives 625.5, so fractional bits are covered too.
TEST(Usart, bit_time_follows_the_bus_clock) {
    struct Case {
        uint32_t pclk;
        uint32_t brr;
    };
    const std::vector<Case> cases = {
        {72'000'000, 78},    {36'000'000, 39},  {8'000'000, 69},
        {24'000'000, 0x271}, {64'000'000, 100}, {48'000'000, 417},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pclk);
        Rig r;
        r.pclk = c.pclk;
        r.wr(Usart::BRR, c.brr);
        r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE);
        // 0x55 with its start and stop bits alternates at each bit, so all ten bit boundaries show
        // up as edges.
        r.wr(Usart::DR, 0x55);
        const double bit = double(c.brr) * 72e6 / double(c.pclk);
        const cycles_t start = cycles_t(std::llround(10 * bit));
        // Runs through the preamble and the frame, one tick beyond the end of the stop bit.
        r.run_to(start + cycles_t(std::llround(10 * bit)) + 1);
        EXPECT_EQ(r.line, frame_edges(start, bit, frame_levels(0x55, 8)));
        EXPECT_TRUE(r.sr() & Usart::SR_TC);
    }
}

TEST(Usart, back_to_back_frames_and_txe) {
    Rig r;
    r.enable();
    r.run_for(10 * BIT); // the idle preamble
    const cycles_t start = r.sched.now();
    // The preamble is over, so this byte goes straight to the shift register and leaves TDR free
    // for the next one.
    r.wr(Usart::DR, 0x01);
    EXPECT_TRUE(r.sr() & Usart::SR_TXE) << "the shift register was free";
    r.wr(Usart::DR, 0x80);
    EXPECT_FALSE(r.sr() & Usart::SR_TXE);
    r.run_to(start + 10 * BIT - 1);
    EXPECT_FALSE(r.sr() & Usart::SR_TXE);
    r.run_to(start + 10 * BIT);
    EXPECT_TRUE(r.sr() & Usart::SR_TXE);
    r.run_to(start + 20 * BIT);
    // The two frames are joined into one list of twenty levels, so the second start bit is
    // expected exactly at bit time 10. A gap between the frames would shift its edges and fail the
    // comparison.
    std::vector<bool> levels = frame_levels(0x01, 8);
    const auto second = frame_levels(0x80, 8);
    levels.insert(levels.end(), second.begin(), second.end());
    EXPECT_EQ(r.line, frame_edges(start, BIT, levels));
    EXPECT_TRUE(r.sr() & Usart::SR_TC);
}

// Word length, parity and stop bits, on the line and back.
TEST(Usart, frame_formats) {
    struct Case {
        const char* name;
        uint32_t cr1;
        uint32_t stop;
        uint32_t written; // to DR
        uint32_t on_line; // the data bits as they travel, parity included
        unsigned nbits;   // on the line
        unsigned stop_halves;
    };
    // Parity takes the top bit of the word on the line. 0x41 has two ones, so even parity leaves
    // it at 0x41 and odd parity makes it 0xC1. 0x5B has five ones, so even parity sets the ninth
    // bit, giving 0x15B. For 0x1FF the lower eight bits hold eight ones, so the written ninth bit
    // is replaced by 0.
    const std::vector<Case> cases = {
        {"8N1", 0, Usart::STOP_1, 0x5A, 0x5A, 8, 2},
        {"9N1", Usart::CR1_M, Usart::STOP_1, 0x1A5, 0x1A5, 9, 2},
        {"7E1", Usart::CR1_PCE, Usart::STOP_1, 0x41, 0x41, 8, 2},
        {"7O1", Usart::CR1_PCE | Usart::CR1_PS, Usart::STOP_1, 0x41, 0xC1, 8, 2},
        {"8E1", Usart::CR1_M | Usart::CR1_PCE, Usart::STOP_1, 0x5B, 0x15B, 9, 2},
        {"8O1", Usart::CR1_M | Usart::CR1_PCE | Usart::CR1_PS, Usart::STOP_1, 0x5B, 0x05B, 9, 2},
        {"8E1, MSB written replaced by parity", Usart::CR1_M | Usart::CR1_PCE, Usart::STOP_1, 0x1FF, 0x0FF, 9,
         2},
        {"8N2", 0, Usart::STOP_2, 0x5A, 0x5A, 8, 4},
        {"8N0.5", 0, Usart::STOP_0_5, 0x5A, 0x5A, 8, 1},
        {"8N1.5", 0, Usart::STOP_1_5, 0x5A, 0x5A, 8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t cr2 = c.stop << Usart::CR2_STOP_SHIFT;
        // Stop bits are counted in halves to stay in whole ticks, since half of 78 is 39. Half a
        // stop bit gives 9 * 78 + 39 = 741 ticks, and one and a half give 819.
        const cycles_t frame = (1 + c.nbits) * BIT + c.stop_halves * BIT / 2;
        {
            Rig r;
            r.enable(c.cr1, cr2);
            r.rd(Usart::SR);
            r.wr(Usart::DR, c.written);
            // One frame of preamble plus the data frame, less one tick, so TC must still be clear
            // below.
            r.run_to(2 * frame - 1);
            const cycles_t start = r.first_start();
            EXPECT_EQ(start, frame) << "the idle preamble lasts one frame";
            for (unsigned k = 0; k < c.nbits; ++k) {
                // Looks at the middle of each data bit, half a bit from either edge.
                EXPECT_EQ(r.level_at(start + (1 + k) * BIT + BIT / 2), bool((c.on_line >> k) & 1))
                    << "bit " << k;
            }
            // Just one tick into the stop bit, because the shortest one lasts 39 ticks and a look
            // at its middle would land on its end.
            EXPECT_TRUE(r.level_at(start + (1 + c.nbits) * BIT + 1)) << "stop bit";
            EXPECT_FALSE(r.sr() & Usart::SR_TC);
            r.run_to(start + frame);
            EXPECT_TRUE(r.sr() & Usart::SR_TC) << "TC after the stop bits";
        }
        // The receive half runs each format with a good frame and, where parity is on, again with
        // the parity bit inverted. Without parity the second round is skipped, as the top bit is
        // then plain data.
        for (bool flip_parity : {false, true}) {
            if (flip_parity && !(c.cr1 & Usart::CR1_PCE)) {
                continue;
            }
            Rig r;
            r.enable(c.cr1, cr2);
            // Flips just the top bit on the line: for 7E1, 0x41 becomes 0xC1, which has three ones
            // and must raise PE.
            const uint32_t sent = flip_parity ? c.on_line ^ (1u << (c.nbits - 1)) : c.on_line;
            // The frame has one full stop bit whatever the case selects, followed by mark; the
            // extra bit time lets the longer stop settings finish.
            r.run_to(r.put(100, sent, c.nbits) + BIT);
            EXPECT_TRUE(r.sr() & Usart::SR_RXNE);
            EXPECT_EQ(bool(r.sr() & Usart::SR_PE), flip_parity);
            EXPECT_FALSE(r.sr() & (Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE));
            EXPECT_EQ(r.rd(Usart::DR), sent) << "DR keeps the received parity bit";
        }
    }
}

TEST(Usart, two_stop_bit_receiver_takes_frames_with_one) {
    // Only the first stop bit is checked: the next start bit may come where the second would be.
    Rig r;
    r.enable(0, Usart::STOP_2 << Usart::CR2_STOP_SHIFT);
    const cycles_t t = r.put(100, 0x81);
    const cycles_t t2 = r.put(t, 0x42);
    r.run_to(t);
    // The first byte must be read before the second completes, or the second would set ORE.
    EXPECT_EQ(r.rd(Usart::DR), 0x81u);
    r.run_to(t2);
    EXPECT_FALSE(r.sr() & (Usart::SR_ORE | Usart::SR_FE));
    EXPECT_TRUE(r.sr() & Usart::SR_RXNE);
    EXPECT_EQ(r.rd(Usart::DR), 0x42u);
}

TEST(Usart, receive_sets_rxne) {
    Rig r;
    r.enable(Usart::CR1_RXNEIE);
    const cycles_t end = r.put(1000, 0x3C);
    // The data bits are in by now, but the byte is not handed over until the stop bit has been
    // checked.
    r.run_to(end - BIT); // the stop bit begins
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE);
    EXPECT_FALSE(r.irq.level(Usart::USART1_IRQ));
    r.run_to(end);
    EXPECT_TRUE(r.sr() & Usart::SR_RXNE);
    EXPECT_TRUE(r.irq.level(Usart::USART1_IRQ));
    EXPECT_EQ(r.sr() & (Usart::SR_PE | Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE), 0u);
    EXPECT_EQ(r.rd(Usart::DR), 0x3Cu);
}

TEST(Usart, rxne_cleared_by_reading_dr) {
    Rig r;
    r.enable(Usart::CR1_RXNEIE);
    r.run_to(r.put(100, 0x41));
    ASSERT_TRUE(r.sr() & Usart::SR_RXNE);
    EXPECT_EQ(r.usart.bus_read(Usart::DR, 1), 0x41u) << "a byte read of DR counts as a read";
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE);
    EXPECT_FALSE(r.irq.level(Usart::USART1_IRQ));
    // Writing 0 to RXNE clears it too; the data stays in DR.
    r.run_to(r.put(r.sched.now(), 0x42));
    // Writes 0 to RXNE and 1 to the other bits. A 1 leaves a flag as it is, so RXNE is the one
    // flag this clears.
    r.wr(Usart::SR, ~Usart::SR_RXNE);
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE);
    EXPECT_TRUE(r.sr() & Usart::SR_TXE) << "read-only flags ignore the write";
    EXPECT_EQ(r.rd(Usart::DR), 0x42u);
}

TEST(Usart, overrun_keeps_first_byte) {
    Rig r;
    r.enable();
    cycles_t t = r.put(100, 0x11);
    // Starts on the tick where the first frame ends, with DR still unread, so the second byte has
    // nowhere to go and is dropped.
    t = r.put(t, 0x22);
    r.run_to(t);
    EXPECT_EQ(r.sr() & (Usart::SR_RXNE | Usart::SR_ORE), Usart::SR_RXNE | Usart::SR_ORE);
    EXPECT_EQ(r.rd(Usart::DR), 0x11u);
    // The receiver goes on once RDR is read.
    r.run_to(r.put(t, 0x33));
    EXPECT_EQ(r.rd(Usart::DR), 0x33u);
}

// ORE goes away when an SR read that saw it set is followed by a DR read. The test tries the steps
// too early, then incomplete, then in order; the checks use the peek so that they do not arm the
// sequence themselves.
TEST(Usart, ore_cleared_by_sr_then_dr) {
    Rig r;
    r.enable();
    cycles_t t = r.put(100, 0x11);
    r.run_to(t);
    r.rd(Usart::SR); // sees RXNE only
    t = r.put(t, 0x22);
    r.run_to(t);
    // Returns the first byte and clears RXNE, but the armed SR read dates from before the overrun,
    // so ORE survives.
    EXPECT_EQ(r.rd(Usart::DR), 0x11u);
    EXPECT_TRUE(r.sr() & Usart::SR_ORE) << "the SR read came before the overrun";
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE);
    r.rd(Usart::DR);
    EXPECT_TRUE(r.sr() & Usart::SR_ORE) << "a DR read alone does not clear ORE";
    EXPECT_TRUE(r.rd(Usart::SR) & Usart::SR_ORE);
    r.rd(Usart::DR);
    EXPECT_FALSE(r.sr() & Usart::SR_ORE);
}

TEST(Usart, framing_error_on_low_stop_bit) {
    Rig r;
    r.enable();
    // A low stop bit lasts until the end of the frame; the extra bit time gives the line some mark
    // before the next part.
    r.run_to(r.put(100, 0x7E, 8, false) + BIT);
    EXPECT_EQ(r.sr() & (Usart::SR_RXNE | Usart::SR_FE), Usart::SR_RXNE | Usart::SR_FE);
    EXPECT_TRUE(r.rd(Usart::SR) & Usart::SR_FE);
    EXPECT_EQ(r.rd(Usart::DR), 0x7Eu);
    EXPECT_FALSE(r.sr() & Usart::SR_FE);
    // A break (the line low for longer than a frame) is a framing error with data 0.
    r.drive_at(r.sched.now(), false);
    r.drive_at(r.sched.now() + 30 * BIT, true);
    r.run_for(31 * BIT);
    // The break is three frames long and DR was not read meanwhile, so a clear ORE shows that it
    // was taken as one frame. The receiver does not look for a new start bit until the line has
    // returned to mark.
    EXPECT_EQ(r.sr() & (Usart::SR_RXNE | Usart::SR_FE | Usart::SR_ORE), Usart::SR_RXNE | Usart::SR_FE);
    EXPECT_EQ(r.rd(Usart::DR), 0u);
    // A frame after the break is received normally.
    r.run_to(r.put(r.sched.now() + BIT, 0x5A));
    EXPECT_EQ(r.sr() & (Usart::SR_RXNE | Usart::SR_ORE), Usart::SR_RXNE);
    EXPECT_EQ(r.rd(Usart::DR), 0x5Au);
}

TEST(Usart, tc_cleared_by_sr_then_dr_write) {
    Rig r;
    r.wr(Usart::DR, 0x10); // the transmitter is off: TDR waits
    EXPECT_TRUE(r.sr() & Usart::SR_TC) << "no SR read before the write";
    r.rd(Usart::SR);
    r.wr(Usart::DR, 0x11);
    EXPECT_FALSE(r.sr() & Usart::SR_TC);
    // TE starts the preamble at tick 0, so the waiting byte begins at 780. The frame ends at bit
    // time 20, well inside the 30 bits run below.
    r.enable();
    r.run_for(30 * BIT);
    ASSERT_TRUE(r.sr() & Usart::SR_TC);
    EXPECT_EQ(r.line, frame_edges(10 * BIT, BIT, frame_levels(0x11, 8))) << "the last value written went out";
    r.wr(Usart::SR, ~Usart::SR_TC);
    EXPECT_FALSE(r.sr() & Usart::SR_TC) << "TC is cleared by writing 0";
}

// Each case makes one flag and enable pair raise the line, then clears it by the register accesses
// software would use. The line is checked before, between and after, so a case fails if its
// interrupt comes too early or never drops.
TEST(Usart, irq_line_follows_flags_and_enables) {
    struct Case {
        const char* name;
        uint32_t cr1_enable;
        uint32_t cr3;
        std::function<void(Rig&)> raise;
        std::function<void(Rig&)> lower;
    };
    // The frame starts ten ticks from now and the run ends one bit after it, so two calls in a row
    // leave a stretch of mark between the frames.
    const auto receive = [](Rig& r, uint32_t word, bool stop) {
        r.run_to(r.put(r.sched.now() + 10, word, 8, stop) + BIT);
    };
    const std::vector<Case> cases = {
        {"TXE", Usart::CR1_TXEIE, 0, [](Rig&) {},
         [](Rig& r) {
             r.wr(Usart::CR1, Usart::CR1_TXEIE); // UE off: the data stays in TDR
             r.wr(Usart::DR, 1);
         }},
        {"TC", Usart::CR1_TCIE, 0, [](Rig&) {}, [](Rig& r) { r.wr(Usart::SR, 0); }},
        {"RXNE", Usart::CR1_RXNEIE, 0, [&](Rig& r) { receive(r, 0x31, true); },
         [](Rig& r) { r.rd(Usart::DR); }},
        {"ORE via RXNEIE", Usart::CR1_RXNEIE, 0,
         [&](Rig& r) {
             receive(r, 0x31, true);
             receive(r, 0x32, true);
             r.rd(Usart::DR); // RXNE gone, ORE holds the line
         },
         [](Rig& r) {
             r.rd(Usart::SR);
             r.rd(Usart::DR);
         }},
        {"IDLE", Usart::CR1_IDLEIE, 0,
         [&](Rig& r) {
             receive(r, 0x31, true);
             // Eleven bits of mark make an idle line after the frame. RXNE is set as well, but its
             // enable is off and it cannot raise the line.
             r.run_for(11 * BIT);
         },
         [](Rig& r) {
             r.rd(Usart::SR);
             r.rd(Usart::DR);
         }},
        {"PE", Usart::CR1_PEIE | Usart::CR1_PCE, 0, [&](Rig& r) { receive(r, 0x01, true); },
         [](Rig& r) {
             r.rd(Usart::SR);
             r.rd(Usart::DR);
         }},
        {"FE with EIE and DMAR", 0, Usart::CR3_EIE | Usart::CR3_DMAR,
         [&](Rig& r) { receive(r, 0x31, false); },
         [](Rig& r) {
             r.rd(Usart::SR);
             r.rd(Usart::DR);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.wr(Usart::BRR, BIT);
        r.wr(Usart::CR3, c.cr3);
        // UE and RE without TE: TXE and TC stay as they are, so only the case's own pair can raise the line.
        r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | (c.cr1_enable & ~Usart::CR1_PCE));
        const bool txe_tc_case = c.cr1_enable & (Usart::CR1_TXEIE | Usart::CR1_TCIE);
        // The TXE and TC cases raise the line as soon as they are enabled, because their flags are
        // set out of reset; the others must still be low here.
        EXPECT_EQ(r.irq.level(Usart::USART1_IRQ), txe_tc_case);
        r.wr(Usart::CR1, r.rd(Usart::CR1) | (c.cr1_enable & Usart::CR1_PCE));
        c.raise(r);
        EXPECT_TRUE(r.irq.level(Usart::USART1_IRQ));
        EXPECT_TRUE(r.usart.irq_line());
        c.lower(r);
        EXPECT_FALSE(r.irq.level(Usart::USART1_IRQ));
    }
}

TEST(Usart, error_flags_without_their_enable_leave_the_line_low) {
    Rig r;
    r.enable(Usart::CR1_PCE | Usart::CR1_IDLEIE);
    r.wr(Usart::CR3, Usart::CR3_EIE); // EIE serves DMA reception only
    // One frame causes two errors: 0x01 breaks even parity, and the low stop bit is a framing
    // error. PEIE is off, and the run stops long before a full idle frame, so IDLEIE has nothing
    // to report.
    r.run_to(r.put(100, 0x01, 8, false) + BIT);
    EXPECT_EQ(r.sr() & (Usart::SR_PE | Usart::SR_FE), Usart::SR_PE | Usart::SR_FE);
    EXPECT_FALSE(r.irq.level(Usart::USART1_IRQ));
}

TEST(Usart, idle_after_a_frame_of_marks_once_per_reception) {
    Rig r;
    r.enable();
    const cycles_t end = r.put(100, 0x31);
    r.run_to(end);
    EXPECT_EQ(r.rd(Usart::DR), 0x31u);
    // The flag must appear between 740 and 780 ticks after the frame's end; checking both limits
    // catches an idle counter that is early or late.
    r.run_to(end + 10 * BIT - BIT / 2 - 1);
    EXPECT_FALSE(r.sr() & Usart::SR_IDLE);
    r.run_to(end + 10 * BIT);
    EXPECT_TRUE(r.sr() & Usart::SR_IDLE);
    r.rd(Usart::SR);
    r.rd(Usart::DR);
    EXPECT_FALSE(r.sr() & Usart::SR_IDLE);
    // Ten more frames' worth of mark must not set IDLE again.
    r.run_for(100 * BIT);
    EXPECT_FALSE(r.sr() & Usart::SR_IDLE) << "not again before a new frame";
}

TEST(Usart, noise_on_one_sample_is_outvoted_and_flagged) {
    Rig r;
    r.enable();
    const cycles_t start = 100;
    // Data of all zeros makes the spike the one high level between the start and stop bits.
    r.put(start, 0x00);
    // A 2-tick spike high around the middle of bit 3 catches one of the three samples.
    const cycles_t middle = start + 4 * BIT + BIT / 2;
    // Bit 3 lasts from 412 to 490 with its middle at 451, so the spike runs from 445 to 447. The
    // other two samples read 0 and win the vote, while NE records the disagreement.
    r.drive_at(middle - 6, true);
    r.drive_at(middle - 4, false);
    r.run_to(start + 11 * BIT);
    EXPECT_EQ(r.sr() & (Usart::SR_RXNE | Usart::SR_NE), Usart::SR_RXNE | Usart::SR_NE);
    EXPECT_EQ(r.rd(Usart::DR), 0x00u);
}

TEST(Usart, glitch_is_not_a_start_bit) {
    Rig r;
    r.enable();
    r.drive_at(100, false);
    // The low lasts 10 of 78 ticks and is gone before the middle of the bit, so the start is
    // rejected. The good frame afterwards shows that the receiver went back to waiting for an
    // edge.
    r.drive_at(110, true);
    r.run_to(100 + 20 * BIT);
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE);
    r.run_to(r.put(r.sched.now(), 0x6B));
    EXPECT_EQ(r.rd(Usart::DR), 0x6Bu);
}

TEST(Usart, receiver_ignores_the_line_while_disabled) {
    Rig r;
    r.enable();
    r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE);
    r.run_to(r.put(100, 0x31) + BIT);
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE);
    // Disabled in the middle of a frame: nothing arrives.
    r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE);
    const cycles_t t = r.sched.now() + 10;
    r.put(t, 0x32);
    r.run_to(t + 4 * BIT);
    // RE goes off as data bit 3 begins; the rest of the frame then plays out on the line and must
    // not set RXNE.
    r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE);
    r.run_for(20 * BIT);
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE);
}

// In this mode a set ninth bit marks an address and the low four bits name the node. 0x103 calls
// node 3 and mutes this receiver, 0x042 is data and is skipped, and 0x105 matches ADD and wakes
// it.
TEST(Usart, mute_mode_wakes_on_its_address_mark) {
    Rig r;
    r.enable(Usart::CR1_M | Usart::CR1_WAKE, 0x5); // ADD = 5
    cycles_t t = r.put(100, 0x103, 9);             // the address of node 3
    r.run_to(t);
    EXPECT_TRUE(r.rd(Usart::CR1) & Usart::CR1_RWU) << "another node's address mutes";
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE);
    t = r.put(t, 0x042, 9);
    r.run_to(t);
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE) << "data for node 3 is not seen";
    t = r.put(t, 0x105, 9);
    r.run_to(t);
    EXPECT_FALSE(r.rd(Usart::CR1) & Usart::CR1_RWU);
    EXPECT_EQ(r.rd(Usart::DR), 0x105u) << "our own address is received";
    t = r.put(t, 0x0AA, 9);
    r.run_to(t);
    EXPECT_EQ(r.rd(Usart::DR), 0x0AAu);
}

TEST(Usart, mute_mode_wakes_on_an_idle_line) {
    Rig r;
    r.enable();
    cycles_t t = r.put(100, 0x01);
    r.run_to(t);
    r.rd(Usart::DR);
    // Read and written back so that UE, TE and RE stay set while mute is switched on by hand.
    r.wr(Usart::CR1, r.rd(Usart::CR1) | Usart::CR1_RWU);
    t = r.put(t, 0x02); // straight after: no idle line in between
    r.run_to(t);
    EXPECT_FALSE(r.sr() & Usart::SR_RXNE);
    // Eleven bits of mark pass the idle limit, which clears RWU; the 0x02 sent while muted stays
    // lost.
    r.run_to(t + 11 * BIT);
    EXPECT_FALSE(r.rd(Usart::CR1) & Usart::CR1_RWU);
    EXPECT_FALSE(r.sr() & Usart::SR_IDLE) << "waking up does not set IDLE";
    r.run_to(r.put(r.sched.now(), 0x03));
    EXPECT_EQ(r.rd(Usart::DR), 0x03u);
}

TEST(Usart, break_character_on_the_line) {
    Rig r;
    // The USART hears itself: TX wired to RX.
    Net loop("loop");
    const auto driver = loop.add_driver("tx");
    // The loop rests at mark before the receiver is attached to it, otherwise it could look like a
    // break.
    loop.drive(driver, Drive::HIGH);
    r.usart.tx().on_change([&](bool level) { loop.drive(driver, level ? Drive::HIGH : Drive::LOW); });
    r.usart.attach_rx(&loop);
    r.enable();
    r.run_for(10 * BIT);
    const cycles_t start = r.sched.now();
    r.wr(Usart::CR1, r.rd(Usart::CR1) | Usart::CR1_SBK);
    r.run_for(12 * BIT);
    // The break is one whole frame of low, ten bits, and then the line returns to mark.
    EXPECT_EQ(r.line, (Edges{{start, false}, {start + 10 * BIT, true}}));
    EXPECT_FALSE(r.rd(Usart::CR1) & Usart::CR1_SBK) << "cleared by the hardware";
    // The receiver hears its own break as a zero byte with a low stop bit, hence FE along with
    // RXNE.
    EXPECT_EQ(r.sr() & (Usart::SR_RXNE | Usart::SR_FE), Usart::SR_RXNE | Usart::SR_FE);
    EXPECT_EQ(r.rd(Usart::DR), 0u);
}

TEST(Usart, rts_follows_the_receive_register) {
    Rig r;
    r.enable();
    EXPECT_FALSE(r.usart.rts_enable().level());
    r.wr(Usart::CR3, Usart::CR3_RTSE);
    EXPECT_TRUE(r.usart.rts_enable().level());
    EXPECT_FALSE(r.usart.rts().level()) << "asserted (low): ready to receive";
    r.run_to(r.put(100, 0x31));
    EXPECT_TRUE(r.usart.rts().level()) << "deasserted while RDR is full";
    r.rd(Usart::DR);
    EXPECT_FALSE(r.usart.rts().level());
}

TEST(Usart, cts_holds_the_next_frame) {
    Rig r;
    Net cts("cts");
    const auto peer = cts.add_driver("peer");
    cts.drive(peer, Drive::HIGH); // deasserted
    r.usart.attach_cts(&cts);
    r.enable(Usart::CR1_RXNEIE);
    r.wr(Usart::CR3, Usart::CR3_CTSE | Usart::CR3_CTSIE);
    r.run_for(10 * BIT);
    r.wr(Usart::DR, 0x31);
    // Two frame times pass with nothing sent: the byte waits in TDR, so TXE stays low as well.
    r.run_for(20 * BIT);
    EXPECT_TRUE(r.line.empty());
    EXPECT_FALSE(r.sr() & Usart::SR_TXE);
    EXPECT_FALSE(r.irq.level(Usart::USART1_IRQ));
    const cycles_t start = r.sched.now();
    // Takes effect at once, without running the scheduler: the flag, the interrupt and the move
    // out of TDR are checked on this same tick, and the start bit is expected at `start`.
    cts.drive(peer, Drive::LOW);
    EXPECT_TRUE(r.sr() & Usart::SR_CTS) << "nCTS toggled";
    EXPECT_TRUE(r.irq.level(Usart::USART1_IRQ));
    EXPECT_TRUE(r.sr() & Usart::SR_TXE);
    r.run_for(10 * BIT);
    EXPECT_EQ(r.line, frame_edges(start, BIT, frame_levels(0x31, 8)));
    r.wr(Usart::SR, ~Usart::SR_CTS);
    EXPECT_FALSE(r.irq.level(Usart::USART1_IRQ));
}

// Each case must count exactly one violation, even where the simulation runs on after the mistake.
TEST(Usart, uses_the_silicon_rejects_are_violations) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> act;
    };
    const std::vector<Case> cases = {
        {"TE cleared during a transmission",
         [](Rig& r) {
             r.enable();
             r.run_for(10 * BIT);
             r.wr(Usart::DR, 0x31);
             r.run_for(3 * BIT);
             r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE);
             r.run_for(10 * BIT);
         }},
        {"BRR changed during a frame",
         [](Rig& r) {
             r.enable();
             r.put(100, 0x31);
             r.run_to(100 + 3 * BIT);
             r.wr(Usart::BRR, 2 * BIT);
         }},
        {"word length changed during a frame",
         [](Rig& r) {
             r.enable();
             r.run_for(10 * BIT);
             r.wr(Usart::DR, 0x31);
             r.run_for(3 * BIT);
             r.wr(Usart::CR1, r.rd(Usart::CR1) | Usart::CR1_M);
         }},
        {"transmitter enabled without a baud rate",
         [](Rig& r) { r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.act(r);
        EXPECT_EQ(r.usart.violation_count(), 1u);
    }
    // A short TE pulse between frames only sends a new idle preamble.
    Rig r;
    r.enable();
    r.run_for(10 * BIT);
    r.wr(Usart::DR, 0x31);
    r.run_for(3 * BIT);
    // TE goes off and on again within one tick, three bits into 0x31, so no time passes with the
    // transmitter off.
    r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE);
    r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | Usart::CR1_TE);
    r.wr(Usart::DR, 0x32);
    r.run_for(40 * BIT);
    EXPECT_EQ(r.usart.violation_count(), 0u);
    // 0x31 occupies bit times 10 to 20 and the new preamble 20 to 30. Searching from 20 skips the
    // falling edges inside the first frame.
    EXPECT_EQ(r.first_start(10 * BIT + 10 * BIT), 30 * BIT) << "0x32 waits for the idle frame";
}

TEST(Usart, unmodelled_modes_are_counted) {
    struct Case {
        const char* name;
        uint32_t offset;
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {"LIN", Usart::CR2, 1u << 14},         {"synchronous clock", Usart::CR2, 1u << 11},
        {"half-duplex", Usart::CR3, 1u << 3},  {"smartcard", Usart::CR3, 1u << 5},
        {"DMA transmit", Usart::CR3, 1u << 7}, {"unknown offset", 0x1C, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.wr(c.offset, c.value);
        // One write gives one count, for the unsupported mode bits and for the unknown offset
        // alike.
        EXPECT_EQ(r.usart.unimplemented_count(), 1u);
    }
}

TEST(Usart, byte_store_to_dr_reaches_it_repeated_by_the_apb_bridge) {
    Rig r;
    r.enable(Usart::CR1_M);
    // With nine data bits a frame, and so the preamble, lasts eleven bits.
    r.run_for(11 * BIT);
    const cycles_t start = r.sched.now();
    r.usart.bus_write(Usart::DR, 1, 0x41); // becomes 0x41414141: the ninth bit is 1
    r.run_for(12 * BIT);
    EXPECT_EQ(r.line, frame_edges(start, BIT, frame_levels(0x141, 9)));
}

TEST(Usart, reset_stops_the_line_and_lowers_the_irq) {
    Rig r;
    r.enable(Usart::CR1_TXEIE);
    r.run_for(10 * BIT);
    // A zero byte keeps the line low for all data bits, so reset is sure to catch it low three
    // bits in.
    r.wr(Usart::DR, 0x00);
    r.run_for(3 * BIT);
    ASSERT_FALSE(r.usart.tx().level());
    r.usart.reset();
    EXPECT_TRUE(r.usart.tx().level());
    EXPECT_FALSE(r.usart.tx_enable().level());
    EXPECT_FALSE(r.irq.level(Usart::USART1_IRQ));
    // Reset must also cancel the transmitter's pending events, or the rest of the frame would
    // still appear on the line.
    EXPECT_EQ(r.sched.next_event(), NEVER);
    EXPECT_EQ(r.rd(Usart::SR), 0xC0u);
}

// Without its clock the transmitter stops where it is: the line holds its level, and the frame
// goes on, late by the time the clock was off, when the clock comes back.
TEST(Usart, clock_off_mid_frame_freezes_the_line_until_it_returns) {
    Rig r;
    r.wr(Usart::BRR, BIT);
    r.wr(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE);
    r.wr(Usart::DR, 0x0F);
    const cycles_t start = 10 * BIT; // after the idle preamble
    // Tick 975, the middle of data bit 1. The edges at 780 and 858 come before it and stay; those
    // at 1170 and 1482 move to 2170 and 2482.
    const cycles_t off_at = start + 5 * BIT / 2, off_for = 1000;
    r.sched.schedule_at(off_at, [&] { r.usart.clock_gate_changed(false); });
    r.sched.schedule_at(off_at + off_for, [&] { r.usart.clock_gate_changed(true); });
    r.run_to(start + 10 * BIT + off_for + BIT);

    Edges expected;
    for (const auto& [t, level] : frame_edges(start, BIT, frame_levels(0x0F, 8))) {
        expected.emplace_back(t < off_at ? t : t + off_for, level);
    }
    EXPECT_EQ(r.line, expected);
    EXPECT_TRUE(r.sr() & Usart::SR_TC);
}

TEST(Usart, an_access_with_the_clock_off_is_lost_and_counted) {
    Rig r;
    uint32_t enable = 0;
    r.usart.set_clock_gate(ClockGate{&enable, nullptr, 1});
    r.wr(Usart::BRR, BIT);
    EXPECT_EQ(r.rd(Usart::BRR), 0u);
    // The lost write and the lost read count one each; the read returns 0.
    EXPECT_EQ(r.usart.violation_count(), 2u);
    // The gate looks at this variable through its pointer, so changing it turns the clock on with
    // no further call.
    enable = 1;
    r.wr(Usart::BRR, BIT);
    EXPECT_EQ(r.rd(Usart::BRR), BIT);
    EXPECT_EQ(r.usart.violation_count(), 2u);
}

// The fast-forward's contract: a bus access moves the state generation exactly when it changes
// something (the first SR read arms the flag-clearing sequence; the second changes nothing).
TEST(Usart, state_generation_moves_only_with_a_change) {
    Rig r;
    r.enable();
    // Lets the preamble finish, so that no transmit event is pending when the state is compared.
    r.run_for(40 * BIT);
    ASSERT_TRUE(r.usart.fast_forward_safe());
    r.rd(Usart::SR);
    const uint64_t g0 = r.usart.state_generation();
    r.rd(Usart::SR);
    r.rd(Usart::CR1);
    // Writing back the value just read is not a change, so it must leave the generation alone.
    r.wr(Usart::CR1, r.rd(Usart::CR1));
    EXPECT_EQ(r.usart.state_generation(), g0);
    EXPECT_TRUE(r.usart.stable_read(Usart::SR));
    r.wr(Usart::DR, 0x55);
    EXPECT_NE(r.usart.state_generation(), g0);
    const uint64_t g1 = r.usart.state_generation();
    r.run_for(BIT);
    EXPECT_NE(r.usart.state_generation(), g1) << "the frame's events change the state too";
}

} // namespace
} // namespace qxsim
