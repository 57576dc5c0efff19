// The real image's USB console before a real Linux host: quorvex-sim serves the adapter through its
// usbredir server, QEMU boots Debian's kernel with the xHCI and cdc-acm drivers, and the guest
// reports what its USB core read, talks over ttyACM0 and detaches the adapter with dfu-util.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The value of the guest's report line "QX <key> <value>".
std::string report(const std::string& out, const std::string& key) {
    const std::string tag = "QX " + key + " ";
    const size_t at = out.find(tag);
    if (at == std::string::npos) {
        return "(missing)";
    }
    const size_t end = out.find_first_of("\r\n", at);
    return out.substr(at + tag.size(), end - at - tag.size());
}

std::string hex(const std::string& bytes) {
    std::string s;
    char b[3];
    for (unsigned char v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(SystemUsbLinux, GuestReadsTheDescriptorsBindsCdcAcmTalksAndDetachesIntoTheBootloader) {
    const std::string source = std::string(QX_TEST_DATA) + "/../../..";
    std::string dir_template = ::testing::TempDir() + "qx-usbfw-linux-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    const std::string dir = dir_template;
    ASSERT_EQ(std::system((source + "/scripts/usb_linux/build_guest " + dir + " >/dev/null").c_str()), 0);
    const std::string socket = dir + "/usbredir.sock";
    const std::string uart = dir + "/uart", sim_log = dir + "/sim.log";

    const pid_t sim = fork();
    if (sim == 0) {
        const int out = open(uart.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(sim_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        execl(QX_SIM_BINARY, QX_SIM_BINARY, "--usbredir", socket.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The server listens once its socket exists.
    for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) {
        usleep(10000);
    }

    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    const pid_t qemu = fork();
    if (qemu == 0) {
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        close(out_pipe[0]);
        const std::string chardev = "socket,id=ur,path=" + socket;
        execlp("timeout", "timeout", "90", "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-nographic",
               "-no-reboot", "-nic", "none", "-kernel", (dir + "/vmlinux").c_str(), "-initrd",
               (dir + "/initrd.cpio.gz").c_str(), "-append", "console=ttyS0 quiet panic=-1", "-device",
               "qemu-xhci,id=xhci", "-chardev", chardev.c_str(), "-device", "usb-redir,chardev=ur,bus=xhci.0",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    std::string guest;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buffer, sizeof buffer)) > 0) {
        guest.append(buffer, size_t(n));
    }
    close(out_pipe[0]);
    waitpid(qemu, nullptr, 0);
    // The detach ends the simulator by itself; if it did not, stop it.
    int sim_status = 0;
    for (int i = 0; i < 200 && waitpid(sim, &sim_status, WNOHANG) == 0; ++i) {
        usleep(10000);
    }
    if (waitpid(sim, &sim_status, WNOHANG) == 0) {
        kill(sim, SIGTERM);
        waitpid(sim, &sim_status, 0);
    }
    const std::string uart_out = slurp(uart);
    const std::string log = slurp(sim_log);
    std::system(("rm -rf " + dir).c_str());

    SCOPED_TRACE("guest output:\n" + guest + "\nsimulator:\n" + log);
    // The device descriptor, then the configuration with everything in it, as sysfs shows them.
    EXPECT_EQ(report(guest, "descriptors"), "120100020200004009125851000001020301"
                                            "0902550003010080fa"
                                            "090400000102020000"
                                            "0524001001"
                                            "0524010001"
                                            "04240200"
                                            "0524060001"
                                            "070581031000ff"
                                            "09040100020a000000"
                                            "07050202400001"
                                            "07058202400001"
                                            "0904020000fe010104"
                                            "092109c80080001001");
    EXPECT_EQ(report(guest, "idVendor"), "1209");
    EXPECT_EQ(report(guest, "idProduct"), "5158");
    EXPECT_EQ(report(guest, "manufacturer"), "Ostrella");
    EXPECT_EQ(report(guest, "product"), "Quorvex multi-protocol debugging adapter");
    EXPECT_EQ(report(guest, "serial").substr(0, 13), "0_2018-08-11_");
    EXPECT_EQ(report(guest, "serial").size(), 37u);
    EXPECT_NE(report(guest, "interface 1-1:1.0").find("cdc_acm"), std::string::npos);
    EXPECT_NE(report(guest, "interface 1-1:1.1").find("cdc_acm"), std::string::npos);
    EXPECT_NE(report(guest, "interface 1-1:1.2").find("DFU bootloader (runtime mode)"), std::string::npos);
    // What the guest read from ttyACM0 (the backlog from the banner on, the echo of its typing and
    // the answer) is byte for byte what the UART carried.
    EXPECT_NE(uart_out.find("hello over usb\r\ncommand not recognized"), std::string::npos) << uart_out;
    EXPECT_EQ(report(guest, "tty"), hex(uart_out));
    EXPECT_NE(guest.find("QX dfu-util: Device will detach and reattach..."), std::string::npos);
    EXPECT_NE(log.find("firmware entered the DFU bootloader"), std::string::npos);
}

} // namespace
