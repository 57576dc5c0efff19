#pragma once
// The USB device stack: one device, its control transfers on endpoint 0, the standard requests,
// the descriptors, and the class code's callbacks for configuration, control requests and
// endpoint transfers. Everything runs from usbd_poll (the USB interrupt); the stack never waits.
#include <cstdint>

#include "usb/usb_standard.hpp"

namespace qx {

struct usbd_device;
struct usbd_driver;

// The STM32F1 USB full-speed device peripheral.
extern const usbd_driver st_usbfs_v1_usb_driver;

enum usbd_request_return_codes : uint8_t {
    USBD_REQ_NOTSUPP = 0,       // the request is refused: endpoint 0 answers STALL
    USBD_REQ_HANDLED = 1,       // the request is served (IN: *buf and *len hold the answer)
    USBD_REQ_NEXT_CALLBACK = 2, // not this callback's request: the next one (and finally the stack) decides
};

// Runs once the status stage of the request has completed (e.g. to act on it only once the host
// has its acknowledgement).
using usbd_control_complete_callback = void (*)(usbd_device* usbd_dev, usb_setup_data* req);
// A control request. On entry *buf points at the control buffer and *len is the data length
// (OUT: the bytes received; IN: wLength). An IN answer is written to *buf (at most the control
// buffer's size) or *buf is pointed at constant data; *len is set to its length (the stack
// truncates it to wLength).
using usbd_control_callback = usbd_request_return_codes (*)(usbd_device* usbd_dev, usb_setup_data* req,
                                                            uint8_t** buf, uint16_t* len,
                                                            usbd_control_complete_callback* complete);
using usbd_set_config_callback = void (*)(usbd_device* usbd_dev, uint16_t wValue);
// A transaction completed on an endpoint: OUT, a packet waits to be read; IN, the packet has been
// taken by the host and the endpoint is free again.
using usbd_endpoint_callback = void (*)(usbd_device* usbd_dev, uint8_t ep);

// Sets up the device and starts the peripheral. `strings` holds the texts of string indices 1 to
// num_strings (string 0, the language list, is the stack's: US English). Returns the device handle.
usbd_device* usbd_init(const usbd_driver* driver, const usb_device_descriptor* dev,
                       const usb_config_descriptor* conf, const char* const* strings, int num_strings,
                       uint8_t* control_buffer, uint16_t control_buffer_size);
// Serves every pending event of the peripheral (reset, transfers, suspend); from the USB interrupt,
// or from elsewhere with that interrupt masked.
void usbd_poll(usbd_device* usbd_dev);

// Called after every SET_CONFIGURATION that selects a configuration; false when the table is full.
bool usbd_register_set_config_callback(usbd_device* usbd_dev, usbd_set_config_callback callback);
// Called for requests with (bmRequestType & type_mask) == type; registrations are cleared by a
// bus reset and by SET_CONFIGURATION. False when the table is full.
bool usbd_register_control_callback(usbd_device* usbd_dev, uint8_t type, uint8_t type_mask,
                                    usbd_control_callback callback);

// Opens an endpoint of the active configuration (address with the direction bit, type as in
// bmAttributes, packet size); `callback` runs on each completed transaction.
void usbd_ep_setup(usbd_device* usbd_dev, uint8_t addr, uint8_t type, uint16_t max_size,
                   usbd_endpoint_callback callback);
// Hands an IN endpoint one packet; returns len, or 0 when the endpoint is still busy with the
// previous packet or not open (a zero-length packet is also accepted with 0).
uint16_t usbd_ep_write_packet(usbd_device* usbd_dev, uint8_t addr, const void* buf, uint16_t len);
// Copies the received packet of an OUT endpoint (at most len bytes) and lets the endpoint receive
// the next one; returns the number of bytes copied.
uint16_t usbd_ep_read_packet(usbd_device* usbd_dev, uint8_t addr, void* buf, uint16_t len);
// Halts (STALL) or resumes an endpoint; resuming also restarts its data toggle at DATA0.
void usbd_ep_stall_set(usbd_device* usbd_dev, uint8_t addr, bool stall);
bool usbd_ep_stall_get(usbd_device* usbd_dev, uint8_t addr);

} // namespace qx
