// The serial modes on the virtual board: each dialogue, the actions, transmit, receive,
// transceive and error with a serial peer on the connector's pins, the framings on the wire as the
// peer and sigrok's decoder see them, and the pins after the mode is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/serial_peer.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

using qxsim::Parity;
using qxsim::SerialFormat;
using qxsim::SerialPeer;
using qxsim::StopBits;

// The serial modes need USART2 and USART3 on their pins.
// (A requirement on a template parameter, so that a board without the member makes it false.)
template <typename Board> constexpr bool has_serial_ports = requires(Board& b) {
    b.usart3();
};
constexpr bool BOARD_HAS_SERIAL_PORTS = has_serial_ports<qxsim::QuorvexBoard>;

std::string prompt(const std::string& prefix) {
    return "\r\x1b[K" + prefix + ": ";
}

// The line editor's redraws while `line` is typed at `prefix`, then the CR LF of Enter.
std::string typed_at(const std::string& prefix, const std::string& line) {
    std::string echo;
    for (size_t n = 1; n <= line.size(); ++n) {
        echo += prompt(prefix) + line.substr(0, n);
    }
    return echo + "\r\n";
}

const std::string BAUD_Q = "baud rate in bps (1200-2000000) [115200]";
const std::string PARITY_LIST = "1) none\r\n2) even\r\n3) odd\r\n4) mark\r\n5) space\r\n";
const std::string STOP_LIST = "1) 0.5\r\n2) 1\r\n3) 1.5\r\n4) 2\r\n";
const std::string FLOW_LIST = "1) no flow control\r\n2) RTS/CTS hardware flow control\r\n";
const std::string DRIVE_LIST =
    "1) push-pull (3.3V)\r\n2) open-drain, with embedded pull-up resistors (2kO)\r\n"
    "3) open-drain, with external pull-up resistors\r\n";

// The answers of one UART dialogue: baud rate, data bits, parity, stop bits, flow control, drive.
struct uart_settings_t {
    std::string baud = "", data = "", parity = "", stop = "", flow = "", drive = "";
};

class SystemSerial : public BoardTest {
  protected:
    void SetUp() override {
        if (!BOARD_HAS_SERIAL_PORTS) {
            GTEST_SKIP() << "the virtual board has no USART2/USART3 on their pins yet";
        }
    }

    // The current prompt of the line editor (what follows the last "\r\x1b[K").
    std::string current_prompt_ = "HiZ";

    // Types a line at the current prompt and returns what came back after its echo; the new prompt
    // is taken from the last redraw.
    std::string answer(const std::string& line) {
        const std::string out = command(line);
        const std::string echo = typed_at(current_prompt_, line);
        EXPECT_EQ(out.substr(0, echo.size()), echo) << "line '" << line << "'";
        std::string rest = out.size() >= echo.size() ? out.substr(echo.size()) : out;
        const size_t redraw = rest.rfind("\r\x1b[K");
        if (redraw != std::string::npos && rest.size() >= 2 && rest.compare(rest.size() - 2, 2, ": ") == 0) {
            current_prompt_ = rest.substr(redraw + 4, rest.size() - redraw - 6);
            // A dialogue step (and a mode switch) redraws the line just entered at the new prompt
            // before the editor starts the next line: keep only the new prompt.
            const std::string redrawn = prompt(current_prompt_) + line + prompt(current_prompt_);
            if (rest.size() >= redrawn.size() &&
                rest.compare(rest.size() - redrawn.size(), redrawn.size(), redrawn) == 0) {
                rest = rest.substr(0, rest.size() - redrawn.size()) + prompt(current_prompt_);
            }
        }
        return rest;
    }

    // Enters the UART mode with these answers; expects the "UART" prompt at the end.
    void enter_uart(const uart_settings_t& s) {
        answer("mode uart");
        for (const std::string* a : {&s.baud, &s.data, &s.parity, &s.stop, &s.flow, &s.drive}) {
            answer(*a);
        }
        ASSERT_EQ(current_prompt_, "UART");
    }

    // A serial device on the I/O connector's UART pins: it drives io5 (RX, PB11) and listens on
    // io6 (TX, PB10).
    SerialPeer& attach_uart_peer(const SerialFormat& format) {
        peer_ = std::make_unique<SerialPeer>("device", board().scheduler(), board().net("io5"),
                                             board().net("io6"), format);
        return *peer_;
    }

