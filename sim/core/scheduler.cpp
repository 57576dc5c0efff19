#include "sim/core/scheduler.hpp"

#include <algorithm>
#include <stdexcept>

namespace qxsim {

Scheduler::~Scheduler() {
    // Pending events still own their captures.
    for (uint32_t i = 0; i < slot_count_; ++i) {
        Slot* s = slot_at(i);
        if (s->seq != 0 && s->ops->destroy) {
            s->ops->destroy(s->storage);
        }
    }
}

Scheduler::Slot* Scheduler::new_slot() {
    if (slot_count_ >= (uint32_t(1) << SLOT_BITS)) {
        throw std::length_error("Scheduler: too many pending events");
    }
    if ((slot_count_ & (CHUNK_SLOTS - 1)) == 0) {
        chunks_.push_back(std::make_unique<Slot[]>(CHUNK_SLOTS));
    }
    Slot* s = slot_at(slot_count_);
    s->index = slot_count_++;
    return s;
}

// A new event that does not simply go last in the near array. It is the latest scheduled, so it is
// earlier than another pending event exactly when its time is.
void Scheduler::place(cycles_t at, Slot* s) {
    uint32_t n = near_count_;
    if (n == NEAR) {
        if (spill(at, s)) {
            return;
        }
        n = NEAR - 1;
    }
    // The near events earlier than it move up one place. near_[0], due at NEVER, is later than
    // any other time and ends the walk; an event due at NEVER itself is later than none.
    Near* hole = near_ + n + 1;
    if (at != NEVER) {
        while (hole[-1].at <= at) {
            hole[0] = hole[-1];
            --hole;
        }
    } else {
        std::copy_backward(near_ + 1, near_ + n + 1, near_ + n + 2);
        hole = near_ + 1;
    }
    *hole = Near{at, s};
    near_count_ = n + 1;
}

// The near array is full: the new event goes to the heap if it is no earlier than any near event
// (true), or else the latest near event does, making room (false).
bool Scheduler::spill(cycles_t at, Slot* s) {
    if (at >= near_[1].at) {
        heap_push(Entry{at, s->seq, s});
        return true;
    }
    heap_push(near_[1].entry());
    std::copy(near_ + 2, near_ + NEAR + 1, near_ + 1);
    near_count_ = NEAR - 1;
    return false;
}

// The binary heap, min-first: each entry is earlier than its children (2i+1, 2i+2). Both moves
// carry a hole rather than swapping, and write the entry once where it belongs.
void Scheduler::heap_push(Entry e) {
    heap_.push_back(e);
    Entry* h = heap_.data();
    size_t hole = heap_.size() - 1;
    while (hole > 0) {
        const size_t parent = (hole - 1) / 2;
        if (!earlier(e, h[parent])) {
            break;
        }
        h[hole] = h[parent];
        hole = parent;
    }
    h[hole] = e;
}

void Scheduler::sift_down(size_t hole, Entry e) {
    Entry* h = heap_.data();
    const size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * hole + 1;
        if (child >= n) {
            break;
        }
        if (child + 1 < n && earlier(h[child + 1], h[child])) {
            ++child;
        }
        if (!earlier(h[child], e)) {
            break;
        }
        h[hole] = h[child];
        hole = child;
    }
    h[hole] = e;
}

void Scheduler::pop_top() {
    const Entry last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
        sift_down(0, last);
    }
}

void Scheduler::drop_stale_top() {
    while (!heap_.empty() && !live(heap_.front())) {
        pop_top();
    }
}

// Rebuilds the heap from its live entries once stale ones outnumber them, so that a model that
// keeps rescheduling a far event (SysTick on every register write) cannot grow it without bound.
void Scheduler::compact() {
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(), [](const Entry& e) { return !live(e); }),
                heap_.end());
    for (size_t i = heap_.size() / 2; i-- > 0;) {
        sift_down(i, heap_[i]);
    }
}

void Scheduler::cancel(EventId id) {
    const uint32_t index = uint32_t(id & ((uint64_t(1) << SLOT_BITS) - 1));
    if (index >= slot_count_) {
        return;
    }
    Slot* s = slot_at(index);
    if (s->seq == 0 || s->uses != id >> SLOT_BITS) {
        return; // it has run (or is running), or was cancelled (the slot may serve a later event by now)
    }
    --live_;
    s->seq = 0;
    // A near event leaves the array; a heap entry is left behind, stale, unless it is the top.
    const uint32_t n = near_count_;
    uint32_t i = 1;
    while (i <= n && near_[i].slot != s) {
        ++i;
    }
    if (i <= n) {
        std::copy(near_ + i + 1, near_ + n + 1, near_ + i);
        near_count_ = n - 1;
    } else {
        drop_stale_top();
    }
    next_at_ = std::min(near_last_at(), heap_top_at());
    // The queue is whole again before the capture's destructor runs (it may schedule); the slot
    // goes back on the free list only after it.
    if (s->ops->destroy) {
        s->ops->destroy(s->storage);
    }
    put_slot(s);
    if (heap_.size() > 64 && heap_.size() > 2 * (live_ - near_count_)) {
        compact();
    }
}

// Takes the earliest pending event out of the queue while the heap holds some: the earlier of the
// near array's last and the heap's top (both live).
Scheduler::Entry Scheduler::take_earliest() {
    Entry e;
    const uint32_t n = near_count_;
    if (n != 0 && earlier(near_[n].entry(), heap_.front())) {
        e = near_[n].entry();
        near_count_ = n - 1;
        next_at_ = std::min(near_last_at(), heap_.front().at);
    } else {
        e = heap_.front();
        pop_top();
        drop_stale_top();
        next_at_ = std::min(near_last_at(), heap_top_at());
    }
    return e;
}

void Scheduler::run_events() {
    const bool outer = running_;
    running_ = true;
    do {
        Entry e;
        const uint32_t n = near_count_;
        if (heap_.empty()) {
            // All pending events are near ones (there is one at least: live_ is not 0).
            e = Entry{near_[n].at, 0, near_[n].slot};
            near_count_ = n - 1;
            next_at_ = near_[n - 1].at;
        } else {
            e = take_earliest();
        }
        // The event leaves the queue before it runs: cancelling its own id from inside is a no-op.
        // It runs in its slot, which is freed only after it returns and its capture is destroyed
        // (the chunks never move, so the events it schedules take other slots).
        Slot* const s = e.slot;
        s->seq = 0;
        --live_;
        due_ = e.at;
        ++runs_;
        struct Free {
            Scheduler& scheduler;
            Slot* s;
            ~Free() { scheduler.put_slot(s); }
        } free{*this, s};
        s->ops->run(s->storage);
    } while (next_at_ <= now_ && live_ != 0);
    running_ = outer;
}

} // namespace qxsim
