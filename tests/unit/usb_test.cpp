// The USB device stack's core and the USB console's protocol side, natively, over a fake
// controller driver that plays the peripheral and lets the test be the host.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/usb_cdcacm.hpp"
#include "lib/usb_cdcacm_internal.hpp"
#include "usb/usbd_private.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// --- the fake peripheral --------------------------------------------------------------------------

struct fake_endpoint {
    // The fake refuses writes while this is false. Setup sets it; a reset clears it for every
    // endpoint but 0.
    bool open = false;
    bool stalled = false;
    bool busy = false; // IN: a packet waits for the host
    bytes rx;          // OUT: the packet received
    // Kept apart from rx because a zero-length packet leaves rx empty too. Reading clears it.
    bool rx_full = false;
    // The log grows until the endpoint is set up again or reset, so tests can count packets as
    // well as look at the last one.
    std::vector<bytes> sent; // IN: every packet handed over
};

// Looking up an address through [] creates a closed, unstalled, idle entry, so a test may inspect
// an endpoint that was not set up. Entries stay put in a map, so a reference to one survives later
// insertions.
std::map<uint8_t, fake_endpoint> endpoints; // by address with the direction bit
// -1 means no address has been set in this test, which no uint8_t can be mistaken for.
int address_set = -1;
unsigned set_address_calls = 0;

void fake_init() {}
void fake_set_address(uint8_t addr) {
    address_set = addr;
    ++set_address_calls;
}
// Type and packet size are ignored. Assigning a fresh entry also drops any stall, waiting packet
// and send log left from before.
void fake_ep_setup(uint8_t addr, uint8_t, uint16_t) {
    // Endpoint 0 is bidirectional, so setting up either address opens both halves.
    if ((addr & 0x0F) == 0) {
        endpoints[0x00] = {};
        endpoints[0x80] = {};
        endpoints[0x00].open = endpoints[0x80].open = true;
        return;
    }
    endpoints[addr] = {};
    endpoints[addr].open = true;
}
// Endpoint 0 keeps its state. The others stay in the map but are closed, with their pending
// packets and logs gone, so a packet in flight at a bus reset is lost.
void fake_ep_reset() {
    for (auto& [addr, ep] : endpoints) {
        if ((addr & 0x0F) != 0) {
            ep = {};
        }
    }
}
void fake_ep_stall_set(uint8_t addr, bool stall) {
    endpoints[addr].stalled = stall;
}
bool fake_ep_stall_get(uint8_t addr) {
    return endpoints[addr].stalled;
}
// Takes one packet or refuses it whole. A return of 0 means a refusal or an accepted zero-length
// packet; only busy and the log tell the two apart, which is why control() looks at busy for the
// status stage.
uint16_t fake_ep_write_packet(uint8_t addr, const void* buf, uint16_t len) {
    fake_endpoint& ep = endpoints[addr];
    if (!ep.open || ep.busy || ep.stalled) {
        return 0;
    }
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    ep.sent.emplace_back(b, b + len);
    // Stays set until the test calls take(), so a second write before then is refused, as when the
    // host has not yet collected the packet.
    ep.busy = true;
    return len;
}
// Returns 0 both when nothing has arrived and when a zero-length packet has; the second case also
// clears rx_full.
uint16_t fake_ep_read_packet(uint8_t addr, void* buf, uint16_t len) {
    fake_endpoint& ep = endpoints[addr];
    if (!ep.rx_full) {
        return 0;
    }
    const uint16_t n = uint16_t(std::min<size_t>(len, ep.rx.size()));
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (n != 0) {
        memcpy(buf, ep.rx.data(), n);
    }
    // The packet is used up even if len was smaller than it; the rest cannot be read later.
    ep.rx_full = false;
    return n;
}
// Nothing to poll: the tests call the usbd_event functions directly, so each event happens exactly
// when the test says.
void fake_poll(qx::usbd_device*) {}

// Initialised by position, so the order must follow the members of usbd_driver.
const qx::usbd_driver fake_driver = {
    fake_init,         fake_set_address,     fake_ep_setup,       fake_ep_reset, fake_ep_stall_set,
    fake_ep_stall_get, fake_ep_write_packet, fake_ep_read_packet, fake_poll,
};

} // namespace

