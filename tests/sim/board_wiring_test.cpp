// The board's wiring seen through its own models: control pins set by GPIO register writes (no
// firmware runs), rails, regulators and connector pins read as voltages.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/quorvex_board.hpp"
#include "sim/mcu/gpio.hpp"

namespace qxsim {
namespace {

// Each value is the four-bit field that CRL or CRH holds for one pin: the configuration in the
// upper two bits, the mode in the lower two. An input has mode 0, so INPUT_PULL is 0x8. Both
// outputs have mode 2, and 0x4 on top makes OUTPUT_OD open drain.
constexpr unsigned INPUT_ANALOG = 0x0, INPUT_FLOATING = 0x4, INPUT_PULL = 0x8;
constexpr unsigned OUTPUT_PP = 0x2, OUTPUT_OD = 0x6;
// Port indexes as QuorvexBoard::gpio() takes them.
constexpr unsigned PA = 0, PB = 1, PC = 2;

// A powered board whose firmware is never run: pins change only through pin(), so a net's voltage
// follows directly from the registers, DAC levels and faults the test has set.
class Board {
  public:
    // The defaults give a full board with the version pin PB0 left floating and no faults.
    explicit Board(bool light = false, std::optional<double> version = std::nullopt,
                   BoardFaults faults = {}) {
        BoardOptions options;
        options.firmware = QX_DEFAULT_FIRMWARE;
        options.light = light;
        options.version_voltage = version;
        options.faults = faults;
        board = std::make_unique<QuorvexBoard>(options);
        // JTAG off, serial wire on: frees PA15, PB3 and PB4 for the port.
        board->afio().write(Afio::MAPR, 4, Afio::SWJ_JTAG_OFF << Afio::MAPR_SWJ_CFG_SHIFT);
    }
    // The latch first, then the mode, as the firmware does it.
    void pin(unsigned port, unsigned pin, unsigned config, bool latch) {
        GpioPort& p = board->gpio(port);
        // BSRR sets latch bits through its low half and clears them through its high half, so PB3
        // low writes 1 << 19. Writing it before the mode keeps a new output from first driving the
        // old latch value. For INPUT_PULL the latch picks the pull: true is up, false is down.
        p.write(GpioPort::BSRR, 4, latch ? 1u << pin : 1u << (pin + 16));
        const uint32_t offset = pin < 8 ? GpioPort::CRL : GpioPort::CRH;
        // Eight pins share a register with four bits each, so pin 11 is in CRH at shift 12. The
        // read-modify-write below keeps the other seven pins as they were.
        const unsigned shift = 4 * (pin % 8);
        p.write(offset, 4, (p.read(offset, 4) & ~(0xFu << shift)) | (config << shift));
    }
    bool idr(unsigned port, unsigned pin) { return (board->gpio(port).read(GpioPort::IDR, 4) >> pin) & 1; }
    // The control pins as the safe state leaves them: every output off.
    void safe_state() {
        // PB3, PB4, PA7 and PA15 switch on when low, so a released open drain is off. PA6 switches
        // on when high, so it is driven low. PA4 and PA5 are analog to let the DAC channels reach
        // the regulators' feedback.
        pin(PB, 3, OUTPUT_OD, true);
        pin(PA, 6, OUTPUT_PP, false);
        pin(PA, 7, OUTPUT_OD, true);
        pin(PA, 4, INPUT_ANALOG, false);
        pin(PA, 5, INPUT_ANALOG, false);
        pin(PB, 4, OUTPUT_OD, true);
        pin(PA, 15, OUTPUT_OD, true);
    }
    // A floating net reads as 0 V here, so a test that must tell floating from grounded has to ask
    // floating() as well.
    double v(const std::string& net) { return board->net(net).voltage(); }
    std::unique_ptr<QuorvexBoard> board;
};

TEST(BoardWiring, control_pins_switch_the_outputs_and_regulators) {
    struct Case {
        const char* name;
        std::vector<std::tuple<unsigned, unsigned, bool>> low_or_high; // port, pin, latch (outputs)
        double io2, io3, io4, rscan1;                                  // NaN: floating
    };
    const double Z = std::nan("");
    // No case sets a DAC level, so the regulators give their undriven 3.2 V and 13.75 V.
    // "everything on" leaves PB4 released, because PB4 low would lift io4 to 5 V.
    const std::vector<Case> cases = {
        {"all off", {}, Z, Z, 0.0, 0.0},
        {"PB3 low: 5 V and 3.3 V out", {{PB, 3, false}}, 5.0, 3.3, 0.0, 0.0},
        {"PB4 low: LV rail from 5 V", {{PB, 4, false}}, Z, Z, 5.0, 0.0},
        {"PA6 high: LV regulator undriven", {{PA, 6, true}}, Z, Z, 3.2, 0.0},
        {"PA7 low: HV regulator undriven", {{PA, 7, false}}, Z, Z, 0.0, 13.75},
        {"everything on", {{PB, 3, false}, {PA, 6, true}, {PA, 7, false}}, 5.0, 3.3, 3.2, 13.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        b.safe_state();
        for (const auto& [port, pin, latch] : c.low_or_high) {
            // PA6 is the only pin 6 in the table, so the pin number alone is enough to pick
            // push-pull.
            b.pin(port, pin, pin == 6 ? OUTPUT_PP : OUTPUT_OD, latch);
        }
        const std::vector<std::pair<const char*, double>> expect = {
            {"io2", c.io2}, {"io3", c.io3}, {"io4", c.io4}, {"rscan1", c.rscan1}};
        for (const auto& [name, volts] : expect) {
            // NaN never compares equal, not even to itself, hence isnan() rather than a comparison
            // with Z.
            if (std::isnan(volts)) {
                EXPECT_TRUE(b.board->net(name).floating()) << name;
            } else {
                EXPECT_FALSE(b.board->net(name).floating()) << name;
                EXPECT_NEAR(b.v(name), volts, 0.01) << name;
            }
        }
        // The measurement dividers: factor 2 on PB1, PC2 and PC1, 23/3 on PC5.
        EXPECT_NEAR(b.v("PB1"), 2.5, 1e-6);
        // PB1 and PC2 measure the rails ahead of the PB3 switch, so they read half of 5 V and 3.3
        // V in each case, even with io2 and io3 floating.
        EXPECT_NEAR(b.v("PC2"), 1.65, 1e-6);
        EXPECT_NEAR(b.v("PC1"), b.v("io4") / 2, 1e-6);
        EXPECT_NEAR(b.v("PC5"), b.v("rscan1") * 3 / 23, 1e-6);
        EXPECT_EQ(b.board->unimplemented_count(), 0u);
    }
}

TEST(BoardWiring, regulators_follow_their_dac_within_their_range) {
    struct Case {
        unsigned channel;
        double dac, out;
    };
    // Within range LV is 5.6 - 3 * dac and HV is 26.25 - 10 * dac: 1.0 V gives 2.6 V and 16.25 V.
    // The other rows hit the limits: LV at 0.1 V would be 5.3 V but stops at 4.85 V, and HV at 2.5
    // V would be 1.25 V but stays at 3.3 V.
    const std::vector<Case> cases = {
        {1, 0.8, 3.2},    {1, 1.0, 2.6},   {1, 0.3, 4.7},  {1, 0.1, 4.85}, {1, 2.0, 0.0},
        {2, 1.25, 13.75}, {2, 1.0, 16.25}, {2, 0.0, 24.0}, {2, 2.5, 3.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + " at " + std::to_string(c.dac));
        Board b;
        b.safe_state();
        b.board->set_dac_output(c.channel, c.dac);
        // Channel 1 is enabled by PA6 high, channel 2 by PA7 low, so the latch value equals the
        // test for channel 1.
        b.pin(PA, c.channel == 1 ? 6 : 7, c.channel == 1 ? OUTPUT_PP : OUTPUT_OD, c.channel == 1);
        EXPECT_NEAR(b.v(c.channel == 1 ? "PA4" : "PA5"), c.dac, 1e-9);
        EXPECT_NEAR(b.v(c.channel == 1 ? "io4" : "rscan1"), c.out, 0.01);
    }
}

TEST(BoardWiring, dac_reaches_its_pin_only_in_analog_mode) {
    Board b;
    b.safe_state();
    b.pin(PA, 6, OUTPUT_PP, true);
    b.board->set_dac_output(1, 1.0);
    EXPECT_NEAR(b.v("io4"), 2.6, 0.01);
    // Leaving analog mode cuts the DAC off from the pin but keeps its level: going back to analog
    // below restores 2.6 V without setting the DAC again.
    b.pin(PA, 4, INPUT_FLOATING, false);
    EXPECT_TRUE(b.board->net("PA4").floating());
    EXPECT_NEAR(b.v("io4"), 3.2, 0.01) << "undriven feedback";
    b.pin(PA, 4, INPUT_ANALOG, false);
    EXPECT_NEAR(b.v("io4"), 2.6, 0.01);
    b.board->set_dac_output(1, std::nullopt);
    EXPECT_NEAR(b.v("io4"), 3.2, 0.01);
}

TEST(BoardWiring, embedded_pull_ups_pull_the_signal_pins_to_the_lv_rail) {
    Board b;
    b.safe_state();
    b.pin(PA, 6, OUTPUT_PP, true); // LV at 3.2 V
    for (const char* io : {"io5", "io6", "io7", "io8", "io9", "io10"}) {
        EXPECT_TRUE(b.board->net(io).floating()) << io;
    }
    // PA15 low connects the pull-ups. Until then the pins float although the LV rail is already
    // up.
    b.pin(PA, 15, OUTPUT_OD, false);
    for (const char* net : {"io5", "io6", "io7", "io8", "io9", "io10", "PB11", "PC8", "PC10", "PD2"}) {
        EXPECT_NEAR(b.v(net), 3.2, 0.01) << net;
    }
    // An open-drain low on PB11 against the 2k pull-up: 40 ohm against 2 kohm.
    b.pin(PB, 11, OUTPUT_OD, false);
    // The divider gives about 0.063 V, low enough for PC8 to read 0. A resistor losing to a driver
    // is no contention, unlike the push-pull high below.
    EXPECT_NEAR(b.v("io5"), 3.2 * 40 / 2040, 0.01);
    EXPECT_FALSE(b.idr(PC, 8)) << "PC8 on the same signal pin reads the low";
    EXPECT_TRUE(b.idr(PB, 10));
    EXPECT_FALSE(b.board->net("io5").contention());
    // A push-pull high on PC8 against it is a short.
    b.pin(PC, 8, OUTPUT_PP, true);
    EXPECT_TRUE(b.board->net("io5").contention());
    // Opening PC8's link (a broken trace) ends the fight.
    b.board->wiring().group_link(5, "PC8").set_closed(false);
    EXPECT_FALSE(b.board->net("io5").contention());
    // With its link open PC8 is alone on its net and shows its own 3.3 V high.
    EXPECT_NEAR(b.v("PC8"), 3.3, 0.01);
}

TEST(BoardWiring, flavour_pin_reads_low_on_full_boards_and_high_on_light_ones) {
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "full");
        Board b(light);
        // The pull-up is too weak to lift PC5 on a full board, where the pin sits on the HV
        // divider. A light board has no such load, so the pin reads high.
        b.pin(PC, 5, INPUT_PULL, true);
        EXPECT_EQ(b.idr(PC, 5), light);
        EXPECT_EQ(b.board->net("io10").name(), "io10");
        EXPECT_EQ(light, !std::isfinite(b.board->rail_voltage("HV")));
    }
}

TEST(BoardWiring, version_pin_follows_the_pulls_only_when_floating) {
    struct Case {
        std::optional<double> volts;
        bool up, down;
    };
    // A floating pin follows whichever pull is on, while a driven one reads the same under both:
    // 3.0 V high, 0.5 V low.
    const std::vector<Case> cases = {{std::nullopt, true, false}, {3.0, true, true}, {0.5, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volts ? std::to_string(*c.volts) : "floating");
        Board b(false, c.volts);
        b.pin(PB, 0, INPUT_PULL, true);
        EXPECT_EQ(b.idr(PB, 0), c.up);
        b.pin(PB, 0, INPUT_PULL, false);
        EXPECT_EQ(b.idr(PB, 0), c.down);
        // Analog mode removes the pull, so the pin shows the version voltage alone.
        b.pin(PB, 0, INPUT_ANALOG, false);
        EXPECT_NEAR(b.v("PB0"), c.volts.value_or(0.0), 1e-9);
    }
}

TEST(BoardWiring, faults_move_rails_stick_regulators_and_feed_io4) {
    BoardFaults f;
    // parse_fault() returns an empty string on success and adds to the faults already in f. The
    // three refused texts further down return a message, and the rails checked afterwards still
    // have the values set here.
    ASSERT_EQ(parse_fault("rail3v3=3.7", f), "");
    ASSERT_EQ(parse_fault("rail5v=4.5", f), "");
    ASSERT_EQ(parse_fault("lv-stuck", f), "");
    ASSERT_EQ(parse_fault("hv-stuck", f), "");
    EXPECT_NE(parse_fault("rail3v3=", f), "");
    EXPECT_NE(parse_fault("rail9=1", f), "");
    EXPECT_NE(parse_fault("io4=abc", f), "");
    Board b(false, std::nullopt, f);
    b.safe_state();
    EXPECT_NEAR(b.v("PC2"), 1.85, 1e-6);
    EXPECT_NEAR(b.v("PB1"), 2.25, 1e-6);
    // Without the stuck faults these levels would give 2.6 V and 6.25 V, so the undriven voltages
    // below show that the DACs are ignored.
    b.board->set_dac_output(1, 1.0);
    b.board->set_dac_output(2, 2.0);
    b.pin(PA, 6, OUTPUT_PP, true);
    b.pin(PA, 7, OUTPUT_OD, false);
    EXPECT_NEAR(b.v("io4"), 3.2, 0.01) << "stuck at its undriven voltage";
    EXPECT_NEAR(b.v("rscan1"), 13.75, 0.01);
    EXPECT_NEAR(b.v("PA6"), 3.7, 0.01) << "the MCU's outputs run from the faulted rail";
    // An external supply on io4 while the regulator is off.
    b.pin(PA, 6, OUTPUT_PP, false);
    BoardFaults g;
    ASSERT_EQ(parse_fault("io4=2.0", g), "");
    // The new set replaces the old one on the live board: lv-stuck, hv-stuck and both rail faults
    // end because g does not name them.
    b.board->set_faults(g);
    EXPECT_NEAR(b.v("PC1"), 1.0, 0.01);
    EXPECT_NEAR(b.v("PC2"), 1.65, 1e-6) << "rails back to nominal";
    // Regulator on (set to 3.2 V) against a lower external supply: a fight on io4; against a higher
    // one it carries nothing.
    b.pin(PA, 6, OUTPUT_PP, true);
    EXPECT_TRUE(b.board->net("io4").contention());
    g.io4 = 4.0;
    b.board->set_faults(g);
    EXPECT_FALSE(b.board->net("io4").contention());
    EXPECT_NEAR(b.v("io4"), 4.0, 0.01);
}

TEST(BoardWiring, lv_rail_fed_from_5v_while_the_regulator_stays_enabled) {
    Board b;
    b.safe_state();
    b.board->set_dac_output(1, 1.0);
    b.pin(PA, 6, OUTPUT_PP, true);
    EXPECT_NEAR(b.v("io4"), 2.6, 0.01);
    b.pin(PB, 4, OUTPUT_OD, false);
    EXPECT_NEAR(b.v("io4"), 5.0, 0.01) << "the regulator cannot pull the rail down";
    EXPECT_FALSE(b.board->net("io4").contention());
    // Releasing PB4 is enough to return to 2.6 V, since PA6 and the DAC level were left alone.
    b.pin(PB, 4, OUTPUT_OD, true);
    EXPECT_NEAR(b.v("io4"), 2.6, 0.01);
}

TEST(BoardWiring, lv_regulator_is_limited_by_the_5v_rail) {
    BoardFaults f;
    f.rail5v = 4.5;
    Board b(false, std::nullopt, f);
    b.safe_state();
    // A DAC at 0 V asks for 5.6 V, but the output stays 0.15 V below its supply: 4.35 V from 4.5 V
    // here, 4.85 V from a nominal 5 V.
    b.board->set_dac_output(1, 0.0);
    b.pin(PA, 6, OUTPUT_PP, true);
    EXPECT_NEAR(b.v("io4"), 4.35, 0.01);
}

TEST(BoardWiring, light_board_has_no_hv_regulator_nor_rscan_pins) {
    Board b(true);
    b.safe_state();
    b.pin(PA, 7, OUTPUT_OD, false);
    EXPECT_FALSE(b.board->wiring().hv_regulator_on());
    // The light board does not have this net at all, so looking it up throws instead of giving a
    // floating net.
    EXPECT_THROW(b.board->net("rscan1"), std::out_of_range);
    EXPECT_FALSE(b.board->net("PA7").contention());
}

TEST(BoardWiring, status_line_shows_leds_outputs_and_rails) {
    Board b;
    b.safe_state();
    // With its regulator off LV is still shown as a voltage, while HV is shown as "off".
    EXPECT_EQ(b.board->status_line(), "Quorvex  LED: off  5V/3V3: off  LV: 0.00V  HV: off");
    b.pin(PA, 8, OUTPUT_PP, true);
    b.pin(PB, 3, OUTPUT_OD, false);
    b.pin(PA, 6, OUTPUT_PP, true);
    b.pin(PA, 7, OUTPUT_OD, false);
    EXPECT_EQ(b.board->status_line(), "Quorvex  LED: blue  5V/3V3: on  LV: 3.20V  HV: 13.75V");
    EXPECT_EQ(b.board->leds(), (LedState{true, false}));
    EXPECT_NEAR(b.board->rail_voltage("io2"), 5.0, 0.01);
    EXPECT_NEAR(b.board->rail_voltage("LV"), 3.2, 0.01);
    Board light(true);
    light.safe_state();
    // A light board leaves the HV field out of the line altogether.
    EXPECT_EQ(light.board->status_line(), "Quorvex  LED: off  5V/3V3: off  LV: 0.00V");
}

} // namespace
} // namespace qxsim
