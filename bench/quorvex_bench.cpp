// Speed of the virtual board running the real image, and virtual-time figures of the firmware.
// Measurements only: it prints them and exits 0 (2 when the image cannot be run).
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "sim/board/quorvex_board.hpp"
#include "sim/cpu/cpu.hpp"

namespace qxbench {
// The serial modes' throughput (serial_bench.cpp).
void serial_bench(const qxsim::BoardOptions& options);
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

int main(int argc, char** argv) {
    qxsim::BoardOptions options;
    options.firmware = QX_DEFAULT_FIRMWARE;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--firmware") {
            options.firmware = argv[i + 1];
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

        const Span idle = measure(board, [&] { board.run_for(qxsim::ticks_from_ms(10000)); });
        print_span("idle at the prompt (10 s)", idle);

        qxbench::serial_bench(options);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvex-bench: %s\n", e.what());
        return 2;
    }
}
