// The enhanced USART on the USART's registers: the parity table, the hardware word length, the word
// layout of every framing on send, and the parity judgement and data extraction on receive.
#include "lib/usart_enhanced.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <ostream>

#include "platform/usart.hpp"
#include "tests/unit/fake_board.hpp"

namespace {

using namespace qx;
using qx_test::fake_receive;
using qx_test::fake_usart;
using qx_test::reg;

// The hardware word length the layer chose: 9 with CR1.M set, else 8.
uint32_t word_bits(uint32_t usart) {
    // 0x0C is the offset of CR1 from the USART's base address.
    return (reg(usart + 0x0C) & USART_CR1_M) ? 9 : 8;
}
bool hardware_parity(uint32_t usart) {
    // Either bit counts, so the parity selection must be cleared along with the parity enable.
    return (reg(usart + 0x0C) & (USART_CR1_PCE | USART_CR1_PS)) != 0;
}

// Reset before and release after a test keep register values and recorded words from leaking into
// the next one.
class UsartEnhanced : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!qx_test::fake_board_reset()) {
            // Register accesses go to the real peripheral addresses, so without the mapping a test
            // body could not run. Skipping reports that as a limit of the host, not as a failure.
            GTEST_SKIP() << "the peripheral address window cannot be mapped";
        }
    }
    void TearDown() override { qx_test::fake_board_release(); }
};

TEST_F(UsartEnhanced, even_parity_table_counts_ones) {
    for (unsigned i = 0; i < 256; ++i) {
        // An entry is true when the index has an even number of one bits.
        EXPECT_EQ(usart_enhanced_even_parity_lut[i], std::popcount(i) % 2 == 0) << i;
    }
    // Fixed examples that do not depend on popcount: 0 has no ones, 1 has one, 3 has two and 0xff
    // has eight.
    EXPECT_TRUE(usart_enhanced_even_parity_lut[0]);
    EXPECT_FALSE(usart_enhanced_even_parity_lut[1]);
    EXPECT_TRUE(usart_enhanced_even_parity_lut[3]);
    EXPECT_TRUE(usart_enhanced_even_parity_lut[0xff]);
}

// The expected word length follows from the data bits plus one for a parity bit: 8 with parity
// needs 9, while 7 with parity fits in 8. Shorter framings still use 8, the smallest length here.
struct config_case_t {
    uint8_t databits;
    usart_enhanced_parity_t parity;
    uint32_t word_bits;
};

TEST_F(UsartEnhanced, config_sets_word_length_and_hardware_parity_off) {
    const config_case_t cases[] = {
        {8, USART_ENHANCED_PARITY_NONE, 8},  {8, USART_ENHANCED_PARITY_EVEN, 9},
        {8, USART_ENHANCED_PARITY_ODD, 9},   {8, USART_ENHANCED_PARITY_MARK, 9},
        {8, USART_ENHANCED_PARITY_SPACE, 9}, {7, USART_ENHANCED_PARITY_EVEN, 8},
        {7, USART_ENHANCED_PARITY_NONE, 8},  {5, USART_ENHANCED_PARITY_SPACE, 8},
        {6, USART_ENHANCED_PARITY_MARK, 8},
    };
    for (const auto& c : cases) {
        // Each supported USART is configured separately, so a setting written to the wrong one
        // would show.
        for (uint32_t usart : {USART1, USART2, USART3}) {
            // Start from the opposite hardware settings, so that each is seen to be written.
            reg(usart + 0x0C) = c.word_bits == 9 ? USART_CR1_PCE | USART_CR1_PS : USART_CR1_M | USART_CR1_PCE;
            ASSERT_TRUE(usart_enhanced_config(usart, c.databits, c.parity));
            EXPECT_EQ(word_bits(usart), c.word_bits) << unsigned(c.databits) << " " << unsigned(c.parity);
            // Parity is computed in software and sent as an ordinary bit of the word, so the
            // hardware must not add or check its own.
            EXPECT_FALSE(hardware_parity(usart));
        }
    }
}

