// The USB full-speed device peripheral model against the reference manual, by register pokes and
// packets on its cable side, without firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/mcu/usb.hpp"

namespace {

using qxsim::UsbFs;
using qxsim::UsbHandshake;

// These tests work the USB device model from both sides: register and packet memory pokes stand
// for the firmware, while setup, out, in and sof calls stand for the host. Each checks the
// handshake that comes back and then the flags, toggles and buffer contents left behind. Traffic
// needs an order that bring_up follows: power up, wait, release reset, fill the buffer
// descriptors, then enable the address and endpoint 0. Tests move simulated time with advance, and
// interrupt levels land in an array that they read directly.
struct IrqLines : qxsim::IrqSink {
    bool lines[64] = {};
    // The array keeps just the latest level, so a test sees whether a line is high now, not how
    // often it changed. irq indexes it directly and must be below 64.
    void set_irq_line(unsigned irq, bool level) override { lines[irq] = level; }
};

// Members are constructed in declaration order, and usb is built from scheduler and irq, so those
// two must stay above it. GoogleTest makes a new fixture for each test, so each one starts from
// the reset values.
class UsbModel : public ::testing::Test {
  protected:
    qxsim::Scheduler scheduler;
    IrqLines irq;
    uint32_t usb_hz = 48'000'000;
    // The clock is passed as a function that reads usb_hz when called, so a test can change the
    // frequency later without building a new model.
    UsbFs usb{irq, scheduler, [this] { return usb_hz; }};

    UsbModel() { usb.set_logger([](const std::string&) {}); }

