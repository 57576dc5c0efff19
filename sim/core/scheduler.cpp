#include "sim/core/scheduler.hpp"

#include <algorithm>
#include <stdexcept>

namespace qxsim {

Scheduler::EventId Scheduler::schedule_at(cycles_t at, std::function<void()> fn) {
    uint32_t slot = free_;
    if (slot != NO_SLOT) {
        free_ = slots_[slot].next_free;
    } else {
        if (slots_.size() >= (size_t(1) << SLOT_BITS)) {
            throw std::length_error("Scheduler: too many pending events");
        }
        slot = uint32_t(slots_.size());
        slots_.emplace_back();
    }
    const uint64_t seq = ++last_seq_;
    Slot& s = slots_[slot];
    s.fn = std::move(fn);
    s.seq = seq;
    ++s.uses;
    // The top is always live, so this is the earliest pending event as the CPU loop knows it.
    if (heap_.empty() || at < heap_.front().at) {
        ++generation_;
    }
    heap_.push_back(Entry{at, seq, slot});
    std::push_heap(heap_.begin(), heap_.end(), later);
    ++live_;
    return s.uses << SLOT_BITS | slot;
}

void Scheduler::free_slot(uint32_t slot) {
    Slot& s = slots_[slot];
    s.fn = nullptr; // releases what the event captured
    s.seq = 0;
    s.next_free = free_;
    free_ = slot;
}

void Scheduler::pop_top() {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
}

void Scheduler::drop_stale_top() {
    while (!heap_.empty() && !live(heap_.front())) {
        pop_top();
    }
}

// Rebuilds the heap from its live entries once stale ones outnumber them, so that a model that
// keeps rescheduling a far event (SysTick on every register write) cannot grow it without bound.
void Scheduler::compact() {
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(), [this](const Entry& e) { return !live(e); }),
                heap_.end());
    std::make_heap(heap_.begin(), heap_.end(), later);
}

void Scheduler::cancel(EventId id) {
    const uint32_t slot = uint32_t(id & ((uint64_t(1) << SLOT_BITS) - 1));
    if (slot >= slots_.size()) {
        return;
    }
    Slot& s = slots_[slot];
    if (s.seq == 0 || s.uses != id >> SLOT_BITS) {
        return; // it has run, or was cancelled (the slot may serve a later event by now)
    }
    free_slot(slot);
    --live_;
    drop_stale_top();
    if (heap_.size() > 64 && heap_.size() > 2 * live_) {
        compact();
    }
}

void Scheduler::run_due() {
    const bool outer = running_;
    running_ = true;
    while (!heap_.empty() && heap_.front().at <= now_) {
        const Entry e = heap_.front();
        pop_top();
        // The event leaves the queue before it runs: cancelling its own id from inside is a no-op.
        std::function<void()> fn = std::move(slots_[e.slot].fn);
        free_slot(e.slot);
        --live_;
        drop_stale_top();
        due_ = e.at;
        ++runs_;
        fn();
    }
    running_ = outer;
}

} // namespace qxsim
