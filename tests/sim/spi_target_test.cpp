// The SPI devices on the SPI model's lines: the 25-series flash, the register device in its own
// clock mode and in 3-wire form. No CPU, no firmware: the test plays the firmware's part.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/devices/spi_flash.hpp"
#include "sim/devices/spi_register_device.hpp"
#include "tests/sim/spi_rig.hpp"

namespace qxsim {
namespace {

class SpiBus : public SpiRig {
  public:
    Net cs{"cs"};
    Net::DriverId cs_driver = cs.add_driver("master GPIO");

    SpiBus() { cs.drive(cs_driver, Drive::HIGH); }
    SpiTargetPins pins(bool three_wire = false) {
        SpiTargetPins p;
        p.sck = &sck;
        p.sdi = &mosi;
        p.sdo = three_wire ? &mosi : &miso;
        p.cs = &cs;
        return p;
    }
    void configure(unsigned mode, uint32_t extra = 0) {
        wr(Spi::CR1, 0);
        master((mode >= 2 ? Spi::CR1_CPOL : 0) | ((mode & 1) ? Spi::CR1_CPHA : 0) | extra);
    }
    void select() { cs.drive(cs_driver, Drive::LOW); }
    void deselect() {
        run_idle();
        cs.drive(cs_driver, Drive::HIGH);
    }
    // One transaction: CS low, the bytes exchanged, CS high. Returns what came back.
    std::vector<uint8_t> transaction(const std::vector<uint8_t>& out) {
        std::vector<uint8_t> in;
        select();
        for (uint8_t b : out) {
            in.push_back(uint8_t(transfer(b)));
        }
        deselect();
        return in;
    }
};

using Bytes = std::vector<uint8_t>;

class SpiFlashTest : public ::testing::TestWithParam<unsigned> {
  protected:
    SpiBus bus;
    std::unique_ptr<SpiFlash> flash;
    void SetUp() override {
        flash = std::make_unique<SpiFlash>("flash", bus.pins(), bus.sched, GetParam());
        bus.configure(GetParam());
    }
    void write_enable() { bus.transaction({0x06}); }
    void wait_ready() { bus.run_for(ticks_from_ms(200)); }
};

TEST_P(SpiFlashTest, JedecIdIsWinbondW25Q80) {
    EXPECT_EQ(bus.transaction({0x9F, 0xFF, 0xFF, 0xFF}), (Bytes{0x00, 0xEF, 0x40, 0x14}));
    // The manufacturer/device ID after three address bytes, and the release-power-down ID.
    EXPECT_EQ(bus.transaction({0x90, 0, 0, 0, 0xFF, 0xFF}), (Bytes{0, 0, 0, 0, 0xEF, 0x13}));
    EXPECT_EQ(bus.transaction({0xAB, 0, 0, 0, 0xFF}), (Bytes{0, 0, 0, 0, 0x13}));
}

TEST_P(SpiFlashTest, PageProgramNeedsWriteEnableThenIsBusyForItsTime) {
    bus.transaction({0x02, 0x00, 0x01, 0x00, 0x12, 0x34});
    EXPECT_EQ(flash->memory()[0x100], 0xFF) << "without WEL nothing is programmed";
    write_enable();
    EXPECT_EQ(bus.transaction({0x05, 0xFF}), (Bytes{0, 0x02})) << "WEL";
    bus.transaction({0x02, 0x00, 0x01, 0x00, 0x12, 0x34});
    EXPECT_EQ(bus.transaction({0x05, 0xFF, 0xFF}), (Bytes{0, 0x03, 0x03})) << "BUSY and WEL, read again";
    // While busy, a read is ignored: the output stays released (a floating line reads low).
    EXPECT_EQ(bus.transaction({0x03, 0x00, 0x01, 0x00, 0xFF}), (Bytes{0, 0, 0, 0, 0}));
    bus.run_for(ticks_from_us(700));
    EXPECT_EQ(bus.transaction({0x05, 0xFF}), (Bytes{0, 0x00})) << "BUSY and WEL clear at the end";
    EXPECT_EQ(bus.transaction({0x03, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF}),
              (Bytes{0, 0, 0, 0, 0x12, 0x34, 0xFF}));
    EXPECT_EQ(bus.transaction({0x0B, 0x00, 0x01, 0x01, 0x00, 0xFF}), (Bytes{0, 0, 0, 0, 0, 0x34}))
        << "fast read: one dummy byte after the address";
}

TEST_P(SpiFlashTest, PageProgramWrapsInsideThePageAndOnlyClearsBits) {
    write_enable();
    bus.transaction({0x02, 0x00, 0x02, 0xFE, 0xA1, 0xA2, 0xA3});
    wait_ready();
    EXPECT_EQ(flash->memory()[0x2FE], 0xA1);
    EXPECT_EQ(flash->memory()[0x2FF], 0xA2);
    EXPECT_EQ(flash->memory()[0x200], 0xA3) << "the address wraps to the page's start";
    EXPECT_EQ(flash->memory()[0x300], 0xFF);
    write_enable();
    bus.transaction({0x02, 0x00, 0x02, 0xFE, 0x5F});
    wait_ready();
    EXPECT_EQ(flash->memory()[0x2FE], 0xA1 & 0x5F);
}

TEST_P(SpiFlashTest, SectorEraseClearsItsFourKilobytesOnly) {
    flash->memory()[0x0FFF] = 0x00;
    flash->memory()[0x1000] = 0x00;
    flash->memory()[0x1FFF] = 0x00;
    flash->memory()[0x2000] = 0x00;
    write_enable();
    bus.transaction({0x20, 0x00, 0x1A, 0xBC});
    EXPECT_TRUE(flash->busy());
    bus.run_for(ticks_from_ms(44));
    EXPECT_TRUE(flash->busy()) << "busy for the typical 45 ms";
    bus.run_for(ticks_from_ms(2));
    EXPECT_FALSE(flash->busy());
    EXPECT_EQ(flash->memory()[0x0FFF], 0x00);
    EXPECT_EQ(flash->memory()[0x1000], 0xFF);
    EXPECT_EQ(flash->memory()[0x1FFF], 0xFF);
    EXPECT_EQ(flash->memory()[0x2000], 0x00);
}

TEST_P(SpiFlashTest, AnInstructionCutInsideAByteIsNotCarriedOut) {
    write_enable();
    bus.select();
    for (uint8_t b : {0x20, 0x00, 0x00, 0x00}) {
        bus.transfer(b);
    }
    // Ten more clock bits in a 16-bit frame (4 ticks a bit), then CS rises inside the next byte.
    const uint32_t cr1 = bus.rd(Spi::CR1);
    bus.wr(Spi::CR1, cr1 & ~Spi::CR1_SPE);
    bus.wr(Spi::CR1, (cr1 & ~Spi::CR1_SPE) | Spi::CR1_DFF);
    bus.wr(Spi::CR1, cr1 | Spi::CR1_DFF);
    bus.wr(Spi::DR, 0xFFFF);
    bus.run_for(10 * 4);
    bus.cs.drive(bus.cs_driver, Drive::HIGH);
    EXPECT_FALSE(flash->busy());
    EXPECT_EQ(bus.spi.violation_count(), 0u);
}

TEST_P(SpiFlashTest, PowerDownIgnoresEverythingButTheRelease) {
    bus.transaction({0xB9});
    EXPECT_TRUE(flash->powered_down());
    EXPECT_EQ(bus.transaction({0x9F, 0xFF}), (Bytes{0, 0}));
    bus.transaction({0xAB});
    EXPECT_FALSE(flash->powered_down());
    EXPECT_EQ(bus.transaction({0x9F, 0xFF}), (Bytes{0, 0xEF}));
}

INSTANTIATE_TEST_SUITE_P(Modes, SpiFlashTest, ::testing::Values(0u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

TEST(SpiFlash, RefusesModesItDoesNotSupport) {
    SpiBus bus;
    EXPECT_THROW(SpiFlash("flash", bus.pins(), bus.sched, 1), std::invalid_argument);
}

// The register device answers in mode 1 only: in the other modes the master reads something else.
TEST(SpiRegisterDevice, AnswersOnlyInItsOwnClockMode) {
    for (unsigned mode = 0; mode < 4; ++mode) {
        SpiBus bus;
        SpiRegisterDevice device("regs", bus.pins(), 1, 0xA5);
        bus.configure(mode);
        const Bytes id = bus.transaction({0x80, 0xFF});
        if (mode == 1) {
            EXPECT_EQ(id[1], 0xA5);
        } else {
            EXPECT_NE(id[1], 0xA5) << "mode " << mode;
        }
    }
}

TEST(SpiRegisterDevice, WritesAndReadsRegistersWithAutoIncrement) {
    SpiBus bus;
    SpiRegisterDevice device("regs", bus.pins(), 1, 0xA5);
    bus.configure(1);
    bus.transaction({0x05, 0x11, 0x22});
    EXPECT_EQ(device.reg(5), 0x11);
    EXPECT_EQ(device.reg(6), 0x22);
    EXPECT_EQ(bus.transaction({0x84, 0xFF, 0xFF, 0xFF, 0xFF}), (Bytes{0, 0, 0x11, 0x22, 0}));
    bus.transaction({0x00, 0x77});
    EXPECT_EQ(device.reg(0), 0xA5) << "the identity register ignores writes";
}

TEST(SpiRegisterDevice, ReleasesItsOutputWhileNotSelected) {
    SpiBus bus;
    SpiRegisterDevice device("regs", bus.pins(), 1, 0xFF);
    bus.configure(1);
    bus.select();
    bus.transfer(0x80);
    bus.transfer(0xFF);
    EXPECT_FALSE(bus.miso.floating()) << "driving the identity's last bit";
    bus.deselect();
    EXPECT_TRUE(bus.miso.floating());
}

// The 3-wire form on one data line, read the way a master in bidirectional mode does it: the
// command with the output enabled, then receive-only for exactly one frame (SPE set, then cleared
// inside the frame so the master stops at its end).
TEST(SpiRegisterDevice, ThreeWireDeviceTalksOnTheOneDataLine) {
    SpiBus bus;
    SpiRegisterDevice device("3-wire", bus.pins(true), 3, 0x3A);
    bus.configure(3, Spi::CR1_BIDIMODE | Spi::CR1_BIDIOE | (3u << Spi::CR1_BR_SHIFT));
    bus.select();
    bus.wr(Spi::DR, 0x80);
    bus.run_idle();
    EXPECT_FALSE(bus.mosi.floating()) << "the master drives the command";
    const uint32_t cr1 = bus.rd(Spi::CR1);
    bus.wr(Spi::CR1, cr1 & ~Spi::CR1_SPE);
    bus.wr(Spi::CR1, cr1 & ~(Spi::CR1_SPE | Spi::CR1_BIDIOE));
    bus.wr(Spi::CR1, (cr1 & ~Spi::CR1_BIDIOE) | Spi::CR1_SPE);
    bus.run_for(10);
    bus.wr(Spi::CR1, cr1 & ~(Spi::CR1_SPE | Spi::CR1_BIDIOE));
    bus.run_idle();
    EXPECT_TRUE(bus.sr() & Spi::SR_RXNE);
    EXPECT_EQ(bus.rd(Spi::DR), 0x3Au);
    EXPECT_EQ(bus.spi.frames(), 2u);
    EXPECT_TRUE(bus.mosi.floating()) << "the device lets go after its frame";
    bus.deselect();
    EXPECT_FALSE(bus.mosi.contention());
    EXPECT_EQ(bus.spi.violation_count(), 0u);
}

} // namespace
} // namespace qxsim
