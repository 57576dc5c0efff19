/*
 * Serves the board's USB device to one usbredir client, such as QEMU, over a Unix socket.
 * run_usbredir alternates slices of board time with service(), which accepts the client and lets
 * the parser read; the parser's C callbacks forward to the server's on_ methods. Those start
 * transfers on a UsbHost, whose completion callbacks send the answers later. The device is
 * announced once the client's hello and the local enumeration are both done. Requests that need a
 * transfer during a port reset wait in a queue until the reset is over.
 */
#include "sim/host/usbredir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim/board/quorvex_board.hpp"
#include "sim/host/console_bridge.hpp"
#include "sim/devices/usb_enumerator.hpp"
#include "sim/devices/usb_host.hpp"
#include "sim/mcu/usb.hpp"

namespace qxsim {

namespace {

// Both ways of getting too much data map to babble. A device that is silent or gone has no closer
// match and drops out of the switch to the general I/O error.
uint8_t redir_status(UsbStatus s) {
    switch (s) {
    case UsbStatus::OK:
        return usb_redir_success;
    case UsbStatus::STALL:
        return usb_redir_stall;
    case UsbStatus::CANCELLED:
        return usb_redir_cancelled;
    case UsbStatus::TIMEOUT:
        return usb_redir_timeout;
    case UsbStatus::BABBLE:
    case UsbStatus::OVERFLOW:
        return usb_redir_babble;
    case UsbStatus::NO_RESPONSE:
    case UsbStatus::DISCONNECTED:
        break;
    }
    return usb_redir_ioerror;
}

// usbredir numbers endpoints 0..15 for OUT and 16..31 for IN.
unsigned ep_index(uint8_t address) {
    // The direction bit 0x80 shifted right by 3 becomes 16: address 0x81 gives 16 | 1 = 17, while
    // 0x02 stays 2.
    return ((address & 0x80) >> 3) | (address & 0x0F);
}

} // namespace

// The parser's C callbacks, each passing on to the server.
struct UsbRedirCallbacks {
    static UsbRedirServer& s(void* priv) { return *static_cast<UsbRedirServer*>(priv); }
    static void log(void* priv, int level, const char* msg) {
        // Graver levels have lower numbers in libusbredir, so this keeps errors and warnings and
        // drops the chatter above them.
        if (level <= usbredirparser_warning) {
            s(priv).log(std::string("usbredir: ") + msg);
        }
    }
    static int read(void* priv, uint8_t* data, int count) {
        UsbRedirServer& srv = s(priv);
        // The parser expects a positive count, 0 for nothing at the moment, or -1 for an error.
        // read() itself returns 0 at end of file, which passed on unchanged would look like an
        // idle socket.
        const ssize_t n = ::read(srv.client_, data, size_t(count));
        if (n > 0) {
            return int(n);
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return 0;
        }
        srv.finished_ = true; // end of file or an error: the client is gone
        return -1;
    }
    static int write(void* priv, uint8_t* data, int count) {
        UsbRedirServer& srv = s(priv);
        // MSG_NOSIGNAL turns a send to a closed client into an error return; without it SIGPIPE
        // would by default end the simulator. After a short count the parser keeps the rest for a
        // later write.
        const ssize_t n = ::send(srv.client_, data, size_t(count), MSG_NOSIGNAL);
        if (n >= 0) {
            return int(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return 0;
        }
        srv.finished_ = true;
        return -1;
    }
    static void hello(void* priv, usb_redir_hello_header*) { s(priv).on_hello(); }
    static void reset(void* priv) { s(priv).on_reset(); }
    static void set_configuration(void* priv, uint64_t id, usb_redir_set_configuration_header* h) {
        s(priv).on_set_configuration(id, h->configuration);
    }
    static void get_configuration(void* priv, uint64_t id) { s(priv).on_get_configuration(id); }
    static void set_alt_setting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* h) {
        s(priv).on_set_alt_setting(id, h->interface, h->alt);
    }
    static void get_alt_setting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* h) {
        s(priv).on_get_alt_setting(id, h->interface);
    }
    static void start_interrupt(void* priv, uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
        s(priv).on_start_interrupt(id, h->endpoint);
    }
    static void stop_interrupt(void* priv, uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
        s(priv).on_stop_interrupt(id, h->endpoint);
    }
    static void cancel(void* priv, uint64_t id) { s(priv).on_cancel(id); }
    static void control(void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data, int length) {
        // The parser gives this callback ownership of data. The handler copies the bytes it needs
        // before returning, because the transfer finishes later, so the buffer can be released on
        // the next line.
        s(priv).on_control(id, *h, data, length);
        usbredirparser_free_packet_data(s(priv).parser_, data);
    }
    static void bulk(void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int length) {
        s(priv).on_bulk(id, *h, data, length);
        usbredirparser_free_packet_data(s(priv).parser_, data);
    }
};

