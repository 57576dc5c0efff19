// Tests of the serial peer: its timing on the line, its framings, its error reports, and a USART and a
// peer talking to each other through the GPIO pins.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/devices/serial_peer.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/usart.hpp"

namespace qxsim {
namespace {

using Edges = std::vector<std::pair<cycles_t, bool>>;

// Events at exactly t are run too. The tests below depend on it when they check that a peer is
// still busy at end - 1 and idle at end.
void run_to(Scheduler& sched, cycles_t t) {
    while (sched.next_event() <= t) {
        sched.advance_to(sched.next_event());
        sched.run_due();
    }
    sched.advance_to(t);
}

// Two peers on a pair of crossed nets; the A-to-B line is recorded.
struct PeerPair {
    // The order of the members matters: the scheduler and the nets are built before the peers that
    // refer to them, and destroyed after them.
    Scheduler sched;
    Net a_to_b{"a>b"};
    Net b_to_a{"b>a"};
    SerialPeer a;
    SerialPeer b;
    Edges line;
    PeerPair(SerialFormat fa, SerialFormat fb)
        : a("A", sched, a_to_b, b_to_a, fa), b("B", sched, b_to_a, a_to_b, fb) {
        // The recorder is attached once both peers exist, so level changes during their
        // construction are not in the record. It captures this, so a pair has to stay where it was
        // built.
        a_to_b.on_change([this](bool level) { line.emplace_back(sched.time(), level); });
    }
    explicit PeerPair(SerialFormat f) : PeerPair(f, f) {}
};

TEST(SerialPeer, transmit_timing_stays_exact_at_921600) {
    const SerialFormat f{921600, 8, Parity::NONE, StopBits::ONE};
    PeerPair p(f);
    run_to(p.sched, 1000);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 100; ++i) {
        // 37 is odd, so the hundred values stay distinct modulo 256: 5, 42, 79 and so on.
        bytes.push_back(uint8_t(i * 37 + 5));
    }
    p.a.send(bytes);
    // Every bit boundary of the burst, 78.125 ticks apart, rounded from the burst's start.
    Edges expected;
    bool level = true;
    // Position 0 is the low start bit, 1 to 8 are the data bits from the lowest up, and 9 is the
    // high stop bit. The first byte, 5, gives edges at bits 0, 1, 2, 3, 4 and 9, which round to
    // ticks 1000, 1078, 1156, 1234, 1313 and 1703.
    for (size_t k = 0; k < 10 * bytes.size(); ++k) {
        const unsigned pos = k % 10;
        const bool bit = pos == 0 ? false : pos == 9 ? true : bool((bytes[k / 10] >> (pos - 1)) & 1);
        // The net reports changes of level, so two equal bits in a row add no edge. The comparison
        // starts from high, the idle level.
        if (bit != level) {
            expected.emplace_back(1000 + cycles_t(std::llround(k * 78.125)), bit);
            level = bit;
        }
    }
    // 1000 bits take 78125 ticks, so the burst ends at tick 79125. Rounding each bit to 78 ticks
    // on its own would end it 125 ticks early, more than a whole bit.
    const cycles_t end = 1000 + cycles_t(std::llround(1000 * 78.125));
    run_to(p.sched, end - 1);
    EXPECT_FALSE(p.a.idle());
    run_to(p.sched, end);
    EXPECT_TRUE(p.a.idle());
    EXPECT_EQ(p.line, expected);
    const auto got = p.b.take_received();
    ASSERT_EQ(got.size(), bytes.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].value, bytes[i]);
        EXPECT_FALSE(got[i].framing_error || got[i].parity_error);
    }
}

