// The SPI mode of the real image on the virtual board, with devices on the I/O connector: the
// dialogue, the actions and what they put on the wire, judged by the console and by sigrok-cli's
// spi and spiflash decoders reading the board's VCD.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/board/board_wiring.hpp"
#include "sim/devices/spi_flash.hpp"
#include "sim/devices/spi_register_device.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/spi.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

using qxsim::SpiDeviceKind;

const std::string SPI_PROMPT = "\r\x1b[KSPI: ";

const std::string MALFORMED = "malformed action(s)\r\n";

// Answers to the dialogue: duplex, frequency, width, bit order, mode, drive ("" keeps the default).
struct SpiSettings {
    std::string duplex, frequency, width, order, mode, drive;
};

class SystemSpi : public BoardTest {
  protected:
    void boot_with(SpiDeviceKind kind, int mode = -1) {
        qxsim::BoardOptions options;
        options.light = true;
        options.spi_device.kind = kind;
        options.spi_device.mode = mode >= 0                           ? unsigned(mode)
                                  : kind == SpiDeviceKind::THREE_WIRE ? 3u
                                  : kind == SpiDeviceKind::FIXED_MODE ? 1u
                                                                      : 0u;
        boot(options);
        board().net("io8").on_change([this](bool) { ++sck_edges_; });
    }
    // Selects the mode and answers its questions; returns what the dialogue printed.
    std::string enter(const SpiSettings& s) {
        std::string text = command("m spi");
        for (const std::string* answer : {&s.duplex, &s.frequency, &s.width, &s.order, &s.mode, &s.drive}) {
            text += command(*answer);
        }
        return text;
    }
    // The output of an action line, between the echo of the line and the next prompt.
    // `quiet`: how long the console must stay silent to count as done (longer than any wait).
    std::string act(const std::string& actions, cycles_t quiet = ticks_from_ms(20)) {
        type("a " + actions + "\r");
        const std::string out = wait_quiet(quiet);
        const size_t start = out.find("\r\n");
        const size_t end = out.rfind(SPI_PROMPT);
        if (start == std::string::npos || end == std::string::npos || end < start) {
            ADD_FAILURE() << "no answer to " << actions << ": " << out;
            return "";
        }
        return out.substr(start + 2, end - start - 2);
    }
    unsigned sck_edges() const { return sck_edges_; }

    // Runs sigrok-cli's spi decoder (and a stacked decoder, if any) over the dump, printing the
    // annotations `show`; one line per annotation, the decoder's name dropped.
    static std::vector<std::string> decode(const std::string& vcd, const std::string& spi_options,
                                           const std::string& stacked, const std::string& show) {
        const std::string cmd = "sigrok-cli -I vcd:downsample=50 -i '" + vcd +
                                "' -P spi:clk=io8:mosi=io9:miso=io7:cs=io10" + spi_options + stacked +
                                " -A " + show + " 2>&1";
        std::vector<std::string> lines;
        std::FILE* p = popen(cmd.c_str(), "r");
        if (!p) {
            return lines;
        }
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
                l.pop_back();
            }
            const size_t colon = l.find(": ");
            l = colon == std::string::npos ? l : l.substr(colon + 2);
            // A dump starts with CS already high, which the decoder reports as an empty transfer.
            if (!l.empty()) {
                lines.push_back(l);
            }
        }
        pclose(p);
        return lines;
    }

    // A dump file of this process (test runs of other checkouts may share the temporary
    // directory), removed after the test.
    std::string vcd_path(const std::string& name) {
        vcd_files_.push_back(::testing::TempDir() + name + "-" + std::to_string(getpid()) + ".vcd");
        return vcd_files_.back();
    }
    void TearDown() override {
        BoardTest::TearDown();
        for (const std::string& path : vcd_files_) {
            std::remove(path.c_str());
        }
    }

  private:
    unsigned sck_edges_ = 0;
    std::vector<std::string> vcd_files_;
};