// The UsbHost is made first because the enumerator works through a reference to it. The enumerator
// brings the device to the configured state on this side, which try_announce waits for.
UsbRedirServer::UsbRedirServer(Scheduler& scheduler, UsbDevicePort& port)
    : scheduler_(scheduler), host_(std::make_unique<UsbHost>(scheduler, port)), alive_(std::make_shared<bool>(true)) {
    UsbEnumerator::Options options;
    options.open_acm = false;
    enumerator_ = std::make_unique<UsbEnumerator>(scheduler, *host_, options);
    enumerator_->on_log([this](const std::string& line) { log("usb host: " + line); });
    host_->on_disconnect([this] {
        // A device that vanishes before it was announced is unknown to the guest, so there is
        // nothing to withdraw.
        if (announced_) {
            device_gone();
        }
    });
}

UsbRedirServer::~UsbRedirServer() {
    *alive_ = false;
    close_client();
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
    }
}

void UsbRedirServer::log(const std::string& s) const {
    if (log_) {
        log_(s);
    }
}

// On failure errno holds the reason, which run_usbredir prints; an over-long path fails before any
// system call, so errno is set by hand. The >= keeps room for the terminating zero that strcpy
// writes. A file already at path is removed first, since bind refuses an existing name.
bool UsbRedirServer::listen(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener_ < 0) {
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) {
        return false;
    }
    // Accepting must not block, because service() runs in the same loop as the board.
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    path_ = path;
    return true;
}

// Both handles are reset, so a second call does nothing. A null parser_ is also how the completion
// callbacks learn that nobody is left to answer.
void UsbRedirServer::close_client() {
    if (parser_) {
        usbredirparser_destroy(parser_);
        parser_ = nullptr;
    }
    if (client_ >= 0) {
        ::close(client_);
        client_ = -1;
    }
}

// One step of the server, called after each slice of board time and returning without waiting for
// the client. Once finished_ is set it does nothing more, so a server object serves a single
// client in its life.
void UsbRedirServer::service() {
    if (finished_) {
        return;
    }
    if (client_ < 0) {
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) {
            return;
        }
        client_ = c;
        // The parser reads until a read returns 0, so the socket must never block.
        fcntl(client_, F_SETFL, fcntl(client_, F_GETFL) | O_NONBLOCK);
        // priv and the callbacks have to be in place before usbredirparser_init, which also queues
        // our hello message for the flush at the end of this pass.
        parser_ = usbredirparser_create();
        parser_->priv = this;
        parser_->log_func = UsbRedirCallbacks::log;
        parser_->read_func = UsbRedirCallbacks::read;
        parser_->write_func = UsbRedirCallbacks::write;
        parser_->hello_func = UsbRedirCallbacks::hello;
        parser_->reset_func = UsbRedirCallbacks::reset;
        parser_->set_configuration_func = UsbRedirCallbacks::set_configuration;
        parser_->get_configuration_func = UsbRedirCallbacks::get_configuration;
        parser_->set_alt_setting_func = UsbRedirCallbacks::set_alt_setting;
        parser_->get_alt_setting_func = UsbRedirCallbacks::get_alt_setting;
        parser_->start_interrupt_receiving_func = UsbRedirCallbacks::start_interrupt;
        parser_->stop_interrupt_receiving_func = UsbRedirCallbacks::stop_interrupt;
        parser_->cancel_data_packet_func = UsbRedirCallbacks::cancel;
        parser_->control_packet_func = UsbRedirCallbacks::control;
        parser_->bulk_packet_func = UsbRedirCallbacks::bulk;
        // A capability takes effect when the other end has it too. These add the device version to
        // the connect message, packet sizes to the endpoint info, 64-bit ids, and bulk lengths
        // beyond 16 bits, which on_bulk joins from two halves.
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
        usbredirparser_init(parser_, "quorvex-sim", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
        log("usbredir: client connected");
    }
    // Reading runs the on_ methods from inside the parser. The parser is destroyed only after
    // do_read has returned, because a callback that destroyed it would pull it from under its own
    // caller.
    if (usbredirparser_do_read(parser_) == usbredirparser_read_io_error && finished_) {
        log("usbredir: client disconnected");
        close_client();
        return;
    }
    // Enumeration advances with board time and not with client traffic, so the announcement is
    // tried on each pass.
    try_announce();
    flush();
}