// A gap of idle bits after each frame: 5N1 frames (7 bits) with a 3-bit gap start every 10 bits.
TEST(SerialPeer, a_gap_leaves_idle_bits_after_each_frame) {
    const SerialFormat f{9600, 5, Parity::NONE, StopBits::ONE};
    PeerPair p(f);
    p.a.set_gap_bits(3);
    run_to(p.sched, 1000);
    // The length is given because a string built from the literal alone would stop at the first
    // zero and be empty.
    p.a.send(std::string("\x00\x00\x00", 3));
    const double bit = double(TICKS_PER_SECOND) / 9600.0;
    // The third frame starts at bit 20 and its gap ends at bit 30, so 31 bits cover the whole
    // burst.
    run_to(p.sched, 1000 + cycles_t(31 * bit));
    std::vector<cycles_t> falls;
    // With all data bits zero a frame stays low from its start bit to its stop bit. It has a
    // single falling edge, which therefore marks the start of the frame.
    for (const auto& [at, level] : p.line) {
        if (!level) {
            falls.push_back(at - 1000);
        }
    }
    ASSERT_EQ(falls.size(), 3u);
    EXPECT_NEAR(double(falls[1] - falls[0]), 10 * bit, 1.0);
    EXPECT_NEAR(double(falls[2] - falls[1]), 10 * bit, 1.0);
    EXPECT_EQ(p.b.take_received().size(), 3u);
    EXPECT_TRUE(p.a.idle());
}

TEST(SerialPeer, framings) {
    struct Case {
        SerialFormat format;
        // 3 has two 1 bits, so even parity sends 0 and odd parity sends 1; mark is 1 and space is
        // 0 whatever the data. Rows without parity do not use this field.
        bool parity_of_3; // the parity bit on the line for the value 3
        // Half bits keep the 1.5 stop bits a whole number: 8 data bits with mark parity and 1.5
        // stop bits are 1 + 8 + 1 + 1.5 = 11.5 bits, or 23 halves.
        unsigned halves;  // the frame length in half bits
    };
    const std::vector<Case> cases = {
        {{9600, 5, Parity::NONE, StopBits::ONE}, false, 14},
        {{115200, 6, Parity::EVEN, StopBits::ONE}, false, 18},
        {{57600, 7, Parity::ODD, StopBits::TWO}, true, 22},
        {{921600, 8, Parity::MARK, StopBits::ONE_AND_HALF}, true, 23},
        {{1'000'000, 8, Parity::SPACE, StopBits::ONE}, false, 22},
        {{250'000, 9, Parity::NONE, StopBits::TWO}, false, 24},
        {{2'000'000, 9, Parity::EVEN, StopBits::ONE}, false, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.format.baud) + " baud, " + std::to_string(c.format.data_bits) +
                     " bits");
        PeerPair p(c.format);
        const unsigned mask = (1u << c.format.data_bits) - 1;
        // The values are cut to the frame's width. With 5 data bits the mask is 31, and the two
        // alternating patterns become 10101 and 01010. The 3 has to stay first, since the parity
        // check below looks at the first frame.
        const std::vector<uint16_t> values = {3, 0, uint16_t(mask), uint16_t(0x155 & mask),
                                              uint16_t(0x0AA & mask)};
        for (uint16_t v : values) {
            p.a.send_word(v);
        }
        const double half = 72e6 / (2.0 * c.format.baud);
        if (c.format.parity != Parity::NONE) {
            // The start bit and the data bits come before the parity bit, and one more half bit
            // reaches its middle. For 6 data bits at 115200 baud that is 15 halves of 312.5 ticks,
            // tick 4687 after truncation.
            const double parity_middle = (2.0 * (1 + c.format.data_bits) + 1) * half;
            run_to(p.sched, cycles_t(parity_middle));
            EXPECT_EQ(p.a_to_b.level(), c.parity_of_3);
        }
        const cycles_t end = cycles_t(std::llround(values.size() * c.halves * half));
        run_to(p.sched, end - 1);
        EXPECT_FALSE(p.a.idle());
        run_to(p.sched, end);
        EXPECT_TRUE(p.a.idle());
        const auto got = p.b.take_received();
        ASSERT_EQ(got.size(), values.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].value, values[i]);
            EXPECT_FALSE(got[i].framing_error);
            EXPECT_FALSE(got[i].parity_error);
        }
    }
}

