// The timer's input stage: the channel inputs TIx from their pins, the digital filter, the edge
// detector, the capture prescaler and the capture of the counter into CCRx.
#include "sim/mcu/timer.hpp"

#include <algorithm>
#include <bit>

namespace qxsim {

namespace {

using u128 = unsigned __int128;

// ICxF: the sampling clock as a divider of CK_INT (0: fDTS itself) and the samples N that must agree.
struct FilterSetting {
    unsigned dts_divider; // 0: sampled at fCK_INT; else fDTS / dts_divider
    unsigned samples;
};
constexpr FilterSetting FILTERS[16] = {
    {1, 1},  {0, 2},  {0, 4},  {0, 8},  {2, 6},  {2, 8},  {4, 6},  {4, 8},
    {8, 6},  {8, 8},  {16, 5}, {16, 6}, {16, 8}, {32, 5}, {32, 6}, {32, 8},
};

} // namespace

void Timer::attach_input(unsigned ch, Net* net) {
    const unsigned ti = ch - 1;
    inputs_[ti] = net;
    if (net && std::find(listened_inputs_.begin(), listened_inputs_.end(), std::make_pair(net, ti)) ==
                   listened_inputs_.end()) {
        listened_inputs_.emplace_back(net, ti);
        // The listener outlives the timer on the net: it holds the cell the destructor empties.
        std::shared_ptr<Timer*> self = self_;
        net->on_change([self, net, ti](bool) {
            Timer* t = *self;
            if (t && t->inputs_[ti] == net) {
                t->input_changed(ti);
            }
        });
    }
    input_changed(ti);
}

unsigned Timer::capture_source(unsigned i) const {
    switch (ccmr_of(i) & CCMR_CCS) {
    case CC_INPUT_OWN:
        return i;
    case CC_INPUT_NEIGHBOUR:
        return i ^ 1; // TI1 <-> TI2, TI3 <-> TI4
    default:
        return CHANNELS;
    }
}

void Timer::route_captures() {
    capturers_ = {};
    for (unsigned i = 0; i < CHANNELS; ++i) {
        const unsigned ti = capture_source(i);
        if (ti < CHANNELS && ((ccer_ >> (4 * i)) & CCER_CCE)) {
            capturers_[ti] |= uint8_t(1u << i);
        }
    }
}

void Timer::reset_inputs() {
    for (unsigned ti = 0; ti < CHANNELS; ++ti) {
        if (filter_event_[ti]) {
            scheduler_.cancel(filter_event_[ti]);
            filter_event_[ti] = 0;
        }
        ti_filtered_[ti] = raw_input(ti);
    }
    ic_events_ = {};
}

// A change of TIx: the filter takes the new level once N consecutive samples have shown it; a level
// that goes back before that is never seen.
void Timer::input_changed(unsigned ti) {
    if (filter_event_[ti]) {
        scheduler_.cancel(filter_event_[ti]);
        filter_event_[ti] = 0;
    }
    const bool level = raw_input(ti);
    if (level == ti_filtered_[ti]) {
        return;
    }
    // Without its clock the input stage samples nothing: the level is simply there afterwards.
    // (The gate is looked at first: reading the clock frequency has no effect, it is not needed then.)
    if (!clock_enabled()) {
        ti_filtered_[ti] = level;
        return;
    }
    const uint32_t clk = clk_hz_ ? clk_hz_() : 0;
    if (clk == 0) {
        ti_filtered_[ti] = level;
        return;
    }
    // The filter of TIx is set by the ICxF of channel x, when that channel is an input.
    const unsigned icf = output_compare(ti) ? 0 : (ccmr_of(ti) & CCMR_ICF) >> CCMR_ICF_SHIFT;
    const FilterSetting f = FILTERS[icf];
    const uint64_t dts = uint64_t(1) << std::min<unsigned>((cr1_ & CR1_CKD) >> CR1_CKD_SHIFT, 2);
    const uint64_t clocks_per_sample = f.dts_divider == 0 ? 1 : dts * f.dts_divider;
    // The first sample at or after now, then N - 1 more.
    const cycles_t now = scheduler_.time();
    // At most 4 x 32 CK_INT clocks a sample: the product fits 64 bits.
    const uint64_t per_sample = clocks_per_sample * TICKS_PER_SECOND; // in ticks x clk
    cycles_t at = 0;
    if (per_sample == clk) {
        // One sample a tick (CK_INT at 72 MHz, sampled at fCK_INT): the samples are the ticks from now.
        at = now + f.samples - 1;
    } else {
        const u128 index = (u128(now) * clk + per_sample - 1) / per_sample;
        const u128 last = index + f.samples - 1;
        at = cycles_t((last * per_sample + clk - 1) / clk);
    }
    if (at <= now) {
        filtered_level(ti, level);
        return;
    }
    filter_event_[ti] = scheduler_.schedule_at(at, [this, ti, level] {
        filter_event_[ti] = 0;
        filtered_level(ti, level);
    });
}

// TIxF changed: every input-capture channel fed by it sees the edge through its own polarity.
void Timer::filtered_level(unsigned ti, bool level) {
    ti_filtered_[ti] = level;
    // Only the channels in capturers_[ti] see the edge, visited in channel order.
    for (unsigned chans = capturers_[ti]; chans != 0; chans &= chans - 1) {
        const unsigned i = unsigned(std::countr_zero(chans));
        const bool falling = (ccer_ >> (4 * i)) & CCER_CCP;
        if (level == falling) {
            continue; // the other edge
        }
        const unsigned every = 1u << ((ccmr_of(i) & CCMR_ICPSC) >> CCMR_ICPSC_SHIFT);
        if (++ic_events_[i] < every) {
            continue;
        }
        ic_events_[i] = 0;
        capture(i);
    }
    update_irq();
}

void Timer::capture(unsigned i) {
    ccr_[i] = counter();
    if (sr_ & (CC1IF << i)) {
        sr_ |= CC1OF << i; // the previous capture was not read
    }
    sr_ |= CC1IF << i;
    update_irq();
}

} // namespace qxsim
