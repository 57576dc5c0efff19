#include "lib/quorvex_oled.hpp"

#include <cstring>

#include "lib/oled_ssd1306.hpp"

namespace qx {

static constexpr unsigned QUORVEX_OLED_WIDTH = 128;
static constexpr unsigned QUORVEX_OLED_HEIGHT = 64;

// The controller's own layout: byte page * 128 + x holds column x of rows page * 8 to
// page * 8 + 7, bit 0 the top one. It is sent as it is.
static uint8_t quorvex_oled_display[QUORVEX_OLED_WIDTH * QUORVEX_OLED_HEIGHT / 8];
static bool quorvex_oled_present = false;

// Entry i is i with its bits in reverse order: glyph columns count rows from the bottom, pages
// from the top.
static constexpr struct bit_order_switch_table {
    uint8_t entry[256];
    constexpr bit_order_switch_table() : entry() {
        for (unsigned i = 0; i < 256; ++i) {
            uint8_t reversed = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                if (i & (1u << bit)) {
                    reversed = uint8_t(reversed | (0x80u >> bit));
                }
            }
            entry[i] = reversed;
        }
    }
} bit_order_switch_table{};
static constexpr const uint8_t (&bit_order_switch_lut)[256] = bit_order_switch_table.entry;
static_assert(bit_order_switch_lut[0x01] == 0x80 && bit_order_switch_lut[0x03] == 0xC0 &&
              bit_order_switch_lut[0x12] == 0x48);

static void quorvex_oled_set_pixel(unsigned x, unsigned y) {
    quorvex_oled_display[(y / 8) * QUORVEX_OLED_WIDTH + x] |= uint8_t(1u << (y % 8));
}

// Sets every pixel of the rectangle from (x0, y0) to (x1, y1), both corners included: one OR of
// a row mask per page and column.
static void quorvex_oled_fill(unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
    for (unsigned page = y0 / 8; page <= y1 / 8; ++page) {
        const unsigned top = y0 > page * 8 ? y0 % 8 : 0;
        const unsigned bottom = y1 < page * 8 + 7 ? y1 % 8 : 7;
        const uint8_t mask = uint8_t((0xFFu << top) & (0xFFu >> (7 - bottom)));
        for (unsigned x = x0; x <= x1; ++x) {
            quorvex_oled_display[page * QUORVEX_OLED_WIDTH + x] |= mask;
        }
    }
}

void quorvex_oled_setup(void) {
    quorvex_oled_clear();
    quorvex_oled_present = oled_ssd1306_setup();
    if (quorvex_oled_present) {
        quorvex_oled_update();
    }
}

void quorvex_oled_clear(void) {
    memset(quorvex_oled_display, 0, sizeof(quorvex_oled_display));
}

void quorvex_oled_text_pos(uint8_t column, uint8_t row, font_name font_name, const char* text) {
    if (column >= QUORVEX_OLED_WIDTH || row >= QUORVEX_OLED_HEIGHT || font_name >= FONT_MAX ||
        text == nullptr) {
        return;
    }
    const font_s& font = fonts[font_name];
    const unsigned page = row / 8;
    const unsigned shift = 7 - row % 8;
    unsigned x0 = column;
    for (const char* c = text; *c != '\0' && x0 < QUORVEX_OLED_WIDTH; ++c) {
        const unsigned code = uint8_t(*c);
        if (code >= 32 && code <= 126) {
            const uint16_t* glyph = &font.glyphs[(code - 32) * font.width];
            for (unsigned i = 0; i < font.width && x0 + i < QUORVEX_OLED_WIDTH; ++i) {
                // Bit b of the column word is row `row` - b: shifted so that the bottom row lands
                // on bit 7 of the first byte, then each byte reversed into the page's order.
                const uint32_t s = uint32_t(glyph[i]) << shift;
                const unsigned x = x0 + i;
                quorvex_oled_display[page * QUORVEX_OLED_WIDTH + x] |= bit_order_switch_lut[s & 0xFF];
                if (row >= 8 && font.height > row % 8 + 1) {
                    quorvex_oled_display[(page - 1) * QUORVEX_OLED_WIDTH + x] |=
                        bit_order_switch_lut[(s >> 8) & 0xFF];
                }
                if (row >= 16 && font.height > row % 8 + 9) {
                    quorvex_oled_display[(page - 2) * QUORVEX_OLED_WIDTH + x] |=
                        bit_order_switch_lut[(s >> 16) & 0xFF];
                }
            }
        }
        x0 += font.width + 1u;
    }
}

void quorvex_oled_text_left(const char* text) {
    memset(quorvex_oled_display, 0, 2 * QUORVEX_OLED_WIDTH);
    if (text != nullptr) {
        quorvex_oled_text_pos(1, 14, FONT_MIREL14, text);
    }
}

