// The OLED frame buffer: text in the three fonts, the title line and the connector pictures,
// checked pixel by pixel on the frame the screen driver is handed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/lib/font.hpp"
#include "firmware/lib/quorvex_oled.hpp"

// A stand-in for the controller driver: records what it is asked to do.
namespace {
// What the faked setup reports; the fixture sets it to true, so a test that wants no screen must
// clear it and run the setup again.
bool fake_present = true;
// Driver calls in the order they came, which lets a test compare the whole sequence at once.
std::vector<std::string> fake_calls;
// The last frame sent. It is a copy, so drawing done after a transfer does not alter it.
std::vector<uint8_t> fake_frame;
} // namespace

namespace qx {
bool oled_ssd1306_setup(void) {
    // Recorded before the result is returned, so an attempt on an absent screen is visible in the
    // log as well.
    fake_calls.push_back("setup");
    return fake_present;
}
void oled_ssd1306_on(void) {
    fake_calls.push_back("on");
}
void oled_ssd1306_off(void) {
    fake_calls.push_back("off");
}
void oled_ssd1306_display(const uint8_t* display_data, uint16_t display_length) {
    // The length goes into the log entry, so comparing the call list also checks how many bytes
    // were sent.
    fake_calls.push_back("display " + std::to_string(display_length));
    fake_frame.assign(display_data, display_data + display_length);
}
} // namespace qx

namespace {

using qx::FONT_MIREL10;
using qx::FONT_MIREL14;
using qx::FONT_MIREL8;

// A picture of the glass: 64 rows of 128 characters, '#' lit, '.' dark.
using Screen = std::array<std::string, 64>;

// The strings need their full 128 characters from the start, because pixels are set by index and
// nothing here grows a row.
Screen blank_screen() {
    Screen s;
    s.fill(std::string(128, '.'));
    return s;
}

// The frame as the controller's memory holds it: byte page * 128 + x, bit n is row page * 8 + n.
Screen frame_to_screen(const std::vector<uint8_t>& frame) {
    Screen s = blank_screen();
    // A non-fatal check, since the fatal form needs a function that returns void. The loop below
    // is bounded by both sizes, so a frame of the wrong length is reported without being read or
    // written out of range.
    EXPECT_EQ(frame.size(), 1024u);
    for (size_t i = 0; i < frame.size() && i < 1024; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (frame[i] & (1u << bit)) {
                // For example, bit 3 of byte 130 is page 1, column 2, and so lights row 1 * 8 + 3
                // = 11.
                s[(i / 128) * 8 + bit][i % 128] = '#';
            }
        }
    }
    return s;
}

// Shows the buffer and returns what the screen was sent.
Screen shown() {
    // Forgets the previous frame, so an update that sends nothing fails the size check and cannot
    // pass on old data.
    fake_frame.clear();
    qx::quorvex_oled_update();
    return frame_to_screen(fake_frame);
}

// Paints `art` (rows of '#' and '.') with its top left corner at (x, y); what falls outside the
// glass is dropped.
void paint(Screen& s, int x, int y, const std::vector<std::string>& art) {
    for (size_t r = 0; r < art.size(); ++r) {
        for (size_t c = 0; c < art[r].size(); ++c) {
            // Signed arithmetic, because a glyph cut at the top has a negative start: an 8 row
            // glyph whose bottom is on row 3 starts at -4, and its first four rows are dropped.
            const int px = x + int(c);
            const int py = y + int(r);
            // Dark characters of the art are skipped and do not erase, so overlapping pictures
            // merge just as the drawing code is expected to merge them.
            if (art[r][c] == '#' && px >= 0 && px < 128 && py >= 0 && py < 64) {
                s[py][px] = '#';
            }
        }
    }
}

// Lists whole rows one above the other, so a shifted or missing pixel can be seen directly in the
// failure text.
std::string diff(const Screen& got, const Screen& want) {
    std::string out;
    for (size_t r = 0; r < 64; ++r) {
        if (got[r] != want[r]) {
            out += "row " + std::to_string(r) + "\n  got  " + got[r] + "\n  want " + want[r] + "\n";
        }
    }
    return out;
}

