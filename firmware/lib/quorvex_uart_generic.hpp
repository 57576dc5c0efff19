#pragma once
// The one serial engine behind the UART, RS-232 and RS-485/422 modes: a port record describes the
// hardware; the engine asks for the settings, configures the USART and its pins, and offers the
// byte operations, the action handler and the serial commands. Everything on the line goes
// through the enhanced USART, so every port frames 5 to 8 data bits with any parity.
#include <cstdint>

#include "lib/menu.hpp"
#include "lib/quorvex_global.hpp"
#include "lib/usart_enhanced.hpp"
#include "platform/rcc.hpp"
#include "platform/timer.hpp"

namespace qx {

// The constant hardware record of one serial port.
struct quorvex_uart_generic_specific_t {
    uint32_t usart;             // USART1, USART2 or USART3
    rcc_periph_clken usart_rcc; // its clock
    rcc_periph_rst usart_rst;   // its reset line
    bool multidrive;            // push-pull or open-drain outputs may be chosen (false: push-pull)
    uint32_t tx_port;
    uint16_t tx_pin;
    rcc_periph_clken tx_rcc;
    void (*tx_pre)(void);  // before every transmission, may be null (e.g. line driver on)
    void (*tx_post)(void); // after every transmission, may be null
    uint32_t rx_port;
    uint16_t rx_pin;
    rcc_periph_clken rx_rcc;
    void (*rx_pre)(void);  // before every reception period, may be null (e.g. line receiver on)
    void (*rx_post)(void); // after every reception period, may be null
    bool hwflowctl;        // the port has RTS/CTS lines
    uint32_t rts_port;
    uint16_t rts_pin;
    rcc_periph_clken rts_rcc;
    uint32_t cts_port;
    uint16_t cts_pin;
    rcc_periph_clken cts_rcc;
    // Baud-rate detection: a timer capturing the received signal (timer 0 = none).
    uint32_t timer;
    rcc_periph_clken timer_rcc;
    uint32_t timer_port;
    rcc_periph_clken timer_port_rcc;
    uint16_t timer_pin;
    tim_ic_id timer_ic;
    tim_ic_input timer_ic_in_ti;
    uint32_t timer_sr_ccif;
    uint32_t timer_sr_ccof;
    volatile uint32_t* timer_ccr;
    uint32_t timer_dier_ccie;
    uint32_t timer_nvic_irq;
};

// The question the setup dialogue waits for.
enum quorvex_uart_generic_setting_t : uint8_t {
    QUORVEX_UART_SETTING_NONE = 0,
    QUORVEX_UART_SETTING_BAUDRATE = 1,
    QUORVEX_UART_SETTING_DATABITS = 2,
    QUORVEX_UART_SETTING_PARITY = 3,
    QUORVEX_UART_SETTING_STOPBITS = 4,
    QUORVEX_UART_SETTING_HWFLOWCTL = 5,
    QUORVEX_UART_SETTING_DRIVE = 6,
    QUORVEX_UART_SETTING_DONE = 7,
};

// The settings, shared by the serial modes and kept across mode switches until reset.
extern uint32_t quorvex_uart_generic_baudrate;
extern uint8_t quorvex_uart_generic_databits;
extern usart_enhanced_parity_t quorvex_uart_generic_parity;
extern uint32_t quorvex_uart_generic_stopbits;
extern bool quorvex_uart_generic_hwflowctl;
extern bool quorvex_uart_generic_drive;  // true: push-pull, false: open-drain
extern bool quorvex_uart_generic_pullup; // open-drain with the embedded pull-ups
// The bound port; null when no serial mode is active.
extern const quorvex_uart_generic_specific_t* quorvex_uart_generic_specific;

// Validates the record and binds it; false (and unbound) for a record that cannot work.
bool quorvex_uart_generic_configure(const quorvex_uart_generic_specific_t* conf);
// The setup dialogue (null line: start again); true once complete and the port configured.
// Without a bound record it completes at once.
bool quorvex_uart_generic_setup(char** prefix, const char* line);
// Releases the USART and the pins and unbinds the record.
void quorvex_uart_generic_exit(void);
// Sends one byte (a key ends the wait and drops the byte) and prints it.
void quorvex_uart_generic_write(uint8_t value);
// Waits for one word (a key ends the wait) and prints it with its error state.
void quorvex_uart_generic_read(void);
// The action handler of the serial modes: validates (perform false) or performs one action.
bool quorvex_uart_generic_action(const char* action, uint32_t repetition, bool perform);

// The command table of the three serial modes, and its handlers.
constexpr uint8_t QUORVEX_UART_GENERIC_COMMANDS_NB = 6;
extern const menu_command_t quorvex_uart_generic_commands[QUORVEX_UART_GENERIC_COMMANDS_NB];
void quorvex_uart_generic_command_actions(void* argument);
void quorvex_uart_generic_command_receive(void* argument);
void quorvex_uart_generic_command_transmit(void* argument);
void quorvex_uart_generic_command_transceive(void* argument);
void quorvex_uart_generic_command_error(void* argument);
// Measures the line's baud rate and works out its data bits and parity until a key, then offers
// to adopt what it reported last.
void quorvex_uart_generic_command_detect(void* argument);

} // namespace qx

extern "C" {
// The TIM2 interrupt (vector table): the shortest interval between falling edges while detecting.
void tim2_isr(void);
}
