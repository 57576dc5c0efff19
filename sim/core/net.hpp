#pragma once
// An electrical net: a microcontroller pin, a connector pin, a rail, or a wire between them.
//
// Each driver of a net is a Thevenin source: a voltage behind a source resistance. Logic drivers
// are sources too: a push-pull output is its supply (or 0 V) behind about 40 ohm, an internal pull
// is the supply (or 0 V) behind 40 kohm (STM32F103 datasheet: RPU, RPD 30..50 kohm). Nets are joined
// by resistive links (dividers, the embedded pull-ups, switches, zero-ohm links); a net's voltage is
// the node voltage of the resistor network of its links, solved whenever a driver or a link
// changes. A source of zero ohm is ideal (a rail): its net holds that voltage whatever is linked
// to it, so a rail separates the networks on either side of it.
//
// A net that no driver reaches through its links floats; its voltage reads 0 V and floating() is
// true. Its logic level is what a 3.3 V CMOS input with Schmitt trigger reads (STM32F103 VIL/VIH
// at VDD = 3.3 V): high at or above VIH, low at or below VIL, unchanged in between; a floating net
// reads low. Strong drivers (below 1 kohm, linked to each other through less than 1 kohm) that
// disagree by more than half a volt are in contention; such a net reads low, as an open-drain bus
// would, and its voltage is where the fight settles.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/core/scheduler.hpp"

namespace qxsim {

// The level changes a receiver saw on a line, in time order, since a moment it was idle (high).
using LineEdges = std::vector<std::pair<cycles_t, bool>>;

// The line's level at time t as those edges tell it.
inline bool level_at(const LineEdges& edges, cycles_t t) {
    bool level = true;
    for (const auto& [when, l] : edges) {
        if (when > t) {
            break;
        }
        level = l;
    }
    return level;
}

// The listeners of a net or a signal, called in the order they were added. Each is kept as a plain
// function and the callable it calls, so a call is one indirect call (a std::function adds an
// emptiness check and a second indirection through its own invoker). The callables are owned by
// the list. A listener may add listeners while the list is called: the list is walked by index, so
// those are called too, as they were with a vector of std::function.
template <class... Args>
class CallbackList {
  public:
    struct Entry {
        void (*fn)(void* ctx, Args... args);
        void* ctx;
    };

    CallbackList() = default;
    CallbackList(const CallbackList&) = delete;
    CallbackList& operator=(const CallbackList&) = delete;

    template <class F>
    void add(F&& f) {
        using Fn = std::decay_t<F>;
        auto holder = std::make_unique<Holder<Fn>>(std::forward<F>(f));
        entries_.push_back(Entry{&Holder<Fn>::call, &holder->fn});
        holders_.push_back(std::move(holder));
    }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Entry i, copied: calling it may add entries and move the others.
    Entry operator[](size_t i) const { return entries_[i]; }

  private:
    struct HolderBase {
        virtual ~HolderBase() = default;
    };
    template <class Fn>
    struct Holder final : HolderBase {
        explicit Holder(Fn&& f) : fn(std::move(f)) {}
        explicit Holder(const Fn& f) : fn(f) {}
        static void call(void* ctx, Args... args) { (*static_cast<Fn*>(ctx))(args...); }
        Fn fn;
    };
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<HolderBase>> holders_;
};

enum class Drive : uint8_t {
    NONE,      // not driving (input, analog, open-drain output released)
    LOW,       // strong low (push-pull low, open-drain low)
    HIGH,      // strong high (push-pull high)
    PULL_DOWN, // weak low
    PULL_UP,   // weak high
    SOURCE,    // a voltage behind a resistance (drive_source)
};

// Electrical constants of the logic drivers and of the default receiver.
namespace electrical {
constexpr double LOGIC_SUPPLY = 3.3;   // volts a HIGH or PULL_UP reaches unless told otherwise
constexpr double OUTPUT_OHMS = 40.0;   // push-pull or open-drain output stage
constexpr double PULL_OHMS = 40e3;     // internal pull-up / pull-down
constexpr double STRONG_OHMS = 1000.0; // below this a source or a link counts as strong
constexpr double CONTENTION_VOLTS = 0.5;
// STM32F103 Schmitt input thresholds as a function of VDD (datasheet, I/O static characteristics).
constexpr double vil_max(double vdd) {
    return 0.28 * (vdd - 2.0) + 0.8;
}
constexpr double vih_min(double vdd) {
    return 0.41 * (vdd - 2.0) + 1.3;
}
} // namespace electrical

class Net;
class Link;
struct SolveMemo;

// Sees every change of a net's electrical state (voltage, floating, contention). One per net; the
// VCD writer is one. A net without a probe pays one pointer test per change.
class NetProbe {
  public:
    virtual ~NetProbe() = default;
    virtual void net_changed(const Net& net) = 0;
};

class Net {
  public:
    using DriverId = unsigned;
    using Listener = std::function<void(bool level)>;
    using UpdateListener = std::function<void()>;

