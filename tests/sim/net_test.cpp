// The analog net: sources, dividers, pulls, floating nets, contention and the Schmitt level.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <string>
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

// Listeners are called in the order they were added, whatever callable they are, and one added
// while the listeners run (by a listener) is called in that same round; a listener that drives the
// net again is seen by the ones after it with the level it left.
TEST(Net, listeners_run_in_order_including_those_added_meanwhile) {
    for (const bool on_signal : {false, true}) {
        SCOPED_TRACE(on_signal ? "signal" : "net");
        Net net("n");
        Signal signal(false);
        const auto d = net.add_driver("d");
        std::vector<std::string> calls;
        const auto add = [&](auto f) {
            if (on_signal) {
                signal.on_change(std::move(f));
            } else {
                net.on_change(std::move(f));
            }
        };
        const auto set = [&](bool level) {
            if (on_signal) {
                signal.set(level);
            } else {
                net.drive(d, level ? Drive::HIGH : Drive::LOW);
            }
        };
        const Net::Listener as_function = [&](bool l) { calls.push_back(std::string("function ") + (l ? "1" : "0")); };
        add(as_function);
        bool added = false;
        add([&](bool l) {
            calls.push_back(std::string("adder ") + (l ? "1" : "0"));
            if (!added) {
                added = true;
                add([&](bool l2) { calls.push_back(std::string("late ") + (l2 ? "1" : "0")); });
            }
        });
        set(true);
        set(false);
        const std::vector<std::string> want{"function 1", "adder 1", "late 1", "function 0", "adder 0", "late 0"};
        EXPECT_EQ(calls, want);
    }

    // A listener that pulls the net back low: the listeners after it get the level it left.
    Net net("n");
    const auto a = net.add_driver("a");
    const auto b = net.add_driver("b");
    std::vector<bool> seen;
    net.on_change([&](bool l) {
        if (l) {
            net.drive(b, Drive::LOW);
        }
    });
    net.on_change([&](bool l) { seen.push_back(l); });
    net.drive(a, Drive::PULL_UP);
    const std::vector<bool> want{false, false};
    EXPECT_EQ(seen, want) << "the inner change is heard first, then the outer round reads the net as it is";
}

TEST(Net, two_ideal_sources_that_disagree) {
    Net rail("rail");
    rail.drive_source(rail.add_driver("a"), 3.3, 0.0);
    rail.drive_source(rail.add_driver("b"), 3.7, 0.0);
    EXPECT_FALSE(rail.contention()) << "0.4 V apart";
    rail.drive_source(1, 5.0, 0.0);
    EXPECT_TRUE(rail.contention());
}

// A board-like network: two MCU pins on two connector pins, each pulled up through 2 kohm to a
// regulated rail (a source behind a few ohms), a weak link between the connector pins, a 3.3 V
// rail, and a device on each connector pin.
struct Bus {
    Net rail{"3v3"}, lv{"lv"}, mcu_a{"PB7"}, mcu_b{"PB6"}, io5{"io5"}, io6{"io6"};
    Net::DriverId rail_d, lv_d, a_d, b_d, io5_d, io6_d;
    std::unique_ptr<Link> a_io5, b_io6, up5, up6, cross, lv_rail;
    std::vector<std::string> log; // every level change and update, in the order heard
    Bus() {
        rail_d = rail.add_driver("supply");
        rail.drive_source(rail_d, 3.3, 0.0);
        lv_d = lv.add_driver("regulator");
        lv.drive_source(lv_d, 3.3, 5.0);
        a_d = mcu_a.add_driver("gpio");
        b_d = mcu_b.add_driver("gpio");
        io5_d = io5.add_driver("device");
        io6_d = io6.add_driver("device");
        a_io5 = std::make_unique<Link>(mcu_a, io5, 0.0);
        b_io6 = std::make_unique<Link>(mcu_b, io6, 0.0);
        up5 = std::make_unique<Link>(io5, lv, 2000.0);
        up6 = std::make_unique<Link>(io6, lv, 2000.0);
        cross = std::make_unique<Link>(io5, io6, 1e6, false);
        lv_rail = std::make_unique<Link>(lv, rail, 100.0, false);
        for (Net* n : nets()) {
            n->on_change([this, n](bool level) { log.push_back(n->name() + (level ? " 1" : " 0")); });
            n->on_update([this, n] { log.push_back(n->name() + " ~"); });
        }
    }
    std::vector<Net*> nets() { return {&rail, &lv, &mcu_a, &mcu_b, &io5, &io6}; }
};