TEST_F(UsartEnhanced, config_refuses_out_of_range_and_keeps_previous_framing) {
    // An accepted framing comes first, so that there is something for the refused calls to damage.
    ASSERT_TRUE(usart_enhanced_config(USART2, 7, USART_ENHANCED_PARITY_MARK));
    const uint32_t cr1 = reg(USART2 + 0x0C);
    EXPECT_FALSE(usart_enhanced_config(USART2, 9, USART_ENHANCED_PARITY_NONE));
    EXPECT_FALSE(usart_enhanced_config(USART2, 4, USART_ENHANCED_PARITY_NONE));
    EXPECT_FALSE(usart_enhanced_config(USART2, 0, USART_ENHANCED_PARITY_NONE));
    // The cast produces a value outside the listed parities, which must be refused like a bad
    // number of data bits.
    EXPECT_FALSE(usart_enhanced_config(USART2, 8, usart_enhanced_parity_t(5)));
    EXPECT_FALSE(usart_enhanced_config(0x40004C00, 8, USART_ENHANCED_PARITY_NONE)); // UART4
    EXPECT_EQ(reg(USART2 + 0x0C), cr1) << "a refused configuration touched the USART";
    // The refused USART's own register must stay at its reset value as well.
    EXPECT_EQ(reg(0x40004C00 + 0x0C), 0u);
    // Still 7 data bits with mark parity: 0x00 goes out with the parity bit set.
    usart_enhanced_send(USART2, 0x00);
    ASSERT_EQ(fake_usart(USART2).sent.size(), 1u);
    // Bit 7 is the mark parity bit above seven zero data bits. The mask removes the bits beyond
    // the 8-bit word, which the 16-bit value also carries.
    EXPECT_EQ(fake_usart(USART2).sent[0] & 0xFF, 0x80);
}

struct send_case_t {
    uint8_t databits;
    usart_enhanced_parity_t parity;
    uint8_t data;
    uint16_t word; // the bits the hardware sends: 9 when word_bits is 9, else 8
};

// Used by the test framework to describe a failing case. The casts matter because a uint8_t would
// be printed as a character.
std::ostream& operator<<(std::ostream& os, const send_case_t& c) {
    return os << unsigned(c.databits) << " bits, parity " << unsigned(c.parity) << ", data 0x" << std::hex
              << unsigned(c.data);
}

class UsartEnhancedSend : public UsartEnhanced, public ::testing::WithParamInterface<send_case_t> {};

TEST_P(UsartEnhancedSend, word_holds_data_parity_and_ones) {
    const send_case_t& c = GetParam();
    ASSERT_TRUE(usart_enhanced_config(USART3, c.databits, c.parity));
    usart_enhanced_send(USART3, c.data);
    ASSERT_EQ(fake_usart(USART3).sent.size(), 1u);
    const uint16_t sent = fake_usart(USART3).sent[0];
    // The value written is wider than the word that goes out, so it is cut to the 8 or 9 bits the
    // hardware would send.
    const uint16_t on_line = sent & (word_bits(USART3) == 9 ? 0x1FF : 0xFF);
    EXPECT_EQ(on_line, c.word);
    // Every bit above the parity bit is a one, up to bit 15.
    EXPECT_EQ(sent | ((1u << (c.databits + 1)) - 1), 0xFFFFu);
}

// The parity bit sits right above the data, and the bits above it are ones, which look like extra
// stop bits on the line. For 5 bits with space parity, 0x1f keeps bit 5 at zero and gets bits 6
// and 7 set: 0xdf. For 7 bits with even parity, 0x43 has three ones, so bit 7 is set: 0xc3.
// Without parity the filling starts directly above the data, so 5 bits of 0x00 give 0xe0.
INSTANTIATE_TEST_SUITE_P(Framings, UsartEnhancedSend,
                         ::testing::Values(send_case_t{8, USART_ENHANCED_PARITY_EVEN, 0x03, 0x003},
                                           send_case_t{8, USART_ENHANCED_PARITY_EVEN, 0x01, 0x101},
                                           send_case_t{8, USART_ENHANCED_PARITY_ODD, 0x03, 0x103},
                                           send_case_t{8, USART_ENHANCED_PARITY_ODD, 0x01, 0x001},
                                           send_case_t{8, USART_ENHANCED_PARITY_MARK, 0x00, 0x100},
                                           send_case_t{8, USART_ENHANCED_PARITY_SPACE, 0xff, 0x0ff},
                                           send_case_t{8, USART_ENHANCED_PARITY_NONE, 0xa5, 0xa5},
                                           send_case_t{5, USART_ENHANCED_PARITY_NONE, 0xff, 0xff},
                                           send_case_t{5, USART_ENHANCED_PARITY_NONE, 0x00, 0xe0},
                                           send_case_t{5, USART_ENHANCED_PARITY_SPACE, 0x1f, 0xdf},
                                           send_case_t{5, USART_ENHANCED_PARITY_EVEN, 0x01, 0xe1},
                                           send_case_t{6, USART_ENHANCED_PARITY_ODD, 0x3f, 0xff},
                                           send_case_t{6, USART_ENHANCED_PARITY_MARK, 0x15, 0xd5},
                                           send_case_t{7, USART_ENHANCED_PARITY_MARK, 0x00, 0x80},
                                           send_case_t{7, USART_ENHANCED_PARITY_SPACE, 0x7f, 0x7f},
                                           send_case_t{7, USART_ENHANCED_PARITY_EVEN, 0x41, 0x41},
                                           send_case_t{7, USART_ENHANCED_PARITY_EVEN, 0x43, 0xc3},
                                           send_case_t{7, USART_ENHANCED_PARITY_NONE, 0xc1, 0xc1},
                                           // Bits above the data bits of the value are dropped.
                                           send_case_t{7, USART_ENHANCED_PARITY_SPACE, 0xff, 0x7f},
                                           send_case_t{6, USART_ENHANCED_PARITY_SPACE, 0xff, 0xbf}));

