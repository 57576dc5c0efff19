// Controller driver for the STM32F1 USB full-speed device peripheral.
//
// What it assumes of the peripheral (see platform/usb.hpp for the register rules):
// - 512 bytes of packet memory, 16-bit words at a 32-bit stride; the buffer descriptor table at
//   packet address 0 (8 endpoints x 8 bytes), buffers allocated after it, once per configuration.
// - Endpoint register n serves endpoint number n in both directions (EA = n).
// - A completed transaction leaves the endpoint NAKing in that direction (CTR set); a SETUP leaves
//   both directions of the control endpoint NAKing and is taken whatever STAT_RX says, which is
//   what ends a protocol stall.
// - No internal D+ pull-up: attaching and detaching are the board's business.
// The driver knows endpoints and packets, never a descriptor or a request.
#include "platform/usb.hpp"
#include "usb/usbd_private.hpp"

namespace qx {

namespace {

constexpr uint16_t BTABLE_SIZE = 8 * USB_ENDPOINT_COUNT;

uint16_t pma_next = BTABLE_SIZE;      // the first free packet memory byte
uint16_t pma_after_ep0 = BTABLE_SIZE; // where the buffers of the other endpoints start
uint16_t tx_size[USB_ENDPOINT_COUNT];
// Set when the class read the packet that raised the current CTR_RX (see st_usbfs_poll).
bool rx_read[USB_ENDPOINT_COUNT];

// A receive buffer of at least `size` bytes as COUNTn_RX describes it; `size` becomes its real size.
uint16_t count_rx_for(uint16_t& size) {
    if (size <= 62) {
        const uint16_t blocks = uint16_t((size + 1) / 2);
        size = uint16_t(2 * blocks);
        return uint16_t(blocks << USB_COUNT_RX_NUM_BLOCK_SHIFT);
    }
    const uint16_t blocks = uint16_t((size + 31) / 32);
    size = uint16_t(32 * blocks);
    return uint16_t(USB_COUNT_RX_BL_SIZE | ((blocks - 1) << USB_COUNT_RX_NUM_BLOCK_SHIFT));
}

// Packet memory for one buffer; false when it is full (the endpoint then stays closed).
bool pma_alloc(uint16_t size, uint16_t& address) {
    size = uint16_t((size + 1) & ~1u);
    if (pma_next + size > USB_PMA_SIZE) {
        return false;
    }
    address = pma_next;
    pma_next = uint16_t(pma_next + size);
    return true;
}

uint16_t ep_type_bits(uint8_t type) {
    switch (type) {
    case USB_ENDPOINT_ATTR_CONTROL:
        return USB_EP_TYPE_CONTROL;
    case USB_ENDPOINT_ATTR_INTERRUPT:
        return USB_EP_TYPE_INTERRUPT;
    default:
        return USB_EP_TYPE_BULK;
    }
}

void setup_tx(uint8_t n, uint16_t max_size) {
    uint16_t address;
    if (!pma_alloc(max_size, address)) {
        return;
    }
    usb_btable_addr_tx(n) = address;
    usb_btable_count_tx(n) = 0;
    tx_size[n] = max_size;
    usb_ep_clear_dtog_tx(n);
    usb_ep_set_stat_tx(n, USB_EP_STAT_NAK);
}

void setup_rx(uint8_t n, uint16_t max_size) {
    uint16_t size = max_size;
    const uint16_t count_rx = count_rx_for(size);
    uint16_t address;
    if (!pma_alloc(size, address)) {
        return;
    }
    usb_btable_addr_rx(n) = address;
    usb_btable_count_rx(n) = count_rx;
    usb_ep_clear_dtog_rx(n);
    usb_ep_set_stat_rx(n, USB_EP_STAT_VALID);
}

void st_usbfs_init(void) {
    // Power the transceiver, give it its start-up time, then release the forced reset. The
    // reset flag this leaves behind is not the host's: clear it and wait for the bus reset.
    usb().CNTR = USB_CNTR_FRES;
    for (uint32_t i = 0; i < 72 * USB_TSTARTUP_US; ++i) {
        __asm__ volatile("nop");
    }
    usb().CNTR = 0;
    usb().ISTR = 0;
    usb().BTABLE = 0;
    usb().CNTR = USB_CNTR_CTRM | USB_CNTR_RESETM | USB_CNTR_SUSPM | USB_CNTR_WKUPM;
}

void st_usbfs_set_address(uint8_t addr) {
    usb().DADDR = USB_DADDR_EF | (addr & USB_DADDR_ADD);
}

void st_usbfs_ep_setup(uint8_t addr, uint8_t type, uint16_t max_size) {
    const uint8_t n = addr & USB_ENDPOINT_NUMBER;
    if (n >= USB_ENDPOINT_COUNT) {
        return;
    }
    usb_ep_set_fields(n, uint16_t(ep_type_bits(type) | n));
    if (n == 0) {
        // The control endpoint: both directions, and the packet memory starts afresh behind it.
        pma_next = BTABLE_SIZE;
        setup_rx(0, max_size);
        setup_tx(0, max_size);
        pma_after_ep0 = pma_next;
        return;
    }
    if (addr & USB_ENDPOINT_IN) {
        setup_tx(n, max_size);
    } else {
        setup_rx(n, max_size);
    }
}

void st_usbfs_ep_reset(void) {
    for (uint8_t n = 1; n < USB_ENDPOINT_COUNT; ++n) {
        // Writing back the toggle bits that are set flips them to 0 (DISABLED, DATA0); the
        // completion flags are written 0, which clears them; the plain fields become 0.
        const uint16_t epr = usb_ep_get(n);
        usb().EPR[n] = uint16_t(epr & (USB_EP_DTOG_RX | USB_EP_STAT_RX | USB_EP_DTOG_TX | USB_EP_STAT_TX));
        tx_size[n] = 0;
    }
    pma_next = pma_after_ep0;
}

void st_usbfs_ep_stall_set(uint8_t addr, bool stall) {
    const uint8_t n = addr & USB_ENDPOINT_NUMBER;
    if (addr & USB_ENDPOINT_IN) {
        if (stall) {
            usb_ep_set_stat_tx(n, USB_EP_STAT_STALL);
            return;
        }
        if (usb_ep_stat_tx(n) == USB_EP_STAT_STALL) {
            usb_ep_set_stat_tx(n, USB_EP_STAT_NAK);
        }
        usb_ep_clear_dtog_tx(n);
        return;
    }
    if (stall) {
        usb_ep_set_stat_rx(n, USB_EP_STAT_STALL);
        return;
    }
    if (usb_ep_stat_rx(n) == USB_EP_STAT_STALL) {
        usb_ep_set_stat_rx(n, USB_EP_STAT_VALID);
    }
    usb_ep_clear_dtog_rx(n);
}

bool st_usbfs_ep_stall_get(uint8_t addr) {
    const uint8_t n = addr & USB_ENDPOINT_NUMBER;
    const uint16_t stat = (addr & USB_ENDPOINT_IN) ? usb_ep_stat_tx(n) : usb_ep_stat_rx(n);
    return stat == USB_EP_STAT_STALL;
}

uint16_t st_usbfs_ep_write_packet(uint8_t addr, const void* buf, uint16_t len) {
    const uint8_t n = addr & USB_ENDPOINT_NUMBER;
    // Only a NAKing endpoint is free: VALID still holds the last packet, STALL and DISABLED
    // send nothing.
    if (usb_ep_stat_tx(n) != USB_EP_STAT_NAK) {
        return 0;
    }
    if (len > tx_size[n]) {
        len = tx_size[n];
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    const uint16_t base = usb_btable_addr_tx(n);
    for (uint16_t i = 0; i < len; i = uint16_t(i + 2)) {
        const uint16_t high = (i + 1 < len) ? uint16_t(bytes[i + 1] << 8) : 0;
        usb_pma_word(uint16_t(base + i)) = uint16_t(bytes[i] | high);
    }
    usb_btable_count_tx(n) = len;
    usb_ep_set_stat_tx(n, USB_EP_STAT_VALID);
    return len;
}

uint16_t st_usbfs_ep_read_packet(uint8_t addr, void* buf, uint16_t len) {
    const uint8_t n = addr & USB_ENDPOINT_NUMBER;
    if (!(usb_ep_get(n) & USB_EP_CTR_RX)) {
        return 0; // nothing received since the last read
    }
    const uint16_t count = usb_btable_count_rx(n) & USB_COUNT_COUNT;
    if (len > count) {
        len = count;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buf);
    const uint16_t base = usb_btable_addr_rx(n);
    for (uint16_t i = 0; i < len; i = uint16_t(i + 2)) {
        const uint16_t w = usb_pma_word(uint16_t(base + i));
        bytes[i] = uint8_t(w);
        if (i + 1 < len) {
            bytes[i + 1] = uint8_t(w >> 8);
        }
    }
    rx_read[n] = true;
    usb_ep_clear_ctr_rx_set_stat_rx(n, USB_EP_STAT_VALID);
    return len;
}

void st_usbfs_poll(usbd_device* usbd_dev) {
    // Bounded: events that keep arriving leave the interrupt pending for the next entry rather
    // than holding the processor here.
    for (unsigned round = 0; round < 32; ++round) {
        const uint16_t istr = uint16_t(usb().ISTR);
        if (istr & USB_ISTR_RESET) {
            usb_istr_clear(USB_ISTR_RESET);
            usbd_event_reset(usbd_dev);
            continue;
        }
        if (istr & USB_ISTR_CTR) {
            const uint8_t n = istr & USB_ISTR_EP_ID;
            const uint16_t epr = usb_ep_get(n);
            if (epr & USB_EP_CTR_RX) {
                rx_read[n] = false;
                if (n == 0 && (epr & USB_EP_SETUP)) {
                    usbd_event_setup(usbd_dev);
                } else {
                    usbd_event_out(usbd_dev, n);
                }
                // Nobody took the packet: drop the flag and leave the endpoint NAKing. A packet
                // that was read re-armed the endpoint, and a new one may already have arrived,
                // whose flag must stay.
                if (!rx_read[n]) {
                    usb_ep_clear_ctr_rx(n);
                }
                continue;
            }
            if (epr & USB_EP_CTR_TX) {
                usb_ep_clear_ctr_tx(n);
                usbd_event_in(usbd_dev, n);
                continue;
            }
        }
        if (istr & USB_ISTR_SUSP) {
            usb_istr_clear(USB_ISTR_SUSP);
            usb().CNTR = usb().CNTR | USB_CNTR_FSUSP;
            usbd_event_suspend(usbd_dev);
            continue;
        }
        if (istr & USB_ISTR_WKUP) {
            usb_istr_clear(USB_ISTR_WKUP);
            usb().CNTR = usb().CNTR & ~uint32_t(USB_CNTR_FSUSP | USB_CNTR_LP_MODE);
            usbd_event_resume(usbd_dev);
            continue;
        }
        // Flags whose interrupts are masked still rise; clear them so they do not pile up.
        if (istr & (USB_ISTR_SOF | USB_ISTR_ESOF | USB_ISTR_ERR | USB_ISTR_PMAOVR)) {
            usb_istr_clear(USB_ISTR_SOF | USB_ISTR_ESOF | USB_ISTR_ERR | USB_ISTR_PMAOVR);
        }
        return;
    }
}

} // namespace

const usbd_driver st_usbfs_v1_usb_driver = {
    st_usbfs_init,         st_usbfs_set_address,  st_usbfs_ep_setup,        st_usbfs_ep_reset,
    st_usbfs_ep_stall_set, st_usbfs_ep_stall_get, st_usbfs_ep_write_packet, st_usbfs_ep_read_packet,
    st_usbfs_poll,
};

} // namespace qx
