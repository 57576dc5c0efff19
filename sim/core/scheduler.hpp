#pragma once
// The virtual clock and the events scheduled on it.
// Time is counted in ticks of a fixed 72 MHz clock, the board's full-speed system clock; at 72 MHz
// one core cycle takes one tick (the CPU runner charges more per cycle at a slower system clock).
// Everything on the virtual board happens at a tick of this clock, never on host time.
//
// The models schedule and cancel events at a high rate (every bit edge of a UART line is one), so the
// queue allocates nothing in the steady state: the events live in a pool of slots that is reused, each
// holding its callable and capture inline. The few events a board has pending sit in a small sorted
// array, where the common cases (the next step of a model, due before everything else, and the
// earliest event leaving to run) cost a compare and a store; what does not fit goes to a binary heap
// of (time, scheduling order, slot) entries. A cancelled event leaves its heap entry behind,
// recognised as stale by its sequence number and dropped when it reaches the top; the top of the
// heap is always a live event. The earliest pending time is kept in a member, so next_event() is a
// plain read.
#include <cstddef>
#include <cstdint>
#include <functional> // what callers of schedule_at() often pass
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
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
    // The largest capture an event may carry (a model's `this` with a std::function or a vector
    // beside it fits). The event is stored in its slot, never on the heap: a larger capture fails to
    // compile rather than allocating at every schedule.
    static constexpr size_t CAPTURE_BYTES = 48;
    static constexpr size_t CAPTURE_ALIGN = alignof(std::max_align_t);

    Scheduler() = default;
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The current virtual time in cycles.
    cycles_t now() const { return now_; }
    // Moves time forward (never back); due events are not run, see run_due().
    void advance_to(cycles_t t) {
        if (t > now_) {
            now_ = t;
        }
    }
    // Runs fn at cycle `at` (or at the next run_due() if `at` has passed). Returns an id for cancel().
    // fn is any callable taking no argument (its result is ignored), kept until it has run or is
    // cancelled; it may be move-only.
    template <typename F> EventId schedule_at(cycles_t at, F&& fn) {
        using Fn = std::decay_t<F>;
        static_assert(std::is_invocable_v<Fn&>, "an event is called with no argument");
        static_assert(sizeof(Fn) <= CAPTURE_BYTES, "the event's capture does not fit its slot");
        static_assert(alignof(Fn) <= CAPTURE_ALIGN, "the event's capture is over-aligned");
        Slot* const s = take_slot();
        if constexpr (std::is_nothrow_constructible_v<Fn, F&&>) {
            ::new (static_cast<void*>(s->storage)) Fn(std::forward<F>(fn));
        } else {
            try {
                ::new (static_cast<void*>(s->storage)) Fn(std::forward<F>(fn));
            } catch (...) {
                put_slot(s);
                throw;
            }
        }
        s->ops = &OpsOf<Fn>::ops;
        return enqueue(at, s);
    }
    template <typename F> EventId schedule_in(cycles_t delay, F&& fn) {
        return schedule_at(now_ + delay, std::forward<F>(fn));
    }
    // Forgets a pending event; a no-op for an event that has run or was cancelled.
    void cancel(EventId id);
    // The time of the earliest pending event, NEVER when none is pending.
    cycles_t next_event() const { return next_at_; }
    // Runs, in time order (ties in scheduling order), every event due at or before now(),
    // including events that those events schedule. now() does not change meanwhile; each event
    // reads the cycle it was due at from due_time().
    void run_due() {
        if (next_at_ <= now_ && live_ != 0) {
            run_events();
        }
    }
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
    // Events scheduled and neither run nor cancelled yet.
    size_t pending() const { return live_; }

  private:
    // An id is the slot's index in its low bits and the slot's use count above them: a slot reused
    // for a later event gives a different id, so a stale id never cancels the later event.
    static constexpr unsigned SLOT_BITS = 20;
    // Slots live in chunks that never move, so an event runs in place in its slot while it
    // schedules others, and heap entries point at their slots directly.
    static constexpr unsigned CHUNK_BITS = 8;
    static constexpr uint32_t CHUNK_SLOTS = 1u << CHUNK_BITS;

    // What the scheduler does with a capture, one table per callable type. run() calls the
    // callable and then destroys it (also when the call throws); destroy() is for an event that
    // never runs, null when there is nothing to destroy.
    struct Ops {
        void (*run)(void*);
        void (*destroy)(void*);
    };
    template <typename Fn> struct OpsOf {
        static void run(void* p) {
            Fn& fn = *static_cast<Fn*>(p);
            if constexpr (std::is_trivially_destructible_v<Fn>) {
                fn();
            } else {
                struct Destroy {
                    Fn& fn;
                    ~Destroy() { fn.~Fn(); }
                } destroy{fn};
                fn();
            }
        }
        static void destroy(void* p) { static_cast<Fn*>(p)->~Fn(); }
        static constexpr Ops ops{&run, std::is_trivially_destructible_v<Fn> ? nullptr : &destroy};
    };
    struct Slot {
        alignas(CAPTURE_ALIGN) unsigned char storage[CAPTURE_BYTES];
        const Ops* ops = nullptr; // what storage holds while the event is pending or running
        uint64_t seq = 0;         // the pending event's sequence number, 0 once it is not pending
        uint64_t uses = 0;
        Slot* next_free = nullptr;
        uint32_t index = 0;
    };
    struct Entry {
        cycles_t at;
        uint64_t seq; // scheduling order: breaks ties between events due at the same cycle
        Slot* slot;
    };
    // A near event: its sequence number is its slot's, as it is pending.
    struct Near {
        cycles_t at;
        Slot* slot;
        Entry entry() const { return Entry{at, slot->seq, slot}; }
    };
    // Queue order: the earliest time first, then the earliest scheduled.
    static bool earlier(const Entry& a, const Entry& b) {
        return a.at < b.at || (a.at == b.at && a.seq < b.seq);
    }
    static bool live(const Entry& e) { return e.slot->seq == e.seq; }
    Slot* slot_at(uint32_t index) const { return &chunks_[index >> CHUNK_BITS][index & (CHUNK_SLOTS - 1)]; }
    Slot* take_slot() {
        Slot* const s = free_;
        if (s) {
            free_ = s->next_free;
            return s;
        }
        return new_slot();
    }
    // Back on the free list; the slot's storage holds nothing.
    void put_slot(Slot* s) {
        s->next_free = free_;
        free_ = s;
    }
    Slot* new_slot();
    EventId enqueue(cycles_t at, Slot* s) {
        const uint64_t seq = ++last_seq_;
        s->seq = seq;
        const uint64_t uses = ++s->uses;
        // A new event becomes the earliest pending one when it is due before it (on a tie the one
        // pending was scheduled first): that is when the CPU loop must recheck its budget.
        if (at < next_at_ || live_ == 0) {
            ++generation_;
            next_at_ = at;
        }
        ++live_;
        // Usually the new event is due before every near one (a model scheduling its next step
        // while the last one runs) and simply goes last.
        const uint32_t n = near_count_;
        if (n < NEAR && at < near_[n].at) {
            near_[n + 1] = Near{at, s};
            near_count_ = n + 1;
        } else {
            place(at, s);
        }
        return uses << SLOT_BITS | s->index;
    }
    void place(cycles_t at, Slot* s);
    [[gnu::noinline]] bool spill(cycles_t at, Slot* s);
    cycles_t near_last_at() const { return near_[near_count_].at; }
    void run_events();
    [[gnu::noinline]] Entry take_earliest();
    void heap_push(Entry e);
    void sift_down(size_t hole, Entry e);
    void pop_top();
    void drop_stale_top();
    cycles_t heap_top_at() const { return heap_.empty() ? NEVER : heap_.front().at; }
    void compact();

    cycles_t now_ = 0;
    cycles_t due_ = 0;
    // The earliest pending event's time (NEVER when none), kept current by every change.
    cycles_t next_at_ = NEVER;
    uint64_t last_seq_ = 0;
    uint64_t generation_ = 0;
    uint64_t runs_ = 0;
    bool running_ = false;
    // The few pending events of a board are kept in a small array sorted latest first, so the
    // earliest is the last: a new event usually goes last (a model scheduling its next step while
    // the last one runs) and the event that runs is taken from the end, neither touching the heap.
    // Only when the array is full does its latest event (or the new one, if later) go to the heap.
    // The earliest pending event is the earlier of the array's last and the heap's top. Entries
    // here are always live: cancelling one removes it. They are near_[1] to near_[near_count_];
    // near_[0] stays due at NEVER, so that the last one's time reads NEVER when there is none.
    static constexpr uint32_t NEAR = 8;
    uint32_t near_count_ = 0;
    Near near_[NEAR + 1] = {{NEVER, nullptr}};
    std::vector<Entry> heap_; // its top is always a live event
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    uint32_t slot_count_ = 0;
    Slot* free_ = nullptr;
    size_t live_ = 0; // pending events (the near ones and the heap's live entries)
};

} // namespace qxsim
