// The screen as the real image draws it on the virtual board: the start-up splash and the resting
// screen compared pixel by pixel with their layout, the frame transfer decoded from the lines, the
// bus timing, and boards whose screen fails (no acknowledge, a clock held low for good, a stuck
// SDA, the line-filter fault of the part).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/devices/i2c_target.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/mcu/i2c.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

using qxsim::Ssd1306;
using Picture = std::vector<std::string>; // 64 rows of 128 characters, '#' lit

// Copies the glass into text rows so that a picture kept by a test stays as it was when the screen
// changes later. All pixels start dark and the lit ones are set; the index is row first, p[y][x].
Picture picture_of(const Ssd1306::Glass& glass) {
    Picture p(Ssd1306::HEIGHT, std::string(Ssd1306::WIDTH, '.'));
    for (unsigned y = 0; y < Ssd1306::HEIGHT; ++y) {
        for (unsigned x = 0; x < Ssd1306::WIDTH; ++x) {
            if (glass.lit(x, y)) {
                p[y][x] = '#';
            }
        }
    }
    return p;
}

// Returns an empty string when each wanted row is matched, so the tests compare the result with ""
// and a failure prints just the rows that differ, got above want.
std::string differences(const Picture& got, const Picture& want) {
    std::string out;
    for (size_t y = 0; y < want.size(); ++y) {
        // The size check has to come first: a picture with too few rows is then reported as an
        // empty row instead of being read past its end.
        if (y >= got.size() || got[y] != want[y]) {
            out += "row " + std::to_string(y) + "\n  got  " + (y < got.size() ? got[y] : "") + "\n  want " +
                   want[y] + "\n";
        }
    }
    return out;
}

// The blank frame, used both as a picture expected on the glass and, through frame_bytes, as
// expected bus data.
const Picture dark(Ssd1306::HEIGHT, std::string(Ssd1306::WIDTH, '.'));

// The start-up screen of a light board of hardware version 0: the product name as the title, then
// flavour, hardware version and firmware date in the 6 x 10 font with their bottom rows on 28, 40
// and 52, and the web address centred on the bottom row in the 5 x 8 font.
const Picture splash_light = {
    // clang-format off
    "................................................................................................................................",
    "................................................................................................................................",
    "...#####........................................................................................................................",
    "..#.....#.......................................................................................................................",
    "..#.....#.......................................................................................................................",
    "..#.....#...#....#.....#####....#..###....#.....#....#####....#.....#...........................................................",
    "..#.....#...#....#....#.....#....##...#...#.....#...#.....#....#...#............................................................",
    "..#.....#...#....#....#.....#....#....#....#...#....#.....#.....#.#.............................................................",
    "..#.....#...#....#....#.....#....#.........#...#....#######......#..............................................................",
    "..#.#...#...#....#....#.....#....#..........#.#.....#...........#.#.............................................................",
    "..#..#..#...#....#....#.....#....#..........#.#.....#..........#...#............................................................",
    "...#####.....####.#....#####.....#...........#.......#####....#.....#...........................................................",
    "......#.........................................................................................................................",
    ".......##.......................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "...##....##...................##......#...........#.......#.....................................................................",
    "..#..#....#......#.............#..................#.......#.....................................................................",
    "..#.......#.....###............#.....##.....####..#.##...####...................................................................",
    ".####.....#......#.............#......#....#...#..##..#...#.....................................................................",
    "..#.......#....................#......#....#...#..#...#...#.....................................................................",
    "..#.......#......#.............#......#.....####..#...#...#..#..................................................................",
    "..#......###....###...........###....###.......#..#...#....##...................................................................",
    ".................#.........................#...#................................................................................",
    "............................................###.................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    ".#.............................#................................................................................................",
    ".#...............#............#.#...............................................................................................",
    ".#.##...#...#...###..........#...#..............................................................................................",
    ".##..#..#...#....#...........#...#..............................................................................................",
    ".#...#..#.#.#................#...#..............................................................................................",
    ".#...#..#.#.#....#............#.#...............................................................................................",
    ".#...#...#.#....###............#................................................................................................",
    ".................#..............................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "...##.........................###.....#......#.....###............#.....###............#......#.................................",
    "..#..#...........#...........#...#...#.#....##....#...#..........#.#...#...#..........##.....##.................................",
    "..#.....#...#...###..............#..#...#..#.#....#...#.........#...#..#...#.........#.#....#.#.................................",
    ".####...#...#....#.............##...#...#....#.....###...#####..#...#...###...#####....#......#.................................",
    "..#.....#.#.#.................#.....#...#....#....#...#.........#...#..#...#...........#......#.................................",
    "..#.....#.#.#....#...........#.......#.#.....#....#...#..........#.#...#...#...........#......#.................................",
    "..#......#.#....###..........#####....#....#####...###............#.....###..........#####..#####...............................",
    ".................#..............................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    ".................................................................................................##.............................",
    "..................................................................................................#.............................",
    "...................###..#..#...##...#.#....#.#...##...#..#.........##...#..#...###..##.#..###.....#....##.......................",
    "..................#..#..#..#..#..#..##.#...#.#..#.##...##.........#.##...##...#..#..#.#.#.#..#....#...#.##......................",
    "...................###..#..#..#..#..#......#.#..##.....##.....#...##.....##...#..#..#.#.#.###.....#...##........................",
    ".....................#...###...##...#.......#....##...#..#...###...##...#..#...###..#.#.#.#......###...##.......................",
    ".....................#........................................#...........................#.....................................",
    // clang-format on
};

