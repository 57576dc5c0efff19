// The detect command of the serial modes on the virtual board: serial peers of chosen framings on
// the UART pins (TIM2 captures PB11 through its partial remap 2) and on the RS-232 port (PA3),
// the reports, the offer at the end and what it installs, and the faults a line can show.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/serial_peer.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/timer.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

using qxsim::Parity;
using qxsim::SerialFormat;
using qxsim::SerialPeer;
using qxsim::SerialPort;
using qxsim::StopBits;

const std::string TEXT = "Hello World! The quick brown fox jumps over the lazy dog. 0123456789\r\n";
const std::string DETECT_START = "the more traffic is incoming, the better the detection\r\n"
                                 "press any key to exit\r\n";

std::string prompt(const std::string& prefix) {
    return "\r\x1b[K" + prefix + ": ";
}

unsigned tim2_remap(qxsim::QuorvexBoard& b) {
    return (b.afio().mapr() >> qxsim::Afio::MAPR_TIM2_REMAP_SHIFT) & 3;
}

class SystemDetect : public BoardTest {
  protected:
    // Enters a serial mode with the dialogue's answers (empty: the default) and waits for its prompt.
    void enter(const std::string& mode, const std::string& prefix, const std::vector<std::string>& answers) {
        command("mode " + mode);
        for (const std::string& a : answers) {
            command(a);
        }
        const std::string out = command("");
        ASSERT_NE(out.find(prompt(prefix)), std::string::npos) << out;
    }
    void enter_uart(const std::vector<std::string>& answers) {
        std::vector<std::string> all = answers;
        all.resize(5); // baud, data, parity, stop, flow; the drive question is answered by enter()
        enter("uart", "UART", all);
    }
    void enter_rs232(const std::vector<std::string>& answers) {
        std::vector<std::string> all = answers;
        all.resize(4); // baud, data, parity, stop; flow by enter()
        enter("rs232", "RS-232", all);
    }
    void start_detect() {
        type("d\r");
        ASSERT_TRUE(wait_for(DETECT_START));
    }
    // Runs the detection until `text` shows.
    bool shows(const std::string& text, cycles_t timeout = ticks_from_ms(3000)) { return wait_for(text, timeout); }
    // Ends the detection with a key; returns what it printed until the console is quiet.
    std::string end_detect(const std::string& key = "k") {
        type(key);
        return wait_quiet(ticks_from_ms(20), ticks_from_ms(3000));
    }
    // The dialogue's defaults, from a fresh entry into the UART mode (left again with Ctrl-D).
    std::string uart_defaults() {
        command("quit");
        std::string out = command("mode uart");
        for (int i = 0; i < 3; ++i) {
            out += command("");
        }
        type("\x04");
        wait_quiet();
        return out;
    }
};

// 9600 8N1 text on the UART pins: the rate snaps to 9600, the report reads 9600 8N1, the text is then
// echoed as characters, and y installs it so that receive reads the peer.
TEST_F(SystemDetect, uart_mode_reports_9600_8n1_text_and_y_installs_it) {
    boot();
    enter_uart({"115200", "7", "2", "4"});
    EXPECT_EQ(tim2_remap(board()), 2u) << "TIM2 channel 4 on PB11";
    SerialPeer& peer = board().attach_serial_peer(SerialPort::UART, {9600, 8, Parity::NONE, StopBits::ONE});
    start_detect();
    peer.start_text(TEXT);
    ASSERT_TRUE(shows("\r\nnew baud rate: 9600 bps\r\n"));
    ASSERT_TRUE(shows("\r\nnew UART configuration found: 9600 8N1\r\n"));
    EXPECT_TRUE(shows("quick brown fox")) << "the text is shown as characters";
    EXPECT_TRUE(board().tim2().running());
    const std::string end = end_detect();
    EXPECT_NE(end.find("\r\npress y to use configuration found: 9600 8N1\r\n"), std::string::npos) << end;
    EXPECT_FALSE(board().tim2().running()) << "the timer is off after the detection";
    type("y");
    EXPECT_NE(wait_quiet().find(prompt("UART")), std::string::npos);
    peer.stop_text();
    board().run_until([&] { return peer.idle(); }, ticks_from_ms(100));
    type("r\r");
    wait_quiet(ticks_from_ms(5));
    peer.send("Hi there");
    board().run_until([&] { return peer.idle(); }, ticks_from_ms(100));
    EXPECT_NE(wait_quiet(ticks_from_ms(5)).find("Hi there"), std::string::npos);
    type("k");
    wait_quiet();
    const std::string defaults = uart_defaults();
    for (const char* d : {"[9600]", "data bits (5-8) [8]", "parity (1,2,3,4,5) [1]", "stop bits (1,2,3,4) [2]"}) {
        EXPECT_NE(defaults.find(d), std::string::npos) << d << " in " << defaults;
    }
}