    // While a command streams, the firmware polls instead of sleeping at the prompt: runs until the
    // console has been quiet for `quiet` and returns what it printed.
    std::string streamed(cycles_t quiet = ticks_from_ms(5)) {
        const cycles_t start = board().now();
        board().run_until(
            [&] {
                return !board().console_typing() &&
                       board().now() - std::max(start, board().console_last_activity()) >= quiet;
            },
            ticks_from_ms(2000));
        return wait_quiet(0, 0);
    }

    // Runs until the peer has sent everything queued.
    void run_until_peer_idle(cycles_t timeout = ticks_from_ms(2000)) {
        ASSERT_TRUE(board().run_until([&] { return peer_->idle(); }, timeout));
    }

    void TearDown() override {
        // The peer listens to the board's nets: it goes first.
        peer_.reset();
        BoardTest::TearDown();
    }

    std::unique_ptr<SerialPeer> peer_;
};

// --- the dialogue ----------------------------------------------------------------------------

TEST_F(SystemSerial, uart_dialogue_asks_every_question_with_its_defaults) {
    boot();
    EXPECT_EQ(answer("mode uart"), prompt(BAUD_Q));
    const struct {
        const char* line;
        std::string printed; // the choice list of the next question, then its prompt
    } steps[] = {
        {"", prompt("data bits (5-8) [8]")},
        {"", PARITY_LIST + prompt("parity (1,2,3,4,5) [1]")},
        {"", STOP_LIST + prompt("stop bits (1,2,3,4) [2]")},
        {"", FLOW_LIST + prompt("flow control (1,2) [1]")},
        {"", DRIVE_LIST + prompt("drive mode (1,2,3) [1]")},
        {"", prompt("UART")},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(answer(s.line), s.printed);
    }
}

TEST_F(SystemSerial, uart_dialogue_refuses_invalid_answers_silently) {
    boot();
    answer("mode uart");
    const struct {
        std::vector<std::string> refused;
        std::string accepted;
    } questions[] = {
        {{"1199", "2000001", "abc", "0", "-9600", "99999999999", " 1199"}, " 1200x"},
        {{"9", "4", "10", "55", "x", " 7", "7 "}, "5"},
        {{"0", "6", "11", "e", " 1"}, "5"},
        {{"0", "5", "22", "2 "}, "4"},
        {{"0", "3", "12", "y"}, "2"},
        {{"0", "4", "13", "-1"}, "1"},
    };
    for (const auto& q : questions) {
        const std::string question = current_prompt_;
        for (const std::string& bad : q.refused) {
            // Nothing but the same question again: no message, no choice list.
            EXPECT_EQ(answer(bad), prompt(question)) << "'" << bad << "' at " << question;
        }
        answer(q.accepted);
        EXPECT_NE(current_prompt_, question) << "'" << q.accepted << "' at " << question;
    }
    EXPECT_EQ(current_prompt_, "UART");
    // The accepted answers are the next defaults.
    command("quit");
    current_prompt_ = "HiZ";
    answer("mode uart");
    EXPECT_EQ(current_prompt_, "baud rate in bps (1200-2000000) [1200]");
    EXPECT_EQ(answer(""), prompt("data bits (5-8) [5]"));
    EXPECT_EQ(answer(""), PARITY_LIST + prompt("parity (1,2,3,4,5) [5]"));
    EXPECT_EQ(answer(""), STOP_LIST + prompt("stop bits (1,2,3,4) [4]"));
    EXPECT_EQ(answer(""), FLOW_LIST + prompt("flow control (1,2) [2]"));
    EXPECT_EQ(answer(""), DRIVE_LIST + prompt("drive mode (1,2,3) [1]"));
}

TEST_F(SystemSerial, uart_dialogue_accepts_the_limits_and_leaves_with_ctrl_d) {
    boot();
    answer("mode uart");
    EXPECT_EQ(answer("2000000"), prompt("data bits (5-8) [8]"));
    // help and quit are answers here, not commands.
    EXPECT_EQ(answer("help"), prompt("data bits (5-8) [8]"));
    EXPECT_EQ(answer("quit"), prompt("data bits (5-8) [8]"));
    type("\x04");
    EXPECT_NE(wait_quiet().find("quit\r\n"), std::string::npos);
    current_prompt_ = "HiZ";
    // The dialogue starts again from the first question, with the value stored before.
    EXPECT_EQ(answer("mode uart"), prompt("baud rate in bps (1200-2000000) [2000000]"));
}

// --- actions ---------------------------------------------------------------------------------

