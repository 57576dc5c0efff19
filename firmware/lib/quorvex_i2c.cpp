/*
 * Offers I2C master operation on an interactive terminal: a setup dialogue of three questions, a
 * small action language for starts, stops, selects, reads and writes, and a bus scan. The answers
 * stay in static variables that the selects, the address output, the reset and the scan use later.
 * The dialogue has to finish first, since its last step brings I2C2 up. Actions pass through one
 * function that either checks or performs them, so a line can be judged before anything goes onto
 * the bus. Bus results become text through a table indexed by return code and phase.
 */
#include "lib/quorvex_i2c.hpp"

#include <cstdlib>
#include <cstring>

#include "global.hpp"
#include "lib/i2c_master.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_global.hpp"
#include "lib/quorvex_oled.hpp"
#include "platform/i2c.hpp"
#include "platform/rcc.hpp"

namespace qx {

static const menu_command_t quorvex_i2c_commands[] = {
    {'r', "reset_i2c", "reset I2C peripheral", MENU_ARGUMENT_NONE, nullptr, quorvex_i2c_command_reset},
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]",
     quorvex_i2c_command_actions},
    {'s', "scan", "scan for slave devices", MENU_ARGUMENT_NONE, nullptr, quorvex_i2c_command_scan},
};

const quorvex_mode_t quorvex_i2c_mode = {
    .name = "i2c",
    .description = "Inter-Integrated Circuit",
    .full_only = false,
    .setup = quorvex_i2c_setup,
    .commands = quorvex_i2c_commands,
    .commands_nb = sizeof(quorvex_i2c_commands) / sizeof(quorvex_i2c_commands[0]),
    .exit = quorvex_i2c_exit,
};

// These settings outlive the dialogue: each question offers the current value in brackets, and an
// empty answer keeps it.
static uint16_t quorvex_i2c_speed = 100;
static uint8_t quorvex_i2c_addressbits = 7;
static bool quorvex_i2c_embedded_pullup = true;
// The question that the next line answers; NONE means that no dialogue is under way.
static quorvex_i2c_setting_t quorvex_i2c_setting = QUORVEX_I2C_SETTING_NONE;

static const char* const quorvex_i2c_bus_error = "error detected on bus (reset I2C peripheral to correct)";

// The words printed for a phase's result, by the phase: select, write, read.
enum quorvex_i2c_phase_t : uint8_t { QUORVEX_I2C_SELECT = 0, QUORVEX_I2C_WRITE = 1, QUORVEX_I2C_READ = 2 };
// Rows follow the numeric values of i2c_master_rc, so a change to that enumeration has to be
// matched here. The null entry must not reach printf, which is why both readers handle success
// before they ask for a word.
static const char* const quorvex_i2c_words[8][3] = {
    {"selected", "ack", nullptr}, // I2C_MASTER_RC_NONE (a read prints its byte)
    {"error", "error", "error"},  // I2C_MASTER_RC_START_STOP_IN_PROGESS
    {"can't become master", "slave not selected", "slave not selected"},
    {"not in transmit mode", "not in transmit mode", "error"},
    {"not in receive mode", "error", "not in receive mode"},
    {"error", "slave not ready", "slave not ready"},
    {"no such slave", "nack", "error"},
    {quorvex_i2c_bus_error, quorvex_i2c_bus_error, quorvex_i2c_bus_error},
};

// A 10-bit address as three hexadecimal digits: the format engine prints hexadecimal in whole
// bytes, which would make 0x2a5 read 0x02a5.
static void quorvex_i2c_print_address(uint16_t address) {
    // For 0x2a5 the top two bits give 2, which picks the character '2', and the low byte prints as
    // a5. The mask with 3 keeps the index inside the four-character string.
    if (quorvex_i2c_addressbits == 10) {
        printf("0x%c%02x", "0123"[(address >> 8) & 3], uint32_t(address & 0xff));
    } else {
        printf("0x%02x", uint32_t(address));
    }
}

// Codes past the table fall back to row 1, which reads "error" in each phase.
static void quorvex_i2c_print_result(i2c_master_rc rc, quorvex_i2c_phase_t phase) {
    printf("%s\n", quorvex_i2c_words[rc < 8 ? rc : 1][phase]);
}

