// USART2 and USART3 on the board's pins, set up by register writes (no firmware): words through the
// pins to a serial peer and back at several framings and remaps, RTS/CTS flow control, and the
// open-drain drive with and without pull-ups.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/serial_rig.hpp"

namespace qxsim {
namespace {

using namespace serial_rig;

struct Pin {
    unsigned port, pin;
};

std::string pin_name(Pin p) {
    return std::string("P") + char('A' + p.port) + std::to_string(p.pin);
}

TEST(SerialBoard, usarts_talk_to_a_peer_through_their_pins_and_remaps) {
    struct Case {
        const char* name;
        unsigned usart; // 2 or 3
        uint32_t remap;
        Pin tx, rx;
        uint32_t other_remap;
        Pin unused_tx; // the TX pin of that other mapping, which must stay quiet
        uint32_t baud, cr1, stop;
        SerialFormat peer;
        uint16_t mask; // the data bits of DR
    };
    const uint32_t usart3_partial = 1u << Afio::MAPR_USART3_REMAP_SHIFT;
    const uint32_t usart3_full = 3u << Afio::MAPR_USART3_REMAP_SHIFT;
    const std::vector<Case> cases = {
        {"USART3 PB10/PB11 9600 7E1",
         3,
         0,
         {PB, 10},
         {PB, 11},
         usart3_partial,
         {PC, 10},
         9600,
         Usart::CR1_PCE,
         Usart::STOP_1,
         {9600, 7, Parity::EVEN, StopBits::ONE},
         0x7F},
        {"USART3 partial remap PC10/PC11 115200 8N2",
         3,
         usart3_partial,
         {PC, 10},
         {PC, 11},
         0,
         {PB, 10},
         115200,
         0,
         Usart::STOP_2,
         {115200, 8, Parity::NONE, StopBits::TWO},
         0xFF},
        {"USART3 full remap PD8/PD9 38400 8O1",
         3,
         usart3_full,
         {PD, 8},
         {PD, 9},
         0,
         {PB, 10},
         38400,
         Usart::CR1_M | Usart::CR1_PCE | Usart::CR1_PS,
         Usart::STOP_1,
         {38400, 8, Parity::ODD, StopBits::ONE},
         0xFF},
        {"USART2 PA2/PA3 57600 9N1",
         2,
         0,
         {PA, 2},
         {PA, 3},
         Afio::MAPR_USART2_REMAP,
         {PD, 5},
         57600,
         Usart::CR1_M,
         Usart::STOP_1,
         {57600, 9, Parity::NONE, StopBits::ONE},
         0x1FF},
        {"USART2 remap PD5/PD6 19200 8N1.5",
         2,
         Afio::MAPR_USART2_REMAP,
         {PD, 5},
         {PD, 6},
         0,
         {PA, 2},
         19200,
         0,
         Usart::STOP_1_5,
         {19200, 8, Parity::NONE, StopBits::ONE_AND_HALF},
         0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        Usart& u = c.usart == 2 ? r.board->usart2() : r.board->usart3();
        // The other mapping's TX pin as an alternate-function output, latch low, while the USART is
        // routed there; after the remap it shows its latch, not the USART's frames.
        r.remap(c.other_remap);
        r.pin(c.unused_tx.port, c.unused_tx.pin, ALT_PP, false);
        r.remap(c.remap);
        r.pin(c.tx.port, c.tx.pin, ALT_PP, true);
        r.pin(c.rx.port, c.rx.pin, INPUT_PULL, true);
        r.usart_setup(u, c.baud, c.cr1, c.stop);
        Net& line_out = r.board->net(pin_name(c.tx));
        Net& line_in = r.board->net(pin_name(c.rx));
        SerialPeer peer("peer", r.board->scheduler(), line_in, line_out, c.peer);
        unsigned quiet_pin_edges = 0;
        r.board->net(pin_name(c.unused_tx)).on_change([&](bool) { ++quiet_pin_edges; });

        std::vector<uint16_t> out, expected_back;
        for (uint16_t v = 0; v < 40; ++v) {
            const uint16_t value = uint16_t((v * 37 + 11) & c.mask);
            out.push_back(value);
            peer.send_word(uint16_t(value ^ 0x55));
            expected_back.push_back(uint16_t((value ^ 0x55) & c.mask));
        }
        const auto in = r.pump(u, out, out.size(), ticks_from_ms(2000), c.mask);
        r.run_for(ticks_from_ms(5));
        EXPECT_EQ(in, expected_back);
        const auto frames = peer.take_received();
        EXPECT_EQ(values_of(frames), out);
        for (const auto& f : frames) {
            EXPECT_FALSE(f.framing_error || f.parity_error) << f.value;
        }
        EXPECT_EQ(r.errors, 0u);
        EXPECT_EQ(quiet_pin_edges, 0u);
        EXPECT_FALSE(r.board->net(pin_name(c.unused_tx)).level());
        EXPECT_EQ(r.board->unimplemented_count(), 0u);
        EXPECT_EQ(r.board->violation_count(), 0u);
    }
}

// USART3 and a peer on the I/O connector with RTS/CTS: each side holds the other.
TEST(SerialBoard, rts_cts_flow_control_on_the_uart_pins) {
    Rig r;
    Usart& u = r.board->usart3();
    r.pin(PB, 10, ALT_PP, true);
    r.pin(PB, 11, INPUT_PULL, true);
    r.pin(PB, 14, ALT_PP, true);
    r.pin(PB, 13, INPUT_PULL, true);
    r.usart_setup(u, 115200, 0, Usart::STOP_1, Usart::CR3_RTSE | Usart::CR3_CTSE);
    SerialPeerOptions flow;
    flow.flow_control = true;
    SerialPeer& peer =
        r.board->attach_serial_peer(SerialPort::UART, {115200, 8, Parity::NONE, StopBits::ONE}, flow);

    // The peer not ready: its RTS holds our CTS (io8, PB13) high and the USART keeps its word.
    peer.set_rts_ready(false);
    r.run_for(ticks_from_us(10));
    EXPECT_TRUE(r.board->net("io8").level());
    u.write(Usart::DR, 4, 'A');
    r.run_for(ticks_from_ms(2));
    EXPECT_TRUE(peer.take_received().empty());
    EXPECT_FALSE(u.status() & Usart::SR_TXE) << "the word waits in TDR";
    peer.set_rts_ready(true);
    r.run_for(ticks_from_ms(2));
    EXPECT_EQ(peer.take_text(), "A");

    // The USART's nRTS goes high while RDR is full: the peer holds each next frame until DR is
    // read, so a slow reader loses nothing.
    peer.send("flow control");
    std::string got;
    for (int i = 0; i < 200 && got.size() < 12; ++i) {
        r.run_for(ticks_from_ms(1));
        const uint32_t sr = u.read(Usart::SR, 4);
        ASSERT_EQ(sr & Usart::SR_ORE, 0u) << "overrun after " << got;
        if (sr & Usart::SR_RXNE) {
            EXPECT_TRUE(r.board->net("io7").level()) << "nRTS high while RDR is full";
            got.push_back(char(u.read(Usart::DR, 4)));
        }
    }
    EXPECT_EQ(got, "flow control");
    r.run_for(ticks_from_ms(1));
    EXPECT_TRUE(peer.idle());
}

// The peer without flow control floods a reader that is too slow: the USART reports the overrun.
TEST(SerialBoard, a_flood_without_flow_control_overruns_the_usart) {
    Rig r;
    Usart& u = r.board->usart3();
    r.pin(PB, 10, ALT_PP, true);
    r.pin(PB, 11, INPUT_PULL, true);
    r.usart_setup(u, 115200, 0, Usart::STOP_1);
    SerialPeer& peer =
        r.board->attach_serial_peer(SerialPort::UART, {115200, 8, Parity::NONE, StopBits::ONE});
    peer.send("overrun");
    r.run_for(ticks_from_ms(2));
    EXPECT_TRUE(u.read(Usart::SR, 4) & Usart::SR_ORE);
    EXPECT_EQ(char(u.read(Usart::DR, 4)), 'o') << "RDR keeps the first word";
}

// USART3's TX as an open-drain output: the line idles high only with a pull-up, the board's embedded
// one (to the LV rail) or one on the peer's side.
TEST(SerialBoard, open_drain_tx_needs_a_pull_up) {
    struct Case {
        const char* name;
        bool embedded, peer_pull_up;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"no pull-up: the line floats and reads low", false, false, false},
        {"the embedded pull-ups to LV", true, false, true},
        {"an external pull-up at the peer", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        Usart& u = r.board->usart3();
        if (c.embedded) {
            r.pin(PA, 6, OUTPUT_PP, true);   // the LV regulator on: 3.2 V
            r.pin(PA, 15, OUTPUT_OD, false); // the embedded 2 kohm pull-ups to LV
        }
        r.pin(PB, 10, ALT_OD, true);
        r.pin(PB, 11, INPUT_FLOATING, true);
        r.usart_setup(u, 9600, 0, Usart::STOP_1);
        SerialPeerOptions o;
        o.pull_up = c.peer_pull_up;
        SerialPeer& peer =
            r.board->attach_serial_peer(SerialPort::UART, {9600, 8, Parity::NONE, StopBits::ONE}, o);
        r.run_for(ticks_from_ms(3));
        EXPECT_EQ(r.board->net("io6").floating(), !c.embedded && !c.peer_pull_up);
        peer.take_received();
        const auto in = r.pump(u, {'o', 'k'}, 0, ticks_from_ms(50));
        r.run_for(ticks_from_ms(5));
        const auto frames = peer.take_received();
        if (c.delivered) {
            EXPECT_EQ(values_of(frames), (std::vector<uint16_t>{'o', 'k'}));
            EXPECT_GT(r.board->net("io6").voltage(), 3.0);
        } else {
            EXPECT_NE(values_of(frames), (std::vector<uint16_t>{'o', 'k'}));
        }
    }
}

// Errors a peer sends on purpose reach the USART's status flags.
TEST(SerialBoard, faulty_frames_set_the_usart_error_flags) {
    struct Case {
        const char* name;
        FrameFault fault;
        uint32_t flag;
    };
    const std::vector<Case> cases = {
        {"wrong parity", FrameFault::PARITY, Usart::SR_PE},
        {"low stop bit", FrameFault::FRAMING, Usart::SR_FE},
        {"a glitch in a data bit", FrameFault::NOISE, Usart::SR_NE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        Usart& u = r.board->usart3();
        r.pin(PB, 10, ALT_PP, true);
        r.pin(PB, 11, INPUT_PULL, true);
        r.usart_setup(u, 9600, Usart::CR1_M | Usart::CR1_PCE, Usart::STOP_1);
        SerialPeer& peer =
            r.board->attach_serial_peer(SerialPort::UART, {9600, 8, Parity::EVEN, StopBits::ONE});
        peer.send_faulty(0x5A, c.fault);
        r.run_for(ticks_from_ms(3));
        const uint32_t sr = u.read(Usart::SR, 4);
        EXPECT_TRUE(sr & Usart::SR_RXNE);
        EXPECT_EQ(sr & (Usart::SR_PE | Usart::SR_FE | Usart::SR_NE), c.flag);
        if (c.fault != FrameFault::FRAMING) {
            EXPECT_EQ(u.read(Usart::DR, 4) & 0xFF, 0x5Au);
        }
    }
    // A break: a zero word with a framing error.
    Rig r;
    Usart& u = r.board->usart3();
    r.pin(PB, 11, INPUT_PULL, true);
    r.usart_setup(u, 9600, 0, Usart::STOP_1);
    SerialPeer& peer = r.board->attach_serial_peer(SerialPort::UART, {9600, 8, Parity::NONE, StopBits::ONE});
    peer.send_break(25);
    r.run_for(ticks_from_ms(4));
    const uint32_t sr = u.read(Usart::SR, 4);
    EXPECT_TRUE(sr & Usart::SR_FE);
    EXPECT_EQ(u.read(Usart::DR, 4), 0u);
}

} // namespace
} // namespace qxsim

namespace qxsim {
namespace {

using namespace serial_rig;

struct Decoded {
    std::string data;
    unsigned parity_errors = 0;
    unsigned frame_errors = 0;
};

// Runs sigrok-cli's UART decoder over one channel of a dump.
Decoded sigrok_uart(const std::string& vcd, const std::string& options) {
    const std::string cmd = "sigrok-cli -I vcd:downsample=256 -i '" + vcd + "' -P uart:" + options +
                            " -A uart=rx-data:rx-parity-err:rx-warnings 2>&1";
    Decoded d;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        return d;
    }
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        const std::string l = line;
        unsigned value = 0;
        if (l.find("arity") != std::string::npos) {
            ++d.parity_errors;
        } else if (l.find("rame") != std::string::npos) {
            ++d.frame_errors;
        } else if (std::sscanf(line, "uart-1: %x", &value) == 1) {
            d.data.push_back(char(value));
        }
    }
    pclose(p);
    return d;
}

// An odd framing (7 data bits, mark parity) sent by peers, on the I/O connector at logic levels and
// on the RS/CAN connector at inverted RS-232 levels, as sigrok's decoder reads them from the VCD.
TEST(SerialBoard, vcd_shows_the_connector_pins_and_sigrok_decodes_7m1) {
    const std::string path = ::testing::TempDir() + "serial_7m1.vcd";
    const std::string text = "Quorvex 7M1";
    {
        Rig r;
        r.board->start_vcd(path);
        const SerialFormat f{9600, 7, Parity::MARK, StopBits::ONE};
        SerialPeer& uart = r.board->attach_serial_peer(SerialPort::UART, f);
        SerialPeer& rs232 = r.board->attach_serial_peer(SerialPort::RS232, f);
        r.run_for(ticks_from_ms(1));
        uart.send(text);
        rs232.send(text);
        rs232.send_faulty('!', FrameFault::PARITY);
        r.run_for(ticks_from_ms(20));
        EXPECT_TRUE(uart.idle() && rs232.idle());
        r.board->flush_vcd();
    }
    std::ifstream f(path);
    const std::string vcd(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>{});
    for (const char* var : {" io5 $end", " rscan1 $end", " rscan2 $end", " rscan5 $end"}) {
        EXPECT_NE(vcd.find(var), std::string::npos) << var;
    }
    const Decoded io5 = sigrok_uart(path, "baudrate=9600:data_bits=7:parity=one:rx=io5");
    EXPECT_EQ(io5.data, text);
    EXPECT_EQ(io5.parity_errors, 0u);
    // The same frames at space parity: every mark parity bit is an error to the decoder.
    const Decoded space = sigrok_uart(path, "baudrate=9600:data_bits=7:parity=zero:rx=io5");
    EXPECT_EQ(space.parity_errors, text.size());
    const Decoded rs232 = sigrok_uart(path, "baudrate=9600:data_bits=7:parity=one:invert_rx=yes:rx=rscan2");
    EXPECT_EQ(rs232.data, text + "!");
    EXPECT_EQ(rs232.parity_errors, 1u) << "the wrong parity bit sent on purpose";
    std::remove(path.c_str());
}

// Rewriting the remap register for another peripheral (here I2C1, to and fro, at odd moments inside
// the frames) leaves a USART's frames alone in both directions.
TEST(SerialBoard, another_peripherals_remap_does_not_cut_a_frame) {
    Rig r;
    Usart& u = r.board->usart3();
    r.remap(0);
    r.pin(PB, 10, ALT_PP, true);
    r.pin(PB, 11, INPUT_PULL, true);
    r.usart_setup(u, 115200, 0, Usart::STOP_1);
    SerialPeer peer("peer", r.board->scheduler(), r.board->net("PB11"), r.board->net("PB10"),
                    SerialFormat{115200, 8, Parity::NONE, StopBits::ONE});
    std::vector<uint16_t> out, expected_back;
    for (uint16_t v = 0; v < 40; ++v) {
        out.push_back(uint16_t((v * 37 + 11) & 0xFF));
        peer.send_word(uint16_t((v * 91 + 5) & 0xFF));
        expected_back.push_back(uint16_t((v * 91 + 5) & 0xFF));
    }
    constexpr uint32_t MAPR_I2C1_REMAP = 1u << 1;
    bool remapped = false, toggling = true;
    unsigned writes = 0;
    std::function<void()> toggle = [&] {
        if (!toggling) {
            return;
        }
        remapped = !remapped;
        ++writes;
        r.remap(remapped ? MAPR_I2C1_REMAP : 0);
        r.board->scheduler().schedule_in(ticks_from_us(13), toggle);
    };
    r.board->scheduler().schedule_in(ticks_from_us(7), toggle);
    const auto in = r.pump(u, out, out.size(), ticks_from_ms(2000), 0xFF);
    toggling = false;
    EXPECT_GT(writes, 200u);
    r.run_for(ticks_from_ms(1));
    EXPECT_EQ(in, expected_back);
    EXPECT_EQ(values_of(peer.take_received()), out);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.board->violation_count(), 0u);
}

} // namespace
} // namespace qxsim
