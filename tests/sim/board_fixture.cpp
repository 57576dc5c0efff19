#include "tests/sim/board_fixture.hpp"

#include <algorithm>

namespace qx_test {

std::string typed_at_hiz(const std::string& line) {
    std::string echo;
    for (size_t n = 1; n <= line.size(); ++n) {
        echo += HIZ_PROMPT + line.substr(0, n);
    }
    return echo + "\r\n";
}

void BoardTest::power_on(bool light) {
    qxsim::BoardOptions options;
    options.light = light;
    power_on(options);
}

void BoardTest::power_on(qxsim::BoardOptions options) {
    if (options.firmware.empty()) {
        options.firmware = QX_DEFAULT_FIRMWARE;
    }
    if (!screen_) {
        options.screen = false;
    }
    board_ = std::make_unique<qxsim::QuorvexBoard>(options);
    board_->on_console_output([this](uint8_t byte) {
        output_.push_back(char(byte));
        output_times_.push_back(board_->now());
    });
}

void BoardTest::boot(bool light) {
    qxsim::BoardOptions options;
    options.light = light;
    boot(options);
}

void BoardTest::boot(const qxsim::BoardOptions& options) {
    power_on(options);
    ASSERT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(2000))) << "no prompt; console so far: " << output_;
}

void BoardTest::TearDown() {
    if (!board_) {
        return;
    }
    if (!expect_stop_) {
        EXPECT_EQ(board_->last_stop(), qxsim::BoardStop::TIME) << board_->fault_report();
    }
    // Every register access the firmware made is one the models implement, and none is one
    // the silicon would refuse.
    EXPECT_EQ(board_->unimplemented_count(), 0u);
    EXPECT_EQ(board_->violation_count(), 0u);
    EXPECT_EQ(board_->console_errors(), 0u);
}

bool BoardTest::wait_for(const std::string& pattern, cycles_t timeout) {
    size_t found = std::string::npos;
    const bool seen = board_->run_until(
        [&] {
            found = output_.find(pattern, consumed_);
            return found != std::string::npos;
        },
        timeout, ticks_from_us(50));
    if (seen) {
        consumed_ = found + pattern.size();
    }
    return seen;
}

std::string BoardTest::wait_quiet(cycles_t quiet, cycles_t timeout) {
    // Quiet counts from the call at the earliest, so that what the firmware does next is seen;
    // and, as in the batch console, only while the firmware sleeps waiting for input (a screen
    // update keeps the console silent for tens of milliseconds before the prompt it leads to).
    const cycles_t start = board_->now();
    board_->run_until(
        [&] {
            return !board_->console_typing() && board_->waiting_for_input() &&
                   board_->now() - std::max(start, board_->console_last_activity()) >= quiet;
        },
        timeout, ticks_from_us(100));
    std::string fresh = output_.substr(consumed_);
    consumed_ = output_.size();
    return fresh;
}

void BoardTest::type(const std::string& bytes) {
    board_->console_type(bytes);
    board_->run_until([&] { return !board_->console_typing(); }, ticks_from_ms(1000), ticks_from_us(10));
}

std::string BoardTest::command(const std::string& line) {
    type(line + "\r");
    return wait_quiet();
}

} // namespace qx_test
