#pragma once
// The board around natively built firmware modules. Platform code reaches its registers at their
// real addresses: the tests map plain memory over the APB peripherals' window, so a register reads
// what was last written to it. The USART data registers are the exception (platform/usart.hpp
// routes them here): what the firmware sends is recorded, and what it receives comes from a queue
// that also drives SR. Typed keys, delays, the activity LED and the embedded pull-ups are recorded
// stand-ins for the board layer's.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qx_test {

// Maps the window once (false when the address range is taken) and zeroes it.
bool registers_reset();
// A register of the window.
volatile uint32_t& reg(uint32_t address);

// One received word and the error flags (SR_PE/FE/NE/ORE) that come with it.
struct received_word_t {
    uint16_t word;
    uint32_t errors = 0;
};

struct fake_usart_t {
    std::vector<uint16_t> sent; // every DR write
    std::deque<received_word_t> to_receive;
    unsigned reads = 0;
    std::string keys_after_last_word; // typed once the last queued word has been read
};
fake_usart_t& fake_usart(uint32_t base);
// Clears every fake USART; SR of USART1..3 reads TXE and TC (an idle transmitter).
void fake_usarts_reset();
// Queues a word for the USART and sets RXNE (and its errors) when it is the next one.
void fake_receive(uint32_t base, received_word_t word);

// Typed keys waiting in the input queue.
void type_keys(const std::string& keys);
size_t keys_waiting();

// What the board stand-ins saw.
struct fake_board_t {
    std::vector<bool> pullup_calls; // quorvex_embedded_pullup arguments
    unsigned led_pulses = 0;        // quorvex_led_blue_pulse(100) calls
    unsigned led_offs = 0;          // quorvex_led_blue_off calls
    uint64_t slept_us = 0;          // sleep_us and sleep_ms, in microseconds
};
fake_board_t& fake_board();
// Everything back to the start: registers zeroed, USARTs idle, no keys, nothing seen.
bool fake_board_reset();
// Unmaps the window, for tests of other files that map it themselves.
void fake_board_release();

} // namespace qx_test
