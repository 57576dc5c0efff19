/*
 * Drives SPI2 as a bus master from typed commands. Setup is a state machine: each call takes the
 * answer to one question and asks the next, and the last answer configures the peripheral and its
 * pins. The answers live in file-level variables that the frame routines also read, and they
 * outlast exit, so they return as defaults in the next dialogue. An action string is first checked
 * in full, then performed item by item, each item ending in frame writes, frame reads, a change of
 * SS or a wait. Setup has to finish before actions touch SPI2, and exit releases everything.
 */
#include "lib/quorvex_spi.hpp"

#include <cstdlib>
#include <cstring>

#include "global.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_global.hpp"
#include "lib/quorvex_oled.hpp"
#include "platform/cortex.hpp"
#include "platform/gpio.hpp"
#include "platform/rcc.hpp"
#include "platform/spi.hpp"

namespace qx {

static const menu_command_t quorvex_spi_commands[] = {
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]",
     quorvex_spi_command_actions},
};

// Offered on every board, which is why setup tests quorvex_full before it fills the RS/CAN labels.
const quorvex_mode_t quorvex_spi_mode = {
    .name = "spi",
    .description = "Serial Peripheral Interface",
    .full_only = false,
    .setup = quorvex_spi_setup,
    .commands = quorvex_spi_commands,
    .commands_nb = sizeof(quorvex_spi_commands) / sizeof(quorvex_spi_commands[0]),
    .exit = quorvex_spi_exit,
};

// The question whose answer is awaited. NONE makes the next setup call start from the first
// question.
static quorvex_spi_setting_t quorvex_spi_setting = QUORVEX_SPI_SETTING_NONE;
static bool quorvex_spi_duplex = true;
// Prescaler code 0 to 7, one less than the answer typed: the clock is 36 MHz shifted right by code
// + 1, so the default 1 shows as choice 2 and gives 9 MHz.
static uint8_t quorvex_spi_baudrate = 1;
static uint8_t quorvex_spi_databits = 8;
static bool quorvex_spi_bitorder = true;
static uint8_t quorvex_spi_standard_mode = 0;
static bool quorvex_spi_drive = true;
// Counts only while quorvex_spi_drive is false; the two flags together encode the three drive
// answers.
static bool quorvex_spi_pullup = true;

// The eight prescalers of SPI2 (36 MHz APB1 divided by 2 to 256).
static constexpr uint8_t QUORVEX_SPI_FREQUENCIES_NB = 8;

// The length is tested first, so "12" is refused although its first character is in range.
static bool quorvex_spi_one_of(const char* line, char first, char last) {
    return strlen(line) == 1 && line[0] >= first && line[0] <= last;
}

// Prints the choices of `setting` and points the prompt at its question.
static void quorvex_spi_ask(char** prefix, quorvex_spi_setting_t setting) {
    // Prompts are built in the shared quorvex_global_string, so a prefix set here lasts only until
    // that buffer is written again. A setting that is no question leaves the prefix alone.
    quorvex_spi_setting = setting;
    switch (setting) {
    case QUORVEX_SPI_SETTING_DUPLEX:
        printf("1) full-duplex\n");
        printf("2) bidirectional\n");
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "duplex mode (1,2) [%c]",
                 quorvex_spi_duplex ? '1' : '2');
        break;
    case QUORVEX_SPI_SETTING_FREQUENCY:
        // Choice i is the bus clock divided by 2 to the power i: 1 prints 18000 kHz and 8 prints
        // 140 kHz, the fraction of 140.625 being dropped.
        for (uint8_t i = 1; i <= QUORVEX_SPI_FREQUENCIES_NB; i++) {
            printf("%u) %u kHz\n", uint32_t(i), uint32_t(36000) >> i);
        }
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "frequency (1-9) [%u]",
                 uint32_t(quorvex_spi_baudrate + 1));
        break;
    case QUORVEX_SPI_SETTING_DATABITS:
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "data frame width in bits (8,16) [%u]",
                 uint32_t(quorvex_spi_databits));
        break;
    case QUORVEX_SPI_SETTING_BITORDER:
        printf("1) most significant bit first\n");
        printf("2) least significant bit first\n");
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "data frame bit order (1,2) [%c]",
                 quorvex_spi_bitorder ? '1' : '2');
        break;
    case QUORVEX_SPI_SETTING_MODE:
        printf("1) mode 0 (clock polarity: idle low, clock phase: sample data on rising edge)\n");
        printf("2) mode 1 (clock polarity: idle low, clock phase: sample data on falling edge)\n");
        printf("3) mode 2 (clock polarity: idle high, clock phase: sample data on falling edge)\n");
        printf("4) mode 3 (clock polarity: idle high, clock phase: sample data on rising edge)\n");
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "mode (1,2,3,4) [%u]",
                 uint32_t(quorvex_spi_standard_mode + 1));
        break;
    case QUORVEX_SPI_SETTING_DRIVE:
        printf("1) push-pull (3.3V)\n");
        printf("2) open-drain, with embedded pull-up resistors (2kO)\n");
        printf("3) open-drain, with external pull-up resistors\n");
        snprintf(quorvex_global_string, sizeof(quorvex_global_string), "drive mode (1,2,3) [%c]",
                 quorvex_spi_drive ? '1' : (quorvex_spi_pullup ? '2' : '3'));
        break;
    default:
        return;
    }
    *prefix = quorvex_global_string;
}