TEST(Net, remembered_solutions_are_the_solvers_own_through_topology_changes) {
    // The same random walk over driver states (which repeat, as a bus's do) and topology changes
    // on two networks, one solved anew at every change: the voltages agree bit for bit and the
    // listeners hear the same things in the same order.
    Bus memo, plain;
    const Drive logic[] = {Drive::NONE, Drive::LOW, Drive::HIGH, Drive::PULL_UP, Drive::PULL_DOWN};
    uint32_t seed = 12345;
    const auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int step = 0; step < 4000; ++step) {
        const uint32_t what = next(100);
        const uint32_t arg = next(5);
        const auto apply = [&](Bus& b) {
            if (what < 30) {
                b.mcu_a.drive(b.a_d, logic[arg]);
            } else if (what < 55) {
                b.mcu_b.drive(b.b_d, logic[arg]);
            } else if (what < 75) {
                b.io5.drive(b.io5_d, arg < 2 ? Drive::LOW : Drive::NONE);
            } else if (what < 90) {
                b.io6.drive(b.io6_d, arg < 3 ? Drive::LOW : Drive::NONE);
            } else if (what < 92) {
                b.cross->set_closed(arg < 2);
            } else if (what < 94) {
                b.up6->set_ohms(arg < 3 ? 2000.0 : 4700.0);
            } else if (what < 96) {
                b.lv.drive_source(b.lv_d, arg < 3 ? 3.3 : 1.8, arg == 4 ? 0.0 : 5.0); // 0 ohm: a rail
            } else if (what < 98) {
                b.rail.drive_source(b.rail_d, arg < 4 ? 3.3 : 3.0, 0.0);
            } else {
                b.lv_rail->set_closed(arg < 2);
            }
        };
        apply(memo);
        Net::remember_solutions(false);
        apply(plain);
        Net::remember_solutions(true);
        const std::vector<Net*> m = memo.nets(), p = plain.nets();
        for (size_t i = 0; i < m.size(); ++i) {
            ASSERT_EQ(std::bit_cast<uint64_t>(m[i]->voltage()), std::bit_cast<uint64_t>(p[i]->voltage()))
                << "step " << step << ", " << m[i]->name() << ": " << m[i]->voltage() << " V, solved "
                << p[i]->voltage() << " V";
            ASSERT_EQ(m[i]->floating(), p[i]->floating()) << "step " << step << ", " << m[i]->name();
            ASSERT_EQ(m[i]->contention(), p[i]->contention()) << "step " << step << ", " << m[i]->name();
            ASSERT_EQ(m[i]->level(), p[i]->level()) << "step " << step << ", " << m[i]->name();
        }
        ASSERT_EQ(memo.log, plain.log) << "step " << step;
    }
    EXPECT_GT(memo.log.size(), 1000u);
}

TEST(Net, a_remembered_state_after_a_change_of_the_network_is_solved_anew) {
    // Each case changes the network between two visits of the same driver state; the second visit
    // must see the change.
    struct Case {
        const char* name;
        std::function<void(Bus&)> change;
    };
    const std::vector<Case> cases = {
        {"pull-up resistance", [](Bus& b) { b.up5->set_ohms(10e3); }},
        {"link opened", [](Bus& b) { b.up5->set_closed(false); }},
        {"link added",
         [](Bus& b) {
             b.cross->set_closed(true);
             b.cross->set_ohms(100.0);
         }},
        {"rail voltage",
         [](Bus& b) {
             b.rail.drive_source(b.rail_d, 3.0, 0.0);
             b.lv_rail->set_closed(true);
         }},
        {"regulator becomes a rail", [](Bus& b) { b.lv.drive_source(b.lv_d, 3.3, 0.0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus b, plain;
        const auto visit = [](Bus& x) {
            x.mcu_a.drive(x.a_d, Drive::NONE);
            x.io6.drive(x.io6_d, Drive::LOW);
            x.mcu_a.drive(x.a_d, Drive::LOW); // seen before: from the memo unless the network changed
            x.mcu_a.drive(x.a_d, Drive::NONE);
        };
        visit(b);
        const double before = b.io5.voltage();
        c.change(b);
        visit(b);
        Net::remember_solutions(false);
        visit(plain);
        c.change(plain);
        visit(plain);
        Net::remember_solutions(true);
        for (size_t i = 0; i < b.nets().size(); ++i) {
            EXPECT_EQ(std::bit_cast<uint64_t>(b.nets()[i]->voltage()),
                      std::bit_cast<uint64_t>(plain.nets()[i]->voltage()))
                << b.nets()[i]->name();
        }
        EXPECT_EQ(b.log, plain.log);
        EXPECT_NE(b.io5.voltage(), before) << "the change moves io5";
    }
}

} // namespace
} // namespace qxsim