// Empty when the two pictures agree; else the rows that differ.
#define EXPECT_SCREEN(got, want) EXPECT_EQ(diff((got), (want)), std::string())

// The '$' glyph of each font, as designed: asymmetric both ways, so a flip or a shift shows.
const std::vector<std::string> dollar8 = {
    "..#..", ".###.", "#.#..", ".###.", "..#.#", ".###.", "..#..", ".....",
};
// The last two rows are blank, so text placed with its bottom on row 40 starts on row 31 and has
// its lowest ink on row 38.
const std::vector<std::string> dollar10 = {
    "......", "..#...", ".###..", "#.#...", ".###..", "..#.#.", ".###..", "..#...", "......", "......",
};
// Nine columns by fourteen rows, listed from top to bottom with seven rows on each source line.
const std::vector<std::string> dollar14 = {
    ".........", "....#....", "..#####..", ".#..#..#.", ".#..#....", "..#.#....", "...###...",
    "....#.#..", "....#..#.", ".#..#..#.", "..#####..", "....#....", ".........", ".........",
};
// Returns a reference to one of the constants above; a font that is neither of the first two gets
// the 14 row glyph.
const std::vector<std::string>& dollar(qx::font_name f) {
    return f == FONT_MIREL8 ? dollar8 : f == FONT_MIREL10 ? dollar10 : dollar14;
}

class OledTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come before the setup call, since an earlier test may have left the screen marked
        // as absent.
        fake_present = true;
        // The frame buffer lives in the code under test and survives from one test to the next;
        // the setup empties it.
        qx::quorvex_oled_setup();
        // Drops the entries made by the setup itself, so a test sees just the driver calls it
        // caused.
        fake_calls.clear();
    }
};

// Reads the constant font tables and nothing else, so it does without the fixture.
TEST(OledFonts, SizesAndTablesAsLaidDown) {
    struct Case {
        qx::font_name font;
        uint8_t width, height;
    };
    for (const Case c : {Case{FONT_MIREL8, 5, 8}, Case{FONT_MIREL10, 6, 10}, Case{FONT_MIREL14, 9, 14}}) {
        const qx::font_s& f = qx::fonts[c.font];
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
        // Ends the test on a null table, as the loops below index it.
        ASSERT_NE(f.glyphs, nullptr);
        unsigned inked = 0;
        // There are 95 characters, codes 32 to 126, each stored as one word per column. The glyph
        // of "$", code 36, therefore starts at word 4 * 5 = 20 in the font that is 5 columns wide.
        for (unsigned i = 0; i < 95u * f.width; ++i) {
            // Bits from `height` up are always 0.
            EXPECT_EQ(f.glyphs[i] >> f.height, 0) << "font " << int(c.font) << " word " << i;
            inked += f.glyphs[i] != 0;
        }
        // The space is empty; every other printable character has ink.
        for (unsigned i = 0; i < f.width; ++i) {
            EXPECT_EQ(f.glyphs[i], 0);
        }
        for (unsigned ch = 33; ch <= 126; ++ch) {
            bool any = false;
            for (unsigned i = 0; i < f.width; ++i) {
                // A single column with ink is enough; characters may well have blank columns at
                // their sides.
                any = any || f.glyphs[(ch - 32) * f.width + i] != 0;
            }
            EXPECT_TRUE(any) << "font " << int(c.font) << " character " << char(ch);
        }
        EXPECT_GT(inked, 0u);
    }
}

// One glyph at a position: where its pixels land, also across page boundaries and at the edges.
struct PlacementCase {
    // Becomes the last part of the test name, so it must be unique in the list and consist of
    // letters, digits and underscores.
    const char* name;
    qx::font_name font;
    // The leftmost column of the glyph.
    uint8_t column;
    // The bottom row of the glyph cell, not its top, and counted with any blank rows the glyph has
    // there.
    uint8_t row;
};

