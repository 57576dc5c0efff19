// The --serial-peer words and the peer's pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/host/peer_pty.hpp"
#include "sim/host/serial_peer_option.hpp"

namespace qxsim {
namespace {

TEST(SerialPeerConfig, parses_kind_port_rate_framing_and_options) {
    SerialPeerConfig s;
    ASSERT_EQ(parse_serial_peer_option("echo@uart:9600:7E1", s), "");
    EXPECT_EQ(s.kind, SerialPeerConfig::Kind::ECHO_BACK);
    EXPECT_EQ(s.port, SerialPort::UART);
    EXPECT_EQ(s.format.baud, 9600u);
    EXPECT_EQ(s.format.data_bits, 7u);
    EXPECT_EQ(s.format.parity, Parity::EVEN);
    EXPECT_FALSE(s.options.flow_control);

    ASSERT_EQ(parse_serial_peer_option("pty@rs232:115200:8N1,rtscts", s), "");
    EXPECT_EQ(s.kind, SerialPeerConfig::Kind::PTY);
    EXPECT_EQ(s.port, SerialPort::RS232);
    EXPECT_TRUE(s.options.flow_control);

    // The doubled backslashes leave the parser the text a\x2cb\r\n. The comma has to be written as
    // \x2c because a bare comma ends the option, so the five characters a , b CR LF come out.
    ASSERT_EQ(parse_serial_peer_option("send@rs485:57600:5S1.5,data=a\\x2cb\\r\\n,at=20,every=5,fault=parity,"
                                       "fault-every=3,log",
                                       s),
              "");
    EXPECT_EQ(s.kind, SerialPeerConfig::Kind::SEND);
    EXPECT_EQ(s.data, "a,b\r\n");
    EXPECT_EQ(s.at_ms, 20u);
    EXPECT_EQ(s.every_ms, 5u);
    EXPECT_EQ(s.fault, FrameFault::PARITY);
    EXPECT_EQ(s.fault_every, 3u);
    EXPECT_TRUE(s.log);
    EXPECT_EQ(s.format.stop_bits, StopBits::ONE_AND_HALF);

    ASSERT_EQ(parse_serial_peer_option("text@uart:2000000:8N2,count=100,fault=break,pullup", s), "");
    EXPECT_EQ(s.count, 100u);
    EXPECT_TRUE(s.fault_break);
    EXPECT_TRUE(s.options.pull_up);
    EXPECT_FALSE(s.data.empty()) << "a default text";
}

TEST(SerialPeerConfig, refuses_malformed_words_and_keeps_the_settings) {
    for (const char* bad :
         {"", "echo", "echo@uart", "echo@uart:9600", "bogus@uart:9600:8N1", "echo@usb:9600:8N1",
          "echo@uart:49:8N1", "echo@uart:fast:8N1", "echo@uart:9600:8X1", "echo@uart:9600:4N1",
          "echo@uart:9600:8N1,frobnicate", "send@uart:9600:8N1", "send@uart:9600:8N1,data=\\q",
          "send@uart:9600:8N1,data=\\x4", "echo@uart:9600:8N1,at=x", "text@uart:9600:8N1,fault=melt",
          "echo@rs232:9600:8N1,pullup", "text@uart:9600:8N1,fault-every=0", "echo@uart:9600:8N1:extra"}) {
        // A fresh struct for each word, marked with a baud rate that none of the words contains.
        // In "echo@uart:9600:8N1,frobnicate" the 9600 is valid and the error comes last, so a
        // parser that stored fields as it went would overwrite the 1234.
        SerialPeerConfig s;
        s.format.baud = 1234;
        const std::string error = parse_serial_peer_option(bad, s);
        EXPECT_FALSE(error.empty()) << bad;
        EXPECT_EQ(s.format.baud, 1234u) << bad;
    }
}

// The next event is asked for again on each pass, because running one may schedule another that is
// also due by t. The last step moves the clock to t even when nothing happens there.
void run_to(Scheduler& sched, cycles_t t) {
    while (sched.next_event() <= t) {
        sched.advance_to(sched.next_event());
        sched.run_due();
    }
    sched.advance_to(t);
}

// A user at the pty plays peer A: what they type goes on the line to B, what B sends shows up.
TEST(PeerPty, the_far_side_types_and_reads) {
    Scheduler sched;
    Net a_to_b("a>b"), b_to_a("b>a");
    const SerialFormat f{115200, 8, Parity::NONE, StopBits::ONE};
    // The nets are crossed: the one A transmits on is the one B listens to, and the other way
    // round.
    SerialPeer a("A", sched, a_to_b, b_to_a, f);
    SerialPeer b("B", sched, b_to_a, a_to_b, f);
    PeerPty pty(sched, a);
    a.on_receive([&](const SerialFrame& fr) { pty.received(fr); });
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_NONBLOCK
    // makes a read with no data return at once instead of hanging.
    const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << pty.path();
    // Without raw mode the terminal would echo, hold input until a newline and turn CR into NL, so
    // the bytes would not compare equal.
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);

    // More than the peer takes at one poll: the rest waits in the pty.
    const std::string typed = "hello from the pseudo-terminal, a line of some length\r\n";
    ASSERT_EQ(write(fd, typed.data(), typed.size()), ssize_t(typed.size()));
    std::string at_b;
    // At 115200 baud 8N1 about 11 characters pass per simulated millisecond, so the 55 typed need
    // about 5 passes; the limit of 100 ends a stalled run. The sleep gives the real pty some real
    // time between polls.
    for (int i = 0; i < 100 && at_b.size() < typed.size(); ++i) {
        run_to(sched, sched.now() + ticks_from_ms(1));
        at_b += b.take_text();
        usleep(200);
    }
    EXPECT_EQ(at_b, typed);

    b.send("reply");
    b.send_break(30); // not a character: dropped
    run_to(sched, sched.now() + ticks_from_ms(5));
    std::string seen;
    // The reply may arrive in pieces, so reads are appended until five characters are there or 50
    // waits of 10 ms have passed.
    for (int i = 0; i < 50 && seen.size() < 5; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buffer[64];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                seen.append(buffer, size_t(n));
            }
        }
    }
    EXPECT_EQ(seen, "reply");
    close(fd);
}

} // namespace
} // namespace qxsim
