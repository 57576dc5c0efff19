// quorvex-sim: runs the Quorvex firmware image on the virtual board.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/quorvex_board.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/cli/board_trace.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/host/console_bridge.hpp"
#include "sim/host/screen.hpp"
#include "sim/host/serial_peer_option.hpp"
#include "sim/host/usbredir.hpp"

namespace {

// Turns the command line into board options and a few run settings, builds one virtual board from
// them and hands it to a single console or USB loop, whose result becomes the exit status. The
// argument loop only collects and checks values one at a time; rules that involve two options wait
// until it has ended, so the order of options does not matter to them. The board needs the
// finished options when it is constructed. Trace, screen file, pin dump and serial peers are then
// attached, in that order, before the chosen loop is called.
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
  --version-voltage V
                    the voltage on the hardware version pin PB0, e.g. 3.0 for version A
                    (default: the pin floats, version 0)
  --fault F         inject a fault, repeatable:
                      rail5v=V, rail3v3=V  that rail at V volts instead of 5 / 3.3
                      lv-stuck, hv-stuck   that regulator ignores its DAC (3.2 V / 13.75 V)
                      io4=V                an external supply of V volts on I/O pin 4
                      short=ioA-ioB        a solder bridge between two I/O signal pins (io5..io10)
                      open=PIN             the link from an I/O signal pin to its MCU pin PIN broken
                      stuck-high=NET, stuck-low=NET
                                           an I/O MCU pin (PB11...) or io5..io10 shorted to 3.3 V / GND
                      dead=rs232|rs485|can that transceiver drives nothing (full boards)
  --jumper A-B      a jumper wire between two connector pins (io1..io10, rscan1..rscan5), e.g.
                    io4-io5; in the terminal console Ctrl-^ then "A-B" and Enter moves it
                    ("off" takes it away)
  --io4-voltage V   the same as --fault io4=V
  --spi-device D    the device on the SPI pins (SCK io8, MOSI io9, MISO io7, CS io10):
                      flash        a 25-series 1 MiB NOR flash, JEDEC ID EF 40 14 (default)
                      three-wire   a register device on one data line (io9), SPI mode 3
                      fixed-mode   a register device that answers in SPI mode 1 only
                      none         nothing plugged in
                    each optionally with :mode=N for another SPI mode (the flash: 0 or 3)
  --i2c-device D    a device on the I2C pins (SDA io5, SCL io6), repeatable:
                      eeprom[@A]   a 24C02-style 256-byte EEPROM (A: 0x50)
                      lm75[@A]     an LM75-style temperature sensor at 25 degC (0x48)
                      tenbit[@A]   a 16-register device at a 10-bit address (0x2A5)
                      nakdata[@A]  a device that refuses every data byte (0x30)
                      stuck        a target holding SDA low until clocked free
                      none         nothing plugged in
                    (default: eeprom and lm75)
  --vcd FILE        write a Value Change Dump of the pins (PA0..PE15) and connector pins
                    (io1..io10, rscan1..rscan5) on virtual time, 1 ns units; z floating,
                    x contention. sigrok-cli reads it: -I vcd:downsample=64 gives 15.6 MHz
  --pty             serve the console on a new pseudo-terminal, whose path is printed
                    on standard output; runs until killed
  --batch           boot, wait until the console is quiet, type standard input into the
                    console at the link's pace (waiting for quiet after each CR), wait for
                    quiet again and exit; firmware output goes to standard output byte for
                    byte, on virtual time only. Typed at the link's pace, a line much longer
                    than 70 characters outruns the firmware's redraws and overflows its
                    64-character input queue, as a paste into a terminal would on the board
  --idle-ms N       the quiet period of --batch, in milliseconds of virtual time (default
                    200): no console traffic for that long while the firmware sleeps
                    waiting for input (not in a timed wait such as the start-up splash)
  --console usb|uart  which console the bridge carries: the UART (default) or the USB
                    CDC-ACM port as the built-in USB host (enumerating as Linux does and
                    opening the port as cdc_acm does) sees it; works with --pty and --batch
  --usbredir PATH   serve the adapter's USB port as a usbredir server on the UNIX socket
                    PATH, for QEMU to attach to a guest (-chardev socket,id=ur,path=PATH
                    -device usb-redir,chardev=ur); the UART console goes to standard
                    output; runs until killed or the guest disconnects
  --trace FILE      write a trace to FILE: every pin edge, exception entry and console
                    byte, one per line with its virtual tick (72 MHz); the same inputs
                    give the same trace
  --no-fast-forward run every poll loop instruction by instruction instead of skipping
                    the ones that provably wait for the next event (slower, same results;
                    for checking the fast-forward with --trace)
  --serial-peer PEER
                    plug a serial device in, repeatable (one per connector):
                    KIND@PORT:BAUD:FRAMING[,OPTION...]
                      KIND     echo, send (data= at= every=), text (data= count=),
                               listen, noise (every=), pty (its path goes to standard
                               error: play the device from another terminal)
                      PORT     uart (I/O pins 5 RX, 6 TX, 7 RTS, 8 CTS), rs232 or rs485
                               (RS/CAN connector, full boards, through a transceiver)
                      BAUD     50 to 10000000; FRAMING 5-9 data bits, N/E/O/M/S parity,
                               1/1.5/2 stop bits, e.g. 8N1, 7M1, 5S1.5
                      OPTION   rtscts, pullup (uart), delay=US (echo), data=TEXT
                               (escapes \r \n \t \\ \xHH), at=MS, every=MS, count=N,
                               fault=parity|framing|noise|break, fault-every=N, log
                               (each frame received to standard error)
                    e.g. --serial-peer echo@uart:9600:7E1 --serial-peer pty@rs232:115200:8N1
  --help            this text

In the terminal, Ctrl-] quits and Ctrl-\ draws the screen (neither reaches the
firmware). Exit status: 0 done, 2 bad usage or image,
3 firmware fault (a report goes to standard error), 4 firmware entered the DFU bootloader.
)";