    explicit Net(std::string name);
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    const std::string& name() const { return name_; }
    // Each driver (a GPIO pin, a device, a regulator) takes one slot and then changes only its own drive.
    DriverId add_driver(std::string who);
    // A logic drive; HIGH and PULL_UP reach `supply` volts. Inline: a pin that drives what it
    // drives already (most register writes) costs a few compares.
    void drive(DriverId id, Drive d, double supply = electrical::LOGIC_SUPPLY) {
        double volts = 0.0, ohms = 0.0, g = 0.0;
        switch (d) {
        case Drive::NONE:
            g = NONE_G;
            break;
        case Drive::LOW:
            ohms = electrical::OUTPUT_OHMS;
            g = OUTPUT_G;
            break;
        case Drive::HIGH:
            volts = supply;
            ohms = electrical::OUTPUT_OHMS;
            g = OUTPUT_G;
            break;
        case Drive::PULL_DOWN:
            ohms = electrical::PULL_OHMS;
            g = PULL_G;
            break;
        case Drive::PULL_UP:
            volts = supply;
            ohms = electrical::PULL_OHMS;
            g = PULL_G;
            break;
        default:
            bad_drive(); // a source needs drive_source
        }
        set_driver(id, d, volts, ohms, g);
    }
    // A voltage behind a source resistance; 0 ohm is an ideal source (a rail).
    void drive_source(DriverId id, double volts, double ohms);
    void release(DriverId id) { drive(id, Drive::NONE); }
    Drive drive_of(DriverId id) const { return drivers_[id].drive; }
    size_t driver_count() const { return drivers_.size(); }
    const std::string& driver_name(DriverId id) const { return drivers_[id].who; }

    // The resolved logic level. A floating net reads low (digital inputs of this board see it so
    // only through their own pulls; tests can ask floating()).
    bool level() const { return level_; }
    bool floating() const { return floating_; }
    // Strong drivers disagree: a short between a high and a low output.
    bool contention() const { return contention_; }
    // The node voltage; 0 while floating.
    double voltage() const { return voltage_; }

    // Called with the new level after every change of the resolved level. Any callable taking the
    // level (a Listener among them).
    template <class F>
    void on_change(F&& l) {
        listeners_.add(std::forward<F>(l));
    }
    size_t listener_count() const { return listeners_.size(); }
    // Called after every change of the voltage, of floating() or of contention().
    template <class F>
    void on_update(F&& l) {
        update_listeners_.add(std::forward<F>(l));
    }
    void set_probe(NetProbe* probe) { probe_ = probe; }

    // The solver remembers the last few solutions of each resistor network and takes one again
    // when the same drivers come back on it (the solver's own result for those inputs, bit for
    // bit). Off, every change is solved anew: for checking the memo against the solver.
    static void remember_solutions(bool on);