// What the console module needs from the rest of the firmware.
namespace qx {
std::string typed;
// Zero when masks and unmasks balance. An unmask too many wraps this unsigned counter to a huge
// value, so comparing with zero catches both kinds of mismatch.
unsigned irq_masked_depth = 0;
unsigned detaches = 0;
void user_input_store(char c) {
    typed += c;
}
void usb_cdcacm_irq_mask(void) {
    ++irq_masked_depth;
}
void usb_cdcacm_irq_unmask(void) {
    --irq_masked_depth;
}
// Only counts, so a test can tell whether and when the detach ran.
void usb_dfu_detach(usbd_device*, usb_setup_data*) {
    ++detaches;
}
} // namespace qx

namespace {

struct transfer_t {
    bool stalled = false;
    bytes data; // IN: the answer
};

class Usb : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fakes are globals that outlive a test, so they are cleared here, before the start,
        // so as not to wipe what the start and the reset set up. irq_masked_depth is not among
        // them and carries over.
        endpoints.clear();
        address_set = -1;
        set_address_calls = 0;
        qx::typed.clear();
        qx::detaches = 0;
        qx::usb_cdcacm_start(&fake_driver);
        qx::usbd_event_reset(dev());
    }
    // Reads usb_device at each call instead of keeping a copy, so it must be used after the start.
    qx::usbd_device* dev() { return qx::usb_device; }

    // The host takes the packet waiting on an IN endpoint (and acknowledges it).
    bytes take(uint8_t addr) {
        fake_endpoint& ep = endpoints[addr];
        EXPECT_TRUE(ep.busy);
        // Cleared before the event: the handler may write the next packet, which the fake would
        // refuse while busy.
        ep.busy = false;
        // Copied before the event, because a packet written by the handler is appended to sent and
        // would become the last one.
        const bytes packet = ep.sent.empty() ? bytes{} : ep.sent.back();
        qx::usbd_event_in(dev(), addr & 0x0F);
        return packet;
    }
    void receive(uint8_t addr, const bytes& packet) {
        endpoints[addr].rx = packet;
        endpoints[addr].rx_full = true;
        // On endpoint 0 the packet may be a SETUP or OUT data, and only the caller knows which, so
        // the caller raises the event itself.
        if (addr == 0) {
            return;
        }
        qx::usbd_event_out(dev(), addr);
    }

    // A whole control transfer as a host runs it: SETUP, the data stage, the status stage.
    transfer_t control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                       const bytes& out = {}) {
        transfer_t t;
        // A new SETUP ends an endpoint 0 stall. Without this, a refusal in one transfer would
        // block writes in the next and be reported again.
        endpoints[0x00].stalled = endpoints[0x80].stalled = false;
        // The eight SETUP bytes, 16-bit fields low byte first: value 0x0301 goes out as 0x01,
        // 0x03.
        receive(0, {type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
                    uint8_t(length), uint8_t(length >> 8)});
        qx::usbd_event_setup(dev());
        // A refusal counts only when both directions are stalled; one alone leaves the transfer
        // running and the checks below fail.
        auto stalled = [] { return endpoints[0x00].stalled && endpoints[0x80].stalled; };
        // Bit 7 of the type means device to host. With length 0 there is no data stage, so even an
        // IN request takes the other branch and ends with an IN status packet.
        if ((type & 0x80) && length != 0) {
            // IN data until a short packet or wLength; then our zero-length OUT status.
            while (!stalled() && endpoints[0x80].busy) {
                const bytes p = take(0x80);
                t.data.insert(t.data.end(), p.begin(), p.end());
                // An 85-byte answer to wLength 255 comes as 64 and 21, and the short packet ends
                // it. With wLength 64 the first packet is full but already reaches the length
                // asked for.
                if (p.size() < 64 || t.data.size() >= length) {
                    break;
                }
            }
            if (!stalled()) {
                receive(0, {});
                qx::usbd_event_out(dev(), 0);
            }
        } else {
            // Data goes out in packets of up to 64 bytes, 200 as 64, 64, 64 and 8, and stops at
            // the first stall, as a host would.
            for (size_t at = 0; at < out.size() && !stalled(); at += 64) {
                receive(0, bytes(out.begin() + long(at), out.begin() + long(std::min(out.size(), at + 64))));
                qx::usbd_event_out(dev(), 0);
            }
            if (!stalled()) {
                EXPECT_TRUE(endpoints[0x80].busy) << "no status stage";
                // EXPECT does not end the function, so this avoids a second failure from take()
                // when no packet is there.
                if (endpoints[0x80].busy) {
                    EXPECT_EQ(take(0x80), bytes{}) << "status stage with data";
                }
            }
        }
        t.stalled = stalled();
        return t;
    }

    // Enumerated and configured as a host would.
    void configure() {
        // ASSERT returns from this helper only; the calling test runs on, with the failure
        // recorded.
        ASSERT_FALSE(control(0x00, 0x05, 7, 0, 0).stalled);
        ASSERT_FALSE(control(0x00, 0x09, 1, 0, 0).stalled);
    }
    void open_port(uint16_t line_state = 3) { ASSERT_FALSE(control(0x21, 0x22, line_state, 0, 0).stalled); }
};

