// Speed of the virtual board running the real image, and virtual-time figures of the firmware.
// Measurements only: it prints them and exits 0 (2 when the image cannot be run).
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "sim/board/quorvex_board.hpp"
#include "sim/core/clock_tree.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/devices/usb_enumerator.hpp"
#include "sim/devices/usb_host.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/i2c.hpp"
#include "sim/mcu/rcc.hpp"

namespace qxbench {
// The serial modes' throughput (serial_bench.cpp).
void serial_bench(const qxsim::BoardOptions& options);
// The detect command's table of framings (detect_bench.cpp).
void detect_bench(const qxsim::BoardOptions& options);
// The instruction-set interpreter alone, on a loop of ordinary code (thumb_core_bench.cpp).
void thumb_core_bench();
// The models without the CPU (models_bench.cpp); false when a board row could not run.
bool models_bench(const qxsim::BoardOptions& options);
// One frame to the screen over I2C1 by register pokes (models_bench.cpp); false when incomplete.
bool send_frame(qxsim::QuorvexBoard& board);
} // namespace qxbench

namespace {

using qxsim::cycles_t;
using qxsim::QuorvexBoard;

const std::string HIZ_PROMPT = "\r\x1b[KHiZ: ";

struct Span {
    uint64_t instructions;
    cycles_t ticks;
    double host_seconds;
};

// Instructions, virtual ticks and host time spent in `work`.
template <typename Work> Span measure(QuorvexBoard& board, Work work) {
    const uint64_t i0 = board.cpu().instructions();
    const cycles_t t0 = board.now();
    const auto h0 = std::chrono::steady_clock::now();
    work();
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - h0).count();
    return Span{board.cpu().instructions() - i0, board.now() - t0, host};
}

// A loop timed by hand from the Cortex-M3 timing table and FLASH_ACR, run on a bare core at
// 72 MHz with 2 wait states and the prefetch buffer, as the firmware sets the part up.
//   loop: ldr r2, [r1]      2
//         adds r0, #1       1
//         str r0, [r1, #4]  2
//         cmp r0, r3        1
//         bne loop          1 + P (P = 2), + 2 wait states to fetch the target's line
// 11 cycles a loop (its second 64-bit line is fetched in 3 cycles while the first executes),
// 10000 loops: 110000 cycles, plus a few for the set-up and the WFI.
void timing_loop() {
    struct Clocks : qxsim::ClockTree {
        uint32_t sysclk_hz() const override { return 72'000'000; }
        uint32_t hclk_hz() const override { return 72'000'000; }
        uint32_t pclk1_hz() const override { return 36'000'000; }
        uint32_t pclk2_hz() const override { return 72'000'000; }
    } clocks;
    const std::vector<uint16_t> program = {
        0xf240, 0x0100, // 00: movw r1, #0
        0xf2c2, 0x0100, // 04: movt r1, #0x2000
        0x2000,         // 08: movs r0, #0
        0xf242, 0x7310, // 0a: movw r3, #0x2710
        0x680a,         // 0e: ldr r2, [r1, #0]
        0x3001,         // 10: adds r0, #1
        0x6048,         // 12: str r0, [r1, #4]
        0x4298,         // 14: cmp r0, r3
        0xd1fa,         // 16: bne.n 0e
        0xbf30,         // 18: wfi
    };
    constexpr uint32_t MAIN = qxsim::IMAGE_BASE + 0x200;
    constexpr uint64_t PREDICTED = 10000 * (2 + 1 + 2 + 1 + 3 + 2);
    qxsim::Scheduler scheduler;
    qxsim::Cpu cpu(scheduler, &clocks);
    const qxsim::FlashTiming flash{2, true};
    cpu.set_flash_timing(&flash);
    cpu.write32(qxsim::IMAGE_BASE, 0x2000'C000);
    cpu.write32(qxsim::IMAGE_BASE + 4, MAIN | 1);
    cpu.write_memory(MAIN, program.data(), program.size() * 2);
    cpu.reset();
    cpu.run_until(qxsim::NEVER);
    const double deviation = 100.0 * (double(cpu.cycles()) - double(PREDICTED)) / double(PREDICTED);
    std::printf("timing loop (10000 x ldr, adds, str, cmp, bne at 2 wait states): %llu cycles, "
                "%llu predicted by hand (%+.2f %%), %llu instructions\n",
                (unsigned long long)cpu.cycles(), (unsigned long long)PREDICTED, deviation,
                (unsigned long long)cpu.instructions());
}

void print_span(const char* what, const Span& s) {
    const double virtual_s = double(s.ticks) / double(qxsim::TICKS_PER_SECOND);
    std::printf("%s: %llu instructions in %.3f s virtual, %.4f s host", what,
                (unsigned long long)s.instructions, virtual_s, s.host_seconds);
    if (s.host_seconds > 1e-3) {
        std::printf(": %.1f M instructions/s, %.1f x real time",
                    double(s.instructions) / s.host_seconds / 1e6, virtual_s / s.host_seconds);
    }
    std::printf("\n");
}

} // namespace

bool bench_spi_throughput(const std::string& firmware); // spi_throughput.cpp
bool bench_i2c_scan(const std::string& firmware);       // i2c_scan.cpp

