// Start-up, the main loop, the modes and the routing of command lines.
#include "application.hpp"

#include <cstring>

#include "firmware_date.hpp"
#include "global.hpp"
#include "lib/font.hpp"
#include "lib/menu.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_global.hpp"
#include "lib/quorvex_hiz.hpp"
#include "lib/quorvex_i2c.hpp"
#include "lib/quorvex_oled.hpp"
#include "lib/quorvex_onewire.hpp"
#include "lib/quorvex_rs232.hpp"
#include "lib/quorvex_rs485.hpp"
#include "lib/quorvex_spi.hpp"
#include "lib/quorvex_uart.hpp"
#include "lib/terminal.hpp"
#include "lib/uart.hpp"
#include "lib/usb_cdcacm.hpp"
#include "platform/cortex.hpp"
#include "platform/rcc.hpp"
#include "platform/scb.hpp"
#include "startup/vectors.hpp"

namespace qx {

// The selectable modes, in the order the mode list shows them.
static const quorvex_mode_t* const quorvex_modes[] = {
    &quorvex_hiz_mode,     &quorvex_uart_mode,  &quorvex_i2c_mode,   &quorvex_spi_mode,
    &quorvex_onewire_mode, &quorvex_rs232_mode, &quorvex_rs485_mode,
};

static const quorvex_mode_t* quorvex_mode = nullptr;
static bool quorvex_mode_complete = false;

static void command_mode(void* argument);
static void command_quit(void* argument);
static void command_reset(void* argument);
static void command_help(void* argument);

static const menu_command_t menu_commands[] = {
    {'m', "mode", "select mode", MENU_ARGUMENT_STRING, "[mode]", command_mode},
    {'q', "quit", "quit current mode", MENU_ARGUMENT_NONE, nullptr, command_quit},
    {'R', "reset", "reset board", MENU_ARGUMENT_NONE, nullptr, command_reset},
    {'h', "help", "display help", MENU_ARGUMENT_NONE, nullptr, command_help},
};

static const char* flavour_name(void) {
    return quorvex_full ? "full" : "light";
}

// A full-only mode's commands exist only on a full board.
static bool mode_available(const quorvex_mode_t* mode) {
    return !mode->full_only || quorvex_full;
}

size_t putc(char c) {
    static char last_c = 0;
    size_t count = 0;
    if (c == '\n' && last_c != '\r') {
        uart_putchar_nonblocking('\r');
        usb_cdcacm_putchar('\r');
        count = 1;
    }
    uart_putchar_nonblocking(c);
    usb_cdcacm_putchar(c);
    last_c = c;
    return count + 1;
}

static void switch_mode(const quorvex_mode_t* mode) {
    if (quorvex_mode != nullptr) {
        quorvex_mode->exit();
    }
    quorvex_leds_off();
    quorvex_safe_state();
    for (auto& name : quorvex_global_pinout_rscan) {
        name = nullptr;
    }
    for (auto& name : quorvex_global_pinout_io) {
        name = nullptr;
    }
    quorvex_oled_clear();
    quorvex_oled_update();
    if (mode == nullptr) {
        mode = &quorvex_hiz_mode;
    }
    quorvex_mode = mode;
    quorvex_mode_complete = quorvex_mode->setup(&terminal_prefix, nullptr);
    terminal_send(0);
}

static void process_command(char* str) {
    if (quorvex_mode == nullptr) {
        switch_mode(nullptr);
    }
    if (!quorvex_mode_complete) {
        quorvex_mode_complete = quorvex_mode->setup(&terminal_prefix, str);
        terminal_send(0);
        return;
    }
    if (str == nullptr || str[0] == '\0') {
        return;
    }
    if (mode_available(quorvex_mode) &&
        menu_handle_command(str, quorvex_mode->commands, quorvex_mode->commands_nb)) {
        return;
    }
    if (quorvex_full &&
        menu_handle_command(str, quorvex_global_full_commands, quorvex_global_full_commands_nb)) {
        return;
    }
    if (menu_handle_command(str, quorvex_global_commands, quorvex_global_commands_nb)) {
        return;
    }
    if (menu_handle_command(str, menu_commands, sizeof(menu_commands) / sizeof(menu_commands[0]))) {
        return;
    }
    printf("command not recognized. enter help to list commands\n");
}

static void command_help(void*) {
    printf("available commands:\n");
    menu_print_commands(menu_commands, sizeof(menu_commands) / sizeof(menu_commands[0]));
    menu_print_commands(quorvex_global_commands, quorvex_global_commands_nb);
    if (quorvex_full) {
        menu_print_commands(quorvex_global_full_commands, quorvex_global_full_commands_nb);
    }
    if (mode_available(quorvex_mode)) {
        menu_print_commands(quorvex_mode->commands, quorvex_mode->commands_nb);
    }
}

static void command_mode(void* argument) {
    const char* name = static_cast<const char*>(argument);
    if (name == nullptr || name[0] == '\0') {
        printf("available modes:\n");
        for (const quorvex_mode_t* mode : quorvex_modes) {
            if (mode_available(mode)) {
                printf("%s\t%s\n", mode->name, mode->description);
            }
        }
        return;
    }
    for (const quorvex_mode_t* mode : quorvex_modes) {
        if (strcmp(name, mode->name) != 0) {
            continue;
        }
        if (!mode_available(mode)) {
            printf("mode only available for Quorvex full\n");
            return;
        }
        switch_mode(mode);
        return;
    }
    printf("unknown mode: %s\n", name);
}

static void command_quit(void*) {
    switch_mode(nullptr);
}

static void command_reset(void*) {
    // A reset cuts the transmitter mid-frame: the host would see the rest of the answer lost and
    // a stray byte before the next banner.
    uart_flush();
    // The USB host gets what it still reads, then sees the adapter leave rather than stop answering.
    usb_cdcacm_detach();
    scb_reset_system();
}

// The start-up screen: product, flavour, hardware version, firmware date and web address.
static void show_splash(void) {
    char text[20];
    const uint8_t h10 = fonts[FONT_MIREL10].height;
    const uint8_t w8 = fonts[FONT_MIREL8].width;
    snprintf(text, sizeof(text), "Quorvex");
    quorvex_oled_text_left(text);
    snprintf(text, sizeof(text), "fl: %s", flavour_name());
    quorvex_oled_text_pos(1, uint8_t(18 + h10), FONT_MIREL10, text);
    snprintf(text, sizeof(text), "hw: %c", quorvex_version);
    quorvex_oled_text_pos(1, uint8_t(20 + 2 * h10), FONT_MIREL10, text);
    snprintf(text, sizeof(text), "fw: %04u-%02u-%02u\n", uint32_t(FIRMWARE_YEAR), uint32_t(FIRMWARE_MONTH),
             uint32_t(FIRMWARE_DAY));
    quorvex_oled_text_pos(1, uint8_t(22 + 3 * h10), FONT_MIREL10, text);
    const size_t n = snprintf(text, sizeof(text), "quorvex.example");
    quorvex_oled_text_pos(uint8_t((127 - n * (w8 + 1)) / 2), 63, FONT_MIREL8, text);
    quorvex_oled_update();
}

} // namespace qx

int main(void) {
    using namespace qx;
    rcc_clock_setup_in_hse_8mhz_out_72mhz();
    board_setup();
    uart_setup();
    quorvex_setup();
    usb_cdcacm_setup();

    printf("\nwelcome to \x1b[32mQuor\x1b[35mvex\x1b[0m (%s)\n", flavour_name());
    terminal_prefix = const_cast<char*>("QX");
    terminal_process = process_command;
    terminal_setup();

    sleep_ms(10);
    quorvex_oled_setup();
    quorvex_oled_clear();
    show_splash();
    sleep_ms(500);
    quorvex_oled_clear();

    switch_mode(nullptr);

    bool handled = false;
    for (;;) {
        if (user_input_available) {
            const char c = user_input_get();
            if (c == 0x04) {
                printf("quit\n");
                switch_mode(nullptr);
            } else {
                terminal_send(c);
            }
            handled = true;
            continue;
        }
        // After a pass that handled a character, one more pass before sleeping.
        if (!handled) {
            cm_sleep_unless([] { return user_input_available; });
        }
        handled = false;
    }
}