const bytes DEVICE_DESCRIPTOR = {0x12, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x40, 0x09,
                                 0x12, 0x58, 0x51, 0x00, 0x00, 0x01, 0x02, 0x03, 0x01};
// 85 bytes in all, more than one 64-byte packet, so reading it whole also tests the split.
const bytes CONFIGURATION_DESCRIPTOR = {
    0x09, 0x02, 0x55, 0x00, 0x03, 0x01, 0x00, 0x80, 0xFA, 0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x00,
    0x00, 0x05, 0x24, 0x00, 0x10, 0x01, 0x05, 0x24, 0x01, 0x00, 0x01, 0x04, 0x24, 0x02, 0x00, 0x05, 0x24,
    0x06, 0x00, 0x01, 0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0xFF, 0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00,
    0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x01, 0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x01, 0x09,
    0x04, 0x02, 0x00, 0x00, 0xFE, 0x01, 0x01, 0x04, 0x09, 0x21, 0x09, 0xC8, 0x00, 0x80, 0x00, 0x10, 0x01,
};

TEST_F(Usb, DescriptorsByteForByteAndCutAtWLength) {
    EXPECT_EQ(control(0x80, 0x06, 0x0100, 0, 64).data, DEVICE_DESCRIPTOR);
    // Lengths inside the first packet, exactly one packet, one byte into the second, the exact
    // size, and more than there is, where 255 must give 85.
    for (uint16_t length : {9, 40, 64, 65, 85, 255}) {
        const size_t n = std::min<size_t>(length, CONFIGURATION_DESCRIPTOR.size());
        EXPECT_EQ(control(0x80, 0x06, 0x0200, 0, length).data,
                  bytes(CONFIGURATION_DESCRIPTOR.begin(), CONFIGURATION_DESCRIPTOR.begin() + long(n)))
            << "wLength " << length;
    }
    EXPECT_EQ(control(0x80, 0x06, 0x0300, 0, 255).data, (bytes{4, 3, 0x09, 0x04}));
    const bytes manufacturer = control(0x80, 0x06, 0x0301, 0x0409, 255).data;
    // Two header bytes and eight characters of two bytes each make 18.
    EXPECT_EQ(manufacturer, (bytes{18, 3, 'O', 0, 's', 0, 't', 0, 'r', 0, 'e', 0, 'l', 0, 'l', 0, 'a', 0}));
}

TEST_F(Usb, SerialNumberIsVersionDateAndUniqueId) {
    // Each word is printed as eight hex digits with leading zeros, so 0x12 becomes 00000012.
    const uint32_t id[3] = {0x12, 0xABCDEF01, 0};
    EXPECT_STREQ(qx::usb_cdcacm_build_serial('A', id), "A_2018-08-11_00000012abcdef0100000000");
    const bytes s = control(0x80, 0x06, 0x0303, 0x0409, 255).data;
    // 13 characters of version and date plus 24 hex digits make 37, at two bytes each after the
    // header: 76 bytes, so this string also takes two packets.
    ASSERT_EQ(s.size(), 2u + 2 * 37);
    EXPECT_EQ(s[2], 'A');
    EXPECT_EQ(s[2 + 2 * 36], '0');
}

