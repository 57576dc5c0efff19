#include "lib/quorvex_hiz.hpp"

#include <cstring>

#include "firmware_date.hpp"
#include "global.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_global.hpp"
#include "lib/quorvex_oled.hpp"
#include "lib/uart.hpp"
#include "lib/usb_cdcacm.hpp"
#include "platform/desig.hpp"
#include "platform/rcc.hpp"
#include "platform/scb.hpp"

namespace qx {

static const menu_command_t quorvex_hiz_commands[] = {
    {'v', "version", "show hardware and firmware version", MENU_ARGUMENT_NONE, nullptr, quorvex_hiz_version},
    {'b', "bootloader", "reboot into DFU bootloader", MENU_ARGUMENT_NONE, nullptr, quorvex_hiz_bootloader},
    {'s', "self-test", "perform board self-test (optional halt on error)", MENU_ARGUMENT_STRING, "[halt]",
     quorvex_hiz_command_test_self},
    {'t', "pins-test", "perform connector pins test (optional halt on error)", MENU_ARGUMENT_STRING, "[halt]",
     quorvex_hiz_command_test_pins},
};

const quorvex_mode_t quorvex_hiz_mode = {
    .name = "hiz",
    .description = "High Impedance (Z)",
    .full_only = false,
    .setup = quorvex_hiz_setup,
    .commands = quorvex_hiz_commands,
    .commands_nb = sizeof(quorvex_hiz_commands) / sizeof(quorvex_hiz_commands[0]),
    .exit = quorvex_hiz_exit,
};

bool quorvex_hiz_setup(char** prefix, const char*) {
    *prefix = const_cast<char*>("HiZ");
    quorvex_leds_off();
    quorvex_led_blue_on();
    quorvex_oled_text_left("HiZ");
    quorvex_global_pinout_io[0] = "GND";
    quorvex_global_pinout_io[1] = "5V";
    quorvex_global_pinout_io[2] = "3V3";
    quorvex_global_pinout_io[3] = "LV";
    for (unsigned i = 4; i < 10; ++i) {
        quorvex_global_pinout_io[i] = nullptr;
    }
    if (quorvex_full) {
        quorvex_global_pinout_rscan[0] = "HV";
        for (unsigned i = 1; i < 5; ++i) {
            quorvex_global_pinout_rscan[i] = nullptr;
        }
    }
    quorvex_oled_text_pinout(quorvex_global_pinout_io, true);
    quorvex_oled_update();
    return true;
}

void quorvex_hiz_exit(void) {}

bool quorvex_hiz_test_argument(const void* argument, bool& halt) {
    const char* option = static_cast<const char*>(argument);
    halt = false;
    if (option == nullptr || option[0] == '\0') {
        return true;
    }
    if (strcmp(option, "halt") == 0) {
        halt = true;
        return true;
    }
    printf("malformed argument\n");
    return false;
}

void quorvex_hiz_test_halt_warning(void) {
    printf("WARNING: halting on error can cause hardware damages (press any key to exit halt state)\n");
}

void quorvex_hiz_test_fail(bool halt) {
    if (halt) {
        quorvex_leds_blink(0.5, 0.5);
        // The board stays exactly as the failed check left it, for probing, until a key.
        while (!user_input_available) {
        }
    } else {
        printf("the test procedure has been aborted for safety reasons\n");
    }
    quorvex_safe_state();
    quorvex_leds_blink(0.5, 0.5);
}

void quorvex_hiz_version(void*) {
    printf("Quorvex flavor: %s\n", quorvex_full ? "full" : "light");
    printf("hardware version: %c\n", quorvex_version);
    printf("firmware date: %04u-%02u-%02u\n", uint32_t(FIRMWARE_YEAR), uint32_t(FIRMWARE_MONTH),
           uint32_t(FIRMWARE_DAY));
    uint32_t id[3];
    desig_get_unique_id(id);
    printf("device ID: %08x%08x%08x\n", id[0], id[1], id[2]);
}

void quorvex_hiz_bootloader(void*) {
    // The reset would cut the echo of this command in the middle of a frame, and leave the USB
    // host talking to a device that no longer answers: both consoles finish first, and USB
    // disconnects so the host sees the adapter leave.
    uart_flush();
    usb_cdcacm_detach();
    // The bootloader takes over after a core reset that finds no reset-cause flag set.
    rcc_clear_reset_flags();
    scb_reset_core();
}

} // namespace qx
