// The detect command: the baud rate from the shortest interval between two falling edges of the
// received signal (timer input capture), the data bits and parity from which frame formats stay
// consistent with the words received in a plain 8- or 9-bit frame.
#include "global.hpp"
#include "lib/print.hpp"
#include "lib/quorvex_uart_generic.hpp"
#include "lib/quorvex_uart_generic_private.hpp"
#include "platform/gpio.hpp"
#include "platform/nvic.hpp"
#include "platform/usart.hpp"

namespace qx {

constexpr uint32_t PULSE_NONE = 0xffffffff;

// Shared with tim2_isr: the shortest interval between two falling edges in timer ticks (all ones:
// none), and the flag that a new shortest one was stored. The handler only lowers the value and sets
// the flag; the main loop clears the flag and sets the value back to all ones.
static volatile uint32_t pulse_duration = PULSE_NONE;
static volatile bool pulse_flag = false;
// The handler's own: the count of the previous falling edge in the low 16 bits and the overflows
// since it in the high 16 bits; all ones: no previous edge. Set to all ones when a detection starts.
static uint32_t pulse = PULSE_NONE;

// One candidate frame format.
struct uart_configuration_t {
    uint8_t databits;
    bool databits_matching;
    bool parity_even;
    bool parity_odd;
    bool parity_mark;
    bool parity_space;
    uint8_t parity_possibilities;
};

constexpr uint8_t UART_CONFIGURATIONS_NB = 4;
constexpr uint32_t BAUDRATES[] = {1200,  1800,  2400,   4800,   9600,   19200, 38400,
                                  57600, 115200, 230400, 460800, 576000, 921600};

static void uart_configuration_reset(uart_configuration_t& configuration) {
    configuration.databits_matching = true;
    configuration.parity_even = true;
    configuration.parity_odd = true;
    configuration.parity_mark = true;
    configuration.parity_space = true;
    configuration.parity_possibilities = 4;
}

static char uart_configuration_letter(const uart_configuration_t& configuration) {
    if (configuration.parity_even) {
        return 'E';
    }
    if (configuration.parity_odd) {
        return 'O';
    }
    if (configuration.parity_space) {
        return 'S';
    }
    return 'N';
}

static usart_enhanced_parity_t parity_of_letter(char letter) {
    switch (letter) {
    case 'E':
        return USART_ENHANCED_PARITY_EVEN;
    case 'O':
        return USART_ENHANCED_PARITY_ODD;
    case 'S':
        return USART_ENHANCED_PARITY_SPACE;
    default:
        return USART_ENHANCED_PARITY_NONE;
    }
}

// Narrows one candidate with the received word (its bits above the word length read as idle line).
static void uart_configuration_judge(uart_configuration_t& configuration, uint16_t usart_data_padded) {
    const uint8_t n = configuration.databits;
    const uint8_t data = uint8_t(usart_data_padded & ((1u << n) - 1));
    const bool parity_bit = (usart_data_padded >> n) & 1;
    const bool data_even = usart_enhanced_even_parity_lut[data];
    if (data_even != !parity_bit) {
        configuration.parity_even = false;
    }
    if (data_even != parity_bit) {
        configuration.parity_odd = false;
    }
    // Mark parity is given up at once: a 1 where a parity bit would be is also a stop bit.
    configuration.parity_mark = false;
    if (parity_bit) {
        configuration.parity_space = false;
    }
    configuration.parity_possibilities = uint8_t(configuration.parity_even + configuration.parity_odd +
                                                 configuration.parity_mark + configuration.parity_space);
    // Every bit after the candidate's frame (its stop bit and the idle line after it) must be 1.
    const uint8_t length = configuration.parity_possibilities > 0 ? uint8_t(n + 1) : n;
    const uint16_t rest = uint16_t(usart_data_padded >> length);
    if (rest != uint16_t(0xffffu >> length)) {
        configuration.databits_matching = false;
    }
}

// The first standard rate within 10 % of the estimate, or the estimate itself.
static uint32_t snap_baudrate(uint32_t estimate) {
    for (uint32_t rate : BAUDRATES) {
        if (0.9 * double(rate) <= double(estimate) && double(estimate) <= 1.1 * double(rate)) {
            return rate;
        }
    }
    return estimate;
}

void quorvex_uart_generic_command_detect(void*) {
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    if (port == nullptr) {
        return;
    }
    if (port->timer == 0) {
        printf("baud rate detection not possible (no timer available)\n");
        return;
    }
    printf("the more traffic is incoming, the better the detection\n");
    printf("press any key to exit\n");
    const uint32_t usart = port->usart;
    const uint32_t timer = port->timer;

    // Raw words: 8 bits, hardware parity off and no software parity. The receiver is off while
    // its format changes (a frame may be arriving); the first pass enables it again.
    usart_disable(usart);
    usart_set_baudrate(usart, 1200);
    usart_set_databits(usart, 8);
    usart_set_stopbits(usart, USART_STOPBITS_1);
    usart_set_parity(usart, USART_PARITY_NONE);

    // In the UART mode the timer captures the RX pin through a remap: its own pin stays an input.
    if (port->timer_port != port->rx_port || port->timer_pin != port->rx_pin) {
        rcc_periph_clock_enable(port->timer_port_rcc);
        gpio_set_mode(port->timer_port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, port->timer_pin);
    }

    rcc_periph_clock_enable(port->timer_rcc);
    timer_reset(timer);
    timer_disable_counter(timer);
    timer_set_mode(timer, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    timer_set_prescaler(timer, 0);
    // The auto-reload register resets to 0 on this part, which would hold the counter: the full
    // 16-bit period makes the overflows (counted by the handler) come every 65536 ticks.
    timer_set_period(timer, 0xffff);
    timer_ic_set_input(timer, port->timer_ic, port->timer_ic_in_ti);
    timer_ic_set_filter(timer, port->timer_ic, TIM_IC_OFF);
    timer_ic_set_polarity(timer, port->timer_ic, TIM_IC_FALLING);
    timer_ic_set_prescaler(timer, port->timer_ic, TIM_IC_PSC_OFF);
    timer_ic_enable(timer, port->timer_ic);
    timer_clear_flag(timer, port->timer_sr_ccif);
    timer_enable_irq(timer, port->timer_dier_ccie);
    timer_update_on_overflow(timer);
    timer_clear_flag(timer, TIM_SR_UIF);
    timer_enable_irq(timer, TIM_DIER_UIE);
    nvic_enable_irq(uint8_t(port->timer_nvic_irq));

    pulse_duration = PULSE_NONE;
    pulse = PULSE_NONE;
    timer_enable_counter(timer);
    quorvex_uart_generic_hook(port->rx_pre);

    // In the order of preference when several qualify: 8 before 7.
    uart_configuration_t uart_configurations[UART_CONFIGURATIONS_NB] = {
        {5, true, true, true, true, true, 4},
        {6, true, true, true, true, true, 4},
        {8, true, true, true, true, true, 4},
        {7, true, true, true, true, true, 4},
    };
    uint8_t uart_configuration_valid = UART_CONFIGURATIONS_NB; // none reported yet
    char uart_configuration_parity = '?';
    // The rate the USART received the reported configuration's words with, when they last agreed
    // with it: what the offer installs. It is not the rate assumed: a restart clears that to 0,
    // and an estimate under 1200 bit/s is only named while the USART keeps its rate.
    uint32_t uart_configuration_baudrate = 0;
    uint32_t usart_baudrate = 1200; // the USART's own rate, set at the start above
    uint32_t uart_baudrate = 0;
    uint8_t uart_databits = 8;
    uint8_t rx_errors = 0;
    bool reset_state = true;

    while (!user_input_available) {
        if (reset_state) {
            for (uart_configuration_t& configuration : uart_configurations) {
                uart_configuration_reset(configuration);
            }
            usart_recv(usart);
            usart_enable(usart);
            rx_errors = 0;
        }

        reset_state = pulse_flag;
        if (pulse_flag) {
            pulse_flag = false;
            printf("u");
            const uint32_t duration = pulse_duration;
            // The shortest interval between falling edges spans two bits (a 1 then a 0).
            const uint32_t estimate = duration < 2 ? 0 : rcc_ahb_frequency / (duration / 2);
            if (estimate <= uart_baudrate + 100) {
                reset_state = false;
            } else if (estimate < 1200) {
                printf("\ndetected %u bps baud rate is lower than minimum supported 1200 bps\n", estimate);
                uart_baudrate = estimate;
                reset_state = false;
            } else {
                const uint32_t rate = snap_baudrate(estimate);
                usart_disable(usart);
                usart_set_baudrate(usart, rate);
                usart_baudrate = rate;
                printf("\nnew baud rate: %u bps\n", rate);
                uart_baudrate = rate;
            }
        }

        // One status read serves the error check and the data check: a word that arrives between
        // two reads would otherwise be taken as data with its framing error unseen (a break read as
        // a NUL). Reading the data register after the status clears FE and NE.
        const uint32_t status = usart_get_status(usart);
        if (status & (USART_SR_FE | USART_SR_NE)) {
            ++rx_errors;
            usart_recv(usart);
            if (rx_errors > 4) {
                // Frames of 8 data bits with parity break off in an 8-bit word whenever their
                // parity bit is 0: try the other word length.
                uart_databits = uart_databits == 8 ? 9 : 8;
                usart_disable(usart);
                usart_set_databits(usart, uart_databits);
                uart_baudrate = 0;
                rx_errors = 0;
                pulse_duration = PULSE_NONE;
                reset_state = true;
                printf("\nrestarting guessing because too detected error\n");
            }
        }

        if ((status & (USART_SR_FE | USART_SR_NE)) || !(status & USART_SR_RXNE)) {
            continue;
        }
        const uint16_t usart_data = usart_recv(usart);
        if (uart_baudrate == 0) {
            continue;
        }
        const uint16_t usart_data_padded = uart_databits == 8 ? uint16_t(0xff00 | (usart_data & 0xff))
                                                              : uint16_t(0xfe00 | (usart_data & 0x1ff));
        uint16_t usart_data_relevant = uart_databits == 8 ? uint16_t(usart_data & 0xff) : uint16_t(usart_data & 0x1ff);
        if (uart_configuration_valid < UART_CONFIGURATIONS_NB) {
            const uint8_t n = uart_configurations[uart_configuration_valid].databits;
            usart_data_relevant = uint16_t(usart_data & ((1u << n) - 1));
        }
        for (uart_configuration_t& configuration : uart_configurations) {
            if (configuration.databits_matching) {
                uart_configuration_judge(configuration, usart_data_padded);
            }
        }

        uint8_t chosen = UART_CONFIGURATIONS_NB;
        bool matching = false;
        for (uint8_t i = 0; i < UART_CONFIGURATIONS_NB; ++i) {
            const uart_configuration_t& configuration = uart_configurations[i];
            matching = matching || configuration.databits_matching;
            if (chosen == UART_CONFIGURATIONS_NB && configuration.databits_matching &&
                configuration.parity_possibilities <= 1) {
                chosen = i;
            }
        }
        if (chosen < UART_CONFIGURATIONS_NB) {
            const char letter = uart_configuration_letter(uart_configurations[chosen]);
            if (chosen != uart_configuration_valid || letter != uart_configuration_parity) {
                printf("\nnew UART configuration found: %u %u%c1\n", uart_baudrate,
                       uint32_t(uart_configurations[chosen].databits), letter);
                uart_configuration_valid = chosen;
                uart_configuration_parity = letter;
            }
            // Chosen again after a new rate (no new report then), the rate follows.
            uart_configuration_baudrate = usart_baudrate;
        } else if (!matching) {
            pulse_duration = PULSE_NONE;
            uart_baudrate = 0;
            reset_state = true;
        }

        if (uart_configuration_valid == UART_CONFIGURATIONS_NB) {
            printf("0b%09b\n", uint32_t(usart_data_relevant));
        } else if (uart_configurations[uart_configuration_valid].databits <= 6 || usart_data_relevant > 0x7f) {
            printf("0x%02x ", uint32_t(usart_data_relevant));
        } else {
            printf("%c", char(usart_data_relevant));
        }
    }

    user_input_get();
    printf("\n");
    quorvex_uart_generic_hook(port->rx_post);
    timer_disable_counter(timer);
    nvic_disable_irq(uint8_t(port->timer_nvic_irq));
    timer_reset(timer);
    rcc_periph_clock_disable(port->timer_rcc);

    // The offer is the configuration last reported, at the rate its words last agreed with it: a
    // restart since then cleared the rate assumed and the candidates' flags, but not the report.
    if (uart_configuration_valid < UART_CONFIGURATIONS_NB) {
        const uint8_t databits = uart_configurations[uart_configuration_valid].databits;
        printf("press y to use configuration found: %u %u%c1\n", uart_configuration_baudrate,
               uint32_t(databits), uart_configuration_parity);
        while (!user_input_available) {
        }
        if (user_input_get() == 'y') {
            quorvex_uart_generic_baudrate = uart_configuration_baudrate;
            quorvex_uart_generic_databits = databits;
            quorvex_uart_generic_parity = parity_of_letter(uart_configuration_parity);
            quorvex_uart_generic_stopbits = USART_STOPBITS_1;
        }
    }

    // Back to the settings; the receiver is off while the format changes, and left enabled.
    usart_disable(usart);
    usart_set_baudrate(usart, quorvex_uart_generic_baudrate);
    usart_enhanced_config(usart, quorvex_uart_generic_databits, quorvex_uart_generic_parity);
    usart_set_stopbits(usart, quorvex_uart_generic_stopbits);
    usart_enable(usart);
}

} // namespace qx

// The TIM2 interrupt, straight from the vector table, while a detection has its interrupts on:
// counts overflows, forgets the previous edge after an over-capture, and keeps the shortest
// interval between two falling edges.
extern "C" void tim2_isr(void) {
    using namespace qx;
    quorvex_led_blue_pulse(100);
    const quorvex_uart_generic_specific_t* port = quorvex_uart_generic_specific;
    const uint32_t timer = port->timer;
    // One reading of the flags serves the whole handler: an overflow or a capture that comes
    // while it runs stays pending for the next entry. Read flag by flag, an overflow falling
    // between the two reads would be missed for a capture made after it, which then measures an
    // interval 65536 ticks short.
    const uint32_t sr = timer_get_flags(timer);
    const bool overflow = (sr & TIM_SR_UIF) != 0;
    if (overflow) {
        timer_clear_flag(timer, TIM_SR_UIF);
    }
    if (sr & port->timer_sr_ccof) {
        timer_clear_flag(timer, port->timer_sr_ccof);
        pulse = PULSE_NONE;
    }
    const auto count_overflow = [] { pulse = pulse > PULSE_NONE - 0x10000 ? PULSE_NONE : pulse + 0x10000; };
    if (!(sr & port->timer_sr_ccif)) {
        if (overflow) {
            count_overflow();
        }
        return;
    }
    // Reading the capture register clears the capture flag.
    const uint32_t edge = *port->timer_ccr & 0xffff;
    // With both flags up, an edge captured in the upper half of the count came before the
    // overflow (the handler runs far sooner than half a period after either), one in the lower
    // half after it.
    const bool edge_first = overflow && edge >= 0x8000;
    if (overflow && !edge_first) {
        count_overflow();
    }
    if (pulse != PULSE_NONE) {
        const uint32_t interval = ((pulse & 0xffff0000) | edge) - (pulse & 0xffff);
        if (interval < pulse_duration) {
            pulse_duration = interval;
            pulse_flag = true;
        }
    }
    pulse = edge;
    if (edge_first) {
        count_overflow();
    }
}