// A state machine called once per input line; false means that more input is needed, true that the
// mode is ready. A rejected answer returns without touching the state or `prefix`, so the next
// line answers the same question. For example, the lines "", "10" and "2" keep the speed, choose
// 10-bit addresses and leave the embedded pull-ups off.
bool quorvex_i2c_setup(char** prefix, const char* line) {
    // A null line starts the dialogue over, even in the middle of one.
    if (line == nullptr || quorvex_i2c_setting == QUORVEX_I2C_SETTING_NONE) {
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "speed in kHz (1-400) [%u]",
                 uint32_t(quorvex_i2c_speed));
        *prefix = quorvex_global_string;
        quorvex_i2c_setting = QUORVEX_I2C_SETTING_SPEED;
        return false;
    }
    switch (quorvex_i2c_setting) {
    case QUORVEX_I2C_SETTING_SPEED: {
        if (line[0] != '\0') {
            const int speed = atoi(line);
            // The range is checked on the int, before the value is narrowed to 16 bits. Text
            // without digits gives 0 from atoi and is refused as well.
            if (speed < 1 || speed > 400) {
                return false;
            }
            quorvex_i2c_speed = uint16_t(speed);
        }
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "address size in bits (7,10) [%u]",
                 uint32_t(quorvex_i2c_addressbits));
        *prefix = quorvex_global_string;
        quorvex_i2c_setting = QUORVEX_I2C_SETTING_ADDRESSBITS;
        return false;
    }
    case QUORVEX_I2C_SETTING_ADDRESSBITS: {
        if (line[0] != '\0') {
            const uint8_t bits = uint8_t(atoi(line));
            if (bits != 7 && bits != 10) {
                return false;
            }
            quorvex_i2c_addressbits = bits;
        }
        printf("1) open-drain, with embedded pull-up resistors (2kO)\n");
        printf("2) open-drain, with external pull-up resistors\n");
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "drive mode (1,2) [%c]",
                 quorvex_i2c_embedded_pullup ? '1' : '2');
        *prefix = quorvex_global_string;
        quorvex_i2c_setting = QUORVEX_I2C_SETTING_PULLUP;
        return false;
    }
    case QUORVEX_I2C_SETTING_PULLUP:
        if (line[0] != '\0') {
            // atoi ignores trailing characters, so the length check is what refuses an answer such
            // as "1x".
            if (strlen(line) != 1) {
                return false;
            }
            const int choice = atoi(line);
            if (choice != 1 && choice != 2) {
                return false;
            }
            quorvex_i2c_embedded_pullup = choice == 1;
        }
        // This is the one way out of the switch that does not return; the code after it applies
        // the three collected answers.
        break;
    default:
        // An unknown state is dropped, so the next call begins again with the speed.
        quorvex_i2c_setting = QUORVEX_I2C_SETTING_NONE;
        return false;
    }

    i2c_master_setup(I2C2, quorvex_i2c_speed);
    if (quorvex_i2c_embedded_pullup) {
        quorvex_embedded_pullup(true);
        printf("use LV to set pull-up voltage\n");
    }
    quorvex_led_blue_off();
    quorvex_i2c_setting = QUORVEX_I2C_SETTING_NONE;
    *prefix = const_cast<char*>("I2C");
    quorvex_oled_text_left("I2C");
    static const char* const io_names[10] = {"GND", "5V",    "3V3",   "LV",    "SDA",
                                             "SCL", nullptr, nullptr, nullptr, nullptr};
    // All ten entries are written, the unused ones as null, so no label of a previous mode
    // remains.
    for (unsigned i = 0; i < 10; i++) {
        quorvex_global_pinout_io[i] = io_names[i];
    }
    if (quorvex_full) {
        quorvex_global_pinout_rscan[0] = "HV";
        for (unsigned i = 1; i < 5; i++) {
            quorvex_global_pinout_rscan[i] = nullptr;
        }
    }
    quorvex_oled_text_pinout(quorvex_global_pinout_io, true);
    quorvex_oled_update();
    return true;
}

// Also has to work when setup was abandoned, so it relies on the peripheral's clock and not on the
// dialogue state.
void quorvex_i2c_exit(void) {
    // A dialogue left halfway never clocked I2C2, whose registers are then out of reach; its pins
    // are still in the safe state the mode switch left them in.
    if (rcc_periph_clock_enabled(RCC_I2C2)) {
        i2c_master_release(I2C2);
    }
    quorvex_embedded_pullup(false);
}