// Eight data bits with even parity break off in an 8-bit word when the parity bit is 0: after five
// framing errors the word length goes to 9 and 8E1 is found. Every answer at the question: y installs
// it with one stop bit, anything else keeps the settings chosen before.
TEST_F(SystemDetect, every_answer_at_the_adoption_question) {
    const struct {
        const char* key;
        bool adopted;
    } answers[] = {{"y", true}, {"n", false}, {"Y", false}, {"\r", false}, {" ", false}};
    for (const auto& a : answers) {
        SCOPED_TRACE(std::string("answer '") + a.key + "'");
        boot();
        enter_uart({"115200", "7", "3", "4"});
        SerialPeer& peer =
            board().attach_serial_peer(SerialPort::UART, {19200, 8, Parity::EVEN, StopBits::ONE});
        start_detect();
        peer.start_text(TEXT);
        ASSERT_TRUE(shows("\r\nrestarting guessing because too detected error\r\n"));
        ASSERT_TRUE(shows("\r\nnew UART configuration found: 19200 8E1\r\n"));
        const std::string end = end_detect();
        ASSERT_NE(end.find("press y to use configuration found: 19200 8E1\r\n"), std::string::npos) << end;
        type(a.key);
        const std::string after = wait_quiet();
        EXPECT_NE(after.find(prompt("UART")), std::string::npos) << "the key is taken, not typed: " << after;
        peer.stop_text();
        board().run_until([&] { return peer.idle(); }, ticks_from_ms(100));
        if (a.adopted) {
            // The port now reads the peer's words without error.
            type("e\r");
            wait_quiet(ticks_from_ms(5));
            peer.send("A");
            board().run_until([&] { return peer.idle(); }, ticks_from_ms(100));
            EXPECT_NE(wait_quiet(ticks_from_ms(5)).find("'A'/0x41(no error)"), std::string::npos);
            type("k");
            wait_quiet();
        }
        const std::string defaults = uart_defaults();
        const std::vector<const char*> expected =
            a.adopted ? std::vector<const char*>{"[19200]", "[8]", "parity (1,2,3,4,5) [2]", "stop bits (1,2,3,4) [2]"}
                      : std::vector<const char*>{"[115200]", "[7]", "parity (1,2,3,4,5) [3]", "stop bits (1,2,3,4) [4]"};
        for (const char* d : expected) {
            EXPECT_NE(defaults.find(d), std::string::npos) << d << " in " << defaults;
        }
        TearDown();
    }
}

// A key before anything was reported: no question, and the port is back at its own settings.
TEST_F(SystemDetect, a_key_before_any_report_asks_nothing_and_restores_the_port) {
    boot();
    enter_uart({"57600", "7", "3"});
    SerialPeer& peer = board().attach_serial_peer(SerialPort::UART, {57600, 7, Parity::ODD, StopBits::ONE});
    start_detect();
    board().run_for(ticks_from_ms(20));
    const std::string end = end_detect("q");
    EXPECT_EQ(end, "\r\n" + prompt("UART"));
    EXPECT_FALSE(board().tim2().running());
    type("e\r");
    wait_quiet(ticks_from_ms(5));
    peer.send("Zz");
    board().run_until([&] { return peer.idle(); }, ticks_from_ms(100));
    EXPECT_EQ(wait_quiet(ticks_from_ms(5)), "'Z'/0x5a(no error)\r\nread: 'z'/0x7a(no error)\r\nread: ");
    type("k");
    wait_quiet();
}

// 600 bit/s is measured and refused with a message; the rate the peer takes up next is still found.
TEST_F(SystemDetect, traffic_under_1200_is_named_and_a_faster_rate_still_taken) {
    boot();
    enter_uart({});
    SerialPeer& peer = board().attach_serial_peer(SerialPort::UART, {600, 8, Parity::NONE, StopBits::ONE});
    start_detect();
    peer.start_text(TEXT);
    ASSERT_TRUE(shows("\r\ndetected 600 bps baud rate is lower than minimum supported 1200 bps\r\n"));
    peer.stop_text();
    board().run_until([&] { return peer.idle(); }, ticks_from_ms(100));
    peer.set_format({4800, 8, Parity::NONE, StopBits::ONE});
    peer.start_text(TEXT);
    ASSERT_TRUE(shows("\r\nnew baud rate: 4800 bps\r\n"));
    ASSERT_TRUE(shows("\r\nnew UART configuration found: 4800 8N1\r\n"));
    end_detect();
    type("n");
    wait_quiet();
}

