#pragma once
// The blue and the red LED on PA8: the blue one from the pin to ground, the red one from the 3.3 V
// rail to the pin. A pin driven high lights the blue LED, driven low the red one; a floating pin
// lights neither (the two LEDs in series need more than the rail gives). What a person sees: an
// LED counts as lit while it is on and for 20 ms after it went dark, so a square wave faster than
// that (the TIM1 PWM at about 1 kHz) shows both, a slow one (blinking at 2 Hz) alternates.
#include <string>

#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

struct LedState {
    bool blue = false;
    bool red = false;
    bool operator==(const LedState&) const = default;
    // "off", "blue", "red" or "both".
    const char* name() const;
};

class Leds {
  public:
    static constexpr double BLUE_ON_VOLTS = 2.0; // at or above: current through the blue LED
    static constexpr double RED_ON_VOLTS = 1.3;  // at or below: current through the red LED
    static constexpr cycles_t PERSISTENCE = ticks_from_ms(20);

    Leds(Net& pin, const Scheduler& scheduler);
    Leds(const Leds&) = delete;
    Leds& operator=(const Leds&) = delete;

    // What a person sees now.
    LedState seen() const;
    // What conducts at this instant.
    LedState instant() const { return now_; }
    // Changes of either LED since power-on (a measure of blinking).
    uint64_t transitions() const { return transitions_; }

  private:
    void sample();

    Net& pin_;
    const Scheduler& scheduler_;
    LedState now_;
    cycles_t blue_dark_at_ = 0; // when the blue LED last went dark
    cycles_t red_dark_at_ = 0;
    bool blue_ever_ = false;
    bool red_ever_ = false;
    uint64_t transitions_ = 0;
};

} // namespace qxsim