// Takes the answer to the current question: true when it is empty or valid (and then stored).
static bool quorvex_spi_answer(const char* line) {
    // An empty line keeps the stored value, which is the one the prompt shows in brackets.
    if (line[0] == '\0') {
        return true;
    }
    switch (quorvex_spi_setting) {
    case QUORVEX_SPI_SETTING_DUPLEX:
        if (!quorvex_spi_one_of(line, '1', '2')) {
            return false;
        }
        quorvex_spi_duplex = line[0] == '1';
        return true;
    case QUORVEX_SPI_SETTING_FREQUENCY:
        // The prompt offers 1 to 9, but SPI2 has eight prescalers: 9 would leave the fastest
        // clock (18 MHz) in place while claiming a ninth, so it is refused like any other number.
        if (!quorvex_spi_one_of(line, '1', '0' + QUORVEX_SPI_FREQUENCIES_NB)) {
            return false;
        }
        quorvex_spi_baudrate = uint8_t(line[0] - '1');
        return true;
    case QUORVEX_SPI_SETTING_DATABITS: {
        const size_t length = strlen(line);
        const int bits = atoi(line);
        // The length limit is needed because atoi skips leading zeros: "08" passes as 8, while
        // "016" is refused although it reads as 16.
        if (length > 2 || (bits != 8 && bits != 16)) {
            return false;
        }
        quorvex_spi_databits = uint8_t(bits);
        return true;
    }
    case QUORVEX_SPI_SETTING_BITORDER:
        if (!quorvex_spi_one_of(line, '1', '2')) {
            return false;
        }
        quorvex_spi_bitorder = line[0] == '1';
        return true;
    case QUORVEX_SPI_SETTING_MODE:
        if (!quorvex_spi_one_of(line, '1', '4')) {
            return false;
        }
        quorvex_spi_standard_mode = uint8_t(line[0] - '1');
        return true;
    case QUORVEX_SPI_SETTING_DRIVE:
        if (!quorvex_spi_one_of(line, '1', '3')) {
            return false;
        }
        // Answer 1 gives push-pull with pull-ups off, 2 open-drain with pull-ups on, and 3
        // open-drain with both flags false.
        quorvex_spi_drive = line[0] == '1';
        quorvex_spi_pullup = line[0] == '2';
        return true;
    default:
        return false;
    }
}

// SCK and MOSI are driven by the peripheral and need the alternate function; SS is switched by
// plain GPIO writes. Both kinds follow the same drive answer.
static uint8_t quorvex_spi_output_cnf(bool alternate) {
    if (alternate) {
        return quorvex_spi_drive ? GPIO_CNF_OUTPUT_ALTFN_PUSHPULL : GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN;
    }
    return quorvex_spi_drive ? GPIO_CNF_OUTPUT_PUSHPULL : GPIO_CNF_OUTPUT_OPENDRAIN;
}