TEST_F(SystemSerial, actions_write_and_read_through_the_peer) {
    boot();
    enter_uart({"9600"});
    SerialPeer& peer = attach_uart_peer({9600, 8, Parity::NONE, StopBits::ONE});
    // The device answers Z once it has seen the c.
    peer.on_receive([&](const qxsim::SerialFrame& f) {
        if (f.value == 'c') {
            peer.send("Z");
        }
    });
    EXPECT_EQ(answer("a 0x41 'bc' r"), "press any key to exit\r\n"
                                       "write: 'A'/0x41\r\nwrite: 'b'/0x62\r\nwrite: 'c'/0x63\r\n"
                                       "read: 'Z'/0x5a(no error)\r\n" +
                                           prompt("UART"));
    EXPECT_EQ(peer.take_text(), "Abc");
}

TEST_F(SystemSerial, action_values_and_malformed_actions) {
    boot();
    enter_uart({"115200"});
    SerialPeer& peer = attach_uart_peer({115200, 8, Parity::NONE, StopBits::ONE});
    const struct {
        const char* actions;
        std::string sent;
    } good[] = {
        {"0x1ff", "\xff"},
        {"300", "\x2c"},
        {"0b101", "\x05"},
        {"012", "\x0c"},
        {"00", std::string(1, '\0')},
        {"0", std::string(1, '\0')},
        {"'ab':2", "abab"},
        {"\"a b\"", "a b"},
        {"x7e:3", "~~~"},
        {"''", ""},
        {"0x41:0", ""},
    };
    for (const auto& g : good) {
        const std::string out = answer(std::string("a ") + g.actions);
        EXPECT_EQ(out.substr(0, 23), "press any key to exit\r\n") << g.actions;
        EXPECT_EQ(peer.take_text(), g.sent) << g.actions;
    }
    for (const char* bad : {"0X12", "x", "b", "0y", "'a", "12a", "rr", "b102", "xg", "'a\"", "r:", "u m:x"}) {
        EXPECT_EQ(answer(std::string("a ") + bad), "malformed action(s)\r\n" + prompt("UART")) << bad;
        EXPECT_EQ(peer.take_text(), "") << bad;
    }
    EXPECT_EQ(answer("a"), "available actions (separated by space or ,):\r\n0\twrite decimal value\r\n"
                           "0x0\twrite hexadecimal value\r\n0b0\twrite binary value\r\n"
                           "\"a\"/'a'\twrite ASCII characters\r\nr\tread value\r\nu/m\twait 1 us/ms\r\n"
                           ":n\trepeat action n times\r\n" +
                               prompt("UART"));
}

TEST_F(SystemSerial, a_long_run_of_leading_zeros_is_one_value) {
    boot();
    enter_uart({"115200"});
    SerialPeer& peer = attach_uart_peer({115200, 8, Parity::NONE, StopBits::ONE});
    // Typed one key at a time: the editor redraws the whole line for every key.
    const std::string line = "a " + std::string(400, '0') + "65";
    for (char c : line) {
        type(std::string(1, c));
        wait_quiet(ticks_from_ms(1));
    }
    type("\r");
    EXPECT_NE(wait_quiet().find("write: 'A'/0x41\r\n"), std::string::npos);
    EXPECT_EQ(peer.take_text(), "A");
}

TEST_F(SystemSerial, waits_print_and_last) {
    boot();
    enter_uart({});
    const cycles_t start = board().now();
    EXPECT_EQ(answer("a m:20 u:300"),
              "press any key to exit\r\nwait for 20 ms\r\nwait for 300 us\r\n" + prompt("UART"));
    EXPECT_GE(board().now() - start, ticks_from_ms(20) + ticks_from_us(300));
}

// A key gets the user out of a long action string at once, whatever it is doing.
TEST_F(SystemSerial, a_key_ends_long_actions) {
    boot();
    enter_uart({"9600"});
    attach_uart_peer({9600, 8, Parity::NONE, StopBits::ONE});
    for (const char* actions : {"a r:100000", "a m:1000000", "a 0x55:100000", "a u:2000000000"}) {
        type(std::string(actions) + "\r");
        board().run_for(ticks_from_ms(30));
        type("k");
        const std::string out = wait_quiet(ticks_from_ms(20), ticks_from_ms(200));
        EXPECT_NE(out.find(prompt("UART")), std::string::npos) << actions << ": " << out;
        EXPECT_EQ(answer(""), prompt("UART")) << actions;
    }
}

