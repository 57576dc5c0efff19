// The host controller model and the built-in enumerator against the USB peripheral model, with a small
// register-level device driver playing the firmware's part.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/devices/usb_enumerator.hpp"
#include "sim/devices/usb_host.hpp"
#include "sim/mcu/usb.hpp"
#include "tests/sim/usb_test_device.hpp"

namespace {

using qxsim::cycles_t;
using qxsim::ticks_from_ms;
using qxsim::ticks_from_us;
using qxsim::UsbEnumerator;
using qxsim::UsbSetupPacket;
using qxsim::UsbStatus;
using qxsim::UsbTransferResult;

// Fixture that joins the device side (peripheral model plus test driver) and the host side on one
// scheduler, so that time moves only when a test runs it. Members are built in declaration order
// because each takes references to those above it; the enumerator comes last and is destroyed
// first, while the host it uses still exists.
class UsbBus : public ::testing::Test {
  protected:
    qxsim::Scheduler scheduler;
    // The handler runs 2 us after the line rises, not inside the register access that raised it,
    // which gives the host time to see NAKs as on real hardware.
    qxtest::DeferredIrq irq{scheduler, ticks_from_us(2)};
    qxsim::UsbFs usb{irq, scheduler, [] { return 48'000'000u; }};
    qxtest::UsbTestDevice device{usb, scheduler};
    qxsim::UsbHost host{scheduler, usb};
    std::unique_ptr<UsbEnumerator> enumerator;

