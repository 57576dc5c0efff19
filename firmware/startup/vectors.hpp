#pragma once
// The exception and interrupt handlers that the vector table names. C linkage: the table
// and the linker see them by these names.

extern "C" {
using vector_table_entry_t = void (*)(void);

[[noreturn]] void reset_handler(void);
void sys_tick_handler(void);   // SysTick: the delay counter
void usb_lp_can_rx0_isr(void); // interrupt 20: USB low priority
void tim1_up_isr(void);        // interrupt 25: TIM1 update (LED pulses)
void tim2_isr(void);           // interrupt 28: TIM2 (baud-rate measurement)
void usart1_isr(void);         // interrupt 37: USART1 (the UART console)
void tim5_isr(void);           // interrupt 50: TIM5 (1-Wire timing)
void isr_handler(void);        // every other peripheral interrupt

int main(void);
}
