/*
 * Turns a pin net's voltage into two LED states: each net update records when an LED goes dark,
 * and seen() adds the afterglow on request.
 */
#include "sim/board/leds.hpp"

namespace qxsim {

const char* LedState::name() const {
    if (blue && red) {
        return "both";
    }
    if (blue) {
        return "blue";
    }
    return red ? "red" : "off";
}

Leds::Leds(Net& pin, const Scheduler& scheduler) : pin_(pin), scheduler_(scheduler) {
    pin_.on_update([this] { sample(); });
    sample();
}

void Leds::sample() {
    LedState next;
    next.blue = !pin_.floating() && pin_.voltage() >= BLUE_ON_VOLTS;
    next.red = !pin_.floating() && pin_.voltage() <= RED_ON_VOLTS;
    if (next == now_) {
        return;
    }
    const cycles_t t = scheduler_.time();
    if (now_.blue && !next.blue) {
        blue_dark_at_ = t;
    }
    if (now_.red && !next.red) {
        red_dark_at_ = t;
    }
    blue_ever_ |= next.blue;
    red_ever_ |= next.red;
    // A direct swing from blue to red counts as 2.
    transitions_ += (now_.blue != next.blue) + (now_.red != next.red);
    now_ = next;
}

LedState Leds::seen() const {
    const cycles_t t = scheduler_.time();
    LedState s = now_;
    // The dark times start at 0, so without the ever flags an LED that never lit would show as lit
    // for the first 20 ms.
    s.blue |= blue_ever_ && t - blue_dark_at_ < PERSISTENCE;
    s.red |= red_ever_ && t - red_dark_at_ < PERSISTENCE;
    return s;
}

} // namespace qxsim