// --- framings on the wire --------------------------------------------------------------------

struct framing_case_t {
    const char* data;   // dialogue answers
    const char* parity; // 1..5
    const char* stop;   // 1..4
    SerialFormat peer;
};

TEST_F(SystemSerial, every_framing_reaches_the_peer_and_comes_back) {
    const framing_case_t cases[] = {
        {"7", "4", "2", {19200, 7, Parity::MARK, StopBits::ONE}},
        {"5", "1", "2", {19200, 5, Parity::NONE, StopBits::ONE}},
        {"6", "5", "2", {19200, 6, Parity::SPACE, StopBits::ONE}},
        {"8", "2", "2", {19200, 8, Parity::EVEN, StopBits::ONE}},
        {"8", "3", "4", {19200, 8, Parity::ODD, StopBits::TWO}},
        {"7", "2", "2", {19200, 7, Parity::EVEN, StopBits::ONE}},
        {"5", "3", "4", {19200, 5, Parity::ODD, StopBits::TWO}},
        {"8", "4", "2", {19200, 8, Parity::MARK, StopBits::ONE}},
    };
    for (const auto& c : cases) {
        boot();
        current_prompt_ = "HiZ";
        enter_uart({"19200", c.data, c.parity, c.stop});
        SerialPeer& peer = attach_uart_peer(c.peer);
        const unsigned mask = (1u << c.peer.data_bits) - 1;
        answer("a 0xff 0x00 0x55 0x2a");
        const auto frames = peer.take_received();
        ASSERT_EQ(frames.size(), 4u) << c.data << c.parity;
        const unsigned values[] = {0xff, 0x00, 0x55, 0x2a};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(frames[i].value, values[i] & mask) << c.data << c.parity << " #" << i;
            EXPECT_FALSE(frames[i].parity_error) << c.data << c.parity << " #" << i;
            EXPECT_FALSE(frames[i].framing_error) << c.data << c.parity << " #" << i;
        }
        // One frame at a time from the peer, each followed by idle time.
        for (unsigned v : {0x15u, 0x0au}) {
            peer.send_word(uint16_t(v & mask));
            type("a r\r");
            char line[64];
            std::snprintf(line, sizeof line, "(no error)");
            const std::string out = wait_quiet();
            char expected[32];
            std::snprintf(expected, sizeof expected, "/0x%02x(no error)", v & mask);
            EXPECT_NE(out.find(expected), std::string::npos) << c.data << c.parity << ": " << out;
        }
        TearDown();
    }
}

TEST_F(SystemSerial, five_bits_send_the_low_bits_and_show_the_value) {
    boot();
    enter_uart({"9600", "5"});
    SerialPeer& peer = attach_uart_peer({9600, 5, Parity::NONE, StopBits::ONE});
    EXPECT_EQ(answer("a 0xff"), "press any key to exit\r\nwrite: '\xff'/0xff\r\n" + prompt("UART"));
    const auto frames = peer.take_received();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].value, 0x1f);
}

// --- the interactive commands ----------------------------------------------------------------

TEST_F(SystemSerial, transmit_sends_text_or_crlf) {
    boot();
    enter_uart({"57600"});
    SerialPeer& peer = attach_uart_peer({57600, 8, Parity::NONE, StopBits::ONE});
    EXPECT_EQ(answer("t abc"), "press any key to exit\r\nabc\r\n" + prompt("UART"));
    EXPECT_EQ(peer.take_text(), "abc");
    EXPECT_EQ(answer("transmit"), "press any key to exit\r\n\r\n" + prompt("UART"));
    EXPECT_EQ(peer.take_text(), "\r\n");
}

TEST_F(SystemSerial, receive_shows_characters_hex_or_binary) {
    boot();
    enter_uart({"38400"});
    SerialPeer& peer = attach_uart_peer({38400, 8, Parity::NONE, StopBits::ONE});
    EXPECT_EQ(answer("r x"), "malformed argument\r\n" + prompt("UART"));
    EXPECT_EQ(answer("receive hexa"), "malformed argument\r\n" + prompt("UART"));
    const struct {
        const char* line;
        std::string shown;
    } forms[] = {
        {"r", "Hi"},
        {"receive", "Hi"},
        {"r h", "48 69 "},
        {"r hex", "48 69 "},
        {"r b", "01001000 01101001 "},
        {"receive bin", "01001000 01101001 "},
    };
    for (const auto& f : forms) {
        type(std::string(f.line) + "\r");
        streamed();
        peer.send("Hi");
        run_until_peer_idle();
        EXPECT_EQ(streamed(), f.shown) << f.line;
        type("q"); // any key; not taken as a command
        EXPECT_EQ(wait_quiet(), "\r\n" + prompt("UART")) << f.line;
    }
}