// The resting mode: "HiZ" as the title; the I/O connector with pin 1 (GND) top right, pin 2 (5V)
// below it, pins 3 and 4 (3V3, LV) to their left and a cross on each of the six signal pins.
const Picture hiz_io = {
    // clang-format off
    "................................................................................................................................",
    "................................................................................................................................",
    "..#.....#.....##......#######...................................................................................................",
    "..#.....#...................#...................................................................................................",
    "..#.....#..................#....................................................................................................",
    "..#.....#....###..........#.....................................................................................................",
    "..#######......#.........#......................................................................................................",
    "..#.....#......#........#.......................................................................................................",
    "..#.....#......#.......#........................................................................................................",
    "..#.....#......#......#.........................................................................................................",
    "..#.....#......#......#.........................................................................................................",
    "..#.....#....#####....#######...................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "................................................................................................................................",
    "####################################################........................####################################################",
    "####################################################........................####################################################",
    "##............................................................................................................................##",
    "##....#..................#....#..................#....#..................#....................................................##",
    "##.....#................#......#................#......#................#.....................................................##",
    "##......#..............#........#..............#........#..............#......................................................##",
    "##.......#............#..........#............#..........#............#.......................................................##",
    "##........#..........#............#..........#............#..........#........................................................##",
    "##.........#........#..............#........#..............#........#.........................................................##",
    "##..........#......#................#......#................#......#..........................................................##",
    "##...........#....#..................#....#..................#....#...........#####..#...#..#####......###...#...#..####......##",
    "##............#..#....................#..#....................#..#................#..#...#......#.....#...#..#...#...#..#.....##",
    "##.............##......................##......................##................#...#...#.....#......#......##..#...#..#.....##",
    "##.............##......................##......................##...............##....#.#.....##......#......#.#.#...#..#.....##",
    "##............#..#....................#..#....................#..#................#...#.#.......#.....#..##..#..##...#..#.....##",
    "##...........#....#..................#....#..................#....#...........#...#...#.#...#...#.....#...#..#...#...#..#.....##",
    "##..........#......#................#......#................#......#...........###.....#.....###.......###...#...#..####......##",
    "##.........#........#..............#........#..............#........#.........................................................##",
    "##........#..........#............#..........#............#..........#........................................................##",
    "##.......#............#..........#............#..........#............#.......................................................##",
    "##......#..............#........#..............#........#..............#......................................................##",
    "##.....#................#......#................#......#................#.....................................................##",
    "##....#..................#....#..................#....#..................#....................................................##",
    "##............................................................................................................................##",
    "##............................................................................................................................##",
    "##....#..................#....#..................#....#..................#....................................................##",
    "##.....#................#......#................#......#................#.....................................................##",
    "##......#..............#........#..............#........#..............#......................................................##",
    "##.......#............#..........#............#..........#............#.......................................................##",
    "##........#..........#............#..........#............#..........#........................................................##",
    "##.........#........#..............#........#..............#........#.........................................................##",
    "##..........#......#................#......#................#......#..........................................................##",
    "##...........#....#..................#....#..................#....#..............#......#...#............#####..#...#.........##",
    "##............#..#....................#..#....................#..#...............#......#...#............#......#...#.........##",
    "##.............##......................##......................##................#......#...#............#.##...#...#.........##",
    "##.............##......................##......................##................#.......#.#.............##..#...#.#..........##",
    "##............#..#....................#..#....................#..#...............#.......#.#.................#...#.#..........##",
    "##...........#....#..................#....#..................#....#..............#.......#.#.............#...#...#.#..........##",
    "##..........#......#................#......#................#......#.............#####....#...............###.....#...........##",
    "##.........#........#..............#........#..............#........#.........................................................##",
    "##........#..........#............#..........#............#..........#........................................................##",
    "##.......#............#..........#............#..........#............#.......................................................##",
    "##......#..............#........#..............#........#..............#......................................................##",
    "##.....#................#......#................#......#................#.....................................................##",
    "##....#..................#....#..................#....#..................#....................................................##",
    "##............................................................................................................................##",
    "################################################################################################################################",
    "################################################################################################################################",
    // clang-format on
};