// The transactions a console transcript shows, as the spi decoder prints its transfers: per
// select/de-select pair, the bytes written and the bytes read, in upper-case hex.
struct Transfers {
    std::vector<std::string> mosi, miso;
};
Transfers console_transfers(const std::string& transcript) {
    Transfers t;
    size_t pos = 0;
    std::string* current_mosi = nullptr;
    std::string* current_miso = nullptr;
    while (pos < transcript.size()) {
        const size_t end = transcript.find("\r\n", pos);
        const std::string line = transcript.substr(pos, end - pos);
        pos = end == std::string::npos ? transcript.size() : end + 2;
        unsigned value = 0;
        char hex[8];
        const auto append = [&](std::string* to) {
            std::snprintf(hex, sizeof hex, "%02X", value);
            if (!to->empty()) {
                to->push_back(' ');
            }
            to->append(hex);
        };
        if (line == "select slave") {
            t.mosi.emplace_back();
            t.miso.emplace_back();
            current_mosi = &t.mosi.back();
            current_miso = &t.miso.back();
        } else if (line == "de-select slave") {
            current_mosi = current_miso = nullptr;
        } else if (current_mosi && std::sscanf(line.c_str(), "write: 0x%x", &value) == 1) {
            append(current_mosi);
        } else if (current_miso && std::sscanf(line.c_str(), "read: 0x%x", &value) == 1) {
            append(current_miso);
        }
    }
    return t;
}

// The default answers everywhere: full-duplex, 9 MHz, 8 bits, MSB first, mode 0, push-pull.
const SpiSettings DEFAULTS{"", "", "", "", "", ""};
// The same at 1.125 MHz, slow enough for the decoders at a 20 MHz sample rate.
const SpiSettings SLOW{"", "5", "", "", "", ""};

TEST_F(SystemSpi, DialogueOffersTheDefaultsAndEndsAtTheSpiPrompt) {
    boot_with(SpiDeviceKind::FLASH);
    const std::string text = enter(DEFAULTS);
    for (const char* shown :
         {"1) full-duplex\r\n2) bidirectional\r\n", "duplex mode (1,2) [1]: ",
          "1) 18000 kHz\r\n2) 9000 kHz\r\n3) 4500 kHz\r\n4) 2250 kHz\r\n5) 1125 kHz\r\n"
          "6) 562 kHz\r\n7) 281 kHz\r\n8) 140 kHz\r\n",
          "frequency (1-9) [2]: ", "data frame width in bits (8,16) [8]: ",
          "data frame bit order (1,2) [1]: ", "mode (1,2,3,4) [1]: ", "drive mode (1,2,3) [1]: ",
          "3) open-drain, with external pull-up resistors\r\n"}) {
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
    }
    EXPECT_NE(text.rfind(SPI_PROMPT), std::string::npos);
    // SS (PB12) high and push-pull, SCK idle low, MISO an input.
    EXPECT_TRUE(board().net("io10").level());
    EXPECT_FALSE(board().net("io8").level());
    EXPECT_EQ(board().gpio(1).config_of(12), 0x3u);
    EXPECT_EQ(board().gpio(1).config_of(13), 0xBu);
    EXPECT_EQ(board().gpio(1).config_of(14), 0x4u);
    EXPECT_EQ(board().gpio(1).config_of(15), 0xBu);
    const std::string pinout = command("p");
    EXPECT_NE(pinout.find("I/O connector pinout:\r\n"
                          "+---------   -------+\r\n"
                          "|MOSI MISO x 3V3 GND|\r\n"
                          "|SS   SCK  x LV  5V |\r\n"
                          "+-------------------+\r\n"),
              std::string::npos)
        << pinout;
}

TEST_F(SystemSpi, InvalidAnswersKeepTheQuestionSilently) {
    boot_with(SpiDeviceKind::FLASH);
    command("m spi");
    const std::string duplex = command("3");
    EXPECT_EQ(duplex.substr(duplex.size() - 27), "\r\x1b[Kduplex mode (1,2) [1]: ");
    EXPECT_EQ(duplex.find("1) full-duplex"), std::string::npos) << "no choice list again";
    command("");
    // Eight prescalers exist: answer 9 is refused like any other number out of range.
    for (const char* refused : {"9", "0", "12"}) {
        const std::string out = command(refused);
        EXPECT_EQ(out.substr(out.size() - 25), "\r\x1b[Kfrequency (1-9) [2]: ") << refused;
        EXPECT_EQ(out.find("data frame"), std::string::npos) << refused;
    }
    command("8");
    for (const char* refused : {"9", "160", "x"}) {
        const std::string out = command(refused);
        EXPECT_NE(out.rfind("data frame width in bits (8,16) [8]: "), std::string::npos) << refused;
        EXPECT_EQ(out.find("1) most"), std::string::npos) << refused;
    }
    EXPECT_NE(command("08").find("1) most significant bit first"), std::string::npos);
    command("");
    command("");
    command("");
    // The choices stay as defaults the next time: 140 kHz is choice 8.
    command("m spi");
    EXPECT_NE(command("").find("frequency (1-9) [8]: "), std::string::npos);
}

