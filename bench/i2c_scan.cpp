// The I2C mode's scan on virtual time: from the first start condition to the last stop on the
// connector's SDA (io5) and SCL (io6), against the pure bus time of its probes (each probe's
// start to its stop, as the wire shows it) and against the clock periods the probes need at the
// measured SCL period (their clock pulses, and one more a probe for the start and the stop).
#include <cstdio>
#include <string>

#include "sim/board/quorvex_board.hpp"

namespace {

using qxsim::cycles_t;

struct ScanCase {
    unsigned khz;
    unsigned address_bits;
};

bool wait_for(qxsim::QuorvexBoard& board, const std::string& console, const std::string& text, size_t from,
              cycles_t timeout) {
    return board.run_until([&] { return console.find(text, from) != std::string::npos; }, timeout,
                           qxsim::ticks_from_us(50));
}

} // namespace

// Returns false when the image did not answer as expected.
bool bench_i2c_scan(const std::string& firmware) {
    std::printf("I2C scan (EEPROM at 0x50 and sensor at 0x48 on io5/io6, embedded pull-ups at 3.3 V):\n");
    for (const ScanCase c : {ScanCase{10, 7}, ScanCase{100, 7}, ScanCase{400, 7}, ScanCase{100, 10},
                             ScanCase{400, 10}}) {
        qxsim::BoardOptions options;
        options.firmware = firmware;
        options.light = true;
        options.i2c_devices = {{qxsim::I2cDeviceKind::EEPROM, 0x50}, {qxsim::I2cDeviceKind::LM75, 0x48}};
        qxsim::QuorvexBoard board(options);
        std::string console;
        board.on_console_output([&](uint8_t byte) { console.push_back(char(byte)); });
        if (!wait_for(board, console, "HiZ: ", 0, qxsim::ticks_from_ms(2000))) {
            return false;
        }
        board.console_type("m i2c\r" + std::to_string(c.khz) + "\r" + std::to_string(c.address_bits) +
                           "\r1\rL 3.3\r");
        if (!wait_for(board, console, "LV rail set", 0, qxsim::ticks_from_ms(2000)) ||
            !wait_for(board, console, "I2C: ", console.find("LV rail set"), qxsim::ticks_from_ms(500))) {
            return false;
        }
        qxsim::Net& sda = board.net("io5");
        qxsim::Net& scl = board.net("io6");
        cycles_t first_start = 0, last_stop = 0, start_at = 0, busy = 0, last_rise = 0;
        cycles_t period = qxsim::NEVER; // the shortest rise-to-rise interval: one SCL period
        unsigned probes = 0, scl_rises = 0;
        sda.on_change([&](bool level) {
            if (!scl.level()) {
                return;
            }
            const cycles_t now = board.scheduler().now();
            if (!level) { // a start (or a repeated start)
                if (start_at == 0) {
                    start_at = now;
                    ++probes;
                }
                if (first_start == 0) {
                    first_start = now;
                }
            } else if (start_at != 0) { // a stop
                busy += now - start_at;
                start_at = 0;
                last_stop = now;
            }
        });
        scl.on_change([&](bool level) {
            if (level) {
                const cycles_t now = board.scheduler().now();
                if (last_rise != 0 && now - last_rise < period) {
                    period = now - last_rise;
                }
                last_rise = now;
                ++scl_rises;
            }
        });
        const size_t from = console.size();
        board.console_type("s\r");
        if (!wait_for(board, console, "slave(s) found", from, qxsim::ticks_from_ms(60000))) {
            return false;
        }
        const double second = double(qxsim::TICKS_PER_SECOND);
        const double took = double(last_stop - first_start) / second;
        const double clocks = double(scl_rises + probes);
        const double ideal = clocks * double(period) / second;
        std::printf("  %3u kHz (SCL %6.1f kHz), %2u-bit: %4u probes in %8.3f ms; on the bus %8.3f ms (scan "
                    "%.2f x that); %5.0f clock periods %8.3f ms (scan %.2f x that)\n",
                    c.khz, second / double(period) / 1e3, c.address_bits, probes, took * 1e3,
                    double(busy) / second * 1e3, took / (double(busy) / second), clocks, ideal * 1e3,
                    took / ideal);
    }
    return true;
}
