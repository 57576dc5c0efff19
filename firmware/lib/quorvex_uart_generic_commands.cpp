// The interactive serial commands: stream between the console and the line until a key.
#include <cstring>

#include "application.hpp"
#include "global.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_uart_generic.hpp"
#include "lib/quorvex_uart_generic_private.hpp"
#include "platform/usart.hpp"

namespace qx {

// Moves bytes between the console and the bound serial port by polling, and ties each command
// letter to its handler. Handlers here take the port record once at the start and return without
// touching the line when none is bound. Transmit, receive and transceive bracket their traffic
// with the record's pre and post hooks, so an exit path added after a pre hook must run the
// matching post hook. The console key that stops a command is consumed before the handler returns,
// otherwise the next reader of console input would get it.
const menu_command_t quorvex_uart_generic_commands[QUORVEX_UART_GENERIC_COMMANDS_NB] = {
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]",
     quorvex_uart_generic_command_actions},
    {'r', "receive", "show incoming data [in hexadecimal or binary]", MENU_ARGUMENT_STRING, "[hex|bin]",
     quorvex_uart_generic_command_receive},
    {'t', "transmit", "transmit ASCII text (empty for CR+LF)", MENU_ARGUMENT_STRING, "[text]",
     quorvex_uart_generic_command_transmit},
    {'x', "transceive", "transmit and receive data", MENU_ARGUMENT_NONE, nullptr,
     quorvex_uart_generic_command_transceive},
    {'e', "error", "verify incoming transmission for errors", MENU_ARGUMENT_NONE, nullptr,
     quorvex_uart_generic_command_error},
    {'d', "detect", "auto-detect serial configuration (baud rate, data bits, parity)", MENU_ARGUMENT_NONE,
     nullptr, quorvex_uart_generic_command_detect},
};

// Shows one character as "%c" would (a NUL shows nothing), handed straight to putc: at high line
// rates the format engine's work per character is a large part of the time a byte allows.
static void show_character(uint8_t c) {
    if (c != 0) {
        putc(char(c));
    }
}

// Text goes out exactly as given, with no line ending added: "AB" sends 0x41 0x42, while an empty
// or missing argument sends 0x0d 0x0a.
void quorvex_uart_generic_command_transmit(void* argument) {
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    if (port == nullptr) {
        return;
    }
    const char* text = static_cast<const char*>(argument);
    const bool newline = text == nullptr || text[0] == '\0';
    if (newline) {
        text = "\r\n";
    }
    // With a line driver, it stays on for the whole text.
    quorvex_uart_generic_hook(port->tx_pre);
    printf("press any key to exit\n");
    // The key test comes before each character, so a key already pending on entry means nothing is
    // sent, and a later one drops the rest of the text.
    for (const char* c = text; *c != '\0' && !user_input_available; ++c) {
        // Echo and send both depend on the wait succeeding, so the console shows only characters
        // handed to the USART.
        if (quorvex_uart_generic_wait_flag(USART_SR_TXE)) {
            show_character(uint8_t(*c));
            quorvex_led_blue_pulse(100);
            usart_enhanced_send(port->usart, uint8_t(*c));
        }
    }
    // An empty data register does not mean the last frame has left the shift register; running
    // tx_post before that could cut the final byte short.
    quorvex_uart_generic_wait_sent();
    quorvex_uart_generic_drop_key();
    // In the CR+LF case the echo has already moved the console to a new line.
    if (!newline) {
        printf("\n");
    }
    quorvex_uart_generic_hook(port->tx_post);
}

enum receive_form_t : uint8_t { RECEIVE_CHARACTERS, RECEIVE_HEX, RECEIVE_BINARY };

