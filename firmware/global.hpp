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

} // namespace qx
