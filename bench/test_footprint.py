#!/usr/bin/env python3
"""Checks of footprint.py, run by hand: python3 bench/test_footprint.py

The image checks build a small firmware with the cross compiler: C++ functions with
fixed local buffers, a table of callbacks, a mutually recursive pair, a variadic
function, a call into the C library's strtol, and assembly functions whose frames are
known by construction. The graph checks compare the longest-path search with a
brute-force enumeration of simple paths on random graphs.
"""
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import footprint as fp  # noqa: E402

ROM, ROM_LEN, RAM, RAM_LEN = 0x08004000, 32 * 1024, 0x20000000, 8 * 1024

SOURCE = r"""
#include <cstdarg>
#include <cstdint>
#include <cstdlib>

extern "C" {
extern uint32_t _stack;
void reset_handler();
void systick_handler();
void irq0_handler();
void huge_handler();
int asm_worker(int);
}

volatile int sink;

namespace t {
__attribute__((noinline)) int leaf(int x) { volatile char buf[24]; buf[x & 7] = x; return buf[(x + 1) & 7]; }
__attribute__((noinline)) int small_cb(int x) { return leaf(x) + 1; }
__attribute__((noinline)) int big_cb(int x) { volatile char buf[600]; buf[x & 127] = x; return buf[3] + leaf(x); }
using cb_t = int (*)(int);
const cb_t callbacks[] = {small_cb, big_cb};
__attribute__((noinline)) int dispatch(int i, int x) { return callbacks[i & 1](x) + 1; }
__attribute__((noinline)) int odd(int n);
__attribute__((noinline)) int even(int n) { volatile char pad[16]; pad[0] = n; return n == 0 ? 1 : odd(n - 1) + pad[0]; }
__attribute__((noinline)) int odd(int n) { volatile char pad[40]; pad[0] = n; return n == 0 ? 0 : even(n - 1) + pad[0]; }
__attribute__((noinline)) long parse(const char* s) { char* end; return strtol(s, &end, 10) + (end - s); }
__attribute__((noinline)) int vsum(int n, ...) {
    va_list ap;
    va_start(ap, n);
    int s = 0;
    for (int i = 0; i < n; ++i) s += va_arg(ap, int);
    va_end(ap);
    return s;
}
}

int main() {
    sink = t::dispatch(sink, sink);
    sink = t::even(sink);
    sink = t::parse("42");
    sink = asm_worker(sink);
    sink = t::vsum(3, 1, 2, 3);
    return 0;
}

extern "C" void systick_handler() { sink = t::leaf(sink); }
extern "C" void irq0_handler() { sink = t::dispatch(sink, 1); }
extern "C" void huge_handler() { volatile char buf[1000]; buf[sink & 511] = 1; sink = buf[7]; }
extern "C" void reset_handler() {
    main();
    for (;;) {}
}

typedef void (*vector_t)();
struct table_t { uint32_t* sp; vector_t v[15]; vector_t irq[68]; };
__attribute__((section(".vectors"), used)) const table_t vector_table = {
    &_stack,
    {reset_handler, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, systick_handler},
    {irq0_handler, huge_handler}};
"""

# Frames by construction: asm_worker 4 registers + 40, asm_leaf 6 registers + 1024,
# asm_tail a single 8-byte pre-indexed store, asm_target 2 registers.
ASM_FRAMES = {"asm_worker": 16 + 40, "asm_leaf": 24 + 1024, "asm_tail": 8, "asm_target": 8}
ASSEMBLY = r"""
    .syntax unified
    .thumb
    .text
    .global asm_worker
    .type asm_worker, %function
    .thumb_func
asm_worker:
    push {r4, r5, r6, lr}
    sub sp, #40
    bl asm_leaf
    ldr r3, =asm_target
    blx r3
    add sp, #40
    pop {r4, r5, r6, pc}
    .ltorg
    .size asm_worker, .-asm_worker

    .type asm_leaf, %function
    .thumb_func
asm_leaf:
    stmdb sp!, {r4, r5, r6, r7, r8, lr}
    sub.w sp, sp, #1024
    add.w sp, sp, #1024
    pop.w {r4, r5, r6, r7, r8, lr}
    b.w asm_tail
    .size asm_leaf, .-asm_leaf

    .type asm_tail, %function
    .thumb_func
asm_tail:
    str.w lr, [sp, #-8]!
    ldr.w lr, [sp], #8
    bx lr
    .size asm_tail, .-asm_tail

    .type asm_target, %function
    .thumb_func
asm_target:
    push {r7, lr}
    pop {r7, pc}
    .size asm_target, .-asm_target
"""

