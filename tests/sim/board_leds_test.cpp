// The LED model on PA8: steady levels, floating, and square waves fast and slow as a person sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/leds.hpp"

namespace qxsim {
namespace {

struct LedRig {
    Scheduler scheduler;
    Net pa8{"PA8"};
    Net::DriverId pin = pa8.add_driver("PA8");
    Leds leds{pa8, scheduler};

    void at_ms(double ms) { scheduler.advance_to(cycles_t(ms * double(ticks_from_ms(1)))); }
    // A square wave on PA8 from now for `duration_ms`, `period_ms` per cycle, high first.
    void square(double period_ms, double duration_ms) {
        const double start = double(scheduler.now()) / double(ticks_from_ms(1));
        for (double t = 0; t < duration_ms; t += period_ms / 2) {
            at_ms(start + t);
            const bool high = int(t / (period_ms / 2) + 0.5) % 2 == 0;
            pa8.drive(pin, high ? Drive::HIGH : Drive::LOW);
        }
    }
};

TEST(BoardLeds, steady_levels) {
    struct Case {
        const char* name;
        Drive drive;
        const char* seen;
    };
    const std::vector<Case> cases = {
        {"high lights blue", Drive::HIGH, "blue"},
        {"low lights red", Drive::LOW, "red"},
        {"floating lights neither", Drive::NONE, "off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LedRig r;
        r.pa8.drive(r.pin, c.drive);
        r.at_ms(100);
        EXPECT_STREQ(r.leds.seen().name(), c.seen);
        EXPECT_STREQ(r.leds.instant().name(), c.seen);
    }
}

TEST(BoardLeds, fast_pwm_shows_both_and_slow_blinking_alternates) {
    LedRig r;
    r.square(1.0, 50.0); // about 1 kHz, as TIM1's PWM
    EXPECT_STREQ(r.leds.seen().name(), "both");
    // A slow square wave: 250 ms per half period. Sampled well inside each half, one colour shows.
    LedRig s;
    std::vector<std::string> seen;
    for (int half = 0; half < 4; ++half) {
        s.at_ms(250.0 * half);
        s.pa8.drive(s.pin, half % 2 == 0 ? Drive::HIGH : Drive::LOW);
        s.at_ms(250.0 * half + 100);
        seen.push_back(s.leds.seen().name());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"blue", "red", "blue", "red"}));
    EXPECT_EQ(s.leds.transitions(), 7u);
}

TEST(BoardLeds, a_dark_led_fades_after_the_persistence_time) {
    LedRig r;
    r.pa8.drive(r.pin, Drive::HIGH);
    r.at_ms(10);
    r.pa8.drive(r.pin, Drive::NONE);
    r.at_ms(10 + 19);
    EXPECT_STREQ(r.leds.seen().name(), "blue");
    r.at_ms(10 + 21);
    EXPECT_STREQ(r.leds.seen().name(), "off");
    EXPECT_STREQ(r.leds.instant().name(), "off");
}

} // namespace
} // namespace qxsim
