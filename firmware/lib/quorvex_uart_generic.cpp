// The serial engine: binding a port, the setup dialogue, the port configuration and release,
// the byte operations and the action handler.
#include "lib/quorvex_uart_generic.hpp"

#include <cstdlib>
#include <cstring>

#include "global.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_uart_generic_private.hpp"
#include "platform/gpio.hpp"
#include "platform/usart.hpp"

namespace qx {

const quorvex_uart_generic_specific_t* quorvex_uart_generic_specific = nullptr;
static quorvex_uart_generic_setting_t quorvex_uart_generic_setting = QUORVEX_UART_SETTING_NONE;
uint32_t quorvex_uart_generic_baudrate = 115200;
uint8_t quorvex_uart_generic_databits = 8;
usart_enhanced_parity_t quorvex_uart_generic_parity = USART_ENHANCED_PARITY_NONE;
uint32_t quorvex_uart_generic_stopbits = USART_STOPBITS_1;
bool quorvex_uart_generic_hwflowctl = false;
// The bound port's USART has been clocked and set up (the dialogue reached its end).
static bool quorvex_uart_generic_configured = false;
bool quorvex_uart_generic_drive = true;
bool quorvex_uart_generic_pullup = false;

constexpr uint32_t QUORVEX_UART_GENERIC_BAUDRATE_MIN = 1200;
constexpr uint32_t QUORVEX_UART_GENERIC_BAUDRATE_MAX = 2000000;

// The stop-bit choices in the order of their answers '1' to '4'.
static constexpr uint32_t quorvex_uart_generic_stopbits_choices[4] = {
    USART_STOPBITS_0_5,
    USART_STOPBITS_1,
    USART_STOPBITS_1_5,
    USART_STOPBITS_2,
};

static bool timer_irq_valid(uint32_t irq) {
    return irq == 28 || irq == 29 || irq == 30 || irq == 50; // TIM2, TIM3, TIM4, TIM5
}

bool quorvex_uart_generic_configure(const quorvex_uart_generic_specific_t* conf) {
    quorvex_uart_generic_specific = nullptr;
    if (conf == nullptr) {
        return false;
    }
    if (conf->usart == 0 || conf->usart_rcc == 0 || conf->usart_rst == 0 || conf->tx_rcc == 0 ||
        conf->rx_rcc == 0) {
        return false;
    }
    if (conf->hwflowctl && (conf->rts_rcc == 0 || conf->cts_rcc == 0)) {
        return false;
    }
    if (conf->timer != 0 &&
        (conf->timer_rcc == 0 || conf->timer_port_rcc == 0 || !timer_irq_valid(conf->timer_nvic_irq))) {
        return false;
    }
    quorvex_uart_generic_specific = conf;
    return true;
}

// --- setup dialogue --------------------------------------------------------------------------

// The answer '1' to '4' of the current stop bits.
static char stopbits_answer(void) {
    for (unsigned i = 0; i < 4; ++i) {
        if (quorvex_uart_generic_stopbits_choices[i] == quorvex_uart_generic_stopbits) {
            return char('1' + i);
        }
    }
    return '2';
}

static char drive_answer(void) {
    if (quorvex_uart_generic_drive) {
        return '1';
    }
    return quorvex_uart_generic_pullup ? '2' : '3';
}

// Prints the choice list of `setting` and points the prompt at its question with the default.
static void ask(char** prefix, quorvex_uart_generic_setting_t setting) {
    char* question = quorvex_global_string;
    const size_t size = sizeof(quorvex_global_string);
    switch (setting) {
    case QUORVEX_UART_SETTING_BAUDRATE:
        snprintf(question, size, "baud rate in bps (1200-2000000) [%u]", quorvex_uart_generic_baudrate);
        break;
    case QUORVEX_UART_SETTING_DATABITS:
        snprintf(question, size, "data bits (5-8) [%u]", uint32_t(quorvex_uart_generic_databits));
        break;
    case QUORVEX_UART_SETTING_PARITY:
        printf("1) none\n2) even\n3) odd\n4) mark\n5) space\n");
        snprintf(question, size, "parity (1,2,3,4,5) [%u]", uint32_t(quorvex_uart_generic_parity) + 1);
        break;
    case QUORVEX_UART_SETTING_STOPBITS:
        printf("1) 0.5\n2) 1\n3) 1.5\n4) 2\n");
        snprintf(question, size, "stop bits (1,2,3,4) [%c]", stopbits_answer());
        break;
    case QUORVEX_UART_SETTING_HWFLOWCTL:
        printf("1) no flow control\n2) RTS/CTS hardware flow control\n");
        snprintf(question, size, "flow control (1,2) [%c]", quorvex_uart_generic_hwflowctl ? '2' : '1');
        break;
    case QUORVEX_UART_SETTING_DRIVE:
        printf("1) push-pull (3.3V)\n2) open-drain, with embedded pull-up resistors (2kO)\n3) open-drain, "
               "with external pull-up resistors\n");
        snprintf(question, size, "drive mode (1,2,3) [%c]", drive_answer());
        break;
    default:
        return;
    }
    quorvex_uart_generic_setting = setting;
    *prefix = question;
}

// The question after `setting`, skipping those the bound port does not have.
static quorvex_uart_generic_setting_t next_setting(quorvex_uart_generic_setting_t setting) {
    auto next = quorvex_uart_generic_setting_t(setting + 1);
    if (next == QUORVEX_UART_SETTING_HWFLOWCTL && !quorvex_uart_generic_specific->hwflowctl) {
        next = QUORVEX_UART_SETTING_DRIVE;
    }
    if (next == QUORVEX_UART_SETTING_DRIVE && !quorvex_uart_generic_specific->multidrive) {
        // A port without the choice drives push-pull; the pull-up choice stays for the next port.
        quorvex_uart_generic_drive = true;
        next = QUORVEX_UART_SETTING_DONE;
    }
    return next;
}

// A one-character answer from `first` to `last`, or 0 when the line is anything else.
static char single_choice(const char* line, char first, char last) {
    if (line[0] < first || line[0] > last || line[1] != '\0') {
        return 0;
    }
    return line[0];
}

// Stores a valid answer to the current question; false leaves every setting as it was.
static bool answer(const char* line) {
    char choice = 0;
    switch (quorvex_uart_generic_setting) {
    case QUORVEX_UART_SETTING_BAUDRATE: {
        // Read as atoi reads (blanks, a sign, digits up to the first other character), but with
        // strtol's clamping so that an overlong number cannot overflow into the range.
        const long baudrate = strtol(line, nullptr, 10);
        if (baudrate < long(QUORVEX_UART_GENERIC_BAUDRATE_MIN) ||
            baudrate > long(QUORVEX_UART_GENERIC_BAUDRATE_MAX)) {
            return false;
        }
        quorvex_uart_generic_baudrate = uint32_t(baudrate);
        return true;
    }
    case QUORVEX_UART_SETTING_DATABITS:
        choice = single_choice(line, '5', '8');
        if (choice == 0) {
            return false;
        }
        quorvex_uart_generic_databits = uint8_t(choice - '0');
        return true;
    case QUORVEX_UART_SETTING_PARITY:
        choice = single_choice(line, '1', '5');
        if (choice == 0) {
            return false;
        }
        quorvex_uart_generic_parity = usart_enhanced_parity_t(choice - '1');
        return true;
    case QUORVEX_UART_SETTING_STOPBITS:
        choice = single_choice(line, '1', '4');
        if (choice == 0) {
            return false;
        }
        quorvex_uart_generic_stopbits = quorvex_uart_generic_stopbits_choices[choice - '1'];
        return true;
    case QUORVEX_UART_SETTING_HWFLOWCTL:
        choice = single_choice(line, '1', '2');
        if (choice == 0) {
            return false;
        }
        quorvex_uart_generic_hwflowctl = choice == '2';
        return true;
    case QUORVEX_UART_SETTING_DRIVE:
        choice = single_choice(line, '1', '3');
        if (choice == 0) {
            return false;
        }
        quorvex_uart_generic_drive = choice == '1';
        quorvex_uart_generic_pullup = choice == '2';
        return true;
    default:
        return false;
    }
}

// USART and pins as the settings say, in the order TX, RX, RTS, CTS.
static void configure_port(void) {
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    const bool flow = port->hwflowctl && quorvex_uart_generic_hwflowctl;
    rcc_periph_clock_enable(RCC_AFIO);
    rcc_periph_clock_enable(port->usart_rcc);
    rcc_periph_reset_pulse(port->usart_rst);
    usart_set_baudrate(port->usart, quorvex_uart_generic_baudrate);
    usart_enhanced_config(port->usart, quorvex_uart_generic_databits, quorvex_uart_generic_parity);
    usart_set_stopbits(port->usart, quorvex_uart_generic_stopbits);
    usart_set_flow_control(port->usart, flow ? USART_FLOWCONTROL_RTS_CTS : USART_FLOWCONTROL_NONE);
    usart_set_mode(port->usart, USART_MODE_TX_RX);
    rcc_periph_clock_enable(port->tx_rcc);
    rcc_periph_clock_enable(port->rx_rcc);
    if (flow) {
        rcc_periph_clock_enable(port->rts_rcc);
        rcc_periph_clock_enable(port->cts_rcc);
    }
    if (quorvex_uart_generic_drive) {
        gpio_set_mode(port->tx_port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, port->tx_pin);
        // The latch high selects the pull-up of the input: an unconnected RX idles at mark.
        gpio_set(port->rx_port, port->rx_pin);
        gpio_set_mode(port->rx_port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, port->rx_pin);
        if (flow) {
            gpio_set_mode(port->rts_port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL,
                          port->rts_pin);
            gpio_set(port->cts_port, port->cts_pin);
            gpio_set_mode(port->cts_port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, port->cts_pin);
        }
    } else {
        gpio_set_mode(port->tx_port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, port->tx_pin);
        gpio_set_mode(port->rx_port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, port->rx_pin);
        if (flow) {
            gpio_set_mode(port->rts_port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN,
                          port->rts_pin);
            gpio_set_mode(port->cts_port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, port->cts_pin);
        }
    }
    if (!quorvex_uart_generic_drive && quorvex_uart_generic_pullup) {
        quorvex_embedded_pullup(true);
        printf("use LV to set pull-up voltage\n");
    }
    usart_enable(port->usart);
    quorvex_uart_generic_configured = true;
    quorvex_led_blue_off();
}

bool quorvex_uart_generic_setup(char** prefix, const char* line) {
    if (quorvex_uart_generic_specific == nullptr) {
        return true;
    }
    if (line == nullptr || quorvex_uart_generic_setting == QUORVEX_UART_SETTING_NONE ||
        quorvex_uart_generic_setting >= QUORVEX_UART_SETTING_DONE) {
        ask(prefix, QUORVEX_UART_SETTING_BAUDRATE);
        return false;
    }
    if (line[0] != '\0' && !answer(line)) {
        return false;
    }
    const quorvex_uart_generic_setting_t next = next_setting(quorvex_uart_generic_setting);
    if (next != QUORVEX_UART_SETTING_DONE) {
        ask(prefix, next);
        return false;
    }
    configure_port();
    quorvex_uart_generic_setting = QUORVEX_UART_SETTING_NONE;
    return true;
}

void quorvex_uart_generic_exit(void) {
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    if (port == nullptr) {
        return;
    }
    // A dialogue left before its end never clocked the USART: its registers are not touched then.
    if (quorvex_uart_generic_configured) {
        usart_disable(port->usart);
        rcc_periph_clock_disable(port->usart_rcc);
        quorvex_uart_generic_configured = false;
    }
    gpio_set_mode(port->tx_port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, port->tx_pin);
    gpio_set_mode(port->rx_port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, port->rx_pin);
    if (port->hwflowctl) {
        gpio_set_mode(port->rts_port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, port->rts_pin);
        gpio_set_mode(port->cts_port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, port->cts_pin);
    }
    if (port->multidrive) {
        quorvex_embedded_pullup(false);
    }
    quorvex_uart_generic_specific = nullptr;
}

// --- byte operations -------------------------------------------------------------------------

// Waits until one of the USART's `flags` is set or a key is typed; true for the flag.
bool quorvex_uart_generic_wait_flag(uint32_t flags) {
    const uint32_t usart = quorvex_uart_generic_specific->usart;
    while ((usart_get_status(usart) & flags) == 0) {
        if (user_input_available) {
            return false;
        }
    }
    return true;
}

bool quorvex_uart_generic_wait_sent(void) {
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    // Without flow control the transmitter finishes within two frames, so the wait is short and
    // is not cut: releasing a line driver (RS-485) before TC would cut the frame on the bus.
    // With RTS/CTS the peer may hold the line for ever, so a key ends the wait.
    const bool flow = port->hwflowctl && quorvex_uart_generic_hwflowctl;
    while (!usart_get_flag(port->usart, USART_SR_TC)) {
        if (flow && user_input_available) {
            return false;
        }
    }
    return true;
}

bool quorvex_uart_generic_drop_key(void) {
    if (!user_input_available) {
        return false;
    }
    user_input_get();
    return true;
}

void quorvex_uart_generic_hook(void (*hook)(void)) {
    if (hook != nullptr) {
        hook();
    }
}

bool quorvex_uart_generic_write_byte(uint8_t value) {
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    if (port == nullptr) {
        return true;
    }
    quorvex_uart_generic_hook(port->tx_pre);
    if (quorvex_uart_generic_wait_flag(USART_SR_TXE)) {
        quorvex_led_blue_pulse(100);
        usart_enhanced_send(port->usart, value);
        printf("write: '%c'/0x%02x\n", value, uint32_t(value));
    }
    // The driver may be released only once the stop bits are out.
    quorvex_uart_generic_wait_sent();
    const bool key = quorvex_uart_generic_drop_key();
    quorvex_uart_generic_hook(port->tx_post);
    return !key;
}

bool quorvex_uart_generic_read_byte(void) {
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    if (port == nullptr) {
        return true;
    }
    quorvex_uart_generic_hook(port->rx_pre);
    printf("read: ");
    if (quorvex_uart_generic_wait_flag(USART_SR_RXNE)) {
        quorvex_led_blue_pulse(100);
        // The status belongs to the word in DR; reading DR afterwards clears NE, FE and ORE.
        const uint32_t status = usart_get_status(port->usart);
        const uint8_t value = usart_enhanced_recv(port->usart);
        printf("'%c'/0x%02x", value, uint32_t(value));
        printf("(");
        if (status & USART_SR_NE) {
            printf("noise");
        } else if (status & USART_SR_FE) {
            printf("framing");
        } else if (usart_enhanced_parity_error(port->usart)) {
            printf("parity");
        } else {
            printf("no");
        }
        printf(" error)");
    }
    printf("\n");
    const bool key = quorvex_uart_generic_drop_key();
    quorvex_uart_generic_hook(port->rx_post);
    return !key;
}

void quorvex_uart_generic_write(uint8_t value) {
    quorvex_uart_generic_write_byte(value);
}

void quorvex_uart_generic_read(void) {
    quorvex_uart_generic_read_byte();
}

// --- actions ---------------------------------------------------------------------------------

static bool all_of(const char* text, const char* allowed) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (strchr(allowed, *text) == nullptr) {
            return false;
        }
    }
    return true;
}

