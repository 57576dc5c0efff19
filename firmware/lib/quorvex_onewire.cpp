/*
 * Runs a 1-Wire bus master from the console: a two-question dialogue picks the pull-up and whether
 * PC9 is driven high between transactions, then action strings or a ROM search use the bus. The
 * dialogue is a state machine that takes one line per call, and its last step starts the driver
 * and draws the pinout. An action string goes through one handler twice, first as a dry run and
 * then for real. With power chosen, a transaction or search first puts the line in open drain,
 * since slaves must be able to pull it low, and returns it to push-pull at its end.
 */
#include "lib/quorvex_onewire.hpp"

#include <cstdlib>
#include <cstring>

#include "global.hpp"
#include "lib/onewire_master.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_global.hpp"
#include "lib/quorvex_oled.hpp"
#include "platform/gpio.hpp"

namespace qx {

// Both answers outlive the mode: exit leaves them alone, so the next dialogue offers them in
// brackets as the defaults.
static bool quorvex_onewire_embedded_pullup = true;
static bool quorvex_onewire_power = false;
// The question whose answer the next line brings; NONE means that the dialogue has yet to begin.
static quorvex_onewire_setting_t quorvex_onewire_setting = QUORVEX_ONEWIRE_SETTING_NONE;

static const menu_command_t quorvex_onewire_commands[] = {
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]", quorvex_onewire_command_actions},
    {'s', "search", "perform ROM search", MENU_ARGUMENT_STRING, "[alarm]", quorvex_onewire_rom_search},
};

const quorvex_mode_t quorvex_onewire_mode = {
    .name = "1-wire",
    .description = "1-Wire",
    .full_only = false,
    .setup = quorvex_onewire_setup,
    .commands = quorvex_onewire_commands,
    .commands_nb = sizeof(quorvex_onewire_commands) / sizeof(quorvex_onewire_commands[0]),
    .exit = quorvex_onewire_exit,
};

// The data line between transactions: open drain (the pull-up holds it) or, with power, driven high.
// The latch stays high in both, so the switch never pulls the line low.
static void quorvex_onewire_line_open_drain(void) {
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, GPIO9);
}

// Used only while no slave has to answer, because a slave pulling low would work against the
// driven pin.
static void quorvex_onewire_line_push_pull(void) {
    gpio_set(GPIOC, GPIO9);
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO9);
}

// Tells something about the pull-up only in open drain; in push-pull the pin reads back its own
// high level. Callers therefore switch the line over before asking.
static bool quorvex_onewire_line_low(void) {
    return gpio_get(GPIOC, GPIO9) == 0;
}

static const char* quorvex_onewire_power_suffix(void) {
    return quorvex_onewire_power ? " and provide power on data line" : "";
}

// The prompt lives in the shared global string and prefix only points at it, so a later write to
// that string changes the prompt too.
static void quorvex_onewire_power_prompt(char** prefix) {
    snprintf(quorvex_global_string, sizeof(quorvex_global_string), "power source (1,2) [%c]",
             quorvex_onewire_power ? '2' : '1');
    *prefix = quorvex_global_string;
}

// A one-character answer with the value 1 or 2; 0 for anything else.
static int quorvex_onewire_choice(const char* line) {
    if (strlen(line) != 1) {
        return 0;
    }
    // atoi gives 0 for a character that is no digit, so a letter fails the range test just as 0 or
    // 3 does.
    const int value = atoi(line);
    return value == 1 || value == 2 ? value : 0;
}

// Last step of the dialogue, reached once both answers are stored. The driver is set up first and
// the line is switched to push-pull after it, so the powered idle state is the one that remains.
static bool quorvex_onewire_start(char** prefix) {
    onewire_master_setup();
    if (quorvex_onewire_power) {
        quorvex_onewire_line_push_pull();
    }
    if (quorvex_onewire_embedded_pullup) {
        quorvex_embedded_pullup(!quorvex_onewire_power);
        printf("use LV to set pull-up voltage\n");
    }
    quorvex_led_blue_off();
    // Back to the start, so that the next setup call asks the first question again instead of
    // taking its line as an answer.
    quorvex_onewire_setting = QUORVEX_ONEWIRE_SETTING_NONE;
    *prefix = const_cast<char*>("1-Wire");
    quorvex_oled_text_left("1-Wire");

    // Index 5 is connector pin 6, the data line. A null entry is drawn as a cross, whereas an
    // empty string would leave its cell blank.
    static const char* const pinout[10] = {"GND", "5V", "3V3", "LV", nullptr, "1WR", nullptr, nullptr, nullptr, nullptr};
    for (unsigned i = 0; i < 10; ++i) {
        quorvex_global_pinout_io[i] = pinout[i];
    }
    if (quorvex_full) {
        quorvex_global_pinout_rscan[0] = "HV";
        for (unsigned i = 1; i < 5; ++i) {
            quorvex_global_pinout_rscan[i] = nullptr;
        }
    }
    quorvex_oled_text_pinout(quorvex_global_pinout_io, true);
    // The two drawing calls change only the frame buffer; this single transfer makes both visible.
    quorvex_oled_update();
    return true;
}