  private:
    friend class Link;
    friend struct NetSolver;
    struct Driver {
        std::string who;
        Drive drive = Drive::NONE;
        double volts = 0.0;
        double ohms = 0.0;
        // 1 / ohms and its product with volts, as the solver uses them (computed once per change of
        // the drive, the same operations on the same values as at every solve).
        double g = 0.0;
        double gv = 0.0;
    };
    // 1 / ohms of the logic drives, as the division at run time gives it (the same IEEE division,
    // done by the compiler); NONE's is 1 / 0.
    static constexpr double OUTPUT_G = 1.0 / electrical::OUTPUT_OHMS;
    static constexpr double PULL_G = 1.0 / electrical::PULL_OHMS;
    static constexpr double NONE_G = std::numeric_limits<double>::infinity();
    [[noreturn]] static void bad_drive();
    [[noreturn]] void bad_driver(DriverId id) const;
    // Takes a driver's new drive (g: its conductance, 1 / ohms or 0); nothing happens when it is
    // the drive it has.
    void set_driver(DriverId id, Drive d, double volts, double ohms, double g) {
        if (id >= drivers_.size()) {
            bad_driver(id);
        }
        Driver& drv = drivers_[id];
        if (drv.drive == d && drv.volts == volts && drv.ohms == ohms) {
            return;
        }
        change_driver(drv, d, volts, ohms, g);
    }
    // The same for a driver whose drive differs from (d, volts, ohms).
    void change_driver(Driver& drv, Drive d, double volts, double ohms, double g);
    bool ideal() const { return ideal_count_ > 0; }
    // Takes the new electrical state; true when anything a listener sees changed.
    bool assign(double volts, bool floating, bool contention);
    // Tells the probe and the listeners about the change assign() reported. Skipping the call
    // when there is no one to tell is exact: the call would only clear the pending flag.
    void notify() {
        if (probe_ || !update_listeners_.empty() || (pending_level_change_ && !listeners_.empty())) {
            notify_listeners();
            return;
        }
        pending_level_change_ = false;
    }
    void notify_listeners();

    std::string name_;
    std::vector<Driver> drivers_;
    // The last solutions of the network solved from this net (see NetSolver).
    std::unique_ptr<SolveMemo> memo_;
    std::vector<Link*> links_;
    CallbackList<bool> listeners_;
    CallbackList<> update_listeners_;
    NetProbe* probe_ = nullptr;
    unsigned ideal_count_ = 0;
    unsigned visit_ = 0; // solver bookkeeping
    int index_ = -1;     // solver bookkeeping
    double voltage_ = 0.0;
    bool level_ = false;
    bool floating_ = true;
    bool contention_ = false;
    bool pending_level_change_ = false;
};

// A resistor between two nets: a divider leg, an embedded pull-up, a switch's channel, a zero-ohm
// link. An open link conducts nothing. Both nets must outlive the link.
class Link {
  public:
    Link(Net& a, Net& b, double ohms, bool closed = true);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    Net& a() const { return a_; }
    Net& b() const { return b_; }
    Net& other(const Net& n) const { return &n == &a_ ? b_ : a_; }
    double ohms() const { return ohms_; }
    bool closed() const { return closed_; }
    void set_closed(bool closed);
    void set_ohms(double ohms);

  private:
    Net& a_;
    Net& b_;
    double ohms_;
    bool closed_;
};

// A peripheral's output that a GPIO pin in alternate-function mode puts on its net
// (a USART's TX, later a timer's channel or an SPI clock). Idle level is the model's choice.
class Signal {
  public:
    using Listener = std::function<void(bool level)>;
    explicit Signal(bool level) : level_(level) {}
    bool level() const { return level_; }
    void set(bool level) {
        if (level == level_) {
            return;
        }
        level_ = level;
        for (size_t i = 0; i < listeners_.size(); ++i) {
            const auto l = listeners_[i];
            l.fn(l.ctx, level);
        }
    }
    // Any callable taking the level (a Listener among them).
    template <class F>
    void on_change(F&& l) {
        listeners_.add(std::forward<F>(l));
    }

  private:
    bool level_;
    CallbackList<bool> listeners_;
};

} // namespace qxsim