// Clocks come first because the registers cannot be reached without them. The reset then clears
// whatever an earlier session left, so frame width, bit order and prescaler are written while the
// peripheral is still disabled.
static void quorvex_spi_configure(void) {
    rcc_periph_clock_enable(RCC_AFIO);
    rcc_periph_clock_enable(RCC_SPI2);
    spi_reset(SPI2);
    spi_set_baudrate_prescaler(SPI2, quorvex_spi_baudrate);
    spi_set_standard_mode(SPI2, quorvex_spi_standard_mode);
    if (quorvex_spi_databits == 8) {
        spi_set_dff_8bit(SPI2);
    } else {
        spi_set_dff_16bit(SPI2);
    }
    if (quorvex_spi_bitorder) {
        spi_send_msb_first(SPI2);
    } else {
        spi_send_lsb_first(SPI2);
    }
    rcc_periph_clock_enable(RCC_GPIOB);
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ, quorvex_spi_output_cnf(true), GPIO15);
    if (quorvex_spi_duplex) {
        spi_set_full_duplex_mode(SPI2);
        gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO14);
    } else {
        spi_set_bidirectional_mode(SPI2);
    }
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ, quorvex_spi_output_cnf(true), GPIO13);
    // NSS of the peripheral itself is held inactive: a low NSS input would fault the master (MODF).
    spi_enable_software_slave_management(SPI2);
    spi_set_nss_high(SPI2);
    // The latch before the mode, so SS never shows the selecting level.
    gpio_set(GPIOB, GPIO12);
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ, quorvex_spi_output_cnf(false), GPIO12);
    // Enabling comes last, once the format is fixed and the pins are routed, so no clock edge
    // leaves with half the settings applied.
    spi_set_master_mode(SPI2);
    spi_enable(SPI2);
}

// A complete dialogue takes seven calls: one with a null line that asks the first question, then
// one for each of the six answers. A null line restarts it at any point, keeping the answers
// already stored.
bool quorvex_spi_setup(char** prefix, const char* line) {
    if (line == nullptr || quorvex_spi_setting == QUORVEX_SPI_SETTING_NONE) {
        quorvex_spi_ask(prefix, QUORVEX_SPI_SETTING_DUPLEX);
        return false;
    }
    // A refused answer leaves both the prefix and the current question as they were, so the same
    // prompt stands.
    if (!quorvex_spi_answer(line)) {
        return false;
    }
    // The next question is found by adding one, so the enum values must stay consecutive and DRIVE
    // must remain the last question.
    if (quorvex_spi_setting < QUORVEX_SPI_SETTING_DRIVE) {
        quorvex_spi_ask(prefix, quorvex_spi_setting_t(quorvex_spi_setting + 1));
        return false;
    }
    quorvex_spi_setting = QUORVEX_SPI_SETTING_DONE;
    quorvex_spi_configure();
    // The pull-ups are switched on after the pins have become open-drain, so they do not work
    // against push-pull outputs.
    if (!quorvex_spi_drive && quorvex_spi_pullup) {
        quorvex_embedded_pullup(true);
        printf("use LV to set pull-up voltage\n");
    }
    quorvex_led_blue_off();
    // Without this a later call with a line would be taken as another answer to a finished
    // dialogue.
    quorvex_spi_setting = QUORVEX_SPI_SETTING_NONE;

    *prefix = const_cast<char*>("SPI");
    quorvex_oled_text_left("SPI");
    quorvex_global_pinout_io[0] = "GND";
    quorvex_global_pinout_io[1] = "5V";
    quorvex_global_pinout_io[2] = "3V3";
    quorvex_global_pinout_io[3] = "LV";
    quorvex_global_pinout_io[4] = nullptr;
    quorvex_global_pinout_io[5] = nullptr;
    // The index is the connector pin minus one: entry 6 is pin 7. With a single data line MISO has
    // no pin of its own and shares the MOSI entry.
    quorvex_global_pinout_io[6] = quorvex_spi_duplex ? "MISO" : nullptr;
    quorvex_global_pinout_io[7] = "SCK";
    quorvex_global_pinout_io[8] = quorvex_spi_duplex ? "MOSI" : "MOSIMISO";
    quorvex_global_pinout_io[9] = "SS";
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

// Also has to work after an unfinished dialogue. Floating all four pins stops the board driving
// the bus, and the pull-ups go off whichever drive was chosen.
void quorvex_spi_exit(void) {
    spi_reset(SPI2);
    // A dialogue left halfway never clocked SPI2, whose registers are then out of reach.
    if (rcc_periph_clock_enabled(RCC_SPI2)) {
        spi_disable(SPI2);
    }
    rcc_periph_clock_disable(RCC_SPI2);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO13);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO12);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO14);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO15);
    quorvex_embedded_pullup(false);
}