class OledPlacement : public OledTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(OledPlacement, GlyphLandsWithItsBottomRowOnRow) {
    const PlacementCase& c = GetParam();
    qx::quorvex_oled_text_pos(c.column, c.row, c.font, "$");
    Screen want = blank_screen();
    const auto& art = dollar(c.font);
    // The top row is row - height + 1. A 10 row glyph at row 40 covers rows 31 to 40, which touch
    // pages 3, 4 and 5, with a single row each in the first and the last.
    paint(want, c.column, int(c.row) - int(art.size()) + 1, art);
    EXPECT_SCREEN(shown(), want);
}

// The rows are picked around the 8 row pages. At row 32 the small glyph covers rows 25 to 32 and
// has one row in the next page, and at row 7 it fills page 0 exactly. At row 5 the tall glyph
// would start at -8, so its last six rows remain. Column 123 is the last where 5 columns fit, and
// from 124 a 6 column glyph keeps four.
INSTANTIATE_TEST_SUITE_P(Rows, OledPlacement,
                         ::testing::Values(PlacementCase{"f8_top_page", FONT_MIREL8, 0, 7},
                                           PlacementCase{"f8_row_mod_8_is_0", FONT_MIREL8, 10, 32},
                                           PlacementCase{"f8_mid_page", FONT_MIREL8, 30, 21},
                                           PlacementCase{"f8_bottom", FONT_MIREL8, 123, 63},
                                           PlacementCase{"f8_clipped_top", FONT_MIREL8, 3, 3},
                                           PlacementCase{"f10_three_pages", FONT_MIREL10, 40, 40},
                                           PlacementCase{"f10_two_pages", FONT_MIREL10, 2, 17},
                                           PlacementCase{"f10_row_9", FONT_MIREL10, 60, 9},
                                           PlacementCase{"f10_clipped_right", FONT_MIREL10, 124, 30},
                                           PlacementCase{"f14_title", FONT_MIREL14, 1, 14},
                                           PlacementCase{"f14_three_pages", FONT_MIREL14, 70, 23},
                                           PlacementCase{"f14_row_16", FONT_MIREL14, 90, 16},
                                           PlacementCase{"f14_bottom_six_rows_at_row_5", FONT_MIREL14, 20, 5},
                                           PlacementCase{"f14_clipped_at_row_12", FONT_MIREL14, 100, 12},
                                           PlacementCase{"f14_last_column", FONT_MIREL14, 127, 63}),
                         [](const auto& info) { return std::string(info.param.name); });

// Glyphs are spaced by their width plus one, here 7 columns, so they start at 10, 17 and 24;
// bottom row 20 puts their top at row 11.
TEST_F(OledTest, TextOfSeveralCharactersKeepsOneBlankColumnBetweenGlyphs) {
    qx::quorvex_oled_text_pos(10, 20, FONT_MIREL10, "$$$");
    Screen want = blank_screen();
    for (int i = 0; i < 3; ++i) {
        paint(want, 10 + 7 * i, 11, dollar10);
    }
    EXPECT_SCREEN(shown(), want);
}

// The three characters that cannot be drawn still take their 6 columns each, so the visible glyphs
// stand at positions 0, 2, 4 and 6 of the text, which is columns 0, 12, 24 and 36. The newline is
// treated like the others and does not start a new line.
TEST_F(OledTest, CharacterOutsidePrintableRangeLeavesItsPlaceBlank) {
    qx::quorvex_oled_text_pos(0, 7, FONT_MIREL8, "$\x01$\x7f$\n$");
    Screen want = blank_screen();
    for (int x : {0, 12, 24, 36}) {
        paint(want, x, 0, dollar8);
    }
    EXPECT_SCREEN(shown(), want);
}