// 100000 bit/s lies outside every window of the standard rates: it is used as measured.
TEST_F(SystemDetect, an_odd_rate_is_used_as_measured) {
    boot();
    enter_uart({});
    SerialPeer& peer = board().attach_serial_peer(SerialPort::UART, {100000, 8, Parity::NONE, StopBits::ONE});
    start_detect();
    peer.start_text(TEXT);
    ASSERT_TRUE(shows("\r\nnew baud rate: 100000 bps\r\n"));
    ASSERT_TRUE(shows("\r\nnew UART configuration found: 100000 8N1\r\n"));
    const std::string end = end_detect();
    EXPECT_NE(end.find("press y to use configuration found: 100000 8N1\r\n"), std::string::npos) << end;
    type("y");
    wait_quiet();
    EXPECT_NE(uart_defaults().find("[100000]"), std::string::npos);
}

// Line noise first (short pulses on the idle line give absurd rates), then real text: the errors
// restart the measurement and the text's framing is found.
TEST_F(SystemDetect, noise_before_the_traffic_is_outlived) {
    boot();
    enter_uart({});
    SerialPeer& peer = board().attach_serial_peer(SerialPort::UART, {9600, 8, Parity::NONE, StopBits::ONE});
    start_detect();
    peer.send_noise(2000, 300, 12345);
    board().run_until([&] { return peer.idle(); }, ticks_from_ms(1000));
    peer.start_text(TEXT);
    ASSERT_TRUE(shows("\r\nnew UART configuration found: 9600 8N1\r\n", ticks_from_ms(8000)));
    end_detect();
    type("n");
    wait_quiet();
}

// The sender dies in the middle of a word and leaves the line low (a cable pulled at a space): one
// framing error and no edge after it; the command still ends on a key with the last report.
TEST_F(SystemDetect, a_line_that_stops_mid_word) {
    boot();
    enter_uart({});
    qxsim::Net& rx = board().net("io5");
    auto peer = std::make_unique<SerialPeer>("device", board().scheduler(), rx, board().net("io6"),
                                             SerialFormat{9600, 8, Parity::NONE, StopBits::ONE});
    start_detect();
    peer->start_text(TEXT);
    ASSERT_TRUE(shows("\r\nnew UART configuration found: 9600 8N1\r\n"));
    peer->stop_text();
    board().run_until([&] { return peer->idle(); }, ticks_from_ms(100));
    board().run_for(ticks_from_ms(2));
    peer->send("b"); // 0x62: start bit, then 0, 1, 0, 0, ...
    board().run_for(ticks_from_us(104 * 4 + 50)); // in data bit 2 (a 0)
    ASSERT_FALSE(rx.level());
    peer.reset();
    // The dead sender's output stays where it was.
    board().run_for(ticks_from_ms(200));
    const std::string end = end_detect();
    EXPECT_NE(end.find("press y to use configuration found: 9600 8N1\r\n"), std::string::npos) << end;
    type("n");
    EXPECT_NE(wait_quiet().find(prompt("UART")), std::string::npos);
}

// A restart after the report (five errors: the word length switches and the rate is forgotten)
// leaves the report on the screen; a key then offers that report, never a rate of 0.
TEST_F(SystemDetect, the_offer_after_a_restart_is_the_last_report) {
    boot();
    enter_uart({"38400", "6", "5", "1"});
    SerialPeer& peer = board().attach_serial_peer(SerialPort::UART, {9600, 8, Parity::NONE, StopBits::ONE});
    start_detect();
    peer.start_text(TEXT);
    ASSERT_TRUE(shows("\r\nnew UART configuration found: 9600 8N1\r\n"));
    peer.stop_text();
    board().run_until([&] { return peer.idle(); }, ticks_from_ms(100));
    for (int i = 0; i < 5; ++i) {
        peer.send_break(20);
    }
    ASSERT_TRUE(shows("\r\nrestarting guessing because too detected error\r\n"));
    board().run_until([&] { return peer.idle(); }, ticks_from_ms(100));
    const std::string end = end_detect();
    EXPECT_NE(end.find("press y to use configuration found: 9600 8N1\r\n"), std::string::npos) << end;
    EXPECT_EQ(end.find("found: 0 "), std::string::npos) << end;
    type("y");
    wait_quiet();
    const std::string defaults = uart_defaults();
    for (const char* d : {"[9600]", "data bits (5-8) [8]", "parity (1,2,3,4,5) [1]", "stop bits (1,2,3,4) [2]"}) {
        EXPECT_NE(defaults.find(d), std::string::npos) << d << " in " << defaults;
    }
}

