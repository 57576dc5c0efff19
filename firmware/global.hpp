#pragma once
// Board basics: blocking delays on SysTick and the queue of typed characters.
#include <cstdint>

namespace qx {

// True while the input queue holds at least one character (set from interrupt handlers).
extern volatile bool user_input_available;

// Waits at least `duration` microseconds / milliseconds; main loop only.
void sleep_us(uint32_t duration);
void sleep_ms(uint32_t duration);
// Queues a typed character, dropping the oldest when the queue is full (interrupt context).
void user_input_store(char c);
// Waits, sleeping, for a typed character and returns the oldest one.
char user_input_get(void);
// LED pin off and empty input queue; called once at start-up, before the host links.
void board_setup(void);

// Interrupt priorities (lower is more urgent). A more urgent handler preempts a less urgent one:
// the console UART keeps one received byte for one character time (10.9 us at 921600 baud),
// while the USB and LED handlers may run longer. The handlers share nothing but the input queue,
// whose store masks interrupts.
constexpr uint8_t IRQ_PRIORITY_CONSOLE_UART = 0x10;
constexpr uint8_t IRQ_PRIORITY_OTHER = 0x20;

} // namespace qx
