#pragma once
// Between the device stack and its controller driver: the driver's operations, the device record,
// and the events the driver's poll reports to the stack.
#include <cstdint>

#include "usb/usbd.hpp"

namespace qx {

constexpr uint8_t USBD_ENDPOINTS = 8;
constexpr uint8_t USBD_MAX_SET_CONFIG_CALLBACKS = 2;
constexpr uint8_t USBD_MAX_CONTROL_CALLBACKS = 4;

// One controller. Endpoint addresses carry the direction bit (0x80 = IN); endpoint 0 is the control
// endpoint in both directions.
struct usbd_driver {
    // Powers the peripheral up and lets it take part on the bus (the host then resets it).
    void (*init)(void);
    // Answers from now on at this function address.
    void (*set_address)(uint8_t addr);
    // Opens one direction of an endpoint: type (USB_ENDPOINT_ATTR_*), packet size. Endpoint 0 is
    // set up with both directions at once by its OUT address.
    void (*ep_setup)(uint8_t addr, uint8_t type, uint16_t max_size);
    // Closes every endpoint but 0 and frees their packet buffers.
    void (*ep_reset)(void);
    void (*ep_stall_set)(uint8_t addr, bool stall);
    bool (*ep_stall_get)(uint8_t addr);
    // As usbd_ep_write_packet / usbd_ep_read_packet.
    uint16_t (*ep_write_packet)(uint8_t addr, const void* buf, uint16_t len);
    uint16_t (*ep_read_packet)(uint8_t addr, void* buf, uint16_t len);
    // Reads the peripheral's events and reports them through the usbd_event_* functions.
    void (*poll)(usbd_device* usbd_dev);
};

enum usbd_control_state : uint8_t {
    USBD_CONTROL_IDLE,         // waiting for a SETUP
    USBD_CONTROL_STALLED,      // the request was refused; the next SETUP starts afresh
    USBD_CONTROL_DATA_IN,      // sending the answer, more packets to follow
    USBD_CONTROL_LAST_DATA_IN, // the last answer packet is with the endpoint
    USBD_CONTROL_DATA_OUT,     // receiving the request's data
    USBD_CONTROL_STATUS_IN,    // our zero-length status packet is with the endpoint
    USBD_CONTROL_STATUS_OUT,   // waiting for the host's zero-length status packet
};

struct usbd_control_transfer {
    usbd_control_state state;
    usb_setup_data req;
    uint8_t* data;      // the answer still to send / where the next received bytes go
    uint16_t remaining; // IN: bytes still to send; OUT: bytes still expected
    uint16_t received;  // OUT: bytes received so far
    bool zlp;           // IN: the answer is shorter than asked and a multiple of the packet size
    usbd_control_complete_callback complete;
};

struct usbd_device {
    const usbd_driver* driver;
    const usb_device_descriptor* desc;
    const usb_config_descriptor* config;
    const char* const* strings;
    uint8_t num_strings;
    uint8_t* ctrl_buf;
    uint16_t ctrl_buf_len;

    uint8_t current_address;
    uint8_t current_config; // 0: not configured
    bool suspended;
    usbd_control_transfer control;

    usbd_set_config_callback set_config_callback[USBD_MAX_SET_CONFIG_CALLBACKS];
    struct {
        uint8_t type;
        uint8_t type_mask;
        usbd_control_callback cb;
    } user_control[USBD_MAX_CONTROL_CALLBACKS];
    // Endpoint callbacks, by endpoint number and direction ([0] OUT, [1] IN); null: not open.
    usbd_endpoint_callback ep_callback[USBD_ENDPOINTS][2];
    // Endpoints open in the active configuration (bit n: endpoint n), OUT and IN.
    uint8_t ep_open[2];
};

// Events, reported by the driver's poll in the order the peripheral shows them.
void usbd_event_reset(usbd_device* usbd_dev);
void usbd_event_setup(usbd_device* usbd_dev);
void usbd_event_out(usbd_device* usbd_dev, uint8_t ep);
void usbd_event_in(usbd_device* usbd_dev, uint8_t ep);
void usbd_event_suspend(usbd_device* usbd_dev);
void usbd_event_resume(usbd_device* usbd_dev);

// Control transfers (usbd_control.cpp).
void usbd_control_reset(usbd_device* usbd_dev);
void usbd_control_setup(usbd_device* usbd_dev);
void usbd_control_out(usbd_device* usbd_dev);
void usbd_control_in(usbd_device* usbd_dev);
// The standard requests (usbd_standard.cpp).
usbd_request_return_codes usbd_standard_request(usbd_device* usbd_dev, usb_setup_data* req, uint8_t** buf,
                                                uint16_t* len, usbd_control_complete_callback* complete);

} // namespace qx
