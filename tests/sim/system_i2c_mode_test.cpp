// The I2C mode of the real image on the virtual board, with targets on I/O pins 5 (SDA) and 6 (SCL):
// the dialogue, scans, actions and faults, judged by the console's exact text, by the targets' own
// state and by sigrok-cli's i2c and eeprom24xx decoders reading the board's VCD.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/devices/i2c_eeprom.hpp"
#include "sim/devices/i2c_lm75.hpp"
#include "sim/devices/i2c_target.hpp"
#include "sim/mcu/i2c.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

using qxsim::I2cDeviceKind;
using qxsim::I2cDeviceOptions;

// The carriage return and erase sequence redraw the line in place, so this string also occurs
// wherever the prompt is drawn again. run() relies on its last occurrence to find the end of an
// answer.
const std::string I2C_PROMPT = "\r\x1b[KI2C: ";

// Each test boots with its own list of targets, enters the mode through enter() and then sends
// lines through run() or act(). Both of these need the I2C prompt to be up already, because they
// cut the answer at that prompt.
class SystemI2c : public BoardTest {
  protected:
    // The order of the list matters to tests that fetch a model by index: i2c2_device(0) is
    // expected to be the first entry.
    void boot_with(std::vector<I2cDeviceOptions> devices) {
        qxsim::BoardOptions options;
        options.light = true;
        options.i2c_devices = std::move(devices);
        boot(options);
    }
    // Selects the mode with the three answers (speed, address size, drive) and, for the embedded
    // pull-ups, sets LV to 3.3 V; returns what the dialogue printed after the mode command.
    std::string enter(const std::string& speed, const std::string& bits, const std::string& drive,
                      bool lv = true) {
        command("m i2c");
        std::string text = command(speed);
        text += command(bits);
        text += command(drive);
        if (lv) {
            command("L 3.3");
        }
        return text;
    }
    // The output of a command line between the echo of the line and the next prompt.
    std::string run(const std::string& line, cycles_t quiet = ticks_from_ms(20)) {
        type(line + "\r");
        const std::string out = wait_quiet(quiet);
        // The first line break ends the echo and the last prompt ends the answer. For "s", CR LF,
        // "text", prompt, only "text" is returned. If the closing prompt never came, the last
        // match can be one drawn before the echo's line break, hence the check for end < start.
        const size_t start = out.find("\r\n");
        const size_t end = out.rfind(I2C_PROMPT);
        if (start == std::string::npos || end == std::string::npos || end < start) {
            // A gtest ASSERT needs a function returning void, so the failure is recorded without
            // stopping the test and the caller compares against an empty string.
            ADD_FAILURE() << "no answer to " << line << ": " << out;
            return "";
        }
        return out.substr(start + 2, end - start - 2);
    }
    std::string act(const std::string& actions) { return run("a " + actions); }

    std::string vcd_path(const std::string& name) {
        // The process id keeps test processes running at the same time from writing to the same
        // dump. The path is remembered here so that TearDown() can delete the file.
        vcd_files_.push_back(::testing::TempDir() + name + "-" + std::to_string(getpid()) + ".vcd");
        return vcd_files_.back();
    }
    void TearDown() override {
        // The base class tears down first and the dumps are deleted after it. The result of
        // remove() is ignored, so a path whose file was never created does no harm.
        BoardTest::TearDown();
        for (const std::string& path : vcd_files_) {
            std::remove(path.c_str());
        }
    }
    // sigrok-cli's i2c decoder (and a stacked one) over the dump: one line per annotation shown.
    static std::vector<std::string> decode(const std::string& vcd, const std::string& stacked,
                                           const std::string& show) {
        // `stacked` is appended directly to the i2c decoder, so it must bring its own leading
        // comma, as in ",eeprom24xx". Standard error is merged into the output, so a complaint
        // from sigrok-cli or the shell turns up among the returned lines and shows in the failed
        // comparison.
        const std::string cmd = "sigrok-cli -I vcd:downsample=50 -i '" + vcd + "' -P i2c:scl=io6:sda=io5" +
                                stacked + " -A " + show + " 2>&1";
        std::vector<std::string> lines;
        std::FILE* p = popen(cmd.c_str(), "r");
        // Without a pipe the list stays empty, which fails the caller's comparison with the
        // expected annotations.
        if (!p) {
            return lines;
        }
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string line = buf;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
            // sigrok-cli puts the decoder's name before each annotation. Only the text up to the
            // first ": " is cut, so "i2c-1: Address write: 50" becomes "Address write: 50" with
            // its own colon intact. A line without that separator is kept whole.
            const size_t colon = line.find(": ");
            lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
        }
        pclose(p);
        return lines;
    }

  private:
    std::vector<std::string> vcd_files_;
};

