// The USB console of the real image on the virtual board: enumeration by the built-in Linux-like
// host, the descriptors byte for byte, the cdc_acm open, the backlog, typing over USB, the two
// consoles carrying the same bytes, the DFU runtime requests, and a fuzz of control requests.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "sim/cpu/cpu.hpp"
#include "sim/devices/usb_enumerator.hpp"
#include "sim/devices/usb_host.hpp"
#include "sim/mcu/usart.hpp"
#include "sim/mcu/usb.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

using qxsim::UsbEnumerator;
using qxsim::UsbSetupPacket;
using qxsim::UsbStatus;
using qxsim::UsbTransferResult;
using bytes = std::vector<uint8_t>;

const bytes DEVICE_DESCRIPTOR = {0x12, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x40, 0x09,
                                 0x12, 0x58, 0x51, 0x00, 0x00, 0x01, 0x02, 0x03, 0x01};

const bytes CONFIGURATION_DESCRIPTOR = {
    0x09, 0x02, 0x55, 0x00, 0x03, 0x01, 0x00, 0x80, 0xFA, // configuration, 85 bytes in all
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x00, 0x00, // interface 0: CDC ACM
    0x05, 0x24, 0x00, 0x10, 0x01,                         // header
    0x05, 0x24, 0x01, 0x00, 0x01,                         // call management
    0x04, 0x24, 0x02, 0x00,                               // abstract control management
    0x05, 0x24, 0x06, 0x00, 0x01,                         // union
    0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0xFF,             // notification IN 1
    0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00, // interface 1: CDC data
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x01,             // bulk OUT 2
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x01,             // bulk IN 2
    0x09, 0x04, 0x02, 0x00, 0x00, 0xFE, 0x01, 0x01, 0x04, // interface 2: DFU runtime
    0x09, 0x21, 0x09, 0xC8, 0x00, 0x80, 0x00, 0x10, 0x01, // DFU functional
};

const std::string BANNER_FULL = "\r\nwelcome to \x1b[32mQuor\x1b[35mvex\x1b[0m (full)\r\n";

