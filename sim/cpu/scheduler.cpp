/*
 * Runs callbacks in order of due time; events_ holds them by time and id, and pending_ maps an id
 * back to its time so that cancel can rebuild the key.
 */
#include "sim/cpu/scheduler.hpp"

namespace qxsim {

Scheduler::EventId Scheduler::schedule_at(cycles_t at, std::function<void()> fn) {
    const EventId id = ++last_id_;
    if (events_.empty() || at < events_.begin()->first.first) {
        ++generation_;
    }
    events_.emplace(Key{at, id}, std::move(fn));
    pending_.emplace(id, at);
    return id;
}

void Scheduler::cancel(EventId id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        return;
    }
    events_.erase(Key{it->second, id});
    pending_.erase(it);
}

cycles_t Scheduler::next_event() const { return events_.empty() ? NEVER : events_.begin()->first.first; }

void Scheduler::run_due() {
    const bool outer = running_;
    running_ = true;
    while (!events_.empty() && events_.begin()->first.first <= now_) {
        // The event leaves both maps before its callback runs, so the callback may schedule or
        // cancel others.
        auto node = events_.extract(events_.begin());
        pending_.erase(node.key().second);
        due_ = node.key().first;
        node.mapped()();
    }
    running_ = outer;
}

} // namespace qxsim