TEST_F(OledTest, TextIsCutAtTheRightEdge) {
    // 120: the first glyph whole, the second from 126 shows its first two columns, the third would
    // start at 132 and ends the text.
    qx::quorvex_oled_text_pos(120, 30, FONT_MIREL8, "$$$$");
    Screen want = blank_screen();
    paint(want, 120, 23, dollar8);
    // The first two columns of the glyph written out, with its top at 30 - 8 + 1 = 23.
    paint(want, 126, 23, {"..", ".#", "#.", ".#", "..", ".#", "..", ".."});
    EXPECT_SCREEN(shown(), want);
}

// The second glyph starts two columns after the first, so their cells share columns 2 to 8. A
// drawing routine that stored whole columns would wipe ink of the first glyph there.
TEST_F(OledTest, TextIsOredOntoTheBuffer) {
    qx::quorvex_oled_text_pos(0, 13, FONT_MIREL14, "$");
    qx::quorvex_oled_text_pos(2, 13, FONT_MIREL14, "$");
    Screen want = blank_screen();
    paint(want, 0, 0, dollar14);
    paint(want, 2, 0, dollar14);
    EXPECT_SCREEN(shown(), want);
}

// Covers the first value past each limit and a far larger one: columns from 128, rows from 64 and
// fonts from 3, and then a null text. All are drawn into the same buffer, which must still be
// blank at the end.
TEST_F(OledTest, OutOfRangeArgumentsDrawNothing) {
    struct Case {
        uint8_t column, row;
        // Kept as an int so that numbers which name no font can be listed and converted at the
        // call.
        int font;
        const char* text;
    };
    for (const Case c :
         {Case{128, 20, 0, "$"}, Case{255, 20, 0, "$"}, Case{0, 64, 0, "$"}, Case{0, 255, 1, "$"},
          Case{0, 20, 3, "$"}, Case{0, 20, 200, "$"}, Case{0, 20, 0, nullptr}}) {
        qx::quorvex_oled_text_pos(c.column, c.row, qx::font_name(c.font), c.text);
    }
    EXPECT_SCREEN(shown(), blank_screen());
}

TEST_F(OledTest, ClearEmptiesTheWholeBufferWithoutATransfer) {
    // Fourteen characters at 10 columns each exceed the 128 columns, so ink is spread over the
    // whole width, first at the bottom of the glass and then at the top.
    qx::quorvex_oled_text_pos(0, 63, FONT_MIREL14, "$$$$$$$$$$$$$$");
    qx::quorvex_oled_text_pos(0, 13, FONT_MIREL14, "$$$$$$$$$$$$$$");
    qx::quorvex_oled_clear();
    // Must be checked before shown(), which makes an update and so adds driver calls of its own.
    EXPECT_TRUE(fake_calls.empty());
    EXPECT_SCREEN(shown(), blank_screen());
}

TEST_F(OledTest, TitleLeftClearsRowsZeroToFifteenOnly) {
    // Covers rows 6 to 15, which end exactly where the title area does, while the next line of
    // text begins on the row right below it.
    qx::quorvex_oled_text_pos(0, 15, FONT_MIREL10, "$$$$$$$$$$$$$$$$$$");
    qx::quorvex_oled_text_pos(0, 25, FONT_MIREL10, "$$$$$$$$$$$$$$$$$$"); // rows 16 to 25
    // A null title clears the area and writes nothing, which shows the clearing on its own.
    qx::quorvex_oled_text_left(nullptr);
    Screen want = blank_screen();
    for (int i = 0; i < 18; ++i) {
        paint(want, 7 * i, 16, dollar10);
    }
    EXPECT_SCREEN(shown(), want);

    qx::quorvex_oled_text_left("$$");
    // The title starts in column 1 with its top on row 1, and the next character follows 10
    // columns later. The text from row 16 on stays in the expected picture from the first half.
    paint(want, 1, 1, dollar14);
    paint(want, 11, 1, dollar14);
    EXPECT_SCREEN(shown(), want);
}

