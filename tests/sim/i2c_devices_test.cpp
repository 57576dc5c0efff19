// The I2C targets of the I/O connector against the I2C master model driven by register pokes is
// the system tests' job; here each target's own rules, called as the bus engine calls them.
#include <gtest/gtest.h>

#include "sim/board/quorvex_board.hpp"
#include "sim/devices/i2c_eeprom.hpp"
#include "sim/devices/i2c_lm75.hpp"
#include "sim/devices/i2c_register_target.hpp"

namespace qxsim {
namespace {

TEST(I2cEeprom, PageWriteWrapsInsideThePageAndCommitsOnStop) {
    Scheduler sched;
    I2cEeprom e(sched);
    ASSERT_TRUE(e.on_address(false));
    EXPECT_TRUE(e.on_write(0x0E)); // word address: offset 6 of the page 0x08-0x0F
    for (uint8_t b : {0x01, 0x02, 0x03, 0x04}) {
        EXPECT_TRUE(e.on_write(b));
    }
    EXPECT_EQ(e.at(0x0E), 0xFF) << "nothing written before the stop";
    e.on_stop();
    EXPECT_EQ(e.at(0x0E), 0x01);
    EXPECT_EQ(e.at(0x0F), 0x02);
    EXPECT_EQ(e.at(0x08), 0x03);
    EXPECT_EQ(e.at(0x09), 0x04);
    EXPECT_EQ(e.at(0x10), 0xFF) << "the next page is untouched";
    EXPECT_EQ(e.write_cycles(), 1u);
}

TEST(I2cEeprom, NaksItsAddressDuringTheWriteCycle) {
    Scheduler sched;
    I2cEeprom e(sched);
    e.on_address(false);
    e.on_write(0x00);
    e.on_write(0xAA);
    e.on_stop();
    EXPECT_FALSE(e.on_address(false));
    EXPECT_FALSE(e.on_address(true));
    sched.advance_to(sched.now() + I2cEeprom::WRITE_CYCLE - 1);
    EXPECT_FALSE(e.on_address(true));
    sched.advance_to(sched.now() + 1);
    EXPECT_TRUE(e.on_address(true));
    EXPECT_EQ(e.busy_naks(), 3u);
}

TEST(I2cEeprom, AddressOnlyWriteAndRepeatedStartWriteNothing) {
    Scheduler sched;
    I2cEeprom e(sched);
    e.load(0x40, 0x11);
    e.load(0x41, 0x22);
    e.on_address(false);
    e.on_write(0x40);
    e.on_repeated_start(); // random read: the dummy write sets the counter only
    EXPECT_EQ(e.write_cycles(), 0u);
    ASSERT_TRUE(e.on_address(true));
    EXPECT_EQ(e.on_read(), 0x11);
    EXPECT_EQ(e.on_read(), 0x22);
    e.on_stop();
    // Data followed by a repeated start instead of a stop is abandoned.
    e.on_address(false);
    e.on_write(0x40);
    e.on_write(0x99);
    e.on_repeated_start();
    EXPECT_EQ(e.at(0x40), 0x11);
    EXPECT_EQ(e.write_cycles(), 0u);
}

TEST(I2cEeprom, SequentialReadRollsOverTheArray) {
    Scheduler sched;
    I2cEeprom e(sched);
    e.load(0xFF, 0x5F);
    e.load(0x00, 0x60);
    e.on_address(false);
    e.on_write(0xFF);
    e.on_stop();
    e.on_address(true);
    EXPECT_EQ(e.on_read(), 0x5F);
    EXPECT_EQ(e.on_read(), 0x60);
    e.on_stop();
    // A current-address read goes on from the counter.
    e.on_address(true);
    EXPECT_EQ(e.on_read(), 0xFF);
}

TEST(I2cLm75, RegistersThroughThePointer) {
    I2cLm75 s;
    struct Case {
        double celsius;
        uint16_t raw;
    };
    for (const Case c : {Case{25.0, 0x1900}, Case{-0.5, 0xFF80}, Case{125.0, 0x7D00}, Case{-55.0, 0xC900},
                         Case{23.7, 0x1780}}) {
        s.set_temperature(c.celsius);
        EXPECT_EQ(s.temperature_register(), c.raw) << c.celsius;
    }
    s.set_temperature(25.0);
    // Power-on pointer 0: a read gives the temperature, MSB first, repeating.
    s.on_address(true);
    EXPECT_EQ(s.on_read(), 0x19);
    EXPECT_EQ(s.on_read(), 0x00);
    EXPECT_EQ(s.on_read(), 0x19);
    // TOS set to 60.5, THYST read back at its power-on 75, configuration one byte.
    s.on_address(false);
    s.on_write(0x03);
    s.on_write(0x3C);
    s.on_write(0xFF); // only the top bit of the LSB exists
    EXPECT_EQ(s.tos(), 0x3C80);
    s.on_address(false);
    s.on_write(0x02);
    s.on_address(true);
    EXPECT_EQ(s.on_read(), 0x4B);
    EXPECT_EQ(s.on_read(), 0x00);
    s.on_address(false);
    s.on_write(0x01);
    s.on_write(0x02);
    s.on_address(true);
    EXPECT_EQ(s.on_read(), 0x02);
    EXPECT_EQ(s.on_read(), 0x02);
    // Writes to the temperature register are acknowledged and change nothing.
    s.on_address(false);
    s.on_write(0x00);
    s.on_write(0x55);
    EXPECT_EQ(s.temperature_register(), 0x1900);
}

TEST(I2cRegisterTarget, PointerThenRegistersWrapping) {
    I2cRegisterTarget t(0x2A5, true, 0xA7);
    EXPECT_TRUE(t.ten_bit());
    t.on_address(false);
    t.on_write(0x0F);
    t.on_write(0x01);
    t.on_write(0x02);
    EXPECT_EQ(t.reg(0x0F), 0x01);
    EXPECT_EQ(t.reg(0x00), 0x02) << "the pointer wraps at 16, over the identity byte";
    t.on_address(false);
    t.on_write(0x0F);
    t.on_address(true);
    EXPECT_EQ(t.on_read(), 0x01);
    EXPECT_EQ(t.on_read(), 0x02);
}

TEST(I2cDataNakTarget, AcksItsAddressOnly) {
    I2cDataNakTarget t(0x30, 0x5A);
    EXPECT_TRUE(t.on_address(false));
    EXPECT_FALSE(t.on_write(0x00));
    EXPECT_TRUE(t.on_address(true));
    EXPECT_EQ(t.on_read(), 0x5A);
    EXPECT_EQ(t.refused(), 1u);
}

TEST(I2cDeviceOption, ParsesKindsAndAddresses) {
    struct Case {
        const char* text;
        bool ok;
        I2cDeviceKind kind;
        uint16_t address;
    };
    for (const Case c : {
             Case{"eeprom", true, I2cDeviceKind::EEPROM, 0x50},
             Case{"eeprom@0x57", true, I2cDeviceKind::EEPROM, 0x57},
             Case{"lm75@73", true, I2cDeviceKind::LM75, 73},
             Case{"tenbit", true, I2cDeviceKind::TENBIT, 0x2A5},
             Case{"tenbit@0x3FF", true, I2cDeviceKind::TENBIT, 0x3FF},
             Case{"nakdata", true, I2cDeviceKind::NAKDATA, 0x30},
             Case{"stuck", true, I2cDeviceKind::STUCK, 0},
             Case{"eeprom@0x78", false, {}, 0},
             Case{"eeprom@0x07", false, {}, 0},
             Case{"tenbit@0x400", false, {}, 0},
             Case{"eeprom@", false, {}, 0},
             Case{"eeprom@0x5g", false, {}, 0},
             Case{"stuck@0x10", false, {}, 0},
             Case{"flash", false, {}, 0},
         }) {
        I2cDeviceOptions d{I2cDeviceKind::LM75, 0x11};
        const std::string error = parse_i2c_device(c.text, d);
        EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(d.kind, c.kind) << c.text;
            EXPECT_EQ(d.address, c.address) << c.text;
        } else {
            EXPECT_EQ(d.address, 0x11) << "untouched on error: " << c.text;
        }
    }
}

} // namespace
} // namespace qxsim
