// The standard requests to the device, its interfaces and its endpoints, and the descriptors
// written out from their records. Anything the device does not have (an unknown descriptor,
// an absent interface or endpoint, a feature it lacks) is refused with a STALL.
#include <cstring>

#include "usb/usbd_private.hpp"

namespace qx {

namespace {

// Appends bytes to a buffer of fixed size; what does not fit is counted but not written, so that
// a descriptor can be cut at any wLength.
struct descriptor_writer {
    uint8_t* buf;
    uint16_t size;
    uint16_t used;

    void byte(uint8_t b) {
        if (used < size) {
            buf[used] = b;
        }
        if (used < 0xFFFF) {
            ++used;
        }
    }
    void word(uint16_t w) {
        byte(uint8_t(w & 0xFF));
        byte(uint8_t(w >> 8));
    }
    void bytes(const uint8_t* data, uint16_t n) {
        for (uint16_t i = 0; i < n; ++i) {
            byte(data[i]);
        }
    }
    uint16_t written() const { return used < size ? used : size; }
};

void write_endpoint(descriptor_writer& w, const usb_endpoint_descriptor& ep) {
    w.byte(ep.bLength);
    w.byte(ep.bDescriptorType);
    w.byte(ep.bEndpointAddress);
    w.byte(ep.bmAttributes);
    w.word(ep.wMaxPacketSize);
    w.byte(ep.bInterval);
    if (ep.extra != nullptr) {
        w.bytes(ep.extra, ep.extralen);
    }
}

void write_interface(descriptor_writer& w, const usb_interface_descriptor& iface) {
    w.byte(iface.bLength);
    w.byte(iface.bDescriptorType);
    w.byte(iface.bInterfaceNumber);
    w.byte(iface.bAlternateSetting);
    w.byte(iface.bNumEndpoints);
    w.byte(iface.bInterfaceClass);
    w.byte(iface.bInterfaceSubClass);
    w.byte(iface.bInterfaceProtocol);
    w.byte(iface.iInterface);
    if (iface.extra != nullptr) {
        w.bytes(iface.extra, iface.extralen);
    }
    for (uint8_t e = 0; e < iface.bNumEndpoints; ++e) {
        write_endpoint(w, iface.endpoint[e]);
    }
}

void write_configuration_body(descriptor_writer& w, const usb_config_descriptor& conf, uint16_t total) {
    w.byte(conf.bLength);
    w.byte(conf.bDescriptorType);
    w.word(total);
    w.byte(conf.bNumInterfaces);
    w.byte(conf.bConfigurationValue);
    w.byte(conf.iConfiguration);
    w.byte(conf.bmAttributes);
    w.byte(conf.bMaxPower);
    for (uint8_t i = 0; i < conf.bNumInterfaces; ++i) {
        const usb_interface& iface = conf.interface[i];
        for (uint8_t a = 0; a < iface.num_altsetting; ++a) {
            write_interface(w, iface.altsetting[a]);
        }
    }
}

uint16_t write_device(const usb_device_descriptor& d, uint8_t* buf, uint16_t size) {
    descriptor_writer w{buf, size, 0};
    w.byte(d.bLength);
    w.byte(d.bDescriptorType);
    w.word(d.bcdUSB);
    w.byte(d.bDeviceClass);
    w.byte(d.bDeviceSubClass);
    w.byte(d.bDeviceProtocol);
    w.byte(d.bMaxPacketSize0);
    w.word(d.idVendor);
    w.word(d.idProduct);
    w.word(d.bcdDevice);
    w.byte(d.iManufacturer);
    w.byte(d.iProduct);
    w.byte(d.iSerialNumber);
    w.byte(d.bNumConfigurations);
    return w.written();
}

uint16_t write_configuration(const usb_config_descriptor& conf, uint8_t* buf, uint16_t size) {
    // wTotalLength is the length of everything that follows, so measure first, then write.
    descriptor_writer measure{buf, 0, 0};
    write_configuration_body(measure, conf, 0);
    descriptor_writer w{buf, size, 0};
    write_configuration_body(w, conf, measure.used);
    return w.written();
}

// A string descriptor: the text as UTF-16LE (the texts are ASCII).
uint16_t write_string(const char* text, uint8_t* buf, uint16_t size) {
    const size_t n = strlen(text);
    // bLength is one byte: at most 126 characters fit.
    const uint8_t chars = uint8_t(n > 126 ? 126 : n);
    descriptor_writer w{buf, size, 0};
    w.byte(uint8_t(2 + 2 * chars));
    w.byte(USB_DT_STRING);
    for (uint8_t i = 0; i < chars; ++i) {
        w.word(uint8_t(text[i]));
    }
    return w.written();
}

bool request_is_in(const usb_setup_data* req) {
    return (req->bmRequestType & USB_REQ_TYPE_DIRECTION) == USB_REQ_TYPE_IN;
}

// The interface with this number in the active configuration, or null.
const usb_interface* find_interface(const usbd_device* usbd_dev, uint16_t number) {
    if (usbd_dev->current_config == 0) {
        return nullptr;
    }
    const usb_config_descriptor* conf = usbd_dev->config;
    for (uint8_t i = 0; i < conf->bNumInterfaces; ++i) {
        const usb_interface& iface = conf->interface[i];
        if (iface.num_altsetting != 0 && iface.altsetting[0].bInterfaceNumber == number) {
            return &iface;
        }
    }
    return nullptr;
}

// Endpoint 0, or an endpoint open in the active configuration (wIndex holds its address).
bool endpoint_exists(const usbd_device* usbd_dev, uint16_t windex) {
    if (windex & ~uint16_t(USB_ENDPOINT_IN | USB_ENDPOINT_NUMBER)) {
        return false;
    }
    const uint8_t n = windex & USB_ENDPOINT_NUMBER;
    if (n == 0) {
        return true;
    }
    if (n >= USBD_ENDPOINTS || usbd_dev->current_config == 0) {
        return false;
    }
    return (usbd_dev->ep_open[(windex & USB_ENDPOINT_IN) ? 1 : 0] & (1u << n)) != 0;
}

void set_address_complete(usbd_device* usbd_dev, usb_setup_data* req) {
    // The new address applies only after the status stage, which still went to address 0.
    usbd_dev->current_address = uint8_t(req->wValue);
    usbd_dev->driver->set_address(usbd_dev->current_address);
}

usbd_request_return_codes get_descriptor(usbd_device* usbd_dev, usb_setup_data* req, uint8_t** buf,
                                         uint16_t* len) {
    const uint8_t type = uint8_t(req->wValue >> 8);
    const uint8_t index = uint8_t(req->wValue & 0xFF);
    switch (type) {
    case USB_DT_DEVICE:
        if (index != 0) {
            return USBD_REQ_NOTSUPP;
        }
        *len = write_device(*usbd_dev->desc, *buf, *len);
        return USBD_REQ_HANDLED;
    case USB_DT_CONFIGURATION:
        if (index >= usbd_dev->desc->bNumConfigurations) {
            return USBD_REQ_NOTSUPP;
        }
        *len = write_configuration(*usbd_dev->config, *buf, *len);
        return USBD_REQ_HANDLED;
    case USB_DT_STRING: {
        if (index == 0) {
            descriptor_writer w{*buf, *len, 0};
            w.byte(4);
            w.byte(USB_DT_STRING);
            w.word(USB_LANGID_ENGLISH_US);
            *len = w.written();
            return USBD_REQ_HANDLED;
        }
        if (index > usbd_dev->num_strings || usbd_dev->strings[index - 1] == nullptr) {
            return USBD_REQ_NOTSUPP;
        }
        *len = write_string(usbd_dev->strings[index - 1], *buf, *len);
        return USBD_REQ_HANDLED;
    }
    default:
        // Including DEVICE_QUALIFIER: a full-speed-only device has none and must stall it.
        return USBD_REQ_NOTSUPP;
    }
}

usbd_request_return_codes set_configuration(usbd_device* usbd_dev, uint16_t value) {
    if (value != 0 && value != usbd_dev->config->bConfigurationValue) {
        return USBD_REQ_NOTSUPP;
    }
    // Whatever was open belongs to the previous configuration (or to the same one set again:
    // its endpoints restart with DATA0).
    usbd_dev->driver->ep_reset();
    memset(usbd_dev->ep_callback, 0, sizeof(usbd_dev->ep_callback));
    usbd_dev->ep_open[0] = 0;
    usbd_dev->ep_open[1] = 0;
    memset(usbd_dev->user_control, 0, sizeof(usbd_dev->user_control));
    usbd_dev->current_config = uint8_t(value);
    if (value != 0) {
        for (const usbd_set_config_callback cb : usbd_dev->set_config_callback) {
            if (cb != nullptr) {
                cb(usbd_dev, value);
            }
        }
    }
    return USBD_REQ_HANDLED;
}

usbd_request_return_codes device_request(usbd_device* usbd_dev, usb_setup_data* req, uint8_t** buf,
                                         uint16_t* len, usbd_control_complete_callback* complete) {
    const bool in = request_is_in(req);
    switch (req->bRequest) {
    case USB_REQ_GET_STATUS:
        if (!in || req->wValue != 0 || req->wIndex != 0) {
            return USBD_REQ_NOTSUPP;
        }
        // Bus powered, no remote wake-up.
        (*buf)[0] = (usbd_dev->config->bmAttributes & USB_CONFIG_ATTR_SELF_POWERED) ? 1 : 0;
        (*buf)[1] = 0;
        *len = *len < 2 ? *len : 2;
        return USBD_REQ_HANDLED;
    case USB_REQ_SET_ADDRESS:
        if (in || req->wValue > 127 || req->wIndex != 0 || req->wLength != 0) {
            return USBD_REQ_NOTSUPP;
        }
        *complete = set_address_complete;
        return USBD_REQ_HANDLED;
    case USB_REQ_GET_DESCRIPTOR:
        if (!in) {
            return USBD_REQ_NOTSUPP;
        }
        return get_descriptor(usbd_dev, req, buf, len);
    case USB_REQ_GET_CONFIGURATION:
        if (!in || req->wValue != 0 || req->wIndex != 0) {
            return USBD_REQ_NOTSUPP;
        }
        (*buf)[0] = usbd_dev->current_config;
        *len = *len < 1 ? *len : 1;
        return USBD_REQ_HANDLED;
    case USB_REQ_SET_CONFIGURATION:
        if (in || req->wIndex != 0 || req->wLength != 0 || (req->wValue >> 8) != 0) {
            return USBD_REQ_NOTSUPP;
        }
        return set_configuration(usbd_dev, req->wValue);
    default:
        // SET_DESCRIPTOR, the features (no remote wake-up, no test modes at full speed), and
        // anything else.
        return USBD_REQ_NOTSUPP;
    }
}

usbd_request_return_codes interface_request(usbd_device* usbd_dev, usb_setup_data* req, uint8_t** buf,
                                            uint16_t* len) {
    const usb_interface* iface = find_interface(usbd_dev, req->wIndex);
    if (iface == nullptr) {
        return USBD_REQ_NOTSUPP;
    }
    const bool in = request_is_in(req);
    switch (req->bRequest) {
    case USB_REQ_GET_STATUS:
        if (!in || req->wValue != 0) {
            return USBD_REQ_NOTSUPP;
        }
        (*buf)[0] = 0;
        (*buf)[1] = 0;
        *len = *len < 2 ? *len : 2;
        return USBD_REQ_HANDLED;
    case USB_REQ_GET_INTERFACE:
        if (!in || req->wValue != 0) {
            return USBD_REQ_NOTSUPP;
        }
        // Every interface has a single alternate setting.
        (*buf)[0] = 0;
        *len = *len < 1 ? *len : 1;
        return USBD_REQ_HANDLED;
    case USB_REQ_SET_INTERFACE: {
        if (in || req->wLength != 0 || req->wValue >= iface->num_altsetting) {
            return USBD_REQ_NOTSUPP;
        }
        // Selecting a setting restarts its endpoints' data toggles at DATA0.
        const usb_interface_descriptor& alt = iface->altsetting[req->wValue];
        for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
            const uint8_t addr = alt.endpoint[e].bEndpointAddress;
            if (endpoint_exists(usbd_dev, addr)) {
                usbd_dev->driver->ep_stall_set(addr, false);
            }
        }
        return USBD_REQ_HANDLED;
    }
    default:
        return USBD_REQ_NOTSUPP;
    }
}

usbd_request_return_codes endpoint_request(usbd_device* usbd_dev, usb_setup_data* req, uint8_t** buf,
                                           uint16_t* len) {
    if (!endpoint_exists(usbd_dev, req->wIndex)) {
        return USBD_REQ_NOTSUPP;
    }
    const uint8_t addr = uint8_t(req->wIndex);
    const bool in = request_is_in(req);
    switch (req->bRequest) {
    case USB_REQ_GET_STATUS:
        if (!in || req->wValue != 0) {
            return USBD_REQ_NOTSUPP;
        }
        // Endpoint 0 is never halted by a feature: its protocol stalls end with the next SETUP.
        (*buf)[0] = ((addr & USB_ENDPOINT_NUMBER) != 0 && usbd_dev->driver->ep_stall_get(addr)) ? 1 : 0;
        (*buf)[1] = 0;
        *len = *len < 2 ? *len : 2;
        return USBD_REQ_HANDLED;
    case USB_REQ_CLEAR_FEATURE: {
        if (in || req->wValue != USB_FEAT_ENDPOINT_HALT || req->wLength != 0) {
            return USBD_REQ_NOTSUPP;
        }
        if ((addr & USB_ENDPOINT_NUMBER) == 0) {
            return USBD_REQ_HANDLED;
        }
        const bool was_halted = usbd_dev->driver->ep_stall_get(addr);
        usbd_dev->driver->ep_stall_set(addr, false);
        // A packet that was with an IN endpoint when it was halted is gone: tell its owner the
        // endpoint is free again, as if the packet had been taken, so that it carries on.
        const uint8_t n = addr & USB_ENDPOINT_NUMBER;
        if (was_halted && (addr & USB_ENDPOINT_IN) && usbd_dev->ep_callback[n][1] != nullptr) {
            usbd_dev->ep_callback[n][1](usbd_dev, addr);
        }
        return USBD_REQ_HANDLED;
    }
    case USB_REQ_SET_FEATURE:
        if (in || req->wValue != USB_FEAT_ENDPOINT_HALT || req->wLength != 0 ||
            (addr & USB_ENDPOINT_NUMBER) == 0) {
            return USBD_REQ_NOTSUPP;
        }
        usbd_dev->driver->ep_stall_set(addr, true);
        return USBD_REQ_HANDLED;
    default:
        // SYNCH_FRAME is for isochronous endpoints, which this device has none of.
        return USBD_REQ_NOTSUPP;
    }
}

} // namespace

usbd_request_return_codes usbd_standard_request(usbd_device* usbd_dev, usb_setup_data* req, uint8_t** buf,
                                                uint16_t* len, usbd_control_complete_callback* complete) {
    switch (req->bmRequestType & USB_REQ_TYPE_RECIPIENT) {
    case USB_REQ_TYPE_DEVICE:
        return device_request(usbd_dev, req, buf, len, complete);
    case USB_REQ_TYPE_INTERFACE:
        return interface_request(usbd_dev, req, buf, len);
    case USB_REQ_TYPE_ENDPOINT:
        return endpoint_request(usbd_dev, req, buf, len);
    default:
        return USBD_REQ_NOTSUPP;
    }
}

} // namespace qx