int main(int argc, char** argv) {
    qxsim::BoardOptions options;
    options.firmware = QX_DEFAULT_FIRMWARE;
    bool detect_only = false;
    bool models_only = false;
    bool consoles_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--firmware" && i + 1 < argc) {
            options.firmware = argv[i + 1];
        }
        // Only the detection table (it takes a few minutes on few cores).
        if (std::string(argv[i]) == "--detect-only") {
            detect_only = true;
        }
        // Only the rows of the models without the CPU (for callgrind).
        if (std::string(argv[i]) == "--models-only") {
            models_only = true;
        }
        // Only the boot and the console streaming rows (for callgrind).
        if (std::string(argv[i]) == "--consoles-only") {
            consoles_only = true;
        }
    }
    if (detect_only) {
        qxbench::detect_bench(options);
        return 0;
    }
    if (models_only) {
        try {
            return qxbench::models_bench(options) ? 0 : 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quorvex-bench: %s\n", e.what());
            return 2;
        }
    }
    try {
        QuorvexBoard board(options);
        std::string console;
        cycles_t prompt_at = 0;
        uint64_t prompt_instructions = 0;
        board.on_console_output([&](uint8_t byte) {
            console.push_back(char(byte));
            if (prompt_at == 0 && console.size() >= HIZ_PROMPT.size() &&
                console.compare(console.size() - HIZ_PROMPT.size(), HIZ_PROMPT.size(), HIZ_PROMPT) == 0) {
                prompt_at = board.now();
                prompt_instructions = board.cpu().instructions();
            }
        });

        // The built-in host opens the USB console and reads every frame; count what it receives.
        uint64_t usb_bytes = 0;
        board.usb_enumerator()->on_data([&](const uint8_t*, size_t n) { usb_bytes += n; });

        const Span boot = measure(
            board, [&] { board.run_until([&] { return prompt_at != 0; }, qxsim::ticks_from_ms(2000)); });
        if (prompt_at == 0) {
            std::fprintf(stderr, "quorvex-bench: no prompt after 2 s of virtual time\n");
            return 2;
        }
        std::printf("virtual board, firmware %s\n", options.firmware.c_str());
        std::printf(
            "reset to first HiZ prompt on the console: %llu cycles (%.3f ms at 72 MHz), %llu instructions\n",
            (unsigned long long)prompt_at, double(prompt_at) / 72e3, (unsigned long long)prompt_instructions);
        print_span("boot (mostly the 510 ms splash)", boot);

        // The console streaming: commands typed one after the other, each answered in full (the
        // help listing and the new prompt, the only prompt that follows a line end) before the
        // next is typed.
        const std::string answered = "\r\n" + HIZ_PROMPT;
        int unanswered = 0;
        const size_t uart_before = console.size();
        const uint64_t usb_before = usb_bytes;
        const qxsim::UsbHostStats host_before = board.usb_host()->stats();
        const Span streaming = measure(board, [&] {
            for (int i = 0; i < 200; ++i) {
                const size_t before = console.size();
                board.console_type("help\r");
                if (!board.run_until([&] { return console.find(answered, before) != std::string::npos; },
                                     qxsim::ticks_from_ms(100), qxsim::ticks_from_us(20))) {
                    ++unanswered;
                }
            }
        });
        if (unanswered != 0) {
            std::fprintf(stderr, "quorvex-bench: %d of 200 commands got no answer\n", unanswered);
            return 2;
        }
        print_span("console streaming (200 x help)", streaming);
        std::printf("  poll loops fast-forwarded: %llu, %.3f s of virtual time, across %llu event runs\n",
                    (unsigned long long)board.cpu().fast_forwards(),
                    double(board.cpu().fast_forwarded_ticks()) / double(qxsim::TICKS_PER_SECOND),
                    (unsigned long long)board.cpu().events_carried());

        // Both consoles carry the same bytes; the UART's 921600 baud bounds the output, far below
        // full-speed bulk's 19 x 64 bytes a frame (1,216,000 bytes/s).
        const double seconds = double(streaming.ticks) / double(qxsim::TICKS_PER_SECOND);
        const qxsim::UsbHostStats& host = board.usb_host()->stats();
        const uint64_t frames = host.frames - host_before.frames;
        std::printf("console throughput while streaming: UART %.0f bytes/s, USB %.0f bytes/s "
                    "(%.2f of 1216000, %.2f bulk IN packets a frame on average, at most %u data packets of "
                    "any kind in one frame over the run)\n",
                    double(console.size() - uart_before) / seconds, double(usb_bytes - usb_before) / seconds,
                    double(usb_bytes - usb_before) / seconds / 1216000.0,
                    frames ? double(usb_bytes - usb_before) / 64.0 / double(frames) : 0.0,
                    host.max_data_packets_in_frame);

        if (consoles_only) {
            return 0;
        }
        if (board.screen()) {
            bool sent = false;
            const Span frame = measure(board, [&] { sent = qxbench::send_frame(board); });
            if (!sent) {
                std::fprintf(stderr, "quorvex-bench: the I2C1 frame to the screen did not complete\n");
                return 2;
            }
            print_span("I2C1 frame to the screen (1025 bytes at 267 kHz, register pokes)", frame);
        }

        const Span idle = measure(board, [&] { board.run_for(qxsim::ticks_from_ms(10000)); });
        print_span("idle at the prompt (10 s)", idle);
        // The USB interrupt stays masked for SOF and NAKed polls: what the core runs per idle
        // frame (USB port open and polled) is all there is, the USB interrupt included.
        std::printf(
            "idle with the USB port open and polled: %.2f instructions per 1 ms frame, all code included\n",
            double(idle.instructions) / 10000.0);
        if (!bench_spi_throughput(options.firmware)) {
            std::fprintf(stderr, "quorvex-bench: the SPI mode did not answer\n");
            return 2;
        }
        if (!bench_i2c_scan(options.firmware)) {
            std::fprintf(stderr, "quorvex-bench: the I2C mode did not answer\n");
            return 2;
        }
        timing_loop();
        qxbench::thumb_core_bench();
        if (!qxbench::models_bench(options)) {
            return 2;
        }

        qxbench::serial_bench(options);
        qxbench::detect_bench(options);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvex-bench: %s\n", e.what());
        return 2;
    }
}
