#pragma once
// The USB full-speed device peripheral: registers at 0x40005C00, packet memory at 0x40006000.
//
// What the driver relies on:
// - All registers are 16 bits wide in 32-bit slots; they are written as whole words (the APB
//   bridge would repeat a byte over the word).
// - The packet memory is 512 bytes of 16-bit words, each word in the lower half of a 32-bit
//   slot: packet address a lives at CPU address 0x40006000 + 2 * a (a even). It is reached
//   only by half-word or word accesses, never by bytes.
// - The buffer descriptor table (at BTABLE, 8-byte aligned, in the packet memory) holds per
//   endpoint ADDRn_TX, COUNTn_TX, ADDRn_RX, COUNTn_RX.
// - The F103 has no internal D+ pull-up: the board pulls D+ up, and driving PA12 low as a GPIO
//   output before the transceiver is powered is how the host is made to see a detach.
#include "platform/mmio.hpp"

namespace qx {

constexpr uint32_t USB_BASE = 0x40005C00;
constexpr uint32_t USB_PMA_BASE = 0x40006000;
constexpr uint16_t USB_PMA_SIZE = 512;
constexpr unsigned USB_ENDPOINT_COUNT = 8;

struct usb_t {
    volatile uint32_t EPR[8];
    volatile uint32_t reserved[8];
    volatile uint32_t CNTR;
    volatile uint32_t ISTR;
    volatile uint32_t FNR;
    volatile uint32_t DADDR;
    volatile uint32_t BTABLE;
};
static_assert(offsetof(usb_t, EPR) == 0x00);
static_assert(offsetof(usb_t, CNTR) == 0x40);
static_assert(offsetof(usb_t, ISTR) == 0x44);
static_assert(offsetof(usb_t, FNR) == 0x48);
static_assert(offsetof(usb_t, DADDR) == 0x4C);
static_assert(offsetof(usb_t, BTABLE) == 0x50);
inline usb_t& usb() {
    return regs<usb_t>(USB_BASE);
}

// USB_EPnR:
// | 15 CTR_RX | 14 DTOG_RX | 13:12 STAT_RX | 11 SETUP | 10:9 EP_TYPE | 8 EP_KIND
// | 7 CTR_TX | 6 DTOG_TX | 5:4 STAT_TX | 3:0 EA |
// Access kinds: CTR_RX/CTR_TX are cleared by writing 0 (writing 1 leaves them); DTOG and STAT
// toggle where a 1 is written (0 leaves them); SETUP is read-only; EP_TYPE, EP_KIND, EA are
// plain read/write. Every write must therefore say what it does to each kind explicitly.
constexpr uint16_t USB_EP_CTR_RX = 0x8000;
constexpr uint16_t USB_EP_DTOG_RX = 0x4000;
constexpr uint16_t USB_EP_STAT_RX = 0x3000;
constexpr uint16_t USB_EP_SETUP = 0x0800;
constexpr uint16_t USB_EP_TYPE = 0x0600;
constexpr uint16_t USB_EP_KIND = 0x0100;
constexpr uint16_t USB_EP_CTR_TX = 0x0080;
constexpr uint16_t USB_EP_DTOG_TX = 0x0040;
constexpr uint16_t USB_EP_STAT_TX = 0x0030;
constexpr uint16_t USB_EP_EA = 0x000F;

constexpr uint16_t USB_EP_TYPE_BULK = 0x0000;
constexpr uint16_t USB_EP_TYPE_CONTROL = 0x0200;
constexpr uint16_t USB_EP_TYPE_ISO = 0x0400;
constexpr uint16_t USB_EP_TYPE_INTERRUPT = 0x0600;

// STAT_RX / STAT_TX values, given at the STAT_TX position (bits 5:4); << 8 for STAT_RX.
constexpr uint16_t USB_EP_STAT_DISABLED = 0x0;
constexpr uint16_t USB_EP_STAT_STALL = 0x1;
constexpr uint16_t USB_EP_STAT_NAK = 0x2;
constexpr uint16_t USB_EP_STAT_VALID = 0x3;
constexpr unsigned USB_EP_STAT_TX_SHIFT = 4;
constexpr unsigned USB_EP_STAT_RX_SHIFT = 12;

// The plain read/write fields: written back as read so that they keep their value.
constexpr uint16_t USB_EP_RW_MASK = USB_EP_TYPE | USB_EP_KIND | USB_EP_EA;

// USB_CNTR
constexpr uint16_t USB_CNTR_FRES = 1u << 0;
constexpr uint16_t USB_CNTR_PDWN = 1u << 1;
constexpr uint16_t USB_CNTR_LP_MODE = 1u << 2;
constexpr uint16_t USB_CNTR_FSUSP = 1u << 3;
constexpr uint16_t USB_CNTR_RESUME = 1u << 4;
constexpr uint16_t USB_CNTR_ESOFM = 1u << 8;
constexpr uint16_t USB_CNTR_SOFM = 1u << 9;
constexpr uint16_t USB_CNTR_RESETM = 1u << 10;
constexpr uint16_t USB_CNTR_SUSPM = 1u << 11;
constexpr uint16_t USB_CNTR_WKUPM = 1u << 12;
constexpr uint16_t USB_CNTR_ERRM = 1u << 13;
constexpr uint16_t USB_CNTR_PMAOVRM = 1u << 14;
constexpr uint16_t USB_CNTR_CTRM = 1u << 15;

// USB_ISTR: the event flags are cleared by writing 0 (1 leaves them); CTR, DIR and EP_ID are
// read-only and follow the lowest-numbered endpoint with a completed transaction.
constexpr uint16_t USB_ISTR_EP_ID = 0x000F;
constexpr uint16_t USB_ISTR_DIR = 1u << 4;
constexpr uint16_t USB_ISTR_ESOF = 1u << 8;
constexpr uint16_t USB_ISTR_SOF = 1u << 9;
constexpr uint16_t USB_ISTR_RESET = 1u << 10;
constexpr uint16_t USB_ISTR_SUSP = 1u << 11;
constexpr uint16_t USB_ISTR_WKUP = 1u << 12;
constexpr uint16_t USB_ISTR_ERR = 1u << 13;
constexpr uint16_t USB_ISTR_PMAOVR = 1u << 14;
constexpr uint16_t USB_ISTR_CTR = 1u << 15;

// USB_DADDR: | 7 EF | 6:0 ADD |
constexpr uint16_t USB_DADDR_EF = 1u << 7;
constexpr uint16_t USB_DADDR_ADD = 0x7F;

// COUNTn_RX: | 15 BL_SIZE | 14:10 NUM_BLOCK | 9:0 COUNT |. BL_SIZE 0: NUM_BLOCK blocks of 2
// bytes (up to 62); BL_SIZE 1: NUM_BLOCK + 1 blocks of 32 bytes.
constexpr uint16_t USB_COUNT_RX_BL_SIZE = 1u << 15;
constexpr unsigned USB_COUNT_RX_NUM_BLOCK_SHIFT = 10;
constexpr uint16_t USB_COUNT_COUNT = 0x03FF;

// The transceiver's start-up time (tSTARTUP) between clearing PDWN and clearing FRES.
constexpr uint32_t USB_TSTARTUP_US = 1;

// --- accessors: the only places that know the access rules above ---------------------------------

inline uint16_t usb_ep_get(uint8_t n) {
    return uint16_t(usb().EPR[n]);
}

// A write that changes nothing: CTR bits written 1, toggle bits written 0, plain fields as read.
inline uint16_t usb_ep_keep(uint16_t epr) {
    return uint16_t((epr & USB_EP_RW_MASK) | USB_EP_CTR_RX | USB_EP_CTR_TX);
}

// Sets the plain fields (type, kind, address) without touching toggles, status or flags.
inline void usb_ep_set_fields(uint8_t n, uint16_t fields) {
    usb().EPR[n] = uint16_t((fields & USB_EP_RW_MASK) | USB_EP_CTR_RX | USB_EP_CTR_TX);
}

// STAT_TX to `stat`: the write carries a 1 where the current value must flip.
inline void usb_ep_set_stat_tx(uint8_t n, uint16_t stat) {
    const uint16_t epr = usb_ep_get(n);
    usb().EPR[n] = uint16_t(usb_ep_keep(epr) | ((epr ^ (stat << USB_EP_STAT_TX_SHIFT)) & USB_EP_STAT_TX));
}

inline void usb_ep_set_stat_rx(uint8_t n, uint16_t stat) {
    const uint16_t epr = usb_ep_get(n);
    usb().EPR[n] = uint16_t(usb_ep_keep(epr) | ((epr ^ (stat << USB_EP_STAT_RX_SHIFT)) & USB_EP_STAT_RX));
}

// CTR_RX cleared and STAT_RX to `stat` in one write, so that no packet can arrive in between and
// have its completion flag cleared unseen.
inline void usb_ep_clear_ctr_rx_set_stat_rx(uint8_t n, uint16_t stat) {
    const uint16_t epr = usb_ep_get(n);
    usb().EPR[n] = uint16_t((usb_ep_keep(epr) & ~USB_EP_CTR_RX) |
                            ((epr ^ (stat << USB_EP_STAT_RX_SHIFT)) & USB_EP_STAT_RX));
}

inline void usb_ep_clear_ctr_rx(uint8_t n) {
    usb().EPR[n] = uint16_t(usb_ep_keep(usb_ep_get(n)) & ~USB_EP_CTR_RX);
}

inline void usb_ep_clear_ctr_tx(uint8_t n) {
    usb().EPR[n] = uint16_t(usb_ep_keep(usb_ep_get(n)) & ~USB_EP_CTR_TX);
}

// The data toggles back to DATA0 (written 1 only where they are set now).
inline void usb_ep_clear_dtog_tx(uint8_t n) {
    const uint16_t epr = usb_ep_get(n);
    usb().EPR[n] = uint16_t(usb_ep_keep(epr) | (epr & USB_EP_DTOG_TX));
}

inline void usb_ep_clear_dtog_rx(uint8_t n) {
    const uint16_t epr = usb_ep_get(n);
    usb().EPR[n] = uint16_t(usb_ep_keep(epr) | (epr & USB_EP_DTOG_RX));
}

inline uint16_t usb_ep_stat_tx(uint8_t n) {
    return uint16_t((usb_ep_get(n) & USB_EP_STAT_TX) >> USB_EP_STAT_TX_SHIFT);
}

inline uint16_t usb_ep_stat_rx(uint8_t n) {
    return uint16_t((usb_ep_get(n) & USB_EP_STAT_RX) >> USB_EP_STAT_RX_SHIFT);
}

// Clears ISTR flags: 0 where a flag is to be cleared, 1 everywhere else.
inline void usb_istr_clear(uint16_t flags) {
    usb().ISTR = uint16_t(~flags);
}

// One 16-bit word of the packet memory, by its packet address (even).
inline volatile uint16_t& usb_pma_word(uint16_t address) {
    return mmio16(USB_PMA_BASE + 2u * address);
}

// The buffer descriptor table entries of endpoint n (the table sits at packet address 0).
inline volatile uint16_t& usb_btable_addr_tx(uint8_t n) {
    return usb_pma_word(uint16_t(8 * n + 0));
}
inline volatile uint16_t& usb_btable_count_tx(uint8_t n) {
    return usb_pma_word(uint16_t(8 * n + 2));
}
inline volatile uint16_t& usb_btable_addr_rx(uint8_t n) {
    return usb_pma_word(uint16_t(8 * n + 4));
}
inline volatile uint16_t& usb_btable_count_rx(uint8_t n) {
    return usb_pma_word(uint16_t(8 * n + 6));
}

} // namespace qx