TEST_F(Usb, AddressAppliesOnlyAfterTheStatusStage) {
    // Run by hand because control() would complete the status stage and hide the moment in
    // between.
    receive(0, {0x00, 0x05, 9, 0, 0, 0, 0, 0});
    qx::usbd_event_setup(dev());
    // Counted after the SETUP, so calls made earlier, for instance during the reset, do not
    // matter; an address applied too soon would leave no call to count below.
    const unsigned before = set_address_calls;
    ASSERT_TRUE(endpoints[0x80].busy); // the status packet, still at the old address
    take(0x80);
    EXPECT_EQ(set_address_calls, before + 1);
    EXPECT_EQ(address_set, 9);
}

// Every kind of request the device does not have, or malformed: a STALL on both directions of
// endpoint 0, and nothing written beyond the 128-byte control buffer.
struct refused_t {
    const char* what;
    uint8_t type, request;
    uint16_t value, index, length;
};

TEST_F(Usb, RefusesMalformedAndAbsentWithAStall) {
    // Class requests are refused without a configuration, so configuring first makes each refusal
    // below come from the request itself.
    configure();
    // All cases run in turn on one device, so a refused request must also leave it able to judge
    // the next.
    const refused_t cases[] = {
        {"unknown descriptor type", 0x80, 0x06, 0x0900, 0, 64},
        {"device descriptor index 1", 0x80, 0x06, 0x0101, 0, 18},
        {"configuration index 1", 0x80, 0x06, 0x0201, 0, 9},
        {"string index 5", 0x80, 0x06, 0x0305, 0x0409, 255},
        {"GET_DESCRIPTOR as OUT", 0x00, 0x06, 0x0100, 0, 0},
        {"SET_DESCRIPTOR", 0x00, 0x07, 0x0100, 0, 0},
        {"SET_ADDRESS 128", 0x00, 0x05, 128, 0, 0},
        {"SET_ADDRESS with data", 0x00, 0x05, 3, 0, 4},
        {"SET_CONFIGURATION 2", 0x00, 0x09, 2, 0, 0},
        {"remote wake-up", 0x00, 0x03, 1, 0, 0},
        {"interface 3 GET_STATUS", 0x81, 0x00, 0, 3, 2},
        {"interface 0 alternate 1", 0x01, 0x0B, 1, 0, 0},
        {"interface feature", 0x01, 0x03, 0, 0, 0},
        {"endpoint 0x83 GET_STATUS", 0x82, 0x00, 0, 0x83, 2},
        {"endpoint 0x12 (bad address bits)", 0x82, 0x00, 0, 0x12, 2},
        {"halt on endpoint 0", 0x02, 0x03, 0, 0x00, 0},
        {"SYNCH_FRAME", 0x82, 0x0C, 0, 0x82, 2},
        {"recipient other", 0x83, 0x00, 0, 0, 2},
        {"reserved recipient 5", 0x85, 0x00, 0, 0, 2},
        {"vendor IN", 0xC0, 0x01, 0, 0, 64},
        {"class IN to absent interface 9", 0xA1, 0x01, 0, 9, 64},
        {"class IN to the data interface", 0xA1, 0x21, 0, 1, 7},
        {"GET_LINE_CODING", 0xA1, 0x21, 0, 0, 7},
        {"SET_LINE_CODING with 6 bytes", 0x21, 0x20, 0, 0, 6},
        {"SET_LINE_CODING as IN", 0xA1, 0x20, 0, 0, 7},
        {"DFU_GETSTATUS as OUT", 0x21, 0x03, 0, 2, 0},
        {"DFU_DETACH as IN", 0xA1, 0x00, 0, 2, 0},
        {"DFU_DNLOAD in runtime", 0x21, 0x01, 0, 2, 16},
        {"OUT longer than the buffer", 0x21, 0x20, 0, 0, 129},
        {"OUT of 64 KiB - 1", 0x21, 0x20, 0, 0, 0xFFFF},
    };
    for (const refused_t& c : cases) {
        // The cap of 200 still exceeds the 128-byte buffer, without building 65535 bytes for the
        // last case. control() stops sending once the device stalls.
        const bytes out((c.type & 0x80) ? 0 : std::min<uint16_t>(c.length, 200), 0xAA);
        EXPECT_TRUE(control(c.type, c.request, c.value, c.index, c.length, out).stalled) << c.what;
    }
    // The cases include a detach with the wrong direction, which must not run it.
    EXPECT_EQ(qx::detaches, 0u);
    // The next SETUP starts afresh.
    EXPECT_EQ(control(0x80, 0x06, 0x0100, 0, 18).data, DEVICE_DESCRIPTOR);
}