// What happened on SCL and SDA, decoded from the lines alone: transactions of bytes, each with
// whether the receiver acknowledged it.
struct WireByte {
    // The eight bits as sent, most significant first. In the first byte of a transaction this is
    // the 7-bit address shifted left with the read/write bit at the bottom, so address 0x3C
    // written to appears as 0x78.
    uint8_t value;
    // True when SDA was low at the ninth clock, which is how a receiver acknowledges.
    bool ack;
};
struct Transaction {
    cycles_t start;
    // Complete bytes in bus order, the address byte included, so the payload of a data transfer
    // starts at index 2, after the address and the control byte.
    std::vector<WireByte> bytes;
    // Stays false when a repeated start follows without a stop, which lets a test tell separately
    // ended transactions from chained ones.
    bool stopped = false;
};

// A passive listener on two nets that rebuilds the I2C traffic without asking the I2C peripheral
// or the screen model. SDA edges open and close transactions, SCL edges clock the bits in and
// supply the timing. The callbacks hold a pointer to this object, so it must stay in place for as
// long as the board is run.
class Wire {
  public:
    // Create it once the board exists and before the firmware is run: traffic that has already
    // passed is not recovered, and a start missed here would leave the bytes after it undecoded.
    Wire(qxsim::QuorvexBoard& board, const char* scl, const char* sda)
        : board_(board), scl_(board.net(scl)), sda_(board.net(sda)) {
        scl_.on_change([this](bool level) { on_scl(level); });
        sda_.on_change([this](bool level) { on_sda(level); });
    }
    const std::vector<Transaction>& transactions() const { return transactions_; }
    // SCL periods (rising edge to rising edge) and high / low times inside transactions.
    const std::vector<cycles_t>& periods() const { return periods_; }
    // The shortest times seen so far, in core cycles. Both read NEVER until a matching edge has
    // arrived inside a transaction.
    cycles_t min_low() const { return min_low_; }
    cycles_t min_high() const { return min_high_; }

  private:
    // A rising edge ends a low phase, completes a period and samples one bit; a falling edge ends
    // a high phase. Outside a transaction the edge is merely time-stamped.
    void on_scl(bool level) {
        const cycles_t now = board_.now();
        if (in_transaction_) {
            if (level) {
                // scl_edge_ still holds the falling edge before this one, since it is updated
                // last, so the difference is the low time that has just ended.
                min_low_ = std::min(min_low_, now - scl_edge_);
                // Zero means that no clock has risen since the start condition. The first clock
                // therefore gives no period, and the pause before a transaction never counts as
                // one.
                if (last_rise_ != 0) {
                    periods_.push_back(now - last_rise_);
                }
                last_rise_ = now;
                // Data is sampled while SCL is high: at its rising edge.
                shift_ = (shift_ << 1) | (sda_.level() ? 1u : 0u);
                // Eight data bits and the acknowledge make nine clocks per byte.
                if (++bits_ == 9) {
                    // The acknowledge is the lowest of the nine bits. An acknowledged 0x78 leaves
                    // 0xF0 in shift_: shifted right once it gives 0x78, and bit 0 clear means
                    // acknowledged. A refused one leaves 0xF1, with the same value and ack false.
                    transactions_.back().bytes.push_back({uint8_t(shift_ >> 1), (shift_ & 1) == 0});
                    bits_ = 0;
                    shift_ = 0;
                }
            } else {
                // The first falling edge after a start measures the idle time before the start as
                // well. That can only be longer than a clock's high phase, so it does not spoil a
                // minimum.
                min_high_ = std::min(min_high_, now - scl_edge_);
            }
        }
        // Updated on edges outside transactions too; otherwise the first measurement after a start
        // would reach back to the previous transaction.
        scl_edge_ = now;
    }
    // The nets' own levels, not the last ones seen here: a device that lets SDA go on the falling
    // SCL edge may be told about that edge before this listener is.
    void on_sda(bool level) {
        // SDA may change freely while SCL is low, as that is ordinary data. An edge has a meaning
        // of its own here only while SCL is high.
        const bool scl_high = scl_.level();
        // A falling SDA opens a new transaction even when the last one had no stop; the earlier
        // entry then keeps stopped false.
        if (scl_high && !level) { // start or repeated start
            transactions_.push_back({board_.now(), {}, false});
            in_transaction_ = true;
            // The clock that rises ahead of a stop or repeated start has already pushed one stray
            // bit into shift_. Without this reset the first byte of the next transaction would be
            // decoded one bit out of step.
            bits_ = 0;
            shift_ = 0;
            // Drops the last clock of the previous transaction, so that the gap between two
            // transactions does not enter periods_.
            last_rise_ = 0;
        } else if (scl_high && level && in_transaction_) { // stop
            // The in_transaction_ condition matters: SDA rising on an idle bus, with no start
            // seen, must not touch back() of a list that may be empty.
            transactions_.back().stopped = true;
            in_transaction_ = false;
        }
    }

