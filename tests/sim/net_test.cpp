// The analog net: sources, dividers, pulls, floating nets, contention and the Schmitt level.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/core/net.hpp"

namespace qxsim {
namespace {

TEST(Net, logic_drives_keep_their_meaning) {
    struct Case {
        const char* name;
        std::vector<Drive> drives;
        bool level, floating, contention;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false, true, false},
        {"high", {Drive::HIGH}, true, false, false},
        {"low", {Drive::LOW}, false, false, false},
        {"pull_up", {Drive::PULL_UP}, true, false, false},
        {"pull_down", {Drive::PULL_DOWN}, false, false, false},
        {"low_beats_pull_up", {Drive::LOW, Drive::PULL_UP}, false, false, false},
        {"high_beats_pull_down", {Drive::HIGH, Drive::PULL_DOWN}, true, false, false},
        {"released_open_drain_and_pull_up", {Drive::NONE, Drive::PULL_UP}, true, false, false},
        {"high_against_low", {Drive::HIGH, Drive::LOW}, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net("n");
        for (Drive d : c.drives) {
            net.drive(net.add_driver("d"), d);
        }
        EXPECT_EQ(net.level(), c.level);
        EXPECT_EQ(net.floating(), c.floating);
        EXPECT_EQ(net.contention(), c.contention);
    }
}

TEST(Net, voltages_of_logic_drives) {
    Net net("n");
    const auto a = net.add_driver("a");
    const auto b = net.add_driver("b");
    net.drive(a, Drive::HIGH, 3.6);
    EXPECT_DOUBLE_EQ(net.voltage(), 3.6);
    // An open-drain low (40 ohm) against a 40 kohm pull-up: a few millivolts.
    net.drive(a, Drive::LOW);
    net.drive(b, Drive::PULL_UP);
    EXPECT_NEAR(net.voltage(), 3.3 * 40.0 / 40040.0, 1e-9);
    net.release(a);
    EXPECT_DOUBLE_EQ(net.voltage(), 3.3);
    net.release(b);
    EXPECT_TRUE(net.floating());
    EXPECT_DOUBLE_EQ(net.voltage(), 0.0);
}

TEST(Net, divider_from_a_rail) {
    Net rail("5V"), mid("PB1"), gnd("GND");
    rail.drive_source(rail.add_driver("usb"), 5.0, 0.0);
    gnd.drive_source(gnd.add_driver("ground"), 0.0, 0.0);
    Link top(rail, mid, 10e3), bottom(mid, gnd, 10e3);
    EXPECT_NEAR(mid.voltage(), 2.5, 1e-9);
    EXPECT_FALSE(mid.floating());
    // The rail is ideal: loading it changes nothing, and it follows its source.
    rail.drive_source(0, 4.6, 0.0);
    EXPECT_NEAR(mid.voltage(), 2.3, 1e-9);
    // An unequal divider, and the weak internal pull-up loading its middle.
    top.set_ohms(20e3);
    bottom.set_ohms(3e3);
    EXPECT_NEAR(mid.voltage(), 4.6 * 3.0 / 23.0, 1e-9);
    mid.drive(mid.add_driver("pin"), Drive::PULL_UP);
    const double g = 1 / 20e3 + 1 / 3e3 + 1 / 40e3;
    EXPECT_NEAR(mid.voltage(), (4.6 / 20e3 + 3.3 / 40e3) / g, 1e-9);
    EXPECT_FALSE(mid.level()) << "the low leg beats the pull-up";
}

TEST(Net, chain_of_links_and_opening_them) {
    // source 4 V / 1 kohm -> a -2k- b -2k- c, c to ground through 4k: a three-node network.
    Net a("a"), b("b"), c("c");
    a.drive_source(a.add_driver("src"), 4.0, 1e3);
    Link ab(a, b, 2e3), bc(b, c, 2e3);
    c.drive_source(c.add_driver("load"), 0.0, 4e3);
    // Total 9 kohm, 4/9 mA.
    EXPECT_NEAR(a.voltage(), 4.0 - 1e3 * 4.0 / 9e3, 1e-9);
    EXPECT_NEAR(b.voltage(), 4.0 * 6.0 / 9.0, 1e-9);
    EXPECT_NEAR(c.voltage(), 4.0 * 4.0 / 9.0, 1e-9);
    ab.set_closed(false);
    EXPECT_NEAR(a.voltage(), 4.0, 1e-9);
    EXPECT_NEAR(b.voltage(), 0.0, 1e-9);
    EXPECT_FALSE(b.floating()) << "b still reaches the load through c";
    bc.set_closed(false);
    EXPECT_TRUE(b.floating());
}

TEST(Net, strong_drivers_through_a_zero_ohm_link_are_in_contention) {
    Net p("PB11"), q("PC8"), io("io5");
    Link l1(p, io, 0.0), l2(q, io, 0.0);
    const auto dp = p.add_driver("PB11");
    const auto dq = q.add_driver("PC8");
    p.drive(dp, Drive::HIGH);
    EXPECT_TRUE(io.level());
    EXPECT_NEAR(q.voltage(), 3.3, 1e-3);
    q.drive(dq, Drive::LOW);
    for (Net* n : {&p, &q, &io}) {
        EXPECT_TRUE(n->contention()) << n->name();
        EXPECT_FALSE(n->level()) << n->name();
    }
    EXPECT_NEAR(io.voltage(), 1.65, 1e-3);
    // Through a 2 kohm resistor two outputs do not fight: each holds its own net.
    l2.set_closed(false);
    Link weak(q, io, 2e3);
    EXPECT_FALSE(io.contention());
    EXPECT_TRUE(io.level());
}

TEST(Net, level_has_schmitt_hysteresis) {
    // At VDD 3.3 V: VIL max 1.164 V, VIH min 1.829 V.
    Net net("n");
    std::vector<bool> seen;
    net.on_change([&](bool l) { seen.push_back(l); });
    const auto d = net.add_driver("src");
    struct Step {
        double volts;
        bool level;
    };
    const std::vector<Step> steps = {
        {1.5, false}, {1.85, true}, {1.5, true}, {1.17, true}, {1.15, false}, {1.8, false}, {3.3, true},
    };
    for (const auto& s : steps) {
        net.drive_source(d, s.volts, 100.0);
        EXPECT_EQ(net.level(), s.level) << s.volts;
    }
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

TEST(Net, updates_reach_listeners_and_the_probe) {
    struct Probe : NetProbe {
        std::vector<double> volts;
        void net_changed(const Net& n) override { volts.push_back(n.voltage()); }
    } probe;
    Net net("n");
    net.set_probe(&probe);
    unsigned updates = 0;
    net.on_update([&] { ++updates; });
    const auto d = net.add_driver("src");
    net.drive_source(d, 1.0, 10.0);
    net.drive_source(d, 1.0, 10.0); // no change
    net.drive_source(d, 1.5, 10.0);
    net.release(d);
    ASSERT_EQ(probe.volts.size(), 3u);
    EXPECT_NEAR(probe.volts[0], 1.0, 1e-12);
    EXPECT_NEAR(probe.volts[1], 1.5, 1e-12);
    EXPECT_EQ(probe.volts[2], 0.0);
    EXPECT_TRUE(net.floating());
    EXPECT_EQ(updates, 3u);
}

TEST(Net, two_ideal_sources_that_disagree) {
    Net rail("rail");
    rail.drive_source(rail.add_driver("a"), 3.3, 0.0);
    rail.drive_source(rail.add_driver("b"), 3.7, 0.0);
    EXPECT_FALSE(rail.contention()) << "0.4 V apart";
    rail.drive_source(1, 5.0, 0.0);
    EXPECT_TRUE(rail.contention());
}

} // namespace
} // namespace qxsim
