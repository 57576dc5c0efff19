#pragma once
// A board whose serial side is driven by register writes, without firmware: pin configurations,
// USART set-up and a polling loop that moves words through a USART, on the board's virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/board/quorvex_board.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/rcc.hpp"
#include "sim/mcu/usart.hpp"

namespace qxsim::serial_rig {

constexpr unsigned PA = 0, PB = 1, PC = 2, PD = 3;
constexpr unsigned INPUT_FLOATING = 0x4, INPUT_PULL = 0x8;
constexpr unsigned OUTPUT_PP = 0x2, OUTPUT_OD = 0x6;
constexpr unsigned ALT_PP = 0x9, ALT_OD = 0xD; // 10 MHz

struct Rig {
    explicit Rig(bool light = false) {
        BoardOptions options;
        options.firmware = QX_DEFAULT_FIRMWARE;
        options.light = light;
        board = std::make_unique<QuorvexBoard>(options);
        // JTAG off, serial wire on: frees PA15, PB3 and PB4 for the port.
        board->afio().write(Afio::MAPR, 4, Afio::SWJ_JTAG_OFF << Afio::MAPR_SWJ_CFG_SHIFT);
    }
    // The latch first, then the mode, as the firmware does it.
    void pin(unsigned port, unsigned pin, unsigned config, bool latch) {
        GpioPort& p = board->gpio(port);
        p.write(GpioPort::BSRR, 4, latch ? 1u << pin : 1u << (pin + 16));
        const uint32_t offset = pin < 8 ? GpioPort::CRL : GpioPort::CRH;
        const unsigned shift = 4 * (pin % 8);
        p.write(offset, 4, (p.read(offset, 4) & ~(0xFu << shift)) | (config << shift));
    }
    void remap(uint32_t bits) {
        board->afio().write(Afio::MAPR, 4, (Afio::SWJ_JTAG_OFF << Afio::MAPR_SWJ_CFG_SHIFT) | bits);
    }
    // Baud rate from the USART's bus clock (PCLK1, the 8 MHz HSI after reset), then the frame and
    // the enables.
    void usart_setup(Usart& u, uint32_t baud, uint32_t cr1_format, uint32_t stop, uint32_t cr3 = 0) {
        const uint32_t pclk = board->rcc().pclk1_hz();
        brr = (pclk + baud / 2) / baud;
        u.write(Usart::BRR, 4, brr);
        u.write(Usart::CR2, 4, stop << Usart::CR2_STOP_SHIFT);
        u.write(Usart::CR3, 4, cr3);
        u.write(Usart::CR1, 4, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE | cr1_format);
    }
    void run_to(cycles_t t) {
        Scheduler& s = board->scheduler();
        while (s.next_event() <= t) {
            s.advance_to(s.next_event());
            s.run_due();
        }
        s.advance_to(t);
    }
    void run_for(cycles_t ticks) { run_to(board->scheduler().now() + ticks); }
    // Polls the USART every half bit: sends `out` word by word as TXE allows and collects what it
    // receives, until everything is out, `expect_in` words came in (or `timeout` passed). Errors
    // seen in SR are counted.
    std::vector<uint16_t> pump(Usart& u, const std::vector<uint16_t>& out, size_t expect_in,
                               cycles_t timeout = ticks_from_ms(2000), uint16_t mask = 0x1FF) {
        std::vector<uint16_t> in;
        const cycles_t step =
            std::max<cycles_t>(1, cycles_t(brr) * TICKS_PER_SECOND / board->rcc().pclk1_hz() / 2);
        const cycles_t end = board->scheduler().now() + timeout;
        size_t next = 0;
        while (board->scheduler().now() < end &&
               (in.size() < expect_in || next < out.size() || !(u.status() & Usart::SR_TC))) {
            run_for(step);
            const uint32_t sr = u.read(Usart::SR, 4);
            errors += (sr & (Usart::SR_PE | Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE)) != 0;
            if (sr & Usart::SR_RXNE) {
                in.push_back(uint16_t(u.read(Usart::DR, 4) & mask));
            }
            if ((sr & Usart::SR_TXE) && next < out.size()) {
                u.write(Usart::DR, 4, out[next++]);
            }
        }
        return in;
    }
    std::unique_ptr<QuorvexBoard> board;
    uint32_t brr = 0;
    unsigned errors = 0;
};

inline std::vector<uint16_t> values_of(const std::vector<SerialFrame>& frames) {
    std::vector<uint16_t> v;
    for (const auto& f : frames) {
        v.push_back(f.value);
    }
    return v;
}

} // namespace qxsim::serial_rig
