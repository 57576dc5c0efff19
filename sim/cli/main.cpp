// quorvex-sim: runs the Quorvex firmware image on the virtual board.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "sim/board/quorvex_board.hpp"
#include "sim/cli/board_trace.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/host/console_bridge.hpp"

namespace {

const char* const USAGE = R"(usage: quorvex-sim [options]

Runs the Quorvex firmware image on a virtual board: an emulated STM32F103 with the
adapter's peripherals and wiring. The UART console (921600 8N1) is in this terminal
unless another bridge is chosen.

options:
  --firmware PATH   the image to run, ELF or raw binary (default: the built image)
  --light           a light board (no HV regulator, no RS/CAN transceivers)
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
  --trace FILE      write a trace to FILE: every pin edge, exception entry and console
                    byte, one per line with its virtual tick (72 MHz); the same inputs
                    give the same trace
  --no-fast-forward run every poll loop instruction by instruction instead of skipping
                    the ones that provably wait for the next event (slower, same results;
                    for checking the fast-forward with --trace)
  --help            this text

In the terminal, Ctrl-] quits. Exit status: 0 done, 2 bad usage or image,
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
    std::string trace_path;
    bool fast_forward = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return qxsim::EXIT_OK;
        }
        if (arg == "--light") {
            options.light = true;
        } else if (arg == "--pty") {
            pty = true;
        } else if (arg == "--batch") {
            batch = true;
        } else if (arg == "--no-fast-forward") {
            fast_forward = false;
        } else if (arg == "--trace") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            trace_path = argv[++i];
        } else if (arg == "--firmware" || arg == "--idle-ms") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            const std::string value = argv[++i];
            if (arg == "--firmware") {
                options.firmware = value;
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
    try {
        qxsim::QuorvexBoard board(options);
        board.cpu().set_fast_forward(fast_forward);
        std::ofstream trace_file;
        std::unique_ptr<qxsim::BoardTrace> trace;
        if (!trace_path.empty()) {
            trace_file.open(trace_path);
            if (!trace_file) {
                return usage_error("cannot write the trace to " + trace_path);
            }
            trace = std::make_unique<qxsim::BoardTrace>(board, trace_file);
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