    uint16_t reg(uint32_t offset) { return uint16_t(usb.read(offset, 4)); }
    void set(uint32_t offset, uint32_t v) { usb.write(offset, 4, v); }
    // The bus side spends two bytes of offset on each byte of packet memory, hence the doubling:
    // address 0x80 is bus offset 0x100. Addresses must be even, since 5 would give 0x0A, the
    // unused upper half of a slot.
    void pma(unsigned address, uint16_t v) { usb.packet_memory().write(address * 2, 2, v); }
    uint16_t pma(unsigned address) { return uint16_t(usb.packet_memory().read(address * 2, 2)); }
    // The clock moves first, so that run_due finds the events that fell due within the step.
    void advance(qxsim::cycles_t ticks) {
        scheduler.advance_to(scheduler.now() + ticks);
        scheduler.run_due();
    }
    // Powered, out of reset, address 0 enabled, EP0 control with 64-byte buffers (TX 0x40, RX 0x80).
    void bring_up() {
        set(UsbFs::CNTR, UsbFs::CNTR_FRES);
        // The write above also cleared PDWN, which starts the transceiver. FRES may be cleared
        // only after this wait, or the model counts a violation.
        advance(UsbFs::STARTUP_TICKS);
        set(UsbFs::CNTR, 0);
        set(UsbFs::ISTR, 0);
        // BTABLE is 0 from reset, so the descriptors start at packet memory address 0. Each
        // endpoint has 8 bytes: TX address, TX count, RX address, RX count. Endpoint 1's RX
        // address is therefore at 8 + 4 and endpoint 2's at 16 + 4.
        pma(0, 0x40);
        pma(2, 0);
        pma(4, 0x80);
        pma(6, 0x8400); // BL_SIZE = 1, NUM_BLOCK = 1: 64 bytes
        set(UsbFs::DADDR, UsbFs::DADDR_EF);
        endpoint(0, UsbFs::TYPE_CONTROL, 0);
    }
    // EPn with address ea and type, both directions to the given states (from disabled, toggles 0).
    void endpoint(unsigned n, unsigned type, unsigned ea, unsigned rx = UsbFs::STAT_VALID,
                  unsigned tx = UsbFs::STAT_NAK) {
        set(UsbFs::EP0R + 4 * n, ea | type << UsbFs::EP_TYPE_SHIFT | rx << UsbFs::EP_STAT_RX_SHIFT |
                                     tx << UsbFs::EP_STAT_TX_SHIFT | UsbFs::EP_CTR_RX | UsbFs::EP_CTR_TX);
    }
    // Shifts the field down to 0..3 so that it compares directly with the STAT_ constants.
    unsigned stat_rx(unsigned n) { return (reg(UsbFs::EP0R + 4 * n) & UsbFs::EP_STAT_RX) >> 12; }
    unsigned stat_tx(unsigned n) { return (reg(UsbFs::EP0R + 4 * n) & UsbFs::EP_STAT_TX) >> 4; }
};

TEST_F(UsbModel, reset_values) {
    EXPECT_EQ(reg(UsbFs::CNTR), 0x0003); // FRES and PDWN
    EXPECT_EQ(reg(UsbFs::ISTR), 0);
    EXPECT_EQ(reg(UsbFs::DADDR), 0);
    EXPECT_EQ(reg(UsbFs::BTABLE), 0);
    for (unsigned n = 0; n < 8; ++n) {
        EXPECT_EQ(reg(UsbFs::EP0R + 4 * n), 0);
    }
    EXPECT_FALSE(usb.transceiver_on().level());
    EXPECT_FALSE(usb.attached());
    EXPECT_EQ(usb.unimplemented_count(), 0u);
}

// Writing 1 toggles DTOG and STAT, writing 0 leaves them; EA, EP_TYPE and EP_KIND are written as given.
struct EprCase {
    // Becomes part of the test's name, so it must be unique in the table and use just letters,
    // digits and underscores.
    const char* name;
    uint16_t before_write; // value written from reset to set the starting state (all toggles from 0)
    uint16_t write;
    uint16_t expected;
};

class UsbEprWrite : public UsbModel, public ::testing::WithParamInterface<EprCase> {};

// Toggle bits end as the XOR of the two writes, while plain bits take the second. For
// one_toggles_back, 0x3000 then 0x1000 leaves 0x2000; for plain_bits_replaced, 0x0205 then 0x0001
// leaves 0x0001.
TEST_P(UsbEprWrite, toggle_and_plain_bits) {
    const EprCase& c = GetParam();
    set(UsbFs::EP0R + 4, c.before_write);
    set(UsbFs::EP0R + 4, c.write);
    EXPECT_EQ(reg(UsbFs::EP0R + 4), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbEprWrite,
    ::testing::Values(EprCase{"one_toggles_stat_rx", 0x0000, 0x3000, 0x3000},
                      EprCase{"one_toggles_back", 0x3000, 0x1000, 0x2000},
                      EprCase{"zero_keeps_toggles", 0x7070, 0x0000, 0x7070},
                      EprCase{"dtog_rx_toggles", 0x4000, 0x4000, 0x0000},
                      EprCase{"dtog_tx_toggles", 0x0000, 0x0040, 0x0040},
                      EprCase{"stat_tx_valid_from_nak", 0x0020, 0x0010, 0x0030},
                      EprCase{"plain_bits_written", 0x0000, 0x0703, 0x0703},
                      EprCase{"plain_bits_replaced", 0x0205, 0x0001, 0x0001},
                      EprCase{"setup_is_read_only", 0x0000, 0x0800, 0x0000}),
    [](const ::testing::TestParamInfo<EprCase>& i) { return i.param.name; });

TEST_F(UsbModel, ctr_bits_clear_on_zero_and_keep_on_one) {
    bring_up();
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
    ASSERT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::ACK);
    // The mask 0x070F used below keeps EA, EP_KIND and EP_TYPE and puts 0 in the toggle bits.
    // Writing the register back unmasked would flip each DTOG and STAT bit that reads 1.
    const uint16_t after = reg(UsbFs::EP0R);
    ASSERT_TRUE(after & UsbFs::EP_CTR_RX);
    // Writing 1 to CTR_RX (and 0 to every toggle bit) changes nothing.
    set(UsbFs::EP0R, (after & 0x070F) | UsbFs::EP_CTR_RX | UsbFs::EP_CTR_TX);
    EXPECT_EQ(reg(UsbFs::EP0R), after);
    // Writing 0 clears it; SETUP (read-only) then follows the next transaction only.
    set(UsbFs::EP0R, (after & 0x070F) | UsbFs::EP_CTR_TX);
    EXPECT_EQ(reg(UsbFs::EP0R), after & ~UsbFs::EP_CTR_RX);
}

TEST_F(UsbModel, packet_memory_is_16_bit_words_at_a_32_bit_stride) {
    // Only the low 16 bits are stored, low byte first: 0x34 goes to byte 4 and 0x12 to byte 5.
    usb.packet_memory().write(0x08, 4, 0xBEEF1234); // word 2 = packet memory bytes 4 and 5
    EXPECT_EQ(usb.packet_memory().read(0x08, 4), 0x1234u);
    EXPECT_EQ(usb.packet_memory().read(0x0A, 2), 0u); // the upper half of the slot holds nothing
    EXPECT_EQ(usb.packet_memory().byte(4), 0x34);
    EXPECT_EQ(usb.packet_memory().byte(5), 0x12);
    EXPECT_EQ(usb.packet_memory().read(0x09, 1), 0x12u);
    EXPECT_EQ(usb.packet_memory().violation_count(), 0u);
    // A byte write and a write to the upper half each count as a violation and store nothing,
    // although the byte read above was allowed.
    usb.packet_memory().write(0x0C, 1, 0xAA);
    usb.packet_memory().write(0x0E, 2, 0x5555);
    EXPECT_EQ(usb.packet_memory().violation_count(), 2u);
    EXPECT_EQ(usb.packet_memory().read(0x0C, 2), 0u);
}

// COUNTn_RX's BL_SIZE/NUM_BLOCK set how much an OUT may carry; more is answered STALL without CTR.
struct BufferCase {
    uint16_t count_rx;
    unsigned size;
};

class UsbRxBuffer : public UsbModel, public ::testing::WithParamInterface<BufferCase> {};

// Bit 15 selects the block size and bits 10 to 14 the number of blocks. With bit 15 clear, blocks
// are 2 bytes: 0x7C00 holds 31, giving 62. With it set, blocks are 32 bytes and the field is one
// less than the count: 0x8C00 holds 3, giving 4 * 32 = 128.
TEST_P(UsbRxBuffer, size_from_bl_size_and_num_block) {
    bring_up();
    endpoint(1, UsbFs::TYPE_BULK, 2);
    pma(8 + 4, 0x100);
    pma(8 + 6, GetParam().count_rx);
    const std::vector<uint8_t> data(GetParam().size + 1, 0x5A);
    // The packet that is one byte too long goes first. Its STALL must leave the endpoint VALID and
    // still expecting DATA0, or the fitting packet below would not be taken.
    EXPECT_EQ(usb.out(0, 2, false, data.data(), GetParam().size + 1), UsbHandshake::STALL);
    // endpoint() wrote 1 to CTR_RX as well, so this also relies on a written 1 not setting the
    // flag.
    EXPECT_FALSE(reg(UsbFs::EP0R + 4) & UsbFs::EP_CTR_RX);
    EXPECT_EQ(usb.out(0, 2, false, data.data(), GetParam().size), UsbHandshake::ACK);
    EXPECT_TRUE(reg(UsbFs::EP0R + 4) & UsbFs::EP_CTR_RX);
    EXPECT_EQ(pma(8 + 6) & 0x3FF, GetParam().size);
    EXPECT_EQ(pma(8 + 6) & 0xFC00, GetParam().count_rx & 0xFC00); // the size fields stay
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbRxBuffer,
                         ::testing::Values(BufferCase{0x0400, 2}, BufferCase{0x0800, 4}, BufferCase{0x7C00, 62},
                                           BufferCase{0x8000, 32}, BufferCase{0x8400, 64},
                                           BufferCase{0x8C00, 128}),
                         [](const ::testing::TestParamInfo<BufferCase>& i) {
                             return "bytes_" + std::to_string(i.param.size);
                         });

TEST_F(UsbModel, setup_is_taken_whatever_stat_rx_and_sets_both_directions_to_nak) {
    for (unsigned stat : {UsbFs::STAT_STALL, UsbFs::STAT_NAK, UsbFs::STAT_VALID}) {
        // Starting with FRES zeroes the endpoint registers, so every pass begins from the same
        // toggles. The write that follows turns a wanted state into toggle bits by XOR with the
        // current one: to go from VALID (3) to NAK (2) it writes 3 ^ 2 = 1 in STAT_RX, that is
        // 0x1000.
        bring_up();
        set(UsbFs::EP0R, UsbFs::EP_CTR_RX | UsbFs::EP_CTR_TX | (reg(UsbFs::EP0R) & 0x070F) |
                             ((reg(UsbFs::EP0R) ^ (stat << 12)) & UsbFs::EP_STAT_RX) |
                             ((reg(UsbFs::EP0R) ^ (UsbFs::STAT_STALL << 4)) & UsbFs::EP_STAT_TX));
        const uint8_t setup[8] = {0x00, 5, 7, 0, 0, 0, 0, 0};
        ASSERT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::ACK) << stat;
        const uint16_t v = reg(UsbFs::EP0R);
        EXPECT_TRUE(v & UsbFs::EP_SETUP);
        EXPECT_TRUE(v & UsbFs::EP_CTR_RX);
        EXPECT_TRUE(v & UsbFs::EP_DTOG_RX); // the data stage starts with DATA1 both ways
        EXPECT_TRUE(v & UsbFs::EP_DTOG_TX);
        EXPECT_EQ(stat_rx(0), UsbFs::STAT_NAK);
        // TX was put in STALL before the packet, so NAK here shows that SETUP itself moved it.
        EXPECT_EQ(stat_tx(0), UsbFs::STAT_NAK);
        // Bytes are stored low byte first, so 0x00, 0x05 read back as 0x0500 and 0x07, 0x00 as
        // 0x0007.
        EXPECT_EQ(pma(0x80), 0x0500);
        EXPECT_EQ(pma(0x82), 0x0007);
        EXPECT_EQ(pma(6) & 0x3FF, 8);
    }
}

