#pragma once
// A usbredir server (the "USB host" side of the usbredir protocol, Debian's libusbredirparser) on a
// UNIX socket: QEMU's usb-redir device connects to it and the virtual adapter appears in the guest as
// a USB device. Behind the socket, a host controller model of our own drives the device port.
//
// The device is first enumerated here (addressed and configured, as the built-in enumerator does),
// so that its interfaces and endpoints can be announced: interface_info, ep_info, then
// device_connect. Then the guest's requests are carried out on the bus: control_packet as control
// transfers (QEMU answers SET_ADDRESS itself; SET_CONFIGURATION and SET_INTERFACE arrive as their own
// messages); bulk OUT packets as whole transfers; bulk IN requests answered only when data came (a
// zero-length packet alone is not an answer: the guest would spin on it), cancel_data_packet as
// cancelled; interrupt IN polled after start_interrupt_receiving, each packet pushed to the guest.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sim/core/scheduler.hpp"
#include "sim/core/usb_port.hpp"

struct usbredirparser;
struct usb_redir_control_packet_header;
struct usb_redir_bulk_packet_header;

namespace qxsim {

class QuorvexBoard;
class UsbHost;
class UsbEnumerator;

class UsbRedirServer {
  public:
    UsbRedirServer(Scheduler& scheduler, UsbDevicePort& port);
    ~UsbRedirServer();
    UsbRedirServer(const UsbRedirServer&) = delete;
    UsbRedirServer& operator=(const UsbRedirServer&) = delete;

    // Listens on a UNIX socket at `path` (replacing a stale socket file); false with errno on failure.
    bool listen(const std::string& path);
    // The descriptor to wait on for input: the listening socket until a client came, then the client.
    int fd() const { return client_ >= 0 ? client_ : listener_; }
    // Accepts a client, reads and handles what it sent, writes what is queued. Never blocks.
    void service();
    // The client has come and gone (or the connection failed).
    bool finished() const { return finished_; }
    bool client_connected() const { return client_ >= 0; }
    // Tells the guest the device is gone (the adapter left for its bootloader, or was unplugged).
    void device_gone();
    void on_log(std::function<void(const std::string&)> f) { log_ = std::move(f); }
    UsbHost& host() { return *host_; }
    UsbEnumerator& enumerator() { return *enumerator_; }

  private:
    friend struct UsbRedirCallbacks;
    void log(const std::string& s) const;
    void try_announce();
    void on_hello();
    void on_reset();
    void on_control(uint64_t id, const usb_redir_control_packet_header& h, const uint8_t* data, int length);
    void on_bulk(uint64_t id, const usb_redir_bulk_packet_header& h, const uint8_t* data, int length);
    void submit_bulk_in(uint64_t id, uint8_t endpoint, uint32_t length);
    void on_set_configuration(uint64_t id, uint8_t configuration);
    void on_get_configuration(uint64_t id);
    void on_set_alt_setting(uint64_t id, uint8_t interface, uint8_t alt);
    void on_get_alt_setting(uint64_t id, uint8_t interface);
    void on_start_interrupt(uint64_t id, uint8_t endpoint);
    void on_stop_interrupt(uint64_t id, uint8_t endpoint);
    void poll_interrupt(uint8_t endpoint);
    void on_cancel(uint64_t id);
    // Runs now, or once the port reset the guest asked for is over.
    void when_ready(std::function<void()> f);
    void flush();
    void close_client();

    Scheduler& scheduler_;
    std::unique_ptr<UsbHost> host_;
    std::unique_ptr<UsbEnumerator> enumerator_;
    usbredirparser* parser_ = nullptr;
    int listener_ = -1;
    int client_ = -1;
    std::string path_;
    bool finished_ = false;
    bool hello_ = false;
    bool announced_ = false;
    bool resetting_ = false;
    std::deque<std::function<void()>> deferred_;
    std::map<uint64_t, unsigned> data_packets_; // usbredir id -> host transfer id
    std::map<uint8_t, unsigned> interrupt_polls_; // endpoint -> host transfer id
    uint64_t interrupt_id_ = 0;
    std::function<void(const std::string&)> log_;
    std::shared_ptr<bool> alive_;
};

// Runs the board with its USB port served on `path`, in step with the wall clock; the UART console
// goes to standard output. Returns the process exit status.
int run_usbredir(QuorvexBoard& board, const std::string& path);

} // namespace qxsim
