// Model tests of the GPIO ports and AFIO: registers poked directly, pins observed on their nets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/mcu/gpio.hpp"

namespace qxsim {
namespace {

// A port on 16 nets, each with an outside driver standing for what the board connects there.
struct PortRig {
    // The port works on raw pointers to these nets, so they are declared before it and outlive it
    // on destruction. Holding each Net by unique_ptr keeps its address fixed.
    std::array<std::unique_ptr<Net>, 16> nets;
    std::array<Net::DriverId, 16> outside{};
    std::unique_ptr<GpioPort> port;
    bool clock = true;

    explicit PortRig(unsigned index = 0) {
        std::array<Net*, 16> ptrs{};
        for (unsigned i = 0; i < 16; ++i) {
            nets[i] = std::make_unique<Net>(std::to_string(i));
            outside[i] = nets[i]->add_driver("outside");
            ptrs[i] = nets[i].get();
        }
        port = std::make_unique<GpioPort>(index, ptrs);
        // The gate is asked through the lambda, so setting clock to false in a test takes effect
        // on the next register access.
        port->set_clock_gate([this] { return clock; });
    }
    uint32_t rd(uint32_t offset) { return port->bus_read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { port->bus_write(offset, 4, value); }
    // Sets the 4-bit MODE/CNF field of one pin, keeping the others.
    void config(unsigned pin, unsigned nibble) {
        // Pins 0 to 7 are in CRL and 8 to 15 in CRH, 4 bits each: pin 11 is in CRH at shift 4 * 3
        // = 12. The read-modify-write needs the clock on, because with it off the read gives 0 and
        // the write is lost.
        const uint32_t offset = pin < 8 ? GpioPort::CRL : GpioPort::CRH;
        const unsigned shift = 4 * (pin % 8);
        wr(offset, (rd(offset) & ~(0xFu << shift)) | (nibble << shift));
    }
    Drive drive(unsigned pin) const { return port->drive_of(pin); }
};

// In each nibble the low two bits are MODE and the high two are CNF. MODE 0 means input, so 0x4
// and 0x8 are inputs, while 0xB is CNF 2 (alternate push-pull) with MODE 3. For INPUT_PULL the
// direction of the pull comes from the pin's ODR bit.
constexpr unsigned INPUT_ANALOG = 0x0, INPUT_FLOATING = 0x4, INPUT_PULL = 0x8;
constexpr unsigned OUTPUT_PP_2MHZ = 0x2, OUTPUT_OD_2MHZ = 0x6, ALTFN_PP_50MHZ = 0xB, ALTFN_OD_2MHZ = 0xE;

TEST(Gpio, reset_values_and_addresses) {
    for (unsigned index = 0; index < 5; ++index) {
        PortRig r(index);
        EXPECT_EQ(r.port->base(), 0x40010800u + 0x400u * index);
        EXPECT_EQ(r.port->name(), std::string("GPIO") + char('A' + index));
        // 0x4 in each nibble is floating input, which is why none of the 16 pins drives its net
        // after reset.
        EXPECT_EQ(r.rd(GpioPort::CRL), 0x44444444u);
        EXPECT_EQ(r.rd(GpioPort::CRH), 0x44444444u);
        EXPECT_EQ(r.rd(GpioPort::ODR), 0u);
        EXPECT_EQ(r.rd(GpioPort::LCKR), 0u);
        for (unsigned pin = 0; pin < 16; ++pin) {
            EXPECT_EQ(r.drive(pin), Drive::NONE);
        }
    }
}

TEST(Gpio, pin_drive_follows_mode) {
    // In the output rows latch and signal are opposites, so a mode that took its level from the
    // wrong one of the two would give the wrong drive. Plain outputs must follow the latch,
    // alternate functions the signal.
    struct Case {
        const char* name;
        unsigned config;
        bool latch;
        bool signal; // the connected peripheral output, for alternate-function modes
        Drive drive;
    };
    const std::vector<Case> cases = {
        {"analog", INPUT_ANALOG, true, false, Drive::NONE},
        {"floating", INPUT_FLOATING, true, false, Drive::NONE},
        {"pull-down", INPUT_PULL, false, false, Drive::PULL_DOWN},
        {"pull-up", INPUT_PULL, true, false, Drive::PULL_UP},
        {"push-pull low", OUTPUT_PP_2MHZ, false, true, Drive::LOW},
        {"push-pull high", 0x3, true, false, Drive::HIGH},
        {"open-drain low", OUTPUT_OD_2MHZ, false, true, Drive::LOW},
        {"open-drain released", 0x5, true, false, Drive::NONE},
        {"alternate push-pull high", ALTFN_PP_50MHZ, false, true, Drive::HIGH},
        {"alternate push-pull low", 0x9, true, false, Drive::LOW},
        {"alternate open-drain released", ALTFN_OD_2MHZ, false, true, Drive::NONE},
        {"alternate open-drain low", 0xF, true, false, Drive::LOW},
    };
    for (const auto& c : cases) {
        // One pin from each configuration register, so both CRL and CRH are exercised.
        for (unsigned pin : {3u, 11u}) {
            SCOPED_TRACE(std::string(c.name) + " on pin " + std::to_string(pin));
            PortRig r;
            Signal out(c.signal);
            r.port->connect_alternate(pin, &out);
            r.wr(GpioPort::ODR, c.latch ? 1u << pin : 0);
            r.config(pin, c.config);
            EXPECT_EQ(r.drive(pin), c.drive);
            EXPECT_EQ(r.port->config_of(pin), c.config);
            // pin ^ 1 flips the lowest bit: 3 gives 2 and 11 gives 10, a neighbour in the same
            // configuration register.
            EXPECT_EQ(r.drive(pin ^ 1), Drive::NONE) << "the neighbour is untouched";
        }
    }
}

TEST(Gpio, bsrr_set_wins_over_reset) {
    PortRig r;
    r.wr(GpioPort::ODR, 0x00F0);
    // The low half sets and the high half resets. From 0x00F0, pin 0 goes high and pin 4 stays
    // high, giving 0x00F1; if reset won, the result would be 0x00E0.
    r.wr(GpioPort::BSRR, 0x00110011); // pin 0: set and reset, pin 4: set and reset
    EXPECT_EQ(r.rd(GpioPort::ODR), 0x00F1u);
    r.wr(GpioPort::BSRR, 0x00600000); // reset pins 5 and 6
    EXPECT_EQ(r.rd(GpioPort::ODR), 0x0091u);
    // BRR clears the pins whose bits are 1: 0x0091 without bits 7 and 0 leaves 0x0010.
    r.wr(GpioPort::BRR, 0x0081);
    EXPECT_EQ(r.rd(GpioPort::ODR), 0x0010u);
    EXPECT_EQ(r.rd(GpioPort::BSRR), 0u) << "write-only";
    EXPECT_EQ(r.rd(GpioPort::BRR), 0u) << "write-only";
}

TEST(Gpio, halfword_write_is_repeated_across_the_word_by_the_apb_bridge) {
    PortRig r;
    r.wr(GpioPort::ODR, 0x0006);
    // A 16-bit store to the upper half of BSRR reaches it as 0x00020002: the set of pin 1 wins.
    r.port->bus_write(GpioPort::BSRR + 2, 2, 0x0002);
    // Had the store reached only the reset half, pin 1 would have been cleared and ODR would read
    // 0x0004.
    EXPECT_EQ(r.rd(GpioPort::ODR), 0x0006u);
    r.port->bus_write(GpioPort::BSRR + 2, 2, 0x0004);
    EXPECT_EQ(r.rd(GpioPort::ODR), 0x0006u);
    // BRR has no set half, so the repeated halfword does no harm there and pin 2 is cleared:
    // 0x0006 becomes 0x0002.
    r.port->bus_write(GpioPort::BRR, 2, 0x0004);
    EXPECT_EQ(r.rd(GpioPort::ODR), 0x0002u);
    // Reads give the addressed lanes of the register.
    r.wr(GpioPort::CRH, 0x12345678);
    // Lanes are little-endian: of 0x12345678, the halfword at +2 is 0x1234 and the byte at +1 is
    // 0x56.
    EXPECT_EQ(r.port->bus_read(GpioPort::CRH + 2, 2), 0x1234u);
    EXPECT_EQ(r.port->bus_read(GpioPort::CRH + 1, 1), 0x56u);
}

TEST(Gpio, input_pullup_from_odr) {
    PortRig r;
    r.wr(GpioPort::ODR, 1u << 10);
    r.config(10, INPUT_PULL);
    EXPECT_EQ(r.drive(10), Drive::PULL_UP);
    EXPECT_TRUE(r.nets[10]->level());
    EXPECT_EQ(r.rd(GpioPort::IDR), 1u << 10);
    // A strong low from outside beats the pull-up.
    r.nets[10]->drive(r.outside[10], Drive::LOW);
    EXPECT_EQ(r.rd(GpioPort::IDR), 0u);
    r.nets[10]->drive(r.outside[10], Drive::NONE);
    // In pull mode the latch picks the direction, so clearing the ODR bit turns the pull-up into a
    // pull-down without touching CRH.
    r.wr(GpioPort::BRR, 1u << 10);
    EXPECT_EQ(r.drive(10), Drive::PULL_DOWN);
    EXPECT_EQ(r.rd(GpioPort::IDR), 0u);
}

TEST(Gpio, idr_reads_the_nets_except_in_analog_mode) {
    PortRig r;
    // Pin 5 keeps its reset mode, floating input, and shows the outside high. Pin 6 gets the same
    // high but is analog and reads 0. Pin 7 is an output, yet IDR still reports its net and not
    // its latch.
    r.nets[5]->drive(r.outside[5], Drive::HIGH);
    r.nets[6]->drive(r.outside[6], Drive::HIGH);
    r.config(6, INPUT_ANALOG);
    r.nets[7]->drive(r.outside[7], Drive::PULL_UP);
    r.wr(GpioPort::ODR, 1u << 7);
    r.config(7, OUTPUT_OD_2MHZ); // released: the outside pull-up shows
    EXPECT_EQ(r.rd(GpioPort::IDR), (1u << 5) | (1u << 7));
    // With the latch cleared, the open-drain output pulls low and beats the outside pull-up, so
    // bit 7 drops out of IDR.
    r.wr(GpioPort::BRR, 1u << 7);
    EXPECT_EQ(r.rd(GpioPort::IDR), 1u << 5);
}

TEST(Gpio, clock_off_reads_zero) {
    PortRig r;
    r.wr(GpioPort::ODR, 1u << 2);
    r.config(2, OUTPUT_PP_2MHZ);
    r.nets[0]->drive(r.outside[0], Drive::HIGH);
    r.clock = false;
    EXPECT_EQ(r.rd(GpioPort::CRL), 0u);
    EXPECT_EQ(r.rd(GpioPort::IDR), 0u);
    // Either of these two writes would change pin 2 if it got through: the first would clear its
    // latch, the second would make it a floating input. The checks after the clock returns show
    // that both were dropped.
    r.wr(GpioPort::BRR, 1u << 2);
    r.wr(GpioPort::CRL, 0x44444444);
    // The pins keep their configuration and level without the clock.
    EXPECT_EQ(r.drive(2), Drive::HIGH);
    r.clock = true;
    EXPECT_EQ(r.rd(GpioPort::ODR), 1u << 2);
    EXPECT_EQ(r.port->config_of(2), OUTPUT_PP_2MHZ);
}

TEST(Gpio, latch_before_mode_is_observable_on_the_net) {
    // Switching to output makes the pin drive whatever the latch holds at that moment. With the
    // latch still 0, the net falls and rises again, hence {false, true}; with the latch already 1,
    // it stays high and the list stays empty.
    struct Case {
        const char* name;
        bool latch_first;
        std::vector<bool> levels; // what the net goes through, pulled up from outside meanwhile
    };
    const std::vector<Case> cases = {
        {"latch, then mode", true, {}},
        {"mode, then latch", false, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortRig r;
        r.nets[9]->drive(r.outside[9], Drive::PULL_UP);
        std::vector<bool> seen;
        // The listener is added after the pull-up, so the first rise of the net is not recorded.
        r.nets[9]->on_change([&](bool level) { seen.push_back(level); });
        if (c.latch_first) {
            r.wr(GpioPort::BSRR, 1u << 9);
            r.config(9, OUTPUT_PP_2MHZ);
        } else {
            r.config(9, OUTPUT_PP_2MHZ);
            r.wr(GpioPort::BSRR, 1u << 9);
        }
        EXPECT_EQ(seen, c.levels);
        EXPECT_EQ(r.drive(9), Drive::HIGH);
    }
}

TEST(Gpio, alternate_function_follows_signal_and_its_enable) {
    PortRig r;
    Signal out(true), enable(false);
    // The second signal says whether the peripheral drives the pin. While it is false, the pin
    // takes its level from the ODR latch instead.
    r.port->connect_alternate(9, &out, &enable);
    r.config(9, ALTFN_PP_50MHZ);
    EXPECT_EQ(r.drive(9), Drive::LOW) << "peripheral not driving: the latch (0) shows";
    r.wr(GpioPort::BSRR, 1u << 9);
    EXPECT_EQ(r.drive(9), Drive::HIGH);
    // The latch is cleared first, so the high seen after enabling can only come from out.
    r.wr(GpioPort::BRR, 1u << 9);
    enable.set(true);
    EXPECT_EQ(r.drive(9), Drive::HIGH);
    out.set(false);
    EXPECT_EQ(r.drive(9), Drive::LOW);
    r.config(9, ALTFN_OD_2MHZ);
    out.set(true);
    EXPECT_EQ(r.drive(9), Drive::NONE);
    // Re-routed to another signal: the old one no longer reaches the pin.
    Signal other(false);
    // The old signal is removed before the new one is connected, otherwise two outputs would be
    // attached to the pin at once. other has no enable signal and so drives as soon as it is
    // connected.
    r.port->disconnect_alternate(9, &out);
    r.port->connect_alternate(9, &other);
    EXPECT_EQ(r.drive(9), Drive::LOW);
    // Ends with out high, the level that would release the open-drain pin if out were still
    // attached. The pin must stay low because other is low.
    out.set(false);
    out.set(true);
    EXPECT_EQ(r.drive(9), Drive::LOW);
    other.set(true);
    EXPECT_EQ(r.drive(9), Drive::NONE);
    EXPECT_EQ(r.port->unimplemented_count(), 0u);
}

// USART3 TX and I2C2 SCL share PB10: whichever is enabled drives, both at once is a violation.
TEST(Gpio, alternate_function_shared_by_two_peripherals) {
    PortRig r;
    Signal usart_tx(true), usart_on(false), i2c_scl(false), i2c_on(false);
    r.port->connect_alternate(10, &usart_tx, &usart_on);
    r.port->connect_alternate(10, &i2c_scl, &i2c_on);
    r.config(10, ALTFN_PP_50MHZ);
    EXPECT_EQ(r.drive(10), Drive::LOW) << "neither enabled: the latch (0) shows";
    usart_on.set(true);
    EXPECT_EQ(r.drive(10), Drive::HIGH);
    usart_on.set(false);
    i2c_on.set(true);
    EXPECT_EQ(r.drive(10), Drive::LOW);
    // Both signals are high from here on, and the pin follows I2C alone since the USART is
    // disabled.
    i2c_scl.set(true);
    EXPECT_EQ(r.drive(10), Drive::HIGH);
    EXPECT_EQ(r.port->violation_count(), 0u);
    // This starts the clash, as I2C is still enabled. The two changes of usart_tx that follow make
    // the pin update while it lasts, and must not raise the count again.
    usart_on.set(true);
    usart_tx.set(false);
    usart_tx.set(true);
    EXPECT_EQ(r.port->violation_count(), 1u) << "one clash, counted once while it lasts";
    // i2c_scl is still high when it is removed, so the low that follows shows that the USART alone
    // now decides the level.
    r.port->disconnect_alternate(10, &i2c_scl);
    usart_tx.set(false);
    EXPECT_EQ(r.drive(10), Drive::LOW);
    EXPECT_EQ(r.port->violation_count(), 1u);
}

TEST(Gpio, alternate_function_without_a_peripheral_is_counted) {
    PortRig r;
    // The latch is set before the mode, so the fallback level is high and can be told apart from a
    // pin that simply drives low.
    r.wr(GpioPort::ODR, 1u << 2);
    r.config(2, ALTFN_PP_50MHZ);
    EXPECT_EQ(r.port->unimplemented_count(), 1u);
    EXPECT_EQ(r.drive(2), Drive::HIGH) << "the pin falls back to its latch";
}

TEST(Gpio, reserved_input_configuration_is_a_violation) {
    PortRig r;
    // 0xC is CNF 3 with MODE 0, an input setting with no meaning. The pin is then left undriven.
    r.config(4, 0xC);
    EXPECT_EQ(r.port->violation_count(), 1u);
    EXPECT_EQ(r.drive(4), Drive::NONE);
}

TEST(Gpio, lckr_sequence_locks_the_configuration) {
    // Locking takes three writes, with the key bit set, clear and set again, and the same pin bits
    // in each. Other pin bits in the middle, a key bit that never goes low, or a further write
    // before the reads all leave the port unlocked. A wrong start can be followed by a full new
    // sequence.
    constexpr uint32_t K = GpioPort::LCKK, BITS = 0x0003; // lock pins 0 and 1
    struct Case {
        const char* name;
        std::vector<uint32_t> writes;
        bool locks;
    };
    const std::vector<Case> cases = {
        {"write 1, 0, 1", {K | BITS, BITS, K | BITS}, true},
        {"retried after a wrong start", {BITS, K | BITS, BITS, K | BITS}, true},
        {"bits changed in the middle", {K | BITS, 0x0001, K | BITS}, false},
        {"second write keeps the key", {K | BITS, K | BITS, K | BITS}, false},
        {"one write too many", {K | BITS, BITS, K | BITS, BITS}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortRig r;
        for (uint32_t w : c.writes) {
            r.wr(GpioPort::LCKR, w);
        }
        // The reads belong to the sequence: the first still shows the key bit clear, and only the
        // second shows it set. A single read would not tell whether the port is locked.
        const uint32_t first = r.rd(GpioPort::LCKR);
        const uint32_t second = r.rd(GpioPort::LCKR);
        EXPECT_EQ(first & K, 0u);
        EXPECT_EQ((second & K) != 0, c.locks);
        EXPECT_EQ(r.port->locked(), c.locks);
        // Changes only the nibbles of pins 0 and 1, the two being locked, so a locked port keeps
        // 0x44444444.
        r.wr(GpioPort::CRL, 0x44444422);
        EXPECT_EQ(r.rd(GpioPort::CRL), c.locks ? 0x44444444u : 0x44444422u);
        if (c.locks) {
            // Locked until reset: a new sequence cannot change LCK, the other pins stay configurable.
            r.wr(GpioPort::CRL, 0x22222222);
            // Pins 2 to 7 take the new value 2 while the two locked pins keep 4, so only the
            // lowest two nibbles differ from what was written.
            EXPECT_EQ(r.rd(GpioPort::CRL), 0x22222244u);
            r.wr(GpioPort::LCKR, 0);
            EXPECT_EQ(r.rd(GpioPort::LCKR), K | BITS);
            r.port->reset();
            EXPECT_FALSE(r.port->locked());
        }
    }
}

// --- AFIO --------------------------------------------------------------------------------------------------

struct AfioRig {
    // Ports A and B carry the debug pins that the AFIO takes over or frees. They come before afio,
    // whose constructor takes references to both.
    PortRig a{0};
    PortRig b{1};
    Afio afio{*a.port, *b.port};
    bool clock = true;
    AfioRig() {
        afio.set_clock_gate([this] { return clock; });
    }
    uint32_t rd(uint32_t offset) { return afio.bus_read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { afio.bus_write(offset, 4, value); }
};

TEST(GpioAfio, swj_cfg_is_write_only) {
    AfioRig r;
    EXPECT_EQ(r.rd(Afio::MAPR), 0u);
    r.wr(Afio::MAPR, (Afio::SWJ_JTAG_OFF << Afio::MAPR_SWJ_CFG_SHIFT) | Afio::MAPR_USART1_REMAP);
    EXPECT_EQ(r.rd(Afio::MAPR), Afio::MAPR_USART1_REMAP);
    EXPECT_EQ(r.afio.mapr(), Afio::MAPR_USART1_REMAP);
    // The field reads as 0 through the register and is left out of mapr(), so swj_cfg() is the way
    // to see what was written.
    EXPECT_EQ(r.afio.swj_cfg(), Afio::SWJ_JTAG_OFF);
    // A reserved value is reported and not stored: the field keeps the setting from the earlier
    // write.
    r.wr(Afio::MAPR, 3u << Afio::MAPR_SWJ_CFG_SHIFT);
    EXPECT_EQ(r.afio.violation_count(), 1u) << "reserved SWJ_CFG";
    EXPECT_EQ(r.afio.swj_cfg(), Afio::SWJ_JTAG_OFF);
}

TEST(GpioAfio, debug_port_holds_its_pins_as_swj_cfg_says) {
    // Each row lists the expected drive of the five debug pins. A pin still held shows the debug
    // port's own pull, or no drive for PB3; a freed pin shows the high that its port configuration
    // asks for.
    struct Case {
        unsigned swj;
        Drive pa13, pa14, pa15, pb3, pb4;
    };
    constexpr Drive GPIO = Drive::HIGH; // what the pins are configured to drive
    const std::vector<Case> cases = {
        {Afio::SWJ_FULL, Drive::PULL_UP, Drive::PULL_DOWN, Drive::PULL_UP, Drive::NONE, Drive::PULL_UP},
        {Afio::SWJ_NO_NJTRST, Drive::PULL_UP, Drive::PULL_DOWN, Drive::PULL_UP, Drive::NONE, GPIO},
        {Afio::SWJ_JTAG_OFF, Drive::PULL_UP, Drive::PULL_DOWN, GPIO, GPIO, GPIO},
        {Afio::SWJ_OFF, GPIO, GPIO, GPIO, GPIO, GPIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.swj);
        AfioRig r;
        // The firmware sets the pins up before freeing them; the configuration waits underneath.
        r.a.wr(GpioPort::ODR, 0xE000);
        r.a.wr(GpioPort::CRH, 0x22244444);
        r.b.wr(GpioPort::ODR, 0x0018);
        r.b.wr(GpioPort::CRL, 0x44422444);
        r.wr(Afio::MAPR, c.swj << Afio::MAPR_SWJ_CFG_SHIFT);
        EXPECT_EQ(r.a.drive(13), c.pa13);
        EXPECT_EQ(r.a.drive(14), c.pa14);
        EXPECT_EQ(r.a.drive(15), c.pa15);
        EXPECT_EQ(r.b.drive(3), c.pb3);
        EXPECT_EQ(r.b.drive(4), c.pb4);
        // A system reset gives the pins back to the full debug port.
        r.afio.reset();
        EXPECT_EQ(r.a.drive(15), Drive::PULL_UP);
        EXPECT_EQ(r.b.drive(4), Drive::PULL_UP);
    }
}

TEST(GpioAfio, remap_listener_sees_changes_of_the_remap_fields) {
    AfioRig r;
    std::vector<uint32_t> seen;
    // The callback reads mapr() itself, so the new value must already be in place when it is
    // called.
    r.afio.on_remap([&] { seen.push_back(r.afio.mapr()); });
    const uint32_t tim2_partial2 = 2u << Afio::MAPR_TIM2_REMAP_SHIFT;
    r.wr(Afio::MAPR, tim2_partial2 | (Afio::SWJ_JTAG_OFF << Afio::MAPR_SWJ_CFG_SHIFT));
    r.wr(Afio::MAPR, tim2_partial2 | (Afio::SWJ_JTAG_OFF << Afio::MAPR_SWJ_CFG_SHIFT)); // no change
    // This changes SWJ_CFG and also clears the TIM2 field. The listener sees the remap fields go
    // to 0, which is the second entry in the expected list.
    r.wr(Afio::MAPR, Afio::SWJ_OFF << Afio::MAPR_SWJ_CFG_SHIFT);
    r.clock = false;
    r.wr(Afio::MAPR, Afio::MAPR_USART2_REMAP); // lost without the AFIO clock
    r.clock = true;
    EXPECT_EQ(seen, (std::vector<uint32_t>{tim2_partial2, 0}));
    EXPECT_EQ(r.afio.swj_cfg(), Afio::SWJ_OFF);
}

TEST(GpioAfio, exticr_selects_the_port_of_each_line) {
    AfioRig r;
    r.wr(Afio::EXTICR1, 0x0021);      // EXTI0 from PB, EXTI1 from PC
    r.wr(Afio::EXTICR1 + 12, 0x3000); // EXTI15 from PD
    EXPECT_EQ(r.afio.exti_source(0), 1u);
    EXPECT_EQ(r.afio.exti_source(1), 2u);
    EXPECT_EQ(r.afio.exti_source(2), 0u);
    EXPECT_EQ(r.afio.exti_source(15), 3u);
    EXPECT_EQ(r.rd(Afio::EXTICR1), 0x0021u);
    EXPECT_EQ(r.afio.unimplemented_count(), 0u);
    r.wr(Afio::EVCR, 0x80);
    EXPECT_EQ(r.afio.unimplemented_count(), 1u) << "the event output is not modelled";
}

} // namespace
} // namespace qxsim

namespace qxsim {
namespace {

TEST(GpioInput, schmitt_thresholds_follow_vdd_with_hysteresis) {
    // At 3.3 V the formulas give 0.28 * 1.3 + 0.8 = 1.164 and 0.41 * 1.3 + 1.3 = 1.833. At 2.0 V
    // the first term vanishes and only the constants 0.8 and 1.3 remain.
    struct Case {
        double vdd, vil, vih;
    };
    // VIL max 0.28*(VDD-2)+0.8, VIH min 0.41*(VDD-2)+1.3.
    const std::vector<Case> cases = {{3.3, 1.164, 1.833}, {3.6, 1.248, 1.956}, {2.0, 0.8, 1.3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vdd);
        PortRig r;
        r.port->set_vdd(c.vdd);
        // Applies a voltage from outside through 100 ohms and returns pin 3's bit of IDR. The
        // calls below depend on their order, since the input remembers its last level between the
        // thresholds.
        const auto set = [&](double v) {
            r.nets[3]->drive_source(r.outside[3], v, 100.0);
            return (r.rd(GpioPort::IDR) >> 3) & 1;
        };
        // The middle, about 1.5 V at 3.3 V, is applied twice with different results: 0 when coming
        // from low, 1 after the input has gone high.
        EXPECT_EQ(set((c.vil + c.vih) / 2), 0u) << "starts low";
        EXPECT_EQ(set(c.vih + 0.01), 1u);
        EXPECT_EQ(set((c.vil + c.vih) / 2), 1u) << "keeps high between the thresholds";
        // Just above the lower threshold the input is still high; only the next step, 0.01 V below
        // it, makes it low. Going back up, 0.01 V short of the upper threshold is not enough.
        EXPECT_EQ(set(c.vil + 0.01), 1u);
        EXPECT_EQ(set(c.vil - 0.01), 0u);
        EXPECT_EQ(set(c.vih - 0.01), 0u) << "keeps low between the thresholds";
    }
}

TEST(GpioInput, floating_or_contended_pin_reads_low) {
    PortRig r;
    r.nets[4]->drive(r.outside[4], Drive::HIGH);
    EXPECT_EQ(r.rd(GpioPort::IDR), 1u << 4);
    r.nets[4]->drive(r.outside[4], Drive::NONE);
    // The level is not remembered once the outside driver lets go: an undriven net reads 0 even
    // though it was high just before.
    EXPECT_EQ(r.rd(GpioPort::IDR), 0u);
    r.nets[4]->drive(r.outside[4], Drive::HIGH);
    r.config(4, OUTPUT_PP_2MHZ); // ODR 0: the pin fights the outside high
    EXPECT_TRUE(r.nets[4]->contention());
    EXPECT_EQ(r.rd(GpioPort::IDR), 0u);
}

TEST(GpioInput, push_pull_high_reaches_vdd) {
    PortRig r;
    // A pin driven high puts the port's own supply on the net, so the 3.6 V set here must show up
    // in the net's voltage.
    r.port->set_vdd(3.6);
    r.wr(GpioPort::ODR, 1u << 1);
    r.config(1, OUTPUT_PP_2MHZ);
    EXPECT_DOUBLE_EQ(r.nets[1]->voltage(), 3.6);
}

TEST(GpioInput, alternate_function_input_ignores_the_configuration_except_analog) {
    // The USART's RX sees the Schmitt trigger's output in every mode but analog, where it reads 0.
    struct Case {
        const char* name;
        unsigned config;
        bool follows;
    };
    const std::vector<Case> cases = {
        {"floating", INPUT_FLOATING, true}, {"pull", INPUT_PULL, true},
        {"output", OUTPUT_PP_2MHZ, true},   {"alternate open-drain", ALTFN_OD_2MHZ, true},
        {"analog", INPUT_ANALOG, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortRig r;
        // High for the open-drain case, where a low would hold the pin down and hide the outside
        // levels.
        Signal tx(true);
        r.port->connect_alternate(10, &tx); // a peripheral output that keeps the pin released
        r.wr(GpioPort::ODR, 1u << 10);      // output modes: high or released
        r.config(10, c.config);
        std::vector<bool> seen;
        // Added after the pin is configured, so changes caused by the setup are not recorded and
        // an empty list means that the outside drive alone moved nothing.
        r.port->input(10).on_change([&](bool l) { seen.push_back(l); });
        // Low and then high makes at least one edge in each mode but analog. In the push-pull case
        // the low fights the pin's own high, and a contended net reads low.
        r.nets[10]->drive(r.outside[10], Drive::LOW);
        r.nets[10]->drive(r.outside[10], Drive::HIGH);
        if (c.follows) {
            EXPECT_TRUE(r.port->input(10).level());
            EXPECT_FALSE(seen.empty());
        } else {
            EXPECT_FALSE(r.port->input(10).level());
            EXPECT_TRUE(seen.empty()) << "an analog pin's input never moves";
        }
        // Leaving analog mode the input takes the net's level at once.
        r.config(10, INPUT_FLOATING);
        // The net is still driven high from outside, so the input must become high from the mode
        // change alone, without a new edge on the net.
        EXPECT_TRUE(r.port->input(10).level());
    }
}

TEST(GpioAfio, remap_bits_that_route_nothing_are_counted) {
    // counted is the expected number of unimplemented features: 0 for remaps that are routed and
    // for SWJ_CFG, 1 for remap bits that are stored but have no effect on routing.
    struct Case {
        const char* name;
        uint32_t mapr;
        uint64_t counted;
    };
    const std::vector<Case> cases = {
        {"usart1 remap", Afio::MAPR_USART1_REMAP, 0},
        {"swj only", Afio::SWJ_JTAG_OFF << Afio::MAPR_SWJ_CFG_SHIFT, 0},
        {"usart2 remap", Afio::MAPR_USART2_REMAP, 0},
        {"usart3 partial remap", 1u << Afio::MAPR_USART3_REMAP_SHIFT, 0},
        {"usart3 full remap", 3u << Afio::MAPR_USART3_REMAP_SHIFT, 0},
        {"tim2 full remap", 3u << Afio::MAPR_TIM2_REMAP_SHIFT, 0},
        {"tim2 partial remap 2", 2u << Afio::MAPR_TIM2_REMAP_SHIFT, 0},
        {"tim3 remap", 3u << 10, 1},
        {"spi1 remap", 1u << 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AfioRig r;
        r.wr(Afio::MAPR, c.mapr);
        EXPECT_EQ(r.afio.unimplemented_count(), c.counted);
        // The mask keeps bits 0 to 20 and so drops the SWJ_CFG field above them. A remap that is
        // not routed still reads back as written.
        EXPECT_EQ(r.rd(Afio::MAPR), c.mapr & 0x001FFFFFu) << "SWJ_CFG reads back 0";
        EXPECT_EQ(r.afio.violation_count(), 0u);
    }
    // USART3_REMAP = 10 is no remap the manual defines.
    AfioRig r;
    // Of the nonzero values of this two-bit field, 1 and 3 pass in the table above without a
    // violation; 2 is the one that is reported.
    r.wr(Afio::MAPR, 2u << Afio::MAPR_USART3_REMAP_SHIFT);
    EXPECT_EQ(r.afio.violation_count(), 1u);
}

} // namespace
} // namespace qxsim
