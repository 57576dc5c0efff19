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

void run_to(Scheduler& sched, cycles_t t) {
    while (sched.next_event() <= t) {
        sched.advance_to(sched.next_event());
        sched.run_due();
    }
    sched.advance_to(t);
}

// Two peers on a pair of crossed nets; the A-to-B line is recorded.
struct PeerPair {
    Scheduler sched;
    Net a_to_b{"a>b"};
    Net b_to_a{"b>a"};
    SerialPeer a;
    SerialPeer b;
    Edges line;
    PeerPair(SerialFormat fa, SerialFormat fb)
        : a("A", sched, a_to_b, b_to_a, fa), b("B", sched, b_to_a, a_to_b, fb) {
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
        bytes.push_back(uint8_t(i * 37 + 5));
    }
    p.a.send(bytes);
    // Every bit boundary of the burst, 78.125 ticks apart, rounded from the burst's start.
    Edges expected;
    bool level = true;
    for (size_t k = 0; k < 10 * bytes.size(); ++k) {
        const unsigned pos = k % 10;
        const bool bit = pos == 0 ? false : pos == 9 ? true : bool((bytes[k / 10] >> (pos - 1)) & 1);
        if (bit != level) {
            expected.emplace_back(1000 + cycles_t(std::llround(k * 78.125)), bit);
            level = bit;
        }
    }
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

TEST(SerialPeer, framings) {
    struct Case {
        SerialFormat format;
        bool parity_of_3; // the parity bit on the line for the value 3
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
        const std::vector<uint16_t> values = {3, 0, uint16_t(mask), uint16_t(0x155 & mask),
                                              uint16_t(0x0AA & mask)};
        for (uint16_t v : values) {
            p.a.send_word(v);
        }
        const double half = 72e6 / (2.0 * c.format.baud);
        if (c.format.parity != Parity::NONE) {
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
    const cycles_t stop_sample = 500 + cycles_t(std::llround(9.5 * 78.125));
    EXPECT_EQ(seen[0].time, stop_sample);
    EXPECT_EQ(p.b.last_activity(), stop_sample);
    EXPECT_EQ(p.b.take_text(), "\x7f");
    EXPECT_EQ(p.b.take_text(), "");
}

// A USART and a peer on the console pins: PA9 (TX, alternate-function push-pull) and PA10 (RX, pulled
// up), talking full duplex at the same time.
TEST(SerialPeer, talks_with_the_usart_both_ways) {
    struct Case {
        const char* name;
        uint32_t pclk;
        uint32_t brr;
        uint32_t cr1;
        uint32_t stop;
        SerialFormat peer;
        unsigned values;
    };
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
        SerialPeer peer("terminal", sched, *nets[10], *nets[9], c.peer);
        porta.connect_alternate(9, &usart.tx(), &usart.tx_enable());
        usart.attach_rx(nets[10].get());
        // The latch first, then the mode: PA9 high, alternate push-pull; PA10 pulled up.
        porta.bus_write(GpioPort::ODR, 4, (1u << 9) | (1u << 10));
        porta.bus_write(GpioPort::CRH, 4, 0x444448B4);
        usart.bus_write(Usart::BRR, 4, c.brr);
        usart.bus_write(Usart::CR2, 4, c.stop << Usart::CR2_STOP_SHIFT);
        usart.bus_write(Usart::CR1, 4, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE | c.cr1);

        std::vector<uint16_t> to_peer, from_peer;
        for (unsigned v = 0; v < c.values; ++v) {
            peer.send_word(uint16_t(v));
        }
        const unsigned data_mask = c.values - 1;
        const cycles_t step = c.brr * 72'000'000ull / c.pclk / 2;
        size_t next = 0;
        for (cycles_t t = 0; t < ticks_from_ms(10'000) && (from_peer.size() < c.values || next < c.values ||
                                                           !(usart.status() & Usart::SR_TC));
             t += step) {
            run_to(sched, t);
            const uint32_t sr = usart.status();
            ASSERT_EQ(sr & (Usart::SR_PE | Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE), 0u)
                << "at tick " << t;
            if (sr & Usart::SR_RXNE) {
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