bytes string_descriptor(const std::string& text) {
    bytes d{uint8_t(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

class SystemUsb : public BoardTest {
  protected:
    // Boots with the built-in host, which enumerates and opens the port as Linux does.
    void boot_usb(qxsim::BoardOptions options = {}) {
        power_on(options);
        board().cpu().system_memory().set_unique_id({0x0012ABCD, 0x3456EF01, 0xDEADBEEF});
        enumerator().on_data(
            [this](const uint8_t* d, size_t n) { usb_.append(reinterpret_cast<const char*>(d), n); });
        ASSERT_TRUE(board().run_until([&] { return enumerator().state() == UsbEnumerator::State::OPEN; },
                                      ticks_from_ms(2000)))
            << enumerator().failure();
        ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
        ASSERT_TRUE(wait_usb(HIZ_PROMPT));
    }
    UsbEnumerator& enumerator() { return *board().usb_enumerator(); }

    // Runs until `pattern` has come over USB after what was consumed; consumes up to its end.
    bool wait_usb(const std::string& pattern, cycles_t timeout = ticks_from_ms(1000)) {
        size_t found = std::string::npos;
        const bool seen = board().run_until(
            [&] {
                found = usb_.find(pattern, usb_consumed_);
                return found != std::string::npos;
            },
            timeout, ticks_from_us(50));
        if (seen) {
            usb_consumed_ = found + pattern.size();
        }
        return seen;
    }

    // One control transfer on the enumerated device, run to its end.
    UsbTransferResult control(const UsbSetupPacket& setup, bytes out = {}) {
        UsbTransferResult result;
        bool done = false;
        enumerator().control(setup, std::move(out), [&](const UsbTransferResult& r) {
            result = r;
            done = true;
        });
        EXPECT_TRUE(board().run_until([&] { return done; }, ticks_from_ms(6000)));
        return result;
    }

    std::string usb_;
    size_t usb_consumed_ = 0;
};

TEST_F(SystemUsb, EnumeratesAsLinuxDoesAndBindsTheAcmPort) {
    boot_usb();
    const std::vector<std::string> expected = {
        "GET_DESCRIPTOR(device, 64): ok, 18 bytes",
        "SET_ADDRESS(1): ok",
        "GET_DESCRIPTOR(device, 18): ok, 18 bytes",
        "GET_DESCRIPTOR(configuration, 9): ok, 9 bytes",
        "GET_DESCRIPTOR(configuration, 85): ok, 85 bytes",
        "GET_DESCRIPTOR(string 0, 255): ok, 4 bytes",
        "SET_CONFIGURATION(1): ok",
        "SET_LINE_CODING: ok",
        "SET_CONTROL_LINE_STATE(0x0003): ok",
    };
    const auto& log = enumerator().log();
    for (const std::string& line : expected) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
    EXPECT_EQ(enumerator().device_descriptor(), DEVICE_DESCRIPTOR);
    EXPECT_EQ(enumerator().configuration_descriptor(), CONFIGURATION_DESCRIPTOR);
    // The SERIAL_STATE answering DTR | RTS: DCD and DSR.
    ASSERT_FALSE(enumerator().notifications().empty());
    EXPECT_EQ(enumerator().notifications().front(), (bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x03, 0}));
}

TEST_F(SystemUsb, StringsAndTheSerialNumberByteForByte) {
    qxsim::BoardOptions options;
    options.version_voltage = 3.0; // version A
    boot_usb(options);
    const auto& strings = enumerator().strings();
    ASSERT_EQ(strings.count(0), 1u);
    EXPECT_EQ(strings.at(0), (bytes{0x04, 0x03, 0x09, 0x04}));
    EXPECT_EQ(strings.at(1), string_descriptor("Ostrella"));
    EXPECT_EQ(strings.at(2), string_descriptor("Quorvex multi-protocol debugging adapter"));
    EXPECT_EQ(strings.at(3), string_descriptor("A_2018-08-11_0012abcd3456ef01deadbeef"));
    EXPECT_EQ(strings.at(4), string_descriptor("DFU bootloader (runtime mode)"));
}

TEST_F(SystemUsb, TheUsbConsoleCarriesTheSameBytesAsTheUart) {
    boot_usb();
    type("help\r");
    wait_quiet(ticks_from_ms(50));
    ASSERT_TRUE(wait_usb("\r\n\r\x1b[KHiZ: "));
    board().run_for(ticks_from_ms(20));
    EXPECT_GT(output().size(), 500u);
    EXPECT_EQ(usb_, output());
}

// The UART keeps one received byte: its handler must get to it within a character time even while
// the USB handler is busy sending the answer in packets.
TEST_F(SystemUsb, UartTypingWhileUsbStreamsLosesNoCharacter) {
    boot_usb();
    type("help\r");
    // Shorter than the input queue, typed at the link's pace into the answer's output.
    const std::string line = "pLm6aI85=0UUFk[S}Gdh1?A";
    board().run_for(ticks_from_us(700));
    type(line + "\r");
    wait_quiet(ticks_from_ms(50));
    EXPECT_NE(output().find("\r\x1b[KHiZ: " + line + "\r\n"), std::string::npos) << output();
    EXPECT_EQ(board().usart1().status() & qxsim::Usart::SR_ORE, 0u);
}

TEST_F(SystemUsb, TypingOverUsbReachesTheLineEditor) {
    boot_usb();
    enumerator().send("mode SPI\r");
    ASSERT_TRUE(wait_usb("unknown mode: SPI\r\n"));
    ASSERT_TRUE(wait_for("unknown mode: SPI\r\n"));
    // A full packet at once: the input queue holds it all (64 characters), whatever the editor's pace.
    const std::string line(63, 'x');
    enumerator().send(line + "\r");
    ASSERT_TRUE(wait_usb("\r\x1b[KHiZ: " + line + "\r\ncommand not recognized"));
}

TEST_F(SystemUsb, DfuGetStatusAnswersSixZeroBytes) {
    boot_usb();
    const UsbTransferResult r = control(UsbSetupPacket{0xA1, 0x03, 0, 2, 6});
    EXPECT_EQ(r.status, UsbStatus::OK);
    EXPECT_EQ(r.data, bytes(6, 0));
    // Asked for fewer bytes, it answers fewer.
    EXPECT_EQ(control(UsbSetupPacket{0xA1, 0x03, 0, 2, 2}).data, bytes(2, 0));
}

TEST_F(SystemUsb, DfuDetachAcknowledgesThenDisconnectsIntoTheBootloader) {
    boot_usb();
    bool disconnected = false;
    board().usb_host()->on_disconnect([&] { disconnected = true; });
    UsbStatus status = UsbStatus::CANCELLED;
    bool done = false;
    enumerator().control(UsbSetupPacket{0x21, 0x00, 200, 2, 0}, {}, [&](const UsbTransferResult& r) {
        status = r.status;
        done = true;
    });
    expect_firmware_stop();
    board().run_until([&] { return board().last_stop() != qxsim::BoardStop::TIME; }, ticks_from_ms(500));
    EXPECT_EQ(board().last_stop(), qxsim::BoardStop::BOOTLOADER) << board().fault_report();
    EXPECT_TRUE(done);
    EXPECT_EQ(status, UsbStatus::OK);
    EXPECT_TRUE(disconnected);
}

TEST_F(SystemUsb, ResetCommandLetsTheHostReadItsEchoAndReenumerates) {
    boot_usb();
    unsigned disconnects = 0;
    board().usb_host()->on_disconnect([&] { ++disconnects; });
    type("R\r");
    ASSERT_TRUE(wait_usb("\r\x1b[KHiZ: R\r\n"));
    ASSERT_TRUE(wait_for(BANNER_FULL, ticks_from_ms(1000)));
    ASSERT_TRUE(board().run_until([&] { return enumerator().state() == UsbEnumerator::State::OPEN; },
                                  ticks_from_ms(2000)));
    EXPECT_GE(disconnects, 1u);
    // The new boot's output reaches the host as its backlog.
    ASSERT_TRUE(wait_usb(BANNER_FULL, ticks_from_ms(2000)));
}

// Control requests the device does not have, malformed ones and ones it must refuse: a STALL each,
// and the device stays well.
struct refused_t {
    const char* what;
    UsbSetupPacket setup;
};

TEST_F(SystemUsb, RefusesWhatItDoesNotHaveWithAStall) {
    boot_usb();
    const refused_t cases[] = {
        {"unknown descriptor type", {0x80, 0x06, 0x0900, 0, 64}},
        {"device qualifier (full speed only)", {0x80, 0x06, 0x0600, 0, 10}},
        {"configuration index 1", {0x80, 0x06, 0x0201, 0, 9}},
        {"string index 5", {0x80, 0x06, 0x0305, 0x0409, 255}},
        {"GET_STATUS of absent interface 3", {0x81, 0x00, 0, 3, 2}},
        {"GET_STATUS of absent endpoint 0x83", {0x82, 0x00, 0, 0x83, 2}},
        {"SET_FEATURE(halt) on absent endpoint 0x05", {0x02, 0x03, 0, 0x05, 0}},
        {"class IN request to absent interface 7", {0xA1, 0x01, 0, 7, 64}},
        {"GET_LINE_CODING (not offered)", {0xA1, 0x21, 0, 0, 7}},
        {"SET_LINE_CODING with 2 bytes", {0x21, 0x20, 0, 0, 2}},
        {"DFU_UPLOAD in runtime mode", {0xA1, 0x02, 0, 2, 64}},
        {"OUT data longer than the control buffer", {0x21, 0x20, 0, 0, 200}},
        {"vendor request", {0xC0, 0x01, 0, 0, 8}},
        {"SET_CONFIGURATION(2)", {0x00, 0x09, 2, 0, 0}},
        {"SET_ADDRESS(200)", {0x00, 0x05, 200, 0, 0}},
        {"remote wake-up (not offered)", {0x00, 0x03, 1, 0, 0}},
        {"request to recipient 'other'", {0x83, 0x00, 0, 0, 2}},
    };
    for (const refused_t& c : cases) {
        bytes out;
        if (!c.setup.device_to_host()) {
            out.assign(c.setup.length, 0x55);
        }
        EXPECT_EQ(control(c.setup, out).status, UsbStatus::STALL) << c.what;
    }
    // Still answering, and the console still flows.
    EXPECT_EQ(control(UsbSetupPacket{0x80, 0x06, 0x0100, 0, 18}).data, DEVICE_DESCRIPTOR);
    enumerator().send("mode SPI\r");
    EXPECT_TRUE(wait_usb("unknown mode: SPI\r\n"));
}

TEST_F(SystemUsb, AnswersStandardRequestsOfTheConfiguredDevice) {
    boot_usb();
    EXPECT_EQ(control(UsbSetupPacket{0x80, 0x08, 0, 0, 1}).data, bytes{1}) << "GET_CONFIGURATION";
    EXPECT_EQ(control(UsbSetupPacket{0x80, 0x00, 0, 0, 2}).data, (bytes{0, 0})) << "GET_STATUS device";
    EXPECT_EQ(control(UsbSetupPacket{0x81, 0x0A, 0, 1, 1}).data, bytes{0}) << "GET_INTERFACE 1";
    EXPECT_EQ(control(UsbSetupPacket{0x82, 0x00, 0, 0x82, 2}).data, (bytes{0, 0})) << "GET_STATUS 0x82";
    // Halting the bulk OUT endpoint shows in its status; clearing it lets typing through again.
    EXPECT_EQ(control(UsbSetupPacket{0x02, 0x03, 0, 0x02, 0}).status, UsbStatus::OK);
    EXPECT_EQ(control(UsbSetupPacket{0x82, 0x00, 0, 0x02, 2}).data, (bytes{1, 0}));
    EXPECT_EQ(control(UsbSetupPacket{0x02, 0x01, 0, 0x02, 0}).status, UsbStatus::OK);
    board().usb_host()->clear_toggle(enumerator().address(), 0x02);
    EXPECT_EQ(control(UsbSetupPacket{0x82, 0x00, 0, 0x02, 2}).data, (bytes{0, 0}));
    // A descriptor asked for in part comes cut at wLength.
    const UsbTransferResult cut = control(UsbSetupPacket{0x80, 0x06, 0x0200, 0, 40});
    EXPECT_EQ(cut.data, bytes(CONFIGURATION_DESCRIPTOR.begin(), CONFIGURATION_DESCRIPTOR.begin() + 40));
    enumerator().send("mode SPI\r");
    EXPECT_TRUE(wait_usb("unknown mode: SPI\r\n"));
}

// Random control requests of every type, recipient, direction and length: each ends in an answer
// or a STALL, never a time-out or silence, and the device keeps enumerated and working.
TEST_F(SystemUsb, FuzzedControlRequestsEndInAnAnswerOrAStall) {
    boot_usb();
    std::mt19937 rng(20180811);
    const uint8_t requests[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x20, 0x21, 0x22, 0x23, 0xFF};
    unsigned answered = 0, stalled = 0;
    for (int i = 0; i < 400; ++i) {
        UsbSetupPacket s;
        // Half of them with the request types a host really sends, the rest anything at all.
        const uint8_t common_types[] = {0x00, 0x80, 0x01, 0x81, 0x02, 0x82, 0x21, 0xA1};
        s.request_type = (rng() % 2) ? common_types[rng() % sizeof(common_types)] : uint8_t(rng());
        s.request = (rng() % 4 == 0) ? uint8_t(rng()) : requests[rng() % sizeof(requests)];
        s.value = uint16_t(rng());
        s.index = (rng() % 2) ? uint16_t(rng() % 4) : uint16_t(rng());
        s.length = (rng() % 3 == 0) ? uint16_t(rng()) : uint16_t(rng() % 300);
        // Never change the address or the configuration, or detach: those end the session by design.
        if ((s.request_type & 0x60) == 0 && (s.request == 5 || s.request == 9)) {
            continue;
        }
        if ((s.request_type & 0x7F) == 0x21 && s.index == 2 && s.request == 0) {
            continue;
        }
        bytes out;
        if (!s.device_to_host()) {
            out.assign(s.length > 1024 ? 1024 : s.length, uint8_t(rng()));
            s.length = uint16_t(out.size());
        }
        const UsbTransferResult r = control(s, out);
        ASSERT_TRUE(r.status == UsbStatus::OK || r.status == UsbStatus::STALL)
            << "request " << i << ": type 0x" << std::hex << int(s.request_type) << " request 0x"
            << int(s.request) << " value 0x" << s.value << " index 0x" << s.index << " length " << std::dec
            << s.length << ": " << qxsim::usb_status_name(r.status);
        if (r.status == UsbStatus::OK) {
            ++answered;
            EXPECT_LE(r.data.size(), s.length);
        } else {
            ++stalled;
        }
    }
    EXPECT_GT(answered, 0u);
    EXPECT_GT(stalled, 0u);
    EXPECT_EQ(control(UsbSetupPacket{0x80, 0x06, 0x0100, 0, 18}).data, DEVICE_DESCRIPTOR);
    enumerator().send("mode SPI\r");
    EXPECT_TRUE(wait_usb("unknown mode: SPI\r\n"));
}

// A host of the test's own: enumerated by the enumerator but not opened, so output collects.
class SystemUsbBacklog : public BoardTest {
  protected:
    void SetUp() override {
        qxsim::BoardOptions options;
        options.usb_host = false;
        power_on(options);
        host_ = std::make_unique<qxsim::UsbHost>(board().scheduler(), board().usb());
        board().net("PA12").on_change([this](bool) { host_->attach_changed(); });
        UsbEnumerator::Options eo;
        eo.open_acm = false;
        enumerator_ = std::make_unique<UsbEnumerator>(board().scheduler(), *host_, eo);
        ASSERT_TRUE(board().run_until(
            [&] { return enumerator_->state() == UsbEnumerator::State::CONFIGURED; }, ticks_from_ms(2000)))
            << enumerator_->failure();
        ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    }
    void TearDown() override {
        BoardTest::TearDown();
        enumerator_.reset();
        host_.reset();
    }
    // Reads bulk IN continuously from now on, and the notifications once.
    void start_reading() {
        reading_ = true;
        read_next();
        host_->interrupt_in(enumerator_->address(), 0x81, 16, 128, 16,
                            [this](const UsbTransferResult& r) { notification_ = r.data; });
    }
    void read_next() {
        host_->bulk_in(enumerator_->address(), 0x82, 64, 128, [this](const UsbTransferResult& r) {
            received_.append(r.data.begin(), r.data.end());
            if (reading_ && r.status == UsbStatus::OK) {
                read_next();
            }
        });
    }
    UsbTransferResult control(const UsbSetupPacket& setup) {
        UsbTransferResult result;
        bool done = false;
        host_->control(enumerator_->address(), 64, setup, {}, [&](const UsbTransferResult& r) {
            result = r;
            done = true;
        });
        EXPECT_TRUE(board().run_until([&] { return done; }, ticks_from_ms(1000)));
        return result;
    }

    std::unique_ptr<qxsim::UsbHost> host_;
    std::unique_ptr<UsbEnumerator> enumerator_;
    std::string received_;
    bytes notification_;
    bool reading_ = false;
};

TEST_F(SystemUsbBacklog, OpeningThePortDeliversTheLast256CharactersInOrder) {
    // Far more than 256 characters before any host opens the port.
    const std::string answer = command("help");
    ASSERT_GT(output().size(), 300u);
    start_reading();
    board().run_for(ticks_from_ms(300));
    EXPECT_EQ(received_, "") << "nothing flows before the port is opened";
    EXPECT_EQ(control(UsbSetupPacket{0x21, 0x22, 0x0001, 0, 0}).status, UsbStatus::OK);
    ASSERT_TRUE(board().run_until([&] { return received_.size() >= 256; }, ticks_from_ms(1000)));
    board().run_for(ticks_from_ms(20));
    EXPECT_EQ(received_, output().substr(output().size() - 256));
    EXPECT_EQ(notification_, (bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x01, 0}));
}

TEST_F(SystemUsbBacklog, OpeningWithDtrAndRtsClearDoesNotStartTheOutput) {
    start_reading();
    EXPECT_EQ(control(UsbSetupPacket{0x21, 0x22, 0x0000, 0, 0}).status, UsbStatus::OK);
    board().run_for(ticks_from_ms(400));
    EXPECT_EQ(notification_, (bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x00, 0}));
    EXPECT_EQ(received_, "");
    // RTS alone opens it, once the notification has been read.
    EXPECT_EQ(control(UsbSetupPacket{0x21, 0x22, 0x0002, 0, 0}).status, UsbStatus::OK);
    host_->interrupt_in(enumerator_->address(), 0x81, 16, 128, 16,
                        [this](const UsbTransferResult& r) { notification_ = r.data; });
    ASSERT_TRUE(board().run_until([&] { return received_.find(HIZ_PROMPT) != std::string::npos; },
                                  ticks_from_ms(1000)));
    EXPECT_EQ(notification_, (bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x02, 0}));
    EXPECT_EQ(received_, output());
}

