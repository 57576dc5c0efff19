// The generic serial engine built natively on the register window: binding, the settings dialogue,
// the port configuration and release as register contents, the action handler, the byte operations
// and the streaming commands, with scripted keys and received words.
#include "lib/quorvex_uart_generic.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/print.hpp"
#include "platform/gpio.hpp"
#include "platform/nvic.hpp"
#include "platform/usart.hpp"
#include "tests/unit/console.hpp"
#include "tests/unit/fake_board.hpp"

namespace {

using namespace qx;
using qx_test::fake_board;
using qx_test::fake_receive;
using qx_test::fake_usart;
using qx_test::reg;
using qx_test::take_console;
using qx_test::type_keys;

// Shared by the four hooks below. SetUp empties it, and tests that check several calls clear it
// between them, because the hooks only append.
std::string hooks; // the transceiver hooks in the order they were called
void tx_pre() {
    hooks += "T+";
}
void tx_post() {
    hooks += "T-";
}
void rx_pre() {
    hooks += "R+";
}
void rx_post() {
    hooks += "R-";
}

// A port shaped like the I/O connector's UART: drive modes and flow control.
constexpr quorvex_uart_generic_specific_t UART_PORT = {
    USART3,       RCC_USART3,   RST_USART3, true,           GPIOB,        GPIO10,  RCC_GPIOB,
    nullptr,      nullptr,      GPIOB,      GPIO11,         RCC_GPIOB,    nullptr, nullptr,
    true,         GPIOB,        GPIO14,     RCC_GPIOB,      GPIOB,        GPIO13,  RCC_GPIOB,
    TIM2,         RCC_TIM2,     GPIOA,      RCC_GPIOA,      GPIO3,        TIM_IC4, TIM_IC_IN_TI4,
    TIM_SR_CC4IF, TIM_SR_CC4OF, nullptr,    TIM_DIER_CC4IE, NVIC_TIM2_IRQ};
// Flow control but no drive modes (RS-232).
constexpr quorvex_uart_generic_specific_t RS232_PORT = [] {
    // The RS-232 record starts as a copy of UART_PORT, so fields not assigned here, such as the
    // timer and its interrupt, stay those of UART_PORT. A change there reaches this port and the
    // RS-485 one derived from it.
    quorvex_uart_generic_specific_t p = UART_PORT;
    p.usart = USART2;
    p.usart_rcc = RCC_USART2;
    p.usart_rst = RST_USART2;
    p.multidrive = false;
    p.tx_port = p.rx_port = p.rts_port = p.cts_port = GPIOA;
    p.tx_pin = GPIO2;
    p.rx_pin = GPIO3;
    p.rts_pin = GPIO1;
    p.cts_pin = GPIO0;
    p.tx_rcc = p.rx_rcc = p.rts_rcc = p.cts_rcc = RCC_GPIOA;
    return p;
}();
// Neither, with transceiver hooks (RS-485).
constexpr quorvex_uart_generic_specific_t RS485_PORT = [] {
    quorvex_uart_generic_specific_t p = RS232_PORT;
    p.hwflowctl = false;
    p.rts_port = p.cts_port = 0;
    p.rts_pin = p.cts_pin = 0;
    // A zero clock identifier stands for an absent line. configure refuses it for RTS or CTS when
    // hwflowctl is set, so the two are cleared together with the flag.
    p.rts_rcc = p.cts_rcc = rcc_periph_clken(0);
    p.tx_pre = tx_pre;
    p.tx_post = tx_post;
    p.rx_pre = rx_pre;
    p.rx_post = rx_post;
    return p;
}();

// MODE and CNF of one pin, as the port's configuration register holds them.
uint32_t pin_config(uint32_t port, uint16_t pin) {
    // The pin is a one-bit mask and must not be zero, for which __builtin_ctz is undefined. GPIO10
    // gives n = 10, so the register at offset 0x04 is read and shifted right by (10 % 8) * 4 = 8
    // bits.
    const unsigned n = unsigned(__builtin_ctz(pin));
    const uint32_t cr = reg(port + (n < 8 ? 0x00 : 0x04));
    return (cr >> ((n % 8) * 4)) & 0xF;
}
// Packs the two fields in the order pin_config returns them, CNF in bits 2 and 3 and MODE in bits
// 0 and 1, so the constants below compare directly with its result.
constexpr uint32_t config(uint8_t mode, uint8_t cnf) {
    return uint32_t(cnf << 2) | mode;
}
constexpr uint32_t AF_PUSHPULL_10 = config(GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL);
constexpr uint32_t AF_OPENDRAIN_10 = config(GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN);
constexpr uint32_t INPUT_PULL = config(GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN);
// Not zero: floating input is CNF 1 with MODE 0, so the value is 4. A pin nobody configured reads
// 0 on the freshly reset fake board, which lets the tests tell a released pin from an untouched
// one.
constexpr uint32_t INPUT_FLOAT = config(GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT);

constexpr uint32_t RCC_APB1ENR = 0x4002101C;
constexpr uint32_t RCC_APB2ENR = 0x40021018;
// Returns a reference, so tests use it both to check a register and to plant a value in it. The
// offsets used here are 0x00 for SR, 0x08 for BRR, 0x0C for CR1, 0x10 for CR2 and 0x14 for CR3.
volatile uint32_t& usart_reg(uint32_t usart, uint32_t offset) {
    return reg(usart + offset);
}

// Gives each test a reset fake board and the same engine settings, and holds the prompt pointer
// between dialogue steps. The settings are globals that the dialogue overwrites, so without SetUp
// the answers of one test would become the defaults of the next.
class SerialEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, which would
        // otherwise access unmapped addresses.
        if (!qx_test::fake_board_reset()) {
            GTEST_SKIP() << "the peripheral address window cannot be mapped";
        }
        // The bus clocks feed the baud rate divider. USART2 and USART3 both hang on APB1, so 36
        // MHz is the figure behind the BRR value expected below.
        rcc_apb1_frequency = 36000000;
        rcc_apb2_frequency = 72000000;
        // These values are the bracketed defaults in the expected prompts: 115200, 8, parity
        // choice 1, stop bits choice 2 and flow control choice 1. Drive on with pull-up off is
        // drive mode choice 1.
        quorvex_uart_generic_baudrate = 115200;
        quorvex_uart_generic_databits = 8;
        quorvex_uart_generic_parity = USART_ENHANCED_PARITY_NONE;
        quorvex_uart_generic_stopbits = USART_STOPBITS_1;
        quorvex_uart_generic_hwflowctl = false;
        quorvex_uart_generic_drive = true;
        quorvex_uart_generic_pullup = false;
        quorvex_uart_generic_specific = nullptr;
        hooks.clear();
        // Reading the console also empties it, so output from an earlier test cannot show up in
        // the first comparison.
        take_console();
    }
    void TearDown() override {
        // Releases a port that the test left bound, also after an ASSERT stopped it early. It has
        // to come before the board is released, since it writes USART and pin registers inside the
        // mapped window.
        quorvex_uart_generic_exit();
        qx_test::fake_board_release();
    }

    // One dialogue step; the prompt it left is in prompt().
    bool step(const char* line) { return quorvex_uart_generic_setup(&prefix_, line); }
    // The null check is needed because building a std::string from a null pointer is undefined.
    std::string prompt() const { return prefix_ ? prefix_ : ""; }

    // Binds the port and answers every question with `answers` (empty: keep the defaults).
    void configure(const quorvex_uart_generic_specific_t& port, std::vector<const char*> answers = {}) {
        // An ASSERT in this helper returns from the helper only. The calling test goes on after
        // recording the failure.
        ASSERT_TRUE(quorvex_uart_generic_configure(&port));
        ASSERT_FALSE(step(nullptr));
        size_t i = 0;
        // Answers are handed out by position, and the index moves on even if one is refused, so a
        // refused answer would put the next one to the same question. With {"", "8", "4"} on
        // RS485_PORT the fourth step gets "" and ends the dialogue with i at 3.
        while (!step(i < answers.size() ? answers[i] : "")) {
            ASSERT_LT(++i, 10u) << "the dialogue does not end";
        }
        // Drops the choice lists and any messages, so that tests compare only what their own calls
        // print.
        take_console();
    }

    // The engine sets this through its address at each step. The fixture only reads it and never
    // frees it.
    char* prefix_ = nullptr;
};

