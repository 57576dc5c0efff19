// The USB console's board side: bringing the peripheral up, its interrupt, the disconnection the
// host sees, and leaving for the DFU bootloader.
#include "global.hpp"
#include "lib/quorvex_global.hpp"
#include "lib/usb_cdcacm.hpp"
#include "lib/usb_cdcacm_internal.hpp"
#include "platform/cortex.hpp"
#include "platform/desig.hpp"
#include "platform/gpio.hpp"
#include "platform/nvic.hpp"
#include "platform/rcc.hpp"
#include "platform/scb.hpp"
#include "platform/usb.hpp"
#include "startup/vectors.hpp"

namespace qx {

// Waits for a host that still reads, before a reset: this long without progress ends the wait,
// and so does the total.
static constexpr uint32_t USB_DETACH_STALL_MS = 10;
static constexpr uint32_t USB_DETACH_MAX_MS = 200;

void usb_cdcacm_irq_mask(void) {
    nvic_disable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
}

void usb_cdcacm_irq_unmask(void) {
    nvic_enable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
}

void usb_disconnect(void) {
    rcc_periph_clock_enable(RCC_GPIOA);
    // D+ low: the board's pull-up is overridden and the host sees the device leave. The latch
    // is written before the mode so that the pin never drives high on the way.
    gpio_clear(GPIOA, GPIO12);
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO12);
    for (uint32_t i = 0; i < 8192; ++i) {
        __asm__ volatile("nop");
    }
}

// While its transceiver is powered the peripheral owns PA11/PA12 whatever the GPIO settings
// say, so D+ can only be pulled low once it is powered down (held in reset, PDWN set).
static void usb_power_down(void) {
    usb().CNTR = USB_CNTR_FRES | USB_CNTR_PDWN;
}

void usb_cdcacm_setup(void) {
    uint32_t unique_id[3];
    desig_get_unique_id(unique_id);
    usb_cdcacm_build_serial(quorvex_version, unique_id);

    rcc_periph_reset_pulse(RST_USB);
    usb_disconnect();
    rcc_periph_clock_enable(RCC_GPIOA);
    rcc_periph_clock_enable(RCC_USB);

    // Ring emptied and flags cleared before the interrupt can run.
    usb_cdcacm_start(&st_usbfs_v1_usb_driver);
    // A packet's work in this handler can outlast one character time of the console UART, which
    // preempts it so that no typed character is lost.
    nvic_set_priority(NVIC_USB_LP_CAN_RX0_IRQ, IRQ_PRIORITY_OTHER);
    nvic_enable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
}

void usb_cdcacm_detach(void) {
    if (usb_device == nullptr) {
        return;
    }
    uint32_t waited = 0;
    uint32_t stalled = 0;
    while (usb_cdcacm_first_connection() && usb_cdcacm_tx_pending() != 0 && stalled < USB_DETACH_STALL_MS &&
           waited < USB_DETACH_MAX_MS) {
        const uint16_t before = usb_cdcacm_tx_pending();
        sleep_ms(1);
        ++waited;
        stalled = usb_cdcacm_tx_pending() < before ? 0 : stalled + 1;
    }
    usb_cdcacm_irq_mask();
    usb_power_down();
    usb_disconnect();
}

void usb_dfu_detach(usbd_device*, usb_setup_data*) {
    rcc_clear_reset_flags();
    usb_power_down();
    usb_disconnect();
    scb_reset_core();
}

} // namespace qx

extern "C" void usb_lp_can_rx0_isr(void) {
    qx::usbd_poll(qx::usb_device);
}
