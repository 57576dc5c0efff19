#!/usr/bin/env python3
"""Flash and RAM footprint and worst-case stack depth of the firmware image.

Usage: footprint.py <firmware build directory | image.elf>

Frame sizes of our own functions come from the compiler's call-graph files
(-fcallgraph-info=su, *.ci next to the objects); functions without compiler data
(C library, compiler runtime, assembly) are measured from the disassembly of the
linked image. Call edges are the union of the compiler's edges and the direct
calls and tail branches found in the disassembly. An indirect call may reach any
function whose Thumb address (address | 1) appears as a 32-bit word in a loaded
section of the image, except in the vector table. Each recursive cycle is counted
once in a bound; such cycles are listed because they make the true bound unknown.
"""
import bisect
import os
import re
import struct
import subprocess
import sys
import textwrap

TOOLS = os.environ.get("QX_TOOL_PREFIX", "arm-none-eabi-")
EXCEPTION_FRAME = 32   # r0-r3, r12, lr, pc, xPSR stacked on exception entry
VECTORS = 16 + 68      # system entries (the first is the initial SP) + peripheral ones
SYSTEM_VECTORS = {1: "Reset", 2: "NMI", 3: "HardFault", 4: "MemManage", 5: "BusFault",
                  6: "UsageFault", 11: "SVCall", 12: "DebugMon", 14: "PendSV", 15: "SysTick"}
INDIRECT = "<indirect call>"
TOP_PATHS = 3
WIDTH = 110  # of a report line
# Constant tables whose flash share is reported on their own: group -> the objects' names.
TABLES = {"fonts": ("qx::font_mirel8", "qx::font_mirel10", "qx::font_mirel14", "qx::fonts")}
# Used when the map file is missing: the image area and the RAM the firmware owns.
DEFAULT_REGIONS = {"flash": (0x08002000, 248 * 1024), "ram": (0x20000000, 48 * 1024)}


class InputError(Exception):
    pass


