// The vector table at the start of the image, and the reset handler.
// The bootloader points VTOR at this table before it jumps here; the image never sets VTOR.
#include <cstdint>

#include "platform/nvic.hpp"
#include "startup/vectors.hpp"

extern "C" {
// Linker script symbols.
extern uint32_t _stack;
extern uint32_t _data_loadaddr, _data, _edata, _bss, _ebss;
extern vector_table_entry_t __preinit_array_start[], __preinit_array_end[];
extern vector_table_entry_t __init_array_start[], __init_array_end[];

// Faults stop the firmware where a debugger can find it.
static void blocking_handler(void) {
    for (;;) {
    }
}

// Exceptions this firmware never raises on purpose return at once.
static void null_handler(void) {}

// Handlers that later modules define; until then an empty handler keeps the slot valid.
__attribute__((weak)) void usb_lp_can_rx0_isr(void) {}
__attribute__((weak)) void tim1_up_isr(void) {}
__attribute__((weak)) void tim2_isr(void) {}
__attribute__((weak)) void tim5_isr(void) {}
}

namespace {

struct vector_table_t {
    uint32_t* initial_sp_value;
    vector_table_entry_t reset;
    vector_table_entry_t nmi;
    vector_table_entry_t hard_fault;
    vector_table_entry_t memory_manage_fault;
    vector_table_entry_t bus_fault;
    vector_table_entry_t usage_fault;
    vector_table_entry_t reserved_x001c[4];
    vector_table_entry_t sv_call;
    vector_table_entry_t debug_monitor;
    vector_table_entry_t reserved_x0034;
    vector_table_entry_t pend_sv;
    vector_table_entry_t systick;
    vector_table_entry_t irq[qx::NVIC_IRQ_COUNT];
};
static_assert(sizeof(vector_table_t) == 4 * (16 + 68));

// Every peripheral interrupt goes to isr_handler except the five with handlers of their own.
constexpr vector_table_t make_vector_table() {
    vector_table_t table{};
    table.initial_sp_value = &_stack;
    table.reset = reset_handler;
    table.nmi = null_handler;
    table.hard_fault = blocking_handler;
    table.memory_manage_fault = blocking_handler;
    table.bus_fault = blocking_handler;
    table.usage_fault = blocking_handler;
    table.sv_call = null_handler;
    table.debug_monitor = null_handler;
    table.pend_sv = null_handler;
    table.systick = sys_tick_handler;
    for (auto& entry : table.irq) {
        entry = isr_handler;
    }
    table.irq[qx::NVIC_USB_LP_CAN_RX0_IRQ] = usb_lp_can_rx0_isr;
    table.irq[qx::NVIC_TIM1_UP_IRQ] = tim1_up_isr;
    table.irq[qx::NVIC_TIM2_IRQ] = tim2_isr;
    table.irq[qx::NVIC_USART1_IRQ] = usart1_isr;
    table.irq[qx::NVIC_TIM5_IRQ] = tim5_isr;
    return table;
}

} // namespace

__attribute__((section(".vectors"), used)) constinit const vector_table_t vector_table = make_vector_table();

extern "C" [[noreturn]] void reset_handler(void) {
    for (uint32_t *src = &_data_loadaddr, *dest = &_data; dest < &_edata;) {
        *dest++ = *src++;
    }
    for (uint32_t* dest = &_bss; dest < &_ebss;) {
        *dest++ = 0;
    }
    for (vector_table_entry_t* fp = __preinit_array_start; fp < __preinit_array_end; ++fp) {
        (*fp)();
    }
    for (vector_table_entry_t* fp = __init_array_start; fp < __init_array_end; ++fp) {
        (*fp)();
    }
    main();
    for (;;) {
    }
}
