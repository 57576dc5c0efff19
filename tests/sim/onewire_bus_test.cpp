// The 1-Wire bus monitor on a bare net (no board, no firmware): a master driver clipped on the line
// pulls it low for given times, the devices answer and the monitor times what the master did.
#include <gtest/gtest.h>

#include <memory>

#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/devices/onewire_bus.hpp"
#include "sim/devices/onewire_devices.hpp"

namespace qxsim {
namespace {

struct Line {
    Scheduler scheduler;
    Net net{"io6"};
    Net::DriverId pull_up = net.add_driver("4.7 kOhm pull-up");
    Net::DriverId master = net.add_driver("master");
    OneWireBus bus{"1-Wire", scheduler, net};

    Line() {
        net.drive_source(pull_up, 3.3, 4700.0);
        wait_us(10);
    }
    void wait_us(uint64_t n) {
        const cycles_t end = scheduler.now() + ticks_from_us(n);
        while (scheduler.next_event() <= end) {
            scheduler.advance_to(scheduler.next_event());
            scheduler.run_due();
        }
        scheduler.advance_to(end);
    }
    void low_us(uint64_t low, uint64_t high) {
        net.drive(master, Drive::LOW);
        wait_us(low);
        net.release(master);
        wait_us(high);
    }
    // A UART's 8N1 frame at 115200 baud (8.68 us per bit) on the same pin: 'U' = 0x55, start bit low.
    void uart_frame() {
        for (int bit : {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}) {
            net.drive(master, bit ? Drive::NONE : Drive::LOW);
            wait_us(9);
        }
        net.release(master);
        wait_us(100);
    }
};

TEST(OneWireBus, WithoutDevicesOtherTrafficOnThePinIsNotJudged) {
    Line line;
    for (int i = 0; i < 20; ++i) {
        line.uart_frame();
    }
    line.low_us(300, 100); // neither slot nor reset: a violation if anyone were listening
    EXPECT_EQ(line.bus.violations(), 0u);
    EXPECT_EQ(line.bus.slots(), 0u);
    EXPECT_EQ(line.bus.resets(), 0u);
}

TEST(OneWireBus, AttachedDeviceJudgesTheSameTraffic) {
    Line line;
    auto device = make_onewire_device("serial:family=0x01,serial=0x1", 0, nullptr);
    ASSERT_TRUE(device);
    line.bus.attach(*device);
    line.uart_frame();
    // A 9 us low then 9 us high: the recovery is fine, but slots of 18 us are far below 61 us.
    EXPECT_GT(line.bus.stat(OneWireInterval::SLOT).violations, 0u);
    EXPECT_GT(line.bus.violations(), 0u);
}

TEST(OneWireBus, FirstDeviceTimesFromTheNextFallingEdge) {
    struct Case {
        const char* what;
        bool line_low_at_attach;
    };
    for (const Case c : {Case{"line high at attach", false}, Case{"line low at attach", true}}) {
        SCOPED_TRACE(c.what);
        Line line;
        line.low_us(300, 100); // before any device: not judged, and not the start of anything
        auto device = make_onewire_device("serial:family=0x01,serial=0x1", 0, nullptr);
        ASSERT_TRUE(device);
        if (c.line_low_at_attach) {
            // The master is 200 us into a low when the device is plugged in: its length is unknown.
            line.net.drive(line.master, Drive::LOW);
            line.wait_us(200);
            line.bus.attach(*device);
            line.wait_us(10);
            line.net.release(line.master);
            line.wait_us(600);
        } else {
            line.bus.attach(*device);
        }
        line.low_us(500, 600); // a reset the device answers
        line.low_us(5, 70);    // a write-1 slot
        EXPECT_EQ(line.bus.violations(), 0u) << line.bus.report();
        EXPECT_EQ(line.bus.resets(), 1u);
        EXPECT_EQ(line.bus.presence_pulses(), 1u);
        EXPECT_EQ(line.bus.stat(OneWireInterval::RESET_HIGH).count, 1u);
        EXPECT_EQ(line.bus.stat(OneWireInterval::WRITE1_LOW).count, 1u);
        EXPECT_EQ(line.bus.stat(OneWireInterval::RECOVERY).count, 0u);
    }
}

} // namespace
} // namespace qxsim