// --- binding ---------------------------------------------------------------------------------

TEST_F(SerialEngine, configure_refuses_records_that_cannot_work_and_unbinds) {
    const struct {
        const char* what;
        // The lambdas capture nothing and so convert to plain function pointers. Each one breaks a
        // single field of an otherwise working record, so a refusal can be traced to that field.
        void (*spoil)(quorvex_uart_generic_specific_t&);
    } cases[] = {
        {"no usart", [](quorvex_uart_generic_specific_t& p) { p.usart = 0; }},
        {"no usart clock", [](quorvex_uart_generic_specific_t& p) { p.usart_rcc = rcc_periph_clken(0); }},
        {"no usart reset", [](quorvex_uart_generic_specific_t& p) { p.usart_rst = rcc_periph_rst(0); }},
        {"no tx clock", [](quorvex_uart_generic_specific_t& p) { p.tx_rcc = rcc_periph_clken(0); }},
        {"no rx clock", [](quorvex_uart_generic_specific_t& p) { p.rx_rcc = rcc_periph_clken(0); }},
        {"flow without rts", [](quorvex_uart_generic_specific_t& p) { p.rts_rcc = rcc_periph_clken(0); }},
        {"flow without cts", [](quorvex_uart_generic_specific_t& p) { p.cts_rcc = rcc_periph_clken(0); }},
        {"timer without clock",
         [](quorvex_uart_generic_specific_t& p) { p.timer_rcc = rcc_periph_clken(0); }},
        {"timer without pin clock",
         [](quorvex_uart_generic_specific_t& p) { p.timer_port_rcc = rcc_periph_clken(0); }},
        {"timer on another interrupt", [](quorvex_uart_generic_specific_t& p) { p.timer_nvic_irq = 37; }},
    };
    for (const auto& c : cases) {
        // Binding a good record first makes the null check below meaningful: it shows that a
        // refusal drops the existing binding, not just that nothing was bound.
        ASSERT_TRUE(quorvex_uart_generic_configure(&UART_PORT));
        quorvex_uart_generic_specific_t spoiled = UART_PORT;
        c.spoil(spoiled);
        EXPECT_FALSE(quorvex_uart_generic_configure(&spoiled)) << c.what;
        EXPECT_EQ(quorvex_uart_generic_specific, nullptr) << c.what;
        // Unbound: the setup completes at once and asks nothing.
        EXPECT_TRUE(step(nullptr)) << c.what;
    }
    EXPECT_FALSE(quorvex_uart_generic_configure(nullptr));
    // Without flow control the RTS/CTS fields are not needed; without a timer neither are its own.
    quorvex_uart_generic_specific_t no_timer = RS485_PORT;
    // A timer of 0 means the port has none. Its clock and interrupt are then not checked, although
    // the same zero clock is refused above while the timer is set.
    no_timer.timer = 0;
    no_timer.timer_rcc = rcc_periph_clken(0);
    no_timer.timer_nvic_irq = 0;
    EXPECT_TRUE(quorvex_uart_generic_configure(&RS485_PORT));
    EXPECT_TRUE(quorvex_uart_generic_configure(&no_timer));
    // The interrupt number is not matched against the timer of the record: the timer stays TIM2
    // here, yet all four numbers bind, while 37 is refused above.
    for (uint32_t irq : {28u, 29u, 30u, 50u}) {
        quorvex_uart_generic_specific_t p = UART_PORT;
        p.timer_nvic_irq = irq;
        EXPECT_TRUE(quorvex_uart_generic_configure(&p)) << irq;
    }
}

