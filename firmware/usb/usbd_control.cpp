// Control transfers on endpoint 0: the SETUP stage, the data stage in either direction and the
// status stage, with the request handed to the class callbacks and then to the standard requests.
//
// A refused or malformed request stalls both directions of endpoint 0; the next SETUP, which the
// peripheral accepts whatever the endpoint's state, starts afresh.
#include <cstring>

#include "usb/usbd_private.hpp"

namespace qx {

static uint16_t ep0_size(const usbd_device* usbd_dev) {
    return usbd_dev->desc->bMaxPacketSize0;
}

static void control_stall(usbd_device* usbd_dev) {
    usbd_dev->driver->ep_stall_set(0x00, true);
    usbd_dev->driver->ep_stall_set(0x80, true);
    usbd_dev->control.state = USBD_CONTROL_STALLED;
    usbd_dev->control.complete = nullptr;
}

void usbd_control_reset(usbd_device* usbd_dev) {
    memset(&usbd_dev->control, 0, sizeof(usbd_dev->control));
    usbd_dev->control.state = USBD_CONTROL_IDLE;
}

// The next packet of the answer; the last one is short, or a zero-length packet follows a full one
// when the answer ends before the host's wLength (otherwise the host would wait for more).
static void control_send_chunk(usbd_device* usbd_dev) {
    usbd_control_transfer& c = usbd_dev->control;
    const uint16_t max = ep0_size(usbd_dev);
    const uint16_t n = c.remaining < max ? c.remaining : max;
    usbd_dev->driver->ep_write_packet(0x80, c.data, n);
    c.data += n;
    c.remaining = uint16_t(c.remaining - n);
    if (c.remaining == 0 && !(c.zlp && n == max)) {
        c.state = USBD_CONTROL_LAST_DATA_IN;
    } else {
        c.state = USBD_CONTROL_DATA_IN;
    }
}

static usbd_request_return_codes control_dispatch(usbd_device* usbd_dev, uint8_t** buf, uint16_t* len) {
    usbd_control_transfer& c = usbd_dev->control;
    for (const auto& user : usbd_dev->user_control) {
        if (user.cb == nullptr) {
            break;
        }
        if ((c.req.bmRequestType & user.type_mask) != user.type) {
            continue;
        }
        const usbd_request_return_codes result = user.cb(usbd_dev, &c.req, buf, len, &c.complete);
        if (result != USBD_REQ_NEXT_CALLBACK) {
            return result;
        }
        // A callback that passes must leave the buffer to the next one as it found it.
        *buf = usbd_dev->ctrl_buf;
        c.complete = nullptr;
    }
    if ((c.req.bmRequestType & USB_REQ_TYPE_TYPE) != USB_REQ_TYPE_STANDARD) {
        return USBD_REQ_NOTSUPP;
    }
    return usbd_standard_request(usbd_dev, &c.req, buf, len, &c.complete);
}

// The request is complete (OUT: with its data); answer it.
static void control_request(usbd_device* usbd_dev) {
    usbd_control_transfer& c = usbd_dev->control;
    uint8_t* buf = usbd_dev->ctrl_buf;
    const bool in = (c.req.bmRequestType & USB_REQ_TYPE_DIRECTION) == USB_REQ_TYPE_IN;
    uint16_t len = in ? c.req.wLength : c.received;
    if (in && len > usbd_dev->ctrl_buf_len) {
        // Whatever the host asks for, an answer built in the buffer never exceeds the buffer.
        len = usbd_dev->ctrl_buf_len;
    }
    if (control_dispatch(usbd_dev, &buf, &len) != USBD_REQ_HANDLED) {
        control_stall(usbd_dev);
        return;
    }
    if (in && c.req.wLength != 0) {
        if (len > c.req.wLength) {
            len = c.req.wLength;
        }
        c.data = buf;
        c.remaining = len;
        c.zlp = len < c.req.wLength && (len % ep0_size(usbd_dev)) == 0;
        control_send_chunk(usbd_dev);
        return;
    }
    // OUT, or no data stage at all (wLength 0, whatever the direction bit says): the status stage
    // is our zero-length IN packet.
    usbd_dev->driver->ep_write_packet(0x80, nullptr, 0);
    c.state = USBD_CONTROL_STATUS_IN;
}

void usbd_control_setup(usbd_device* usbd_dev) {
    usbd_control_transfer& c = usbd_dev->control;
    uint8_t raw[8];
    const uint16_t n = usbd_dev->driver->ep_read_packet(0x00, raw, sizeof(raw));
    usbd_control_reset(usbd_dev);
    if (n != sizeof(raw)) {
        control_stall(usbd_dev);
        return;
    }
    c.req.bmRequestType = raw[0];
    c.req.bRequest = raw[1];
    c.req.wValue = uint16_t(raw[2] | (raw[3] << 8));
    c.req.wIndex = uint16_t(raw[4] | (raw[5] << 8));
    c.req.wLength = uint16_t(raw[6] | (raw[7] << 8));

    const bool in = (c.req.bmRequestType & USB_REQ_TYPE_DIRECTION) == USB_REQ_TYPE_IN;
    if (in || c.req.wLength == 0) {
        control_request(usbd_dev);
        return;
    }
    // Host-to-device data: it must fit the buffer, or it is refused before a byte arrives.
    if (c.req.wLength > usbd_dev->ctrl_buf_len) {
        control_stall(usbd_dev);
        return;
    }
    c.data = usbd_dev->ctrl_buf;
    c.remaining = c.req.wLength;
    c.received = 0;
    c.state = USBD_CONTROL_DATA_OUT;
}

void usbd_control_out(usbd_device* usbd_dev) {
    usbd_control_transfer& c = usbd_dev->control;
    switch (c.state) {
    case USBD_CONTROL_DATA_OUT: {
        const uint16_t max = ep0_size(usbd_dev);
        // Never more than the request announced: a longer packet loses its excess, not the buffer.
        const uint16_t room = c.remaining < max ? c.remaining : max;
        const uint16_t n = usbd_dev->driver->ep_read_packet(0x00, c.data, room);
        c.data += n;
        c.received = uint16_t(c.received + n);
        c.remaining = uint16_t(c.remaining - n);
        if (c.remaining == 0 || n < room) {
            control_request(usbd_dev);
        }
        return;
    }
    case USBD_CONTROL_DATA_IN:
    case USBD_CONTROL_LAST_DATA_IN:
    case USBD_CONTROL_STATUS_OUT:
        // The host's status packet (also when it ends the data stage early, having what it needs).
        usbd_dev->driver->ep_read_packet(0x00, nullptr, 0);
        usbd_control_reset(usbd_dev);
        return;
    default:
        // No control transfer expects data now.
        usbd_dev->driver->ep_read_packet(0x00, nullptr, 0);
        control_stall(usbd_dev);
        return;
    }
}

void usbd_control_in(usbd_device* usbd_dev) {
    usbd_control_transfer& c = usbd_dev->control;
    switch (c.state) {
    case USBD_CONTROL_DATA_IN:
        control_send_chunk(usbd_dev);
        return;
    case USBD_CONTROL_LAST_DATA_IN:
        c.state = USBD_CONTROL_STATUS_OUT;
        return;
    case USBD_CONTROL_STATUS_IN: {
        // The host has acknowledged the request: only now may it take effect (a new address, a
        // detach).
        const usbd_control_complete_callback complete = c.complete;
        usb_setup_data req = c.req;
        usbd_control_reset(usbd_dev);
        if (complete != nullptr) {
            complete(usbd_dev, &req);
        }
        return;
    }
    default:
        return;
    }
}

} // namespace qx