void UsbRedirServer::flush() {
    // The send functions only queue in the parser. This pushes out what the socket takes now, and
    // the remainder goes with a later flush.
    if (parser_ && usbredirparser_has_data_to_write(parser_)) {
        usbredirparser_do_write(parser_);
    }
}

void UsbRedirServer::on_hello() {
    hello_ = true;
    try_announce();
}

// Once the guest has said hello and the device is configured here: its interfaces, its endpoints,
// then the connection itself.
void UsbRedirServer::try_announce() {
    // Called on the hello and on each service() pass, so it does not matter which condition is met
    // last. hello_ stays set when the device goes away, so a device that comes back is announced
    // again.
    if (!parser_ || !hello_ || announced_ || enumerator_->state() != UsbEnumerator::State::CONFIGURED) {
        return;
    }
    const std::vector<uint8_t>& d = enumerator_->device_descriptor();
    usb_redir_interface_info_header ii{};
    usb_redir_ep_info_header ei{};
    // Absent endpoints need the invalid mark because a type of zero means control. Endpoint 0 has
    // no endpoint descriptor, so its two directions, indexes 0 and 16, are filled in by hand.
    std::fill(std::begin(ei.type), std::end(ei.type), uint8_t(usb_redir_type_invalid));
    ei.type[0] = ei.type[16] = usb_redir_type_control;
    ei.max_packet_size[0] = ei.max_packet_size[16] = uint16_t(enumerator_->ep0_max_packet());
    for (const UsbInterfaceInfo& f : enumerator_->interfaces()) {
        // Only the default setting of an interface is announced, and the header's arrays hold 32
        // interfaces.
        if (f.alternate != 0 || ii.interface_count >= 32) {
            continue;
        }
        const unsigned n = ii.interface_count++;
        ii.interface[n] = f.number;
        ii.interface_class[n] = f.cls;
        ii.interface_subclass[n] = f.subclass;
        ii.interface_protocol[n] = f.protocol;
        for (const UsbEndpointInfo& e : f.endpoints) {
            const unsigned i = ep_index(e.address);
            // The low two bits of the descriptor's attributes number the transfer types as
            // usbredir does (2 bulk, 3 interrupt), so no table is needed.
            ei.type[i] = uint8_t(e.attributes & 3);
            ei.interval[i] = e.interval;
            ei.interface[i] = f.number;
            ei.max_packet_size[i] = e.max_packet;
        }
    }
    usbredirparser_send_interface_info(parser_, &ii);
    usbredirparser_send_ep_info(parser_, &ei);
    usb_redir_device_connect_header dc{};
    dc.speed = usb_redir_speed_full;
    dc.device_class = d[4];
    dc.device_subclass = d[5];
    dc.device_protocol = d[6];
    // Two-byte fields of a USB descriptor are little-endian: bytes 0x34, 0x12 give 0x34 | 0x12 <<
    // 8 = 0x1234.
    dc.vendor_id = uint16_t(d[8] | d[9] << 8);
    dc.product_id = uint16_t(d[10] | d[11] << 8);
    dc.device_version_bcd = uint16_t(d[12] | d[13] << 8);
    usbredirparser_send_device_connect(parser_, &dc);
    announced_ = true;
    log("usbredir: device announced to the guest");
    flush();
}