TEST_F(UsbModel, setup_ignored_by_disabled_or_non_control_endpoints) {
    bring_up();
    endpoint(1, UsbFs::TYPE_BULK, 3);
    const uint8_t setup[8] = {};
    EXPECT_EQ(usb.setup(0, 3, setup, 8), UsbHandshake::NONE);
    endpoint(0, UsbFs::TYPE_CONTROL, 0, 0, 0); // rewriting 0 toggles nothing: still VALID/NAK
    set(UsbFs::EP0R, UsbFs::EP_CTR_RX | UsbFs::EP_CTR_TX | (UsbFs::TYPE_CONTROL << 9) | UsbFs::EP_STAT_RX);
    // STAT_RX was VALID, and writing 1 to both of its bits toggled them to 0. DISABLED is the one
    // receive state in which a control endpoint ignores SETUP.
    ASSERT_EQ(stat_rx(0), UsbFs::STAT_DISABLED);
    EXPECT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::NONE);
}

// OUT and IN answers by the endpoint's state.
TEST_F(UsbModel, answers_follow_stat) {
    struct Case {
        unsigned stat;
        UsbHandshake expected;
    };
    for (const Case c : {Case{UsbFs::STAT_DISABLED, UsbHandshake::NONE}, Case{UsbFs::STAT_STALL, UsbHandshake::STALL},
                         Case{UsbFs::STAT_NAK, UsbHandshake::NAK}, Case{UsbFs::STAT_VALID, UsbHandshake::ACK}}) {
        bring_up();
        pma(8 + 0, 0xC0);
        pma(8 + 2, 3);
        pma(8 + 4, 0x100);
        pma(8 + 6, 0x8400);
        endpoint(1, UsbFs::TYPE_BULK, 2, c.stat, c.stat);
        const uint8_t data[3] = {1, 2, 3};
        // The OUT changes only the receive side, so the IN below still meets the transmit state
        // set by endpoint().
        EXPECT_EQ(usb.out(0, 2, false, data, 3), c.expected) << c.stat;
        EXPECT_EQ(usb.in(0, 2, true).handshake, c.expected) << c.stat;
    }
}