TEST_F(SystemSpi, ReadsTheFlashJedecIdWithSsLowDuringTheTransfers) {
    boot_with(SpiDeviceKind::FLASH);
    enter(SLOW);
    const std::string vcd = vcd_path("spi_jedec");
    board().start_vcd(vcd);
    std::vector<bool> ss_at_sck;
    board().net("io8").on_change([&](bool) { ss_at_sck.push_back(board().net("io10").level()); });
    const std::string printed = act("[ 0x9f r:3 ]");
    EXPECT_EQ(printed, "select slave\r\n"
                       "write: 0x9f\r\n"
                       "read: 0x00\r\n"
                       "write: 0xff\r\n"
                       "read: 0xef\r\n"
                       "write: 0xff\r\n"
                       "read: 0x40\r\n"
                       "write: 0xff\r\n"
                       "read: 0x14\r\n"
                       "de-select slave\r\n");
    ASSERT_EQ(ss_at_sck.size(), 64u);
    for (bool ss : ss_at_sck) {
        EXPECT_FALSE(ss);
    }
    EXPECT_TRUE(board().net("io10").level());
    board().flush_vcd();
    EXPECT_EQ(decode(vcd, "", "", "spi=mosi-transfer"), (std::vector<std::string>{"9F FF FF FF"}));
    EXPECT_EQ(decode(vcd, "", "", "spi=miso-transfer"), (std::vector<std::string>{"00 EF 40 14"}));
    EXPECT_EQ(decode(vcd, "", "", "spi=mosi-transfer"), console_transfers(printed).mosi);
    EXPECT_EQ(decode(vcd, "", "", "spi=miso-transfer"), console_transfers(printed).miso);
    const auto flash = decode(vcd, "", ",spiflash:chip=winbond_w25q80dv", "spiflash=fields");
    for (const char* field : {"Manufacturer ID: 0xef", "Memory type: 0x40", "Device ID: 0x14"}) {
        EXPECT_NE(std::find(flash.begin(), flash.end(), field), flash.end()) << field;
    }
}