    qxsim::QuorvexBoard& board_;
    qxsim::Net& scl_;
    qxsim::Net& sda_;
    // Set by a start and cleared by a stop. While it is set, transactions_ has at least one entry,
    // which on_scl relies on when it calls back().
    bool in_transaction_ = false;
    // Bits collected of the current byte, 0 to 8 between clock edges; the ninth completes the byte
    // and returns it to 0.
    unsigned bits_ = 0;
    // The bits themselves, the newest at the bottom. Cleared with bits_ so that it never holds
    // more than nine bits.
    unsigned shift_ = 0;
    // Time of the latest SCL edge in either direction, the reference for both low and high times.
    cycles_t scl_edge_ = 0;
    // Time of the latest rising edge within the current transaction, with 0 standing for none yet.
    cycles_t last_rise_ = 0;
    // NEVER is the starting value for the two minima, so that the first measured phase replaces
    // it.
    cycles_t min_low_ = qxsim::NEVER;
    cycles_t min_high_ = qxsim::NEVER;
    std::vector<cycles_t> periods_;
    std::vector<Transaction> transactions_;
};

// Fixture that records what a viewer would see. The board calls back on each change of the glass,
// and a test runs the board first and then examines the sequence.
class SystemScreenPicture : public BoardTest {
  protected:
    // Powers the board on and keeps every picture the glass shows, with its time.
    void power_on_recording(bool light = true) {
        // The board has to be powered before its screen can be asked for. The listener goes on
        // before the tests run to the prompt, so that the splash is not missed.
        power_on(light);
        // A fatal failure returns from this helper alone and not from the calling test; it is here
        // to keep the next line from using a null pointer.
        ASSERT_NE(board().screen(), nullptr);
        board().screen()->on_glass_change([this](const Ssd1306::Glass& glass) {
            // The picture and its time are pushed in the same callback, so pictures_[i] and
            // times_[i] always belong together.
            pictures_.push_back(picture_of(glass));
            times_.push_back(board().now());
        });
    }
    // In the order shown. Tests that care about a later change clear it first, as the quit test
    // does.
    std::vector<Picture> pictures_;
    // Board time in cycles for each entry of pictures_, compared with values from ticks_from_ms.
    std::vector<cycles_t> times_;
};

// Checks the order, content and timing of what becomes visible during the boot. The sizes are
// asserted first because the lines after them index the recordings.
TEST_F(SystemScreenPicture, SplashShowsForHalfASecondThenTheRestingScreen) {
    power_on_recording();
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    // The splash; dark while the blank frame of the mode switch is written; the resting screen.
    ASSERT_EQ(pictures_.size(), 3u);
    EXPECT_EQ(differences(pictures_[0], splash_light), "");
    EXPECT_EQ(differences(pictures_[1], dark), "");
    EXPECT_EQ(differences(pictures_[2], hiz_io), "");
    // Measured from the splash appearing to the glass going dark, not to the resting screen
    // appearing, which comes later by the time of the blank frame and the next one.
    EXPECT_GE(times_[1] - times_[0], ticks_from_ms(500));
    // The margin of 20 ms is shorter than one frame on the bus: 1026 bytes x 9 clocks x 3.75 us is
    // about 34.6 ms. The bound thus also requires the glass to go dark when the update begins, not
    // after its data has been sent.
    EXPECT_LT(times_[1] - times_[0], ticks_from_ms(520));
    EXPECT_TRUE(board().screen()->display_on());
    // The recording holds the glass as of its last change; reading it once more shows the same
    // picture standing at the prompt.
    EXPECT_EQ(differences(picture_of(board().screen()->glass()), hiz_io), "");
}

