// The SSD1306 model: control bytes and commands fed through its target interface, the glass it shows,
// one frame over the wire from the I2C master model, and the PNG and terminal pictures of the glass.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/devices/ssd1306.hpp"
#include "sim/host/screen.hpp"
#include "sim/mcu/i2c.hpp"

namespace qxsim {
namespace {

using Bytes = std::vector<uint8_t>;

// One write transfer to the screen, as the bus engine delivers it.
void transfer(Ssd1306& s, const Bytes& bytes) {
    // A failed ASSERT returns from this helper, not from the test that called it, so the test goes
    // on after a refused address.
    ASSERT_TRUE(s.on_address(false));
    for (uint8_t b : bytes) {
        EXPECT_TRUE(s.on_write(b));
    }
    s.on_stop();
}

// Control byte 0x00 makes the rest of the transfer a command stream. The list is taken by value so
// the byte can be put in front without touching shared constants such as UPRIGHT.
void commands(Ssd1306& s, Bytes cmds) {
    cmds.insert(cmds.begin(), 0x00);
    transfer(s, cmds);
}

// Control byte 0x40 makes the rest display data. The write pointer carries over from one transfer
// to the next, so where the bytes land depends on what was sent before.
void data(Ssd1306& s, Bytes bytes) {
    bytes.insert(bytes.begin(), 0x40);
    transfer(s, bytes);
}

// A module set up for an upright picture in horizontal addressing, display on.
const Bytes UPRIGHT = {0xAE, 0xA8, 0x3F, 0xD3, 0x00, 0xA1, 0xC8, 0xDA, 0x12, 0x40,
                       0x81, 0xFF, 0xA6, 0xD5, 0x80, 0x8D, 0x14, 0x20, 0x00, 0xAF};

// A frame with one lit pixel at GDDRAM column `column`, row `row`.
Bytes frame_with_pixel(unsigned column, unsigned row) {
    Bytes f(1024, 0);
    // A byte holds eight rows of one column, the lowest bit on top. Column 0, row 32 gives index 4
    // * 128 = 512 and value 0x01. The column must be below 128 and the row below 64.
    f[(row / 8) * 128 + column] = uint8_t(1u << (row % 8));
    return f;
}

// Scans row by row, so an expected list must be sorted by y and then by x to compare equal.
std::vector<std::pair<unsigned, unsigned>> lit_pixels(const Ssd1306::Glass& g) {
    std::vector<std::pair<unsigned, unsigned>> out;
    for (unsigned y = 0; y < 64; ++y) {
        for (unsigned x = 0; x < 128; ++x) {
            if (g.lit(x, y)) {
                out.emplace_back(x, y);
            }
        }
    }
    return out;
}

TEST(Ssd1306, powers_up_dark_with_the_datasheet_reset_state) {
    Ssd1306 s;
    EXPECT_FALSE(s.display_on());
    EXPECT_FALSE(s.charge_pump());
    EXPECT_EQ(s.contrast(), 0x7F);
    EXPECT_EQ(s.addressing_mode(), 2u);
    EXPECT_EQ(s.multiplex(), 64u);
    EXPECT_TRUE(lit_pixels(s.glass()).empty());
}

TEST(Ssd1306, upright_setup_shows_gddram_as_it_is_laid_out) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    // In horizontal addressing 1024 bytes fill 8 pages of 128 columns exactly, so an index into
    // this vector is page * 128 + column.
    Bytes f(1024, 0);
    f[0] = 0x01;             // column 0, row 0
    f[7 * 128 + 127] = 0x80; // column 127, row 63
    f[1 * 128 + 10] = 0x0F;  // column 10, rows 8..11
    data(s, f);
    const std::vector<std::pair<unsigned, unsigned>> expected = {{0, 0},   {10, 8},  {10, 9},
                                                                 {10, 10}, {10, 11}, {127, 63}};
    EXPECT_EQ(lit_pixels(s.glass()), expected);
    EXPECT_EQ(s.unimplemented_count(), 0u);
    EXPECT_EQ(s.violation_count(), 0u);
}

// The two command bytes replace the 0xA1 and 0xC8 of UPRIGHT; the name becomes the suffix of the
// test's name.
struct OrientationCase {
    const char* name;
    uint8_t segment;
    uint8_t scan;
    unsigned x, y; // where GDDRAM column 0, row 0 appears
};

class Ssd1306Orientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(Ssd1306Orientation, remap_and_scan_direction_flip_the_picture) {
    const OrientationCase& c = GetParam();
    Ssd1306 s;
    commands(s, UPRIGHT);
    // Sent before the data, so the pixel is written under the orientation being tested. 0xA0
    // mirrors x (0 becomes 127) and 0xC0 mirrors y (0 becomes 63).
    commands(s, {c.segment, c.scan});
    data(s, frame_with_pixel(0, 0));
    const std::vector<std::pair<unsigned, unsigned>> expected = {{c.x, c.y}};
    EXPECT_EQ(lit_pixels(s.glass()), expected);
}

INSTANTIATE_TEST_SUITE_P(Ssd1306, Ssd1306Orientation,
                         ::testing::Values(OrientationCase{"remapped_both", 0xA1, 0xC8, 0, 0},
                                           OrientationCase{"segment_normal", 0xA0, 0xC8, 127, 0},
                                           OrientationCase{"scan_normal", 0xA1, 0xC0, 0, 63},
                                           OrientationCase{"neither", 0xA0, 0xC0, 127, 63}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AppearanceCase {
    const char* name;
    Bytes cmds;
    size_t lit; // pixels lit with one lit pixel in GDDRAM
};

class Ssd1306Appearance : public ::testing::TestWithParam<AppearanceCase> {};

TEST_P(Ssd1306Appearance, display_state_decides_what_lights) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    data(s, frame_with_pixel(5, 5));
    // These commands come after the pixel is stored, so a case changes how the memory is shown.
    // 0xA5 followed by 0xA4 must bring the one pixel back.
    commands(s, GetParam().cmds);
    EXPECT_EQ(lit_pixels(s.glass()).size(), GetParam().lit);
}

// The glass has 128 * 64 = 8192 pixels, so inversion lights 8191. Multiplex parameter 0x1F means
// 31 + 1 = 32 rows; the stored pixel in row 5 is among them, which leaves 4096 - 1 lit when
// inverted.
INSTANTIATE_TEST_SUITE_P(
    Ssd1306, Ssd1306Appearance,
    ::testing::Values(AppearanceCase{"normal", {0xA6}, 1}, AppearanceCase{"display_off", {0xAE}, 0},
                      AppearanceCase{"charge_pump_off", {0x8D, 0x10}, 0},
                      AppearanceCase{"inverse", {0xA7}, 128 * 64 - 1},
                      AppearanceCase{"entire_display_on", {0xA5}, 128 * 64},
                      AppearanceCase{"entire_display_resumed", {0xA5, 0xA4}, 1},
                      AppearanceCase{"multiplex_32_hides_the_rest", {0xA7, 0xA8, 0x1F}, 128 * 32 - 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ssd1306, contrast_sets_the_brightness_of_lit_pixels) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    data(s, frame_with_pixel(0, 0));
    // UPRIGHT sets contrast 0xFF, hence full brightness here.
    EXPECT_EQ(s.glass().at(0, 0), 255);
    commands(s, {0x81, 0x00});
    EXPECT_EQ(s.glass().at(0, 0), 1) << "contrast 0 is dim, not dark";
}

TEST(Ssd1306, horizontal_addressing_wraps_inside_the_column_and_page_ranges) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    // Limits writing to columns 10 to 12 of pages 2 and 3, six bytes in all, and puts the pointer
    // at the start of both ranges. Bytes 1 to 3 fill page 2, bytes 4 to 6 fill page 3, and the
    // seventh overwrites the first.
    commands(s, {0x21, 10, 12, 0x22, 2, 3});
    data(s, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(s.ram(2, 11), 2);
    EXPECT_EQ(s.ram(2, 12), 3);
    EXPECT_EQ(s.ram(3, 10), 4);
    EXPECT_EQ(s.ram(3, 12), 6);
    EXPECT_EQ(s.ram(2, 10), 7) << "the seventh byte wrapped to the start of both ranges";
    // The cells just past each range must stay untouched.
    EXPECT_EQ(s.ram(2, 13), 0);
    EXPECT_EQ(s.ram(4, 10), 0);
}

TEST(Ssd1306, vertical_addressing_goes_down_the_pages_first) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    // With two pages in the range, the pointer goes from page 0 to page 1 in column 0, then back
    // to page 0 in column 1.
    commands(s, {0x20, 0x01, 0x21, 0, 127, 0x22, 0, 1});
    data(s, {0x11, 0x22, 0x33});
    EXPECT_EQ(s.ram(0, 0), 0x11);
    EXPECT_EQ(s.ram(1, 0), 0x22);
    EXPECT_EQ(s.ram(0, 1), 0x33);
}

TEST(Ssd1306, page_addressing_stays_on_its_page_and_follows_the_start_commands) {
    Ssd1306 s;
    // The column comes in two halves: 0x0E gives the low digit 0xE and 0x17 the high digit 7, so
    // 0x7E = 126. The first two bytes go to columns 126 and 127, and the third replaces the first.
    commands(s, {0x20, 0x02, 0xB3, 0x0E, 0x17}); // page 3, column 0x7E
    data(s, {0xA1, 0xA2, 0xA3});
    EXPECT_EQ(s.ram(3, 127), 0xA2);
    EXPECT_EQ(s.ram(3, 126), 0xA3) << "the third byte wrapped to the page's start column";
    EXPECT_EQ(s.ram(4, 0), 0) << "and not onto the next page";
    EXPECT_EQ(s.ram(3, 0), 0);
}

TEST(Ssd1306, page_mode_commands_do_not_move_the_pointer_in_horizontal_mode) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    // Two bytes leave the pointer at column 2. Had any of the three page-mode commands below moved
    // it, 0x03 would land elsewhere.
    data(s, {0x01, 0x02});
    commands(s, {0xB0, 0x00, 0x10});
    data(s, {0x03});
    EXPECT_EQ(s.ram(0, 2), 0x03);
    EXPECT_EQ(s.page_mode_only(), 3u);
    // The column and page address commands do move it.
    commands(s, {0x21, 0, 127, 0x22, 0, 7});
    data(s, {0x04});
    EXPECT_EQ(s.ram(0, 0), 0x04);
}

TEST(Ssd1306, single_command_control_bytes_interleave_commands_and_data) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    // Co = 1: one command (display off), then a data stream.
    transfer(s, {0x80, 0xAE, 0x40, 0xFF, 0xFF});
    EXPECT_FALSE(s.display_on());
    EXPECT_EQ(s.ram(0, 0), 0xFF);
    EXPECT_EQ(s.ram(0, 1), 0xFF);
    transfer(s, {0x80, 0xAF});
    EXPECT_TRUE(s.display_on());
    EXPECT_EQ(s.violation_count(), 0u);
    // The count was 0 just before, so the violation belongs to this control byte. Whether the
    // command behind it is carried out is not checked.
    transfer(s, {0x01, 0xAE});
    EXPECT_EQ(s.violation_count(), 1u) << "a control byte's low six bits are 0";
}