LINKER_SCRIPT = f"""
MEMORY
{{
    rom (rx)  : ORIGIN = 0x{ROM:08x}, LENGTH = {ROM_LEN // 1024}K
    ram (rwx) : ORIGIN = 0x{RAM:08x}, LENGTH = {RAM_LEN // 1024}K
}}
ENTRY(reset_handler)
_stack = ORIGIN(ram) + LENGTH(ram);
SECTIONS
{{
    .text : {{ KEEP(*(.vectors)) *(.text*) . = ALIGN(4); *(.rodata*) . = ALIGN(4); }} >rom
    .ARM.exidx : {{ *(.ARM.exidx*) }} >rom
    .data : {{ *(.data*) . = ALIGN(4); }} >ram AT >rom
    .bss (NOLOAD) : {{ *(.bss*) *(COMMON) . = ALIGN(4); }} >ram
    end = .;
}}
"""

CPU = ["-mcpu=cortex-m3", "-mthumb", "-mfloat-abi=soft", "-Os", "-ffunction-sections", "-fdata-sections"]
HAVE_TOOLS = all(shutil.which(fp.TOOLS + t) for t in ("g++", "gcc", "objdump", "size", "c++filt"))


def build_image(directory):
    def write(name, text):
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)
    write("tiny.cpp", SOURCE)
    write("tiny_asm.S", ASSEMBLY)
    write("tiny.ld", LINKER_SCRIPT)
    steps = [
        [fp.TOOLS + "g++", *CPU, "-std=c++20", "-fno-exceptions", "-fno-rtti", "-fstack-usage",
         "-fcallgraph-info=su", "-c", "tiny.cpp", "-o", "tiny.o"],
        [fp.TOOLS + "gcc", *CPU, "-c", "tiny_asm.S", "-o", "tiny_asm.o"],
        [fp.TOOLS + "g++", *CPU, "-specs=nano.specs", "-nostartfiles", "-Wl,--gc-sections", "-T", "tiny.ld",
         "-Wl,-Map=tiny.map", "tiny.o", "tiny_asm.o", "-o", "tiny.elf"],
    ]
    for step in steps:
        subprocess.run(step, cwd=directory, check=True, capture_output=True)
    return os.path.join(directory, "tiny.elf")


def stack_usage(path):
    """The compiler's frame sizes by declaration, read from a .su file."""
    frames = {}
    with open(path) as f:
        for line in f:
            where, size, _ = line.rstrip("\n").split("\t")
            _, line_no, _, decl = where.split(":", 3)
            frames[decl] = frames[int(line_no)] = int(size)
    return frames


def source_line(text):
    """Line number in SOURCE of the definition containing text."""
    return next(i for i, line in enumerate(SOURCE.split("\n"), 1) if text in line)