// The start column is 128 - 10 * length: 118 for one character, 98 for three and 8 for twelve.
// Thirteen would give -2, so the text starts at 0 instead.
TEST_F(OledTest, TitleRightAlignsOnTheLastColumn) {
    struct Case {
        const char* text;
        int column;
    };
    // 10 columns a character; 13 characters (130 columns) start at 0.
    for (const Case c :
         {Case{"$", 118}, Case{"$$$", 98}, Case{"$$$$$$$$$$$$", 8}, Case{"$$$$$$$$$$$$$", 0}}) {
        // Needed for every case, because the right-hand title adds to what is in the buffer and
        // the title of the previous case would remain.
        qx::quorvex_oled_clear();
        qx::quorvex_oled_text_pos(0, 40, FONT_MIREL8, "$"); // kept: nothing is cleared
        qx::quorvex_oled_text_right(c.text);
        Screen want = blank_screen();
        // Bottom row 40 less seven rows gives the top row 33 of the glyph that must survive.
        paint(want, 0, 33, dollar8);
        for (size_t i = 0; i < strlen(c.text); ++i) {
            paint(want, c.column + 10 * int(i), 1, dollar14);
        }
        EXPECT_SCREEN(shown(), want) << c.text;
    }
    qx::quorvex_oled_clear();
    // Unlike a glyph that is cut off, a null text leaves the buffer as it was, here empty.
    qx::quorvex_oled_text_right(nullptr);
    EXPECT_SCREEN(shown(), blank_screen());
}

// The pixels of the connector outlines, as rectangles (x0, y0, x1, y1), corners included.
struct Rect {
    int x0, y0, x1, y1;
};
// Both ends of a rectangle are included. There is no clipping as in paint, so the corners must lie
// on the glass or the row index would leave the array.
void fill(Screen& s, const std::vector<Rect>& rects) {
    for (const Rect& r : rects) {
        for (int y = r.y0; y <= r.y1; ++y) {
            for (int x = r.x0; x <= r.x1; ++x) {
                s[y][x] = '#';
            }
        }
    }
}
// The top bar, rows 16 and 17, has a gap of 24 columns from 52 to 75; the sides and the bottom bar
// close the frame.
const std::vector<Rect> io_outline = {
    {0, 16, 51, 17}, {76, 16, 127, 17}, {0, 16, 1, 63}, {126, 16, 127, 63}, {0, 62, 127, 63}};
// The bar with the gap lies across the middle on rows 39 and 40, and the sides run from it down to
// row 63. There is no bottom bar.
const std::vector<Rect> rscan_outline = {
    {0, 39, 51, 40}, {76, 39, 127, 40}, {0, 40, 1, 63}, {126, 40, 127, 63}};

TEST_F(OledTest, PinoutClearsBelowTheTitleAndKeepsTheTitle) {
    qx::quorvex_oled_text_left("$");
    // Fills rows 27 to 40 with ink that the pinout call has to remove.
    qx::quorvex_oled_text_pos(0, 40, FONT_MIREL14, "$$$$$$$$$$$$$");
    // With a null list of names not even the outline is drawn, so just the title remains.
    qx::quorvex_oled_text_pinout(nullptr, true);
    Screen want = blank_screen();
    paint(want, 1, 1, dollar14);
    EXPECT_SCREEN(shown(), want);
}

TEST_F(OledTest, EmptyNamesLeaveOnlyTheOutline) {
    // An empty name is different from a null one: it leaves its place blank, where null draws a
    // cross.
    const char* pins[10] = {"", "", "", "", "", "", "", "", "", ""};
    // The buffer is not cleared between the two rounds, so the second also shows that the call
    // removes the outline of the first.
    for (bool io : {true, false}) {
        qx::quorvex_oled_text_pinout(pins, io);
        Screen want = blank_screen();
        fill(want, io ? io_outline : rscan_outline);
        EXPECT_SCREEN(shown(), want) << (io ? "I/O" : "RS/CAN");
    }
}