TEST(Ssd1306, scrolling_is_counted_unimplemented_and_its_parameters_are_skipped) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    // 0x26 takes the six bytes after it as parameters and 0x2F starts the scroll, which makes two
    // unimplemented commands. The final 0xAE shows that decoding picked up again at the right
    // byte.
    commands(s, {0x26, 0x00, 0x00, 0x07, 0x07, 0x00, 0xFF, 0x2F, 0xAE});
    EXPECT_EQ(s.unimplemented_count(), 2u);
    EXPECT_FALSE(s.display_on()) << "the command after the scroll set-up is still decoded";
}

TEST(Ssd1306, invalid_parameters_are_violations) {
    Ssd1306 s;
    // Three bad parameters: addressing mode 3 does not exist, multiplex 0x05 would mean 6 rows
    // where 16 is the minimum, and 0x55 is no charge pump setting. UPRIGHT is not sent, so the
    // values checked below are those from reset.
    commands(s, {0x20, 0x03, 0xA8, 0x05, 0x8D, 0x55});
    EXPECT_EQ(s.violation_count(), 3u);
    EXPECT_EQ(s.addressing_mode(), 2u);
    EXPECT_EQ(s.multiplex(), 64u);
}

TEST(Ssd1306, sequential_com_pins_interleave_the_rows_of_this_panel) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    commands(s, {0xDA, 0x02});
    data(s, frame_with_pixel(0, 32));
    const std::vector<std::pair<unsigned, unsigned>> expected = {{0, 1}};
    EXPECT_EQ(lit_pixels(s.glass()), expected);
}