TEST_F(SystemSerial, transceive_is_a_terminal_left_with_five_escapes) {
    boot();
    enter_uart({"115200"});
    SerialPeer& peer = attach_uart_peer({115200, 8, Parity::NONE, StopBits::ONE});
    EXPECT_EQ(answer("x"), "press 5 times escape to exit\r\n");
    type("hi");
    streamed();
    EXPECT_EQ(peer.take_text(), "hi");
    peer.send("yo!");
    run_until_peer_idle();
    // Keys are not echoed; what the line brings is shown.
    EXPECT_EQ(streamed(), "yo!");
    // A run of escapes broken by a key starts again.
    type("\x1b\x1b"
         "a\x1b\x1b\x1b\x1b");
    EXPECT_EQ(streamed(), "");
    EXPECT_EQ(peer.take_text(), "\x1b\x1b"
                                "a\x1b\x1b\x1b\x1b");
    type("\x1b");
    EXPECT_EQ(wait_quiet(), "\r\n" + prompt("UART"));
    EXPECT_EQ(peer.take_text(), "") << "the fifth escape is not sent";
}

TEST_F(SystemSerial, error_names_parity_framing_and_noise) {
    boot();
    enter_uart({"9600", "7", "2"});
    SerialPeer& peer = attach_uart_peer({9600, 7, Parity::EVEN, StopBits::ONE});
    EXPECT_EQ(answer("e"), "press any key to exit\r\nread: ");
    peer.send("A");
    run_until_peer_idle();
    EXPECT_EQ(streamed(), "'A'/0x41(no error)\r\nread: ");
    peer.set_format({9600, 7, Parity::ODD, StopBits::ONE});
    peer.send("A");
    run_until_peer_idle();
    EXPECT_EQ(streamed(), "'A'/0x41(parity error)\r\nread: ");
    peer.send_break(20);
    run_until_peer_idle();
    // The console's %c prints nothing for the NUL of a break.
    EXPECT_EQ(streamed(), "''/0x00(framing error)\r\nread: ");
    type("z");
    EXPECT_EQ(wait_quiet(), "\r\n" + prompt("UART"));
}

TEST_F(SystemSerial, a_key_ends_error_and_receive_without_traffic_and_under_a_flood) {
    boot();
    enter_uart({"9600"});
    SerialPeer& peer = attach_uart_peer({115200, 8, Parity::NONE, StopBits::ONE});
    for (const char* line : {"e", "r", "r hex", "x"}) {
        type(std::string(line) + "\r");
        streamed();
        // Silence, then a peer sending twelve times faster than the port is set to, with a break.
        board().run_for(ticks_from_ms(50));
        peer.send(std::string(2000, 'U'));
        peer.send_break(40);
        peer.send(std::string(200, 'U'));
        board().run_for(ticks_from_ms(20));
        type(line[0] == 'x' ? "\x1b\x1b\x1b\x1b\x1b" : "k");
        const std::string out = wait_quiet(ticks_from_ms(5), ticks_from_ms(1000));
        EXPECT_NE(out.find(prompt("UART")), std::string::npos) << line;
        board().run_until([&] { return peer.idle(); }, ticks_from_ms(1000));
        wait_quiet();
    }
}

// --- pins ------------------------------------------------------------------------------------

TEST_F(SystemSerial, uart_pins_are_driven_in_the_mode_and_released_after) {
    boot();
    EXPECT_TRUE(board().net("io6").floating());
    enter_uart({});
    EXPECT_FALSE(board().net("io6").floating());
    EXPECT_TRUE(board().net("io6").level()) << "TX idles high";
    EXPECT_TRUE(board().net("io5").level()) << "RX is pulled up";
    answer("quit");
    EXPECT_TRUE(board().net("io6").floating());
    EXPECT_TRUE(board().net("io5").floating());
}

TEST_F(SystemSerial, uart_pinout_is_shown) {
    boot();
    enter_uart({});
    const std::string out = answer("pinout");
    for (const char* name : {"Rx", "Tx", "RTS", "CTS"}) {
        EXPECT_NE(out.find(name), std::string::npos) << name << " in " << out;
    }
}

