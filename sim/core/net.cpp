#include "sim/core/net.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace qxsim {

namespace {

// A zero-ohm link is a milliohm: low enough to be a wire, high enough to keep the equations sound.
constexpr double MIN_LINK_OHMS = 1e-3;
constexpr double VOLTS_EPSILON = 1e-9;

double link_conductance(const Link& l) {
    return 1.0 / std::max(l.ohms(), MIN_LINK_OHMS);
}

// Bumped by every change that can change which nets a network holds or what its links and rails
// contribute: a link made, removed, opened, closed or changed, a net becoming a rail or ceasing to
// be one, a rail's voltage moving. The memos of the solutions below hold only while it stays.
uint64_t topology_epoch = 1;
bool memo_enabled = true;

} // namespace

// The solutions of a network solved from one seed net. A network's solution is a function of its
// nets in the order the solver visits them (fixed by the seed and the topology) and of the drivers
// on them; a bus or a serial line toggles between a few driver states, so the last ones are kept
// with their result and a repeated state takes the remembered result instead of the elimination.
// The remembered result is the one the solver computed for those very inputs, bit for bit.
struct SolveMemo {
    static constexpr size_t ENTRIES = 8;
    struct Result {
        double volts;
        bool floating;
        bool contention;
    };
    struct Entry {
        std::vector<uint64_t> key; // the drivers of every node, as bits (empty: unused)
        std::vector<Result> results;
    };
    uint64_t epoch = 0;
    std::vector<Net*> nodes;
    Entry entries[ENTRIES];
    size_t next = 0; // the entry the next new state replaces
};

// Node analysis of the resistor network a net belongs to.
struct NetSolver {
    struct Scratch {
        std::vector<Net*> nodes;
        std::vector<double> a, b, v, lo, hi;
        std::vector<size_t> parent;
        std::vector<uint64_t> key;
    };
    static void settle(Net& start);
    static void solve_component(Net& seed);
    static void solve_lone(Net& seed);
    static void settle_ideal(Net& net);
    static void key_of(const std::vector<Net*>& nodes, std::vector<uint64_t>& key);
    static void assign_and_notify(const std::vector<Net*>& nodes, const SolveMemo::Result* results);
};

// Everything the solution reads of the nodes' drivers, exactly (the doubles' bits).
void NetSolver::key_of(const std::vector<Net*>& nodes, std::vector<uint64_t>& key) {
    key.clear();
    for (const Net* n : nodes) {
        key.push_back(n->drivers_.size());
        for (const auto& d : n->drivers_) {
            key.push_back(uint64_t(d.drive));
            key.push_back(std::bit_cast<uint64_t>(d.volts));
            key.push_back(std::bit_cast<uint64_t>(d.ohms));
        }
    }
}

// Takes each node's new state, then tells the listeners of the nets that changed, in node order.
// The listeners may solve other networks (and this one again, replacing the memo's entries or the
// scratch storage), so `nodes` and `results` are read only before them and the changed list is our
// own.
void NetSolver::assign_and_notify(const std::vector<Net*>& nodes, const SolveMemo::Result* results) {
    const size_t n = nodes.size();
    constexpr size_t SMALL = 16;
    Net* small[SMALL];
    std::vector<Net*> large;
    Net** changed = small;
    if (n > SMALL) {
        large.resize(n);
        changed = large.data();
    }
    size_t changes = 0;
    for (size_t i = 0; i < n; ++i) {
        if (nodes[i]->assign(results[i].volts, results[i].floating, results[i].contention)) {
            changed[changes++] = nodes[i];
        }
    }
    for (size_t i = 0; i < changes; ++i) {
        changed[i]->notify();
    }
}

// A net without links (most MCU pins) is one node: its drivers alone decide.
inline void NetSolver::solve_lone(Net& seed) {
    double g_sum = 0.0, i_sum = 0.0, strong_lo = 1e300, strong_hi = -1e300;
    for (const auto& d : seed.drivers_) {
        if (d.drive == Drive::NONE) {
            continue;
        }
        g_sum += d.g;
        i_sum += d.gv;
        if (d.ohms < electrical::STRONG_OHMS) {
            strong_lo = std::min(strong_lo, d.volts);
            strong_hi = std::max(strong_hi, d.volts);
        }
    }
    const bool floating = g_sum == 0.0;
    const bool contention = strong_hi - strong_lo > electrical::CONTENTION_VOLTS;
    if (seed.assign(floating ? 0.0 : i_sum / g_sum, floating, contention)) {
        seed.notify();
    }
}