// --- the dialogue ----------------------------------------------------------------------------

TEST_F(SerialEngine, dialogue_of_each_port_asks_its_questions) {
    const std::string parity = "1) none\r\n2) even\r\n3) odd\r\n4) mark\r\n5) space\r\n";
    const std::string stop = "1) 0.5\r\n2) 1\r\n3) 1.5\r\n4) 2\r\n";
    const std::string flow = "1) no flow control\r\n2) RTS/CTS hardware flow control\r\n";
    const std::string drive =
        "1) push-pull (3.3V)\r\n2) open-drain, with embedded pull-up resistors (2kO)\r\n"
        "3) open-drain, with external pull-up resistors\r\n";
    const struct {
        const quorvex_uart_generic_specific_t* port;
        std::vector<std::pair<std::string, std::string>> questions; // printed list, prompt
    } ports[] = {
        {&UART_PORT,
         {{"", "baud rate in bps (1200-2000000) [115200]"},
          {"", "data bits (5-8) [8]"},
          {parity, "parity (1,2,3,4,5) [1]"},
          {stop, "stop bits (1,2,3,4) [2]"},
          {flow, "flow control (1,2) [1]"},
          {drive, "drive mode (1,2,3) [1]"}}},
        {&RS232_PORT,
         {{"", "baud rate in bps (1200-2000000) [115200]"},
          {"", "data bits (5-8) [8]"},
          {parity, "parity (1,2,3,4,5) [1]"},
          {stop, "stop bits (1,2,3,4) [2]"},
          {flow, "flow control (1,2) [1]"}}},
        {&RS485_PORT,
         {{"", "baud rate in bps (1200-2000000) [115200]"},
          {"", "data bits (5-8) [8]"},
          {parity, "parity (1,2,3,4,5) [1]"},
          {stop, "stop bits (1,2,3,4) [2]"}}},
    };
    for (const auto& p : ports) {
        ASSERT_TRUE(quorvex_uart_generic_configure(p.port));
        for (size_t i = 0; i < p.questions.size(); ++i) {
            // One step both answers a question and puts the next, so the list and prompt checked
            // for question i come from the answer to question i - 1. The first comes from the null
            // line that starts the dialogue.
            EXPECT_FALSE(step(i == 0 ? nullptr : ""));
            EXPECT_EQ(take_console(), p.questions[i].first);
            EXPECT_EQ(prompt(), p.questions[i].second);
        }
        // The answer to the last question is the step that returns true. By then the list has been
        // read from the console, so this also shows that finishing with the defaults prints
        // nothing.
        EXPECT_TRUE(step("")) << "the last question ends the dialogue";
        EXPECT_EQ(take_console(), "");
        quorvex_uart_generic_exit();
    }
}

