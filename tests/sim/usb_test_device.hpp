#pragma once
// A tiny USB device driver written for the tests: it plays the firmware's part on the USB peripheral
// model's registers and packet memory (through the Peripheral read/write interface, as the CPU
// would), with a minimal CDC-like descriptor set. Its interrupt handler runs a short latency after the
// model raises its interrupt line, on the virtual clock. Bulk OUT data on endpoint 2 is kept and can
// be echoed back on endpoint 2 IN.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/mcu/usb.hpp"

namespace qxtest {

// Routes the model's interrupt line to a handler run `latency` later (and again while it stays high).
class DeferredIrq : public qxsim::IrqSink {
  public:
    DeferredIrq(qxsim::Scheduler& s, qxsim::cycles_t latency) : scheduler_(s), latency_(latency) {}
    void set_irq_line(unsigned irq, bool level) override;
    void set_handler(std::function<void()> h) { handler_ = std::move(h); }
    bool level(unsigned irq) const { return irq < 64 && levels_[irq]; }

  private:
    void arm(unsigned irq);
    qxsim::Scheduler& scheduler_;
    qxsim::cycles_t latency_;
    std::function<void()> handler_;
    bool levels_[64] = {};
    bool armed_ = false;
};

// The minimal CDC-ACM-like descriptor set the driver answers with.
std::vector<uint8_t> test_device_descriptor();
std::vector<uint8_t> test_configuration_descriptor();

class UsbTestDevice {
  public:
    UsbTestDevice(qxsim::UsbFs& usb, qxsim::Scheduler& scheduler);

    // Powers the transceiver, waits tSTARTUP, leaves the forced reset and unmasks the interrupts.
    void start();
    void isr();

    // Queues bytes for the host on endpoint 2 IN (sent 64 bytes a packet once configured).
    void send(const std::string& bytes);
    // Echo what arrives on endpoint 2 OUT back on endpoint 2 IN.
    bool echo = true;
    // Requests seen (bmRequestType, bRequest, wValue, wIndex, wLength), in order.
    struct Request {
        uint8_t type, request;
        uint16_t value, index, length;
    };
    std::vector<Request> requests;
    std::string received; // bulk OUT data
    std::vector<uint8_t> line_coding;
    uint16_t control_line_state = 0xFFFF;
    uint8_t configuration = 0;
    unsigned resets = 0;
    // Answer string descriptor requests with more than wLength asks (a broken device), for tests.
    bool ignore_wlength = false;
    // Leave every control request NAKing (a device that never gets round to answering), for tests.
    bool hold_control = false;

  private:
    uint16_t reg(uint32_t offset) { return uint16_t(usb_.read(offset, 4)); }
    void set_reg(uint32_t offset, uint16_t v) { usb_.write(offset, 4, v); }
    void pma_write(unsigned address, const uint8_t* data, unsigned n);
    void pma_read(unsigned address, uint8_t* data, unsigned n);
    void set_stat(unsigned ep, unsigned rx, unsigned tx); // ~0u leaves one alone
    void clear_ctr(unsigned ep, uint16_t which);
    void setup_endpoint(unsigned ep, unsigned type, unsigned tx_address, unsigned rx_address, unsigned rx_size);
    void on_reset();
    void on_setup();
    void on_ep0_out();
    void on_ep0_in();
    void on_bulk_out();
    void on_bulk_in();
    void ep0_send_next();
    void stall_ep0();
    void pump();

    qxsim::UsbFs& usb_;
    qxsim::Scheduler& scheduler_;
    std::vector<uint8_t> ep0_data_;
    size_t ep0_offset_ = 0;
    bool ep0_zlp_ = false;
    bool ep0_out_pending_ = false; // a data stage OUT expected (SET_LINE_CODING)
    int pending_address_ = -1;
    std::string tx_;
    bool tx_busy_ = false;
};

} // namespace qxtest