TEST(Ssd1306, start_line_and_offset_shift_the_picture_up) {
    Ssd1306 s;
    commands(s, UPRIGHT);
    data(s, frame_with_pixel(0, 10));
    // The memory is not rewritten: row 10 shows at 10 - 4 = 6. The next commands put the start
    // line back to 0 before setting offset 2, so the result is 10 - 2 = 8 and the two shifts do
    // not add up.
    commands(s, {0x44}); // start line 4
    EXPECT_EQ(lit_pixels(s.glass()), (std::vector<std::pair<unsigned, unsigned>>{{0, 6}}));
    commands(s, {0x40, 0xD3, 0x02});
    EXPECT_EQ(lit_pixels(s.glass()), (std::vector<std::pair<unsigned, unsigned>>{{0, 8}}));
}

TEST(Ssd1306, glass_listeners_hear_of_changes_only) {
    Ssd1306 s;
    int calls = 0;
    s.on_glass_change([&](const Ssd1306::Glass&) { ++calls; });
    commands(s, UPRIGHT);
    EXPECT_EQ(calls, 0) << "an empty screen switched on still looks dark";
    // The frame has 1024 bytes but one of them changes the picture, hence one call. Sending the
    // same frame again changes nothing.
    data(s, frame_with_pixel(3, 3));
    EXPECT_EQ(calls, 1);
    data(s, frame_with_pixel(3, 3));
    EXPECT_EQ(calls, 1);
    commands(s, {0xAE});
    EXPECT_EQ(calls, 2);
}