// In 8-bit mode just the low byte of the data register carries the frame, hence the mask.
static void quorvex_spi_print_read(uint16_t value) {
    if (quorvex_spi_databits == 8) {
        printf("read: 0x%02x\n", uint32_t(value & 0xff));
    } else {
        printf("read: 0x%04x\n", uint32_t(value));
    }
}

// Waits for an empty transmit buffer and drops a received frame that nobody read.
static void quorvex_spi_drop_stale(void) {
    while (!spi_get_flag(SPI2, SPI_SR_TXE)) {
    }
    (void)spi(SPI2).DR;
}

// In full-duplex the call waits for the frame that came in during the write, so it ends with the
// receive buffer emptied. In bidirectional mode it returns once the value is handed over, perhaps
// with the frame still on the wire; code that changes SS or direction therefore waits for BSY.
void quorvex_spi_write(uint16_t value) {
    if (quorvex_spi_databits == 8) {
        printf("write: 0x%02x\n", uint32_t(value & 0xff));
    } else {
        printf("write: 0x%04x\n", uint32_t(value));
    }
    quorvex_led_blue_pulse(100);
    // Without this, the read below could return an older frame instead of the one clocked by this
    // write.
    quorvex_spi_drop_stale();
    spi_send(SPI2, value);
    if (quorvex_spi_duplex) {
        quorvex_led_blue_pulse(100);
        quorvex_spi_print_read(spi_read(SPI2));
    }
}

// One frame in on the single data line. A master transmitting in bidirectional mode receives
// nothing, so the line is turned around: receive-only, in which the master clocks from the moment
// SPE is set, and SPE cleared again inside that first frame, which makes it stop at the frame's
// end. Interrupts are held off between the two writes so that no second frame starts.
static uint16_t quorvex_spi_read_bidirectional(void) {
    // Disabling the peripheral during a frame would cut off the last write.
    while (spi_get_flag(SPI2, SPI_SR_BSY)) {
    }
    spi_disable(SPI2);
    spi_set_bidirectional_receive_only_mode(SPI2);
    cm_disable_interrupts();
    spi_enable(SPI2);
    spi_disable(SPI2);
    // Turns interrupts on whatever their earlier state, so this function must be called with them
    // enabled.
    cm_enable_interrupts();
    const uint16_t value = spi_read(SPI2);
    while (spi_get_flag(SPI2, SPI_SR_BSY)) {
    }
    // Back to transmitting, as the next write expects.
    spi_set_bidirectional_transmit_only_mode(SPI2);
    spi_enable(SPI2);
    return value;
}

static void quorvex_spi_read(void) {
    if (quorvex_spi_duplex) {
        // A master receives only while it clocks, so a frame of ones is sent to fetch one. The
        // write prints both directions, so a read shows a write line as well.
        quorvex_spi_write(0xffff);
        return;
    }
    quorvex_led_blue_pulse(100);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO15);
    quorvex_spi_drop_stale();
    quorvex_spi_print_read(quorvex_spi_read_bidirectional());
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ, quorvex_spi_output_cnf(true), GPIO15);
}

// Empty text is refused, which keeps a bare "x" or "b" from counting as a number.
static bool quorvex_spi_all_of(const char* text, const char* allowed) {
    if (text[0] == '\0') {
        return false;
    }
    for (const char* c = text; *c != '\0'; c++) {
        if (strchr(allowed, *c) == nullptr) {
            return false;
        }
    }
    return true;
}

static void quorvex_spi_write_repeated(const char* digits, int base, uint32_t repetition) {
    // Only the low 16 bits are kept, so 0x12345 becomes 0x2345. With 8-bit frames the low byte of
    // that goes out: 300, or 0x12c, is sent as 0x2c.
    const uint16_t value = uint16_t(strtol(digits, nullptr, base));
    for (uint32_t i = 0; i < repetition; i++) {
        quorvex_spi_write(value);
    }
}