// The resting screen is already showing when the command is given, so the redraw is proved by the
// changes on the way: dark first, then the same picture again.
TEST_F(SystemScreenPicture, QuitRedrawsTheRestingScreen) {
    power_on_recording();
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    // Forgets the pictures of the boot, so that the count below covers the command alone.
    pictures_.clear();
    command("quit");
    // Leaves ample time for two frames of about 35 ms each.
    board().run_for(ticks_from_ms(200));
    ASSERT_EQ(pictures_.size(), 2u);
    EXPECT_EQ(differences(pictures_[0], dark), "");
    EXPECT_EQ(differences(pictures_[1], hiz_io), "");
}

// GDDRAM holds the frame as the controller lays it out: page p, column x, bit n = row 8p + n.
std::vector<uint8_t> frame_bytes(const Picture& p) {
    // 128 columns x 64 rows / 8 rows per byte = 1024 bytes, all dark to begin with.
    std::vector<uint8_t> bytes(1024, 0);
    for (unsigned y = 0; y < 64; ++y) {
        for (unsigned x = 0; x < 128; ++x) {
            if (p[y][x] == '#') {
                // For example, the lit pixel at column 6 of row 12 in the splash: 12 / 8 = 1, so
                // byte 1 x 128 + 6 = 134, and 12 % 8 = 4, so bit 4, value 0x10. The OR keeps the
                // other rows already set in that byte.
                bytes[(y / 8) * 128 + x] |= uint8_t(1u << (y % 8));
            }
        }
    }
    return bytes;
}

// Takes the boot apart as seen on the wires: one set-up transaction and four updates of four
// transactions each, 17 in all. An update split into several data transfers would already fail the
// count.
TEST_F(SystemScreenPicture, EachUpdateIsTheWholeFrameInOneTransaction) {
    power_on();
    // Attached between power-on and the run to the prompt, so that the set-up transaction is the
    // first one decoded.
    Wire wire(board(), "PB6", "PB7");
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    // A reference to the listener's own list. The pointers taken into it below stay valid because
    // the board is not run again in this test.
    const auto& t = wire.transactions();
    // Set-up: the command stream. Then per update: display off, start position, data, display on.
    ASSERT_EQ(t.size(), 1u + 4u * 4u);
    const std::vector<uint8_t> init = {0x78, 0x00, 0xAE, 0xA8, 0x3F, 0xD3, 0x00, 0xA1, 0xC8,
                                       0xDA, 0x12, 0x40, 0x81, 0xFF, 0xA6, 0xD5, 0xF0, 0xD9,
                                       0x22, 0xDB, 0x20, 0x8D, 0x14, 0x20, 0x00};
    // Fatal, because the loop below indexes the decoded bytes by the length of the expected list.
    ASSERT_EQ(t[0].bytes.size(), init.size());
    for (size_t i = 0; i < init.size(); ++i) {
        EXPECT_EQ(t[0].bytes[i].value, init[i]) << "byte " << i;
        EXPECT_TRUE(t[0].bytes[i].ack) << "byte " << i;
    }
    // These lists begin with the address byte, as the decoded transactions do, and can be compared
    // with them directly.
    const std::vector<uint8_t> off = {0x78, 0x80, 0xAE}, on = {0x78, 0x80, 0xAF};
    const std::vector<uint8_t> position = {0x78, 0x00, 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07};
    // Four frames cross the bus although the glass reports three pictures: the blank one written
    // at set-up changes nothing on a screen that is still dark.
    const std::vector<std::vector<uint8_t>> contents = {frame_bytes(dark), frame_bytes(splash_light),
                                                        frame_bytes(dark), frame_bytes(hiz_io)};
    for (size_t u = 0; u < 4; ++u) {
        // The first of the four transactions of update u, after the set-up at index 0. For u = 2
        // it is t[9], so the parts are t[9] to t[12].
        const Transaction* parts = &t[1 + 4 * u];
        for (size_t k = 0; k < 4; ++k) {
            // A repeated start between two parts would give the right bytes but leave this false;
            // each part has to end with its own stop.
            EXPECT_TRUE(parts[k].stopped) << "update " << u << " part " << k;
        }
        // Drops the acknowledge bits, so that a transaction can be compared with a plain byte
        // list.
        auto values = [](const Transaction& tr) {
            std::vector<uint8_t> v;
            for (const WireByte& b : tr.bytes) {
                v.push_back(b.value);
            }
            return v;
        };
        EXPECT_EQ(values(parts[0]), off) << "update " << u;
        EXPECT_EQ(values(parts[1]), position) << "update " << u;
        EXPECT_EQ(values(parts[3]), on) << "update " << u;
        // Start, 0x78 (0x3C writing), the control byte 0x40, 1024 data bytes, stop.
        const Transaction& data = parts[2];
        // Fatal, since the lines below read the first two bytes and then erase them; a shorter
        // transaction would be accessed beyond its end.
        ASSERT_EQ(data.bytes.size(), 2u + 1024u) << "update " << u;
        EXPECT_EQ(data.bytes[0].value, 0x78);
        EXPECT_EQ(data.bytes[1].value, 0x40);
        std::vector<uint8_t> payload = values(data);
        // Removes the address and control bytes, so that index 0 of the payload is page 0, column
        // 0, as in frame_bytes.
        payload.erase(payload.begin(), payload.begin() + 2);
        EXPECT_EQ(payload, contents[u]) << "update " << u;
        for (const WireByte& b : data.bytes) {
            // Fatal so that a screen that stops answering gives one failure instead of up to a
            // thousand.
            ASSERT_TRUE(b.ack);
        }
    }
    // The screen's own count, 4096 for four frames, confirms what the wires show. It equals the
    // frame data exactly, so control and command bytes are not part of it.
    EXPECT_EQ(board().screen()->data_bytes(), 4u * 1024u);
}

