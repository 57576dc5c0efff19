#pragma once
// Board-level services shared by every mode.
#include <cstddef>
#include <cstdint>

#include "lib/menu.hpp"

namespace qx {

// A mode's action handler: validates (perform false) or carries out (perform true) one action body
// with its repetition count; false rejects the action and stops the interpretation.
using quorvex_global_action_handler_t = bool (*)(const char* action, uint32_t repetition, bool perform);

// Cuts actions into bodies with optional ":count" suffixes and passes each to action_handler in turn.
// Writes NULs into actions, so a string can be interpreted only once. Returns true when every action
// parsed and every handler call returned true (an empty string too); false at the first failure, or
// when actions or action_handler is null.
bool quorvex_global_actions(char* actions, bool perform, quorvex_global_action_handler_t action_handler);
// Checks actions on a copy (the interpretation writes into its string), so they can then be performed
// on the original. True when every action is valid; otherwise prints "malformed action(s)", or that
// there was no memory for the copy (then nothing can be checked, and nothing is to be performed).
bool quorvex_global_actions_check(const char* actions, quorvex_global_action_handler_t action_handler);

// --- the board -------------------------------------------------------------------------------

// True on the full flavour (HV regulator, RS/CAN connector), false on the light one.
extern bool quorvex_full;
// Hardware version letter: '0' when unknown, 'A' + i for entry i of quorvex_version_voltages.
extern char quorvex_version;
// Expected version-pin voltage of each lettered hardware version.
extern const float quorvex_version_voltages[1];
// Signal name per I/O connector pin (slot i = pin i + 1), null for none.
extern const char* quorvex_global_pinout_io[10];
// Signal name per RS/CAN connector pin (slot i = pin i + 1), null for none; full boards only.
extern const char* quorvex_global_pinout_rscan[5];
// Scratch buffer in which a setup dialogue formats its question.
extern char quorvex_global_string[64];

// The I/O signal pin map: 13 microcontroller pins on the six I/O signal pins, in the order the
// safe state and the board tests walk them. Group g is I/O connector pin g + 4.
constexpr uint8_t QUORVEX_IO_PINS_NB = 13;
extern const char* const quorvex_io_names[QUORVEX_IO_PINS_NB];
extern const uint32_t quorvex_io_ports[QUORVEX_IO_PINS_NB];
extern const uint32_t quorvex_io_pins[QUORVEX_IO_PINS_NB];
extern const uint8_t quorvex_io_groups[QUORVEX_IO_PINS_NB];

// Board bring-up at start-up: safe state, flavour and version detection, measurement, LED timer.
void quorvex_setup(void);
// Every board control pin and connector pin back to its safe level; idempotent.
void quorvex_safe_state(void);

// --- power rails and regulators --------------------------------------------------------------

// The ADC1 channels quorvex_vreg_get measures.
constexpr uint8_t QUORVEX_VERSION_CHANNEL = 8; // PB0, hardware version pin
constexpr uint8_t QUORVEX_5V_CHANNEL = 9;      // PB1, 5 V rail
constexpr uint8_t QUORVEX_LV_CHANNEL = 11;     // PC1, LV rail (I/O pin 4)
constexpr uint8_t QUORVEX_3V3_CHANNEL = 12;    // PC2, 3.3 V rail, the ADC and DAC reference
constexpr uint8_t QUORVEX_HV_CHANNEL = 15;     // PC5, HV rail (RS/CAN pin 1)

// LV requests up to this voltage switch the rail off; above QUORVEX_LV_5V_ABOVE it is fed from 5 V.
constexpr double QUORVEX_LV_OFF_UPTO = 0.3;
constexpr double QUORVEX_LV_5V_ABOVE = 4.85;
// HV requests below this voltage switch the regulator off; the HV command's text uses it too.
constexpr double QUORVEX_HV_OFF_BELOW = 3.29;
constexpr float QUORVEX_HV_MAX = 24.0f;

// The voltage in volts on a measurement channel, NaN for a channel outside the table (or when
// the internal reference reads 0, which leaves the scale unknown).
float quorvex_vreg_get(uint8_t channel);
// Sets the LV rail (off, regulated, or the 5 V rail) and returns the LV voltage measured after
// settling; NaN, touching nothing, for a NaN voltage.
float quorvex_lv_set(float voltage);
// Sets the HV rail (off, or regulated up to 24 V) and returns the HV voltage measured after
// settling; NaN, touching nothing, on light boards or for a NaN voltage.
float quorvex_hv_set(float voltage);
// Switches the 5 V and 3.3 V outputs; true when both rails are within their ranges afterwards.
bool quorvex_vout_switch(bool on);
// Connects (on) or disconnects the embedded pull-ups to the LV rail; returns the LV voltage.
float quorvex_embedded_pullup(bool on);
// The red LED on when any power output is on, off otherwise.
void quorvex_global_power_led_update(void);

// The 12-bit DAC codes that make the regulators produce `voltage` with the DAC referenced to
// `reference` volts, clamped to the DAC's range (0 to 4095); full scale (the lowest voltage)
// when no code can be computed.
uint16_t quorvex_lv_dac_value(double voltage, double reference);
uint16_t quorvex_hv_dac_value(double voltage, double reference);

// --- LEDs (blue and red on PA8) --------------------------------------------------------------

// Steady on or off; each ends any pulse of the LED concerned (quorvex_leds_off: of both).
void quorvex_led_blue_on(void);
void quorvex_led_blue_off(void);
void quorvex_led_red_on(void);
void quorvex_led_red_off(void);
void quorvex_leds_off(void);
// Lights the blue LED for `ms` milliseconds (0: off); a new pulse restarts the count.
void quorvex_led_blue_pulse(uint32_t ms);
// Alternates the colours, blue for the fraction `duty` of each `period` (0 to 6, 0 steady);
// arguments out of range change nothing. Lasts until the next LED operation.
void quorvex_leds_blink(double period, double duty);
// TIM1 set up for the LEDs and every LED dark (part of the bring-up).
void quorvex_leds_setup(void);

// --- global commands -------------------------------------------------------------------------

// The global commands of every mode, and those of full boards only.
extern const menu_command_t* const quorvex_global_commands;
extern const uint8_t quorvex_global_commands_nb;
extern const menu_command_t* const quorvex_global_full_commands;
extern const uint8_t quorvex_global_full_commands_nb;

// Draws the connectors with the signal names of the pinout arrays.
void quorvex_global_pinout(void* argument);
// "on", "off" or nothing (read): the 5 V and 3.3 V outputs.
void quorvex_global_power(void* argument);
// Sets (double*) or reads (null) the LV rail.
void quorvex_global_lv(void* argument);
// Sets (double*) or reads (null) the HV rail; full boards only.
void quorvex_global_hv(void* argument);

} // namespace qx