TEST_F(UsbModel, out_with_wrong_toggle_is_acknowledged_and_dropped) {
    bring_up();
    pma(8 + 4, 0x100);
    pma(8 + 6, 0x8400);
    endpoint(1, UsbFs::TYPE_BULK, 2);
    const uint8_t data[2] = {7, 8};
    // A repeated toggle means that the host missed the earlier ACK. The device acknowledges again
    // so that the host moves on, but must not deliver the data twice. RX therefore stays VALID for
    // the next new packet.
    EXPECT_EQ(usb.out(0, 2, true, data, 2), UsbHandshake::ACK); // expects DATA0
    EXPECT_FALSE(reg(UsbFs::EP0R + 4) & UsbFs::EP_CTR_RX);
    EXPECT_EQ(stat_rx(1), UsbFs::STAT_VALID);
    EXPECT_EQ(usb.out(0, 2, false, data, 2), UsbHandshake::ACK);
    EXPECT_TRUE(reg(UsbFs::EP0R + 4) & UsbFs::EP_CTR_RX);
    EXPECT_TRUE(reg(UsbFs::EP0R + 4) & UsbFs::EP_DTOG_RX);
    EXPECT_EQ(stat_rx(1), UsbFs::STAT_NAK);
}

TEST_F(UsbModel, in_without_the_hosts_ack_is_sent_again_with_the_same_toggle) {
    bring_up();
    pma(8 + 0, 0xC0);
    pma(8 + 2, 2);
    pma(0xC0, 0x4241);
    endpoint(1, UsbFs::TYPE_BULK, 2, UsbFs::STAT_NAK, UsbFs::STAT_VALID);
    // The last argument says whether the host's ACK arrives. Without it the endpoint stays VALID
    // with DTOG_TX unchanged, so the next IN sends the same bytes from 0xC0; 0x4241 goes out as
    // 0x41, 0x42.
    const qxsim::UsbInPacket lost = usb.in(0, 2, false);
    ASSERT_EQ(lost.handshake, UsbHandshake::ACK);
    EXPECT_EQ(lost.data, (std::vector<uint8_t>{0x41, 0x42}));
    EXPECT_FALSE(reg(UsbFs::EP0R + 4) & UsbFs::EP_CTR_TX);
    const qxsim::UsbInPacket again = usb.in(0, 2, true);
    EXPECT_EQ(again.data, lost.data);
    EXPECT_EQ(again.data1, lost.data1);
    EXPECT_TRUE(reg(UsbFs::EP0R + 4) & UsbFs::EP_CTR_TX);
    EXPECT_TRUE(reg(UsbFs::EP0R + 4) & UsbFs::EP_DTOG_TX);
    EXPECT_EQ(stat_tx(1), UsbFs::STAT_NAK);
}