TEST_F(SystemUsbBacklog, AHostThatStopsReadingNeverSlowsTheUartConsole) {
    EXPECT_EQ(control(UsbSetupPacket{0x21, 0x22, 0x0003, 0, 0}).status, UsbStatus::OK);
    start_reading();
    ASSERT_TRUE(board().run_until([&] { return received_.find(HIZ_PROMPT) != std::string::npos; },
                                  ticks_from_ms(1000)));
    reading_ = false;
    board().run_for(ticks_from_ms(20));
    // The host reads nothing more; the UART still answers at its own pace.
    const cycles_t start = board().now();
    const std::string answer = command("help");
    EXPECT_NE(answer.find("available commands:"), std::string::npos);
    const size_t n = answer.size();
    // 921600 baud: about 10.85 us a character; allow the editor's own work on top.
    EXPECT_LT(board().now() - start, ticks_from_us(11 * n) + ticks_from_ms(30)) << n << " characters";
}

// --- the command line ---------------------------------------------------------------------------

std::string run_sim(const std::string& args, const std::string& input) {
    char dir_template[] = "/tmp/quorvex-usb-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string in = dir + "/in", out = dir + "/out";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = std::string(QX_SIM_BINARY) + " " + args + " <" + in + " >" + out + " 2>/dev/null";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir.c_str());
    return text;
}

TEST(SystemUsbCli, BatchOnTheUsbConsoleShowsTheSameBytesAsOnTheUart) {
    const std::string script = "help\rmode SPI\r";
    const std::string uart = run_sim("--batch", script);
    const std::string usb = run_sim("--console usb --batch", script);
    EXPECT_NE(usb.find("unknown mode: SPI\r\n"), std::string::npos) << usb;
    EXPECT_EQ(usb, uart);
}

} // namespace
} // namespace qx_test