TEST_F(SystemSpi, ProgramsTheFlashAndReadsItBack) {
    boot_with(SpiDeviceKind::FLASH);
    enter(SLOW);
    const std::string vcd = vcd_path("spi_program");
    board().start_vcd(vcd);
    // Write enable, the program, and the status while the page is programmed (0.7 ms): busy, WEL.
    std::string printed = act("[ 0x06 ] [ 0x02 0 0x01 0x10 \"Hi\" ] [ 0x05 r ]");
    EXPECT_EQ(
        printed,
        "select slave\r\nwrite: 0x06\r\nread: 0x00\r\nde-select slave\r\n"
        "select slave\r\n"
        "write: 0x02\r\nread: 0x00\r\n"
        "write: 0x00\r\nread: 0x00\r\n"
        "write: 0x01\r\nread: 0x00\r\n"
        "write: 0x10\r\nread: 0x00\r\n"
        "write: 0x48\r\nread: 0x00\r\n"
        "write: 0x69\r\nread: 0x00\r\n"
        "de-select slave\r\n"
        "select slave\r\nwrite: 0x05\r\nread: 0x00\r\nwrite: 0xff\r\nread: 0x03\r\nde-select slave\r\n");
    printed += act("[ 0x05 r ]");
    EXPECT_EQ(
        printed.substr(printed.rfind("select slave\r\nwrite: 0x05")),
        "select slave\r\nwrite: 0x05\r\nread: 0x00\r\nwrite: 0xff\r\nread: 0x00\r\nde-select slave\r\n");
    const std::string read_back = act("[ 3 0 1 16 r:3 ]");
    printed += read_back;
    EXPECT_EQ(read_back, "select slave\r\n"
                         "write: 0x03\r\nread: 0x00\r\n"
                         "write: 0x00\r\nread: 0x00\r\n"
                         "write: 0x01\r\nread: 0x00\r\n"
                         "write: 0x10\r\nread: 0x00\r\n"
                         "write: 0xff\r\nread: 0x48\r\n"
                         "write: 0xff\r\nread: 0x69\r\n"
                         "write: 0xff\r\nread: 0xff\r\n"
                         "de-select slave\r\n");
    auto& flash = static_cast<qxsim::SpiFlash&>(*board().spi_device());
    EXPECT_EQ(flash.memory()[0x110], 'H');
    EXPECT_EQ(flash.memory()[0x111], 'i');
    board().flush_vcd();
    const auto seen = decode(vcd, "", ",spiflash:chip=winbond_w25q80dv", "spiflash=commands");
    for (const char* line : {"Command: Write enable (WREN)", "Page program (addr 0x000110, 2 bytes): 48 69",
                             "Read data (addr 0x000110, 3 bytes): 48 69 ff"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << line;
    }
    // Every transaction the console showed is the one on the wire, byte for byte.
    const Transfers shown = console_transfers(printed);
    EXPECT_EQ(shown.mosi.size(), 5u) << "WREN, PP, RDSR, RDSR, READ";
    EXPECT_EQ(decode(vcd, "", "", "spi=mosi-transfer"), shown.mosi);
    EXPECT_EQ(decode(vcd, "", "", "spi=miso-transfer"), shown.miso);
}

TEST_F(SystemSpi, ErasesAFlashSectorAndWaitsOutItsBusyTime) {
    boot_with(SpiDeviceKind::FLASH);
    enter(SLOW);
    auto& flash = static_cast<qxsim::SpiFlash&>(*board().spi_device());
    flash.memory()[0x1234] = 0x00;
    flash.memory()[0x2000] = 0x00;
    const std::string vcd = vcd_path("spi_erase");
    board().start_vcd(vcd);
    EXPECT_NE(act("[ 0x06 ] [ 0x20 0 0x10 0 ] [ 5 r ]").find("write: 0xff\r\nread: 0x03\r\n"),
              std::string::npos);
    EXPECT_EQ(flash.memory()[0x1234], 0xFF);
    EXPECT_EQ(flash.memory()[0x2000], 0x00) << "the next sector is kept";
    EXPECT_NE(act("m:50 [ 5 r ]", ticks_from_ms(100)).find("write: 0xff\r\nread: 0x00\r\n"),
              std::string::npos)
        << "ready again after the typical 45 ms";
    board().flush_vcd();
    const auto seen = decode(vcd, "", ",spiflash:chip=winbond_w25q80dv", "spiflash=commands");
    // The decoder names the sector by its address, in decimal and in hex.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Erase sector 4096 (0x001000)"), seen.end())
        << ::testing::PrintToString(seen);
}

TEST_F(SystemSpi, FrameWidthDecidesWhatIsSentAndShown) {
    boot_with(SpiDeviceKind::NONE);
    enter(DEFAULTS);
    EXPECT_EQ(act("0x1234"), "write: 0x34\r\nread: 0x00\r\n");
    EXPECT_EQ(sck_edges(), 16u);
    command("m spi");
    command("");
    command("");
    command("16");
    command("");
    command("");
    command("");
    EXPECT_EQ(act("0x1234 r"), "write: 0x1234\r\nread: 0x0000\r\nwrite: 0xffff\r\nread: 0x0000\r\n");
    EXPECT_EQ(sck_edges(), 16u + 64u);
}

// The blue LED is off in the mode and lights for 100 ms with each transfer.
TEST_F(SystemSpi, EachTransferPulsesTheBlueLed) {
    boot_with(SpiDeviceKind::FLASH);
    enter(DEFAULTS);
    EXPECT_FALSE(board().led_model().instant().blue);
    type("a 0x55\r");
    ASSERT_TRUE(wait_for("read: 0x00\r\n"));
    EXPECT_TRUE(board().led_model().instant().blue);
    board().run_for(ticks_from_ms(95));
    EXPECT_TRUE(board().led_model().instant().blue);
    board().run_for(ticks_from_ms(15));
    EXPECT_FALSE(board().led_model().instant().blue);
}

// The prescaler choice i gives an SCK period of 2^i cycles of the 36 MHz APB1 clock.
TEST_F(SystemSpi, EachFrequencyChoiceGivesItsClockPeriod) {
    boot_with(SpiDeviceKind::NONE);
    std::vector<qxsim::cycles_t> rising;
    board().net("io8").on_change([&](bool level) {
        if (level) {
            rising.push_back(board().scheduler().time());
        }
    });
    for (unsigned choice = 1; choice <= 8; ++choice) {
        enter({"", std::to_string(choice), "", "", "", ""});
        rising.clear();
        act("0x55");
        ASSERT_EQ(rising.size(), 8u) << choice;
        const qxsim::cycles_t period = qxsim::cycles_t(2) << choice; // 72 MHz ticks
        EXPECT_EQ(rising[7] - rising[0], 7 * period) << "choice " << choice;
    }
}

// A device that works in mode 1 only: the user sees its identity (0xa5) in mode 1 and garbage in the
// others. Modes 0 and 3 sample on the rising edge, on which the device changes its output, so they
// read the identity one bit late (0x52); mode 2 makes the device miss the command.
TEST_F(SystemSpi, AWrongClockModeShowsAsWrongData) {
    boot_with(SpiDeviceKind::FIXED_MODE);
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"1", "read: 0x52\r\n"}, {"2", "read: 0xa5\r\n"}, {"3", "read: 0x00\r\n"}, {"4", "read: 0x52\r\n"}};
    for (const auto& [answer, expected] : modes) {
        enter({"", "5", "", "", answer, ""});
        const std::string out = act("[ 0x80 r ]");
        EXPECT_EQ(out, "select slave\r\nwrite: 0x80\r\nread: 0x00\r\nwrite: 0xff\r\n" + expected +
                           "de-select slave\r\n")
            << "mode answer " << answer;
    }
}

