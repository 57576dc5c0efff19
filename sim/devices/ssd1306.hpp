#pragma once
// The SSD1306 OLED controller of a 128 x 64 module, on its I2C interface (SA0 low: address 0x3C).
//
// Every write transfer starts with a control byte: Co (bit 7) and D/C# (bit 6), the other six bits 0.
// Co = 0: every following byte of the transfer is data (D/C# = 1) or a command byte (D/C# = 0);
// Co = 1: one data or command byte follows, then another control byte.
//
// Commands are decoded as the datasheet's command table gives them (with their parameter bytes, so a
// stream stays in step): fundamental (contrast, entire display on, inverse, display on/off),
// addressing (the three memory addressing modes, column and page ranges, the page-mode start
// addresses), hardware configuration (start line, segment re-map, multiplex ratio, COM scan direction,
// display offset, COM pins configuration), timing and driving (clock divide/oscillator, pre-charge,
// VCOMH, NOP) and the charge pump. Scrolling, fade and zoom are decoded and counted as unimplemented.
// The page-mode start address commands (B0h-B7h, 00h-1Fh) position the pointer only in page
// addressing mode, as the datasheet defines them; in the other modes they are noted in page_mode_only().
//
// The glass: what a person sees on the module, row 0 at the top and column 0 at the left. The module
// is wired for the alternative COM pin configuration; its glass shows SEG127 at the left and COM63 at
// the top, so column address 127 -> SEG0 (A1h) with the remapped COM scan (C8h) gives an upright
// picture of GDDRAM (page 0 bit 0 at the top left). Pixels light only with the display on and the
// charge pump (the module's only supply of the panel voltage) enabled.
//
// The module powers up with its GDDRAM cleared (the real chip's power-on contents are undefined).
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/devices/i2c_target.hpp"

namespace qxsim {

class Ssd1306 : public I2cTarget {
  public:
    static constexpr unsigned WIDTH = 128;
    static constexpr unsigned HEIGHT = 64;
    static constexpr unsigned PAGES = 8;

    // What the glass shows: one byte per pixel, 0 dark, otherwise the brightness (the contrast
    // setting, 1 to 256 scaled into 1..255).
    struct Glass {
        std::array<uint8_t, WIDTH * HEIGHT> pixel{};
        uint8_t at(unsigned x, unsigned y) const { return pixel[y * WIDTH + x]; }
        bool lit(unsigned x, unsigned y) const { return at(x, y) != 0; }
        bool operator==(const Glass&) const = default;
    };

    explicit Ssd1306(uint16_t address = 0x3C) : address_(address) { power_on(); }

    // I2cTarget
    uint16_t address() const override { return address_; }
    bool on_address(bool read) override;
    bool on_write(uint8_t byte) override;
    uint8_t on_read() override;
    void on_stop() override;

    // Back to the power-on state (the module's RES# pulse).
    void power_on();

    // Faults a test can inject: a module that acknowledges nothing (not even its address), and one
    // that holds SCL low for `ticks` after each acknowledged byte (NEVER: for good).
    void set_fault_nak(bool nak) { fault_nak_ = nak; }
    void set_fault_stretch(cycles_t ticks) { fault_stretch_ = ticks; }
    cycles_t stretch() override { return fault_stretch_; }

    const Glass& glass() const { return glass_; }
    // Called after a transfer that changed what the glass shows.
    void on_glass_change(std::function<void(const Glass&)> listener) {
        listeners_.push_back(std::move(listener));
    }
    // GDDRAM byte of `page` and `column` (bit 0 the top row of the page).
    uint8_t ram(unsigned page, unsigned column) const { return ram_[page * WIDTH + column]; }

    bool display_on() const { return display_on_; }
    bool charge_pump() const { return charge_pump_; }
    bool inverse() const { return inverse_; }
    uint8_t contrast() const { return contrast_; }
    unsigned addressing_mode() const { return addressing_mode_; } // 0 horizontal, 1 vertical, 2 page
    bool segment_remap() const { return segment_remap_; }
    bool com_remap() const { return com_remap_; }
    unsigned multiplex() const { return multiplex_; } // MUX ratio: 16..64 rows
    unsigned data_bytes() const { return data_bytes_; }
    uint64_t commands() const { return commands_; }

    // Commands the model does not implement (scrolling, fade, zoom, unknown codes) and uses the
    // datasheet does not allow (a control byte with its low bits set, an invalid parameter).
    uint64_t unimplemented_count() const { return unimplemented_; }
    uint64_t violation_count() const { return violations_; }
    // Page-mode positioning commands sent while another addressing mode was active.
    uint64_t page_mode_only() const { return page_mode_only_; }
    void set_logger(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  private:
    enum class Expect : uint8_t { CONTROL, STREAM, SINGLE };

    void command_byte(uint8_t byte);
    void execute(const std::vector<uint8_t>& cmd);
    void data_byte(uint8_t byte);
    unsigned parameter_count(uint8_t first) const;
    void recompute_glass();
    void unimplemented(const std::string& what);
    void violation(const std::string& what);

    uint16_t address_;
    bool fault_nak_ = false;
    cycles_t fault_stretch_ = 0;
    std::array<uint8_t, WIDTH * PAGES> ram_{};
    Glass glass_;
    std::vector<std::function<void(const Glass&)>> listeners_;

    // the transfer
    bool reading_ = false;
    Expect expect_ = Expect::CONTROL;
    bool data_ = false; // D/C# of the bytes that follow the control byte
    std::vector<uint8_t> command_;
    unsigned command_left_ = 0;
    bool changed_ = false;

    // the controller's state
    bool display_on_ = false;
    bool charge_pump_ = false;
    bool entire_on_ = false;
    bool inverse_ = false;
    uint8_t contrast_ = 0x7F;
    unsigned addressing_mode_ = 2;
    unsigned column_ = 0, page_ = 0;
    unsigned column_start_ = 0, column_end_ = WIDTH - 1;
    unsigned page_start_ = 0, page_end_ = PAGES - 1;
    unsigned page_mode_column_ = 0; // the column start of page addressing mode
    unsigned start_line_ = 0;
    unsigned display_offset_ = 0;
    unsigned multiplex_ = 64;
    bool segment_remap_ = false;
    bool com_remap_ = false;
    bool com_alternative_ = true;
    bool com_left_right_ = false;

    unsigned data_bytes_ = 0;
    uint64_t commands_ = 0;
    uint64_t unimplemented_ = 0;
    uint64_t violations_ = 0;
    uint64_t page_mode_only_ = 0;
    std::function<void(const std::string&)> log_;
};

} // namespace qxsim