void quorvex_i2c_select(uint16_t slave, bool write) {
    printf("select slave ");
    quorvex_i2c_print_address(slave);
    printf(" to %s: ", write ? "write" : "read");
    quorvex_led_blue_pulse(100);
    quorvex_i2c_print_result(i2c_master_select_slave(I2C2, slave, quorvex_i2c_addressbits == 10, write),
                             QUORVEX_I2C_SELECT);
}

// The line is begun before the transfer and completed by its result, so a stalled transfer still
// shows which byte was being sent.
void quorvex_i2c_write(uint8_t data) {
    printf("write 0x%02x: ", uint32_t(data));
    quorvex_led_blue_pulse(100);
    quorvex_i2c_print_result(i2c_master_write(I2C2, &data, 1), QUORVEX_I2C_WRITE);
}

static void quorvex_i2c_print_byte(uint8_t data) {
    printf("read: 0x%02x\n", uint32_t(data));
    quorvex_led_blue_pulse(100);
}

// Bytes of one run of reads; the first has its line begun by the caller's "read: ".
static uint32_t quorvex_i2c_read_run = 0;
// For a run of three, the first byte completes the open "read: " line, and the second and third
// each print a line of their own. The counter also tells the caller afterwards whether that first
// line was completed.
static void quorvex_i2c_print_run_byte(uint8_t data) {
    if (quorvex_i2c_read_run++ == 0) {
        printf("0x%02x\n", uint32_t(data));
        return;
    }
    quorvex_i2c_print_byte(data);
}

void quorvex_i2c_read(void) {
    printf("read: ");
    quorvex_led_blue_pulse(100);
    uint8_t data = 0;
    const i2c_master_rc rc = i2c_master_read(I2C2, &data, 1);
    if (rc == I2C_MASTER_RC_NONE) {
        printf("0x%02x\n", uint32_t(data));
        return;
    }
    quorvex_i2c_print_result(rc, QUORVEX_I2C_READ);
}

// A run of `count` reads right after a select: the receiving master decides each byte's
// acknowledge before the software sees it, so the bytes are taken in one reception that
// acknowledges all but the last and stops after it. Each byte is still printed on its own line.
static void quorvex_i2c_read_repeated(uint32_t count) {
    printf("read: ");
    quorvex_led_blue_pulse(100);
    quorvex_i2c_read_run = 0;
    const i2c_master_rc rc = i2c_master_read_stop(I2C2, count, quorvex_i2c_print_run_byte);
    // The newline closes the open "read: " line, since each quorvex_i2c_read call begins its own.
    if (rc == I2C_MASTER_RC_NOT_READY) {
        // A receiver in the middle of a transfer (not right after a select): one byte at a time.
        printf("\n");
        for (uint32_t i = 0; i < count; i++) {
            quorvex_i2c_read();
        }
        return;
    }
    if (rc != I2C_MASTER_RC_NONE) {
        // Once a byte has arrived the opening line is finished, so the error needs a new "read: "
        // in front. With no byte received the first one is still open and the word simply
        // completes it.
        if (quorvex_i2c_read_run != 0) {
            printf("read: ");
        }
        quorvex_i2c_print_result(rc, QUORVEX_I2C_READ);
    }
}

// A number action: digits of `allowed`, the last one possibly an r or w suffix.
static bool quorvex_i2c_number(const char* digits, const char* allowed, int base, uint32_t repetition,
                               bool perform) {
    // The suffix decides the meaning: with r or w the number is a slave address to select, without
    // one it is a byte to write. In hexadecimal "50w" selects slave 0x50 for writing, while "50"
    // writes 0x50.
    const size_t length = strlen(digits);
    char suffix = '\0';
    size_t digits_length = length;
    if (length > 0 && (digits[length - 1] == 'r' || digits[length - 1] == 'w')) {
        suffix = digits[length - 1];
        digits_length = length - 1;
    }
    for (size_t i = 0; i < digits_length; i++) {
        if (strchr(allowed, digits[i]) == nullptr) {
            return false;
        }
    }
    // Only a select may go without digits (xr selects slave 0); a value needs at least one.
    if (digits_length == 0 && suffix == '\0') {
        return false;
    }
    if (!perform) {
        return true;
    }
    // strtol stops at the r or w by itself, since neither is a digit in the bases used here, and
    // gives 0 when the suffix stands alone.
    const long value = strtol(digits, nullptr, base);
    for (uint32_t i = 0; i < repetition; i++) {
        if (suffix == '\0') {
            quorvex_i2c_write(uint8_t(value));
        } else {
            quorvex_i2c_select(uint16_t(value), suffix == 'w');
        }
    }
    return true;
}

