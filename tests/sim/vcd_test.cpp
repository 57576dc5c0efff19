// The Value Change Dump: its format on a few nets, and the real image's console decoded from it by
// sigrok-cli, an independent reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "sim/board/quorvex_board.hpp"
#include "sim/core/vcd.hpp"

namespace qxsim {
namespace {

// A file that cannot be opened gives an empty string, so a missing dump shows up as a failed
// comparison in the test.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Vcd, header_values_and_timestamps) {
    const std::string path = ::testing::TempDir() + "vcd_format.vcd";
    Scheduler scheduler;
    Net a("a"), b("b");
    const auto da = a.add_driver("t");
    const auto db = b.add_driver("t");
    const auto db2 = b.add_driver("t2");
    // Net a is driven before start() and b is not, which is why the initial dump holds 1 for a and
    // z for b.
    a.drive(da, Drive::HIGH);
    {
        // The writer lives in its own block so that it is gone before the file is read back; the
        // release at tick 1000 comes after the explicit flush and must still reach the file.
        VcdWriter vcd(path, scheduler);
        vcd.add(a);
        vcd.add(b, "io1");
        vcd.start();
        scheduler.advance_to(72); // 1 us
        a.drive(da, Drive::LOW);
        a.drive_source(da, 0.5, 10.0); // a voltage change that keeps the level: nothing written
        b.drive(db, Drive::PULL_UP);
        scheduler.advance_to(720);
        // HIGH over the pull-up leaves b at 1, then the second driver's LOW conflicts with it, so
        // only x is expected at this tick: 720 ticks at 72 per microsecond is 10000 ns.
        b.drive(db, Drive::HIGH);
        b.drive(db2, Drive::LOW);
        vcd.flush();
        scheduler.advance_to(1000);
        a.release(da);
    }
    // Identifier codes follow the order of the add() calls, ! for a and the double quote for b,
    // which is listed under its given name io1. The last stamp is rounded: 1000 ticks are 13888.9
    // ns, written as 13889.
    const std::string expected = "$version quorvex-sim $end\n"
                                 "$timescale 1 ns $end\n"
                                 "$scope module quorvex $end\n"
                                 "$var wire 1 ! a $end\n"
                                 "$var wire 1 \" io1 $end\n"
                                 "$upscope $end\n"
                                 "$enddefinitions $end\n"
                                 "#0\n$dumpvars\n1!\nz\"\n$end\n"
                                 "#1000\n0!\n1\"\n"
                                 "#10000\nx\"\n"
                                 "#13889\nz!\n";
    EXPECT_EQ(slurp(path), expected);
}

TEST(Vcd, nanoseconds_from_ticks_round_to_nearest) {
    EXPECT_EQ(VcdWriter::ns_from_ticks(0), 0u);
    EXPECT_EQ(VcdWriter::ns_from_ticks(1), 14u);  // 13.89
    EXPECT_EQ(VcdWriter::ns_from_ticks(9), 125u); // exact
    // One second of ticks times 1000 no longer fits 32 bits, so this also catches a conversion
    // done in too narrow a type.
    EXPECT_EQ(VcdWriter::ns_from_ticks(72'000'000), 1'000'000'000u);
}

// Runs sigrok-cli's UART decoder over PA9 of a dump and returns the decoded bytes.
std::string decode_uart(const std::string& vcd) {
    // Keeping one sample in 64 of the 1 ns dump still leaves about 17 samples for each 1085 ns bit
    // at 921600 baud. Error output is merged into the pipe, where the line filter below drops it.
    const std::string cmd = "sigrok-cli -I vcd:downsample=64 -i '" + vcd +
                            "' -P uart:baudrate=921600:rx=PA9 -A uart=rx-data 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        return "";
    }
    std::string bytes;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        unsigned value = 0;
        // Only lines with the decoder's prefix and a hex number count, so "uart-1: 48" adds 'H'
        // and other text is skipped.
        if (std::sscanf(line, "uart-1: %x", &value) == 1) {
            bytes.push_back(char(value));
        }
    }
    pclose(p);
    return bytes;
}

TEST(Vcd, sigrok_decodes_the_console_banner_from_pa9) {
    const std::string path = ::testing::TempDir() + "vcd_console.vcd";
    std::string console;
    {
        BoardOptions options;
        options.firmware = QX_DEFAULT_FIRMWARE;
        options.light = true;
        QuorvexBoard board(options);
        // The dump starts before the board runs, so it covers the console from its first byte, as
        // the full comparison at the end needs.
        board.start_vcd(path);
        board.on_console_output([&](uint8_t c) { console.push_back(char(c)); });
        ASSERT_TRUE(
            board.run_until([&] { return console.find("HiZ: ") != std::string::npos; }, ticks_from_ms(2000)));
        // A 10-bit frame takes about 11 us, so the extra millisecond gives a byte still on the
        // line time to finish in both records.
        board.run_for(ticks_from_ms(1));
    }
    const std::string decoded = decode_uart(path);
    EXPECT_NE(decoded.find("welcome to"), std::string::npos) << decoded;
    // The decoder sees every byte the console peer received, in order.
    EXPECT_EQ(decoded, console);
}

} // namespace
} // namespace qxsim
