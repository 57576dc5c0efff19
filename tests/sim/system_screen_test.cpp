// The real image on boards with and without the OLED screen module: the I2C1 lines, the traffic on
// them, and the console answering either way.
#include <gtest/gtest.h>

#include "sim/devices/i2c_target.hpp"
#include "sim/devices/ssd1306.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/i2c.hpp"
#include "sim/mcu/rcc.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

class SystemScreen : public BoardTest {
  protected:
    // PB6 and PB7 as inputs with the MCU's internal pull-downs, as a line check sets them; returns
    // the two input bits (SCL, SDA).
    std::pair<bool, bool> read_against_pull_downs() {
        qxsim::GpioPort& b = board().gpio(1);
        b.write(qxsim::GpioPort::BRR, 4, (1u << 6) | (1u << 7));
        const uint32_t crl = b.read(qxsim::GpioPort::CRL, 4);
        b.write(qxsim::GpioPort::CRL, 4, (crl & 0x00FFFFFF) | 0x88000000);
        const uint32_t idr = b.read(qxsim::GpioPort::IDR, 4);
        return {(idr >> 6) & 1, (idr >> 7) & 1};
    }
};

TEST_F(SystemScreen, ModulePullsTheI2c1LinesUp) {
    boot();
    ASSERT_NE(board().screen(), nullptr);
    for (const char* line : {"PB6", "PB7"}) {
        EXPECT_FALSE(board().net(line).floating()) << line;
        EXPECT_TRUE(board().net(line).level()) << line;
    }
    EXPECT_EQ(board().screen()->violation_count() + board().screen()->unimplemented_count(), 0u);
}

// The module's 4.7 kOhm pull-ups win over the MCU's 40 kOhm pull-downs; without the module the
// pull-downs have the lines.
TEST_F(SystemScreen, LineCheckAgainstThePullDownsSeesTheModule) {
    boot();
    EXPECT_EQ(read_against_pull_downs(), std::make_pair(true, true));
}

TEST_F(SystemScreen, LineCheckAgainstThePullDownsSeesNoModule) {
    without_screen();
    boot();
    EXPECT_EQ(read_against_pull_downs(), std::make_pair(false, false));
}

TEST_F(SystemScreen, BoardWithoutScreenBootsAnswersAndMakesNoI2c1Transfer) {
    without_screen();
    boot();
    EXPECT_EQ(board().screen(), nullptr);
    EXPECT_EQ(command("help").find("unknown"), std::string::npos);
    EXPECT_NE(output().find(HIZ_PROMPT), std::string::npos);
    // Detection may look at the lines through the GPIO, but no start condition is ever made.
    EXPECT_EQ(board().i2c1_bus().starts(), 0u);
    EXPECT_FALSE(board().i2c1().sr2() & qxsim::I2c::SR2_MSL);
    // Nothing pulls the lines up: with the pins left as inputs they float.
    for (const char* line : {"PB6", "PB7"}) {
        EXPECT_TRUE(board().net(line).floating()) << line;
    }
}

} // namespace
} // namespace qx_test

namespace qx_test {
namespace {

// Register pokes on the board's own GPIO, RCC and I2C1 models, without the firmware's help: the bus
// recovery that a driver makes by hand on the pins reaches the stuck target and the interface.
class BoardI2cRecovery : public BoardTest {
  protected:
    static constexpr uint32_t SCL = 1u << 6, SDA = 1u << 7;
    void SetUp() override {
        boot();
        board().rcc().write(qxsim::Rcc::APB1ENR, 4, board().rcc().read(qxsim::Rcc::APB1ENR, 4) | (1u << 21));
        gpio().write(qxsim::GpioPort::BSRR, 4, SCL | SDA);
    }
    qxsim::GpioPort& gpio() { return board().gpio(1); }
    // PB6/PB7 as 10 MHz outputs: open drain (CNF 01) or alternate-function open drain (CNF 11).
    void pins(bool alternate) {
        const uint32_t crl = gpio().read(qxsim::GpioPort::CRL, 4) & 0x00FFFFFF;
        gpio().write(qxsim::GpioPort::CRL, 4, crl | (alternate ? 0xDD000000 : 0x55000000));
    }
    void line(uint32_t pin, bool high) {
        gpio().write(high ? qxsim::GpioPort::BSRR : qxsim::GpioPort::BRR, 4, pin);
        board().run_for(ticks_from_us(5));
    }
    bool reads(uint32_t pin) { return gpio().read(qxsim::GpioPort::IDR, 4) & pin; }
    void swrst() {
        board().i2c1().write(qxsim::I2c::CR1, 4, qxsim::I2c::CR1_SWRST);
        board().i2c1().write(qxsim::I2c::CR1, 4, 0);
    }
    bool busy() { return board().i2c1().read(qxsim::I2c::SR2, 4) & qxsim::I2c::SR2_BUSY; }
    // Start, one SCL pulse, stop, by hand on the pins.
    void recovery_sequence() {
        pins(false);
        line(SDA, false);
        line(SCL, false);
        line(SCL, true);
        line(SDA, true);
        pins(true);
    }
};

TEST_F(BoardI2cRecovery, OnePulseFreesAStuckSdaAndSwrstClearsBusy) {
    board().i2c1_stuck().hold(1);
    EXPECT_FALSE(reads(SDA));
    EXPECT_TRUE(busy());
    recovery_sequence();
    EXPECT_FALSE(board().i2c1_stuck().holding());
    EXPECT_TRUE(reads(SDA) && reads(SCL));
    swrst();
    EXPECT_FALSE(busy());
}

TEST_F(BoardI2cRecovery, ErrataSequenceUnlocksTheAnalogFilter) {
    board().i2c1().inject_filter_lock();
    swrst();
    EXPECT_TRUE(busy()) << "SWRST alone does not help";
    recovery_sequence();
    swrst();
    EXPECT_FALSE(busy());
}

} // namespace
} // namespace qx_test