// A slow line with idle bits after each frame: the edges lie many timer overflows apart, and every
// interval is still measured whole (an overflow landing while the handler runs belongs to the right
// edge). So every rate named on the way, as the shortest interval narrows, is the line's 2400 bit/s
// over a whole number of bit pairs: 2400, 1600, 1200 (k = 2, 3, 4 bits), then the ones under 1200.
TEST_F(SystemDetect, a_slow_line_with_gaps_is_timed_across_timer_overflows) {
    boot();
    enter_uart({});
    SerialPeer& peer = board().attach_serial_peer(SerialPort::UART, {2400, 8, Parity::NONE, StopBits::ONE});
    peer.set_gap_bits(4);
    start_detect();
    const size_t from = output().size();
    peer.start_text(TEXT, 240);
    board().run_until([&] { return peer.idle(); }, ticks_from_ms(2000));
    const std::string seen = output().substr(from);
    std::vector<unsigned> named;
    for (const std::string marker : {"new baud rate: ", "detected "}) {
        for (size_t at = seen.find(marker); at != std::string::npos; at = seen.find(marker, at + 1)) {
            named.push_back(unsigned(std::stoul(seen.substr(at + marker.size()))));
        }
    }
    ASSERT_FALSE(named.empty());
    for (unsigned rate : named) {
        const double bits = 2.0 * 2400.0 / rate; // the interval the estimate stands on
        EXPECT_NEAR(bits, std::round(bits), 0.02) << rate << " bit/s is no whole number of bits of the line";
    }
    const size_t last = seen.rfind("new baud rate: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(seen.substr(last, 25), "new baud rate: 2400 bps\r\n");
    const std::string end = end_detect();
    EXPECT_NE(end.find("press y to use configuration found: 2400 8N1\r\n"), std::string::npos) << end;
    type("n");
    wait_quiet();
}

// A line's first intervals are long (idle gaps), so the first estimates fall under 1200 bit/s and are
// only named: the USART keeps receiving at 1200, and the configuration reported then carries the
// estimate. The offer carries the rate the USART received the words with, never one under 1200.
TEST_F(SystemDetect, the_offer_carries_the_rate_the_words_were_received_with) {
    boot();
    enter_uart({});
    SerialPeer& peer = board().attach_serial_peer(SerialPort::UART, {1200, 8, Parity::EVEN, StopBits::ONE});
    peer.set_gap_bits(4);
    start_detect();
    peer.start_text(TEXT, 240);
    ASSERT_TRUE(shows("lower than minimum supported 1200 bps\r\n"));
    board().run_until([&] { return peer.idle(); }, ticks_from_ms(4000));
    const std::string end = end_detect();
    EXPECT_NE(end.find("press y to use configuration found: 1200 8E1\r\n"), std::string::npos) << end;
    type("y");
    wait_quiet();
    const std::string defaults = uart_defaults();
    for (const char* d : {"[1200]", "data bits (5-8) [8]", "parity (1,2,3,4,5) [2]"}) {
        EXPECT_NE(defaults.find(d), std::string::npos) << d << " in " << defaults;
    }
}

// The RS-232 port captures its RX pin PA3 itself, with TIM2's own pins. After the UART mode (which
// remapped TIM2 onto PB11) has been left, the RS-232 detection hears PA3 again, and not a device
// still talking on the UART pins.
TEST_F(SystemDetect, rs232_captures_pa3_also_after_the_uart_mode) {
    boot(false);
    enter_uart({});
    EXPECT_EQ(tim2_remap(board()), 2u);
    command("quit");
    EXPECT_EQ(tim2_remap(board()), 0u) << "the UART mode's exit undoes the remap";
    SerialPeer& uart_peer =
        board().attach_serial_peer(SerialPort::UART, {57600, 8, Parity::NONE, StopBits::ONE});
    SerialPeer& rs232_peer =
        board().attach_serial_peer(SerialPort::RS232, {19200, 7, Parity::ODD, StopBits::TWO});
    uart_peer.start_text(TEXT);
    enter_rs232({});
    EXPECT_EQ(tim2_remap(board()), 0u);
    start_detect();
    rs232_peer.start_text(TEXT);
    ASSERT_TRUE(shows("\r\nnew baud rate: 19200 bps\r\n"));
    // Seven bits with odd parity read like eight bits whose ninth, the first stop bit, is an even
    // parity bit.
    ASSERT_TRUE(shows("\r\nnew UART configuration found: 19200 8E1\r\n", ticks_from_ms(5000)));
    const std::string end = end_detect();
    EXPECT_EQ(end.find("57600"), std::string::npos) << end;
    type("n");
    wait_quiet();
    uart_peer.stop_text();
    rs232_peer.stop_text();
}

} // namespace
} // namespace qx_test