TEST_F(SystemSpi, BidirectionalModeTalksToAThreeWireDeviceOnOneLine) {
    boot_with(SpiDeviceKind::THREE_WIRE);
    enter({"2", "5", "", "", "4", ""});
    const std::string vcd = vcd_path("spi_3wire");
    board().start_vcd(vcd);
    EXPECT_EQ(act("[ 0x05 0x5a ]"), "select slave\r\nwrite: 0x05\r\nwrite: 0x5a\r\nde-select slave\r\n");
    EXPECT_EQ(act("[ 0x80 r ] [ 0x85 r ]"),
              "select slave\r\nwrite: 0x80\r\nread: 0x3a\r\nde-select slave\r\n"
              "select slave\r\nwrite: 0x85\r\nread: 0x5a\r\nde-select slave\r\n");
    EXPECT_FALSE(board().net("io9").contention());
    // PB15 is the alternate-function output again after the read.
    EXPECT_EQ(board().gpio(1).config_of(15), 0xBu);
    board().flush_vcd();
    // The one line carries both directions: the decoder reads it as MOSI.
    const std::string cmd_spi = ":cpol=1:cpha=1";
    const auto lines = SystemSpi::decode(vcd, cmd_spi, "", "spi=mosi-transfer");
    EXPECT_EQ(lines, (std::vector<std::string>{"05 5A", "80 3A", "85 5A"}));
}

TEST_F(SystemSpi, BidirectionalReadOfSixteenBitsPrintsOneReadLine) {
    boot_with(SpiDeviceKind::NONE);
    enter({"2", "", "16", "", "", "2"});
    // Open drain with the pull-ups on a 3.3 V LV rail: a released line reads all ones.
    command("L 3.3");
    wait_quiet(ticks_from_ms(200));
    EXPECT_EQ(act("r"), "read: 0xffff\r\n");
    EXPECT_EQ(sck_edges(), 32u);
}