TEST_F(SystemSerial, uart_on_a_full_board_shows_hv_on_the_rs_can_connector) {
    boot(false);
    enter_uart({});
    const std::string out = answer("pinout");
    EXPECT_NE(out.find("HV"), std::string::npos) << out;
    EXPECT_NE(out.find("Rx"), std::string::npos) << out;
}

// --- drive modes and flow control ------------------------------------------------------------

TEST_F(SystemSerial, open_drain_with_embedded_pull_ups_switches_them_and_releases_them) {
    boot();
    answer("mode uart");
    for (int i = 0; i < 5; ++i) {
        answer("");
    }
    EXPECT_EQ(answer("2"), "use LV to set pull-up voltage\r\n" + prompt("UART"));
    EXPECT_TRUE(board().wiring().pull_ups_on());
    answer("quit");
    EXPECT_FALSE(board().wiring().pull_ups_on());
    // The choice is the next default.
    answer("mode uart");
    for (int i = 0; i < 4; ++i) {
        answer("");
    }
    EXPECT_EQ(answer(""), DRIVE_LIST + prompt("drive mode (1,2,3) [2]"));
}

TEST_F(SystemSerial, open_drain_without_pull_ups_leaves_the_idle_line_to_the_outside) {
    boot();
    enter_uart({"", "", "", "", "", "3"});
    EXPECT_TRUE(board().net("io6").floating()) << "an open-drain TX only pulls low";
    EXPECT_FALSE(board().wiring().pull_ups_on());
    EXPECT_TRUE(board().net("io5").floating()) << "RX is a floating input";
}

TEST_F(SystemSerial, rts_cts_flow_control_holds_the_byte_until_cts_and_a_key_gets_out) {
    boot();
    enter_uart({"9600", "", "", "", "2"});
    SerialPeer& peer = attach_uart_peer({9600, 8, Parity::NONE, StopBits::ONE});
    // The device holds CTS (io8, PB13) high: not ready.
    qxsim::Net& cts = board().net("io8");
    const auto device_rts = cts.add_driver("device RTS");
    cts.drive(device_rts, qxsim::Drive::HIGH);
    type("a 0x31\r");
    board().run_for(ticks_from_ms(20));
    EXPECT_EQ(peer.take_text(), "");
    type("k");
    const std::string held = wait_quiet();
    EXPECT_NE(held.find(prompt("UART")), std::string::npos) << held;
    // Ready: the next byte goes out. RTS (io7, PB14) is low while the USART can take a word.
    cts.drive(device_rts, qxsim::Drive::LOW);
    answer("a 0x32");
    EXPECT_EQ(peer.take_text().back(), '2');
    EXPECT_FALSE(board().net("io7").level());
}

// --- RS-232 and RS-485/422 -------------------------------------------------------------------

// An open-drain control pin released (high through whatever pulls it up, or floating) or driven low.
bool released(qxsim::Net& net) {
    return net.floating() || net.level();
}

TEST_F(SystemSerial, rs_modes_are_refused_on_a_light_board) {
    boot();
    EXPECT_EQ(answer("mode rs232"), "mode only available for Quorvex full\r\n" + prompt("HiZ"));
    EXPECT_EQ(answer("mode rs485"), "mode only available for Quorvex full\r\n" + prompt("HiZ"));
}

TEST_F(SystemSerial, settings_chosen_in_uart_are_the_rs232_defaults) {
    boot(false);
    enter_uart({"4800", "7", "2", "4"});
    answer("mode rs232");
    EXPECT_EQ(current_prompt_, "baud rate in bps (1200-2000000) [4800]");
    EXPECT_EQ(answer(""), prompt("data bits (5-8) [7]"));
    EXPECT_EQ(answer(""), PARITY_LIST + prompt("parity (1,2,3,4,5) [2]"));
    EXPECT_EQ(answer(""), STOP_LIST + prompt("stop bits (1,2,3,4) [4]"));
    EXPECT_EQ(answer(""), FLOW_LIST + prompt("flow control (1,2) [1]"));
    // No drive question on the RS-232 port.
    EXPECT_EQ(answer(""), prompt("RS-232"));
}

