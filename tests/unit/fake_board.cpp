/*
 * Keeps the fake board's state in file-level variables that last from test to test until
 * fake_board_reset clears them. Received words travel from fake_receive through a queue to
 * usart_recv, and both refresh SR so that it describes the word now in front. Keys pass from
 * type_keys to user_input_get, which keep user_input_available in step with the queue. Since SR
 * lives in the mapped window, a successful reset must come before any register or receive call.
 */
#include "tests/unit/fake_board.hpp"

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <utility>

#include "global.hpp"
#include "lib/quorvex_global.hpp"
#include "platform/usart.hpp"

namespace qx_test {
namespace {

constexpr uintptr_t WINDOW_BASE = 0x40000000;
constexpr size_t WINDOW_SIZE = 0x30000; // APB1, APB2 and the RCC/flash interface

bool mapped = false;

// Maps the window unless this file already did; another test may map and unmap it between ours.
bool map_window() {
    if (mapped) {
        return true;
    }
    // NOREPLACE makes the call fail rather than overwrite an existing mapping. Comparing the
    // address covers both that failure and a kernel that takes the address as a mere hint.
    void* at = mmap(reinterpret_cast<void*>(WINDOW_BASE), WINDOW_SIZE, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    mapped = at == reinterpret_cast<void*>(WINDOW_BASE);
    return mapped;
}

std::map<uint32_t, fake_usart_t> usarts;
std::deque<char> keys;
fake_board_t board;

// SR as the hardware shows it with the next word waiting (or none).
void update_status(uint32_t base) {
    volatile uint32_t& sr = reg(base);
    const uint32_t flags =
        qx::USART_SR_PE | qx::USART_SR_FE | qx::USART_SR_NE | qx::USART_SR_ORE | qx::USART_SR_RXNE;
    // Only the receive flags are rebuilt; TXE, TC and whatever else a test put in SR stay as they
    // are.
    uint32_t value = sr & ~flags;
    const fake_usart_t& u = usarts[base];
    if (!u.to_receive.empty()) {
        value |= qx::USART_SR_RXNE | u.to_receive.front().errors;
    }
    sr = value;
}

} // namespace

bool registers_reset() {
    if (!map_window()) {
        return false;
    }
    std::memset(reinterpret_cast<void*>(WINDOW_BASE), 0, WINDOW_SIZE);
    return true;
}

volatile uint32_t& reg(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(uintptr_t(address));
}

void fake_board_release() {
    // Clearing the flag lets a later reset map the window again; without a mapping the call does
    // nothing.
    if (mapped) {
        munmap(reinterpret_cast<void*>(WINDOW_BASE), WINDOW_SIZE);
        mapped = false;
    }
}

fake_usart_t& fake_usart(uint32_t base) {
    return usarts[base];
}

void fake_usarts_reset() {
    usarts.clear();
    for (uint32_t base : {qx::USART1, qx::USART2, qx::USART3}) {
        // SR is the first register of a USART, so its base address is also the address of SR.
        reg(base) = qx::USART_SR_TXE | qx::USART_SR_TC;
    }
}

void fake_receive(uint32_t base, received_word_t word) {
    usarts[base].to_receive.push_back(word);
    // A word queued behind another does not show its errors yet, as SR follows the front of the
    // queue.
    update_status(base);
}

void type_keys(const std::string& typed) {
    for (char c : typed) {
        keys.push_back(c);
    }
    qx::user_input_available = !keys.empty();
}

size_t keys_waiting() {
    return keys.size();
}

fake_board_t& fake_board() {
    return board;
}

bool fake_board_reset() {
    if (!registers_reset()) {
        return false;
    }
    // Must follow the zeroing above, which would otherwise wipe the idle flags just written to SR.
    fake_usarts_reset();
    keys.clear();
    qx::user_input_available = false;
    board = {};
    return true;
}

} // namespace qx_test

namespace qx {

volatile bool user_input_available = false;

char user_input_get(void) {
    if (qx_test::keys.empty()) {
        return 0;
    }
    const char c = qx_test::keys.front();
    qx_test::keys.pop_front();
    user_input_available = !qx_test::keys.empty();
    return c;
}

void sleep_us(uint32_t duration) {
    qx_test::board.slept_us += duration;
}

void sleep_ms(uint32_t duration) {
    // Widened before multiplying: 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold.
    qx_test::board.slept_us += uint64_t(duration) * 1000;
}

float quorvex_embedded_pullup(bool on) {
    qx_test::board.pullup_calls.push_back(on);
    return 3.3f;
}

void quorvex_led_blue_pulse(uint32_t ms) {
    if (ms == 100) {
        ++qx_test::board.led_pulses;
    }
}

void quorvex_led_blue_off(void) {
    ++qx_test::board.led_offs;
}

void usart_send(uint32_t usart_base, uint16_t data) {
    qx_test::usarts[usart_base].sent.push_back(data);
}

// Reading DR takes the word; SR then shows the next one (reading SR first cleared the errors).
uint16_t usart_recv(uint32_t usart_base) {
    qx_test::fake_usart_t& u = qx_test::usarts[usart_base];
    // Counts reads of an empty queue too; those return 0.
    ++u.reads;
    uint16_t word = 0;
    if (!u.to_receive.empty()) {
        word = u.to_receive.front().word;
        u.to_receive.pop_front();
        if (u.to_receive.empty() && !u.keys_after_last_word.empty()) {
            // The exchange empties the string, so the keys are typed once even if more words are
            // queued and read later.
            qx_test::type_keys(std::exchange(u.keys_after_last_word, {}));
        }
    }
    qx_test::update_status(usart_base);
    // A data word has at most nine bits, so a queued 0x3FF is received as 0x1FF.
    return word & 0x1FF;
}

} // namespace qx
