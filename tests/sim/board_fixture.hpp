#pragma once
// Boots the real firmware image on a fresh virtual board per test, types at its UART console
// and reads what comes back, on virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board/quorvex_board.hpp"

namespace qx_test {

using qxsim::cycles_t;
using qxsim::ticks_from_ms;
using qxsim::ticks_from_us;

// What the console shows from power-on to the first prompt of the resting mode.
inline const std::string BANNER_LIGHT = "\r\nwelcome to \x1b[32mQuor\x1b[35mvex\x1b[0m (light)\r\n";
inline const std::string HIZ_PROMPT = "\r\x1b[KHiZ: ";

// The redraws the line editor sends while `line` is typed at the HiZ prompt, then the CR LF of Enter.
std::string typed_at_hiz(const std::string& line);

class BoardTest : public ::testing::Test {
  protected:
    // Creates the board, powered on, without running it.
    void power_on(bool light = true);
    // Powers the board on and runs it until the HiZ prompt shows.
    void boot(bool light = true);
    // The same for a board built from `options` (version voltage, faults...); an empty firmware
    // path means the image of this build.
    void power_on(qxsim::BoardOptions options);
    void boot(const qxsim::BoardOptions& options);
    void TearDown() override;

    // Runs until `pattern` appears in the output not yet consumed; consumes up to its end.
    // Returns false (and leaves the output unconsumed) after `timeout` of virtual time.
    bool wait_for(const std::string& pattern, cycles_t timeout = ticks_from_ms(1000));
    // Runs until the console has been quiet for `quiet` since this call or its last activity,
    // whichever is later, with the firmware asleep waiting for input; returns the output not yet
    // consumed and consumes it.
    std::string wait_quiet(cycles_t quiet = ticks_from_ms(20), cycles_t timeout = ticks_from_ms(5000));
    // Types bytes and runs until the last one has left the link.
    void type(const std::string& bytes);
    // Types a line ended with CR and returns everything the firmware printed until quiet.
    std::string command(const std::string& line);

    // The next power_on()/boot() makes a board without the OLED screen (and its I2C1 pull-ups).
    void without_screen() { screen_ = false; }

    // The test expects the firmware to stop (a fault or a trap), which TearDown then accepts.
    void expect_firmware_stop() { expect_stop_ = true; }

    qxsim::QuorvexBoard& board() { return *board_; }
    // Everything the console showed since power-on, and when each byte arrived.
    const std::string& output() const { return output_; }
    cycles_t output_time(size_t index) const { return output_times_.at(index); }

  private:
    std::unique_ptr<qxsim::QuorvexBoard> board_;
    std::string output_;
    std::vector<cycles_t> output_times_;
    size_t consumed_ = 0;
    bool expect_stop_ = false;
    bool screen_ = true;
};

} // namespace qx_test
