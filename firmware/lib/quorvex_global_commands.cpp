// The global commands: pinout, power outputs, LV rail and (full boards) HV rail.
#include <cmath>
#include <cstring>

#include "lib/print.hpp"
#include "lib/quorvex_global.hpp"
#include "platform/gpio.hpp"

namespace qx {

// Ties menu entries to their handlers and turns each request into a rail operation plus a line of
// text. A handler gets null to read, or a typed argument to act on: a string for power, a double
// for the LV and HV rails. No rail state is stored here: the control pins PB3, PB4, PA6 and PA7
// tell what is switched, and the ADC gives the voltages. The power, LV and HV handlers refresh the
// power LED last, so that it reflects the outputs after the change.
static const menu_command_t quorvex_global_commands_table[] = {
    {'p', "pinout", "show connector pinout", MENU_ARGUMENT_NONE, nullptr, quorvex_global_pinout},
    {'P', "power", "switch 3V3 and 5V power rails on/off, or read internal voltages", MENU_ARGUMENT_STRING,
     "[on|off]", quorvex_global_power},
    {'L', "LV", "set voltage on low voltage power rail (0, 0.3-4.8, 5V), or read voltage on pin",
     MENU_ARGUMENT_FLOAT, "[voltage]", quorvex_global_lv},
};
const menu_command_t* const quorvex_global_commands = quorvex_global_commands_table;
const uint8_t quorvex_global_commands_nb = sizeof(quorvex_global_commands_table) / sizeof(menu_command_t);

// A separate table, so that a menu can take these entries on full boards alone; the handler still
// checks the flavour itself.
static const menu_command_t quorvex_global_full_commands_table[] = {
    {'H', "HV", "set voltage on high voltage power rail (0, 3.3-24V), or read voltage on pin",
     MENU_ARGUMENT_FLOAT, "[voltage]", quorvex_global_hv},
};
const menu_command_t* const quorvex_global_full_commands = quorvex_global_full_commands_table;
const uint8_t quorvex_global_full_commands_nb =
    sizeof(quorvex_global_full_commands_table) / sizeof(menu_command_t);

// ": <voltage>V\n", where anything below 0.1 V counts as no voltage.
static void quorvex_global_print_voltage(float voltage) {
    // 0.07 V prints as 0.00V, and so does a slightly negative reading. NaN fails this comparison
    // and goes to the other branch.
    if (voltage < 0.1f) {
        printf("0.00V\n");
    } else {
        printf("%.2fV\n", double(voltage));
    }
}

static void quorvex_global_power_readings(void) {
    printf("5V power rail: %.2fV\n", double(quorvex_vreg_get(QUORVEX_5V_CHANNEL)));
    printf("3V3 power rail: %.2fV\n", double(quorvex_vreg_get(QUORVEX_3V3_CHANNEL)));
}

void quorvex_global_power(void* argument) {
    const char* option = static_cast<const char*>(argument);
    // A null and an empty option both mean read.
    if (option != nullptr && option[0] != '\0') {
        if (strcmp(option, "on") == 0) {
            // The result covers both rails together, so the readings are printed in either case to
            // show which one is out of range.
            if (quorvex_vout_switch(true)) {
                printf("power rails switched on\n");
            } else {
                printf("power rails switched on but malfunctioning\n");
            }
            quorvex_global_power_readings();
        } else if (strcmp(option, "off") == 0) {
            // The result is not used: it tells whether the rails are within their working ranges,
            // which does not matter once they are off.
            quorvex_vout_switch(false);
            printf("power rails switched off\n");
            printf("5V power rail: off\n");
            printf("3V3 power rail: off\n");
        } else {
            printf("option malformed: %s\n", option);
        }
    } else if (gpio_get(GPIOB, GPIO3)) {
        // PB3 high: the outputs are off, nothing to measure.
        printf("5V power rail: off\n");
        printf("3V3 power rail: off\n");
    } else {
        quorvex_global_power_readings();
    }
    // Reached from every branch, a malformed option included.
    quorvex_global_power_led_update();
}

void quorvex_global_lv(void* argument) {
    float voltage;
    if (argument == nullptr) {
        // The order matters: PB4 low means the rail is fed from 5 V, whatever PA6 says. Only with
        // PB4 high does PA6 high show the regulator as the source, and with neither a voltage on
        // the pin must come from outside.
        if (!gpio_get(GPIOB, GPIO4)) {
            printf("5V power rail used");
        } else if (gpio_get(GPIOA, GPIO6)) {
            printf("adjustable voltage regulator used");
        } else {
            printf("external voltage input");
        }
        voltage = quorvex_vreg_get(QUORVEX_LV_CHANNEL);
    } else {
        const double requested = *static_cast<const double*>(argument);
        // "nan" parses as a number that no rail can take: say so and leave the rail alone.
        if (std::isnan(requested)) {
            printf("LV rail unchanged: voltage is not a number\n");
            quorvex_global_power_led_update();
            return;
        }
        if (requested == 0) {
            printf("LV rail switched off");
        } else {
            printf("LV rail set to %.2fV", requested);
        }
        // The setter returns the voltage measured after settling, so the line shows request and
        // result side by side, such as "LV rail set to 3.30V: 3.28V".
        voltage = quorvex_lv_set(float(requested));
    }
    printf(": ");
    quorvex_global_print_voltage(voltage);
    quorvex_global_power_led_update();
}

void quorvex_global_hv(void* argument) {
    if (!quorvex_full) {
        printf("function not available on Quorvex light");
        return;
    }
    if (argument == nullptr) {
        // PA7 is active low, unlike PA6 for the LV regulator: high means off.
        printf("high voltage regulator switched %s: ", gpio_get(GPIOA, GPIO7) ? "off" : "on");
        quorvex_global_print_voltage(quorvex_vreg_get(QUORVEX_HV_CHANNEL));
    } else {
        const double requested = *static_cast<const double*>(argument);
        if (std::isnan(requested)) {
            printf("high voltage rail unchanged: voltage is not a number\n");
            quorvex_global_power_led_update();
            return;
        }
        // The text follows the action: quorvex_hv_set switches off below the same threshold,
        // compared on the same float value.
        const float voltage = float(requested);
        printf("high voltage rail ");
        // A request of 3.29 becomes a float slightly below 3.29, so it counts as under the limit
        // and reads "switched off"; comparing the double would have printed "set to 3.29V".
        if (double(voltage) < QUORVEX_HV_OFF_BELOW) {
            printf("switched off");
        } else {
            printf("set to %.2fV", requested);
        }
        printf(": ");
        // The rail changes only here, after the request has been printed; the voltage shown is the
        // one measured afterwards.
        quorvex_global_print_voltage(quorvex_hv_set(voltage));
    }
    quorvex_global_power_led_update();
}

} // namespace qx