// With `perform` false the action is judged without any bus traffic or waiting, and the return
// value tells whether it is valid. Both uses share the same branches, so what is accepted and what
// is run cannot drift apart. A null or empty action is valid and does nothing.
bool quorvex_i2c_action(const char* action, uint32_t repetition, bool perform) {
    if (action == nullptr || action[0] == '\0') {
        return true;
    }
    if (action[1] == '\0') {
        switch (action[0]) {
        case '[':
        case ']':
            if (perform) {
                const bool start = action[0] == '[';
                printf(start ? "send start condition: " : "send stop condition: ");
                for (uint32_t i = 0; i < repetition; i++) {
                    quorvex_led_blue_pulse(100);
                    const i2c_master_rc rc = start ? i2c_master_start(I2C2) : i2c_master_stop(I2C2);
                    printf("%s ", rc == I2C_MASTER_RC_NONE ? "sent" : "error");
                }
                printf("\n");
            }
            return true;
        case 'r':
            if (perform) {
                // The count is handed over as a whole, not looped here, because the last byte has
                // to be known in advance to be refused its acknowledge.
                quorvex_i2c_read_repeated(repetition);
            }
            return true;
        case 'u':
            if (perform) {
                // The repetition is the duration itself: u:100 sleeps once for 100 us.
                printf("wait for %u us\n", repetition);
                sleep_us(repetition);
            }
            return true;
        case 'm':
            if (perform) {
                printf("wait for %u ms\n", repetition);
                sleep_ms(repetition);
            }
            return true;
        default:
            if (action[0] >= '0' && action[0] <= '9') {
                for (uint32_t i = 0; perform && i < repetition; i++) {
                    quorvex_i2c_write(uint8_t(action[0] - '0'));
                }
                return true;
            }
            return false;
        }
    }
    // A leading 0 before x, b or a digit is dropped and the rest judged on its own; a loop rather
    // than a call per zero, so a line of zeros cannot run the stack out.
    while (action[0] == '0' &&
           (action[1] == 'x' || action[1] == 'b' || (action[1] >= '0' && action[1] <= '9'))) {
        // "0x50w" becomes "x50w", "007" becomes "7" and "010" becomes "10", which is then read as
        // decimal and not as octal. "00" stops at "0", because the last zero has nothing droppable
        // after it.
        action++;
    }
    // A zero that survives the loop is followed by the end, by r or w, or by something invalid:
    // "0" writes 0, "0r" selects slave 0 for reading, and "0z" is refused.
    if (action[0] == '0') {
        if (action[1] == '\0') {
            for (uint32_t i = 0; perform && i < repetition; i++) {
                quorvex_i2c_write(0);
            }
            return true;
        }
        if ((action[1] == 'r' || action[1] == 'w') && action[2] == '\0') {
            for (uint32_t i = 0; perform && i < repetition; i++) {
                quorvex_i2c_select(0, action[1] == 'w');
            }
            return true;
        }
        return false;
    }
    switch (action[0]) {
    case 'x':
        return quorvex_i2c_number(action + 1, "0123456789abcdefABCDEF", 16, repetition, perform);
    case 'b':
        return quorvex_i2c_number(action + 1, "01", 2, repetition, perform);
    case '"':
    case '\'': {
        const size_t length = strlen(action);
        // The closing quote must match the opening one, so a string can contain the other kind.
        if (length < 2 || action[length - 1] != action[0]) {
            return false;
        }
        for (uint32_t i = 0; perform && i < repetition; i++) {
            // The bounds leave out both quotes: "abc" with its quotes has length 5, so c runs from
            // 1 to 3. An empty pair of quotes is valid and writes nothing.
            for (size_t c = 1; c + 1 < length; c++) {
                quorvex_i2c_write(uint8_t(action[c]));
            }
        }
        return true;
    }
    default:
        if (action[0] >= '1' && action[0] <= '9') {
            return quorvex_i2c_number(action, "0123456789", 10, repetition, perform);
        }
        return false;
    }
}