// The argument is decoded before the receiver hook runs, so a malformed one returns with the line
// untouched.
void quorvex_uart_generic_command_receive(void* argument) {
    const char* form_text = static_cast<const char*>(argument);
    receive_form_t form = RECEIVE_CHARACTERS;
    if (form_text == nullptr || form_text[0] == '\0') {
        form = RECEIVE_CHARACTERS;
    } else if (strcmp(form_text, "h") == 0 || strcmp(form_text, "hex") == 0) {
        form = RECEIVE_HEX;
    } else if (strcmp(form_text, "b") == 0 || strcmp(form_text, "bin") == 0) {
        form = RECEIVE_BINARY;
    } else {
        printf("malformed argument\n");
        return;
    }
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    if (port == nullptr) {
        return;
    }
    quorvex_uart_generic_hook(port->rx_pre);
    printf("press any key to exit\n");
    for (;;) {
        // Checked on every pass, before the data flag, so continuous traffic cannot keep the user
        // from leaving.
        if (quorvex_uart_generic_drop_key()) {
            printf("\n");
            quorvex_uart_generic_hook(port->rx_post);
            return;
        }
        if (!usart_get_flag(port->usart, USART_SR_RXNE)) {
            continue;
        }
        const uint8_t value = usart_enhanced_recv(port->usart);
        quorvex_led_blue_pulse(100);
        // The byte 0x41 appears as "A", "41 " or "01000001 ", so hex costs three console
        // characters per byte and binary nine.
        switch (form) {
        case RECEIVE_CHARACTERS:
            show_character(value);
            break;
        case RECEIVE_HEX:
            printf("%02x ", uint32_t(value));
            break;
        case RECEIVE_BINARY:
            printf("%08b ", uint32_t(value));
            break;
        }
    }
}

// Full keyboard passthrough: every key goes to the line, including the first four escapes of an
// exit sequence; the fifth consecutive one ends the command unsent.
void quorvex_uart_generic_command_transceive(void*) {
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    if (port == nullptr) {
        return;
    }
    constexpr char ESC = 0x1b;
    constexpr uint8_t ESCAPES_TO_EXIT = 5;
    uint8_t escapes = 0;
    bool previous_escape = false;
    quorvex_uart_generic_hook(port->rx_pre);
    printf("press 5 times escape to exit\n");
    for (;;) {
        if (user_input_available) {
            const char key = user_input_get();
            if (key == ESC) {
                // Only consecutive escapes count. After ESC ESC a, the count is still 2 but
                // previous_escape is false, so the next ESC restarts it at 1.
                escapes = previous_escape ? uint8_t(escapes + 1) : 1;
            }
            previous_escape = key == ESC;
            if (escapes >= ESCAPES_TO_EXIT && key == ESC) {
                printf("\n");
                quorvex_uart_generic_hook(port->rx_post);
                return;
            }
            // Half duplex: the receiver is off while the driver sends the key.
            quorvex_uart_generic_hook(port->rx_post);
            quorvex_uart_generic_hook(port->tx_pre);
            if (quorvex_uart_generic_wait_flag(USART_SR_TXE)) {
                usart_enhanced_send(port->usart, uint8_t(key));
                quorvex_led_blue_pulse(100);
            }
            // The frame must be completely out before the driver is released and the receiver
            // comes back on.
            quorvex_uart_generic_wait_sent();
            quorvex_uart_generic_hook(port->tx_post);
            quorvex_uart_generic_hook(port->rx_pre);
        }
        // At most one received byte is handled per pass, so keys are still looked at between
        // incoming bytes.
        if (usart_get_flag(port->usart, USART_SR_RXNE)) {
            const uint8_t value = usart_enhanced_recv(port->usart);
            quorvex_led_blue_pulse(100);
            show_character(value);
        }
    }
}

// The loop body is empty because the read helper does all the work; its first false result ends
// the command.
void quorvex_uart_generic_command_error(void*) {
    if (quorvex_uart_generic_specific == nullptr) {
        return;
    }
    printf("press any key to exit\n");
    while (quorvex_uart_generic_read_byte()) {
    }
}

} // namespace qx
