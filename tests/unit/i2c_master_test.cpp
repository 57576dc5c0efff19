// The I2C master's register programming, checked natively: the peripheral window of the MCU is
// mapped as plain memory at its own addresses, so the driver's stores land where a test can read
// them. Memory does not answer like the peripheral (no flag ever sets by itself), so only what
// the driver decides before it waits on the bus is checked here: the set-up values, the pins, and
// the phases that refuse to start. The bus behaviour itself is checked on the virtual board.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "firmware/lib/i2c_master.hpp"
#include "firmware/platform/gpio.hpp"
#include "firmware/platform/i2c.hpp"
#include "firmware/platform/rcc.hpp"

// The driver's hand-made bus clock paces itself with sleep_us: the unit tests' board stand-in
// (tests/unit/fake_board.cpp) counts the time and does not wait, as plain memory needs no wait.

namespace {

// APB1, APB2 and AHB peripherals up to the flash interface: I2C, AFIO, GPIO, RCC, FLASH.
constexpr uintptr_t WINDOW = 0x40000000;
constexpr size_t WINDOW_SIZE = 0x30000;

uint32_t& reg(uint32_t address) {
    return *reinterpret_cast<uint32_t*>(uintptr_t(address));
}

class I2cMasterRegisters : public ::testing::Test {
  protected:
    void SetUp() override {
        void* p = mmap(reinterpret_cast<void*>(WINDOW), WINDOW_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(p, reinterpret_cast<void*>(WINDOW)) << "the peripheral window cannot be mapped here";
        mapped_ = true;
        qx::rcc_apb1_frequency = 36000000;
        // GPIO configuration registers reset to floating inputs (0x4 per pin).
        reg(qx::GPIOB + 0x00) = 0x44444444;
        reg(qx::GPIOB + 0x04) = 0x44444444;
    }
    void TearDown() override {
        if (mapped_) {
            munmap(reinterpret_cast<void*>(WINDOW), WINDOW_SIZE);
        }
    }
    static uint32_t pin_config(unsigned pin) {
        const uint32_t cr = reg(qx::GPIOB + (pin < 8 ? 0x00 : 0x04));
        return (cr >> ((pin % 8) * 4)) & 0xF;
    }
    bool mapped_ = false;
};

struct TimingCase {
    const char* name;
    uint16_t frequency; // kHz asked
    bool fast;
    uint32_t ccr;
    uint32_t trise;
};

class I2cMasterTiming : public I2cMasterRegisters, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(I2cMasterTiming, SetupProgramsTheBusClock) {
    const TimingCase& c = GetParam();
    qx::i2c_master_setup(qx::I2C2, c.frequency);
    const uint32_t ccr = reg(qx::I2C2 + 0x1C);
    EXPECT_EQ((ccr & qx::I2C_CCR_FS) != 0, c.fast);
    EXPECT_EQ(ccr & qx::I2C_CCR_DUTY, 0u); // two low periods to one high
    EXPECT_EQ(ccr & qx::I2C_CCR_CCR_MASK, c.ccr);
    EXPECT_EQ(reg(qx::I2C2 + 0x20), c.trise);
    EXPECT_EQ(reg(qx::I2C2 + 0x04) & qx::I2C_CR2_FREQ_MASK, 36u);
    // Reset pulsed, software reset set and cleared, then enabled: PE alone.
    EXPECT_EQ(reg(qx::I2C2 + 0x00), qx::I2C_CR1_PE);
    EXPECT_EQ(reg(qx::RCC_BASE + 0x10) & (1u << 22), 0u); // out of reset
}

INSTANTIATE_TEST_SUITE_P(
    Frequencies, I2cMasterTiming,
    ::testing::Values(
        // 18000 / f periods of 36 MHz; below 4.4 kHz the 12-bit field is full: the slowest rate.
        TimingCase{"zero_is_1_khz", 0, false, 4095, 38}, TimingCase{"1_khz", 1, false, 4095, 38},
        TimingCase{"5_khz", 5, false, 3600, 38}, TimingCase{"100_khz_standard", 100, false, 180, 38},
        TimingCase{"101_khz_fast", 101, true, 178, 12}, TimingCase{"400_khz", 400, true, 45, 12},
        TimingCase{"401_is_400", 401, true, 45, 12}, TimingCase{"65535_is_400", 65535, true, 45, 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2cMasterRegisters, SetupPutsBothLinesUnderThePeripheral) {
    struct Case {
        uint32_t i2c;
        bool remapped;
        unsigned scl, sda, clock_bit;
    };
    for (const Case c : {Case{qx::I2C1, false, 6, 7, 21}, Case{qx::I2C1, true, 8, 9, 21},
                         Case{qx::I2C2, false, 10, 11, 22}}) {
        reg(qx::GPIOB + 0x00) = 0x44444444;
        reg(qx::GPIOB + 0x04) = 0x44444444;
        reg(qx::GPIOB + 0x10) = 0;
        reg(qx::AFIO_BASE + 0x04) = c.remapped ? qx::AFIO_MAPR_I2C1_REMAP : 0;
        qx::i2c_master_setup(c.i2c, 100);
        // Alternate-function open drain at 10 MHz, latches released high through BSRR.
        EXPECT_EQ(pin_config(c.scl), 0xDu) << c.scl;
        EXPECT_EQ(pin_config(c.sda), 0xDu) << c.sda;
        EXPECT_EQ(reg(qx::GPIOB + 0x10), 1u << c.sda); // the last latch write
        for (unsigned pin : {6u, 7u, 8u, 9u, 10u, 11u}) {
            if (pin != c.scl && pin != c.sda) {
                EXPECT_EQ(pin_config(pin), 0x4u) << "pin " << pin << " left alone";
            }
        }
        EXPECT_NE(reg(qx::RCC_BASE + 0x1C) & (1u << c.clock_bit), 0u);
        EXPECT_EQ(reg(qx::RCC_BASE + 0x18) & 0x9u, 0x9u); // AFIO and GPIOB

        qx::i2c_master_release(c.i2c);
        EXPECT_EQ(reg(qx::RCC_BASE + 0x1C) & (1u << c.clock_bit), 0u);
        EXPECT_EQ(pin_config(c.scl), 0x4u);
        EXPECT_EQ(pin_config(c.sda), 0x4u);
        EXPECT_EQ(reg(c.i2c + 0x00) & qx::I2C_CR1_PE, 0u);
    }
}

TEST_F(I2cMasterRegisters, EmptyTransfersLeaveThePeripheralUntouched) {
    const uint8_t byte = 0x5A;
    uint8_t in = 0;
    reg(qx::I2C1 + 0x00) = qx::I2C_CR1_PE;
    reg(qx::I2C1 + 0x10) = 0x77;
    EXPECT_EQ(qx::i2c_master_write(qx::I2C1, nullptr, 3), qx::I2C_MASTER_RC_NONE);
    EXPECT_EQ(qx::i2c_master_write(qx::I2C1, &byte, 0), qx::I2C_MASTER_RC_NONE);
    EXPECT_EQ(qx::i2c_master_read(qx::I2C1, nullptr, 3), qx::I2C_MASTER_RC_NONE);
    EXPECT_EQ(qx::i2c_master_read(qx::I2C1, &in, 0), qx::I2C_MASTER_RC_NONE);
    EXPECT_EQ(reg(qx::I2C1 + 0x00), qx::I2C_CR1_PE);
    EXPECT_EQ(reg(qx::I2C1 + 0x10), 0x77u);
    EXPECT_EQ(in, 0);
}

TEST_F(I2cMasterRegisters, StopOnAnIdleBusSendsNothing) {
    reg(qx::I2C1 + 0x00) = qx::I2C_CR1_PE;
    reg(qx::I2C1 + 0x18) = 0; // BUSY clear
    EXPECT_EQ(qx::i2c_master_stop(qx::I2C1), qx::I2C_MASTER_RC_NONE);
    EXPECT_EQ(reg(qx::I2C1 + 0x00), qx::I2C_CR1_PE);
}

// Phases called in the wrong state report it without touching the bus.
TEST_F(I2cMasterRegisters, PhasesInTheWrongStateAreRefused) {
    const uint8_t byte = 0x5A;
    uint8_t in = 0;
    struct Case {
        const char* what;
        uint32_t cr1, sr1, sr2;
        qx::i2c_master_rc write, read;
    };
    constexpr uint32_t MSL = qx::I2C_SR2_MSL, BUSY = qx::I2C_SR2_BUSY, TRA = qx::I2C_SR2_TRA;
    for (const Case c : {
             Case{"not master", 0, 0, BUSY, qx::I2C_MASTER_RC_NOT_MASTER, qx::I2C_MASTER_RC_NOT_MASTER},
             Case{"transmitter", 0, 0, MSL | BUSY | TRA, qx::I2C_MASTER_RC_NOT_READY,
                  qx::I2C_MASTER_RC_NOT_RECEIVE},
             Case{"receiver", 0, 0, MSL | BUSY, qx::I2C_MASTER_RC_NOT_TRANSMIT, qx::I2C_MASTER_RC_NOT_READY},
         }) {
        reg(qx::I2C1 + 0x00) = qx::I2C_CR1_PE | c.cr1;
        reg(qx::I2C1 + 0x14) = c.sr1 | qx::I2C_SR1_AF; // an acknowledge failure still pending
        reg(qx::I2C1 + 0x18) = c.sr2;
        reg(qx::I2C1 + 0x10) = 0x77;
        EXPECT_EQ(qx::i2c_master_write(qx::I2C1, &byte, 1), c.write) << c.what;
        EXPECT_EQ(qx::i2c_master_read(qx::I2C1, &in, 1), c.read) << c.what;
        EXPECT_EQ(reg(qx::I2C1 + 0x10), 0x77u) << c.what; // nothing sent
    }
    // A start or stop still pending: neither a new start nor a stop is asked for.
    for (const uint32_t pending : {qx::I2C_CR1_START, qx::I2C_CR1_STOP}) {
        reg(qx::I2C1 + 0x00) = qx::I2C_CR1_PE | pending;
        reg(qx::I2C1 + 0x18) = MSL | BUSY;
        EXPECT_EQ(qx::i2c_master_start(qx::I2C1), qx::I2C_MASTER_RC_START_STOP_IN_PROGESS);
        EXPECT_EQ(qx::i2c_master_stop(qx::I2C1), qx::I2C_MASTER_RC_START_STOP_IN_PROGESS);
        EXPECT_EQ(qx::i2c_master_slave_write(qx::I2C1, 0x3C, false, &byte, 1),
                  qx::I2C_MASTER_RC_START_STOP_IN_PROGESS);
        EXPECT_EQ(reg(qx::I2C1 + 0x00), qx::I2C_CR1_PE | pending);
    }
}

TEST_F(I2cMasterRegisters, LineCheckPutsThePinsBackAsTheyWere) {
    // SCL an alternate-function open drain, SDA a plain open-drain output, both latches high.
    reg(qx::GPIOB + 0x00) = 0x5D444444;
    reg(qx::GPIOB + 0x0C) = (1u << 6) | (1u << 7);
    reg(qx::GPIOB + 0x08) = 1u << 6; // IDR: SCL high, SDA low
    EXPECT_FALSE(qx::i2c_master_check_signals(qx::I2C1));
    EXPECT_TRUE(qx::i2c_master_sda_held(qx::I2C1));
    EXPECT_EQ(reg(qx::GPIOB + 0x00), 0x5D444444u);
    EXPECT_EQ(reg(qx::GPIOB + 0x10), (1u << 6) | (1u << 7)); // the latches written back high
    reg(qx::GPIOB + 0x08) = (1u << 6) | (1u << 7);
    EXPECT_TRUE(qx::i2c_master_check_signals(qx::I2C1));
    EXPECT_FALSE(qx::i2c_master_sda_held(qx::I2C1));
    reg(qx::GPIOB + 0x08) = 1u << 7; // SCL low: SDA is not even looked at
    EXPECT_FALSE(qx::i2c_master_check_signals(qx::I2C1));
    EXPECT_FALSE(qx::i2c_master_sda_held(qx::I2C1));
}

} // namespace
