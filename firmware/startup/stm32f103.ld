/* STM32F103 high density, 256 KiB flash: the first 8 KiB hold the DFU bootloader,
 * the image starts right after it with its vector table. The stack starts at the top
 * of the first 48 KiB of RAM. */
MEMORY
{
    rom (rx)  : ORIGIN = 0x08002000, LENGTH = 248K
    ram (rwx) : ORIGIN = 0x20000000, LENGTH = 48K
}

ENTRY(reset_handler)

_stack = ORIGIN(ram) + LENGTH(ram);

SECTIONS
{
    .text : {
        KEEP(*(.vectors))
        *(.text*)
        . = ALIGN(4);
        *(.rodata*)
        . = ALIGN(4);
    } >rom

    .preinit_array : {
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
    } >rom

    .init_array : {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } >rom

    /* Unwind tables are not used (no exceptions) but some library objects carry them. */
    .ARM.extab : { *(.ARM.extab*) } >rom
    .ARM.exidx : {
        __exidx_start = .;
        *(.ARM.exidx*)
        __exidx_end = .;
    } >rom

    . = ALIGN(4);
    _etext = .;

    .data : {
        _data = .;
        *(.data*)
        . = ALIGN(4);
        _edata = .;
    } >ram AT >rom
    _data_loadaddr = LOADADDR(.data);

    .bss (NOLOAD) : {
        . = ALIGN(4);
        _bss = .;
        *(.bss*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } >ram

    . = ALIGN(8);
    end = .;   /* start of the heap for the C library's allocator */
    __end__ = .;

    /DISCARD/ : { *(.ARM.attributes.*) }
}
