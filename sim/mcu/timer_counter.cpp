// The timer's counter on the virtual clock: where it stands, when it next does something, and what it does
// then (update events, compare matches, the output compare modes).
#include "sim/mcu/timer.hpp"

namespace qxsim {

namespace {
using u128 = unsigned __int128;
} // namespace

bool Timer::counting() const {
    return (cr1_ & CR1_CEN) && arr_active_ != 0 && anchor_clk_ != 0;
}

// Counter steps (ticks of CK_CNT = CK_INT / (PSC + 1)) completed between the anchor and t.
uint64_t Timer::steps_at(cycles_t t) const {
    if (!counting() || t <= anchor_) {
        return 0;
    }
    const u128 clocks = u128(t - anchor_) * anchor_clk_ / TICKS_PER_SECOND;
    return uint64_t(clocks / (uint64_t(psc_active_) + 1));
}

// The virtual time of the counter step `steps` after the anchor: the first tick at or after its clock edge.
cycles_t Timer::step_time(uint64_t steps) const {
    const u128 num = u128(steps) * (uint64_t(psc_active_) + 1) * TICKS_PER_SECOND;
    return anchor_ + cycles_t((num + anchor_clk_ - 1) / anchor_clk_);
}

// The value after `steps` steps in the current direction, with no overflow or turn on the way.
uint16_t Timer::moved(uint16_t from, uint64_t steps) const {
    return down_ ? uint16_t(from - steps) : uint16_t(from + steps);
}

uint16_t Timer::counter() const {
    uint64_t k = steps_at(scheduler_.time());
    if (event_ && k >= event_steps_) {
        k = event_steps_ - 1; // the event's own step is taken when it runs
    }
    return moved(cnt_, k);
}

// Moves the anchor to the last counter step at or before now, keeping the prescaler's phase.
void Timer::rebase() {
    uint64_t k = steps_at(scheduler_.time());
    if (event_ && k >= event_steps_) {
        k = event_steps_ - 1;
    }
    if (k == 0) {
        return;
    }
    cnt_ = moved(cnt_, k);
    anchor_ = step_time(k);
    event_steps_ -= k;
}

void Timer::anchor_now() {
    anchor_ = scheduler_.time();
    anchor_clk_ = clk_hz_ ? clk_hz_() : 0;
    event_steps_ = 0;
}

void Timer::reschedule() {
    if (event_) {
        scheduler_.cancel(event_);
        event_ = 0;
    }
    if (cms() != 0 && down_ && cnt_ == 0) {
        down_ = false;
    }
    if (!counting()) {
        return;
    }
    const uint64_t n = steps_to_next_event();
    event_steps_ = n;
    event_ = scheduler_.schedule_at(step_time(n), [this] { on_event(); });
}

// Steps from the anchor to the next step at which the counter overflows, underflows or turns, or at
// which it takes the value of a compare register that matters.
uint64_t Timer::steps_to_next_event() const {
    const uint32_t c = cnt_;
    const uint32_t arr = arr_active_;
    uint64_t n;
    if (cms() == 0) {
        // Up: ... ARR, 0 (overflow). Above ARR (ARR lowered without preload) it runs on to 0xFFFF, then 0.
        // Down: ... 1, 0, ARR (underflow).
        n = down_ ? c + 1 : (c <= arr ? arr - c + 1 : 0x10000 - c);
    } else {
        // Centre-aligned: up to ARR (overflow), down to 0 (underflow).
        n = down_ ? c : (c < arr ? arr - c : 0x10000 - c);
    }
    for (unsigned i = 0; i < CHANNELS; ++i) {
        if (!output_compare(i)) {
            continue;
        }
        const OcMode mode = mode_of(i);
        const bool level_fixed = mode == OC_FROZEN || mode == OC_FORCE_ACTIVE || mode == OC_FORCE_INACTIVE;
        if (level_fixed && (sr_ & (CC1IF << i))) {
            continue; // a match would change nothing that can be seen
        }
        const uint32_t v = ccr_active_[i];
        const uint64_t d = down_ ? (v < c ? c - v : 0) : (v > c ? v - c : 0);
        if (d != 0 && d < n) {
            n = d;
        }
    }
    return n;
}

void Timer::on_event() {
    event_ = 0;
    const uint64_t n = event_steps_;
    cnt_ = moved(cnt_, n - 1);
    anchor_ = step_time(n);
    event_steps_ = 0;
    const bool arrived_down = down_;
    if (step_once()) {
        counter_update();
    }
    for (unsigned i = 0; i < CHANNELS; ++i) {
        if (output_compare(i) && ccr_active_[i] == cnt_) {
            compare_match(i, arrived_down);
        }
    }
    refresh_pwm();
    reschedule();
    update_outputs();
    update_irq();
}

// One counter step; true when it is an overflow or an underflow (an update condition).
bool Timer::step_once() {
    const uint16_t c = cnt_;
    const uint16_t arr = arr_active_;
    if (cms() == 0) {
        if (!down_) {
            cnt_ = c == arr ? 0 : uint16_t(c + 1);
            return c == arr;
        }
        cnt_ = c == 0 ? arr : uint16_t(c - 1);
        return c == 0;
    }
    if (!down_) {
        cnt_ = uint16_t(c + 1);
        if (cnt_ == arr) {
            down_ = true;
            return true;
        }
        return false;
    }
    cnt_ = uint16_t(c - 1);
    if (cnt_ == 0) {
        down_ = false;
        return true;
    }
    return false;
}

void Timer::counter_update() {
    if (cr1_ & CR1_UDIS) {
        return; // no update event: the shadow registers keep their values
    }
    // The update event comes when the repetition counter has run down to zero.
    if (advanced() && repetition_ != 0) {
        --repetition_;
        return;
    }
    update_event(true);
}

void Timer::update_event(bool from_counter) {
    psc_active_ = psc_;
    arr_active_ = arr_;
    for (unsigned i = 0; i < CHANNELS; ++i) {
        if (ccmr_of(i) & CCMR_OCPE) {
            ccr_active_[i] = ccr_[i];
        }
    }
    repetition_ = rcr_;
    // With URS set only an overflow or underflow sets UIF, not UG.
    if (from_counter || !(cr1_ & CR1_URS)) {
        sr_ |= UIF;
    }
    if (from_counter && (cr1_ & CR1_OPM)) {
        cr1_ &= ~CR1_CEN;
    }
}

void Timer::compare_match(unsigned i, bool arrived_down) {
    // Centre-aligned mode 1 flags matches while counting down only, mode 2 while counting up only.
    const unsigned m = cms();
    if (m == 0 || m == 3 || (m == 1) == arrived_down) {
        sr_ |= CC1IF << i;
    }
    switch (mode_of(i)) {
    case OC_ACTIVE_ON_MATCH:
        ref_[i] = true;
        break;
    case OC_INACTIVE_ON_MATCH:
        ref_[i] = false;
        break;
    case OC_TOGGLE:
        ref_[i] = !ref_[i];
        break;
    default:
        break;
    }
}

// PWM mode 1: active while CNT < CCRx counting up, while CNT <= CCRx counting down; mode 2 the inverse.
bool Timer::pwm_level(unsigned i) const {
    const bool active = down_ ? cnt_ <= ccr_active_[i] : cnt_ < ccr_active_[i];
    return mode_of(i) == OC_PWM1 ? active : !active;
}

void Timer::refresh_pwm() {
    for (unsigned i = 0; i < CHANNELS; ++i) {
        const OcMode mode = mode_of(i);
        if (output_compare(i) && (mode == OC_PWM1 || mode == OC_PWM2)) {
            ref_[i] = pwm_level(i);
        }
    }
}

} // namespace qxsim