// Walks through all six questions, trying the bad answers of each before a good one. A refused
// answer must leave the same question open, and the accepted values must outlive the release of
// the port.
TEST_F(SerialEngine, invalid_answers_change_nothing_and_print_nothing) {
    ASSERT_TRUE(quorvex_uart_generic_configure(&UART_PORT));
    step(nullptr);
    // One row per question, in dialogue order. The baud rate is read as a leading number, so
    // "+1199" fails for its range and not for its sign. The other questions take a single
    // character and nothing around it: "55", " 7" and "7 " are refused though they contain valid
    // digits.
    const std::vector<std::vector<const char*>> refused = {
        {"1199", "2000001", "abc", "0", "-9600", "99999999999", "+1199", "x1200"},
        {"9", "4", "10", "55", "x", " 7", "7 ", "0"},
        {"0", "6", "11", "e", " 1"},
        {"0", "5", "22", "2 "},
        {"0", "3", "12", "y"},
        {"0", "4", "13", "-1"},
    };
    // The baud answer shows what that question tolerates: a leading blank, a plus sign and
    // trailing text still give 4800. The menu answers select odd parity, 1.5 stop bits, RTS/CTS
    // and open-drain with external pull-ups.
    const char* accepted[] = {" +4800 bps", "6", "3", "3", "2", "3"};
    for (size_t q = 0; q < refused.size(); ++q) {
        const std::string question = prompt();
        // Kept to compare the pointer as well as the text: after a refusal the engine must leave
        // the prompt it has, not build an equal one.
        const char* const shown = prefix_;
        for (const char* bad : refused[q]) {
            EXPECT_FALSE(step(bad)) << bad;
            EXPECT_EQ(prefix_, shown) << bad;
            EXPECT_EQ(prompt(), question) << bad;
            EXPECT_EQ(take_console(), "") << bad;
        }
        const bool done = step(accepted[q]);
        // Only the sixth accepted answer may end the dialogue: q is 5 there and q + 1 equals the
        // six rows.
        EXPECT_EQ(done, q + 1 == refused.size()) << accepted[q];
        take_console();
    }
    EXPECT_EQ(quorvex_uart_generic_baudrate, 4800u);
    EXPECT_EQ(quorvex_uart_generic_databits, 6);
    EXPECT_EQ(quorvex_uart_generic_parity, USART_ENHANCED_PARITY_ODD);
    EXPECT_EQ(quorvex_uart_generic_stopbits, USART_STOPBITS_1_5);
    EXPECT_TRUE(quorvex_uart_generic_hwflowctl);
    EXPECT_FALSE(quorvex_uart_generic_drive);
    EXPECT_FALSE(quorvex_uart_generic_pullup);
    // They are the defaults of the next dialogue, on any port.
    quorvex_uart_generic_exit();
    ASSERT_TRUE(quorvex_uart_generic_configure(&RS232_PORT));
    step(nullptr);
    // The brackets now show the earlier answers as menu positions: odd parity is 3, 1.5 stop bits
    // is 3 and RTS/CTS is 2.
    EXPECT_EQ(prompt(), "baud rate in bps (1200-2000000) [4800]");
    step("");
    EXPECT_EQ(prompt(), "data bits (5-8) [6]");
    step("");
    EXPECT_EQ(prompt(), "parity (1,2,3,4,5) [3]");
    step("");
    EXPECT_EQ(prompt(), "stop bits (1,2,3,4) [3]");
    step("");
    EXPECT_EQ(prompt(), "flow control (1,2) [2]");
    EXPECT_TRUE(step(""));
    // A port without drive modes drives push-pull; the pull-up choice stays for the next port.
    EXPECT_TRUE(quorvex_uart_generic_drive);
}

// Moving on to the data bits prompt is the proof of acceptance, since a refused rate would leave
// the baud rate question open.
TEST_F(SerialEngine, baud_rate_limits_are_inclusive) {
    for (const char* rate : {"1200", "2000000"}) {
        ASSERT_TRUE(quorvex_uart_generic_configure(&UART_PORT));
        step(nullptr);
        EXPECT_FALSE(step(rate));
        EXPECT_EQ(prompt(), "data bits (5-8) [8]") << rate;
        EXPECT_EQ(quorvex_uart_generic_baudrate, uint32_t(atoi(rate)));
    }
}

// The null line drops the position in the dialogue but not the answers already accepted: 9600
// comes back as the default of the first question.
TEST_F(SerialEngine, a_null_line_starts_the_dialogue_again) {
    ASSERT_TRUE(quorvex_uart_generic_configure(&UART_PORT));
    step(nullptr);
    step("9600");
    step("7");
    EXPECT_EQ(prompt(), "parity (1,2,3,4,5) [1]");
    step(nullptr);
    EXPECT_EQ(prompt(), "baud rate in bps (1200-2000000) [9600]");
}

// --- port configuration and release ---------------------------------------------------------

