// A frame sent to the board's screen over I2C1, with the interface programmed by register pokes while
// the firmware idles: the picture on the glass, the bus in the board's VCD decoded by sigrok-cli's I2C
// decoder, and the SCL timing against the I2C-bus standard's fast-mode limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/devices/i2c_target.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/i2c.hpp"
#include "sim/mcu/rcc.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

using qxsim::I2c;
using Bytes = std::vector<uint8_t>;

// sigrok-cli's I2C decoder over PB6/PB7 of a dump: one annotation per line.
std::string decode_i2c(const std::string& vcd) {
    const std::string cmd =
        "sigrok-cli -I vcd:downsample=64 -i '" + vcd +
        "' -P i2c:scl=PB6:sda=PB7 -A i2c=start:repeat-start:stop:address-write:data-write 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        return "";
    }
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        out += line;
    }
    pclose(p);
    return out;
}

std::string expected_annotations(const Bytes& bytes) {
    std::string s = "i2c-1: Start\ni2c-1: Write\ni2c-1: Address write: 3C\n";
    char line[40];
    for (uint8_t b : bytes) {
        std::snprintf(line, sizeof line, "i2c-1: Data write: %02X\n", b);
        s += line;
    }
    return s + "i2c-1: Stop\n";
}

class SystemI2cWire : public BoardTest {
  protected:
    void SetUp() override {
        boot();
        qxsim::Rcc& rcc = board().rcc();
        rcc.write(qxsim::Rcc::APB2ENR, 4, rcc.read(qxsim::Rcc::APB2ENR, 4) | (1u << 0) | (1u << 3));
        rcc.write(qxsim::Rcc::APB1ENR, 4, rcc.read(qxsim::Rcc::APB1ENR, 4) | (1u << 21));
        qxsim::GpioPort& b = board().gpio(1);
        b.write(qxsim::GpioPort::BSRR, 4, (1u << 6) | (1u << 7));
        b.write(qxsim::GpioPort::CRL, 4, (b.read(qxsim::GpioPort::CRL, 4) & 0x00FFFFFF) | 0xDD000000);
        i2c().write(I2c::CR2, 4, 36);
        i2c().write(I2c::CCR, 4, I2c::CCR_FS | 45); // 400 kHz asked, DUTY 0
        i2c().write(I2c::TRISE, 4, 12);
        i2c().write(I2c::CR1, 4, I2c::CR1_PE);
        board().net("PB6").on_change(
            [this](bool level) { scl_.emplace_back(board().scheduler().time(), level); });
    }
    I2c& i2c() { return board().i2c1(); }
    uint32_t wait(uint32_t mask) {
        board().run_until([&] { return (i2c().sr1() & mask) != 0; }, ticks_from_ms(5), ticks_from_us(1));
        return i2c().read(I2c::SR1, 4);
    }
    // One write transaction to the screen at 0x3C, as a polling driver makes it.
    void send(const Bytes& bytes) {
        i2c().write(I2c::CR1, 4, I2c::CR1_PE | I2c::CR1_START);
        ASSERT_TRUE(wait(I2c::SR1_SB) & I2c::SR1_SB);
        i2c().write(I2c::DR, 4, 0x78);
        ASSERT_TRUE(wait(I2c::SR1_ADDR | I2c::SR1_AF) & I2c::SR1_ADDR);
        i2c().read(I2c::SR2, 4);
        for (uint8_t byte : bytes) {
            ASSERT_TRUE(wait(I2c::SR1_TXE) & I2c::SR1_TXE);
            i2c().write(I2c::DR, 4, byte);
        }
        ASSERT_TRUE(wait(I2c::SR1_BTF) & I2c::SR1_BTF);
        i2c().write(I2c::CR1, 4, I2c::CR1_PE | I2c::CR1_STOP);
        ASSERT_TRUE(board().run_until([&] { return !(i2c().read(I2c::SR2, 4) & I2c::SR2_MSL); },
                                      ticks_from_ms(1), ticks_from_us(1)));
        board().run_for(ticks_from_us(20));
    }
    std::vector<std::pair<qxsim::cycles_t, bool>> scl_;
};

TEST_F(SystemI2cWire, FrameReachesTheGlassAndSigrokDecodesItFromTheVcd) {
    const std::string vcd = ::testing::TempDir() + "i2c_screen.vcd";
    board().start_vcd(vcd);
    // An idle bus first: the decoder needs both lines high before it can see the start.
    board().run_for(ticks_from_us(20));
    const Bytes init = {0x00, 0xAE, 0xA8, 0x3F, 0xD3, 0x00, 0xA1, 0xC8, 0xDA, 0x12, 0x40,
                        0x81, 0xFF, 0xA6, 0xD5, 0xF0, 0x8D, 0x14, 0x20, 0x00, 0xAF};
    send(init);
    Bytes frame(1025);
    frame[0] = 0x40;
    for (size_t i = 1; i < frame.size(); ++i) {
        frame[i] = uint8_t((i * 7) ^ (i >> 3));
    }
    send(frame);
    board().flush_vcd();

    const qxsim::Ssd1306& screen = *board().screen();
    for (unsigned y = 0; y < 64; ++y) {
        for (unsigned x = 0; x < 128; ++x) {
            ASSERT_EQ(screen.glass().lit(x, y), ((frame[1 + (y / 8) * 128 + x] >> (y % 8)) & 1) != 0)
                << x << "," << y;
        }
    }
    EXPECT_EQ(decode_i2c(vcd), expected_annotations(init) + expected_annotations(frame));
    std::remove(vcd.c_str());
}

TEST_F(SystemI2cWire, SclRunsAtTwoThirdsOfTheAskedFastModeRateWithinTheBusLimits) {
    send({0x40, 0x00, 0xFF, 0x55});
    std::vector<qxsim::cycles_t> lows, highs;
    for (size_t i = 1; i < scl_.size(); ++i) {
        (scl_[i - 1].second ? highs : lows).push_back(scl_[i].first - scl_[i - 1].first);
    }
    ASSERT_GE(highs.size(), 36u);
    // Inside the transfer (the start's and the stop's edges aside) every pulse is the same.
    const auto high = highs[highs.size() / 2], low = lows[lows.size() / 2];
    EXPECT_EQ(high, 90u); // 1.25 us: CCR 45 periods of the 36 MHz PCLK1
    EXPECT_EQ(low, 180u); // 2.5 us: twice that with DUTY 0
    const double khz = 72'000.0 / double(high + low);
    EXPECT_NEAR(khz, 266.7, 0.1);
    EXPECT_LE(khz, 400.0);
    EXPECT_GE(*std::min_element(lows.begin() + 1, lows.end()), qxsim::cycles_t(1.3 * 72)); // tLOW >= 1.3 us
    EXPECT_GE(*std::min_element(highs.begin(), highs.end()), qxsim::cycles_t(0.6 * 72));   // tHIGH >= 0.6 us
}

} // namespace
} // namespace qx_test