// Used when the device disconnects and when the firmware stops. Only an announced device is
// withdrawn, so a second call sends nothing. The transfer ids are forgotten, so a later cancel
// from the guest finds none.
void UsbRedirServer::device_gone() {
    if (parser_ && announced_) {
        usbredirparser_send_device_disconnect(parser_);
        flush();
    }
    announced_ = false;
    data_packets_.clear();
    interrupt_polls_.clear();
}

// Runs f at once, or queues it while a port reset is under way. Until the reset is over the device
// does not answer at its usual address, so a transfer started then would fail. The queue keeps the
// guest's order.
void UsbRedirServer::when_ready(std::function<void()> f) {
    if (resetting_) {
        deferred_.push_back(std::move(f));
        return;
    }
    f();
}

// The guest reset its port: reset ours and put the device back at the address the guest's requests
// go to (QEMU keeps the guest's address to itself).
void UsbRedirServer::on_reset() {
    // Set before the reset starts, so that requests read from now on are queued. Emptying
    // interrupt_polls_ makes polls still in flight end without starting another, because their
    // callback looks for its entry there.
    resetting_ = true;
    data_packets_.clear();
    interrupt_polls_.clear();
    std::weak_ptr<bool> alive = alive_;
    host_->reset_port([this, alive] {
        if (alive.expired()) {
            return;
        }
        // A reset device listens at address 0 until request 5, SET_ADDRESS, gives it back the
        // address the enumerator chose. A failure is logged, but the queue is still released, so
        // held requests are not kept for ever.
        host_->control(0, enumerator_->ep0_max_packet(),
                       UsbSetupPacket{0x00, 5, enumerator_->address(), 0, 0}, {},
                       [this, alive](const UsbTransferResult& r) {
                           if (alive.expired()) {
                               return;
                           }
                           if (r.status != UsbStatus::OK) {
                               log(std::string("usbredir: address after reset: ") + usb_status_name(r.status));
                           }
                           // USB allows a device 2 ms after SET_ADDRESS before it has to answer at
                           // the new address.
                           scheduler_.schedule_at(scheduler_.time() + ticks_from_ms(2), [this, alive] {
                               if (alive.expired()) {
                                   return;
                               }
                               resetting_ = false;
                               while (!deferred_.empty()) {
                                   auto f = std::move(deferred_.front());
                                   deferred_.pop_front();
                                   f();
                               }
                           });
                       });
    });
}

void UsbRedirServer::on_control(uint64_t id, const usb_redir_control_packet_header& h, const uint8_t* data,
                                int length) {
    // The header and data are valid only during this call, while the lambda may run after a reset
    // and its callback later still, so both are copied. Bit 7 of requesttype marks a read from the
    // device, which has no data to send.
    const usb_redir_control_packet_header header = h;
    std::vector<uint8_t> out;
    if (!(h.requesttype & 0x80) && data && length > 0) {
        out.assign(data, data + length);
    }
    std::weak_ptr<bool> alive = alive_;
    when_ready([this, alive, id, header, out = std::move(out)]() mutable {
        const UsbSetupPacket setup{header.requesttype, header.request, header.value, header.index, header.length};
        host_->control(enumerator_->address(), enumerator_->ep0_max_packet(), setup, std::move(out),
                       [this, alive, id, header](const UsbTransferResult& r) {
                           // By the time a transfer completes the server may be gone or the client
                           // may have left. alive is tested first because parser_ is itself a
                           // member of the server.
                           if (alive.expired() || !parser_) {
                               return;
                           }
                           usb_redir_control_packet_header reply = header;
                           reply.status = redir_status(r.status);
                           std::vector<uint8_t> in = r.data;
                           // A read reports the bytes that came, which may be fewer than asked
                           // for; a write repeats the requested length.
                           reply.length = (header.requesttype & 0x80) ? uint16_t(in.size()) : header.length;
                           usbredirparser_send_control_packet(parser_, id, &reply, in.empty() ? nullptr : in.data(),
                                                              int(in.size()));
                           flush();
                       });
    });
}

