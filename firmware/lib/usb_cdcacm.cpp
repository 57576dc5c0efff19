// The USB console's protocol side: descriptors and strings, the serial number, the CDC and DFU
// class requests, the endpoint callbacks and the transmit ring shared with the USB interrupt.
#include "lib/usb_cdcacm.hpp"

#include <cstring>

#include "firmware_date.hpp"
#include "global.hpp"
#include "lib/print.hpp"
#include "lib/usb_cdcacm_internal.hpp"

namespace qx {

namespace {

constexpr uint8_t USB_CDC_SUBCLASS_ACM = 0x02;
constexpr uint8_t USB_DFU_SUBCLASS = 0x01;
constexpr uint8_t USB_DFU_PROTOCOL_RUNTIME = 0x01;

// CDC class requests and notifications.
constexpr uint8_t USB_CDC_REQ_SET_LINE_CODING = 0x20;
constexpr uint8_t USB_CDC_REQ_SET_CONTROL_LINE_STATE = 0x22;
constexpr uint8_t USB_CDC_NOTIFY_SERIAL_STATE = 0x20;
// DFU class requests.
constexpr uint8_t USB_DFU_REQ_DETACH = 0x00;
constexpr uint8_t USB_DFU_REQ_GETSTATUS = 0x03;

constexpr uint16_t USB_CDCACM_COMM_INTERFACE = 0;
constexpr uint16_t USB_DFU_INTERFACE = 2;

constexpr uint8_t USB_CDCACM_NOTIFY_EP = 0x81;
constexpr uint8_t USB_CDCACM_DATA_OUT_EP = 0x02;
constexpr uint8_t USB_CDCACM_DATA_IN_EP = 0x82;
constexpr uint16_t USB_CDCACM_PACKET = 64;

constexpr uint16_t TX_SIZE = 256;

} // namespace

const usb_device_descriptor usb_cdcacm_device_descriptor = {
    .bLength = USB_DT_DEVICE_SIZE,
    .bDescriptorType = USB_DT_DEVICE,
    .bcdUSB = 0x0200,
    .bDeviceClass = USB_CLASS_CDC,
    .bDeviceSubClass = 0,
    .bDeviceProtocol = 0,
    .bMaxPacketSize0 = 64,
    .idVendor = 0x1209,
    .idProduct = 0x5158,
    .bcdDevice = 0x0000,
    .iManufacturer = 1,
    .iProduct = 2,
    .iSerialNumber = 3,
    .bNumConfigurations = 1,
};

// The interrupt endpoint only carries SERIAL_STATE notifications, rarely: polled every 255 ms.
static const usb_endpoint_descriptor usb_cdcacm_communication_endpoints[] = {{
    .bLength = USB_DT_ENDPOINT_SIZE,
    .bDescriptorType = USB_DT_ENDPOINT,
    .bEndpointAddress = USB_CDCACM_NOTIFY_EP,
    .bmAttributes = USB_ENDPOINT_ATTR_INTERRUPT,
    .wMaxPacketSize = 16,
    .bInterval = 255,
    .extra = nullptr,
    .extralen = 0,
}};

static const usb_endpoint_descriptor usb_cdcacm_data_endpoints[] = {
    {
        .bLength = USB_DT_ENDPOINT_SIZE,
        .bDescriptorType = USB_DT_ENDPOINT,
        .bEndpointAddress = USB_CDCACM_DATA_OUT_EP,
        .bmAttributes = USB_ENDPOINT_ATTR_BULK,
        .wMaxPacketSize = USB_CDCACM_PACKET,
        .bInterval = 1,
        .extra = nullptr,
        .extralen = 0,
    },
    {
        .bLength = USB_DT_ENDPOINT_SIZE,
        .bDescriptorType = USB_DT_ENDPOINT,
        .bEndpointAddress = USB_CDCACM_DATA_IN_EP,
        .bmAttributes = USB_ENDPOINT_ATTR_BULK,
        .wMaxPacketSize = USB_CDCACM_PACKET,
        .bInterval = 1,
        .extra = nullptr,
        .extralen = 0,
    },
};

// Header (CDC 1.10), call management (none, data on interface 1), abstract control management
// (no optional requests), union (control 0, subordinate 1).
static const uint8_t usb_cdcacm_functional_descriptors[] = {
    0x05, 0x24, 0x00, 0x10, 0x01, //
    0x05, 0x24, 0x01, 0x00, 0x01, //
    0x04, 0x24, 0x02, 0x00,       //
    0x05, 0x24, 0x06, 0x00, 0x01,
};
static_assert(sizeof(usb_cdcacm_functional_descriptors) == 19);

// Will detach, can download; detach time-out 200 ms; transfer size 128; DFU 1.1.
static const uint8_t usb_dfu_functional[] = {0x09, 0x21, 0x09, 0xC8, 0x00, 0x80, 0x00, 0x10, 0x01};

static const usb_interface_descriptor usb_cdcacm_communication_interface[] = {{
    .bLength = USB_DT_INTERFACE_SIZE,
    .bDescriptorType = USB_DT_INTERFACE,
    .bInterfaceNumber = 0,
    .bAlternateSetting = 0,
    .bNumEndpoints = 1,
    .bInterfaceClass = USB_CLASS_CDC,
    .bInterfaceSubClass = USB_CDC_SUBCLASS_ACM,
    .bInterfaceProtocol = 0,
    .iInterface = 0,
    .endpoint = usb_cdcacm_communication_endpoints,
    .extra = usb_cdcacm_functional_descriptors,
    .extralen = sizeof(usb_cdcacm_functional_descriptors),
}};

static const usb_interface_descriptor usb_cdcacm_data_interface[] = {{
    .bLength = USB_DT_INTERFACE_SIZE,
    .bDescriptorType = USB_DT_INTERFACE,
    .bInterfaceNumber = 1,
    .bAlternateSetting = 0,
    .bNumEndpoints = 2,
    .bInterfaceClass = USB_CLASS_DATA,
    .bInterfaceSubClass = 0,
    .bInterfaceProtocol = 0,
    .iInterface = 0,
    .endpoint = usb_cdcacm_data_endpoints,
    .extra = nullptr,
    .extralen = 0,
}};

static const usb_interface_descriptor usb_dfu_interface[] = {{
    .bLength = USB_DT_INTERFACE_SIZE,
    .bDescriptorType = USB_DT_INTERFACE,
    .bInterfaceNumber = 2,
    .bAlternateSetting = 0,
    .bNumEndpoints = 0,
    .bInterfaceClass = USB_CLASS_APPLICATION,
    .bInterfaceSubClass = USB_DFU_SUBCLASS,
    .bInterfaceProtocol = USB_DFU_PROTOCOL_RUNTIME,
    .iInterface = 4,
    .endpoint = nullptr,
    .extra = usb_dfu_functional,
    .extralen = sizeof(usb_dfu_functional),
}};

static const usb_interface usb_cdcacm_interfaces[] = {
    {.num_altsetting = 1, .altsetting = usb_cdcacm_communication_interface},
    {.num_altsetting = 1, .altsetting = usb_cdcacm_data_interface},
    {.num_altsetting = 1, .altsetting = usb_dfu_interface},
};

const usb_config_descriptor usb_cdcacm_configuration_descriptor = {
    .bLength = USB_DT_CONFIGURATION_SIZE,
    .bDescriptorType = USB_DT_CONFIGURATION,
    .wTotalLength = 0,
    .bNumInterfaces = 3,
    .bConfigurationValue = 1,
    .iConfiguration = 0,
    .bmAttributes = USB_CONFIG_ATTR_DEFAULT,
    .bMaxPower = 250,
    .interface = usb_cdcacm_interfaces,
};

static char serial[46];

const char* usb_strings[4] = {
    "Ostrella",
    "Quorvex multi-protocol debugging adapter",
    serial,
    "DFU bootloader (runtime mode)",
};

usbd_device* usb_device = nullptr;
static uint8_t usbd_control_buffer[128];

static uint8_t tx_buffer[TX_SIZE];
static volatile uint16_t tx_i = 0;
static volatile uint16_t tx_used = 0;
static volatile bool tx_lock = false;
// An IN transfer on the data endpoint is in flight. Module-wide rather than the transmit
// routine's own, so that a new configuration (after a bus reset the endpoint starts empty) can
// clear it: a flag left set would wait for a completion that never comes.
static volatile bool usb_tx_ongoing = false;
static volatile bool usb_cdcacm_connecting = false;
static volatile bool first_connection = false;
// The last SERIAL_STATE could not be queued (the previous one was still unread); it goes out
// when the host picks that one up, so the host ends up with the latest line state.
static volatile bool serial_state_pending = false;
static volatile uint8_t serial_state = 0;

const char* usb_cdcacm_build_serial(char version, const uint32_t unique_id[3]) {
    snprintf(serial, sizeof(serial), "%c_%04u-%02u-%02u_%08x%08x%08x", version, uint32_t(FIRMWARE_YEAR),
             uint32_t(FIRMWARE_MONTH), uint32_t(FIRMWARE_DAY), unique_id[0], unique_id[1], unique_id[2]);
    usb_strings[2] = serial;
    return serial;
}

uint16_t usb_cdcacm_tx_pending(void) {
    return uint16_t(tx_used + (usb_tx_ongoing ? 1 : 0));
}

bool usb_cdcacm_first_connection(void) {
    return first_connection;
}

// The transmit routine: with `usbd_dev` when the data endpoint's last packet has been taken by the
// host, null when called directly to start a transfer. Returns true when it gave the endpoint a
// packet.
static bool usb_cdcacm_transmit(usbd_device* usbd_dev) {
    if (usbd_dev == nullptr && usb_tx_ongoing) {
        return false; // the completion of the packet in flight continues
    }
    if (tx_used == 0 || !first_connection) {
        usb_tx_ongoing = false;
        return false;
    }
    if (tx_lock) {
        // The main loop is in the middle of queueing: never wait for it here. The endpoint is
        // left idle instead, and the main loop, which always runs this routine right after
        // releasing the lock, starts the next packet itself. (No zero-length packet to come back
        // on: a host would see an empty read for every such collision.)
        usb_tx_ongoing = false;
        return false;
    }
    tx_lock = true;
    usb_tx_ongoing = true;
    uint16_t n = tx_used;
    if (n > USB_CDCACM_PACKET) {
        n = USB_CDCACM_PACKET;
    }
    if (n > TX_SIZE - tx_i) {
        n = uint16_t(TX_SIZE - tx_i); // the contiguous part only: no copy
    }
    const uint16_t accepted = usbd_ep_write_packet(usb_device, USB_CDCACM_DATA_IN_EP, &tx_buffer[tx_i], n);
    tx_i = uint16_t((tx_i + accepted) % TX_SIZE);
    tx_used = uint16_t(tx_used - accepted);
    tx_lock = false;
    return true;
}

static void usb_cdcacm_data_tx_cb(usbd_device* usbd_dev, uint8_t) {
    usb_cdcacm_transmit(usbd_dev);
}

static void usb_cdcacm_data_rx_cb(usbd_device* usbd_dev, uint8_t) {
    uint8_t buf[USB_CDCACM_PACKET];
    memset(buf, 0, sizeof(buf));
    const uint16_t n = usbd_ep_read_packet(usbd_dev, USB_CDCACM_DATA_OUT_EP, buf, sizeof(buf));
    for (uint16_t i = 0; i < n; ++i) {
        user_input_store(char(buf[i]));
    }
}

// DCD (bit 0) and DSR (bit 1) as the host's DTR and RTS: the port looks connected once opened.
static bool usb_cdcacm_send_serial_state(usbd_device* usbd_dev) {
    const uint8_t notification[10] = {
        0xA1, USB_CDC_NOTIFY_SERIAL_STATE, 0, 0, uint8_t(USB_CDCACM_COMM_INTERFACE), 0, 2, 0, serial_state, 0,
    };
    return usbd_ep_write_packet(usbd_dev, USB_CDCACM_NOTIFY_EP, notification, sizeof(notification)) != 0;
}

static void usb_cdcacm_communication_cb(usbd_device* usbd_dev, uint8_t) {
    if (serial_state_pending) {
        serial_state_pending = !usb_cdcacm_send_serial_state(usbd_dev);
    }
    first_connection = first_connection || usb_cdcacm_connecting;
    if (tx_used != 0 && first_connection) {
        usb_cdcacm_transmit(nullptr);
    }
}

static usbd_request_return_codes usb_cdcacm_control_request(usbd_device* usbd_dev, usb_setup_data* req,
                                                            uint8_t** buf, uint16_t* len,
                                                            usbd_control_complete_callback* complete) {
    const bool in = (req->bmRequestType & USB_REQ_TYPE_DIRECTION) == USB_REQ_TYPE_IN;
    switch (req->wIndex) {
    case USB_DFU_INTERFACE:
        if (req->bRequest == USB_DFU_REQ_DETACH && !in) {
            *complete = usb_dfu_detach;
            return USBD_REQ_HANDLED;
        }
        if (req->bRequest == USB_DFU_REQ_GETSTATUS && in) {
            // OK, poll time-out 0, appIDLE, no status string.
            memset(*buf, 0, 6);
            *len = *len < 6 ? *len : 6;
            return USBD_REQ_HANDLED;
        }
        return USBD_REQ_NOTSUPP;
    case USB_CDCACM_COMM_INTERFACE:
        if (req->bRequest == USB_CDC_REQ_SET_LINE_CODING && !in) {
            // The console's framing does not depend on the line coding: accepted, not applied.
            return *len >= 7 ? USBD_REQ_HANDLED : USBD_REQ_NOTSUPP;
        }
        if (req->bRequest == USB_CDC_REQ_SET_CONTROL_LINE_STATE && !in) {
            usb_cdcacm_connecting = req->wValue != 0;
            serial_state = uint8_t(req->wValue & 0x3);
            serial_state_pending = !usb_cdcacm_send_serial_state(usbd_dev);
            return USBD_REQ_HANDLED;
        }
        return USBD_REQ_NOTSUPP;
    default:
        // Nothing to do; but an IN request would send whatever the buffer last held, so it has
        // no answer to give and is refused.
        return in ? USBD_REQ_NOTSUPP : USBD_REQ_HANDLED;
    }
}

static void usb_cdcacm_set_config(usbd_device* usbd_dev, uint16_t) {
    // The endpoints start empty: nothing is in flight and no notification waits.
    usb_tx_ongoing = false;
    serial_state_pending = false;
    usbd_ep_setup(usbd_dev, USB_CDCACM_NOTIFY_EP, USB_ENDPOINT_ATTR_INTERRUPT, 16,
                  usb_cdcacm_communication_cb);
    usbd_ep_setup(usbd_dev, USB_CDCACM_DATA_OUT_EP, USB_ENDPOINT_ATTR_BULK, USB_CDCACM_PACKET,
                  usb_cdcacm_data_rx_cb);
    usbd_ep_setup(usbd_dev, USB_CDCACM_DATA_IN_EP, USB_ENDPOINT_ATTR_BULK, USB_CDCACM_PACKET,
                  usb_cdcacm_data_tx_cb);
    usbd_register_control_callback(usbd_dev, USB_REQ_TYPE_CLASS | USB_REQ_TYPE_INTERFACE,
                                   USB_REQ_TYPE_TYPE | USB_REQ_TYPE_RECIPIENT, usb_cdcacm_control_request);
}

void usb_cdcacm_start(const usbd_driver* driver) {
    tx_i = 0;
    tx_used = 0;
    tx_lock = false;
    usb_tx_ongoing = false;
    usb_cdcacm_connecting = false;
    first_connection = false;
    serial_state_pending = false;
    usb_device = usbd_init(driver, &usb_cdcacm_device_descriptor, &usb_cdcacm_configuration_descriptor,
                           usb_strings, 4, usbd_control_buffer, sizeof(usbd_control_buffer));
    usbd_register_set_config_callback(usb_device, usb_cdcacm_set_config);
}

void usb_cdcacm_putchar(char c) {
    if (usb_device == nullptr) {
        return;
    }
    while (tx_lock) {
    }
    tx_lock = true;
    if (tx_used >= TX_SIZE) {
        tx_i = uint16_t((tx_i + 1) % TX_SIZE);
        tx_used = uint16_t(tx_used - 1);
    }
    tx_buffer[(tx_i + tx_used) % TX_SIZE] = uint8_t(c);
    tx_used = uint16_t(tx_used + 1);
    tx_lock = false;
    // The stack is the interrupt's: drive it from here only with that interrupt masked. A packet
    // just handed over is followed by one poll, so that pending USB events are served at once.
    // (The completion path does not poll: it already runs inside the poll.)
    usb_cdcacm_irq_mask();
    if (usb_cdcacm_transmit(nullptr)) {
        usbd_poll(usb_device);
    }
    usb_cdcacm_irq_unmask();
}

} // namespace qx
