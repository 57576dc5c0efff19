// The full board's RS-232 and RS-485/422 transceivers between the MCU pins and the RS/CAN connector,
// driven by register writes (no firmware): levels, inversion, the control pins, the floating bus,
// peers with transceivers of their own, and light boards without any of it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/sim/serial_rig.hpp"

namespace qxsim {
namespace {

using namespace serial_rig;

// A bench supply with a series resistor, clipped onto a connector pin.
struct Probe {
    Net& net;
    Net::DriverId id;
    explicit Probe(Net& n) : net(n), id(n.add_driver("test source")) {}
    void set(double volts, double ohms = 50.0) { net.drive_source(id, volts, ohms); }
    void release() { net.release(id); }
};

// PB5 (open drain, active low) and PC15 (push-pull, active high) as the RS-232 mode sets them.
void rs232_controls(Rig& r, bool pb5_low, bool pc15_high) {
    r.pin(PB, 5, OUTPUT_OD, !pb5_low);
    r.pin(PC, 15, OUTPUT_PP, pc15_high);
}

TEST(Transceivers, rs232_works_only_with_pb5_low_and_pc15_high) {
    struct Case {
        bool pb5_low, pc15_high;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(std::string("PB5 ") + (c.pb5_low ? "low" : "high") + ", PC15 " +
                     (c.pc15_high ? "high" : "low"));
        Rig r;
        rs232_controls(r, c.pb5_low, c.pc15_high);
        const bool on = c.pb5_low && c.pc15_high;
        EXPECT_EQ(r.board->rs232()->enabled(), on);
        r.pin(PA, 3, INPUT_FLOATING, false);
        r.pin(PA, 0, INPUT_FLOATING, false);
        Probe rx(r.board->net("rscan2")), cts(r.board->net("rscan4"));
        for (const bool ttl_high : {true, false}) {
            // The drivers: TX (PA2) to pin 3, RTS (PA1) to pin 5, inverted, at RS-232 levels.
            r.pin(PA, 2, OUTPUT_PP, ttl_high);
            r.pin(PA, 1, OUTPUT_PP, !ttl_high);
            for (const auto& [name, high] : {std::pair{"rscan3", ttl_high}, std::pair{"rscan5", !ttl_high}}) {
                const Net& n = r.board->net(name);
                if (!on) {
                    EXPECT_TRUE(n.floating()) << name;
                    continue;
                }
                EXPECT_NEAR(n.voltage(), high ? -5.4 : 5.4, 1e-6) << name;
            }
            // The receivers: pin 2 to RX (PA3), pin 4 to CTS (PA0), inverted, at logic levels.
            rx.set(ttl_high ? -5.0 : 5.0);
            cts.set(ttl_high ? 5.0 : -5.0);
            for (const auto& [name, high] : {std::pair{"PA3", ttl_high}, std::pair{"PA0", !ttl_high}}) {
                const Net& n = r.board->net(name);
                if (!on) {
                    EXPECT_TRUE(n.floating()) << name;
                    continue;
                }
                EXPECT_EQ(n.level(), high) << name;
                EXPECT_NEAR(n.voltage(), high ? 3.3 : 0.0, 1e-6) << name;
            }
        }
        EXPECT_EQ(r.board->unimplemented_count() + r.board->violation_count(), 0u);
    }
}

TEST(Transceivers, rs232_receiver_thresholds_load_and_open_input) {
    Rig r;
    rs232_controls(r, true, true);
    r.pin(PA, 3, INPUT_FLOATING, false);
    Net& pa3 = r.board->net("PA3");
    // An open input: 5 kohm to ground, 0 V, a mark.
    EXPECT_NEAR(r.board->net("rscan2").voltage(), 0.0, 1e-9);
    EXPECT_TRUE(pa3.level());
    Probe rx(r.board->net("rscan2"));
    struct Step {
        double volts;
        bool level;
    };
    // Above 1.5 V low, below 1.2 V high, in between the last level holds.
    const std::vector<Step> steps = {{3.0, false}, {1.3, false}, {1.1, true},
                                     {1.4, true},  {1.6, false}, {-3.0, true}};
    for (const auto& s : steps) {
        rx.set(s.volts, 0.0);
        EXPECT_EQ(pa3.level(), s.level) << s.volts << " V";
    }
    // A driver into the 3 kohm .. 7 kohm of a receiver keeps at least 5 V.
    r.pin(PA, 2, OUTPUT_PP, false);
    Net& rscan3 = r.board->net("rscan3");
    Probe load(rscan3);
    load.set(0.0, 3000.0);
    EXPECT_GT(rscan3.voltage(), 5.0);
    EXPECT_LT(rscan3.voltage(), 5.4);
}

// PC14 (push-pull, DE active high) and PC13 (open drain, /RE active low) as the RS-485 hooks set them.
void rs485_controls(Rig& r, bool de, bool re) {
    r.pin(PC, 14, OUTPUT_PP, de);
    r.pin(PC, 13, OUTPUT_OD, !re);
}

TEST(Transceivers, rs485_driver_with_pc14_high_receiver_with_pc13_low) {
    struct Case {
        bool de, re;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string("DE ") + (c.de ? "on" : "off") + ", /RE " + (c.re ? "on" : "off"));
        Rig r;
        rs485_controls(r, c.de, c.re);
        r.pin(PA, 3, INPUT_FLOATING, false);
        Net& a = r.board->net("rscan3");
        Net& b = r.board->net("rscan4");
        Net& ro = r.board->net("PA3");
        for (const bool di : {true, false}) {
            r.pin(PA, 2, OUTPUT_PP, di);
            if (c.de) {
                EXPECT_NEAR(a.voltage(), di ? 3.2 : 0.1, 0.02);
                EXPECT_NEAR(b.voltage(), di ? 0.1 : 3.2, 0.02);
            } else {
                // Nobody drives the bus: A floats; B is held at 0 V by the RS-232 receiver's input
                // resistor on the shared pin 4.
                EXPECT_TRUE(a.floating());
                EXPECT_NEAR(b.voltage(), 0.0, 1e-9);
            }
            if (!c.re) {
                EXPECT_TRUE(ro.floating());
            } else {
                // With the driver on, the receiver hears it; with the bus open it reads a mark.
                EXPECT_EQ(ro.level(), c.de ? di : true);
            }
        }
    }
}

TEST(Transceivers, rs485_receiver_thresholds_and_fail_safe) {
    Rig r;
    rs485_controls(r, false, true);
    r.pin(PA, 3, INPUT_FLOATING, false);
    Net& ro = r.board->net("PA3");
    Probe a(r.board->net("rscan3")), b(r.board->net("rscan4"));
    struct Step {
        double va, vb;
        bool level;
    };
    // High at VA - VB >= +200 mV, low at <= -200 mV, the last level in between.
    const std::vector<Step> steps = {
        {2.0, 1.0, true}, {1.0, 1.5, false}, {1.1, 1.0, false}, {1.0, 1.1, false},
        {1.3, 1.0, true}, {1.0, 1.15, true}, {0.0, 3.0, false},
    };
    for (const auto& s : steps) {
        a.set(s.va, 0.0);
        b.set(s.vb, 0.0);
        EXPECT_EQ(ro.level(), s.level) << s.va << " V / " << s.vb << " V";
    }
    // Both wires released: A floats (at the input's bias), B sits at 0 V: a mark.
    a.release();
    b.release();
    EXPECT_TRUE(r.board->net("rscan3").floating());
    EXPECT_TRUE(ro.level());
}

TEST(Transceivers, every_transceiver_is_off_while_its_control_pins_float) {
    Rig r;
    EXPECT_FALSE(r.board->rs232()->enabled());
    EXPECT_FALSE(r.board->rs485()->driver_enabled());
    EXPECT_FALSE(r.board->rs485()->receiver_enabled());
    for (const char* n : {"rscan3", "rscan5", "PA3", "PA0"}) {
        EXPECT_TRUE(r.board->net(n).floating()) << n;
    }
}

TEST(Transceivers, a_light_board_has_no_rs_can_connector) {
    Rig r(true);
    EXPECT_EQ(r.board->rs232(), nullptr);
    EXPECT_EQ(r.board->rs485(), nullptr);
    EXPECT_THROW(r.board->net("rscan3"), std::out_of_range);
    const SerialFormat f{9600, 8, Parity::NONE, StopBits::ONE};
    EXPECT_THROW(r.board->attach_serial_peer(SerialPort::RS232, f), std::invalid_argument);
    EXPECT_THROW(r.board->attach_serial_peer(SerialPort::RS485, f), std::invalid_argument);
    // PB5/PC13..PC15 carry no pulls there.
    EXPECT_TRUE(r.board->net("PB5").floating());
    EXPECT_TRUE(r.board->net("PC14").floating());
    SerialPeer& uart = r.board->attach_serial_peer(SerialPort::UART, f);
    EXPECT_EQ(uart.name(), "peer@uart");
    EXPECT_THROW(r.board->attach_serial_peer(SerialPort::UART, f), std::invalid_argument);
}

// USART2 through the RS-232 transceiver to a device with its own (an echo), and the device's RTS
// holding USART2's CTS across the cable.
TEST(Transceivers, usart2_and_an_rs232_device_echo_and_flow_control) {
    Rig r;
    rs232_controls(r, true, true);
    Usart& u = r.board->usart2();
    r.pin(PA, 2, ALT_PP, true);
    r.pin(PA, 3, INPUT_PULL, true);
    r.pin(PA, 1, ALT_PP, true);
    r.pin(PA, 0, INPUT_PULL, true);
    r.usart_setup(u, 115200, Usart::CR1_M | Usart::CR1_PCE, Usart::STOP_1, Usart::CR3_RTSE | Usart::CR3_CTSE);
    SerialPeerOptions flow;
    flow.flow_control = true;
    SerialPeer& dev =
        r.board->attach_serial_peer(SerialPort::RS232, {115200, 8, Parity::EVEN, StopBits::ONE}, flow);
    dev.set_echo(true);
    r.run_for(ticks_from_us(100));
    // Idle lines at mark: negative on the cable, high at the logic side.
    EXPECT_LT(r.board->net("rscan3").voltage(), -5.0);
    EXPECT_LT(r.board->net("rscan2").voltage(), -5.0);
    // The device's RTS asserted is a positive level on pin 4, a low CTS at PA0.
    EXPECT_GT(r.board->net("rscan4").voltage(), 5.0);
    EXPECT_FALSE(r.board->net("PA0").level());

    const std::string text = "RS-232 echo";
    const std::vector<uint16_t> out(text.begin(), text.end());
    const auto in = r.pump(u, out, out.size(), ticks_from_ms(50), 0xFF);
    EXPECT_EQ(std::string(in.begin(), in.end()), text);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(dev.take_text(), text);

    dev.set_rts_ready(false);
    r.run_for(ticks_from_us(10));
    EXPECT_LT(r.board->net("rscan4").voltage(), -5.0);
    EXPECT_TRUE(r.board->net("PA0").level());
    u.write(Usart::DR, 4, 'x');
    r.run_for(ticks_from_ms(1));
    EXPECT_TRUE(dev.take_received().empty()) << "USART2 holds its word while CTS is high";
    dev.set_rts_ready(true);
    r.run_for(ticks_from_ms(1));
    EXPECT_EQ(dev.take_text(), "x");
    EXPECT_EQ(r.board->unimplemented_count() + r.board->violation_count(), 0u);
}

// Half duplex over RS-485: words reach the device only while PC14 enables the driver, and the
// device's answer reaches PA3 only while PC13 enables the receiver.
TEST(Transceivers, usart2_and_an_rs485_device_half_duplex) {
    struct Case {
        bool de, re;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string("DE ") + (c.de ? "on" : "off") + ", /RE " + (c.re ? "on" : "off"));
        Rig r;
        Usart& u = r.board->usart2();
        r.pin(PA, 2, ALT_PP, true);
        r.pin(PA, 3, INPUT_PULL, true);
        r.usart_setup(u, 19200, 0, Usart::STOP_1);
        SerialPeer& dev =
            r.board->attach_serial_peer(SerialPort::RS485, {19200, 8, Parity::NONE, StopBits::ONE});
        unsigned device_drives = 0;
        dev.transmitting().on_change([&](bool on) { device_drives += on; });
        rs485_controls(r, c.de, false);
        r.pump(u, {'h', 'i'}, 0, ticks_from_ms(10));
        rs485_controls(r, false, c.re);
        EXPECT_TRUE(r.board->net("rscan3").floating()) << "nobody drives the bus between the turns";
        r.run_for(ticks_from_ms(1));
        EXPECT_EQ(dev.take_text(), c.de ? "hi" : "");
        dev.send("ok");
        const auto in = r.pump(u, {}, 2, ticks_from_ms(5));
        EXPECT_EQ(std::string(in.begin(), in.end()), c.re ? "ok" : "");
        EXPECT_EQ(device_drives, 1u);
        EXPECT_EQ(r.errors, 0u);
        EXPECT_FALSE(r.board->net("rscan3").contention());
    }
}

} // namespace
} // namespace qxsim
