#include "tests/fuzz/session.hpp"

#include <algorithm>

#include "sim/cpu/cpu.hpp"
#include "tests/fuzz/oracle.hpp"

namespace qxfuzz {

using qxsim::BoardStop;
using qxsim::ticks_from_ms;
using qxsim::ticks_from_us;

Session::Session(const qxsim::BoardOptions& options, SessionLimits limits)
    : board_(options), limits_(limits) {
    board_.on_console_output([this](uint8_t byte) {
        if (sink_ != nullptr) {
            sink_->push_back(char(byte));
        }
    });
}

// The quiet rule of the batch mode (QuorvexBoard::console_quiet), from the last typed byte.
// A command that shows what a line receives until a key may never fall silent: the line may keep
// sending (the board's own pins feed its receiver when the pull-up rail is off). Once it has run for
// ten quiet periods after the last typed byte, with the core polling, its burst ends there and the
// next key goes to it, as a person at the terminal would press one.
static bool streams_until_key(const std::string& output) {
    const size_t prompt = output.rfind("\r\x1b[K");
    return output.find("\r\npress any key to exit\r\n", prompt == std::string::npos ? 0 : prompt) !=
           std::string::npos;
}

bool Session::wait_quiet() {
    const cycles_t idle = ticks_from_ms(QUIET_MS);
    const cycles_t limit = board_.now() + limits_.quiet_timeout;
    const auto quiet = [&] {
        return board_.console_quiet(idle, typed_at_) ||
               (board_.now() - typed_at_ >= 10 * idle && !board_.console_typing() &&
                !board_.cpu().sleeping() && sink_ != nullptr && streams_until_key(*sink_));
    };
    while (!quiet()) {
        if (board_.now() >= limit) {
            return false;
        }
        if (board_.run_for(ticks_from_us(100)) != BoardStop::TIME) {
            return true;
        }
    }
    return true;
}

void Session::boot() {
    sink_ = &transcript_.boot;
    transcript_.boot_quiet = wait_quiet();
    finish();
}

bool kept_a_line_at_quit(const std::string& burst_typed, const std::string& output) {
    // The tail's Ctrl-D is the burst's last: its "quit" and the resting prompt are the last shown.
    static const std::string quit_at_rest = "quit\r\n\r\x1b[KHiZ: ";
    const size_t at = output.rfind(quit_at_rest);
    return burst_typed.ends_with("\x04\r") && at != std::string::npos &&
           at + quit_at_rest.size() < output.size() && output[at + quit_at_rest.size()] != '\r';
}

bool ctrl_d_ended_a_command(const std::string& burst_typed, const std::string& output) {
    return burst_typed.ends_with("\x04\r") && output.find("press any key to exit") != std::string::npos &&
           output.find("quit\r\n") == std::string::npos;
}

const Transcript& Session::type(const std::string& script, const std::string& fresh_help) {
    if (!running() || !transcript_.boot_quiet) {
        return transcript_;
    }
    type_bytes(script);
    const auto& bursts = transcript_.bursts;
    const size_t n = bursts.size();
    if (running() && script.ends_with(CASE_TAIL) && n >= 2 && bursts.back().quiet &&
        bursts.back().typed == "help\r" && bursts.back().output != fresh_help) {
        // The tail is the last two bursts: Ctrl-D and CR, then help.
        const std::vector<ConsoleWait> waits = console_waits(transcript_);
        // The tail's Ctrl-D left a line in the editor, or a command took it as its key.
        const bool ctrl_d_spent = kept_a_line_at_quit(bursts[n - 2].typed, bursts[n - 2].output) ||
                                  ctrl_d_ended_a_command(bursts[n - 2].typed, bursts[n - 2].output);
        const bool took_keys =
            std::any_of(waits.end() - 3, waits.end(), [](ConsoleWait w) { return w != ConsoleWait::EDITOR; });
        if (ctrl_d_spent || took_keys) {
            const std::string leave = leave_wait(waits.back());
            if (!leave.empty()) {
                type_bytes(leave);
            }
            if (running() && transcript_.bursts.back().quiet) {
                type_bytes(std::string(RECOVERY_TAIL));
            }
        }
    }
    finish();
    return transcript_;
}

void Session::type_bytes(const std::string& script) {
    size_t i = 0;
    while (i < script.size() && running()) {
        Burst& burst = transcript_.bursts.emplace_back();
        sink_ = &burst.output;
        const unsigned resets_before = board_.system_resets();
        // One byte at a time, each typed as soon as the previous one has left the link, in the
        // same steps as the batch mode so that both see the same timing.
        for (; i < script.size() && running(); ++i) {
            board_.console_type(std::string(1, script[i]));
            const cycles_t limit = board_.now() + limits_.byte_timeout;
            while (running() && board_.console_typing() && board_.now() < limit) {
                board_.run_for(ticks_from_us(10));
            }
            typed_at_ = board_.now();
            burst.typed.push_back(script[i]);
            if (script[i] == '\r') {
                ++i;
                break;
            }
        }
        if (running()) {
            burst.quiet = wait_quiet();
            burst.asleep = board_.cpu().sleeping();
        }
        burst.resets = board_.system_resets() - resets_before;
        if (!burst.quiet) {
            break;
        }
    }
}

void Session::finish() {
    transcript_.stop = board_.last_stop();
    transcript_.stop_report = transcript_.stop == BoardStop::FAULT        ? board_.fault_report()
                              : transcript_.stop == BoardStop::BOOTLOADER ? board_.bootloader_report()
                                                                          : std::string();
    transcript_.unimplemented = board_.unimplemented_count();
    transcript_.violations = board_.violation_count();
    transcript_.console_errors = board_.console_errors();
    transcript_.virtual_time = board_.now();
}

qxsim::BoardOptions fuzz_board(const std::string& firmware) {
    qxsim::BoardOptions options;
    options.firmware = firmware;
    options.spi_device.kind = qxsim::SpiDeviceKind::FLASH;
    options.i2c_devices = {{qxsim::I2cDeviceKind::EEPROM, 0x50}, {qxsim::I2cDeviceKind::LM75, 0x48}};
    options.onewire_devices = {"pullup"};
    return options;
}

Transcript run_session(const qxsim::BoardOptions& options, const std::string& script,
                       const std::string& fresh_help, SessionLimits limits) {
    Session session(options, limits);
    session.boot();
    return session.type(script, fresh_help);
}

} // namespace qxfuzz