TEST_F(UsbModel, status_out_kind_stalls_an_out_with_data) {
    bring_up();
    set(UsbFs::EP0R, UsbFs::EP_CTR_RX | UsbFs::EP_CTR_TX | (UsbFs::TYPE_CONTROL << 9) | UsbFs::EP_KIND);
    const uint8_t data[1] = {1};
    // RX is still VALID from bring_up, since the write above has 0 in the toggle bits. The STALL
    // does not change that state, so the empty status packet below is accepted.
    EXPECT_EQ(usb.out(0, 0, false, data, 1), UsbHandshake::STALL);
    EXPECT_EQ(usb.out(0, 0, false, nullptr, 0), UsbHandshake::ACK);
}

TEST_F(UsbModel, only_the_enabled_function_address_answers) {
    bring_up();
    const uint8_t setup[8] = {};
    EXPECT_EQ(usb.setup(5, 0, setup, 8), UsbHandshake::NONE);
    set(UsbFs::DADDR, UsbFs::DADDR_EF | 5);
    EXPECT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::NONE);
    // Endpoint 0 was ready throughout, so the silence before came from the address filter alone. A
    // new DADDR value applies from the next transaction.
    EXPECT_EQ(usb.setup(5, 0, setup, 8), UsbHandshake::ACK);
    set(UsbFs::DADDR, 5); // EF clear: no transaction at all
    EXPECT_EQ(usb.setup(5, 0, setup, 8), UsbHandshake::NONE);
}

