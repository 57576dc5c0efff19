/*
 * Takes a USB device from attach to an open serial port as one chain of asynchronous control
 * transfers, each started from the callback of the one before. start_attempt() runs the chain up
 * to the strings, get_strings() calls itself once per string, and set_configuration() and
 * open_acm() finish it. A bad result on the way to SET_CONFIGURATION goes to fail(), which starts
 * again from a port reset or gives up. generation_ ties the callbacks to their attempt: it rises
 * on a restart and on a detach, and a callback holding an older number returns without touching
 * state. Once the port is open, reads and notification polls resubmit themselves, while pump_out()
 * feeds queued bytes out one transfer at a time.
 */
#include "sim/devices/usb_enumerator.hpp"

#include <algorithm>
#include <cstdio>

namespace qxsim {

namespace {

constexpr uint8_t GET_DESCRIPTOR = 6, SET_ADDRESS = 5, SET_CONFIGURATION = 9;
constexpr uint8_t DESC_DEVICE = 1, DESC_CONFIGURATION = 2, DESC_STRING = 3, DESC_INTERFACE = 4,
                  DESC_ENDPOINT = 5;
constexpr uint8_t CDC_SET_LINE_CODING = 0x20, CDC_SET_CONTROL_LINE_STATE = 0x22;
// Bit 0 is DTR and bit 1 is RTS in the value of SET_CONTROL_LINE_STATE.
constexpr uint16_t DTR_RTS = 0x0003;
// The USB 2.0 SET_ADDRESS recovery interval.
constexpr cycles_t SET_ADDRESS_RECOVERY = ticks_from_ms(2);
// Counts the first try too: fail() increments attempts_ before comparing, so the third failure is
// final.
constexpr unsigned ATTEMPTS = 3;

// The descriptor type goes into the high byte of wValue and the index into the low byte, so string
// 2 is asked for with 3 << 8 | 2 = 0x0302. langid matters for strings; the other callers pass 0.
UsbSetupPacket get_descriptor(uint8_t type, uint8_t index, uint16_t langid, uint16_t length) {
    return UsbSetupPacket{0x80, GET_DESCRIPTOR, uint16_t(type << 8 | index), langid, length};
}

std::string result_text(const UsbTransferResult& r) {
    std::string s = usb_status_name(r.status);
    if (!r.data.empty()) {
        s += ", " + std::to_string(r.data.size()) + " bytes";
    }
    return s;
}

} // namespace

// Walks the descriptors by their own length bytes and collects interfaces in the order found, with
// one entry per alternate setting. When it returns false, interfaces may still hold what was read
// before the bad descriptor.
bool parse_configuration(const std::vector<uint8_t>& d, std::vector<UsbInterfaceInfo>& interfaces) {
    interfaces.clear();
    if (d.size() < 9 || d[1] != DESC_CONFIGURATION) {
        return false;
    }
    size_t i = 0;
    // Both the length and the type byte must be present to go on; a single leftover byte ends the
    // walk without an error.
    while (i + 2 <= d.size()) {
        const uint8_t length = d[i];
        // A length of 0 would keep i in place for ever, and one that passes the end of the buffer
        // would make the field reads below go out of range.
        if (length < 2 || i + length > d.size()) {
            return false;
        }
        // The minimum length, together with the bounds check above, keeps d[i + 8] inside the
        // buffer. Shorter ones and other types, such as class-specific descriptors, are stepped
        // over.
        if (d[i + 1] == DESC_INTERFACE && length >= 9) {
            UsbInterfaceInfo f;
            f.number = d[i + 2];
            f.alternate = d[i + 3];
            f.cls = d[i + 5];
            f.subclass = d[i + 6];
            f.protocol = d[i + 7];
            f.string_index = d[i + 8];
            interfaces.push_back(f);
        } else if (d[i + 1] == DESC_ENDPOINT && length >= 7 && !interfaces.empty()) {
            // An endpoint belongs to the interface descriptor most recently seen, hence back();
            // one that comes before any interface is skipped.
            UsbEndpointInfo e;
            e.address = d[i + 2];
            e.attributes = d[i + 3];
            // Little-endian: the bytes 0x40 0x00 give 64.
            e.max_packet = uint16_t(d[i + 4] | d[i + 5] << 8);
            e.interval = d[i + 6];
            interfaces.back().endpoints.push_back(e);
        }
        i += length;
    }
    return true;
}

std::string string_descriptor_text(const std::vector<uint8_t>& d) {
    std::string s;
    if (d.size() < 2 || d[1] != DESC_STRING) {
        return s;
    }
    // Neither the length the device claims nor the number of bytes received is enough alone, so
    // the smaller one bounds the text.
    const size_t end = std::min<size_t>(d.size(), d[0]);
    // Starts after the two header bytes and takes whole 16-bit units, so an odd last byte is
    // dropped. The bytes 04 03 41 00 give "A"; a character stored as a surrogate pair gives two
    // question marks.
    for (size_t i = 2; i + 1 < end; i += 2) {
        const unsigned c = unsigned(d[i] | d[i + 1] << 8);
        s.push_back(c < 0x80 ? char(c) : '?');
    }
    return s;
}

UsbEnumerator::UsbEnumerator(Scheduler& scheduler, UsbHost& host) : UsbEnumerator(scheduler, host, Options{}) {}

UsbEnumerator::UsbEnumerator(Scheduler& scheduler, UsbHost& host, Options options)
    : scheduler_(scheduler), host_(host), options_(std::move(options)) {
    // Both listeners capture this, so the enumerator has to stay alive for as long as the host can
    // report a connect or disconnect. Every new attach gets a full set of attempts.
    host_.on_connect([this] {
        attempts_ = 0;
        note("device attached");
        start_attempt();
    });
    // UsbHost::disconnect() fails the outstanding transfers before it calls this, so a step in
    // progress has already gone through fail() and left FAILED, which WAITING replaces here. A
    // callback that comes after the new generation returns early and would not clear out_busy_, so
    // it is cleared here.
    host_.on_disconnect([this] {
        ++generation_;
        note("device detached");
        state_ = State::WAITING;
        out_busy_ = false;
    });
}

void UsbEnumerator::note(const std::string& line) {
    log_.push_back(line);
    if (log_sink_) {
        log_sink_(line);
    }
}

// Restarts while attempts are left and the device is still there. failure_ is written when the
// enumerator gives up, not for each failed attempt; the log has the reasons for those.
void UsbEnumerator::fail(const std::string& why) {
    note("failed: " + why);
    if (++attempts_ < ATTEMPTS && host_.connected()) {
        start_attempt();
        return;
    }
    failure_ = why;
    state_ = State::FAILED;
}

// Each logged control request goes through here. The generation is captured when the request is
// made, and the result is logged before next runs, so the log keeps the order of the chain even
// when next starts another step at once.
void UsbEnumerator::step(const std::string& what, uint8_t address, const UsbSetupPacket& setup,
                         std::vector<uint8_t> out, Next next) {
    const unsigned gen = generation_;
    // Until a device descriptor is stored, requests to address 0 use a packet size of 64, whatever
    // ep0_max_ holds. SET_ADDRESS has no data stage, so the size does not affect it; requests to
    // the assigned address use ep0_max_.
    const unsigned max_packet = address == 0 && device_.size() < 8 ? 64 : ep0_max_;
    host_.control(address, max_packet, setup, std::move(out),
                  [this, gen, what, next = std::move(next)](const UsbTransferResult& r) {
                      if (gen != generation_) {
                          return;
                      }
                      note(what + ": " + result_text(r));
                      next(r);
                  });
}

void UsbEnumerator::start_attempt() {
    // Must come before reset_port(), which completes pending transfers as CANCELLED right away:
    // with the old number their callbacks return, instead of calling fail() and starting yet
    // another attempt.
    const unsigned gen = ++generation_;
    state_ = State::ENUMERATING;
    device_.clear();
    configuration_.clear();
    interfaces_.clear();
    strings_.clear();
    ep0_max_ = 64;
    host_.reset_port([this, gen] {
        if (gen != generation_) {
            return;
        }
        note("port reset");
        // Linux asks for 64 bytes first, to learn bMaxPacketSize0 whatever it is.
        step("GET_DESCRIPTOR(device, 64)", 0, get_descriptor(DESC_DEVICE, 0, 0, 64), {},
             [this, gen](const UsbTransferResult& r) {
                 // Eight bytes are enough, because bMaxPacketSize0 is byte 7. A device with 8-byte
                 // packets answers with 8 bytes, which is short against the assumed 64 and ends
                 // the data stage there, so the transfer still succeeds.
                 if (r.status != UsbStatus::OK || r.data.size() < 8 || r.data[1] != DESC_DEVICE) {
                     fail("device descriptor (64) not read");
                     return;
                 }
                 const unsigned mp = r.data[7];
                 // These are the control endpoint sizes a full-speed device may have.
                 if (mp != 8 && mp != 16 && mp != 32 && mp != 64) {
                     fail("bad bMaxPacketSize0");
                     return;
                 }
                 ep0_max_ = mp;
                 // The device is still at address 0 after this reset, but ep0_max_ is kept and
                 // serves the requests that follow SET_ADDRESS.
                 host_.reset_port([this, gen] {
                     if (gen != generation_) {
                         return;
                     }
                     note("port reset");
                     const uint8_t a = options_.address;
                     step("SET_ADDRESS(" + std::to_string(a) + ")", 0, UsbSetupPacket{0x00, SET_ADDRESS, a, 0, 0},
                          {}, [this, gen, a](const UsbTransferResult& r2) {
                              if (r2.status != UsbStatus::OK) {
                                  fail("address not accepted");
                                  return;
                              }
                              // This wait is a timer and not a transfer, so step() does not guard
                              // it; the generation check inside stops it from addressing a device
                              // that has been detached or reset in the meantime.
                              scheduler_.schedule_at(scheduler_.time() + SET_ADDRESS_RECOVERY, [this, gen, a] {
                                  if (gen != generation_) {
                                      return;
                                  }
                                  step("GET_DESCRIPTOR(device, 18)", a, get_descriptor(DESC_DEVICE, 0, 0, 18), {},
                                       [this, a](const UsbTransferResult& r3) {
                                           // Exactly 18 bytes are required, because get_strings()
                                           // later indexes device_ up to byte 16 without a check
                                           // of its own.
                                           if (r3.status != UsbStatus::OK || r3.data.size() != 18) {
                                               fail("device descriptor not read");
                                               return;
                                           }
                                           device_ = r3.data;
                                           step("GET_DESCRIPTOR(configuration, 9)", a,
                                                get_descriptor(DESC_CONFIGURATION, 0, 0, 9), {},
                                                [this, a](const UsbTransferResult& r4) {
                                                    if (r4.status != UsbStatus::OK || r4.data.size() != 9) {
                                                        fail("configuration header not read");
                                                        return;
                                                    }
                                                    // wTotalLength covers the configuration with its
                                                    // interfaces and endpoints. The bytes 0x43 0x00 give
                                                    // 67, the length of the second request.
                                                    const uint16_t total = uint16_t(r4.data[2] | r4.data[3] << 8);
                                                    step("GET_DESCRIPTOR(configuration, " + std::to_string(total) +
                                                             ")",
                                                         a, get_descriptor(DESC_CONFIGURATION, 0, 0, total), {},
                                                         [this, total](const UsbTransferResult& r5) {
                                                             if (r5.status != UsbStatus::OK ||
                                                                 r5.data.size() != total ||
                                                                 !parse_configuration(r5.data, interfaces_)) {
                                                                 fail("configuration not read");
                                                                 return;
                                                             }
                                                             configuration_ = r5.data;
                                                             // Starts with string 0 alone; its callback appends
                                                             // the other indices once the language is known.
                                                             get_strings({0}, 0);
                                                         });
                                                });
                                       });
                              });
                          });
                 });
             });
    });
}

// String 0 first (its first language is used for the others), then the device's strings and
// the interface strings.
void UsbEnumerator::get_strings(std::vector<uint8_t> indices, size_t i) {
    if (i >= indices.size()) {
        set_configuration();
        return;
    }
    const uint8_t index = indices[i];
    // String 0 is the language table itself, so it is asked for without a language.
    const uint16_t lang = index == 0 ? 0 : langid_;
    step("GET_DESCRIPTOR(string " + std::to_string(index) + ", 255)", options_.address,
         get_descriptor(DESC_STRING, index, lang, 255), {},
         [this, indices = std::move(indices), i, index](const UsbTransferResult& r) mutable {
             // A string that cannot be read is left out of strings_ and does not fail the attempt.
             if (r.status == UsbStatus::OK && r.data.size() >= 2) {
                 strings_[index] = r.data;
             }
             if (index == 0) {
                 if (r.status != UsbStatus::OK || r.data.size() < 4) {
                     // No language IDs: Linux reads no strings then.
                     set_configuration();
                     return;
                 }
                 // The first language ID follows the two header bytes: 09 04 gives 0x0409.
                 langid_ = uint16_t(r.data[2] | r.data[3] << 8);
                 // Bytes 14, 15 and 16 of the device descriptor are the manufacturer, product and
                 // serial-number indices. Zero means no such string, and the search of the list
                 // keeps an index used twice from being asked for twice.
                 for (unsigned k : {14u, 15u, 16u}) {
                     if (device_[k] && std::find(indices.begin(), indices.end(), device_[k]) == indices.end()) {
                         indices.push_back(device_[k]);
                     }
                 }
                 for (const UsbInterfaceInfo& f : interfaces_) {
                     if (f.string_index &&
                         std::find(indices.begin(), indices.end(), f.string_index) == indices.end()) {
                         indices.push_back(f.string_index);
                     }
                 }
             }
             // The list moves from callback to callback, so the indices appended for string 0 are
             // still there in the later rounds.
             get_strings(std::move(indices), i + 1);
         });
}

void UsbEnumerator::set_configuration() {
    // bConfigurationValue. The index is in range because parse_configuration() has refused
    // anything under 9 bytes by the time this runs.
    const uint8_t value = configuration_[5];
    step("SET_CONFIGURATION(" + std::to_string(value) + ")", options_.address,
         UsbSetupPacket{0x00, SET_CONFIGURATION, value, 0, 0}, {}, [this](const UsbTransferResult& r) {
             if (r.status != UsbStatus::OK) {
                 fail("configuration not set");
                 return;
             }
             // Setting a configuration puts the device's endpoints back to DATA0. The host has to
             // forget its toggles as well, before open_acm() starts bulk traffic, or the first
             // packets would be taken for repeats.
             host_.clear_toggles(options_.address);
             state_ = State::CONFIGURED;
             if (options_.open_acm) {
                 open_acm();
             }
         });
}

// Takes the first communication and the first data interface. If either is missing, or a bulk
// direction is, the state stays CONFIGURED: this is logged, not treated as a failed attempt.
void UsbEnumerator::open_acm() {
    const UsbInterfaceInfo* comm = nullptr;
    const UsbInterfaceInfo* data = nullptr;
    for (const UsbInterfaceInfo& f : interfaces_) {
        if (f.cls == 0x02 && f.subclass == 0x02 && !comm) {
            comm = &f;
        } else if (f.cls == 0x0A && !data) {
            data = &f;
        }
    }
    if (!comm || !data) {
        note("no CDC-ACM function");
        return;
    }
    // Clears what an earlier opening found, so that address 0 can stand for "not found" in the
    // checks below.
    notify_ep_ = in_ep_ = out_ep_ = UsbEndpointInfo{};
    for (const UsbEndpointInfo& e : comm->endpoints) {
        // The low two attribute bits give the transfer type, 3 for interrupt and 2 for bulk; bit 7
        // of the address marks an IN endpoint.
        if ((e.attributes & 3) == 3 && (e.address & 0x80)) {
            notify_ep_ = e;
        }
    }
    for (const UsbEndpointInfo& e : data->endpoints) {
        if ((e.attributes & 3) == 2) {
            (e.address & 0x80 ? in_ep_ : out_ep_) = e;
        }
    }
    if (!in_ep_.address || !out_ep_.address) {
        note("CDC data interface without bulk endpoints");
        return;
    }
    comm_interface_ = comm->number;
    const unsigned gen = generation_;
    // 0x21 is a class request sent to an interface, so wIndex carries the interface number. The
    // results of this request and of the next are not examined: the port opens even if the device
    // stalls them.
    step("SET_LINE_CODING", options_.address, UsbSetupPacket{0x21, CDC_SET_LINE_CODING, 0, comm_interface_, 7},
         options_.line_coding, [this, gen](const UsbTransferResult&) {
             set_control_line_state(DTR_RTS, [this, gen](const UsbTransferResult&) {
                 if (gen != generation_) {
                     return;
                 }
                 // Has to be set before pump_out(), which does nothing in any other state.
                 state_ = State::OPEN;
                 if (notify_ep_.address) {
                     poll_notification();
                 }
                 for (unsigned i = 0; i < options_.bulk_reads; ++i) {
                     submit_read();
                 }
                 // Sends what send() queued before the port was open.
                 pump_out();
             });
         });
}

// The caller's done is wrapped so that it may be null. Because the request goes through step(),
// done is not called if the device is detached or restarted before the result comes.
void UsbEnumerator::set_control_line_state(uint16_t value, UsbTransferCallback done) {
    char what[48];
    std::snprintf(what, sizeof what, "SET_CONTROL_LINE_STATE(0x%04x)", unsigned(value));
    step(what, options_.address, UsbSetupPacket{0x21, CDC_SET_CONTROL_LINE_STATE, value, comm_interface_, 0}, {},
         [done = std::move(done)](const UsbTransferResult& r) {
             if (done) {
                 done(r);
             }
         });
}

// Goes past step(): nothing is logged and no generation is checked, so done also sees transfers
// that were cancelled or cut off by a disconnect.
void UsbEnumerator::control(const UsbSetupPacket& setup, std::vector<uint8_t> out, UsbTransferCallback done) {
    host_.control(options_.address, ep0_max_, setup, std::move(out), std::move(done));
}

void UsbEnumerator::submit_read() {
    const unsigned gen = generation_;
    host_.bulk_in(options_.address, in_ep_.address, in_ep_.max_packet, options_.read_size,
                  [this, gen](const UsbTransferResult& r) {
                      // These endings come from a reset, a cancel or a detach, so the read stops
                      // without a log line.
                      if (gen != generation_ || r.status == UsbStatus::CANCELLED ||
                          r.status == UsbStatus::DISCONNECTED) {
                          return;
                      }
                      // Runs before the status is looked at, so bytes that arrived ahead of an
                      // error still reach the sink.
                      if (!r.data.empty()) {
                          last_activity_ = scheduler_.time();
                          if (data_sink_) {
                              data_sink_(r.data.data(), r.data.size());
                          }
                      }
                      if (r.status == UsbStatus::OK) {
                          // Each successful read replaces itself, which keeps the number
                          // outstanding constant; one that ends in another error is logged and not
                          // replaced.
                          submit_read();
                      } else {
                          note(std::string("bulk IN: ") + usb_status_name(r.status));
                      }
                  });
}

void UsbEnumerator::poll_notification() {
    // Full-speed interrupt intervals are rounded down to a power of two frames.
    unsigned interval = 1;
    // An interval of 10 goes 1, 2, 4, 8 and stops at 8, since 16 is more than 10; 0 or 1 gives 1.
    while (interval * 2 <= notify_ep_.interval) {
        interval *= 2;
    }
    const unsigned gen = generation_;
    host_.interrupt_in(options_.address, notify_ep_.address, notify_ep_.max_packet, interval,
                       notify_ep_.max_packet, [this, gen](const UsbTransferResult& r) {
                           // Any status other than OK ends the polling for this opening of the
                           // port.
                           if (gen != generation_ || r.status != UsbStatus::OK) {
                               return;
                           }
                           notifications_.push_back(r.data);
                           poll_notification();
                       });
}

// Each non-empty call becomes one queue entry and later one bulk transfer; entries are not merged.
void UsbEnumerator::send(const std::string& bytes) {
    if (!bytes.empty()) {
        out_queue_.push_back(bytes);
    }
    pump_out();
}

// Called after a send, after the opening and after each finished transfer. out_busy_ is what keeps
// transfers from overlapping, and so keeps the bytes in order.
void UsbEnumerator::pump_out() {
    if (out_busy_ || out_queue_.empty() || state_ != State::OPEN) {
        return;
    }
    std::string chunk = std::move(out_queue_.front());
    out_queue_.pop_front();
    out_busy_ = true;
    last_activity_ = scheduler_.time();
    const unsigned gen = generation_;
    host_.bulk_out(options_.address, out_ep_.address, out_ep_.max_packet,
                   std::vector<uint8_t>(chunk.begin(), chunk.end()), [this, gen](const UsbTransferResult& r) {
                       if (gen != generation_) {
                           return;
                       }
                       out_busy_ = false;
                       last_activity_ = scheduler_.time();
                       // A failed chunk is logged and not sent again; the queue goes on with the
                       // next one.
                       if (r.status != UsbStatus::OK) {
                           note(std::string("bulk OUT: ") + usb_status_name(r.status));
                       }
                       pump_out();
                   });
}

} // namespace qxsim
