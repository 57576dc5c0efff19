// The quorvex-sim command as scripts use it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>

#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs quorvex-sim with `args`, standard input from `input`; collects both outputs.
Result run_sim(const std::string& args, const std::string& input) {
    char dir_template[] = "/tmp/quorvex-cli-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = std::string(QX_SIM_BINARY) + " " + args + " <" + in + " >" + out + " 2>" + err;
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    for (const auto& path : {in, out, err}) {
        std::remove(path.c_str());
    }
    rmdir(dir.c_str());
    return r;
}

TEST(Cli, BatchTypesTheScriptAndPrintsTheConsoleByteForByte) {
    const Result r = run_sim("--batch", "mode SPI\r");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string banner =
        "\r\nwelcome to \x1b[32mQuor\x1b[35mvex\x1b[0m (full)\r\n\r\x1b[KQX: \r\x1b[KHiZ: ";
    ASSERT_EQ(r.out.substr(0, banner.size()), banner);
    const std::string tail = "\r\x1b[KHiZ: mode SPI\r\nunknown mode: SPI\r\n\r\x1b[KHiZ: ";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// A reset command cuts its own echo, so when the line's CR is out the console is still quiet from
// the previous answer; the next line must wait for the reboot, not be typed into it.
TEST(Cli, BatchLineAfterAResetReachesTheEditor) {
    std::ifstream f(QX_TEST_DATA "/lost-line-after-reset.bin", std::ios::binary);
    ASSERT_TRUE(f) << "reproducer missing";
    std::string script(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>{});
    ASSERT_EQ(script.substr(script.size() - 4), "R\r0\r");
    const Result r = run_sim("--batch", script + "\x04\rhelp\r");
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t boot = r.out.rfind("welcome to");
    ASSERT_NE(boot, std::string::npos);
    const std::string after = r.out.substr(boot);
    EXPECT_NE(after.find("\r\x1b[KHiZ: 0\r\ncommand not recognized"), std::string::npos) << after;
    EXPECT_NE(after.find("t|pins-test [halt]\tperform connector pins test (optional halt on error)\r\n\r\x1b[KHiZ: "), std::string::npos)
        << after;
}

// Between the end of the splash delay and the prompt the firmware is busy but silent: the next
// line waits for it to sleep at the prompt, so the prompt comes before the line's echo.
TEST(Cli, BatchWaitsForThePromptAfterAReset) {
    const Result r = run_sim("--batch", "R\x04\rhelp\r");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string first = "\r\x1b[KQX: ", prompt = "\r\x1b[KHiZ: ";
    const size_t boot = r.out.rfind(first);
    ASSERT_NE(boot, std::string::npos);
    const std::string expected = first + prompt + prompt + "h";
    EXPECT_EQ(r.out.substr(boot, expected.size()), expected);
}

TEST(Cli, BatchWithoutInputStopsAfterTheBoot) {
    const Result r = run_sim("--batch --idle-ms 50", "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\r\x1b[KHiZ: "), std::string::npos);
}