void quorvex_oled_text_right(const char* text) {
    if (text == nullptr) {
        return;
    }
    const size_t width = strlen(text) * (fonts[FONT_MIREL14].width + 1u);
    const uint8_t column = width <= 127 ? uint8_t(QUORVEX_OLED_WIDTH - width) : 0;
    quorvex_oled_text_pos(column, 14, FONT_MIREL14, text);
}

// Bottom rows of a pin name, for the upper (even) and lower (odd) cell of each connector.
struct quorvex_oled_name_rows_t {
    uint8_t even_io;
    uint8_t even_rscan;
    uint8_t odd_io;
    uint8_t odd_rscan;
    uint8_t pick(bool odd, bool io_connector) const {
        return odd ? (io_connector ? odd_io : odd_rscan) : (io_connector ? even_io : even_rscan);
    }
};
// Centred on the cell's middle row: half the font's height plus a constant.
static constexpr quorvex_oled_name_rows_t quorvex_oled_rows_short = {34, 33, 56, 57};  // 1 to 3 characters
static constexpr quorvex_oled_name_rows_t quorvex_oled_rows_four = {33, 32, 55, 56};   // 4 characters
static constexpr quorvex_oled_name_rows_t quorvex_oled_rows_first = {28, 27, 50, 51};  // longer: 1 to 4
static constexpr quorvex_oled_name_rows_t quorvex_oled_rows_second = {38, 37, 60, 62}; // longer: 5 to 8

void quorvex_oled_text_pinout(const char* pins[10], bool io_connector) {
    memset(&quorvex_oled_display[2 * QUORVEX_OLED_WIDTH], 0,
           sizeof(quorvex_oled_display) - 2 * QUORVEX_OLED_WIDTH);
    if (pins == nullptr) {
        return;
    }
    // The outline, open at the top over the middle (the connector's key).
    if (io_connector) {
        quorvex_oled_fill(0, 16, 51, 17);
        quorvex_oled_fill(76, 16, 127, 17);
        quorvex_oled_fill(0, 16, 1, 63);
        quorvex_oled_fill(126, 16, 127, 63);
        quorvex_oled_fill(0, 62, 127, 63);
    } else {
        quorvex_oled_fill(0, 39, 51, 40);
        quorvex_oled_fill(76, 39, 127, 40);
        quorvex_oled_fill(0, 40, 1, 63);
        quorvex_oled_fill(126, 40, 127, 63);
    }

    for (unsigned i = 0; i < 10; ++i) {
        // Pin 1 is at the top right, pin 10 at the bottom left.
        const unsigned slot = 4 - i / 2;
        const unsigned x = 24 * slot;
        const bool odd = (i % 2) != 0;
        const char* name = pins[i];
        if (name == nullptr) {
            const unsigned y = odd ? (io_connector ? 41 : 43) : (io_connector ? 19 : 17);
            for (unsigned k = 0; k < 20; ++k) {
                quorvex_oled_set_pixel(x + 6 + k, y + k);
                quorvex_oled_set_pixel(x + 6 + k, y + 19 - k);
            }
            continue;
        }
        const size_t length = strlen(name);
        if (length == 0) {
            continue;
        }
        if (length <= 3) {
            const unsigned column = x + 5 + (23 - length * (fonts[FONT_MIREL10].width + 1u)) / 2;
            quorvex_oled_text_pos(uint8_t(column), quorvex_oled_rows_short.pick(odd, io_connector),
                                  FONT_MIREL10, name);
        } else if (length == 4) {
            quorvex_oled_text_pos(uint8_t(x + 4), quorvex_oled_rows_four.pick(odd, io_connector), FONT_MIREL8,
                                  name);
        } else {
            // Two lines of four characters; anything after the eighth is not shown.
            char first[5] = {};
            char second[5] = {};
            strncpy(first, name, 4);
            strncpy(second, name + 4, 4);
            quorvex_oled_text_pos(uint8_t(x + 4), quorvex_oled_rows_first.pick(odd, io_connector),
                                  FONT_MIREL8, first);
            quorvex_oled_text_pos(uint8_t(x + 4), quorvex_oled_rows_second.pick(odd, io_connector),
                                  FONT_MIREL8, second);
        }
    }
}

void quorvex_oled_update(void) {
    if (!quorvex_oled_present) {
        return;
    }
    // The whole buffer every time, with the glass dark while the memory is rewritten.
    oled_ssd1306_off();
    oled_ssd1306_display(quorvex_oled_display, sizeof(quorvex_oled_display));
    oled_ssd1306_on();
}

} // namespace qx