bool quorvex_onewire_setup(char** prefix, const char* line) {
    // A null line restarts the dialogue even if an earlier one was left halfway through.
    if (line == nullptr || quorvex_onewire_setting == QUORVEX_ONEWIRE_SETTING_NONE) {
        quorvex_onewire_setting = QUORVEX_ONEWIRE_SETTING_PULLUP;
        printf("1) use embedded pull-up resistor (2kO)\n");
        printf("2) use external pull-up resistor\n");
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "pull-up mode (1,2) [%c]",
                 quorvex_onewire_embedded_pullup ? '1' : '2');
        *prefix = quorvex_global_string;
        return false;
    }
    if (quorvex_onewire_setting == QUORVEX_ONEWIRE_SETTING_PULLUP) {
        const int choice = quorvex_onewire_choice(line);
        // An empty line keeps the present value. Anything else that is not 1 or 2 leaves the state
        // and the prompt as they were, so the next line answers the same question.
        if (line[0] != '\0' && choice == 0) {
            return false;
        }
        if (choice != 0) {
            quorvex_onewire_embedded_pullup = choice == 1;
        }
        quorvex_onewire_setting = QUORVEX_ONEWIRE_SETTING_POWER;
        printf("1) don't drive 1-wire data line (target uses external or parasitic power)\n");
        printf("2) power 1-wire data line at 3.3V when not communicating (not multi-master compatible)\n");
        quorvex_onewire_power_prompt(prefix);
        return false;
    }
    if (quorvex_onewire_setting == QUORVEX_ONEWIRE_SETTING_POWER) {
        const int choice = quorvex_onewire_choice(line);
        if (line[0] != '\0' && choice == 0) {
            return false;
        }
        if (choice != 0) {
            quorvex_onewire_power = choice == 2;
        }
        // The result of the start becomes the result of the dialogue: true tells the caller that
        // no more questions follow.
        return quorvex_onewire_start(prefix);
    }
    quorvex_onewire_setting = QUORVEX_ONEWIRE_SETTING_NONE;
    return false;
}

void quorvex_onewire_exit(void) {
    onewire_master_release();
    quorvex_embedded_pullup(false);
}

// The line end is printed separately so that a failed write can still add its error mark to the
// same line.
static void quorvex_onewire_write(uint8_t value) {
    printf("write: 0x%02x", uint32_t(value));
    quorvex_led_blue_pulse(100);
    if (!onewire_master_write_byte(value)) {
        printf(" (error)");
    }
    printf("\n");
}

static void quorvex_onewire_read(void) {
    quorvex_led_blue_pulse(100);
    uint8_t value = 0;
    const bool ok = onewire_master_read_byte(&value);
    // The value is shown even after a failed read, and the mark is what tells the two apart.
    printf("read: 0x%02x%s\n", uint32_t(value), ok ? "" : " (error)");
}

static bool quorvex_onewire_is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static bool quorvex_onewire_is_binary(char c) {
    return c == '0' || c == '1';
}

static bool quorvex_onewire_is_decimal(char c) {
    return c >= '0' && c <= '9';
}

// Every character of `digits` passes `is_digit`, and there is at least one.
static bool quorvex_onewire_all(const char* digits, bool (*is_digit)(char)) {
    if (*digits == '\0') {
        return false;
    }
    for (; *digits != '\0'; ++digits) {
        if (!is_digit(*digits)) {
            return false;
        }
    }
    return true;
}

// The digits must have been checked already, as strtol would silently stop at the first bad one. A
// dry run returns before any conversion.
static bool quorvex_onewire_write_number(const char* digits, int base, uint32_t repetition, bool perform) {
    if (perform) {
        // Only the low byte is sent: 300 is 0x12C and goes out as 0x2c.
        const uint8_t value = uint8_t(strtol(digits, nullptr, base));
        for (uint32_t i = 0; i < repetition; ++i) {
            quorvex_onewire_write(value);
        }
    }
    return true;
}

