// The I2C mode of the real image on the virtual board, with targets on I/O pins 5 (SDA) and 6 (SCL):
// the dialogue, scans, actions and faults, judged by the console's exact text, by the targets' own
// state and by sigrok-cli's i2c and eeprom24xx decoders reading the board's VCD.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/devices/i2c_eeprom.hpp"
#include "sim/devices/i2c_lm75.hpp"
#include "sim/devices/i2c_target.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

using qxsim::I2cDeviceKind;
using qxsim::I2cDeviceOptions;

const std::string I2C_PROMPT = "\r\x1b[KI2C: ";

class SystemI2c : public BoardTest {
  protected:
    void boot_with(std::vector<I2cDeviceOptions> devices) {
        qxsim::BoardOptions options;
        options.light = true;
        options.i2c_devices = std::move(devices);
        boot(options);
    }
    // Selects the mode with the three answers (speed, address size, drive) and, for the embedded
    // pull-ups, sets LV to 3.3 V; returns what the dialogue printed after the mode command.
    std::string enter(const std::string& speed, const std::string& bits, const std::string& drive,
                      bool lv = true) {
        command("m i2c");
        std::string text = command(speed);
        text += command(bits);
        text += command(drive);
        if (lv) {
            command("L 3.3");
        }
        return text;
    }
    // The output of a command line between the echo of the line and the next prompt.
    std::string run(const std::string& line, cycles_t quiet = ticks_from_ms(20)) {
        type(line + "\r");
        const std::string out = wait_quiet(quiet);
        const size_t start = out.find("\r\n");
        const size_t end = out.rfind(I2C_PROMPT);
        if (start == std::string::npos || end == std::string::npos || end < start) {
            ADD_FAILURE() << "no answer to " << line << ": " << out;
            return "";
        }
        return out.substr(start + 2, end - start - 2);
    }
    std::string act(const std::string& actions) { return run("a " + actions); }

    std::string vcd_path(const std::string& name) {
        vcd_files_.push_back(::testing::TempDir() + name + "-" + std::to_string(getpid()) + ".vcd");
        return vcd_files_.back();
    }
    void TearDown() override {
        BoardTest::TearDown();
        for (const std::string& path : vcd_files_) {
            std::remove(path.c_str());
        }
    }
    // sigrok-cli's i2c decoder (and a stacked one) over the dump: one line per annotation shown.
    static std::vector<std::string> decode(const std::string& vcd, const std::string& stacked,
                                           const std::string& show) {
        const std::string cmd = "sigrok-cli -I vcd:downsample=50 -i '" + vcd + "' -P i2c:scl=io6:sda=io5" +
                                stacked + " -A " + show + " 2>&1";
        std::vector<std::string> lines;
        std::FILE* p = popen(cmd.c_str(), "r");
        if (!p) {
            return lines;
        }
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string line = buf;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
            const size_t colon = line.find(": ");
            lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
        }
        pclose(p);
        return lines;
    }

  private:
    std::vector<std::string> vcd_files_;
};

TEST_F(SystemI2c, Explore) {
    boot_with({{I2cDeviceKind::EEPROM, 0x50}, {I2cDeviceKind::LM75, 0x48}, {I2cDeviceKind::TENBIT, 0x2A5}});
    std::printf("[%s]\n", enter("", "", "").c_str());
    std::printf("[%s]\n", run("s", ticks_from_ms(100)).c_str());
    std::printf("[%s]\n", act("[ 0x50w 0x00 [ 0x50r r:2 ]").c_str());
    std::printf("[%s]\n", act("[ 0x50w 0x03 0x41 0x42 0x43 ]").c_str());
    std::printf("[%s]\n", act("[ 0x50w 0x00 [ 0x50r r:8 ]").c_str());
    std::printf("[%s]\n", act("0x48r r:2").c_str());
    std::printf("[%s]\n", act("0x50r ]").c_str());
    std::printf("[%s]\n", act("0x50r r r").c_str());
}

} // namespace
} // namespace qx_test
