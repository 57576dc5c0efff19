#pragma once
// One console session on the virtual board, driven the way `quorvex-sim --batch` drives it:
// boot, wait for quiet, then type the script at the link's pace, one byte after the other,
// waiting for quiet after each CR. A session's output is cut into bursts, one per stretch of
// typing between two quiet points, so that the oracle can judge each line on its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/quorvex_board.hpp"

namespace qxfuzz {

using qxsim::cycles_t;

// The quiet period of the batch mode: no console traffic for this long while the firmware is
// not in a timed wait. The same value as quorvex-sim's default, so a saved script replays there.
constexpr uint32_t QUIET_MS = 200;

// What every case ends with: leave any mode (also a dialogue), end the line, ask for help.
constexpr std::string_view CASE_TAIL = "\x04\rhelp\r";
// Ctrl-D keeps a partly typed line in the editor (a line recalled from the history, say), and the
// tail's CR then runs it: a command that asks questions or waits for a key takes the help line.
// A command that runs until a key takes the tail's Ctrl-D, and transceive takes the whole tail.
// When the tail's help does not answer as on a fresh board and the tail's Ctrl-D showed a kept
// line or ended a command, or the tail met such a command, the recovery follows and its help must
// answer: what leaves the state the console is in at the end (leave_wait: five ESC and a CR for
// transceive, a CR for a command that a key ends), then this: Ctrl-D again, Ctrl-C drops whatever
// line is left, CR, help.
constexpr std::string_view RECOVERY_TAIL = "\x04\x03\rhelp\r";

// The burst `burst_typed`, ending with the tail's Ctrl-D and CR, showed the resting prompt after
// "quit" with a line left in it.
bool kept_a_line_at_quit(const std::string& burst_typed, const std::string& output);
// The burst `burst_typed`, ending with the tail's Ctrl-D and CR, ran a command that a key ends and
// showed no "quit": the Ctrl-D was that command's key. (CR, other characters, then LF end one
// line, the LF ignored, so after a dialogue answered with CR the typed "e LF LF" runs e at its
// second LF, and the key e waits for is the tail's Ctrl-D.)
bool ctrl_d_ended_a_command(const std::string& burst_typed, const std::string& output);

struct SessionLimits {
    // Longest wait for quiet after one burst, on virtual time: a firmware that keeps talking or
    // keeps a delay running longer than this hangs.
    cycles_t quiet_timeout = qxsim::ticks_from_ms(10'000);
    // Longest time one typed byte may take to leave the link.
    cycles_t byte_timeout = qxsim::ticks_from_ms(100);
};

// The bytes typed between two quiet points (the last one a CR, except perhaps in the final
// burst) and what the console showed from the first of them to the quiet that followed.
struct Burst {
    std::string typed;
    std::string output;
    unsigned resets = 0; // system resets during the burst
    bool quiet = true;   // false: the wait for quiet timed out (the session ends there)
    // The core slept at the quiet point, waiting for input; a command that polls for a key keeps
    // it running (the quiet rule then took ten quiet periods).
    bool asleep = true;
};

struct Transcript {
    std::string boot;       // from power-on to the first quiet
    bool boot_quiet = true; // the boot reached quiet in time
    std::vector<Burst> bursts;
    qxsim::BoardStop stop = qxsim::BoardStop::TIME;
    std::string stop_report;    // the fault or bootloader report
    uint64_t unimplemented = 0; // model accounting at the end of the session
    uint64_t violations = 0;
    uint64_t console_errors = 0;
    cycles_t virtual_time = 0;
};

// Drives one board. Booting is split from typing so that a process can boot once and fork a
// child per session from the booted state (the virtual board is deterministic, so the child sees
// what a fresh boot would have given it).
class Session {
  public:
    explicit Session(const qxsim::BoardOptions& options, SessionLimits limits = {});
    // Runs from power-on to the first quiet.
    void boot();
    // Types `script`; call after boot(). A script ending with CASE_TAIL whose help did not
    // answer `fresh_help` gets the recovery described at RECOVERY_TAIL, where the tail shows
    // a reason for it. Returns the whole transcript.
    const Transcript& type(const std::string& script, const std::string& fresh_help = {});
    const Transcript& transcript() const { return transcript_; }
    qxsim::QuorvexBoard& board() { return board_; }

  private:
    void type_bytes(const std::string& script);
    bool running() const { return board_.last_stop() == qxsim::BoardStop::TIME; }
    bool wait_quiet();
    void finish();

    qxsim::QuorvexBoard board_;
    SessionLimits limits_;
    Transcript transcript_;
    std::string* sink_ = nullptr; // where output bytes go now
    cycles_t typed_at_ = 0;
};

// The board the sessions run on: what a plain `quorvex-sim` run plugs in (the SPI flash, the EEPROM
// at 0x50 and the LM75 at 0x48), so that the modes' scans and reads meet devices that answer, but
// only the pull-up on the 1-Wire line: its ROM devices judge every pulse on io6, which the I2C
// mode's SCL and the serial modes drive too, and would count those modes' traffic as violations.
qxsim::BoardOptions fuzz_board(const std::string& firmware);
// The quorvex-sim options that plug in the same board.
constexpr std::string_view FUZZ_BOARD_OPTIONS = "--onewire-device pullup";

// Replays a script from a fresh boot and returns its transcript; `fresh_help` as for type().
Transcript run_session(const qxsim::BoardOptions& options, const std::string& script,
                       const std::string& fresh_help = {}, SessionLimits limits = {});

} // namespace qxfuzz
