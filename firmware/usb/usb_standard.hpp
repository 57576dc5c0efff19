#pragma once
// The USB 2.0 framework definitions (chapter 9): the setup packet, request codes, descriptor types
// and the records from which the device stack serialises descriptors.
//
// Descriptors are kept as plain records of their fields, not as packed byte images: the stack
// writes them out field by field, little-endian, so no record depends on the compiler's layout.
#include <cstddef>
#include <cstdint>

namespace qx {

// The 8-byte setup packet, as received (multi-byte fields already converted from little-endian).
struct usb_setup_data {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// bmRequestType: | 7 direction | 6:5 type | 4:0 recipient |
constexpr uint8_t USB_REQ_TYPE_IN = 0x80;
constexpr uint8_t USB_REQ_TYPE_DIRECTION = 0x80;
constexpr uint8_t USB_REQ_TYPE_STANDARD = 0x00;
constexpr uint8_t USB_REQ_TYPE_CLASS = 0x20;
constexpr uint8_t USB_REQ_TYPE_VENDOR = 0x40;
constexpr uint8_t USB_REQ_TYPE_TYPE = 0x60;
constexpr uint8_t USB_REQ_TYPE_DEVICE = 0x00;
constexpr uint8_t USB_REQ_TYPE_INTERFACE = 0x01;
constexpr uint8_t USB_REQ_TYPE_ENDPOINT = 0x02;
constexpr uint8_t USB_REQ_TYPE_OTHER = 0x03;
constexpr uint8_t USB_REQ_TYPE_RECIPIENT = 0x1F;

// Standard requests.
constexpr uint8_t USB_REQ_GET_STATUS = 0;
constexpr uint8_t USB_REQ_CLEAR_FEATURE = 1;
constexpr uint8_t USB_REQ_SET_FEATURE = 3;
constexpr uint8_t USB_REQ_SET_ADDRESS = 5;
constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t USB_REQ_SET_DESCRIPTOR = 7;
constexpr uint8_t USB_REQ_GET_CONFIGURATION = 8;
constexpr uint8_t USB_REQ_SET_CONFIGURATION = 9;
constexpr uint8_t USB_REQ_GET_INTERFACE = 10;
constexpr uint8_t USB_REQ_SET_INTERFACE = 11;
constexpr uint8_t USB_REQ_SYNCH_FRAME = 12;

// Feature selectors.
constexpr uint16_t USB_FEAT_ENDPOINT_HALT = 0;
constexpr uint16_t USB_FEAT_DEVICE_REMOTE_WAKEUP = 1;

// Descriptor types.
constexpr uint8_t USB_DT_DEVICE = 1;
constexpr uint8_t USB_DT_CONFIGURATION = 2;
constexpr uint8_t USB_DT_STRING = 3;
constexpr uint8_t USB_DT_INTERFACE = 4;
constexpr uint8_t USB_DT_ENDPOINT = 5;
constexpr uint8_t USB_DT_DEVICE_QUALIFIER = 6;

constexpr uint8_t USB_DT_DEVICE_SIZE = 18;
constexpr uint8_t USB_DT_CONFIGURATION_SIZE = 9;
constexpr uint8_t USB_DT_INTERFACE_SIZE = 9;
constexpr uint8_t USB_DT_ENDPOINT_SIZE = 7;

// Class codes.
constexpr uint8_t USB_CLASS_CDC = 0x02;
constexpr uint8_t USB_CLASS_DATA = 0x0A;
constexpr uint8_t USB_CLASS_APPLICATION = 0xFE;

// Endpoint addresses: bit 7 is the direction (1 = IN, device to host).
constexpr uint8_t USB_ENDPOINT_IN = 0x80;
constexpr uint8_t USB_ENDPOINT_NUMBER = 0x0F;
// bmAttributes of an endpoint: the transfer type.
constexpr uint8_t USB_ENDPOINT_ATTR_CONTROL = 0x00;
constexpr uint8_t USB_ENDPOINT_ATTR_ISOCHRONOUS = 0x01;
constexpr uint8_t USB_ENDPOINT_ATTR_BULK = 0x02;
constexpr uint8_t USB_ENDPOINT_ATTR_INTERRUPT = 0x03;
constexpr uint8_t USB_ENDPOINT_ATTR_TYPE = 0x03;

// bmAttributes of a configuration: bit 7 must be set.
constexpr uint8_t USB_CONFIG_ATTR_DEFAULT = 0x80;
constexpr uint8_t USB_CONFIG_ATTR_SELF_POWERED = 0x40;
constexpr uint8_t USB_CONFIG_ATTR_REMOTE_WAKEUP = 0x20;

constexpr uint16_t USB_LANGID_ENGLISH_US = 0x0409;

struct usb_device_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct usb_endpoint_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
    // Class-specific bytes sent right after this endpoint's descriptor (none: null, 0).
    const uint8_t* extra;
    uint8_t extralen;
};

struct usb_interface_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
    // bNumEndpoints endpoint descriptors, sent after the extra bytes.
    const usb_endpoint_descriptor* endpoint;
    // Class-specific (functional) descriptors sent right after the interface descriptor.
    const uint8_t* extra;
    uint8_t extralen;
};

// One interface of a configuration with its alternate settings.
struct usb_interface {
    uint8_t num_altsetting;
    const usb_interface_descriptor* altsetting;
};

struct usb_config_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength; // computed by the stack when the descriptor is sent
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower; // in units of 2 mA
    // bNumInterfaces interfaces, in interface-number order.
    const usb_interface* interface;
};

} // namespace qx
