/*
 * Simulates the electrical wiring of an adapter board around its microcontroller, as nets joined
 * by resistive links and driven by voltage sources. parse_fault turns text into entries of a
 * BoardFaults, which the constructor or set_faults then applies to the wiring. The constructor
 * first creates nets, drivers and links, and only then subscribes to the control pins. From there
 * a change on such a pin calls an update method, which reads the net voltages and closes switches
 * or sets the regulator outputs. The fault record is read by these updates too, so it has to be in
 * place before they run.
 */
#include "sim/board/board_wiring.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace qxsim {

namespace {

// The whole text must be a number within the range: "3.3" passes, "3.3V" stops at the V and fails,
// and NaN fails both comparisons. volts may be overwritten even when the result is false.
bool parse_volts(const std::string& text, double& volts) {
    // strtod converts nothing from an empty text and leaves end on the terminator, so it would
    // pass as 0 V without this test.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    volts = std::strtod(text.c_str(), &end);
    return *end == '\0' && volts >= -30.0 && volts <= 30.0;
}

} // namespace

namespace {

const char* const FAULT_LIST = "rail5v=V, rail3v3=V, io4=V, lv-stuck, hv-stuck, short=ioA-ioB, open=PIN, "
                               "stuck-high=NET, stuck-low=NET, dead=rs232|rs485|can";

// "io5".."io10" as 5..10, 0 for anything else.
unsigned signal_pin(const std::string& name) {
    // Compares whole names, so "io05" gives 0, and so does "io4", which is a net but not the
    // signal of a group.
    for (const auto& [io, pins] : BoardWiring::io_groups()) {
        if (name == "io" + std::to_string(io)) {
            return io;
        }
    }
    return 0;
}

bool group_mcu_pin(const std::string& name) {
    for (const auto& [io, pins] : BoardWiring::io_groups()) {
        for (const char* pin : pins) {
            if (name == pin) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// The faults that name pins rather than voltages; false when `key` is none of them.
static bool parse_pin_fault(const std::string& key, const std::string& value, BoardFaults& faults,
                            std::string& error) {
    // A recognised key returns true even when its value is refused; the reason is then in error.
    // This keeps parse_fault from going on to report the key as unknown.
    if (key == "short") {
        const size_t dash = value.find('-');
        const unsigned a = signal_pin(value.substr(0, dash));
        // Without a dash, npos + 1 wraps to 0 and substr would read the whole value again as the
        // second pin; the 0 refuses it instead.
        const unsigned b = dash == std::string::npos ? 0 : signal_pin(value.substr(dash + 1));
        if (a == 0 || b == 0 || a == b) {
            error = "a short joins two different I/O signal pins, e.g. short=io5-io6";
        } else {
            faults.shorts.emplace_back(a, b);
        }
        return true;
    }
    if (key == "open") {
        if (!group_mcu_pin(value)) {
            error = "open= takes an MCU pin of an I/O group (PB11, PC8, ...)";
        } else {
            faults.open_links.push_back(value);
        }
        return true;
    }
    if (key == "stuck-high" || key == "stuck-low") {
        if (!group_mcu_pin(value) && signal_pin(value) == 0) {
            error = key + "= takes an MCU pin of an I/O group or io5..io10";
        } else {
            // The flag is the level the net is held at: true for the 3.3 V rail, false for ground.
            faults.stuck.emplace_back(value, key == "stuck-high");
        }
        return true;
    }
    if (key == "dead") {
        if (value == "rs232") {
            faults.dead_rs232 = true;
        } else if (value == "rs485") {
            faults.dead_rs485 = true;
        } else if (value == "can") {
            faults.dead_can = true;
        } else {
            error = "dead= takes rs232, rs485 or can";
        }
        return true;
    }
    return false;
}

// Returns an empty string on success and a message otherwise, in which case faults is unchanged.
// Calls accumulate: shorts, open links and stuck nets are appended, while a repeated voltage
// replaces the earlier one.
std::string parse_fault(const std::string& text, BoardFaults& faults) {
    const size_t eq0 = text.find('=');
    // Pin faults are tried before voltages, since a value such as PB11 would fail parse_volts.
    if (eq0 != std::string::npos) {
        std::string error;
        if (parse_pin_fault(text.substr(0, eq0), text.substr(eq0 + 1), faults, error)) {
            return error.empty() ? "" : "fault '" + text + "': " + error;
        }
    }
    if (text == "lv-stuck") {
        faults.lv_stuck = true;
        return "";
    }
    if (text == "hv-stuck") {
        faults.hv_stuck = true;
        return "";
    }
    const size_t eq = text.find('=');
    const std::string key = text.substr(0, eq);
    double volts = 0;
    if (eq == std::string::npos || !parse_volts(text.substr(eq + 1), volts)) {
        return "unknown fault '" + text + "' (" + FAULT_LIST + "; V from -30 to 30)";
    }
    if (key == "rail5v") {
        faults.rail5v = volts;
    } else if (key == "rail3v3") {
        faults.rail3v3 = volts;
    } else if (key == "io4") {
        faults.io4 = volts;
    } else {
        return "unknown fault '" + text + "' (" + FAULT_LIST + ")";
    }
    return "";
}

// The one table of which MCU pins share an I/O signal, used for checking fault names as well as
// for wiring. Each pin stands in a single group, which lets group_links_ be keyed by the pin name
// alone. Each group also takes one entry of pull_ups_.
const std::vector<std::pair<unsigned, std::vector<const char*>>>& BoardWiring::io_groups() {
    static const std::vector<std::pair<unsigned, std::vector<const char*>>> groups = {
        {5, {"PB11", "PC8"}},  {6, {"PB10", "PC9"}},  {7, {"PC6", "PB14", "PC10"}},
        {8, {"PB13", "PC11"}}, {9, {"PB15", "PC12"}}, {10, {"PB12", "PD2"}},
    };
    return groups;
}

// The MCU pins' nets must already be in the map, as net() throws for a missing name; the board's
// own nets must not be, as add_net throws for an existing one. The map is held by reference and
// has to outlive the board.
BoardWiring::BoardWiring(std::map<std::string, std::unique_ptr<Net>>& nets, bool light,
                         std::optional<double> version_voltage, const BoardFaults& faults)
    : nets_(nets), light_(light), faults_(faults), rail5v_(add_net("5V")), rail3v3_(add_net("3V3")) {
    // These must be the first drivers on their nets: drive_source is later called with the literal
    // id 0 to set the rail voltages, here and in apply_faults.
    rail5v_.add_driver("USB VBUS");
    rail3v3_.add_driver("3.3 V regulator");
    for (unsigned i = 1; i <= 10; ++i) {
        add_net("io" + std::to_string(i));
    }
    if (!light_) {
        for (unsigned i = 1; i <= 5; ++i) {
            add_net("rscan" + std::to_string(i));
        }
    }
    Net& io1 = net("io1");
    io1.drive_source(io1.add_driver("GND"), 0.0, 0.0);
    rail5v_.drive_source(0, faults_.rail5v.value_or(RAIL_5V), 0.0);
    rail3v3_.drive_source(0, faults_.rail3v3.value_or(RAIL_3V3), 0.0);

    // The rails' dividers to the ADC.
    link(rail5v_, net("PB1"), DIVIDER_OHMS);
    // The two halves of the divider are equal, so a rail at 5 V shows as 2.5 V on the pin.
    net("PB1").drive_source(net("PB1").add_driver("divider to GND"), 0.0, DIVIDER_OHMS);
    link(rail3v3_, net("PC2"), DIVIDER_OHMS);
    net("PC2").drive_source(net("PC2").add_driver("divider to GND"), 0.0, DIVIDER_OHMS);

    // The control pins' pulls, so that a released open-drain output switches off.
    link(rail5v_, net("PB3"), CONTROL_PULL_UP_OHMS);
    link(rail5v_, net("PB4"), CONTROL_PULL_UP_OHMS);
    link(rail5v_, net("PA15"), CONTROL_PULL_UP_OHMS);
    // This enable is active high, so it is pulled down where the active-low pins above are pulled
    // up.
    net("PA6").drive_source(net("PA6").add_driver("LV enable pull-down"), 0.0, ENABLE_PULL_DOWN_OHMS);

    // The switches of the power outputs and of the LV rail's feed from 5 V.
    Net& io4 = net("io4");
    // The switches start open; update_switches closes them according to PB3 and PB4 at the end of
    // construction.
    out5v_ = &link(rail5v_, net("io2"), SWITCH_OHMS, false);
    out3v3_ = &link(rail3v3_, net("io3"), SWITCH_OHMS, false);
    lv5v_ = &link(rail5v_, io4, SWITCH_OHMS, false);

    // The LV rail: regulator, measurement divider, an external supply, the embedded pull-ups.
    lv_driver_ = io4.add_driver("LV regulator");
    // Stays undriven unless the io4 fault gives it a voltage in apply_faults.
    io4_supply_ = io4.add_driver("external supply");
    link(io4, net("PC1"), DIVIDER_OHMS);
    net("PC1").drive_source(net("PC1").add_driver("divider to GND"), 0.0, DIVIDER_OHMS);
    pa4_dac_ = net("PA4").add_driver("DAC channel 1");
    pa5_dac_ = net("PA5").add_driver("DAC channel 2");
    unsigned k = 0;
    for (const auto& [io, pins] : io_groups()) {
        Net& signal = net("io" + std::to_string(io));
        // The pull-ups lead to io4, not to a fixed rail, so the signals are pulled to whatever
        // voltage the LV rail has.
        pull_ups_[k++] = &link(signal, io4, EMBEDDED_PULL_UP_OHMS, false);
        for (const char* pin : pins) {
            group_links_[pin] = &link(net(pin), signal, 0.0);
        }
    }

    // The HV rail on RS/CAN pin 1 and its divider, on full boards.
    if (!light_) {
        Net& rscan1 = net("rscan1");
        hv_driver_ = rscan1.add_driver("HV regulator");
        // The HV enable is active low: pulled up, a released PA7 leaves the regulator off.
        link(net("PA7"), rail3v3_, CONTROL_PULL_UP_OHMS);
        link(rscan1, net("PC5"), HV_TOP_OHMS);
        net("PC5").drive_source(net("PC5").add_driver("divider to GND"), 0.0, HV_BOTTOM_OHMS);
    }

    if (version_voltage) {
        net("PB0").drive_source(net("PB0").add_driver("version divider"), *version_voltage, VERSION_OHMS);
    }

    // Subscribed only now, when the links and drivers the updates use exist. The callbacks capture
    // this, so the object must stay where it was built.
    for (const char* pin : {"PB3", "PB4", "PA15"}) {
        net(pin).on_update([this] { update_switches(); });
    }
    // The 5 V rail is watched as well, because it limits what the LV regulator can give.
    for (const char* pin : {"PA6", "PA4", "5V"}) {
        net(pin).on_update([this] { update_lv(); });
    }
    if (!light_) {
        for (const char* pin : {"PA7", "PA5"}) {
            net(pin).on_update([this] { update_hv(); });
        }
    }
    // Faults go first, since they change the rails and flags the updates read. update_lv is still
    // called by itself, because update_switches calls it only when the PB4 switch changes.
    apply_faults();
    update_switches();
    update_lv();
    update_hv();
}

BoardWiring::~BoardWiring() = default;

Net& BoardWiring::add_net(const std::string& name) {
    auto [it, fresh] = nets_.emplace(name, std::make_unique<Net>(name));
    if (!fresh) {
        throw std::logic_error("BoardWiring: net " + name + " exists");
    }
    return *it->second;
}

// Throws rather than creating a net, so that a misspelt name does not end up as a separate,
// unconnected one.
Net& BoardWiring::net(const std::string& name) const {
    auto it = nets_.find(name);
    if (it == nets_.end()) {
        throw std::out_of_range("BoardWiring: no net " + name);
    }
    return *it->second;
}

// Links are held by pointer, so the references handed out and kept in members stay valid as the
// vector grows.
Link& BoardWiring::link(Net& a, Net& b, double ohms, bool closed) {
    links_.push_back(std::make_unique<Link>(a, b, ohms, closed));
    return *links_.back();
}

// The pin has to belong to the given group: io 5 with PC9 throws, as PC9 is on io6.
Link& BoardWiring::group_link(unsigned io_pin, const std::string& mcu_pin) {
    for (const auto& [io, pins] : io_groups()) {
        if (io != io_pin) {
            continue;
        }
        for (const char* p : pins) {
            if (mcu_pin == p) {
                return *group_links_.at(mcu_pin);
            }
        }
    }
    throw std::out_of_range("BoardWiring: " + mcu_pin + " is not on io" + std::to_string(io_pin));
}

// Replaces the whole fault set; faults missing from the new one are undone. The regulators are
// recomputed explicitly because the stuck flags are no net's voltage, so no net update would
// report them.
void BoardWiring::set_faults(const BoardFaults& faults) {
    faults_ = faults;
    apply_faults();
    update_lv();
    update_hv();
}

void BoardWiring::apply_faults() {
    // Opened before they go, so that the nets on either side are solved apart again.
    for (auto& l : short_links_) {
        l->set_closed(false);
    }
    short_links_.clear();
    for (const auto& [a, b] : faults_.shorts) {
        short_links_.push_back(
            std::make_unique<Link>(net("io" + std::to_string(a)), net("io" + std::to_string(b)), SHORT_OHMS));
    }
    // Every group link is visited, not just the listed ones, so that a link opened by the previous
    // set closes again.
    for (auto& [pin, l] : group_links_) {
        const bool open =
            std::find(faults_.open_links.begin(), faults_.open_links.end(), pin) != faults_.open_links.end();
        l->set_closed(!open);
    }
    // All stuck drivers let go first, then those still listed drive again. Their ids are kept in
    // the map, so that a net which is stuck repeatedly reuses its driver.
    for (auto& [name, id] : stuck_drivers_) {
        net(name).release(id);
    }
    for (const auto& [name, high] : faults_.stuck) {
        auto it = stuck_drivers_.find(name);
        if (it == stuck_drivers_.end()) {
            it = stuck_drivers_.emplace(name, net(name).add_driver(high ? "short to 3.3 V" : "short to GND")).first;
        }
        // A short to a rail: whatever drives the pin, the rail holds it.
        net(name).drive_source(it->second, high ? faults_.rail3v3.value_or(RAIL_3V3) : 0.0, 0.0);
    }
    // A fault voltage replaces the nominal one: rail5v=4.2 drives 4.2 V, and without the fault the
    // rail returns to RAIL_5V.
    rail5v_.drive_source(0, faults_.rail5v.value_or(RAIL_5V), 0.0);
    rail3v3_.drive_source(0, faults_.rail3v3.value_or(RAIL_3V3), 0.0);
    // Tests for presence, not for a value other than zero: io4=0 is a supply that holds the rail
    // at 0 V.
    if (faults_.io4) {
        net("io4").drive_source(io4_supply_, *faults_.io4, EXTERNAL_SUPPLY_OHMS);
    } else {
        net("io4").release(io4_supply_);
    }
}

// No value means the channel is off and its driver lets go of the pin. If nothing else drives the
// pin, the regulator it controls falls back to its undriven voltage.
void BoardWiring::set_dac_output(unsigned channel, std::optional<double> volts) {
    if (channel != 1 && channel != 2) {
        throw std::invalid_argument("BoardWiring: no DAC channel " + std::to_string(channel));
    }
    Net& pin = net(channel == 1 ? "PA4" : "PA5");
    const Net::DriverId id = channel == 1 ? pa4_dac_ : pa5_dac_;
    if (volts) {
        // The output buffer's impedance is well below 1 kohm (DAC output buffer enabled).
        pin.drive_source(id, *volts, 15.0);
    } else {
        pin.release(id);
    }
}

void BoardWiring::update_switches() {
    // A floating pin counts as not low, so it leaves its switch open.
    const auto low = [&](const char* pin) {
        const Net& n = net(pin);
        return !n.floating() && n.voltage() < SWITCH_ON_BELOW;
    };
    const bool outputs = low("PB3");
    out5v_->set_closed(outputs);
    out3v3_->set_closed(outputs);
    const bool lv_from_5v = low("PB4");
    // The new switch state must be set before update_lv runs, which reads it to decide whether the
    // regulator carries the rail.
    if (lv_from_5v != lv5v_->closed()) {
        lv5v_->set_closed(lv_from_5v);
        update_lv();
    }
    const bool pull_ups = low("PA15");
    for (Link* l : pull_ups_) {
        l->set_closed(pull_ups);
    }
}

void BoardWiring::update_lv() {
    if (!lv5v_) {
        return; // still being built
    }
    const Net& enable = net("PA6");
    lv_on_ = !enable.floating() && enable.voltage() > ENABLE_ON_ABOVE;
    Net& io4 = net("io4");
    // Releasing, rather than driving 0 V, leaves the rail to the PB4 switch or an external supply.
    if (!lv_on_) {
        io4.release(lv_driver_);
        return;
    }
    const Net& dac = net("PA4");
    double out = LV_UNDRIVEN;
    if (!faults_.lv_stuck && !dac.floating()) {
        // A falling line: at LV_DAC_KNEE the output equals LV_UNDRIVEN, and each volt more on the
        // DAC pin takes LV_GAIN volts off. The inner max in the clamp below keeps the upper limit
        // from going under 0 when the 5 V rail is lower than the dropout, as std::clamp needs
        // ordered limits.
        out = LV_UNDRIVEN - LV_GAIN * (dac.voltage() - LV_DAC_KNEE);
    }
    // A linear regulator fed from the 5 V rail gives at most that rail less its dropout.
    out = std::clamp(out, 0.0, std::max(0.0, rail5v_.voltage() - LV_DROPOUT));
    // It sources current but cannot sink it: fed from 5 V through PB4's switch, or held higher by
    // an outside supply, the rail sits above its set point and the regulator carries nothing.
    const bool held_higher =
        (lv5v_->closed() && rail5v_.voltage() > out) || (faults_.io4 && *faults_.io4 > out);
    // With a set point of 3.3 V, an external 5 V supply makes the regulator let go, while one of
    // 3.0 V leaves it driving.
    if (held_higher) {
        io4.release(lv_driver_);
        return;
    }
    io4.drive_source(lv_driver_, out, REGULATOR_OHMS);
}

// Light boards have no rscan1 net, so they must leave before net() is asked for it.
void BoardWiring::update_hv() {
    if (light_ || !lv5v_) {
        return;
    }
    const Net& enable = net("PA7");
    hv_on_ = !enable.floating() && enable.voltage() < SWITCH_ON_BELOW;
    Net& rscan1 = net("rscan1");
    if (!hv_on_) {
        rscan1.release(hv_driver_);
        return;
    }
    const Net& dac = net("PA5");
    double out = HV_UNDRIVEN;
    // A stuck regulator ignores the DAC and stays at HV_UNDRIVEN, yet still obeys its enable pin,
    // which was handled above.
    if (!faults_.hv_stuck && !dac.floating()) {
        out = HV_UNDRIVEN - HV_GAIN * (dac.voltage() - HV_DAC_KNEE);
    }
    // Unlike the LV output, this one is bounded by fixed limits and does not depend on the 5 V
    // rail.
    rscan1.drive_source(hv_driver_, std::clamp(out, HV_MIN, HV_MAX), REGULATOR_OHMS);
}

} // namespace qxsim