@unittest.skipUnless(HAVE_TOOLS, "cross toolchain not installed")
class TinyImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.elf = build_image(cls.dir)
        cls.su = stack_usage(os.path.join(cls.dir, "tiny.su"))
        cls.a = fp.Analysis(cls.elf)
        cls.prog = cls.a.prog

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def addr(self, name):
        found = [a for a in self.prog.names if name in (n for _, n in self.prog.names[a])]
        self.assertEqual(len(found), 1, name)
        return found[0]

    def frame(self, name):
        return self.prog.frame[self.addr(name)]

    def test_regions_come_from_the_map(self):
        self.assertEqual(self.a.regions, {"flash": (ROM, ROM_LEN), "ram": (RAM, RAM_LEN)})
        self.assertIsNone(self.a.region_note)

    def test_footprint_matches_size_tool(self):
        out = subprocess.run([fp.TOOLS + "size", self.elf], capture_output=True, text=True, check=True).stdout
        text, data, bss = map(int, out.splitlines()[1].split()[:3])
        self.assertEqual(sum(n for _, n in self.a.flash), text + data)
        self.assertEqual(sum(n for _, n in self.a.ram), data + bss)

    def test_compiler_frames_are_used(self):
        for name, decl in [("_ZN1t4leafEi", "int t::leaf(int)"), ("_ZN1t6big_cbEi", "int t::big_cb(int)"),
                           ("_ZN1t4evenEi", "int t::even(int)"), ("huge_handler", "void huge_handler()")]:
            self.assertEqual(self.frame(name), self.su[decl], name)
            self.assertEqual(self.prog.source[self.addr(name)], "compiler")

    def test_assembly_frames_from_disassembly(self):
        for name, size in ASM_FRAMES.items():
            self.assertEqual(self.frame(name), size, name)
            self.assertEqual(self.prog.source[self.addr(name)], "disassembly")

    def test_variadic_spill_is_counted(self):
        # The compiler's figure leaves out the pushed argument registers.
        self.assertGreater(self.frame("_ZN1t4vsumEiz"), self.su[source_line("int vsum(int n, ...)")])
        self.assertIn(self.addr("_ZN1t4vsumEiz"), self.prog.larger)

    def test_calls_and_tail_calls(self):
        calls = lambda n: self.prog.calls[self.addr(n)]
        self.assertIn(self.addr("asm_tail"), calls("asm_leaf"))  # b.w to another function
        self.assertIn(self.addr("asm_leaf"), calls("asm_worker"))
        self.assertIn(fp.INDIRECT, calls("asm_worker"))  # blx r3
        self.assertIn(fp.INDIRECT, calls("_ZN1t8dispatchEii"))
        self.assertNotIn(fp.INDIRECT, calls("_ZN1t4leafEi"))

    def test_indirect_targets(self):
        targets = self.prog.calls[fp.INDIRECT]
        for name in ("_ZN1t8small_cbEi", "_ZN1t6big_cbEi", "asm_target"):
            self.assertIn(self.addr(name), targets, name)
        for name in ("huge_handler", "irq0_handler", "systick_handler", "reset_handler", "_ZN1t4leafEi"):
            self.assertNotIn(self.addr(name), targets, name)  # only in the vector table, or called directly

    def test_library_call_tree_is_followed(self):
        d, path = self.a.depth.paths(self.addr("_ZN1t5parseEPKc"))[0]
        self.assertEqual(path[1], self.addr("strtol"))
        self.assertGreater(len(path), 2)  # strtol goes on into the C library's worker
        self.assertTrue(all(self.prog.source[n] == "disassembly" for n in path[1:]))
        self.assertEqual(d, sum(self.prog.frame[n] for n in path))
        self.assertGreater(d, self.su["long int t::parse(const char*)"])

    def test_roots_from_vector_table(self):
        names = {self.prog.name(h): v for h, v in self.a.handlers.items()}
        self.assertEqual(names, {"systick_handler": ["SysTick"], "irq0_handler": ["IRQ0"],
                                 "huge_handler": ["IRQ1"]})
        self.assertEqual(self.prog.name(self.a.reset), "reset_handler")

    def test_main_thread_paths(self):
        reset, main = self.su["void reset_handler()"], self.su["int main()"]
        worker = ASM_FRAMES["asm_worker"]
        via_callback = self.su["int t::big_cb(int)"] + self.su["int t::leaf(int)"]
        expected = [
            (reset + main + worker + ASM_FRAMES["asm_leaf"] + ASM_FRAMES["asm_tail"],
             ["reset_handler", "main", "asm_worker", "asm_leaf", "asm_tail"]),
            (reset + main + worker + via_callback,
             ["reset_handler", "main", "asm_worker", fp.INDIRECT, "_ZN1t6big_cbEi", "_ZN1t4leafEi"]),
            (reset + main + self.su["int t::dispatch(int, int)"] + via_callback,
             ["reset_handler", "main", "_ZN1t8dispatchEii", fp.INDIRECT, "_ZN1t6big_cbEi", "_ZN1t4leafEi"]),
        ]
        got = [(d, [self.prog.name(n) for n in p]) for d, p in self.a.main_paths]
        self.assertEqual(got, expected)

    def test_handlers_and_total(self):
        depths = {self.prog.name(h): d for (d, _), h in self.a.handler_paths}
        self.assertEqual(depths["huge_handler"], self.su["void huge_handler()"])
        self.assertEqual(depths["systick_handler"], self.su["void systick_handler()"] + self.su["int t::leaf(int)"])
        self.assertEqual(depths["irq0_handler"], self.su["void irq0_handler()"] + self.su["int t::dispatch(int, int)"]
                         + self.su["int t::big_cb(int)"] + self.su["int t::leaf(int)"])
        self.assertEqual(self.a.total, self.a.main_paths[0][0] + max(depths.values()) + fp.EXCEPTION_FRAME)

    def test_recursion_counted_once(self):
        even, odd = self.addr("_ZN1t4evenEi"), self.addr("_ZN1t3oddEi")
        cycles = [set(m) for m in self.a.depth.cycles.values()]
        self.assertIn({even, odd}, cycles)
        self.assertEqual(self.a.depth.paths(even)[0], (self.su["int t::even(int)"] + self.su["int t::odd(int)"],
                                                       (even, odd)))

    def test_report_and_exit_status(self):
        out = io.StringIO()
        fp.report(self.a, out)
        text = out.getvalue()
        self.assertIn(f"main thread, from reset_handler: {self.a.main_paths[0][0]} B", text)
        self.assertIn("t::even, t::odd", text)
        self.assertIn(f"= {self.a.total} B", text)
        run = subprocess.run([sys.executable, fp.__file__, self.elf], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, text)
        missing = subprocess.run([sys.executable, fp.__file__, os.path.join(self.dir, "nothing")],
                                 capture_output=True, text=True)
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("no such image", missing.stderr)


