// The event queue: order, cancellation, ids, the captures' lifetime and the CPU loop's counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/core/scheduler.hpp"

namespace qxsim {
namespace {

void run_all(Scheduler& s) {
    while (s.next_event() != NEVER) {
        s.advance_to(s.next_event());
        s.run_due();
    }
}

TEST(Scheduler, runs_in_time_order_and_ties_in_scheduling_order) {
    Scheduler s;
    std::string order;
    // Scheduled out of order, three of them at the same cycle.
    const std::vector<std::pair<cycles_t, char>> events = {
        {30, 'd'}, {10, 'a'}, {20, 'b'}, {20, 'c'}, {5, 'Z'}, {20, 'x'}, {40, 'e'},
    };
    for (const auto& [at, name] : events) {
        s.schedule_at(at, [&order, &s, at, name] {
            EXPECT_EQ(s.due_time(), at);
            EXPECT_EQ(s.time(), at);
            order.push_back(name);
        });
    }
    s.advance_to(20);
    s.run_due();
    EXPECT_EQ(order, "Zabcx") << "everything due at or before now, and nothing later";
    EXPECT_EQ(s.next_event(), 30u);
    EXPECT_EQ(s.now(), 20u) << "running events does not move time";
    run_all(s);
    EXPECT_EQ(order, "Zabcxde");
    EXPECT_EQ(s.next_event(), NEVER);
    EXPECT_EQ(s.pending(), 0u);
}

TEST(Scheduler, events_scheduled_by_an_event_run_in_the_same_pass_when_due) {
    Scheduler s;
    std::vector<std::pair<char, cycles_t>> ran;
    s.advance_to(100);
    s.schedule_at(50, [&] {
        ran.emplace_back('a', s.time());
        s.schedule_at(s.due_time(), [&] { ran.emplace_back('b', s.time()); }); // the same cycle
        s.schedule_at(80, [&] { ran.emplace_back('c', s.time()); });           // passed, but after 'a'
        s.schedule_at(101, [&] { ran.emplace_back('d', s.time()); });          // not yet due
    });
    s.schedule_at(60, [&] { ran.emplace_back('e', s.time()); });
    s.run_due();
    const std::vector<std::pair<char, cycles_t>> expected = {{'a', 50}, {'b', 50}, {'e', 60}, {'c', 80}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(s.next_event(), 101u);
    EXPECT_EQ(s.time(), 100u) << "outside an event, time() is now()";
}

TEST(Scheduler, a_cancelled_event_never_runs_and_a_stale_id_cancels_nothing) {
    Scheduler s;
    std::string order;
    const Scheduler::EventId a = s.schedule_at(10, [&] { order.push_back('a'); });
    const Scheduler::EventId b = s.schedule_at(5, [&] { order.push_back('b'); });
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    s.cancel(b);
    EXPECT_EQ(s.next_event(), 10u) << "the top of the queue is a live event";
    s.cancel(b); // twice: no effect
    // The freed slot serves a new event; the old id must not reach it.
    const Scheduler::EventId c = s.schedule_at(7, [&] { order.push_back('c'); });
    EXPECT_NE(c, b);
    s.cancel(b);
    EXPECT_EQ(s.pending(), 2u);
    run_all(s);
    EXPECT_EQ(order, "ca");
    s.cancel(a); // an event that has run
    s.cancel(0); // "no event"
    s.cancel(~Scheduler::EventId(0));
    EXPECT_EQ(s.pending(), 0u);
}

TEST(Scheduler, an_event_cancelling_its_own_id_or_the_next_one) {
    Scheduler s;
    std::string order;
    Scheduler::EventId self = 0, next = 0;
    self = s.schedule_at(10, [&] {
        order.push_back('a');
        s.cancel(self); // it has left the queue: a no-op
        s.cancel(next);
    });
    next = s.schedule_at(10, [&] { order.push_back('b'); });
    s.schedule_at(11, [&] { order.push_back('c'); });
    run_all(s);
    EXPECT_EQ(order, "ac");
}

TEST(Scheduler, captures_are_released_when_run_cancelled_or_left_pending) {
    const auto token = std::make_shared<int>(0);
    {
        Scheduler s;
        s.schedule_at(10, [token] { ++*token; });
        const Scheduler::EventId cancelled = s.schedule_at(20, [token] { *token += 100; });
        s.schedule_at(30, [token] { *token += 1000; });
        EXPECT_EQ(token.use_count(), 4);
        s.advance_to(10);
        s.run_due();
        EXPECT_EQ(*token, 1);
        EXPECT_EQ(token.use_count(), 3) << "a run event drops its capture";
        s.cancel(cancelled);
        EXPECT_EQ(token.use_count(), 2) << "a cancelled event drops its capture";
    }
    EXPECT_EQ(*token, 1);
    EXPECT_EQ(token.use_count(), 1) << "the scheduler's end drops the pending ones";
}

TEST(Scheduler, takes_move_only_and_large_captures_and_std_function) {
    Scheduler s;
    int sum = 0;
    auto owned = std::make_unique<int>(5);
    s.schedule_at(1, [p = std::move(owned), &sum] { sum += *p; });
    // A capture as large as a slot holds: a model's `this` and a std::function beside it.
    std::function<void()> done = [&sum] { sum += 10; };
    s.schedule_at(2, [&sum, done] {
        done();
        sum += 100;
    });
    static_assert(sizeof(std::function<void()>) + sizeof(void*) <= Scheduler::CAPTURE_BYTES);
    const std::function<void()> named = [&sum] { sum += 1000; };
    s.schedule_in(3, named);
    run_all(s);
    EXPECT_EQ(sum, 1115);
}

TEST(Scheduler, an_event_that_schedules_its_successor_reuses_no_running_slot) {
    // Each event schedules the next before returning; its own slot is still in use meanwhile, so
    // its capture must survive the scheduling of its successor.
    struct Chain {
        Scheduler s;
        std::vector<std::string> after;
        void step(int n) {
            if (n == 600) {
                return;
            }
            const std::string text = "event " + std::to_string(n); // a capture with a destructor
            s.schedule_in(1, [this, n, text] {
                step(n + 1);
                after.push_back(text);
            });
        }
    } chain;
    chain.step(0);
    run_all(chain.s);
    ASSERT_EQ(chain.after.size(), 600u);
    for (size_t n = 0; n < chain.after.size(); ++n) {
        ASSERT_EQ(chain.after[n], "event " + std::to_string(n));
    }
}

TEST(Scheduler, many_pending_and_cancelled_events_keep_their_order) {
    // Far events re-armed again and again (stale entries pile up and are compacted) among many
    // near ones that run.
    Scheduler s;
    std::vector<cycles_t> ran;
    Scheduler::EventId far = 0;
    for (cycles_t t = 1; t <= 2000; ++t) {
        s.cancel(far);
        far = s.schedule_at(1'000'000 + t, [&] { ran.push_back(s.due_time()); });
        s.schedule_at(t * 7 % 1999 + 1, [&] { ran.push_back(s.due_time()); });
    }
    EXPECT_EQ(s.pending(), 2001u);
    run_all(s);
    ASSERT_EQ(ran.size(), 2001u);
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
    EXPECT_EQ(ran.back(), 1'002'000u);
}

TEST(Scheduler, generation_moves_for_an_earlier_event_and_activity_for_any) {
    Scheduler s;
    const uint64_t g0 = s.generation(), a0 = s.activity();
    s.schedule_at(100, [] {});
    EXPECT_NE(s.generation(), g0) << "the first event is the earliest";
    const uint64_t g1 = s.generation();
    s.schedule_at(200, [] {});
    EXPECT_EQ(s.generation(), g1) << "a later event changes nothing the CPU loop budgets by";
    s.schedule_at(50, [] {});
    EXPECT_NE(s.generation(), g1);
    const uint64_t a1 = s.activity();
    EXPECT_NE(a1, a0);
    s.advance_to(60);
    s.run_due();
    EXPECT_NE(s.activity(), a1) << "an event ran";
    const uint64_t a2 = s.activity();
    s.run_due();
    EXPECT_EQ(s.activity(), a2) << "nothing was due";
}

TEST(Scheduler, an_event_due_at_never_is_pending_like_any_other) {
    // NEVER is also what next_event() answers for an empty queue; an event scheduled for it still
    // counts as pending, makes the empty queue's earliest event, and runs once time gets there.
    Scheduler s;
    std::string order;
    const uint64_t g0 = s.generation();
    s.schedule_at(NEVER, [&] { order.push_back('n'); });
    EXPECT_NE(s.generation(), g0) << "the first event is the earliest, even at NEVER";
    EXPECT_EQ(s.pending(), 1u);
    EXPECT_EQ(s.next_event(), NEVER);
    const uint64_t g1 = s.generation();
    s.schedule_at(NEVER, [&] { order.push_back('m'); });
    EXPECT_EQ(s.generation(), g1);
    s.schedule_at(10, [&] { order.push_back('a'); });
    EXPECT_NE(s.generation(), g1);
    s.advance_to(10);
    s.run_due();
    EXPECT_EQ(order, "a");
    EXPECT_EQ(s.pending(), 2u);
    s.advance_to(NEVER);
    s.run_due();
    EXPECT_EQ(order, "anm");
    EXPECT_EQ(s.pending(), 0u);
    s.run_due(); // nothing left, though now() is NEVER
    EXPECT_EQ(order, "anm");
}

// Random schedules, cancels and runs, with events that schedule and cancel others, checked step by
// step against a plain list of pending events: the order of runs (time, then scheduling order),
// next_event(), pending(), and that generation() moves exactly when a new event is due before every
// pending one. Enough events are pending at times to fill the queue's small array, spill into the
// heap and leave stale entries behind.
TEST(Scheduler, random_operations_match_a_plain_list_of_pending_events) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        struct Pending {
            cycles_t at;
            uint64_t order;
        };
        struct World {
            Scheduler s;
            std::mt19937 rng;
            std::map<uint64_t, Pending> pending; // by label: the order the events were scheduled in
            std::vector<Scheduler::EventId> ids;  // by label
            uint64_t ran = 0;

            cycles_t random(cycles_t n) { return std::uniform_int_distribution<cycles_t>(0, n)(rng); }
            // The earliest pending event: the smallest time, then the first scheduled.
            const std::pair<const uint64_t, Pending>* earliest() const {
                const std::pair<const uint64_t, Pending>* best = nullptr;
                for (const auto& p : pending) {
                    if (!best || p.second.at < best->second.at) {
                        best = &p; // labels ascend, so on a tie the first one found stays
                    }
                }
                return best;
            }
            void check() {
                const auto* e = earliest();
                ASSERT_EQ(s.next_event(), e ? e->second.at : NEVER);
                ASSERT_EQ(s.pending(), pending.size());
            }
            void schedule(cycles_t at) {
                const auto* e = earliest();
                const bool becomes_earliest = !e || at < e->second.at;
                const uint64_t g = s.generation(), a = s.activity();
                const uint64_t label = ids.size();
                pending[label] = Pending{at, label};
                ids.push_back(s.schedule_at(at, [this, label] { run(label); }));
                ASSERT_EQ(s.generation() != g, becomes_earliest) << "event " << label << " at " << at;
                ASSERT_NE(s.activity(), a);
                check();
            }
            void cancel_some() {
                if (ids.empty()) {
                    return;
                }
                const uint64_t label = random(ids.size() - 1); // pending, run or cancelled already
                const uint64_t g = s.generation();
                s.cancel(ids[label]);
                pending.erase(label);
                ASSERT_EQ(s.generation(), g);
                check();
            }
            void run(uint64_t label) {
                const auto* e = earliest();
                ASSERT_NE(e, nullptr);
                ASSERT_EQ(e->first, label) << "ran out of order";
                ASSERT_LE(e->second.at, s.now());
                ASSERT_EQ(s.due_time(), e->second.at);
                pending.erase(label);
                ++ran;
                check();
                // What a model does from inside an event: its next step (often soon, sometimes at
                // this very cycle or one already passed), a far timeout, a cancel.
                // At most one, half the time: each event leads to fewer than one new one on average.
                if (random(1) == 0) {
                    switch (random(5)) {
                    case 0: schedule(s.due_time()); break;
                    case 1: schedule(s.due_time() - std::min<cycles_t>(s.due_time(), random(20))); break;
                    case 2: schedule(s.due_time() + 1000 + random(100000)); break;
                    case 3: cancel_some(); break;
                    default: schedule(s.due_time() + 1 + random(40)); break;
                    }
                }
            }
        } w;
        w.rng.seed(seed);
        for (int step = 0; step < 3000 && !::testing::Test::HasFatalFailure(); ++step) {
            switch (w.random(9)) {
            case 0:
            case 1: w.cancel_some(); break;
            case 2:
                for (cycles_t n = w.random(30); n-- > 0;) {
                    w.schedule(w.s.now() + w.random(5000)); // a burst: more than the near ones hold
                }
                break;
            case 3: w.schedule(w.s.now() + 100000 + w.random(100000)); break;
            case 4:
            case 5: w.schedule(w.s.now() + w.random(60)); break;
            default: {
                const uint64_t a = w.s.activity(), before = w.ran;
                w.s.advance_to(w.s.now() + w.random(80));
                w.s.run_due();
                ASSERT_EQ(w.s.activity() != a, w.ran != before);
                const auto* e = w.earliest();
                ASSERT_TRUE(!e || e->second.at > w.s.now()) << "a due event was left";
                w.check();
            }
            }
        }
        while (!::testing::Test::HasFatalFailure() && w.s.next_event() != NEVER) {
            w.s.advance_to(w.s.next_event());
            w.s.run_due();
        }
        ASSERT_TRUE(w.pending.empty()) << "seed " << seed;
        ASSERT_GT(w.ran, 1000u) << "seed " << seed;
    }
}

} // namespace
} // namespace qxsim
