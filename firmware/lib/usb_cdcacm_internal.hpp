#pragma once
// Inside the USB console module: what its board-facing part (set-up, interrupt, detach) and its
// protocol part (descriptors, requests, the transmit ring) share.
#include <cstdint>

#include "usb/usbd.hpp"

namespace qx {

// The device handle; null until set-up (characters printed before that are not queued).
extern usbd_device* usb_device;

// The serial number "%c_%04u-%02u-%02u_%08x%08x%08x" (version letter, firmware date, the three
// words of the unique device ID) into the serial-number string; returns it.
const char* usb_cdcacm_build_serial(char version, const uint32_t unique_id[3]);
// usbd_init on `driver` with this module's descriptors, strings and control buffer, the
// set-configuration callback registered, the ring emptied and the connection flags cleared.
void usb_cdcacm_start(const usbd_driver* driver);
// The characters waiting in the transmit ring, plus 1 while a packet of them is with the host.
uint16_t usb_cdcacm_tx_pending(void);
// A host has opened the port at least once since start-up.
bool usb_cdcacm_first_connection(void);

// The configuration descriptor and the strings, for the tests of their bytes.
extern const usb_device_descriptor usb_cdcacm_device_descriptor;
extern const usb_config_descriptor usb_cdcacm_configuration_descriptor;
extern const char* usb_strings[4];

// Provided by the board-facing part.
// Masks / unmasks the USB interrupt around the main loop's use of the stack.
void usb_cdcacm_irq_mask(void);
void usb_cdcacm_irq_unmask(void);
// The completion of DFU_DETACH: into the DFU bootloader.
void usb_dfu_detach(usbd_device* usbd_dev, usb_setup_data* req);

} // namespace qx