    UsbBus() {
        // Connected here because the handler needs the device, which is built after the interrupt
        // line.
        irq.set_handler([this] { device.isr(); });
        usb.set_logger([](const std::string&) {});
    }
    void make_enumerator(UsbEnumerator::Options options = {}) {
        enumerator = std::make_unique<UsbEnumerator>(scheduler, host, options);
    }
    // Runs every event due up to and including the end time, also those that other events add on
    // the way, then moves the clock to exactly that end so that successive calls add up without
    // drift.
    void run_for(cycles_t ticks) {
        const cycles_t end = scheduler.now() + ticks;
        while (scheduler.next_event() <= end) {
            scheduler.advance_to(scheduler.next_event());
            scheduler.run_due();
        }
        scheduler.advance_to(end);
    }
    // Checks the condition every 100 us of simulated time, so a success can be noticed up to one
    // step late. The condition is evaluated once more at the end, which lets a result from the
    // last step count.
    bool run_until(const std::function<bool()>& done, cycles_t timeout) {
        const cycles_t end = scheduler.now() + timeout;
        while (!done() && scheduler.now() < end) {
            run_for(ticks_from_us(100));
        }
        return done();
    }
    // Starts the device and lets the enumerator open it.
    void open() {
        make_enumerator();
        device.start();
        // A failed ASSERT leaves only this function, not the calling test; the enumerator's
        // failure text then tells where enumeration stopped.
        ASSERT_TRUE(run_until([&] { return enumerator->state() == UsbEnumerator::State::OPEN; }, ticks_from_ms(1000)))
            << enumerator->failure();
    }
    // Sends one request through the enumerator and blocks in simulated time until its callback has
    // run. The 6 s limit lies above the 5 s that a NAKed control transfer is expected to take
    // before it fails.
    UsbTransferResult control(const UsbSetupPacket& s, std::vector<uint8_t> out = {}) {
        UsbTransferResult result;
        bool done = false;
        enumerator->control(s, std::move(out), [&](const UsbTransferResult& r) {
            result = r;
            done = true;
        });
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(run_until([&] { return done; }, ticks_from_ms(6000)));
        return result;
    }
};

TEST_F(UsbBus, nothing_happens_before_the_attach_debounce) {
    make_enumerator();
    device.start();
    // The checks at 99 ms and 101 ms bracket a debounce of 100 ms from either side.
    run_for(ticks_from_ms(99));
    EXPECT_FALSE(host.connected());
    EXPECT_TRUE(device.requests.empty());
    run_for(ticks_from_ms(2));
    EXPECT_TRUE(host.connected());
}

TEST_F(UsbBus, enumerates_in_the_linux_order_and_opens_the_acm_port) {
    open();
    using R = qxtest::UsbTestDevice::Request;
    // Pairs of bRequest and wValue. For GET_DESCRIPTOR (6) the high byte of the value is the
    // descriptor type and the low byte its index, so 0x0302 is string 2. The last two are the CDC
    // requests for line coding and control lines.
    const std::vector<std::pair<uint8_t, uint16_t>> expected{
        {6, 0x0100}, {5, 1}, {6, 0x0100}, {6, 0x0200}, {6, 0x0200}, {6, 0x0300},
        {6, 0x0301}, {6, 0x0302}, {9, 1}, {0x20, 0}, {0x22, 3}};
    ASSERT_EQ(device.requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const R& r = device.requests[i];
        EXPECT_EQ(r.request, expected[i].first) << i;
        EXPECT_EQ(r.value, expected[i].second) << i;
    }
    // The first device descriptor read asks for 64 bytes although only 18 exist; the second asks
    // for the exact length. The configuration is likewise read as a 9-byte header first, then at
    // the total length that header gives, 67 bytes.
    EXPECT_EQ(device.requests[0].length, 64);
    EXPECT_EQ(device.requests[2].length, 18);
    EXPECT_EQ(device.requests[3].length, 9);
    EXPECT_EQ(device.requests[4].length, qxtest::test_configuration_descriptor().size());
    EXPECT_EQ(device.requests[6].length, 255);
    EXPECT_EQ(device.requests[6].index, 0x0409);
    EXPECT_EQ(device.resets, 2u);
    EXPECT_EQ(enumerator->device_descriptor(), qxtest::test_device_descriptor());
    EXPECT_EQ(enumerator->configuration_descriptor(), qxtest::test_configuration_descriptor());
    // Index 2 is the product string index given in the test device descriptor.
    EXPECT_EQ(qxsim::string_descriptor_text(enumerator->strings().at(2)), "Test serial device");
    EXPECT_EQ(device.configuration, 1);
    // The rate is little-endian: 0x00002580 is 9600 baud, followed by one stop bit, no parity and
    // 8 data bits.
    EXPECT_EQ(device.line_coding, (std::vector<uint8_t>{0x80, 0x25, 0, 0, 0, 0, 8}));
    EXPECT_EQ(device.control_line_state, 3);
    EXPECT_EQ(usb.unimplemented_count(), 0u);
    EXPECT_EQ(usb.violation_count(), 0u);
}

TEST_F(UsbBus, typed_bytes_go_out_and_come_back) {
    open();
    std::string got;
    enumerator->on_data([&](const uint8_t* d, size_t n) { got.append(reinterpret_cast<const char*>(d), n); });
    std::string text;
    // 300 bytes need more than one packet each way: four of 64 bytes and one of 44 if they are
    // filled, so toggles and buffer reuse are exercised too.
    for (int i = 0; i < 300; ++i) {
        text.push_back(char('a' + i % 26));
    }
    enumerator->send(text);
    ASSERT_TRUE(run_until([&] { return got.size() >= text.size(); }, ticks_from_ms(100)));
    EXPECT_EQ(device.received, text);
    EXPECT_EQ(got, text);
}

TEST_F(UsbBus, bulk_in_fills_at_most_nineteen_packets_a_frame) {
    open();
    size_t got = 0;
    enumerator->on_data([&](const uint8_t*, size_t n) { got += n; });
    device.echo = false;
    // 64 * 19 * 20 = 24320 bytes, which is 20 frames filled with 19 full packets each. Only the
    // first packet is loaded now; the driver loads each later one when the previous has gone.
    device.send(std::string(64 * 19 * 20, 'x'));
    const cycles_t start = scheduler.now();
    ASSERT_TRUE(run_until([&] { return got >= 64 * 19 * 20; }, ticks_from_ms(200)));
    EXPECT_EQ(host.stats().max_data_packets_in_frame, 19u);
    // 20 frames' worth; the device's single buffer and interrupt latency cost no more than a few frames.
    EXPECT_LE(scheduler.now() - start, ticks_from_ms(24));
}

TEST_F(UsbBus, a_lost_ack_makes_the_device_resend_and_the_host_drops_the_copy) {
    open();
    std::string got;
    enumerator->on_data([&](const uint8_t* d, size_t n) { got.append(reinterpret_cast<const char*>(d), n); });
    device.echo = false;
    // The host receives the packet, but the device sees no ACK and repeats it with the same data
    // toggle, by which the host must recognise the copy.
    host.lose_next_in_ack();
    device.send("hello");
    ASSERT_TRUE(run_until([&] { return !got.empty(); }, ticks_from_ms(20)));
    // The wait above ends at the first delivery; these 5 ms give a repeated packet time to arrive,
    // which would turn the text into "hellohello".
    run_for(ticks_from_ms(5));
    EXPECT_EQ(got, "hello");
}

TEST_F(UsbBus, unknown_requests_stall_and_the_device_keeps_answering) {
    open();
    // A vendor request and a descriptor type the driver does not know, both of which end in its
    // STALL branch. The driver does not lift the STALL itself, so the valid request below also
    // proves that a new SETUP gets through a stalled endpoint 0.
    EXPECT_EQ(control(UsbSetupPacket{0xC0, 0x55, 0, 0, 4}).status, UsbStatus::STALL);
    EXPECT_EQ(control(UsbSetupPacket{0x80, 6, 0x0700, 0, 10}).status, UsbStatus::STALL);
    const UsbTransferResult r = control(UsbSetupPacket{0x80, 6, 0x0100, 0, 18});
    EXPECT_EQ(r.status, UsbStatus::OK);
    EXPECT_EQ(r.data, qxtest::test_device_descriptor());
}

TEST_F(UsbBus, short_reply_ends_the_data_stage_and_wlength_limits_it) {
    open();
    // The 67-byte configuration arrives as 64 + 3 bytes, and the 3-byte packet ends the stage well
    // before the 255 asked for. In the second read the driver cuts its reply to 20.
    const UsbTransferResult r = control(UsbSetupPacket{0x80, 6, 0x0200, 0, 255});
    EXPECT_EQ(r.status, UsbStatus::OK);
    EXPECT_EQ(r.data.size(), qxtest::test_configuration_descriptor().size());
    const UsbTransferResult r2 = control(UsbSetupPacket{0x80, 6, 0x0200, 0, 20});
    EXPECT_EQ(r2.data.size(), 20u);
}

TEST_F(UsbBus, more_data_than_wlength_is_an_overflow) {
    open();
    device.ignore_wlength = true;
    // The product string descriptor has 2 + 2 * 18 = 38 bytes. That fits one 64-byte packet, so it
    // is no babble, but it exceeds the 8 requested; the host keeps those 8 and reports the excess.
    const UsbTransferResult r = control(UsbSetupPacket{0x80, 6, 0x0302, 0, 8});
    EXPECT_EQ(r.status, UsbStatus::OVERFLOW);
    EXPECT_EQ(r.data.size(), 8u);
}

TEST_F(UsbBus, a_packet_beyond_max_packet_is_babble) {
    UsbEnumerator::Options options;
    // The enumerator stops at CONFIGURED, so the read from endpoint 0x82 is issued by the test
    // itself, with a packet size of its choice.
    options.open_acm = false;
    make_enumerator(options);
    device.start();
    ASSERT_TRUE(run_until([&] { return enumerator->state() == UsbEnumerator::State::CONFIGURED; },
                          ticks_from_ms(1000)));
    device.echo = false;
    device.send(std::string(20, 'b'));
    bool done = false;
    UsbTransferResult result;
    // The 64-byte endpoint read as if its maximum were 16: the device's 20-byte packet is babble.
    host.bulk_in(1, 0x82, 16, 64, [&](const UsbTransferResult& r) {
        result = r;
        done = true;
    });
    ASSERT_TRUE(run_until([&] { return done; }, ticks_from_ms(10)));
    EXPECT_EQ(result.status, UsbStatus::BABBLE);
    // The 20 bytes would fit the 64-byte transfer, so only the packet limit is broken, and nothing
    // of the offending packet is handed over.
    EXPECT_TRUE(result.data.empty());
}

TEST_F(UsbBus, a_control_transfer_naked_past_its_timeout_fails) {
    open();
    device.hold_control = true; // the driver leaves every request NAKing
    bool done = false;
    UsbStatus status = UsbStatus::OK;
    const cycles_t start = scheduler.now();
    // Address 1 is the one given by SET_ADDRESS during enumeration. The driver records the SETUP
    // and returns, so the IN data stage meets NAKs until the host gives up.
    host.control(1, 64, UsbSetupPacket{0x80, 6, 0x0100, 0, 18}, {}, [&](const UsbTransferResult& r) {
        status = r.status;
        done = true;
    });
    ASSERT_TRUE(run_until([&] { return done; }, ticks_from_ms(6000)));
    EXPECT_EQ(status, UsbStatus::TIMEOUT);
    EXPECT_GE(scheduler.now() - start, ticks_from_ms(5000));
}

TEST_F(UsbBus, a_suspended_port_moves_nothing_until_resumed) {
    open();
    host.suspend_port();
    bool done = false;
    // Starts as a value other than the expected one, so OK can only come from the callback.
    UsbStatus status = UsbStatus::CANCELLED;
    host.control(1, 64, UsbSetupPacket{0x80, 6, 0x0100, 0, 18}, {}, [&](const UsbTransferResult& r) {
        status = r.status;
        done = true;
    });
    run_for(ticks_from_ms(10));
    EXPECT_FALSE(done);
    host.resume_port();
    ASSERT_TRUE(run_until([&] { return done; }, ticks_from_ms(10)));
    EXPECT_EQ(status, UsbStatus::OK);
}

TEST_F(UsbBus, a_wrong_address_gets_no_response_after_three_tries) {
    open();
    bool done = false;
    UsbStatus status = UsbStatus::OK;
    // No device has address 9, so the SETUP meets silence rather than a NAK. Silence is an error
    // that is retried only twice more, whereas NAKs are repeated until the timeout.
    host.control(9, 64, UsbSetupPacket{0x80, 6, 0x0100, 0, 18}, {}, [&](const UsbTransferResult& r) {
        status = r.status;
        done = true;
    });
    ASSERT_TRUE(run_until([&] { return done; }, ticks_from_ms(10)));
    EXPECT_EQ(status, UsbStatus::NO_RESPONSE);
    EXPECT_EQ(host.stats().no_answers, 3u);
}

TEST_F(UsbBus, powering_the_transceiver_down_is_a_detach) {
    open();
    bool detached = false;
    host.on_disconnect([&] { detached = true; });
    // Written straight to the register, as firmware would do; the host has to notice the lost
    // pull-up by itself.
    usb.write(qxsim::UsbFs::CNTR, 4, qxsim::UsbFs::CNTR_PDWN | qxsim::UsbFs::CNTR_FRES);
    ASSERT_TRUE(run_until([&] { return detached; }, ticks_from_ms(5)));
    EXPECT_EQ(enumerator->state(), UsbEnumerator::State::WAITING);
    // Powered again, it is enumerated again.
    device.start();
    // The 500 ms must cover the attach debounce as well as a whole new enumeration.
    ASSERT_TRUE(run_until([&] { return enumerator->state() == UsbEnumerator::State::OPEN; }, ticks_from_ms(500)));
}

TEST_F(UsbBus, without_sofs_the_device_suspends) {
    open();
    // (SUSP stays masked: the test driver's handler would clear the flag)
    run_for(ticks_from_ms(4));
    EXPECT_FALSE(usb.istr() & qxsim::UsbFs::ISTR_SUSP);
    host.suspend_port();
    run_for(ticks_from_ms(2));
    EXPECT_FALSE(usb.istr() & qxsim::UsbFs::ISTR_SUSP);
    run_for(ticks_from_ms(2));
    EXPECT_TRUE(usb.istr() & qxsim::UsbFs::ISTR_SUSP);
}

// Control requests of every type, recipient, direction and length: each one ends with an answer or a
// STALL, never a time-out or silence, and the device still enumerates properly afterwards.
TEST_F(UsbBus, control_request_fuzz_always_answers) {
    open();
    // A fixed seed makes each run send the same requests, so a failing index can be reproduced.
    std::mt19937 rng(20180811);
    const size_t seen_before = device.requests.size();
    size_t sent = 0;
    unsigned stalls = 0;
    for (int i = 0; i < 300; ++i) {
        UsbSetupPacket s;
        s.request_type = uint8_t(rng());
        // About a third of the requests are drawn from 0 to 12, where the standard codes lie;
        // purely random bytes would seldom reach the branches that the driver implements.
        s.request = uint8_t(rng() % 3 == 0 ? rng() % 13 : rng());
        s.value = uint16_t(rng());
        s.index = uint16_t(rng() % 4 == 0 ? rng() % 4 : rng());
        s.length = uint16_t(rng() % 3 == 0 ? rng() % 300 : rng() % 1100);
        // SET_ADDRESS and SET_CONFIGURATION would change the device under the test's feet.
        if ((s.request_type & 0x60) == 0 && (s.request == 5 || s.request == 9)) {
            continue;
        }
        std::vector<uint8_t> out(s.device_to_host() ? 0 : s.length, uint8_t(i));
        const UsbTransferResult r = control(s, out);
        ++sent;
        stalls += r.status == UsbStatus::STALL;
        EXPECT_TRUE(r.status == UsbStatus::OK || r.status == UsbStatus::STALL)
            << i << ": " << qxsim::usb_status_name(r.status) << " type " << int(s.request_type) << " request "
            << int(s.request);
        EXPECT_LE(r.data.size(), s.length);
    }
    // The driver records a request before it decides on the answer, so equal counts mean that each
    // SETUP arrived exactly once, stalled or not.
    EXPECT_EQ(device.requests.size() - seen_before, sent);
    // The driver knows only a handful of type and request pairs, so random ones must mostly stall;
    // a lower count would mean that it accepts too much.
    EXPECT_GT(stalls, sent / 2);
    const UsbTransferResult r = control(UsbSetupPacket{0x80, 6, 0x0100, 0, 18});
    EXPECT_EQ(r.data, qxtest::test_device_descriptor());
    EXPECT_EQ(usb.violation_count(), 0u);
}

} // namespace