struct answered_t {
    const char* what;
    uint8_t type, request;
    uint16_t value, index, length;
    // Empty for requests that return no data; then only the absence of a stall and the status
    // stage are checked.
    bytes answer;
};

TEST_F(Usb, AnswersWhatItHas) {
    configure();
    const answered_t cases[] = {
        {"GET_CONFIGURATION", 0x80, 0x08, 0, 0, 1, {1}},
        {"GET_STATUS device", 0x80, 0x00, 0, 0, 2, {0, 0}},
        {"GET_STATUS device, 1 byte asked", 0x80, 0x00, 0, 0, 1, {0}},
        {"GET_STATUS interface 2", 0x81, 0x00, 0, 2, 2, {0, 0}},
        {"GET_INTERFACE 0", 0x81, 0x0A, 0, 0, 1, {0}},
        {"GET_STATUS endpoint 0x81", 0x82, 0x00, 0, 0x81, 2, {0, 0}},
        {"DFU_GETSTATUS", 0xA1, 0x03, 0, 2, 6, {0, 0, 0, 0, 0, 0}},
        {"DFU_GETSTATUS, 255 asked", 0xA1, 0x03, 0, 2, 255, {0, 0, 0, 0, 0, 0}},
        {"SET_LINE_CODING", 0x21, 0x20, 0, 0, 7, {}},
        {"SET_INTERFACE 1 alternate 0", 0x01, 0x0B, 0, 1, 0, {}},
        {"class OUT to the data interface", 0x21, 0x43, 0, 1, 0, {}},
        {"IN with wLength 0", 0x80, 0x06, 0x0100, 0, 0, {}},
    };
    for (const answered_t& c : cases) {
        // OUT requests get exactly the wLength bytes they announce, all zero; IN requests send
        // none.
        const bytes out((c.type & 0x80) ? 0 : c.length, 0x00);
        const transfer_t t = control(c.type, c.request, c.value, c.index, c.length, out);
        EXPECT_FALSE(t.stalled) << c.what;
        EXPECT_EQ(t.data, c.answer) << c.what;
    }
    // Halting an endpoint shows in its status; clearing it resumes it.
    EXPECT_FALSE(control(0x02, 0x03, 0, 0x82, 0).stalled);
    // Bit 0 of the endpoint status is the halt flag, low byte first.
    EXPECT_EQ(control(0x82, 0x00, 0, 0x82, 2).data, (bytes{1, 0}));
    EXPECT_FALSE(control(0x02, 0x01, 0, 0x82, 0).stalled);
    EXPECT_EQ(control(0x82, 0x00, 0, 0x82, 2).data, (bytes{0, 0}));
}

TEST_F(Usb, ClassRequestsNeedAConfiguration) {
    EXPECT_TRUE(control(0xA1, 0x03, 0, 2, 6).stalled);
    configure();
    EXPECT_FALSE(control(0xA1, 0x03, 0, 2, 6).stalled);
    EXPECT_FALSE(control(0x00, 0x09, 0, 0, 0).stalled); // unconfigured again
    EXPECT_TRUE(control(0xA1, 0x03, 0, 2, 6).stalled);
}

TEST_F(Usb, DfuDetachRunsOnlyAfterTheStatusStage) {
    configure();
    // Run by hand, like the address test, to look between SETUP and status: the host must get its
    // acknowledgement before the device detaches.
    receive(0, {0x21, 0x00, 200, 0, 2, 0, 0, 0});
    qx::usbd_event_setup(dev());
    EXPECT_EQ(qx::detaches, 0u);
    ASSERT_TRUE(endpoints[0x80].busy);
    take(0x80);
    EXPECT_EQ(qx::detaches, 1u);
}