// Reports the error and returns the status instead of exiting, so a caller inside main can write
// "return usage_error(...)" and its locals are still destroyed. The message is passed as an
// argument to the format, so a percent sign in text the user typed is printed as it stands.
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
    // Only the batch console receives this; with another console --idle-ms is still parsed and
    // range-checked but changes nothing.
    uint32_t idle_ms = 200;
    // This path and the three below double as switches: an empty one means that the feature is
    // off, and the code after the loop tests just that.
    std::string screen_png;
    std::string vcd;
    std::string usbredir_path;
    std::string trace_path;
    bool fast_forward = true;
    // Peers are kept as parsed settings here because they can start only once the board exists,
    // and whether their port is present depends on --light, which may come later on the command
    // line.
    std::vector<qxsim::SerialPeerConfig> peers;
    options.spi_device.kind = qxsim::SpiDeviceKind::FLASH;
    // Tells "no --i2c-device at all" from "--i2c-device none". Both leave the device list empty,
    // but only the first may be filled with the default devices.
    bool i2c_devices_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Help acts as soon as it is reached, so a bad option to its left is reported first
            // and options to its right are not looked at. It goes to standard output, while the
            // same text after an error goes to standard error.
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
        } else if (arg == "--jumper") {
            // Each option with a value makes this check before it reads argv[++i]. The increment
            // consumes the value, so the loop does not take it for an option; whatever follows
            // counts as the value, so "--vcd --pty" names a dump file "--pty" and does not select
            // the pseudo-terminal.
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            // The parse functions used here share one convention: the result goes into the
            // arguments passed after the text, and the returned string is the error message, empty
            // on success.
            const std::string error = qxsim::parse_jumper(argv[++i], options.jumper_a, options.jumper_b);
            if (!error.empty()) {
                return usage_error(error);
            }
        } else if (arg == "--spi-device") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            const std::string error = qxsim::parse_spi_device(argv[++i], options.spi_device);
            if (!error.empty()) {
                return usage_error(error);
            }
        } else if (arg == "--i2c-device") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            // Set before the value is looked at, so that "none" also suppresses the defaults.
            i2c_devices_given = true;
            const std::string value = argv[++i];
            // "none" adds nothing but does not clear the list either: "--i2c-device lm75
            // --i2c-device none" still leaves the lm75 plugged in.
            if (value != "none") {
                qxsim::I2cDeviceOptions device;
                const std::string error = qxsim::parse_i2c_device(value, device);
                if (!error.empty()) {
                    return usage_error(error);
                }
                options.i2c_devices.push_back(device);
            }
        } else if (arg == "--console" || arg == "--usbredir") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            const std::string value = argv[++i];
            // The option name is tested before the value, so a socket path that happens to be
            // "usb" or "uart" is taken as a path and not as a console choice.
            if (arg == "--usbredir") {
                usbredir_path = value;
            } else if (value == "usb" || value == "uart") {
                // Assigned both ways, so the last --console wins: "usb" followed by "uart" ends
                // with the UART.
                options.usb_console = value == "usb";
            } else {
                return usage_error("--console takes usb or uart");
            }
        } else if (arg == "--serial-peer") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            qxsim::SerialPeerConfig peer;
            const std::string error = qxsim::parse_serial_peer_option(argv[++i], peer);
            if (!error.empty()) {
                return usage_error(error);
            }
            peers.push_back(peer);
        } else if (arg == "--version-voltage" || arg == "--fault" || arg == "--io4-voltage" ||
                   arg == "--vcd") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            const std::string value = argv[++i];
            // The dump path and the version voltage are dealt with first and leave by continue;
            // what falls through to the parser below is --fault or --io4-voltage.
            if (arg == "--vcd") {
                vcd = value;
                continue;
            }
            if (arg == "--version-voltage") {
                char* end = nullptr;
                const double v = std::strtod(value.c_str(), &end);
                // The end pointer must reach the terminator, so "3.0V" is refused at the "V". An
                // empty value would pass that test, hence its own check. The range is written as a
                // negated "inside" test because strtod accepts "nan", which fails both comparisons
                // and is therefore refused too.
                if (value.empty() || *end != '\0' || !(v >= 0.0 && v <= 3.6)) {
                    return usage_error("--version-voltage takes volts from 0 to 3.6");
                }
                options.version_voltage = v;
                continue;
            }
            // --io4-voltage is rewritten into the fault syntax, so "--io4-voltage 5" is parsed as
            // "io4=5" and both spellings go through the same checks.
            const std::string error =
                qxsim::parse_fault(arg == "--io4-voltage" ? "io4=" + value : value, options.faults);
            if (!error.empty()) {
                return usage_error(error);
            }
        } else if (arg == "--no-fast-forward") {
            fast_forward = false;
        } else if (arg == "--trace") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            trace_path = argv[++i];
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
                // Text after the digits stops the end pointer early, so "200ms" is refused. A
                // number too large for strtoul comes back as its maximum and fails the upper
                // limit, which also guarantees that the conversion to 32 bits below loses nothing.
                if (value.empty() || *end != '\0' || ms == 0 || ms > 3600000) {
                    return usage_error("--idle-ms takes a number of milliseconds from 1 to 3600000");
                }
                idle_ms = uint32_t(ms);
            }
        } else {
            // Arguments without a leading dash end here as well, since the program takes no
            // positional arguments; a firmware path needs --firmware.
            return usage_error("unknown option " + arg);
        }
    }
    // One --i2c-device replaces both defaults instead of adding to them: "--i2c-device tenbit"
    // gives a board without the EEPROM and the temperature sensor.
    if (!i2c_devices_given) {
        options.i2c_devices = {{qxsim::I2cDeviceKind::EEPROM, 0x50}, {qxsim::I2cDeviceKind::LM75, 0x48}};
    }
    // Checked after the loop so that "--serial-peer" followed by "--light" is refused just like
    // the reverse order.
    for (const auto& peer : peers) {
        if (options.light && peer.port != qxsim::SerialPort::UART) {
            return usage_error(std::string("a light board has no RS/CAN connector for a peer on ") +
                               qxsim::serial_port_name(peer.port));
        }
    }
    if (pty && batch) {
        return usage_error("--pty and --batch exclude each other");
    }
    // The screen code below dereferences board.screen() without a test and relies on this check.
    if (!screen_png.empty() && !options.screen) {
        return usage_error("--screen needs a board with a screen (drop --no-screen)");
    }
    if (!usbredir_path.empty() && (pty || batch || options.usb_console)) {
        return usage_error("--usbredir excludes --pty, --batch and --console usb");
    }
    // The built-in USB host is left out only for --usbredir, where the guest takes the host's
    // part. The other runs have it, even those whose console is the UART.
    options.usb_host = usbredir_path.empty();
    try {
        // Declared first in this block and so destroyed last, on a return as well as on an
        // exception. The trace and the peer runners refer to the board and its nets and must be
        // gone before it.
        qxsim::QuorvexBoard board(options);
        board.cpu().set_fast_forward(fast_forward);
        // The trace writes through a reference to this stream, so the stream is declared before it
        // and outlives it.
        std::ofstream trace_file;
        // Held by pointer because it exists only on request, and because it registers its own
        // address with the CPU and the listening peers, so it must not move once made.
        std::unique_ptr<qxsim::BoardTrace> trace;
        if (!trace_path.empty()) {
            trace_file.open(trace_path);
            if (!trace_file) {
                return usage_error("cannot write the trace to " + trace_path);
            }
            trace = std::make_unique<qxsim::BoardTrace>(board, trace_file);
        }
        if (!screen_png.empty()) {
            // The file starts as the dark glass and follows every change.
            std::string error;
            // A failure here ends the run before the firmware gets going, so a bad path shows up
            // at once.
            if (!qxsim::write_screen_png(screen_png, board.screen()->glass(), &error)) {
                std::fprintf(stderr, "quorvex-sim: %s\n", error.c_str());
                return qxsim::EXIT_USAGE;
            }
            // The callback keeps its own copy of the path. A failed write at this stage is only
            // reported, and the simulation goes on.
            board.screen()->on_glass_change([screen_png](const qxsim::Ssd1306::Glass& glass) {
                std::string error;
                if (!qxsim::write_screen_png(screen_png, glass, &error)) {
                    std::fprintf(stderr, "quorvex-sim: %s\n", error.c_str());
                }
            });
        }
        if (!vcd.empty()) {
            board.start_vcd(vcd);
        }
        // Destroyed before the board: they hold its peers.
        std::vector<std::unique_ptr<qxsim::SerialPeerRunner>> runners;
        // The runners are not used again by name; the vector keeps them alive until the chosen
        // loop returns.
        for (const auto& peer : peers) {
            runners.push_back(qxsim::start_serial_peer(board, peer));
        }
        // The checks above let at most one of usbredir, batch and pty be set, so the order of
        // these tests decides nothing; with none set the terminal console runs. Each loop's return
        // value is passed on as the exit status.
        if (!usbredir_path.empty()) {
            return qxsim::run_usbredir(board, usbredir_path);
        }
        if (batch) {
            return qxsim::run_batch_console(board, std::cin, std::cout, idle_ms);
        }
        if (pty) {
            return qxsim::run_pty_console(board);
        }
        return qxsim::run_terminal_console(board);
    } catch (const std::exception& e) {
        // Errors thrown while building the board, attaching to it or running it end here. They
        // share the status of a usage error, but only the message is printed, without the option
        // list.
        std::fprintf(stderr, "quorvex-sim: %s\n", e.what());
        return qxsim::EXIT_USAGE;
    }
}