// Handles actions of one character. The repetition is a count for digits and r, a duration for u
// and m, and has no effect on the brackets. In a dry run the loops end before their first pass,
// and the result tells only whether the character is known.
static bool quorvex_onewire_single(char action, uint32_t repetition, bool perform) {
    if (action >= '0' && action <= '9') {
        for (uint32_t i = 0; perform && i < repetition; ++i) {
            quorvex_onewire_write(uint8_t(action - '0'));
        }
        return true;
    }
    switch (action) {
    case '[':
        if (perform) {
            // The powered line has to be let go before the level test and the reset pulse. It then
            // stays in open drain through the reads and writes that follow, until the closing
            // bracket drives it high again.
            if (quorvex_onewire_power) {
                quorvex_onewire_line_open_drain();
            }
            if (quorvex_onewire_line_low()) {
                printf("WARNING: data line does not seem to be pulled up\n");
            }
            printf("start transaction: ");
            const bool presence = onewire_master_reset();
            printf("slave presence %sdetected\n", presence ? "" : "not ");
        }
        return true;
    case ']':
        if (perform) {
            printf("end transaction%s\n", quorvex_onewire_power_suffix());
            if (quorvex_onewire_power) {
                quorvex_onewire_line_push_pull();
            }
        }
        return true;
    case 'r':
        for (uint32_t i = 0; perform && i < repetition; ++i) {
            quorvex_onewire_read();
        }
        return true;
    case 'u':
        if (perform) {
            printf("wait for %u us\n", repetition);
            // One wait of the whole length, not a loop: a repetition of 50 gives a single 50 us
            // pause.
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
        return false;
    }
}

bool quorvex_onewire_action(const char* action, uint32_t repetition, bool perform) {
    // An empty action counts as valid and does nothing.
    if (action == nullptr || action[0] == '\0') {
        return true;
    }
    // A leading 0 before x, b or a digit is only a prefix: judge the rest.
    while (action[0] == '0' && action[1] != '\0') {
        const char next = action[1];
        if (next != 'x' && next != 'b' && !quorvex_onewire_is_decimal(next)) {
            return false;
        }
        // Turns 0x1F into x1F and 007 into 7, so leading zeros never make a number octal. A lone 0
        // does not enter the loop and is written as the digit it is.
        action++;
    }
    const size_t length = strlen(action);
    // Taken before the switch, so a lone x, b or quote is refused there as an unknown character
    // and the cases below can rely on at least two.
    if (length == 1) {
        return quorvex_onewire_single(action[0], repetition, perform);
    }
    switch (action[0]) {
    case 'x':
        return quorvex_onewire_all(action + 1, quorvex_onewire_is_hex) &&
               quorvex_onewire_write_number(action + 1, 16, repetition, perform);
    case 'b':
        return quorvex_onewire_all(action + 1, quorvex_onewire_is_binary) &&
               quorvex_onewire_write_number(action + 1, 2, repetition, perform);
    case '"':
    case '\'':
        // The text has to close with the quote it opened with; the other kind may appear inside
        // it.
        if (action[length - 1] != action[0]) {
            return false;
        }
        for (uint32_t i = 0; perform && i < repetition; ++i) {
            // Runs between the quotes: 'ab' has length 4, so c takes 1 and 2 and sends 0x61 and
            // 0x62. A repetition sends the whole text again, and an empty pair of quotes sends
            // nothing.
            for (size_t c = 1; c + 1 < length; ++c) {
                quorvex_onewire_write(uint8_t(action[c]));
            }
        }
        return true;
    default:
        if (action[0] >= '1' && action[0] <= '9') {
            // The first character is already known to be a digit, so the check starts at the
            // second, but the conversion needs the first as well.
            return quorvex_onewire_all(action + 1, quorvex_onewire_is_decimal) &&
                   quorvex_onewire_write_number(action, 10, repetition, perform);
        }
        return false;
    }
}

void quorvex_onewire_command_actions(void* argument) {
    char* actions = static_cast<char*>(argument);
    if (actions == nullptr || actions[0] == '\0') {
        printf("available actions (separated by space or ,):\n");
        printf("[\tstart transaction: send reset pulse and detect slave presence\n");
        printf("]\tend transaction%s\n", quorvex_onewire_power_suffix());
        printf("0\twrite decimal byte\n");
        printf("0x0\twrite hexadecimal byte\n");
        printf("0b0\twrite binary byte\n");
        printf("\"a\"/'a'\twrite ASCII characters\n");
        printf("r\tread byte\n");
        printf("u/m\twait 1 us/ms\n");
        printf(":n\trepeat action n times\n");
        return;
    }
    // The whole string is judged before the bus is touched, so a typing error near the end cannot
    // leave a transaction half done.
    if (quorvex_global_actions_check(actions, quorvex_onewire_action)) {
        quorvex_global_actions(actions, true, quorvex_onewire_action);
    }
}

static const char* quorvex_onewire_family(uint8_t code) {
    for (const onewire_family_code_t& row : onewire_family_codes) {
        if (row.code == code) {
            return row.device;
        }
    }
    return "unknown";
}

void quorvex_onewire_rom_search(void* argument) {
    const char* text = static_cast<const char*>(argument);
    // Only the exact word selects the alarm search; any other argument gives the ordinary one.
    const bool alarm = text != nullptr && strcmp(text, "alarm") == 0;
    const char* alarm_suffix = alarm ? " with alarm" : "";

    if (quorvex_onewire_power) {
        quorvex_onewire_line_open_drain();
    }
    if (quorvex_onewire_line_low()) {
        printf("WARNING: the data line needs to be pulled up\n");
    } else {
        // Every ROM search has to follow a reset. This one serves the first pass of the loop, and
        // the one inside the loop prepares the next pass.
        bool presence = onewire_master_reset();
        printf("slave presence %sdetected\n", presence ? "" : "not ");
        if (presence) {
            printf("searching ROM codes%s:\n", alarm_suffix);
            // Counts this command's finds only; a search that goes on after a key press does not
            // include the codes listed before.
            uint64_t count = 0;
            // The driver keeps its place in the tree between search commands, so that a search a key
            // stopped goes on with the devices it had not reached. That place only makes sense with
            // the code found last: below it the walk follows that code's bits again. Starting from 0
            // instead would follow a branch no device may have and end with none answering. The
            // code is therefore kept from one search command to the next.
            static uint64_t code = 0;
            bool next;
            do {
                quorvex_led_blue_pulse(100);
                next = onewire_master_rom_search(&code, alarm);
                // A line held low reads as zero bits throughout, so a zero code together with a
                // low line points to the pull-up and not to a device.
                if (code == 0 && quorvex_onewire_line_low()) {
                    printf("not able to search for ROM codes when the data line is not pulled up\n");
                    break;
                }
                if (next) {
                    presence = onewire_master_reset();
                }
                if (!onewire_master_search_answered()) {
                    // No device took part in this search (an alarm search while none is in alarm
                    // state, or every device left the bus): there is no code to list.
                    printf("no device answered the search\n");
                    break;
                }
                const uint8_t family = uint8_t(code & 0xFF);
                uint8_t bytes[8];
                // Byte 0 is the family code and byte 7 the CRC, the order in which they travel on
                // the bus. For example, 0xC500000012345628 splits into family 0x28, serial number
                // 0x000000123456 and CRC 0xC5. A CRC taken over all eight bytes, its own included,
                // comes to 0 for an intact code.
                for (unsigned i = 0; i < 8; ++i) {
                    bytes[i] = uint8_t(code >> (8 * i));
                }
                // The driver turns a code with a wrong CRC into 0, whose own CRC would check: a zero
                // code from a search that devices answered is such a code.
                const bool crc_ok = code != 0 && onewire_master_crc(bytes, 8) == 0;
                // The 64-bit values go with the upper-case conversions and the 32-bit ones with
                // the lower-case; keep conversion and argument width together when changing this
                // line.
                printf("0x%016X: family code=0x%02x (possible device(s): %s), serial number=0x%012X, CRC=0x%02X "
                       "(%s)\n",
                       code, uint32_t(family), quorvex_onewire_family(family), (code >> 8) & 0xFFFFFFFFFFFFull,
                       code >> 56, crc_ok ? "OK" : "ERROR");
                count = count + 1;
            } while (presence && next && !user_input_available);
            printf("%U ROM code(s)%s found\n", count, alarm_suffix);
            if (user_input_available) {
                // Takes the key that ended the loop, so that it is not left over as input for the
                // menu.
                user_input_get();
            }
        }
    }
    // Reached from the warning, from both breaks and from a finished search, so power returns to
    // the line in each case.
    if (quorvex_onewire_power) {
        quorvex_onewire_line_push_pull();
    }
}

} // namespace qx