void UsbRedirServer::on_bulk(uint64_t id, const usb_redir_bulk_packet_header& h, const uint8_t* data, int length) {
    const uint8_t ep = h.endpoint;
    // The length comes in two 16-bit halves: length 0 with length_high 1 asks for 65536 bytes.
    const uint32_t requested = uint32_t(h.length) | (uint32_t(h.length_high) << 16);
    // 64 bytes, the largest bulk packet at full speed, serves when the endpoint is not in the
    // enumerated list.
    unsigned max_packet = 64;
    for (const UsbInterfaceInfo& f : enumerator_->interfaces()) {
        for (const UsbEndpointInfo& e : f.endpoints) {
            if (e.address == ep) {
                max_packet = e.max_packet;
            }
        }
    }
    std::weak_ptr<bool> alive = alive_;
    if (ep & 0x80) {
        when_ready([this, id, ep, requested] { submit_bulk_in(id, ep, requested); });
        return;
    }
    std::vector<uint8_t> out(data, data + std::max(0, length));
    when_ready([this, alive, id, ep, max_packet, out = std::move(out)]() mutable {
        const uint32_t n = uint32_t(out.size());
        // Kept under the guest's id so that on_cancel can find the transfer; the completion
        // callback removes the entry.
        data_packets_[id] = host_->bulk_out(enumerator_->address(), ep, max_packet, std::move(out),
                                            [this, alive, id, ep, n](const UsbTransferResult& r) {
                                                if (alive.expired() || !parser_) {
                                                    return;
                                                }
                                                data_packets_.erase(id);
                                                usb_redir_bulk_packet_header reply{};
                                                reply.endpoint = ep;
                                                reply.status = redir_status(r.status);
                                                reply.length = uint16_t(n);
                                                reply.length_high = uint16_t(n >> 16);
                                                usbredirparser_send_bulk_packet(parser_, id, &reply, nullptr, 0);
                                                flush();
                                            });
    });
}

// Submits itself again after an empty result under the same id, so data_packets_ then holds the
// new transfer and a cancel still reaches it. The guest gets a single reply, once there is data or
// an error.
void UsbRedirServer::submit_bulk_in(uint64_t id, uint8_t ep, uint32_t requested) {
    unsigned max_packet = 64;
    for (const UsbInterfaceInfo& f : enumerator_->interfaces()) {
        for (const UsbEndpointInfo& e : f.endpoints) {
            if (e.address == ep) {
                max_packet = e.max_packet;
            }
        }
    }
    std::weak_ptr<bool> alive = alive_;
    data_packets_[id] = host_->bulk_in(
        enumerator_->address(), ep, max_packet, requested, [this, alive, id, ep, requested](const UsbTransferResult& r) {
            if (alive.expired() || !parser_) {
                return;
            }
            if (r.status == UsbStatus::OK && r.data.empty()) {
                // A zero-length packet alone: keep the request waiting for real data.
                submit_bulk_in(id, ep, requested);
                return;
            }
            data_packets_.erase(id);
            usb_redir_bulk_packet_header reply{};
            reply.endpoint = ep;
            reply.status = redir_status(r.status);
            // The reverse of the split in on_bulk: 70000 bytes become length 4464 and length_high
            // 1.
            reply.length = uint16_t(r.data.size());
            reply.length_high = uint16_t(r.data.size() >> 16);
            std::vector<uint8_t> in = r.data;
            usbredirparser_send_bulk_packet(parser_, id, &reply, in.empty() ? nullptr : in.data(), int(in.size()));
            flush();
        });
}

void UsbRedirServer::on_cancel(uint64_t id) {
    // An id already answered is no longer in the map, so a cancel that crosses with its reply does
    // nothing.
    auto it = data_packets_.find(id);
    if (it != data_packets_.end()) {
        host_->cancel(it->second); // its callback answers with status cancelled
    }
}

// The protocol has its own messages for this, so the standard request 9 is built here and the
// answer is a configuration status, not a control packet.
void UsbRedirServer::on_set_configuration(uint64_t id, uint8_t configuration) {
    std::weak_ptr<bool> alive = alive_;
    when_ready([this, alive, id, configuration] {
        host_->control(enumerator_->address(), enumerator_->ep0_max_packet(),
                       UsbSetupPacket{0x00, 9, configuration, 0, 0}, {},
                       [this, alive, id, configuration](const UsbTransferResult& r) {
                           if (alive.expired() || !parser_) {
                               return;
                           }
                           // SET_CONFIGURATION puts the device's endpoint data toggles back to
                           // DATA0, so the host's side has to start over as well, or the next
                           // packets would look like repeats.
                           host_->clear_toggles(enumerator_->address());
                           usb_redir_configuration_status_header st{redir_status(r.status), configuration};
                           usbredirparser_send_configuration_status(parser_, id, &st);
                           flush();
                       });
    });
}