// Measures the clock the firmware's register settings really produce, on the wires. Times are in
// cycles of the 72 MHz core clock, so dividing by 72 gives microseconds.
TEST_F(SystemScreenPicture, SclRunsInFastModeWithinTheBusLimits) {
    power_on();
    Wire wire(board(), "PB6", "PB7");
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    // DUTY 0 and CCR 45 on the 36 MHz bus: low 2 x 45, high 45 periods, 3.75 us, about 267 kHz.
    std::vector<cycles_t> periods = wire.periods();
    // Guards the median and front() below against an empty list. A single frame already yields
    // more than 9000 periods.
    ASSERT_GT(periods.size(), 1000u);
    // Sorting puts the median in the middle and the shortest period at the front; the order in
    // time is not needed any more.
    std::sort(periods.begin(), periods.end());
    // The median is not moved by the occasional long period, such as a pause between bytes. The
    // nominal 3.75 us is 270 cycles.
    const double median_us = double(periods[periods.size() / 2]) / 72.0;
    // 1000 divided by a period in microseconds gives kilohertz: 1000 / 3.75 = 266.7.
    EXPECT_NEAR(1e3 / median_us, 266.7, 4.0) << "kHz";
    // Fast-mode limits of the I2C-bus standard: at most 400 kHz, low at least 1.3 us, high at
    // least 0.6 us.
    EXPECT_GE(double(periods.front()) / 72.0, 2.5);
    // By the settings above the low phase is 90 / 36 = 2.5 us and the high phase 45 / 36 = 1.25
    // us, so both limits are met with room to spare. The shortest phase is checked, not the
    // typical one.
    EXPECT_GE(double(wire.min_low()) / 72.0, 1.3);
    EXPECT_GE(double(wire.min_high()) / 72.0, 0.6);
    // The bus model keeps minima of its own; they are held to the same limits, independently of
    // the listener.
    EXPECT_GE(double(board().i2c1_bus().min_scl_low()) / 72.0, 1.3);
    EXPECT_GE(double(board().i2c1_bus().min_scl_high()) / 72.0, 0.6);
}

// Compares two outputs of the same firmware: the flavour in the console banner decides which
// splash is expected, so the two cannot disagree unnoticed.
TEST_F(SystemScreenPicture, SplashNamesTheFlavourTheBannerNames) {
    power_on_recording(false);
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    ASSERT_GE(pictures_.size(), 1u);
    const bool full = output().find("(full)") != std::string::npos;
    // With neither word in the banner the expected picture would silently fall back to the light
    // one, so the test stops here instead.
    ASSERT_TRUE(full || output().find("(light)") != std::string::npos);
    // On a full board "fl: full" instead of "fl: light"; every other row as on a light board.
    const std::vector<std::string> flavour_rows = {
        // clang-format off
        "...##....##....................##...........##.....##...........................................................................",
        "..#..#....#......#............#..#...........#......#...........................................................................",
        "..#.......#.....###...........#.....#...#....#......#...........................................................................",
        ".####.....#......#...........####...#...#....#......#...........................................................................",
        "..#.......#...................#.....#...#....#......#...........................................................................",
        "..#.......#......#............#.....#..##....#......#...........................................................................",
        "..#......###....###...........#......##.#...###....###..........................................................................",
        ".................#..............................................................................................................",
        "................................................................................................................................",
        // clang-format on
    };
    Picture want = splash_light;
    if (full) {
        // Replaces rows 20 to 28. The last of the nine rows is blank but needed: on a light board
        // row 28 holds the foot of the "g" in "light", which "full" does not have.
        std::copy(flavour_rows.begin(), flavour_rows.end(), want.begin() + 20);
    }
    EXPECT_EQ(differences(pictures_[0], want), "");
}

