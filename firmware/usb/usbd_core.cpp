// The device record, its registrations, the endpoint operations and the events from the driver.
#include <cstring>

#include "usb/usbd_private.hpp"

namespace qx {

// One device: the adapter has one USB port.
static usbd_device usbd_the_device;

// Gives the index into ep_callback and ep_open: 0x82 yields 1 (IN), 0x02 yields 0 (OUT).
static uint8_t ep_direction(uint8_t addr) {
    return (addr & USB_ENDPOINT_IN) ? 1 : 0;
}

// Fills the one static record and returns it, so a second call wipes what the first set up. Only
// the pointers are stored: descriptors, strings and control buffer must stay valid for as long as
// the device is used.
usbd_device* usbd_init(const usbd_driver* driver, const usb_device_descriptor* dev,
                       const usb_config_descriptor* conf, const char* const* strings, int num_strings,
                       uint8_t* control_buffer, uint16_t control_buffer_size) {
    usbd_device* usbd_dev = &usbd_the_device;
    memset(usbd_dev, 0, sizeof(*usbd_dev));
    usbd_dev->driver = driver;
    usbd_dev->desc = dev;
    usbd_dev->config = conf;
    usbd_dev->strings = strings;
    // The count is kept in a byte, so it is clamped first: 300 becomes 255 and -1 becomes 0, where
    // a bare cast would turn 256 into 0.
    usbd_dev->num_strings = uint8_t(num_strings < 0 ? 0 : (num_strings > 255 ? 255 : num_strings));
    usbd_dev->ctrl_buf = control_buffer;
    usbd_dev->ctrl_buf_len = control_buffer_size;
    usbd_control_reset(usbd_dev);
    // Comes last: the peripheral joins the bus here, with the record and the control state already
    // in place.
    driver->init();
    return usbd_dev;
}

void usbd_poll(usbd_device* usbd_dev) {
    if (usbd_dev == nullptr) {
        return;
    }
    usbd_dev->driver->poll(usbd_dev);
}

// Registering the same callback again succeeds without taking a second slot. These registrations
// survive a bus reset and a change of configuration, because it is through them that the classes
// set themselves up again. False means that other callbacks hold every slot.
bool usbd_register_set_config_callback(usbd_device* usbd_dev, usbd_set_config_callback callback) {
    for (auto& slot : usbd_dev->set_config_callback) {
        if (slot == callback) {
            return true;
        }
        if (slot == nullptr) {
            slot = callback;
            return true;
        }
    }
    return false;
}

// A request matches when bmRequestType & type_mask equals type: with type 0x20 and mask 0x60, 0xA1
// matches and 0x80 does not. Slots fill from the front and are tried in that order. A bus reset
// and SET_CONFIGURATION both empty the table, so a class has to register again each time it is
// configured.
bool usbd_register_control_callback(usbd_device* usbd_dev, uint8_t type, uint8_t type_mask,
                                    usbd_control_callback callback) {
    for (auto& slot : usbd_dev->user_control) {
        if (slot.cb == nullptr) {
            slot.type = type;
            slot.type_mask = type_mask;
            slot.cb = callback;
            return true;
        }
    }
    return false;
}

void usbd_ep_setup(usbd_device* usbd_dev, uint8_t addr, uint8_t type, uint16_t max_size,
                   usbd_endpoint_callback callback) {
    const uint8_t n = addr & USB_ENDPOINT_NUMBER;
    // Endpoint 0 is the stack's own; the peripheral has 8 endpoint registers; isochronous
    // endpoints are not supported by this stack.
    if (n == 0 || n >= USBD_ENDPOINTS || type == USB_ENDPOINT_ATTR_ISOCHRONOUS ||
        type == USB_ENDPOINT_ATTR_CONTROL) {
        return;
    }
    const uint8_t dir = ep_direction(addr);
    usbd_dev->driver->ep_setup(addr, type, max_size);
    usbd_dev->ep_callback[n][dir] = callback;
    // Marks the one direction just opened: 0x83 sets bit 3 (0x08) in ep_open[1]. The bit is set
    // even when the callback is null; the endpoint then works, but its events are dropped.
    usbd_dev->ep_open[dir] |= uint8_t(1u << n);
}

// Endpoint 0 never has a bit in ep_open, so it is answered as open by its number alone.
static bool ep_is_open(const usbd_device* usbd_dev, uint8_t addr) {
    const uint8_t n = addr & USB_ENDPOINT_NUMBER;
    if (n >= USBD_ENDPOINTS) {
        return false;
    }
    return n == 0 || (usbd_dev->ep_open[ep_direction(addr)] & (1u << n)) != 0;
}

// The IN bit is forced, so 2 and 0x82 mean the same endpoint here. A closed endpoint gives 0 and
// the driver is not called.
uint16_t usbd_ep_write_packet(usbd_device* usbd_dev, uint8_t addr, const void* buf, uint16_t len) {
    if (usbd_dev == nullptr || !ep_is_open(usbd_dev, addr | USB_ENDPOINT_IN)) {
        return 0;
    }
    return usbd_dev->driver->ep_write_packet(addr | USB_ENDPOINT_IN, buf, len);
}

uint16_t usbd_ep_read_packet(usbd_device* usbd_dev, uint8_t addr, void* buf, uint16_t len) {
    if (usbd_dev == nullptr || !ep_is_open(usbd_dev, addr & ~USB_ENDPOINT_IN)) {
        return 0;
    }
    return usbd_dev->driver->ep_read_packet(addr & ~USB_ENDPOINT_IN, buf, len);
}

// The address is used as it stands, so 0x02 and 0x82 are stalled separately.
void usbd_ep_stall_set(usbd_device* usbd_dev, uint8_t addr, bool stall) {
    if (usbd_dev == nullptr || !ep_is_open(usbd_dev, addr)) {
        return;
    }
    usbd_dev->driver->ep_stall_set(addr, stall);
}

bool usbd_ep_stall_get(usbd_device* usbd_dev, uint8_t addr) {
    if (usbd_dev == nullptr || !ep_is_open(usbd_dev, addr)) {
        return false;
    }
    return usbd_dev->driver->ep_stall_get(addr);
}

// --- events -------------------------------------------------------------------------------------------

void usbd_event_reset(usbd_device* usbd_dev) {
    // A bus reset returns the device to the default state: address 0, not configured, only the
    // control endpoint, and no class registrations.
    usbd_dev->current_address = 0;
    usbd_dev->current_config = 0;
    usbd_dev->suspended = false;
    // set_config_callback is left out on purpose: it is what lets the classes open their endpoints
    // again once the host configures the device.
    memset(usbd_dev->user_control, 0, sizeof(usbd_dev->user_control));
    memset(usbd_dev->ep_callback, 0, sizeof(usbd_dev->ep_callback));
    usbd_dev->ep_open[0] = 0;
    usbd_dev->ep_open[1] = 0;
    usbd_dev->driver->ep_reset();
    usbd_dev->driver->ep_setup(0x00, USB_ENDPOINT_ATTR_CONTROL, usbd_dev->desc->bMaxPacketSize0);
    usbd_dev->driver->set_address(0);
    // Drops a transfer the reset cut short, along with its pending completion, so that an old
    // SET_ADDRESS cannot take effect later.
    usbd_control_reset(usbd_dev);
}

void usbd_event_setup(usbd_device* usbd_dev) {
    usbd_control_setup(usbd_dev);
}

void usbd_event_out(usbd_device* usbd_dev, uint8_t ep) {
    const uint8_t n = ep & USB_ENDPOINT_NUMBER;
    if (n == 0) {
        usbd_control_out(usbd_dev);
        return;
    }
    if (n < USBD_ENDPOINTS && usbd_dev->ep_callback[n][0] != nullptr) {
        usbd_dev->ep_callback[n][0](usbd_dev, n);
    }
}

// The callback receives the full address with the IN bit, 0x82 for endpoint 2, while the OUT
// callback above receives the bare number.
void usbd_event_in(usbd_device* usbd_dev, uint8_t ep) {
    const uint8_t n = ep & USB_ENDPOINT_NUMBER;
    if (n == 0) {
        usbd_control_in(usbd_dev);
        return;
    }
    if (n < USBD_ENDPOINTS && usbd_dev->ep_callback[n][1] != nullptr) {
        usbd_dev->ep_callback[n][1](usbd_dev, uint8_t(n | USB_ENDPOINT_IN));
    }
}

void usbd_event_suspend(usbd_device* usbd_dev) {
    usbd_dev->suspended = true;
}

void usbd_event_resume(usbd_device* usbd_dev) {
    usbd_dev->suspended = false;
}

} // namespace qx