void quorvex_i2c_command_actions(void* argument) {
    char* actions = static_cast<char*>(argument);
    if (actions == nullptr || actions[0] == '\0') {
        printf("available actions (separated by space or ,):\n");
        printf("[/]\tsend start/stop conditions\n");
        printf("0x0r\tselect slave with I2C address to read\n");
        printf("0x0w\tselect slave with I2C address to write\n");
        printf("0\twrite decimal value\n");
        printf("0x0\twrite hexadecimal value\n");
        printf("0b0\twrite binary value\n");
        printf("\"a\"/'a'\twrite ASCII characters\n");
        printf("r\tread value\n");
        printf("u/m\twait 1 us/ms\n");
        printf(":n\trepeat action n times\n");
        return;
    }
    // The whole line has to pass the check before its first action runs, so a typing error near
    // the end does not leave a transfer half done.
    if (quorvex_global_actions_check(actions, quorvex_i2c_action)) {
        quorvex_global_actions(actions, true, quorvex_i2c_action);
    }
}

// The peripheral is set up again with the stored speed, so the dialogue need not be repeated. The
// scan calls this too, to recover from some of its errors.
void quorvex_i2c_command_reset(void*) {
    i2c_master_reset(I2C2);
    i2c_master_setup(I2C2, quorvex_i2c_speed);
    printf("I2C peripheral reset\n");
}

// Probes each address with a select for reading and lists those that acknowledge. Low lines are
// caught first, because a start needs both of them high.
void quorvex_i2c_command_scan(void*) {
    if (!i2c_master_check_signals(I2C2)) {
        printf("SCL or/and SDA are low. The signals need to be pulled up\n");
        if (quorvex_i2c_embedded_pullup) {
            printf("set pull-up voltage with LV\n");
        }
        quorvex_leds_blink(0.5, 0.5);
        return;
    }
    quorvex_led_blue_off();
    printf("scanning for I2C slaves\n");
    printf("I2C slaves found: ");
    int16_t found = 0;
    bool error = false;
    bool interrupted = false;
    // 7 bits give 128 probes, 0 to 127, and 10 bits give 1024, 0 to 1023.
    const uint16_t addresses = uint16_t(1u << quorvex_i2c_addressbits);
    const bool ten_bit = quorvex_i2c_addressbits == 10;
    for (uint16_t address = 0; address < addresses && !error; address++) {
        // A key ends the scan between two probes, with the bus idle; the key is taken.
        if (user_input_available) {
            (void)user_input_get();
            interrupted = true;
            break;
        }
        quorvex_led_blue_pulse(100);
        const i2c_master_rc rc = i2c_master_select_slave(I2C2, address, ten_bit, false);
        bool first_kind = false;
        switch (rc) {
        case I2C_MASTER_RC_NONE:
            quorvex_led_blue_pulse(100);
            quorvex_i2c_print_address(address);
            printf(" ");
            found++;
            [[fallthrough]];
        case I2C_MASTER_RC_NAK:
            // An acknowledge and a refusal both leave the transfer open, so each probe is closed
            // with a stop before the next start. If that fails, `error` ends the loop at its next
            // condition, as the `continue` below skips the common error handling.
            if (i2c_master_stop(I2C2) != I2C_MASTER_RC_NONE) {
                i2c_master_reset(I2C2);
                printf("stop condition failed\n");
                quorvex_leds_blink(0.5, 0.5);
                error = true;
            }
            continue;
        case I2C_MASTER_RC_START_STOP_IN_PROGESS:
            printf("start condition failed\n");
            break;
        case I2C_MASTER_RC_NOT_MASTER:
            i2c_master_reset(I2C2);
            printf("start condition failed\n");
            first_kind = true;
            break;
        case I2C_MASTER_RC_BUS_ERROR:
            printf("error detected on bus\n");
            break;
        default:
            printf("error occurred\n");
            first_kind = true;
            break;
        }
        // Reached by the results that end the scan; first_kind picks the clean-up, a stop
        // condition when true and otherwise the full reset and setup.
        error = true;
        quorvex_leds_blink(0.5, 0.5);
        if (first_kind) {
            i2c_master_stop(I2C2);
        } else {
            quorvex_i2c_command_reset(nullptr);
        }
    }
    printf("\n");
    if (interrupted) {
        printf("scan interrupted by user\n");
    }
    // After an interruption the total still appears and covers the addresses probed so far; after
    // an error it is left out.
    if (!error) {
        printf("%u slave(s) found\n", uint32_t(found));
    }
}

} // namespace qx