TEST_F(SystemSpi, EmbeddedPullUpsFollowTheModeAndThePinsFloatAfterIt) {
    boot_with(SpiDeviceKind::FLASH);
    const std::string text = enter({"", "", "", "", "", "2"});
    EXPECT_NE(text.find("use LV to set pull-up voltage\r\n"), std::string::npos);
    EXPECT_TRUE(board().wiring().pull_ups_on());
    EXPECT_EQ(board().gpio(1).config_of(13), 0xFu) << "SCK alternate-function open drain";
    EXPECT_EQ(board().gpio(1).config_of(12), 0x7u) << "SS open drain";
    command("L 3.3");
    wait_quiet(ticks_from_ms(200));
    EXPECT_EQ(act("[ 0x9f r ]"), "select slave\r\nwrite: 0x9f\r\nread: 0xff\r\nwrite: 0xff\r\nread: 0xef\r\n"
                                 "de-select slave\r\n");
    command("q");
    EXPECT_FALSE(board().wiring().pull_ups_on());
    for (unsigned pin = 12; pin <= 15; ++pin) {
        EXPECT_EQ(board().gpio(1).config_of(pin), 0x4u) << "PB" << pin;
    }
}

// SS stays where the last select left it; leaving the mode releases every SPI pin, also from the
// middle of the dialogue.
TEST_F(SystemSpi, LeavingTheModeReleasesAHeldSelectAndTheDialogueCanBeLeftHalfway) {
    boot_with(SpiDeviceKind::FLASH);
    enter(DEFAULTS);
    EXPECT_EQ(act("["), "select slave\r\n");
    EXPECT_FALSE(board().net("io10").level());
    EXPECT_FALSE(board().net("io10").floating());
    command("q");
    for (const char* io : {"io7", "io8", "io9", "io10"}) {
        EXPECT_TRUE(board().net(io).floating()) << io;
    }
    command("m spi");
    command("2");
    type("\x04");
    EXPECT_NE(wait_quiet().rfind(HIZ_PROMPT), std::string::npos);
    EXPECT_TRUE(board().net("io8").floating());
    // The next dialogue starts again at the first question, with the answer already given kept.
    const std::string again = command("m spi");
    EXPECT_NE(again.find("duplex mode (1,2) [2]: "), std::string::npos) << again;
}

TEST_F(SystemSpi, MalformedActionsAreRefusedWholeAndSendNothing) {
    boot_with(SpiDeviceKind::FLASH);
    enter(DEFAULTS);
    for (const char* actions : {"0x", "x", "b", "0z", "00z", "0x0g", "0b102", "12a", "'ab", "\"",
                                "[ 0x9f 0xg ]", "r:", "[[", "xyz", "0x12 y"}) {
        EXPECT_EQ(act(actions), MALFORMED) << actions;
    }
    EXPECT_EQ(sck_edges(), 0u);
    EXPECT_TRUE(board().net("io10").level()) << "no slave selected either";
}

TEST_F(SystemSpi, ActionForms) {
    boot_with(SpiDeviceKind::NONE);
    enter(DEFAULTS);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "write: 0x00\r\nread: 0x00\r\n"},
        {"00x41", "write: 0x41\r\nread: 0x00\r\n"},
        {std::string(50, '0') + "b1", "write: 0x01\r\nread: 0x00\r\n"},
        {"00", "write: 0x00\r\nread: 0x00\r\n"},
        {"010", "write: 0x0a\r\nread: 0x00\r\n"},
        {"0b101", "write: 0x05\r\nread: 0x00\r\n"},
        {"xAb", "write: 0xab\r\nread: 0x00\r\n"},
        {"'AB':2", "write: 0x41\r\nread: 0x00\r\nwrite: 0x42\r\nread: 0x00\r\n"
                   "write: 0x41\r\nread: 0x00\r\nwrite: 0x42\r\nread: 0x00\r\n"},
        {"7:0", ""},
        {"u:5 m:2", "wait for 5 us\r\nwait for 2 ms\r\n"},
    };
    for (const auto& [actions, expected] : cases) {
        EXPECT_EQ(act(actions), expected) << actions;
    }
}