// The I2C master model on two pulled-up nets with the screen on the bus, driven as a polling driver
// would in fast mode (CCR 45, DUTY 0, from a 36 MHz PCLK1); both lines recorded edge by edge.
struct WireRig {
    // Interrupt requests are dropped because the rig polls the status register.
    struct NoIrq : IrqSink {
        void set_irq_line(unsigned, bool) override {}
    } irq;
    // Members are built in the order declared: the scheduler, the interrupt sink and the nets must
    // come before the I2C master and the bus, which take them in their initialisers.
    Scheduler sched;
    Net scl{"PB6"}, sda{"PB7"};
    Net::DriverId pin_scl = scl.add_driver("pin"), pin_sda = sda.add_driver("pin");
    I2c i2c{"I2C1", I2c::I2C1_BASE, 31, 32, [] { return 36'000'000u; }, irq, sched};
    I2cBus bus{"i2c1", sched, scl, sda};
    Ssd1306 screen;
    std::vector<std::tuple<cycles_t, bool, bool>> edges; // time, SCL?, level

    WireRig() {
        // Devices on the bus only pull low or let go, so the high level has to come from these
        // pull-ups.
        scl.drive(scl.add_driver("pull-up"), Drive::PULL_UP);
        sda.drive(sda.add_driver("pull-up"), Drive::PULL_UP);
        // Open-drain pins: a high signal releases the net instead of driving it, which lets the
        // screen pull SDA low for its acknowledge.
        i2c.scl().on_change([this](bool l) { scl.drive(pin_scl, l ? Drive::NONE : Drive::LOW); });
        i2c.sda().on_change([this](bool l) { sda.drive(pin_sda, l ? Drive::NONE : Drive::LOW); });
        i2c.attach(&scl, &sda);
        bus.attach(screen);
        // Both lines go into one list, which keeps their edges in time order. The recorders are
        // attached after the pull-ups have raised the lines, so vcd() states the high starting
        // level itself.
        scl.on_change([this](bool l) { edges.emplace_back(sched.time(), true, l); });
        sda.on_change([this](bool l) { edges.emplace_back(sched.time(), false, l); });
        i2c.bus_write(I2c::CR2, 4, 36);
        // Set while the peripheral is still disabled, as CCR and TRISE require; send() enables it.
        // With DUTY 0, SCL is low for 2 * 45 and high for 45 cycles of 36 MHz, which is 2.5 us and
        // 1.25 us.
        i2c.bus_write(I2c::CCR, 4, I2c::CCR_FS | 45);
        i2c.bus_write(I2c::TRISE, 4, 12);
    }
    // Callers check first that an event is pending, since the clock jumps straight to it.
    void step() {
        sched.advance_to(sched.next_event());
        sched.run_due();
    }
    // Returns once any bit of the mask is set, or when no events are left, so the caller must look
    // at the result if the flag may not come. The closing bus read of SR1 is needed: it is the
    // first half of the sequences that clear SB and ADDR.
    uint32_t wait(uint32_t mask) {
        while (!(i2c.sr1() & mask) && sched.next_event() != NEVER) {
            step();
        }
        return i2c.bus_read(I2c::SR1, 4);
    }
    // One write transaction to 0x3C.
    void send(const Bytes& bytes) {
        i2c.bus_write(I2c::CR1, 4, I2c::CR1_PE | I2c::CR1_START);
        wait(I2c::SR1_SB);
        // The 7-bit address 0x3C shifted left by one, with the low bit 0 for a write.
        i2c.bus_write(I2c::DR, 4, 0x78);
        // AF is in the mask so that a refused address ends the wait and fails here.
        ASSERT_TRUE(wait(I2c::SR1_ADDR | I2c::SR1_AF) & I2c::SR1_ADDR);
        // Reading SR2 after SR1 clears ADDR; until then the master holds the clock and sends no
        // data.
        i2c.bus_read(I2c::SR2, 4);
        for (uint8_t b : bytes) {
            wait(I2c::SR1_TXE);
            i2c.bus_write(I2c::DR, 4, b);
        }
        // BTF tells that the last byte has left the shift register and none is waiting, so the
        // stop follows the whole transfer.
        wait(I2c::SR1_BTF);
        i2c.bus_write(I2c::CR1, 4, I2c::CR1_PE | I2c::CR1_STOP);
        // The hardware clears STOP when the stop condition has been sent.
        while ((i2c.cr1() & I2c::CR1_STOP) && sched.next_event() != NEVER) {
            step();
        }
        // Leaves the bus idle for 10 us, running whatever falls due in that time, so that a
        // following send() starts on a free bus.
        const cycles_t idle = sched.now() + ticks_from_us(10);
        while (sched.next_event() <= idle) {
            step();
        }
        sched.advance_to(idle);
    }
    // The lines as a Value Change Dump, in ns.
    std::string vcd() const {
        std::string out = "$timescale 1 ns $end\n$scope module board $end\n$var wire 1 ! scl $end\n"
                          "$var wire 1 \" sda $end\n$upscope $end\n$enddefinitions $end\n#0\n1!\n1\"\n";
        cycles_t last = 0;
        for (const auto& [t, is_scl, level] : edges) {
            // A tick is 1/72 us. Adding 36, half the divisor, rounds to the nearest ns: tick 100
            // becomes 1389.
            const cycles_t ns = (t * 1000 + 36) / 72;
            // Edges that round to the same ns share one time stamp. Starting from 0 matches the #0
            // already in the header.
            if (ns != last) {
                out.append("#").append(std::to_string(ns)).append("\n");
                last = ns;
            }
            out.append(level ? "1" : "0").append(is_scl ? "!" : "\"").append("\n");
        }
        // A last time stamp 10 us later gives the final levels a duration.
        out.append("#").append(std::to_string(last + 10000)).append("\n");
        return out;
    }
};

