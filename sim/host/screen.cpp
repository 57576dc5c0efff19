/*
 * Turns the OLED glass into something the host can show, either a PNG file or text. For the PNG,
 * the glass is enlarged into an RGB buffer, encoded by libpng into a temporary file and renamed
 * into place once encoding and closing have both succeeded. The text form pairs pixel rows into
 * half-block characters inside a frame. Neither keeps state between calls.
 */
#include "sim/host/screen.hpp"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qxsim {

namespace {

// Frees the libpng structures on every way out of encode_png, the return after a longjmp included.
// info is passed only if it exists, since creating it can fail after png has succeeded.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriter() {
        if (png) {
            png_destroy_write_struct(&png, info ? &info : nullptr);
        }
    }
};

// libpng reports errors by longjmp back here; nothing in this frame changes after setjmp.
bool encode_png(FILE* f, unsigned width, unsigned height, const std::vector<uint8_t>& image) {
    PngWriter w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!w.png) {
        return false;
    }
    w.info = png_create_info_struct(w.png);
    if (!w.info) {
        return false;
    }
    if (setjmp(png_jmpbuf(w.png)) != 0) {
        return false;
    }
    png_init_io(w.png, f);
    png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    for (unsigned y = 0; y < height; ++y) {
        png_write_row(w.png, const_cast<uint8_t*>(&image[size_t(y) * width * 3]));
    }
    png_write_end(w.png, nullptr);
    return true;
}

} // namespace

bool write_screen_png(const std::string& path, const Ssd1306::Glass& glass, std::string* error,
                      unsigned scale, uint32_t colour) {
    const auto fail = [&](const std::string& why) {
        if (error) {
            *error = path + ": " + why;
        }
        return false;
    };
    if (scale == 0) {
        scale = 1;
    }
    const unsigned width = Ssd1306::WIDTH * scale;
    const unsigned height = Ssd1306::HEIGHT * scale;
    std::vector<uint8_t> image(size_t(width) * height * 3);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            // Integer division repeats each glass pixel scale times in both directions: at scale
            // 4, x from 4 to 7 reads column 1.
            const unsigned level = glass.at(x / scale, y / scale);
            uint8_t* p = &image[(size_t(y) * width + x) * 3];
            // Each channel is dimmed by the pixel's level out of 255: red 0xE8 (232) at level 128
            // gives 232 * 128 / 255 = 116.
            p[0] = uint8_t(((colour >> 16) & 0xFF) * level / 255);
            p[1] = uint8_t(((colour >> 8) & 0xFF) * level / 255);
            p[2] = uint8_t((colour & 0xFF) * level / 255);
        }
    }

    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        return fail(std::strerror(errno));
    }
    bool ok = encode_png(f, width, height, image);
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show up here,
    // after encode_png has returned true.
    if (std::fclose(f) != 0) {
        ok = false;
    }
    if (!ok) {
        std::remove(temp.c_str());
        return fail("cannot write the PNG");
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return fail(std::strerror(errno));
    }
    return true;
}

std::string screen_art(const Ssd1306::Glass& glass, const char* newline) {
    static const char* const UPPER = "\u2580";
    static const char* const LOWER = "\u2584";
    static const char* const FULL = "\u2588";
    std::string out;
    out.reserve((Ssd1306::WIDTH * 3 + 8) * (Ssd1306::HEIGHT / 2 + 2));
    const auto border = [&](const char* left, const char* right) {
        out += left;
        for (unsigned x = 0; x < Ssd1306::WIDTH; ++x) {
            out += "\u2500";
        }
        out += right;
        out += newline;
    };
    border("\u250C", "\u2510");
    for (unsigned y = 0; y < Ssd1306::HEIGHT; y += 2) {
        out += "\u2502";
        for (unsigned x = 0; x < Ssd1306::WIDTH; ++x) {
            const bool top = glass.lit(x, y);
            const bool bottom = glass.lit(x, y + 1);
            out += top && bottom ? FULL : top ? UPPER : bottom ? LOWER : " ";
        }
        out += "\u2502";
        out += newline;
    }
    border("\u2514", "\u2518");
    return out;
}

} // namespace qxsim