TEST_F(SystemSerial, rs232_switches_its_transceiver_on_for_the_mode_and_off_after) {
    boot(false);
    EXPECT_TRUE(released(board().net("PB5")));
    EXPECT_FALSE(board().net("PC15").level());
    answer("mode rs232");
    for (int i = 0; i < 4; ++i) {
        answer("");
    }
    EXPECT_EQ(answer(""), prompt("RS-232"));
    EXPECT_FALSE(board().net("PB5").level());
    EXPECT_TRUE(board().net("PC15").level());
    const std::string pinout = answer("pinout");
    for (const char* name : {"HV", "Rx", "Tx", "CTS", "RTS"}) {
        EXPECT_NE(pinout.find(name), std::string::npos) << name << " in " << pinout;
    }
    // The line as the transceiver's input sees it: PA2.
    qxsim::Net unused("unused");
    SerialPeer listener("listener", board().scheduler(), unused, board().net("PA2"),
                        {115200, 8, Parity::NONE, StopBits::ONE});
    answer("t hello");
    EXPECT_EQ(listener.take_text(), "hello");
    answer("quit");
    EXPECT_TRUE(released(board().net("PB5")));
    EXPECT_FALSE(board().net("PC15").level());
    EXPECT_TRUE(board().net("PA2").floating());
}

TEST_F(SystemSerial, rs485_dialogue_ends_after_the_stop_bits) {
    boot(false);
    answer("mode rs485");
    EXPECT_EQ(current_prompt_, BAUD_Q);
    answer("");
    answer("");
    EXPECT_EQ(answer(""), STOP_LIST + prompt("stop bits (1,2,3,4) [2]"));
    EXPECT_EQ(answer(""), prompt("RS-485/422"));
    const std::string pinout = answer("pinout");
    EXPECT_NE(pinout.find("A"), std::string::npos) << pinout;
    EXPECT_NE(pinout.find("B"), std::string::npos) << pinout;
}

// Records the times at which a net changes level.
struct edge_log_t {
    std::vector<std::pair<cycles_t, bool>> edges;
    void attach(qxsim::Net& net, qxsim::Scheduler& scheduler) {
        net.on_change([this, &scheduler](bool level) { edges.emplace_back(scheduler.now(), level); });
    }
};

TEST_F(SystemSerial, rs485_driver_is_on_only_while_bytes_go_out_and_receiver_only_while_listening) {
    boot(false);
    answer("mode rs485");
    for (int i = 0; i < 4; ++i) {
        answer("");
    }
    ASSERT_EQ(current_prompt_, "RS-485/422");
    // Between operations the transceiver neither drives nor listens.
    qxsim::Net& de = board().net("PC14");
    qxsim::Net& re = board().net("PC13");
    EXPECT_FALSE(de.level());
    EXPECT_TRUE(released(re));
    edge_log_t driver;
    driver.attach(de, board().scheduler());
    bool listened_while_driving = false;
    de.on_change([&](bool) { listened_while_driving |= !released(re); });
    qxsim::Net unused("unused");
    std::vector<cycles_t> frame_ends;
    SerialPeer listener("listener", board().scheduler(), unused, board().net("PA2"),
                        {115200, 8, Parity::NONE, StopBits::ONE});
    listener.on_receive([&](const qxsim::SerialFrame& f) { frame_ends.push_back(f.time); });

    answer("a 0x41 0x42");
    ASSERT_EQ(frame_ends.size(), 2u);
    ASSERT_EQ(driver.edges.size(), 4u) << "on and off around each byte";
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(driver.edges[2 * i].second);
        EXPECT_FALSE(driver.edges[2 * i + 1].second);
        // On before the start bit (9.5 bit times before the middle of the stop bit), off only
        // after the stop bit is out.
        EXPECT_LT(driver.edges[2 * i].first, frame_ends[i] - ticks_from_us(82));
        EXPECT_GT(driver.edges[2 * i + 1].first, frame_ends[i]);
    }
    EXPECT_FALSE(listened_while_driving) << "writing does not listen";

    driver.edges.clear();
    frame_ends.clear();
    answer("t abc");
    EXPECT_EQ(listener.take_text(), "ABabc");
    ASSERT_EQ(driver.edges.size(), 2u) << "one driver period for the whole text";
    EXPECT_GT(driver.edges[1].first, frame_ends.at(2));
    EXPECT_FALSE(listened_while_driving);

    driver.edges.clear();
    type("a r\r");
    board().run_for(ticks_from_ms(5));
    EXPECT_FALSE(released(re)) << "listening while the read waits";
    EXPECT_FALSE(de.level());
    type("k");
    streamed();
    EXPECT_TRUE(released(re));
    EXPECT_TRUE(driver.edges.empty());

    answer("quit");
    EXPECT_FALSE(de.level());
    EXPECT_TRUE(released(re));
}