// The first two addresses fit in seven bits, while 0x2A5 lies above 0x7F and can only be reached
// with ten-bit addressing. The EEPROM must stay first, since a test fetches it as device 0.
const std::vector<I2cDeviceOptions> THREE_TARGETS = {
    {I2cDeviceKind::EEPROM, 0x50}, {I2cDeviceKind::LM75, 0x48}, {I2cDeviceKind::TENBIT, 0x2A5}};

TEST_F(SystemI2c, DefaultDialogueKeepsSettingsAndAsksForLv) {
    // No target is needed, as only the dialogue is judged. LV is left alone because the hint to
    // set it is part of what is checked.
    boot_with({});
    const std::string text = enter("", "", "", false);
    EXPECT_NE(text.find("address size in bits (7,10) [7]: "), std::string::npos) << text;
    EXPECT_NE(text.find("1) open-drain, with embedded pull-up resistors (2kO)\r\n"
                        "2) open-drain, with external pull-up resistors\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("use LV to set pull-up voltage\r\n"), std::string::npos) << text;
    EXPECT_NE(text.rfind(I2C_PROMPT), std::string::npos) << text;
}

TEST_F(SystemI2c, LeavingTheDialogueHalfwayTouchesNoUnclockedPeripheral) {
    boot_with({});
    command("m i2c");
    // Only the speed is answered, so the mode command arrives while the address size is being
    // asked and the I2C setup is incomplete.
    command("50");
    command("m hiz");
    EXPECT_EQ(board().violation_count(), 0u);
    EXPECT_EQ(board().unimplemented_count(), 0u);
}

TEST_F(SystemI2c, InvalidAnswersRepeatTheQuestion) {
    boot_with({});
    command("m i2c");
    // 0 and 401 lie just outside the range of 1 to 400, and "abc" is no number. The upper limit
    // 400 is then accepted, which shows in the next question appearing.
    for (const char* bad : {"0", "401", "abc"}) {
        EXPECT_NE(command(bad).find("speed in kHz (1-400) [100]: "), std::string::npos) << bad;
    }
    EXPECT_NE(command("400").find("address size in bits (7,10) [7]: "), std::string::npos);
    EXPECT_NE(command("8").find("address size in bits (7,10) [7]: "), std::string::npos);
    EXPECT_NE(command("10").find("drive mode (1,2) [1]: "), std::string::npos);
    // "12" begins with the valid choice 1, so a parser that stopped after one digit would accept
    // it.
    const std::string again = command("12");
    EXPECT_NE(again.find("drive mode (1,2) [1]: "), std::string::npos);
    EXPECT_EQ(again.find("1) open-drain"), std::string::npos) << "the choices are not printed again";
}

TEST_F(SystemI2c, ScanFindsEepromAndSensorWithSevenBitAddresses) {
    boot_with(THREE_TARGETS);
    enter("", "", "");
    // The EEPROM is listed first on the board, yet 0x48 comes before 0x50 in the report, and the
    // ten-bit target does not appear. Addresses that do not answer print nothing, so the longer
    // quiet time keeps a silent stretch of the scan from being taken for its end.
    EXPECT_EQ(run("s", ticks_from_ms(100)), "scanning for I2C slaves\r\n"
                                            "I2C slaves found: 0x48 0x50 \r\n"
                                            "2 slave(s) found\r\n");
    EXPECT_FALSE((board().i2c2().sr2() & qxsim::I2c::SR2_BUSY)) << "the bus is idle after the scan";
}

TEST_F(SystemI2c, ScanFindsTheTenBitDevice) {
    boot_with(THREE_TARGETS);
    enter("", "10", "");
    // Ten bits give 1024 addresses instead of 128, so the silent stretches around the single hit
    // are longer and the quiet time is doubled.
    EXPECT_EQ(run("s", ticks_from_ms(200)), "scanning for I2C slaves\r\n"
                                            "I2C slaves found: 0x2a5 \r\n"
                                            "1 slave(s) found\r\n");
    // The first byte after a write selection sets the target's register pointer: 0x33 goes to
    // register 1, then the pointer returns to 0 and two reads yield registers 0 and 1. Selecting
    // without a preceding "[" prints no line about a start condition, and the read selection
    // follows the write without a stop.
    EXPECT_EQ(act("0x2A5w 0x01 0x33 ] 0x2a5w 0x00 0x2a5r r:2"), "select slave 0x2a5 to write: selected\r\n"
                                                                "write 0x01: ack\r\n"
                                                                "write 0x33: ack\r\n"
                                                                "send stop condition: sent \r\n"
                                                                "select slave 0x2a5 to write: selected\r\n"
                                                                "write 0x00: ack\r\n"
                                                                "select slave 0x2a5 to read: selected\r\n"
                                                                "read: 0xa7\r\n"
                                                                "read: 0x33\r\n");
}

TEST_F(SystemI2c, EepromWriteThenReadBack) {
    boot_with(THREE_TARGETS);
    enter("", "", "");
    // The quoted string is sent as one byte per character: 0x48, 0x69, 0x21. The 0x06 before it is
    // the memory address and is not stored.
    EXPECT_EQ(act("[ 0x50w 0x06 \"Hi!\" ]"), "send start condition: sent \r\n"
                                             "select slave 0x50 to write: selected\r\n"
                                             "write 0x06: ack\r\n"
                                             "write 0x48: ack\r\n"
                                             "write 0x69: ack\r\n"
                                             "write 0x21: ack\r\n"
                                             "send stop condition: sent \r\n");
    // The page is 8 bytes: "Hi!" from 0x06 wraps to 0x00 within it.
    auto* eeprom = dynamic_cast<qxsim::I2cEeprom*>(board().i2c2_device(0));
    // The ASSERT ends the test before a null pointer from a failed cast could be used below.
    ASSERT_NE(eeprom, nullptr);
    EXPECT_EQ(eeprom->at(0x06), 'H');
    EXPECT_EQ(eeprom->at(0x07), 'i');
    EXPECT_EQ(eeprom->at(0x00), '!');
    // The neighbouring page still holds the erased value, so the third byte did not run on into
    // it.
    EXPECT_EQ(eeprom->at(0x08), 0xFF);
    // Reads do not wrap at the page as writes do: from 0x06 they go on to 0x07 and 0x08, so the
    // third byte is 0xff and not the '!' stored at 0x00. The EEPROM answers at once because act()
    // has already waited out 20 ms of silence, longer than its write cycle.
    EXPECT_EQ(act("[ 0x50w 0x06 [ 0x50r r:3 ]"), "send start condition: sent \r\n"
                                                 "select slave 0x50 to write: selected\r\n"
                                                 "write 0x06: ack\r\n"
                                                 "send start condition: sent \r\n"
                                                 "select slave 0x50 to read: selected\r\n"
                                                 "read: 0x48\r\n"
                                                 "read: 0x69\r\n"
                                                 "read: 0xff\r\n"
                                                 "send stop condition: sent \r\n");
}

TEST_F(SystemI2c, EepromNaksDuringItsWriteCycle) {
    boot_with(THREE_TARGETS);
    // The first stop starts the write cycle, so the selection right after it is refused and
    // reported as a missing slave. The 6 ms wait outlasts the cycle and the same address answers
    // again.
    enter("", "", "");
    // The typed line follows the stop within the 5 ms write cycle only if on one line.
    EXPECT_EQ(act("[ 0x50w 0x10 0x55 ] 0x50w ] m:6 0x50w ]"), "send start condition: sent \r\n"
                                                              "select slave 0x50 to write: selected\r\n"
                                                              "write 0x10: ack\r\n"
                                                              "write 0x55: ack\r\n"
                                                              "send stop condition: sent \r\n"
                                                              "select slave 0x50 to write: no such slave\r\n"
                                                              "send stop condition: sent \r\n"
                                                              "wait for 6 ms\r\n"
                                                              "select slave 0x50 to write: selected\r\n"
                                                              "send stop condition: sent \r\n");
}

TEST_F(SystemI2c, SensorTemperatureAndLimits) {
    boot_with(THREE_TARGETS);
    enter("", "", "");
    // With the pointer at 0 the LM75 returns its temperature, whose first byte is whole degrees:
    // 0x19 is 25. Writing 3 moves the pointer to the overtemperature limit, read as 0x50, or 80
    // degrees. The second "[" comes without a stop, so it is a repeated start and the pointer is
    // kept.
    EXPECT_EQ(act("0x48r r:2 0x48w 3 [ 0x48r r:2"), "select slave 0x48 to read: selected\r\n"
                                                    "read: 0x19\r\n"
                                                    "read: 0x00\r\n"
                                                    "select slave 0x48 to write: selected\r\n"
                                                    "write 0x03: ack\r\n"
                                                    "send start condition: sent \r\n"
                                                    "select slave 0x48 to read: selected\r\n"
                                                    "read: 0x50\r\n"
                                                    "read: 0x00\r\n");
}

TEST_F(SystemI2c, DataNakAndMissingSlave) {
    boot_with({{I2cDeviceKind::NAKDATA, 0x30}});
    enter("", "", "");
    // This target acknowledges its address but not its data, so the first byte gives a nack and
    // the next one finds the slave not ready. Address 0x31 has no target at all and fails already
    // at the selection. A stop after each case leaves the bus idle.
    EXPECT_EQ(act("0x30w 0x01 0x02 ] 0x31w ]"), "select slave 0x30 to write: selected\r\n"
                                                "write 0x01: nack\r\n"
                                                "write 0x02: slave not ready\r\n"
                                                "send stop condition: sent \r\n"
                                                "select slave 0x31 to write: no such slave\r\n"
                                                "send stop condition: sent \r\n");
    EXPECT_FALSE((board().i2c2().sr2() & qxsim::I2c::SR2_BUSY));
}

TEST_F(SystemI2c, MalformedActionsTouchNothing) {
    boot_with(THREE_TARGETS);
    enter("", "", "");
    const uint64_t starts = board().i2c2_bus().starts();
    // The last line is valid up to its final "q". The unchanged start count below shows that the
    // whole line is checked before its first action runs; otherwise the "[" would have put a start
    // on the bus.
    for (const char* bad : {"x", "0x", "xg1", "0q", "12a", "1w2", "[ 0x50w q"}) {
        EXPECT_EQ(act(bad), "malformed action(s)\r\n") << bad;
    }
    EXPECT_EQ(board().i2c2_bus().starts(), starts);
    // These actions are well formed but have no selected slave. 0x1FF is cut to its low byte 0xff,
    // and the ":2" repeats the whole string, giving A B A B rather than A A B B.
    EXPECT_EQ(act("x1FF 'AB':2 u:250"), "write 0xff: slave not selected\r\n"
                                        "write 0x41: slave not selected\r\n"
                                        "write 0x42: slave not selected\r\n"
                                        "write 0x41: slave not selected\r\n"
                                        "write 0x42: slave not selected\r\n"
                                        "wait for 250 us\r\n");
    // Decimal 80 and binary 1010000 (64 + 16) are both 0x50, so three notations name the same
    // slave.
    EXPECT_EQ(act("80r ] 0b1010000r ]"), "select slave 0x50 to read: selected\r\n"
                                         "send stop condition: sent \r\n"
                                         "select slave 0x50 to read: selected\r\n"
                                         "send stop condition: sent \r\n");
}

TEST_F(SystemI2c, NoPullUpsStopTheScanBeforeAnyTraffic) {
    boot_with(THREE_TARGETS);
    enter("", "", "", false); // LV left at 0 V: the embedded pull-ups pull to nothing
    const uint64_t starts = board().i2c2_bus().starts();
    EXPECT_EQ(run("s"), "SCL or/and SDA are low. The signals need to be pulled up\r\n"
                        "set pull-up voltage with LV\r\n");
    // The line levels are tested before the scan sends anything, so not a single start was
    // counted.
    EXPECT_EQ(board().i2c2_bus().starts(), starts);
    // The counter runs from boot, so only its growth over 1.1 s counts. A steady LED would add
    // nothing.
    const uint64_t before = board().led_model().transitions();
    board().run_for(ticks_from_ms(1100));
    EXPECT_GE(board().led_model().transitions() - before, 3u) << "the LEDs blink";
}

TEST_F(SystemI2c, StuckBusIsReportedThenFreedByTheReset) {
    // LV is set by enter(), so here the low line comes from the stuck target and not from missing
    // pull-ups. The console's message is the same for both causes.
    boot_with({{I2cDeviceKind::EEPROM, 0x50}, {I2cDeviceKind::STUCK, 0}});
    enter("", "", "");
    EXPECT_EQ(run("s"), "SCL or/and SDA are low. The signals need to be pulled up\r\n"
                        "set pull-up voltage with LV\r\n");
    EXPECT_EQ(run("r"), "I2C peripheral reset\r\n");
    // The target itself must have let go, not just the adapter; the scan that follows then finds
    // the EEPROM again.
    EXPECT_FALSE(board().i2c2_stuck().holding());
    EXPECT_EQ(run("s", ticks_from_ms(100)), "scanning for I2C slaves\r\n"
                                            "I2C slaves found: 0x50 \r\n"
                                            "1 slave(s) found\r\n");
}

// The reset in the middle of a transaction (a start sent, and a slave selected, the adapter master
// of the bus): the peripheral is reset without being disabled as master mid-transfer, the bus ends
// idle and the next scan works.
TEST_F(SystemI2c, ResetInTheMiddleOfATransactionFreesTheBus) {
    boot_with(THREE_TARGETS);
    enter("", "", "");
    // The two cases stop at different points: after the start alone, and after an acknowledged
    // address. Neither line ends with "]", so the adapter still owns the bus when the reset
    // arrives. The scan at the end of each round must leave the bus idle for the next one.
    for (const char* opened : {"[", "[ 0x50w"}) {
        SCOPED_TRACE(opened);
        act(opened);
        // If the adapter were not master here, the reset would meet an idle bus and the checks
        // below would prove nothing.
        ASSERT_TRUE(board().i2c2().sr2() & qxsim::I2c::SR2_MSL) << "the transaction is open";
        EXPECT_EQ(run("r"), "I2C peripheral reset\r\n");
        EXPECT_EQ(board().violation_count(), 0u);
        EXPECT_FALSE(board().i2c2().sr2() & (qxsim::I2c::SR2_BUSY | qxsim::I2c::SR2_MSL));
        EXPECT_TRUE(board().net("io5").level());
        EXPECT_TRUE(board().net("io6").level());
        EXPECT_EQ(run("s", ticks_from_ms(100)), "scanning for I2C slaves\r\n"
                                                "I2C slaves found: 0x48 0x50 \r\n"
                                                "2 slave(s) found\r\n");
    }
}

TEST_F(SystemI2c, KeyInterruptsTheScanWithTheBusIdle) {
    boot_with(THREE_TARGETS);
    // The ten-bit scan is long enough to be caught while it is still running.
    enter("", "10", "");
    type("s\r");
    ASSERT_TRUE(wait_for("I2C slaves found: "));
    // At the default 100 kHz a byte with its acknowledge bit takes 90 us, so 5 ms hold about 55
    // address bytes at most. That is far from 0x2a5 (677), which is why the interrupted scan
    // reports 0 slaves.
    board().run_for(ticks_from_ms(5));
    type("x");
    const std::string out = wait_quiet();
    EXPECT_NE(out.find("\r\nscan interrupted by user\r\n0 slave(s) found\r\n"), std::string::npos) << out;
    // The key may arrive in the middle of a probe, yet the bus must end released, with both lines
    // high.
    EXPECT_FALSE((board().i2c2().sr2() & qxsim::I2c::SR2_BUSY));
    EXPECT_EQ(board().net("io5").level(), true);
    EXPECT_EQ(board().net("io6").level(), true);
}

// What the decoders read off the wire is what the console printed: one write of three bytes and a
// random read of them back, as eeprom24xx sees it.
TEST_F(SystemI2c, DecodersSeeTheEepromTransactionsTheConsolePrinted) {
    boot_with(THREE_TARGETS);
    enter("", "", "");
    const std::string vcd = vcd_path("i2c_eeprom");
    // The dump starts after the mode is set up, so it holds only the two transactions below.
    board().start_vcd(vcd);
    board().run_for(ticks_from_us(20)); // the bus idle first, so the decoder sees the first start
    act("[ 0x50w 0x20 0x01 0x02 0x03 ]");
    // The EEPROM must have finished its write cycle, or it would refuse the next selection and the
    // decoders would see no read.
    board().run_for(ticks_from_ms(6));
    act("[ 0x50w 0x20 [ 0x50r r:3 ]");
    // sigrok-cli is a separate process that reads the file, so what is still buffered must be
    // written out first.
    board().flush_vcd();
    // The i2c decoder knows nothing of memory addresses, so 0x20 appears as an ordinary data byte
    // in both writes. The three data bytes fill 0x20 to 0x22, inside one 8-byte page, so nothing
    // wraps.
    EXPECT_EQ(decode(vcd, "", "i2c=address-read:address-write:data-read:data-write"),
              (std::vector<std::string>{"Write", "Address write: 50", "Data write: 20", "Data write: 01",
                                        "Data write: 02", "Data write: 03", "Write", "Address write: 50",
                                        "Data write: 20", "Read", "Address read: 50", "Data read: 01",
                                        "Data read: 02", "Data read: 03"}));
    // The stacked decoder reads the same bytes as EEPROM operations: the leading 20 becomes the
    // address and is no longer counted among the 3 bytes.
    const auto ops = decode(vcd, ",eeprom24xx", "eeprom24xx=page-write:seq-random-read");
    std::string all;
    for (const auto& f : ops) {
        all += f + "\n";
    }
    EXPECT_EQ(all, "Page write (addr=20, 3 bytes): 01 02 03\n"
                   "Sequential random read (addr=20, 3 bytes): 01 02 03\n");
}

} // namespace
} // namespace qx_test
