#pragma once
// The virtual clock and the events scheduled on it.
// Time is counted in ticks of a fixed 72 MHz clock, the board's full-speed system clock; at 72 MHz
// one core cycle takes one tick (the CPU runner charges more per cycle at a slower system clock).
// Everything on the virtual board happens at a tick of this clock, never on host time.
//
// The models schedule and cancel events at a high rate (every bit edge of a UART line is one), so the
// queue allocates nothing in the steady state: the events live in a pool of slots that is reused, and
// a binary heap of (time, scheduling order, slot) entries orders them. A cancelled event leaves its
// heap entry behind, recognised as stale by its sequence number and dropped when it reaches the top;
// the top of the heap is always a live event, so next_event() is a plain read.
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace qxsim {

using cycles_t = uint64_t;
constexpr cycles_t NEVER = std::numeric_limits<cycles_t>::max();
constexpr cycles_t TICKS_PER_SECOND = 72'000'000;
constexpr cycles_t ticks_from_us(uint64_t us) {
    return us * (TICKS_PER_SECOND / 1'000'000);
}
constexpr cycles_t ticks_from_ms(uint64_t ms) {
    return ms * (TICKS_PER_SECOND / 1'000);
}

class Scheduler {
  public:
    // Never 0, so that models can keep 0 for "no event".
    using EventId = uint64_t;

    // The current virtual time in cycles.
    cycles_t now() const { return now_; }
    // Moves time forward (never back); due events are not run, see run_due().
    void advance_to(cycles_t t) {
        if (t > now_) {
            now_ = t;
        }
    }
    // Runs fn at cycle `at` (or at the next run_due() if `at` has passed). Returns an id for cancel().
    EventId schedule_at(cycles_t at, std::function<void()> fn);
    EventId schedule_in(cycles_t delay, std::function<void()> fn) {
        return schedule_at(now_ + delay, std::move(fn));
    }
    // Forgets a pending event; a no-op for an event that has run or was cancelled.
    void cancel(EventId id);
    // The time of the earliest pending event, NEVER when none is pending.
    cycles_t next_event() const { return heap_.empty() ? NEVER : heap_.front().at; }
    // Runs, in time order (ties in scheduling order), every event due at or before now(),
    // including events that those events schedule. now() does not change meanwhile; each event
    // reads the cycle it was due at from due_time().
    void run_due();
    // While an event runs: the cycle it was scheduled for (models use it to keep exact bit timing).
    cycles_t due_time() const { return due_; }
    // The time of what is happening now: while an event runs, the cycle it was due at; otherwise now().
    // A model that reacts to a level change (a net listener) stamps the change with it, whether an event
    // of another model or a CPU access made it.
    cycles_t time() const { return running_ ? due_ : now_; }
    // Bumped by any call that makes the CPU loop recheck its budget (a new earlier event).
    uint64_t generation() const { return generation_; }
    // Changes whenever an event is scheduled or runs: the CPU's proof that a stretch of code
    // left the queue alone.
    uint64_t activity() const { return last_seq_ + runs_; }

  private:
    // An id is the slot's index in its low bits and the slot's use count above them: a slot reused
    // for a later event gives a different id, so a stale id never cancels the later event.
    static constexpr unsigned SLOT_BITS = 20;
    static constexpr uint32_t NO_SLOT = std::numeric_limits<uint32_t>::max();

    struct Entry {
        cycles_t at;
        uint64_t seq; // scheduling order: breaks ties between events due at the same cycle
        uint32_t slot;
    };
    struct Slot {
        std::function<void()> fn;
        uint64_t seq = 0; // the pending event's sequence number, 0 while the slot is free
        uint64_t uses = 0;
        uint32_t next_free = NO_SLOT;
    };
    // Heap order: the earliest time first, then the earliest scheduled.
    static bool later(const Entry& a, const Entry& b) { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }
    bool live(const Entry& e) const { return slots_[e.slot].seq == e.seq; }
    void pop_top();
    void drop_stale_top();
    void free_slot(uint32_t slot);
    void compact();

    cycles_t now_ = 0;
    cycles_t due_ = 0;
    uint64_t last_seq_ = 0;
    uint64_t generation_ = 0;
    uint64_t runs_ = 0;
    bool running_ = false;
    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    uint32_t free_ = NO_SLOT;
    size_t live_ = 0; // pending events (heap_.size() minus the stale entries)
};

} // namespace qxsim