// word is what the hardware hands over, including the parity bit and whatever lies above it; data
// and parity_error are what should be made of it.
struct recv_case_t {
    uint8_t databits;
    usart_enhanced_parity_t parity;
    uint16_t word;
    uint8_t data;
    bool parity_error;
};

std::ostream& operator<<(std::ostream& os, const recv_case_t& c) {
    return os << unsigned(c.databits) << " bits, parity " << unsigned(c.parity) << ", word 0x" << std::hex
              << c.word;
}

class UsartEnhancedRecv : public UsartEnhanced, public ::testing::WithParamInterface<recv_case_t> {};

TEST_P(UsartEnhancedRecv, data_and_parity_judged) {
    const recv_case_t& c = GetParam();
    ASSERT_TRUE(usart_enhanced_config(USART2, c.databits, c.parity));
    fake_receive(USART2, {c.word});
    // The receive has to come before the parity query, because it is what judges the word and
    // stores the result.
    EXPECT_EQ(usart_enhanced_recv(USART2), c.data);
    EXPECT_EQ(usart_enhanced_parity_error(USART2), c.parity_error);
}

// With 6 data bits and space parity, 0x7f has bit 6 set and is an error, while 0xbf has it clear
// and is accepted; bit 7 is ignored in both. With 7 bits, 0xc1 carries 0x41, which has two ones,
// plus a set parity bit: wrong for even parity, right for odd. An error does not change the data
// returned.
INSTANTIATE_TEST_SUITE_P(Framings, UsartEnhancedRecv,
                         ::testing::Values(recv_case_t{8, USART_ENHANCED_PARITY_EVEN, 0x041, 0x41, false},
                                           recv_case_t{8, USART_ENHANCED_PARITY_EVEN, 0x141, 0x41, true},
                                           recv_case_t{8, USART_ENHANCED_PARITY_ODD, 0x041, 0x41, true},
                                           recv_case_t{8, USART_ENHANCED_PARITY_ODD, 0x141, 0x41, false},
                                           recv_case_t{8, USART_ENHANCED_PARITY_MARK, 0x1aa, 0xaa, false},
                                           recv_case_t{8, USART_ENHANCED_PARITY_MARK, 0x0aa, 0xaa, true},
                                           recv_case_t{8, USART_ENHANCED_PARITY_SPACE, 0x0aa, 0xaa, false},
                                           recv_case_t{8, USART_ENHANCED_PARITY_SPACE, 0x1aa, 0xaa, true},
                                           recv_case_t{8, USART_ENHANCED_PARITY_NONE, 0x0ff, 0xff, false},
                                           recv_case_t{6, USART_ENHANCED_PARITY_SPACE, 0x7f, 0x3f, true},
                                           recv_case_t{6, USART_ENHANCED_PARITY_SPACE, 0xbf, 0x3f, false},
                                           recv_case_t{7, USART_ENHANCED_PARITY_EVEN, 0x41, 0x41, false},
                                           recv_case_t{7, USART_ENHANCED_PARITY_EVEN, 0xc1, 0x41, true},
                                           recv_case_t{7, USART_ENHANCED_PARITY_ODD, 0xc1, 0x41, false},
                                           recv_case_t{5, USART_ENHANCED_PARITY_MARK, 0xff, 0x1f, false},
                                           recv_case_t{5, USART_ENHANCED_PARITY_MARK, 0xdf, 0x1f, true},
                                           recv_case_t{5, USART_ENHANCED_PARITY_NONE, 0x00, 0x00, false}));

