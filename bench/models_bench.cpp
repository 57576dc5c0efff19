// The cost of the board's models without the CPU: the scheduler, the nets, and the buses as the
// firmware drives them, programmed by register pokes while the firmware idles at its prompt.
// `quorvex-bench --models-only` prints only these rows: their instruction counts under callgrind
// are the models' alone.
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/board/quorvex_board.hpp"
#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/i2c.hpp"
#include "sim/mcu/rcc.hpp"
#include "sim/mcu/usart.hpp"

namespace qxbench {

namespace {

using qxsim::cycles_t;
using qxsim::Drive;
using qxsim::Net;
using qxsim::QuorvexBoard;
using qxsim::Scheduler;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A chain of events, each scheduling the next one bit time later, as a UART's bit engine does.
// `Capture` pads the event's capture to its size.
template <size_t Capture>
requires(Capture > sizeof(void*)) double scheduler_chain(unsigned events) {
    struct Chain {
        Scheduler s;
        unsigned left;
        uint64_t sum = 0;
        void next() {
            if (left-- == 0) {
                return;
            }
            const std::array<char, Capture - sizeof(Chain*)> pad{};
            s.schedule_in(78, [this, pad] {
                sum += uint64_t(pad[0]) + 1;
                next();
            });
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    Chain c{{}, events};
    c.next();
    while (c.s.next_event() != qxsim::NEVER) {
        c.s.advance_to(c.s.next_event());
        c.s.run_due();
    }
    const double host = seconds_since(t0);
    if (c.sum != events) {
        std::fprintf(stderr, "quorvex-bench: the scheduler ran %llu of %u events\n",
                     (unsigned long long)c.sum, events);
    }
    return host;
}

// Alternately schedules a far event and cancels it, as a receiver re-arming its idle timeout does.
double scheduler_rearm(unsigned rounds) {
    Scheduler s;
    uint64_t ran = 0;
    const auto t0 = std::chrono::steady_clock::now();
    Scheduler::EventId id = 0;
    for (unsigned i = 0; i < rounds; ++i) {
        s.cancel(id);
        id = s.schedule_in(1000 + i % 7, [&ran] { ++ran; });
        s.advance_to(s.now() + 10);
        s.run_due();
    }
    const double host = seconds_since(t0);
    if (ran != 0) {
        std::fprintf(stderr, "quorvex-bench: %llu cancelled events ran\n", (unsigned long long)ran);
    }
    return host;
}

// A push-pull output toggling a pin's net that reaches a connector net through a series resistor,
// with a pull-up to a rail there and a listener on each net: the shape of a USART's TX line.
double net_toggle(unsigned edges, bool linked) {
    Net rail("3v3"), pin("PA9"), connector("io6");
    const Net::DriverId supply = rail.add_driver("rail");
    rail.drive_source(supply, 3.3, 0.0);
    const Net::DriverId out = pin.add_driver("gpio");
    std::unique_ptr<qxsim::Link> series, pullup;
    if (linked) {
        series = std::make_unique<qxsim::Link>(pin, connector, 100.0);
        pullup = std::make_unique<qxsim::Link>(connector, rail, 2000.0);
    }
    uint64_t heard = 0;
    pin.on_change([&heard](bool) { ++heard; });
    connector.on_change([&heard](bool) { ++heard; });
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < edges; ++i) {
        pin.drive(out, i & 1 ? Drive::HIGH : Drive::LOW);
    }
    const double host = seconds_since(t0);
    const uint64_t expected = linked ? 2ull * edges : edges;
    if (heard + 1 < expected) {
        std::fprintf(stderr, "quorvex-bench: %llu of %llu net changes heard\n", (unsigned long long)heard,
                     (unsigned long long)expected);
    }
    return host;
}

struct Span {
    cycles_t ticks;
    double host_seconds;
};

template <typename Work> Span measure(QuorvexBoard& board, Work work) {
    const cycles_t t0 = board.now();
    const auto h0 = std::chrono::steady_clock::now();
    work();
    return Span{board.now() - t0, seconds_since(h0)};
}

void print_span(const char* what, const Span& s) {
    const double virtual_s = double(s.ticks) / double(qxsim::TICKS_PER_SECOND);
    std::printf("%s: %.3f s virtual, %.4f s host", what, virtual_s, s.host_seconds);
    if (s.host_seconds > 1e-3) {
        std::printf(", %.1f x real time", virtual_s / s.host_seconds);
    }
    std::printf("\n");
}

} // namespace

// Bytes written to USART1's DR one after the other as TXE allows, on the console line at the
// firmware's 921600 baud (the board's console peer decodes them). Returns the bytes sent. Never
// inlined, so that callgrind --toggle-collect='qxbench::console_burst*' finds it.
[[gnu::noinline]] unsigned console_burst(QuorvexBoard& board, unsigned bytes) {
    using qxsim::Usart;
    Usart& u = board.usart1();
    unsigned sent = 0;
    for (; sent < bytes; ++sent) {
        if (!board.run_until([&] { return (u.read(Usart::SR, 4) & Usart::SR_TXE) != 0; },
                             qxsim::ticks_from_ms(1), qxsim::ticks_from_us(2))) {
            break;
        }
        u.write(Usart::DR, 4, 'a' + sent % 26);
    }
    board.run_until([&] { return (u.read(Usart::SR, 4) & Usart::SR_TC) != 0; }, qxsim::ticks_from_ms(1),
                    qxsim::ticks_from_us(2));
    return sent;
}

// One full frame to the screen over I2C1 in fast mode (CCR 45), the interface programmed by register
// pokes while the firmware idles: the cost of the bus engine, the target engine and the SSD1306.
// Returns false when the transfer did not complete.
bool send_frame(QuorvexBoard& board) {
    using qxsim::I2c;
    qxsim::Rcc& rcc = board.rcc();
    rcc.write(qxsim::Rcc::APB2ENR, 4, rcc.read(qxsim::Rcc::APB2ENR, 4) | (1u << 0) | (1u << 3));
    rcc.write(qxsim::Rcc::APB1ENR, 4, rcc.read(qxsim::Rcc::APB1ENR, 4) | (1u << 21));
    qxsim::GpioPort& b = board.gpio(1);
    const uint32_t crl = b.read(qxsim::GpioPort::CRL, 4);
    b.write(qxsim::GpioPort::BSRR, 4, (1u << 6) | (1u << 7));
    b.write(qxsim::GpioPort::CRL, 4, (crl & 0x00FFFFFF) | 0xDD000000);
    I2c& i2c = board.i2c1();
    i2c.write(I2c::CR2, 4, 36);
    i2c.write(I2c::CCR, 4, I2c::CCR_FS | 45);
    i2c.write(I2c::TRISE, 4, 12);
    const auto wait = [&](uint32_t mask) {
        board.run_until([&] { return (i2c.sr1() & mask) != 0; }, qxsim::ticks_from_ms(5),
                        qxsim::ticks_from_us(2));
        return (i2c.read(I2c::SR1, 4) & mask) != 0;
    };
    i2c.write(I2c::CR1, 4, I2c::CR1_PE | I2c::CR1_START);
    bool ok = wait(I2c::SR1_SB);
    i2c.write(I2c::DR, 4, 0x78);
    ok = ok && wait(I2c::SR1_ADDR);
    i2c.read(I2c::SR2, 4);
    for (unsigned n = 0; ok && n < 1025; ++n) {
        ok = wait(I2c::SR1_TXE);
        i2c.write(I2c::DR, 4, n == 0 ? 0x40 : uint8_t(n * 13));
    }
    ok = ok && wait(I2c::SR1_BTF);
    i2c.write(I2c::CR1, 4, I2c::CR1_PE | I2c::CR1_STOP);
    board.run_for(qxsim::ticks_from_us(50));
    i2c.write(I2c::CR1, 4, 0);
    rcc.write(qxsim::Rcc::APB1ENR, 4, rcc.read(qxsim::Rcc::APB1ENR, 4) & ~(1u << 21));
    b.write(qxsim::GpioPort::CRL, 4, crl);
    return ok && board.screen() && board.screen()->data_bytes() >= 1024;
}

// The rows above on the primitives, then the buses of a board booted to its prompt.
// Returns false when a board row could not run.
bool models_bench(const qxsim::BoardOptions& options) {
    constexpr unsigned EVENTS = 1'000'000;
    const double small = scheduler_chain<16>(EVENTS);
    const double large = scheduler_chain<40>(EVENTS);
    const double rearm = scheduler_rearm(EVENTS);
    std::printf("scheduler: %u chained events, %.1f ns each with a 16-byte capture, %.1f ns with a 40-byte "
                "capture; cancel and re-arm a far event: %.1f ns\n",
                EVENTS, small / EVENTS * 1e9, large / EVENTS * 1e9, rearm / EVENTS * 1e9);
    const double alone = net_toggle(EVENTS, false);
    const double linked = net_toggle(EVENTS, true);
    std::printf("net: %u push-pull edges, %.1f ns each on a lone pin, %.1f ns on a pin linked to a pulled-up "
                "connector\n",
                EVENTS, alone / EVENTS * 1e9, linked / EVENTS * 1e9);

    QuorvexBoard board(options);
    const std::string prompt = "\r\x1b[KHiZ: ";
    std::string console;
    board.on_console_output([&](uint8_t byte) { console.push_back(char(byte)); });
    if (!board.run_until(
            [&] {
                return console.size() >= prompt.size() &&
                       console.rfind(prompt) == console.size() - prompt.size();
            },
            qxsim::ticks_from_ms(2000))) {
        std::fprintf(stderr, "quorvex-bench: no prompt after 2 s of virtual time\n");
        return false;
    }
    board.run_for(qxsim::ticks_from_ms(5));
    constexpr unsigned BYTES = 4096;
    const size_t before = console.size();
    unsigned sent = 0;
    const Span burst = measure(board, [&] { sent = console_burst(board, BYTES); });
    if (sent != BYTES || console.size() - before != BYTES) {
        std::fprintf(stderr, "quorvex-bench: the console burst sent %u and the peer read %zu of %u bytes\n",
                     sent, console.size() - before, BYTES);
        return false;
    }
    print_span("USART1 burst on the console (4096 bytes at 921600 baud, register pokes)", burst);
    if (board.screen()) {
        bool ok = false;
        const Span frame = measure(board, [&] { ok = send_frame(board); });
        if (!ok) {
            std::fprintf(stderr, "quorvex-bench: the I2C1 frame to the screen did not complete\n");
            return false;
        }
        print_span("I2C1 frame to the screen (1025 bytes at 267 kHz, register pokes)", frame);
    }
    return true;
}

} // namespace qxbench
