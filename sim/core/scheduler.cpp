#include "sim/core/scheduler.hpp"

#include <algorithm>
#include <stdexcept>

namespace qxsim {

Scheduler::~Scheduler() {
    // Pending events still own their captures.
    for (uint32_t i = 0; i < slot_count_; ++i) {
        Slot& s = slot_at(i);
        if (s.holds && s.destroy) {
            s.destroy(s.storage);
        }
    }
}

uint32_t Scheduler::take_slot() {
    uint32_t slot = free_;
    if (slot != NO_SLOT) {
        free_ = slot_at(slot).next_free;
        return slot;
    }
    if (slot_count_ >= (uint32_t(1) << SLOT_BITS)) {
        throw std::length_error("Scheduler: too many pending events");
    }
    if ((slot_count_ & (CHUNK_SLOTS - 1)) == 0) {
        chunks_.push_back(std::make_unique<Slot[]>(CHUNK_SLOTS));
    }
    return slot_count_++;
}

// Back on the free list; the slot's storage holds nothing.
void Scheduler::put_slot(uint32_t slot) {
    Slot& s = slot_at(slot);
    s.next_free = free_;
    free_ = slot;
}

Scheduler::EventId Scheduler::enqueue(cycles_t at, uint32_t slot) {
    const uint64_t seq = ++last_seq_;
    Slot& s = slot_at(slot);
    s.holds = true;
    s.seq = seq;
    ++s.uses;
    // The top is always live, so this is the earliest pending event as the CPU loop knows it.
    if (heap_.empty() || at < heap_.front().at) {
        ++generation_;
    }
    heap_.emplace_back();
    sift_up(heap_.size() - 1, Entry{at, seq, slot});
    ++live_;
    return s.uses << SLOT_BITS | slot;
}

// Destroys what the event captured and frees its slot. The slot goes back on the free list only
// after the destructor, which may schedule (a capture holding the last reference to a model).
void Scheduler::release(uint32_t slot) {
    Slot& s = slot_at(slot);
    s.seq = 0;
    s.holds = false;
    if (s.destroy) {
        s.destroy(s.storage);
    }
    put_slot(slot);
}

// The binary heap, min-first: each entry is earlier than its children (2i+1, 2i+2). Both moves
// carry a hole rather than swapping, and write the entry once where it belongs.
void Scheduler::sift_up(size_t hole, Entry e) {
    Entry* h = heap_.data();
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
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(), [this](const Entry& e) { return !live(e); }),
                heap_.end());
    for (size_t i = heap_.size() / 2; i-- > 0;) {
        sift_down(i, heap_[i]);
    }
}

void Scheduler::cancel(EventId id) {
    const uint32_t slot = uint32_t(id & ((uint64_t(1) << SLOT_BITS) - 1));
    if (slot >= slot_count_) {
        return;
    }
    Slot& s = slot_at(slot);
    if (s.seq == 0 || s.uses != id >> SLOT_BITS) {
        return; // it has run (or is running), or was cancelled (the slot may serve a later event by now)
    }
    --live_;
    release(slot);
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
        // It runs in its slot, which is freed only after it returns (the chunks never move, so
        // the events it schedules take other slots).
        Slot& s = slot_at(e.slot);
        s.seq = 0;
        --live_;
        drop_stale_top();
        due_ = e.at;
        ++runs_;
        struct Release {
            Scheduler& scheduler;
            uint32_t slot;
            ~Release() { scheduler.release(slot); }
        } release{*this, e.slot};
        s.invoke(s.storage);
    }
    running_ = outer;
}

} // namespace qxsim