def run(*args):
    try:
        return subprocess.run(args, check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as err:
        raise InputError(f"{args[0]} failed: {err}") from err


# --- the linked image ---------------------------------------------------------------
class Elf:
    """Sections and symbols of a 32-bit little-endian ELF file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if data[:6] != b"\x7fELF\x01\x01":
            raise InputError(f"{path}: not a 32-bit little-endian ELF file")
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2e)
        raw = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]

        def cstr(table, off):
            start = raw[table][4] + off
            return data[start:data.index(b"\0", start)].decode(errors="replace")

        self.data = data
        self.sections = [dict(name=cstr(shstrndx, s[0]), type=s[1], flags=s[2], addr=s[3],
                              offset=s[4], size=s[5], link=s[6]) for s in raw]
        self.symbols = []  # (name, value, size, type, bind, file of a local symbol)
        for sec in self.sections:
            if sec["type"] != 2:  # SHT_SYMTAB
                continue
            current_file = None
            for off in range(sec["offset"] + 16, sec["offset"] + sec["size"], 16):
                name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", data, off)
                name, kind, bind = cstr(sec["link"], name), info & 15, info >> 4
                if kind == 4:  # STT_FILE: the local symbols that follow belong to it
                    current_file = name
                elif shndx != 0:
                    self.symbols.append((name, value, size, kind, bind,
                                         current_file if bind == 0 else None))

    def loaded(self):
        """Sections with contents in the image (SHF_ALLOC and not NOBITS)."""
        return [s for s in self.sections if s["flags"] & 2 and s["type"] != 8 and s["size"]]

    def word(self, addr):
        for s in self.loaded():
            if s["addr"] <= addr and addr + 4 <= s["addr"] + s["size"]:
                return struct.unpack_from("<I", self.data, s["offset"] + addr - s["addr"])[0]
        return None


def memory_regions(map_path):
    """Flash and RAM regions (origin, length) from the linker map's memory configuration."""
    try:
        with open(map_path) as f:
            text = f.read()
    except OSError:
        return DEFAULT_REGIONS, "regions assumed, no linker map"
    regions = {}
    table = text.partition("Memory Configuration")[2].partition("Linker script and memory map")[0]
    for name, origin, length, attrs in re.findall(r"^(\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*(\w*)",
                                                   table, re.M):
        if name != "*default*":
            regions["ram" if "w" in attrs else "flash"] = (int(origin, 16), int(length, 16))
    if set(regions) != {"flash", "ram"}:
        return DEFAULT_REGIONS, "regions assumed, linker map has none"
    return regions, None


def footprint(elf, regions):
    """Flash and RAM use: lists of (section, bytes)."""
    ram, ram_len = regions["ram"]
    flash, used_ram = [], []
    for s in elf.sections:
        if not s["flags"] & 2 or not s["size"]:
            continue
        in_ram = ram <= s["addr"] < ram + ram_len
        if s["type"] != 8:  # contents stored in flash: code and constants, or an initial RAM image
            flash.append((s["name"] + (" image" if in_ram else ""), s["size"]))
        if in_ram:
            used_ram.append((s["name"], s["size"]))
    return flash, used_ram


def tables(elf):
    """Bytes of each group of TABLES found in the image: group -> [(object, bytes)]."""
    objects = {}
    for name, _value, size, kind, _bind, _file in elf.symbols:
        if kind == 1 and size:  # STT_OBJECT
            objects[name] = size
    names = demangle(objects)
    by_name = {names[n]: size for n, size in objects.items()}
    return {group: [(n, by_name[n]) for n in members if n in by_name] for group, members in TABLES.items()}


# --- functions, frames and calls ----------------------------------------------------------
class Program:
    def __init__(self, elf):
        self.elf = elf
        self.names = {}   # address -> symbol names at that address
        self.end = {}     # address -> end of the function's code
        self.local = {}   # (object file, name) -> address
        self.glob = {}    # name -> address
        self.frame, self.source = {}, {}   # address -> frame bytes, "compiler" or "disassembly"
        self.calls = {}   # node -> set of callee nodes
        self.dynamic = set()   # functions whose frame has a run-time size
        self.unresolved = set()
        self.larger = {}  # function -> compiler frame, where the disassembly shows a larger one
        funcs = sorted({(v & ~1, s, n, b, f) for n, v, s, k, b, f in elf.symbols if k == 2})
        for addr, size, name, bind, file in funcs:
            rank = {1: 0, 2: 1}.get(bind, 2)  # the name shown: global before weak before local
            self.names.setdefault(addr, []).append((rank, name))
            self.end[addr] = max(self.end.get(addr, addr), addr + size)
            if bind == 0:
                self.local[(file, name)] = addr
            else:
                self.glob[name] = addr
        self.starts = sorted(self.names)
        for i, addr in enumerate(self.starts):  # symbols without a size run to the next one
            if self.end[addr] == addr and i + 1 < len(self.starts):
                self.end[addr] = self.starts[i + 1]
        self.calls[INDIRECT] = set()
        self.frame[INDIRECT] = 0

    def name(self, node):
        return INDIRECT if node == INDIRECT else min(self.names[node])[1]

    def containing(self, addr):
        """The function whose code holds addr (library entry points may overlap)."""
        i = bisect.bisect_right(self.starts, addr)
        for start in reversed(self.starts[max(0, i - 8):i]):
            if addr < self.end[start]:
                return start
        return None

    def lookup(self, file, name):
        if name == "__indirect_call":
            return INDIRECT
        if file is not None and (file, name) in self.local:
            return self.local[(file, name)]
        if name in self.glob:
            return self.glob[name]
        matches = [a for (f, n), a in self.local.items() if n == name]
        return matches[0] if len(matches) == 1 else None

    def add_compiler_graph(self, path):
        """Frames and edges from one GCC call-graph (VCG) file."""
        with open(path, errors="replace") as f:
            text = f.read()
        quoted = r'"((?:[^"\\]|\\.)*)"'

        def node(title):  # "unit path:name" for functions local to a unit, else "name"
            path, sep, name = title.rpartition(":")
            return self.lookup(os.path.basename(path) if sep else None, name)

        for title, label in re.findall(r"node:\s*\{\s*title:\s*" + quoted + r"\s*label:\s*" + quoted, text):
            size = re.search(r"(\d+) bytes \(([a-z,]+)\)", label)
            addr = node(title)
            if size and addr not in (None, INDIRECT):
                self.frame[addr] = max(self.frame.get(addr, 0), int(size.group(1)))
                self.source[addr] = "compiler"
                if size.group(2) == "dynamic":
                    self.dynamic.add(addr)
        for src, dst in re.findall(r"edge:\s*\{\s*sourcename:\s*" + quoted + r"\s*targetname:\s*" + quoted, text):
            a, b = node(src), node(dst)
            if a is None:
                continue  # a function the linker discarded
            if b is None:
                self.unresolved.add(dst.rpartition(":")[2])
            else:
                self.calls.setdefault(a, set()).add(b)

    def add_disassembly(self, listing):
        """Frames of functions without compiler data, and every function's calls and tail branches."""
        insns = []
        for line in listing.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\t(\S+)\s*(.*)", line)
            if m and not m.group(2).startswith("."):
                insns.append((int(m.group(1), 16), m.group(2), m.group(3)))
        addrs = [a for a, _, _ in insns]
        branch = re.compile(r"(b|bl|blx)(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.[nw])?$")
        for start in self.starts:
            end, frame = self.end[start], 0
            calls = self.calls.setdefault(start, set())
            for addr, op, args in insns[bisect.bisect_left(addrs, start):bisect.bisect_left(addrs, end)]:
                reglist = re.search(r"\{([^}]*)\}", args)
                if op in ("push", "push.w") or (op.startswith(("stmdb", "stmfd")) and args.startswith("sp!")):
                    frame += 4 * registers(reglist.group(1))
                elif re.match(r"(str|strd)(\.w)?$", op) and re.search(r"\[sp, #-(\d+)\]!", args):
                    frame += int(re.search(r"\[sp, #-(\d+)\]!", args).group(1))
                elif re.match(r"subw?(\.w)?$", op) and re.match(r"sp, (sp, )?#(\d+)", args):
                    frame += int(re.match(r"sp, (sp, )?#(\d+)", args).group(2))
                elif (re.match(r"(sub|add|mov)s?(\.w)?$", op) and re.match(r"sp, (sp, )?r", args)) \
                        or op == "vpush":
                    self.dynamic.add(start)
                elif branch.match(op) and re.match(r"[0-9a-f]+\b", args):
                    target = int(args.split()[0], 16)
                    if not start <= target < end or (op.startswith("bl") and target == start):
                        callee = self.containing(target)
                        if callee is None:
                            self.unresolved.add(f"0x{target:08x}")
                        else:
                            calls.add(callee)
                elif op in ("blx", "bx") and re.match(r"(r\d+|ip|sl|fp)$", args):
                    calls.add(INDIRECT)  # a call, or a tail call, through a register
            if start not in self.source:
                self.frame[start], self.source[start] = frame, "disassembly"
            elif frame > self.frame[start]:
                # The larger figure is the safe one: the compiler's leaves out, for one, the
                # argument registers a variadic function pushes for va_arg.
                self.larger[start] = self.frame[start]
                self.frame[start] = frame

    def add_address_taken(self, vector_table):
        """Targets of indirect calls: Thumb function addresses stored in loaded sections."""
        lo, hi = vector_table
        for s in self.elf.loaded():
            for off in range(0, s["size"] - 3, 4):
                addr = s["addr"] + off
                value = struct.unpack_from("<I", self.elf.data, s["offset"] + off)[0]
                if value & 1 and (value & ~1) in self.names and not lo <= addr < hi:
                    self.calls[INDIRECT].add(value & ~1)


def registers(reglist):
    count = 0
    for item in reglist.split(","):
        lo, _, hi = item.strip().partition("-")
        count += 1 if not hi else int(hi.strip("rd")) - int(lo.strip("rd")) + 1
    return count


def demangle(names):
    """Readable names: demangled without parameter lists, clone suffixes kept."""
    names = sorted(set(names))
    bases = [re.sub(r"(\.(part|constprop|isra|cold|lto_priv)(\.\d+)?)+$", "", n) for n in names]
    try:
        out = run(TOOLS + "c++filt", "-p", *bases).splitlines()
    except InputError:
        out = bases
    if len(out) != len(names):
        out = bases
    return {n: d + n[len(b):] for n, b, d in zip(names, bases, out)}


# --- longest paths ------------------------------------------------------------------------------
def components(calls):
    """Strongly connected components (Tarjan, iterative): node -> component id."""
    index, low, comp, stack, on_stack = {}, {}, {}, [], set()

    def enter(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        work.append((node, iter(calls.get(node, ()))))

    for root in calls:
        if root in index:
            continue
        work = []
        enter(root)
        while work:
            node, callees = work[-1]
            child = next(callees, None)
            if child is not None:
                if child not in index:
                    enter(child)
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:  # node roots a component: pop its members
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    comp[member] = node
                    if member == node:
                        break
    return comp


class Depth:
    """Deepest call paths, memoised; inside a recursive cycle a path never revisits a function."""

    def __init__(self, prog):
        self.prog, self.calls = prog, prog.calls
        self.comp = components(self.calls)
        members = {}
        for node, c in self.comp.items():
            members.setdefault(c, []).append(node)
        self.cycles = {c: m for c, m in members.items()
                       if len(m) > 1 or m[0] in self.calls.get(m[0], ())}
        self.memo = {}
        self.budget = 200000

    def own(self, node):
        return node == INDIRECT or self.prog.source.get(node) == "compiler"

    def paths(self, node, on_path=frozenset()):
        """Up to TOP_PATHS (bytes, path) from node, deepest first. Paths that differ only
        inside library code are alternatives of one path: only the deepest is kept."""
        # Paths inside a cycle depend on the functions already on the path; past the budget
        # they are memoised per function, which may miss a deeper way around the cycle.
        key = (node, on_path) if self.budget > 0 else (node, frozenset())
        if key in self.memo:
            return self.memo[key]
        cyclic = self.comp[node] in self.cycles
        here = on_path | {node} if cyclic else frozenset()
        if here:
            self.budget -= 1
        found = {}
        for callee in self.calls.get(node, ()):
            if self.comp[callee] == self.comp[node] and cyclic:
                subpaths = self.paths(callee, here) if callee not in here else []
            else:
                subpaths = self.paths(callee)
            for d, p in subpaths:
                ours = tuple(n for n in p if self.own(n))
                if ours not in found or d > found[ours][0]:
                    found[ours] = (d, p)
        ranked = sorted(found.values(), key=lambda dp: (-dp[0], [str(n) for n in dp[1]]))
        frame = self.prog.frame.get(node, 0)
        result = [(frame + d, (node,) + p) for d, p in ranked[:TOP_PATHS]] or [(frame, (node,))]
        self.memo[key] = result
        return result

    def reached(self, roots):
        seen, todo = set(), list(roots)
        while todo:
            n = todo.pop()
            if n not in seen:
                seen.add(n)
                todo += self.calls.get(n, ())
        return seen


# --- report ---------------------------------------------------------------------------------------
class Analysis:
    def __init__(self, elf_path):
        self.path = elf_path
        build = os.path.dirname(os.path.abspath(elf_path))
        if not os.path.isfile(elf_path):
            raise InputError(f"{elf_path}: no such image")
        try:
            self.elf = elf = Elf(elf_path)
        except (OSError, struct.error, ValueError) as err:
            raise InputError(f"{elf_path}: unreadable: {err}") from err
        self.regions, self.region_note = memory_regions(os.path.splitext(elf_path)[0] + ".map")
        self.flash, self.ram = footprint(elf, self.regions)

        self.prog = prog = Program(elf)
        graphs = sorted(os.path.join(top, f) for top, _, files in os.walk(build)
                        for f in files if f.endswith(".ci"))
        if not graphs:
            raise InputError(f"{build}: no call-graph files (*.ci): compile with -fcallgraph-info=su")
        for path in graphs:
            try:
                prog.add_compiler_graph(path)
            except OSError as err:
                raise InputError(f"{path}: unreadable: {err}") from err
        prog.add_disassembly(run(TOOLS + "objdump", "-d", "--no-show-raw-insn", elf_path))
        table = self.regions["flash"][0]
        prog.add_address_taken((table, table + 4 * VECTORS))

        self.handlers = {}  # handler -> names of its vectors
        for i in range(1, VECTORS):
            value = elf.word(table + 4 * i)
            if value and (value & ~1) in prog.names:
                self.handlers.setdefault(value & ~1, []).append(SYSTEM_VECTORS.get(i, f"IRQ{i - 16}"))
        reset = elf.word(table + 4)
        if reset is None or (reset & ~1) not in prog.names:
            raise InputError(f"{elf_path}: no reset handler in the vector table at 0x{table:08x}")
        self.reset = reset & ~1
        self.handlers.pop(self.reset, None)

        self.depth = Depth(prog)
        self.used = self.depth.reached([self.reset, *self.handlers])
        self.main_paths = self.depth.paths(self.reset)
        self.handler_paths = sorted(((self.depth.paths(h)[0], h) for h in self.handlers),
                                    key=lambda ph: (-ph[0][0], prog.name(ph[1])))
        handler = self.handler_paths[0][0][0] if self.handler_paths else 0
        self.total = self.main_paths[0][0] + handler + EXCEPTION_FRAME


def report(a, out=sys.stdout):
    prog, depth = a.prog, a.depth
    names = demangle(prog.name(n) for n in prog.calls if n != INDIRECT)
    show = lambda n: INDIRECT if n == INDIRECT else names[prog.name(n)]
    wrap = lambda text, first, rest: print(textwrap.fill(text, WIDTH, initial_indent=first,
                                                         subsequent_indent=rest, break_on_hyphens=False),
                                           file=out)
    say = lambda text: print(text, file=out)

    def path(p, first):  # one function per step, lines broken between steps only
        lines, rest = [first], " " * (len(first) + 4)
        for i, n in enumerate(p):
            step = (show(n) if n == INDIRECT else f"{show(n)} {prog.frame[n]}") + (" >" if i + 1 < len(p) else "")
            if len(lines[-1]) + len(step) > WIDTH and lines[-1].strip():
                lines.append(rest)
            lines[-1] += step + " "
        say("\n".join(line.rstrip() for line in lines))

    say(f"footprint of {os.path.basename(a.path)}")
    pct = lambda used, total: f"{100.0 * used / total:.1f}%"
    parts = lambda lst: ", ".join(f"{name} {n}" for name, n in lst)
    flash_len, ram_len = a.regions["flash"][1], a.regions["ram"][1]
    flash_used, ram_used = sum(n for _, n in a.flash), sum(n for _, n in a.ram)
    free = ram_len - ram_used
    say(f"flash: {flash_used} B of {flash_len} B ({pct(flash_used, flash_len)})  [{parts(a.flash)}]")
    for group, members in tables(a.elf).items():
        if members:
            say(f"  of the flash, {group}: {sum(n for _, n in members)} B  [{parts(members)}]")
    say(f"RAM:   {ram_used} B of {ram_len} B ({pct(ram_used, ram_len)})  [{parts(a.ram)}]; "
        f"{free} B left for heap and stack")

    say("worst-case stack depth in bytes (the frame size follows each function):")
    say(f"  main thread, from {show(a.reset)}: {a.main_paths[0][0]} B; its deepest paths:")
    for i, (d, p) in enumerate(a.main_paths, 1):
        path(p, f"  {i}. {d:5} B  ")
    say("  interrupt and exception handlers:")
    for (d, p), h in a.handler_paths:
        vectors = a.handlers[h] if len(a.handlers[h]) <= 4 else [f"{len(a.handlers[h])} vectors"]
        path(p, f"     {d:5} B  [{', '.join(vectors)}]  ")
    deepest = f" ({show(a.handler_paths[0][1])})" if a.handler_paths else ""
    handler = a.handler_paths[0][0][0] if a.handler_paths else 0
    wrap(f"total worst case: main thread {a.main_paths[0][0]} + deepest handler {handler}{deepest}"
         f" + exception frame {EXCEPTION_FRAME} = {a.total} B, {pct(a.total, free)} of the room left",
         "  ", "      ")

    callers = sorted(show(n) for n in a.used if INDIRECT in prog.calls.get(n, ()))
    targets = sorted(show(n) for n in prog.calls[INDIRECT])
    wrap(f"indirect calls in {', '.join(callers) or 'no function'}; they may reach the "
         f"{len(targets)} functions whose address is stored in the image outside the vector table: "
         + ", ".join(targets), "  ", "      ")
    for members in sorted(depth.cycles.values(), key=lambda m: sorted(map(str, m))):
        if set(members) & a.used:
            via = " (through indirect calls)" if INDIRECT in members else ""
            wrap(f"recursion{via}, bound unknown, each cycle counted once: "
                 + ", ".join(sorted(show(n) for n in members if n != INDIRECT)), "  ", "      ")
    notes = []
    if prog.dynamic & a.used:
        notes.append("frames of run-time size (only the static part counted): "
                     + ", ".join(sorted(show(n) for n in prog.dynamic & a.used)))
    if prog.larger:
        notes.append("frames larger in the disassembly than the compiler says, the larger is used: "
                     + ", ".join(f"{show(n)} {c}->{prog.frame[n]}" for n, c in sorted(prog.larger.items())))
    if prog.unresolved:
        notes.append("call targets not found in the image: " + ", ".join(sorted(prog.unresolved)))
    if depth.budget <= 0:
        notes.append("cycles too large to enumerate: paths around them are approximated")
    if a.region_note:
        notes.append(a.region_note)
    measured = sum(1 for n in a.used if prog.source.get(n) == "disassembly")
    notes.append(f"{measured} of the {len(a.used) - 1} functions reached have no compiler data "
                 "and were measured from the disassembly")
    for note in notes:
        wrap("note: " + note, "  ", "      ")


def main(argv):
    if len(argv) != 2:
        raise InputError("usage: footprint.py <firmware build directory | image.elf>")
    target = argv[1]
    elf_path = target if os.path.isfile(target) else os.path.join(target, "quorvex.elf")
    report(Analysis(elf_path))
    return 0


if __name__ == "__main__":
    sys.setrecursionlimit(20000)
    try:
        sys.exit(main(sys.argv))
    except InputError as err:
        print(f"footprint: {err}", file=sys.stderr)
        sys.exit(2)