TEST_F(OledTest, NullNamesAreTwentyByTwentyCrosses) {
    const char* pins[10] = {};
    for (bool io : {true, false}) {
        qx::quorvex_oled_text_pinout(pins, io);
        Screen want = blank_screen();
        fill(want, io ? io_outline : rscan_outline);
        for (int slot = 0; slot < 5; ++slot) {
            // The upper and lower crosses start on rows 19 and 41 inside the I/O frame. For the
            // other connector they start on rows 17 and 43, which leaves its middle bar on rows 39
            // and 40 free.
            for (int top : io ? std::vector<int>{19, 41} : std::vector<int>{17, 43}) {
                for (int k = 0; k < 20; ++k) {
                    // The five places are 24 columns apart and a cross starts 6 columns into its
                    // place, so the first covers columns 6 to 25. The two diagonals have an even
                    // length of 20 and pass each other in the middle without sharing a pixel.
                    want[top + k][24 * slot + 6 + k] = '#';
                    want[top + 19 - k][24 * slot + 6 + k] = '#';
                }
            }
        }
        EXPECT_SCREEN(shown(), want) << (io ? "I/O" : "RS/CAN");
    }
}

// Where one name is written: the lines drawn with text_pos at these places and nothing else.
struct NameCase {
    const char* label;
    // Index into the ten names. Even entries are in the upper row and odd ones in the lower,
    // counted from the right.
    unsigned entry;
    // Chooses between the two outlines, which also moves the rows on which names are written.
    bool io;
    const char* name;
    struct Line {
        const char* text;
        uint8_t column, row;
        qx::font_name font;
    };
    // The separate pieces of text the name is expected to become: one line, or two when it has
    // more than four characters.
    std::vector<Line> lines;
};

class OledPinName : public OledTest, public ::testing::WithParamInterface<NameCase> {};

// The expected picture is built with quorvex_oled_text_pos, whose own output is checked against
// drawn glyphs by the placement tests. What is compared here is the choice of font, column, row
// and split.
TEST_P(OledPinName, DrawnWithItsFontAndPlace) {
    const NameCase& c = GetParam();
    const char* pins[10] = {"", "", "", "", "", "", "", "", "", ""};
    // The other nine names stay empty and add no ink, so anything besides the outline comes from
    // this one.
    pins[c.entry] = c.name;
    qx::quorvex_oled_text_pinout(pins, c.io);
    // The result has to be fetched before the buffer is cleared and used again for the expected
    // picture.
    const Screen got = shown();

    qx::quorvex_oled_clear();
    for (const auto& line : c.lines) {
        qx::quorvex_oled_text_pos(line.column, line.row, line.font, line.text);
    }
    Screen want = shown();
    fill(want, c.io ? io_outline : rscan_outline);
    EXPECT_SCREEN(got, want);
}