inline void NetSolver::settle(Net& start) {
    if (start.ideal()) {
        settle_ideal(start);
        return;
    }
    if (start.links_.empty()) {
        solve_lone(start); // without the elimination's frame around it
        return;
    }
    solve_component(start);
}

Net::Net(std::string name) : name_(std::move(name)) {}

void Net::remember_solutions(bool on) {
    memo_enabled = on;
}

Net::~Net() {
    ++topology_epoch;
}

Net::DriverId Net::add_driver(std::string who) {
    Driver d;
    d.who = std::move(who);
    drivers_.push_back(std::move(d));
    return DriverId(drivers_.size() - 1);
}

void Net::bad_drive() {
    throw std::invalid_argument("Net::drive: a source needs drive_source");
}

void Net::drive_source(DriverId id, double volts, double ohms) {
    if (!(ohms >= 0.0) || !std::isfinite(volts)) {
        throw std::invalid_argument("Net::drive_source: bad source on " + name_);
    }
    set_driver(id, Drive::SOURCE, volts, ohms, 1.0 / ohms);
}

void Net::bad_driver(DriverId id) const {
    throw std::out_of_range("Net::drive: no driver " + std::to_string(id) + " on " + name_);
}

void Net::change_driver(Driver& drv, Drive d, double volts, double ohms, double g) {
    // Only a source can be ideal: between logic drives the count of ideal sources stays.
    if (drv.drive == Drive::SOURCE || d == Drive::SOURCE) {
        const bool was_ideal = drv.drive == Drive::SOURCE && drv.ohms == 0.0;
        const bool is_ideal = d == Drive::SOURCE && ohms == 0.0;
        const bool rail_before = ideal();
        ideal_count_ = ideal_count_ - (was_ideal ? 1 : 0) + (is_ideal ? 1 : 0);
        if (ideal() != rail_before) {
            ++topology_epoch; // the networks on either side split or join here
        }
    }
    drv.drive = d;
    drv.volts = volts;
    drv.ohms = ohms;
    drv.g = g; // what the solver divided at every solve (read only while d is not NONE)
    drv.gv = g * volts;
    NetSolver::settle(*this);
}

bool Net::assign(double volts, bool floating, bool contention) {
    bool level = level_;
    if (floating || contention) {
        level = false;
    } else if (volts >= electrical::vih_min(electrical::LOGIC_SUPPLY)) {
        level = true;
    } else if (volts <= electrical::vil_max(electrical::LOGIC_SUPPLY)) {
        level = false;
    }
    const bool changed = std::fabs(volts - voltage_) > VOLTS_EPSILON || floating != floating_ ||
                         contention != contention_ || level != level_;
    voltage_ = volts;
    floating_ = floating;
    contention_ = contention;
    const bool level_changed = level != level_;
    level_ = level;
    if (!changed) {
        return false;
    }
    pending_level_change_ = level_changed;
    return true;
}

void Net::notify_listeners() {
    const bool level_changed = pending_level_change_;
    pending_level_change_ = false;
    if (probe_) {
        probe_->net_changed(*this);
    }
    for (size_t i = 0; i < update_listeners_.size(); ++i) {
        const auto l = update_listeners_[i];
        l.fn(l.ctx);
    }
    if (level_changed) {
        // level_ is read for each listener: one that drives this net again changes it for the rest.
        for (size_t i = 0; i < listeners_.size(); ++i) {
            const auto l = listeners_[i];
            l.fn(l.ctx, level_);
        }
    }
}

// --- the solver ---------------------------------------------------------------------------------------