// Called in two passes with the same text. With perform false it just judges the syntax and leaves
// SPI2, SS and the terminal alone, so each new action needs its side effects behind the perform
// test.
bool quorvex_spi_action(const char* action, uint32_t repetition, bool perform) {
    if (action == nullptr || action[0] == '\0') {
        return true;
    }
    // The repetition is ignored here, since selecting twice changes nothing.
    if (strcmp(action, "[") == 0 || strcmp(action, "]") == 0) {
        if (perform) {
            const bool select = action[0] == '[';
            if (select) {
                printf("select slave\n");
            } else {
                printf("de-select slave\n");
            }
            // SS changes only once the last frame is off the wire.
            while (spi_get_flag(SPI2, SPI_SR_BSY)) {
            }
            if (select) {
                gpio_clear(GPIOB, GPIO12);
            } else {
                gpio_set(GPIOB, GPIO12);
            }
        }
        return true;
    }
    if (strcmp(action, "r") == 0) {
        for (uint32_t i = 0; perform && i < repetition; i++) {
            quorvex_spi_read();
        }
        return true;
    }
    // The repetition is the length of the wait: 20 with "u" is a single wait of 20 us.
    if (strcmp(action, "u") == 0 || strcmp(action, "m") == 0) {
        if (perform) {
            if (action[0] == 'u') {
                printf("wait for %u us\n", repetition);
                sleep_us(repetition);
            } else {
                printf("wait for %u ms\n", repetition);
                sleep_ms(repetition);
            }
        }
        return true;
    }
    // A leading 0 before x, b or a digit is dropped and the rest judged on its own; a loop rather
    // than a call per zero, so a line of zeros cannot run the stack out.
    while (action[0] == '0' &&
           (action[1] == 'x' || action[1] == 'b' || (action[1] >= '0' && action[1] <= '9'))) {
        action++;
    }
    // What still starts with 0 is either a lone zero or a zero before some other character, such
    // as "0z", which is refused.
    if (action[0] == '0') {
        if (action[1] != '\0') {
            return false;
        }
        if (perform) {
            quorvex_spi_write_repeated("0", 10, repetition);
        }
        return true;
    }
    if (action[0] >= '1' && action[0] <= '9') {
        if (!quorvex_spi_all_of(action, "0123456789")) {
            return false;
        }
        if (perform) {
            quorvex_spi_write_repeated(action, 10, repetition);
        }
        return true;
    }
    // The prefix has lost its zero by now, so "0x1f" arrives as "x1f" and writes 31, and "0b101"
    // writes 5. Typing "x1f" directly works too.
    if (action[0] == 'x' || action[0] == 'b') {
        const bool hex = action[0] == 'x';
        if (!quorvex_spi_all_of(action + 1, hex ? "0123456789abcdefABCDEF" : "01")) {
            return false;
        }
        if (perform) {
            quorvex_spi_write_repeated(action + 1, hex ? 16 : 2, repetition);
        }
        return true;
    }
    const size_t length = strlen(action);
    // The length test keeps a single quote character from serving as its own closing quote. An
    // empty pair is valid and writes nothing; 'ab' with repetition 2 sends a, b, a, b, one frame
    // for each character.
    if ((action[0] == '"' || action[0] == '\'') && length >= 2 && action[length - 1] == action[0]) {
        for (uint32_t i = 0; perform && i < repetition; i++) {
            for (size_t c = 1; c + 1 < length; c++) {
                quorvex_spi_write(uint8_t(action[c]));
            }
        }
        return true;
    }
    return false;
}

void quorvex_spi_command_actions(void* argument) {
    char* actions = static_cast<char*>(argument);
    if (actions == nullptr || actions[0] == '\0') {
        printf("available actions (separated by space or ,):\n");
        printf("[/]\tselect/deselect slave\n");
        printf("0\twrite decimal value\n");
        printf("0x0\twrite hexadecimal value\n");
        printf("0b0\twrite binary value\n");
        printf("\"a\"/'a'\twrite ASCII characters\n");
        printf("r\tread value\n");
        printf("u/m\twait 1 us/ms\n");
        printf(":n\trepeat action n times\n");
        return;
    }
    // The whole string is checked before anything is sent, so a mistake in the last action does
    // not leave the slave with half a transaction.
    if (quorvex_global_actions_check(actions, quorvex_spi_action)) {
        quorvex_global_actions(actions, true, quorvex_spi_action);
    }
}

} // namespace qx