// Through the transceivers: a device with its own RS-232 transceiver on the RS/CAN connector.
TEST_F(SystemSerial, rs232_talks_with_a_device_on_the_rs_can_connector) {
    boot(false);
    answer("mode rs232");
    for (const char* a : {"19200", "7", "2", "", "1"}) {
        answer(a);
    }
    ASSERT_EQ(current_prompt_, "RS-232");
    SerialPeer& device =
        board().attach_serial_peer(qxsim::SerialPort::RS232, {19200, 7, Parity::EVEN, StopBits::ONE});
    answer("a 'Hi' 0x7f");
    const auto frames = device.take_received();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].value, 'H');
    EXPECT_EQ(frames[1].value, 'i');
    EXPECT_EQ(frames[2].value, 0x7f);
    for (const auto& f : frames) {
        EXPECT_FALSE(f.parity_error || f.framing_error);
    }
    device.send("Z");
    board().run_until([&] { return device.idle(); }, ticks_from_ms(10));
    EXPECT_EQ(answer("a r"), "press any key to exit\r\nread: 'Z'/0x5a(no error)\r\n" + prompt("RS-232"));
}

// A device on the RS-485 bus hears what the adapter sends, and the adapter hears the device only
// while it listens.
TEST_F(SystemSerial, rs485_talks_half_duplex_with_a_device_on_the_bus) {
    boot(false);
    answer("mode rs485");
    for (int i = 0; i < 4; ++i) {
        answer("");
    }
    ASSERT_EQ(current_prompt_, "RS-485/422");
    SerialPeer& device =
        board().attach_serial_peer(qxsim::SerialPort::RS485, {115200, 8, Parity::NONE, StopBits::ONE});
    answer("t hello");
    EXPECT_EQ(device.take_text(), "hello");
    // Not listening: what the device says now is lost to the adapter.
    device.send("late");
    board().run_until([&] { return device.idle(); }, ticks_from_ms(10));
    type("r\r");
    EXPECT_EQ(streamed(), typed_at("RS-485/422", "r") + "press any key to exit\r\n");
    device.send("ok");
    board().run_until([&] { return device.idle(); }, ticks_from_ms(10));
    EXPECT_EQ(streamed(), "ok");
    type("k");
    EXPECT_EQ(wait_quiet(), "\r\n" + prompt("RS-485/422"));
    // In transceive each key goes out with the driver on, and the answer comes back.
    EXPECT_EQ(answer("x"), "press 5 times escape to exit\r\n");
    device.take_text();
    type("a");
    ASSERT_TRUE(board().run_until([&] { return !device.take_received().empty(); }, ticks_from_ms(5)));
    // The device answers after a turn-around time of about a frame, once the adapter's driver
    // is off and its receiver on again.
    board().run_for(ticks_from_us(100));
    device.send("b");
    board().run_until([&] { return device.idle(); }, ticks_from_ms(5));
    EXPECT_EQ(streamed(), "b");
    type("\x1b\x1b\x1b\x1b\x1b");
    EXPECT_EQ(wait_quiet(), "\r\n" + prompt("RS-485/422"));
}

// --- the wire as sigrok sees it --------------------------------------------------------------

// Runs sigrok-cli's UART decoder over one channel of a dump; returns the decoded data values.
std::vector<unsigned> sigrok_uart(const std::string& vcd, const std::string& channel,
                                  const std::string& options) {
    const std::string cmd = "sigrok-cli -I vcd:downsample=64 -i '" + vcd + "' -P uart:rx=" + channel + ":" +
                            options + " -A uart=rx-data 2>&1";
    std::vector<unsigned> values;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return values;
    }
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        unsigned value = 0;
        if (std::sscanf(line, "uart-1: %x", &value) == 1) {
            values.push_back(value);
        }
    }
    pclose(p);
    return values;
}

TEST_F(SystemSerial, sigrok_decodes_seven_bits_with_mark_parity_from_the_tx_pin) {
    const std::string path = ::testing::TempDir() + "serial_7m1.vcd";
    boot();
    enter_uart({"57600", "7", "4"});
    board().start_vcd(path);
    answer("t Hi~");
    board().run_for(ticks_from_ms(1));
    board().flush_vcd();
    const auto values = sigrok_uart(path, "PB10", "baudrate=57600:data_bits=7:parity=one:stop_bits=1");
    EXPECT_EQ(values, (std::vector<unsigned>{'H', 'i', '~'}));
}
} // namespace
} // namespace qx_test