TEST_F(SystemSpi, ActionWithoutArgumentListsTheActions) {
    boot_with(SpiDeviceKind::NONE);
    enter(DEFAULTS);
    const std::string out = command("a");
    EXPECT_NE(out.find("available actions (separated by space or ,):\r\n"
                       "[/]\tselect/deselect slave\r\n"
                       "0\twrite decimal value\r\n"
                       "0x0\twrite hexadecimal value\r\n"
                       "0b0\twrite binary value\r\n"
                       "\"a\"/'a'\twrite ASCII characters\r\n"
                       "r\tread value\r\n"
                       "u/m\twait 1 us/ms\r\n"
                       ":n\trepeat action n times\r\n"),
              std::string::npos)
        << out;
}

TEST_F(SystemSpi, ModeListAndHelpShowSpi) {
    boot_with(SpiDeviceKind::NONE);
    EXPECT_NE(command("m").find("spi\tSerial Peripheral Interface\r\n"), std::string::npos);
    enter(DEFAULTS);
    EXPECT_NE(command("help").find("a|action [actions]\tperform protocol actions\r\n"), std::string::npos);
}

} // namespace
} // namespace qx_test

namespace qx_test {
namespace {

TEST(SpiDeviceOption, ParsesTheKindsAndTheirModes) {
    const struct {
        const char* text;
        SpiDeviceKind kind;
        unsigned mode;
    } good[] = {
        {"flash", SpiDeviceKind::FLASH, 0},
        {"flash:mode=3", SpiDeviceKind::FLASH, 3},
        {"three-wire", SpiDeviceKind::THREE_WIRE, 3},
        {"three-wire:mode=0", SpiDeviceKind::THREE_WIRE, 0},
        {"fixed-mode", SpiDeviceKind::FIXED_MODE, 1},
        {"fixed-mode:mode=2", SpiDeviceKind::FIXED_MODE, 2},
        {"none", SpiDeviceKind::NONE, 0},
    };
    for (const auto& c : good) {
        qxsim::SpiDeviceOptions d;
        EXPECT_EQ(qxsim::parse_spi_device(c.text, d), "") << c.text;
        EXPECT_EQ(d.kind, c.kind) << c.text;
        EXPECT_EQ(d.mode, c.mode) << c.text;
    }
    for (const char* bad : {"eeprom", "flash:mode=1", "flash:mode=4", "flash:mode=", "flash:speed=1",
                            "none:mode=0", "", "Flash"}) {
        qxsim::SpiDeviceOptions d;
        d.kind = SpiDeviceKind::FIXED_MODE;
        EXPECT_NE(qxsim::parse_spi_device(bad, d), "") << bad;
        EXPECT_EQ(d.kind, SpiDeviceKind::FIXED_MODE) << "unchanged after " << bad;
    }
}

// The command line: a plain run has the flash on the SPI pins; a bad device is a usage error.
TEST(SpiDeviceOption, CommandLineDefaultsToTheFlash) {
    const auto run = [](const std::string& args) {
        const std::string cmd = "printf 'm spi\\r\\r\\r\\r\\r\\r\\ra [ 0x9f r:3 ]\\r' | " +
                                std::string(QX_SIM_BINARY) + " --batch --light " + args + " 2>&1";
        std::string out;
        std::FILE* p = popen(cmd.c_str(), "r");
        char buffer[4096];
        size_t n;
        while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
            out.append(buffer, n);
        }
        const int status = p ? pclose(p) : -1;
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    const auto plain = run("");
    EXPECT_EQ(plain.first, 0);
    EXPECT_NE(plain.second.find("read: 0xef\r\nwrite: 0xff\r\nread: 0x40\r\nwrite: 0xff\r\nread: 0x14\r\n"),
              std::string::npos);
    const auto none = run("--spi-device none");
    EXPECT_NE(none.second.find("read: 0x00\r\nwrite: 0xff\r\nread: 0x00\r\nwrite: 0xff\r\nread: 0x00\r\n"),
              std::string::npos);
    const auto bad = run("--spi-device eeprom");
    EXPECT_EQ(bad.first, 2);
    EXPECT_NE(bad.second.find("unknown SPI device 'eeprom'"), std::string::npos) << bad.second;
}

} // namespace
} // namespace qx_test