TEST_F(UsbModel, istr_ctr_names_the_lowest_endpoint_and_its_direction) {
    bring_up();
    pma(8 + 0, 0xC0);
    pma(8 + 2, 0);
    pma(16 + 4, 0x100);
    pma(16 + 6, 0x8400);
    endpoint(1, UsbFs::TYPE_INTERRUPT, 1, UsbFs::STAT_DISABLED, UsbFs::STAT_VALID);
    endpoint(2, UsbFs::TYPE_BULK, 2);
    ASSERT_EQ(usb.out(0, 2, false, nullptr, 0), UsbHandshake::ACK);
    // The mask 0x801F keeps CTR, DIR and the endpoint number. DIR is set because the finished
    // transaction was an OUT.
    EXPECT_EQ(reg(UsbFs::ISTR) & 0x801F, UsbFs::ISTR_CTR | UsbFs::ISTR_DIR | 2);
    ASSERT_EQ(usb.in(0, 1, true).handshake, UsbHandshake::ACK);
    // Endpoint 1 finished later but has the lower number, so it is named first. DIR is clear for
    // an IN.
    EXPECT_EQ(reg(UsbFs::ISTR) & 0x801F, UsbFs::ISTR_CTR | 1);
    set(UsbFs::ISTR, 0); // CTR is read-only: writing 0 does not clear it
    EXPECT_TRUE(reg(UsbFs::ISTR) & UsbFs::ISTR_CTR);
    set(UsbFs::EP0R + 4, (reg(UsbFs::EP0R + 4) & 0x070F) | UsbFs::EP_CTR_RX);
    set(UsbFs::EP0R + 8, (reg(UsbFs::EP0R + 8) & 0x070F) | UsbFs::EP_CTR_TX);
    // The two writes above cleared CTR_TX of endpoint 1 and CTR_RX of endpoint 2, each writing 1
    // to the other flag to keep it. CTR in ISTR follows these endpoint flags and drops when none
    // is left.
    EXPECT_EQ(reg(UsbFs::ISTR) & 0x801F, 0);
}

TEST_F(UsbModel, interrupt_line_follows_flags_and_masks) {
    bring_up();
    usb.sof(1);
    EXPECT_TRUE(reg(UsbFs::ISTR) & UsbFs::ISTR_SOF);
    EXPECT_FALSE(irq.lines[UsbFs::LP_IRQ]);
    set(UsbFs::CNTR, UsbFs::CNTR_SOFM);
    // The flag was already pending, so setting its mask raises the line without a new event.
    EXPECT_TRUE(irq.lines[UsbFs::LP_IRQ]);
    set(UsbFs::ISTR, uint16_t(~UsbFs::ISTR_SOF)); // rc_w0: only SOF cleared
    EXPECT_FALSE(irq.lines[UsbFs::LP_IRQ]);
    set(UsbFs::CNTR, UsbFs::CNTR_CTRM);
    const uint8_t setup[8] = {};
    ASSERT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::ACK);
    EXPECT_TRUE(irq.lines[UsbFs::LP_IRQ]);
    EXPECT_FALSE(irq.lines[UsbFs::HP_IRQ]);
}

TEST_F(UsbModel, bus_reset_and_forced_reset_clear_address_and_endpoints) {
    bring_up();
    set(UsbFs::DADDR, UsbFs::DADDR_EF | 9);
    usb.bus_reset_begin();
    EXPECT_TRUE(reg(UsbFs::ISTR) & UsbFs::ISTR_RESET);
    EXPECT_EQ(reg(UsbFs::DADDR), 0);
    EXPECT_EQ(reg(UsbFs::EP0R), 0);
    usb.bus_reset_end();
    // The endpoints are disabled until the firmware sets them up again; then they answer.
    const uint8_t setup[8] = {};
    // The reset also cleared EF, so the address and the endpoint must both be written again. The
    // buffer descriptors are still in packet memory and are not rewritten.
    EXPECT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::NONE);
    set(UsbFs::DADDR, UsbFs::DADDR_EF);
    endpoint(0, UsbFs::TYPE_CONTROL, 0);
    EXPECT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::ACK);
    set(UsbFs::CNTR, UsbFs::CNTR_FRES);
    EXPECT_EQ(reg(UsbFs::EP0R), 0);
    EXPECT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::NONE);
}

TEST_F(UsbModel, fres_cleared_before_the_transceiver_start_up_time_is_a_violation) {
    set(UsbFs::CNTR, UsbFs::CNTR_FRES);
    set(UsbFs::CNTR, 0);
    EXPECT_EQ(usb.violation_count(), 1u);
}

