// SysTick, the core's 24-bit down-counter, of the System Control Space.
#include "sim/cpu/scs.hpp"

#include <algorithm>

namespace qxsim {

namespace {

constexpr uint32_t HSI_HZ = 8'000'000;
constexpr uint32_t CSR_ENABLE = 1u << 0;
constexpr uint32_t CSR_TICKINT = 1u << 1;
constexpr uint32_t CSR_CLKSOURCE = 1u << 2;
constexpr uint32_t CSR_COUNTFLAG = 1u << 16;

} // namespace

// --- SysTick ---------------------------------------------------------------------------------
// The counter is never stepped: its value is a function of the virtual clock since the last
// anchor (a write or a clock change). It counts HCLK (CLKSOURCE = 1) or HCLK/8, decrements on
// every edge of that clock, sets COUNTFLAG and pends SysTick on the edge that takes it from
// 1 to 0, and reloads SYST_RVR on the next edge. Events are scheduled only for the wraps that
// pend the exception; COUNTFLAG is worked out when it is read.

void Scs::clock_changed() {
    systick_refresh_rate();
}

void Scs::systick_refresh_rate() {
    const uint64_t hclk = clocks_ ? clocks_->hclk_hz() : HSI_HZ;
    const uint64_t den = TICKS_PER_SECOND * ((systick_.ctrl & CSR_CLKSOURCE) ? 1 : 8);
    if (hclk == systick_.num && den == systick_.den) {
        return;
    }
    const cycles_t now = scheduler_.now();
    systick_reanchor();
    systick_.epoch_edges = systick_edges(now);
    systick_.epoch_tick = now;
    systick_.num = hclk;
    systick_.den = den;
    systick_reschedule();
}

uint64_t Scs::systick_edges(cycles_t t) const {
    if (systick_.num == 0 || t < systick_.epoch_tick) {
        return systick_.epoch_edges;
    }
    const unsigned __int128 elapsed = t - systick_.epoch_tick;
    return systick_.epoch_edges + uint64_t(elapsed * systick_.num / systick_.den);
}

cycles_t Scs::systick_tick_of_edge(uint64_t edge) const {
    if (systick_.num == 0) {
        return NEVER;
    }
    const unsigned __int128 k = edge - systick_.epoch_edges;
    return systick_.epoch_tick + cycles_t((k * systick_.den + systick_.num - 1) / systick_.num);
}

uint32_t Scs::systick_value_after(uint64_t d) const {
    const uint32_t v = systick_.value;
    if (v > 0 && d <= v) {
        return uint32_t(v - d);
    }
    if (d == 0 || systick_.load == 0) {
        return 0;
    }
    const uint64_t since_zero = v > 0 ? d - v : d; // at least 1: the reload edge
    return systick_.load - uint32_t((since_zero - 1) % (uint64_t(systick_.load) + 1));
}

uint64_t Scs::systick_next_zero_after(uint64_t d) const {
    const uint64_t v = systick_.value;
    if (v > 0 && d < v) {
        return v;
    }
    if (systick_.load == 0) {
        return UINT64_MAX; // a zero reload value stops the counter at 0 without further wraps
    }
    const uint64_t period = uint64_t(systick_.load) + 1;
    return v + ((d - v) / period + 1) * period;
}

void Scs::systick_latch_countflag() {
    if (!(systick_.ctrl & CSR_ENABLE)) {
        return;
    }
    const uint64_t d = systick_edges(scheduler_.now()) - systick_.anchor_edge;
    if (systick_next_zero_after(systick_.flag_checked) <= d) {
        systick_.countflag = true;
    }
    systick_.flag_checked = d;
}

void Scs::systick_reanchor() {
    if (!(systick_.ctrl & CSR_ENABLE)) {
        return;
    }
    systick_latch_countflag();
    const uint64_t now_edge = systick_edges(scheduler_.now());
    systick_.value = systick_value_after(now_edge - systick_.anchor_edge);
    systick_.anchor_edge = now_edge;
    systick_.flag_checked = 0;
}

void Scs::systick_reschedule() {
    if (systick_.event_scheduled) {
        scheduler_.cancel(systick_.event);
        systick_.event_scheduled = false;
    }
    if ((systick_.ctrl & (CSR_ENABLE | CSR_TICKINT)) != (CSR_ENABLE | CSR_TICKINT)) {
        return;
    }
    const uint64_t d = systick_edges(scheduler_.now()) - systick_.anchor_edge;
    const uint64_t next = systick_next_zero_after(d);
    if (next == UINT64_MAX) {
        return;
    }
    const cycles_t at = systick_tick_of_edge(systick_.anchor_edge + next);
    if (at == NEVER) {
        return;
    }
    systick_.event = scheduler_.schedule_at(at, [this] { systick_wrap(); });
    systick_.event_scheduled = true;
}

void Scs::systick_wrap() {
    systick_.event_scheduled = false;
    // The wrap happened at the due tick even if the event runs a little later.
    const uint64_t d = systick_edges(scheduler_.due_time()) - systick_.anchor_edge;
    systick_.countflag = true;
    systick_.flag_checked = std::max(systick_.flag_checked, d);
    set_pending_bit(EXC_SYSTICK, true);
    const uint64_t next = systick_next_zero_after(d);
    if (next == UINT64_MAX) {
        return;
    }
    systick_.event =
        scheduler_.schedule_at(systick_tick_of_edge(systick_.anchor_edge + next), [this] { systick_wrap(); });
    systick_.event_scheduled = true;
}

uint32_t Scs::systick_value() {
    systick_refresh_rate();
    if (!(systick_.ctrl & CSR_ENABLE)) {
        return systick_.value;
    }
    return systick_value_after(systick_edges(scheduler_.now()) - systick_.anchor_edge);
}

uint32_t Scs::read_syst_csr() {
    systick_refresh_rate();
    systick_latch_countflag();
    const uint32_t v = systick_.ctrl | (systick_.countflag ? CSR_COUNTFLAG : 0);
    systick_.countflag = false; // COUNTFLAG clears when read
    return v;
}

void Scs::write_syst_csr(uint32_t value) {
    systick_refresh_rate();
    systick_reanchor();
    systick_.ctrl = value & (CSR_ENABLE | CSR_TICKINT | CSR_CLKSOURCE);
    systick_.anchor_edge = systick_edges(scheduler_.now());
    systick_.flag_checked = 0;
    systick_refresh_rate(); // CLKSOURCE chooses the count clock
    systick_reschedule();
}

} // namespace qxsim
