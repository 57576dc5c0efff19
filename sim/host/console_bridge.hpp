#pragma once
// Ways of connecting the board's UART console to the host: the terminal, a pseudo-terminal,
// or a script on standard input (batch mode). Each returns the process exit status.
#include <cstdint>
#include <istream>
#include <ostream>

#include "sim/board/quorvex_board.hpp"

namespace qxsim {

// Exit statuses shared by every bridge.
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FIRMWARE_FAULT = 3;
constexpr int EXIT_BOOTLOADER = 4;

// The console in this terminal, raw mode, paced to real time; Ctrl-] quits.
int run_terminal_console(QuorvexBoard& board);
// The console on a new pseudo-terminal whose path is printed; serves until killed.
int run_pty_console(QuorvexBoard& board);
// Boots, waits for `idle_ms` of console quiet, types `input` at the link's pace, waiting
// for quiet again after each CR, then waits for quiet and returns. Firmware output goes to
// `output` byte for byte. Runs on virtual time only, as fast as the host allows.
int run_batch_console(QuorvexBoard& board, std::istream& input, std::ostream& output, uint32_t idle_ms);

} // namespace qxsim