// sigrok-cli's I2C decoder, a judge of its own, over PB6/PB7 of the board's VCD: one transaction
// per start, with its address and data bytes.
std::vector<std::vector<std::string>> sigrok_transactions(const std::string& vcd) {
    // Error messages are merged into the same pipe. If the program cannot be run, the shell's
    // message is all that arrives; it contains no start, so the result is empty and the caller's
    // count fails.
    const std::string cmd =
        "sigrok-cli -I vcd:downsample=64 -i '" + vcd +
        "' -P i2c:scl=PB6:sda=PB7 -A i2c=start:repeat-start:stop:address-write:data-write 2>&1";
    std::vector<std::vector<std::string>> out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char line[256];
    // The annotations asked for are short, so each one fits the buffer and arrives as a whole
    // line.
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        // Cuts the line end. For a line with nothing else, find_last_not_of gives npos, and npos +
        // 1 wraps to 0, so the whole string is erased.
        l.erase(l.find_last_not_of("\n") + 1);
        // Only a plain start opens a new list. A repeated start is annotated differently and would
        // land inside the running transaction, where it breaks the comparison.
        if (l == "i2c-1: Start") {
            out.emplace_back();
        }
        // Whatever is printed before the first start belongs to no transaction and is dropped.
        if (!out.empty()) {
            out.back().push_back(l);
        }
    }
    pclose(p);
    return out;
}

// Builds the lines the decoder prints for one write to the screen. The data excludes the address
// byte, which the decoder shows as the bare 7-bit address 3C. Acknowledges are not among the
// annotations requested, so none are expected.
std::vector<std::string> annotations(const std::vector<uint8_t>& data) {
    std::vector<std::string> a = {"i2c-1: Start", "i2c-1: Write", "i2c-1: Address write: 3C"};
    char text[40];
    for (uint8_t b : data) {
        // Two upper-case digits with a leading zero, matching the decoder: 0x40 becomes "i2c-1:
        // Data write: 40", which with its terminator takes 22 of the 40 characters.
        std::snprintf(text, sizeof text, "i2c-1: Data write: %02X", b);
        a.push_back(text);
    }
    a.push_back("i2c-1: Stop");
    return a;
}

// Repeats the check of the frames with a decoder that shares no code with this test, so a mistake
// in Wire cannot hide one in the firmware.
TEST_F(SystemScreenPicture, SigrokReadsTheStartUpFramesOffTheWire) {
    const std::string vcd = ::testing::TempDir() + "screen_boot.vcd";
    power_on();
    // Recording has to start before the boot runs, or the set-up transaction would be missing and
    // all the indices below would shift.
    board().start_vcd(vcd);
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    // The decoder is another process reading the file, so data still held in the board's buffers
    // must be written out first.
    board().flush_vcd();
    const auto t = sigrok_transactions(vcd);
    // Deleted before the checks on the result, because a fatal one would leave the test early.
    std::remove(vcd.c_str());
    // Fatal, as the loop reads up to t[16].
    ASSERT_EQ(t.size(), 1u + 4u * 4u);
    // The frames of the blank set-up screen, the splash, the blank of the mode switch and the
    // resting screen: start, 0x3C writing (0x78), the control byte 0x40, 1024 bytes, stop.
    const Picture* frames[] = {&dark, &splash_light, &dark, &hiz_io};
    for (size_t u = 0; u < 4; ++u) {
        std::vector<uint8_t> data = frame_bytes(*frames[u]);
        // The decoder lists the control byte as ordinary data ahead of the 1024 frame bytes.
        data.insert(data.begin(), 0x40);
        // Offsets 0, 2 and 3 within an update are the display off, data and display on parts. The
        // start position at offset 1 is checked in the test that uses Wire.
        EXPECT_EQ(t[1 + 4 * u + 2], annotations(data)) << "update " << u;
        EXPECT_EQ(t[1 + 4 * u], annotations({0x80, 0xAE})) << "update " << u;
        EXPECT_EQ(t[1 + 4 * u + 3], annotations({0x80, 0xAF})) << "update " << u;
    }
}

// These tests look at the end state and the bus counters, so they need no recording of the
// pictures in between.
class SystemScreenFaults : public BoardTest {};

