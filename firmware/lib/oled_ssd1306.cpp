#include "lib/oled_ssd1306.hpp"

#include "lib/i2c_master.hpp"
#include "platform/i2c.hpp"

namespace qx {

static constexpr uint16_t OLED_SSD1306_ADDRESS = 0x3C;
static constexpr uint16_t OLED_SSD1306_FREQUENCY = 400; // kHz, fast mode

// Every transaction starts with a control byte: bit 7 Co (another control byte follows the next
// byte), bit 6 D/C# (data rather than commands).
static const uint8_t oled_init[] = {
    0x00,       // control byte: a stream of commands
    0xAE,       // display off while it is set up
    0xA8, 0x3F, // multiplex ratio: 64 lines
    0xD3, 0x00, // display offset: none
    0xA1,       // segment re-map: column 127 drives SEG0
    0xC8,       // COM scan from COM63 to COM0
    0xDA, 0x12, // COM pins: alternative configuration, no left/right remap
    0x40,       // display start line 0
    0x81, 0xFF, // contrast: the maximum
    0xA6,       // normal display: a set bit lights its pixel
    0xD5, 0xF0, // clock: divide ratio 1, the highest oscillator frequency
    0xD9, 0x22, // pre-charge: two clocks in each phase
    0xDB, 0x20, // VCOMH deselect level: about 0.77 x VCC
    0x8D, 0x14, // charge pump on: the module has no external panel supply
    0x20, 0x00, // horizontal addressing: 1024 data bytes fill the screen
};
static_assert(sizeof(oled_init) == 24);
static const uint8_t oled_display_on[] = {0x80, 0xAF};
static const uint8_t oled_display_off[] = {0x80, 0xAE};
// The data that follows starts at the top left. In horizontal addressing the pointer is set by
// the column and page ranges (which also move it to their start); the page-mode commands B0h-B7h
// and 00h-1Fh do nothing in this mode, so after a cut transfer every later frame would be shifted.
static const uint8_t oled_start_page[] = {0x00, 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07};
static const uint8_t oled_data = 0x40;

static i2c_master_rc oled_ssd1306_write(const uint8_t* data, size_t size) {
    return i2c_master_slave_write(I2C1, OLED_SSD1306_ADDRESS, false, data, size);
}

bool oled_ssd1306_setup(void) {
    if (!i2c_master_check_signals(I2C1)) {
        // Without pull-ups on its lines there is no module: leave I2C1 unconfigured.
        if (!i2c_master_sda_held(I2C1)) {
            return false;
        }
        // Pulled up, but SDA held low: a module cut off in the middle of a transfer (a reset of
        // ours during a screen update) waits for the rest of its clocks. Clock it free.
        i2c_master_setup(I2C1, OLED_SSD1306_FREQUENCY);
        i2c_master_reset(I2C1);
        if (!i2c_master_check_signals(I2C1)) {
            return false;
        }
    }
    i2c_master_setup(I2C1, OLED_SSD1306_FREQUENCY);
    if (i2c_master_busy(I2C1)) {
        // Both lines were just seen high, yet the peripheral calls the bus busy: its line filters
        // kept a glitch (a known fault of the part) and no start would ever go out. The recovery
        // sequence drives both lines by hand, which frees the filters, and the reset clears BUSY.
        i2c_master_reset(I2C1);
        i2c_master_setup(I2C1, OLED_SSD1306_FREQUENCY);
    }
    return oled_ssd1306_write(oled_init, sizeof(oled_init)) == I2C_MASTER_RC_NONE;
}

void oled_ssd1306_on(void) {
    oled_ssd1306_write(oled_display_on, sizeof(oled_display_on));
}

void oled_ssd1306_off(void) {
    oled_ssd1306_write(oled_display_off, sizeof(oled_display_off));
}

void oled_ssd1306_display(const uint8_t* display_data, uint16_t display_length) {
    if (display_data == nullptr || display_length == 0) {
        return;
    }
    oled_ssd1306_write(oled_start_page, sizeof(oled_start_page));
    if (i2c_master_start(I2C1) != I2C_MASTER_RC_NONE) {
        return;
    }
    // A phase that fails still gets its stop, so the bus is not left held by the master.
    if (i2c_master_select_slave(I2C1, OLED_SSD1306_ADDRESS, false, true) == I2C_MASTER_RC_NONE &&
        i2c_master_write(I2C1, &oled_data, 1) == I2C_MASTER_RC_NONE) {
        i2c_master_write(I2C1, display_data, display_length);
    }
    i2c_master_stop(I2C1);
}

} // namespace qx