TEST_F(Usb, OpeningThePortSendsSerialStateThenTheLast256Characters) {
    configure();
    std::string printed;
    for (int i = 0; i < 300; ++i) {
        // Runs from '!' to 'z' and repeats every 90 characters. 256 is no multiple of 90, so
        // output that is off by a whole ring would not match.
        const char c = char('!' + i % 90);
        printed += c;
        qx::usb_cdcacm_putchar(c);
    }
    EXPECT_EQ(qx::irq_masked_depth, 0u);
    EXPECT_TRUE(endpoints[0x82].sent.empty()) << "nothing before the port is opened";
    open_port(0x0003);
    ASSERT_EQ(endpoints[0x81].sent.size(), 1u);
    EXPECT_EQ(endpoints[0x81].sent[0], (bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x03, 0}));
    EXPECT_TRUE(endpoints[0x82].sent.empty()) << "not before the notification is read";
    take(0x81);
    std::string received;
    std::vector<size_t> sizes;
    while (endpoints[0x82].busy) {
        const bytes p = take(0x82);
        sizes.push_back(p.size());
        received.append(p.begin(), p.end());
    }
    // 300 characters into a ring of 256 lose the first 44, so the output begins with character 44,
    // an 'M'.
    EXPECT_EQ(received, printed.substr(300 - 256));
    // The ring's contiguous parts, never more than a packet: 44..107, 108..171, 172..235, 236..255, 0..43.
    EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 64, 20, 44}));
    // Later output follows at once.
    qx::usb_cdcacm_putchar('z');
    ASSERT_TRUE(endpoints[0x82].busy);
    EXPECT_EQ(take(0x82), bytes{'z'});
}

TEST_F(Usb, LineStateZeroDoesNotOpenThePort) {
    configure();
    qx::usb_cdcacm_putchar('a');
    open_port(0);
    // The notification is sent for state 0 too, but reading it must not release the waiting 'a'.
    take(0x81);
    EXPECT_TRUE(endpoints[0x82].sent.empty());
    // A second line state while the first notification is unread goes out when it is.
    open_port(0x0002);
    open_port(0x0001);
    // One for state 0 and one for state 2; state 1 is held back because the endpoint is still
    // busy.
    EXPECT_EQ(endpoints[0x81].sent.size(), 2u);
    take(0x81);
    ASSERT_EQ(endpoints[0x81].sent.size(), 3u);
    // Byte 8, after the eight-byte header, carries the line state: the latest one must arrive, not
    // a repeat of state 2.
    EXPECT_EQ(endpoints[0x81].sent[2][8], 0x01);
    ASSERT_TRUE(endpoints[0x82].busy);
    EXPECT_EQ(take(0x82), bytes{'a'});
}

TEST_F(Usb, AHostThatStopsReadingLosesOnlyTheOldestCharacters) {
    configure();
    open_port();
    take(0x81);
    qx::usb_cdcacm_putchar('x'); // in flight, never read
    std::string printed;
    for (int i = 0; i < 1000; ++i) {
        printed += char('a' + i % 26);
        qx::usb_cdcacm_putchar(printed.back());
    }
    std::string received;
    // Collects the 'x' and leaves it out of received; the handler then starts sending what the
    // ring holds.
    take(0x82);
    while (endpoints[0x82].busy) {
        const bytes p = take(0x82);
        received.append(p.begin(), p.end());
    }
    // Characters 744 to 999 remain. Writing past a full ring drops the oldest instead of waiting
    // for the host.
    EXPECT_EQ(received, printed.substr(1000 - 256));
}

TEST_F(Usb, AReconfigurationRestartsAnInterruptedTransfer) {
    configure();
    open_port();
    take(0x81);
    qx::usb_cdcacm_putchar('x'); // in flight when the bus is reset
    qx::usbd_event_reset(dev());
    qx::usb_cdcacm_putchar('y');
    configure();
    // The port is not opened again. This character restarts the output, and 'y', stored while
    // unconfigured, goes in the same packet; the 'x' lost with the reset is not repeated.
    qx::usb_cdcacm_putchar('z');
    ASSERT_TRUE(endpoints[0x82].busy);
    EXPECT_EQ(take(0x82), (bytes{'y', 'z'}));
}

TEST_F(Usb, TypedBytesReachTheInputQueueInOrder) {
    configure();
    // The port has not been opened here: input needs only the configuration.
    receive(0x02, {'h', 'e', 'l', 'p', '\r'});
    EXPECT_EQ(qx::typed, "help\r");
}

} // namespace