TEST_F(UsbModel, transceiver_signal_follows_pdwn) {
    set(UsbFs::CNTR, UsbFs::CNTR_FRES);
    EXPECT_TRUE(usb.transceiver_on().level());
    set(UsbFs::CNTR, UsbFs::CNTR_FRES | UsbFs::CNTR_PDWN);
    EXPECT_FALSE(usb.transceiver_on().level());
}

TEST_F(UsbModel, a_usb_clock_other_than_48_mhz_is_a_violation_and_silence) {
    usb_hz = 72'000'000; // USBPRE left at 1 with the PLL at 72 MHz
    set(UsbFs::CNTR, UsbFs::CNTR_FRES);
    // The clock is checked as the transceiver is powered up, and again for each transaction below.
    // That is why correcting usb_hz is enough to get an ACK without another bring-up.
    EXPECT_EQ(usb.violation_count(), 1u);
    advance(UsbFs::STARTUP_TICKS);
    set(UsbFs::CNTR, 0);
    pma(4, 0x80);
    pma(6, 0x8400);
    set(UsbFs::DADDR, UsbFs::DADDR_EF);
    endpoint(0, UsbFs::TYPE_CONTROL, 0);
    const uint8_t setup[8] = {};
    EXPECT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::NONE);
    EXPECT_EQ(usb.wrong_clock_transactions(), 1u);
    usb_hz = 48'000'000;
    EXPECT_EQ(usb.setup(0, 0, setup, 8), UsbHandshake::ACK);
}

TEST_F(UsbModel, missing_sofs_set_esof_then_suspend_and_activity_wakes) {
    bring_up();
    usb.sof(10);
    usb.sof(11);
    EXPECT_TRUE(reg(UsbFs::FNR) & UsbFs::FNR_LCK);
    EXPECT_EQ(reg(UsbFs::FNR) & UsbFs::FNR_FN, 11);
    EXPECT_TRUE(reg(UsbFs::FNR) & UsbFs::FNR_RXDP);
    set(UsbFs::ISTR, 0);
    // SOFs come every 1 ms, so 1.1 ms of silence is one missed frame: ESOF is set and the lost SOF
    // count is 1. The further 2 ms make 3.1 ms, past the 3 ms of idle that mean suspend.
    advance(qxsim::ticks_from_us(1100));
    EXPECT_TRUE(reg(UsbFs::ISTR) & UsbFs::ISTR_ESOF);
    EXPECT_FALSE(reg(UsbFs::ISTR) & UsbFs::ISTR_SUSP);
    EXPECT_EQ((reg(UsbFs::FNR) >> UsbFs::FNR_LSOF_SHIFT) & 3, 1);
    advance(qxsim::ticks_from_us(2000));
    EXPECT_TRUE(reg(UsbFs::ISTR) & UsbFs::ISTR_SUSP);
    set(UsbFs::CNTR, UsbFs::CNTR_FSUSP | UsbFs::CNTR_LP_MODE);
    // Bus activity during suspend sets WKUP, and the model itself clears LP_MODE. FSUSP is not
    // checked here.
    usb.sof(12);
    EXPECT_TRUE(reg(UsbFs::ISTR) & UsbFs::ISTR_WKUP);
    EXPECT_FALSE(reg(UsbFs::CNTR) & UsbFs::CNTR_LP_MODE);
}

TEST_F(UsbModel, unmodelled_features_are_counted) {
    set(UsbFs::CNTR, UsbFs::CNTR_FRES | UsbFs::CNTR_RESUME);
    EXPECT_EQ(usb.unimplemented_count(), 1u);
    set(UsbFs::EP0R + 4, UsbFs::TYPE_ISO << UsbFs::EP_TYPE_SHIFT);
    EXPECT_EQ(usb.unimplemented_count(), 2u);
    set(UsbFs::EP0R + 8, UsbFs::EP_KIND); // double-buffered bulk
    EXPECT_EQ(usb.unimplemented_count(), 3u);
    // An offset at which the model has no register adds to the same running count as the
    // unmodelled features above.
    usb.read(0x60, 4);
    EXPECT_EQ(usb.unimplemented_count(), 4u);
}

} // namespace
