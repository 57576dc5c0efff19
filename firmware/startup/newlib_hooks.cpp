// The few system hooks the C library needs on bare metal. strtol, atof, calloc and free are
// used; nothing here pulls in stdio, files or a clock.
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
extern uint8_t end[];    // first byte after .bss (linker script)
extern uint8_t _stack[]; // top of RAM

// The heap grows up from the end of .bss and may not come within this many bytes of the
// stack top, which is where the main stack lives.
static constexpr uint32_t STACK_RESERVE = 8 * 1024;

void* _sbrk(ptrdiff_t increment) {
    static uintptr_t heap_end = reinterpret_cast<uintptr_t>(end);
    const uintptr_t limit = reinterpret_cast<uintptr_t>(_stack) - STACK_RESERVE;
    const intptr_t room = intptr_t(limit - heap_end);
    const intptr_t used = intptr_t(heap_end - reinterpret_cast<uintptr_t>(end));
    if (increment > room || -increment > used) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    const uintptr_t previous = heap_end;
    heap_end += uintptr_t(increment);
    return reinterpret_cast<void*>(previous);
}

// The C library's failed-assertion report (strtok checks its reentrancy state with one) would
// print through stdio and abort; there is nothing to print to and nothing to return to.
[[noreturn]] void __assert_func(const char*, int, const char*, const char*) {
    for (;;) {
    }
}

[[noreturn]] void _exit(int) {
    for (;;) {
    }
}
}
