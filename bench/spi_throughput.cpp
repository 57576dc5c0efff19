// SPI throughput of a long read action: a flash read of 256 bytes at each SPI clock, measured on
// virtual time from the first to the last SCK edge, against the pure bus time of its frames.
#include <cstdio>
#include <string>

#include "sim/board/quorvex_board.hpp"
#include "sim/mcu/spi.hpp"

namespace {

using qxsim::cycles_t;

bool wait_for(qxsim::QuorvexBoard& board, const std::string& console, const std::string& text, size_t from,
              cycles_t timeout) {
    return board.run_until([&] { return console.find(text, from) != std::string::npos; }, timeout,
                           qxsim::ticks_from_us(20));
}

} // namespace

// Returns false when the image did not answer as expected.
bool bench_spi_throughput(const std::string& firmware) {
    constexpr unsigned READ_BYTES = 256;
    std::printf("SPI read action \"[ 3 0 0 0 r:%u ]\" from the flash (4 + %u frames of 8 bits):\n",
                READ_BYTES, READ_BYTES);
    for (unsigned choice : {1u, 2u, 5u, 8u}) {
        qxsim::BoardOptions options;
        options.firmware = firmware;
        options.light = true;
        options.spi_device.kind = qxsim::SpiDeviceKind::FLASH;
        qxsim::QuorvexBoard board(options);
        std::string console;
        board.on_console_output([&](uint8_t byte) { console.push_back(char(byte)); });
        cycles_t first_edge = 0, last_edge = 0;
        board.net("io8").on_change([&](bool) {
            last_edge = board.scheduler().time();
            if (first_edge == 0) {
                first_edge = last_edge;
            }
        });
        if (!wait_for(board, console, "HiZ: ", 0, qxsim::ticks_from_ms(2000))) {
            return false;
        }
        board.console_type("m spi\r\r" + std::to_string(choice) + "\r\r\r\r\r");
        if (!wait_for(board, console, "SPI: ", 0, qxsim::ticks_from_ms(500))) {
            return false;
        }
        first_edge = last_edge = 0;
        const size_t from = console.size();
        const uint64_t frames0 = board.spi2().frames();
        board.console_type("a [ 3 0 0 0 r:" + std::to_string(READ_BYTES) + " ]\r");
        if (!wait_for(board, console, "de-select slave", from, qxsim::ticks_from_ms(5000))) {
            return false;
        }
        const uint64_t frames = board.spi2().frames() - frames0;
        const double sck_hz = 36e6 / double(1u << choice);
        const double wire_s = double(frames) * 8.0 / sck_hz;
        const double took_s = double(last_edge - first_edge) / double(qxsim::TICKS_PER_SECOND);
        std::printf("  SCK %8.1f kHz: %llu frames in %8.3f ms, %7.0f bytes/s; bus time alone %7.3f ms "
                    "(%9.0f bytes/s), %5.1f %% of the clock rate\n",
                    sck_hz / 1e3, (unsigned long long)frames, took_s * 1e3, double(frames) / took_s,
                    wire_s * 1e3, sck_hz / 8.0, 100.0 * wire_s / took_s);
    }
    std::printf("  (each frame prints its write and read lines, about 25 characters at 921600 baud)\n");
    return true;
}