TEST(SerialPeer, errors_are_reported) {
    struct Case {
        const char* name;
        SerialFormat sender, receiver;
        uint16_t value;
        bool framing_error, parity_error;
    };
    const SerialFormat f8n1{115200, 8, Parity::NONE, StopBits::ONE};
    // The last two rows differ in frame length. The 8N1 stop bit falls where the 8E1 receiver
    // expects parity: a 1 after eight zeros is wrong for even parity, and the idle line then
    // serves as its stop bit. In the other row bit 8 of 0x0FF is 0 and lands on the stop bit,
    // while the lower eight bits arrive intact.
    const std::vector<Case> cases = {
        {"even sent, odd expected", {115200, 8, Parity::EVEN}, {115200, 8, Parity::ODD}, 0x5A, false, true},
        {"mark sent, space expected",
         {115200, 7, Parity::MARK},
         {115200, 7, Parity::SPACE},
         0x11,
         false,
         true},
        {"stop bit read as parity", f8n1, {115200, 8, Parity::EVEN}, 0x00, false, true},
        {"ninth bit low where the stop bit is expected", {115200, 9}, f8n1, 0x0FF, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerPair p(c.sender, c.receiver);
        p.a.send_word(c.value);
        run_to(p.sched, ticks_from_ms(1));
        const auto got = p.b.take_received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].value, c.value & 0xFF);
        EXPECT_EQ(got[0].framing_error, c.framing_error);
        EXPECT_EQ(got[0].parity_error, c.parity_error);
    }
    // A break is a frame of zeros with a framing error, and the line works on afterwards.
    PeerPair p(f8n1);
    // 30 low bits are as long as three 8N1 frames, yet they must count as one. The total of three
    // frames below is the break, the o and the k.
    p.a.send_break(30);
    p.a.send("ok");
    run_to(p.sched, ticks_from_ms(1));
    const auto got = p.b.take_received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].value, 0u);
    EXPECT_TRUE(got[0].framing_error);
    EXPECT_EQ(char(got[1].value), 'o');
    EXPECT_EQ(char(got[2].value), 'k');
    EXPECT_FALSE(got[1].framing_error || got[2].framing_error);
}

TEST(SerialPeer, callback_and_last_activity) {
    PeerPair p({921600, 8, Parity::NONE, StopBits::ONE});
    std::vector<SerialFrame> seen;
    p.b.on_receive([&](const SerialFrame& f) { seen.push_back(f); });
    EXPECT_EQ(p.b.last_activity(), 0u);
    run_to(p.sched, 500);
    p.a.send_word(0x7F); // the last edge is the rise into the stop bit; the frame ends at its sample
    run_to(p.sched, ticks_from_us(100));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value, 0x7Fu);
    // The middle of the stop bit is 9.5 bits after the start: 742 ticks, so tick 1242. The last
    // edge came earlier, at 9 bits, which shows that activity is dated by the end of reception and
    // not by the edge.
    const cycles_t stop_sample = 500 + cycles_t(std::llround(9.5 * 78.125));
    EXPECT_EQ(seen[0].time, stop_sample);
    EXPECT_EQ(p.b.last_activity(), stop_sample);
    // Having a callback does not stop the peer from storing the frame. Taking the text empties the
    // store, so a second call returns nothing.
    EXPECT_EQ(p.b.take_text(), "\x7f");
    EXPECT_EQ(p.b.take_text(), "");
}

// A peer whose frames only go to its callback keeps none of them; switched back, it keeps them again.
TEST(SerialPeer, frames_left_to_the_callback_are_not_kept) {
    PeerPair p({921600, 8, Parity::NONE, StopBits::ONE});
    std::string seen;
    p.b.on_receive([&](const SerialFrame& f) { seen.push_back(char(f.value)); });
    p.b.set_keep_received(false);
    run_to(p.sched, 500);
    p.a.send("ab");
    run_to(p.sched, ticks_from_us(100));
    EXPECT_EQ(seen, "ab");
    EXPECT_TRUE(p.b.take_received().empty());
    // The switch acts on frames received from here on: a and b are not brought back, and the text
    // taken at the end is just c.
    p.b.set_keep_received(true);
    p.a.send("c");
    run_to(p.sched, ticks_from_us(200));
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(p.b.take_text(), "c");
}