TEST(Cli, FirmwareFaultEndsTheRunWithAReport) {
    // A vector table and a reset handler that loads from unmapped memory:
    //   mov.w r0, #0x60000000 ; ldr r1, [r0] ; b .
    const unsigned char image[] = {0x00, 0xc0, 0x00, 0x20, 0x09, 0x20, 0x00, 0x08,
                                   0x4f, 0xf0, 0xc0, 0x40, 0x01, 0x68, 0xfe, 0xe7};
    char path[] = "/tmp/quorvex-fault-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, image, sizeof image), ssize_t(sizeof image));
    close(fd);
    const std::string bin = std::string(path) + ".bin";
    ASSERT_EQ(std::rename(path, bin.c_str()), 0);
    const Result r = run_sim("--batch --firmware " + bin, "");
    std::remove(bin.c_str());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("0x60000000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("PC"), std::string::npos) << r.err;
}

TEST(Cli, UsageErrors) {
    for (const char* args :
         {"--bogus", "--idle-ms", "--idle-ms x", "--pty --batch", "--firmware /nonexistent --batch",
          "--fault", "--fault rail3v3", "--fault rail3v3=x", "--fault melt", "--io4-voltage 99",
          "--version-voltage 5", "--version-voltage", "--vcd", "--serial-peer", "--serial-peer bogus",
          "--serial-peer echo@uart:9600:8Q1", "--light --serial-peer echo@rs232:9600:8N1",
          "--serial-peer echo@rs485:9600:8N1 --serial-peer listen@rs232:9600:8N1"}) {
        const Result r = run_sim(args, "");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    const Result help = run_sim("--help", "");
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--firmware", "--light", "--pty", "--batch", "--idle-ms", "--version-voltage", "--fault",
          "rail3v3=V", "lv-stuck", "hv-stuck", "io4=V", "--io4-voltage", "--vcd", "--serial-peer",
          "echo@uart:9600:7E1", "rtscts", "fault=parity|framing|noise|break"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

} // namespace

namespace {

TEST(Cli, BatchWritesAVcdOfThePinsWithFaultsApplied) {
    const std::string vcd = ::testing::TempDir() + "cli_trace.vcd";
    const Result r = run_sim(
        "--batch --light --fault rail3v3=3.4 --io4-voltage 2.0 --version-voltage 3.0 --vcd " + vcd, "");
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream f(vcd);
    const std::string text(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>{});
    for (const char* var : {" PA9 $end", " PE15 $end", " io1 $end", " io10 $end"}) {
        EXPECT_NE(text.find(var), std::string::npos) << var;
    }
    EXPECT_EQ(text.find(" rscan1 $end"), std::string::npos) << "light boards have no RS/CAN connector";
    EXPECT_NE(text.find("$enddefinitions $end"), std::string::npos);
    std::remove(vcd.c_str());
}

// A scripted peer on the UART pins, its frames (7 data bits, mark parity) read back from the VCD by
// sigrok's decoder, and a listening peer on the RS-232 port that logs what it hears (nothing).
TEST(Cli, BatchWithSerialPeersOnBothConnectors) {
    const std::string vcd = ::testing::TempDir() + "cli_peers.vcd";
    const Result r = run_sim("--batch --idle-ms 50 --vcd " + vcd +
                                 " --serial-peer 'send@uart:9600:7M1,data=Quorvex\\r\\n,at=20'"
                                 " --serial-peer listen@rs232:9600:8N1,log",
                             "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string cmd = "sigrok-cli -I vcd:downsample=256 -i '" + vcd +
                            "' -P uart:baudrate=9600:data_bits=7:parity=one:rx=io5 -A uart=rx-data 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string decoded;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        unsigned value = 0;
        if (std::sscanf(line, "uart-1: %x", &value) == 1) {
            decoded.push_back(char(value));
        }
    }
    pclose(p);
    EXPECT_EQ(decoded, "Quorvex\r\n");
    std::remove(vcd.c_str());
}

TEST(Cli, PtyServesTheConsoleToAClient) {
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[0]);
        execl(QX_SIM_BINARY, QX_SIM_BINARY, "--pty", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    // The first line is the pseudo-terminal's path.
    std::string path;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') {
        path.push_back(c);
    }
    close(out_pipe[0]);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    // The console runs in step with the wall clock here: the prompt comes after the
    // half-second splash.
    std::string seen;
    auto read_for = [&](int ms) {
        for (int waited = 0; waited < ms; waited += 10) {
            pollfd p{fd, POLLIN, 10};
            if (poll(&p, 1, 10) > 0) {
                char buffer[512];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    seen.append(buffer, size_t(n));
                }
            }
        }
    };
    read_for(1500);
    EXPECT_NE(seen.find("\r\x1b[KHiZ: "), std::string::npos) << seen;
    ASSERT_EQ(write(fd, "help\r", 5), 5);
    read_for(500);
    EXPECT_NE(seen.find("available commands:\r\n"), std::string::npos) << seen;
    close(fd);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
}

} // namespace
