// Model tests of the SPI master on its lines: registers poked directly, SCK and MOSI recorded edge
// by edge, MISO and NSS driven by the test. No CPU, no firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sim/spi_rig.hpp"

namespace qxsim {
namespace {

// 36 MHz bus: one bus cycle is two ticks of the 72 MHz virtual clock.
constexpr cycles_t TICKS_PER_PCLK = 2;

// The flags and registers are read straight after construction, before anything is written. SR
// reads 0x0002 because TXE, and no other flag, is set while the transmit buffer is empty.
TEST(ModelSpi, RegistersStartAtTheirResetValues) {
    SpiRig rig;
    const std::vector<std::pair<uint32_t, uint32_t>> resets = {
        {Spi::CR1, 0},    {Spi::CR2, 0},          {Spi::SR, 0x0002},
        {Spi::DR, 0},     {Spi::CRCPR, 0x0007},   {Spi::RXCRCR, 0},
        {Spi::TXCRCR, 0}, {Spi::I2SCFGR, 0x0000}, {Spi::I2SPR, 0x0002},
    };
    for (const auto& [offset, value] : resets) {
        EXPECT_EQ(rig.rd(offset), value) << "offset " << offset;
    }
    // Reading these nine registers must not count as unmodelled, unlike the read of offset 0x24 in
    // UnmodelledFeaturesAreCounted.
    EXPECT_EQ(rig.spi.unimplemented_count(), 0u);
    // SCK idles low with CPOL clear, and no output is driven before the SPI is a master.
    EXPECT_TRUE(rig.sck.floating());
    EXPECT_TRUE(rig.mosi.floating());
}

// One row of the frame test. The mode is 0 to 3, with CPOL as its upper bit and CPHA as its lower;
// with 8-bit frames only the low byte of value is sent.
struct FrameCase {
    unsigned mode;
    bool sixteen;
    bool lsb_first;
    uint16_t value;
};

// Turns mode, width and bit order into the test's name: {2, false, true} becomes Mode28Lsb. The
// value is not part of it, so two rows that differ only in value would get the same name, which
// googletest rejects.
std::string frame_case_name(const ::testing::TestParamInfo<FrameCase>& info) {
    return "Mode" + std::to_string(info.param.mode) + (info.param.sixteen ? "16" : "8") +
           (info.param.lsb_first ? "Lsb" : "Msb");
}

class ModelSpiFrame : public ::testing::TestWithParam<FrameCase> {};

// The bits on MOSI as a receiver in the same mode samples them, and the SCK edges of one frame.
TEST_P(ModelSpiFrame, ShiftsTheFrameOutAndInInTheChosenModeAndOrder) {
    const FrameCase c = GetParam();
    SpiRig rig;
    const bool cpol = c.mode >= 2;
    const bool cpha = c.mode == 1 || c.mode == 3;
    const unsigned bits = c.sixteen ? 16 : 8;
    // Loop MISO back to MOSI: what is received must be what was sent.
    rig.spi.attach_miso(&rig.mosi);
    rig.master((cpol ? Spi::CR1_CPOL : 0) | (cpha ? Spi::CR1_CPHA : 0) | (c.sixteen ? Spi::CR1_DFF : 0) |
               (c.lsb_first ? Spi::CR1_LSBFIRST : 0) | (2u << Spi::CR1_BR_SHIFT));
    EXPECT_EQ(rig.sck.level(), cpol) << "SCK idles at CPOL";
    // Enabling the master can itself move SCK to its idle level, high with CPOL set. Dropping what
    // was recorded so far makes index 0 the first edge of the frame.
    rig.sck_edges.clear();
    const cycles_t start = rig.sched.now();
    const uint16_t received = rig.transfer(c.value);
    const uint16_t expected = c.sixteen ? c.value : c.value & 0xFF;
    EXPECT_EQ(received, expected);

    // BR = 2: a bit is 8 bus cycles, a half bit 4.
    const cycles_t half = 4 * TICKS_PER_PCLK;
    // Fatal on purpose: both loops below index sck_edges up to 2 * bits - 1 and would run past the
    // end of a shorter record.
    ASSERT_EQ(rig.sck_edges.size(), 2 * bits);
    for (unsigned k = 0; k < 2 * bits; ++k) {
        const auto& [t, level] = rig.sck_edges[k];
        // A half bit is 4 * 2 = 8 ticks, so edge 0 comes 8 ticks after the start and edge 15, the
        // last of an 8-bit frame, at 128. Even edges leave the idle level and odd ones return to
        // it, whatever CPHA is.
        EXPECT_EQ(t, start + (k + 1) * half) << "edge " << k;
        EXPECT_EQ(level, k % 2 == 0 ? !cpol : cpol) << "edge " << k;
    }
    // MOSI as a receiver in the same mode samples it. level_at() starts from high: MOSI began low.
    rig.mosi_edges.insert(rig.mosi_edges.begin(), {0, false});
    uint32_t sampled = 0;
    for (unsigned k = 0; k < 2 * bits; ++k) {
        // With CPHA clear the receiver samples on the leading edge of a bit (k even), with CPHA
        // set on the trailing one (k odd). Either way k / 2 is the bit's place in the order of
        // sending.
        const bool sampling = cpha ? k % 2 == 1 : k % 2 == 0;
        if (sampling) {
            const uint32_t b = level_at(rig.mosi_edges, rig.sck_edges[k].first) ? 1 : 0;
            const unsigned i = k / 2;
            // For 0x9F sent MSB first, the sample at edge 0 is a 1 and goes to bit 7, and the one
            // at edge 2 is a 0 and goes to bit 6. LSB first fills from bit 0 upwards.
            sampled |= c.lsb_first ? b << i : b << (bits - 1 - i);
        }
    }
    // The loopback alone would still pass if the bit order were wrong in the same way for sending
    // and receiving. Rebuilding the value from the recorded lines catches that.
    EXPECT_EQ(sampled, expected);
    EXPECT_EQ(rig.sck.level(), cpol) << "SCK back at idle";
    EXPECT_EQ(rig.spi.unimplemented_count(), 0u);
    EXPECT_EQ(rig.spi.violation_count(), 0u);
}

// The four modes run at both widths. 0xA5, 0x81 and 0x8001 read the same in either bit order, so
// the order is really tested by the other values; keep an asymmetric one for each pair of width
// and order.
INSTANTIATE_TEST_SUITE_P(Frames, ModelSpiFrame,
                         ::testing::Values(FrameCase{0, false, false, 0x9F}, FrameCase{1, false, false, 0xA5},
                                           FrameCase{2, false, true, 0x1E}, FrameCase{3, false, false, 0x81},
                                           FrameCase{0, true, false, 0x1234},
                                           FrameCase{1, true, true, 0xBEEF},
                                           FrameCase{2, true, false, 0x8001},
                                           FrameCase{3, true, true, 0x0F0F}),
                         frame_case_name);

TEST(ModelSpi, EachPrescalerGivesItsBitTime) {
    for (uint32_t br = 0; br < 8; ++br) {
        SpiRig rig;
        rig.master(br << Spi::CR1_BR_SHIFT);
        const cycles_t start = rig.sched.now();
        rig.wr(Spi::DR, 0x55);
        rig.run_idle();
        // f(SCK) = f(PCLK) / 2^(BR+1): a bit lasts 2^(BR+1) bus cycles; BSY clears after the eighth.
        const cycles_t bit = (cycles_t(2) << br) * TICKS_PER_PCLK;
        EXPECT_EQ(rig.sched.now() - start, 8 * bit) << "BR " << br;
        ASSERT_EQ(rig.sck_edges.size(), 16u);
        // Edges 0 and 2 are the leading edges of the first two bits, so they lie one full bit
        // apart.
        EXPECT_EQ(rig.sck_edges[2].first - rig.sck_edges[0].first, bit) << "BR " << br;
    }
}

TEST(ModelSpi, BitTimeFollowsTheBusClock) {
    SpiRig rig;
    rig.pclk = 8'000'000; // HSI without the PLL: a bus cycle is 9 ticks
    rig.master();
    const cycles_t start = rig.sched.now();
    rig.wr(Spi::DR, 0x55);
    rig.run_idle();
    // Eight bits of 2 bus cycles (BR = 0) at 9 ticks each: 144 ticks, against 32 on the 36 MHz
    // bus.
    EXPECT_EQ(rig.sched.now() - start, 8u * 2 * 9);
}

TEST(ModelSpi, TxeBsyAndRxneFollowTheFrame) {
    SpiRig rig;
    // At BR = 7 a frame takes 4096 ticks, so the second DR write falls within the first frame and
    // the run_for() below ends exactly where that frame does.
    rig.master(7u << Spi::CR1_BR_SHIFT);
    rig.wr(Spi::DR, 0x42);
    // The buffer moves into the shift register at once: TXE is set again, BSY is set.
    EXPECT_EQ(rig.sr() & (Spi::SR_TXE | Spi::SR_BSY | Spi::SR_RXNE), Spi::SR_TXE | Spi::SR_BSY);
    rig.wr(Spi::DR, 0x43);
    EXPECT_EQ(rig.sr() & Spi::SR_TXE, 0u) << "the second frame waits in the buffer";
    rig.run_for(8 * 256 * TICKS_PER_PCLK);
    // The first frame is in, the second is under way with no gap: TXE set, BSY still set.
    EXPECT_EQ(rig.sr() & (Spi::SR_TXE | Spi::SR_BSY | Spi::SR_RXNE),
              Spi::SR_TXE | Spi::SR_BSY | Spi::SR_RXNE);
    // The first frame has to be read before the second one ends, or that would be an overrun. It
    // also means the RXNE seen after run_idle() comes from the second frame.
    rig.rd(Spi::DR);
    EXPECT_EQ(rig.sr() & Spi::SR_RXNE, 0u) << "reading DR clears RXNE";
    rig.run_idle();
    EXPECT_EQ(rig.sr() & (Spi::SR_BSY | Spi::SR_RXNE), Spi::SR_RXNE);
    ASSERT_EQ(rig.sck_edges.size(), 32u);
    // Back-to-back frames keep the clock period across the boundary.
    EXPECT_EQ(rig.sck_edges[16].first - rig.sck_edges[14].first,
              rig.sck_edges[2].first - rig.sck_edges[0].first);
    EXPECT_EQ(rig.spi.violation_count(), 0u);
}

TEST(ModelSpi, ReceivesWhatTheSlaveDrivesOnMiso) {
    SpiRig rig;
    rig.master();
    // MISO is held at the opposite of the bits being sent, so a model that returned its own MOSI
    // data would fail both transfers.
    rig.miso.drive(rig.miso_driver, Drive::HIGH);
    EXPECT_EQ(rig.transfer(0x00), 0xFF);
    rig.miso.drive(rig.miso_driver, Drive::LOW);
    EXPECT_EQ(rig.transfer(0xFF), 0x00);
}

TEST(ModelSpi, OverrunKeepsTheUnreadFrameAndClearsByDrThenSr) {
    SpiRig rig;
    rig.spi.attach_miso(&rig.mosi);
    rig.master();
    rig.wr(Spi::DR, 0x11);
    rig.run_idle();
    // The first frame is still unread when this one completes, so 0x22 is lost and OVR is set.
    rig.wr(Spi::DR, 0x22);
    rig.run_idle();
    EXPECT_TRUE(rig.sr() & Spi::SR_OVR);
    // An SR read alone does not clear it.
    rig.rd(Spi::SR);
    EXPECT_TRUE(rig.sr() & Spi::SR_OVR);
    EXPECT_EQ(rig.rd(Spi::DR), 0x11u) << "the frame that arrived first stays";
    // The flag survives this look and falls only after the bus read that follows: sr() does not
    // take part in the clearing sequence, while rd(Spi::SR) does.
    EXPECT_TRUE(rig.sr() & Spi::SR_OVR);
    EXPECT_TRUE(rig.rd(Spi::SR) & Spi::SR_OVR) << "the clearing read still shows OVR";
    EXPECT_FALSE(rig.sr() & Spi::SR_OVR);
}

TEST(ModelSpi, SoftwareNssLowMakesAModeFaultThatClearsBySrThenCr1) {
    SpiRig rig;
    rig.wr(Spi::CR1, Spi::CR1_SSM | Spi::CR1_MSTR | Spi::CR1_SPE); // SSI clear: NSS input low
    EXPECT_TRUE(rig.sr() & Spi::SR_MODF);
    EXPECT_EQ(rig.rd(Spi::CR1) & (Spi::CR1_MSTR | Spi::CR1_SPE), 0u) << "MODF clears MSTR and SPE";
    // Without the SR access first, a CR1 write neither clears MODF nor sets MSTR/SPE.
    rig.wr(Spi::CR1, Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_MSTR | Spi::CR1_SPE);
    EXPECT_TRUE(rig.sr() & Spi::SR_MODF);
    EXPECT_EQ(rig.rd(Spi::CR1) & (Spi::CR1_MSTR | Spi::CR1_SPE), 0u);
    rig.rd(Spi::SR);
    // The same value that was ignored above now takes effect, and this one write both clears MODF
    // and sets MSTR and SPE. SSI must be set in it, or the low NSS input would be a fault again.
    rig.wr(Spi::CR1, Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_MSTR | Spi::CR1_SPE);
    EXPECT_FALSE(rig.sr() & Spi::SR_MODF);
    EXPECT_EQ(rig.rd(Spi::CR1) & (Spi::CR1_MSTR | Spi::CR1_SPE), Spi::CR1_MSTR | Spi::CR1_SPE);
}

TEST(ModelSpi, HardwareNssPinPulledLowAbortsTheMaster) {
    SpiRig rig;
    // SSM is clear, so the NSS pin decides. BR = 7 makes the frame 4096 ticks long, which leaves
    // it well under way after the 100 ticks run below.
    rig.wr(Spi::CR1, Spi::CR1_MSTR | Spi::CR1_SPE | (7u << Spi::CR1_BR_SHIFT));
    EXPECT_FALSE(rig.sr() & Spi::SR_MODF) << "NSS pin high: no fault";
    rig.wr(Spi::DR, 0xAA);
    rig.run_for(100);
    EXPECT_TRUE(rig.sr() & Spi::SR_BSY);
    rig.wr(Spi::CR2, Spi::CR2_ERRIE);
    rig.nss.drive(rig.nss_driver, Drive::LOW);
    EXPECT_TRUE(rig.sr() & Spi::SR_MODF);
    EXPECT_FALSE(rig.sr() & Spi::SR_BSY) << "the frame under way is abandoned";
    EXPECT_TRUE(rig.irq.level(Spi::SPI2_IRQ));
    EXPECT_TRUE(rig.sck.floating()) << "no longer a master: SCK released";
}

TEST(ModelSpi, NssOutputIsLowWhileTheMasterIsEnabled) {
    SpiRig rig;
    rig.wr(Spi::CR2, Spi::CR2_SSOE);
    rig.wr(Spi::CR1, Spi::CR1_MSTR);
    // nss_enable() tells whether the SPI drives NSS at all, and nss() the level it drives. SSOE
    // and MSTR are not enough: the output follows SPE, on and off.
    EXPECT_FALSE(rig.spi.nss_enable().level());
    rig.wr(Spi::CR1, Spi::CR1_MSTR | Spi::CR1_SPE);
    EXPECT_TRUE(rig.spi.nss_enable().level());
    EXPECT_FALSE(rig.spi.nss().level());
    EXPECT_FALSE(rig.sr() & Spi::SR_MODF) << "with SSOE the NSS input is not watched";
    rig.wr(Spi::CR1, Spi::CR1_MSTR);
    EXPECT_FALSE(rig.spi.nss_enable().level());
}

TEST(ModelSpi, BidirectionalTransmitSendsOnMosiAndReceivesNothing) {
    SpiRig rig;
    rig.master(Spi::CR1_BIDIMODE | Spi::CR1_BIDIOE);
    EXPECT_TRUE(rig.spi.mosi_enable().level());
    rig.wr(Spi::DR, 0x5A);
    rig.run_idle();
    EXPECT_EQ(rig.spi.frames(), 1u);
    // The frame is clocked out and counted, yet nothing reaches the receive side, so there is no
    // DR to read afterwards.
    EXPECT_FALSE(rig.sr() & Spi::SR_RXNE);
    EXPECT_EQ(rig.sck_edges.size(), 16u);
}

TEST(ModelSpi, BidirectionalReceiveClocksFromSpeAndEndsTheFrameUnderWayWhenSpeClears) {
    SpiRig rig;
    Net::DriverId slave = rig.mosi.add_driver("slave");
    // The direction is set with SPE still clear, so the SPI has let go of MOSI before the slave
    // starts to drive it and no clock runs yet.
    rig.wr(Spi::CR1, Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_MSTR | Spi::CR1_BIDIMODE);
    EXPECT_FALSE(rig.spi.mosi_enable().level()) << "output disabled: the slave owns the line";
    rig.mosi.drive(slave, Drive::HIGH);
    rig.wr(Spi::CR1, Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_MSTR | Spi::CR1_BIDIMODE | Spi::CR1_SPE);
    EXPECT_TRUE(rig.sr() & Spi::SR_BSY) << "the clock starts with SPE";
    rig.run_for(40); // a frame is 32 ticks at BR = 0: this is inside the second one
    // Time is 8 ticks into the second frame, which ends at tick 64. The 1000 ticks that follow
    // would hold about 31 more frames if the clock did not stop. Clearing SPE while BSY is the
    // proper way to end this mode, so it must not count as a violation here, though it does for a
    // full-duplex master in ForbiddenUsesAreCounted.
    rig.wr(Spi::CR1, Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_MSTR | Spi::CR1_BIDIMODE);
    rig.run_for(1000);
    EXPECT_EQ(rig.spi.frames(), 2u) << "the frame under way is finished, then the clock stops";
    EXPECT_FALSE(rig.sr() & Spi::SR_BSY);
    EXPECT_TRUE(rig.sr() & Spi::SR_OVR) << "two frames, none read";
    EXPECT_EQ(rig.rd(Spi::DR), 0xFFu);
    EXPECT_EQ(rig.spi.violation_count(), 0u);
}

TEST(ModelSpi, ReceiveOnlyReleasesMosiAndClocksContinuously) {
    SpiRig rig;
    rig.master(Spi::CR1_RXONLY);
    EXPECT_FALSE(rig.spi.mosi_enable().level());
    // No DR write is needed to start the clock. At BR = 0 a frame is 32 ticks, so ten fit into
    // these 321 ticks and the check asks for at least five.
    rig.run_for(64 * 5 + 1);
    EXPECT_GE(rig.spi.frames(), 5u);
}

TEST(ModelSpi, InterruptLinesFollowTheFlagsAndTheirEnables) {
    SpiRig rig;
    rig.master();
    rig.wr(Spi::CR2, Spi::CR2_TXEIE);
    EXPECT_TRUE(rig.irq.level(Spi::SPI2_IRQ)) << "TXE is set at reset";
    // This write replaces the whole register, so TXEIE goes off. TXE is still set but no longer
    // enabled, and RXNE is clear, so the line falls.
    rig.wr(Spi::CR2, Spi::CR2_RXNEIE);
    EXPECT_FALSE(rig.irq.level(Spi::SPI2_IRQ));
    rig.wr(Spi::DR, 0x01);
    rig.run_idle();
    EXPECT_TRUE(rig.irq.level(Spi::SPI2_IRQ));
    rig.rd(Spi::DR);
    EXPECT_FALSE(rig.irq.level(Spi::SPI2_IRQ));
}

// A named action on a rig. Both tests that use it expect a count of exactly 1, so an action must
// break one rule once; the lambdas capture nothing, as a plain function pointer requires.
struct MisuseCase {
    const char* name;
    void (*act)(SpiRig&);
};

// Uses RM0008 forbids: counted as violations.
TEST(ModelSpi, ForbiddenUsesAreCounted) {
    const std::vector<MisuseCase> cases = {
        {"DR written with TXE clear",
         [](SpiRig& r) {
             r.wr(Spi::DR, 1);
             r.wr(Spi::DR, 2);
             // The first write moves on into the shift register and the second fills the buffer,
             // so only this third one finds TXE clear.
             r.wr(Spi::DR, 3);
         }},
        {"CPOL changed during a frame",
         [](SpiRig& r) {
             r.wr(Spi::DR, 1);
             // Reading CR1 back and changing a single bit keeps MSTR, SPE and BR as they were, so
             // the count can come only from CPOL.
             r.wr(Spi::CR1, r.rd(Spi::CR1) | Spi::CR1_CPOL);
         }},
        {"SPE cleared while BSY",
         [](SpiRig& r) {
             r.wr(Spi::DR, 1);
             r.wr(Spi::CR1, r.rd(Spi::CR1) & ~Spi::CR1_SPE);
         }},
        {"DFF changed while enabled", [](SpiRig& r) { r.wr(Spi::CR1, r.rd(Spi::CR1) | Spi::CR1_DFF); }},
    };
    for (const auto& c : cases) {
        SpiRig rig;
        // The slowest rate keeps the frame under way while the action runs.
        rig.master(7u << Spi::CR1_BR_SHIFT);
        ASSERT_EQ(rig.spi.violation_count(), 0u);
        c.act(rig);
        EXPECT_EQ(rig.spi.violation_count(), 1u) << c.name;
    }
}

TEST(ModelSpi, UnmodelledFeaturesAreCounted) {
    const std::vector<MisuseCase> cases = {
        {"hardware CRC", [](SpiRig& r) { r.wr(Spi::CR1, Spi::CR1_CRCEN); }},
        {"DMA request", [](SpiRig& r) { r.wr(Spi::CR2, Spi::CR2_TXDMAEN); }},
        {"slave mode", [](SpiRig& r) { r.wr(Spi::CR1, Spi::CR1_SPE); }},
        {"I2S mode", [](SpiRig& r) { r.wr(Spi::I2SCFGR, 1u << 11); }},
        {"unknown offset", [](SpiRig& r) { r.rd(0x24); }},
    };
    for (const auto& c : cases) {
        SpiRig rig;
        // Only one access is made on a fresh rig. Slave mode, for example, is simply SPE set with
        // MSTR clear.
        c.act(rig);
        EXPECT_EQ(rig.spi.unimplemented_count(), 1u) << c.name;
    }
}

TEST(ModelSpi, ReadOnlyAndReservedBitsKeepTheirValues) {
    SpiRig rig;
    rig.wr(Spi::SR, 0);
    EXPECT_EQ(rig.rd(Spi::SR), Spi::SR_TXE) << "TXE is read-only";
    rig.wr(Spi::TXCRCR, 0x1234);
    EXPECT_EQ(rig.rd(Spi::TXCRCR), 0u);
    rig.wr(Spi::CRCPR, 0xFFFF1021);
    // Only the lower 16 bits are kept: 0xFFFF1021 reads back as 0x1021.
    EXPECT_EQ(rig.rd(Spi::CRCPR), 0x1021u);
    EXPECT_EQ(rig.spi.unimplemented_count(), 0u);
}

TEST(ModelSpi, EightBitFramesSendTheLowByteOfDr) {
    SpiRig rig;
    rig.spi.attach_miso(&rig.mosi);
    rig.master();
    EXPECT_EQ(rig.transfer(0x1234), 0x34);
}

TEST(ModelSpi, Spi1HasNoI2sRegisters) {
    Scheduler sched;
    SpiFakeIrq irq;
    Spi spi1{"SPI1", Spi::SPI1_BASE, Spi::SPI1_IRQ, false, [] { return 72'000'000u; }, irq, sched};
    // The same offset reads as 0 without being counted in the reset test; on SPI1 it counts as
    // unimplemented.
    spi1.bus_read(Spi::I2SCFGR, 4);
    EXPECT_EQ(spi1.unimplemented_count(), 1u);
}

} // namespace
} // namespace qxsim