// A USART and a peer on the console pins: PA9 (TX, alternate-function push-pull) and PA10 (RX, pulled
// up), talking full duplex at the same time.
TEST(SerialPeer, talks_with_the_usart_both_ways) {
    struct Case {
        const char* name;
        uint32_t pclk;
        uint32_t brr;
        // CR1 bits beyond the enables. With PCE the parity bit takes the top bit of the word, so M
        // and PCE together leave 8 data bits and PCE alone leaves 7.
        uint32_t cr1;
        uint32_t stop;
        SerialFormat peer;
        // Two to the power of the data bits, so each possible character is sent once in both
        // directions.
        unsigned values;
    };
    // BRR is the number of peripheral clocks per bit. 36 MHz / 0x138 (312) gives 115385 baud,
    // about 0.16 % fast, and 72 MHz / 78 is off by as much. Each start bit realigns the receiver,
    // so the error grows to less than a fiftieth of a bit within a frame.
    const std::vector<Case> cases = {
        {"921600 8N1 from 72 MHz",
         72'000'000,
         78,
         0,
         Usart::STOP_1,
         {921600, 8, Parity::NONE, StopBits::ONE},
         256},
        {"115200 8E1 from 36 MHz",
         36'000'000,
         0x138,
         Usart::CR1_M | Usart::CR1_PCE,
         Usart::STOP_1,
         {115200, 8, Parity::EVEN, StopBits::ONE},
         256},
        {"9600 7O1 from 36 MHz",
         36'000'000,
         0xEA6,
         Usart::CR1_PCE | Usart::CR1_PS,
         Usart::STOP_1,
         {9600, 7, Parity::ODD, StopBits::ONE},
         128},
        {"115200 9N2 from 72 MHz",
         72'000'000,
         0x271,
         Usart::CR1_M,
         Usart::STOP_2,
         {115200, 9, Parity::NONE, StopBits::TWO},
         512},
    };
    // The loop below polls the status flags, so interrupt requests are dropped.
    class NoIrq : public IrqSink {
        void set_irq_line(unsigned, bool) override {}
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scheduler sched;
        NoIrq irq;
        std::array<std::unique_ptr<Net>, 16> nets;
        std::array<Net*, 16> ptrs{};
        for (unsigned i = 0; i < 16; ++i) {
            nets[i] = std::make_unique<Net>("PA" + std::to_string(i));
            ptrs[i] = nets[i].get();
        }
        GpioPort porta(0, ptrs);
        Usart usart(
            "USART1", Usart::USART1_BASE, Usart::USART1_IRQ, [&] { return c.pclk; }, irq, sched);
        // The peer transmits on the net of PA10, the USART's RX, and listens on that of PA9, its
        // TX.
        SerialPeer peer("terminal", sched, *nets[10], *nets[9], c.peer);
        porta.connect_alternate(9, &usart.tx(), &usart.tx_enable());
        usart.attach_rx(nets[10].get());
        // The latch first, then the mode: PA9 high, alternate push-pull; PA10 pulled up.
        porta.bus_write(GpioPort::ODR, 4, (1u << 9) | (1u << 10));
        // CRH has four bits per pin, starting at PA8 in the lowest: B makes PA9 a push-pull
        // alternate output, 8 makes PA10 an input with a pull whose direction the latch selects,
        // and each 4 is a floating input.
        porta.bus_write(GpioPort::CRH, 4, 0x444448B4);
        usart.bus_write(Usart::BRR, 4, c.brr);
        usart.bus_write(Usart::CR2, 4, c.stop << Usart::CR2_STOP_SHIFT);
        // The enables come last, so the USART starts with its rate and stop bits already set.
        usart.bus_write(Usart::CR1, 4, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE | c.cr1);

        std::vector<uint16_t> to_peer, from_peer;
        for (unsigned v = 0; v < c.values; ++v) {
            peer.send_word(uint16_t(v));
        }
        const unsigned data_mask = c.values - 1;
        // Half a bit in scheduler ticks: 39 for BRR 78 at 72 MHz, 312 for BRR 312 at 36 MHz.
        // Polling twice per bit reads each character well before the next is complete, which keeps
        // the overrun flag clear.
        const cycles_t step = c.brr * 72'000'000ull / c.pclk / 2;
        size_t next = 0;
        // Ends when both directions are through and TC says the last frame has left the shift
        // register. The limit of 10 simulated seconds ends a run that hangs.
        for (cycles_t t = 0; t < ticks_from_ms(10'000) && (from_peer.size() < c.values || next < c.values ||
                                                           !(usart.status() & Usart::SR_TC));
             t += step) {
            run_to(sched, t);
            const uint32_t sr = usart.status();
            ASSERT_EQ(sr & (Usart::SR_PE | Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE), 0u)
                << "at tick " << t;
            if (sr & Usart::SR_RXNE) {
                // With parity on, the received parity bit sits above the data in DR, bit 7 for
                // 7O1, and the mask removes it. Reading DR also clears RXNE for the next
                // character.
                from_peer.push_back(uint16_t(usart.bus_read(Usart::DR, 4) & data_mask));
            }
            if ((sr & Usart::SR_TXE) && next < c.values) {
                usart.bus_write(Usart::DR, 4, uint32_t(next++));
            }
        }
        run_to(sched, sched.now() + ticks_from_ms(2));
        for (const auto& f : peer.take_received()) {
            EXPECT_FALSE(f.framing_error || f.parity_error) << "value " << f.value;
            to_peer.push_back(f.value);
        }
        std::vector<uint16_t> expected(c.values);
        for (unsigned v = 0; v < c.values; ++v) {
            expected[v] = uint16_t(v);
        }
        EXPECT_EQ(from_peer, expected);
        EXPECT_EQ(to_peer, expected);
        EXPECT_EQ(usart.violation_count() + usart.unimplemented_count() + porta.unimplemented_count(), 0u);
    }
}

} // namespace
} // namespace qxsim