// A rail: its ideal sources fix its voltage; the networks linked to it follow.
void NetSolver::settle_ideal(Net& net) {
    double lo = 1e300, hi = -1e300, sum = 0.0;
    unsigned n = 0;
    for (const auto& d : net.drivers_) {
        if (d.drive == Drive::SOURCE && d.ohms == 0.0) {
            lo = std::min(lo, d.volts);
            hi = std::max(hi, d.volts);
            sum += d.volts;
            ++n;
        }
    }
    const double volts = sum / n;
    bool contention = hi - lo > electrical::CONTENTION_VOLTS;
    for (const auto& d : net.drivers_) {
        if (d.drive != Drive::NONE && d.ohms > 0.0 && d.ohms < electrical::STRONG_OHMS &&
            std::fabs(d.volts - volts) > electrical::CONTENTION_VOLTS) {
            contention = true;
        }
    }
    const uint64_t volts_before = std::bit_cast<uint64_t>(net.voltage_);
    const bool changed = net.assign(volts, false, contention);
    if (std::bit_cast<uint64_t>(net.voltage_) != volts_before) {
        ++topology_epoch; // the networks linked to the rail see another voltage
    }
    if (changed) {
        net.notify();
    }
    // Copy: a listener may add links while the neighbours settle.
    const std::vector<Link*> links = net.links_;
    for (Link* l : links) {
        Net& other = l->other(net);
        if (l->closed() && !other.ideal()) {
            solve_component(other);
        }
    }
}

void NetSolver::solve_component(Net& seed) {
    if (seed.links_.empty()) {
        solve_lone(seed);
        return;
    }

    // The solver's working storage is kept from one solve to the next: a UART line is solved at
    // every bit edge, and allocating the matrices each time cost more than solving them. The
    // listeners called at the end may solve other nets (this function again), so the storage
    // is only used before them; the list of changed nets they walk is a copy of our own.
    static Scratch scratch;
    SolveMemo* memo = seed.memo_.get();
    if (memo && memo->epoch == topology_epoch && memo_enabled) {
        key_of(memo->nodes, scratch.key);
        for (const SolveMemo::Entry& e : memo->entries) {
            if (e.key == scratch.key) {
                assign_and_notify(memo->nodes, e.results.data());
                return;
            }
        }
    }

    static unsigned epoch_counter = 0;
    const unsigned epoch = ++epoch_counter;
    std::vector<Net*>& nodes = scratch.nodes;
    nodes.assign(1, &seed);
    seed.visit_ = epoch;
    seed.index_ = 0;
    for (size_t k = 0; k < nodes.size(); ++k) {
        for (Link* l : nodes[k]->links_) {
            Net& o = l->other(*nodes[k]);
            if (!l->closed() || o.ideal() || o.visit_ == epoch) {
                continue;
            }
            o.visit_ = epoch;
            o.index_ = int(nodes.size());
            nodes.push_back(&o);
        }
    }
    const size_t n = nodes.size();
    std::vector<double>& a = scratch.a;
    std::vector<double>& b = scratch.b;
    a.assign(n * n, 0.0);
    b.assign(n, 0.0);
    bool driven = false;
    for (size_t i = 0; i < n; ++i) {
        for (const auto& d : nodes[i]->drivers_) {
            if (d.drive == Drive::NONE) {
                continue;
            }
            a[i * n + i] += d.g;
            b[i] += d.gv;
            driven = true;
        }
        for (Link* l : nodes[i]->links_) {
            if (!l->closed()) {
                continue;
            }
            Net& o = l->other(*nodes[i]);
            const double g = link_conductance(*l);
            a[i * n + i] += g;
            if (o.ideal()) {
                b[i] += g * o.voltage_;
                driven = true;
            } else {
                a[i * n + size_t(o.index_)] -= g;
            }
        }
    }

    std::vector<double>& v = scratch.v;
    v.assign(n, 0.0);
    if (driven) {
        // Gaussian elimination with partial pivoting; the networks here have a handful of nodes.
        for (size_t col = 0; col < n; ++col) {
            size_t pivot = col;
            for (size_t r = col + 1; r < n; ++r) {
                if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) {
                    pivot = r;
                }
            }
            if (pivot != col) {
                for (size_t c = 0; c < n; ++c) {
                    std::swap(a[col * n + c], a[pivot * n + c]);
                }
                std::swap(b[col], b[pivot]);
            }
            const double p = a[col * n + col];
            for (size_t r = col + 1; r < n; ++r) {
                const double f = a[r * n + col] / p;
                if (f == 0.0) {
                    continue;
                }
                for (size_t c = col; c < n; ++c) {
                    a[r * n + c] -= f * a[col * n + c];
                }
                b[r] -= f * b[col];
            }
        }
        for (size_t r = n; r-- > 0;) {
            double s = b[r];
            for (size_t c = r + 1; c < n; ++c) {
                s -= a[r * n + c] * v[c];
            }
            v[r] = s / a[r * n + r];
        }
    }

    // Contention: clusters of nodes joined by strong links, with the strong sources they hold.
    std::vector<size_t>& parent = scratch.parent;
    parent.resize(n);
    std::iota(parent.begin(), parent.end(), size_t(0));
    const auto find = [&](size_t x) {
        while (parent[x] != x) {
            x = parent[x] = parent[parent[x]];
        }
        return x;
    };
    for (size_t i = 0; i < n; ++i) {
        for (Link* l : nodes[i]->links_) {
            Net& o = l->other(*nodes[i]);
            if (l->closed() && l->ohms() < electrical::STRONG_OHMS && !o.ideal()) {
                parent[find(i)] = find(size_t(o.index_));
            }
        }
    }
    std::vector<double>& lo = scratch.lo;
    std::vector<double>& hi = scratch.hi;
    lo.assign(n, 1e300);
    hi.assign(n, -1e300);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = find(i);
        for (const auto& d : nodes[i]->drivers_) {
            if (d.drive != Drive::NONE && d.ohms < electrical::STRONG_OHMS) {
                lo[c] = std::min(lo[c], d.volts);
                hi[c] = std::max(hi[c], d.volts);
            }
        }
        for (Link* l : nodes[i]->links_) {
            Net& o = l->other(*nodes[i]);
            if (l->closed() && l->ohms() < electrical::STRONG_OHMS && o.ideal()) {
                lo[c] = std::min(lo[c], o.voltage_);
                hi[c] = std::max(hi[c], o.voltage_);
            }
        }
    }

    // The solution goes into the seed's memo before anyone hears of it.
    if (!memo) {
        seed.memo_ = std::make_unique<SolveMemo>();
        memo = seed.memo_.get();
    }
    if (memo->epoch != topology_epoch) {
        memo->epoch = topology_epoch;
        memo->nodes = nodes;
        for (SolveMemo::Entry& e : memo->entries) {
            e.key.clear();
        }
        memo->next = 0;
    }
    SolveMemo::Entry& entry = memo->entries[memo->next];
    memo->next = (memo->next + 1) % SolveMemo::ENTRIES;
    key_of(nodes, entry.key);
    entry.results.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = find(i);
        entry.results[i] =
            SolveMemo::Result{driven ? v[i] : 0.0, !driven, hi[c] - lo[c] > electrical::CONTENTION_VOLTS};
    }
    assign_and_notify(nodes, entry.results.data());
}

