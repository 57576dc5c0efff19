#pragma once
// The built-in USB host's software: it enumerates a device on the host controller model the way the
// Linux USB core does, then opens a CDC-ACM port on it as the cdc_acm driver does, and carries a
// console byte stream over it.
//
// Enumeration, after the attach debounce: port reset; GET_DESCRIPTOR(device, 64) at address 0; a
// second port reset; SET_ADDRESS; GET_DESCRIPTOR(device, 18); GET_DESCRIPTOR(configuration, 9), then
// its full length; string 0 (the language IDs), the manufacturer, product and serial-number strings
// and every interface string (each asked with wLength 255); SET_CONFIGURATION. A failed step ends
// the attempt; up to three attempts are made, each from a port reset.
//
// Opening the CDC-ACM port (the communication interface of class 2 / subclass 2 and its data
// interface of class 0x0A, found from the configuration descriptor): SET_LINE_CODING (9600 8N1),
// SET_CONTROL_LINE_STATE(DTR | RTS), then the notification endpoint polled at its interval (rounded
// down to a power of two frames) and bulk IN kept busy with 16 outstanding reads of 128 bytes.
// Typed bytes go out on bulk OUT, one transfer at a time.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/devices/usb_host.hpp"

namespace qxsim {

struct UsbEndpointInfo {
    uint8_t address = 0; // with the direction bit
    uint8_t attributes = 0;
    uint16_t max_packet = 0;
    uint8_t interval = 0;
};

struct UsbInterfaceInfo {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0, subclass = 0, protocol = 0;
    uint8_t string_index = 0;
    std::vector<UsbEndpointInfo> endpoints;
};

// The interfaces and endpoints of a configuration descriptor; false when it is malformed.
bool parse_configuration(const std::vector<uint8_t>& descriptor, std::vector<UsbInterfaceInfo>& interfaces);
// The text of a string descriptor (UTF-16LE, characters above 0x7F as '?').
std::string string_descriptor_text(const std::vector<uint8_t>& descriptor);

class UsbEnumerator {
  public:
    enum class State : uint8_t { WAITING, ENUMERATING, CONFIGURED, OPEN, FAILED };
    struct Options {
        uint8_t address = 1;
        bool open_acm = true;   // open the CDC-ACM port once configured
        unsigned bulk_reads = 16;
        unsigned read_size = 128;
        std::vector<uint8_t> line_coding{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08}; // 9600 8N1
    };

    UsbEnumerator(Scheduler& scheduler, UsbHost& host);
    UsbEnumerator(Scheduler& scheduler, UsbHost& host, Options options);

    State state() const { return state_; }
    const std::string& failure() const { return failure_; }
    // Every step taken, one line each ("GET_DESCRIPTOR(device, 64): ok, 18 bytes"), for tests and logs.
    const std::vector<std::string>& log() const { return log_; }
    void on_log(std::function<void(const std::string&)> f) { log_sink_ = std::move(f); }

    const std::vector<uint8_t>& device_descriptor() const { return device_; }
    const std::vector<uint8_t>& configuration_descriptor() const { return configuration_; }
    const std::vector<UsbInterfaceInfo>& interfaces() const { return interfaces_; }
    // String descriptors read, by index (0 = the language IDs), as received.
    const std::map<uint8_t, std::vector<uint8_t>>& strings() const { return strings_; }
    uint8_t address() const { return options_.address; }
    unsigned ep0_max_packet() const { return ep0_max_; }

    // Bytes received on the CDC data IN endpoint; notifications received on the interrupt endpoint.
    void on_data(std::function<void(const uint8_t*, size_t)> f) { data_sink_ = std::move(f); }
    const std::vector<std::vector<uint8_t>>& notifications() const { return notifications_; }
    // Queues bytes for the CDC data OUT endpoint (sent once the port is open).
    void send(const std::string& bytes);
    bool sending() const { return out_busy_ || !out_queue_.empty(); }
    cycles_t last_activity() const { return last_activity_; }

    // A control transfer of the caller's own on the enumerated device (class requests, DFU, fuzzing).
    void control(const UsbSetupPacket& setup, std::vector<uint8_t> out, UsbTransferCallback done);
    // SET_CONTROL_LINE_STATE on the open port.
    void set_control_line_state(uint16_t value, UsbTransferCallback done = nullptr);

  private:
    using Next = std::function<void(const UsbTransferResult&)>;
    void note(const std::string& line);
    void start_attempt();
    void step(const std::string& what, uint8_t address, const UsbSetupPacket& setup, std::vector<uint8_t> out,
              Next next);
    void get_strings(std::vector<uint8_t> indices, size_t i);
    void set_configuration();
    void open_acm();
    void fail(const std::string& why);
    void submit_read();
    void poll_notification();
    void pump_out();

    Scheduler& scheduler_;
    UsbHost& host_;
    Options options_;
    State state_ = State::WAITING;
    unsigned attempts_ = 0;
    unsigned generation_ = 0; // bumps on every restart, so stale callbacks do nothing
    std::string failure_;
    std::vector<std::string> log_;
    std::function<void(const std::string&)> log_sink_;
    unsigned ep0_max_ = 64;
    std::vector<uint8_t> device_;
    std::vector<uint8_t> configuration_;
    std::vector<UsbInterfaceInfo> interfaces_;
    std::map<uint8_t, std::vector<uint8_t>> strings_;
    uint16_t langid_ = 0x0409;
    UsbEndpointInfo notify_ep_, in_ep_, out_ep_;
    uint8_t comm_interface_ = 0;
    std::function<void(const uint8_t*, size_t)> data_sink_;
    std::vector<std::vector<uint8_t>> notifications_;
    std::deque<std::string> out_queue_;
    bool out_busy_ = false;
    cycles_t last_activity_ = 0;
};

} // namespace qxsim
