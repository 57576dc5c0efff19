#pragma once
// The 1-Wire bus master on PC9 (I/O connector pin 6), its time slots driven by TIM5's compare events:
// reset and presence, byte reads and writes, the 1-Wire CRC-8 and the ROM search.
#include <cstdint>

namespace qx {

// What the timer handler is doing; the main loop waits for DONE or ERROR.
enum : uint8_t {
    ONEWIRE_STATE_IDLE = 0,           // nothing in progress (after set-up)
    ONEWIRE_STATE_DONE = 1,           // the last transfer completed
    ONEWIRE_STATE_ERROR = 2,          // the last transfer failed
    ONEWIRE_STATE_MASTER_RESET = 3,   // the reset pulse is being driven
    ONEWIRE_STATE_SLAVE_PRESENCE = 4, // line released after the reset pulse, presence sampled
    ONEWIRE_STATE_MASTER_WRITE = 5,   // write slots in progress
    ONEWIRE_STATE_MASTER_READ = 6,    // read slots in progress
    ONEWIRE_MAX = 7,                  // number of states
};

// One row of the family-code table: the low byte of a ROM code and the device types using it.
struct onewire_family_code_t {
    uint8_t code;
    const char* device; // types separated by '/'
};
// The known family codes, in increasing code order.
extern const onewire_family_code_t onewire_family_codes[67];

// Prepares PC9 (open drain, released) and TIM5; state IDLE.
void onewire_master_setup(void);
// Stops and resets TIM5, turns its clock off and leaves PC9 a floating input.
void onewire_master_release(void);
// Reset pulse and presence detection: true when a slave answered with a presence pulse.
bool onewire_master_reset(void);
// Eight read slots into *data, least significant bit first; false for a null data or a failed transfer.
bool onewire_master_read_byte(uint8_t* data);
// Eight write slots, least significant bit first; false when the transfer failed.
bool onewire_master_write_byte(uint8_t data);
// The 1-Wire CRC-8 of `length` bytes (at most 255); 0 for a null data or a length of 0.
uint8_t onewire_master_crc(uint8_t* data, uint32_t length);
// Finds the next ROM code on the bus (every device, or those in alarm state) into *code, which holds
// the previous call's code while an enumeration runs. True while more codes remain to be found.
// Must follow a reset with a presence pulse: it sends its command byte but no reset.
bool onewire_master_rom_search(uint64_t* code, bool alarm);
// False when the last search stopped at a bit position where no device answered (both slots read
// 1): its code is then incomplete, 0 at the first bit of an enumeration, and lists no device.
bool onewire_master_search_answered(void);

// Inside the module (shared by its files): the transfer of buffer_size bits of buffer, bit i being
// bit (i mod 8) of byte i / 8, in write or read slots. True when the transfer completed.
extern uint8_t* onewire_master_buffer;
extern uint32_t onewire_master_buffer_size;
bool onewire_master_write(void);
bool onewire_master_read(void);

} // namespace qx

extern "C" {
// TIM5: the slot state machine, one flag served per entry.
void tim5_isr(void);
}