// --- links ------------------------------------------------------------------------------------------

Link::Link(Net& a, Net& b, double ohms, bool closed) : a_(a), b_(b), ohms_(ohms), closed_(closed) {
    if (&a == &b || !(ohms >= 0.0)) {
        throw std::invalid_argument("Link: bad link " + a.name() + " - " + b.name());
    }
    a_.links_.push_back(this);
    b_.links_.push_back(this);
    ++topology_epoch;
    if (closed_) {
        NetSolver::settle(a_.ideal() ? b_ : a_);
    }
}

// Removing a link does not settle the nets again (the board takes its links down with itself);
// open it first to see the nets come apart.
Link::~Link() {
    ++topology_epoch;
    for (Net* n : {&a_, &b_}) {
        auto& v = n->links_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
}

void Link::set_closed(bool closed) {
    if (closed == closed_) {
        return;
    }
    closed_ = closed;
    ++topology_epoch;
    for (Net* n : {&a_, &b_}) {
        if (!n->ideal()) {
            NetSolver::solve_component(*n);
        }
    }
}

void Link::set_ohms(double ohms) {
    if (!(ohms >= 0.0)) {
        throw std::invalid_argument("Link: bad resistance");
    }
    if (ohms == ohms_) {
        return;
    }
    ohms_ = ohms;
    ++topology_epoch;
    if (closed_) {
        NetSolver::settle(a_.ideal() ? b_ : a_);
    }
}

} // namespace qxsim
