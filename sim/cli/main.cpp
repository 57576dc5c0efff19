// quorvex-sim: runs the Quorvex firmware image on the virtual board.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "sim/board/quorvex_board.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/host/console_bridge.hpp"
#include "sim/host/screen.hpp"

namespace {

const char* const USAGE = R"(usage: quorvex-sim [options]

Runs the Quorvex firmware image on a virtual board: an emulated STM32F103 with the
adapter's peripherals and wiring. The UART console (921600 8N1) is in this terminal
unless another bridge is chosen.

options:
  --firmware PATH   the image to run, ELF or raw binary (default: the built image)
  --light           a light board (no HV regulator, no RS/CAN transceivers)
  --no-screen       a board without the OLED screen module (and so without the
                    pull-ups it carries on the I2C1 lines)
  --screen FILE     write the screen to FILE as a PNG each time the picture on the
                    glass changes (4 x 4 host pixels per screen pixel)
  --pty             serve the console on a new pseudo-terminal, whose path is printed
                    on standard output; runs until killed
  --batch           boot, wait until the console is quiet, type standard input into the
                    console at the link's pace (waiting for quiet after each CR), wait for
                    quiet again and exit; firmware output goes to standard output byte for
                    byte, on virtual time only. Typed at the link's pace, a line much longer
                    than 70 characters outruns the firmware's redraws and overflows its
                    64-character input queue, as a paste into a terminal would on the board
  --idle-ms N       the quiet period of --batch, in milliseconds of virtual time (default
                    200): no console traffic for that long while the firmware is not in a
                    timed wait (such as the start-up splash)
  --help            this text

In the terminal, Ctrl-] quits and Ctrl-\ draws the screen (neither reaches the
firmware). Exit status: 0 done, 2 bad usage or image,
3 firmware fault (a report goes to standard error), 4 firmware entered the DFU bootloader.
)";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "quorvex-sim: %s\n%s", message.c_str(), USAGE);
    return qxsim::EXIT_USAGE;
}

} // namespace

int main(int argc, char** argv) {
    qxsim::BoardOptions options;
    options.firmware = QX_DEFAULT_FIRMWARE;
    bool pty = false;
    bool batch = false;
    uint32_t idle_ms = 200;
    std::string screen_png;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return qxsim::EXIT_OK;
        }
        if (arg == "--light") {
            options.light = true;
        } else if (arg == "--no-screen") {
            options.screen = false;
        } else if (arg == "--pty") {
            pty = true;
        } else if (arg == "--batch") {
            batch = true;
        } else if (arg == "--firmware" || arg == "--idle-ms" || arg == "--screen") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            const std::string value = argv[++i];
            if (arg == "--firmware") {
                options.firmware = value;
            } else if (arg == "--screen") {
                screen_png = value;
            } else {
                char* end = nullptr;
                const unsigned long ms = std::strtoul(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || ms == 0 || ms > 3600000) {
                    return usage_error("--idle-ms takes a number of milliseconds from 1 to 3600000");
                }
                idle_ms = uint32_t(ms);
            }
        } else {
            return usage_error("unknown option " + arg);
        }
    }
    if (pty && batch) {
        return usage_error("--pty and --batch exclude each other");
    }
    if (!screen_png.empty() && !options.screen) {
        return usage_error("--screen needs a board with a screen (drop --no-screen)");
    }
    try {
        qxsim::QuorvexBoard board(options);
        if (!screen_png.empty()) {
            // The file starts as the dark glass and follows every change.
            std::string error;
            if (!qxsim::write_screen_png(screen_png, board.screen()->glass(), &error)) {
                std::fprintf(stderr, "quorvex-sim: %s\n", error.c_str());
                return qxsim::EXIT_USAGE;
            }
            board.screen()->on_glass_change([screen_png](const qxsim::Ssd1306::Glass& glass) {
                std::string error;
                if (!qxsim::write_screen_png(screen_png, glass, &error)) {
                    std::fprintf(stderr, "quorvex-sim: %s\n", error.c_str());
                }
            });
        }
        if (batch) {
            return qxsim::run_batch_console(board, std::cin, std::cout, idle_ms);
        }
        if (pty) {
            return qxsim::run_pty_console(board);
        }
        return qxsim::run_terminal_console(board);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvex-sim: %s\n", e.what());
        return qxsim::EXIT_USAGE;
    }
}