class Graph:
    """A stand-in for the analysed program: calls, frames and which functions are ours."""

    def __init__(self, calls, frame):
        self.calls, self.frame = calls, frame
        self.source = {n: "compiler" for n in calls}


def simple_paths(calls, frame, node, seen=()):
    """Every path from node that cannot be extended without repeating a function."""
    seen = seen + (node,)
    nxt = [c for c in sorted(calls[node]) if c not in seen]
    if not nxt:
        yield frame[node], seen
    for c in nxt:
        for d, p in simple_paths(calls, frame, c, seen):
            yield frame[node] + d, p


class LongestPath(unittest.TestCase):
    def test_registers(self):
        self.assertEqual(fp.registers("r4, r5, r6, lr"), 4)
        self.assertEqual(fp.registers("r4-r7, lr"), 5)

    def test_against_brute_force(self):
        rng = random.Random(7)
        for trial in range(300):
            n = rng.randint(1, 8)
            calls = {i: {j for j in range(n) if rng.random() < 0.3} for i in range(n)}
            frame = {i: rng.choice([0, 4, 8, 16, 24, 40, 100]) for i in range(n)}
            depth = fp.Depth(Graph(calls, frame))
            for root in range(n):
                want = sorted((d for d, _ in simple_paths(calls, frame, root)), reverse=True)[:fp.TOP_PATHS]
                got = depth.paths(root)
                self.assertEqual([d for d, _ in got], want, (trial, calls, frame, root))
                for d, p in got:  # each reported path is a real simple path of that depth
                    self.assertEqual(p[0], root)
                    self.assertEqual(len(set(p)), len(p))
                    self.assertTrue(all(b in calls[a] for a, b in zip(p, p[1:])))
                    self.assertEqual(d, sum(frame[x] for x in p))

    def test_cycles_found(self):
        calls = {0: {1}, 1: {2}, 2: {1, 3}, 3: {3}, 4: set()}
        cycles = sorted(sorted(m) for m in fp.Depth(Graph(calls, {i: 1 for i in calls})).cycles.values())
        self.assertEqual(cycles, [[1, 2], [3]])

    def test_library_only_variants_collapse(self):
        # 0 -> 1 -> {2, 3}: 1, 2 and 3 are library functions, so the two paths are one to a reader.
        for deep, shallow in ((2, 3), (3, 2)):
            g = Graph({0: {1}, 1: {2, 3}, 2: set(), 3: set()}, {0: 8, 1: 8, deep: 30, shallow: 20})
            g.source = {0: "compiler", 1: "disassembly", 2: "disassembly", 3: "disassembly"}
            self.assertEqual(fp.Depth(g).paths(0), [(46, (0, 1, deep))])

    @unittest.skipUnless(HAVE_TOOLS, "cross toolchain not installed")
    def test_demangle_keeps_clone_suffix(self):
        names = fp.demangle(["_ZN2qx1fEv.part.0", "strtol"])
        self.assertEqual(names, {"_ZN2qx1fEv.part.0": "qx::f.part.0", "strtol": "strtol"})


if __name__ == "__main__":
    unittest.main()