Bytes test_frame() {
    Bytes frame(1024);
    for (size_t i = 0; i < frame.size(); ++i) {
        // 37 is odd, so 256 bytes in a row all differ, and the same column one page on differs in
        // bit 7. Data shifted by a column or a page therefore shows.
        frame[i] = uint8_t(i * 37 + 11);
    }
    return frame;
}

TEST(Ssd1306, frame_over_the_wire_from_the_i2c_master) {
    WireRig w;
    Bytes init = UPRIGHT;
    init.insert(init.begin(), 0x00);
    w.send(init);
    Bytes frame = test_frame();
    // Forgets the clock times measured during the set-up, so the minima below cover the frame
    // alone.
    w.bus.clear_timing();
    frame.insert(frame.begin(), 0x40);
    w.send(frame);
    EXPECT_EQ(w.screen.data_bytes(), 1024u);
    for (unsigned y = 0; y < 64; ++y) {
        for (unsigned x = 0; x < 128; ++x) {
            // The 1 skips the control byte now at the front of the vector.
            const bool expected = (frame[1 + (y / 8) * 128 + x] >> (y % 8)) & 1;
            ASSERT_EQ(w.screen.glass().lit(x, y), expected) << x << "," << y;
        }
    }
    // The fast-mode minima of the I2C-bus standard: tLOW 1.3 us, tHIGH 0.6 us.
    EXPECT_GE(w.bus.min_scl_low(), cycles_t(1.3 * 72));
    // The cast cuts 43.2 ticks to 43; the programmed high time of 1.25 us is 90 ticks.
    EXPECT_GE(w.bus.min_scl_high(), cycles_t(0.6 * 72));
    EXPECT_EQ(w.i2c.violation_count(), 0u);
    EXPECT_EQ(w.screen.violation_count() + w.screen.unimplemented_count(), 0u);
}

