/*
 * Interprets the bytes of I2C write transfers as display commands and pixel data, and derives from
 * them the picture on the glass. on_write strips the control bytes and passes the rest to
 * data_byte, which fills ram_ at a moving pointer, or to command_byte, which collects parameters
 * until execute can apply them. Both paths note changes in changed_; on_stop then has
 * recompute_glass rebuild the picture from ram_ and the settings and tell the listeners if it
 * differs.
 */
#include "sim/devices/ssd1306.hpp"

#include <cstdio>

namespace qxsim {

namespace {

constexpr uint8_t CONTROL_CO = 0x80;
constexpr uint8_t CONTROL_DC = 0x40;

std::string hex(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
    return buf;
}

} // namespace

// The counters, injected faults, logger and listeners survive a reset. The display is off by the
// end, so the glass goes dark, and listeners hear of it only if something was lit.
void Ssd1306::power_on() {
    ram_.fill(0);
    reading_ = false;
    expect_ = Expect::CONTROL;
    data_ = false;
    command_.clear();
    command_left_ = 0;
    // The reset values of the datasheet's command table.
    display_on_ = false;
    charge_pump_ = false;
    entire_on_ = false;
    inverse_ = false;
    contrast_ = 0x7F;
    addressing_mode_ = 2;
    column_ = page_ = 0;
    column_start_ = 0;
    column_end_ = WIDTH - 1;
    page_start_ = 0;
    page_end_ = PAGES - 1;
    page_mode_column_ = 0;
    start_line_ = 0;
    display_offset_ = 0;
    multiplex_ = 64;
    segment_remap_ = false;
    com_remap_ = false;
    com_alternative_ = true;
    com_left_right_ = false;
    changed_ = true;
    recompute_glass();
}

void Ssd1306::unimplemented(const std::string& what) {
    ++unimplemented_;
    if (log_) {
        log_("SSD1306: unimplemented: " + what);
    }
}

void Ssd1306::violation(const std::string& what) {
    ++violations_;
    if (log_) {
        log_("SSD1306: violation: " + what);
    }
}

bool Ssd1306::on_address(bool read) {
    if (fault_nak_) {
        return false;
    }
    reading_ = read;
    expect_ = Expect::CONTROL;
    return true;
}

uint8_t Ssd1306::on_read() {
    // The status byte: D6 is 1 while the display is off.
    return display_on_ ? 0x00 : 0x40;
}

bool Ssd1306::on_write(uint8_t byte) {
    if (fault_nak_) {
        return false;
    }
    switch (expect_) {
    case Expect::CONTROL:
        // Stray low bits are only reported; Co and D/C# still take effect. In the transfer 80 AF
        // 40 FF 00, 0x80 announces the single command 0xAF, and 0x40 makes FF, 00 and whatever
        // follows until the stop data.
        if (byte & ~(CONTROL_CO | CONTROL_DC)) {
            violation("control byte " + hex(byte) + " with bits other than Co and D/C# set");
        }
        data_ = byte & CONTROL_DC;
        expect_ = (byte & CONTROL_CO) ? Expect::SINGLE : Expect::STREAM;
        return true;
    case Expect::SINGLE:
        expect_ = Expect::CONTROL;
        break;
    case Expect::STREAM:
        break;
    }
    if (data_) {
        data_byte(byte);
    } else {
        command_byte(byte);
    }
    return true;
}

void Ssd1306::on_stop() {
    reading_ = false;
    expect_ = Expect::CONTROL;
    // Waiting for the stop lets a full picture of 1024 data bytes cost one rebuild. A command
    // still short of parameters is kept, so they may come in the next transfer.
    if (changed_) {
        changed_ = false;
        recompute_glass();
    }
}

void Ssd1306::data_byte(uint8_t byte) {
    ++data_bytes_;
    uint8_t& cell = ram_[page_ * WIDTH + column_];
    if (cell != byte) {
        cell = byte;
        changed_ = true;
    }
    // With columns 10..11 and pages 2..3, horizontal mode visits (page, column) (2,10), (2,11),
    // (3,10), (3,11) and then (2,10) again; vertical mode visits (2,10), (3,10), (2,11), (3,11).
    switch (addressing_mode_) {
    case 0: // horizontal: along the columns, then to the next page of the range
        if (++column_ > column_end_) {
            column_ = column_start_;
            if (++page_ > page_end_) {
                page_ = page_start_;
            }
        }
        break;
    case 1: // vertical: down the pages, then to the next column of the range
        if (++page_ > page_end_) {
            page_ = page_start_;
            if (++column_ > column_end_) {
                column_ = column_start_;
            }
        }
        break;
    default: // page: along the page, back to its start column at the end; the page stays
        if (++column_ >= WIDTH) {
            column_ = page_mode_column_;
        }
        break;
    }
}

// Number of bytes that follow the command code. execute relies on it when it reads cmd[1] and
// cmd[2], so a code with parameters must be listed here; one not listed is complete by itself.
unsigned Ssd1306::parameter_count(uint8_t first) const {
    switch (first) {
    case 0x81: // contrast
    case 0x20: // memory addressing mode
    case 0xA8: // multiplex ratio
    case 0xD3: // display offset
    case 0xDA: // COM pins hardware configuration
    case 0xD5: // display clock divide ratio / oscillator frequency
    case 0xD9: // pre-charge period
    case 0xDB: // VCOMH deselect level
    case 0x8D: // charge pump
    case 0x23: // fade out and blinking
    case 0xD6: // zoom in
        return 1;
    case 0x21: // column address
    case 0x22: // page address
    case 0xA3: // vertical scroll area
        return 2;
    case 0x29: // continuous vertical and horizontal scroll
    case 0x2A:
        return 5;
    case 0x26: // continuous horizontal scroll
    case 0x27:
    case 0x2C: // content scroll
    case 0x2D:
        return 6;
    default:
        return 0;
    }
}

void Ssd1306::command_byte(uint8_t byte) {
    // While parameters are due, a byte is taken as one whatever its value: after 0x81, 0xAF is a
    // contrast and does not turn the display on.
    if (command_left_ > 0) {
        command_.push_back(byte);
        if (--command_left_ == 0) {
            execute(command_);
        }
        return;
    }
    command_.assign(1, byte);
    command_left_ = parameter_count(byte);
    if (command_left_ == 0) {
        execute(command_);
    }
}

void Ssd1306::execute(const std::vector<uint8_t>& cmd) {
    ++commands_;
    const uint8_t c = cmd[0];
    // Asks for a rebuild of the glass only when a setting really changes. Commands that just move
    // the RAM pointer bypass it, since they alter no pixel.
    const auto set = [this](auto& field, auto value) {
        if (field != value) {
            field = value;
            changed_ = true;
        }
    };
    if (c <= 0x0F || (c >= 0x10 && c <= 0x1F) || (c >= 0xB0 && c <= 0xB7)) {
        // The page-mode start addresses: column low nibble, column high nibble, page.
        if (c <= 0x0F) {
            // The two nibbles arrive as separate commands and each keeps the other's half: 0x05
            // then 0x13 gives 0x35, column 53.
            page_mode_column_ = (page_mode_column_ & 0xF0) | c;
        } else if (c <= 0x1F) {
            page_mode_column_ = (page_mode_column_ & 0x0F) | ((c & 0x0F) << 4);
        }
        if (page_mode_column_ >= WIDTH) {
            violation("page-mode column start " + std::to_string(page_mode_column_) + " beyond column 127");
        }
        // In the other modes a new column start is still stored, but the pointer stays put and a
        // page number is discarded.
        if (addressing_mode_ != 2) {
            ++page_mode_only_;
            return;
        }
        if (c >= 0xB0) {
            page_ = c & 7;
        } else {
            column_ = page_mode_column_ % WIDTH;
        }
        return;
    }
    if (c >= 0x40 && c <= 0x7F) {
        set(start_line_, unsigned(c & 0x3F));
        return;
    }
    switch (c) {
    case 0x81:
        set(contrast_, cmd[1]);
        return;
    case 0xA4:
    case 0xA5:
        set(entire_on_, c == 0xA5);
        return;
    case 0xA6:
    case 0xA7:
        set(inverse_, c == 0xA7);
        return;
    case 0xAE:
    case 0xAF:
        set(display_on_, c == 0xAF);
        return;
    case 0x20: {
        const unsigned mode = cmd[1] & 3;
        if ((cmd[1] & 0xFC) || mode == 3) {
            violation("memory addressing mode " + hex(cmd[1]) + " is invalid");
            return;
        }
        addressing_mode_ = mode;
        return;
    }
    case 0x21:
        column_start_ = cmd[1] & 0x7F;
        column_end_ = cmd[2] & 0x7F;
        column_ = column_start_;
        return;
    case 0x22:
        page_start_ = cmd[1] & 7;
        page_end_ = cmd[2] & 7;
        page_ = page_start_;
        return;
    case 0xA0:
    case 0xA1:
        set(segment_remap_, c == 0xA1);
        return;
    case 0xA8: {
        const unsigned mux = (cmd[1] & 0x3F) + 1;
        // The parameter is the row count minus one: 0x3F gives 64 and 0x0F gives 16, the smallest
        // accepted. Anything less keeps the old ratio.
        if (mux < 16) {
            violation("multiplex ratio " + std::to_string(mux) + " below 16");
            return;
        }
        set(multiplex_, mux);
        return;
    }
    case 0xC0:
    case 0xC8:
        set(com_remap_, c == 0xC8);
        return;
    case 0xD3:
        set(display_offset_, unsigned(cmd[1] & 0x3F));
        return;
    case 0xDA:
        // A value outside the pattern is reported, yet its bits 4 and 5 are still applied. 0x12
        // fits and selects the alternative routing without the left/right swap.
        if ((cmd[1] & 0xCF) != 0x02) {
            violation("COM pins configuration " + hex(cmd[1]) + " outside its pattern 00xx0010");
        }
        set(com_alternative_, (cmd[1] & 0x10) != 0);
        set(com_left_right_, (cmd[1] & 0x20) != 0);
        return;
    case 0x8D:
        if ((cmd[1] & 0xFB) != 0x10) {
            violation("charge pump setting " + hex(cmd[1]) + " outside its pattern 00010x00");
        }
        set(charge_pump_, (cmd[1] & 0x04) != 0);
        return;
    case 0xD5: // oscillator and divide ratio: the frame rate, invisible in a still picture
    case 0xD9: // pre-charge periods
    case 0xDB: // VCOMH level
    case 0xE3: // NOP
        return;
    case 0x26:
    case 0x27:
    case 0x29:
    case 0x2A:
    case 0x2C:
    case 0x2D:
    case 0xA3:
    case 0x2F:
    case 0x23:
    case 0xD6:
        unimplemented("scrolling/fade/zoom command " + hex(c));
        return;
    case 0x2E: // deactivate scroll: nothing scrolls here anyway
        return;
    default:
        unimplemented("command " + hex(c));
        return;
    }
}

void Ssd1306::recompute_glass() {
    Glass g;
    if (display_on_ && charge_pump_) {
        // The COM output driving each row of the panel, as the COM pins configuration routes them.
        std::array<int, HEIGHT> com_of_row{};
        for (unsigned com = 0; com < HEIGHT; ++com) {
            unsigned row;
            if (com_alternative_) {
                row = com_left_right_ ? (com ^ 1) : com;
            } else {
                // Sequential routing: COM0..31 take the even rows and COM32..63 the odd ones, so
                // COM33 drives row 3. Each row still gets exactly one COM.
                row = com < 32 ? 2 * com : 2 * (com - 32) + 1;
                if (com_left_right_) {
                    row ^= 1;
                }
            }
            com_of_row[row] = int(com);
        }
        // Contrast 0 gives 1, 0x7F gives 127 and 0xFF gives 255, so a lit pixel is never 0, which
        // means dark.
        const uint8_t brightness = uint8_t(1 + contrast_ * 254 / 255);
        for (unsigned y = 0; y < HEIGHT; ++y) {
            const int com = com_of_row[HEIGHT - 1 - y];
            // The scan line the COM output shows: COM0 first, or COM(N-1) first when remapped.
            const int k = com_remap_ ? int(multiplex_) - 1 - com : com;
            // k is signed because the remap can make it negative: at ratio 32, COM63 gives -32.
            // Such rows have no scan line and stay dark.
            if (k < 0 || k >= int(multiplex_)) {
                continue;
            }
            const unsigned display_row = (unsigned(k) + display_offset_) % HEIGHT;
            const unsigned ram_row = (display_row + start_line_) % HEIGHT;
            for (unsigned x = 0; x < WIDTH; ++x) {
                // SEG127 is at the left, so x = 0 shows column 127 unless the remap turns it into
                // column 0.
                const unsigned seg = WIDTH - 1 - x;
                const unsigned column = segment_remap_ ? WIDTH - 1 - seg : seg;
                bool on = (ram_[(ram_row / 8) * WIDTH + column] >> (ram_row % 8)) & 1;
                if (inverse_) {
                    on = !on;
                }
                if (entire_on_) {
                    on = true;
                }
                if (on) {
                    g.pixel[y * WIDTH + x] = brightness;
                }
            }
        }
    }
    // A rebuild can end in the same picture, for instance after a contrast change with the display
    // off; listeners are then left alone.
    if (g == glass_) {
        return;
    }
    glass_ = g;
    for (auto& l : listeners_) {
        l(glass_);
    }
}

} // namespace qxsim
