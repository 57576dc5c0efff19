/*
 * Shifts the parity work of short and mark/space frames into the data word. Configuration stores
 * the data width and parity per USART, and both send and receive read them back, so it has to
 * succeed before either is used. Sending packs data, parity bit and filler ones into one word;
 * receiving splits such a word and records a verdict that the error query returns later. One
 * lookup table, computed at compile time, serves both directions.
 */
#include "lib/usart_enhanced.hpp"

#include "platform/usart.hpp"

namespace qx {

static constexpr std::array<bool, 256> even_parity_table() {
    std::array<bool, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        unsigned ones = 0;
        for (unsigned v = i; v != 0; v >>= 1) {
            ones += v & 1u;
        }
        table[i] = (ones % 2) == 0;
    }
    return table;
}

// The header's extern declaration gives this constexpr object external linkage; without it, the
// table would be private to this translation unit.
constexpr std::array<bool, 256> usart_enhanced_even_parity_lut = even_parity_table();
static_assert(usart_enhanced_even_parity_lut[0] && !usart_enhanced_even_parity_lut[1] &&
              usart_enhanced_even_parity_lut[3] && usart_enhanced_even_parity_lut[0xff]);

// One past the last index of the per-USART arrays, so it must be tested for before any of them is
// indexed.
static constexpr uint8_t USART_ENHANCED_UNSUPPORTED = 3;

static uint8_t usart_enhanced_databits[3];
static usart_enhanced_parity_t usart_enhanced_parity[3];
static bool usart_enhanced_parity_errors[3];

static uint8_t usart_enhanced_id(uint32_t usart) {
    switch (usart) {
    case USART1:
        return 0;
    case USART2:
        return 1;
    case USART3:
        return 2;
    default:
        return USART_ENHANCED_UNSUPPORTED;
    }
}

bool usart_enhanced_config(uint32_t usart, uint8_t databits, usart_enhanced_parity_t parity) {
    const uint8_t id = usart_enhanced_id(usart);
    // Everything is checked before the first store, so a refused call leaves the previous settings
    // working. The parity test relies on SPACE being the highest enumerator.
    if (id == USART_ENHANCED_UNSUPPORTED || databits < 5 || databits > 8 ||
        parity > USART_ENHANCED_PARITY_SPACE) {
        return false;
    }
    usart_enhanced_databits[id] = databits;
    usart_enhanced_parity[id] = parity;
    // Only 8 data bits with a parity bit need the 9-bit word; every shorter frame fits in 8.
    if (databits == 8 && parity != USART_ENHANCED_PARITY_NONE) {
        usart_set_databits(usart, 9);
    } else {
        usart_set_databits(usart, 8);
    }
    usart_set_parity(usart, USART_PARITY_NONE);
    return true;
}

void usart_enhanced_send(uint32_t usart, uint8_t data) {
    const uint8_t id = usart_enhanced_id(usart);
    if (id == USART_ENHANCED_UNSUPPORTED) {
        return;
    }
    const uint8_t n = usart_enhanced_databits[id];
    const uint16_t mask = uint16_t((1u << n) - 1);
    const uint16_t value = data & mask;
    uint16_t parity_bit = 1;
    switch (usart_enhanced_parity[id]) {
    // Without parity, bit n becomes a one as well, which on the line looks the same as a stop bit.
    case USART_ENHANCED_PARITY_NONE:
    case USART_ENHANCED_PARITY_MARK:
        parity_bit = 1;
        break;
    case USART_ENHANCED_PARITY_SPACE:
        parity_bit = 0;
        break;
    case USART_ENHANCED_PARITY_EVEN:
        parity_bit = usart_enhanced_even_parity_lut[value] ? 0 : 1;
        break;
    case USART_ENHANCED_PARITY_ODD:
        parity_bit = usart_enhanced_even_parity_lut[value] ? 1 : 0;
        break;
    }
    // Bits above the parity bit are ones: the line stays at mark until the hardware's stop bits.
    const uint16_t ones_above = uint16_t(0xFFFFu << (n + 1));
    // With 7 data bits and even parity, 0x43 has three ones, so the parity bit is 1 and the word
    // is 0xFFC3; its low eight bits, 0xC3, form the frame.
    usart_send(usart, uint16_t(value | (parity_bit << n) | ones_above));
}

uint8_t usart_enhanced_recv(uint32_t usart) {
    const uint8_t id = usart_enhanced_id(usart);
    if (id == USART_ENHANCED_UNSUPPORTED) {
        return 0xff;
    }
    const uint8_t n = usart_enhanced_databits[id];
    const uint16_t word = usart_recv(usart);
    const uint8_t data = uint8_t(word & ((1u << n) - 1));
    const bool parity_bit = ((word >> n) & 1u) != 0;
    // With the parity bit 0 the data bits alone must show the required parity; with it 1, the other.
    const bool data_even = usart_enhanced_even_parity_lut[data];
    // Cleared for each word, so an error does not outlast the next receive.
    usart_enhanced_parity_errors[id] = false;
    switch (usart_enhanced_parity[id]) {
    case USART_ENHANCED_PARITY_NONE:
        break;
    case USART_ENHANCED_PARITY_EVEN:
        // Even parity holds when exactly one of the two is true: 0x43 is odd and needs parity bit
        // 1, so a 0 there makes both false and flags the error.
        usart_enhanced_parity_errors[id] = data_even == parity_bit;
        break;
    case USART_ENHANCED_PARITY_ODD:
        usart_enhanced_parity_errors[id] = data_even != parity_bit;
        break;
    case USART_ENHANCED_PARITY_MARK:
        usart_enhanced_parity_errors[id] = !parity_bit;
        break;
    case USART_ENHANCED_PARITY_SPACE:
        usart_enhanced_parity_errors[id] = parity_bit;
        break;
    }
    return data;
}

bool usart_enhanced_parity_error(uint32_t usart) {
    const uint8_t id = usart_enhanced_id(usart);
    if (id == USART_ENHANCED_UNSUPPORTED) {
        return false;
    }
    return usart_enhanced_parity_errors[id];
}

} // namespace qx