// sigrok's I2C decoder, an independent judge, reads the transfer off the recorded lines.
TEST(Ssd1306, sigrok_decodes_start_address_control_byte_data_and_stop) {
    // The screen gets no set-up and stays dark, as this test looks at the bus lines alone.
    WireRig w;
    Bytes frame = test_frame();
    frame.resize(64);
    frame.insert(frame.begin(), 0x40);
    w.send(frame);
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qx_i2c_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string vcd = (dir / "bus.vcd").string();
    {
        FILE* f = std::fopen(vcd.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string text = w.vcd();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // One sample is kept per 50 ns, which still leaves 25 in a 1.25 us high phase. Error output is
    // merged in, so it appears in the failure message and would also break the exact comparison.
    const std::string cmd =
        "sigrok-cli -I vcd:downsample=50 -i " + vcd +
        " -P i2c:scl=scl:sda=sda -A i2c=start:repeat-start:stop:address-write:data-write 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    // Removed before the checks, so a decoding failure leaves no files behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(status, 0) << out;
    std::string expected = "i2c-1: Start\ni2c-1: Write\ni2c-1: Address write: 3C\ni2c-1: Data write: 40\n";
    // Starts at 1 because the control byte 0x40 is already in the text above.
    for (size_t i = 1; i < frame.size(); ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "i2c-1: Data write: %02X\n", frame[i]);
        expected += line;
    }
    expected += "i2c-1: Stop\n";
    EXPECT_EQ(out, expected);
}

// --- the pictures of the glass ------------------------------------------------------------------------

Ssd1306::Glass checker_glass() {
    Ssd1306::Glass g;
    for (unsigned y = 0; y < 64; ++y) {
        for (unsigned x = 0; x < 128; ++x) {
            // Tiles are 3 pixels wide and 5 high: (0, 0) is lit, (3, 0) is dark and (3, 5) is lit
            // again. The unequal sides make swapped axes visible.
            if ((x / 3 + y / 5) % 2 == 0 || (x == 127 && y == 63)) {
                g.pixel[y * 128 + x] = (x == 5 && y == 0) ? 128 : 255;
            }
        }
    }
    return g;
}

TEST(Screen, png_decodes_back_to_the_glass_pixel_by_pixel) {
    const Ssd1306::Glass g = checker_glass();
    const std::string path =
        (std::filesystem::temp_directory_path() / ("qx_screen_" + std::to_string(::getpid()) + ".png"))
            .string();
    std::string error;
    // Each glass pixel becomes a 3 by 3 square. The colour's three channels differ, so a swapped
    // order would be noticed.
    ASSERT_TRUE(write_screen_png(path, g, &error, 3, 0x40C0FF)) << error;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    // Set after the header is read and before the buffer is sized: libpng then converts to 8-bit
    // RGB, and PNG_IMAGE_SIZE depends on the format.
    image.format = PNG_FORMAT_RGB;
    ASSERT_EQ(image.width, 128u * 3);
    ASSERT_EQ(image.height, 64u * 3);
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    std::filesystem::remove(path);
    for (unsigned y = 0; y < image.height; ++y) {
        for (unsigned x = 0; x < image.width; ++x) {
            // Dividing by 3 maps all nine pixels of a square back to the glass pixel they came
            // from.
            const uint8_t level = g.at(x / 3, y / 3);
            const uint8_t* p = &rgb[(y * image.width + x) * 3];
            ASSERT_EQ(p[0], 0x40 * level / 255) << x << "," << y;
            ASSERT_EQ(p[1], 0xC0 * level / 255) << x << "," << y;
            ASSERT_EQ(p[2], 0xFF * level / 255) << x << "," << y;
        }
    }
}

TEST(Screen, png_to_an_unwritable_place_fails_with_a_reason) {
    std::string error;
    EXPECT_FALSE(write_screen_png("/nonexistent-dir/screen.png", Ssd1306::Glass{}, &error));
    EXPECT_NE(error.find("screen.png"), std::string::npos);
}

TEST(Screen, terminal_art_uses_half_blocks_two_rows_per_line) {
    Ssd1306::Glass g;
    g.pixel[0] = 255;                    // (0, 0): upper half
    g.pixel[1 * 128 + 1] = 255;          // (1, 1): lower half
    g.pixel[2] = g.pixel[128 + 2] = 255; // (2, 0) and (2, 1): full block
    const std::string art = screen_art(g, "\n");
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last newline is dropped, so the bottom frame line counts only if it ends in
    // one.
    for (size_t nl; (nl = art.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(art.substr(start, nl - start));
    }
    ASSERT_EQ(lines.size(), 34u); // frame, 32 lines, frame
    // Lengths are in UTF-8 bytes: 3 for the border, 9 for the three block characters and 1 for the
    // space.
    EXPECT_EQ(lines[1].substr(0, 3 + 9 + 1), "\u2502\u2580\u2584\u2588 ");
    EXPECT_EQ(lines[2], "\u2502" + std::string(128, ' ') + "\u2502");
}

} // namespace
} // namespace qxsim