// A fault present from the beginning makes the firmware treat the screen as absent, unlike one
// that appears after set-up, where later updates are still tried.
TEST_F(SystemScreenFaults, ScreenThatNaksIsLeftAloneAndTheConsoleAnswers) {
    power_on();
    // Set before the firmware runs, so that even the first address byte is refused.
    board().screen()->set_fault_nak(true);
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    EXPECT_NE(command("help").find("available commands"), std::string::npos);
    // This command redraws a working screen; here it must not add a start to the count below.
    command("quit");
    // One attempt at set-up, refused at the address, ended with a stop; no transfer after it.
    EXPECT_EQ(board().i2c1_bus().starts(), 1u);
    // Equal numbers of starts and stops mean that the refused attempt did not leave the bus
    // occupied.
    EXPECT_EQ(board().i2c1_bus().stops(), 1u);
    EXPECT_FALSE(board().i2c1().sr2() & qxsim::I2c::SR2_BUSY);
    // No command was ever accepted, so the glass has stayed dark.
    EXPECT_EQ(differences(picture_of(board().screen()->glass()), dark), "");
}

// The fault comes after a successful boot. The firmware must end each refused transaction properly
// and keep trying, so that the screen recovers without another set-up.
TEST_F(SystemScreenFaults, UpdateRefusedByTheScreenLeavesTheBusFreeAndTheNextOneWorks) {
    boot();
    // The module stops answering after set-up: every transaction of the next update is refused.
    board().screen()->set_fault_nak(true);
    // The boot has already put transactions on the bus, so the command is judged by the increase.
    const uint64_t starts = board().i2c1_bus().starts();
    command("quit");
    // Display off, start position, data, display on (twice: blank, then the resting screen); each
    // refused at its address and ended with a stop, so the bus is not left held.
    EXPECT_EQ(board().i2c1_bus().starts() - starts, 8u);
    // Totals since power-on, thus including the boot: each start counted has its stop.
    EXPECT_EQ(board().i2c1_bus().stops(), board().i2c1_bus().starts());
    // Busy clear says that the peripheral sees a free bus, MSL clear that it has given up the
    // master role.
    EXPECT_FALSE(board().i2c1().sr2() & (qxsim::I2c::SR2_BUSY | qxsim::I2c::SR2_MSL));
    // Both lines high means that neither the controller nor the screen is pulling them down.
    EXPECT_TRUE(board().net("PB6").level());
    EXPECT_TRUE(board().net("PB7").level());
    // Answering again, it gets the whole picture with the next update.
    board().screen()->set_fault_nak(false);
    // One update is enough to restore the picture, because each one carries the whole frame and
    // switches the display on at its end.
    command("quit");
    EXPECT_EQ(differences(picture_of(board().screen()->glass()), hiz_io), "");
}

// The clock line never comes free, so a driver waiting for it without a limit would never reach
// the prompt.
TEST_F(SystemScreenFaults, ScreenHoldingTheClockForGoodDoesNotStopTheBoot) {
    power_on();
    // NEVER as the stretch time means that the screen does not let go of SCL again.
    board().screen()->set_fault_stretch(qxsim::NEVER);
    const cycles_t started = board().now();
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    // Every wait of the driver is bounded: the boot is late by those bounds only.
    EXPECT_LT(board().now() - started, ticks_from_ms(700));
    EXPECT_NE(command("help").find("available commands"), std::string::npos);
    // The boot may have issued starts before giving up, so the number is compared with its value
    // after the boot, not with zero.
    const uint64_t starts = board().i2c1_bus().starts();
    command("quit");
    EXPECT_EQ(board().i2c1_bus().starts(), starts); // the screen counts as absent from then on
}

// Starts the firmware on a bus where no start condition is possible, because SDA is already low.
// It has to supply clocks itself until the line is released.
TEST_F(SystemScreenFaults, StuckSdaIsClockedFreeAndTheScreenWorks) {
    power_on();
    // A module cut off in the middle of a byte: SDA low until five more clocks.
    board().i2c1_stuck().hold(5);
    // Makes sure that the fault is in force; otherwise finding the line released later would prove
    // nothing.
    ASSERT_TRUE(board().i2c1_stuck().holding());
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    // The hold ends by clock pulses, so its release shows that the firmware produced enough of
    // them.
    EXPECT_FALSE(board().i2c1_stuck().holding());
    // A complete picture shows that set-up and the updates went through after the recovery.
    EXPECT_EQ(differences(picture_of(board().screen()->glass()), hiz_io), "");
}

TEST_F(SystemScreenFaults, LockedLineFilterIsRecoveredAndTheScreenWorks) {
    power_on();
    // The part's errata: the analog filters keep BUSY set and no start goes out until the lines
    // have been driven by hand and the peripheral reset.
    board().i2c1().inject_filter_lock();
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000)));
    // The lock was lifted by the firmware's recovery during the boot; the test itself does nothing
    // to clear it.
    EXPECT_FALSE(board().i2c1().filter_locked());
    EXPECT_EQ(differences(picture_of(board().screen()->glass()), hiz_io), "");
}

} // namespace
} // namespace qx_test