void UsbRedirServer::on_get_configuration(uint64_t id) {
    std::weak_ptr<bool> alive = alive_;
    when_ready([this, alive, id] {
        host_->control(enumerator_->address(), enumerator_->ep0_max_packet(), UsbSetupPacket{0x80, 8, 0, 0, 1}, {},
                       [this, alive, id](const UsbTransferResult& r) {
                           if (alive.expired() || !parser_) {
                               return;
                           }
                           // A failed request may bring no data; the configuration is then given
                           // as 0, and the status tells the guest why.
                           usb_redir_configuration_status_header st{redir_status(r.status),
                                                                    uint8_t(r.data.empty() ? 0 : r.data[0])};
                           usbredirparser_send_configuration_status(parser_, id, &st);
                           flush();
                       });
    });
}

// In request 11, SET_INTERFACE, the setting travels in the value field and the interface in the
// index field, hence the order of alt and interface below.
void UsbRedirServer::on_set_alt_setting(uint64_t id, uint8_t interface, uint8_t alt) {
    std::weak_ptr<bool> alive = alive_;
    when_ready([this, alive, id, interface, alt] {
        host_->control(enumerator_->address(), enumerator_->ep0_max_packet(),
                       UsbSetupPacket{0x01, 11, alt, interface, 0}, {},
                       [this, alive, id, interface, alt](const UsbTransferResult& r) {
                           if (alive.expired() || !parser_) {
                               return;
                           }
                           usb_redir_alt_setting_status_header st{redir_status(r.status), interface, alt};
                           usbredirparser_send_alt_setting_status(parser_, id, &st);
                           flush();
                       });
    });
}

// Request 10 asks the interface for one byte, its current setting; with no data the reply carries
// 0 beside the status.
void UsbRedirServer::on_get_alt_setting(uint64_t id, uint8_t interface) {
    std::weak_ptr<bool> alive = alive_;
    when_ready([this, alive, id, interface] {
        host_->control(enumerator_->address(), enumerator_->ep0_max_packet(),
                       UsbSetupPacket{0x81, 10, 0, interface, 1}, {},
                       [this, alive, id, interface](const UsbTransferResult& r) {
                           if (alive.expired() || !parser_) {
                               return;
                           }
                           usb_redir_alt_setting_status_header st{redir_status(r.status), interface,
                                                                  uint8_t(r.data.empty() ? 0 : r.data[0])};
                           usbredirparser_send_alt_setting_status(parser_, id, &st);
                           flush();
                       });
    });
}

// The guest gets its answer at once, while the polling itself waits for a running reset. Packets
// then flow without further requests until the guest stops them.
void UsbRedirServer::on_start_interrupt(uint64_t id, uint8_t endpoint) {
    usb_redir_interrupt_receiving_status_header st{usb_redir_success, endpoint};
    usbredirparser_send_interrupt_receiving_status(parser_, id, &st);
    flush();
    when_ready([this, endpoint] { poll_interrupt(endpoint); });
}