// Waits `duration` units of `unit_us` microseconds, ending early when a key is typed; false then.
// Long waits are cut into 1 ms slices so that a key is seen within a millisecond.
static bool wait_or_key(uint32_t duration, uint32_t unit_us) {
    if (unit_us == 1 && duration <= 1000) {
        sleep_us(duration);
        return !user_input_available;
    }
    uint64_t remaining = uint64_t(duration) * unit_us;
    while (remaining > 0) {
        if (user_input_available) {
            return false;
        }
        const uint32_t slice = remaining > 1000 ? 1000 : uint32_t(remaining);
        sleep_us(slice);
        remaining -= slice;
    }
    return !user_input_available;
}

// Writes `value` `repetition` times; false when a key ended it.
static bool write_repeated(uint8_t value, uint32_t repetition) {
    for (uint32_t i = 0; i < repetition; ++i) {
        if (!quorvex_uart_generic_write_byte(value)) {
            return false;
        }
    }
    return true;
}

// With perform false only judges the action. With perform true a key typed during the action
// ends it and, through the false result, the rest of the action string.
bool quorvex_uart_generic_action(const char* action, uint32_t repetition, bool perform) {
    if (action == nullptr || action[0] == '\0') {
        return true;
    }
    // A leading 0 before x, b or a digit is dropped and the rest judged on its own (0x1f as x1f,
    // 012 as 12, 00 as 0); a loop rather than a call per zero, so a long run of zeros costs no stack.
    while (action[0] == '0' && action[1] != '\0') {
        if (action[1] != 'x' && action[1] != 'b' && (action[1] < '0' || action[1] > '9')) {
            return false;
        }
        ++action;
    }
    const size_t length = strlen(action);
    const char first = action[0];
    if (length == 1 && (first == 'r' || first == 'u' || first == 'm')) {
        if (!perform) {
            return true;
        }
        if (first == 'r') {
            for (uint32_t i = 0; i < repetition; ++i) {
                if (!quorvex_uart_generic_read_byte()) {
                    return false;
                }
            }
            return true;
        }
        if (first == 'u') {
            printf("wait for %u us\n", repetition);
            return wait_or_key(repetition, 1);
        }
        printf("wait for %u ms\n", repetition);
        return wait_or_key(repetition, 1000);
    }
    long value = 0;
    if (first >= '0' && first <= '9') {
        if (!all_of(action, "0123456789")) {
            return false;
        }
        value = strtol(action, nullptr, 10);
    } else if (first == 'x') {
        if (!all_of(action + 1, "0123456789abcdefABCDEF")) {
            return false;
        }
        value = strtol(action + 1, nullptr, 16);
    } else if (first == 'b') {
        if (!all_of(action + 1, "01")) {
            return false;
        }
        value = strtol(action + 1, nullptr, 2);
    } else if ((first == '"' || first == '\'') && length >= 2 && action[length - 1] == first) {
        if (!perform) {
            return true;
        }
        for (uint32_t i = 0; i < repetition; ++i) {
            for (size_t c = 1; c + 1 < length; ++c) {
                if (!quorvex_uart_generic_write_byte(uint8_t(action[c]))) {
                    return false;
                }
            }
        }
        return true;
    } else {
        return false;
    }
    if (!perform) {
        return true;
    }
    return write_repeated(uint8_t(value & 0xff), repetition);
}

void quorvex_uart_generic_command_actions(void* argument) {
    const char* actions = static_cast<const char*>(argument);
    if (actions == nullptr || actions[0] == '\0') {
        printf("available actions (separated by space or ,):\n");
        printf("0\twrite decimal value\n");
        printf("0x0\twrite hexadecimal value\n");
        printf("0b0\twrite binary value\n");
        printf("\"a\"/'a'\twrite ASCII characters\n");
        printf("r\tread value\n");
        printf("u/m\twait 1 us/ms\n");
        printf(":n\trepeat action n times\n");
        return;
    }
    if (quorvex_global_actions_check(actions, quorvex_uart_generic_action)) {
        printf("press any key to exit\n");
        quorvex_global_actions(const_cast<char*>(actions), true, quorvex_uart_generic_action);
        quorvex_uart_generic_drop_key();
    }
}

} // namespace qx