// A name of one, two or three letters uses the 10 row font and starts 13, 9 or 6 columns after X:
// entry 1 has X = 96, so "5V" starts at 105. Four letters use the small font at X + 4. Longer
// names are split after four characters and cut after eight, so "ABCDEFGHIJ" loses its last two.
// The two lines are 10 rows apart, but 11 in the lower row of the RS/CAN picture.
INSTANTIATE_TEST_SUITE_P(
    Names, OledPinName,
    ::testing::Values(
        // Entry 0 (pin 1) top right, entry 1 below it; X = 24 * (4 - entry / 2).
        NameCase{"gnd_pin1_io", 0, true, "GND", {{"GND", 102, 34, FONT_MIREL10}}},
        NameCase{"5v_pin2_io", 1, true, "5V", {{"5V", 105, 56, FONT_MIREL10}}},
        NameCase{"one_letter_pin10_io", 9, true, "A", {{"A", 13, 56, FONT_MIREL10}}},
        NameCase{"three_letters_rscan_even", 4, false, "HV!", {{"HV!", 54, 33, FONT_MIREL10}}},
        NameCase{"two_letters_rscan_odd", 3, false, "TX", {{"TX", 81, 57, FONT_MIREL10}}},
        NameCase{"four_io_even", 6, true, "MOSI", {{"MOSI", 28, 33, FONT_MIREL8}}},
        NameCase{"four_io_odd", 7, true, "MISO", {{"MISO", 28, 55, FONT_MIREL8}}},
        NameCase{"four_rscan_even", 2, false, "CANH", {{"CANH", 76, 32, FONT_MIREL8}}},
        NameCase{"four_rscan_odd", 5, false, "CANL", {{"CANL", 52, 56, FONT_MIREL8}}},
        NameCase{"ten_io_even",
                 8,
                 true,
                 "ABCDEFGHIJ",
                 {{"ABCD", 4, 28, FONT_MIREL8}, {"EFGH", 4, 38, FONT_MIREL8}}},
        NameCase{
            "five_io_odd", 1, true, "RS485", {{"RS48", 100, 50, FONT_MIREL8}, {"5", 100, 60, FONT_MIREL8}}},
        NameCase{"eight_rscan_even",
                 0,
                 false,
                 "12345678",
                 {{"1234", 100, 27, FONT_MIREL8}, {"5678", 100, 37, FONT_MIREL8}}},
        NameCase{
            "six_rscan_odd", 9, false, "abcdef", {{"abcd", 4, 51, FONT_MIREL8}, {"ef", 4, 62, FONT_MIREL8}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The resting screen as a person sees it: title, the supply pins named, the signal pins crossed.
TEST_F(OledTest, HighImpedanceScreen) {
    // Entries 0 to 3 fill the two places at the right, "GND" above "5V" and "3V3" above "LV"; the
    // six null entries become the crosses in the three places at the left.
    const char* pins[10] = {"GND", "5V", "3V3", "LV", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The title can be written first because the pinout call clears from row 16 down and leaves
    // the rows above alone.
    qx::quorvex_oled_text_left("HiZ");
    qx::quorvex_oled_text_pinout(pins, true);
    // Written out in full, so this test does not rely on paint, fill or the text routine to build
    // what it expects. It must hold 64 strings of 128 characters to match the type that shown()
    // returns.
    const Screen want = {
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
    EXPECT_SCREEN(shown(), want);
}

// The transfer is enclosed by switching the display off and on again. The length is one bit for
// each pixel: 128 * 64 / 8 = 1024 bytes.
TEST_F(OledTest, UpdateSendsTheWholeBufferWithTheDisplayOff) {
    qx::quorvex_oled_update();
    EXPECT_EQ(fake_calls, (std::vector<std::string>{"off", "display 1024", "on"}));
}

TEST_F(OledTest, SetupClearsAndShowsTheEmptyBufferWhenTheScreenAnswers) {
    // Puts ink into the buffer first, so a setup that did not clear it would send the text along.
    // Drawing alone adds nothing to the call list.
    qx::quorvex_oled_text_pos(0, 20, FONT_MIREL14, "$$$");
    fake_frame.clear();
    qx::quorvex_oled_setup();
    EXPECT_EQ(fake_calls, (std::vector<std::string>{"setup", "off", "display 1024", "on"}));
    // Looks at the frame the setup itself sent. Calling shown() here would trigger another update
    // and replace that frame.
    EXPECT_SCREEN(frame_to_screen(fake_frame), blank_screen());
}

TEST_F(OledTest, WithoutAScreenDrawingWorksAndUpdatesSendNothing) {
    fake_present = false;
    // Run again because the fixture has already set up a screen that is present; this second setup
    // is the one that finds none. It must stop after asking, with no transfer and no switching on.
    qx::quorvex_oled_setup();
    EXPECT_EQ(fake_calls, (std::vector<std::string>{"setup"}));
    // Removes the setup entry, so the final check covers the drawing calls and the update alone.
    fake_calls.clear();
    // All ten names are null, so the pinout call goes through the crosses as well as the outline
    // while no screen is there.
    const char* pins[10] = {};
    qx::quorvex_oled_text_left("HiZ");
    qx::quorvex_oled_text_right("x");
    qx::quorvex_oled_text_pinout(pins, true);
    qx::quorvex_oled_update();
    EXPECT_TRUE(fake_calls.empty());
}

} // namespace