void UsbRedirServer::poll_interrupt(uint8_t endpoint) {
    UsbEndpointInfo info;
    for (const UsbInterfaceInfo& f : enumerator_->interfaces()) {
        for (const UsbEndpointInfo& e : f.endpoints) {
            if (e.address == endpoint) {
                info = e;
            }
        }
    }
    if (!info.address) {
        return;
    }
    // Rounds the descriptor's interval down to a power of two, so the endpoint is polled at least
    // as often as it asks: 10 gives 8, and 0 or 1 gives 1.
    unsigned interval = 1;
    while (interval * 2 <= info.interval) {
        interval *= 2;
    }
    std::weak_ptr<bool> alive = alive_;
    interrupt_polls_[endpoint] = host_->interrupt_in(
        enumerator_->address(), endpoint, info.max_packet, interval, info.max_packet,
        [this, alive, endpoint](const UsbTransferResult& r) {
            // The missing entry is the signal to stop: on_stop_interrupt, on_reset and device_gone
            // remove it, and a result that arrives afterwards is neither forwarded nor followed by
            // a new poll.
            if (alive.expired() || !parser_ || !interrupt_polls_.count(endpoint)) {
                return;
            }
            if (r.status == UsbStatus::CANCELLED || r.status == UsbStatus::DISCONNECTED) {
                interrupt_polls_.erase(endpoint);
                return;
            }
            usb_redir_interrupt_packet_header h{endpoint, redir_status(r.status), uint16_t(r.data.size())};
            std::vector<uint8_t> in = r.data;
            // These packets answer no single request, so they are numbered by a counter of the
            // server's own.
            usbredirparser_send_interrupt_packet(parser_, interrupt_id_++, &h, in.empty() ? nullptr : in.data(),
                                                 int(in.size()));
            flush();
            // One transfer yields one result, so the next has to be submitted here to keep the
            // endpoint polled.
            poll_interrupt(endpoint);
        });
}

void UsbRedirServer::on_stop_interrupt(uint64_t id, uint8_t endpoint) {
    auto it = interrupt_polls_.find(endpoint);
    if (it != interrupt_polls_.end()) {
        // The entry goes before the cancel, so the transfer's callback finds none and sends no
        // packet to a guest that has stopped listening. Stopping an endpoint that is not polled
        // still answers with success.
        const unsigned transfer = it->second;
        interrupt_polls_.erase(it);
        host_->cancel(transfer);
    }
    usb_redir_interrupt_receiving_status_header st{usb_redir_success, endpoint};
    usbredirparser_send_interrupt_receiving_status(parser_, id, &st);
    flush();
}

// Returns when the client leaves or the board stops for a reason other than time. The board only
// advances inside run_for, so the USB callbacks and the socket work share one thread and need no
// locks.
int run_usbredir(QuorvexBoard& board, const std::string& path) {
    UsbRedirServer server(board.scheduler(), board.usb());
    server.on_log([](const std::string& line) { std::fprintf(stderr, "quorvex-sim: %s\n", line.c_str()); });
    if (!server.listen(path)) {
        std::fprintf(stderr, "quorvex-sim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return EXIT_USAGE;
    }
    std::fprintf(stderr, "quorvex-sim: usbredir server on %s\n", path.c_str());
    board.on_console_output([](uint8_t byte) {
        std::fputc(byte, stdout);
        std::fflush(stdout);
    });
    const auto start = std::chrono::steady_clock::now();
    const cycles_t virtual_start = board.now();
    for (;;) {
        // A slice of 1 ms limits how much board time passes before the next guest request is read.
        const BoardStop stop = board.run_for(ticks_from_ms(1));
        server.service();
        if (stop != BoardStop::TIME) {
            // The guest is told that the device has gone before the process ends, so it sees an
            // unplugging and not just a closed socket.
            server.device_gone();
            if (stop == BoardStop::BOOTLOADER) {
                std::fprintf(stderr, "quorvex-sim: %s\n", board.bootloader_report().c_str());
                return EXIT_BOOTLOADER;
            }
            std::fprintf(stderr, "quorvex-sim: firmware fault\n%s\n", board.fault_report().c_str());
            return EXIT_FIRMWARE_FAULT;
        }
        if (server.finished()) {
            return EXIT_OK;
        }
        // Never ahead of the wall clock: the guest's time-outs are in real time.
        const auto virtual_elapsed = std::chrono::microseconds((board.now() - virtual_start) / ticks_from_us(1));
        const auto real_elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        // With 5000 us of virtual time against 3200 us of real time, the lead of 1800 us gives a
        // wait of 1 ms. When the simulation lags the difference is negative and the wait is 0.
        // Input on the descriptor ends the wait early.
        const int wait_ms = int(std::max<int64_t>(0, (virtual_elapsed - real_elapsed).count() / 1000));
        pollfd p{server.fd(), POLLIN, 0};
        poll(&p, 1, wait_ms);
    }
}

} // namespace qxsim