TEST_F(SerialEngine, push_pull_configuration_in_registers) {
    // In dialogue order: 9600 baud, 7 data bits, even parity, 2 stop bits (choice 4), RTS/CTS and
    // push-pull.
    configure(UART_PORT, {"9600", "7", "2", "4", "2", "1"});
    EXPECT_TRUE(reg(RCC_APB2ENR) & 1u) << "AFIO clock";
    EXPECT_TRUE(reg(RCC_APB2ENR) & (1u << 3)) << "GPIOB clock";
    EXPECT_TRUE(reg(RCC_APB1ENR) & (1u << 18)) << "USART3 clock";
    // 36000000 / 9600 is 3750, the divider in sixteenths as BRR holds it.
    EXPECT_EQ(usart_reg(USART3, 0x08), 36000000u / 9600u) << "BRR";
    const uint32_t cr1 = usart_reg(USART3, 0x0C);
    EXPECT_EQ(cr1 & (USART_CR1_UE | USART_CR1_TE | USART_CR1_RE), USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
    // PCE is clear although even parity was chosen: the USART does not handle parity, so the
    // parity bit travels as an ordinary data bit that the engine has to produce and check. Seven
    // data bits plus that one make 8, so M stays clear too.
    EXPECT_EQ(cr1 & (USART_CR1_M | USART_CR1_PCE | USART_CR1_PS), 0u) << "7 bits with parity fit in 8";
    EXPECT_EQ(usart_reg(USART3, 0x10) & USART_CR2_STOP_MASK, USART_STOPBITS_2);
    // Comparing with the whole mask requires both the RTS and the CTS bit. A plain truth test
    // would pass with one of them.
    EXPECT_EQ(usart_reg(USART3, 0x14) & USART_FLOWCONTROL_RTS_CTS, USART_FLOWCONTROL_RTS_CTS);
    EXPECT_EQ(pin_config(GPIOB, GPIO10), AF_PUSHPULL_10);
    EXPECT_EQ(pin_config(GPIOB, GPIO11), INPUT_PULL);
    // The pin configuration says only that there is a pull. Its direction comes from the output
    // latch, which has to be checked separately, here through the set half of BSRR.
    EXPECT_TRUE(reg(GPIOB + 0x10) & GPIO13) << "the last BSRR write set the CTS latch (pull-up)";
    EXPECT_EQ(pin_config(GPIOB, GPIO14), AF_PUSHPULL_10);
    EXPECT_EQ(pin_config(GPIOB, GPIO13), INPUT_PULL);
    EXPECT_TRUE(fake_board().pullup_calls.empty());
    EXPECT_EQ(fake_board().led_offs, 1u);
}

TEST_F(SerialEngine, open_drain_configurations_and_the_embedded_pull_ups) {
    const struct {
        const char* drive;
        bool pullups;
    } cases[] = {{"2", true}, {"3", false}};
    for (const auto& c : cases) {
        // Clears the registers and the recorded pull-up calls of the previous case. It does not
        // reset the engine's settings, so the second pass starts with open-drain as its default
        // and relies on giving the drive mode explicitly.
        qx_test::fake_board_reset();
        ASSERT_TRUE(quorvex_uart_generic_configure(&UART_PORT));
        step(nullptr);
        // Keeps the defaults of the first five questions, leaving the drive mode as the sixth and
        // last.
        for (int i = 0; i < 5; ++i) {
            step("");
        }
        take_console();
        EXPECT_TRUE(step(c.drive));
        // Only the embedded pull-ups need a voltage from the user, so only drive mode 2 prints the
        // hint and switches them on.
        EXPECT_EQ(take_console(), c.pullups ? "use LV to set pull-up voltage\r\n" : "");
        EXPECT_EQ(fake_board().pullup_calls, c.pullups ? std::vector<bool>{true} : std::vector<bool>{});
        EXPECT_EQ(pin_config(GPIOB, GPIO10), AF_OPENDRAIN_10);
        EXPECT_EQ(pin_config(GPIOB, GPIO11), INPUT_FLOAT);
        // No flow control chosen: RTS and CTS are left alone.
        EXPECT_EQ(pin_config(GPIOB, GPIO14), 0u);
        EXPECT_EQ(usart_reg(USART3, 0x14) & USART_FLOWCONTROL_RTS_CTS, 0u);
        quorvex_uart_generic_exit();
        // Exit records a switch-off in both cases, also after drive mode 3, where the pull-ups
        // were never on.
        EXPECT_EQ(fake_board().pullup_calls.back(), false) << "leaving switches the pull-ups off";
    }
}

TEST_F(SerialEngine, nine_bit_word_for_eight_bits_with_parity) {
    // Eight data bits plus a mark parity bit (choice 4) need a 9-bit word, hence M. PCE stays
    // clear because the hardware can generate only even or odd parity.
    configure(RS485_PORT, {"", "8", "4"});
    EXPECT_TRUE(usart_reg(USART2, 0x0C) & USART_CR1_M);
    EXPECT_EQ(usart_reg(USART2, 0x0C) & USART_CR1_PCE, 0u);
}

TEST_F(SerialEngine, exit_releases_the_usart_and_the_pins_and_unbinds) {
    // Flow control is chosen so that RTS and CTS are configured too, and exit has four pins to
    // release.
    configure(UART_PORT, {"", "", "", "", "2"});
    quorvex_uart_generic_exit();
    EXPECT_EQ(usart_reg(USART3, 0x0C) & USART_CR1_UE, 0u);
    EXPECT_EQ(reg(RCC_APB1ENR) & (1u << 18), 0u) << "USART3 clock off";
    EXPECT_TRUE(reg(RCC_APB2ENR) & (1u << 3)) << "the port clock stays";
    for (uint16_t pin : {GPIO10, GPIO11, GPIO13, GPIO14}) {
        EXPECT_EQ(pin_config(GPIOB, pin), INPUT_FLOAT) << pin;
    }
    // The port was push-pull and never switched the pull-ups on. The single entry is the
    // switch-off made by exit.
    EXPECT_EQ(fake_board().pullup_calls, std::vector<bool>{false});
    EXPECT_EQ(quorvex_uart_generic_specific, nullptr);
    // With a port bound, these would send a byte and wait for a word. Unbound they must return at
    // once, without sending or printing.
    quorvex_uart_generic_write(0x41);
    quorvex_uart_generic_read();
    EXPECT_TRUE(fake_usart(USART3).sent.empty());
    EXPECT_EQ(take_console(), "") << "unbound operations do nothing";
}

TEST_F(SerialEngine, exit_in_the_middle_of_the_dialogue_leaves_the_unclocked_usart_alone) {
    ASSERT_TRUE(quorvex_uart_generic_configure(&UART_PORT));
    step(nullptr);
    step("9600");
    // A marker in CR1 makes any write by exit visible. The dialogue was left at the data bits
    // question, so the port has not been configured and the USART clock, cleared on the next line,
    // counts as off.
    usart_reg(USART3, 0x0C) = 0xA5A5;
    reg(RCC_APB1ENR) = 0;
    quorvex_uart_generic_exit();
    EXPECT_EQ(usart_reg(USART3, 0x0C), 0xA5A5u) << "CR1 of a USART whose clock is off";
    EXPECT_EQ(pin_config(GPIOB, GPIO10), INPUT_FLOAT) << "the pins are released all the same";
    EXPECT_EQ(quorvex_uart_generic_specific, nullptr);
}

// --- actions ---------------------------------------------------------------------------------

TEST_F(SerialEngine, action_judgement) {
    configure(UART_PORT);
    // The last argument false asks for judgement only. A quoted string may contain the other kind
    // of quote, and an empty action is fine.
    const char* valid[] = {"",      "r",      "u",   "m",     "0",   "7",      "255",        "300",
                           "0x1ff", "x1F",    "xaB", "0b101", "b0",  "012",    "00",         "00x1",
                           "'a'",   "\"ab\"", "''",  "\"\"",  "' '", "'a\"b'", "99999999999"};
    // Prefixes are lower case and need at least one digit, so "0X12", "x" and "0x" fail, and "b2"
    // has no binary digit. Quotes must close with the kind that opened them. Letter actions stand
    // alone: "r1" fails because a count comes in through the repetition argument. Blanks are not
    // skipped here either.
    const char* invalid[] = {"0X12", "x",  "b",  "0y", "'",  "\"", "'a", "'a\"", "12a", "rr",
                             "r1",   "b2", "xg", "0-", "-1", "+1", " r", "U",    "M",   "0x"};
    for (const char* a : valid) {
        EXPECT_TRUE(quorvex_uart_generic_action(a, 1, false)) << a;
    }
    for (const char* a : invalid) {
        EXPECT_FALSE(quorvex_uart_generic_action(a, 1, false)) << a;
    }
    EXPECT_TRUE(quorvex_uart_generic_action(nullptr, 1, false));
    EXPECT_TRUE(fake_usart(USART3).sent.empty()) << "judging touches nothing";
    EXPECT_EQ(fake_board().slept_us, 0u);
    EXPECT_EQ(take_console(), "");
}

TEST_F(SerialEngine, performed_values_are_cut_to_eight_bits_and_repeated) {
    configure(UART_PORT);
    const struct {
        const char* action;
        uint32_t repetition;
        std::vector<uint8_t> sent;
    } cases[] = {
        {"0x1ff", 1, {0xff}},
        {"300", 1, {0x2c}},
        {"0b101", 1, {0x05}},
        {"012", 1, {12}},
        {"00", 1, {0}},
        {"'ab'", 2, {'a', 'b', 'a', 'b'}},
        {"x41", 3, {0x41, 0x41, 0x41}},
        {"65", 0, {}},
        {"''", 5, {}},
        {"99999999999", 1, {0xff}},
    };
    for (const auto& c : cases) {
        // The fake keeps all words sent, so each case starts from an empty list.
        fake_usart(USART3).sent.clear();
        EXPECT_TRUE(quorvex_uart_generic_action(c.action, c.repetition, true)) << c.action;
        std::vector<uint8_t> sent;
        for (uint16_t w : fake_usart(USART3).sent) {
            sent.push_back(uint8_t(w));
        }
        EXPECT_EQ(sent, c.sent) << c.action;
    }
    take_console();
    // Performed apart from the table to check the report of a single byte, after the reports of
    // the table were dropped.
    quorvex_uart_generic_action("0x41", 1, true);
    EXPECT_EQ(take_console(), "write: 'A'/0x41\r\n");
    // The pulses add up over the whole test: five single bytes, 4 for 'ab' twice, 3 for x41, none
    // for the zero repetition and the empty string, 1 for the long number and 1 for the last call
    // make 14.
    EXPECT_EQ(fake_board().led_pulses, 14u) << "one pulse per byte written";
}

TEST_F(SerialEngine, waits_print_and_sleep_and_a_key_cuts_them) {
    configure(UART_PORT);
    EXPECT_TRUE(quorvex_uart_generic_action("u", 300, true));
    EXPECT_TRUE(quorvex_uart_generic_action("m", 20, true));
    EXPECT_EQ(take_console(), "wait for 300 us\r\nwait for 20 ms\r\n");
    // 300 us plus 20 ms, which is 20000 us.
    EXPECT_EQ(fake_board().slept_us, 20300u);
    fake_board().slept_us = 0;
    type_keys("k");
    // The key is already waiting, so the wait may last one millisecond at most, however long the
    // requested time is.
    EXPECT_FALSE(quorvex_uart_generic_action("m", 2000000000, true)) << "the key ends the action string";
    EXPECT_LE(fake_board().slept_us, 1000u);
    // The wait only notices the key and leaves it in the queue, unlike write and read, which
    // consume the key that interrupts them.
    EXPECT_EQ(qx_test::keys_waiting(), 1u) << "the command takes the key";
}

TEST_F(SerialEngine, write_reports_and_a_held_line_lets_a_key_out) {
    configure(UART_PORT, {"", "", "", "", "2"});
    quorvex_uart_generic_write('A');
    EXPECT_EQ(take_console(), "write: 'A'/0x41\r\n");
    ASSERT_EQ(fake_usart(USART3).sent.size(), 1u);
    // CTS held: TXE never comes; a key ends the wait, nothing is sent or printed, the key is taken.
    usart_reg(USART3, 0x00) = 0;
    type_keys("k");
    quorvex_uart_generic_write('B');
    EXPECT_EQ(fake_usart(USART3).sent.size(), 1u);
    EXPECT_EQ(take_console(), "");
    EXPECT_EQ(qx_test::keys_waiting(), 0u);
}

TEST_F(SerialEngine, read_reports_the_first_error_that_applies) {
    // Eight data bits with even parity put the parity bit in bit 8. 0x41 has two ones, so its
    // parity bit is 0: word 0x041 is correct and 0x141 is a parity error.
    configure(UART_PORT, {"", "8", "2"});
    const struct {
        uint16_t word;
        uint32_t errors;
        std::string line;
    } cases[] = {
        {0x041, 0, "read: 'A'/0x41(no error)\r\n"},
        {0x141, 0, "read: 'A'/0x41(parity error)\r\n"},
        {0x141, USART_SR_FE, "read: 'A'/0x41(framing error)\r\n"},
        {0x141, USART_SR_FE | USART_SR_NE, "read: 'A'/0x41(noise error)\r\n"},
        {0x042, USART_SR_ORE, "read: 'B'/0x42(no error)\r\n"},
    };
    // The table fixes the precedence: noise hides framing, and framing hides parity. An overrun is
    // not reported at all, so 0x42 with ORE set still reads as no error.
    for (const auto& c : cases) {
        fake_receive(USART3, {c.word, c.errors});
        quorvex_uart_generic_read();
        EXPECT_EQ(take_console(), c.line);
    }
    // A key while nothing arrives: the line is just the prompt.
    type_keys("k");
    quorvex_uart_generic_read();
    EXPECT_EQ(take_console(), "read: \r\n");
    EXPECT_EQ(qx_test::keys_waiting(), 0u);
}

// --- commands --------------------------------------------------------------------------------

TEST_F(SerialEngine, action_command_checks_the_whole_string_first) {
    configure(UART_PORT);
    // The first action is valid and the second is not, because of the capital X. Had the command
    // performed actions while checking them, 0x41 would have been sent.
    char bad[] = "0x41 0X12";
    quorvex_uart_generic_command_actions(bad);
    EXPECT_EQ(take_console(), "malformed action(s)\r\n");
    EXPECT_TRUE(fake_usart(USART3).sent.empty()) << "nothing of a malformed string is performed";
    char good[] = "0x41 'b'";
    quorvex_uart_generic_command_actions(good);
    EXPECT_EQ(take_console(), "press any key to exit\r\nwrite: 'A'/0x41\r\nwrite: 'b'/0x62\r\n");
    quorvex_uart_generic_command_actions(nullptr);
    // A null string asks for the help. The comparison covers its 44-character heading, not the
    // list that follows.
    EXPECT_EQ(take_console().substr(0, 44), "available actions (separated by space or ,):");
}

TEST_F(SerialEngine, transmit_keeps_the_driver_on_for_the_whole_text) {
    configure(RS485_PORT);
    char text[] = "abc";
    quorvex_uart_generic_command_transmit(text);
    EXPECT_EQ(take_console(), "press any key to exit\r\nabc\r\n");
    // One pair of hooks for three bytes: releasing the driver between bytes would give a pair for
    // each.
    EXPECT_EQ(hooks, "T+T-");
    ASSERT_EQ(fake_usart(USART2).sent.size(), 3u);
    EXPECT_EQ(fake_usart(USART2).sent[2] & 0xFF, 'c');
    hooks.clear();
    quorvex_uart_generic_command_transmit(nullptr);
    EXPECT_EQ(take_console(), "press any key to exit\r\n\r\n") << "CR LF is sent and shown, no extra newline";
    // Three bytes from the first text plus CR and LF, as the list of sent words was not cleared in
    // between.
    EXPECT_EQ(fake_usart(USART2).sent.size(), 5u);
    EXPECT_EQ(hooks, "T+T-");
}

TEST_F(SerialEngine, receive_forms_and_a_malformed_argument) {
    configure(RS485_PORT);
    const struct {
        const char* argument;
        std::string shown;
    } forms[] = {
        {nullptr, "Hi"},
        {"", "Hi"},
        {"h", "48 69 "},
        {"hex", "48 69 "},
        {"b", "01001000 01101001 "},
        {"bin", "01001000 01101001 "},
    };
    for (const auto& f : forms) {
        hooks.clear();
        fake_receive(USART2, {'H'});
        fake_receive(USART2, {'i'});
        // The key arrives once the last queued word has been taken. It ends the command, which
        // would otherwise go on waiting for words, and typing it beforehand could end it too
        // early.
        fake_usart(USART2).keys_after_last_word.assign(1, 'k');
        // The forms are string literals passed through a const_cast, so the command must not write
        // to its argument.
        quorvex_uart_generic_command_receive(const_cast<char*>(f.argument));
        const std::string expected = std::string("press any key to exit\r\n").append(f.shown).append("\r\n");
        EXPECT_EQ(take_console(), expected) << (f.argument ? f.argument : "null");
        EXPECT_EQ(hooks, "R+R-");
    }
    // As "%c" prints it, a NUL shows nothing in the character form.
    fake_receive(USART2, {0x00});
    fake_receive(USART2, {'A'});
    fake_usart(USART2).keys_after_last_word.assign(1, 'k');
    quorvex_uart_generic_command_receive(nullptr);
    EXPECT_EQ(take_console(), "press any key to exit\r\nA\r\n");
    hooks.clear();
    char x[] = "x";
    quorvex_uart_generic_command_receive(x);
    EXPECT_EQ(take_console(), "malformed argument\r\n");
    EXPECT_EQ(hooks, "") << "a malformed argument touches nothing";
}

TEST_F(SerialEngine, transceive_sends_keys_half_duplex_and_leaves_on_five_escapes) {
    configure(RS485_PORT);
    fake_receive(USART2, {'y'});
    // Nine keys: the two escapes before b do not count towards the five, since another key breaks
    // the run. The literal is split because the letter b is itself a hex digit and would be taken
    // into the escape sequence before it.
    type_keys("a\x1b\x1b"
              "b\x1b\x1b\x1b\x1b\x1b");
    quorvex_uart_generic_command_transceive(nullptr);
    EXPECT_EQ(take_console(), "press 5 times escape to exit\r\ny\r\n");
    std::string sent;
    for (uint16_t w : fake_usart(USART2).sent) {
        sent.push_back(char(w & 0xFF));
    }
    EXPECT_EQ(sent, "a\x1b\x1b"
                    "b\x1b\x1b\x1b\x1b")
        << "the fifth escape in a row is not sent";
    // For each key sent the receiver goes off before the driver goes on, and comes back only after
    // the driver is off, so the two never overlap.
    std::string per_key = "R-T+T-R+";
    std::string expected = "R+";
    // Eight of the nine keys are sent. The fifth escape in a row ends the command without a turn
    // of the line, leaving just the final R-.
    for (int i = 0; i < 8; ++i) {
        expected += per_key;
    }
    EXPECT_EQ(hooks, expected + "R-");
}

TEST_F(SerialEngine, error_reads_until_a_key) {
    configure(UART_PORT, {"", "7", "2"});
    fake_receive(USART3, {0x41});
    // With 7 data bits the even parity bit is bit 7. 0xC1 is 0x41 with that bit set, which makes
    // three ones and so a parity error, and the bit is cut off before the value is shown as 0x41.
    fake_receive(USART3, {0xC1});
    fake_receive(USART3, {0x00, USART_SR_FE});
    fake_usart(USART3).keys_after_last_word = "k";
    quorvex_uart_generic_command_error(nullptr);
    // The key comes in while the last word is shown: that read is the last.
    EXPECT_EQ(take_console(),
              "press any key to exit\r\nread: 'A'/0x41(no error)\r\nread: 'A'/0x41(parity error)\r\n"
              "read: ''/0x00(framing error)\r\n");
    EXPECT_EQ(qx_test::keys_waiting(), 0u);
    // A key while nothing arrives ends it too.
    type_keys("k");
    quorvex_uart_generic_command_error(nullptr);
    EXPECT_EQ(take_console(), "press any key to exit\r\nread: \r\n");
}

TEST_F(SerialEngine, commands_do_nothing_without_a_port) {
    // SetUp leaves no port bound, and these commands must return before printing even their exit
    // hint.
    char text[] = "abc";
    quorvex_uart_generic_command_transmit(text);
    quorvex_uart_generic_command_receive(nullptr);
    quorvex_uart_generic_command_transceive(nullptr);
    quorvex_uart_generic_command_error(nullptr);
    quorvex_uart_generic_command_detect(nullptr);
    EXPECT_EQ(take_console(), "");
    char x[] = "x";
    // The argument is judged before the binding, so a malformed one is reported even without a
    // port.
    quorvex_uart_generic_command_receive(x);
    EXPECT_EQ(take_console(), "malformed argument\r\n");
}

} // namespace