TEST_F(UsartEnhanced, parity_error_follows_the_last_word_only) {
    ASSERT_TRUE(usart_enhanced_config(USART1, 8, USART_ENHANCED_PARITY_EVEN));
    ASSERT_TRUE(usart_enhanced_config(USART3, 8, USART_ENHANCED_PARITY_EVEN));
    // 0x41 has two ones, so with even parity the set bit 8 makes the first word wrong and the
    // second one right. Both are queued before the first receive.
    fake_receive(USART1, {0x141});
    fake_receive(USART1, {0x041});
    usart_enhanced_recv(USART1);
    // The correct word is still waiting at this point and must not influence the result.
    EXPECT_TRUE(usart_enhanced_parity_error(USART1));
    EXPECT_FALSE(usart_enhanced_parity_error(USART3)) << "the error belongs to one USART";
    // A new configuration leaves the flag alone; only a receive changes it.
    ASSERT_TRUE(usart_enhanced_config(USART1, 7, USART_ENHANCED_PARITY_NONE));
    EXPECT_TRUE(usart_enhanced_parity_error(USART1));
    // Restores the framing the queued word was made for, so that it is judged with even parity
    // again.
    ASSERT_TRUE(usart_enhanced_config(USART1, 8, USART_ENHANCED_PARITY_EVEN));
    usart_enhanced_recv(USART1);
    EXPECT_FALSE(usart_enhanced_parity_error(USART1));
}

TEST_F(UsartEnhanced, round_trip_of_every_value_and_framing) {
    for (uint8_t databits = 5; databits <= 8; ++databits) {
        for (unsigned p = 0; p <= USART_ENHANCED_PARITY_SPACE; ++p) {
            const auto parity = usart_enhanced_parity_t(p);
            ASSERT_TRUE(usart_enhanced_config(USART2, databits, parity));
            for (unsigned v = 0; v < 256; ++v) {
                // Clearing first makes entry 0 the word sent in this round.
                fake_usart(USART2).sent.clear();
                usart_enhanced_send(USART2, uint8_t(v));
                fake_receive(USART2, {fake_usart(USART2).sent.at(0)});
                // Values wider than the framing come back cut to the data bits: with 7 bits, 0xff
                // returns as 0x7f.
                EXPECT_EQ(usart_enhanced_recv(USART2), v & ((1u << databits) - 1));
                EXPECT_FALSE(usart_enhanced_parity_error(USART2));
                // One bit flipped in the data must show as a parity error when there is a checked parity.
                fake_receive(USART2, {uint16_t(fake_usart(USART2).sent.at(0) ^ 1u)});
                usart_enhanced_recv(USART2);
                // Flipping bit 0 changes the number of ones, which even and odd parity notice.
                // Mark and space use a fixed bit that does not depend on the data, so the damage
                // goes unseen there, as it does without parity.
                const bool checked =
                    parity == USART_ENHANCED_PARITY_EVEN || parity == USART_ENHANCED_PARITY_ODD;
                EXPECT_EQ(usart_enhanced_parity_error(USART2), checked) << unsigned(databits) << " " << p;
            }
        }
    }
}

// The calls take a plain address, so one outside the supported USARTs can be passed. Send then
// does nothing, and receive returns 0xff without waiting for a word.
TEST_F(UsartEnhanced, unsupported_usart_is_left_alone) {
    const uint32_t uart4 = 0x40004C00;
    usart_enhanced_send(uart4, 0x55);
    EXPECT_EQ(usart_enhanced_recv(uart4), 0xff);
    EXPECT_FALSE(usart_enhanced_parity_error(uart4));
    EXPECT_TRUE(fake_usart(uart4).sent.empty());
    // A read count of zero shows that 0xff is a fixed answer and was not fetched from the data
    // register.
    EXPECT_EQ(fake_usart(uart4).reads, 0u);
}

} // namespace