namespace qxsim {
namespace {

TEST(SerialPeer, parses_framings) {
    struct Case {
        const char* text;
        bool ok;
        unsigned bits;
        Parity parity;
        StopBits stop;
    };
    const std::vector<Case> cases = {
        {"8N1", true, 8, Parity::NONE, StopBits::ONE},
        {"7m1", true, 7, Parity::MARK, StopBits::ONE},
        {"5S1.5", true, 5, Parity::SPACE, StopBits::ONE_AND_HALF},
        {"9E2", true, 9, Parity::EVEN, StopBits::TWO},
        {"6O1", true, 6, Parity::ODD, StopBits::ONE},
        {"4N1", false, 0, Parity::NONE, StopBits::ONE},
        {"8X1", false, 0, Parity::NONE, StopBits::ONE},
        {"8N3", false, 0, Parity::NONE, StopBits::ONE},
        {"8N", false, 0, Parity::NONE, StopBits::ONE},
        {"8N1x", false, 0, Parity::NONE, StopBits::ONE},
    };
    for (const auto& c : cases) {
        // A fresh format for each row. The text has no baud rate, so the 4800 must survive success
        // and failure alike, and after a refusal the 8 data bits are the ones the struct started
        // with.
        SerialFormat f;
        f.baud = 4800;
        EXPECT_EQ(parse_framing(c.text, f), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(f.data_bits, c.bits) << c.text;
            EXPECT_EQ(f.parity, c.parity) << c.text;
            EXPECT_EQ(f.stop_bits, c.stop) << c.text;
        } else {
            EXPECT_EQ(f.data_bits, 8u) << "untouched";
        }
        EXPECT_EQ(f.baud, 4800u);
    }
}

// Faulty frames on the line, bit by bit: 8E1 at 9600 baud, 7500 ticks a bit.
TEST(SerialPeer, faulty_frames_on_the_line) {
    struct Case {
        const char* name;
        FrameFault fault;
        bool framing_error, parity_error;
        // 8E1 is 1 + 8 + 1 + 1 = 11 bits. The framing fault takes a twelfth, because after a low
        // stop bit the line must go high again before another start bit can show as a falling
        // edge.
        cycles_t length; // ticks until idle
    };
    const cycles_t bit = 7500;
    const std::vector<Case> cases = {
        {"none", FrameFault::NONE, false, false, 11 * bit},
        {"parity", FrameFault::PARITY, false, true, 11 * bit},
        {"framing", FrameFault::FRAMING, true, false, 12 * bit},
        // This receiver samples once, at the middle: it reads the glitch (a USART's majority of
        // three samples does not, see the serial board tests), so bit 0 flips and parity fails.
        {"noise", FrameFault::NOISE, false, true, 11 * bit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerPair p({9600, 8, Parity::EVEN, StopBits::ONE});
        p.a.send_faulty(0x01, c.fault); // one 1 bit: even parity puts a 1
        run_to(p.sched, c.length - 1);
        EXPECT_FALSE(p.a.idle());
        run_to(p.sched, c.length);
        EXPECT_TRUE(p.a.idle());
        EXPECT_EQ(level_at(p.line, 9 * bit + bit / 2), c.fault != FrameFault::PARITY) << "parity bit";
        EXPECT_EQ(level_at(p.line, 10 * bit + bit / 2), c.fault != FrameFault::FRAMING) << "stop bit";
        // The glitch: data bit 0 (a 1) low for 1/16 bit around its middle, high at 7/16 and 9/16.
        const cycles_t mid = bit + bit / 2;
        EXPECT_EQ(level_at(p.line, mid), c.fault != FrameFault::NOISE);
        EXPECT_TRUE(level_at(p.line, bit + 7 * bit / 16));
        // 9/16 of 7500 is 4218.75 and the division drops the fraction, so one tick is added to
        // land past that point.
        EXPECT_TRUE(level_at(p.line, bit + 9 * bit / 16 + 1));
        const auto got = p.b.take_received();
        ASSERT_EQ(got.size(), 1u);
        // With the glitch the receiver reads eight zeros but still the parity bit 1 that was
        // computed for 0x01, hence the parity error.
        EXPECT_EQ(got[0].value, c.fault == FrameFault::NOISE ? 0x00 : 0x01);
        EXPECT_EQ(got[0].framing_error, c.framing_error);
        EXPECT_EQ(got[0].parity_error, c.parity_error);
    }
}

TEST(SerialPeer, line_noise_is_short_pulses_and_repeats_with_its_seed) {
    const auto noise = [](uint32_t seed) {
        // Each call builds its own pair starting at tick 0, so two runs differ in nothing but the
        // seed.
        PeerPair p({9600, 8, Parity::NONE, StopBits::ONE});
        p.a.send_noise(100, 20, seed);
        // The noise was asked for over 100 bits, and the peer stays busy for one bit more, with
        // the line back at high by the end.
        run_to(p.sched, 101 * 7500 - 1);
        EXPECT_FALSE(p.a.idle());
        run_to(p.sched, 101 * 7500);
        EXPECT_TRUE(p.a.idle());
        EXPECT_TRUE(p.a_to_b.level());
        return p.line;
    };
    const Edges a = noise(7), b = noise(7), c = noise(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    ASSERT_GE(a.size(), 20u);
    // The line starts high, so even entries are falls and the entry after each is the rise that
    // ends the pulse. Widths must lie between 468 and 11250 ticks, a sixteenth of a bit to one and
    // a half bits.
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        EXPECT_FALSE(a[i].second);
        const cycles_t width = a[i + 1].first - a[i].first;
        EXPECT_GE(width, 7500u / 16);
        EXPECT_LE(width, 7500u * 3 / 2);
    }
}

TEST(SerialPeer, echo_script_and_text_generator) {
    const SerialFormat f{115200, 8, Parity::NONE, StopBits::ONE};
    PeerPair p(f);
    // B echoes after 50 us; A's script sends at 1 ms.
    p.b.set_echo(true, ticks_from_us(50));
    p.a.send_at(ticks_from_ms(1), "abc");
    std::vector<cycles_t> a_heard;
    p.a.on_receive([&](const SerialFrame& fr) { a_heard.push_back(fr.time); });
    run_to(p.sched, ticks_from_ms(1) - 1);
    EXPECT_TRUE(p.line.empty());
    run_to(p.sched, ticks_from_ms(3));
    EXPECT_EQ(p.b.take_text(), "abc");
    EXPECT_EQ(p.a.take_text(), "abc");
    ASSERT_EQ(a_heard.size(), 3u);
    // The first echo starts 50 us after B took the first frame (1/16 bit after its stop sample).
    const cycles_t stop1 = ticks_from_ms(1) + cycles_t(std::llround(9.5 * 625));
    const cycles_t echo_start = stop1 + 625 / 16 + ticks_from_us(50);
    // In ticks, the first stop sample is at 72000 + 5938 = 77938. Adding 39 for the sixteenth of a
    // bit and 3600 for the 50 us starts the echo at 81577, and A samples its stop bit another 5938
    // later, at 87515.
    EXPECT_NEAR(double(a_heard[0]), double(echo_start + cycles_t(std::llround(9.5 * 625))), 1.0);

    // The generator: back to back, the text over and over, every 4th frame broken on purpose.
    PeerPair g(f);
    // Ten frames of 10 bits at 625 ticks a bit make 62500 ticks. The fault falls on the fourth and
    // the eighth.
    g.a.start_text("xyz", 10, 4, FrameFault::PARITY);
    run_to(g.sched, 10 * 6250 - 1);
    EXPECT_FALSE(g.a.idle());
    run_to(g.sched, 10 * 6250);
    EXPECT_TRUE(g.a.idle()) << "ten frames back to back";
    EXPECT_EQ(g.a.text_sent(), 10u);
    EXPECT_EQ(g.b.take_text(), "xyzxyzxyzx") << "no parity: the fault changes nothing on 8N1";

    PeerPair e({115200, 7, Parity::ODD, StopBits::ONE});
    e.a.start_text("AB", 6, 3, FrameFault::NONE, true);
    run_to(e.sched, ticks_from_ms(2));
    std::string seen;
    for (const auto& fr : e.b.take_received()) {
        seen += fr.framing_error ? '#' : char(fr.value);
    }
    // A break takes the place of its character and counts towards the six: of A B A B A B, the
    // third and the sixth turn into breaks.
    EXPECT_EQ(seen, "AB#BA#") << "every third frame a break";
}

TEST(SerialPeer, cts_holds_the_next_frame_and_rts_follows_readiness) {
    Scheduler sched;
    Net line("line"), back("back"), rts("rts"), cts("cts");
    const auto cts_driver = cts.add_driver("far end RTS");
    // CTS is active low: low lets A send. It gets its level before A is attached, so A starts out
    // free to send.
    cts.drive(cts_driver, Drive::LOW);
    const SerialFormat f{115200, 8, Parity::NONE, StopBits::ONE};
    SerialPeer a("A", sched, line, back, f);
    SerialPeer b("B", sched, back, line, f);
    a.attach_flow_control(&rts, &cts);
    EXPECT_FALSE(rts.level()) << "ready";
    a.set_rts_ready(false);
    EXPECT_TRUE(rts.level());
    std::vector<bool> transmitting;
    a.transmitting().on_change([&](bool on) { transmitting.push_back(on); });
    a.send("12345");
    // A frame takes 6250 ticks, so CTS is withdrawn during the second frame's start bit. The run
    // to 1 ms, 72000 ticks, would have been enough for all five frames, so it is CTS that holds
    // back the other three.
    run_to(sched, 6250 + 100); // inside the second frame
    cts.drive(cts_driver, Drive::HIGH);
    run_to(sched, ticks_from_ms(1));
    EXPECT_EQ(b.take_text(), "12") << "the frame on the line is finished, the next one waits";
    EXPECT_FALSE(a.idle());
    EXPECT_EQ(a.queued(), 3u);
    cts.drive(cts_driver, Drive::LOW);
    run_to(sched, ticks_from_ms(2));
    EXPECT_EQ(b.take_text(), "345");
    EXPECT_TRUE(a.idle());
    // The signal stays on across frames that follow each other directly. It drops while CTS holds
    // the queue and comes back for the remaining three, giving two on-off pairs instead of five.
    EXPECT_EQ(transmitting, (std::vector<bool>{true, false, true, false}));
}

} // namespace
} // namespace qxsim
