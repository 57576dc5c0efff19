// A real Linux host: QEMU boots Debian's kernel with a busybox initramfs whose xHCI and cdc-acm drivers
// meet the USB peripheral model through the usbredir server. The device side here is the tests'
// register-level driver; the guest reports what its USB core read and what came back over ttyACM0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/host/usbredir.hpp"
#include "sim/mcu/usb.hpp"
#include "tests/sim/usb_test_device.hpp"

namespace {

using qxsim::ticks_from_ms;
using qxsim::ticks_from_us;

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    // Two digits and the terminating zero that snprintf writes.
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// The value of the guest's report line "QX <key> <value>".
std::string report(const std::string& out, const std::string& key) {
    // The space after the key keeps it from matching a longer key that begins the same way.
    const std::string tag = "QX " + key + " ";
    const size_t at = out.find(tag);
    if (at == std::string::npos) {
        return "(missing)";
    }
    // The serial console ends lines with CR LF, so the value stops at whichever comes first. If
    // the output breaks off within the line, substr returns what there is.
    const size_t end = out.find_first_of("\r\n", at);
    return out.substr(at + tag.size(), end - at - tag.size());
}

TEST(UsbLinux, guest_enumerates_the_test_device_through_usbredir_and_talks_over_ttyacm) {
    const std::string source = std::string(QX_TEST_DATA) + "/../../..";
    std::string dir_template = ::testing::TempDir() + "qx-usb-linux-XXXXXX";
    // mkdtemp replaces the X characters in place, so the name may be copied only after this call.
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    const std::string dir = dir_template;
    ASSERT_EQ(std::system((source + "/scripts/usb_linux/build_guest " + dir + " >/dev/null").c_str()), 0);
    const std::string socket = dir + "/usbredir.sock";

    qxsim::Scheduler scheduler;
    qxtest::DeferredIrq irq{scheduler, ticks_from_us(2)};
    qxsim::UsbFs usb{irq, scheduler, [] { return 48'000'000u; }};
    qxtest::UsbTestDevice device{usb, scheduler};
    irq.set_handler([&] { device.isr(); });
    // Takes the place of the host model used in the other tests: here the guest's own USB stack
    // issues the transfers.
    qxsim::UsbRedirServer server(scheduler, usb);
    std::string server_log;
    server.on_log([&](const std::string& l) { server_log += l + "\n"; });
    // Must listen before QEMU starts, because its chardev connects to this socket as a client.
    ASSERT_TRUE(server.listen(socket));
    device.start();

    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    const pid_t qemu = fork();
    if (qemu == 0) {
        // With -nographic the guest's serial console is QEMU's standard output, so the pipe
        // carries both the guest's report lines and QEMU's own errors.
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        close(out_pipe[0]);
        const std::string chardev = "socket,id=ur,path=" + socket;
        // The 90 s limit guards against a guest that hangs. After a kernel panic, panic=-1 reboots
        // at once and -no-reboot turns that into an exit; either way the pipe closes and the loop
        // below ends.
        execlp("timeout", "timeout", "90", "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-nographic",
               "-no-reboot", "-nic", "none", "-kernel", (dir + "/vmlinux").c_str(), "-initrd",
               (dir + "/initrd.cpio.gz").c_str(), "-append", "console=ttyS0 quiet panic=-1", "-device",
               "qemu-xhci,id=xhci", "-chardev", chardev.c_str(), "-device", "usb-redir,chardev=ur,bus=xhci.0",
               static_cast<char*>(nullptr));
        // Reached only if the exec fails; _exit keeps the child from running the test program's
        // exit handlers.
        _exit(127);
    }
    // As long as the parent held a write end too, the read below would never report end of file.
    close(out_pipe[1]);
    // An empty pipe must not block the read, or the simulated device would stand still while the
    // guest waits for it.
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);

    // The device runs on virtual time held to the wall clock, as quorvex-sim --usbredir does.
    std::string guest;
    const auto start = std::chrono::steady_clock::now();
    bool exited = false;
    while (guest.find("QX done") == std::string::npos && !exited) {
        // Each pass simulates 1 ms, then serves the socket and drains the guest's output.
        const qxsim::cycles_t end = scheduler.now() + ticks_from_ms(1);
        while (scheduler.next_event() <= end) {
            scheduler.advance_to(scheduler.next_event());
            scheduler.run_due();
        }
        scheduler.advance_to(end);
        server.service();
        char buffer[4096];
        ssize_t n;
        while ((n = read(out_pipe[0], buffer, sizeof buffer)) > 0) {
            guest.append(buffer, size_t(n));
        }
        // Zero is end of file, meaning that QEMU has gone; -1 only says that nothing more is there
        // yet.
        exited = n == 0;
        const auto virtual_us = std::chrono::microseconds(scheduler.now() / ticks_from_us(1));
        const auto real_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        pollfd p[2] = {{server.fd(), POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
        // Sleeps for as long as virtual time is ahead: at 5000 us against 2600 us real it waits 2
        // ms. When behind, the wait is zero and the passes catch up. Traffic on the socket or pipe
        // ends the sleep early.
        poll(p, 2, int(std::max<int64_t>(0, (virtual_us - real_us).count() / 1000)));
    }
    // The process is the timeout command, which passes the signal on to QEMU; waitpid then reaps
    // it.
    kill(qemu, SIGTERM);
    waitpid(qemu, nullptr, 0);
    close(out_pipe[0]);
    std::system(("rm -rf " + dir).c_str());

    // Attaches both logs to every failure reported below.
    SCOPED_TRACE("guest output:\n" + guest + "\nserver log:\n" + server_log);
    // The kernel's descriptors file holds the device descriptor followed directly by the whole
    // configuration.
    std::vector<uint8_t> descriptors = qxtest::test_device_descriptor();
    const std::vector<uint8_t> configuration = qxtest::test_configuration_descriptor();
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    EXPECT_EQ(report(guest, "descriptors"), hex(descriptors));
    EXPECT_EQ(report(guest, "idVendor"), "1234");
    EXPECT_EQ(report(guest, "idProduct"), "5678");
    EXPECT_EQ(report(guest, "product"), "Test serial device");
    // The name means bus 1, port 1, configuration 1, interface 0, the communication interface that
    // cdc-acm binds to.
    EXPECT_NE(report(guest, "interface 1-1:1.0").find("cdc_acm"), std::string::npos);
    // The driver echoes bulk data unchanged, so this text has passed through both bulk endpoints.
    EXPECT_EQ(report(guest, "tty"), hex(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', ' ', 'o', 'v', 'e', 'r', ' ',
                                                             'u', 's', 'b', '\r'}));
    EXPECT_EQ(usb.violation_count(), 0u);
    EXPECT_EQ(usb.unimplemented_count(), 0u);
}

} // namespace
